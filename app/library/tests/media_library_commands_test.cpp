// The library window's commands on the device client with the fake application control and a
// library made with sqlite3: the command table, removals, playlists, ratings, playing, the player
// commands, help, the sync settings, the music information commands (over the player's test
// music-information library, whose calls go to a log) and the tag command. Messages are judged by
// AppMessageBox's trace and answered by TALMO_MESSAGE_ANSWER; the database by sqlite3.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMenu>
#include <QStandardItem>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app_state.h"
#include "audio_engine.h"
#include "batch_tag_dlg.h"
#include "batch_tag_progress_dlg.h"
#include "cddb_client.h"
#include "common/resource_module.h"
#include "fake_opener.h"
#include "input_text_dlg.h"
#include "library_messages.h"
#include "library_test_wnd.h"
#include "link_fixture.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "player_dialogs.h"
#include "player_wnd.h"
#include "playlist_ctrl.h"
#include "playlist_dialogs.h"
#include "playlist_rows.h"
#include "qt_message_pump.h"
#include "registry_access.h"
#include "save_dialog_driver.h"
#include "song_model.h"
#include "stub_engine.h"
#include "talmo/testkit/force_faults.h"
#include "tuner_preset_dlg.h"
#include "ui_support.h"
#include "utils.h"
#include "win/audio_output.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/path.h"

using namespace devicelinktest;

namespace {

class TestLibraryWnd : public LibraryTestWnd {
  public:
    using CMediaLibraryWnd::m_bSearchResultShown;
    using CMediaLibraryWnd::m_bTopMenuOpen;
    using CMediaLibraryWnd::m_hCDDriveNodes;
    using CMediaLibraryWnd::m_hDeviceNode;
    using CMediaLibraryWnd::m_hDevicePlaylistsNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    using CMediaLibraryWnd::m_hShownNode;
    using CMediaLibraryWnd::m_hTransferNode;
    using LibraryTestWnd::LibraryTestWnd;
};

// An engine with one CD drive (R) whose look-up state and rip a test sets; it notes the calls it
// gets.
class DiscEngine : public shelltest::StubEngine {
  public:
    DiscEngine() { drive.m_chLetter = u'R'; }
    int PlayIndex(int i) override {
        calls.push_back("PlayIndex " + std::to_string(i));
        return i;
    }
    int GetRipDrive() override { return ripDrive; }
    int GetVolume() override { return 50; }
    int GetCDDriveIndex(char16_t letter) override { return letter == u'R' ? 0 : -1; }
    CCDDriveInfo* GetCDDrive(int index) override { return index == 0 ? &drive : nullptr; }
    BOOL IsAudioCDPresent(char16_t letter) override { return letter == u'R'; }
    void StartCDDBSearch(const std::u16string& letter) override {
        calls.push_back("StartCDDBSearch " + talmo::toUtf8(letter));
    }
    CCddbClient* GetCddbClient() override { return cddb; }
    CCDDriveInfo drive;
    CCddbClient* cddb = nullptr;
    int ripDrive = -1;
    std::vector<std::string> calls;
};

// The player's playlist as the library fills it; the engine plays through its own fake.
class QuietPlaylistHost : public IPlaylistHost {
  public:
    BOOL GetFileTypeTimeTag(const std::u16string&, SONG_FILE_INFO&) override { return FALSE; }
    char16_t GetCDDriveLetter(int) override { return 0; }
    BOOL GetCDTrackInfo(int, int, SONG_FILE_INFO&) override { return FALSE; }
    int DriveSourceType(char16_t) override { return -1; }
    BOOL PathExists(const std::u16string&) override { return TRUE; }
    void PlayIndex(int) override {}
    void StopPlayback() override {}
};

// A player window: its playlist control, and a message window that notes the commands sent.
class PlayerStub : public IPlayerWindow {
  public:
    PlayerStub(CAppState& app)
        : playlist(std::make_unique<CPlaylistCtrl>(app, nullptr,
                                                   std::make_unique<QuietPlaylistHost>())) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PlayerStub::Proc;
        wc.lpszClassName = u"LibraryTestPlayer";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"LibraryTestPlayer", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~PlayerStub() override { DestroyWindow(hwnd); }
    static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<PlayerStub*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self && msg == WM_COMMAND) self->commands.push_back(static_cast<UINT>(wParam));
        return DefWindowProcW(h, msg, wParam, lParam);
    }
    BOOL Create(HWND) override { return TRUE; }
    void Destroy() override {}
    void Show(bool) override {}
    bool IsVisible() override { return false; }
    void Enable(bool) override {}
    bool IsEnabled() override { return true; }
    void Repaint() override {}
    void GetWindowRect(RECT& r) override { r = {}; }
    void Raise() override {}
    void SetStayOnTop(bool) override {}
    void FinishStartup() override {}
    BOOL LoadSkin(const std::u16string&, BOOL) override { return TRUE; }
    void StopButtonStateTimer() override {}
    void StopDisplayTimer() override {}
    int AddFileToPlaylist(const std::u16string&) override { return 0; }
    void AddTrackToPlaylist(int, int, int, BOOL) override {}
    int GetPlaylistCount() override { return playlist->Rows().GetItemCount(); }
    CPlaylistCtrl* GetPlaylistCtrl() override { return playlist.get(); }
    void InvalidateStateArea() override {}
    void ResetTitleScroll() override {}
    void ApplyPlaylistFont() override {}
    void ShowMediaLibrary(int) override {}
    bool IsHoverTracking() override { return false; }
    void OnHookMouseMove(int, int) override {}
    HWND GetSafeHwnd() override { return hwnd; }
    // The paths' file names in the playlist's row order.
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (int r = 0; r < playlist->Rows().GetItemCount(); ++r) {
            const std::u16string& p = playlist->Rows().SongOfRow(r)->m_strPath;
            out.push_back(talmo::toUtf8(p.substr(p.find_last_of(u"\\/") + 1)));
        }
        return out;
    }
    std::unique_ptr<CPlaylistCtrl> playlist;
    HWND hwnd = nullptr;
    std::vector<UINT> commands;
};

// The hidden frame as the windows see it: it holds the player window, lists the lyrics plug-in's
// entries and records what it is asked to run.
class FrameStub : public IMainFrame {
  public:
    HWND GetSafeHwnd() const override { return nullptr; }
    HWND GetOwnerWnd() override { return nullptr; }
    IPlayerWindow* PlayerWindow() override { return m_pPlayerWnd.get(); }
    ILibraryWindow* LibraryWindow() override { return library; }
    void EnableMainWindows(int, BOOL) override {}
    void ArmTimer(UINT_PTR, UINT) override {}
    BOOL LoadSkinPackage(const std::u16string&, const std::u16string&, const std::u16string&,
                         std::u16string*, std::u16string*) override {
        return FALSE;
    }
    void DeleteSkinFolder(const std::u16string&) override {}
    void ChangeSkin(const std::u16string&) override {}
    void RequestAgentUpdateCheck() override {}
    void ToggleStayOnTop() override {}
    void UpdateDeviceVersionInfo() override {}
    void ShowPreferences(UINT) override {}
    void ShowCreditDialog() override {}
    // The synchronisations run (the frame's own tests judge what one copies).
    int SyncWithDevice() override { return ++syncs, 0; }
    int StartSync() override { return 0; }
    // The plug-in's three entries, as the frame lists them for a Korean interface.
    void LoadPlugins() override {
        plugins.clear();
        for (int id = 1; id <= 3; ++id) {
            PLUGIN_INFO info;
            info.m_nID = id;
            info.m_strPath = u"tHubVerses.dll";
            info.m_strMenu = u"Lyrics " + std::u16string(1, static_cast<char16_t>(u'0' + id));
            plugins[36000u + static_cast<UINT>(id)] = info;
        }
    }
    std::map<UINT, PLUGIN_INFO>& Plugins() override { return plugins; }
    void RunLyricPlugin(const PLUGIN_INFO& entry, int command, HWND,
                        const std::vector<CSongItem*>& songs) override {
        std::string line = "Run " + std::to_string(entry.m_nID) + " " + std::to_string(command);
        for (CSongItem* song : songs)
            line += " " + (song ? talmo::toUtf8(song->m_strPath) : std::string("-"));
        runs.push_back(line);
    }
    std::unique_ptr<IPlayerWindow> m_pPlayerWnd;
    ILibraryWindow* library = nullptr;
    std::map<UINT, PLUGIN_INFO> plugins;
    std::vector<std::string> runs;
    int syncs = 0;
};

// The real engine's host: it plays the player window's playlist through the null output, in
// real time, and asks nothing else.
class NullOutputEngineHost : public IEngineHost {
  public:
    explicit NullOutputEngineHost(IEnginePlaylist* list) : playlist(list) {}
    OPTION_INFO& Options() override { return options; }
    IEnginePlaylist* Playlist() override { return playlist; }
    int MessageBox(UINT, UINT) override { return IDOK; }
    int MessageText(const std::u16string&, UINT) override { return IDOK; }
    std::u16string String(UINT) override { return {}; }
    void SetWaitCursor(bool) override {}
    void PostToPlayer(UINT, WPARAM, LPARAM) override {}
    void ShowPosition(std::int64_t) override {}
    void RefreshPlayer() override {}
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t) override { return -1; }
    CMusicDB* MusicDB() override { return nullptr; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 0; }
    std::u16string TagValue(const char16_t*, const std::u16string&) override { return {}; }
    HRESULT CDArrived(char16_t) override { return S_OK; }
    HRESULT CDRemoved(char16_t) override { return S_OK; }
    void RemoveDriveSongs(char16_t) override {}
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        error = 0;
        return talmo::audio::openNullOutput({true, ""});
    }
    OPTION_INFO options;
    IEnginePlaylist* playlist;
};

// Catches the addresses given to the desktop's opener, which opens them.
class UrlCatcher {
  public:
    QStringList urls() { return opener.addresses(); }
    shelltest::FakeOpener opener;
};

class Commands : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        setenv("TALMO_TRACE", trace.c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        LinkFixture::SetUp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        app.m_deviceClient.reset(&client);
        for (int id = 1; id <= 5; ++id)
            song(id, "music/s" + std::to_string(id) + ".mp3", "A" + std::to_string(id % 2), 1);
        song(101, "player/Media/Music/p1.mp3", "A1", 4);
        song(102, "player/Media/Music/p2.mp3", "A2", 4);
        playlist(10, "Rock", 1, 0, 0, {3, 1, 2});
        playlist(11, "Jazz", 1, 1, 1, {2});
        playlist(20, "Mix", 4, 0, 0, {101, 102});
        load();
        window().BuildLibraryNodes();
        window().RefreshLocalPlaylists();
        g_desk.calls.clear();
    }
    void TearDown() override {
        unsetenv("TALMO_MESSAGE_ANSWER");
        unsetenv("TALMO_TRACE");
        wnd.reset();
        app.m_deviceClient.release();
        strings.Free();
        LinkFixture::TearDown();
    }
    CSongManager* songs() { return dynamic_cast<CSongManager*>(client.GetSongManager()); }
    TestLibraryWnd& window() {
        if (!wnd) wnd = std::make_unique<TestLibraryWnd>(app, songs());
        return *wnd;
    }
    void show(HTREEITEM item) {
        ASSERT_NE(item, nullptr);
        window().Tree()->setCurrentIndex(item->index());
        window().OnTreeSelChanged(item->index());
    }
    void showPlayer() {
        client.m_strDeviceRoot = u"E:\\";
        window().InsertDeviceNodes();
        window().RefreshDevicePlaylists();
    }
    void selectRows(std::initializer_list<int> rows) {
        CSkinListCtrl* list = window().List();
        list->clearSelection();
        for (int r : rows)
            list->selectionModel()->select(list->Model().index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<int> rowIDs() {
        std::vector<int> ids;
        CSkinListCtrl* list = window().List();
        for (int r = 0; r < list->GetItemCount(); ++r) {
            CSongListEntry* e = songs()->GetListEntry(list->GetItemData(r));
            ids.push_back(e && e->m_pSong ? e->m_pSong->m_nSongID : -1);
        }
        return ids;
    }
    void command(UINT id) { window().HandleMessage(WM_COMMAND, id, 0); }
    // The message boxes shown since the last call (their texts).
    std::vector<std::string> messages() {
        // Each trace line starts with its milliseconds; a message's text may run over lines.
        std::ifstream in(trace);
        std::vector<std::string> entries;
        for (std::string line; std::getline(in, line);) {
            const std::size_t blank = line.find(' ');
            const bool starts = blank != std::string::npos && blank >= 10 &&
                                line.find_first_not_of("0123456789") == blank;
            // Other layers' lines without a time (their own prefix) are no continuation.
            if (!starts && line.rfind("talmo:", 0) == 0) continue;
            if (starts || entries.empty())
                entries.push_back(starts ? line.substr(blank + 1) : line);
            else
                entries.back() += "\n" + line;
        }
        std::vector<std::string> out;
        const std::string tag = "AppMessageBox: ";
        for (const std::string& e : entries)
            if (e.rfind(tag, 0) == 0) out.push_back(e.substr(tag.size()));
        std::vector<std::string> fresh(out.begin() + std::min(seen, out.size()), out.end());
        seen = out.size();
        return fresh;
    }
    static std::string text(UINT id) { return talmo::toUtf8(talmo::resources::loadString(id)); }
    static std::vector<std::string> texts(std::initializer_list<UINT> ids) {
        std::vector<std::string> out;
        for (UINT id : ids)
            out.push_back(text(id));
        return out;
    }
    // The input dialog's answer (OK with the text, or Cancel for none).
    void answerInput(const std::u16string* name) {
        window().runCommandDialog = [name](QWidget& w) -> INT_PTR {
            auto* input = dynamic_cast<CInputTextDlg*>(&w);
            if (!input || !name) return IDCANCEL;
            input->m_strText = *name;
            return IDOK;
        };
    }

    CAppState app;
    CResourceModule strings;
    std::unique_ptr<TestLibraryWnd> wnd;
    std::size_t seen = 0;
    std::string trace = dir.path("trace.txt");
};

// ---- The command table

TEST_F(Commands, SearchTypesResentCommandsAndTheTopMenuFlag) {
    auto& w = window();
    std::vector<UINT> ran;
    w.onCommand = [&ran](UINT id) { ran.push_back(id); };
    for (UINT id : {500u, 501u, 502u, 503u}) {
        command(id);
        EXPECT_EQ(app.m_option.m_nSearchType, static_cast<int>(id - 500));
    }
    // 32860 to 32868 run another command of the window.
    struct Resend {
        UINT id, target;
    };
    for (const Resend& r : {Resend{32863, 32813}, Resend{32868, 32825}, Resend{32860, 32808},
                            Resend{32861, 32809}, Resend{32864, 32815}, Resend{32865, 32838}}) {
        ran.clear();
        w.chooseCommandFiles = [](bool, const QString&, std::vector<std::u16string>&) {
            return false;
        };
        w.chooseFolder = [](std::u16string&) { return false; };
        command(r.id);
        EXPECT_EQ(ran, (std::vector<UINT>{r.id, r.target})) << r.id;
    }
    // The commands of the top menus close it first; the others leave the flag alone.
    // (Without a frame or a player window their targets are absent; the file choices are
    // cancelled by the hooks above, the preset dialog below.)
    UrlCatcher catcher;
    QWidget* presetParent = nullptr;
    w.runCommandDialog = [&presetParent](QWidget& dialog) -> INT_PTR {
        if (dynamic_cast<CTunerPresetDlg*>(&dialog)) presetParent = dialog.parentWidget();
        return IDCANCEL;
    };
    for (UINT id : {32800u, 32771u, 32772u, 32780u, 32773u, 32774u, 32776u, 32778u, 32779u,
                    32781u, 32782u, 32783u, 32784u, 32786u, 32787u, 32788u, 32789u, 32790u,
                    32792u, 32794u, 32795u, 32823u, 32796u, 32797u, 32798u, 1105u,  32799u}) {
        w.m_bTopMenuOpen = 1;
        command(id);
        EXPECT_EQ(w.m_bTopMenuOpen, 0) << id;
    }
    EXPECT_EQ(presetParent, &w);  // the preset dialog runs with the window as its parent
    for (UINT id : {32806u, 500u, 32808u, 32809u, 32810u, 32820u}) {
        w.m_bTopMenuOpen = 1;
        command(id);
        EXPECT_EQ(w.m_bTopMenuOpen, 1) << id;
    }
}

TEST_F(Commands, RatingsAreIgnoredFromViewSevenOn) {
    auto& w = window();
    show(w.m_hLibraryNode);
    selectRows({0, 1});
    const std::vector<int> ids = rowIDs();
    command(604);  // four stars
    const std::string rated = sql("SELECT SongID FROM Songs WHERE MyRating = 4 ORDER BY SongID");
    EXPECT_EQ(rated, std::to_string(std::min(ids[0], ids[1])) + "\n" +
                         std::to_string(std::max(ids[0], ids[1])) + "\n");
    EXPECT_EQ(w.List()->Model().Row(0)->texts[7].toStdString(), text(134));
    command(600);  // no rating
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE MyRating = 4"), "0\n");
    EXPECT_TRUE(w.List()->Model().Row(0)->texts[7].isEmpty());

    showPlayer();
    app.m_option.m_nSyncMode = 1;
    show(w.m_hDeviceNode->child(0));  // the player's songs, view 8
    ASSERT_EQ(w.ViewType(), 8);
    selectRows({0});
    command(605);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE MyRating = 5"), "0\n");
}

// ---- Removing

TEST_F(Commands, RemovingSongsFromTheLibraryAndThePlayer) {
    auto& w = window();
    show(w.m_hLibraryNode);
    ASSERT_EQ(w.List()->GetItemCount(), 5);
    // A running transfer keeps the library's songs.
    client.m_bTransferring = 1;
    selectRows({0});
    command(32838);
    EXPECT_EQ(messages(), texts({613}));
    EXPECT_EQ(w.List()->GetItemCount(), 5);
    client.m_bTransferring = 0;

    // No: nothing changes.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    command(32838);
    EXPECT_EQ(messages(), texts({152}));
    EXPECT_TRUE(calls("addMediaItemForDeletion").empty());

    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    selectRows({1, 3});
    const std::vector<int> before = rowIDs();
    command(32838);
    EXPECT_EQ(messages(), texts({152}));
    EXPECT_EQ(calls("addMediaItemForDeletion"),
              (std::vector<std::string>{
                  "addMediaItemForDeletion " + std::to_string(before[1]) + " 0 0",
                  "addMediaItemForDeletion " + std::to_string(before[3]) + " 0 0"}));
    EXPECT_EQ(rowIDs(), (std::vector<int>{before[0], before[2], before[4]}));
    EXPECT_FALSE(songs()->GetSongItemByID(static_cast<std::uint32_t>(before[1])));

    // The player's songs: their files go too (flag 1); the manual mode remembers the playlists
    // that held them for a rebuild.
    g_desk.calls.clear();
    app.m_option.m_nSyncMode = 1;
    showPlayer();
    show(w.m_hDeviceNode->child(0));
    ASSERT_EQ(w.ViewType(), 8);
    selectRows({0});
    const int first = rowIDs()[0];
    command(32838);
    EXPECT_EQ(
        calls("addMediaItemForDeletion"),
        (std::vector<std::string>{"addMediaItemForDeletion " + std::to_string(first) + " 1 0"}));
    EXPECT_EQ(w.List()->GetItemCount(), 1);
    // The player's playlist that held the song is rebuilt at the next sync.
    EXPECT_EQ(client.m_bRebuildPlaylists, 1);
    EXPECT_EQ(client.m_arRebuildPlaylists, (std::vector<std::uint32_t>{20}));
}

TEST_F(Commands, RemovingTransferRowsOnlyInTheManualModeAndWithoutATransfer) {
    auto& w = window();
    showPlayer();
    for (std::uint32_t id : {1u, 2u, 3u})
        songs()->AddTransferItem(id, 0);
    show(w.m_hTransferNode);
    ASSERT_EQ(w.ViewType(), 10);
    ASSERT_EQ(w.List()->GetItemCount(), 3);
    // The transfer rows' keys are their songs' ids.
    const auto keys = [&w] {
        std::vector<int> out;
        for (int r = 0; r < w.List()->GetItemCount(); ++r)
            out.push_back(w.List()->GetItemData(r));
        return out;
    };
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    // The automatic mode, or a running transfer, keeps the list.
    selectRows({0, 2});
    command(32838);
    app.m_option.m_nSyncMode = 1;
    client.m_bTransferring = 1;
    command(32838);
    client.m_bTransferring = 0;
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(songs()->GetTransferCount(), 3u);
    // No keeps it too.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    command(32838);
    EXPECT_EQ(messages(), texts({159}));
    EXPECT_EQ(w.List()->GetItemCount(), 3);
    // Yes: the rows and their transfer items go; the songs stay in the library.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    const std::vector<int> before = keys();
    command(32838);
    EXPECT_EQ(messages(), texts({159}));
    EXPECT_EQ(keys(), (std::vector<int>{before[1]}));
    EXPECT_EQ(songs()->GetTransferCount(), 1u);
    EXPECT_TRUE(songs()->GetTransferItem(static_cast<std::uint32_t>(before[1])));
    EXPECT_FALSE(songs()->GetTransferItem(static_cast<std::uint32_t>(before[0])));
    EXPECT_TRUE(calls("addMediaItemForDeletion").empty());
    EXPECT_TRUE(songs()->GetSongItemByID(static_cast<std::uint32_t>(before[0])));
}

TEST_F(Commands, RemovingPlaylistItemsKeepsTheSongs) {
    auto& w = window();
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    show(w.m_hLibraryNode->child(0));  // Rock: 3, 1, 2
    ASSERT_EQ(w.ViewType(), 2);
    ASSERT_EQ(rowIDs(), (std::vector<int>{3, 1, 2}));
    const std::string items =
        sql("SELECT PlaylistItemID FROM PlaylistItems WHERE PlaylistID = 10 ORDER BY SongOrder");
    std::istringstream in(items);
    std::vector<std::string> itemIDs;
    for (std::string l; std::getline(in, l);)
        itemIDs.push_back(l);
    ASSERT_EQ(itemIDs.size(), 3u);
    selectRows({0, 2});
    command(32838);
    EXPECT_EQ(calls("removePlaylistItem"),
              (std::vector<std::string>{"removePlaylistItem " + itemIDs[0],
                                        "removePlaylistItem " + itemIDs[2]}));
    EXPECT_TRUE(calls("addMediaItemForDeletion").empty());
    EXPECT_EQ(rowIDs(), (std::vector<int>{1}));
    EXPECT_TRUE(songs()->GetSongItemByID(3));
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 10"), "1\n");

    // A failed removal keeps its row and leaves the availability alone.
    sql("UPDATE Playlists SET AvailabilityFlag = 0 WHERE PlaylistID = 10");
    g_desk.removePlaylistItemResult = E_FAIL;
    selectRows({0});
    command(32838);
    EXPECT_EQ(rowIDs(), (std::vector<int>{1}));
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 10"), "0\n");
    g_desk.removePlaylistItemResult = S_OK;

    // In a search result the shown playlist's songs leave the library instead.
    w.m_bSearchResultShown = 1;
    selectRows({0});
    command(32838);
    EXPECT_EQ(calls("addMediaItemForDeletion"),
              (std::vector<std::string>{"addMediaItemForDeletion 1 0 0"}));
}

// ---- Playlists

TEST_F(Commands, RenamingChecksTheNameAndChangesNodeAndOrderFlag) {
    auto& w = window();
    show(w.m_hLibraryNode->child(0));  // Rock
    HTREEITEM rock = w.m_hLibraryNode->child(0);
    SetPlaylistOrderFlag(0);
    const std::u16string bad = u"Rock: live", taken = u"jazz", good = u"Road";
    answerInput(&bad);
    command(32814);
    EXPECT_EQ(messages(), texts({147}));
    answerInput(&taken);  // names compare without regard to case
    command(32814);
    EXPECT_EQ(messages(), texts({149}));
    EXPECT_TRUE(calls("renamePlaylist").empty());

    g_desk.renamePlaylistResult = E_FAIL;
    answerInput(&good);
    command(32814);
    EXPECT_EQ(rock->text().toStdString(), "Rock");
    g_desk.renamePlaylistResult = S_OK;
    command(32814);
    EXPECT_EQ(calls("renamePlaylist"),
              (std::vector<std::string>{"renamePlaylist 10 Road", "renamePlaylist 10 Road"}));
    EXPECT_EQ(rock->text().toStdString(), "Road");
    EXPECT_EQ(w.NodeRecordOf(rock)->m_strName, u"Road");
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
    EXPECT_TRUE(messages().empty());

    // The rules of a new playlist's name: blanks around it go, a name too long is refused.
    g_desk.calls.clear();
    const std::u16string tooLong(252, u'x'), padded = u"  Road Trip \t";
    answerInput(&tooLong);
    command(32814);
    EXPECT_EQ(messages(), texts({147}));
    EXPECT_TRUE(calls("renamePlaylist").empty());
    answerInput(&padded);
    command(32814);
    EXPECT_EQ(calls("renamePlaylist"), (std::vector<std::string>{"renamePlaylist 10 Road Trip"}));
    EXPECT_EQ(w.NodeRecordOf(rock)->m_strName, u"Road Trip");
}

TEST_F(Commands, DeletingAPlaylistAsksAndADevicePlaylistWaitsForTheTransfer) {
    auto& w = window();
    show(w.m_hLibraryNode->child(1));  // Jazz
    const HTREEITEM jazz = w.m_hLibraryNode->child(1);
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    command(32815);
    EXPECT_EQ(messages(), texts({151}));
    EXPECT_EQ(w.m_hLibraryNode->rowCount(), 2);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    command(32815);
    EXPECT_EQ(calls("removePlaylist"), (std::vector<std::string>{"removePlaylist 11"}));
    EXPECT_EQ(w.m_hLibraryNode->rowCount(), 1);
    EXPECT_NE(w.m_hShownNode, jazz);  // the tree shows another node

    // A player playlist in the manual mode: refused while a transfer runs.
    app.m_option.m_nSyncMode = 1;
    showPlayer();
    ASSERT_GT(w.m_hDevicePlaylistsNode->rowCount(), 0);
    show(w.m_hDevicePlaylistsNode->child(0));
    messages();
    client.m_bTransferring = 1;
    command(32815);
    EXPECT_EQ(messages(), texts({543}));
    client.m_bTransferring = 0;
}

TEST_F(Commands, NewPlaylistsFromTheLibraryNodeAndFromTheSelection) {
    auto& w = window();
    const std::u16string fresh = u"Fresh", picked = u"Picked";
    // A playlist's own node offers no new playlist: no dialog.
    show(w.m_hLibraryNode->child(0));
    bool asked = false;
    w.runCommandDialog = [&asked](QWidget&) -> INT_PTR { return asked = true, IDCANCEL; };
    command(32812);
    EXPECT_FALSE(asked);
    show(w.m_hLibraryNode);
    // Nothing but blanks: nothing made, and the name is asked for again (cancelled here).
    int asks = 0;
    w.runCommandDialog = [&asks](QWidget& dialog) -> INT_PTR {
        auto* input = dynamic_cast<CInputTextDlg*>(&dialog);
        if (!input || ++asks > 1) return IDCANCEL;
        input->m_strText = u"   ";
        return IDOK;
    };
    command(32812);
    EXPECT_EQ(asks, 2);
    EXPECT_TRUE(calls("addPlaylist ").empty());
    answerInput(&fresh);
    command(32812);
    ASSERT_EQ(calls("addPlaylist ").size(), 1u);
    EXPECT_EQ(calls("addPlaylist ")[0].rfind("addPlaylist Fresh 1", 0), 0u)
        << calls("addPlaylist ")[0];
    EXPECT_TRUE(calls("addPlaylistItem").empty());
    // From the selection: the new playlist gets the selected songs in row order.
    g_desk.calls.clear();
    selectRows({1, 3});
    const std::vector<int> ids = rowIDs();
    answerInput(&picked);
    command(32828);
    ASSERT_EQ(calls("addPlaylist ").size(), 1u);
    const std::vector<std::string> items = calls("addPlaylistItem");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].substr(items[0].rfind(' ') + 1), std::to_string(ids[1]));
    EXPECT_EQ(items[1].substr(items[1].rfind(' ') + 1), std::to_string(ids[3]));
}

// Added files go to the library; with a local playlist shown they join it too.
TEST_F(Commands, AddingFilesToTheLibraryOrToTheShownPlaylist) {
    auto& w = window();
    dir.write("new/n.mp3", "x");
    const std::u16string path = shelltest::win(dir.path("new/n.mp3"));
    w.chooseCommandFiles = [&path](bool save, const QString&, std::vector<std::u16string>& p) {
        EXPECT_FALSE(save);
        p = {path};
        return true;
    };
    LONG next = 300;
    g_desk.onAddMusicItem = [&next](const std::u16string&, LONG* id) {
        *id = next++;
        return S_OK;
    };
    show(w.m_hLibraryNode);
    command(32773);
    ASSERT_EQ(calls("addMusicItem").size(), 1u);
    EXPECT_NE(calls("addMusicItem")[0].find("n.mp3"), std::string::npos);
    EXPECT_TRUE(calls("addPlaylistItem").empty());

    g_desk.calls.clear();
    show(w.m_hLibraryNode->child(1));  // Jazz, playlist 11
    command(32808);
    EXPECT_EQ(calls("addMusicItem").size(), 1u);
    EXPECT_EQ(calls("addPlaylistItem"), (std::vector<std::string>{"addPlaylistItem 11 301"}));
    // A cancelled choice adds nothing.
    g_desk.calls.clear();
    w.chooseCommandFiles = [](bool, const QString&, std::vector<std::u16string>&) { return false; };
    command(32841);
    EXPECT_TRUE(calls("addMusicItem").empty());
    g_desk.onAddMusicItem = nullptr;
}

TEST_F(Commands, SavingTheListByTheChosenEnding) {
    auto& w = window();
    show(w.m_hLibraryNode);
    selectRows({0, 2});
    std::u16string chosen;
    w.chooseCommandFiles = [&chosen](bool save, const QString&, std::vector<std::u16string>& p) {
        EXPECT_TRUE(save);
        p = {chosen};
        return true;
    };
    // How many of the library's song files a written list names.
    const auto named = [this](const std::string& native) {
        std::ifstream in(dir.path(native));
        std::stringstream read;
        read << in.rdbuf();
        std::string text = read.str();  // the lists are UTF-16 or UTF-8: ASCII names either way
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        int n = 0;
        for (int i = 1; i <= 5; ++i)
            if (text.find("s" + std::to_string(i) + ".mp3") != std::string::npos) ++n;
        return n;
    };
    struct Case {
        UINT id;
        const char* file;
        int songs;  // -1: nothing written
    };
    for (const Case& c : {Case{32810, "all.M3U", 5}, Case{32830, "some.pls", 2},
                          Case{32776, "all.xml", 5}, Case{32810, "all.txt", -1}}) {
        SCOPED_TRACE(c.file);
        chosen = shelltest::win(dir.path(c.file));
        command(c.id);
        if (c.songs < 0) {
            EXPECT_FALSE(std::filesystem::exists(dir.path(c.file)));
        } else {
            EXPECT_EQ(named(c.file), c.songs);
        }
    }
}

// In the save dialog the chosen file type gives a name typed without an extension its
// extension, and the list is written in that type.
TEST_F(Commands, TheChosenFileTypeGivesTheNameItsExtension) {
    auto& w = window();
    show(w.m_hLibraryNode);
    w.chooseCommandFiles = nullptr;  // the real dialog
    const struct {
        int type;
        const char* typed;
        const char* written;
        const char* firstBytes;
    } cases[] = {{1, "mine", "mine.m3u", "#EXTM3U"},
                 {2, "mine", "mine.pls", "[playlist]"},
                 {0, "mine", "mine.xml", "<"},
                 {1, "other.pls", "other.pls", "[playlist]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto seen = std::make_shared<bool>(false);
        shelltest::AnswerNextSaveDialog(c.type, QString::fromStdString(dir.path(c.typed)), seen);
        command(32810);
        ASSERT_TRUE(*seen);
        if (c.type != 0)
            EXPECT_FALSE(std::filesystem::exists(dir.path(std::string(c.typed) + ".xml")));
        std::ifstream in(dir.path(c.written), std::ios::binary);
        ASSERT_TRUE(in.good());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        const std::size_t start = text.find_first_not_of("\xEF\xBB\xBF\xFF\xFE");
        EXPECT_EQ(text.compare(start, std::strlen(c.firstBytes), c.firstBytes), 0) << text;
    }
}

// A list that cannot be written (its folder is missing) says so and names the file.
TEST_F(Commands, SavingTheListIntoAMissingFolderSaysItFailed) {
    auto& w = window();
    show(w.m_hLibraryNode);
    std::u16string chosen;
    w.chooseCommandFiles = [&chosen](bool, const QString&, std::vector<std::u16string>& p) {
        p = {chosen};
        return true;
    };
    messages();
    const std::string head = text(704).substr(0, text(704).find("%s"));
    for (const char* file : {"gone/all.xml", "gone/all.m3u", "gone/all.pls"}) {
        SCOPED_TRACE(file);
        chosen = shelltest::win(dir.path(file));
        command(32810);
        const std::vector<std::string> shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].rfind(head, 0), 0u) << shown[0];
        EXPECT_NE(shown[0].find(dir.path(file)), std::string::npos) << shown[0];
        EXPECT_EQ(shown[0].find(":\\"), std::string::npos) << "no drive-letter path shown";
    }
    // Written: no message.
    chosen = shelltest::win(dir.path("here.m3u"));
    command(32810);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Commands, AddingTheSelectionToAPlaylistLeavesTheRowsTheirOwnItems) {
    auto& w = window();
    show(w.m_hLibraryNode->child(0));  // Rock: its rows are its own items
    const auto values = [&] {
        std::vector<int> out;
        for (int r = 0; r < w.List()->GetItemCount(); ++r)
            out.push_back(songs()->GetListEntry(w.List()->GetItemData(r))->m_nValue);
        return out;
    };
    const std::vector<int> items = values();
    selectRows({0, 2});
    const std::vector<int> ids = rowIDs();
    w.AddSelectedToPlaylist(11);
    EXPECT_EQ(calls("addPlaylistItem"),
              (std::vector<std::string>{"addPlaylistItem 11 " + std::to_string(ids[0]),
                                        "addPlaylistItem 11 " + std::to_string(ids[2])}));
    EXPECT_EQ(values(), items);
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 11"), "1\n");
    show(w.m_hLibraryNode);
    // The list menu's playlist items reach the same through the playlist nodes.
    w.CollectPlaylistNodes(1);
    g_desk.calls.clear();
    selectRows({1});
    command(40000);
    ASSERT_EQ(calls("addPlaylistItem").size(), 1u);
    command(40000 + 99);  // no such entry
    EXPECT_EQ(calls("addPlaylistItem").size(), 1u);
}

// ---- The player

TEST_F(Commands, FormatAndRereadWithoutAndWithAPlayer) {
    auto& w = window();
    g_desk.connected = 0;
    command(1108);
    command(1110);
    EXPECT_EQ(messages(), texts({157, 157}));
    g_desk.connected = 1;
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    command(1108);
    EXPECT_EQ(messages(), texts({614}));
    // The format dialog cancelled: 615 with 0.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    w.runCommandDialog = [](QWidget&) -> INT_PTR { return IDCANCEL; };
    command(1108);
    std::string failed = text(615);
    failed.replace(failed.find("%d"), 2, "0");
    EXPECT_EQ(messages(), (std::vector<std::string>{text(614), text(620), failed}));
    // Formatted: 616, then the player is ejected.
    w.runCommandDialog = [](QWidget&) -> INT_PTR { return IDOK; };
    SetPlaylistOrderFlag(0);
    command(1108);
    EXPECT_EQ(messages(), texts({614, 620, 616}));
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);

    // A reread the control refuses gives 618.
    g_desk.crawlResult = E_FAIL;
    command(1110);
    EXPECT_EQ(messages(), texts({617, 621, 618}));
    g_desk.crawlResult = S_OK;
}

TEST_F(Commands, PlayingRowsAndTheRippedDrive) {
    // Without a player window nothing is played and nothing breaks.
    auto& w = window();
    show(w.m_hLibraryNode);
    selectRows({0});
    command(32813);
    command(32806);
    command(32825);
    EXPECT_TRUE(messages().empty());

    // With the player: all rows replace the playlist and play from its start; enqueueing appends
    // them; the selected rows are appended and play from the first of them.
    auto* engine = new DiscEngine;
    app.m_audioEngine.reset(engine);
    FrameStub frame;
    app.m_pMainWnd = &frame;
    struct Unset {
        CAppState& app;
        ~Unset() { app.m_pMainWnd = nullptr; }
    } unset{app};
    auto* player = new PlayerStub(app);
    frame.m_pPlayerWnd.reset(player);
    const auto nameOf = [this](int row) {
        const std::u16string& p =
            songs()->GetListEntry(window().List()->GetItemData(row))->m_pSong->m_strPath;
        return talmo::toUtf8(p.substr(p.find_last_of(u"\\/") + 1));
    };
    std::vector<std::string> rows;
    for (int r = 0; r < w.List()->GetItemCount(); ++r)
        rows.push_back(nameOf(r));
    ASSERT_EQ(rows.size(), 5u);
    command(32813);
    EXPECT_EQ(player->Names(), rows);
    command(32813);  // the playlist is emptied first
    EXPECT_EQ(player->Names(), rows);
    command(32806);
    EXPECT_EQ(player->Names().size(), 10u);
    selectRows({1, 3});
    command(32825);
    std::vector<std::string> expected = rows;
    expected.insert(expected.end(), rows.begin(), rows.end());
    expected.push_back(rows[1]);
    expected.push_back(rows[3]);
    EXPECT_EQ(player->Names(), expected);
    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"PlayIndex 0", "PlayIndex 0", "PlayIndex 10"}));
    // The player window's own commands are sent to it.
    for (UINT id : {32771u, 32772u, 32780u, 32783u, 32790u})
        command(id);
    EXPECT_EQ(player->commands, (std::vector<UINT>{32771u, 32772u, 32780u, 32783u, 32790u}));
    engine->calls.clear();

    // The drive being ripped: playing gives 602 and plays nothing; enqueueing has no such check.
    w.AddCDDriveNodes();
    show(w.m_hCDDriveNodes[0]);
    ASSERT_EQ(w.ViewType(), 12);
    engine->ripDrive = 0;
    const std::size_t before = player->Names().size();
    command(32813);
    command(32825);
    EXPECT_EQ(messages(), texts({602, 602}));
    EXPECT_EQ(player->Names().size(), before);
    command(32806);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(engine->calls.empty());
    // Another drive is ripped: no message.
    engine->ripDrive = 3;
    command(32813);
    EXPECT_TRUE(messages().empty());
}

// The song sheet's "is playing" question: 1 only for the song the engine plays now.
TEST_F(Commands, IsPlayingAnswersForTheSongTheEnginePlays) {
    const std::string tone = dir.path("music/s1.mp3");
    ASSERT_EQ(shelltest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=60 "
                             "-c:a libmp3lame " +
                             shelltest::quote(tone))
                  .status,
              0);
    FrameStub frame;
    auto* player = new PlayerStub(app);
    frame.m_pPlayerWnd.reset(player);
    NullOutputEngineHost host(player->playlist.get());
    // The engine goes before its host does.
    struct Unset {
        CAppState& app;
        ~Unset() {
            if (app.m_audioEngine) app.m_audioEngine->Release();
            app.m_audioEngine.reset();
            app.m_pMainWnd = nullptr;
        }
    } unset{app};
    app.m_pMainWnd = &frame;
    auto* engine = new CAudioEngine(host);
    app.m_audioEngine.reset(engine);
    ASSERT_TRUE(engine->Init(nullptr));
    CSongItem* playing = songs()->GetSongItemByID(1);
    CSongItem* other = songs()->GetSongItemByID(2);
    ASSERT_TRUE(playing && other);
    ASSERT_EQ(player->playlist->AddFile(playing->m_strPath), 0);
    ASSERT_EQ(player->playlist->AddFile(other->m_strPath), 1);
    const auto isPlaying = [this](CSongItem* song) {
        bool handled = false;
        return window().OnLibraryMessage(0x0400 + 30004, 0, reinterpret_cast<LPARAM>(song),
                                         handled);
    };
    const auto waitFor = [engine](int state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine->ChannelIsActive() != state && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return engine->ChannelIsActive() == state;
    };
    EXPECT_EQ(isPlaying(playing), 0) << "nothing plays yet";
    ASSERT_EQ(engine->PlayIndex(0), 0);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(isPlaying(playing), 1);
    EXPECT_EQ(isPlaying(other), 0);
    EXPECT_EQ(isPlaying(nullptr), 0);
    engine->Stop(0);
    ASSERT_TRUE(waitFor(0));
    EXPECT_EQ(isPlaying(playing), 0) << "stopped";
}

// The device client's and the engine's commands reach them.
TEST_F(Commands, PlayerAndDiscCommandsReachTheClientAndTheEngine) {
    auto& w = window();
    client.m_strDeviceRoot = u"E:\\";
    g_desk.connected = 1;
    // Properties describe the player's drive in a message; no file manager opens.
    command(32845);
    EXPECT_TRUE(linkHost.openedFolders.empty());
    ASSERT_EQ(linkHost.messages.size(), 1u);
    const std::u16string properties = talmo::resources::loadString(705);
    EXPECT_EQ(linkHost.messages[0].substr(0, properties.find(u'%')),
              properties.substr(0, properties.find(u'%')));
    linkHost.messages.clear();
    // Every Eject entry (the File menu's, the player node's) runs the client's eject: without a
    // player its own refusal; and the File menu's closes the top menu.
    g_desk.connected = 0;
    for (UINT id : {32778u, 32820u}) {
        SCOPED_TRACE(id);
        w.m_bTopMenuOpen = 1;
        linkHost.messages.clear();
        command(id);
        EXPECT_EQ(w.m_bTopMenuOpen, id == 32778u ? 0 : 1);
        EXPECT_EQ(linkHost.messages,
                  (std::vector<std::u16string>{talmo::resources::loadString(157)}));
    }

    auto* engine = new DiscEngine;
    app.m_audioEngine.reset(engine);
    w.AddCDDriveNodes();
    show(w.m_hCDDriveNodes[0]);
    command(32822);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"StartCDDBSearch R"}));
}

// ---- The lyrics plug-in's entries

// The list's menu over the library's songs offers the frame's plug-in entries; an entry asks the
// frame to run the plug-in on the selected songs only, and without a selection or for an entry
// the plug-in did not list, nothing is run. (The frame's own running of the plug-in is tested
// with the frame.)
TEST_F(Commands, LyricsEntriesRunThePluginOnTheSelectedSongs) {
    struct Unset {
        CAppState& app;
        ~Unset() { app.m_pMainWnd = nullptr; }
    } unset{app};
    FrameStub frame;
    app.m_pMainWnd = &frame;
    auto& w = window();
    show(w.m_hLibraryNode);
    ASSERT_EQ(rowIDs().size(), 5u);
    const auto pathOf = [this](int row) {
        return talmo::toUtf8(
            songs()->GetListEntry(window().List()->GetItemData(row))->m_pSong->m_strPath);
    };

    // The menu's entry, chosen.
    selectRows({1, 3});
    QStringList entries;
    UINT chosen = 0;
    w.trackMenu = [&](QMenu& menu, const QPoint&) -> UINT {
        for (QAction* a : menu.actions())
            if (a->data().toUInt() >= 36000 && a->data().toUInt() <= 36100) {
                entries << a->text();
                if (a->data().toUInt() == 36003) chosen = 36003;
            }
        return chosen;
    };
    w.OnContextMenu(false, w.List()->viewport()->mapToGlobal(QPoint(5, 5)));
    EXPECT_EQ(entries, (QStringList{"Lyrics 1", "Lyrics 2", "Lyrics 3"}));
    ASSERT_EQ(chosen, 36003u);
    EXPECT_EQ(frame.runs, (std::vector<std::string>{"Run 3 3 " + pathOf(1) + " " + pathOf(3)}));

    struct Case {
        UINT id;
        std::vector<int> rows;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {36001, {0}, {"Run 1 1 " + pathOf(0)}},
        {36002, {4}, {"Run 2 2 " + pathOf(4)}},
        {36002, {}, {}},      // nothing selected
        {36050, {0, 1}, {}},  // not one of the plug-in's entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        frame.runs.clear();
        window().List()->clearSelection();
        for (int r : c.rows)
            w.List()->selectionModel()->select(
                w.List()->Model().index(r, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        command(c.id);
        EXPECT_EQ(frame.runs, c.expected);
    }
}

// ---- Help and synchronisation

// Each help entry opens its own address: the help pages, the home page (Web Site), the
// support page (Support); an opener that opens them shows nothing.
TEST_F(Commands, EachHelpEntryOpensItsOwnAddress) {
    UrlCatcher catcher;
    messages();
    command(32796);
    ASSERT_EQ(catcher.urls().size(), 1);
    const QString url = catcher.urls().front();
    EXPECT_EQ(url, url.toLower());
    EXPECT_TRUE(url.endsWith(QStringLiteral("/q5/eng/wwhelp/wwhimpl/js/html/wwhelp.htm")))
        << url.toStdString();
    EXPECT_FALSE(url.contains(QStringLiteral("//q5")));  // the site's own slash is cut
    command(32798);
    catcher.opener.settle();  // the two openers in this order
    command(1105);
    const QStringList urls = catcher.urls();
    ASSERT_EQ(urls.size(), 3);
    EXPECT_EQ(urls[1].toStdString(), text(567));
    EXPECT_EQ(urls[2].toStdString(), text(568));
    EXPECT_NE(text(567), text(568));
    EXPECT_TRUE(messages().empty());
}

// An opener that starts but opens nothing (no browser: it ends with a failure, seconds later
// perhaps) leaves the window free meanwhile, and the user is then told which address did not
// open, rather than nothing happening.
TEST_F(Commands, HelpAddressesThatNoBrowserOpensAreShown) {
    UrlCatcher catcher;
    catcher.opener.setStatus(3);
    messages();
    const struct {
        UINT command;
        std::string address;
    } cases[] = {{32796, "/q5/eng/wwhelp/wwhimpl/js/html/wwhelp.htm"},
                 {32798, text(567)},
                 {1105, text(568)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        command(c.command);
        EXPECT_TRUE(messages().empty());  // the command did not wait for the opener
        catcher.opener.settle();
        const std::vector<std::string> shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        const std::string head = text(702).substr(0, text(702).find("%s"));
        EXPECT_EQ(shown[0].rfind(head, 0), 0u) << shown[0];
        EXPECT_NE(shown[0].find(c.address), std::string::npos) << shown[0];
    }
    // No opener at all: told at once.
    setenv("TALMO_URL_OPENER", "/nonexistent/opener", 1);
    command(1105);
    ASSERT_EQ(messages().size(), 1u);
}

TEST_F(Commands, SyncSettingsAreStoredAndAModeChangeEmptiesTheTransfers) {
    auto& w = window();
    app.m_option.m_nSyncMode = 0;
    app.m_option.m_nAutoMode = 0;
    app.m_option.m_strSyncList = u"";
    // Cancel keeps everything.
    w.runCommandDialog = [](QWidget&) -> INT_PTR { return IDCANCEL; };
    command(32818);
    EXPECT_EQ(app.m_option.m_nSyncMode, 0);

    songs()->AddTransferItem(1, 0);
    ASSERT_EQ(songs()->GetTransferCount(), 1u);
    w.runCommandDialog = [](QWidget& dialog) -> INT_PTR {
        auto* d = dynamic_cast<CSyncPlaylistsDlg*>(&dialog);
        if (!d) return IDCANCEL;
        d->m_nSyncMode = 0;
        d->m_nAutoMode = 1;
        d->m_strSyncList = u"10,11";
        return IDOK;
    };
    command(32869);
    EXPECT_EQ(app.m_option.m_nAutoMode, 1);
    EXPECT_EQ(app.m_option.m_strSyncList, u"10,11");
    EXPECT_EQ(songs()->GetTransferCount(), 1u);  // the mode stayed

    showPlayer();
    show(w.m_hDeviceNode);
    ASSERT_EQ(w.ViewType(), 7);
    w.runCommandDialog = [](QWidget& dialog) -> INT_PTR {
        auto* d = dynamic_cast<CSyncPlaylistsDlg*>(&dialog);
        if (!d) return IDCANCEL;
        d->m_nSyncMode = 1;
        return IDOK;
    };
    command(32818);
    EXPECT_EQ(app.m_option.m_nSyncMode, 1);
    EXPECT_TRUE(w.List()->IsActive());
    EXPECT_EQ(songs()->GetTransferCount(), 0u);
}

// ---- The music information library

// A CD database control that is always ready and notes the owner-window calls in the music
// information library's log, so that their order against the library's calls shows.
class OwnerNotingControl : public IIdentifyControl {
  public:
    OwnerNotingControl(std::string log, HWND expected, HRESULT answer)
        : log_(std::move(log)), expected_(expected), answer_(answer) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch ||
            iid == talmo::com::uuidof<IIdentifyControl>()) {
            *out = static_cast<IIdentifyControl*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The test owns the object: the references only count.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetReadyState(LONG, LONG* ready) override {
        *ready = 1;
        return S_OK;
    }
    HRESULT SetOwnerWindow(HWND owner, LONG flags) override {
        std::ofstream(log_, std::ios::app)
            << "control owner " << (owner == expected_ ? "library" : "another") << " " << flags
            << "\n";
        return answer_;
    }
    HRESULT Initialize(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT GetOptions(IIdentifyOptions**) override { return E_NOTIMPL; }
    HRESULT SetOptions(IIdentifyOptions*) override { return E_NOTIMPL; }
    HRESULT GetMciToc(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT LookupToc(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT GetMatch(IDispatch**) override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }
    HRESULT GetFullDisc(IIdentifyDisc*, LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
    HRESULT ShowDiscDialog(IIdentifyDisc*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT GetDiscFromToc(BSTR, BSTR, LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
    HRESULT SubmitDisc(IIdentifyDisc*, LONG) override { return E_NOTIMPL; }
    HRESULT GetGenreList(LONG, IIdentifyGenreList**) override { return E_NOTIMPL; }
    HRESULT GetSecondList(LONG, IIdentifySecondList**) override { return E_NOTIMPL; }
    HRESULT Command51() override { return E_NOTIMPL; }
    HRESULT Command52() override { return E_NOTIMPL; }
    HRESULT GetTrackRecordingId(IIdentifyDisc*, LONG, BSTR*) override { return E_NOTIMPL; }
    ULONG refs() const { return refs_; }

  private:
    std::string log_;
    HWND expected_;
    HRESULT answer_;
    ULONG refs_ = 1;
};

// The window with the test music-information library, whose calls go to a log.
class MusicInformation : public Commands {
  protected:
    void SetUp() override {
        Commands::SetUp();
        sql("UPDATE Songs SET CodecType = 'mp3'");
        load();
        setenv("TALMO_TEST_SONGLOOKUP_LOG", lookupLog.c_str(), 1);
        unsetenv("TALMO_TEST_SONGLOOKUP_STEPS");
        window().m_strSongLookupPath = songLookup("full");
        engine = new DiscEngine;
        app.m_audioEngine.reset(engine);
        window().showDiscInfo = [this](char16_t letter, int track) {
            sheets.push_back(talmo::toUtf8(std::u16string(1, letter)) + " " +
                             std::to_string(track));
        };
    }
    void TearDown() override {
        unsetenv("TALMO_TEST_SONGLOOKUP_LOG");
        Commands::TearDown();
    }
    static std::u16string songLookup(const char* variant) {
        return GetProgramFolder() + u"\\..\\lib\\TestSongLookup\\" + talmo::toUtf16(variant) +
               u"\\SongLookup.dll";
    }
    // The library's calls since the last look (file names only for the added songs).
    std::vector<std::string> lookups() {
        std::vector<std::string> out;
        std::ifstream in(lookupLog);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("add ", 0) == 0)
                line = "add " + line.substr(line.find_last_of("\\/") + 1);
            out.push_back(line);
        }
        std::filesystem::remove(lookupLog);
        return out;
    }
    // The song of a row of the shown list.
    CSongItem* songOfRow(int row) {
        CSongListEntry* e = songs()->GetListEntry(window().List()->GetItemData(row));
        return e ? e->m_pSong : nullptr;
    }
    // What the library notes of an opener's call: caption, version, control and owner.
    std::string opened(const char* kind, UINT caption) {
        return std::string(kind) + " " + text(caption) + "|" +
               talmo::toUtf8(GetAppVersionString()) + "|no control" +
               (window().GetSafeHwnd() ? "" : "|no owner");
    }

    std::string lookupLog = dir.path("songlookup.log");
    DiscEngine* engine = nullptr;
    std::vector<std::string> sheets;  // the CD information sheets opened
};

TEST_F(MusicInformation, IdentifyingRowsByWhatTheyHold) {
    auto& w = window();
    show(w.m_hLibraryNode);
    ASSERT_EQ(w.List()->GetItemCount(), 5);
    const auto fileOf = [this](int row) {
        const std::u16string& path = songOfRow(row)->m_strPath;
        return "add " + talmo::toUtf8(path.substr(path.find_last_of(u"\\/") + 1));
    };
    // Row 1's file cannot be written, row 2 is a kind the service does not take, row 3 is a
    // player's song.
    std::filesystem::permissions(*talmo::fs::toNative(songOfRow(1)->m_strPath),
                                 std::filesystem::perms::owner_read);
    songOfRow(2)->m_nMediaType = 4;
    songOfRow(3)->m_nSourceType = 4;
    messages();
    lookups();

    struct Case {
        const char* what;
        UINT id;
        std::vector<int> rows;
        std::vector<UINT> messages;
        const char* opened;  // the opener called, or null
    };
    const Case cases[] = {
        {"nothing selected", 32837, {}, {584}, nullptr},
        {"a read-only file", 11006, {1}, {585}, nullptr},
        {"an unsupported kind", 11007, {2}, {585}, nullptr},
        {"a player's song", 11006, {3}, {609}, nullptr},
        {"read-only and a player's song: only 585", 11007, {1, 3}, {585}, nullptr},
        {"a song to look up", 32837, {0}, {}, "album"},
        {"with a read-only one", 11006, {0, 1}, {585}, "album"},
        {"with a player's song", 11007, {0, 3}, {609}, "tracks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        selectRows({});
        for (int r : c.rows)
            w.List()->selectionModel()->select(
                w.List()->Model().index(r, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        command(c.id);
        std::vector<std::string> shown;
        for (UINT m : c.messages)
            shown.push_back(text(m));
        EXPECT_EQ(messages(), shown);
        std::vector<std::string> expected{"clear"};
        if (c.opened) {
            expected.push_back(fileOf(0));
            expected.push_back(opened(c.opened, 594));
            expected.push_back("clear");
        }
        EXPECT_EQ(lookups(), expected);
    }

    // None of them was taken for a column menu's search.
    EXPECT_EQ(w.m_bSearchResultShown, 0);
    EXPECT_EQ(w.List()->GetItemCount(), 5);

    // All rows: each row's song in row order.
    command(11009);
    EXPECT_EQ(messages(), texts({585}));
    EXPECT_EQ(lookups(), (std::vector<std::string>{"clear", fileOf(0), fileOf(4),
                                                   opened("tracks", 594), "clear"}));

    // All rows of an empty list: nothing at all.
    showPlayer();
    show(w.m_hTransferNode);
    ASSERT_EQ(w.List()->GetItemCount(), 0);
    command(11008);
    command(11009);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(lookups().empty());
}

TEST_F(MusicInformation, TheSheetOfASongAndOfACDTrack) {
    auto& w = window();
    show(w.m_hLibraryNode);
    CSkinListCtrl* list = w.List();
    const auto focus = [list](int row) { list->setCurrentIndex(list->Model().index(row, 0)); };
    // A file of the library: the library's sheet for the focused row.
    CSongItem* song = songOfRow(1);
    song->m_strTitle = u"Second";
    focus(1);
    command(32836);
    EXPECT_EQ(lookups(),
              (std::vector<std::string>{"sheet row 1 Second navigable 1", opened("sheet", 608)}));
    // A kind without a sheet: nothing.
    song->m_nMediaType = 7;
    command(32836);
    EXPECT_TRUE(lookups().empty());

    // A CD track: without a look-up result the library's sheet, with one the CD information
    // sheet; the CD information sheet too when the library cannot be loaded.
    song->m_nMediaType = 8;
    song->m_strPath = u"R:\\Track03.cda";
    song->m_nTrackNumber = 3;
    engine->drive.m_nLookupState = 0;
    command(32836);
    EXPECT_EQ(lookups().size(), 2u);
    EXPECT_TRUE(sheets.empty());
    engine->drive.m_nLookupState = 1;
    command(32836);
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(sheets, (std::vector<std::string>{"R 3"}));
    engine->drive.m_nLookupState = 0;
    w.m_strSongLookupPath = u"NoSuchSongLookup.dll";
    command(32836);
    EXPECT_EQ(sheets, (std::vector<std::string>{"R 3", "R 3"}));
    // A library without the sheet's export shows nothing at all.
    w.m_strSongLookupPath = songLookup("partial");
    command(32836);
    EXPECT_EQ(sheets.size(), 2u);
    EXPECT_TRUE(lookups().empty());
    EXPECT_TRUE(messages().empty());
}

// With the CD database's control, the library makes itself the control's owner window before
// the sheet opens and hands the control on; a control that refuses does not keep the sheet shut.
TEST_F(MusicInformation, TheSheetGetsTheControlOwnedByTheLibrary) {
    auto& w = window();
    show(w.m_hLibraryNode);
    songOfRow(1)->m_strTitle = u"Second";
    w.List()->setCurrentIndex(w.List()->Model().index(1, 0));
    for (HRESULT answer : {S_OK, E_FAIL}) {
        SCOPED_TRACE(answer);
        OwnerNotingControl control(lookupLog, w.GetSafeHwnd(), answer);
        {
            CCddbClient client(*engine);
            client.m_pControl = &control;
            engine->cddb = &client;
            lookups();
            command(32836);
            engine->cddb = nullptr;
            client.m_pControl.reset();
        }
        std::string sheet = opened("sheet", 608);
        sheet.replace(sheet.find("|no control"), 11, "|control");
        EXPECT_EQ(lookups(), (std::vector<std::string>{"control owner library 0",
                                                       "sheet row 1 Second navigable 1", sheet}));
        EXPECT_EQ(control.refs(), 1u) << "every reference given back";
    }
}

// ---- Tags

// The tag dialog offers the selection's distinct texts, sorted; OK with no check set writes
// nothing and opens no progress dialog.
TEST_F(Commands, TheTagDialogOffersTheSelectionsTextsAndNoCheckOpensNoProgress) {
    auto& w = window();
    show(w.m_hLibraryNode);
    selectRows({0, 1, 2, 3});
    std::vector<std::string> shown;
    QStringList artists, albums;
    w.runCommandDialog = [&](QWidget& dialog) -> INT_PTR {
        shown.push_back(dialog.metaObject()->className());
        auto* tags = dynamic_cast<CBatchTagDlg*>(&dialog);
        if (!tags) return IDCANCEL;
        tags->show();
        const auto items = [tags](const char* id) {
            auto* combo = tags->findChild<QComboBox*>(QString::fromLatin1(id));
            QStringList out;
            for (int i = 0; combo && i < combo->count(); ++i)
                out << combo->itemText(i);
            return out;
        };
        artists = items("1064");
        albums = items("1065");
        tags->accept();
        return IDOK;
    };
    command(35008);
    EXPECT_EQ(artists, (QStringList{"A0", "A1"}));
    EXPECT_EQ(albums, (QStringList{"Al"}));
    EXPECT_EQ(shown.size(), 1u) << "a progress dialog was opened";
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT ArtistID) FROM Songs WHERE SourceTypeEnum = 1"), "2\n");
}

// The tag command rewrites the selected files and stores the new texts in the library; a
// read-only file keeps its old texts in the file, in the database and in the list.
TEST_F(Commands, EditedTagsReachTheFilesAndTheDatabaseButNotForAReadOnlyFile) {
    // The MP3 writer works through the identification service's tag object.
    setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(u"CDIdentify");
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    talmo::thread::QtMessagePump pump;
    const std::string script =
        std::string(TALMO_TEST_SOURCE_DIR) + "/../dialogs/tests/batch_tags.py";
    const std::string made = dir.path("made");
    std::filesystem::create_directories(made);
    ASSERT_EQ(shelltest::run("/usr/bin/python3 " + shelltest::quote(script) + " make " +
                             shelltest::quote(made))
                  .status,
              0);
    std::filesystem::copy_file(made + "/base.mp3", dir.path("music/w.mp3"));
    std::filesystem::copy_file(made + "/base.mp3", dir.path("music/ro.mp3"));
    std::filesystem::permissions(dir.path("music/ro.mp3"), std::filesystem::perms::owner_read);
    song(201, "music/w.mp3", "Old", 1, false);
    song(202, "music/ro.mp3", "Old", 1, false);
    sql("UPDATE Songs SET CodecType = 'mp3' WHERE SongID IN (201, 202)");
    load();
    auto& w = window();
    show(w.m_hLibraryNode);
    std::vector<int> ids = rowIDs();
    const auto row201 = std::find(ids.begin(), ids.end(), 201) - ids.begin();
    const auto row202 = std::find(ids.begin(), ids.end(), 202) - ids.begin();
    ASSERT_LT(static_cast<std::size_t>(row202), ids.size());
    selectRows({static_cast<int>(row201), static_cast<int>(row202)});
    bool progressRan = false;
    w.runCommandDialog = [&progressRan](QWidget& dialog) -> INT_PTR {
        if (auto* tags = dynamic_cast<CBatchTagDlg*>(&dialog)) {
            tags->m_bArtist = 1;
            tags->m_strArtist = u"New Artist";
            return IDOK;
        }
        if (auto* progress = dynamic_cast<CBatchTagProgressDlg*>(&dialog)) {
            progressRan = true;
            QTimer::singleShot(20000, progress, [progress] { progress->done(-1); });
            return progress->exec();
        }
        return IDCANCEL;
    };
    command(35008);
    EXPECT_TRUE(progressRan);
    const auto artistOf = [this](int id) {
        return sql(
            "SELECT Artist FROM Songs JOIN Artists ON Songs.ArtistID = Artists.ArtistID "
            "WHERE SongID = " +
            std::to_string(id));
    };
    EXPECT_EQ(artistOf(201), "New Artist\n");
    EXPECT_EQ(artistOf(202), "Old\n");
    const auto read = [&](const std::string& native) {
        return shelltest::run("/usr/bin/python3 " + shelltest::quote(script) + " show " +
                              shelltest::quote(dir.path(native)))
            .out;
    };
    // Only the artist was changed: the album and genre stay the file's own.
    EXPECT_EQ(read("music/w.mp3"), "New Artist|Old Album|Rock\n");
    EXPECT_EQ(read("music/ro.mp3"), "Old|Old Album|Rock\n");
    EXPECT_EQ(songs()->GetSongItemByID(201)->m_strArtist, u"New Artist");
    EXPECT_EQ(songs()->GetSongItemByID(202)->m_strArtist, u"Old");
    CoUninitialize();
}

// Edit Tags on files it cannot change: each one is named in one box after the pass with why (a
// file moved away, a read-only one, one whose rewritten copy could not be forced to the disk), and
// its song keeps the texts the file still holds in the list, the model and the database; a
// writable file in the same pass is changed.
TEST_F(Commands, EditTagsNamesEveryFileItCouldNotChangeAndWhy) {
    setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(u"CDIdentify");
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    talmo::thread::QtMessagePump pump;
    const std::string script =
        std::string(TALMO_TEST_SOURCE_DIR) + "/../dialogs/tests/batch_tags.py";
    const std::string made = dir.path("made");
    std::filesystem::create_directories(made);
    ASSERT_EQ(shelltest::run("/usr/bin/python3 " + shelltest::quote(script) + " make " +
                             shelltest::quote(made))
                  .status,
              0);
    const auto read = [&](const std::string& native) {
        return shelltest::run("/usr/bin/python3 " + shelltest::quote(script) + " show " +
                              shelltest::quote(dir.path(native)))
            .out;
    };
    enum Fault { kNone, kGone, kReadOnly, kNotForced };
    struct File {
        int id;
        const char* name;
        Fault fault;
        UINT why;
    };
    const struct {
        const char* what;
        std::vector<File> files;
    } cases[] = {
        {"moved away and read-only, beside a writable file",
         {{301, "music/gone.mp3", kGone, 559},
          {302, "music/ro.mp3", kReadOnly, 893},
          {303, "music/ok.mp3", kNone, 0}}},
        {"its copy not forced to the disk", {{304, "music/unforced.mp3", kNotForced, 895}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const File& f : c.files) {
            std::filesystem::copy_file(made + "/base.mp3", dir.path(f.name));
            song(f.id, f.name, "Old", 1, false);
            sql("UPDATE Songs SET CodecType = 'mp3' WHERE SongID = " + std::to_string(f.id));
        }
        load();
        auto& w = window();
        show(w.m_hLibraryNode);
        const std::vector<int> ids = rowIDs();
        std::vector<int> rows;
        bool forceFails = false;
        for (const File& f : c.files) {
            const auto row = std::find(ids.begin(), ids.end(), f.id) - ids.begin();
            ASSERT_LT(static_cast<std::size_t>(row), ids.size());
            rows.push_back(static_cast<int>(row));
            if (f.fault == kGone) std::filesystem::remove(dir.path(f.name));
            if (f.fault == kReadOnly)
                std::filesystem::permissions(dir.path(f.name), std::filesystem::perms::owner_read);
            forceFails = forceFails || f.fault == kNotForced;
        }
        CSkinListCtrl* list = w.List();
        list->clearSelection();
        for (int r : rows)
            list->selectionModel()->select(list->Model().index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        w.runCommandDialog = [](QWidget& dialog) -> INT_PTR {
            if (auto* tags = dynamic_cast<CBatchTagDlg*>(&dialog)) {
                tags->m_bArtist = 1;
                tags->m_strArtist = u"New Artist";
                return IDOK;
            }
            if (auto* progress = dynamic_cast<CBatchTagProgressDlg*>(&dialog)) {
                QTimer::singleShot(20000, progress, [progress] { progress->done(-1); });
                return progress->exec();
            }
            return IDCANCEL;
        };
        messages();
        {
            std::unique_ptr<talmo::testkit::FailingForces> failing;
            if (forceFails) failing = std::make_unique<talmo::testkit::FailingForces>(dir.path());
            command(35008);
        }
        // One box, the files in the rows' order, each with its reason.
        std::vector<std::pair<int, std::string>> named;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            if (c.files[i].why)
                named.emplace_back(rows[i],
                                   dir.path(c.files[i].name) + ": " + text(c.files[i].why));
        std::sort(named.begin(), named.end());
        std::string lines;
        for (const auto& [row, line] : named)
            lines += (lines.empty() ? "" : "\n") + line;
        std::string box = text(named.size() == 1 ? 892 : 891);
        box.replace(box.find("%d"), 2, std::to_string(named.size()));
        box.replace(box.find("%s"), 2, lines);
        EXPECT_EQ(messages(), std::vector<std::string>{box});
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const File& f = c.files[i];
            SCOPED_TRACE(f.name);
            const std::string artist = f.why ? "Old" : "New Artist";
            EXPECT_EQ(sql("SELECT Artist FROM Songs JOIN Artists ON Songs.ArtistID = "
                          "Artists.ArtistID WHERE SongID = " +
                          std::to_string(f.id)),
                      artist + "\n");
            EXPECT_EQ(talmo::toUtf8(songs()->GetSongItemByID(f.id)->m_strArtist), artist);
            const auto& shown = w.List()->Model().Row(rows[i])->texts;
            EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromStdString(artist)),
                      shown.end());
            if (f.fault != kGone) EXPECT_EQ(read(f.name), artist + "|Old Album|Rock\n");
        }
    }
    CoUninitialize();
}

// Edit Tags writes only what the user changed: a song without a year keeps none (no "0" in TYER
// or WM/Year), and an untagged MP3 gets no title from the name the library shows for it. The
// judge is ffprobe.
TEST_F(Commands, EditTagsWritesOnlyTheFieldsTheUserChanged) {
    setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(u"CDIdentify");
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    talmo::thread::QtMessagePump pump;
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5 -ac 1 ";
    std::filesystem::create_directories(dir.path("music"));
    ASSERT_TRUE(shelltest::run(make + "-c:a libmp3lame -b:a 64k -id3v2_version 0 -write_id3v1 0 " +
                               shelltest::quote(dir.path("music/08 notags.mp3")))
                    .status == 0);
    ASSERT_TRUE(shelltest::run(make +
                               "-c:a wmav2 -b:a 64k -metadata title=Song -metadata artist=Old " +
                               shelltest::quote(dir.path("music/c.wma")))
                    .status == 0);
    // Tagged in ID3v1 alone: it shows what it showed, with the new genre.
    ASSERT_TRUE(shelltest::run(make + "-c:a libmp3lame -b:a 64k -id3v2_version 0 " +
                               shelltest::quote(dir.path("music/v1.mp3")) +
                               " && id3v2 -1 -t Eleven -a Vee -y 1999 " +
                               shelltest::quote(dir.path("music/v1.mp3")))
                    .status == 0);
    song(203, "music/08 notags.mp3", "", 1, false);
    song(204, "music/c.wma", "Old", 1, false);
    song(205, "music/v1.mp3", "Vee", 1, false);
    sql("INSERT INTO Titles (TitleID, Title) VALUES (9, '08 notags'), (10, 'Song');"
        "UPDATE Songs SET TitleID = 9, Year = 0, CodecType = 'mp3' WHERE SongID = 203;"
        "UPDATE Songs SET TitleID = 10, Year = 0, CodecType = 'wma' WHERE SongID = 204;"
        "UPDATE Songs SET Year = 1999, CodecType = 'mp3' WHERE SongID = 205;");
    load();
    auto& w = window();
    show(w.m_hLibraryNode);
    std::vector<int> ids = rowIDs();
    const auto rowOf = [&](int id) {
        return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    ASSERT_LT(static_cast<std::size_t>(rowOf(204)), ids.size());
    ASSERT_EQ(songs()->GetSongItemByID(203)->m_strTitle, u"08 notags");
    ASSERT_LT(static_cast<std::size_t>(rowOf(205)), ids.size());
    selectRows({rowOf(203), rowOf(204), rowOf(205)});
    w.runCommandDialog = [](QWidget& dialog) -> INT_PTR {
        if (auto* tags = dynamic_cast<CBatchTagDlg*>(&dialog)) {
            tags->m_bGenre = 1;
            tags->m_strGenre = u"Jazz";
            return IDOK;
        }
        if (auto* progress = dynamic_cast<CBatchTagProgressDlg*>(&dialog)) {
            QTimer::singleShot(20000, progress, [progress] { progress->done(-1); });
            return progress->exec();
        }
        return IDCANCEL;
    };
    command(35008);
    // Every tag of the file as ffprobe reads it, "key=value" lines in its order.
    const auto tagsOf = [&](const std::string& native) {
        auto r = shelltest::run(
            "ffprobe -v error -show_entries format_tags -of "
            "default=noprint_wrappers=1:nokey=0 " +
            shelltest::quote(dir.path(native)));
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    };
    EXPECT_EQ(tagsOf("music/08 notags.mp3"), "TAG:genre=Jazz\n");
    const std::string wma = tagsOf("music/c.wma");
    EXPECT_NE(wma.find("TAG:genre=Jazz\n"), std::string::npos) << wma;
    EXPECT_NE(wma.find("TAG:title=Song\n"), std::string::npos) << wma;
    EXPECT_NE(wma.find("TAG:artist=Old\n"), std::string::npos) << wma;
    EXPECT_EQ(wma.find("date"), std::string::npos) << wma;
    EXPECT_EQ(wma.find("Year"), std::string::npos) << wma;
    // The ID3v1 block as bytes: title, artist and year as they were, the genre Jazz (8).
    const auto v1 = shelltest::run(
        "/usr/bin/python3 -c \"import sys; b = open(sys.argv[1], 'rb').read()[-128:]; "
        "print(b[:3].decode(), b[3:33].rstrip(b'\\\\0 ').decode(), "
        "b[33:63].rstrip(b'\\\\0 ').decode(), b[93:97].decode(), b[127])\" " +
        shelltest::quote(dir.path("music/v1.mp3")));
    EXPECT_EQ(v1.out, "TAG Eleven Vee 1999 8\n");
    const std::string v2 = tagsOf("music/v1.mp3");
    for (const char* tag :
         {"TAG:genre=Jazz\n", "TAG:title=Eleven\n", "TAG:artist=Vee\n", "TAG:date=1999\n"})
        EXPECT_NE(v2.find(tag), std::string::npos) << v2;
    EXPECT_EQ(songs()->GetSongItemByID(203)->m_strGenre, u"Jazz");
    EXPECT_EQ(songs()->GetSongItemByID(204)->m_strGenre, u"Jazz");
    CoUninitialize();
}

// ---- Every command the menus and keys offer acts, or is greyed

// What a user sees of one command in a menu: whether it is there, offered (neither it nor its
// sub-menu greyed) and ticked.
struct Offer {
    bool found = false, enabled = false, checked = false;
};

void findOffer(QMenu& menu, UINT command, bool enabled, Offer& offer) {
    for (QAction* a : menu.actions()) {
        if (QMenu* sub = a->menu())
            findOffer(*sub, command, enabled && a->isEnabled() && sub->isEnabled(), offer);
        else if (!offer.found && !a->isSeparator() && a->data().toUInt() == command)
            offer = {true, enabled && a->isEnabled(), a->isChecked()};
    }
}

// Answers the window's menus as a user would: the wanted command is chosen when the menu offers
// it; a greyed or missing one leaves the menu with no choice.
class MenuUser {
  public:
    void attach(CMediaLibraryWnd& w) {
        w.trackMenu = [this](QMenu& menu, const QPoint&) -> UINT {
            offer = {};
            findOffer(menu, want, true, offer);
            return offer.enabled ? want : 0;
        };
    }
    // Opens a menu (the call given) and chooses the command there when it is offered.
    Offer pick(UINT command, const std::function<void()>& open) {
        want = command;
        offer = {};
        open();
        want = 0;
        return offer;
    }

  private:
    UINT want = 0;
    Offer offer;
};

// The library window as the program makes it (its own children and key tables).
class CreatedLibraryWnd : public CMediaLibraryWnd {
  public:
    using CMediaLibraryWnd::CMediaLibraryWnd;
    using CMediaLibraryWnd::m_hDeviceNode;
    using CMediaLibraryWnd::m_hDevicePlaylistsNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    using CMediaLibraryWnd::m_hMostPlayedNode;
    using CMediaLibraryWnd::m_hRatingsNode;
    using CMediaLibraryWnd::m_hRecentlyPlayedNode;
    using CMediaLibraryWnd::m_hTransferNode;
    using CMediaLibraryWnd::m_rcButtons;
};

// The library window beside the real player window, whose engine plays the player's playlist
// through the null output; two of the library's songs are tones the engine can play.
class LibraryBesidePlayer : public Commands {
  protected:
    void SetUp() override {
        Commands::SetUp();
        if (HasFatalFailure()) return;
        wnd.reset();
        for (const char* name : {"music/s1.mp3", "music/s2.mp3"})
            ASSERT_EQ(
                shelltest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=40 "
                               "-c:a libmp3lame " +
                               shelltest::quote(dir.path(name)))
                    .status,
                0);
        player = new CPlayerWnd(app, MakeEngineDisplay(app));
        player->SetListFolder(u"F:");
        frame.m_pPlayerWnd.reset(player);
        ASSERT_TRUE(player->Create(nullptr));
        host = std::make_unique<NullOutputEngineHost>(player->GetPlaylistCtrl());
        app.m_pMainWnd = &frame;
        engine = new CAudioEngine(*host);
        app.m_audioEngine.reset(engine);
        ASSERT_TRUE(engine->Init(nullptr));
        library = std::make_unique<CreatedLibraryWnd>(app);
        user.attach(*library);
        library->runCommandDialog = [](QWidget&) -> INT_PTR { return IDCANCEL; };
        ASSERT_TRUE(library->Create(nullptr));
        library->BuildLibraryNodes();
        library->RefreshLocalPlaylists();
        library->resize(900, 600);
        library->show();
    }
    void TearDown() override {
        frame.library = nullptr;
        if (library) library->Destroy();
        library.reset();
        // The engine goes before the playlist it plays.
        if (app.m_audioEngine) app.m_audioEngine->Release();
        app.m_audioEngine.reset();
        if (player) player->Destroy();
        app.m_pMainWnd = nullptr;
        frame.m_pPlayerWnd.reset();
        host.reset();
        Commands::TearDown();
    }
    void showNode(HTREEITEM item) {
        ASSERT_NE(item, nullptr);
        library->Tree()->setCurrentIndex(item->index());
        library->OnTreeSelChanged(item->index());
    }
    void selectListRows(std::initializer_list<int> rows) {
        CSkinListCtrl* list = library->List();
        list->clearSelection();
        for (int r : rows)
            list->selectionModel()->select(list->Model().index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // A key pressed with the focus on the part given (the window itself: outside the tree and
    // the list).
    void press(QWidget* focus, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        focus->setFocus();
        QKeyEvent event(QEvent::KeyPress, key, mods);
        library->PreTranslateKey(&event);
    }
    // The tool button's drawn state (as the window's timer computes it). The window has no skin
    // here: the button is placed where the skin would put one.
    int drawn(int zone) {
        library->m_rcButtons[zone] = QRect(300 + 30 * (zone - ML_ZONE_PLAY), 4, 24, 24);
        library->UpdateZoneStates();
        return library->ZoneEnabled(zone);
    }
    // A click on the tool button; what it posts runs before this returns.
    void click(int zone) {
        drawn(zone);
        const QPoint at = library->ZoneRect(zone).center();
        library->OnLButtonDown(at);
        library->OnLButtonUp(at);
        QApplication::processEvents();
    }
    // What a menu the call opens offers of the command, chosen or not.
    Offer look(UINT command, const std::function<void()>& open) {
        Offer seen;
        library->trackMenu = [&seen, command](QMenu& menu, const QPoint&) -> UINT {
            findOffer(menu, command, true, seen);
            return 0;
        };
        open();
        user.attach(*library);
        return seen;
    }
    // The tree's context menu on a node.
    void treeMenu(HTREEITEM item) {
        CSkinTreeCtrl* tree = library->Tree();
        tree->setGeometry(0, 0, 200, 600);
        tree->scrollTo(item->index());
        const QPoint at = tree->visualRect(item->index()).center();
        library->OnContextMenu(true, tree->viewport()->mapToGlobal(at));
    }
    bool waitForState(int state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine->ChannelIsActive() != state && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return engine->ChannelIsActive() == state;
    }

    FrameStub frame;
    CPlayerWnd* player = nullptr;
    std::unique_ptr<NullOutputEngineHost> host;
    CAudioEngine* engine = nullptr;
    std::unique_ptr<CreatedLibraryWnd> library;
    MenuUser user;
};

// The Play and View menus and the player's keys in the library window act on the player as its
// own menu does: the audio output plays or pauses, the playing row, shuffle, repeat, the volume,
// the position and the equaliser follow, and the Equaliser tick shows the equaliser's state.
TEST_F(LibraryBesidePlayer, PlayAndViewMenusAndThePlayersKeysActOnThePlayer) {
    CPlaylistCtrl* list = player->GetPlaylistCtrl();
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(1)->m_strPath), 0);
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(2)->m_strPath), 1);
    OPTION_INFO& o = app.m_option;
    o.m_bRandom = 0;
    o.m_nRepeat = 0;
    o.m_bEQShow = 0;
    o.m_bPlaylistShow = 1;  // the extended layout: no equaliser for all that
    engine->SetVolume(50);
    ASSERT_EQ(engine->PlayIndex(1), 1);
    ASSERT_TRUE(waitForState(1));

    const auto menu = [this](int index) { return [this, index] { library->ShowTopMenu(index); }; };
    const auto key = [this](int k) { return [this, k] { press(library.get(), k); }; };
    const std::int64_t second = talmo::audio::kOutputRate;
    std::int64_t frames = 0;
    const auto before = [&] { frames = engine->GetPlayedFrames(); };
    struct Case {
        const char* what;
        UINT command;
        std::function<void()> open;  // a menu (the command is chosen there) or a key
        std::function<void()> ahead;
        std::function<bool()> done;
    };
    const Case cases[] = {
        {"Play/Pause while playing",
         32783,
         menu(1),
         {},
         [&] { return engine->ChannelIsActive() == 3; }},
        {"Play/Pause while paused",
         32783,
         menu(1),
         {},
         [&] { return engine->ChannelIsActive() == 1; }},
        {"Space while playing",
         0,
         key(Qt::Key_Space),
         {},
         [&] { return engine->ChannelIsActive() == 3; }},
        {"Space while paused",
         0,
         key(Qt::Key_Space),
         {},
         [&] { return engine->ChannelIsActive() == 1; }},
        {"Previous",
         32782,
         menu(1),
         {},
         [&] { return list->GetPlayingIndex() == 0 && engine->ChannelIsActive() == 1; }},
        {"Shuffle", 32786, menu(1), {}, [&] { return o.m_bRandom == 1; }},
        {"Repeat", 32787, menu(1), {}, [&] { return o.m_nRepeat == 1; }},
        {"Volume Up", 32788, menu(1), {}, [&] { return engine->GetVolume() == 55; }},
        {"Right seeks forward", 0, key(Qt::Key_Right), before,
         [&] { return engine->GetPlayedFrames() >= frames + 5 * second; }},
        {"Left seeks back", 0, key(Qt::Key_Left), before,
         [&] { return engine->GetPlayedFrames() <= frames - 5 * second; }},
        {"Equaliser",
         32771,
         menu(2),
         {},
         [&] { return o.m_bEQShow == 1 && player->EqPlaceholder()->isVisibleTo(player); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ahead) c.ahead();
        if (c.command) {
            const Offer offer = user.pick(c.command, c.open);
            ASSERT_TRUE(offer.enabled);
        } else {
            c.open();
        }
        EXPECT_TRUE(c.done());
    }
    // The ticks of the menus show the states they name when the menu opens.
    const auto tick = [this](int index, UINT command) {
        Offer seen;
        library->trackMenu = [&seen, command](QMenu& m, const QPoint&) -> UINT {
            findOffer(m, command, true, seen);
            return 0;
        };
        library->ShowTopMenu(index);
        user.attach(*library);
        return seen.checked;
    };
    EXPECT_TRUE(tick(2, 32771));
    EXPECT_TRUE(tick(1, 32786));
    player->OnCommand(32771);  // hidden again from the player's own menu
    o.m_bPlaylistShow = 1;
    EXPECT_FALSE(tick(2, 32771));
    EXPECT_FALSE(tick(1, 32787)) << "repeat is ticked while the list wraps (0)";
}

// The commands of the song list's menu, the tool menus and the list's keys in each view act on
// the player's songs, the library or the files, or are greyed; none asks and does nothing.
TEST_F(LibraryBesidePlayer, ViewCommandsActOrAreGreyed) {
    g_desk.freeKB = 100000000;
    app.m_option.m_nSyncMode = 1;
    sql("UPDATE Songs SET PlayCount = 3 WHERE SongID = 2;"
        "UPDATE Songs SET LastPlayed = 40000 WHERE SongID = 3;"
        "UPDATE Songs SET MyRating = 4 WHERE SongID = 4;");
    client.m_strDeviceRoot = u"E:\\";
    library->InsertDeviceNodes();
    library->RefreshDevicePlaylists();
    HTREEITEM rock = nullptr;
    for (int i = 0; i < library->m_hLibraryNode->rowCount(); ++i)
        if (library->m_hLibraryNode->child(i)->text() == "Rock")
            rock = library->m_hLibraryNode->child(i);
    ASSERT_NE(rock, nullptr);
    // Each case names its new playlist after itself: "Picked<case>".
    int current = 0;
    library->runCommandDialog = [&current](QWidget& w) -> INT_PTR {
        auto* input = dynamic_cast<CInputTextDlg*>(&w);
        if (!input) return IDCANCEL;
        input->m_strText = u"Picked" + talmo::toUtf16(std::to_string(current));
        return IDOK;
    };
    library->runDevicePlaylistDlg = [](CDevicePlaylistDlg& dialog) -> INT_PTR {
        dialog.m_nIntoPlaylist = 0;
        return IDOK;
    };
    const auto listMenu = [this] { library->OnContextMenu(false, QPoint(10, 10)); };
    const auto toolMenu = [this](int zone) {
        return [this, zone] { library->ShowToolMenu(zone); };
    };
    const auto sent = [] { return calls("transferAddFile").size() == 1; };
    // A playlist of that source kind (1 library, 4 player) made with the selected song.
    const auto made = [&current](const char* kind) {
        return [&current, kind] {
            const std::vector<std::string> added = calls("addPlaylist ");
            const std::string start =
                "addPlaylist Picked" + std::to_string(current) + " " + kind + " ";
            return added.size() == 1 && added[0].rfind(start, 0) == 0 &&
                   calls("addPlaylistItem").size() == 1;
        };
    };
    struct Case {
        const char* what;
        HTREEITEM node;
        UINT command;
        std::function<void()> open;
        std::function<bool()> effect;  // null: greyed
    };
    const Case cases[] = {
        {"Send selected from Most Played", library->m_hMostPlayedNode, 32867, listMenu, sent},
        {"Send selected from Recently Played", library->m_hRecentlyPlayedNode, 32867, listMenu,
         sent},
        {"Send selected from a rating", library->m_hRatingsNode->child(3), 32867, listMenu, sent},
        {"New playlist from Most Played", library->m_hMostPlayedNode, 32828, listMenu, made("1")},
        {"New playlist from a rating", library->m_hRatingsNode->child(3), 32828, listMenu,
         made("1")},
        {"New playlist from the player's songs", library->m_hDeviceNode->child(0), 32828, listMenu,
         made("4")},
        {"Shown playlist in All Songs", library->m_hLibraryNode, 32866, listMenu, nullptr},
        {"Shown playlist in All Songs, tool menu", library->m_hLibraryNode, 32866,
         toolMenu(ML_ZONE_TRANSFER), nullptr},
        {"Shown playlist in a playlist", rock, 32866, listMenu,
         [] { return calls("addPlaylist ").size() == 1 && calls("transferAddFile").size() == 3; }},
        {"Rating a player's song", library->m_hDeviceNode->child(0), 604, listMenu, nullptr},
        {"New Playlist tool in a playlist", rock, 32812, toolMenu(ML_ZONE_NEW_PLAYLIST), nullptr},
        {"Look Up CD tool in All Songs", library->m_hLibraryNode, 32822, toolMenu(ML_ZONE_ENCODING),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++current;
        client.m_bTransferring = 0;
        songs()->ReleaseAllTransferlistItems();
        showNode(c.node);
        ASSERT_GT(library->List()->GetItemCount(), 0);
        selectListRows({0});
        g_desk.calls.clear();
        const Offer offer = user.pick(c.command, c.open);
        ASSERT_TRUE(offer.found);
        EXPECT_EQ(offer.enabled, c.effect != nullptr);
        if (c.effect) {
            EXPECT_TRUE(c.effect());
        } else {
            EXPECT_TRUE(calls("addPlaylist").empty());
            EXPECT_TRUE(calls("transferAddFile").empty());
            EXPECT_EQ(sql("SELECT SongID FROM Songs WHERE MyRating = 4"), "4\n");
        }
    }

    // Ctrl+S in the list saves the selection (Save Selection As).
    showNode(library->m_hLibraryNode);
    selectListRows({1, 3});
    const std::string saved = dir.path("picked.m3u");
    library->chooseCommandFiles = [&saved](bool save, const QString&,
                                           std::vector<std::u16string>& paths) {
        if (!save) return false;
        paths.push_back(*talmo::fs::toWindows(saved));
        return true;
    };
    press(library->List(), Qt::Key_S, Qt::ControlModifier);
    std::ifstream in(saved);
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') entries.push_back(line);
    EXPECT_EQ(entries.size(), 2u);
}

// Synchronise Now runs where its menus offer it and only there: with a player connected, no
// transfer running and the automatic mode. The player's tree menu, the File menu, F5 wherever the
// focus is and the send button (the automatic mode's synchronise button, drawn as the menus
// offer) each run one synchronisation exactly then.
TEST_F(LibraryBesidePlayer, SynchroniseNowRunsOnlyWhereItsMenusOfferIt) {
    client.m_strDeviceRoot = u"E:\\";
    library->InsertDeviceNodes();
    showNode(library->m_hLibraryNode);
    struct State {
        const char* what;
        int manual, connected, transferring;
        bool offered;
    };
    const State states[] = {
        {"manual mode", 1, 1, 0, false},
        {"a send running", 0, 1, 1, false},
        {"no player", 0, 0, 0, false},
        {"automatic mode", 0, 1, 0, true},
    };
    struct Way {
        const char* what;
        UINT command;  // chosen in the menu the call opens; 0: the call acts by itself
        std::function<void()> act;
    };
    const Way ways[] = {
        {"the player's tree menu", 32844, [this] { treeMenu(library->m_hDeviceNode); }},
        {"the File menu", 32882, [this] { library->ShowTopMenu(0); }},
        {"F5 in the window", 0, [this] { press(library.get(), Qt::Key_F5); }},
        {"F5 in the tree", 0, [this] { press(library->Tree(), Qt::Key_F5); }},
        {"F5 in the list", 0, [this] { press(library->List(), Qt::Key_F5); }},
        {"the send button", 0, [this] { click(ML_ZONE_TRANSFER); }},
    };
    for (const State& st : states) {
        app.m_option.m_nSyncMode = st.manual;
        g_desk.connected = st.connected;
        client.m_bTransferring = st.transferring;
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(st.what) + ", " + w.what);
            const int before = frame.syncs;
            if (w.command) {
                const Offer offer = user.pick(w.command, w.act);
                ASSERT_TRUE(offer.found);
                EXPECT_EQ(offer.enabled, st.offered);
            } else {
                w.act();
            }
            EXPECT_EQ(frame.syncs - before, st.offered ? 1 : 0);
            if (!st.manual) {
                EXPECT_EQ(drawn(ML_ZONE_TRANSFER) != 0, st.offered);
            }
        }
    }
    client.m_bTransferring = 0;
}

// A player playlist is made only where the menus offer one: under the player's playlists in the
// manual mode (the automatic mode makes the player's playlists itself). New Playlist from
// Selection in the New Playlist tool menu, Ctrl+N wherever the focus is and the New Playlist
// button (drawn as the tool menu offers New Playlist) make one exactly then; the library's node
// makes a library playlist in either mode.
TEST_F(LibraryBesidePlayer, PlayerPlaylistsAreMadeOnlyWhereTheMenusOfferThem) {
    client.m_strDeviceRoot = u"E:\\";
    library->InsertDeviceNodes();
    library->RefreshDevicePlaylists();
    ASSERT_NE(library->m_hDevicePlaylistsNode, nullptr);
    ASSERT_GT(library->m_hDevicePlaylistsNode->rowCount(), 0);
    // Each case names its playlist after itself: "Made<case>".
    int current = 0;
    library->runCommandDialog = [&current](QWidget& w) -> INT_PTR {
        auto* input = dynamic_cast<CInputTextDlg*>(&w);
        if (!input) return IDCANCEL;
        input->m_strText = u"Made" + talmo::toUtf16(std::to_string(current));
        return IDOK;
    };
    const auto toolMenu = [this] { library->ShowToolMenu(ML_ZONE_NEW_PLAYLIST); };
    const auto ctrlN = [this](QWidget* focus) {
        return [this, focus] { press(focus, Qt::Key_N, Qt::ControlModifier); };
    };
    const auto button = [this] { click(ML_ZONE_NEW_PLAYLIST); };
    // 1 the library, 8 the player's playlists (the player's songs), 9 the player playlist Mix.
    const auto node = [this](int type) {
        return type == 1   ? library->m_hLibraryNode
               : type == 8 ? library->m_hDevicePlaylistsNode
                           : library->m_hDevicePlaylistsNode->child(0);
    };
    struct Case {
        const char* what;
        int manual, type;
        UINT command;  // chosen in the tool menu; 0: the call acts by itself
        std::function<void()> act;
        const char* kind;  // the source kind of the playlist made; null: none
    };
    const Case cases[] = {
        {"from the selection, the player's songs", 0, 8, 32828, toolMenu, nullptr},
        {"from the selection, a player playlist", 0, 9, 32828, toolMenu, nullptr},
        {"Ctrl+N in the window", 0, 8, 0, ctrlN(library.get()), nullptr},
        {"Ctrl+N in the tree", 0, 8, 0, ctrlN(library->Tree()), nullptr},
        {"Ctrl+N in the list", 0, 8, 0, ctrlN(library->List()), nullptr},
        {"the button", 0, 8, 0, button, nullptr},
        {"Ctrl+N under the library", 0, 1, 0, ctrlN(library->List()), "1"},
        {"the button under the library", 0, 1, 0, button, "1"},
        {"from the selection, a player playlist, manual", 1, 9, 32828, toolMenu, "4"},
        {"Ctrl+N, manual", 1, 8, 0, ctrlN(library->Tree()), "4"},
        {"the button, manual", 1, 8, 0, button, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++current;
        app.m_option.m_nSyncMode = c.manual;
        showNode(node(c.type));
        ASSERT_GT(library->List()->GetItemCount(), 0);
        selectListRows({0});
        EXPECT_EQ(drawn(ML_ZONE_NEW_PLAYLIST) != 0, look(32812, toolMenu).enabled);
        g_desk.calls.clear();
        if (c.command) {
            const Offer offer = user.pick(c.command, c.act);
            ASSERT_TRUE(offer.found);
            EXPECT_EQ(offer.enabled, c.kind != nullptr);
        } else {
            c.act();
        }
        const std::vector<std::string> made = calls("addPlaylist ");
        if (!c.kind) {
            EXPECT_TRUE(made.empty()) << made.front();
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        const std::string start = "addPlaylist Made" + std::to_string(current) + " " + c.kind + " ";
        EXPECT_EQ(made[0].rfind(start, 0), 0u) << made[0];
    }
}

// The send button (manual mode) is drawn as its menu offers: with a row selected in the
// library's views, Most Played, Recently Played and the ratings included, it is drawn offered
// and a click sends the row through its menu; over the player's songs it is greyed and a click
// opens nothing.
TEST_F(LibraryBesidePlayer, TheSendButtonIsDrawnAsItsMenuOffers) {
    g_desk.freeKB = 100000000;
    app.m_option.m_nSyncMode = 1;
    sql("UPDATE Songs SET PlayCount = 3 WHERE SongID = 2;"
        "UPDATE Songs SET LastPlayed = 40000 WHERE SongID = 3;"
        "UPDATE Songs SET MyRating = 4 WHERE SongID = 4;");
    client.m_strDeviceRoot = u"E:\\";
    library->InsertDeviceNodes();
    library->RefreshDevicePlaylists();
    ASSERT_TRUE(client.IsAnyConnected());
    library->runDevicePlaylistDlg = [](CDevicePlaylistDlg& dialog) -> INT_PTR {
        dialog.m_nIntoPlaylist = 0;
        return IDOK;
    };
    const auto sendMenu = [this] { library->ShowToolMenu(ML_ZONE_TRANSFER); };
    struct Case {
        const char* what;
        HTREEITEM node;
        bool offered;
    };
    const Case cases[] = {
        {"Most Played", library->m_hMostPlayedNode, true},
        {"Recently Played", library->m_hRecentlyPlayedNode, true},
        {"a rating", library->m_hRatingsNode->child(3), true},
        {"All Songs", library->m_hLibraryNode, true},
        {"the player's songs", library->m_hDevicePlaylistsNode, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.m_bTransferring = 0;
        songs()->ReleaseAllTransferlistItems();
        showNode(c.node);
        ASSERT_GT(library->List()->GetItemCount(), 0);
        selectListRows({0});
        EXPECT_EQ(look(32867, sendMenu).enabled, c.offered);
        EXPECT_EQ(drawn(ML_ZONE_TRANSFER) != 0, c.offered);
        g_desk.calls.clear();
        const Offer offer = user.pick(32867, [this] { click(ML_ZONE_TRANSFER); });
        EXPECT_EQ(offer.found, c.offered);
        EXPECT_EQ(calls("transferAddFile").size(), c.offered ? 1u : 0u);
    }
}

// A player unplugged while its node, or one below it, is shown: the list shows the library's songs
// again, and their commands are offered at once. Add Files from the File menu, its key and the Add
// button add the chosen file to the library.
TEST_F(LibraryBesidePlayer, AnUnpluggedPlayersNodeGivesWayToAllSongsAndTheirCommands) {
    dir.write("new/n.mp3", "x");
    const std::u16string added = shelltest::win(dir.path("new/n.mp3"));
    library->chooseCommandFiles = [&](bool, const QString&, std::vector<std::u16string>& p) {
        p = {added};
        return true;
    };
    LONG next = 300;
    g_desk.onAddMusicItem = [&next](const std::u16string&, LONG* id) {
        *id = next++;
        return S_OK;
    };
    const struct {
        const char* what;
        std::function<HTREEITEM()> node;
    } nodes[] = {
        {"the player", [this] { return library->m_hDeviceNode; }},
        {"the player's songs", [this] { return library->m_hDevicePlaylistsNode; }},
        {"Transfers", [this] { return library->m_hTransferNode; }},
    };
    const struct {
        const char* how;
        std::function<bool()> add;  // whether the command was offered
    } ways[] = {
        {"File > Add to Library > Add Files",
         [this] { return user.pick(32773, [this] { library->ShowTopMenu(0); }).enabled; }},
        {"Ctrl+O",
         [this] {
             press(library->Tree(), Qt::Key_O, Qt::ControlModifier);
             return true;
         }},
        {"the Add button",
         [this] {
             return drawn(ML_ZONE_ADD) != 0 &&
                    user.pick(32860, [this] { click(ML_ZONE_ADD); }).enabled;
         }},
    };
    for (const auto& node : nodes)
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(node.what) + ", " + way.how);
            client.m_strDeviceRoot = u"E:\\";
            library->InsertDeviceNodes();
            library->RefreshDevicePlaylists();
            showNode(node.node());
            // Unplugged, as the frame tells the window.
            library->UpdateDeviceCaption(0);
            library->RemoveDeviceNodes();
            library->HideTransferBar();
            EXPECT_EQ(library->Tree()->currentIndex(), library->m_hLibraryNode->index());
            EXPECT_EQ(library->ViewType(), 1);
            g_desk.calls.clear();
            EXPECT_TRUE(way.add()) << "greyed";
            EXPECT_EQ(calls("addMusicItem").size(), 1u);
        }
    g_desk.onAddMusicItem = nullptr;
}

// A CD drive's commands act on the shown drive only: outside a CD view the look-up is greyed in
// the tool menu and its command looks nothing up (a node's id is no drive number).
TEST_F(Commands, TheCDLookUpActsOnTheShownDriveOnly) {
    auto& w = window();
    auto* engine = new DiscEngine;
    engine->drive.m_bDiscReady = 1;
    app.m_audioEngine.reset(engine);
    MenuUser user;
    user.attach(w);
    w.AddCDDriveNodes();
    show(w.m_hLibraryNode);
    const auto rip = [&w] { w.ShowToolMenu(ML_ZONE_ENCODING); };
    for (UINT id : {32881u, 32822u}) {
        const Offer offer = user.pick(id, rip);
        EXPECT_TRUE(offer.found && !offer.enabled) << id;
    }
    command(32822);
    EXPECT_TRUE(engine->calls.empty());
    show(w.m_hCDDriveNodes[0]);
    EXPECT_TRUE(user.pick(32822, rip).enabled);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"StartCDDBSearch R"}));
}

// The song file names a written playlist names, in its order (UTF-8 or UTF-16: the names are
// ASCII either way).
std::vector<std::string> listedNames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\0' || c == '\r'; }),
        text.end());
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(".mp3") != std::string::npos && line[0] != '#')
            names.push_back(line.substr(line.find_last_of("\\/") + 1));
    return names;
}

// A search result is library songs, whatever node the tree still highlights: the list's commands
// act on its rows or are greyed, and a right-click on the highlighted node shows that node's own
// rows before its commands act.
TEST_F(Commands, ASearchResultDecidesTheCommandsOfTheList) {
    auto& w = window();
    auto* engine = new DiscEngine;
    engine->drive.m_bDiscReady = 1;
    engine->drive.m_nDiscKind = 2;  // an audio CD
    app.m_audioEngine.reset(engine);
    FrameStub frame;
    app.m_pMainWnd = &frame;
    struct Unset {
        CAppState& app;
        ~Unset() { app.m_pMainWnd = nullptr; }
    } unset{app};
    auto* player = new PlayerStub(app);
    frame.m_pPlayerWnd.reset(player);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    g_desk.freeKB = 100000000;
    app.m_option.m_nSyncMode = 1;
    showPlayer();
    w.AddCDDriveNodes();
    HTREEITEM rock = w.m_hLibraryNode->child(0);
    ASSERT_EQ(rock->text(), "Rock");
    MenuUser user;
    user.attach(w);
    w.runDevicePlaylistDlg = [](CDevicePlaylistDlg& dialog) -> INT_PTR {
        dialog.m_nIntoPlaylist = 0;
        return IDOK;
    };
    dir.write("new/n.mp3", "x");
    const std::u16string added = shelltest::win(dir.path("new/n.mp3"));
    const std::string saved = dir.path("saved.m3u");
    w.chooseCommandFiles = [&](bool save, const QString&, std::vector<std::u16string>& p) {
        p = {save ? shelltest::win(saved) : added};
        return true;
    };
    LONG next = 300;
    g_desk.onAddMusicItem = [&next](const std::u16string&, LONG* id) {
        *id = next++;
        return S_OK;
    };
    const auto listMenu = [&w] { w.OnContextMenu(false, QPoint(10, 10)); };
    const auto toolMenu = [&w](int zone) { return [&w, zone] { w.ShowToolMenu(zone); }; };
    const auto fileMenu = [&w] { w.ShowTopMenu(0); };
    // A right-click on the node the tree highlights.
    const auto nodeMenu = [&w](HTREEITEM node) {
        return [&w, node] {
            const QRect r = w.Tree()->visualRect(node->index());
            w.OnContextMenu(true, w.Tree()->viewport()->mapToGlobal(r.center()));
        };
    };
    const auto sent = [] { return calls("transferAddFile").size() == 1; };
    const std::vector<std::string> rockFiles = {"s3.mp3", "s1.mp3", "s2.mp3"};
    struct Case {
        const char* what;
        HTREEITEM node;  // highlighted when the search ran
        UINT command;
        std::function<void()> open;
        std::function<bool()> effect;  // null: greyed
    };
    const Case cases[] = {
        {"Send Selected, the player highlighted", w.m_hDeviceNode, 32867, listMenu, sent},
        {"Send Selected, the player's playlists highlighted", w.m_hDevicePlaylistsNode, 32867,
         listMenu, sent},
        {"Send Selected, a player playlist highlighted", w.m_hDevicePlaylistsNode->child(0), 32867,
         toolMenu(ML_ZONE_TRANSFER), sent},
        {"Send Selected, the transfer list highlighted", w.m_hTransferNode, 32867, listMenu, sent},
        {"Send Selected, a CD highlighted", w.m_hCDDriveNodes[0], 32867, toolMenu(ML_ZONE_TRANSFER),
         sent},
        {"Rip CD from the File menu, a CD highlighted", w.m_hCDDriveNodes[0], 32881, fileMenu,
         nullptr},
        {"Rip CD from the Rip button, a CD highlighted", w.m_hCDDriveNodes[0], 32881,
         toolMenu(ML_ZONE_ENCODING), nullptr},
        {"Look Up CD from the Rip button, a CD highlighted", w.m_hCDDriveNodes[0], 32822,
         toolMenu(ML_ZONE_ENCODING), nullptr},
        {"Add Files from the File menu, the player highlighted", w.m_hDeviceNode, 32773, fileMenu,
         [] { return calls("addMusicItem").size() == 1 && calls("addPlaylistItem").empty(); }},
        {"Add Files from the File menu, a playlist highlighted", rock, 32773, fileMenu,
         [] { return calls("addMusicItem").size() == 1 && calls("addPlaylistItem").empty(); }},
        {"Play All of the highlighted node's menu", rock, 32813, nodeMenu(rock),
         [&] { return player->Names() == rockFiles && w.IsSearchResultShown() == 0; }},
        {"Save List As of the highlighted node's menu", rock, 32810, nodeMenu(rock),
         [&] { return listedNames(saved) == rockFiles; }},
        {"Play of the list menu, the CD being ripped highlighted", w.m_hCDDriveNodes[0], 32825,
         listMenu, [&] { return player->Names().size() == 1 && messages().empty(); }},
        // Last: the song leaves the library.
        {"Remove Selected from the Remove button, a CD highlighted", w.m_hCDDriveNodes[0], 32865,
         toolMenu(ML_ZONE_CLEAR), [] { return calls("addMediaItemForDeletion").size() == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine->ripDrive = c.command == 32825 ? 0 : -1;
        client.m_bTransferring = 0;
        songs()->ReleaseAllTransferlistItems();
        player->playlist->RemoveAll();
        std::filesystem::remove(saved);
        show(c.node);
        w.SearchEdit().setText(QStringLiteral("A1"));
        app.m_option.m_nSearchType = 2;  // artists
        w.RunSearch();
        ASSERT_EQ(w.IsSearchResultShown(), 1);
        std::vector<int> found = rowIDs();
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, (std::vector<int>{1, 3, 5}));
        selectRows({0});
        g_desk.calls.clear();
        engine->calls.clear();
        messages();
        const Offer offer = user.pick(c.command, c.open);
        ASSERT_TRUE(offer.found);
        EXPECT_EQ(offer.enabled, c.effect != nullptr);
        if (c.effect) {
            EXPECT_TRUE(c.effect());
        } else {
            EXPECT_TRUE(engine->calls.empty());
            EXPECT_TRUE(messages().empty());
        }
    }
    // A double-click plays a row of the result too.
    show(w.m_hCDDriveNodes[0]);
    w.SearchEdit().setText(QStringLiteral("A1"));
    w.RunSearch();
    engine->ripDrive = 0;
    player->playlist->RemoveAll();
    messages();
    emit w.List()->doubleClicked(w.List()->Model().index(0, 1));
    EXPECT_EQ(player->Names().size(), 1u);
    EXPECT_TRUE(messages().empty());
    g_desk.onAddMusicItem = nullptr;
}

// Commands that need no selection act without one: Shown Playlist in the song list's Send to
// Player, and the player playlist's Save Playlist As, which saves every row.
TEST_F(LibraryBesidePlayer, CommandsThatNeedNoSelectionActWithoutOne) {
    g_desk.freeKB = 100000000;
    app.m_option.m_nSyncMode = 1;
    client.m_strDeviceRoot = u"E:\\";
    library->InsertDeviceNodes();
    library->RefreshDevicePlaylists();
    showNode(library->m_hLibraryNode->child(0));  // Rock: songs 3, 1, 2
    library->List()->clearSelection();
    g_desk.calls.clear();
    const Offer shown = user.pick(32866, [this] { library->OnContextMenu(false, QPoint(10, 10)); });
    EXPECT_TRUE(shown.enabled);
    EXPECT_EQ(calls("addPlaylist ").size(), 1u);
    EXPECT_EQ(calls("transferAddFile").size(), 3u);

    CPlaylistCtrl* list = player->GetPlaylistCtrl();
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(1)->m_strPath), 0);
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(2)->m_strPath), 1);
    list->clearSelection();
    const std::string saved = dir.path("player list.m3u");
    PlayerDialogs().saveFile = [&saved](const QString&, const QString&) {
        return QString::fromStdString(saved);
    };
    std::unique_ptr<QMenu> menu = list->PrepareContextMenu();
    ASSERT_TRUE(menu);
    Offer save;
    findOffer(*menu, 32830, true, save);
    EXPECT_TRUE(save.enabled);
    if (save.enabled) list->OnCommand(32830);
    PlayerDialogs().saveFile = nullptr;
    EXPECT_EQ(listedNames(saved), (std::vector<std::string>{"s1.mp3", "s2.mp3"}));
}

// A blank name for a new playlist makes none and adds nothing: the name is asked for again, from
// the library's New Playlist button and list menu and from the player playlist's menu.
TEST_F(LibraryBesidePlayer, ABlankNewPlaylistNameIsAskedForAgain) {
    frame.library = library.get();
    CPlaylistCtrl* playerList = player->GetPlaylistCtrl();
    ASSERT_EQ(playerList->AddFile(songs()->GetSongItemByID(1)->m_strPath), 0);
    // The library finds the player's file as its song 1.
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 1;
        return S_OK;
    };
    // The answers given in turn: a blank name, then the one typed (none: Cancel).
    std::vector<std::u16string> answers;
    int asks = 0;
    const auto next = [&](std::u16string& name) {
        ++asks;
        if (answers.empty()) return false;
        name = answers.front();
        answers.erase(answers.begin());
        return true;
    };
    library->runCommandDialog = [&next](QWidget& w) -> INT_PTR {
        auto* input = dynamic_cast<CInputTextDlg*>(&w);
        return input && next(input->m_strText) ? IDOK : IDCANCEL;
    };
    playerList->m_askPlaylistName = next;
    const auto libraryCommand = [this](UINT command, std::function<void()> open) {
        return [this, command, open] { EXPECT_TRUE(user.pick(command, open).enabled); };
    };
    const auto playerCommand = [playerList] {
        playerList->selectRow(0);
        std::unique_ptr<QMenu> menu = playerList->PrepareContextMenu();
        ASSERT_TRUE(menu);
        Offer offer;
        findOffer(*menu, 32828, true, offer);
        EXPECT_TRUE(offer.enabled);
        if (offer.enabled) playerList->OnCommand(32828);
    };
    const auto newButton = [this] { library->ShowToolMenu(ML_ZONE_NEW_PLAYLIST); };
    const auto listMenu = [this] { library->OnContextMenu(false, QPoint(10, 10)); };
    struct Case {
        const char* what;
        std::function<void()> run;
        std::u16string typed;  // empty: cancelled after the blank name
        std::size_t items;     // the songs the new playlist gets
    };
    const Case cases[] = {
        {"New Playlist button, then cancelled", libraryCommand(32812, newButton), u"", 0},
        {"New Playlist button, then a name", libraryCommand(32812, newButton), u"Fresh", 0},
        {"New Playlist of the list's selection, then cancelled", libraryCommand(32828, listMenu),
         u"", 0},
        {"New Playlist of the list's selection, then a name", libraryCommand(32828, listMenu),
         u"Picked", 1},
        {"The player playlist's New Playlist, then cancelled", playerCommand, u"", 0},
        {"The player playlist's New Playlist, then a name", playerCommand, u"Road", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        showNode(library->m_hLibraryNode);
        selectListRows({0});
        g_desk.calls.clear();
        asks = 0;
        answers = {u"  "};
        if (!c.typed.empty()) answers.push_back(c.typed);
        c.run();
        EXPECT_EQ(asks, 2);
        const std::vector<std::string> made = calls("addPlaylist ");
        if (c.typed.empty()) {
            EXPECT_TRUE(made.empty());
            EXPECT_TRUE(calls("addMusicItem").empty());
            EXPECT_TRUE(calls("addPlaylistItem").empty());
        } else {
            EXPECT_EQ(made.size(), 1u);
            if (!made.empty())
                EXPECT_EQ(made[0].rfind("addPlaylist " + talmo::toUtf8(c.typed) + " 1", 0), 0u)
                    << made[0];
            EXPECT_EQ(calls("addPlaylistItem").size(), c.items);
        }
    }
}

// Ctrl+Right and Ctrl+Left are the player's Next and Previous wherever the focus is: in the
// library's tree and song list and in the player's own playlist the song playing changes, and
// the tree's caret stays where it was.
TEST_F(LibraryBesidePlayer, CtrlArrowsGoToTheNextAndPreviousSongWhereverTheFocusIs) {
    CPlaylistCtrl* list = player->GetPlaylistCtrl();
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(1)->m_strPath), 0);
    ASSERT_EQ(list->AddFile(songs()->GetSongItemByID(2)->m_strPath), 1);
    app.m_option.m_bRandom = 0;
    showNode(library->m_hLibraryNode);
    const QModelIndex caret = library->Tree()->currentIndex();
    const auto inLibrary = [this](QWidget* part, int key) {
        return [this, part, key] { press(part, key, Qt::ControlModifier); };
    };
    const auto inPlayer = [list](int key) {
        return [list, key] {
            list->setFocus();
            QTest::keyClick(list, static_cast<Qt::Key>(key), Qt::ControlModifier);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> press;
        int from, playing;
    };
    const Case cases[] = {
        {"Ctrl+Right in the tree", inLibrary(library->Tree(), Qt::Key_Right), 0, 1},
        {"Ctrl+Left in the tree", inLibrary(library->Tree(), Qt::Key_Left), 1, 0},
        {"Ctrl+Right in the song list", inLibrary(library->List(), Qt::Key_Right), 0, 1},
        {"Ctrl+Left in the song list", inLibrary(library->List(), Qt::Key_Left), 1, 0},
        {"Ctrl+Right in the player's playlist", inPlayer(Qt::Key_Right), 0, 1},
        {"Ctrl+Left in the player's playlist", inPlayer(Qt::Key_Left), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(engine->PlayIndex(c.from), c.from);
        ASSERT_TRUE(waitForState(1));
        c.press();
        EXPECT_EQ(list->GetPlayingIndex(), c.playing);
        EXPECT_EQ(engine->ChannelIsActive(), 1);
    }
    EXPECT_EQ(library->Tree()->currentIndex(), caret);
}

// The tree's keys are its node's commands: Return (Play All) in the tree plays the highlighted
// node's rows, not the search result the list still shows.
TEST_F(LibraryBesidePlayer, TheTreesReturnPlaysTheHighlightedNodeAfterASearch) {
    HTREEITEM rock = library->m_hLibraryNode->child(0);  // songs 3, 1, 2
    showNode(rock);
    library->SearchEdit().setText(QStringLiteral("A1"));
    app.m_option.m_nSearchType = 2;
    library->RunSearch();
    ASSERT_EQ(library->IsSearchResultShown(), 1);
    press(library->Tree(), Qt::Key_Return);
    std::vector<std::string> playing;
    CPlaylistCtrl* list = player->GetPlaylistCtrl();
    for (int r = 0; r < list->Rows().GetItemCount(); ++r) {
        const std::u16string& path = list->Rows().SongOfRow(r)->m_strPath;
        playing.push_back(talmo::toUtf8(path.substr(path.find_last_of(u"\\/") + 1)));
    }
    EXPECT_EQ(playing, (std::vector<std::string>{"s3.mp3", "s1.mp3", "s2.mp3"}));
    EXPECT_EQ(library->IsSearchResultShown(), 0);
}

}  // namespace
