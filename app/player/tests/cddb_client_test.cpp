// The CD database client in the playback engine, against the identification service module and
// a scripted server on 127.0.0.1, with a disc image as drive E: start-up, look-ups and their
// results at a recording window, choosing and applying matches, the match dialog, a finished
// look-up's texts reaching the songs through the player window, and the CD information sheet
// opened through the engine.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <thread>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "cddb_client.h"
#include "cddb_fixture.h"
#include "cddb_match_dlg.h"
#include "common/edit_ex.h"
#include "disc_info_sheet.h"
#include "utils.h"
#include "win/audio_output.h"
#include "win/window.h"
#ifdef CDDB_TESTS_WITH_PLAYER_WINDOW
#include "catalogue_library.h"
#include "fake_songs.h"
#include "music_db.h"
#include "player_commands.h"
#include "player_wnd.h"
#include "support.h"
#endif

using namespace cddbtest;

namespace {

// ---- the program around the engine -----------------------------------------------------------

struct Host : IEngineHost {
    OPTION_INFO options;
    std::u16string id, tag;
    // A made-up value that belongs to no window. It differs from the player window's handle, so
    // the proxy's "owner" entries show which of the two the client passed on.
    HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7701));
    OPTION_INFO& Options() override { return options; }
    IEnginePlaylist* Playlist() override { return nullptr; }
    // 1 is IDOK, so a question put through the host counts as answered and no test waits for a
    // click.
    int MessageBox(UINT, UINT) override { return 1; }
    int MessageText(const std::u16string&, UINT) override { return 1; }
    std::u16string String(UINT id) override { return LoadResString(id); }
    void SetWaitCursor(bool) override {}
    void PostToPlayer(UINT, WPARAM, LPARAM) override {}
    void ShowPosition(std::int64_t) override {}
    void RefreshPlayer() override {}
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t) override { return -1; }
    CMusicDB* MusicDB() override { return nullptr; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 0; }
    std::u16string TagValue(const char16_t* list, const std::u16string& key) override {
        return CAppState::GetTagValue(list, key);
    }
    HRESULT CDArrived(char16_t) override { return S_OK; }
    HRESULT CDRemoved(char16_t) override { return S_OK; }
    void RemoveDriveSongs(char16_t) override {}
    HWND OwnerWindow() override { return owner; }
    // Answers the two settings the client's initialise call takes. While `id` and `tag` are empty
    // the client falls back on built-in values, which the end of the start-up test checks.
    std::u16string SettingText(const std::u16string& name) override {
        return name == u"cddbclientid" ? id : name == u"cddbclienttag" ? tag : std::u16string();
    }
    std::unique_ptr<talmo::audio::Output> OpenOutput(int&) override {
        return talmo::audio::openNullOutput({false, ""});
    }
};

// The messages the player window's handle received.
struct Received {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
// The window procedure is a plain function with no route to the fixture, so the list is a static
// shared by all tests. Returning it by reference lets SetUp and the tests empty it in place, and
// counts are right only if it is cleared before a look-up starts.
std::vector<Received>& received() {
    static std::vector<Received> r;
    return r;
}
// Keeps look-up results alone, so other traffic to the window cannot disturb the counts. wParam is
// a kCddbResult value and lParam the drive letter. It runs when the test's thread pumps its
// messages, so the list needs no lock.
LRESULT CALLBACK recordingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == UWM_CDDB_RESULT) received().push_back({msg, wParam, lParam});
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// The player window: only its handle matters here.
class PlayerWindow : public IPlayerWindow {
  public:
    // Each test makes its own window, so the class is registered again and again. The result is
    // not checked: a repeated registration fails, but the class from the first one stays usable
    // for CreateWindowW. HWND_MESSAGE makes a message-only window, which can receive posted
    // results without appearing on screen.
    PlayerWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &recordingProc;
        wc.lpszClassName = u"CddbTestPlayer";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"CddbTestPlayer", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
    }
    ~PlayerWindow() override { DestroyWindow(hwnd); }
    HWND GetSafeHwnd() override { return hwnd; }
    BOOL Create(HWND) override { return TRUE; }
    void Destroy() override {}
    void Show(bool) override {}
    bool IsVisible() override { return false; }
    void Enable(bool) override {}
    bool IsEnabled() override { return true; }
    void Repaint() override {}
    void GetWindowRect(RECT&) override {}
    void Raise() override {}
    void SetStayOnTop(bool) override {}
    void FinishStartup() override {}
    BOOL LoadSkin(const std::u16string&, BOOL) override { return TRUE; }
    void StopButtonStateTimer() override {}
    void StopDisplayTimer() override {}
    int AddFileToPlaylist(const std::u16string&) override { return -1; }
    void AddTrackToPlaylist(int, int, int, BOOL) override {}
    int GetPlaylistCount() override { return 0; }
    CPlaylistCtrl* GetPlaylistCtrl() override { return nullptr; }
    void InvalidateStateArea() override {}
    void ResetTitleScroll() override {}
    void ApplyPlaylistFont() override {}
    void ShowMediaLibrary(int) override {}
    bool IsHoverTracking() override { return false; }
    void OnHookMouseMove(int, int) override {}
    HWND hwnd = nullptr;
};

// Writes the handle as a decimal number, the form in which the proxy logs its "owner" calls.
std::string handleText(HWND h) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

// Runs `act` on the modal window once it shows (the caller then enters the modal loop).
void whenModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            // Stopped before `act` runs, because `act` may click or close something that processes
            // events, and a second tick would then act twice. deleteLater is used because the
            // timer is still inside its own signal here.
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start(10);
}

// ---- fixture -----------------------------------------------------------------------------------

class Cddb : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        received().clear();
        // Three tracks, to agree with the three-track releases most tests answer with.
        makeDrives(3);
    }
    void TearDown() override {
        // The engine goes before the base fixture takes down the service it talks to. A test may
        // already have called Release without resetting the pointer, so Release has to bear a
        // second call; a test that reset the pointer is covered by the null check.
        if (engine) engine->Release();
        engine.reset();
        ServiceFixture::TearDown();
    }

    // The engine started with the player window; the client's control is the proxy.
    void start() {
        engine = std::make_unique<CAudioEngine>(host);
        // Has to be set before Init, which makes the client and through it the control. Each start
        // gets a new proxy around a real control, and `prepare` runs before the client sees it, so
        // a test can plant option values or failures that the very first calls meet.
        engine->m_makeCddbControl = [this](IIdentifyControl** out) {
            auto* p = new ProxyControl(makeReal());
            prepare(*p);
            proxy = p;
            keep = p;  // the test's own reference: the proxy outlives the client
            *out = p;
            return S_OK;
        };
        ASSERT_TRUE(engine->Init(&player));
        ASSERT_NE(engine->m_pCddbClient, nullptr);
        // A borrowed pointer: the engine owns the client, and it dangles once Release or
        // ReleaseCddbClient has run. The assertions above leave only this helper when they fail,
        // not the test that called it.
        client = engine->m_pCddbClient.get();
    }
    CCDDriveInfo& record(char16_t letter = u'E') {
        CCDDriveInfo* r = engine->GetCDDriveByLetter(letter);
        EXPECT_NE(r, nullptr);
        return *r;
    }
    // Waits for the look-ups' results; answers those received.
    std::vector<Received> results(std::size_t count = 1, int seconds = 20) {
        // Pumps until `count` results have arrived or the time is up. It then waits for the
        // look-ups to end and pumps once more, so a message posted late, or one too many, is also
        // in the answer. That is why callers compare the size exactly: asking for one and getting
        // two fails the test.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (received().size() < count && std::chrono::steady_clock::now() < end) {
            PumpWaitingMessages(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        client->WaitForLookups();
        PumpWaitingMessages(0);
        return received();
    }
    // A look-up of E answered with these releases, to its end.
    void lookUp(const std::vector<ReleaseSpec>& releases) {
        answer(releases);
        // results() counts everything in the list, so a message left from an earlier look-up would
        // end the wait before this one had reported.
        received().clear();
        ASSERT_EQ(client->StartLookup(u'E'), 1);
        ASSERT_EQ(results().size(), 1u);
    }

    // Runs on each new proxy inside start(), so a test has to assign it before calling start().
    std::function<void(ProxyControl&)> prepare = [](ProxyControl&) {};
    Host host;
    // Declared before the engine and therefore destroyed after it: the window a client reports to
    // still exists while the engine goes down.
    PlayerWindow player;
    std::unique_ptr<CAudioEngine> engine;
    CCddbClient* client = nullptr;
    ProxyControl* proxy = nullptr;
    ComPtr<IIdentifyControl> keep;
};

// ---- start-up -----------------------------------------------------------------------------------

TEST_F(Cddb, StartUpSetsTheOptionsTheLanguageAndTheOwner) {
    // Pairs the program's language setting with the identifier the service must be given. The
    // capital ENG gives the English identifier, and so do an empty setting and a language without
    // an entry of its own, such as ita.
    const struct {
        const char16_t* language;
        const char16_t* id;
    } rows[] = {{u"kor", u"48"}, {u"ENG", u"1"},  {u"jpn", u"44"}, {u"fre", u"26"}, {u"ger", u"30"},
                {u"chs", u"13"}, {u"cht", u"55"}, {u"", u"1"},     {u"ita", u"1"}};
    const std::u16string folderText = GetProgramFolder() + u"\\";
    host.id = u"7654321";
    host.tag = u"ABCDEF";
    for (const auto& row : rows) {
        setSetting(u"language", row.language);
        // Values the start must change.
        prepare = [](ProxyControl& p) {
            ComPtr<IIdentifyOptions> o;
            // Goes to the real control behind the proxy, so this preparation does not show up in
            // the logged calls and "initialize" stays the first entry.
            p.real()->GetOptions(o.put());
            o->put_Folder(Bstr(u"C:\\Elsewhere\\"));
            o->put_ValueB(5);
        };
        start();
        ComPtr<IIdentifyOptions> options;
        ASSERT_EQ(proxy->real()->GetOptions(options.put()), S_OK);
        Bstr language, folderValue;
        // Both start at values other than the expected 0x7000 and 0, so a getter that fails and
        // leaves them alone cannot pass for a right answer.
        LONG a = 0, b = -1;
        options->get_LanguageId(language.put());
        options->get_Folder(folderValue.put());
        options->get_ValueA(&a);
        options->get_ValueB(&b);
        EXPECT_EQ(language.str(), row.id) << talmo::toUtf8(row.language);
        EXPECT_EQ(folderValue.str(), folderText);
        EXPECT_EQ(a, 0x7000);
        EXPECT_EQ(b, 0);
        const std::vector<std::string> calls = proxy->calls();
        // Ends the test before the indexing below could read past a short list. The order matters
        // too: initialise, then the options, then the owner window.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], "initialize 7654321 ABCDEF 2 []")
            << "identifier and tag of the settings";
        EXPECT_EQ(calls[1], "options");
        EXPECT_EQ(calls[2], "owner " + handleText(player.hwnd));
        // The language is read at start-up, so each row needs an engine of its own.
        engine->Release();
        engine.reset();
    }

    // The settings' defaults, and a folder that differs only in case stays as it is.
    host.id.clear();
    host.tag.clear();
    std::u16string upper = folderText;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    // Plants the program folder in capitals. If the client compared exactly it would write its own
    // spelling back and the check below would read that one; reading the capitals again shows that
    // the comparison ignores case.
    prepare = [upper](ProxyControl& p) {
        ComPtr<IIdentifyOptions> o;
        p.real()->GetOptions(o.put());
        o->put_Folder(Bstr(upper));
    };
    start();
    ComPtr<IIdentifyOptions> options;
    proxy->real()->GetOptions(options.put());
    Bstr folderValue;
    options->get_Folder(folderValue.put());
    EXPECT_EQ(folderValue.str(), upper);
    EXPECT_EQ(proxy->calls()[0], "initialize 2718305 5E2A7D19C04B8F36A1E95D27B3C8046F 2 []");
}

TEST_F(Cddb, AFailingInitialiseKeepsTheControlAnOptionsErrorReleasesIt) {
    // The numbers in `failing` pick the proxy calls that return an error; 9 is the initialise
    // call. The client survives this one with its control, but skips the options, so ValueA keeps
    // its 0.
    prepare = [](ProxyControl& p) { p.failing = {9}; };
    start();
    EXPECT_NE(client->m_pControl, nullptr);
    ComPtr<IIdentifyOptions> options;
    proxy->real()->GetOptions(options.put());
    LONG a = -1;
    options->get_ValueA(&a);
    EXPECT_EQ(a, 0) << "the start ended at the failing initialise";
    engine->Release();

    // An error at one of these places makes the client drop its control altogether. GetControl
    // then answers null, StartLookup answers 0, and a search asked of the engine must pass without
    // effect.
    for (int place : {12, 13, 19}) {
        prepare = [place](ProxyControl& p) { p.failing = {place}; };
        start();
        EXPECT_EQ(client->m_pControl, nullptr) << place;
        EXPECT_EQ(client->GetControl(), nullptr) << place;
        EXPECT_EQ(client->StartLookup(u'E'), 0) << place;
        engine->StartCDDBSearch(u"E");
        engine->Release();
    }
    PumpWaitingMessages(0);
    // The list is not cleared between the rounds, so this one check covers all three of them.
    EXPECT_TRUE(received().empty());
}

TEST_F(Cddb, GetControlAsksReadinessTwiceAndStillAnswersAfterAnError) {
    start();
    proxy->clearCalls();
    // A control that is ready is asked once, with 0. Without a server address the first answer is
    // no and a second question follows with 1. In both cases, and after an error as well, the
    // caller still gets the control, so a non-null answer does not mean the service is ready.
    ComPtr<IIdentifyControl> control = client->GetControl();
    EXPECT_EQ(control.get(), static_cast<IIdentifyControl*>(proxy));
    EXPECT_EQ(proxy->calls(), std::vector<std::string>{"ready 0"}) << "ready at once";

    setSetting(u"IdentifyServer", u"");
    proxy->real()->Initialize(nullptr, nullptr, nullptr, nullptr);  // reads the address again
    proxy->clearCalls();
    EXPECT_NE(client->GetControl(), nullptr);
    EXPECT_EQ(proxy->calls(), (std::vector<std::string>{"ready 0", "ready 1"}));

    proxy->failing = {8};
    EXPECT_EQ(client->GetControl().get(), static_cast<IIdentifyControl*>(proxy));

    // The client closes the service when it goes, even when the closing fails.
    proxy->failing = {20};
    engine->Release();
    // The test's own reference keeps the proxy alive after the client has gone, which is what lets
    // the next line read its last call.
    EXPECT_EQ(engine->m_pCddbClient, nullptr);
    EXPECT_EQ(proxy->calls().back(), "close");
}

// ---- look-ups -----------------------------------------------------------------------------------

TEST_F(Cddb, LookUpResultsReachThePlayerWindow) {
    start();
    // One release and several both report kCddbResultDone. Only the record tells them apart:
    // kLookupOne comes with m_pDisc set, kLookupSeveral with m_pDiscs set and m_pDisc null.
    struct Case {
        const char* what;
        std::vector<ReleaseSpec> releases;
        int status;
        WPARAM result;
        int state;
    } cases[] = {
        {"one release", {release("rel-1", "One", 3)}, 200, kCddbResultDone, kLookupOne},
        {"several",
         {release("rel-1", "One", 3), release("rel-2", "Two", 3)},
         200,
         kCddbResultDone,
         kLookupSeveral},
        {"not found", {}, 404, kCddbResultNoMatch, kLookupNoMatch},
    };
    for (const Case& c : cases) {
        answer(c.releases, c.status);
        received().clear();
        ASSERT_EQ(client->StartLookup(u'E'), 1) << c.what;
        const std::vector<Received> r = results();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].wParam, c.result) << c.what;
        EXPECT_EQ(r[0].lParam, 'E') << c.what;
        EXPECT_EQ(record().m_nLookupState, c.state) << c.what;
        EXPECT_EQ(record().m_bstrToc, tocText) << c.what;
        EXPECT_EQ(record().m_pDisc != nullptr, c.state == kLookupOne) << c.what;
        if (c.state == kLookupSeveral) {
            EXPECT_NE(record().m_pDiscs, nullptr) << c.what;
        }
    }
    // rfind with position 0 tests for a prefix: the last request, made by the "not found" case,
    // has to begin with the path of this disc's identifier.
    EXPECT_EQ(server->requests().back().rfind("/ws/2/discid/" + discId, 0), 0u);

    // A drive MCI cannot open.
    received().clear();
    // StartLookup answers 1 even here. The drive is opened during the look-up itself, so the
    // failure arrives as a message and not as a return value.
    ASSERT_EQ(client->StartLookup(u'G'), 1);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(received()[0].wParam, kCddbResultNoDrive);
    EXPECT_EQ(received()[0].lParam, 'G');
    // A reply that cannot be read, then a server that is gone: the service failed.
    server->setRoutes({{"/ws/2/discid/", "\x01\xff<<garbage&&"}});
    received().clear();
    ASSERT_EQ(client->StartLookup(u'E'), 1);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(received()[0].wParam, kCddbResultError);
    server->stop();
    received().clear();
    ASSERT_EQ(client->StartLookup(u'E'), 1);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(received()[0].wParam, kCddbResultError);
    EXPECT_EQ(received()[0].lParam, 'E');
}

TEST_F(Cddb, AServiceThatIsNotReadyGivesMessage573AndNoLookUp) {
    // Emptied before start(), so the client meets a service without an address from the beginning.
    setSetting(u"IdentifyServer", u"");
    start();
    proxy->clearCalls();
    EXPECT_EQ(client->StartLookup(u'E'), 0);
    EXPECT_NE(trace().find("AppMessageBox: " + talmo::toUtf8(LoadResString(573))),
              std::string::npos)
        << trace();
    // The whole list is compared, which proves that no "lookup" was made. The owner is the host's
    // window here, not the player's as at start-up.
    EXPECT_EQ(proxy->calls(),
              (std::vector<std::string>{"ready 0", "owner " + handleText(host.owner)}));
    PumpWaitingMessages(0);
    EXPECT_TRUE(received().empty());
}

TEST_F(Cddb, ASecondLookUpOfADriveWhileOneRunsStartsNothing) {
    start();
    answer({release("rel-1", "One", 3)});
    // Makes the proxy keep the coming look-up waiting until release(), so the drive stays busy for
    // as long as the test needs.
    proxy->hold();
    engine->StartCDDBSearch(u"E");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The look-up runs on another thread, so the test waits until the proxy has logged it. Without
    // this the second request could come before the first reached the service. The deadline keeps
    // a look-up that does not start from hanging the test.
    while (proxy->calls().back() != "lookup" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client->StartLookup(u'E'), 0);
    EXPECT_EQ(client->StartLookup(u'e'), 0) << "the same drive in lower case";
    proxy->release();
    // Asks for two results on purpose: the wait runs its full 2 seconds, time enough for an
    // unwanted second message to show, and then a single one is expected.
    ASSERT_EQ(results(2, 2).size(), 1u) << "the running look-up still reports, once";
    EXPECT_EQ(received()[0].wParam, kCddbResultDone);
    EXPECT_EQ(record().m_nLookupState, kLookupOne);
    // Once it ended the drive can be looked up again.
    received().clear();
    EXPECT_EQ(client->StartLookup(u'E'), 1);
    EXPECT_EQ(results().size(), 1u);
}

// The client goes only once its look-ups have ended: none outlives it or the drive records.
TEST_F(Cddb, ReleasingTheEngineWaitsForARunningLookUp) {
    start();
    answer({release("rel-1", "One", 3)});
    proxy->hold();
    ASSERT_EQ(client->StartLookup(u'E'), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proxy->calls().back() != "lookup" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<bool> released{false};
    // Release blocks this thread until the look-up ends, so another thread has to let the proxy
    // go. The 300 ms give a Release that does not wait the time to return early and be caught.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before the proxy is let go. The other way round, Release could return before the
        // flag was written and the check would fail although it had waited.
        released = true;
        proxy->release();
    });
    engine->Release();
    EXPECT_TRUE(released.load()) << "Release returned while the look-up still ran";
    // The thread uses locals of this test by reference, and destroying a std::thread that has not
    // been joined ends the program.
    opener.join();
    EXPECT_EQ(proxy->calls().back(), "close") << "closed after the look-up ended";
    // The result was posted while Release waited. The window belongs to the fixture and is still
    // there, so pumping now delivers it.
    PumpWaitingMessages(0);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].wParam, kCddbResultDone);
    engine.reset();
}

// ---- choosing and applying ----------------------------------------------------------------------

TEST_F(Cddb, OneDiscFillsTheRecord) {
    start();
    // The title goes into the XML reply as written, so the entity has to come back as a plain
    // ampersand in the record.
    ReleaseSpec r = release("rel-1", "First &amp; Last", 3);
    r.artist = "Alpha";
    lookUp({r});
    // With a single disc found, ChooseMatch applies it straight away. No dialog opens, so nothing
    // has to be arranged to close one.
    client->ChooseMatch(&record());
    const CCDDriveInfo& d = record();
    EXPECT_EQ(d.m_nLookupState, kLookupOne);
    EXPECT_EQ(d.m_strAlbum, u"First & Last");
    EXPECT_EQ(d.m_strArtist, u"Alpha");
    EXPECT_EQ(d.m_strGenre, u"rock");
    EXPECT_EQ(d.m_strCategory2, u"Album");
    EXPECT_EQ(d.m_strDiscText1, u"Label One");
    EXPECT_EQ(d.m_strDiscText2, u"1999");
    EXPECT_EQ(d.m_strDiscText3, u"first press");
    EXPECT_EQ(d.m_arTrackTitles, (std::vector<std::u16string>{u"Song 1", u"Song 2", u"Song 3"}));

    // Applying again replaces the titles; a disc without a genre shows string 445.
    r.genre.clear();
    r.type.clear();
    lookUp({r});
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_strGenre, LoadResString(445));
    // Three and not six: the second pass put its titles in place of the first pass's.
    EXPECT_EQ(record().m_arTrackTitles.size(), 3u);
}

TEST_F(Cddb, AServiceErrorWhileApplyingKeepsTheTextsReadSoFar) {
    start();
    lookUp({release("rel-1", "Kept", 3)});
    // Breaks the applying in the middle. Album and artist were stored before the genre was asked
    // for and stay; genre and track titles come later and remain empty. The state drops to
    // kLookupNoMatch, so that state does not imply an empty record.
    proxy->failGenreNames = true;
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_nLookupState, kLookupNoMatch);
    EXPECT_EQ(record().m_strAlbum, u"Kept");
    EXPECT_EQ(record().m_strArtist, u"Alpha");
    EXPECT_EQ(record().m_strGenre, u"");
    EXPECT_TRUE(record().m_arTrackTitles.empty());
}

TEST_F(Cddb, TheMatchDialogListsTheDiscsAndItsButtonsDecide) {
    start();
    ReleaseSpec one = release("rel-1", "One", 3), two = release("rel-2", "Two", 3);
    two.artist = "Beta";
    two.year = "2004";
    two.type = "";
    // A title that looks like markup is shown as it stands.
    one.title = "&lt;b&gt;One&lt;/b&gt;";

    // Button 1014 on row 2 takes the second disc, fetched in full.
    lookUp({one, two});
    std::vector<std::vector<std::string>> rows;
    // Runs inside ChooseMatch below, while the dialog is open, so capturing the test's locals by
    // reference is fine. The dialog's widgets are found by their control numbers, which serve as
    // object names.
    whenModal([&](QWidget* w) {
        auto* list = w->findChild<QTreeWidget*>("1013");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->columnCount(), 4);
        EXPECT_EQ(list->headerItem()->text(0).toStdU16String(), LoadResString(116));
        EXPECT_EQ(list->headerItem()->text(3).toStdU16String(), LoadResString(143));
        EXPECT_EQ(list->columnWidth(1), 200);
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < 4; ++c)
                row.push_back(list->topLevelItem(i)->text(c).toStdString());
            rows.push_back(row);
        }
        list->topLevelItem(1)->setSelected(true);
        w->findChild<QPushButton*>("1014")->click();
    });
    // The look-up's own reply has been read by now. Choosing a row makes the client fetch that
    // release by its identifier, and this route answers that request.
    server->setRoutes({{"/ws/2/release/rel-2", fullReply(two, discId)}});
    client->ChooseMatch(&record());
    const std::string none = talmo::toUtf8(LoadResString(445));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"Alpha", "<b>One</b>", "1999", "Album"},
                                                           {"Beta", "Two", "2004", none}}));
    EXPECT_EQ(record().m_nLookupState, kLookupOne);
    EXPECT_EQ(record().m_strAlbum, u"Two");
    EXPECT_EQ(record().m_strArtist, u"Beta");
    EXPECT_EQ(server->requests().back(),
              "/ws/2/release/rel-2?inc=recordings+artist-credits+"
              "labels+release-groups+genres+discids");

    // Closing the window applies nothing.
    lookUp({one, two});
    whenModal([](QWidget* w) { w->close(); });
    client->ChooseMatch(&record());
    // Several discs were found, yet closing the window leaves the record as if there were none.
    // The album was "Two" after the previous round, so the empty text also shows that old texts do
    // not linger.
    EXPECT_EQ(record().m_nLookupState, kLookupNoMatch);
    EXPECT_EQ(record().m_strAlbum, u"");
    EXPECT_TRUE(record().m_arTrackTitles.empty());

    // A double click acts as 1014.
    lookUp({one, two});
    whenModal([](QWidget* w) {
        auto* list = w->findChild<QTreeWidget*>("1013");
        // The signal is emitted by hand and does not move the selection as a real click would, so
        // the row is selected first, as for the button.
        list->topLevelItem(0)->setSelected(true);
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
    });
    server->setRoutes({{"/ws/2/release/rel-1", fullReply(one, discId)}});
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_strAlbum, u"<b>One</b>");

    // 1045 asks the service for the disc of the table of contents.
    lookUp({one, two});
    ReleaseSpec near = release("rel-9", "Near", 3);
    whenModal([](QWidget* w) { w->findChild<QPushButton*>("1045")->click(); });
    // With "-" where the disc identifier belongs, the service searches by the table of contents
    // alone. The release it finds is then fetched in full, so both routes are needed.
    server->setRoutes({{"/ws/2/discid/-?toc=", discReply("-", {near})},
                       {"/ws/2/release/rel-9", fullReply(near, discId)}});
    proxy->clearCalls();
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_nLookupState, kLookupOne);
    EXPECT_EQ(record().m_strAlbum, u"Near");
    const std::vector<std::string> calls = proxy->calls();
    // Only the first four calls are compared, as their order is the point: owner window, query by
    // contents, the service's dialog, then the full disc.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"owner " + handleText(player.hwnd), "from toc", "dialog 2",
                                        "full"}))
        << "flags 0 from the service's dialog send nothing";
}

TEST_F(Cddb, NoMatchAsksTheServiceAndAFailureLeavesStateOne) {
    start();
    answer({}, 404);
    received().clear();
    ASSERT_EQ(client->StartLookup(u'E'), 1);
    ASSERT_EQ(results().size(), 1u);
    server->setRoutes({{"/ws/2/discid/-?toc=", discReply("-", {release("rel-5", "Near", 3)})},
                       {"/ws/2/release/rel-5", fullReply(release("rel-5", "Near", 3), discId)}});
    // With no match on record ChooseMatch skips the program's own dialog and goes to the query by
    // contents at once, so one call takes the record from no match to one disc.
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_nLookupState, kLookupOne);
    EXPECT_EQ(record().m_strAlbum, u"Near");

    // Puts the record back by hand, so the unreadable reply is met from the same starting point
    // and an album left from the first half cannot hide a failure.
    record().m_nLookupState = kLookupNoMatch;
    record().m_strAlbum.clear();
    server->setRoutes({{"/ws/2/discid/-?toc=", "garbage"}});
    client->ChooseMatch(&record());
    EXPECT_EQ(record().m_nLookupState, kLookupNoMatch);
    EXPECT_EQ(record().m_strAlbum, u"");
}

#ifdef CDDB_TESTS_WITH_PLAYER_WINDOW
// ---- the finished look-up at the player window ------------------------------------------------

// The song model and library the player window fills from a finished look-up; the drives, the
// look-up client and its control are the engine's.
class EnginePeers : public IPlayerPeers {
  public:
    // Holds references only: the engine, the songs and the database must outlive the window that
    // owns this object.
    EnginePeers(CAudioEngine& engine, ISongManager& songs, CMusicDB& db)
        : engine_(engine), songs_(songs), db_(db) {}
    void CloseProgram() override {}
    void MinimizeFrame() override {}
    void ToggleStayOnTop() override {}
    void ShowPreferences() override {}
    void UpdateDeviceVersionInfo() override {}
    void ChangeSkin(const std::u16string&) override {}
    bool IsFrameEnabled() override { return true; }
    HWND OwnerWnd() override { return nullptr; }
    void ShowStatus(const std::u16string&) override {}
    void EjectDevice() override {}
    int IsAnyConnected() override { return 0; }
    int IsTransferRunning() override { return 0; }
    void LibraryCommand(UINT) override {}
    void RefreshIfCDShown(int) override {}
    void UpdateCDDriveNode(int, int) override {}
    void RefreshCurrentView() override {}
    void RefreshCDTrackView(int) override {}
    int GetCDDriveIndex(char16_t letter) override { return engine_.GetCDDriveIndex(letter); }
    CCDDriveInfo* GetCDDrive(int drive) override { return engine_.GetCDDrive(drive); }
    int IsCDReady(char16_t letter) override { return engine_.IsCDReady(letter); }
    void ChooseMatch(CCDDriveInfo* record) override {
        if (CCddbClient* c = engine_.GetCddbClient()) c->ChooseMatch(record);
    }
    ComPtr<IIdentifyControl> CddbControl() override {
        CCddbClient* c = engine_.GetCddbClient();
        // Hands out the stored control directly and not through GetControl, so no readiness
        // questions are asked on this path.
        return c ? c->m_pControl : ComPtr<IIdentifyControl>();
    }
    ISongManager* Songs() override { return &songs_; }
    CMusicDB* MusicDB() override { return &db_; }

  private:
    CAudioEngine& engine_;
    ISongManager& songs_;
    CMusicDB& db_;
};

class StillDisplay : public IPlayerDisplay {
  public:
    std::u16string Title() override { return {}; }
    std::u16string Artist() override { return {}; }
    std::u16string Info() override { return {}; }
    long long LengthSeconds() override { return 0; }
    long long Elapsed() override { return 0; }
    int Position() override { return 0; }
    void SetPosition(int) override {}
    int LevelLeft() override { return 0; }
    int LevelRight() override { return 0; }
    int ChannelIsActive() override { return 0; }
    int Volume() override { return 0; }
    // The caller gets a reference it can write to, so these positions need real storage. `line`
    // has to be 0, 1 or 2.
    int& ScrollPos(int line) override { return scroll_[line]; }

  private:
    int scroll_[3] = {0, 0, 0};
};

// A track's credit naming two artists: the first is the credited artist, the whole line (names
// and their join) the track's credits.
struct SharedCredit {
    std::string first, join, second;
};

// The answer's credit of track `n` (credited to `first` alone) given a second name.
std::string withSharedCredit(std::string xml, int n, const SharedCredit& c) {
    const std::string id = "<artist id=\"a" + std::to_string(n) + "\">";
    // Has to match the text the fixture's reply builder writes, character for character. For track
    // 1 and Bravo it is the credit whose artist has id "a1"; the second artist added below gets
    // "b1".
    const std::string alone =
        "<name-credit>" + id + "<name>" + c.first + "</name></artist></name-credit>";
    std::string join;  // the join as an attribute's text
    // Only the ampersand is escaped, so " & " is written with its entity. A join phrase holding a
    // quote or a less-than sign would break the attribute.
    for (char ch : c.join)
        join += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    const std::string shared = "<name-credit joinphrase=\"" + join + "\">" + id + "<name>" +
                               c.first + "</name></artist></name-credit><name-credit><artist " +
                               "id=\"b" + std::to_string(n) + "\"><name>" + c.second +
                               "</name></artist></name-credit>";
    const std::size_t at = xml.find(alone);
    EXPECT_NE(at, std::string::npos) << "track " << n;
    // Replaces the first occurrence only. When the credit is not found the check above fails the
    // test, and the reply is returned unchanged, as replace would throw for npos.
    if (at != std::string::npos) xml.replace(at, alone.size(), shared);
    return xml;
}

// The look-up's fixture with a library beside it: the library's settings go into the service's
// registry, made when the fixture sets up (after these members).
class CddbAtPlayer : public Cddb {
  protected:
    // Declared before the registry, which is built from it, and so also destroyed after it.
    shelltest::TempDir scratch;
    shelltest::OwnRegistry registry{scratch};
};

TEST_F(CddbAtPlayer, AFinishedLookUpGivesTheSongsTheirTracksArtistAndCredits) {
    start();
    // The disc's three CD songs in a library of the catalogue's making, and their items.
    shelltest::useDrives(std::string(std::getenv("TALMO_DRIVES")) + ";Q=" + folder + ":fixed");
    ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(registry, u"Q:\\library.mdb"));
    std::string rows;
    // Builds one row for each track: n = 1 gives SongID 11, the file E:\Track01.cda, volume E: and
    // track number 1. The following rows are joined with a comma. These numbers are what links a
    // song to its track on the disc.
    for (int n = 1; n <= 3; ++n)
        rows += std::string(rows.empty() ? "" : ",") + " (" + std::to_string(10 + n) +
                ", 0, 0, 0, 0, 0, 'E:\\Track0" + std::to_string(n) + ".cda', 'E:', 1, 3, 1, " +
                "'cda', '', " + std::to_string(n) + ", 0, 0, 0, 0, 0)";
    // Starts at a failing value, so a command whose status is not filled in cannot pass as a
    // success. The rows go in before the database is opened below.
    int status = -1;
    talmo::testkit::run(
        "sqlite3 " + talmo::testkit::shellQuote(folder + "/library.mdb") + " " +
            talmo::testkit::shellQuote(
                "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, "
                "FilePath, FileVolume, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, "
                "CodecType, DRM, TrackNumber, PlayCount, ArtistOrder, AlbumOrder, GenreOrder, "
                "TitleOrder) VALUES" +
                rows + ";"),
        &status);
    ASSERT_EQ(status, 0);
    shelltest::FakeSongs songs;
    // The identifiers are those of the inserted rows; the window's changes end up in these items,
    // which the checks at the end read.
    for (std::uint32_t id : {11u, 12u, 13u}) {
        auto item = std::make_unique<CSongItem>();
        item->m_nSongID = static_cast<std::int32_t>(id);
        songs.songs.emplace(id, std::move(item));
    }
    CMusicDB db{songs};
    ASSERT_EQ(db.Open(u"Q:\\library.mdb"), 1);

    // Track 1 shares its credit, track 2 is credited to an artist of its own, track 3 to nobody.
    ReleaseSpec r = release("rel-1", "Credits", 3);
    r.artist = "Alpha";
    r.tracks[0].artist = "Bravo";
    r.tracks[1].artist = "Delta";
    r.tracks[2].artist.clear();
    const SharedCredit shared{"Bravo", " & ", "Charlie"};
    // Both replies carry the shared credit, so the result does not depend on which of the two the
    // texts are read from.
    server->setRoutes(
        {{"/ws/2/discid/" + discId, withSharedCredit(discReply(discId, {r}), 1, shared)},
         {"/ws/2/release/" + r.id, withSharedCredit(fullReply(r, discId), 1, shared)}});
    received().clear();
    ASSERT_EQ(client->StartLookup(u'E'), 1);
    const std::vector<Received> done = results();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0].wParam, kCddbResultDone);

    CAppState app;
    CPlayerWnd window(app, std::make_unique<StillDisplay>());
    window.peers = std::make_unique<EnginePeers>(*engine, songs, db);
    window.HandleMessage(done[0].msg, done[0].wParam, done[0].lParam);

    // Song 11 shows the split: its artist is Bravo, its credits are "Bravo & Charlie". Song 12 has
    // Delta for both. Identifiers start at 11, so the song number less 11 is the index of the
    // track.
    struct Case {
        std::uint32_t song;
        std::string artist, credits;
    } cases[] = {
        {11, shared.first, shared.first + shared.join + shared.second},
        {12, r.tracks[1].artist, r.tracks[1].artist},
        {13, r.artist, ""},  // no credit of its own: the disc's artist, no credits
    };
    for (const Case& c : cases) {
        const CSongItem& item = *songs.songs.at(c.song);
        EXPECT_EQ(talmo::toUtf8(item.m_strTitle), r.tracks[c.song - 11].title) << c.song;
        EXPECT_EQ(talmo::toUtf8(item.m_strArtist), c.artist) << c.song;
        EXPECT_EQ(talmo::toUtf8(item.m_strTrackCredits), c.credits) << c.song;
    }
    db.Close();
    window.peers.reset();
}
#endif

// ---- the information sheet through the engine ---------------------------------------------------

TEST_F(Cddb, TheEngineOpensTheSheetOnlyForAKnownDriveAndTrack) {
    start();
    ReleaseSpec twelve = release("rel-1", "Twelve", 12);
    makeDrives(12);
    // The disc was changed after the engine started, so the engine has to read the drives again
    // before a look-up can use the twelve tracks.
    engine->EnumerateCDDrives();
    lookUp({twelve});
    client->ChooseMatch(&record());
    ASSERT_EQ(record().m_arTrackTitles.size(), 12u);

    std::u16string position;
    // Stays -1 if no row is selected, which keeps that case apart from row 0.
    int selectedRow = -1;
    whenModal([&](QWidget* w) {
        auto* sheet = dynamic_cast<CDiscInfoSheet*>(w);
        ASSERT_NE(sheet, nullptr);
        position = sheet->TrackPage()->Field(1024)->text().toStdU16String();
        sheet->SetActivePage(1);
        const QList<QTreeWidgetItem*> rows = sheet->AlbumPage()->List()->selectedItems();
        if (!rows.isEmpty()) selectedRow = sheet->AlbumPage()->List()->indexOfTopLevelItem(rows[0]);
        EXPECT_EQ(sheet->windowTitle().toStdU16String(), LoadResString(612));
        sheet->accept();
    });
    // Returns only after the sheet has been closed by the action above, so both values are filled
    // in by the next line. Track numbers count from 1 and rows from 0, hence row 2 for track 3.
    engine->ShowDiscInfo(u"E", 3);
    EXPECT_EQ(position, u"3 of 12");
    EXPECT_EQ(selectedRow, 2);

    // Nothing opens for these; a sheet that did would be closed and counted.
    int opened = 0;
    QTimer watch;
    // Unlike whenModal this timer keeps running, so it catches each window that opens and closes
    // it, which lets the calls below return even when one wrongly opens a sheet.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            ++opened;
            w->close();
        }
    });
    watch.start(10);
    engine->ShowDiscInfo(u"", 3);
    engine->ShowDiscInfo(u"E", 0);
    engine->ShowDiscInfo(u"E", -1);
    engine->ShowDiscInfo(u"Q", 3);
    // From here on the engine has no client, so a drive and track that worked before must open
    // nothing, and a search must start nothing.
    engine->ReleaseCddbClient();
    engine->ShowDiscInfo(u"E", 3);
    engine->StartCDDBSearch(u"E");
    // Ten rounds of 10 ms give a late window or message the time to appear before the counts are
    // read.
    for (int i = 0; i < 10; ++i) {
        PumpWaitingMessages(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(opened, 0);
    // One message may be there already: the result of the look-up at the start of this test, which
    // was not cleared. A second would mean that the search without a client had reported.
    EXPECT_TRUE(received().size() <= 1u);
}

}  // namespace
