// The portable object with the real device tracker: a folder mapped as the removable drive E:,
// a canned drive identity, player nodes from the tracker's .reg fixture, stub device managers
// and the recording fake content manager.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desk/desk_api.h"
#include "fake_content_manager.h"
#include "stub_manager.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
using talmo::testkit::shellQuote;
using namespace desktest;

const std::u16string kDev1 = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev1";

class Portable : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-portable-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/e");
        // The player on a file system of its own, so that no other test's writes move its free
        // space while it is measured.
        if (geteuid() == 0) {
            int status = -1;
            run("mount -t tmpfs -o size=8m tmpfs " + shellQuote(dir_ + "/e"), &status);
            if (status == 0) mount_ = dir_ + "/e";
        }
        std::filesystem::create_directories(dir_ + "/e/Media/Music");
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
        talmo::registry::reopenStore();
        std::ifstream fixture(std::string(getenv("TALMO_SOURCE_DIR")) +
                              "/devices/tests/fixtures/players.reg");
        std::stringstream text;
        text << fixture.rdbuf();
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text.str())), ERROR_SUCCESS);
        setText(kDev1, u"MusicFolder", u"Media\\Music\\");
        setText(kDev1, u"ProductID", u" Q5 Player 30GB ");

        drivesFile_ = dir_ + "/drives.txt";
        std::ofstream(drivesFile_) << "";
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo& d,
                                       const talmo::fs::ScsiCommand& c,
                                       talmo::fs::ScsiAnswer& a) -> BOOL {
            std::vector<std::uint8_t> data(56, 0);
            if (d.letter == 'E') {
                auto put = [&](std::size_t at, std::string s, std::size_t n) {
                    s.resize(n, ' ');
                    std::copy(s.begin(), s.end(), data.begin() + at);
                };
                put(8, "TALMO", 8);
                put(16, "Q5 Player", 16);
                put(36, "SN0001", 20);
            }
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });
        CoInitialize(nullptr);
        stubs_ = std::make_unique<devtest::StubRegistration>();
        fake_ = std::make_unique<FakeRegistration>();
        for (const char16_t* module : {u"PlugWatcher", u"QsDeskView"}) {
            HMODULE m = LoadLibraryW(module);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(),
                      S_OK);
            FreeLibrary(m);
        }
    }
    void TearDown() override {
        control_ = nullptr;
        portable_ = nullptr;
        pumpFor(0);
        fake_.reset();
        stubs_.reset();
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        CoUninitialize();
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        if (!mount_.empty()) run("umount " + shellQuote(mount_));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
    void plug(bool attached) {
        std::ofstream(drivesFile_ + ".new") << (attached ? "E=" + dir_ + "/e:removable;" : "");
        std::filesystem::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        pumpFor(0);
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
    // Pumps until `done` holds (or two seconds pass).
    static void pumpUntil(const std::function<bool()>& done, int ms = 2000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        pumpFor(20);
    }
    void createControl() {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"QsDeskView.PCAppCtrl6_CE001", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCAppCtrl6_CE001,
                                   control_.putVoid()),
                  S_OK);
        ComPtr<IDispatch> disp;
        ASSERT_EQ(control_->get_Portable(disp.put()), S_OK);
        ASSERT_EQ(disp->QueryInterface(IID_IPCPortable6_CE001, portable_.putVoid()), S_OK);
    }
    // What the portable object's events and script callbacks received, in order.
    void listen() {
        events_ = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
        for (DISPID id : {DISPID_onConnect, DISPID_onDisconnect})
            events_->on(id, [this, id](talmo::com::DispatchArgs& a) {
                std::string entry = id == DISPID_onConnect ? "onConnect" : "onDisconnect";
                for (UINT i = 0; i < a.count(); ++i)
                    entry += " " + std::to_string(a.toLong(i));
                log_.push_back(entry);
                return S_OK;
            });
        ASSERT_EQ(events_->advise(portable_.get()), S_OK);
        for (int which = 0; which < 2; ++which) {
            auto fn = talmo::com::DispatchSink::create(IID_IDispatch);
            fn->on(DISPID_VALUE, [this, which](talmo::com::DispatchArgs& a) {
                std::string entry = which == 0 ? "connect callback" : "disconnect callback";
                for (UINT i = 0; i < a.count(); ++i)
                    entry += " " + std::to_string(a.toLong(i));
                log_.push_back(entry);
                return S_OK;
            });
            Variant v;
            v.vt = VT_DISPATCH;
            v.pdispVal = fn.get();
            fn->AddRef();
            LONG cookie = 0;
            EXPECT_EQ(which == 0 ? portable_->onAdviseConnect(v, &cookie)
                                 : portable_->onAdviseDisconnect(v, &cookie),
                      S_FALSE);
            callbacks_.push_back(fn);
        }
    }
    std::vector<std::string> take() {
        auto out = std::move(log_);
        log_.clear();
        return out;
    }
    LONG session() {
        LONG id = 99;
        portable_->sessionGetSessionID(&id);
        return id;
    }
    std::u16string node(HRESULT* hr = nullptr) {
        Bstr text;
        const HRESULT r = portable_->getDeviceNodeID(text.put());
        if (hr) *hr = r;
        return text.str();
    }

    std::string dir_, drivesFile_, mount_;
    std::unique_ptr<devtest::StubRegistration> stubs_;
    std::unique_ptr<FakeRegistration> fake_;
    ComPtr<IPCAppCtrl6_CE001> control_;
    ComPtr<IPCPortable6_CE001> portable_;
    ComPtr<talmo::com::DispatchSink> events_;
    std::vector<ComPtr<talmo::com::DispatchSink>> callbacks_;
    std::vector<std::string> log_;
};

TEST_F(Portable, FollowsThePlayerComingAndGoing) {
    createControl();
    listen();
    EXPECT_EQ(session(), -1);
    HRESULT hr = S_OK;
    EXPECT_EQ(node(&hr), u"");
    EXPECT_EQ(hr, E_FAIL);
    VARIANT_BOOL first = 5;
    portable_->get_firstPortableConnectionMade(&first);
    EXPECT_EQ(first, VARIANT_FALSE);
    Bstr folder;
    setText(u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0", u"MusicFolder",
            u"Media\\Music\\");
    EXPECT_EQ(portable_->get_musicFolder(folder.put()), E_FAIL);  // no player, value set
    EXPECT_EQ(folder.get(), nullptr);

    plug(true);
    pumpUntil([&] { return log_.size() >= 2; });
    // The event fires inside the tracker's; the callbacks only once the post is handled.
    EXPECT_EQ(take(), (std::vector<std::string>{"onConnect 0 0 0", "connect callback 0 0 0"}));
    EXPECT_EQ(session(), 0);
    EXPECT_EQ(node(&hr), u"Dev1");
    EXPECT_EQ(hr, S_OK);
    portable_->get_firstPortableConnectionMade(&first);
    EXPECT_EQ(first, VARIANT_TRUE);
    LONG value = -1;
    portable_->get_sessionIsAnyConnected(&value);
    EXPECT_EQ(value, 1);
    portable_->get_hasBootBlock(&value);
    EXPECT_EQ(value, 1);
    portable_->getVolumeCount(&value);
    EXPECT_EQ(value, 1);

    // Volume and folders.
    EXPECT_EQ(portable_->get_musicFolder(folder.put()), S_OK);
    EXPECT_EQ(folder.str(), u"E:\\Media\\Music\\");
    setText(kDev1, u"PhotosFolder", u"\\Media\\Photos\\");
    EXPECT_EQ(portable_->get_photoFolder(folder.put()), S_OK);
    EXPECT_EQ(folder.str(), u"E:\\Media\\Photos\\");
    EXPECT_EQ(portable_->get_playlistFolder(folder.put()), E_FAIL);  // not set
    Bstr dml;
    EXPECT_EQ(portable_->getVolumeDML(0, dml.put()), S_OK);
    EXPECT_EQ(dml.str(), u"E:\\");
    EXPECT_EQ(portable_->getVolumeDML(1, dml.put()), E_FAIL);
    Bstr id;
    EXPECT_EQ(portable_->getPortableID(id.put()), S_OK);
    EXPECT_EQ(id.str(), u" Q5 Player 30GB ");

    // Disk space of E: as df sees the mapped folder.
    LONG free = 0, total = 0;
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(u"E:\\Media"), 4, &free), S_OK);
    EXPECT_EQ(portable_->transferGetDiskTotalSpace(Variant(u"E:\\Media"), 1, &total), S_OK);
    const std::string df =
        run("df -k --output=avail,size " + shellQuote(dir_ + "/e") + " | tail -1");
    long long avail = 0, size = 0;
    sscanf(df.c_str(), "%lld %lld", &avail, &size);
    auto capped = [](long long kb) { return static_cast<LONG>(std::min(kb, 0x7FFFFFFFLL)); };
    // On the player's own tmpfs (when the tests may mount one) nobody else writes; on a shared
    // disk other programs write meanwhile, so only a wrong unit or a wrong volume can be told
    // apart: allow 2 % of the free space, far below any factor of 1024.
    const double slack =
        mount_.empty() ? static_cast<double>(std::max<long long>(64, capped(avail) / 50)) : 0;
    EXPECT_NEAR(free, capped(avail), slack);
    EXPECT_EQ(total, capped(size));

    // The hand-off rule: a file on the player's own volume is not passed on.
    control_->uiLoaded();
    pumpFor(0);
    take();
    EXPECT_EQ(control_->interProcessData(Variant(u"E:\\a.mp3")), S_OK);
    EXPECT_EQ(control_->interProcessData(Variant(u"C:\\b.mp3")), S_OK);
    auto asked = logged();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "interProcessData E:\\a.mp3"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "interProcessData C:\\b.mp3"), 1);

    plug(false);
    pumpUntil([&] { return log_.size() >= 2; });
    EXPECT_EQ(take(), (std::vector<std::string>{"onDisconnect 0 0", "disconnect callback 0 0"}));
    EXPECT_EQ(session(), -1);
    EXPECT_EQ(node(), u"Dev1");  // kept after the disconnect
    portable_->get_sessionIsAnyConnected(&value);
    EXPECT_EQ(value, 0);
    portable_->get_hasBootBlock(&value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(portable_->get_musicFolder(folder.put()), E_FAIL);
    EXPECT_EQ(control_->interProcessData(Variant(u"E:\\a.mp3")), S_OK);
    asked = logged();
    EXPECT_EQ(asked.back(), "interProcessData E:\\a.mp3");

    // The flag: a put of 1 (not -1) clears it.
    portable_->put_firstPortableConnectionMade(1);
    portable_->get_firstPortableConnectionMade(&first);
    EXPECT_EQ(first, VARIANT_FALSE);
    events_->unadvise();
}

TEST_F(Portable, APlayerAttachedBeforeIsReportedOnceAfterUiLoaded) {
    plug(true);
    createControl();
    listen();
    pumpFor(200);
    EXPECT_EQ(take(), std::vector<std::string>{});
    control_->uiLoaded();
    pumpUntil([&] { return log_.size() >= 2; });
    EXPECT_EQ(take(), (std::vector<std::string>{"onConnect 0 0 0", "connect callback 0 0 0"}));
    control_->uiLoaded();
    pumpFor(200);
    EXPECT_EQ(take(), std::vector<std::string>{});
    events_->unadvise();
}

TEST_F(Portable, NothingArrivesAfterTheControlIsReleased) {
    plug(true);
    createControl();
    listen();
    control_->uiLoaded();
    pumpUntil([&] { return log_.size() >= 2; });
    take();
    events_->unadvise();
    portable_ = nullptr;
    control_ = nullptr;
    plug(false);
    pumpFor(200);
    EXPECT_EQ(take(), std::vector<std::string>{});
}

TEST_F(Portable, CallbackListsStubsAndFiles) {
    createControl();
    auto fn = talmo::com::DispatchSink::create(IID_IDispatch);
    Variant callback;
    callback.vt = VT_DISPATCH;
    callback.pdispVal = fn.get();
    fn->AddRef();
    LONG cookie = 0;
    EXPECT_EQ(portable_->onAdviseConnect(callback, &cookie), S_FALSE);
    EXPECT_EQ(cookie, 1);
    EXPECT_EQ(portable_->onAdviseConnect(callback, &cookie), S_FALSE);
    EXPECT_EQ(cookie, 2);
    EXPECT_EQ(portable_->onUnadviseConnect(1), S_FALSE);
    EXPECT_EQ(portable_->onUnadviseConnect(1), S_OK);
    // A string is refused, except by the two lists that take any VARIANT.
    struct Refusal {
        HRESULT (IPCPortable6_CE001::*advise)(VARIANT, LONG*);
        HRESULT expected;
    };
    const Refusal refusals[] = {
        {&IPCPortable6_CE001::onAdviseConnect, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseDisconnect, E_INVALIDARG},
        {&IPCPortable6_CE001::adviseOnContentTransferProgress, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseOnTransChange_MuteState, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseOnTransChange_VolumeLevel, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseOnRecordDone, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseRecoveryDone, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdvisePBDatabaseFileNotFound, E_INVALIDARG},
        {&IPCPortable6_CE001::onAdviseOnRecordStatus, S_FALSE},
        {&IPCPortable6_CE001::onAdviseOnDlgProgWndClose, S_FALSE},
    };
    for (const Refusal& r : refusals) {
        LONG c = 0;
        EXPECT_EQ(((*portable_).*r.advise)(Variant(u"fn"), &c), r.expected);
        EXPECT_EQ(c, r.expected == S_FALSE ? 1 : 0);
    }

    // getErrorString: a wrong VARIANT is left; an empty one gets 2071 in the UI language.
    Variant wrong(LONG(3));
    EXPECT_EQ(portable_->getErrorString(5, &wrong), E_INVALIDARG);
    EXPECT_EQ(wrong.vt, VT_I4);
    EXPECT_EQ(wrong.lVal, 3);
    Variant text;
    EXPECT_EQ(portable_->getErrorString(5, &text), S_OK);
    EXPECT_EQ(text.toString(), u"Error communicating with the portable device");
    SetThreadLocale(1042);
    Variant korean;
    EXPECT_EQ(portable_->getErrorString(5, &korean), S_OK);
    EXPECT_EQ(korean.toString(), u"플레이어와 통신하는 중 오류가 발생했습니다.");
    SetThreadLocale(1033);

    // Members answered locally, through the vtable and through Invoke.
    IDispatch* disp = portable_.get();
    Variant formats;
    EXPECT_EQ(portable_->prefsGetRecordingFormats(&formats), S_OK);
    EXPECT_EQ(formats.vt, VT_BSTR);
    EXPECT_EQ(formats.bstrVal, nullptr);
    LONG number = 7;
    EXPECT_EQ(portable_->get_portableReady(&number), S_OK);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(portable_->transGetVolumeLevel(&number), S_OK);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(portable_->get_versionID(nullptr), S_OK);
    Variant viaInvoke;
    EXPECT_EQ(talmo::com::getProperty(disp, 121, &viaInvoke), S_OK);
    EXPECT_EQ(viaInvoke.toLong(), 1);
    EXPECT_EQ(talmo::com::callMethod(disp, 92, &viaInvoke), S_OK);
    EXPECT_EQ(viaInvoke.toLong(), 0);
    EXPECT_EQ(talmo::com::callMethod(disp, 68, &viaInvoke), S_OK);
    EXPECT_EQ(viaInvoke.vt, VT_BSTR);
    // Stubs answer S_OK and leave a sentinel in their out-parameters.
    LONG sentinel = 0x5A5A;
    EXPECT_EQ(portable_->playlistGetSize(&sentinel), S_OK);
    EXPECT_EQ(sentinel, 0x5A5A);
    ULONG state = 0x5A5A;
    EXPECT_EQ(portable_->getCommMgrState(1, &state), S_OK);
    EXPECT_EQ(state, 0x5A5Au);
    EXPECT_EQ(portable_->transPlay(Bstr(u"C:\\a.mp3")), S_OK);
    EXPECT_EQ(talmo::com::callMethod(disp, 2, nullptr), S_OK);  // transStop
    // Every member of the dispatch table is reachable by name.
    for (const auto& entry : talmo_dispatch_table_(talmo::com::IidTag<IPCPortable6_CE001>{})) {
        DISPID found = -1;
        LPOLESTR name = const_cast<LPOLESTR>(entry.name);
        EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, &name, 1, 0, &found), S_OK);
        EXPECT_EQ(found, entry.id);
    }

    // Files and disks.
    LONG size = -1;
    EXPECT_EQ(portable_->getFileSize(Bstr(talmo::com::windowsPath(dir_ + "/missing")), &size),
              S_OK);
    EXPECT_EQ(size, 0);
    const std::string big = dir_ + "/big.bin";
    std::ofstream(big).put('x');
    std::filesystem::resize_file(big, 5LL << 30);  // sparse: 5 GiB that take no room
    EXPECT_EQ(portable_->getFileSize(Bstr(talmo::com::windowsPath(big)), &size), S_OK);
    EXPECT_EQ(size, 0x7FFFFFFF);
    LONG exists = 5;
    EXPECT_EQ(portable_->verifyDirectory(Bstr(talmo::com::windowsPath(big)), &exists), S_OK);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(portable_->verifyDirectory(Bstr(talmo::com::windowsPath(dir_)), &exists), S_OK);
    EXPECT_EQ(exists, 1);
    std::filesystem::remove(big);
    LONG kb = 5;
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(u"C:\\"), 2, &kb), E_FAIL);
    EXPECT_EQ(kb, 0);
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(LONG(3)), 1, &kb), E_INVALIDARG);
    EXPECT_EQ(portable_->transferGetDiskTotalSpace(Variant(u"relative\\path"), 1, &kb), S_OK);
    EXPECT_GT(kb, 0);  // measured at the root of C:
    // Without a player the volume members fail.
    EXPECT_EQ(portable_->getVolumeDML(0, Bstr().put()), E_FAIL);
}

}  // namespace
