// The device client against the fake application control: creation and release, the two event
// sinks, the database connection, and the commands on the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "catalogue_library.h"
#include "device_client.h"
#include "event_sinks.h"
#include "fake_desk_view.h"
#include "stub_engine.h"
#include "support.h"
#include "talmo/testkit/gate.h"
#include "win/registry.h"
#include "win/window.h"

using namespace devicelinktest;
using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

namespace fs = std::filesystem;

// Handles this thread's messages for `ms` milliseconds, or until `done` answers true.
template <class Done>
bool pumpUntil(int ms, Done done) {
    // The condition is tested before the deadline, so a state that already holds gives true even
    // with `ms` at 0. The answer is false only when the time has run out and the latest test of
    // `done` failed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        MSG m;
        // The queue is emptied before `done` is asked again, so one turn may run several handlers.
        // A test that waits for its first event can therefore find more than one recorded.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        // The wait ends with a new message or after 10 ms. The limit matters when `done` depends
        // on something no message announces: it is still asked again soon, and the loop does not
        // spin meanwhile.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// A client whose handlers record what reached them, on which thread.
class RecordingClient : public CDeviceClient {
  public:
    using CDeviceClient::CDeviceClient;
    using CDeviceClient::ContentSink;
    using CDeviceClient::PortableSink;
    // `events` and `threads` grow together in note(), so index i in one belongs to index i in the
    // other. There is no lock: the handlers are expected to run on the thread that reads these
    // lists.
    std::vector<std::string> events;
    std::vector<DWORD> threads;
    // Stays -1 until a handler has run with `host` set, then holds the wait depth seen by the
    // latest handler. A value of 1 means that the handler ran inside one wait.
    int waitDepthSeen = -1;
    // Good for one handler call: note() clears it before throwing, so the event after a failing
    // one is handled normally again.
    bool throwNext = false;
    shelltest::RecordingHost* host = nullptr;

    // The event is recorded before the possible throw, so a failing handler still counts as
    // reached, and its wait depth is known too.
    void note(std::string what) {
        events.push_back(std::move(what));
        threads.push_back(GetCurrentThreadId());
        if (host) waitDepthSeen = host->waitDepth;
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("handler failed");
        }
    }
    // A null string and an empty one give different texts here, so an expected event tells which
    // of the two the sink passed on.
    static std::string s(BSTR b) { return b ? n(b) : "<null>"; }
    std::int32_t onLocalCrawlStatus(LONG a, BSTR p, LONG b) override {
        note("onLocalCrawlStatus " + std::to_string(a) + " " + s(p) + " " + std::to_string(b));
        return 0;
    }
    std::int32_t onLocalCrawlDone() override { return note("onLocalCrawlDone"), 0; }
    std::int32_t onPortableCrawlStatus(LONG a, BSTR p, LONG b) override {
        note("onPortableCrawlStatus " + std::to_string(a) + " " + s(p) + " " + std::to_string(b));
        return 0;
    }
    std::int32_t onPortableCrawlDone() override { return note("onPortableCrawlDone"), 0; }
    std::int32_t onContentChanged(LONG a, LONG b, BSTR d) override {
        note("onContentChanged " + std::to_string(a) + " " + std::to_string(b) + " " + s(d));
        return 0;
    }
    std::int32_t interProcessSongIDs(LONG a, LONG b, BSTR d) override {
        note("interProcessSongIDs " + std::to_string(a) + " " + std::to_string(b) + " " + s(d));
        return 0;
    }
    std::int32_t onConnect(LONG a, LONG b, LONG c) override {
        note("onConnect " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
        return 0;
    }
    std::int32_t onDisconnect(LONG a, LONG b) override {
        note("onDisconnect " + std::to_string(a) + " " + std::to_string(b));
        return 0;
    }
    std::int32_t onTransferFileProgress(LONG e, LONG c, BSTR src, BSTR dst, LONG a, LONG b, LONG x,
                                        LONG y) override {
        note("onTransferFileProgress " + std::to_string(e) + " " + std::to_string(c) + " " +
             s(src) + " " + s(dst) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
             std::to_string(x) + " " + std::to_string(y));
        return 0;
    }
    // The arguments of the two onTransChange handlers are left out of the record, so tests can
    // tell that these events arrived but not with which values.
    std::int32_t onTransChange_PlayRecord(LONG, LONG, LONG, LONG) override {
        return note("onTransChange_PlayRecord"), 0;
    }
    std::int32_t onTransChange_PlaylistIndex(LONG, LONG, LONG) override {
        return note("onTransChange_PlaylistIndex"), 0;
    }
};

// A status thread whose dialog is a hidden window keeping every progress record.
struct RecordedStatus : IStatusThread {
    // These lists are static because the client creates the status object and destroys it when the
    // busy phase ends, while the tests read the records afterwards. Client::SetUp empties them, or
    // one test would see the records of another.
    static inline std::vector<DEVICE_PROGRESS_DATA> records;
    static inline std::vector<int> choices;
    // The constructor adds one and the destructor takes one off, so 0 means that no status object
    // is left. SetUp does not reset it: a status leaked by one test would show in the next one's
    // count.
    static inline int live = 0;
    HWND dialog = nullptr;
    explicit RecordedStatus(int choice) {
        choices.push_back(choice);
        ++live;
        WNDCLASSW wc{};
        // The block behind WM_COPYDATA is valid only while the message is being handled, so the
        // record is copied out. Kind and size are compared first, because the cast would otherwise
        // read a different or shorter block as a full record.
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_COPYDATA) {
                auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
                if (cds->dwData == COPYDATA_DEVICE_PROGRESS &&
                    cds->cbData == sizeof(DEVICE_PROGRESS_DATA))
                    records.push_back(*static_cast<const DEVICE_PROGRESS_DATA*>(cds->lpData));
                // The answer is TRUE even when the block was not recorded. A wrong kind or size
                // therefore shows up in a test as a missing record, not as a failed send.
                return TRUE;
            }
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = u"DeviceLinkTestStatus";
        // A second status registers the same class name again. The result is not looked at,
        // because the window below needs only that a class of this name exists.
        RegisterClassW(&wc);
        // A parent of HWND_MESSAGE makes a message-only window: it never appears on the screen,
        // yet messages sent to its handle reach the procedure above.
        dialog = CreateWindowW(u"DeviceLinkTestStatus", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    }
    ~RecordedStatus() override {
        // Windows lets only the creating thread destroy a window, so the client has to drop the
        // status object on the thread where it asked for it.
        DestroyWindow(dialog);
        --live;
    }
    HWND GetDialog() override { return dialog; }
};

// Gives a test its own directory, registry and catalogue, with a client that has no control yet. A
// test that wants one registers the fake and calls CreateControl itself; without the registration,
// creation fails, which some tests rely on.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script and call log of the fake are global, so what an earlier test set, such as a
        // failing result, would carry over without this.
        g_desk = DeskScript{};
        RecordedStatus::records.clear();
        RecordedStatus::choices.clear();
        fs::create_directories(dir.path("player/Media/Music"));
        fs::create_directories(dir.path("music"));
        // F: is the test's directory as a fixed drive and E: its "player" folder as a removable
        // one. The folder made above as player/Media/Music is thus E:\Media\Music to the client,
        // and F:\library.mdb is the file that sql() opens as library.mdb.
        shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + dir.path("player") + ":removable");
        // An ASSERT inside the helper leaves only the helper. The wrapper makes such a failure end
        // SetUp too, so the test body does not run without a catalogue.
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"F:\\library.mdb"));
        // Two different hosts: this one supplies the status dialogs and the engine, while
        // `client.host` below merely lets note() read the wait depth.
        client.SetHost(&statusHost);
        client.host = &host;
    }
    // The playback engine as far as the link uses it: it counts the announcements.
    struct AnnouncingEngine : shelltest::StubEngine {
        int announced = 0;
        void AnnounceInsertedCDs() override { ++announced; }
    };
    // Every busy phase gets a recording status dialog; the engine is there once a test sets it.
    struct StatusHost : IDeviceLinkHost {
        std::unique_ptr<IStatusThread> CreateStatusThread(int choice) override {
            return std::make_unique<RecordedStatus>(choice);
        }
        IPlaybackEngine* PlaybackEngine() override { return engine; }
        IPlaybackEngine* engine = nullptr;
    } statusHost;
    // Runs the statement in a separate sqlite3 process and gives what it printed. Statements that
    // return no rows print nothing, hence the comparisons with an empty text after inserts.
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir.path("library.mdb")) + " " + quote(statement)).out;
    }
    // The calls the fake saw that begin with `prefix`.
    static std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        // With position 0, rfind can match only at the very start, so this is a test for a prefix.
        // "crawlPortable" does not pick up "stopCrawlPortable", while "get_" gathers all the
        // getters. The order of the log is kept.
        for (const auto& c : g_desk.calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // The song passes into the client's list, so a test that wants to change it later has to fetch
    // it by its ID. No file is created here; tests that depend on a size write the file first.
    void addSong(std::int32_t id, const std::string& file, const std::u16string& artist,
                 int type = 1) {
        auto s = std::make_unique<CSongItem>();
        s->m_nSongID = id;
        s->m_nSourceType = type;
        s->m_strPath = shelltest::win(dir.path(file));
        s->m_strFileName = u(fs::path(file).filename().string());
        s->m_strArtist = artist;
        client.Songs().AddOrUpdateSong(std::move(s));
    }

    // The order of these members matters. `reg` is built from `dir`, and `client` from `options`.
    // Members are destroyed in reverse, so the client goes first, while its options, both hosts,
    // the registry and the directory are still there.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    OPTION_INFO options;
    RecordingClient client{options};
};

TEST_F(Client, AControlMissingFromTheRegistryGivesItsError) {
    const HRESULT hr = client.CreateControl();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(client.GetControlObject(), nullptr);
    EXPECT_FALSE(client.GetPortable());
    EXPECT_FALSE(client.GetContentUtils());
    EXPECT_EQ(client.ContentSink(), nullptr);
    // Destroying after a failed creation has to be allowed, and asking for connections without any
    // control answers 0 instead of failing.
    client.DestroyControl();
    EXPECT_EQ(client.IsAnyConnected(), 0);
}

// A control whose registration names a module outside this installation (another one's): the
// creation fails, and the client keeps the system's reason, naming the module, for the user.
TEST_F(Client, AControlRegisteredFromAnotherInstallationKeepsTheReason) {
    // The file exists, so the refusal expected below cannot come from a missing module. Its
    // content is plain text and not a library.
    dir.write("elsewhere/lib/libQsDeskView.so", "another installation's module");
    const std::string module = dir.path("elsewhere/lib/libQsDeskView.so");
    // The unnamed value "@" of InprocServer32 is where COM looks up the module of an in-process
    // class. It goes into the per-user classes of the test's own registry.
    reg.import(u"[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" +
               talmo::com::guidToString(CLSID_PCAppCtrl6_CE001) + u"\\InprocServer32]\r\n@=\"" +
               talmo::toUtf16(module) + u"\"\r\n");
    EXPECT_EQ(client.CreateControl(), E_ACCESSDENIED);
    const std::string why = talmo::toUtf8(client.ControlFailure());
    EXPECT_NE(why.find("outside the installation"), std::string::npos) << why;
    EXPECT_NE(why.find(module), std::string::npos) << why;
    client.DestroyControl();
    // A later creation that fails for another reason does not tell the earlier one.
    reg.import(u"[-HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" +
               talmo::com::guidToString(CLSID_PCAppCtrl6_CE001) + u"]\r\n");
    // The exact code does not matter here, only that creation fails again; the check is that the
    // text kept from the first failure has gone.
    EXPECT_TRUE(FAILED(client.CreateControl()));
    EXPECT_EQ(client.ControlFailure().find(u"outside"), std::u16string::npos);
    client.DestroyControl();
}

TEST_F(Client, CreateAdvisesBothSinksAndDestroyReleasesEverything) {
    // The registration lasts as long as this local variable, which goes before the fixture's
    // client does. The tests therefore destroy the control themselves while the fake is still
    // registered.
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    ASSERT_NE(FakeDeskView::last, nullptr);
    EXPECT_EQ(g_desk.calls.front(), "created");
    // Comparing the whole list fixes the number and the order of the getter calls: content
    // utilities, portable, preferences, content sync.
    EXPECT_EQ(calls("get_"), (std::vector<std::string>{"get_ContentUtils", "get_Portable",
                                                       "get_Preferences", "get_ContentSync"}));
    ASSERT_NE(client.ContentSink(), nullptr);
    ASSERT_NE(client.PortableSink(), nullptr);
    // The cookie is what the client needs to unadvise later. The sink's own view is checked here,
    // and the connection counts below confirm it from the control's side.
    EXPECT_NE(client.ContentSink()->m_dwCookie, CEventSink::kNotAdvised);
    EXPECT_NE(client.PortableSink()->m_dwCookie, CEventSink::kNotAdvised);
    EXPECT_EQ(FakeDeskView::last->utils->events.connectionCount(), 1u);
    EXPECT_EQ(FakeDeskView::last->portable->events.connectionCount(), 1u);
    auto* utils = FakeDeskView::last->utils.get();
    utils->AddRef();  // kept to see the unadvise
    client.DestroyControl();
    EXPECT_EQ(utils->events.connectionCount(), 0u);
    // The test's own reference has to go before `live` is read, or the count would include an
    // object that the client has already let go.
    utils->Release();
    EXPECT_EQ(client.ContentSink(), nullptr);
    EXPECT_EQ(g_desk.live, 0);  // every reference the client held is gone
}

TEST_F(Client, AClientDroppedWithoutDestroyTakesItsSinksOutOfTheControl) {
    FakeDeskViewRegistration fake;
    OPTION_INFO otherOptions;
    auto other = std::make_unique<RecordingClient>(otherOptions);
    ASSERT_EQ(other->CreateControl(), S_OK);
    // `last` is the control created most recently. The fixture's client creates none in this test,
    // so it is the one belonging to `other`.
    auto* utils = FakeDeskView::last->utils.get();
    auto* portable = FakeDeskView::last->portable.get();
    utils->AddRef();  // the control's children outlive the client here
    portable->AddRef();
    // No DestroyControl comes first: the destructor alone has to unadvise both sinks. Otherwise
    // the surviving children would keep pointers to freed sinks and call them at the next event.
    other.reset();
    EXPECT_EQ(utils->events.connectionCount(), 0u);
    EXPECT_EQ(portable->events.connectionCount(), 0u);
    utils->Release();
    portable->Release();
    EXPECT_EQ(g_desk.live, 0);
}

TEST_F(Client, TheLibraryIsCompactedBeforeTheControlIsCreated) {
    // A file that compaction rewrites: its free pages go.
    ASSERT_EQ(sql("CREATE TABLE Filler (x TEXT); INSERT INTO Filler VALUES (zeroblob(200000));"
                  "DROP TABLE Filler;"),
              "");
    // The size is taken after the table was dropped. SQLite puts the pages of a dropped table on
    // its free list instead of shortening the file, so the 200000 bytes still count here and give
    // compaction something to remove.
    const auto before = fs::file_size(dir.path("library.mdb"));
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    EXPECT_LT(fs::file_size(dir.path("library.mdb")), before);
    client.DestroyControl();
}

TEST_F(Client, AFailingChildLeavesItsPointerAndSinkEmpty) {
    g_desk.portable = E_FAIL;
    g_desk.contentSync = E_ACCESSDENIED;
    FakeDeskViewRegistration fake;
    // Two getters fail, the portable with E_FAIL and the later content sync with E_ACCESSDENIED,
    // and the later code is the one returned. Creation thus goes on after a failing child: the
    // content sink is still set up, and DestroyControl has to release what was obtained.
    EXPECT_EQ(client.CreateControl(), E_ACCESSDENIED);
    EXPECT_NE(client.ContentSink(), nullptr);
    EXPECT_EQ(client.PortableSink(), nullptr);
    EXPECT_FALSE(client.GetPortable());
    client.DestroyControl();
    EXPECT_EQ(g_desk.live, 0);
}

TEST_F(Client, SinksCallTheHandlersWithConvertedArguments) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    auto& utils = FakeDeskView::last->utils->events;
    auto& portable = FakeDeskView::last->portable->events;
    // These events are fired on the client's own thread, so the handlers have run when fire()
    // returns and no messages need handling before the comparison.
    utils.fire(1, LONG(2), u"C:\\x", LONG(40));
    utils.fire(2);
    utils.fire(3, LONG(3), u"E:\\y", LONG(50));
    utils.fire(4);
    utils.fire(5, LONG(7), LONG(19), u"1,2");
    utils.fire(6, LONG(8), LONG(9), u"3");
    portable.fire(1, LONG(1), LONG(0), LONG(5));
    portable.fire(2, LONG(1), LONG(0));
    portable.fire(3, LONG(0), LONG(21), u"C:\\a.mp3", u"E:\\a.mp3", LONG(1), LONG(2), LONG(3),
                  LONG(4));
    portable.fire(4, LONG(1), LONG(2), LONG(3), LONG(4));
    portable.fire(9, LONG(1), LONG(2), LONG(3));
    // IDs 10 to 17 have no handler and add nothing to the expected list. As the whole list is
    // compared, an event that wrongly came through would fail the test just as a lost one would.
    for (DISPID unknown = 10; unknown <= 17; ++unknown)
        portable.fire(unknown, LONG(1));
    portable.fire(1, u"not a number", LONG(0), LONG(5));  // the wrong kind reaches nothing
    const std::vector<std::string> expected = {
        "onLocalCrawlStatus 2 C:\\x 40",
        "onLocalCrawlDone",
        "onPortableCrawlStatus 3 E:\\y 50",
        "onPortableCrawlDone",
        "onContentChanged 7 19 1,2",
        "interProcessSongIDs 8 9 3",
        "onConnect 1 0 5",
        "onDisconnect 1 0",
        "onTransferFileProgress 0 21 C:\\a.mp3 E:\\a.mp3 1 2 3 4",
        "onTransChange_PlayRecord",
        "onTransChange_PlaylistIndex"};
    EXPECT_EQ(client.events, expected);
    client.DestroyControl();
}

TEST_F(Client, SinksAnswerTheirInterfacesAndNothingElse) {
    CContentUtilsEventSink content(&client);
    CPortableEventSink portable(&client);
    const struct {
        CEventSink* sink;
        const IID* iid;
        HRESULT hr;
    } cases[] = {{&content, &IID_IUnknown, S_OK},
                 {&content, &IID_IDispatch, S_OK},
                 {&content, &DIID__IPCContentUtilsEvents6_CE001, S_OK},
                 {&content, &DIID__IPCPortableEvents6_CE001, E_NOINTERFACE},
                 {&portable, &DIID__IPCPortableEvents6_CE001, S_OK},
                 {&portable, &IID_IConnectionPointContainer, E_NOINTERFACE}};
    for (const auto& c : cases) {
        // Starting from a value that is not null shows that a refused query clears the pointer
        // itself, as COM requires, instead of leaving it as it was.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.sink->QueryInterface(*c.iid, &out), c.hr);
        // Each accepted interface gives the same IDispatch pointer. The event interfaces are
        // dispinterfaces, called through IDispatch::Invoke, so they need no pointer of their own.
        EXPECT_EQ(out,
                  c.hr == S_OK ? static_cast<void*>(static_cast<IDispatch*>(c.sink)) : nullptr);
        // A missing out pointer is reported before the interface matters: the answer is E_POINTER
        // for the supported and the unsupported IDs alike.
        EXPECT_EQ(c.sink->QueryInterface(*c.iid, nullptr), E_POINTER);
    }
    // The content sink has answered three queries by now, yet AddRef and Release both say 1. The
    // number is fixed and not a count, so releasing never frees a sink; its owner does, here the
    // test's stack.
    EXPECT_EQ(content.AddRef(), 1u);
    EXPECT_EQ(content.Release(), 1u);
    UINT count = 9;
    EXPECT_EQ(content.GetTypeInfoCount(&count), E_NOTIMPL);
    EXPECT_EQ(content.GetTypeInfo(0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(content.GetIDsOfNames(IID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);
    // An unknown event ID is accepted with S_OK, even without parameters, so a control that fires
    // further events gets no error from the sink.
    EXPECT_EQ(content.Invoke(99, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              S_OK);
}

TEST_F(Client, WaitCursorAroundTheListedEventsAlsoWhenAHandlerThrows) {
    CContentUtilsEventSink content(&client);
    CPortableEventSink portable(&client);
    const struct {
        CEventSink* sink;
        DISPID id;
        std::vector<talmo::com::Variant> args;
        bool waits;
    } cases[] = {
        {&content, 2, {}, true},
        {&content, 5, {LONG(1), LONG(2), u"x"}, true},
        {&portable, 1, {LONG(1), LONG(2), LONG(3)}, true},
        {&portable, 2, {LONG(1), LONG(2)}, true},
        {&portable, 3, {LONG(0), LONG(21), u"a", u"b", LONG(1), LONG(2), LONG(3), LONG(4)}, false},
        {&portable, 4, {LONG(1), LONG(2), LONG(3), LONG(4)}, false},
    };
    // The events go straight to dispatch(), so no control is needed. The second round repeats all
    // six with a handler that throws.
    for (const bool throws : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.id) + (throws ? " throwing" : ""));
            // `waits` keeps growing over the cases, so the difference is what one event added.
            const int before = host.waits;
            client.throwNext = throws;
            // The exception must not come out of dispatch(), or the test would end here. The depth
            // back at 0 afterwards shows that the wait is ended on the throwing path too.
            c.sink->dispatch(c.id, c.args);
            EXPECT_EQ(client.waitDepthSeen, c.waits ? 1 : 0);
            EXPECT_EQ(host.waits - before, c.waits ? 1 : 0);
            EXPECT_EQ(host.waitDepth, 0);
        }
    }
}

TEST_F(Client, AnEventFiredOnAnotherThreadRunsOnTheClientsThread) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    auto& portable = FakeDeskView::last->portable->events;
    std::thread worker([&] {
        portable.fire(3, LONG(0), LONG(20), u"C:\\a.mp3", u"E:\\a.mp3", LONG(1), LONG(2), LONG(3),
                      LONG(4));
    });
    // The join returns although this thread handles no messages, so firing from another thread
    // cannot be waiting for the handler. The arguments have to outlive the worker, since the
    // handler reads them only during the pumping below.
    worker.join();
    EXPECT_TRUE(client.events.empty());  // not yet: it waits for this thread's messages
    // The 10 seconds are only an upper limit; pumping stops as soon as the event has arrived.
    ASSERT_TRUE(pumpUntil(10000, [&] { return !client.events.empty(); }));
    EXPECT_EQ(client.events[0], "onTransferFileProgress 0 20 C:\\a.mp3 E:\\a.mp3 1 2 3 4");
    EXPECT_EQ(client.threads[0], GetCurrentThreadId());
    client.DestroyControl();
}

// The control fires on threads of its own (a listing's end relayed by the content utilities, a
// copy's report by the portable object), and its connection point calls each sink after letting go
// of its lock. A call held right there, the sink taken, goes on only once the client has let go of
// the control (the program's close): it reaches no handler, and no sink the client freed.
TEST_F(Client, AnEventUnderWayOnAnotherThreadWhenTheControlGoesReachesNothing) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    // The children stay while a call of theirs is under way, as the control's do.
    auto* utils = FakeDeskView::last->utils.get();
    auto* portable = FakeDeskView::last->portable.get();
    utils->AddRef();
    portable->AddRef();
    // The listing's end and its result, and a copy's report.
    struct Held {
        Held(talmo::com::ConnectionPoint& point, DISPID id) : point(point), id(id) {}
        // The gate is opened before the join, since a thread still held there would make the join
        // wait. Destroying a std::thread that is still joinable would end the whole program, so an
        // early return from an ASSERT needs this as well.
        ~Held() {
            gate.open();  // a failed step leaves no call held
            if (thread.joinable()) thread.join();
        }
        talmo::com::ConnectionPoint& point;
        DISPID id;
        talmo::testkit::Gate gate{std::chrono::seconds(90)};
        std::thread thread;
    };
    Held held[] = {{utils->events, 4}, {utils->events, 5}, {portable->events, 3}};
    // The thread keeps a reference to its array element, which stays in place until the test ends
    // and whose destructor joins the thread.
    for (Held& h : held) {
        h.thread = std::thread([&h] {
            // As the connection point fires: each sink taken with a reference, then called.
            h.point.forEach<IDispatch>([&h](IDispatch* sink) {
                h.gate.pass();
                DISPPARAMS none{nullptr, nullptr, 0, 0};
                sink->Invoke(h.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr);
            });
        });
        // All three calls must have taken their sink and be standing at the gate before the
        // control goes. If one were still on its way, it would find the sink already unadvised and
        // the test would prove nothing about it.
        ASSERT_TRUE(h.gate.waitHeld()) << "event " << h.id << " never reached the sink";
    }
    client.DestroyControl();
    for (Held& h : held) {
        h.gate.open();
        h.thread.join();
        // A gate that gave way by its own time limit could have let the call through before
        // DestroyControl. This confirms that the call went on because the test opened the gate
        // afterwards.
        EXPECT_FALSE(h.gate.timedOut());
    }
    // Whatever the calls posted has arrived by now.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    EXPECT_TRUE(client.events.empty()) << client.events.front();
    // The references are given back only now, because the threads were working on connection
    // points inside these two objects until they were joined.
    utils->Release();
    portable->Release();
    EXPECT_EQ(g_desk.live, 0);
}

// The control sends its statuses unsigned: a failure's code (the high bit set) reaches the
// handler with its bits, as a success's does, and the event is not dropped.
TEST_F(Client, ATransferReportWithAFailureStatusReachesTheClient) {
    CPortableEventSink portable(&client);
    for (const ULONG status : {0xCFF90030u, 0x80070070u, 0u}) {
        client.events.clear();
        // The status goes in as an unsigned value while the other numbers are LONG, which is the
        // mix that the sink has to convert.
        portable.dispatch(3, {status, LONG(9990), u"a", u"b", LONG(0), LONG(0), LONG(0), LONG(0)});
        ASSERT_EQ(client.events.size(), 1u) << status;
        // The bits stay and only the reading changes: 0x80070070 is 2147942512 unsigned and
        // arrives as -2147024784, and 0xCFF90030 arrives as -805765072. Zero stays 0.
        EXPECT_EQ(client.events[0], "onTransferFileProgress " +
                                        std::to_string(static_cast<LONG>(status)) +
                                        " 9990 a b 0 0 0 0");
    }
}

TEST_F(Client, OpenMusicDBWidensANarrowExternalSongID) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    // No path: 0, and the file stays as it was.
    const std::string before = sql(".dump");
    EXPECT_EQ(client.OpenMusicDB(), 0);
    g_desk.musicDBPath = u"";
    EXPECT_EQ(client.OpenMusicDB(), 0);
    EXPECT_EQ(sql(".dump"), before);

    // The catalogue's own schema with ExternalSongID at 20 characters.
    std::string schema = sql(".schema");
    // The schema may show the column name quoted or bare, so both spellings are tried. `at` is the
    // start of the name in either case.
    std::size_t at = schema.find("ExternalSongID\" TEXT(40)");
    if (at == std::string::npos) at = schema.find("ExternalSongID TEXT(40)");
    ASSERT_NE(at, std::string::npos) << schema;
    // The search starts at the column's name, so an earlier column of the same type is left alone.
    // The 8 is the length of "TEXT(40)", and the replacement is equally long.
    schema.replace(schema.find("TEXT(40)", at), 8, "TEXT(20)");
    std::string kept;
    std::istringstream lines(schema);
    // SQLite keeps sqlite_sequence for itself and refuses a CREATE TABLE with that name. The
    // schema output lists it, so the line is dropped before the script is replayed.
    for (std::string l; std::getline(lines, l);)
        if (l.find("sqlite_sequence") == std::string::npos) kept += l + "\n";
    // One row with a value in the narrow column, so that the test can see that widening keeps the
    // data and does not just build an empty table.
    kept +=
        "INSERT INTO Songs (SongID, ArtistID, AlbumID, GenreID, TitleID, FilePath, "
        "ExternalSongID, SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) "
        "VALUES (7, 0, 0, 0, 0, 'C:\\a.mp3', 'abc', 1, 0, 0, 0, 0);\n";
    dir.write("narrow.sql", kept);
    ASSERT_EQ(
        run("sqlite3 " + quote(dir.path("narrow.mdb")) + " < " + quote(dir.path("narrow.sql"))).out,
        "");
    g_desk.musicDBPath = u"F:\\narrow.mdb";
    EXPECT_NE(client.OpenMusicDB(), 0);
    // The client closes the database before the separate sqlite3 process reads what was changed.
    client.CloseMusicDB();
    const std::string widened =
        run("sqlite3 " + quote(dir.path("narrow.mdb")) + " '.schema Songs'").out;
    // If the quoted spelling is missing, the value is the position of the bare one; otherwise it
    // is 0. The comparison with npos thus fails only when neither spelling is there.
    EXPECT_NE(widened.find("ExternalSongID\" TEXT(40)") == std::string::npos
                  ? widened.find("ExternalSongID TEXT(40)")
                  : 0,
              std::string::npos)
        << widened;
    EXPECT_NE(
        run("sqlite3 " + quote(dir.path("narrow.mdb")) + " 'SELECT ExternalSongID FROM Songs'")
            .out.find("abc"),
        std::string::npos);

    // At 40 already: nothing changes.
    const std::string wide = run("sqlite3 " + quote(dir.path("narrow.mdb")) + " .dump").out;
    EXPECT_NE(client.OpenMusicDB(), 0);
    client.CloseMusicDB();
    EXPECT_EQ(run("sqlite3 " + quote(dir.path("narrow.mdb")) + " .dump").out, wide);
    client.DestroyControl();
}

TEST_F(Client, AnnounceCDsOnceOnlyWithoutAPlayer) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    // Without an engine nothing is announced, and nothing fails.
    g_desk.connected = 0;
    client.AnnounceCDsOnce();
    // The flag is set even though there was no engine to tell, so the attempt counts as made. The
    // test has to put it back to 0 before it tries with an engine.
    EXPECT_EQ(client.m_bCDsAnnounced, 1);
    client.m_bCDsAnnounced = 0;
    AnnouncingEngine engine;
    statusHost.engine = &engine;
    g_desk.connected = 1;
    client.AnnounceCDsOnce();
    EXPECT_EQ(engine.announced, 0);
    // With a player connected the call does nothing and leaves the flag at 0, so the announcement
    // is still to come once the player is gone.
    EXPECT_EQ(client.m_bCDsAnnounced, 0);
    g_desk.connected = 0;
    client.AnnounceCDsOnce();
    // The second call finds the flag set and announces nothing, which is why the count below is 1
    // and not 2.
    client.AnnounceCDsOnce();
    EXPECT_EQ(engine.announced, 1);
    EXPECT_EQ(client.m_bCDsAnnounced, 1);
    client.DestroyControl();
}

TEST_F(Client, StoppingAndCancellingMoveTheFlags) {
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    const struct {
        const char* what;
        int busy, transferring;
        HRESULT cancel;
        std::vector<std::string> calls;
        int busyAfter, transferringAfter, cancelAfter;
    } stops[] = {
        {"idle", 0, 0, S_OK, {}, 0, 0, 0},
        {"busy", 1, 0, S_OK, {"stopCrawlLocalDrive", "stopCrawlPortable"}, 0, 0, 0},
        {"sending", 0, 1, S_OK, {"transferCancel"}, 0, 0, 0},
        {"refused",
         1,
         1,
         E_FAIL,
         {"stopCrawlLocalDrive", "stopCrawlPortable", "transferCancel"},
         0,
         1,
         1},
    };
    // In the "refused" row the crawls are stopped and the busy flag falls to 0, but the failed
    // cancel leaves the transfer running with the cancel request noted. After a successful cancel
    // both transfer flags are 0.
    for (const auto& c : stops) {
        SCOPED_TRACE(c.what);
        g_desk.calls.clear();
        g_desk.cancelResult = c.cancel;
        client.m_bBusy = c.busy;
        client.m_bTransferring = c.transferring;
        client.m_bCancelRequested = 0;
        client.StopCrawlsAndTransfer();
        std::vector<std::string> seen;
        // Only stops and cancels are compared; other questions the client may put to the control
        // meanwhile do not disturb the result.
        for (const auto& call : g_desk.calls)
            if (call.rfind("stop", 0) == 0 || call == "transferCancel") seen.push_back(call);
        EXPECT_EQ(seen, c.calls);
        EXPECT_EQ(client.m_bBusy, c.busyAfter);
        EXPECT_EQ(client.m_bTransferring, c.transferringAfter);
        EXPECT_EQ(client.m_bCancelRequested, c.cancelAfter);
    }
    // Cancel() deals with the transfer flags in the same way and also reports the outcome: 1 when
    // the control accepted, 0 when it refused and the request stays noted.
    for (HRESULT cancel : {S_OK, E_FAIL}) {
        g_desk.cancelResult = cancel;
        client.m_bTransferring = 1;
        client.m_bCancelRequested = 0;
        EXPECT_EQ(client.Cancel(), cancel == S_OK ? 1 : 0);
        EXPECT_EQ(client.m_bTransferring, cancel == S_OK ? 0 : 1);
        EXPECT_EQ(client.m_bCancelRequested, cancel == S_OK ? 0 : 1);
    }
    // The last round was refused and left the flag at 1, so it is cleared for DestroyControl to
    // start from an idle client.
    client.m_bTransferring = 0;
    client.DestroyControl();
}

TEST_F(Client, IdTexts) {
    EXPECT_EQ(CDeviceClient::JoinSongIDs({5, 12}), u"5,12");
    EXPECT_EQ(CDeviceClient::JoinSongIDs({}), u"");
    // The order is by number and not by text, which would put 10 before 2. The shared 2 appears
    // once.
    EXPECT_EQ(CDeviceClient::UnionSongIDLists(u"7,2", u"2,10"), u"2,7,10");
    // The repeated 5 is dropped, and so is "x", which is no number, without failing the rest of
    // the list.
    EXPECT_EQ(CDeviceClient::SortUniqueSongIDs(u"5,3,5,x"), u"3,5");
    SongEntryList rows;
    for (std::int32_t value : {31, 7}) {
        rows.push_back(std::make_unique<CSongListEntry>());
        rows.back()->m_nValue = value;
    }
    // An empty row is skipped. The others keep the order of the list, 31 before 7, unlike in the
    // sorting functions above.
    rows.push_back(nullptr);
    EXPECT_EQ(CDeviceClient::JoinListEntrySongIDs(rows), u"31,7");

    // Two playlists sharing song 2: the song is listed twice.
    ASSERT_EQ(sql("INSERT INTO Titles (TitleID, Title) VALUES (1, 'T');"
                  "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath, "
                  "SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES "
                  "(1, 1, 0, 0, 0, 'F:\\a.mp3', 1, 0, 0, 0, 0), "
                  "(2, 1, 0, 0, 0, 'F:\\b.mp3', 1, 0, 0, 0, 0), "
                  "(3, 1, 0, 0, 0, 'F:\\c.mp3', 1, 0, 0, 0, 0);"
                  "INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum) "
                  "VALUES (4, 'A', 1), (6, 'B', 1);"
                  "INSERT INTO PlaylistItems (PlaylistItemID, PlaylistID, SongID, SongOrder) "
                  "VALUES (1, 4, 2, 0), (2, 4, 1, 1), (3, 6, 3, 0), (4, 6, 2, 1);"),
              "");
    // The rows are written before the client opens the library, so its load finds them.
    g_desk.musicDBPath = u"F:\\library.mdb";
    FakeDeskViewRegistration fake;
    ASSERT_EQ(client.CreateControl(), S_OK);
    ASSERT_NE(client.OpenMusicDB(), 0);
    client.NotifyUILoaded();
    // Opening does not mean that the content is loaded. The playlists are asked for only when no
    // load is pending any more, and that takes handling messages.
    ASSERT_TRUE(shelltest::pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }));
    // Playlist 4 holds songs 2 and 1, playlist 6 holds 3 and 2. Together they give 1,2,2,3:
    // sorted, but with the repeat kept, unlike UnionSongIDLists.
    EXPECT_EQ(client.GetPlaylistsSongIDs({4, 6}), u"1,2,2,3");
    client.DestroyControl();
}

// Adds two songs with real files and a live fake control. The sizes of 1000 and 3000 bytes and the
// artist ".." are what the queueing test counts on.
class Transfer : public Client {
  protected:
    void SetUp() override {
        Client::SetUp();
        dir.write("music/a.mp3", std::string(1000, 'a'));
        dir.write("music/b.mp3", std::string(3000, 'b'));
        addSong(3, "music/a.mp3", u"Abba");
        addSong(5, "music/b.mp3", u"..");
        registration = std::make_unique<FakeDeskViewRegistration>();
        ASSERT_EQ(client.CreateControl(), S_OK);
    }
    void TearDown() override {
        // A test may end with a transfer started, so the flag is cleared first. Then the control
        // goes while its class is still registered, and the registration after it.
        client.m_bTransferring = 0;
        client.DestroyControl();
        registration.reset();
        Client::TearDown();
    }
    std::unique_ptr<FakeDeskViewRegistration> registration;
};

TEST_F(Transfer, QueuesEachSongOnceInOrderAndStarts) {
    std::vector<int> preparing;
    // Looks at the flag from inside the control's call, the moment that matters. Two entries of 1
    // mean two files added, both during preparation.
    g_desk.onAddFile = [&] { preparing.push_back(client.m_bPreparingTransfer); };
    g_desk.calls.clear();
    // The text "5,3,5" becomes songs 3 and 5: sorted, with the repeat dropped. That is why the
    // first add below is a.mp3.
    const HRESULT hr = client.transPortableFromPC(u"5,3,5", 1, 4, 1, 2);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(preparing, (std::vector<int>{1, 1}));
    EXPECT_EQ(client.m_bPreparingTransfer, 0);
    const std::vector<std::string> adds = calls("transferAddFile");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0], "transferAddFile " + n(shelltest::win(dir.path("music/a.mp3"))) +
                           " 1 E:\\Media\\Music\\Abba\\a.mp3 4 1000 1");
    // ".." cannot lead out of the music folder: it becomes string 684's folder name.
    EXPECT_EQ(adds[1].find("E:\\Media\\Music\\..\\"), std::string::npos) << adds[1];
    EXPECT_NE(adds[1].find(" E:\\Media\\Music\\"), std::string::npos) << adds[1];
    EXPECT_EQ(calls("transferStart").size(), 1u);
    EXPECT_EQ(client.m_bTransferring, 1);
    EXPECT_EQ(client.m_nTransferKind, 2);
    EXPECT_EQ(client.m_nQueuedBytes, 4000u);
    EXPECT_EQ(RecordedStatus::live, 0);  // the busy status ended

    // Kind 11 records: the path and the percent, at the record's offsets.
    ASSERT_EQ(RecordedStatus::records.size(), 2u);
    const auto& r = RecordedStatus::records[0];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    // Puts a number together from four bytes, lowest first, so the check depends on the layout of
    // the record and not on the names of its fields.
    auto word = [&](std::size_t at) {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24;
    };
    EXPECT_EQ(word(0), 11);
    // The percent counts songs, not bytes: one of two is 50, although a.mp3 has just 1000 of the
    // 4000 bytes.
    EXPECT_EQ(word(2092), 50);
    // The records lie next to each other in the vector, so adding the size of one record to the
    // offset reads the same field of the second.
    EXPECT_EQ(word(2092 + sizeof(DEVICE_PROGRESS_DATA) * 1), 100);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 12)),
              shelltest::win(dir.path("music/a.mp3")));
    EXPECT_EQ(word(1052), 0);
}

// The bytes of a queue are counted in 64 bits: songs of several GiB together pass 4 GiB without
// wrapping, while each file's size handed to the queue stays within its signed 32-bit field. The
// large files are sparse, so they take no room on the disk.
TEST_F(Transfer, TheQueuedBytesPassFourGiBWithoutWrapping) {
    constexpr std::uint64_t GiB = 1ull << 30;
    const struct {
        const char* what;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {"two songs together over 4 GiB", {3 * GiB + 5, 2 * GiB + 7}},
        {"one song of exactly 4 GiB", {4 * GiB}},
        {"one song just over 4 GiB, one small", {4 * GiB + 1, 1000}},
        {"three songs near the signed limit", {0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull}},
    };
    // The IDs go on across the cases and also name the files, so no case meets a song or file of
    // an earlier one, or the fixture's songs 3 and 5.
    std::int32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string ids;
        std::uint64_t total = 0;
        std::vector<std::string> expectedSizes;
        for (std::uint64_t size : c.sizes) {
            const std::string file = "music/big" + std::to_string(id) + ".mp3";
            dir.write(file, "");
            // Growing an empty file sets its length without writing the bytes, so the sizes are
            // real to whoever asks the file system.
            fs::resize_file(dir.path(file), size);
            addSong(id, file, u"Big");
            if (!ids.empty()) ids += u',';
            ids += u(std::to_string(id));
            total += size;
            // The first case hands over 2147483647 for both songs, while the total is 5368709132
            // bytes; in 32 bits that would have become 1073741836. In the last case 0x7FFFFFFF
            // passes as it is and the two larger sizes are cut to it.
            expectedSizes.push_back(std::to_string(std::min<std::uint64_t>(size, 0x7FFFFFFF)));
            ++id;
        }
        g_desk.calls.clear();
        // The case before ended with a started transfer, so the flag is put back for the next one.
        client.m_bTransferring = 0;
        ASSERT_EQ(client.transPortableFromPC(ids, 1, 4, 1, 0), S_OK);
        EXPECT_EQ(client.m_nQueuedBytes, total);
        const std::vector<std::string> adds = calls("transferAddFile");
        ASSERT_EQ(adds.size(), c.sizes.size());
        // The IDs were given in rising order, so add i belongs to size i. The equal counts
        // asserted above keep both indexes in range.
        for (std::size_t i = 0; i < adds.size(); ++i)
            EXPECT_NE(adds[i].find(" 4 " + expectedSizes[i] + " 1"), std::string::npos) << adds[i];
    }
}

TEST_F(Transfer, ReplacePendingOnlyForAPartnerInAnotherFolder) {
    const struct {
        const char* what;
        std::u16string partnerPath;
        int pending;
    } cases[] = {
        {"same path, other case", u"e:\\MEDIA\\music\\abba\\A.MP3", 0},
        {"other folder", u"E:\\Media\\Music\\Other\\a.mp3", 1},
    };
    // Song 3 goes to E:\Media\Music\Abba\a.mp3. A partner at that path in other letters counts as
    // the same file, so nothing is left to replace; a partner in the folder Other is a second copy
    // and sets the mark.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto partner = std::make_unique<CSongItem>();
        partner->m_nSongID = 30;
        partner->m_nSourceType = 4;
        partner->m_strPath = c.partnerPath;
        // The second round adds ID 30 again, which updates the partner with the new path.
        client.Songs().AddOrUpdateSong(std::move(partner));
        client.Songs().GetSongItemByID(3)->m_nMatchedSongID = 30;
        // The mark is kept on the transfer list's item, so the song has to be on that list before
        // the transfer is prepared for GetTransferItem to find it.
        client.Songs().SetTransferList(u"3");
        client.m_bTransferring = 0;
        EXPECT_EQ(client.transPortableFromPC(u"3", 1, 4, 1, 0), S_OK);
        EXPECT_EQ(client.Songs().GetTransferItem(3)->m_nReplacePending, c.pending);
    }
}

TEST_F(Transfer, NothingQueuedOrAFailingStart) {
    // Every song refused by the control: nothing was sent, and the caller is told so.
    g_desk.addFileResult = E_FAIL;
    EXPECT_EQ(client.transPortableFromPC(u"3,5", 1, 4, 1, 0), E_FAIL);
    EXPECT_TRUE(calls("transferStart").empty());
    EXPECT_EQ(client.m_bTransferring, 0);

    g_desk.addFileResult = S_OK;
    g_desk.startResult = E_ACCESSDENIED;
    // The queueing works here and the start is refused. The control's own code comes back to the
    // caller, and the transfer does not count as running.
    EXPECT_EQ(client.transPortableFromPC(u"3", 1, 4, 1, 0), E_ACCESSDENIED);
    EXPECT_EQ(client.m_bTransferring, 0);
    client.Songs().SetTransferList(u"3");
    // This entry takes its songs from the transfer list and reports the same failure as 0. The
    // preparing flag has to fall on this path too.
    EXPECT_EQ(client.TransferQueuedSongs(), 0);
    EXPECT_EQ(client.m_bPreparingTransfer, 0);

    // Without the player's music folder there is no target path, so the transfer fails with the
    // code of that question.
    g_desk.rootResult = E_FAIL;
    EXPECT_EQ(client.transPortableFromPC(u"3", 1, 4, 1, 0), E_FAIL);
}

TEST_F(Transfer, MusicFreeSpaceKeepsTheReserve) {
    EXPECT_EQ(CDeviceClient::FreeSpaceReserveKB(40000), 4574u);
    options.m_nMaxDBRecords = 40000;
    // A value that no case would compute, so finding it again shows that the shortfall was not
    // written.
    constexpr DWORD kUntouched = 0xABCD;
    enum class Query { answers, fails, throws };
    const struct {
        LONG freeKB;
        DWORD sendKB, playerKB;
        int answer;
        DWORD shortKB;
        Query query = Query::answers;
    } cases[] = {
        {4574, 100, 200, 1, kUntouched},  // less to send than on the player: the reserve alone
        {4573, 100, 200, 0, 1},
        {5000, 1000, 0, 0, 574},  // reserve + need - free
        {10000, 1000, 400, 1, kUntouched},
        // A COM error answers 0 and leaves the shortfall alone, even with room to spare.
        {10000, 100, 200, 0, kUntouched, Query::fails},
        {0, 1000, 0, 0, kUntouched, Query::fails},
        {10000, 100, 200, 0, kUntouched, Query::throws},
    };
    // The need is what is sent beyond what the player already holds, never below 0. With 5000
    // free, 4574 + 1000 - 5000 leaves 574 short. With 10000 free, 4574 + 600 = 5174 fits. Sending
    // 100 against 200 needs the reserve alone, so 4573 is 1 short.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freeKB << " " << static_cast<int>(c.query));
        g_desk.freeKB = c.freeKB;
        g_desk.freeResult = c.query == Query::fails ? E_UNEXPECTED : S_OK;
        // The script stays set between rounds, so the throwing callback is removed before the next
        // case decides anew.
        g_desk.onFreeSpace = nullptr;
        if (c.query == Query::throws)
            g_desk.onFreeSpace = [] { throw std::runtime_error("control gone"); };
        DWORD shortKB = kUntouched;
        // The exception thrown in the control's call is caught on the way and gives the same
        // answer as a failed query.
        EXPECT_EQ(client.GetMusicFreeSpace(c.sendKB, c.playerKB, shortKB), c.answer);
        EXPECT_EQ(shortKB, c.shortKB);
    }
    g_desk.freeResult = S_OK;
    g_desk.onFreeSpace = nullptr;
    EXPECT_EQ(calls("transferGetDiskFreeSpace").back(),
              "transferGetDiskFreeSpace E:\\Media\\Music 4");
    g_desk.rootResult = E_FAIL;
    DWORD shortKB = 0;
    // The request is far beyond any free space set above, yet the answer is 1: without a folder to
    // ask about, the check does not block the transfer. A failed space query, in contrast, answers
    // 0.
    EXPECT_EQ(client.GetMusicFreeSpace(1000000, 0, shortKB), 1);  // unreadable root: tried
}

TEST_F(Client, ASecondBusyStatusKeepsTheDialogShown) {
    EXPECT_EQ(client.ShowBusyStatus(1, 0), 0);  // the crawl progress dialog
    const HWND first = client.m_hStatusDlg;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(client.ShowBusyStatus(1, 1), 1);  // already shown: the second dialog is not made
    EXPECT_EQ(client.m_hStatusDlg, first);
    EXPECT_EQ(RecordedStatus::choices, std::vector<int>{0});
    EXPECT_EQ(RecordedStatus::live, 1);
    DEVICE_PROGRESS_DATA record{};
    record.m_nKind = 4;
    // The record is in the list directly afterwards, with no messages handled in between, so the
    // call returns only when the dialog has taken it.
    client.SendProgressToStatusDlg(&record);
    ASSERT_EQ(RecordedStatus::records.size(), 1u);  // reaches the dialog shown first
    EXPECT_EQ(RecordedStatus::records[0].m_nKind, 4u);

    // One call ends the status although it was asked for twice: the requests are not counted.
    client.HideBusyStatus();
    EXPECT_EQ(RecordedStatus::live, 0);
    EXPECT_EQ(client.m_hStatusDlg, nullptr);
    EXPECT_EQ(client.ShowBusyStatus(1, 1), 0);  // after the end the choice counts again
    EXPECT_EQ(RecordedStatus::choices, (std::vector<int>{0, 1}));
    client.HideBusyStatus();
}

TEST_F(Transfer, CrawlsAndTheDelayedCrawl) {
    // No player: nothing asked, a pending timer killed.
    EXPECT_EQ(client.StartPortableCrawlTimer(60000, 0), 1);
    g_desk.calls.clear();
    // The timer was set to 60 seconds, so it cannot have run out during the test. That it is no
    // longer set is the work of this call.
    EXPECT_EQ(client.CrawlPortable(0), 0);
    EXPECT_EQ(client.IsPortableCrawlTimerSet(), 0);
    EXPECT_TRUE(calls("crawlPortable").empty());

    // A second start keeps the first timer, whose crawl runs here about 500 ms later.
    g_desk.connected = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.StartPortableCrawlTimer(500, 0), 1);
    // The answer is 1 here too, but the 5 ms are not taken over. Had they replaced the first
    // delay, the crawl would come long before the 450 ms checked below, which leave some room
    // under 500 for the timer's precision.
    EXPECT_EQ(client.StartPortableCrawlTimer(5, 0), 1);
    ASSERT_TRUE(pumpUntil(20000, [] { return !calls("crawlPortable").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    const auto at = std::find(g_desk.calls.begin(), g_desk.calls.end(), "crawlPortable  ");
    ASSERT_NE(at, g_desk.calls.end());
    // The fake notes a thread for each call at the same index, so the position in the calls finds
    // the thread. The timer's crawl has to run on the client's own.
    EXPECT_EQ(g_desk.threads[static_cast<std::size_t>(at - g_desk.calls.begin())],
              GetCurrentThreadId());
    EXPECT_EQ(client.m_bBusy, 1);
    ASSERT_FALSE(RecordedStatus::records.empty());
    EXPECT_EQ(RecordedStatus::records.back().m_nKind, 4u);
    EXPECT_EQ(RecordedStatus::records.back().m_nPhase, 3u);
    client.HideBusyStatus();

    // A refused local crawl is a failure.
    EXPECT_EQ(client.CrawlLocalDrive(u"C:\\Music"), 1);
    // The control's refusal becomes a 0 in both crawls. The data CD is still asked for, with the
    // letter D turned into the root path D:\.
    g_desk.crawlResult = E_FAIL;
    EXPECT_EQ(client.CrawlLocalDrive(u"C:\\Music"), 0);
    EXPECT_EQ(client.CrawlDataCD(u'D'), 0);
    EXPECT_EQ(calls("crawlDataCD").back(), "crawlDataCD D:\\  1");
}

TEST_F(Transfer, RemovalsShowTheStatusOnlyWhenASongWasQueued) {
    g_desk.deletionResult = E_FAIL;
    // The control refuses both songs. With nothing in the deletion queue, the queue is not run and
    // no status dialog is left standing with no end to wait for.
    EXPECT_EQ(client.removeMusicItemsEx(u"3,5", 1), E_FAIL);
    EXPECT_TRUE(calls("removeMediaItemsFromQ").empty());
    EXPECT_TRUE(RecordedStatus::records.empty());
    EXPECT_EQ(client.m_bStatusShown, 0);

    g_desk.deletionResult = S_OK;
    // The "x" is dropped and the two real IDs are queued, so the result is still S_OK.
    EXPECT_EQ(client.removeMusicItemsEx(u"3,x,5", 1), S_OK);
    // The log was not cleared in between: the first two entries are the refused attempts from
    // above, the last two the accepted ones.
    EXPECT_EQ(calls("addMediaItemForDeletion"),
              (std::vector<std::string>{
                  "addMediaItemForDeletion 3 1 0", "addMediaItemForDeletion 5 1 0",
                  "addMediaItemForDeletion 3 1 0", "addMediaItemForDeletion 5 1 0"}));
    EXPECT_EQ(calls("removeMediaItemsFromQ").size(), 1u);
    EXPECT_EQ(RecordedStatus::choices, std::vector<int>{1});
    ASSERT_EQ(RecordedStatus::records.size(), 1u);
    EXPECT_EQ(RecordedStatus::records[0].m_nKind, 5u);
    EXPECT_EQ(RecordedStatus::records[0].m_nValue, 0u);
    client.HideBusyStatus();
    // This entry passes the ID text to the control in one call, without the deletion queue.
    EXPECT_EQ(client.RemoveMusicItems(u"7", 0), S_OK);
    EXPECT_EQ(calls("removeMusicItems").back(), "removeMusicItems 7 0");
}

}  // namespace
