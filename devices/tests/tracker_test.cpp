// The device tracker end to end: folders mapped as drives, canned drive identities through the
// SCSI transport seam, player nodes from a .reg fixture, stub device managers under the two
// managers' ProgIDs and simulated MTP players.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "identity_cases.h"
#include "plug_watcher.h"
#include "stub_manager.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::ComPtr;
using Log = std::vector<std::u16string>;

const std::u16string kDevices = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices";
const std::u16string kMtpName =
    u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";
const std::u16string kMtpKey = u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#\\";

struct Identity {
    std::string vendor, product, serial;
};

class Tracker : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-tracker-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* d : {"e", "f", "d"})
            std::filesystem::create_directories(dir_ + "/" + d);
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        std::ifstream fixture(std::string(getenv("TALMO_SOURCE_DIR")) +
                              "/devices/tests/fixtures/players.reg");
        std::stringstream text;
        text << fixture.rdbuf();
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text.str())), ERROR_SUCCESS);

        drivesFile_ = dir_ + "/drives.txt";
        std::ofstream(drivesFile_) << "";
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([this](const talmo::fs::DriveInfo& d,
                                           const talmo::fs::ScsiCommand& c,
                                           talmo::fs::ScsiAnswer& a) -> BOOL {
            std::vector<std::uint8_t> data(56, 0);
            auto it = identities_.find(static_cast<char>(d.letter));
            if (it != identities_.end()) {
                auto put = [&](std::size_t at, std::string s, std::size_t n) {
                    s.resize(n, ' ');
                    std::copy(s.begin(), s.end(), data.begin() + at);
                };
                put(8, it->second.vendor, 8);
                put(16, it->second.product, 16);
                put(36, it->second.serial, 20);
            }
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });

        CoInitialize(nullptr);
        stubs_ = std::make_unique<devtest::StubRegistration>();
        HMODULE module = LoadLibraryW(u"PlugWatcher");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(module);
        devtest::callLog().take();
    }

    void TearDown() override {
        releaseAll();
        stubs_.reset();
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        CoUninitialize();
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Rewrites the drive list and lets the table announce what changed.
    void plug(const std::string& drives) {
        std::ofstream(drivesFile_ + ".new") << drives;
        std::filesystem::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        pumpFor(0);
    }
    std::string drive(char letter, const char* type = "removable") {
        std::string folder(1, static_cast<char>(letter + 32));
        return std::string(1, letter) + "=" + dir_ + "/" + folder + ":" + type + ";";
    }

    // A tracker whose events are logged with `prefix`, subscribed when `subscribe`.
    ComPtr<IPCPlugWatcher6_CE001> create(const std::u16string& prefix = u"") {
        ComPtr<IPCPlugWatcher6_CE001> t;
        EXPECT_EQ(CoCreateInstance(CLSID_PCPlugWatcher6_CE001, nullptr, CLSCTX_ALL,
                                   IID_IPCPlugWatcher6_CE001, t.putVoid()),
                  S_OK);
        if (!t) return t;
        auto sink = talmo::com::DispatchSink::create(DIID__IPCPlugWatcherEvents6_CE001);
        const auto self = std::this_thread::get_id();
        for (DISPID id : {DISPID_OnConnect, DISPID_OnDisconnect}) {
            sink->on(id, [prefix, id, self](talmo::com::DispatchArgs& a) {
                EXPECT_EQ(a[0].vt, VT_BSTR);
                EXPECT_EQ(std::this_thread::get_id(), self);  // the creator's thread
                devtest::callLog().add(prefix +
                                       (id == DISPID_OnConnect ? u"OnConnect(" : u"OnDisconnect(") +
                                       a.toString(0) + u")");
                return S_OK;
            });
        }
        EXPECT_EQ(sink->advise(t.get()), S_OK);
        trackers_.push_back(t);
        sinks_.push_back(sink);
        return t;
    }

    // Unsubscribes the sinks (each holds its tracker until then) and lets the trackers go.
    void releaseAll() {
        for (auto& sink : sinks_)
            sink->unadvise();
        sinks_.clear();
        trackers_.clear();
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
    // Pumps until the log holds `count` entries (or two seconds pass), then takes it.
    // quietLog: what came in a short while, when nothing is expected.
    static Log logAfter(std::size_t count, int ms = 2000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (devtest::callLog().size() < count && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        pumpFor(20);  // nothing more should come
        return devtest::callLog().take();
    }
    static Log quietLog() { return logAfter(1, 200); }

    static std::u16string text(BSTR s) {
        std::u16string out = s ? std::u16string(s, SysStringLen(s)) : u"";
        SysFreeString(s);
        return out;
    }
    static std::u16string nodeOf(IPCPlugWatcher6_CE001* t) {
        BSTR s = nullptr;
        t->getDeviceNodeID(&s);
        return text(s);
    }
    static LONG connected(IPCPlugWatcher6_CE001* t) {
        LONG v = -1;
        t->get_isDeviceConnected(&v);
        return v;
    }

    std::string dir_, drivesFile_;
    std::map<char, Identity> identities_;
    std::unique_ptr<devtest::StubRegistration> stubs_;
    std::vector<ComPtr<IPCPlugWatcher6_CE001>> trackers_;
    std::vector<ComPtr<talmo::com::DispatchSink>> sinks_;
};

const Identity kPlayer{"TALMO", "Q5 Player", "SN0001"};
const Identity kSecondPlayer{"TALMO", "Q5 Player 60GB", "SN0002"};

TEST_F(Tracker, AMassStoragePlayerIsSetUpThenAnnouncedAndASecondWaitsForTheFirstToLeave) {
    identities_['E'] = kPlayer;
    identities_['F'] = kSecondPlayer;
    auto t = create();
    EXPECT_EQ(connected(t), 0);

    plug(drive('E'));
    EXPECT_EQ(logAfter(4), (Log{u"ms:setWMDMDeviceManager(manager)", u"ms:setDeviceNodeID(Dev1)",
                                u"ms:setActiveDevice(E:\\)", u"OnConnect(E:\\)"}));
    EXPECT_EQ(connected(t), 1);
    EXPECT_EQ(nodeOf(t), u"Dev1");
    BSTR serial = nullptr;
    t->getSerialNumber(&serial);
    EXPECT_EQ(text(serial), u"SN0001              ");
    VARIANT letters;
    ASSERT_EQ(t->GetAttachedDeviceLetters(&letters), S_OK);
    ASSERT_EQ(letters.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(talmo::com::variantArrayCount(letters), 1u);
    EXPECT_EQ(std::u16string(talmo::com::variantArrayElement(letters, 0)->bstrVal), u"E:\\");
    VariantClear(&letters);
    ComPtr<IUnknown> manager;
    ASSERT_EQ(t->getPortableDevMgr(manager.put()), S_OK);
    EXPECT_TRUE(ComPtr<IPortableDeviceMgr6>::from(manager));
    EXPECT_EQ(t->getPortableDevMgr(nullptr), E_INVALIDARG);

    plug(drive('E') + drive('F'));  // a second player is ignored
    EXPECT_EQ(quietLog(), Log{});

    plug(drive('F'));  // the first leaves: the rescan finds the second
    EXPECT_EQ(logAfter(5),
              (Log{u"OnDisconnect(E:\\)", u"ms:setWMDMDeviceManager(manager)",
                   u"ms:setDeviceNodeID(Dev1)", u"ms:setActiveDevice(F:\\)", u"OnConnect(F:\\)"}));

    plug("");
    EXPECT_EQ(logAfter(1), Log{u"OnDisconnect(F:\\)"});
    EXPECT_EQ(connected(t), 0);
    t->getSerialNumber(&serial);
    EXPECT_EQ(text(serial), u"");
    EXPECT_EQ(nodeOf(t), u"Dev1");  // kept after the disconnect
    ASSERT_EQ(t->GetAttachedDeviceLetters(&letters), S_OK);
    EXPECT_EQ(talmo::com::variantArrayCount(letters), 0u);
    VariantClear(&letters);
    ASSERT_EQ(t->getPortableDevMgr(manager.put()), S_OK);
    EXPECT_EQ(manager.get(), nullptr);
}

// A fixed disk is never probed, however well its identity matches; an empty DeviceID matches
// nothing.
TEST_F(Tracker, AFixedDiskAndAnEmptyDeviceIdNeverConnect) {
    identities_['D'] = kPlayer;
    identities_['E'] = {"OTHER", "Disk", "X"};
    const std::u16string key = kDevices + u"\\Dev0";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"DeviceID", REG_SZ, u"", 2),
              ERROR_SUCCESS);
    plug(drive('D', "fixed") + drive('E'));
    auto t = create();
    t->triggerConnectEvent();
    HWND window = FindWindowW(nullptr, u"PCPlugWatcherWnd6");
    ASSERT_NE(window, nullptr);
    DEV_BROADCAST_VOLUME volume{sizeof volume, DBT_DEVTYP_VOLUME, 0, 1u << ('D' - 'A'), 0};
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    EXPECT_EQ(quietLog(), Log{});
    EXPECT_EQ(connected(t), 0);
    EXPECT_EQ(nodeOf(t), u"");
}

// A removable drive whose medium is gone holds no player, however well its identity matches:
// its folder missing, or the bare folder a player's volume leaves when it is unmounted (lazily,
// a file still open on it, as a send may leave one). Its departure is told once and no rescan
// takes the drive again; the volume mounted again is the player again.
TEST_F(Tracker, ADriveWithoutItsMediumIsNeverTakenForThePlayer) {
    identities_['E'] = kPlayer;
    identities_['G'] = kPlayer;
    auto t = create();
    plug("G=" + dir_ + "/g:removable;");  // a folder that is not there
    t->triggerConnectEvent();
    EXPECT_EQ(quietLog(), Log{});
    EXPECT_EQ(connected(t), 0);

    if (::geteuid() != 0) GTEST_SKIP() << "mounting the player's volume needs root";
    const std::string folder = dir_ + "/e";
    auto mountVolume = [&] { return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0; };
    if (!mountVolume()) GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
    struct Unmount {
        std::string folder;
        int held = -1;
        ~Unmount() {
            if (held >= 0) ::close(held);
            for (int i = 0; i < 4 && ::umount2(folder.c_str(), MNT_DETACH) == 0; ++i) {
            }
        }
    } unmount{folder};
    plug(drive('E'));
    EXPECT_EQ(logAfter(4).back(), u"OnConnect(E:\\)");
    unmount.held = ::open((folder + "/held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(unmount.held, 0) << std::strerror(errno);
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    talmo::fs::refreshDrives();
    EXPECT_EQ(logAfter(2), Log{u"OnDisconnect(E:\\)"}) << "the bare folder taken for the player";
    t->triggerConnectEvent();
    EXPECT_EQ(quietLog(), Log{});
    EXPECT_EQ(connected(t), 0);

    ASSERT_TRUE(mountVolume());
    talmo::fs::refreshDrives();
    EXPECT_EQ(logAfter(4).back(), u"OnConnect(E:\\)");
}

// Only the lowest letter of a volume message's unit mask is looked at.
TEST_F(Tracker, AVolumeMessageNamesTheLowestLetterOfItsMask) {
    identities_['F'] = kPlayer;
    auto t = create();
    plug(drive('E') + drive('F'));
    // The table's own arrival messages connect F: (the drive watcher may deliver them late).
    EXPECT_EQ(logAfter(4).back(), u"OnConnect(F:\\)");
    t->triggerDisconnectEvent();
    EXPECT_EQ(logAfter(5).front(), u"OnDisconnect(F:\\)");
    HWND window = FindWindowW(nullptr, u"PCPlugWatcherWnd6");
    ASSERT_NE(window, nullptr);

    // Disconnect F: by hand, then announce E: and F: together: E: is no player, F: unseen.
    DEV_BROADCAST_VOLUME gone{sizeof gone, DBT_DEVTYP_VOLUME, 0, 1u << ('F' - 'A'), 0};
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                 reinterpret_cast<LPARAM>(&gone));
    identities_['F'] = {"NOBODY", "Here", ""};
    EXPECT_EQ(logAfter(1), Log{u"OnDisconnect(F:\\)"});
    identities_['F'] = kPlayer;
    DEV_BROADCAST_VOLUME both{sizeof both, DBT_DEVTYP_VOLUME, 0,
                              (1u << ('E' - 'A')) | (1u << ('F' - 'A')), 0};
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&both));
    EXPECT_EQ(quietLog(), Log{});
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&gone));
    EXPECT_EQ(logAfter(4).back(), u"OnConnect(F:\\)");
}

TEST_F(Tracker, AnMtpPlayerOfTypeTwoGetsTheMtpManagerAndItsRemovalComesBackOnTheCreatorsThread) {
    auto t = create();
    talmo::mediadev::addSimulatedDevice({dir_ + "/e", 0x04E8, 0x5A0F, u"R0001", u"Phone"});
    EXPECT_EQ(logAfter(4),
              (Log{u"mtp:setWMDMDeviceManager(manager)", u"mtp:setDeviceNodeID(Dev2)",
                   u"mtp:setActiveDevice(" + kMtpName + u")", u"OnConnect(" + kMtpKey + u")"}));
    EXPECT_EQ(nodeOf(t), u"Dev2");

    // The removal is delivered on the layer's thread; the sink checks it fires on ours.
    EXPECT_TRUE(talmo::mediadev::removeSimulatedDevice(kMtpName));
    talmo::mediadev::drainNotifications();
    EXPECT_EQ(logAfter(1), Log{u"OnDisconnect(" + kMtpKey + u")"});
    EXPECT_EQ(connected(t), 0);

    // A node of type 1 is no MTP player, whatever its name says.
    const std::u16string key = kDevices + u"\\Dev2";
    DWORD one = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"DeviceType", REG_DWORD, &one, 4);
    talmo::mediadev::addSimulatedDevice({dir_ + "/e", 0x04E8, 0x5A0F, u"R0001", u"Phone"});
    talmo::mediadev::drainNotifications();
    EXPECT_EQ(quietLog(), Log{});
}

// A player present when the tracker is made is connected by its first scan, MTP players first.
TEST_F(Tracker, TheFirstScanPrefersAnMtpPlayerOverAVolume) {
    identities_['E'] = kPlayer;
    plug(drive('E'));
    talmo::mediadev::addSimulatedDevice({dir_ + "/e", 0x04E8, 0x5A0F, u"R0001", u"Phone"});
    talmo::mediadev::drainNotifications();
    auto t = create();
    EXPECT_EQ(connected(t), 1);
    EXPECT_EQ(nodeOf(t), u"Dev2");
    devtest::callLog().take();
    t->triggerConnectEvent();  // a late subscriber hears of it again
    EXPECT_EQ(logAfter(1), Log{u"OnConnect(" + kMtpKey + u")"});
}

TEST_F(Tracker, TriggersRepeatTheConnectOrDisconnectAndReconnect) {
    identities_['E'] = kPlayer;
    plug(drive('E'));
    auto t = create();
    devtest::callLog().take();
    t->triggerConnectEvent();
    EXPECT_EQ(logAfter(1), Log{u"OnConnect(E:\\)"});
    t->triggerDisconnectEvent();
    EXPECT_EQ(logAfter(5),
              (Log{u"OnDisconnect(E:\\)", u"ms:setWMDMDeviceManager(manager)",
                   u"ms:setDeviceNodeID(Dev1)", u"ms:setActiveDevice(E:\\)", u"OnConnect(E:\\)"}));
    plug("");
    EXPECT_EQ(logAfter(1), Log{u"OnDisconnect(E:\\)"});
    t->triggerDisconnectEvent();  // nothing connected: nothing happens
    EXPECT_EQ(quietLog(), Log{});
}

TEST_F(Tracker, TwoTrackersInOneProcessEachConnectOnce) {
    identities_['E'] = kPlayer;
    auto a = create(u"a:");
    auto b = create(u"b:");
    plug(drive('E'));
    Log log = logAfter(8);
    EXPECT_EQ(std::count(log.begin(), log.end(), u"a:OnConnect(E:\\)"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), u"b:OnConnect(E:\\)"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), u"ms:setActiveDevice(E:\\)"), 2);
    ComPtr<IUnknown> ma, mb;
    a->getPortableDevMgr(ma.put());
    b->getPortableDevMgr(mb.put());
    EXPECT_FALSE(talmo::com::isSameObject(ma, mb));  // each its own manager
}

// Matching of the registered DeviceIDs against the vendor and product of E:.
TEST_F(Tracker, MatchingFollowsCaseOrdinalOrderAndTheNodeList) {
    identities_['E'] = kPlayer;
    plug(drive('E'));
    for (const identitycases::Case& c : identitycases::kCases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_CURRENT_USER, kDevices.c_str());
        const std::u16string reg = identitycases::regText(c, kDevices);
        ASSERT_EQ(talmo::registry::importText(reg), ERROR_SUCCESS);
        auto t = create();
        EXPECT_EQ(nodeOf(t), c.expected);
        EXPECT_EQ(connected(t), *c.expected ? 1 : 0);
        releaseAll();
        devtest::callLog().take();
    }
}

TEST_F(Tracker, RegistrationRecordsTheClassUnderItsProgIds) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"PlugWatcher.PCPlugWatcher6_CE001", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_PCPlugWatcher6_CE001));
    EXPECT_EQ(CLSIDFromProgID(u"PlugWatcher.PCPlugWatcher6_CE001.1", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_PCPlugWatcher6_CE001));
    char16_t model[32] = {};
    DWORD size = sizeof model;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT,
                           u"CLSID\\{D3748326-BCD0-49D3-9B68-30629E54905A}\\InprocServer32",
                           u"ThreadingModel", RRF_RT_REG_SZ, nullptr, model, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(model), u"Apartment");
}

}  // namespace
