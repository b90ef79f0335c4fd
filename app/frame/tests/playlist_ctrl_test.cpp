// The playlist control inside the started frame (fakes for the other windows): the
// music-information library (test modules of lib/TestSongLookup) with the CD database control
// against a server on 127.0.0.1, the messages the library sends back, the library window's
// playlists, dragging rows onto the library window, and the lyrics plug-in's menu entries.
#include <sys/stat.h>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <sstream>

#include "../../../platform/http/tests/loopback_server.h"
#include "catalogue_library.h"
#include "cd_identify.h"
#include "cddb_client.h"
#include "frame_fixture.h"
#include "playlist_ctrl.h"
#include "song_model.h"

using namespace frametest;
using shelltest::quote;
using shelltest::run;

namespace {

// Files of drive T are local (source type 1), of drive X on a network drive (2). The title is
// the file's name; ".wav" files are WAV (type 4), the others MP3 (0).
class Files : public IPlaylistHost {
  public:
    // Takes the title from behind the last backslash, so "T:\a.mp3" gives "a.mp3". In a path
    // without a backslash, rfind returns npos, npos + 1 wraps to 0 and the whole path becomes the
    // title. The length of 61 is what the lyrics test later finds in the plug-in's log.
    BOOL GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO& info) override {
        const std::size_t slash = path.rfind(u'\\');
        info.title = path.substr(slash + 1);
        info.length = 61;
        info.mediaType = path.ends_with(u".wav") ? 4 : 0;
        return TRUE;
    }
    char16_t GetCDDriveLetter(int) override { return 0; }
    BOOL GetCDTrackInfo(int, int, SONG_FILE_INFO&) override { return FALSE; }
    // Compares with lower-case letters only, so the control has to ask with 't' or 'x'. An
    // upper-case 'T' would get -1, the answer for an unknown drive.
    int DriveSourceType(char16_t letter) override {
        return letter == u't' ? 1 : letter == u'x' ? 2 : -1;
    }
    BOOL PathExists(const std::u16string&) override { return TRUE; }
    void PlayIndex(int) override {}
    void StopPlayback() override {}
    bool IsPlaying() override { return playing; }
    // Set directly by the tests. It is independent of the list's playing index, so a row can be
    // marked as playing while the channel is stopped.
    bool playing = false;
};

// The library window as far as the playlist uses it, recording the calls.
class Library : public QWidget, public FakeWindow<ILibraryWindow> {
  public:
    explicit Library(Log& log) : FakeWindow("library", log, TRUE) {}
    void InitViews() override {}
    void RefreshCurrentView() override {}
    void LoadSkin(const std::u16string&) override {}
    void StopMMTimer() override {}
    void StopRipping() override {}
    void ApplyFontsAndColors() override {}
    void RedrawStatusText() override {}
    void RedrawTransferBar() override {}
    LRESULT HandleMessage(UINT, WPARAM, LPARAM) override { return 0; }
    void UpdateCDDriveNode(int, int) override {}
    void RefreshIfCDShown(int) override {}
    void UpdateDeviceCaption(int) override {}
    void InsertDeviceNodes() override {}
    void SelectDeviceNode() override {}
    void RemoveDeviceNodes() override {}
    void HideTransferBar() override {}
    void RefreshDevicePlaylists() override {}
    bool IsTrackingHoverButtons() override { return false; }
    bool IsTrackingHoverTools() override { return false; }
    void TrackHoverButtons(int, int) override {}
    void TrackHoverTools(int, int) override {}
    void OnDeviceSyncDone(int) override {}
    void UpdatePlaylistSyncMarks() override {}
    void RedrawSongRows(CSongItem* song) override {
        log_.push_back("library.RedrawSongRows " + talmo::toUtf8(song->m_strTitle));
    }
    void CollectPlaylistNodes(int type) override {
        log_.push_back("library.CollectPlaylistNodes " + std::to_string(type));
    }
    std::vector<CNodeRecord*> GetPlaylistNodes() override { return nodes; }
    // Writes the id even when createResult is FALSE. A caller that ignored the result would then
    // go on to add files to playlist 77, and that call would show up in the log.
    BOOL CreatePlaylist(const std::u16string& name, int* id, int type, BOOL existing) override {
        log_.push_back("library.CreatePlaylist " + talmo::toUtf8(name) + " " +
                       std::to_string(type) + " " + std::to_string(existing));
        *id = 77;
        return createResult;
    }
    void AddMusicFiles(const std::vector<std::u16string>& paths) override {
        log_.push_back("library.AddMusicFiles " + joined(paths));
    }
    void AddMusicFilesToPlaylist(const std::vector<std::u16string>& paths, int id) override {
        log_.push_back("library.AddMusicFilesToPlaylist " + std::to_string(id) + " " +
                       joined(paths));
    }
    void RedrawSongList() override { log_.push_back("library.RedrawSongList"); }
    // The widget has no parent, so geometry() is in screen coordinates and x and y are taken as
    // such. A point outside the window finds no node, whatever dropNode holds.
    CNodeRecord* GetDropNode(int x, int y) override {
        return geometry().contains(x, y) ? dropNode : nullptr;
    }
    void ShowDropNode(CNodeRecord* node) override {
        log_.push_back("library.ShowDropNode " + talmo::toUtf8(node->m_strName));
    }
    // Puts commas only between paths, so two rows are logged as "T:\a.mp3,T:\c.mp3" and an empty
    // list as an empty string.
    static std::string joined(const std::vector<std::u16string>& paths) {
        std::string out;
        for (const auto& p : paths) {
            if (!out.empty()) out += ',';
            out += talmo::toUtf8(p);
        }
        return out;
    }
    std::vector<CNodeRecord*> nodes;
    // The node reported for each point inside the window; null stands for a point with no node
    // under it.
    CNodeRecord* dropNode = nullptr;
    BOOL createResult = TRUE;
};

// Base fixture: starts the frame, then builds a playlist control of its own with a fake host and a
// fake library window. The tests act on the control and compare three records: calls() for the
// lookup library, boxes() for message boxes and libraryCalls() for the library window.
class Playlist : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        ASSERT_TRUE(start());
        auto files = std::make_unique<Files>();
        // The raw pointer has to be taken before the move, which leaves files empty. The control
        // then owns the host, so host is valid only as long as list lives.
        host = files.get();
        list = std::make_unique<CPlaylistCtrl>(*app_, nullptr, std::move(files));
        library = std::make_unique<Library>(log_);
        // Reads the pointer anew at each call, so the control gets null rather than a dangling
        // pointer once library has been reset.
        list->m_getLibrary = [this] { return library.get(); };
        list->m_strSongLookupPath = songLookup("full");
        // Without a database client and a music database by default; the derived fixtures replace
        // these callbacks with ones that return real objects.
        list->m_getCddbClient = [] { return nullptr; };
        list->m_getMusicDB = [] { return nullptr; };
        setenv("TALMO_TEST_SONGLOOKUP_LOG", dir_.path("songlookup.log").c_str(), 1);
        unsetenv("TALMO_TEST_SONGLOOKUP_STEPS");
        // A std::string must not be built from a null pointer, hence the test of the variable
        // first. Drives that are already configured are kept and T is appended, mapped to the
        // test's own directory.
        const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
        shelltest::useDrives(drives + ";T=" + dir_.path() + ":fixed");
        // Drops what the start has logged, so that a test sees only the calls it causes itself.
        log_.clear();
        boxes();  // the start's
    }
    // The list goes first because its callback reads library, and both widgets go before the frame
    // they were built on is taken down. The variables are process-wide and would otherwise reach
    // the next test.
    void TearDown() override {
        list.reset();
        library.reset();
        unsetenv("TALMO_TEST_SONGLOOKUP_LOG");
        unsetenv("TALMO_TEST_SONGLOOKUP_STEPS");
        Frame::TearDown();
    }
    static std::u16string songLookup(const char* variant) {
        return GetProgramFolder() + u"\\..\\lib\\TestSongLookup\\" + talmo::toUtf16(variant) +
               u"\\SongLookup.dll";
    }
    // Rows of the paths (Windows form); files of drive T are made.
    void rows(std::initializer_list<const char16_t*> paths) {
        // Starts from an empty list, so the first path given is row 0 in each test, also when
        // rows() is called twice.
        list->RemoveAll();
        for (const char16_t* p : paths) {
            const std::u16string path = p;
            // Strips the three characters "T:\" and creates the rest in the directory behind drive
            // T: "T:\a.mp3" becomes a.mp3. The check is for a capital T; paths of drive X are
            // added without any file.
            if (path[0] == u'T') dir_.write(talmo::toUtf8(path.substr(3)), "x");
            list->AddFile(path);
        }
    }
    // Selects whole rows and replaces the earlier selection; an empty list just clears it.
    void select(std::initializer_list<int> selected) {
        list->clearSelection();
        for (int r : selected)
            list->selectionModel()->select(list->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Returns the lines the lookup library has logged since the last call, because the log is
    // removed after reading. If nothing was logged there is no file: the stream fails to open, the
    // result is empty and remove() does not throw. Call it once per step and keep the result if it
    // is needed twice.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_.path("songlookup.log"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        std::filesystem::remove(dir_.path("songlookup.log"));
        return out;
    }
    // The message boxes' texts since the last call.
    std::vector<std::string> boxes() {
        // The trace is read from its beginning each time; the first traceSeen lines are skipped as
        // already reported. The prefix "AppMessageBox: " has 15 characters, so at + 15 is where
        // the box's text starts.
        std::vector<std::string> out;
        std::istringstream in(traced());
        int line = 0;
        for (std::string text; std::getline(in, text); ++line) {
            if (line < traceSeen) continue;
            const std::size_t at = text.find("AppMessageBox: ");
            if (at != std::string::npos) out.push_back(text.substr(at + 15));
        }
        traceSeen = line;
        return out;
    }
    static std::string str(UINT id) { return talmo::toUtf8(LoadResString(id)); }
    static std::string version() { return talmo::toUtf8(GetAppVersionString()); }
    // Filters the shared log down to the library window's calls, without showing and hiding, which
    // are no part of what the tests check. The log is not emptied here, so a test clears log_
    // itself between steps.
    Log libraryCalls() {
        Log out;
        for (const std::string& line : log_)
            if (line.rfind("library.", 0) == 0 && line != "library.Show" && line != "library.Hide")
                out.push_back(line);
        return out;
    }

    Files* host = nullptr;
    // Made once the Qt application exists.
    std::unique_ptr<Library> library;
    // Declared after library, so that it is destroyed before it even if TearDown has not reset the
    // two.
    std::unique_ptr<CPlaylistCtrl> list;
    // Number of trace lines boxes() has already gone through, counting those without a message
    // box.
    int traceSeen = 0;
};

// ---- The music-information sheet -------------------------------------------------------------

// The CD database client of an engine that has no drives, its control the service's own with
// the server on 127.0.0.1 as its address.
class SheetWithService : public Playlist {
  protected:
    // The order matters: the server must run before its address is known, the address must be in
    // the registry and the control's class registered before the client starts. The assertion on
    // m_pControl makes sure that the client really got its control; without it the sheets would
    // log "no control".
    void SetUp() override {
        Playlist::SetUp();
        server = std::make_unique<talmo::httptest::LoopbackServer>(dir_.path("server"));
        const std::u16string address = talmo::toUtf16("http://" + server->host());
        // The size of a REG_SZ value is in bytes and includes the terminating zero: an address of
        // 20 characters gives (20 + 1) * 2 = 42.
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"IdentifyServer",
                            REG_SZ, address.c_str(), static_cast<DWORD>((address.size() + 1) * 2)),
            ERROR_SUCCESS);
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        client = std::make_unique<CCddbClient>(engine);
        client->Start();
        ASSERT_TRUE(client->m_pControl);
        list->m_getCddbClient = [this] { return client.get(); };
    }
    // The client holds the control, whose code is in the module, so it must be released before the
    // module is unloaded. Freed the other way round, the release would call into unmapped code.
    void TearDown() override {
        client.reset();
        if (module) FreeLibrary(module);
        Playlist::TearDown();
    }
    // Must stay above engine, which is constructed with it; members are initialised in the order
    // of their declaration.
    Script engineScript;
    FakeEngine engine{log_, engineScript};
    std::unique_ptr<talmo::httptest::LoopbackServer> server;
    std::unique_ptr<CCddbClient> client;
    HMODULE module = nullptr;
};

TEST_F(SheetWithService, OpensOnTheFirstSelectedRowAndNavigationWraps) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3", u"T:\\c.mp3"});
    select({2});
    // Starting at row 2 of three rows, the steps lead to 0, 1, 0, 2 and 1. That covers the wrap in
    // both directions and explains the final m_nSheetRow of 1.
    setenv("TALMO_TEST_SONGLOOKUP_STEPS", "next,next,prev,prev,prev", 1);
    list->OnCommand(32836);
    const std::vector<std::string> expected = {
        "sheet row 2 c.mp3 navigable 1", "sheet " + str(608) + "|" + version() + "|control",
        "show a.mp3 from owner",  // next from the last row
        "show b.mp3 from owner",         "show a.mp3 from owner",
        "show c.mp3 from owner",  // previous from row 0
        "show b.mp3 from owner"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(list->m_nSheetRow, 1);
    // Guards the comparison above: a missing string would be empty in both the expected and the
    // logged line, and the test would pass without having checked the caption.
    EXPECT_FALSE(str(608).empty());

    // With one row the sheet is not navigable and its requests do nothing.
    rows({u"T:\\only.mp3"});
    select({0});
    // The steps variable is still set from above, so the library asks to move again; the absence
    // of any "show" line proves that the requests are ignored.
    list->OnCommand(32836);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"sheet row 0 only.mp3 navigable 0",
                                        "sheet " + str(608) + "|" + version() + "|control"}));
    EXPECT_EQ(list->m_nSheetRow, 0);
}

TEST_F(Playlist, SheetAndRecognitionNeedTheLibraryAndItsExports) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3"});
    select({0});
    // Nothing selected, or a type the sheet does not show: no sheet.
    select({});
    list->ShowMusicSheet();
    EXPECT_TRUE(calls().empty());
    // Without the CD database client the sheet still opens, without a control.
    select({1});
    list->ShowMusicSheet();
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"sheet row 1 b.mp3 navigable 1",
                                        "sheet " + str(608) + "|" + version() + "|no control"}));
    // Without the sheet's or the album opener's export: nothing at all (not even a Clear).
    list->m_strSongLookupPath = songLookup("partial");
    // A marker no row can have. It must survive the calls below, which shows that the control does
    // not touch its sheet row before it has found the export.
    list->m_nSheetRow = -1;
    list->ShowMusicSheet();
    list->IdentifyAlbum();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(list->m_nSheetRow, -1);
    EXPECT_TRUE(boxes().empty());
    // The track opener is there.
    list->IdentifyTracks();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "clear", "add T:\\b.mp3",
                           "tracks " + str(594) + "|" + version() + "|no control", "clear"}));
    // Without the library: nothing, and no crash.
    list->m_strSongLookupPath = u"NoSuchSongLookup.dll";
    list->ShowMusicSheet();
    list->IdentifyAlbum();
    list->IdentifyTracks();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(boxes().empty());
}

// ---- Recognition by selection ----------------------------------------------------------------

TEST_F(Playlist, RecognitionMessagesFollowWhatTheSelectionHolds) {
    // 0 writable local MP3, 1 read-only local MP3, 2 local WAV, 3 a network file.
    rows({u"T:\\ok.mp3", u"T:\\ro.mp3", u"T:\\song.wav", u"X:\\net.mp3"});
    // Has to come after rows(), which creates the file. Mode 0444 takes the write permission away
    // and makes row 1 the local file that is refused.
    ASSERT_EQ(chmod(dir_.path("ro.mp3").c_str(), 0444), 0);
    // Checks the precondition of the network cases: the type 2 comes from the host's answer for
    // drive X.
    ASSERT_EQ(list->FindSongItem(3)->m_nSourceType, 2);
    struct Case {
        std::vector<int> selected;
        std::vector<UINT> messages;
        bool opened;
    };
    // Message 584 stands for an empty selection, 585 for a local file that cannot be used and 609
    // for a network file. A refusal does not stop the rest: with rows 0 and 3, box 609 appears and
    // the opener still runs with row 0 alone. At most one box is shown per command.
    const Case cases[] = {
        {{}, {584}, false},       {{0}, {}, true},     {{1}, {585}, false},
        {{2}, {585}, false},      {{3}, {609}, false}, {{0, 3}, {609}, true},
        {{0, 1, 3}, {585}, true},  // both flags: the local refusal is told
        {{1, 3}, {585}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.selected));
        list->clearSelection();
        for (int r : c.selected)
            list->selectionModel()->select(list->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list->OnCommand(11007);
        std::vector<std::string> texts;
        for (UINT id : c.messages)
            texts.push_back(str(id));
        EXPECT_EQ(boxes(), texts);
        const std::vector<std::string> log = calls();
        ASSERT_FALSE(log.empty());
        // The library's list is cleared even if nothing is selected or every file is refused, so
        // files of an earlier recognition cannot remain in it.
        EXPECT_EQ(log.front(), "clear");
        const bool opened =
            std::find(log.begin(), log.end(),
                      "tracks " + str(594) + "|" + version() + "|no control") != log.end();
        EXPECT_EQ(opened, c.opened);
        if (c.opened) {
            EXPECT_EQ(log[1], "add T:\\ok.mp3") << "only the usable file is handed over";
            EXPECT_EQ(log.back(), "clear");
        }
    }
    // The album commands take the album opener.
    select({0});
    // Both commands run before the log is read, so the album line has to be there twice, once for
    // each command.
    list->OnCommand(32837);
    list->OnCommand(11006);
    const std::vector<std::string> log = calls();
    EXPECT_EQ(
        std::count(log.begin(), log.end(), "album " + str(594) + "|" + version() + "|no control"),
        2);
    chmod(dir_.path("ro.mp3").c_str(), 0644);
}

// ---- The library's messages ------------------------------------------------------------------

TEST_F(Playlist, IsPlayingComparesPathsExactly) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3"});
    list->SetPlayingIndex(0);
    // Records of their own, not rows of the list. A match can therefore come only from comparing
    // the path, not from comparing pointers.
    CSongItem same, otherCase, other;
    same.m_strPath = u"T:\\a.mp3";
    otherCase.m_strPath = u"T:\\A.mp3";
    other.m_strPath = u"T:\\b.mp3";
    const HWND h = list->GetSafeHwnd();
    ASSERT_NE(h, nullptr);
    auto ask = [&](CSongItem& s) {
        // SendMessageW returns only after the message is handled, so passing the address of a
        // local record is fine.
        return SendMessageW(h, UWM_SONGINFO_IS_PLAYING, 0, reinterpret_cast<LPARAM>(&s));
    };
    host->playing = true;
    EXPECT_EQ(ask(same), 1);
    EXPECT_EQ(ask(otherCase), 0);
    EXPECT_EQ(ask(other), 0);
    // A message without a record is answered with 0 instead of being dereferenced.
    EXPECT_EQ(SendMessageW(h, UWM_SONGINFO_IS_PLAYING, 0, 0), 0);
    host->playing = false;
    EXPECT_EQ(ask(same), 0) << "a stopped channel plays nothing";

    // The same question from the library while its sheet shows the playing row.
    host->playing = true;
    select({0});
    setenv("TALMO_TEST_SONGLOOKUP_STEPS", "playing,next,playing", 1);
    list->ShowMusicSheet();
    const std::vector<std::string> log = calls();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2], "playing 1");
    EXPECT_EQ(log[4], "playing 0");
}

TEST_F(Playlist, EnableWindowsFromTheLibraryNests) {
    rows({u"T:\\a.mp3"});
    select({0});
    IPlayerWindow* player = app_->GetPlayerWnd();
    // The frame's own library window, not the fixture's library, which is handed out only through
    // the list's callback.
    ILibraryWindow* frameLibrary = app_->GetMediaLibraryWnd();
    // Two disables and one enable leave a count of one, so the windows must still be disabled
    // after the sheet. The message sent afterwards, with wParam 1, is the matching second enable.
    setenv("TALMO_TEST_SONGLOOKUP_STEPS", "off,off,on", 1);
    list->ShowMusicSheet();
    EXPECT_FALSE(player->IsEnabled()) << "one disable is still open";
    EXPECT_FALSE(frameLibrary->IsEnabled());
    SendMessageW(list->GetSafeHwnd(), UWM_HOST_ENABLE_WINDOWS, 1, 0);
    EXPECT_TRUE(player->IsEnabled());
    EXPECT_TRUE(frameLibrary->IsEnabled());
}

// Titles in the order of the user's language: accented letters among their base letters.
TEST_F(Playlist, TitlesSortInTheUsersLanguage) {
    // Keeps the default locale of the process, which is put back at the end so that later tests do
    // not sort by this one.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    for (const char16_t* title : {u"Zebra", u"\u00c9clair", u"apple", u"\u00e4pfel", u"Eagle"}) {
        auto song = std::make_unique<CSongItem>();
        song->m_strTitle = title;
        // Inserted directly instead of through AddFile, because there the host would set the title
        // to the file's name.
        list->Rows().InsertSong(std::move(song));
    }
    auto titles = [&] {
        std::vector<std::u16string> out;
        for (int r = 0; r < list->GetItemCount(); ++r)
            out.push_back(list->FindSongItem(r)->m_strTitle);
        return out;
    };
    // By plain character codes the order would be Eagle, Zebra, apple and then the two accented
    // titles, so this order is reached only by a comparison that knows the language.
    const std::vector<std::u16string> expected{u"\u00e4pfel", u"apple", u"Eagle", u"\u00c9clair",
                                               u"Zebra"};
    // Column 1 is the title; the second argument is 1 for ascending and 2 for descending.
    list->SortByColumn(1, 1);
    EXPECT_EQ(titles(), expected);
    list->SortByColumn(1, 2);
    EXPECT_EQ(titles(), std::vector<std::u16string>(expected.rbegin(), expected.rend()));
    QLocale::setDefault(before);
}

TEST_F(Playlist, ItemChangedRedrawsTheRowsOfThatRecord) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3", u"T:\\c.mp3"});
    select({1});
    // Attached after the rows are filled and selected, so it counts only what the sheet causes.
    // Exactly one signal, for row 1, means that the other rows are left alone.
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    setenv("TALMO_TEST_SONGLOOKUP_STEPS", "changed", 1);
    list->ShowMusicSheet();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(list->FindSongItem(1)->m_bFileExists, 0u) << "the library's change stays";
}

// A library database built by the catalogue; the rows' song 7 is in it.
class FileUpdated : public Playlist {
  protected:
    void SetUp() override {
        Playlist::SetUp();
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg_, u"T:\\library.mdb"));
        // The row starts with the ids 0 for title, artist, album and genre. The new tags have to
        // get entries of their own, which the test recognises by a title id other than 0.
        ASSERT_EQ(sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, "
                      "Comments, FilePath, FileVolume, FileSizeBytes, SourceTypeEnum, "
                      "FileMediaTypeEnum, CodecType, DRM, TrackNumber, PlayCount, ArtistOrder, "
                      "AlbumOrder, GenreOrder, TitleOrder) VALUES (7, 0, 0, 0, 0, 0, '', "
                      "'T:\\a.mp3', 'T:', 10, 1, 1, 'mp3', '', 1, 0, 0, 0, 0, 0);"),
                  "");
        ASSERT_EQ(db.Open(u"T:\\library.mdb"), 1);
        list->m_getMusicDB = [this] { return &db; };
    }
    void TearDown() override {
        db.Close();
        Playlist::TearDown();
    }
    // Runs the sqlite3 program on the file behind T:\library.mdb, separately from db. It therefore
    // sees only what the control has really written to the file, not what db may hold in memory.
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir_.path("library.mdb")) + " " + quote(statement)).out;
    }
    // Declared before db, which is constructed with it and is destroyed first.
    shelltest::FakeSongs songs;
    CMusicDB db{songs};
};

TEST_F(FileUpdated, TheDatabaseAndTheRowsOfThatPathTakeTheNewTags) {
    // Rows 0 and 2 are the same file; row 1 differs only in case.
    rows({u"T:\\a.mp3", u"T:\\A.mp3", u"T:\\a.mp3"});
    // Row 1 gets the same song id on purpose. That it keeps its title below shows that the rows
    // are matched by path and not by id.
    for (int r = 0; r < 3; ++r)
        list->FindSongItem(r)->m_nSongID = 7;
    CSongItem* first = list->FindSongItem(0);
    // Set only in the row's record, while the library's step changes nothing but the title.
    // Finding artist, year and track number in the database or in row 2 shows that the whole
    // record is carried over.
    first->m_strArtist = u"Artist";
    first->m_nYear = 2001;
    first->m_nTrackNumber = 4;
    select({0});
    setenv("TALMO_TEST_SONGLOOKUP_STEPS", "updated=New Title", 1);
    list->ShowMusicSheet();
    EXPECT_EQ(sql("SELECT t.Title, a.Artist, s.TrackNumber FROM Songs s JOIN Titles t ON "
                  "t.TitleID = s.TitleID JOIN Artists a ON a.ArtistID = s.ArtistID WHERE "
                  "s.SongID = 7;"),
              "New Title|Artist|4\n");
    EXPECT_NE(first->m_nTitleID, 0);
    const CSongItem* copy = list->FindSongItem(2);
    EXPECT_EQ(copy->m_strTitle, u"New Title");
    EXPECT_EQ(copy->m_strArtist, u"Artist");
    EXPECT_EQ(copy->m_nTitleID, first->m_nTitleID);
    EXPECT_EQ(copy->m_nYear, 2001);
    EXPECT_EQ(copy->m_nTrackNumber, 4);
    EXPECT_EQ(list->FindSongItem(1)->m_strTitle, u"A.mp3") << "another spelling, another file";
    EXPECT_EQ(list->model()->index(2, 1).data().toString(), "New Title");
    const Log redraws = libraryCalls();
    // One redraw for each row with that path, 0 and 2; row 1 asks for none.
    EXPECT_EQ(std::count(redraws.begin(), redraws.end(), "library.RedrawSongRows New Title"), 2);

    // A record of no row: nothing changes.
    CSongItem stranger;
    stranger.m_strPath = u"T:\\z.mp3";
    stranger.m_strTitle = u"Z";
    EXPECT_EQ(SendMessageW(list->GetSafeHwnd(), UWM_SONGINFO_FILE_UPDATED, 0,
                           reinterpret_cast<LPARAM>(&stranger)),
              0);
    EXPECT_EQ(sql("SELECT count(*) FROM Titles WHERE Title = 'Z';"), "0\n");
}

// ---- The library window's playlists -----------------------------------------------------------

TEST_F(Playlist, SelectionGoesToLibraryPlaylistsAndNewOnes) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3", u"T:\\c.mp3"});
    CNodeRecord morning, drive;
    morning.m_nType = drive.m_nType = 2;
    morning.m_strName = u"Morning";
    morning.m_nID = 11;
    drive.m_strName = u"Drive";
    drive.m_nID = 12;
    // The null in the middle checks the numbering: a command id is 40000 plus the index in this
    // vector. The gap has no item, but Drive keeps 40002 and does not move up to 40001.
    library->nodes = {&morning, nullptr, &drive};
    CResourceModule bundle;
    const std::string path = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
    ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(path))) << path;

    select({0, 2});
    std::unique_ptr<QMenu> menu = list->PrepareContextMenu();
    ASSERT_TRUE(menu);
    std::map<UINT, QString> items;
    // A std::function, because the lambda calls itself for each submenu; the playlist items may
    // sit at any depth.
    std::function<void(QMenu&)> collect = [&](QMenu& m) {
        for (QAction* a : m.actions()) {
            if (a->menu())
                collect(*a->menu());
            else if (!a->isSeparator())
                items[a->data().toUInt()] = a->text();
        }
    };
    collect(*menu);
    EXPECT_EQ(items[40000], "Morning");
    // Uses count(), since operator[] would insert an empty item for the missing id.
    EXPECT_EQ(items.count(40001), 0u) << "the node without a record has no item";
    EXPECT_EQ(items[40002], "Drive");
    EXPECT_EQ(libraryCalls(), Log{"library.CollectPlaylistNodes 1"});
    log_.clear();

    // 40002 - 40000 = 2 picks the Drive node, whose id 12 goes to the library with the paths of
    // the selected rows 0 and 2.
    list->OnCommand(40002);
    list->OnCommand(40001);  // no record: nothing
    list->OnCommand(40007);  // beyond the nodes: nothing
    EXPECT_EQ(libraryCalls(), (Log{"library.AddMusicFilesToPlaylist 12 T:\\a.mp3,T:\\c.mp3",
                                   "library.RedrawSongList"}));
    log_.clear();

    // A new playlist of the selection; a refused name or a failed creation adds nothing.
    std::u16string answer = u"Road";
    bool ok = true;
    // Takes the place of asking the user. It captures answer and ok by reference, so the test
    // changes the reply simply by assigning to them.
    list->m_askPlaylistName = [&](std::u16string& name) {
        name = answer;
        return ok;
    };
    list->OnCommand(32828);
    EXPECT_EQ(libraryCalls(), (Log{"library.CreatePlaylist Road 1 1",
                                   "library.AddMusicFilesToPlaylist 77 T:\\a.mp3,T:\\c.mp3",
                                   "library.RedrawSongList"}));
    log_.clear();
    // First the name is refused, then accepted while the creation fails. Of the two commands only
    // the second reaches CreatePlaylist, so a single line is expected and no files are added.
    ok = false;
    list->OnCommand(32828);
    ok = true;
    library->createResult = FALSE;
    list->OnCommand(32828);
    EXPECT_EQ(libraryCalls(), Log{"library.CreatePlaylist Road 1 1"});
    bundle.Free();
}

// ---- Dragging rows onto the library window ---------------------------------------------------

TEST_F(Playlist, DraggingRowsOntoALibraryNodeHandsTheirPathsOver) {
    rows({u"T:\\a.mp3", u"T:\\b.mp3", u"T:\\c.mp3"});
    list->setGeometry(0, 0, 200, 200);
    list->show();
    // Placed beside the list with a gap of 200 pixels, so that a point over this window cannot
    // also lie in the list.
    library->setGeometry(400, 0, 200, 200);
    library->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(library.get()));
    CNodeRecord playlist, rating;
    playlist.m_nType = 2;
    playlist.m_nID = 31;
    playlist.m_strName = u"Evening";
    rating.m_nType = 5;
    rating.m_strName = u"Stars";
    QWidget* viewport = list->viewport();
    auto drag = [&](CNodeRecord* node) {
        library->dropNode = node;
        // Selected anew for each drag. The press then lands on row 0, which is part of the
        // selection, and both rows are expected to travel along.
        select({0, 2});
        const QPoint from = list->visualRect(list->model()->index(0, 1)).center();
        // The mouse events go to the list's viewport throughout, as with a held button, so the
        // point in the library window is converted to the viewport's coordinates and lies outside
        // its area.
        const QPoint over = viewport->mapFromGlobal(library->mapToGlobal(QPoint(50, 50)));
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(viewport, from + QPoint(0, 10));
        QTest::mouseMove(viewport, over);
        EXPECT_TRUE(list->IsDragging());
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, over);
        EXPECT_FALSE(list->IsDragging());
    };
    log_.clear();
    drag(&playlist);
    EXPECT_EQ(libraryCalls(), (Log{"library.ShowDropNode Evening",
                                   "library.AddMusicFilesToPlaylist 31 T:\\a.mp3,T:\\c.mp3",
                                   "library.RedrawSongList"}));
    log_.clear();
    playlist.m_nType = 1;  // the library itself
    drag(&playlist);
    EXPECT_EQ(libraryCalls(),
              (Log{"library.ShowDropNode Evening", "library.AddMusicFiles T:\\a.mp3,T:\\c.mp3",
                   "library.RedrawSongList"}));
    log_.clear();
    // Another kind of node takes nothing, though the song list is redrawn; no node, nothing.
    drag(&rating);
    // No ShowDropNode either: this kind of node is not marked as a target while the mouse is over
    // it.
    EXPECT_EQ(libraryCalls(), Log{"library.RedrawSongList"});
    log_.clear();
    drag(nullptr);
    EXPECT_TRUE(libraryCalls().empty());
    std::u16string order;
    // Character 3 of "T:\a.mp3" is the letter of the file, so the three rows join to "abc" if none
    // has been moved.
    for (int row = 0; row < list->GetItemCount(); ++row)
        order += list->FindSongItem(row)->m_strPath.substr(3, 1);
    EXPECT_EQ(order, u"abc") << "the list itself is unchanged";
}

// ---- The lyrics plug-in's entries --------------------------------------------------------------

TEST_F(Playlist, ALyricsPluginEntryOfTheMenuRunsThePlugin) {
    reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"kor\"\r\n");
    setenv("TALMO_TEST_VERSES_LOG", dir_.path("verses.log").c_str(), 1);
    unsetenv("TALMO_TEST_VERSES_IDS");
    frame().m_strLyricPluginPath =
        GetProgramFolder() + u"\\..\\lib\\Plugins\\TestVerses\\full\\tHubVerses.dll";
    rows({u"T:\\a.mp3", u"T:\\b.mp3"});
    select({1});
    CResourceModule bundle;
    const std::string path = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubKor.lang";
    ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(path))) << path;
    std::unique_ptr<QMenu> menu = list->PrepareContextMenu();
    ASSERT_TRUE(menu);
    QAction* entry = nullptr;
    // Looks only at the top level of the menu; an entry moved into a submenu would not be found
    // here.
    for (QAction* a : menu->actions())
        if (a->data().toUInt() == 36003) entry = a;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), "Lyrics 3");
    EXPECT_TRUE(entry->isEnabled());
    list->OnCommand(entry->data().toUInt());
    std::vector<std::string> log;
    std::ifstream in(dir_.path("verses.log"));
    for (std::string line; std::getline(in, line);)
        log.push_back(line);
    // The plug-in's old song list is released before the selected song is added. The line holds
    // the path, the title and the length 61 as the fake host reported them for row 1.
    const std::vector<std::string> expected = {
        "Init", "ReleaseSongInfos", "AddSongInfo T:\\b.mp3|b.mp3||61", "DeleteLyric", "Quit"};
    EXPECT_EQ(log, expected);
    bundle.Free();
    // Playlist::TearDown does not clear this variable, so it is removed here to keep it from later
    // tests in the same process.
    unsetenv("TALMO_TEST_VERSES_LOG");
}

}  // namespace
