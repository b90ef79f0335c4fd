// The media device manager: the device list of both backends, the device calls and the
// notifications delivered on the layer's thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "talmo/testkit/command.h"
#include "win/comserver.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/mswmdm.h"
#include "win/path.h"

namespace {

using talmo::com::ComPtr;

// A failed call gives a text that no expected name equals, so the comparison in the test fails and
// shows it.
std::u16string nameOf(IWMDMDevice* d) {
    char16_t buffer[260];
    if (FAILED(d->GetName(buffer, 260))) return u"<failed>";
    return buffer;
}

std::u16string canonicalOf(IWMDMDevice* d) {
    ComPtr<IWMDMDevice2> d2 = ComPtr<IWMDMDevice2>::from(d);
    char16_t buffer[260];
    if (!d2 || FAILED(d2->GetCanonicalName(buffer, 260))) return u"<failed>";
    return buffer;
}

class MediaDevices : public ::testing::Test {
  protected:
    // mkdtemp writes the final name over the X's, hence the writable array. Each test gets a
    // folder of its own, and the drives' folders are made in it before TALMO_DRIVES points at
    // them.
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-mediadev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* d : {"player", "stick", "disk", "card"})
            std::filesystem::create_directories(dir_ + "/" + d);
        // E: a player, F: a fixed disk with the same identity, G: a stick without one, H: a
        // removable drive whose folder is missing (no media).
        setenv("TALMO_DRIVES",
               ("E=" + dir_ + "/player:removable:vendor=TALMO:product=Q5 Player" + ";F=" + dir_ +
                "/disk:fixed:vendor=TALMO:product=Q5 Player" + ";G=" + dir_ + "/stick:removable" +
                ";H=" + dir_ + "/gone:removable:vendor=ACME:product=Card")
                   .c_str(),
               1);
        // The variable is set first and the drives are refreshed after it, so that the drive list
        // is the one of this test's folder.
        talmo::fs::refreshDrives();
        CoInitialize(nullptr);
    }
    // Both variables are unset, so that a test that sets TALMO_MTPSIM doesn't pass its players on
    // through the environment. The error_code overload keeps remove_all from throwing when the
    // folder can't be removed.
    void TearDown() override {
        CoUninitialize();
        unsetenv("TALMO_DRIVES");
        unsetenv("TALMO_MTPSIM");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Walks the enumerator one device at a time until Next delivers none, which must come with
    // S_FALSE. Failures are only recorded with EXPECT, because the ASSERT macros need a function
    // that returns void.
    std::vector<ComPtr<IWMDMDevice>> enumerate(IWMDeviceManager2* m) {
        std::vector<ComPtr<IWMDMDevice>> out;
        ComPtr<IWMDMEnumDevice> e;
        EXPECT_EQ(m->EnumDevices2(e.put()), S_OK);
        for (;;) {
            IWMDMDevice* d = nullptr;
            ULONG n = 0;
            HRESULT hr = e->Next(1, &d, &n);
            if (n != 1) {
                EXPECT_EQ(hr, S_FALSE);
                break;
            }
            EXPECT_EQ(hr, S_OK);
            ComPtr<IWMDMDevice> held;
            // Next hands out a reference that the caller owns; attach takes it without adding one,
            // and the copy in the vector keeps the device alive after held is gone.
            held.attach(d);
            out.push_back(held);
        }
        return out;
    }

    std::string dir_;
};

TEST_F(MediaDevices, ListsSimulatedMtpPlayersThenRemovableDrivesWithAnIdentity) {
    // Of the three entries only the first is well formed: the second has no fields and the third
    // has zz where a hexadecimal ID belongs. The list must skip both without losing the first.
    setenv("TALMO_MTPSIM",
           (dir_ + "/card,04e8,5a0f,R0001;bad entry;" + dir_ + "/card,zz,1,x").c_str(), 1);
    ComPtr<IWMDeviceManager2> m;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
    auto devices = enumerate(m);
    // One simulated player and drive E: remain. F: is fixed, G: has no identity and the folder of
    // H: doesn't exist.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(canonicalOf(devices[0]),
              u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}");
    EXPECT_EQ(nameOf(devices[0]), u"MTP Player");
    EXPECT_EQ(nameOf(devices[1]), u"TALMO Q5 Player");  // trimmed, one blank between
    DWORD count = 0;
    EXPECT_EQ(m->GetDeviceCount(&count), S_OK);
    EXPECT_EQ(count, 2u);

    // The same device by its canonical name; an unknown name fails.
    ComPtr<IWMDMDevice> again;
    ASSERT_EQ(m->GetDeviceFromCanonicalName(canonicalOf(devices[1]).c_str(), again.put()), S_OK);
    EXPECT_EQ(nameOf(again), u"TALMO Q5 Player");
    // The variable held the player from the call before, so the null checked next shows that
    // nothing of it is left after a failed lookup.
    EXPECT_TRUE(FAILED(m->GetDeviceFromCanonicalName(u"\\\\?\\mtp#nothing", again.put())));
    EXPECT_EQ(again.get(), nullptr);
}

TEST_F(MediaDevices, DeviceCallsAnswerNameStatusPropertyAndFormats) {
    ComPtr<IWMDeviceManager2> m;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
    auto devices = enumerate(m);
    ASSERT_EQ(devices.size(), 1u);
    ComPtr<IWMDMDevice3> d = ComPtr<IWMDMDevice3>::from(devices[0]);
    ASSERT_TRUE(d);

    // The player's name has 15 characters and needs 16 with its terminator, so five are too few.
    char16_t small[5];
    EXPECT_EQ(d->GetName(small, 5), WMDM_E_BUFFERTOOSMALL);
    DWORD status = 0;
    EXPECT_EQ(d->GetStatus(&status), S_OK);
    EXPECT_EQ(status, WMDM_STATUS_READY);

    VARIANT v;
    ASSERT_EQ(d->GetProperty(g_wszWMDMDeviceFriendlyName, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"TALMO Q5 Player");
    // The caller owns the BSTR in the variant, and VariantClear frees it.
    VariantClear(&v);
    EXPECT_EQ(d->GetProperty(u"WMDM/Nothing", &v), WMDM_E_NOTSUPPORTED);

    WAVEFORMATEX* formats = nullptr;
    LPWSTR* mimes = nullptr;
    UINT nf = 0, nm = 0;
    ASSERT_EQ(d->GetFormatSupport(&formats, &nf, &mimes, &nm), S_OK);
    EXPECT_EQ(nf, 3u);
    ASSERT_EQ(nm, 3u);
    std::vector<std::u16string> texts;
    // Each MIME string is an allocation of its own, as is the array that holds them. The strings
    // are copied and freed first, since the array is needed to reach them.
    for (UINT i = 0; i < nm; ++i) {
        texts.emplace_back(mimes[i]);
        CoTaskMemFree(mimes[i]);
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"audio/wav", u"audio/mpeg", u"audio/x-ms-wma"}));
    CoTaskMemFree(mimes);
    CoTaskMemFree(formats);

    // The volume leaves: the device object answers that its device is gone.
    std::filesystem::remove_all(dir_ + "/player");
    // Deleting the folder plays the pulled drive; TALMO_DRIVES still lists it, and the refresh
    // makes the layer look again.
    talmo::fs::refreshDrives();
    EXPECT_EQ(d->GetStatus(&status), WMDM_E_INTERFACEDEAD);
    // The status is written although the call fails, so a caller that reads only the value learns
    // of the loss too.
    EXPECT_EQ(status, WMDM_STATUS_DEVICE_NOTPRESENT);
    // The same short buffer gave WMDM_E_BUFFERTOOSMALL above; now the missing device is reported
    // ahead of the size.
    EXPECT_EQ(d->GetName(small, 5), WMDM_E_INTERFACEDEAD);
    EXPECT_TRUE(enumerate(m).empty());
}

// Serials are cleaned and cut so that the name less its brace group, with a backslash, stays
// within 44 characters.
TEST_F(MediaDevices, CanonicalNamesKeepTheDeviceKeyWithinFortyFourCharacters) {
    struct Case {
        std::u16string serial, expectedSerial;
    };
    // The second serial has 20 characters and is cut to 16. The third loses #, both braces, the
    // backslash and the blank. An empty one leaves two # signs side by side in the name.
    const Case cases[] = {
        {u"R0001", u"R0001"},
        {u"0123456789ABCDEF0123", u"0123456789ABCDEF"},
        {u"a#b{c}d\\e f", u"abcdef"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        talmo::mediadev::SimulatedDevice d{dir_ + "/card", 0x1234, 0xABCD, c.serial, {}};
        const std::u16string name = talmo::mediadev::addSimulatedDevice(d);
        EXPECT_EQ(name, u"\\\\?\\mtp#vid_1234&pid_ABCD#" + c.expectedSerial +
                            u"#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}");
        // The part before the serial has 26 characters. The longest serial adds 16, the # after it
        // one and the backslash one: 26 + 16 + 1 + 1 = 44, so the limit is met exactly.
        const std::u16string key = name.substr(0, name.rfind(u'{')) + u"\\";
        EXPECT_LE(key.size(), 44u);
        // Each device is removed before the next one is added, so no case leaves a player behind
        // for the following tests.
        EXPECT_TRUE(talmo::mediadev::removeSimulatedDevice(name));
    }
    EXPECT_FALSE(talmo::mediadev::removeSimulatedDevice(u"\\\\?\\mtp#none"));
    talmo::mediadev::drainNotifications();
}

// A sink of the connection point that records what it is told and on which thread.
class Sink final : public talmo::com::SimpleUnknown<Sink, IWMDMNotification> {
  public:
    Sink() : SimpleUnknown(1) {}
    // Runs on the layer's thread while the test's thread may hold the sink, hence the lock. The
    // name is copied into a string, so the pointer isn't needed after the call.
    HRESULT WMDMMessage(DWORD type, LPCWSTR name) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(type, name);
        threads.push_back(std::this_thread::get_id());
        return S_OK;
    }
    std::mutex mutex;
    std::vector<std::pair<DWORD, std::u16string>> messages;
    std::vector<std::thread::id> threads;
};

TEST_F(MediaDevices, ArrivalAndRemovalReachSinksOnTheLayersThread) {
    ComPtr<IWMDeviceManager2> m;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
    ComPtr<Sink> sink;
    // The sink is made with a count of 1, which attach takes over; it lives until the end of the
    // test, past the unadvise, so its records can be read then.
    sink.attach(new Sink);
    DWORD cookie = 0;
    ASSERT_EQ(talmo::com::adviseSink(m, sink.get(), IID_IWMDMNotification, &cookie), S_OK);

    const std::u16string name =
        talmo::mediadev::addSimulatedDevice({dir_ + "/card", 0x04E8, 0x5A0F, u"S1", u"Phone"});
    // The second add differs in its friendly name, which is empty. It must return the same
    // canonical name, and the list below must still show Phone from the first add.
    EXPECT_EQ(talmo::mediadev::addSimulatedDevice({dir_ + "/card", 0x04E8, 0x5A0F, u"S1", {}}),
              name);  // present already: no second arrival
    auto devices = enumerate(m);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(nameOf(devices[0]), u"Phone");
    EXPECT_TRUE(talmo::mediadev::removeSimulatedDevice(name));
    // Messages arrive on another thread, so the queue is drained before the sink is taken off and
    // its records are read. Without that, the removal could still be under way when they are
    // counted.
    talmo::mediadev::drainNotifications();
    ASSERT_EQ(talmo::com::unadviseSink(m, IID_IWMDMNotification, cookie), S_OK);

    std::lock_guard lock(sink->mutex);
    // Exactly two messages also prove that the repeated add gave no arrival of its own.
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[0], std::make_pair(DWORD{WMDM_MSG_DEVICE_ARRIVAL}, name));
    EXPECT_EQ(sink->messages[1], std::make_pair(DWORD{WMDM_MSG_DEVICE_REMOVAL}, name));
    EXPECT_NE(sink->threads[0], std::this_thread::get_id());
    DWORD status = 0;
    // The device object was taken while the player was present and outlives it; it must answer
    // that its device is gone.
    EXPECT_EQ(devices[0]->GetStatus(&status), WMDM_E_INTERFACEDEAD);
}

}  // namespace

namespace {

// Records what an insert reports.
class ProgressLog final
    : public talmo::com::SimpleUnknown<ProgressLog, IWMDMProgress2, IWMDMProgress> {
  public:
    ProgressLog() : SimpleUnknown(1) {}
    HRESULT Begin(DWORD ticks) override {
        log.push_back("begin " + std::to_string(ticks));
        return S_OK;
    }
    HRESULT Progress(DWORD ticks) override {
        last = ticks;
        ++progresses;
        // The count goes up before the comparison, so cancelAt = 2 stops at the second call. The
        // default of -1 is never reached, since calls starts at 0 and only grows.
        return ++calls == cancelAt ? WMDM_E_USER_CANCELLED : S_OK;
    }
    HRESULT End() override {
        log.push_back("end");
        return S_OK;
    }
    HRESULT End2(HRESULT hr) override {
        char text[32];
        std::snprintf(text, sizeof text, "end2 %08x", static_cast<unsigned>(hr));
        log.push_back(text);
        return S_OK;
    }
    std::vector<std::string> log;
    DWORD last = 0;
    int progresses = 0, calls = 0, cancelAt = -1;

  private:
    friend class talmo::com::SimpleUnknown<ProgressLog, IWMDMProgress2, IWMDMProgress>;
    // The destructor is private and open to SimpleUnknown alone, so a log can only live on the
    // heap and goes away with its last reference.
    ~ProgressLog() = default;
};

}  // namespace

TEST_F(MediaDevices, AMassStoragePlayersDriveIsItsStorageAndTakesInsertedFiles) {
    ComPtr<IWMDeviceManager2> m;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
    auto devices = enumerate(m);
    ASSERT_EQ(devices.size(), 1u);
    std::filesystem::create_directories(dir_ + "/player/Music/Rock");
    {
        std::ofstream big(dir_ + "/source.wma", std::ios::binary);
        // The file has 3 * 1048576 + 17 = 3145745 bytes: three full pieces and a short one, so
        // that both kinds of read are covered.
        for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
            big.put(static_cast<char>(i * 7));
    }

    ComPtr<IWMDMEnumStorage> roots;
    ASSERT_EQ(devices[0]->EnumStorage(roots.put()), S_OK);
    ComPtr<IWMDMStorage> root;
    ULONG n = 0;
    ASSERT_EQ(roots->Next(1, root.put(), &n), S_OK);
    ASSERT_EQ(n, 1u);
    char16_t name[64];
    ASSERT_EQ(root->GetName(name, 64), S_OK);
    EXPECT_EQ(std::u16string(name), u"E:\\");
    auto root2 = ComPtr<IWMDMStorage2>::from(root);
    ASSERT_TRUE(root2);
    ComPtr<IWMDMStorage> music, rock, none;
    ASSERT_EQ(root2->GetStorage(u"Music", music.put()), S_OK);
    ASSERT_EQ(ComPtr<IWMDMStorage2>::from(music)->GetStorage(u"Rock", rock.put()), S_OK);
    EXPECT_TRUE(FAILED(root2->GetStorage(u"Nothing", none.put())));
    // The parent folder does exist, so a plain existence check would let this name through; it
    // must be refused as a name.
    EXPECT_EQ(root2->GetStorage(u"..", none.put()), E_INVALIDARG);
    DWORD attributes = 0;
    ASSERT_EQ(rock->GetAttributes(&attributes, nullptr), S_OK);
    EXPECT_TRUE(attributes & WMDM_FILE_ATTR_FOLDER);

    auto control = ComPtr<IWMDMStorageControl2>::from(rock);
    ASSERT_TRUE(control);
    const std::u16string source = *talmo::fs::toWindows(dir_ + "/source.wma");
    std::u16string target = u"song.wma";
    // The overwrite flag lets the same mode serve the later inserts, which find song.wma already
    // there.
    const UINT mode = WMDM_MODE_BLOCK | WMDM_CONTENT_FILE | WMDM_STORAGECONTROL_INSERTINTO |
                      WMDM_FILE_CREATE_OVERWRITE;
    // The test owns the first reference through a plain pointer, so it can read the log between
    // the calls, and gives it back with Release below.
    auto* progress = new ProgressLog;
    ComPtr<IWMDMStorage> made;
    ASSERT_EQ(control->Insert2(mode, const_cast<LPWSTR>(source.c_str()), target.data(), nullptr,
                               progress, nullptr, made.put()),
              S_OK);
    ASSERT_TRUE(made);
    int status = -1;
    talmo::testkit::run(
        "cmp -s '" + dir_ + "/source.wma' '" + dir_ + "/player/Music/Rock/song.wma'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(progress->log, (std::vector<std::string>{"begin 3072", "end2 00000000", "end"}));
    // The ticks are whole KiB: 1024, 2048, 3072 and again 3072, since the last 17 bytes don't fill
    // one. That makes four calls with a final value equal to the estimate.
    EXPECT_EQ(progress->last, 3072u);
    EXPECT_EQ(progress->progresses, 4);

    // Stopped by its progress: the old file stays, the copy's piece is gone.
    progress->log.clear();
    // The count starts again for this insert, so the stop comes at its second call, when 2 MiB lie
    // in the piece.
    progress->calls = 0;
    progress->cancelAt = 2;
    {
        // Four more bytes in the source make the sizes differ, so the size check below would
        // notice if the stopped copy had replaced the old file.
        std::ofstream small(dir_ + "/source.wma", std::ios::binary | std::ios::app);
        small << "more";
    }
    EXPECT_EQ(control->Insert2(mode, const_cast<LPWSTR>(source.c_str()), target.data(), nullptr,
                               progress, nullptr, nullptr),
              WMDM_E_USER_CANCELLED);
    EXPECT_EQ(progress->log.back(), "end");
    // The log was cleared, so index 0 is the begin line and index 1 the result, which shows the
    // cancel code that Insert2 returned.
    EXPECT_EQ(progress->log[1], "end2 8004500b");
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/player/Music/Rock/song.wma"),
              3u * 1024 * 1024 + 17);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/player/Music/Rock/song.wma.part"));
    progress->Release();

    // A folder is made; names that leave the folder are refused; a missing source fails.
    std::u16string folder = u"New";
    EXPECT_EQ(
        control->Insert2(WMDM_MODE_BLOCK | WMDM_CONTENT_FOLDER | WMDM_STORAGECONTROL_INSERTINTO,
                         nullptr, folder.data(), nullptr, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/player/Music/Rock/New"));
    std::u16string escape = u"..\\x.wma";
    EXPECT_EQ(control->Insert2(mode, const_cast<LPWSTR>(source.c_str()), escape.data(), nullptr,
                               nullptr, nullptr, nullptr),
              E_INVALIDARG);
    // The target exists and may be overwritten, so the call gets past the name and existence
    // checks and fails only when the source is opened.
    std::u16string missing = u"C:\\no\\such\\file.wma";
    EXPECT_TRUE(FAILED(
        control->Insert2(mode, missing.data(), target.data(), nullptr, nullptr, nullptr, nullptr)));
}

namespace {

// Records a storage call's progress and the thread it came on.
class ProgressProbe final : public IWMDMProgress2 {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMDMProgress) ||
            IsEqualGUID(riid, IID_IWMDMProgress2)) {
            *ppv = static_cast<IWMDMProgress2*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // The probe lives on the test's stack, so the count reaching zero must not delete it. The
    // count is kept only so that the test can see when the last holder has let go.
    ULONG Release() override { return --refs; }
    HRESULT Begin(DWORD) override {
        std::lock_guard lock(mutex);
        // The thread is noted at the start of the work; the test compares it with its own after
        // the end.
        thread = std::this_thread::get_id();
        return S_OK;
    }
    HRESULT Progress(DWORD) override { return S_OK; }
    HRESULT End() override { return S_OK; }
    HRESULT End2(HRESULT hr) override {
        std::lock_guard lock(mutex);
        result = hr;
        ended = true;
        changed.notify_all();
        return S_OK;
    }
    bool waitEnd() {
        std::unique_lock lock(mutex);
        // The predicate covers an End2 that came before the wait began, as well as wakeups without
        // cause. The limit of 60 seconds turns a lost End2 into a failed test instead of a hang.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
    }
    std::atomic<ULONG> refs{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    // Starts as E_PENDING, so that S_OK in the test can only come from End2.
    HRESULT result = E_PENDING;
    std::thread::id thread;
};

// The result code is dropped: a lookup that fails shows as an empty pointer, which callers test.
ComPtr<IWMDMStorage> child(IWMDMStorage* folder, const char16_t* name) {
    ComPtr<IWMDMStorage> out;
    ComPtr<IWMDMStorage2>::from(folder)->GetStorage(name, out.put());
    return out;
}

}  // namespace

TEST_F(MediaDevices, AnMtpPlayersObjectsCarryMetadataReferencesAndThreadedInserts) {
    const std::string folder = dir_ + "/mtp";
    std::filesystem::create_directories(folder + "/Music");
    std::ofstream(folder + "/Music/a.mp3") << std::string(3000, 'a');
    // The source lies in the folder behind drive F:, which is how the threaded insert below can
    // name it F:\source.wma.
    std::ofstream(dir_ + "/disk/source.wma") << std::string(200 * 1024, 's');
    talmo::mediadev::SimulatedDevice sim{folder, 0x1111, 0x2222, u"LAYER1", u"Layer"};
    const std::u16string name = talmo::mediadev::addSimulatedDevice(sim);
    ComPtr<IWMDeviceManager2> m;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
    ComPtr<IWMDMDevice> device;
    ASSERT_EQ(m->GetDeviceFromCanonicalName(name.c_str(), device.put()), S_OK);
    ComPtr<IWMDMEnumStorage> e;
    ASSERT_EQ(device->EnumStorage(e.put()), S_OK);
    ComPtr<IWMDMStorage> root;
    ULONG got = 0;
    ASSERT_EQ(e->Next(1, root.put(), &got), S_OK);
    ComPtr<IWMDMStorage> music = child(root.get(), u"Music");
    ASSERT_TRUE(music);

    // Metadata: the format code follows the extension; items set are kept in the side file.
    ComPtr<IWMDMStorage> a = child(music.get(), u"a.mp3");
    auto a4 = ComPtr<IWMDMStorage4>::from(a.get());
    ComPtr<IWMDMMetaData> md;
    ASSERT_EQ(a4->CreateEmptyMetadataObject(md.put()), S_OK);
    DWORD rating = 80;
    ASSERT_EQ(
        md->AddItem(WMDM_TYPE_DWORD, g_wszWMDMUserRating, reinterpret_cast<BYTE*>(&rating), 4),
        S_OK);
    ASSERT_EQ(a4->SetMetadata(md.get()), S_OK);
    // The object that was filled is let go first, so the values read next come from the storage
    // and not from the object that set them.
    md = nullptr;
    ASSERT_EQ(a4->GetMetadata(md.put()), S_OK);
    WMDM_TAG_DATATYPE type{};
    BYTE* value = nullptr;
    UINT length = 0;
    ASSERT_EQ(md->QueryByName(g_wszWMDMFormatCode, &type, &value, &length), S_OK);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(value), WMDM_FORMATCODE_MP3);
    CoTaskMemFree(value);
    ASSERT_EQ(md->QueryByName(g_wszWMDMPersistentUniqueID, &type, &value, &length), S_OK);
    // The value comes as bytes holding a terminated UTF-16 text. It is copied before the buffer is
    // freed, because the search below needs it.
    const std::u16string uid(reinterpret_cast<char16_t*>(value));
    CoTaskMemFree(value);
    std::ifstream sideIn(folder + "/.mtp-metadata");
    std::string side((std::istreambuf_iterator<char>(sideIn)), std::istreambuf_iterator<char>());
    // The side file names the object by its path from the device's folder, with forward slashes,
    // in fields parted by tabs.
    EXPECT_NE(side.find("meta\tMusic/a.mp3\tWMDM/UserRating\t0\t80\n"), std::string::npos);

    // A persistent unique ID finds the object anywhere.
    auto d3 = ComPtr<IWMDMDevice3>::from(device.get());
    ComPtr<IWMDMStorage> found;
    ASSERT_EQ(d3->FindStorage(WMDM_FIND_SCOPE_GLOBAL, uid.c_str(), found.put()), S_OK);
    char16_t text[260];
    ASSERT_EQ(found->GetName(text, 260), S_OK);
    EXPECT_EQ(std::u16string(text), u"a.mp3");

    // An abstract object without data, references in order, the empty answer without any.
    auto control = ComPtr<IWMDMStorageControl2>::from(music.get());
    ComPtr<IWMDMStorage> list;
    char16_t listName[] = u"List";
    ASSERT_EQ(control->Insert2(WMDM_MODE_BLOCK | WMDM_CONTENT_FILE | WMDM_STORAGECONTROL_INSERTINTO,
                               nullptr, listName, nullptr, nullptr, nullptr, list.put()),
              S_OK);
    auto list4 = ComPtr<IWMDMStorage4>::from(list.get());
    DWORD count = 9;
    IWMDMStorage** refs = nullptr;
    EXPECT_EQ(list4->GetReferences(&count, &refs), WMDM_E_EMPTY);
    // The same object stands in the list twice: references are an ordered list and not a set, so
    // both must come back.
    IWMDMStorage* order[] = {a.get(), a.get()};
    ASSERT_EQ(list4->SetReferences(2, order), S_OK);
    ASSERT_EQ(list4->GetReferences(&count, &refs), S_OK);
    ASSERT_EQ(count, 2u);
    for (DWORD i = 0; i < count; ++i) {
        ASSERT_EQ(refs[i]->GetName(text, 260), S_OK);
        EXPECT_EQ(std::u16string(text), u"a.mp3");
        // The caller owns a reference on each entry as well as the array itself, so the entries
        // are released before the array is freed.
        refs[i]->Release();
    }
    CoTaskMemFree(refs);
    ComPtr<IWMDMStorage> parent;
    ASSERT_EQ(list4->GetParent(parent.put()), S_OK);
    ASSERT_EQ(parent->GetName(text, 260), S_OK);
    EXPECT_EQ(std::u16string(text), u"Music");
    // The first storage has no parent, and that is answered with S_FALSE, which is not an error.
    EXPECT_EQ(ComPtr<IWMDMStorage4>::from(root.get())->GetParent(parent.put()), S_FALSE);

    // A threaded insert runs on the device's thread and ends with End2.
    ProgressProbe probe;
    char16_t source[] = u"F:\\source.wma";
    char16_t dest[] = u"b.wma";
    ASSERT_EQ(
        control->Insert2(WMDM_MODE_THREAD | WMDM_CONTENT_FILE | WMDM_STORAGECONTROL_INSERTINTO,
                         source, dest, nullptr, &probe, nullptr, nullptr),
        S_OK);
    ASSERT_TRUE(probe.waitEnd());
    EXPECT_EQ(probe.result, S_OK);
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    int code = -1;
    talmo::testkit::run("cmp -s '" + dir_ + "/disk/source.wma' '" + folder + "/Music/b.wma'",
                        &code);
    EXPECT_EQ(code, 0);
    // End2 comes while the device thread still holds the probe. The probe is a local, so the test
    // waits up to 3000 * 10 ms = 30 seconds for the count to fall to zero before going on.
    for (int i = 0; i < 3000 && probe.refs != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probe.refs, 0u);  // the device thread let the progress object go

    // A scripted failure answers the next call of that name only.
    talmo::mediadev::scriptMtpFailure(name, u"GetStorage", WMDM_E_BUSY);
    // The object exists, as the lookups above showed, so the busy answer can only be the scripted
    // one. The same lookup right after it succeeds, which shows that the script was used up.
    EXPECT_EQ(ComPtr<IWMDMStorage2>::from(music.get())->GetStorage(u"a.mp3", found.put()),
              WMDM_E_BUSY);
    EXPECT_TRUE(child(music.get(), u"a.mp3"));

    // A folder with contents goes only when asked for recursively; the first storage never.
    auto musicControl = ComPtr<IWMDMStorageControl>::from(music.get());
    // Music holds a.mp3, b.wma and List by now, so a delete without the recursive flag must fail
    // and leave them for the next call.
    EXPECT_TRUE(FAILED(musicControl->Delete(WMDM_MODE_BLOCK, nullptr)));
    EXPECT_EQ(musicControl->Delete(WMDM_MODE_BLOCK | WMDM_MODE_RECURSIVE, nullptr), S_OK);
    EXPECT_FALSE(std::filesystem::exists(folder + "/Music"));
    EXPECT_EQ(ComPtr<IWMDMStorageControl>::from(root.get())
                  ->Delete(WMDM_MODE_BLOCK | WMDM_MODE_RECURSIVE, nullptr),
              E_INVALIDARG);
    EXPECT_TRUE(std::filesystem::exists(folder));
    // The simulated player isn't tied to the environment that TearDown resets, so it is removed
    // here and its messages are drained before the test ends.
    talmo::mediadev::removeSimulatedDevice(name);
    talmo::mediadev::drainNotifications();
}
