// The provider's objects in-process: what no client can see from outside (the status table's
// bound and the entry a late player renames, the one mutex handle, the mode the suite sets, the
// path lines of the trace).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "held_file.h"
#include "talmo/testkit/fat_image.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/mutex.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::ComPtr;
namespace mb = talmo::mediabridge;

const std::u16string kPlayerPath =
    u"\\\\?\\usbstor#disk&ven_talmo#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";

class MediaBridgeCore : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-bridgecore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/e");
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        talmo::registry::reopenStore();
        std::ifstream in(std::string(getenv("TALMO_SOURCE_DIR")) +
                         "/mediabridge/tests/fixtures/bridge_nodes.reg");
        std::stringstream s;
        s << in.rdbuf();
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(s.str())), ERROR_SUCCESS);
        setenv("TALMO_DRIVES", "", 1);
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo&, const talmo::fs::ScsiCommand&,
                                       talmo::fs::ScsiAnswer& a) -> BOOL {
            std::vector<std::uint8_t> data(56, ' ');
            std::memcpy(data.data() + 8, "TALMO   Q5 Player       ", 24);
            std::memcpy(data.data() + 36, "SN0001", 6);
            a = {true, 0, data, {}};
            return TRUE;
        });
        HMODULE module = LoadLibraryW(u"TraceLogger");
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(),
                  S_OK);
        FreeLibrary(module);
    }
    void TearDown() override {
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void plugPlayer() {
        setenv("TALMO_DRIVES", ("E=" + dir_ + "/e:removable").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    static ComPtr<IMDServiceProvider2> provider() {
        ComPtr<IMDServiceProvider2> p;
        EXPECT_EQ(mb::createServiceProvider(IID_IMDServiceProvider2, p.putVoid()), S_OK);
        return p;
    }
    static ComPtr<IMDSPDevice> createDevice(IMDServiceProvider2* p) {
        DWORD count = 0;
        IMDSPDevice** array = nullptr;
        EXPECT_EQ(p->CreateDevice(kPlayerPath.c_str(), &count, &array), S_OK);
        EXPECT_EQ(count, 1u);
        ComPtr<IMDSPDevice> d;
        if (array) d.attach(array[0]);
        CoTaskMemFree(array);
        return d;
    }
    std::string dir_;
};

TEST_F(MediaBridgeCore, TheSixtyFifthRootIsRefusedWhileDevicesAreStillMade) {
    auto p = provider();  // clears the table
    for (int i = 0; i < 64; ++i) {
        const std::u16string root = u"R" + talmo::toUtf16(std::to_string(i)) + u":\\x";
        ASSERT_EQ(mb::setDeviceStatus(root.c_str(), 0, false), S_OK);
    }
    EXPECT_EQ(mb::setDeviceStatus(u"R64:", 0, false), WMDM_E_BUFFERTOOSMALL);
    EXPECT_EQ(mb::setDeviceStatus(u"R3:\\y", 2, false), S_OK);  // a known root still changes
    DWORD status = 0;
    EXPECT_EQ(mb::getDeviceStatus(u"r3:", status), S_OK);
    EXPECT_EQ(status, 2u);
    auto d = createDevice(p.get());  // no player: "?:", which finds no room
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetStatus(&status), E_FAIL);
}

// A device handed out before the player was found takes the player's letter in its own entry;
// the entry another root holds stays as it was.
TEST_F(MediaBridgeCore, ALatePlayerRenamesTheQuestionMarkEntryOnly) {
    auto p = provider();
    ASSERT_EQ(mb::setDeviceStatus(u"X:", 0, false), S_OK);  // entry 0
    auto d = createDevice(p.get());
    DWORD status = 0;
    ASSERT_EQ(mb::getDeviceStatus(u"?:", status), S_OK);
    plugPlayer();
    IMDSPEnumStorage* storages = nullptr;
    d->EnumStorage(&storages);
    if (storages) storages->Release();
    EXPECT_EQ(mb::getDeviceStatus(u"X:", status), S_OK);
    EXPECT_EQ(mb::getDeviceStatus(u"E:", status), S_OK);
    EXPECT_EQ(mb::getDeviceStatus(u"?:", status), E_FAIL);
    EXPECT_EQ(d->GetStatus(&status), S_OK);
    EXPECT_EQ(status, WMDM_STATUS_READY);
    // Busy shows its bits; otherwise the device is ready.
    ASSERT_EQ(
        mb::setDeviceStatus(u"E:", WMDM_STATUS_BUSY | WMDM_STATUS_STORAGECONTROL_DELETING, true),
        S_OK);
    EXPECT_EQ(d->GetStatus(&status), S_OK);
    EXPECT_EQ(status, WMDM_STATUS_BUSY | WMDM_STATUS_STORAGECONTROL_DELETING);
}

// Two threads taking and dropping the storage globals of one drive for a while: the object one
// gets is never the one the other is destroying (the address sanitizer watches every use).
TEST_F(MediaBridgeCore, StorageGlobalsHandedOutWhileAnotherThreadDropsThemStayAlive) {
    auto p = provider();
    ComPtr<IMDSPStorage> root;
    ASSERT_EQ(mb::createStorage(u"E:\\", nullptr, false, root.put()), S_OK);
    std::atomic<long> failures{0}, rounds{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto worker = [&] {
        for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
            IMDSPStorageGlobals* g = nullptr;
            if (FAILED(root->GetStorageGlobals(&g)) || !g) {
                ++failures;
                continue;
            }
            DWORD capabilities = 0;
            if (g->GetCapabilities(&capabilities) != S_OK || capabilities != 0x42) ++failures;
            g->Release();
            ++rounds;
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(rounds, 0);
    // Once every reference is gone the next caller gets a new object that works.
    ComPtr<IMDSPStorageGlobals> again;
    ASSERT_EQ(root->GetStorageGlobals(again.put()), S_OK);
    DWORD capabilities = 0;
    EXPECT_EQ(again->GetCapabilities(&capabilities), S_OK);
}

// A second provider shares the first one's mutex handle, which lasts until the last one goes.
TEST_F(MediaBridgeCore, OneMutexHandleServesEveryProvider) {
    auto first = provider();
    const HANDLE handle = mb::state().namedMutex;
    ASSERT_NE(handle, nullptr);
    auto second = provider();
    EXPECT_EQ(mb::state().namedMutex, handle);
    first = nullptr;
    EXPECT_EQ(mb::state().namedMutex, handle);
    EXPECT_EQ(WaitForSingleObject(handle, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(handle));
    second = nullptr;
    EXPECT_EQ(mb::state().namedMutex, nullptr);
}

TEST_F(MediaBridgeCore, TheSuiteCommandTurnsTheOutsideClientModeOff) {
    plugPlayer();
    auto p = provider();
    auto d = createDevice(p.get());
    EXPECT_EQ(mb::state().externalClientMode, 1u);
    OPAQUECOMMAND c{};
    c.guidCommand = mb::kCommandSuiteClient;
    c.dwDataLen = 2;
    c.pData = static_cast<BYTE*>(CoTaskMemAlloc(2));
    EXPECT_EQ(d->SendOpaqueCommand(&c), S_OK);
    EXPECT_EQ(c.dwDataLen, 16u);
    CoTaskMemFree(c.pData);
    EXPECT_EQ(mb::state().externalClientMode, 0u);
}

// Paths still waiting for the database when the provider goes ask the next one to reconcile.
TEST_F(MediaBridgeCore, PendingPathsAtTheEndLeaveASyncRequest) {
    auto read = [] {
        char16_t value[16] = {};
        DWORD size = sizeof value;
        RegGetValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\PortableDevice", u"SyncID",
                     RRF_RT_REG_SZ, nullptr, value, &size);
        return std::u16string(value);
    };
    { auto nothingPending = provider(); }
    EXPECT_EQ(read(), u"FALSE");
    auto p = provider();
    {
        std::lock_guard lock(mb::state().mutex);
        mb::state().pendingAdded.push_back(u"E:\\Music\\a.mp3");
    }
    p = nullptr;
    EXPECT_EQ(read(), u"TRUE");
    std::lock_guard lock(mb::state().mutex);
    mb::state().pendingAdded.clear();
}

// Path lines keep 55 bytes of the path in the ANSI code page, never half a character.
TEST_F(MediaBridgeCore, PathLinesAreCutAtFiftyFiveBytes) {
    ASSERT_EQ(talmo::registry::importText(
                  u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\"
                  u"Talmo\\TraceLogger]\r\n\"Enabled\"=dword:00000001\r\n"),
              ERROR_SUCCESS);
    const std::u16string path = u"E:\\Music\\" + std::u16string(60, u'a');
    mb::tracePath(path, S_OK);
    mb::tracePath(u"E:\\short.mp3", E_FAIL);
    std::ifstream in(dir_ + "/state/talmo/log.log");
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    const std::string cut = "E:\\Music\\" + std::string(46, 'a');
    EXPECT_TRUE(first.ends_with(" 1 QsMediaBridge: " + cut)) << first;
    EXPECT_TRUE(second.ends_with(" 4 QsMediaBridge: E:\\short.mp3")) << second;
}

// The lists a run of sends writes at every step are held open for the run; another program that
// replaces one meanwhile (a new file renamed over it, or the file removed and made again) gets
// the next step's line in the list now standing, never in the one it replaced.
TEST_F(MediaBridgeCore, AHeldListReplacedByAnotherProgramGetsTheNextLine) {
    plugPlayer();
    std::filesystem::create_directories(dir_ + "/e/System");
    const std::string native = dir_ + "/e/System/list";
    const std::u16string list = u"E:\\System\\list";
    auto contents = [&] {
        std::ifstream in(native, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto append = [&](mb::HeldFile& held, const std::string& line) {
        return held.write(list, [&](HANDLE h) {
            LARGE_INTEGER end{};
            DWORD put = 0;
            return SetFilePointerEx(h, end, nullptr, FILE_END) &&
                   WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr) &&
                   put == line.size();
        });
    };
    struct Replacement {
        const char* how;
        std::function<void()> replace;
    };
    const Replacement replacements[] = {
        {"a new file renamed over it",
         [&] {
             std::ofstream(native + ".tmp") << "other\n";
             std::filesystem::rename(native + ".tmp", native);
         }},
        {"removed and made again",
         [&] {
             std::filesystem::remove(native);
             std::ofstream(native) << "other\n";
         }},
    };
    for (mb::HeldFile* held : {&mb::heldSendsList(), &mb::heldAddedList()}) {
        for (const Replacement& r : replacements) {
            SCOPED_TRACE(std::string(held == &mb::heldSendsList() ? "notes: " : "songs: ") + r.how);
            std::ofstream(native, std::ios::trunc) << "first\n";
            mb::SendRun run;
            ASSERT_TRUE(append(*held, "one\n"));
            EXPECT_EQ(contents(), "first\none\n");
            // Held now: the same file takes the next line through the held handle.
            ASSERT_TRUE(append(*held, "two\n"));
            EXPECT_EQ(contents(), "first\none\ntwo\n");
            r.replace();
            ASSERT_TRUE(append(*held, "three\n"));
            EXPECT_EQ(contents(), "other\nthree\n");
        }
    }
}

// On a FAT volume served through FUSE, a held list appended to with its bytes known (no read),
// then with its bytes not known (another process took the writers' lock meanwhile): the second
// line lands after the first. fusefat answers a read through a handle that wrote, of a page the
// kernel does not hold, from where that write ended instead of from the offset asked, so the
// list's bytes are never read through the writing handle.
TEST_F(MediaBridgeCore, AHeldListOnFuseFatTakesEachLineAfterTheLast) {
    talmo::testkit::FatImage fat(dir_ + "/e");
    if (!fat.mounted()) GTEST_SKIP() << fat.why();
    plugPlayer();
    const std::string native = dir_ + "/e/list";
    const std::u16string list = u"E:\\list";
    std::ofstream(native, std::ios::binary) << "head\n" << std::string(32768 - 5, '\0');
    mb::SendRun run;
    mb::HeldFile held;
    // Each line after the last text byte of the bytes given (or, none given, of those read).
    auto append = [&](const std::string& line, bool known) {
        return held.writeKnown(nullptr, list, [&](HANDLE h, std::string& bytes) {
            if (known) bytes = "head\n";
            if (bytes.empty()) {
                bytes.resize(32768);
                DWORD got = 0;
                if (!ReadFile(h, bytes.data(), 32768, &got, nullptr)) return false;
            }
            const std::size_t last = bytes.find_last_not_of('\0');
            LARGE_INTEGER at{};
            at.QuadPart = last == std::string::npos ? 0 : static_cast<LONGLONG>(last + 1);
            DWORD put = 0;
            return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                   WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr) &&
                   put == line.size();
        });
    };
    ASSERT_TRUE(append("one\n", true));
    ASSERT_TRUE(append("two\n", false));
    held.close();
    std::ifstream in(native, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    text.resize(text.find_last_not_of('\0') + 1);
    EXPECT_EQ(text, "head\none\ntwo\n");
}

}  // namespace
