// The portable object with the real device tracker: a folder mapped as the removable drive E:,
// a canned drive identity, player nodes from the tracker's .reg fixture, stub device managers
// and the recording fake content manager.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "desk/desk_api.h"
#include "fake_content_manager.h"
#include "player_fixture.h"
#include "portable.h"
#include "stub_manager.h"
#include "talmo/testkit/command.h"
#include "talmo/testkit/gate.h"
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

// Fixture for one isolated run: a temporary folder holds the registry, the drive list and the
// folder that plays E:, while the stub device managers and the fake content manager stand in for
// the real ones. Tests call createControl, optionally listen, then plug to attach or detach the
// player, and read back what arrived through take. Notifications travel as window messages, so a
// test must pump before it looks at the log.
class Portable : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in this array with the name it chose, so the template
        // must be writable and dir_ is taken from it only after the call succeeded.
        char tmpl[] = "/tmp/talmo-portable-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/e");
        // The player on a file system of its own, so that no other test's writes move its free
        // space while it is measured.
        if (geteuid() == 0) {
            // A mount that does not succeed leaves mount_ empty, and two places depend on that:
            // TearDown unmounts only a non-empty mount_, and the disk space test falls back to a
            // tolerance instead of an exact comparison.
            int status = -1;
            run("mount -t tmpfs -o size=8m tmpfs " + shellQuote(dir_ + "/e"), &status);
            if (status == 0) mount_ = dir_ + "/e";
        }
        // Created after the mount, because a file system mounted on e hides whatever the folder
        // held before. Without the mount the same call simply makes the folders in the temporary
        // directory.
        std::filesystem::create_directories(dir_ + "/e/Media/Music");
        // The environment is redirected before reopenStore, so that the store is opened with this
        // test's path in place and the imports and setText calls below land in its own
        // registry.db.
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
        talmo::registry::reopenStore();
        ASSERT_TRUE(desktest::importPlayerNodes());
        // The folder is stored without a drive letter, as the portable object has to add the
        // volume itself. The blanks around the product name are deliberate: getPortableID is
        // expected to return the text untrimmed.
        setText(kDev1, u"MusicFolder", u"Media\\Music\\");
        setText(kDev1, u"ProductID", u" Q5 Player 30GB ");

        drivesFile_ = dir_ + "/drives.txt";
        // The list file exists, empty, before TALMO_DRIVES names it, so each test starts with no
        // player attached. The variable stays the same from here on; plug changes only the file
        // behind it.
        std::ofstream(drivesFile_) << "";
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        desktest::answerAsTestPlayerOnE();
        CoInitialize(nullptr);
        // Both registrations are made after CoInitialize and undone before CoUninitialize. Keep
        // that bracket when adding another COM registration.
        stubs_ = std::make_unique<devtest::StubRegistration>();
        fake_ = std::make_unique<FakeRegistration>();
        ASSERT_TRUE(desktest::registerDeskModules());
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
        // The unmount has to come before remove_all, since a directory that is still a mount point
        // cannot be removed.
        if (!mount_.empty()) run("umount " + shellQuote(mount_));
        // The error_code overload reports a failed removal without throwing, so leftovers in the
        // temporary folder do not turn a finished test into a failure.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes a string value under HKEY_CURRENT_USER. The size is in bytes and counts the
    // terminating null: "Server" has 6 characters, so (6 + 1) * 2 = 14 bytes are stored. The
    // result is not checked, so a failed write shows up only in what the test reads later.
    static void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
    // Attaches or detaches the player by replacing the drive list. The new text goes to a second
    // file, which is closed when the temporary stream dies at the end of the statement, and the
    // rename then swaps it in whole, so a reader sees the old list or the new one but no
    // half-written line. On return the connection may not have been reported yet; callers wait
    // with pumpUntil.
    void plug(bool attached) {
        std::ofstream(drivesFile_ + ".new") << (attached ? "E=" + dir_ + "/e:removable;" : "");
        std::filesystem::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        pumpFor(0);
    }
    // Pumps until `done` holds (or two seconds pass).
    static void pumpUntil(const std::function<bool()>& done, int ms = 2000) {
        // The time limit is silent: the function returns the same way whether the condition held
        // or not, so the caller has to assert the state it waited for.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        // Keeps pumping a little after the condition holds, so that a surplus notification close
        // behind the awaited one still reaches the log and breaks the exact comparison.
        pumpFor(20);
    }
    void createControl() { ASSERT_TRUE(desktest::createDeskControl(control_, portable_)); }
    // What the portable object's events and script callbacks received, in order.
    void listen() {
        // Subscribes by both routes the portable object offers: a connection point sink for the
        // events and one script function per callback list. All of them append to log_, which is
        // what lets a test check the order between events and callbacks. The handlers capture the
        // fixture, so tests unadvise events_ before they end.
        events_ = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
        for (DISPID id : {DISPID_onConnect, DISPID_onDisconnect})
            events_->on(id, [this, id](talmo::com::DispatchArgs& a) {
                std::string entry = id == DISPID_onConnect ? "onConnect" : "onDisconnect";
                // Arguments are appended in order, each behind a blank: a connect event with three
                // zeros becomes "onConnect 0 0 0". A changed argument count therefore fails a
                // comparison just as a changed value does.
                for (UINT i = 0; i < a.count(); ++i) {
                    entry += ' ';
                    entry += std::to_string(a.toLong(i));
                }
                log_.push_back(entry);
                return S_OK;
            });
        ASSERT_EQ(events_->advise(portable_.get()), S_OK);
        for (int which = 0; which < 2; ++which) {
            auto fn = talmo::com::DispatchSink::create(IID_IDispatch);
            // A script function is called through its default member, DISPID_VALUE, which is why
            // this sink listens for that id instead of an event id.
            fn->on(DISPID_VALUE, [this, which](talmo::com::DispatchArgs& a) {
                std::string entry = which == 0 ? "connect callback" : "disconnect callback";
                for (UINT i = 0; i < a.count(); ++i) {
                    entry += ' ';
                    entry += std::to_string(a.toLong(i));
                }
                log_.push_back(entry);
                return S_OK;
            });
            Variant v;
            v.vt = VT_DISPATCH;
            // The pointer is put into the VARIANT by hand, so the reference the VARIANT owns has
            // to be added by hand as well; fn keeps its own.
            v.pdispVal = fn.get();
            fn->AddRef();
            LONG cookie = 0;
            // S_FALSE is the answer to an accepted callback here, not a sign of failure.
            EXPECT_EQ(which == 0 ? portable_->onAdviseConnect(v, &cookie)
                                 : portable_->onAdviseDisconnect(v, &cookie),
                      S_FALSE);
            callbacks_.push_back(fn);
        }
    }
    std::vector<std::string> take() {
        // Hands the entries over and leaves an empty log, so that the next comparison covers only
        // what arrived after this call.
        auto out = std::move(log_);
        log_.clear();
        return out;
    }
    LONG session() {
        // 99 is neither the -1 expected without a player nor the 0 expected with one, so a call
        // that leaves its out-parameter alone is noticed.
        LONG id = 99;
        portable_->sessionGetSessionID(&id);
        return id;
    }
    // Returns the text even when the call fails, because the tests check both: an empty text with
    // E_FAIL before the first connection, and the last node kept after a disconnect. Pass hr only
    // where the status matters.
    std::u16string node(HRESULT* hr = nullptr) {
        Bstr text;
        const HRESULT r = portable_->getDeviceNodeID(text.put());
        if (hr) *hr = r;
        return text.str();
    }

    // mount_ is the player's mount point, or empty when the player is an ordinary folder;
    // drivesFile_ is the list plug rewrites.
    std::string dir_, drivesFile_, mount_;
    std::unique_ptr<devtest::StubRegistration> stubs_;
    std::unique_ptr<FakeRegistration> fake_;
    ComPtr<IPCAppCtrl6_CE001> control_;
    ComPtr<IPCPortable6_CE001> portable_;
    ComPtr<talmo::com::DispatchSink> events_;
    // Keeps the callback sinks alive for the whole test, also after portable_ has been released,
    // so that a late callback would still be logged.
    std::vector<ComPtr<talmo::com::DispatchSink>> callbacks_;
    std::vector<std::string> log_;
};

// Walks one player through its whole life: nothing attached, attached, detached. The same getters
// are asked in each phase, which shows what is cleared on disconnect (session, volumes, folders)
// and what survives it (the node and the first-connection flag).
TEST_F(Portable, FollowsThePlayerComingAndGoing) {
    createControl();
    listen();
    EXPECT_EQ(session(), -1);
    HRESULT hr = S_OK;
    EXPECT_EQ(node(&hr), u"");
    EXPECT_EQ(hr, E_FAIL);
    // 5 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the comparison proves that the
    // getter wrote the value.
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
    // The volume count is 1, so index 0 is the only valid one and 1 is the first past the end.
    EXPECT_EQ(portable_->getVolumeDML(1, dml.put()), E_FAIL);
    Bstr id;
    EXPECT_EQ(portable_->getPortableID(id.put()), S_OK);
    EXPECT_EQ(id.str(), u" Q5 Player 30GB ");

    // Disk space of E: as df sees the mapped folder.
    LONG free = 0, total = 0;
    // Free space is asked with type 4 and total space with type 1, for a folder below the root;
    // both answers are checked against the volume that df reports for the mapped folder, in
    // kilobytes.
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(u"E:\\Media"), 4, &free), S_OK);
    EXPECT_EQ(portable_->transferGetDiskTotalSpace(Variant(u"E:\\Media"), 1, &total), S_OK);
    const std::string df =
        run("df -k --output=avail,size " + shellQuote(dir_ + "/e") + " | tail -1");
    // Both stay 0 when df's line cannot be read, and the comparisons below then fail instead of
    // passing on leftover values.
    long long avail = 0, size = 0;
    sscanf(df.c_str(), "%lld %lld", &avail, &size);
    // The members answer in a LONG, so the expected kilobytes are capped at 0x7FFFFFFF, just under
    // 2 TiB; on a larger disk the uncapped number from df would not match.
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
    // Drops whatever uiLoaded made the object report, so that the disconnect further down is
    // compared against an empty log.
    take();
    EXPECT_EQ(control_->interProcessData(Variant(u"E:\\a.mp3")), S_OK);
    EXPECT_EQ(control_->interProcessData(Variant(u"C:\\b.mp3")), S_OK);
    // Both calls answer S_OK, so the return value cannot tell them apart; only the fake content
    // manager's log shows which path was passed on.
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
    // The same path that was held back while the player was attached is now passed on: the rule
    // depends on the volume the player has at that moment, not on the letter E: itself.
    EXPECT_EQ(control_->interProcessData(Variant(u"E:\\a.mp3")), S_OK);
    asked = logged();
    EXPECT_EQ(asked.back(), "interProcessData E:\\a.mp3");

    // The flag: a put of 1 (not -1) clears it.
    portable_->put_firstPortableConnectionMade(1);
    portable_->get_firstPortableConnectionMade(&first);
    EXPECT_EQ(first, VARIANT_FALSE);
    events_->unadvise();
}

// A player that was there before the control is held back until the page says it is loaded, and is
// then reported through the event and the callback exactly once. A second uiLoaded must not repeat
// it.
TEST_F(Portable, APlayerAttachedBeforeIsReportedOnceAfterUiLoaded) {
    plug(true);
    createControl();
    listen();
    // Silence can only be shown by waiting, so this pumps for a fixed time instead of until a
    // condition. The same goes for the other fixed waits followed by an empty log.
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

// The script callbacks stay registered on purpose: only the event sink is unadvised, and
// callbacks_ still holds the functions. A portable object that outlived its release and saw the
// player leave would therefore write a disconnect callback to the log.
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
    // The same function may be registered twice and gets a cookie of its own each time, counted up
    // from 1.
    EXPECT_EQ(portable_->onAdviseConnect(callback, &cookie), S_FALSE);
    EXPECT_EQ(cookie, 2);
    // The answers run against the usual reading: S_FALSE means that the cookie was found and
    // removed, S_OK that there was nothing to remove.
    EXPECT_EQ(portable_->onUnadviseConnect(1), S_FALSE);
    EXPECT_EQ(portable_->onUnadviseConnect(1), S_OK);
    // A string is refused, except by the two lists that take any VARIANT.
    struct Refusal {
        // A pointer to member lets one loop drive all the advise methods, since they share this
        // signature.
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
        // A refusal leaves the cookie at 0. An accepted callback gets 1 although the connect list
        // above has already given out 2, so each list counts its own cookies.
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
    // The locale belongs to the thread and would outlast this test, so it is set back to 1033 once
    // the Korean text has been checked.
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
    // A null BSTR is COM's usual form of an empty string, so the type says string while the
    // pointer is null.
    EXPECT_EQ(formats.bstrVal, nullptr);
    LONG number = 7;
    EXPECT_EQ(portable_->get_portableReady(&number), S_OK);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(portable_->transGetVolumeLevel(&number), S_OK);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(portable_->get_versionID(nullptr), S_OK);
    Variant viaInvoke;
    // These three ids must answer like the vtable calls just above: 1, 0 and a string. That checks
    // the dispatch table's wiring as well as the values.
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
    LONG index = 0x5A5A;
    EXPECT_EQ(portable_->playlistGetIndex(Bstr(u"E:\\a.mp3"), &index), S_OK);
    EXPECT_EQ(index, 0x5A5A);
    // The comparison is between pointers, not texts: the stub must hand back the very BSTR it was
    // given. It also means that dml and marker are one allocation, freed once.
    BSTR marker = SysAllocString(u"sentinel");
    BSTR dml = marker;
    EXPECT_EQ(portable_->playlistGetDML(0, &dml), S_OK);
    EXPECT_EQ(dml, marker);
    SysFreeString(marker);
    for (auto stub : {&IPCPortable6_CE001::prefsGetRecordingTypes,
                      &IPCPortable6_CE001::prefsGetActiveRecording}) {
        Variant kept(LONG(0x5A5A));
        EXPECT_EQ(((*portable_).*stub)(&kept), S_OK);
        EXPECT_EQ(kept.vt, VT_I4);
        EXPECT_EQ(kept.lVal, 0x5A5A);
    }
    EXPECT_EQ(portable_->transPlay(Bstr(u"C:\\a.mp3")), S_OK);
    EXPECT_EQ(talmo::com::callMethod(disp, 2, nullptr), S_OK);  // transStop
    // Every member of the dispatch table is reachable by name.
    for (const auto& entry : talmo_dispatch_table_(talmo::com::IidTag<IPCPortable6_CE001>{})) {
        DISPID found = -1;
        // GetIDsOfNames takes a non-const name although it only reads it, hence the cast.
        LPOLESTR name = const_cast<LPOLESTR>(entry.name);
        EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, &name, 1, 0, &found), S_OK);
        EXPECT_EQ(found, entry.id);
    }

    // Files and disks.
    LONG size = -1;
    // A missing file is not an error here: the call succeeds and overwrites the -1 with a size of
    // 0.
    EXPECT_EQ(portable_->getFileSize(Bstr(talmo::com::windowsPath(dir_ + "/missing")), &size),
              S_OK);
    EXPECT_EQ(size, 0);
    const std::string big = dir_ + "/big.bin";
    std::ofstream(big).put('x');
    // 5 << 30 is 5,368,709,120 bytes, more than a LONG can hold, so the size has to come back
    // capped at 2,147,483,647 rather than wrapped to its low 32 bits, which would read
    // 1,073,741,824.
    std::filesystem::resize_file(big, 5LL << 30);  // sparse: 5 GiB that take no room
    EXPECT_EQ(portable_->getFileSize(Bstr(talmo::com::windowsPath(big)), &size), S_OK);
    EXPECT_EQ(size, 0x7FFFFFFF);
    LONG exists = 5;
    // An existing path is not enough: for a file the answer is 0, and only the folder gives 1.
    // Starting from 5 shows that the value is written in the first case too.
    EXPECT_EQ(portable_->verifyDirectory(Bstr(talmo::com::windowsPath(big)), &exists), S_OK);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(portable_->verifyDirectory(Bstr(talmo::com::windowsPath(dir_)), &exists), S_OK);
    EXPECT_EQ(exists, 1);
    std::filesystem::remove(big);
    LONG kb = 5;
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(u"C:\\"), 2, &kb), E_FAIL);
    // A failing query still writes its out-parameter, replacing the 5 with 0.
    EXPECT_EQ(kb, 0);
    EXPECT_EQ(portable_->transferGetDiskFreeSpace(Variant(LONG(3)), 1, &kb), E_INVALIDARG);
    EXPECT_EQ(portable_->transferGetDiskTotalSpace(Variant(u"relative\\path"), 1, &kb), S_OK);
    EXPECT_GT(kb, 0);  // measured at the root of C:
    // Without a player the volume members fail.
    EXPECT_EQ(portable_->getVolumeDML(0, Bstr().put()), E_FAIL);
}

// Every member of the interface, from the member list: through Invoke (by its DISPID, with the
// in arguments of its kinds, the out argument as the result) and through the vtable with the same
// neutral arguments. Both reach the member: no dispatch error, and the same answer both ways.
TEST_F(Portable, EveryMemberThroughInvokeAndTheVtable) {
    createControl();
    // One row of the generated-style member table: args holds one letter per in argument, in
    // declaration order, and call makes the same call through the vtable with neutral values. The
    // letters are decoded in the switch below.
    struct Member {
        const char16_t* name;
        DISPID id;
        WORD flags;
        const char* args;
        HRESULT (*call)(IPCPortable6_CE001*);
    };
    static const Member kMembers[] = {
#include "portable_members.inc"
    };
    // Guards the table itself: a row lost from the included list would otherwise just go untested.
    // Change the number together with the interface.
    EXPECT_EQ(std::size(kMembers), 102u);
    IDispatch* disp = portable_.get();
    for (const Member& m : kMembers) {
        SCOPED_TRACE(talmo::toUtf8(m.name));
        DISPID id = -1;
        LPOLESTR name = const_cast<LPOLESTR>(m.name);
        ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &id), S_OK);
        EXPECT_EQ(id, m.id);
        // Built as plain VARIANTs in declaration order. The strings are allocated here and belong
        // to this vector until the VariantClear loop at the end of the pass frees them.
        std::vector<VARIANT> args;
        for (const char* a = m.args; *a; ++a) {
            VARIANT v;
            VariantInit(&v);
            switch (*a) {
                case 'b':
                    v.vt = VT_BSTR;
                    v.bstrVal = SysAllocString(u"");
                    break;
                case 'l':
                    v.vt = VT_I4;
                    v.lVal = 0;
                    break;
                case 'u':
                    v.vt = VT_UI4;
                    v.ulVal = 0;
                    break;
                case 'k':
                    v.vt = VT_BOOL;
                    v.boolVal = VARIANT_FALSE;
                    break;
                default:  // 'v': an empty VARIANT
                    break;
            }
            args.push_back(v);
        }
        // DISPPARAMS expects the last argument first. For a row with "lb" the vector holds the
        // number and then the string, and after this line the string and then the number.
        std::reverse(args.begin(), args.end());
        // A property put has to name its value argument DISPID_PROPERTYPUT, with one named
        // argument counted; a method or a property get passes none.
        DISPID named = DISPID_PROPERTYPUT;
        const bool put = m.flags == DISPATCH_PROPERTYPUT;
        DISPPARAMS params{args.data(), put ? &named : nullptr, static_cast<UINT>(args.size()),
                          put ? 1u : 0u};
        VARIANT result;
        VariantInit(&result);
        const HRESULT invoked =
            disp->Invoke(m.id, IID_NULL, 0x400, m.flags, &params, &result, nullptr, nullptr);
        // These codes come from the dispatch layer, before any member runs, so seeing one means
        // that the table's id, flags or argument kinds disagree with the interface.
        for (HRESULT dispatchError : {DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT,
                                      DISP_E_TYPEMISMATCH, DISP_E_PARAMNOTFOUND})
            EXPECT_NE(invoked, dispatchError);
        // Every member is built; E_NOTIMPL is only the fake content manager's own answer, passed
        // on by the members that forward to it.
        if (invoked == E_NOTIMPL) {
            EXPECT_TRUE(std::u16string_view(m.name) == u"getFirmwareVersion" ||
                        std::u16string_view(m.name) == u"RecoverMBX" ||
                        std::u16string_view(m.name) == u"refreshMBX");
        }
        VariantClear(&result);
        for (VARIANT& v : args)
            VariantClear(&v);
        // Messages posted by the first call are handled before the member runs a second time, so
        // that both calls start from a settled object and their answers can be compared.
        pumpFor(0);
        EXPECT_EQ(m.call(portable_.get()), invoked);
        pumpFor(0);
    }
}

// ---- The portable object without the control ----

// A window of the test's own in place of the control's callback window: it records what the
// portable object posts to it, then hands the message back as the control's window does.
struct PostWatcher {
    // Static, because a window procedure is a plain function without an object to hold state. The
    // list therefore outlives a test, and PortableAlone::SetUp clears it.
    static inline std::vector<UINT> posted;
    // Borrowed, not owned: TearDown sets it to null before the object is released, and the
    // procedure then only records.
    static inline talmo::desk::CPCAppPortable* target = nullptr;
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Only the messages from WM_APP + 5025 to WM_APP + 5047 (0x93A1 to 0x93B7) are recorded
        // and handed back; the rest, such as the window's own creation messages, get the default
        // handling.
        if (message < WM_APP + 5025 || message > WM_APP + 5047)
            return DefWindowProcW(window, message, wParam, lParam);
        posted.push_back(message);
        if (target) target->handleMessage(message, wParam, lParam);
        return 0;
    }
};

// Runs the portable object by itself, created directly instead of through the control, with the
// test's window as its callback window. What the object posts becomes visible in PostWatcher, and
// no control is there to supply a content manager.
class PortableAlone : public Portable {
  protected:
    void SetUp() override {
        Portable::SetUp();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PostWatcher::proc;
        wc.lpszClassName = u"TalmoTestPostWatcher";
        // The result is not checked: when an earlier test in the same process has registered the
        // class, the call fails and the existing class, which has the same procedure, is used.
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(talmo::com::createObject<talmo::desk::CPCAppPortable>(alone_), S_OK);
        // The record is emptied and the target set before the window is handed over, so the first
        // message the object posts is already recorded and handled.
        PostWatcher::posted.clear();
        PostWatcher::target = alone_.get();
        alone_->setCallbackWindow(window_);
    }
    // Cuts the links from the outside in: the object loses its window, the watcher loses the
    // object, and only then are object and window destroyed. The null checks matter because
    // googletest runs TearDown even when an assertion in SetUp has failed halfway.
    void TearDown() override {
        if (alone_) alone_->setCallbackWindow(nullptr);
        PostWatcher::target = nullptr;
        alone_ = nullptr;
        if (window_) DestroyWindow(window_);
        Portable::TearDown();
    }
    long postedCount(UINT message) const {
        return std::count(PostWatcher::posted.begin(), PostWatcher::posted.end(), message);
    }
    bool attached() {
        LONG value = 0;
        alone_->get_sessionIsAnyConnected(&value);
        return value == 1;
    }
    HWND window_ = nullptr;
    ComPtr<talmo::com::Object<talmo::desk::CPCAppPortable>> alone_;
};

TEST_F(PortableAlone, TheFirstConnectionIsPostedOnce) {
    // Pins the number itself as well as the constant: 0x93AD is WM_APP + 5037, inside the range
    // PostWatcher records.
    constexpr UINT kFirstConnection = 0x93AD;
    ASSERT_EQ(kFirstConnection, talmo::desk::UWM_PORTABLE_FIRST_CONNECTION);
    // Two full rounds of coming and going: the connect count follows the rounds, 1 and then 2,
    // while the first-connection message must stay at one.
    for (int round = 0; round < 2; ++round) {
        plug(true);
        pumpUntil([&] { return postedCount(talmo::desk::UWM_PORTABLE_CONNECT) == round + 1; });
        EXPECT_EQ(postedCount(talmo::desk::UWM_PORTABLE_CONNECT), round + 1);
        plug(false);
        pumpUntil([&] { return postedCount(talmo::desk::UWM_PORTABLE_DISCONNECT) == round + 1; });
    }
    EXPECT_EQ(postedCount(kFirstConnection), 1);
    // The message comes right after the first connect's own.
    const auto first =
        std::find(PostWatcher::posted.begin(), PostWatcher::posted.end(), kFirstConnection);
    ASSERT_NE(first, PostWatcher::posted.end());
    // Makes sure that there is a following entry before it is read. In the recorded order the
    // first-connection message stands directly in front of a connect message.
    ASSERT_NE(first + 1, PostWatcher::posted.end());
    EXPECT_EQ(*(first + 1), talmo::desk::UWM_PORTABLE_CONNECT);
    VARIANT_BOOL made = VARIANT_FALSE;
    alone_->get_firstPortableConnectionMade(&made);
    EXPECT_EQ(made, VARIANT_TRUE);
}

// Queues one file towards the player (type 1 to 4) and one back (4 to 1) on an object that has no
// content manager. Either direction must end with a failure report instead of leaving the queue
// waiting.
TEST_F(PortableAlone, WithoutAContentManagerAnEntryEndsWithEFail) {
    plug(true);
    pumpUntil([&] { return attached(); });
    ASSERT_TRUE(attached());
    std::ofstream(dir_ + "/song.mp3") << std::string(5000, 's');
    std::ofstream(dir_ + "/e/Media/Music/back.mp3") << std::string(5000, 'b');
    const std::u16string song = talmo::com::windowsPath(dir_ + "/song.mp3");
    LONG exists = -1;
    ASSERT_EQ(alone_->transferAddFile(Variant(song), 1, Variant(u"E:\\Media\\Music\\a.mp3"), 4,
                                      5000, 1, &exists),
              S_OK);
    ASSERT_EQ(alone_->transferAddFile(Variant(u"E:\\Media\\Music\\back.mp3"), 4,
                                      Variant(talmo::com::windowsPath(dir_) + u"\\back.mp3"), 1,
                                      5000, 1, &exists),
              S_OK);
    std::vector<std::pair<ULONG, LONG>> reports;
    auto sink = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
    sink->on(DISPID_onTransferFileProgress, [&](talmo::com::DispatchArgs& a) {
        // The status travels as a number above the range of LONG: E_FAIL is 0x80004005, or
        // 2,147,500,037. Reading it as a double keeps the value, and the cast then restores the
        // unsigned status.
        reports.push_back({static_cast<ULONG>(a.value(0).toDouble()), a.toLong(1)});
        return S_OK;
    });
    // The cast picks one interface of the object explicitly, where the ComPtr holds the
    // implementation class.
    ASSERT_EQ(sink->advise(static_cast<IPCPortable6_CE001*>(alone_.get())), S_OK);
    // Each entry ends with its end report; E_FAIL is no status the queue goes on after.
    for (int entry = 0; entry < 2; ++entry) {
        EXPECT_EQ(alone_->transferStart(), S_OK);
        pumpUntil([&] { return reports.size() == static_cast<std::size_t>(entry + 1); });
        ASSERT_EQ(reports.size(), static_cast<std::size_t>(entry + 1));
        EXPECT_EQ(reports.back(), (std::pair<ULONG, LONG>{static_cast<ULONG>(E_FAIL), 20}));
        LONG queued = -1, index = 5;
        alone_->transferFilesInQueue(&queued);
        alone_->get_currentSongIndex(&index);
        // E_FAIL stops the queue, so each start consumes one entry: 1 is left after the first pass
        // and 0 after the second. The failed entry is gone and is not tried again.
        EXPECT_EQ(queued, 1 - entry);
        EXPECT_EQ(index, -1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/back.mp3"));  // nothing copied without one
    // The empty queue finishes at once.
    EXPECT_EQ(alone_->transferStart(), S_OK);
    pumpUntil([&] { return reports.size() == 3; });
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back(), (std::pair<ULONG, LONG>{0, 9990}));
    sink->unadvise();
}

}  // namespace

// ---- Transfer queue ----

// The queue against the scripted fake content manager (its copies report from a worker of
// their own) with the folder player mapped as E:.
class TransferQueue : public Portable {
  protected:
    void SetUp() override {
        Portable::SetUp();
        std::filesystem::create_directories(dir_ + "/pc");
        std::filesystem::create_directories(dir_ + "/e/Media/Photos");
        setText(kDev1, u"PhotosFolder", u"Media\\Photos\\");
        const std::u16string plugins = u"Software\\Talmo\\Talmo Hub\\Plugins\\MetaDataRW\\";
        // Gives .mp3 the type Audio and .jpg the type Image. Bare destinations rely on it: a.mp3
        // is completed to the music folder and b.jpg to the photos folder set above.
        for (auto [ext, type] : {std::pair{u".mp3", u"Audio"}, std::pair{u".jpg", u"Image"}}) {
            setText(plugins + ext, u"Current", u"Server");
            setText(plugins + ext + u"\\Server", u"ProgID", u"Tag.Server");
            setText(plugins + ext + u"\\Server", u"Type", type);
        }
        createControl();
        plug(true);
        // The player has to be attached before a test adds files, because destinations are
        // completed from its folders and checked against its volume.
        pumpUntil([&] {
            LONG attached = 0;
            portable_->get_sessionIsAnyConnected(&attached);
            return attached == 1;
        });
        events_ = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
        events_->on(DISPID_onTransferFileProgress, [this](talmo::com::DispatchArgs& a) {
            reports_.push_back({static_cast<ULONG>(a.value(0).toDouble()), a.toLong(1),
                                talmo::toUtf8(a.toString(2)), talmo::toUtf8(a.toString(3)),
                                a.toLong(4), a.toLong(5), a.toLong(6), a.toLong(7)});
            return S_OK;
        });
        ASSERT_EQ(events_->advise(portable_.get()), S_OK);
        // Marks where set-up ends in the fake's log. asked returns only the lines after it, so
        // tests can compare whole logs without the calls made while connecting.
        note("-- start");
    }
    // Generous: the queue's steps are posted messages and a loaded machine may be slow.
    static void pumpUntil(const std::function<bool()>& done, int ms = 10000) {
        // Hides the base version to give the queue a longer limit; the wait itself is the same.
        Portable::pumpUntil(done, ms);
    }
    void TearDown() override {
        if (events_) events_->unadvise();  // the sink holds its source until then
        Portable::TearDown();
    }
    // One progress event with its eight arguments in the order they arrive. As the tests read it,
    // command is 9990 for the report that ends a run and 20 or 21 for the reports about an entry,
    // and a status other than 0 is that entry's failure.
    struct Report {
        ULONG status;
        LONG command;
        std::string source, destination;
        LONG done, size, transferred, total;
    };
    // A file of `bytes` bytes in the PC folder; its Windows path.
    std::u16string pcFile(const std::string& name, std::size_t bytes) {
        std::ofstream(dir_ + "/pc/" + name) << std::string(bytes, 'x');
        return talmo::com::windowsPath(dir_ + "/pc/" + name);
    }
    LONG add(const std::u16string& source, LONG sourceType, const std::u16string& destination,
             LONG destType = 4, LONG size = 4096, LONG overWrite = 1, HRESULT expect = S_OK) {
        // -7 is a value the member does not answer with, so a refused call that leaves the
        // parameter untouched returns -7 here. The tests see 0 for an added file, 1 for an
        // existing one that may not be overwritten and 2 for one already queued.
        LONG exists = -7;
        EXPECT_EQ(portable_->transferAddFile(Variant(source), sourceType, Variant(destination),
                                             destType, size, overWrite, &exists),
                  expect)
            << talmo::toUtf8(destination);
        return exists;
    }
    // Looks at the last report only. A test that does a further run after a finished one has to
    // clear reports_ first, or runToEnd would return at once on the old 9990.
    bool finished() const { return !reports_.empty() && reports_.back().command == 9990; }
    void runToEnd() {
        pumpUntil([&] { return finished(); }, 10000);
    }
    // What the fake content manager was asked since the fixture started.
    static std::vector<std::string> asked() {
        auto all = logged();
        // Without the marker the whole log is returned; otherwise the copy starts just behind it.
        auto at = std::find(all.begin(), all.end(), "-- start");
        return {at == all.end() ? all.begin() : at + 1, all.end()};
    }
    static bool askedFor(const std::string& prefix) {
        for (const auto& line : asked())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    LONG index() {
        LONG value = 99;
        portable_->get_currentSongIndex(&value);
        return value;
    }
    LONG inQueue() {
        LONG value = -1;
        portable_->transferFilesInQueue(&value);
        return value;
    }
    std::vector<Report> reports_;
};

TEST_F(TransferQueue, EmptyQueueFinishesAtOnce) {
    EXPECT_EQ(portable_->transferStart(), S_OK);
    runToEnd();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].command, 9990);
    EXPECT_EQ(reports_[0].status, 0u);
    // An empty run still goes through the closing steps, in this order, so the content manager
    // hears of the end of each run even when nothing was copied.
    EXPECT_EQ(asked(), (std::vector<std::string>{"pluginCleanUp 0", "contentFilesCopied"}));
    EXPECT_EQ(index(), -1);
    LONG missing = 5;
    EXPECT_EQ(portable_->sourceNotFoundCount(&missing), S_OK);
    EXPECT_EQ(missing, 0);
    Variant files;
    EXPECT_EQ(portable_->getMissingFiles(&files), S_OK);
    ASSERT_EQ(files.vt, VT_ARRAY | VT_VARIANT);
    // An empty array has an upper bound one below its lower bound, so the count is 0. The starting
    // values would give 0 - 0 + 1 = 1, so failing bound calls do not pass unnoticed.
    LONG low = 0, high = 0;
    SafeArrayGetLBound(files.parray, 1, &low);
    SafeArrayGetUBound(files.parray, 1, &high);
    EXPECT_EQ(high - low + 1, 0);
}

TEST_F(TransferQueue, AddingCompletesRefusesAndCounts) {
    const std::u16string song = pcFile("a.mp3", 10000);
    // One call of transferAddFile and what it must answer; exists is -7 where the call is refused
    // and leaves the value alone.
    struct Case {
        const char* what;
        std::u16string destination;
        LONG sourceType, overWrite, size;
        HRESULT result;
        LONG exists;
    };
    std::filesystem::create_directories(dir_ + "/e/Media/Music");
    std::ofstream(dir_ + "/e/Media/Music/old.mp3") << "old";
    const std::u16string name123(123, u'n'), name124(124, u'm');
    // The rows share one queue, so their order counts: the second is a duplicate only because the
    // first was completed to the same path. "Media\..\..\tmp" goes one level down and two up and
    // is refused, while "Media\.\Music\..\c.mp3" goes two down and one up, stays on the volume and
    // is accepted.
    const Case cases[] = {
        {"bare song", u"a.mp3", 1, 1, 1023, S_OK, 0},
        {"same destination, same source type", u"E:\\Media\\Music\\a.mp3", 1, 1, 0, S_OK, 2},
        {"bare picture", u"b.jpg", 1, 1, 0, S_OK, 0},
        {"existing, no overwrite", u"E:\\Media\\Music\\old.mp3", 1, 0, 4096, S_OK, 1},
        {"123 characters", u"E:\\Media\\Music\\" + name123 + u".mp3", 1, 1, 0, S_OK, 0},
        {"124 characters", u"E:\\Media\\Music\\" + name124 + u".mp3", 1, 1, 0, S_OK, 0},
        {"above the volume", u"E:\\..\\x.mp3", 1, 1, 0, E_INVALIDARG, -7},
        {"other drive", u"C:\\x.mp3", 1, 1, 0, E_INVALIDARG, -7},
        {"climbing out", u"E:\\Media\\..\\..\\tmp\\x.mp3", 1, 1, 0, E_INVALIDARG, -7},
        {"dots staying inside", u"E:\\Media\\.\\Music\\..\\c.mp3", 1, 1, 0, S_OK, 0},
        {"same destination, other source type", u"E:\\Media\\Music\\a.mp3", 4, 1, 2048, S_OK,
         0},  // a 4-to-4 pair, last
    };
    for (const Case& c : cases)
        EXPECT_EQ(add(song, c.sourceType, c.destination, 4, c.size, c.overWrite, c.result),
                  c.exists)
            << c.what;
    // 1023 adds nothing, 2048 adds 2; the refused existing file added nothing.
    LONG songs = 0;
    portable_->get_totalNoOfSongs(&songs);
    // Of the eleven rows, three are refused, one is a duplicate and one exists already, which
    // leaves six queued.
    EXPECT_EQ(songs, 6);
    EXPECT_EQ(inQueue(), 6);
    Variant wrong(LONG(3));
    LONG exists = 0;
    EXPECT_EQ(portable_->transferAddFile(wrong, 1, Variant(u"a.mp3"), 4, 0, 1, &exists),
              E_INVALIDARG);

    EXPECT_EQ(portable_->transferStart(), S_OK);
    EXPECT_EQ(portable_->transferStart(), S_FALSE);  // while the first is out
    // Waits for the last entry, the player-to-player pair, to fail. Everything queued before it
    // has been copied by then, and the failure stops the run without a closing report.
    pumpUntil([&] { return !reports_.empty() && reports_.back().status != 0; }, 10000);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().status, static_cast<ULONG>(E_NOTIMPL));
    // The failed entry has left the queue, so this start finds nothing to do and only brings the
    // closing report.
    EXPECT_EQ(portable_->transferStart(), S_OK);
    runToEnd();
    std::vector<std::string> sent;
    for (const auto& line : asked())
        if (line.rfind("sendFileToDevice", 0) == 0) sent.push_back(line);
    const std::string src = talmo::toUtf8(song);
    // A name may have 127 characters with its extension. 123 + 4 fits exactly and is sent
    // unchanged; 124 + 4 = 128 is cut to 121 characters plus "_1" and ".mp3", which makes 127
    // again.
    const std::string n123(123, 'n'), m121(121, 'm');
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "sendFileToDevice " + src + " E:\\Media\\Music\\a.mp3 0",
                        "sendFileToDevice " + src + " E:\\Media\\Photos\\b.jpg 0",
                        "sendFileToDevice " + src + " E:\\Media\\Music\\" + n123 + ".mp3 0",
                        "sendFileToDevice " + src + " E:\\Media\\Music\\" + m121 + "_1.mp3 0",
                        "sendFileToDevice " + src + " E:\\Media\\.\\Music\\..\\c.mp3 0",
                    }));
    // Each success is told to the content manager; the run ends with one 9990 report and the
    // total reported there is the queued 2 KB.
    const auto all = asked();
    // Five of the six entries were copied; the player-to-player pair was not and must not be
    // counted as a success.
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const std::string& l) { return l.rfind("contentFileCopied", 0) == 0; }),
        5);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().total, 2);
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](const Report& r) { return r.command == 9990; }),
              1);
    for (const Report& r : reports_)
        EXPECT_TRUE(r.command == 20 || r.command == 21 || r.command == 9990) << r.command;
    EXPECT_EQ(index(), -1);
}

TEST_F(TransferQueue, SourcesAndStatusesDecideWhatFollows) {
    const std::u16string gone = pcFile("gone.mp3", 10), empty = pcFile("empty.mp3", 0),
                         good = pcFile("good.mp3", 3000);
    add(gone, 1, u"gone.mp3");
    add(empty, 1, u"empty.mp3");
    add(good, 1, u"good1.mp3");  // ends with low bits 26: goes on
    add(good, 1, u"good2.mp3");  // ends with low bits 14: stops
    add(good, 1, u"good3.mp3");
    add(good, 1, u"good4.mp3");
    // Deleted only after it was queued, so the missing source is discovered when its turn comes.
    std::filesystem::remove(dir_ + "/pc/gone.mp3");
    // One status for each copy that really starts. The missing and the empty file fail before the
    // hand-over and use none up, so the first goes to good1 and the second to good2. Low bits 0x1A
    // are 26, which goes on, and 0x0E is 14, which stops.
    g_endStatuses = {0xCFF9001Au, 0xCFF9000Eu};
    EXPECT_EQ(portable_->transferStart(), S_OK);
    pumpUntil([&] {
        return std::any_of(reports_.begin(), reports_.end(),
                           [](const Report& r) { return r.status == 0xCFF9000Eu; });
    });
    // Gives a queue that wrongly carried on time to show it before the reports are compared.
    pumpFor(100);
    std::vector<std::pair<ULONG, LONG>> ends;
    for (const Report& r : reports_)
        if (r.status != 0) ends.push_back({r.status, r.command});
    EXPECT_EQ(ends,
              (std::vector<std::pair<ULONG, LONG>>{
                  {0xCFF90020u, 20}, {0xCFF9001Fu, 20}, {0xCFF9001Au, 21}, {0xCFF9000Eu, 21}}));
    EXPECT_FALSE(finished());
    // Six were added and four ended: the missing, the empty, good1 and good2. good3 and good4 wait
    // for the next start.
    EXPECT_EQ(inQueue(), 2);  // stopped with the rest still queued
    EXPECT_EQ(index(), -1);
    LONG missing = 0;
    portable_->sourceNotFoundCount(&missing);
    EXPECT_EQ(missing, 1);
    portable_->sourceNotFoundCount(&missing);
    EXPECT_EQ(missing, 0);  // reset when read

    // The next start resumes with the queued files.
    EXPECT_EQ(portable_->transferStart(), S_OK);
    runToEnd();
    EXPECT_EQ(inQueue(), 0);
    EXPECT_TRUE(askedFor("sendFileToDevice " + talmo::toUtf8(good) + " E:\\Media\\Music\\good4"));
}

TEST_F(TransferQueue, EveryEntryEndsWithoutHanging) {
    // A copy on the PC and one from the folder player to the PC are made by the queue itself.
    const std::u16string song = pcFile("song.mp3", 3 * 1024 * 1024 + 17);
    std::ofstream(dir_ + "/e/Media/Music/back.mp3") << std::string(70000, 'b');
    std::filesystem::create_directories(dir_ + "/out");
    const std::u16string out = talmo::com::windowsPath(dir_ + "/out");
    // One entry for each pairing of PC (1) and player (4): PC to PC, player to PC, player to
    // player, PC to player. The third one stops the run, so the fourth is still queued for the
    // second start.
    add(song, 1, out + u"\\copy.mp3", 1);
    add(u"E:\\Media\\Music\\back.mp3", 4, out + u"\\back.mp3", 1);
    add(u"E:\\Media\\Music\\back.mp3", 4, u"E:\\Media\\Music\\y.mp3", 4);
    add(song, 1, u"z.mp3");
    EXPECT_EQ(portable_->transferStart(), S_OK);
    pumpUntil([&] { return inQueue() == 1 && !reports_.empty() && reports_.back().status; }, 10000);
    // cmp prints nothing when the files are equal, so an empty output means that the contents
    // match byte for byte.
    EXPECT_EQ(
        run("cmp " + shellQuote(dir_ + "/pc/song.mp3") + " " + shellQuote(dir_ + "/out/copy.mp3")),
        "");
    EXPECT_EQ(run("cmp " + shellQuote(dir_ + "/e/Media/Music/back.mp3") + " " +
                  shellQuote(dir_ + "/out/back.mp3")),
              "");
    EXPECT_TRUE(askedFor("contentFileCopied " + talmo::toUtf8(song) + " " + talmo::toUtf8(out) +
                         "\\copy.mp3 1 1"));
    EXPECT_TRUE(askedFor("receiveFileFromDevice E:\\Media\\Music\\back.mp3"));
    // The 4-to-4 pair ends with E_NOTIMPL, which stops the queue.
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().status, static_cast<ULONG>(E_NOTIMPL));
    EXPECT_FALSE(finished());

    // A failing hand-over starts no copy: its status ends the entry (low bits 31 go on).
    g_sendResult = static_cast<HRESULT>(0x8007001Fu);
    // The first hand-over happens inside transferStart, which is why its failure is also the
    // return value. 0x1F in the low bits is 31, so the run still goes on to its end.
    EXPECT_EQ(portable_->transferStart(), g_sendResult);
    runToEnd();
    ASSERT_TRUE(finished());
    // The closing report is last, so the failed entry's own report is the one before it.
    EXPECT_EQ(reports_[reports_.size() - 2].status, 0x8007001Fu);
}

// A run ends with exactly one queue-finished report, and that report is a success only when
// every entry went through: a failure that goes on, a stop ended by a cancel, a stop whose
// player has gone.
TEST_F(TransferQueue, EveryRunEndsOnceAndCarriesItsFailure) {
    const std::u16string good = pcFile("good.mp3", 3000);
    auto ends = [&] {
        return std::count_if(reports_.begin(), reports_.end(),
                             [](const Report& r) { return r.command == 9990; });
    };
    // statuses are dealt to the copies in order, cancel and unplug choose how a stopped run is
    // brought to its end, and finished is the status the closing report must carry.
    struct Case {
        const char* what;
        std::deque<ULONG> statuses;
        bool cancel, unplug;
        ULONG finished;
    };
    // In the third row the first file succeeds, the second fails with low bits 21 and stops the
    // run, and the third is still queued when the cancel comes. The closing report carries the
    // failure that stopped the run, not the cancel.
    const Case cases[] = {
        {"all through", {}, false, false, 0},
        {"a short write goes on", {0xCFF9000Du}, false, false, 0xCFF9000Du},
        {"stopped, then cancelled", {0, 0x80070015u}, true, false, 0x80070015u},
        {"stopped by a player that left", {0x80070015u}, false, true, 0x80070015u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        for (int i = 0; i < 3; ++i)
            add(good, 1, talmo::toUtf16(std::to_string(i) + ".mp3"));
        g_endStatuses = c.statuses;
        EXPECT_EQ(portable_->transferStart(), S_OK);
        if (c.cancel || c.unplug) {
            pumpUntil([&] {
                return std::any_of(reports_.begin(), reports_.end(),
                                   [](const Report& r) { return r.status == 0x80070015u; });
            });
            pumpFor(100);
            EXPECT_EQ(ends(), 0);  // stopped: the next start could resume it
            if (c.cancel) {
                EXPECT_EQ(portable_->transferCancel(), S_OK);
            }
            if (c.unplug) plug(false);
        }
        runToEnd();
        pumpFor(100);
        EXPECT_EQ(ends(), 1);
        ASSERT_TRUE(finished());
        EXPECT_EQ(reports_.back().status, c.finished);
        // A second cancel of an ended run adds no report.
        EXPECT_EQ(portable_->transferCancel(), S_OK);
        pumpFor(100);
        EXPECT_EQ(ends(), 1);
        // Leaves an empty queue for the next row, and a player that was taken away is attached
        // again for the same reason.
        portable_->transferClear();
        if (c.unplug) {
            plug(true);
            pumpUntil([&] {
                LONG attached = 0;
                portable_->get_sessionIsAnyConnected(&attached);
                return attached == 1;
            });
        }
    }
}

TEST_F(TransferQueue, LongNamesWithOnePrefixGetTheirOwnNumbers) {
    const std::u16string one = pcFile("one.mp3", 2000), two = pcFile("two.mp3", 3000);
    // 125 characters of prefix plus "one12" and ".mp3" make 134, over the limit. Cutting to 121
    // removes the part in which the two names differ, so only the numbers _1 and _2 keep them from
    // landing in the same file.
    const std::u16string prefix(125, u'p');
    EXPECT_EQ(add(one, 1, u"E:\\Media\\Music\\" + prefix + u"one12.mp3"), 0);
    EXPECT_EQ(add(two, 1, u"E:\\Media\\Music\\" + prefix + u"two12.mp3"), 0);
    // The duplicate is recognised by the destination as it was requested, before shortening;
    // otherwise the repeat would have become a third file.
    EXPECT_EQ(add(one, 1, u"E:\\Media\\Music\\" + prefix + u"one12.mp3"), 2);  // queued
    EXPECT_EQ(inQueue(), 2);
    EXPECT_EQ(portable_->transferStart(), S_OK);
    runToEnd();
    const std::string p121(121, 'p');
    EXPECT_TRUE(askedFor("sendFileToDevice " + talmo::toUtf8(one) + " E:\\Media\\Music\\" + p121 +
                         "_1.mp3"));
    EXPECT_TRUE(askedFor("sendFileToDevice " + talmo::toUtf8(two) + " E:\\Media\\Music\\" + p121 +
                         "_2.mp3"));
}

TEST_F(TransferQueue, CancelDuringACopy) {
    const std::u16string song = pcFile("big.mp3", 64 * 1024);
    add(song, 1, u"a.mp3");
    add(song, 1, u"b.mp3");
    // Keeps the fake's copy from finishing, so that the cancel is certain to meet a copy in
    // progress.
    g_holdCopy = true;
    EXPECT_EQ(portable_->transferStart(), S_OK);
    pumpUntil([&] { return !reports_.empty(); });
    EXPECT_EQ(index(), 1);
    EXPECT_EQ(portable_->transferCancel(), S_OK);
    // Checked without pumping in between: the cancel has to reset the index and empty the queue
    // before it returns, while the closing report may still arrive later.
    EXPECT_EQ(index(), -1);
    EXPECT_EQ(inQueue(), 0);
    const auto after = asked();
    // Only the last three lines are compared, as the order is the point: the copy is stopped
    // first, then the run is closed like any other.
    const std::vector<std::string> tail(after.end() - 3, after.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"cancelTransfer", "pluginCleanUp 0",
                                              "contentFilesCopied"}));
    runToEnd();
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](const Report& r) { return r.command == 9990; }),
              1);
    EXPECT_FALSE(askedFor("sendFileToDevice " + talmo::toUtf8(song) + " E:\\Media\\Music\\b"));
}

// A hand-over the player answers busy (it is being listed) neither fails its entry nor stops the
// queue: the entry keeps its place and is handed over again until the player takes it, and the
// run ends as if nothing had waited. A cancel while it waits ends the run, cancelled, and nothing
// is handed over after it.
TEST_F(TransferQueue, AnEntryThePlayerAnswersBusyWaitsForItsTurn) {
    const std::u16string song = pcFile("song.mp3", 3000);
    const std::string sendA = "sendFileToDevice " + talmo::toUtf8(song) + " E:\\Media\\Music\\a";
    const std::string sendB = "sendFileToDevice " + talmo::toUtf8(song) + " E:\\Media\\Music\\b";
    std::size_t before = 0;  // the hand-overs of the cases before
    // The hand-overs of the current case. Each line is cut to the length of sendA, which equals
    // that of sendB, so that the rest of the line does not disturb the comparison; the lines of
    // earlier cases are dropped from the front.
    auto handOvers = [&] {
        std::vector<std::string> lines;
        const std::vector<std::string> all = asked();
        for (const std::string& line : all)
            if (line.rfind("sendFileToDevice", 0) == 0)
                lines.push_back(line.substr(0, sendA.size()));
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        return lines;
    };
    struct Case {
        const char* what;
        bool cancel;
    };
    for (const Case& c :
         {Case{"taken once the player is free", false}, Case{"cancelled while it waits", true}}) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        add(song, 1, u"a.mp3");
        add(song, 1, u"b.mp3");
        // Two busy answers mean three hand-overs of the first file, then one of the second: A, A,
        // A, B. With 1000 the player stays busy for the whole case, so the cancel is certain to
        // find the entry waiting.
        desktest::g_busyAnswers = c.cancel ? 1000 : 2;
        EXPECT_EQ(portable_->transferStart(), S_OK);
        pumpUntil([&] { return handOvers().size() >= 2; });
        EXPECT_TRUE(reports_.empty()) << "the busy entry was reported";
        EXPECT_EQ(inQueue(), 2);
        if (c.cancel) {
            EXPECT_EQ(portable_->transferCancel(), S_OK);
            runToEnd();
            const std::size_t handed = handOvers().size();
            // A retry still due would hand the entry over again now.
            pumpFor(600);
            EXPECT_EQ(handOvers().size(), handed) << "a cancelled entry was handed over";
            // The closing report alone: the waiting entry gets none of its own, because it neither
            // started nor failed.
            ASSERT_EQ(reports_.size(), 1u);
            EXPECT_EQ(reports_[0].command, 9990);
            EXPECT_EQ(reports_[0].status, static_cast<ULONG>(PDM_E_CANCELLED));
            EXPECT_EQ(inQueue(), 0);
        } else {
            runToEnd();
            EXPECT_EQ(handOvers(), (std::vector<std::string>{sendA, sendA, sendA, sendB}));
            ASSERT_TRUE(finished());
            EXPECT_EQ(reports_.back().status, 0u);
            for (const Report& r : reports_)
                EXPECT_EQ(r.status, 0u) << r.command;
        }
        EXPECT_EQ(index(), -1);
        desktest::g_busyAnswers = 0;
        portable_->transferClear();
        before += handOvers().size();
    }
}

// While the front entry waits for the player's listing no copy of the run is out, and the device
// manager's stop would end that listing instead: however the run is cancelled (the queue's
// cancel, the synchronisation's cancel of all, the control's release), nothing is stopped on the
// player, and the run ends cancelled. The rows of a file copied before the wait wait behind the
// listing (here at a gate): they are written off the window thread.
TEST_F(TransferQueue, ACancelWhileAnEntryWaitsForTheListingStopsNothingOnThePlayer) {
    const std::u16string song = pcFile("song.mp3", 3000);
    enum class Way { Queue, CancelAll, Release };
    struct Case {
        const char* what;
        Way way;
        bool copiedFirst;
    };
    const Case cases[] = {
        {"the queue's cancel", Way::Queue, false},
        {"the queue's cancel after a copy", Way::Queue, true},
        {"the synchronisation's cancel of all", Way::CancelAll, false},
        {"the control's release", Way::Release, false},  // ends the control: last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        // A marker for each case, as the fake's log goes on growing and the counts below are meant
        // for one case.
        note("-- case");
        auto askedInCase = [](const std::string& prefix) {
            const std::vector<std::string> all = logged();
            // Searches backwards for the newest marker. The base of a reverse iterator points one
            // element further on, so counting starts at the first line after the marker.
            const auto from = std::find(all.rbegin(), all.rend(), "-- case").base();
            return std::count_if(from, all.end(), [&](const std::string& line) {
                return line.rfind(prefix, 0) == 0;
            });
        };
        add(song, 1, u"a.mp3");
        add(song, 1, u"b.mp3");
        if (c.copiedFirst) {
            // The first file copies; the listing starts while it is out.
            g_holdCopy = true;
            EXPECT_EQ(portable_->transferStart(), S_OK);
            pumpUntil([&] { return !reports_.empty(); });
            desktest::g_busyAnswers = 1000;
            g_holdCopy = false;
        } else {
            desktest::g_busyAnswers = 1000;
            EXPECT_EQ(portable_->transferStart(), S_OK);
        }
        // Waiting is proved by a repeated hand-over: the busy file twice, plus one for the file
        // copied before it. That is 1 + 2 = 3 after a copy and 2 otherwise.
        const long waiting = c.copiedFirst ? 3 : 2;  // the busy entry handed over again
        pumpUntil([&] { return askedInCase("sendFileToDevice") >= waiting; });
        ASSERT_GE(askedInCase("sendFileToDevice"), waiting);
        EXPECT_EQ(askedInCase("contentFileCopied"), c.copiedFirst ? 1 : 0);

        talmo::testkit::Gate rows(std::chrono::seconds(20));
        // Clears the global pointer on every way out, including a failed ASSERT. It is declared
        // after the gate and so destroyed before it, which keeps the pointer from outliving the
        // gate.
        struct Unhook {
            ~Unhook() { desktest::g_rowsGate = nullptr; }
        } unhook;
        if (c.copiedFirst) desktest::g_rowsGate = &rows;
        switch (c.way) {
            case Way::Queue:
                EXPECT_EQ(portable_->transferCancel(), S_OK);
                break;
            case Way::CancelAll: {
                ComPtr<IDispatch> disp;
                ComPtr<IPCContentSync6_CE001> sync;
                ASSERT_EQ(control_->get_ContentSync(disp.put()), S_OK);
                ASSERT_EQ(disp->QueryInterface(IID_IPCContentSync6_CE001, sync.putVoid()), S_OK);
                EXPECT_EQ(sync->cancelAllSyncOperations(), S_OK);
                break;
            }
            case Way::Release:
                // The sink holds the portable object, so it has to let go first; otherwise
                // dropping the two pointers would not release anything.
                events_->unadvise();
                control_ = nullptr;
                portable_ = nullptr;
                pumpFor(0);
                break;
        }
        if (c.copiedFirst) {
            // The gate is opened by this thread a few lines down. Rows written on the window
            // thread would block the cancel itself until the gate's 20 seconds ran out, which
            // timedOut reveals; a writer on another thread is simply found waiting.
            EXPECT_TRUE(rows.waitHeld()) << "the rows were not written";
            EXPECT_FALSE(rows.timedOut()) << "the rows were written on the window thread";
            rows.open();
        }
        EXPECT_EQ(askedInCase("cancelTransfer"), 0) << "the player's listing was stopped";
        // The control and the portable object are gone, so nothing is left that could report or be
        // asked.
        if (c.way == Way::Release) break;
        runToEnd();
        EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                                [](const Report& r) { return r.command == 9990; }),
                  1);
        ASSERT_TRUE(finished());
        EXPECT_EQ(reports_.back().status, static_cast<ULONG>(PDM_E_CANCELLED));
        EXPECT_EQ(askedInCase("contentFilesCopied"), 1);
        EXPECT_EQ(inQueue(), 0);
        EXPECT_EQ(index(), -1);
        desktest::g_busyAnswers = 0;
        portable_->transferClear();
    }
}

TEST_F(TransferQueue, ReleasingTheControlDuringACopyAndWorkerBursts) {
    const std::u16string song = pcFile("s.mp3", 4096);
    for (int i = 0; i < 4; ++i) {
        const std::string number = std::to_string(i);
        add(song, 1, talmo::toUtf16("s" + number + ".mp3"));
    }
    // 500 progress reports for each copy keep the worker posting while the window thread handles
    // them, so the release below falls among messages still under way.
    g_progressReports = 500;  // bursts from the worker against the window's handling
    EXPECT_EQ(portable_->transferStart(), S_OK);
    pumpUntil([&] { return reports_.size() > 3; });
    // Set while the burst is running, so that a copy can still be out when the control is
    // released.
    g_holdCopy = true;
    pumpFor(20);
    events_->unadvise();
    control_ = nullptr;
    portable_ = nullptr;
    // Lets the held copy finish after its receivers are gone, and the pumping that follows handles
    // whatever it still posts. There is no assertion here: the test passes when the late reports
    // do no harm and the teardown returns.
    g_holdCopy = false;
    pumpFor(50);
}
