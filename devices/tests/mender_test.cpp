// The disk recovery server over a folder mapped as the removable drive E:, with the node and the
// computer's copies from a registry fixture; the tree it makes is compared with the one a script
// builds from the same fixture.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "disk_mender.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::ComPtr;
using talmo::testkit::run;

class Mender : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-mender-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        player_ = dir_ + "/player";
        pc_ = dir_ + "/pc";
        std::filesystem::create_directories(player_);
        std::filesystem::create_directories(pc_ + "/Firmware");
        std::filesystem::create_directories(pc_ + "/Regional");
        // The font lies in the host program's Firmware folder (a folder of this process's own).
        fontName_ = "mender-" + std::to_string(getpid());
        fontFolder_ = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
                      "/Firmware/" + fontName_;
        std::filesystem::create_directories(fontFolder_);
        write(fontFolder_ + "/font.fnt", "font bytes");
        firmware(pc_ + "/Firmware/image.img", "--size 100000");
        write(pc_ + "/Regional/r1.bin", "regional one");
        write(pc_ + "/Regional/r2.bin", "regional two");

        setenv("TALMO_DRIVES", ("E=" + player_ + ":removable").c_str(), 1);
        talmo::fs::refreshDrives();
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        importFixture();
        HMODULE module = LoadLibraryW(u"DiskMender");
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(),
                  S_OK);
        FreeLibrary(module);
    }
    void TearDown() override {
        if (sink_) sink_->unadvise();  // the sink holds the object it listens to
        sink_ = nullptr;
        CoUninitialize();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove_all(fontFolder_, ec);
    }

    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A firmware image made by the independent script.
    static void firmware(const std::string& path, const std::string& options) {
        int status = -1;
        const std::string out =
            run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                    "/devices/tests/make_firmware.py' '" + path + "' " + options,
                &status);
        ASSERT_EQ(status, 0) << out;
    }
    static std::string escaped(std::u16string text) {
        std::string out;
        for (char c : talmo::toUtf8(text)) {
            out += c;
            if (c == '\\') out += '\\';
        }
        return out;
    }
    void importFixture() {
        std::ifstream in(std::string(getenv("TALMO_SOURCE_DIR")) +
                         "/devices/tests/fixtures/mender.reg");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto fill = [&](const std::string& key, const std::string& value) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        };
        fill("@PC@", escaped(*talmo::fs::toWindows(pc_) + u"\\"));
        fill("@FONT@", fontName_ + "\\\\font.fnt");
        reg_ = dir_ + "/fixture.reg";
        write(reg_, text);
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text)), ERROR_SUCCESS);
    }

    // The recovery server with a sink counting its events by DISPID.
    ComPtr<IPCDiskMender6_CE001> create() {
        ComPtr<IPCDiskMender6_CE001> m;
        EXPECT_EQ(CoCreateInstance(CLSID_PCDiskMender6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCDiskMender6_CE001, m.putVoid()),
                  S_OK);
        if (sink_) sink_->unadvise();
        sink_ = talmo::com::DispatchSink::create(DIID__IPCDiskMenderEvents6_CE001);
        for (DISPID id : {DISPID_onRecoveryDone, DISPID_onFMImageNotFound,
                          DISPID_onRegionalFileNotFound, DISPID_onPBDatabaseFileNotFound})
            sink_->on(id, [this, id](talmo::com::DispatchArgs&) {
                ++events_[id];
                return S_OK;
            });
        EXPECT_EQ(sink_->advise(m.get()), S_OK);
        EXPECT_EQ(m->setDeviceNodeID(talmo::com::Bstr(u"Dev1")), S_OK);
        return m;
    }
    static void pumpFor(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            if (ms) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        } while (std::chrono::steady_clock::now() < end);
    }
    // The events heard once the queue is pumped.
    std::map<DISPID, int> heard() {
        pumpFor(100);
        return std::exchange(events_, {});
    }
    void recover(IPCDiskMender6_CE001* m) {
        EXPECT_EQ(m->recoverMBX(talmo::com::Bstr(u"E:\\"), 0), S_OK);
    }
    // The player's tree compared with the script's (empty when equal).
    std::string differences() {
        const std::string expected = dir_ + "/expected";
        std::filesystem::remove_all(expected);
        std::filesystem::create_directories(expected);
        int status = -1;
        const std::string out =
            run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                    "/devices/tests/expected_player.py' '" + reg_ + "' '" + expected + "' '" + pc_ +
                    "' '" + fontFolder_ + "/font.fnt' 2>&1",
                &status);
        EXPECT_EQ(status, 0) << out;
        return run("diff -r '" + player_ + "' '" + expected + "' 2>&1", &status);
    }
    bool same(const std::string& a, const std::string& b) {
        int status = -1;
        run("cmp -s '" + a + "' '" + b + "'", &status);
        return status == 0;
    }

    std::string dir_, player_, pc_, reg_, fontName_, fontFolder_;
    ComPtr<talmo::com::DispatchSink> sink_;
    std::map<DISPID, int> events_;
};

TEST_F(Mender, AnEmptyPlayerGetsTheTreeAndTheFilesOfItsNode) {
    auto m = create();
    recover(m.get());
    EXPECT_EQ(differences(), "");
    EXPECT_TRUE(same(pc_ + "/Firmware/image.img", player_ + "/System/Firmware/fw.img"));
    EXPECT_TRUE(same(fontFolder_ + "/font.fnt", player_ + "/System/Fonts/font.fnt"));
    EXPECT_TRUE(same(pc_ + "/Regional/r1.bin", player_ + "/System/Regional/r1.bin"));
    EXPECT_TRUE(same(pc_ + "/Regional/r2.bin", player_ + "/System/Regional/r2.bin"));
    // The database is the device manager's to make: only its folder, and the event.
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB/DB.dat"));
    EXPECT_EQ(heard(), (std::map<DISPID, int>{{DISPID_onPBDatabaseFileNotFound, 1}}));
    // A complete player changes nothing and hears nothing.
    write(player_ + "/System/DB/DB.dat", "db");
    write(dir_ + "/marker", "");
    recover(m.get());
    int status = -1;
    EXPECT_EQ(run("find '" + player_ + "' -newer '" + dir_ + "/marker'", &status), "");
    EXPECT_EQ(heard(), (std::map<DISPID, int>{}));
}

TEST_F(Mender, MissingSourcesAreToldByTheirEvents) {
    std::filesystem::remove(pc_ + "/Firmware/image.img");
    std::filesystem::remove(pc_ + "/Regional/r2.bin");
    auto m = create();
    recover(m.get());
    EXPECT_EQ(differences(), "");
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/Firmware/fw.img"));
    EXPECT_TRUE(std::filesystem::is_directory(player_ + "/System/Firmware"));
    EXPECT_TRUE(same(pc_ + "/Regional/r1.bin", player_ + "/System/Regional/r1.bin"));
    EXPECT_EQ(heard(), (std::map<DISPID, int>{{DISPID_onFMImageNotFound, 1},
                                              {DISPID_onRegionalFileNotFound, 1},
                                              {DISPID_onPBDatabaseFileNotFound, 1}}));
    // The font's copy missing as well: the image event again, once per missing file.
    std::filesystem::remove(fontFolder_ + "/font.fnt");
    std::filesystem::remove_all(player_ + "/System/Fonts");
    recover(m.get());
    EXPECT_EQ(heard()[DISPID_onFMImageNotFound], 2);
}

// A copy that would not start the player is never written to it: the player is left byte for
// byte as it was, and the copy is reported as the missing image is.
TEST_F(Mender, ADamagedFirmwareCopyIsNeverWritten) {
    const std::string copy = pc_ + "/Firmware/image.img";
    const std::string good = dir_ + "/good.img";
    std::filesystem::copy_file(copy, good);
    auto m = create();
    recover(m.get());
    std::filesystem::remove(player_ + "/System/Firmware/fw.img");
    write(player_ + "/System/DB/DB.dat", "db");
    const std::string before = dir_ + "/before";
    int status = -1;
    run("cp -a '" + player_ + "' '" + before + "'", &status);
    ASSERT_EQ(status, 0);
    heard();

    const struct {
        const char* name;
        std::string make;  // shell commands that turn $GOOD into $COPY
    } cases[] = {
        {"empty", ": > \"$COPY\""},
        {"truncated", "head -c 60000 \"$GOOD\" > \"$COPY\""},
        {"header only", "head -c 32 \"$GOOD\" > \"$COPY\""},
        {"wrong CRC",
         "cp \"$GOOD\" \"$COPY\" && printf 'X' | dd of=\"$COPY\" bs=1 seek=5000 "
         "conv=notrunc 2>/dev/null"},
        {"bad header",
         "cp \"$GOOD\" \"$COPY\" && printf 'XXXXXXXX' | dd of=\"$COPY\" bs=1 "
         "conv=notrunc 2>/dev/null"},
        // Stubs: a header whose checked area ends where it does, CRC 0, before any body.
        {"a 52-byte stub", "\"$MAKE\" \"$COPY\" --size 52 --end 32 >/dev/null"},
        {"a stub with a random body",
         "\"$MAKE\" \"$COPY\" --size 70000 --end 32 >/dev/null && head -c 69968 /dev/urandom | "
         "dd of=\"$COPY\" bs=4096 seek=32 oflag=seek_bytes conv=notrunc 2>/dev/null"},
        {"an area that ends before the image",
         "\"$MAKE\" \"$COPY\" --size 70000 --end 100 >/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("GOOD='" + good + "' COPY='" + copy + "' MAKE='" +
                std::string(getenv("TALMO_SOURCE_DIR")) + "/devices/tests/make_firmware.py'; " +
                c.make,
            &status);
        ASSERT_EQ(status, 0);
        recover(m.get());
        EXPECT_EQ(run("diff -r '" + before + "' '" + player_ + "' 2>&1", &status), "");
        EXPECT_FALSE(std::filesystem::exists(player_ + "/System/Firmware/fw.img"));
        EXPECT_EQ(heard(), (std::map<DISPID, int>{{DISPID_onFMImageNotFound, 1}}));
    }
    // A sound copy again is restored.
    std::filesystem::copy_file(good, copy, std::filesystem::copy_options::overwrite_existing);
    recover(m.get());
    EXPECT_TRUE(same(good, player_ + "/System/Firmware/fw.img"));
}

TEST_F(Mender, RegionalListsOfDifferentLengthsPairUpToTheShorter) {
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Misc", u"RegionalFiles",
                        REG_SZ, u"Regional\\r1.bin", sizeof(u"Regional\\r1.bin")),
        ERROR_SUCCESS);
    auto m = create();
    recover(m.get());
    EXPECT_TRUE(same(pc_ + "/Regional/r1.bin", player_ + "/System/Regional/r1.bin"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/Regional/r2.bin"));
    EXPECT_EQ(heard()[DISPID_onRegionalFileNotFound], 1);
}

TEST_F(Mender, AnAsynchronousRecoveryIsHeardOnlyWhenTheCreatorPumps) {
    auto m = create();
    EXPECT_EQ(m->recoverMBX(talmo::com::Bstr(u"E:\\"), 1), S_OK);
    // Whatever the worker has done meanwhile, its events wait for this thread's queue.
    EXPECT_TRUE(events_.empty());
    std::map<DISPID, int> got;
    for (int i = 0; i < 300 && got.empty(); ++i) {
        pumpFor(20);
        got = events_;
    }
    EXPECT_EQ(got, (std::map<DISPID, int>{{DISPID_onPBDatabaseFileNotFound, 1}}));
    EXPECT_EQ(differences(), "");
}

TEST_F(Mender, ReleaseDuringARunningRecoveryReturnsWithinItsBound) {
    // A large image keeps the worker busy while the object goes: a sound one of 60 MiB, checked
    // and copied.
    firmware(pc_ + "/Firmware/image.img", "--size " + std::to_string(60 << 20));
    auto m = create();
    ASSERT_EQ(m->recoverMBX(talmo::com::Bstr(u"E:\\"), 1), S_OK);
    sink_->unadvise();
    const auto start = std::chrono::steady_clock::now();
    m = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    pumpFor(50);  // messages of a window that is gone go nowhere
    // A later object works as ever.
    auto again = create();
    EXPECT_EQ(again->recoverMBX(talmo::com::Bstr(u"E:\\"), 0), S_OK);
}

TEST_F(Mender, ABadDriveRootTouchesNothing) {
    auto m = create();
    EXPECT_EQ(m->recoverMBX(talmo::com::Bstr(u""), 0), S_OK);
    EXPECT_EQ(m->recoverMBX(talmo::com::Bstr(u"E:"), 0), S_OK);
    EXPECT_TRUE(std::filesystem::is_empty(player_));
    EXPECT_EQ(heard(), (std::map<DISPID, int>{}));
}

}  // namespace
