// The library window's commands on the device client with the fake application control and a
// library made with sqlite3: the command table, removals, playlists, ratings, playing, the player
// commands, help and the sync settings. Messages are judged by AppMessageBox's trace and answered
// by TALMO_MESSAGE_ANSWER; the database by sqlite3.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QStandardItem>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "batch_tag_dlg.h"
#include "batch_tag_progress_dlg.h"
#include "common/resource_module.h"
#include "input_text_dlg.h"
#include "link_fixture.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "playlist_dialogs.h"
#include "qt_message_pump.h"
#include "registry_access.h"
#include "song_model.h"
#include "thub_app.h"
#include "ui_support.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/path.h"

using namespace devicelinktest;

namespace {

class TestLibraryWnd : public CMediaLibraryWnd {
  public:
    TestLibraryWnd(CTHubApp& app, CSongManager* songs) : CMediaLibraryWnd(app), m_songs(songs) {
        resize(900, 600);
        m_pTree = new CSkinTreeCtrl(app, *this, this);
        m_pTree->setGeometry(0, 0, 200, 600);
        m_pList = new CSkinListCtrl(app, *this, this);
        m_rcListPane = QRect(200, 0, 700, 600);
        m_pList->setGeometry(m_rcListPane);
        m_pTransferBar = new CTransferBar(app, *this, this);
    }
    CSongManager* GetSongModel() override { return m_songs; }
    using CMediaLibraryWnd::m_bSearchResultShown;
    using CMediaLibraryWnd::m_bTopMenuOpen;
    using CMediaLibraryWnd::m_hDeviceNode;
    using CMediaLibraryWnd::m_hDevicePlaylistsNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    using CMediaLibraryWnd::m_hShownNode;
    using CMediaLibraryWnd::m_hTransferNode;
    CSongManager* m_songs;
};

// Catches the addresses given to the desktop browser.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    UrlCatcher() {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~UrlCatcher() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    QStringList urls;
  public slots:
    void open(const QUrl& url) { urls << url.toString(); }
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

    CTHubApp app;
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
    UrlCatcher catcher;
    for (UINT id : {32796u, 32794u, 32799u}) {
        w.m_bTopMenuOpen = 1;
        command(id);
        EXPECT_EQ(w.m_bTopMenuOpen, 0) << id;
    }
    for (UINT id : {32806u, 500u}) {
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

TEST_F(Commands, AddingTheSelectionToAPlaylistStoresTheItemIds) {
    auto& w = window();
    show(w.m_hLibraryNode);
    selectRows({0, 2});
    const std::vector<int> ids = rowIDs();
    w.AddSelectedToPlaylist(11);
    EXPECT_EQ(calls("addPlaylistItem"),
              (std::vector<std::string>{"addPlaylistItem 11 " + std::to_string(ids[0]),
                                        "addPlaylistItem 11 " + std::to_string(ids[2])}));
    EXPECT_EQ(songs()->GetListEntry(w.List()->GetItemData(0))->m_nValue, 900);
    EXPECT_EQ(songs()->GetListEntry(w.List()->GetItemData(2))->m_nValue, 901);
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 11"), "1\n");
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
}

// ---- Help and synchronisation

TEST_F(Commands, OnlineHelpIsOneLowerCaseAddress) {
    UrlCatcher catcher;
    command(32796);
    ASSERT_EQ(catcher.urls.size(), 1);
    const QString url = catcher.urls.front();
    EXPECT_EQ(url, url.toLower());
    EXPECT_TRUE(url.endsWith(QStringLiteral("/q5/eng/wwhelp/wwhimpl/js/html/wwhelp.htm")))
        << url.toStdString();
    EXPECT_FALSE(url.contains(QStringLiteral("//q5")));  // the site's own slash is cut
    command(1105);
    command(32798);
    EXPECT_EQ(catcher.urls.size(), 3);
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

// ---- Tags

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
    // The writer writes the song's whole record: the other texts are the library's.
    EXPECT_EQ(read("music/w.mp3").rfind("New Artist|", 0), 0u) << read("music/w.mp3");
    EXPECT_EQ(read("music/ro.mp3"), "Old|Old Album|Rock\n");
    EXPECT_EQ(songs()->GetSongItemByID(201)->m_strArtist, u"New Artist");
    EXPECT_EQ(songs()->GetSongItemByID(202)->m_strArtist, u"Old");
    CoUninitialize();
}

}  // namespace

#include "media_library_commands_test.moc"
