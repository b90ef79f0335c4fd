// A new firmware image written to the player through the mass-storage manager (judged by cmp),
// the computer copy kept beside it, and the recovery server run by the manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "disk_mender.h"
#include "storage_fixture.h"
#include "win/path.h"

namespace {

class Firmware : public devtest::StorageLink {
  protected:
    void SetUp() override {
        devtest::StorageLink::SetUp();
        pc_ = dir_ + "/pc";
        std::filesystem::create_directories(pc_);
        std::filesystem::create_directories(player_ + "/System");
        const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
        setText(node, u"FirmwareImagePath", u"System\\fw.img");
        DWORD offset = 40;
        RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"FirmwareOffset", REG_DWORD, &offset, 4);
        setText(u"Software\\Talmo\\Talmo Hub\\Misc", u"AppDir", *talmo::fs::toWindows(pc_) + u"\\");
        setText(u"Software\\Talmo\\Talmo Hub\\Misc", u"ImageFilePath", u"copy.img");
        image("old.img", "V1.00");
        std::filesystem::copy_file(pc_ + "/old.img", player_ + "/System/fw.img");
    }
    static void setText(const std::u16string& key, const char16_t* name,
                        const std::u16string& value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    void checkCrc(bool on) {
        DWORD flag = on ? 1 : 0;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Misc", u"CRCFrmImgCheck",
                        REG_DWORD, &flag, 4);
    }
    // An image on the computer, made by the independent script.
    void image(const std::string& name, const std::string& version,
               const std::string& options = "") {
        int status = -1;
        const std::string out =
            devtest::run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                             "/devices/tests/make_firmware.py' '" + pc_ + "/" + name +
                             "' --version '" + version + "' " + options,
                         &status);
        ASSERT_EQ(status, 0) << out;
    }
    HRESULT update(const std::string& name) {
        const std::u16string path = name.empty() ? u"" : *talmo::fs::toWindows(pc_ + "/" + name);
        return mgr_->updateFirmwareImage(talmo::com::Bstr(path), 1, 0);
    }
    bool same(const std::string& a, const std::string& b) {
        int status = -1;
        devtest::run("cmp -s '" + a + "' '" + b + "'", &status);
        return status == 0;
    }
    std::string playerImage() const { return player_ + "/System/fw.img"; }
    static void registerMender() {
        HMODULE module = LoadLibraryW(u"DiskMender");
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(),
                  S_OK);
        FreeLibrary(module);
    }

    std::string pc_;
};

TEST_F(Firmware, EqualVersionsWriteNothingAndADifferentOneReplacesTheImage) {
    image("same.img", "V1.00", "--size 5000");  // other bytes, the same version
    struct stat before {};
    ASSERT_EQ(stat(playerImage().c_str(), &before), 0);
    ASSERT_EQ(update("same.img"), S_OK);
    struct stat after {};
    ASSERT_EQ(stat(playerImage().c_str(), &after), 0);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);

    image("new.img", "V2.00");
    ASSERT_EQ(update("new.img"), S_OK);
    EXPECT_TRUE(same(playerImage(), pc_ + "/new.img"));
    EXPECT_TRUE(same(pc_ + "/copy.img", pc_ + "/old.img"));  // the player's old image kept

    _DeviceParameters p{};
    ASSERT_EQ(mgr_->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(std::u16string(p.deviceFirmwareVersion), u"V2.00");
    SysFreeString(p.deviceFirmwareVersion);

    // Without an image file the computer copy goes back.
    ASSERT_EQ(update(""), S_OK);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
}

TEST_F(Firmware, ACorruptOrTruncatedImageIsNeverWritten) {
    image("corrupt.img", "V2.00", "--flip 200");
    checkCrc(true);
    EXPECT_EQ(update("corrupt.img"), E_FAIL);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    EXPECT_FALSE(std::filesystem::exists(pc_ + "/copy.img"));  // a refused call keeps none

    // Without the switch the CRC is not checked, but the header always is.
    checkCrc(false);
    for (const std::string& bytes : {std::string(), std::string("QSOS\x00\x02\x01\x00", 8)}) {
        std::ofstream(pc_ + "/short.img", std::ios::binary) << bytes;
        EXPECT_EQ(update("short.img"), E_FAIL);
        EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    }
    image("past-end.img", "V3.00", "--end 9000");
    EXPECT_EQ(update("past-end.img"), E_FAIL);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));

    // A damaged image on the player never replaces a good computer copy.
    std::filesystem::copy_file(pc_ + "/old.img", pc_ + "/copy.img");
    std::ofstream(playerImage(), std::ios::binary) << "broken";
    image("next.img", "V4.00");
    ASSERT_EQ(update("next.img"), S_OK);
    EXPECT_TRUE(same(pc_ + "/copy.img", pc_ + "/old.img"));
    EXPECT_TRUE(same(playerImage(), pc_ + "/next.img"));
}

TEST_F(Firmware, ARefusedImageLeavesTheComputerCopyAsItWas) {
    image("copy.img", "V0.50");  // a copy older than the player's image
    std::filesystem::copy_file(pc_ + "/copy.img", pc_ + "/kept.img");
    const struct {
        const char* name;
        const char* options;  // for make_firmware.py; null for an empty file
        bool crcCheck;
    } refused[] = {
        {"corrupt.img", "--flip 200", true},
        {"empty.img", nullptr, false},
        {"past-end.img", "--end 9000", false},
        {"no-header.img", "--no-magic --no-header-version", false},
        // Stubs whose CRC checks out over a checked area that is not the whole image.
        {"stub.img", "--size 52 --end 32", true},
        {"short-area.img", "--end 100", true},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        if (r.options)
            image(r.name, "V2.00", r.options);
        else
            std::ofstream(pc_ + "/" + r.name, std::ios::binary);
        checkCrc(r.crcCheck);
        EXPECT_EQ(update(r.name), E_FAIL);
        EXPECT_TRUE(same(pc_ + "/copy.img", pc_ + "/kept.img"));
        EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    }
    // An accepted image keeps the player's own in the copy, as ever.
    image("new.img", "V2.00");
    ASSERT_EQ(update("new.img"), S_OK);
    EXPECT_TRUE(same(pc_ + "/copy.img", pc_ + "/old.img"));
}

// A repair puts back only a copy that verifies, whatever the switch says: from a damaged copy
// the recovery fails and the player stays byte for byte as it was.
TEST_F(Firmware, ARecoveryFromADamagedCopyFailsAndLeavesThePlayerAlone) {
    registerMender();
    std::filesystem::remove(playerImage());
    EXPECT_EQ(mgr_->recoverMBX(), S_OK);  // no copy kept: only the server's event tells
    ASSERT_FALSE(std::filesystem::exists(playerImage()));
    const std::string before = dir_ + "/before";
    int status = -1;
    devtest::run("cp -a '" + player_ + "' '" + before + "'", &status);
    ASSERT_EQ(status, 0);
    const std::string copy = pc_ + "/copy.img", good = pc_ + "/old.img";
    const struct {
        const char* name;
        std::string make;  // shell commands that turn $GOOD into $COPY
    } damaged[] = {
        {"empty", ": > \"$COPY\""},
        {"truncated", "head -c 3000 \"$GOOD\" > \"$COPY\""},
        {"wrong CRC",
         "cp \"$GOOD\" \"$COPY\" && printf 'X' | dd of=\"$COPY\" bs=1 seek=2000 "
         "conv=notrunc 2>/dev/null"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        devtest::run("GOOD='" + good + "' COPY='" + copy + "'; " + d.make, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(mgr_->recoverMBX(), E_FAIL);
        EXPECT_EQ(update(""), E_FAIL);  // the copy put back without the server
        EXPECT_EQ(devtest::run("diff -r '" + before + "' '" + player_ + "' 2>&1", &status), "");
        EXPECT_FALSE(std::filesystem::exists(playerImage()));
    }
    std::filesystem::copy_file(good, copy, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(mgr_->recoverMBX(), S_OK);
    EXPECT_TRUE(same(playerImage(), good));
}

TEST_F(Firmware, MissingSettingsFailBeforeAnythingIsWritten) {
    image("new.img", "V2.00");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                            u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    RegDeleteValueW(key, u"FirmwareImagePath");
    RegCloseKey(key);
    EXPECT_EQ(update("new.img"), E_FAIL);
    EXPECT_EQ(update(""), E_FAIL);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    EXPECT_FALSE(std::filesystem::exists(pc_ + "/copy.img"));
}

// A second process writes a 24 MiB image and is killed at random moments: the player's image
// is always the old one or the new one, whole.
TEST_F(Firmware, AKilledUpdateLeavesTheOldImageOrTheNewOne) {
    image("new.img", "V2.00", "--size 25165824");
    const std::vector<std::string> args{"firmware",
                                        talmo::toUtf8(*talmo::fs::toWindows(pc_ + "/new.img"))};
    const long long whole = devtest::ProbeProcess::run(args);
    ASSERT_TRUE(same(playerImage(), pc_ + "/new.img"));

    std::srand(4321);
    int olds = 0, news = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::copy_file(pc_ + "/old.img", playerImage(),
                                   std::filesystem::copy_options::overwrite_existing);
        devtest::ProbeProcess::killAfter(args, std::rand() % std::max<long long>(whole * 6 / 5, 1));
        const bool isOld = same(playerImage(), pc_ + "/old.img");
        const bool isNew = same(playerImage(), pc_ + "/new.img");
        EXPECT_TRUE(isOld || isNew);
        (isOld ? olds : news)++;
    }
    std::printf("old images %d, new images %d\n", olds, news);
}

TEST_F(Firmware, TheRecoveryMethodRunsTheRecoveryServerOverThePlayer) {
    registerMender();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    setText(node, u"PhotosFolder", u"Photos\\");
    std::filesystem::remove(playerImage());
    std::filesystem::copy_file(pc_ + "/old.img", pc_ + "/copy.img");
    EXPECT_EQ(mgr_->recoverMBX(), S_OK);
    // Synchronous: done when the call returns.
    EXPECT_TRUE(std::filesystem::is_directory(player_ + "/Photos"));
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    EXPECT_TRUE(std::filesystem::is_directory(player_ + "/System/DB"));
}

// The recovery and the firmware read run on a player's connect, from the window thread, while
// the player's database may be being read: they do not wait for that read. The read is held at a
// gate (another process holds the engine's lock, which the read needs to mark a vanished file, with
// the manager's own lock held); the recovery ends while the read is still held, and both results
// are whole.
TEST_F(Firmware, TheConnectsRecoveryAndFirmwareReadDoNotWaitForAReadOfThePlayer) {
    registerMender();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    setText(node, u"PhotosFolder", u"Photos\\");
    devtest::StorageLink::update({song(u"E:\\Music\\here.mp3"), song(u"E:\\Music\\gone.mp3")});
    const devtest::PeerSet committed = peer({"FNAM"});
    ASSERT_EQ(committed.used, 2);
    touch("Music/here.mp3");
    std::filesystem::remove(playerImage());
    std::filesystem::copy_file(pc_ + "/old.img", pc_ + "/copy.img");

    // The read's report of its first file comes under the manager's lock, before the gate.
    std::atomic<bool> reading{false};
    auto sink = talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
    sink->on(DISPID_portableCrawlStatus, [&](talmo::com::DispatchArgs&) {
        reading = true;
        return S_OK;
    });
    ASSERT_EQ(sink->advise(mgr_.get()), S_OK);
    devtest::LockHolder holder(dir_);
    ASSERT_TRUE(holder.locked());
    std::atomic<bool> readDone{false};
    VARIANT list;
    VariantInit(&list);
    HRESULT read = E_FAIL;
    std::thread reader([&] {
        read = mgr_->getDeviceContentListFromDB(&list);
        readDone = true;
    });
    for (int i = 0; i < 3000 && !reading; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reading) << "the read never began";

    // Its own thread, so that a recovery that waits fails the test instead of hanging it.
    auto recovery = std::async(std::launch::async, [&] { return mgr_->recoverMBX(); });
    // The read waits up to 30 s for the engine's lock: a recovery that waits for the read ends
    // only after it.
    ASSERT_EQ(recovery.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(readDone) << "the recovery waited for the read";
    EXPECT_EQ(recovery.get(), S_OK);
    EXPECT_TRUE(same(playerImage(), pc_ + "/old.img"));
    EXPECT_TRUE(std::filesystem::is_directory(player_ + "/Photos"));
    // Nor does the connect's firmware read: the version, and the database's counts of the last
    // commit (the header's before the read, as the independent reader saw it).
    auto parameters = std::async(std::launch::async, [&] {
        _DeviceParameters p{};
        const HRESULT hr = mgr_->getDeviceParameters(&p);
        std::u16string version = p.deviceFirmwareVersion ? p.deviceFirmwareVersion : u"";
        SysFreeString(p.deviceFirmwareVersion);
        return std::tuple{hr, version, static_cast<int>(p.usedDBRecordCount),
                          static_cast<int>(p.deletedDBRecordCount)};
    });
    ASSERT_EQ(parameters.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(readDone) << "the firmware read waited for the read";
    EXPECT_EQ(parameters.get(),
              std::tuple(S_OK, std::u16string(u"V1.00"), committed.used, committed.deleted));

    holder.release();
    reader.join();
    sink->unadvise();
    ASSERT_EQ(read, S_OK);
    ASSERT_EQ(talmo::devices::listEntryCount<void*>(list.byref), 1u);
    auto** records = static_cast<PCSongRecord**>(list.byref);
    EXPECT_EQ(records[0]->getFilePath(), u"E:\\Music\\here.mp3");
    CoTaskMemFree(records[0]);
    CoTaskMemFree(records);
    EXPECT_EQ(peer({"FNAM"}).deleted, 1) << "the vanished file is marked once the gate opens";
    // With the read over, the counts are read again.
    _DeviceParameters p{};
    EXPECT_EQ(mgr_->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(p.usedDBRecordCount - p.deletedDBRecordCount, 1u);
    SysFreeString(p.deviceFirmwareVersion);
}

TEST_F(Firmware, WithoutTheRecoveryServerTheRecoveryFails) {
    EXPECT_EQ(mgr_->recoverMBX(), E_FAIL);  // not registered in this registry
}

}  // namespace
