// The library window's tree, views, row maps, transfer view, messages and the adding of files, on
// the device client with the fake application control and a library made with sqlite3. The window
// gets its tree, list and strip here (offscreen); rows are judged against sqlite3's answers.
#include <gtest/gtest.h>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItem>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "add_files_dlg.h"
#include "app_state.h"
#include "common/resource_module.h"
#include "common/time_size_format.h"
#include "controls_support.h"
#include "folder_dialog.h"
#include "library_messages.h"
#include "library_test_wnd.h"
#include "link_fixture.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "song_model.h"
#include "stub_engine.h"
#include "talmo/testkit/gate.h"
#include "ui_support.h"
#include "win/path.h"

using namespace devicelinktest;

namespace {

// The window with the members these tests look at; its song model is the client's.
class TestLibraryWnd : public LibraryTestWnd {
  public:
    using CMediaLibraryWnd::m_bRipStopping;
    using CMediaLibraryWnd::m_hDeviceNode;
    using CMediaLibraryWnd::m_hDevicePlaylistsNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    using CMediaLibraryWnd::m_hRatingsNode;
    using CMediaLibraryWnd::m_hShownNode;
    using CMediaLibraryWnd::m_hTransferNode;
    using CMediaLibraryWnd::m_mapSongRows;
    using CMediaLibraryWnd::m_nSongInfoRow;
    using CMediaLibraryWnd::m_setRippedFiles;
    using LibraryTestWnd::LibraryTestWnd;
};

// A playback engine with CD drives of the test's own and a rip drive.
class FakeEngine : public shelltest::StubEngine {
  public:
    int GetRipDrive() override { return rip; }
    int GetCDDriveIndex(char16_t letter) override {
        for (auto& d : drives)
            if (d->m_chLetter == letter) return d->m_nDrive;
        return -1;
    }
    CCDDriveInfo* GetCDDrive(int index) override {
        for (auto& d : drives)
            if (d->m_nDrive == index) return d.get();
        return nullptr;
    }
    CCDDriveInfo& add(int index, char16_t letter, int kind) {
        auto d = std::make_unique<CCDDriveInfo>();
        d->m_nDrive = index;
        d->m_chLetter = letter;
        d->m_nDiscKind = kind;
        drives.push_back(std::move(d));
        return *drives.back();
    }
    std::vector<std::unique_ptr<CCDDriveInfo>> drives;
    int rip = -1;
};

class ViewsFixture : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        LinkFixture::SetUp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        app.m_deviceClient.reset(&client);
        host.now = 1765600000;  // 2025-12-13 04:26:40 UTC
    }
    void TearDown() override {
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
    void build() {
        load();
        window().BuildLibraryNodes();
        window().RefreshLocalPlaylists();
    }
    void select(HTREEITEM item) {
        ASSERT_NE(item, nullptr);
        window().Tree()->setCurrentIndex(item->index());
        window().OnTreeSelChanged(item->index());
    }
    // The SongIDs of the rows, in row order.
    std::vector<int> rowIDs() {
        std::vector<int> ids;
        CSkinListCtrl* list = window().List();
        for (int r = 0; r < list->GetItemCount(); ++r) {
            CSongListEntry* e = window().ViewType() == 10
                                    ? songs()->GetTransferItem(list->GetItemData(r))
                                    : songs()->GetListEntry(list->GetItemData(r));
            ids.push_back(e && e->m_pSong ? e->m_pSong->m_nSongID : -1);
        }
        return ids;
    }
    std::vector<int> sqlIDs(const std::string& statement) {
        std::vector<int> ids;
        std::istringstream in(sql(statement));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ids.push_back(std::stoi(line));
        return ids;
    }
    std::string cell(int row, int column) {
        return window().List()->Model().Row(row)->texts[column].toStdString();
    }
    static std::vector<std::string> texts(HTREEITEM parent) {
        std::vector<std::string> out;
        for (int i = 0; parent && i < parent->rowCount(); ++i)
            out.push_back(parent->child(i)->text().toStdString());
        return out;
    }
    static int image(HTREEITEM item) { return item->data(TREE_ROLE_IMAGE).toInt(); }
    // Five local songs (three with stats), two player songs, playlists 10 ("Rock": 3, 1) and 11
    // ("Jazz": 2), player playlist 20 ("Rock": 101).
    void library() {
        for (int id = 1; id <= 5; ++id)
            song(id, "music/s" + std::to_string(id) + ".mp3", "A" + std::to_string(id % 2), 1);
        song(101, "player/Media/Music/p1.mp3", "A1", 4);
        song(102, "player/Media/Music/p2.mp3", "A2", 4);
        sql("UPDATE Songs SET PlayCount = 4, LastPlayed = 1765590000, MyRating = 3 WHERE SongID = "
            "2;"
            "UPDATE Songs SET PlayCount = 9, LastPlayed = 1700000000, MyRating = 5 WHERE SongID = "
            "4;"
            "UPDATE Songs SET PlayCount = 1, MyRating = 3 WHERE SongID = 5;");
        playlist(10, "Rock", 1, 1, 0, {3, 1});
        playlist(11, "Jazz", 1, 1, 1, {2});
        playlist(20, "Rock", 4, 1, 0, {101});
    }

    // Drive F (the test's folder) as an audio CD of drive index 1, and a drive G of index 0;
    // songs 7 to 9 are F's tracks (source type 3).
    FakeEngine& engine() {
        if (!app.m_audioEngine) {
            auto e = std::make_unique<FakeEngine>();
            e->add(1, u'F', 2);
            e->add(0, u'G', 1);
            app.m_audioEngine = std::move(e);
        }
        return static_cast<FakeEngine&>(*app.m_audioEngine);
    }
    void tracks() {
        for (int id = 7; id <= 9; ++id)
            song(id, "cd/Track0" + std::to_string(id - 6) + ".cda", "A1", 3);
    }

    CAppState app;
    CResourceModule strings;
    std::unique_ptr<TestLibraryWnd> wnd;
};

}  // namespace

// ---- Tree

TEST_F(ViewsFixture, FixedNodesAndFirstPlaylist) {
    build();
    auto& w = window();
    QStandardItem* root = w.Tree()->Model().invisibleRootItem();
    EXPECT_EQ(texts(root), (std::vector<std::string>{"All Songs", "Most Played", "Recently Played",
                                                     "My Ratings", "Player"}));
    EXPECT_EQ(texts(w.m_hRatingsNode),
              (std::vector<std::string>{"1 Star", "2 Stars", "3 Stars", "4 Stars", "5 Stars"}));
    // No playlists: the library node is childless.
    EXPECT_FALSE(w.m_hLibraryNode->hasChildren());
    playlist(10, "Rock", 1, 1, 0, {});
    w.RefreshLocalPlaylists();
    EXPECT_EQ(texts(w.m_hLibraryNode), std::vector<std::string>{"Rock"});
    CNodeRecord* rec =
        songs()->GetNodeRecord(w.m_hLibraryNode->child(0)->data(TREE_ROLE_NODE).toInt());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->m_nType, 2);
    EXPECT_EQ(rec->m_nID, 10);
    // Building again adds no second set of fixed nodes.
    w.BuildLibraryNodes();
    EXPECT_EQ(root->rowCount(), 5);
}

TEST_F(ViewsFixture, DeviceNodesOnConnectAndDisconnect) {
    library();
    sql("INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum, "
        "AvailabilityFlag, "
        "PlaylistOrder) VALUES (21, 'Other', 4, 1, 1), (22, 'jazz', 4, 1, 2), (23, 'Jazz', 4, 1, "
        "3);");
    build();
    auto& w = window();
    app.m_option.m_nSyncMode = 0;  // automatic
    w.UpdateDeviceCaption(1);
    w.InsertDeviceNodes();
    w.RefreshDevicePlaylists();
    EXPECT_EQ(w.m_hDeviceNode->text().toStdString(), "Player - TALMO Q5");
    EXPECT_EQ(texts(w.m_hDeviceNode), (std::vector<std::string>{"All Songs", "Transfers"}));
    // Local order Rock, Jazz: the same-named player playlists first (exact case), the rest after.
    EXPECT_EQ(texts(w.m_hDevicePlaylistsNode),
              (std::vector<std::string>{"Rock", "Jazz", "Other", "jazz"}));
    EXPECT_EQ(host.waits - host.waitDepth, host.waits);  // every wait cursor ended

    app.m_option.m_nSyncMode = 1;  // manual: the player's own order
    w.RefreshDevicePlaylists();
    EXPECT_EQ(texts(w.m_hDevicePlaylistsNode),
              (std::vector<std::string>{"Rock", "Other", "jazz", "Jazz"}));

    w.RemoveDeviceNodes();
    EXPECT_FALSE(w.m_hDeviceNode->hasChildren());
    EXPECT_EQ(w.m_hDeviceNode->text().toStdString(), "Player");
    EXPECT_EQ(w.m_hTransferNode, nullptr);
}

TEST_F(ViewsFixture, SyncMarksByModeAndList) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    struct Case {
        int syncMode, autoMode;
        std::u16string list;
        std::vector<int> local, device;
        int root;
    } cases[] = {
        {1, 0, u"10", {6, 6}, {6}, 2},
        {0, 0, u"", {7, 7}, {7}, 3},
        {0, 1, u"11", {6, 7}, {6}, 2},
        {0, 1, u"10", {6 + 1, 6}, {7}, 2},
    };
    for (auto& c : cases) {
        app.m_option.m_nSyncMode = c.syncMode;
        app.m_option.m_nAutoMode = c.autoMode;
        app.m_option.m_strSyncList = c.list;
        w.RefreshDevicePlaylists();
        w.UpdatePlaylistSyncMarks();
        // Local playlists are in PlaylistOrder: Rock (10), Jazz (11).
        EXPECT_EQ(image(w.m_hLibraryNode->child(0)), c.local[0]);
        EXPECT_EQ(image(w.m_hLibraryNode->child(1)), c.local[1]);
        EXPECT_EQ(image(w.m_hDevicePlaylistsNode->child(0)), c.device[0]);
        EXPECT_EQ(image(w.m_hLibraryNode), c.root);
        EXPECT_EQ(image(w.m_hDevicePlaylistsNode), c.root);
    }
}

// The search box searches the whole library; the node the user shows next replaces its results,
// and the box empties rather than naming a search the list no longer shows.
TEST_F(ViewsFixture, ShowingAnotherNodeEmptiesTheSearchBox) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    QStandardItem* root = w.Tree()->Model().invisibleRootItem();
    struct Case {
        const char* name;
        bool searched;  // Enter pressed, or the text only typed
        QStandardItem* node;
        std::string rows;  // the node's rows, sorted
    };
    const Case cases[] = {
        {"a playlist", true, w.m_hLibraryNode->child(1),
         "SELECT SongID FROM PlaylistItems WHERE PlaylistID = 11"},
        {"all songs", true, w.m_hLibraryNode, "SELECT SongID FROM Songs WHERE SourceTypeEnum = 1"},
        {"most played", true, root->child(1),
         "SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 AND PlayCount <> 0"},
        {"a rating", false, w.m_hRatingsNode->child(2),
         "SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 AND MyRating = 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.SearchEdit().clear();
        QTest::keyClicks(&w.SearchEdit(), QStringLiteral("A1"));
        if (c.searched) {
            w.RunSearch();
            ASSERT_EQ(w.IsSearchResultShown(), 1);
        }
        w.Tree()->setCurrentIndex(c.node->index());
        EXPECT_EQ(w.SearchEdit().text().toStdString(), "");
        EXPECT_EQ(w.IsSearchResultShown(), 0);
        std::vector<int> rows = rowIDs();
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, sqlIDs(c.rows + " ORDER BY SongID"));
    }
}

// ---- Views

TEST_F(ViewsFixture, ViewsFillTheRowsOfTheirQueries) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    app.m_option.m_nSyncMode = 1;
    w.RefreshDevicePlaylists();

    select(w.m_hLibraryNode);
    std::vector<int> rows = rowIDs();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, sqlIDs("SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 ORDER BY SongID"));
    EXPECT_EQ(w.List()->Model().columnCount(), 10);

    select(w.m_hLibraryNode->child(0));  // Rock
    EXPECT_EQ(rowIDs(), sqlIDs("SELECT SongID FROM PlaylistItems WHERE PlaylistID = 10 ORDER BY "
                               "SongOrder"));

    QStandardItem* root = w.Tree()->Model().invisibleRootItem();
    select(root->child(1));  // most played
    EXPECT_EQ(rowIDs(),
              sqlIDs("SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 AND PlayCount <> 0 "
                     "ORDER BY PlayCount DESC LIMIT 100"));
    select(root->child(2));  // recently played
    EXPECT_EQ(rowIDs(),
              sqlIDs("SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 AND LastPlayed <> "
                     "0 ORDER BY LastPlayed DESC LIMIT 100"));
    select(w.m_hRatingsNode->child(2));  // rating 3
    rows = rowIDs();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, sqlIDs("SELECT SongID FROM Songs WHERE SourceTypeEnum = 1 AND MyRating = 3 "
                           "ORDER BY SongID"));
    EXPECT_FALSE(rows.empty());

    select(w.m_hDevicePlaylistsNode);
    rows = rowIDs();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, sqlIDs("SELECT SongID FROM Songs WHERE SourceTypeEnum = 4 ORDER BY SongID"));
    select(w.m_hDevicePlaylistsNode->child(0));
    EXPECT_EQ(rowIDs(), sqlIDs("SELECT SongID FROM PlaylistItems WHERE PlaylistID = 20"));
    EXPECT_EQ(w.ViewType(), 9);

    select(w.m_hTransferNode);
    EXPECT_EQ(w.ViewType(), 10);
    EXPECT_EQ(w.List()->Model().columnCount(), 6);
    EXPECT_EQ(w.List()->GetItemCount(), 0);
    EXPECT_EQ(host.waitDepth, 0);
}

// Grey player rows say one thing: the player takes no writes now (its volume must be checked).
// A healthy player's rows are drawn as the library's, whichever the sync mode.
TEST_F(ViewsFixture, ThePlayersRowsAreGreyOnlyWhileItTakesNoWrites) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    w.RefreshDevicePlaylists();
    client.m_strDeviceRoot = u"E:\\";
    // Once a second name of the database's header stands beside it, the volume must be checked
    // for the rest of the connection.
    for (bool mustBeChecked : {false, true}) {
        if (mustBeChecked) {
            std::filesystem::create_directories(player("System/Data"));
            std::ofstream(player("System/Data/DB.hdr")) << "a header";
            std::ofstream(player("System/Data/DB.hdr.shared")) << "a second name";
        }
        for (int syncMode : {0, 1}) {
            SCOPED_TRACE(std::to_string(syncMode) + (mustBeChecked ? " must be checked" : ""));
            app.m_option.m_nSyncMode = syncMode;
            for (HTREEITEM node :
                 {w.m_hDeviceNode, w.m_hDevicePlaylistsNode, w.m_hDevicePlaylistsNode->child(0)}) {
                select(w.m_hLibraryNode);
                EXPECT_TRUE(w.List()->IsActive());
                select(node);
                EXPECT_EQ(w.List()->IsActive(), !mustBeChecked) << w.ViewType();
            }
        }
    }
    client.m_strDeviceRoot.clear();
}

TEST_F(ViewsFixture, RowTextsAndTheSummaryLine) {
    library();
    build();
    auto& w = window();
    select(w.Tree()->Model().invisibleRootItem()->child(1));  // most played: 4, 2, 5
    ASSERT_EQ(rowIDs(), (std::vector<int>{4, 2, 5}));
    // Rating 5, 9 plays, played on another day.
    EXPECT_EQ(cell(0, 7), "5 Stars");
    EXPECT_EQ(cell(0, 8), "9");
    EXPECT_EQ(cell(0, 9),
              QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-dd").toStdString());
    // Played today (same local date as the host's clock): only the time.
    EXPECT_EQ(cell(1, 9),
              QDateTime::fromSecsSinceEpoch(1765590000).toString("HH:mm:ss").toStdString());
    // Never played: empty.
    EXPECT_EQ(cell(2, 9), "");
    EXPECT_EQ(app.GetInfoText(), u"3 songs, 0 sec, 0 KB");
    // The row map finds every row of a song.
    EXPECT_EQ(w.m_mapSongRows.count(2), 1u);
    EXPECT_EQ(w.m_mapSongRows.find(2)->second, 1);
}

TEST_F(ViewsFixture, PlaylistIsLookedUpByNameFirst) {
    library();
    build();
    auto& w = window();
    HTREEITEM rock = w.m_hLibraryNode->child(0);
    // The playlist was made anew under another id while its node kept the old one.
    sql("UPDATE PlaylistItems SET PlaylistID = 30 WHERE PlaylistID = 10;"
        "UPDATE Playlists SET PlaylistID = 30 WHERE PlaylistID = 10;");
    select(rock);
    EXPECT_EQ(rowIDs(), (std::vector<int>{3, 1}));
}

TEST_F(ViewsFixture, RefreshAppendsOnlyMissingRowsAndRedrawFollowsTheSong) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    ASSERT_EQ(w.List()->GetItemCount(), 5);
    const std::int32_t firstKey = w.List()->GetItemData(0);
    song(6, "music/s6.mp3", "A0", 1);
    client.GetMusicDB().LoadSongs(1);
    w.RefreshCurrentView();
    EXPECT_EQ(w.List()->GetItemCount(), 6);
    EXPECT_EQ(w.List()->GetItemData(0), firstKey);  // the shown rows stay
    EXPECT_EQ(rowIDs().back(), 6);
    EXPECT_EQ(w.m_mapSongRows.count(6), 1u);

    // A changed song: its rows show the new texts.
    CSongItem* s = songs()->GetSongItemByID(6);
    s->m_nRating = 2;
    s->m_nPlayCount = 3;
    w.RedrawSongRows(s);
    EXPECT_EQ(cell(5, 7), "2 Stars");
    EXPECT_EQ(cell(5, 8), "3");
}

TEST_F(ViewsFixture, UpdateRowsForPathWritesIdsAndTexts) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    CSongItem changed = *songs()->GetSongItemByID(3);
    changed.m_strTitle = u"New Title";
    changed.m_strArtist = u"New Artist";
    changed.m_strAlbum = u"Al";
    changed.m_strGenre = u"Pop";
    w.UpdateRowsForPath(&changed);
    const std::string row =
        sql("SELECT t.Title, a.Artist FROM Songs s JOIN Titles t ON t.TitleID = s.TitleID JOIN "
            "Artists a "
            "ON a.ArtistID = s.ArtistID WHERE s.SongID = 3");
    EXPECT_EQ(row, "New Title|New Artist\n");
    const int r = w.m_mapSongRows.find(3)->second;
    EXPECT_EQ(cell(r, 2), "New Title");
    EXPECT_EQ(cell(r, 4), "New Artist");
}

// ---- Transfer view

// A failure's reason is read whole inside the list, not cut at its edge: in a list as narrow as
// the library window's, the State column ends inside it (the Title column giving up room, down to
// a few characters), for rows met when the node is shown and for states that change while it is.
TEST_F(ViewsFixture, ATransferFailuresReasonEndsInsideTheList) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    CSkinListCtrl* list = w.List();
    w.show();
    QApplication::processEvents();
    list->setGeometry(200, 0, 520, 400);
    QApplication::processEvents();
    ASSERT_EQ(list->viewport()->width(), 520 - 2 * list->frameWidth());
    QHeaderView* header = list->horizontalHeader();
    const QFontMetrics metrics(app.m_fonts[4]);
    const auto readWhole = [&] {
        const QString state = QString::fromStdString(cell(0, 5));
        const int inner = header->sectionSize(5) - 8;
        EXPECT_EQ(metrics.elidedText(state, Qt::ElideRight, inner), state) << inner;
        EXPECT_LE(header->sectionViewportPosition(5) + header->sectionSize(5),
                  list->viewport()->width())
            << "the State column ends past the list's edge";
        EXPECT_GE(header->sectionSize(2), metrics.averageCharWidth() * 8) << "no title left";
    };
    // Not sent for want of space on the player, when the node is shown.
    songs()->SetTransferList(u"1,2");
    for (std::uint32_t id : {1u, 2u}) {
        CSongListEntry* e = songs()->GetTransferItem(id);
        ASSERT_NE(e, nullptr);
        e->m_nState = 3;
        e->m_nFailReason = 16;
    }
    select(w.m_hTransferNode);
    ASSERT_EQ(w.List()->GetItemCount(), 2);
    ASSERT_NE(cell(0, 5).find("space"), std::string::npos) << cell(0, 5);
    readWhole();
    // A longer reason, told while the node is shown.
    CSongListEntry* e = songs()->GetTransferItem(1);
    e->m_nFailReason = 14;
    bool handled = false;
    w.OnLibraryMessage(UWM_TRANSFER_ITEM_STATE, 1, reinterpret_cast<LPARAM>(e), handled);
    ASSERT_NE(cell(0, 5).find("checked"), std::string::npos) << cell(0, 5);
    readWhole();
}

TEST_F(ViewsFixture, TransferStatesOnlyWhileTheTransferNodeIsShown) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    songs()->SetTransferList(u"1,2");
    select(w.m_hTransferNode);
    ASSERT_EQ(w.List()->GetItemCount(), 2);
    EXPECT_EQ(cell(0, 5), "Waiting");
    CSongListEntry* e = songs()->GetTransferItem(1);
    ASSERT_NE(e, nullptr);
    e->m_nState = 3;
    e->m_nFailReason = 3;
    bool handled = false;
    w.OnLibraryMessage(UWM_TRANSFER_ITEM_STATE, 1, reinterpret_cast<LPARAM>(e), handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(cell(0, 5), "Failed (no more copies allowed)");
    // A reason of any length is read whole in the column, as the cells draw it (at the saved or
    // the default width, a row's state is never cut).
    const QFontMetrics metrics(app.m_fonts[4]);
    for (int reason : {13, 14}) {
        e->m_nFailReason = reason;
        w.OnLibraryMessage(UWM_TRANSFER_ITEM_STATE, 1, reinterpret_cast<LPARAM>(e), handled);
        const QString state = QString::fromStdString(cell(0, 5));
        EXPECT_TRUE(state.startsWith(QStringLiteral("Failed (the player"))) << cell(0, 5);
        const int inner = w.List()->horizontalHeader()->sectionSize(5) - 8;
        EXPECT_EQ(metrics.elidedText(state, Qt::ElideRight, inner), state) << inner;
    }
    // Failed rows met when the node is shown again, at a width the user left narrower, are
    // read whole too.
    w.List()->horizontalHeader()->resizeSection(5, 60);
    select(w.m_hLibraryNode);
    select(w.m_hTransferNode);
    ASSERT_EQ(w.List()->GetItemCount(), 2);
    const QString state = QString::fromStdString(cell(0, 5));
    EXPECT_EQ(
        metrics.elidedText(state, Qt::ElideRight, w.List()->horizontalHeader()->sectionSize(5) - 8),
        state);

    // Another node shown: the message changes nothing.
    select(w.m_hLibraryNode);
    e->m_nState = 2;
    w.OnLibraryMessage(UWM_TRANSFER_ITEM_STATE, 1, reinterpret_cast<LPARAM>(e), handled);
    EXPECT_NE(w.ViewType(), 10);

    // Back on the transfer node with nothing pending: the list is emptied.
    songs()->GetTransferItem(2)->m_nState = 2;
    select(w.m_hTransferNode);
    EXPECT_EQ(w.List()->GetItemCount(), 0);
    EXPECT_EQ(songs()->GetTransferCount(), 0u);
}

// ---- Messages

TEST_F(ViewsFixture, SheetRowsWrapAndPartnerSongsJoinPlaylists) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    w.m_nSongInfoRow = 4;
    bool handled = false;
    w.OnLibraryMessage(0x0400 + 30001, 0, 0, handled);
    EXPECT_EQ(w.m_nSongInfoRow, 0);
    w.OnLibraryMessage(0x0400 + 30002, 0, 0, handled);
    EXPECT_EQ(w.m_nSongInfoRow, 4);

    CSongItem s = *songs()->GetSongItemByID(1);
    s.m_nMatchedSongID = 101;
    CSongListEntry entry;
    entry.m_pSong = &s;
    entry.m_arPlaylistIDs = {20, 0, 21};
    g_desk.calls.clear();
    QElapsedTimer timer;
    timer.start();
    w.OnLibraryMessage(UWM_ADD_PLAYLIST_ITEMS, 0, reinterpret_cast<LPARAM>(&entry), handled);
    EXPECT_GE(timer.elapsed(), 190);
    EXPECT_EQ(calls("addPlaylistItem"),
              (std::vector<std::string>{"addPlaylistItem 20 101", "addPlaylistItem 21 101"}));
    EXPECT_TRUE(entry.m_arPlaylistIDs.empty());
}

// ---- Adding files

TEST_F(ViewsFixture, AddMusicFilesRenamesClashesAndReloadsForNewSongs) {
    library();
    build();
    auto& w = window();
    fs::create_directories(dir.path("new"));
    dir.write("new/s1.mp3", "x");  // clashes with the library's s1.mp3
    dir.write("new/fresh.mp3", "y");
    std::vector<std::u16string> paths = {shelltest::win(dir.path("new/s1.mp3")),
                                         shelltest::win(dir.path("new/fresh.mp3"))};
    LONG next = 50;
    g_desk.onAddMusicItem = [&](const std::u16string& path, LONG* id) {
        *id = path.find(u"fresh") != std::u16string::npos ? 1 : next++;
        return S_OK;
    };
    g_desk.calls.clear();
    host.waitsMs.clear();
    w.AddMusicFiles(&paths);
    EXPECT_EQ(
        calls("addMusicItem"),
        (std::vector<std::string>{
            "addMusicItem " + shelltest::n(shelltest::win(dir.path("new/s1(#01).mp3"))) + " 1 1",
            "addMusicItem " + shelltest::n(shelltest::win(dir.path("new/fresh.mp3"))) + " 1 1"}));
    EXPECT_TRUE(fs::exists(dir.path("new/s1(#01).mp3")));
    // SongID 50 is new: the model is reloaded, after the pause, without holding the window.
    EXPECT_TRUE(client.GetMusicDB().IsLoadPending());
    settle();
    EXPECT_TRUE(host.waitsMs.empty());

    // Only known songs: no reload.
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 2;
        return S_OK;
    };
    std::vector<std::u16string> again = {shelltest::win(dir.path("new/fresh.mp3"))};
    w.AddMusicFiles(&again);
    EXPECT_FALSE(client.GetMusicDB().IsLoadPending());
    EXPECT_TRUE(host.waitsMs.empty());
}

// Adding many files does not hold the window thread: the content manager takes them on a worker
// behind a progress box; held at a gate of the test at the 21st file, the worker leaves the
// window thread free (its timer fires, the songs added so far join the shown list, Cancel
// reaches the box), and once let go it stops after the file being added.
TEST_F(ViewsFixture, AddingManyFilesLeavesTheWindowThreadFreeAndCancelStopsIt) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    ASSERT_EQ(w.List()->GetItemCount(), 5);
    // The rows the content manager makes for the files (the model does not hold them yet).
    sql("WITH RECURSIVE n(i) AS (SELECT 11 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath, "
        "SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) SELECT i, 1, 1, 1, "
        "(SELECT MIN(GenreID) FROM Genres), 'F:\\new\\n' || i || '.mp3', 1, 0, 0, 0, 0 FROM n;");
    std::vector<std::u16string> paths;
    for (int i = 11; i <= 40; ++i)
        paths.push_back(u"F:\\new\\n" + shelltest::u(std::to_string(i)) + u".mp3");
    std::atomic<int> given{0};
    talmo::testkit::Gate gate;
    g_desk.onAddMusicItem = [&](const std::u16string&, LONG* id) {
        // Slow over its first file: the box's worker posts its news once it has run for 100 ms.
        if (given == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (given == 20) gate.pass();
        *id = 11 + given++;
        return S_OK;
    };
    g_desk.calls.clear();
    int ticksWhileHeld = 0;
    bool rowsWhileHeld = false, cancelled = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!gate.held() || cancelled) return;
        ++ticksWhileHeld;
        if (w.List()->GetItemCount() > 5) rowsWhileHeld = true;
        if (ticksWhileHeld < 5 || !rowsWhileHeld) return;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = dynamic_cast<CAddFilesDlg*>(top); box && box->isVisible()) {
                box->CancelButton()->click();
                cancelled = true;
                gate.open();
            }
    });
    timer.start(10);
    w.AddMusicFiles(&paths);
    timer.stop();
    EXPECT_FALSE(gate.timedOut()) << "the adds held the window thread";
    EXPECT_GE(ticksWhileHeld, 5);
    EXPECT_TRUE(rowsWhileHeld) << "the songs were shown as they landed";
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(given.load(), 21) << "Cancel stopped the run after the file being added";
    EXPECT_EQ(calls("addMusicItem").size(), static_cast<std::size_t>(given.load()));
    settle();
    EXPECT_EQ(w.List()->GetItemCount(), 5 + given.load());
}

namespace {

// Counts the ends of the threads that made one: a thread's own copy goes as the thread exits,
// before a join of it returns.
struct ThreadEnds {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int ended = 0;
    static int count() {
        std::lock_guard lock(mutex);
        return ended;
    }
    static bool wait(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended >= count; });
    }
    ~ThreadEnds() {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    }
};

}  // namespace

// The window going while files are added (the program closing from the tray): the worker is
// stopped and waited for before the window is gone, nothing reaches the content manager
// afterwards, and the add returns without touching the window (the sanitizer judges).
TEST_F(ViewsFixture, AWindowThatGoesWhileFilesAreAddedStopsTheWorkerFirst) {
    library();
    build();
    select(window().m_hLibraryNode);
    std::vector<std::u16string> paths;
    for (int i = 11; i <= 60; ++i)
        paths.push_back(u"F:\\new\\n" + shelltest::u(std::to_string(i)) + u".mp3");
    std::atomic<int> given{0}, inside{0};
    // The worker is held at the sixth file until the window thread sees it there; the window
    // goes at once after letting it go, while that file is being added.
    talmo::testkit::Gate gate;
    const int endsBefore = ThreadEnds::count();
    g_desk.onAddMusicItem = [&](const std::u16string&, LONG* id) {
        thread_local ThreadEnds worker;  // marks the end of the thread that adds
        ++inside;
        if (given == 5) gate.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        *id = 2;  // a song the model holds: it lands in the list
        ++given;
        --inside;
        return S_OK;
    };
    g_desk.calls.clear();
    int atTeardown = -1, insideAfter = -1;
    bool endedAtTeardown = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!gate.held() || atTeardown >= 0) return;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = dynamic_cast<CAddFilesDlg*>(top); box && box->isVisible()) {
                gate.open();
                wnd.reset();
                endedAtTeardown = ThreadEnds::count() > endsBefore;
                insideAfter = inside.load();
                atTeardown = given.load();
                return;
            }
    });
    timer.start(10);
    TestLibraryWnd* w = &window();
    w->AddMusicFiles(&paths);
    timer.stop();
    EXPECT_FALSE(gate.timedOut()) << "the adds held the window thread";
    EXPECT_TRUE(endedAtTeardown) << "the worker outlived the window";
    ASSERT_GE(atTeardown, 6) << "the window went during the run";
    EXPECT_EQ(insideAfter, 0) << "no file was being added once the window was gone";
    ASSERT_TRUE(ThreadEnds::wait(endsBefore + 1)) << "the worker never ended";
    settle();
    EXPECT_EQ(given.load(), atTeardown);
    EXPECT_EQ(calls("addMusicItem").size(), static_cast<std::size_t>(atTeardown));
    EXPECT_LT(atTeardown, 50);
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(dynamic_cast<CAddFilesDlg*>(top) && top->isVisible());
}

TEST_F(ViewsFixture, AddMusicFilesToTheShownPlaylist) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode->child(1));  // Jazz (11): song 2
    ASSERT_EQ(rowIDs(), std::vector<int>{2});
    sql("UPDATE Playlists SET AvailabilityFlag = 0 WHERE PlaylistID = 11;");
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 4;
        return S_OK;
    };
    dir.write("music/other.mp3", "z");
    std::vector<std::u16string> paths = {shelltest::win(dir.path("music/other.mp3"))};
    w.AddMusicFilesToPlaylist(&paths, 11);
    EXPECT_EQ(calls("addPlaylistItem"), std::vector<std::string>{"addPlaylistItem 11 4"});
    EXPECT_EQ(rowIDs(), (std::vector<int>{2, 4}));
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 11"), "1\n");
    EXPECT_EQ(w.m_mapSongRows.count(4), 1u);
}

// At a rip run's end the ripped files go through the same adding as any other file (no
// replacement for it set), only when the options ask for it.
TEST_F(ViewsFixture, RippedFilesEnterTheLibraryAtTheRunsEnd) {
    library();
    build();
    auto& w = window();
    ASSERT_FALSE(w.ripAddToLibrary);
    fs::create_directories(dir.path("rips"));
    dir.write("rips/one.wma", "1");
    dir.write("rips/two.wma", "2");
    const std::set<std::u16string> ripped = {shelltest::win(dir.path("rips/one.wma")),
                                             shelltest::win(dir.path("rips/two.wma"))};
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 2;
        return S_OK;
    };
    app.m_option.m_bAutoEject = 0;
    struct Case {
        int addLibrary;
        std::vector<std::string> added;
        std::set<std::u16string> left;
    };
    const std::vector<Case> cases = {
        {0, {}, ripped},
        {1,
         {"addMusicItem " + shelltest::n(shelltest::win(dir.path("rips/one.wma"))) + " 1 1",
          "addMusicItem " + shelltest::n(shelltest::win(dir.path("rips/two.wma"))) + " 1 1"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addLibrary);
        app.m_option.m_bAddLibrary = c.addLibrary;
        w.m_setRippedFiles = ripped;
        w.m_bRipStopping = 1;
        g_desk.calls.clear();
        w.OnRipTrackEncoded(0);
        EXPECT_EQ(calls("addMusicItem"), c.added);
        EXPECT_EQ(w.m_setRippedFiles, c.left);
        EXPECT_EQ(w.RipRunDrive(), -1);
        EXPECT_EQ(w.m_bRipStopping, 0);
    }
}

// Drops bring native paths, on the window, its list and its tree alike: they enter the library
// in the internal form (so that a clash with a song already there is found), folders with their
// supported files.
TEST_F(ViewsFixture, DroppedFilesEnterTheLibraryInTheInternalForm) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    fs::create_directories(dir.path("drop/sub"));
    dir.write("drop/a.mp3", "a");
    dir.write("drop/sub/Über b.wav", "b");
    dir.write("drop/readme.txt", "t");
    dir.write("drop/c.mp3", "c");
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 3;
        return S_OK;
    };
    ASSERT_EQ(w.ViewType(), 1) << "the library is shown";
    const std::pair<const char*, QWidget*> targets[] = {
        {"window", &w}, {"list", w.List()->viewport()}, {"tree", w.Tree()->viewport()}};
    for (const auto& [name, target] : targets) {
        SCOPED_TRACE(name);
        g_desk.calls.clear();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.path("drop/sub"))),
                      QUrl::fromLocalFile(QString::fromStdString(dir.path("drop/readme.txt"))),
                      QUrl::fromLocalFile(QString::fromStdString(dir.path("drop/a.mp3")))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        ASSERT_TRUE(drop.isAccepted()) << "the drop reached the window";
        std::vector<std::string> added = calls("addMusicItem");
        std::sort(added.begin(), added.end());
        EXPECT_EQ(
            added,
            (std::vector<std::string>{
                "addMusicItem " + shelltest::n(shelltest::win(dir.path("drop/a.mp3"))) + " 1 1",
                "addMusicItem " + shelltest::n(shelltest::win(dir.path("drop/sub/Über b.wav"))) +
                    " 1 1"}));
    }
    g_desk.calls.clear();
    w.AddDroppedFiles({QString::fromStdString(dir.path("drop/readme.txt"))}, 0);
    EXPECT_TRUE(calls("addMusicItem").empty());
    // A dropped folder walks like a chosen one.
    w.AddDroppedFiles({QString::fromStdString(dir.path("drop"))}, 0);
    EXPECT_EQ(calls("addMusicItem").size(), 3u);
}

TEST_F(ViewsFixture, AddFolderSetsTheCrawlPlaylistAndCrawls) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode->child(0));  // Rock (10)
    fs::create_directories(dir.path("folder"));
    const std::u16string folder = shelltest::win(dir.path("folder"));
    w.chooseFolder = [&](std::u16string& chosen) {
        chosen = folder;
        return true;
    };
    g_desk.calls.clear();
    w.AddFolderToLibrary();
    EXPECT_EQ(client.m_bAddCrawledToPlaylist, 1);
    EXPECT_EQ(client.m_nCrawlPlaylistID, 10u);
    EXPECT_EQ(app.m_option.m_strDirectory, folder + u"\\");
    const auto crawls = calls("crawlLocalDrive");
    ASSERT_EQ(crawls.size(), 1u);
    EXPECT_EQ(crawls[0].rfind("crawlLocalDrive " + shelltest::n(folder) + " ", 0), 0u) << crawls[0];
}

// The folder chooser's title says where the songs go: the library, or the playlist shown (a
// search result, the tree still highlighting a playlist, shows none).
TEST_F(ViewsFixture, AddFolderTitleNamesWhereTheSongsGo) {
    library();
    build();
    auto& w = window();
    w.chooseFolder = nullptr;  // the real chooser, answered below
    QString title;
    SetFolderPicker([&title](const FolderPickRequest& request) -> std::optional<QString> {
        title = request.title;
        return std::nullopt;
    });
    const struct {
        bool playlist, search;
        UINT text;
    } cases[] = {{false, false, 788}, {true, false, 406}, {true, true, 788}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << (c.search ? " searched" : ""));
        if (c.playlist)
            select(w.m_hLibraryNode->child(0));  // Rock (10)
        else
            select(w.m_hLibraryNode);
        if (c.search) {
            w.SearchEdit().setText(QStringLiteral("A1"));
            w.RunSearch();
            ASSERT_EQ(w.IsSearchResultShown(), 1);
        }
        title.clear();
        w.AddFolderToLibrary();
        EXPECT_EQ(title.toStdU16String(), talmo::resources::loadString(c.text));
    }
    SetFolderPicker(nullptr);
    EXPECT_NE(talmo::resources::loadString(788), talmo::resources::loadString(406));
}

TEST_F(ViewsFixture, AddFolderToAPlaylistWhileAnotherCrawlEndsKeepsTheFolderSongs) {
    library();
    song(31, "music/old/x.mp3", "Old", 1);
    song(32, "music/add/a.mp3", "New", 1);
    song(33, "music/add/b.mp3", "New", 1);
    build();
    auto& w = window();
    select(w.m_hLibraryNode->child(0));  // Rock (10)
    const std::u16string folder = shelltest::win(dir.path("music/add"));
    w.chooseFolder = [&](std::u16string& chosen) {
        chosen = folder;
        return true;
    };
    auto report = [&](const std::string& file) {
        talmo::com::Bstr path(shelltest::win(dir.path(file)));
        client.onLocalCrawlStatus(3, path.get(), 50);
    };
    // The crawl before it ends inside the new crawl's start (it was replaced), or after it (it
    // had ended, its last reports on their way).
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "replaced" : "ended");
        ASSERT_EQ(client.CrawlLocalDrive(shelltest::win(dir.path("music/old"))), 1);
        g_desk.onCrawl = [&] {
            if (inside) client.onLocalCrawlDone();
        };
        g_desk.calls.clear();
        w.AddFolderToLibrary();
        g_desk.onCrawl = nullptr;
        if (!inside) {
            report("music/old/x.mp3");
            client.onLocalCrawlDone();
        }
        EXPECT_TRUE(calls("addPlaylistItems").empty());
        report("music/add/a.mp3");
        report("music/add/b.mp3");
        client.onLocalCrawlDone();
        EXPECT_EQ(calls("addPlaylistItems"), std::vector<std::string>{"addPlaylistItems 10 32,33"});
        EXPECT_EQ(client.m_bAddCrawledToPlaylist, 0);
    }
}

TEST_F(ViewsFixture, AddFolderThatDoesNotStartIsReportedAndKeepsNoPlaylist) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode->child(0));  // Rock (10)
    fs::create_directories(dir.path("folder"));
    w.chooseFolder = [&](std::u16string& chosen) {
        chosen = shelltest::win(dir.path("folder"));
        return true;
    };
    const std::string trace = dir.path("trace.log");
    shelltest::EnvOverride traceFile("TALMO_TRACE", trace);
    shelltest::EnvOverride answer("TALMO_MESSAGE_ANSWER", "ok");
    g_desk.crawlResult = E_FAIL;
    w.AddFolderToLibrary();
    EXPECT_EQ(client.m_bAddCrawledToPlaylist, 0);
    EXPECT_NE(dir.read("trace.log")
                  .find("AppMessageBox: " + talmo::toUtf8(talmo::resources::loadString(723))),
              std::string::npos)
        << dir.read("trace.log");
    // The next crawl's songs go to no playlist.
    g_desk.crawlResult = S_OK;
    ASSERT_EQ(client.CrawlLocalDrive(shelltest::win(dir.path("folder"))), 1);
    client.onLocalCrawlDone();
    EXPECT_TRUE(calls("addPlaylistItems").empty());
}

// ---- Exports

TEST_F(ViewsFixture, ExportsOfAllAndSelectedRows) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode);
    w.List()->selectRow(3);
    const std::u16string xml = shelltest::win(dir.path("all.xml"));
    w.ExportListXML(xml, TRUE);
    EXPECT_EQ(shelltest::run("xmllint --noout " + shelltest::quote(dir.path("all.xml"))).status, 0);
    w.ExportListM3U(shelltest::win(dir.path("sel.m3u")), FALSE);
    // The playlist files are UTF-16; their texts here are ASCII.
    auto ascii = [](std::string bytes) {
        bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
        return bytes;
    };
    const std::string m3u = ascii(dir.read("sel.m3u"));
    EXPECT_NE(m3u.find("s4.mp3"), std::string::npos) << m3u;
    EXPECT_EQ(m3u.find("s1.mp3"), std::string::npos) << m3u;
    w.ExportListPLS(shelltest::win(dir.path("all.pls")), TRUE);
    const std::string pls = ascii(dir.read("all.pls"));
    EXPECT_NE(pls.find("NumberOfEntries=5"), std::string::npos) << pls;
}

// ---- CDs and the introduction node

TEST_F(ViewsFixture, CDNodesIntroNodeAndCaptions) {
    engine();
    build();
    auto& w = window();
    w.AddCDDriveNodes();
    w.AddIntroNode();
    QStandardItem* root = w.Tree()->Model().invisibleRootItem();
    // In letter order: F (index 1), then G (index 0); no introduction node in English.
    ASSERT_EQ(root->rowCount(), 7);
    EXPECT_EQ(root->child(5)->text().toStdString(), "CD Drive (F:)");
    EXPECT_EQ(root->child(6)->text().toStdString(), "CD Drive (G:)");
    engine().drives[0]->m_strAlbum = u"Blue Album";
    w.UpdateCDDriveNode(1, 1);
    EXPECT_EQ(root->child(5)->text().toStdString(), "Blue Album");
    w.UpdateCDDriveNode(1, u"");
    EXPECT_EQ(root->child(5)->text().toStdString(), "Unknown Album");
    w.UpdateCDDriveNode(1, 0);
    EXPECT_EQ(root->child(5)->text().toStdString(), "CD Drive (F:)");
    w.UpdateCDDriveNode(5, 0);  // no such node: nothing

    reg.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"kor\"\r\n");
    w.AddIntroNode();
    ASSERT_EQ(root->rowCount(), 8);
    CNodeRecord* rec = songs()->GetNodeRecord(root->child(7)->data(TREE_ROLE_NODE).toInt());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->m_nType, 13);
    w.AddIntroNode();
    EXPECT_EQ(root->rowCount(), 8);
}

TEST_F(ViewsFixture, AudioCDViewWithARipRunningShowsRipStates) {
    engine();
    tracks();
    build();
    auto& w = window();
    w.AddCDDriveNodes();
    QStandardItem* cd = w.Tree()->Model().invisibleRootItem()->child(5);
    engine().drives[0]->m_setCheckedTracks = {0, 2};
    engine().rip = 1;
    for (int track = 1; track <= 3; ++track) {
        auto item = std::make_unique<CCDTrackItem>();
        item->m_nTrack = track;
        item->m_nState = static_cast<std::uint8_t>(track == 1 ? 2 : track == 2 ? 1 : 0);
        songs()->AddCDTrackItem(track, std::move(item));
    }
    select(cd);
    EXPECT_EQ(w.ViewType(), 12);
    EXPECT_EQ(rowIDs(), (std::vector<int>{7, 8, 9}));
    EXPECT_FALSE(w.List()->IsActive());
    EXPECT_TRUE(w.List()->HasCheckBoxes());
    EXPECT_EQ(cell(0, 6), "Done");
    EXPECT_EQ(cell(1, 6), "");
    EXPECT_EQ(cell(2, 6), "Waiting");
    EXPECT_EQ(w.List()->Model().Row(0)->state, 2);
    EXPECT_EQ(w.List()->Model().Row(1)->state, 1);
    EXPECT_EQ(w.List()->Model().Row(2)->state, 2);

    // A disc change of another drive leaves the rows; one of the shown drive appends its tracks.
    bool handled = false;
    w.OnLibraryMessage(UWM_CD_TRACKS_CHANGED, 0, u'G', handled);
    EXPECT_EQ(w.List()->GetItemCount(), 3);
    w.RefreshIfCDShown(1);
    EXPECT_EQ(w.List()->GetItemCount(), 0);
    w.OnLibraryMessage(UWM_CD_TRACKS_CHANGED, 0, u'F', handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(rowIDs(), (std::vector<int>{7, 8, 9}));
}

TEST_F(ViewsFixture, ToggleTransferAndSyncDone) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    songs()->SetTransferList(u"1,2");
    select(w.m_hTransferNode);
    ASSERT_EQ(w.List()->GetItemCount(), 2);
    // No transfer runs: the queued songs are sent again and the list goes inactive.
    g_desk.calls.clear();
    w.ToggleTransfer();
    EXPECT_EQ(client.m_bTransferring, 1);
    EXPECT_FALSE(calls("transferAddFile").empty());
    EXPECT_FALSE(w.List()->IsActive());
    w.OnDeviceSyncDone(1);
    EXPECT_EQ(w.List()->GetItemCount(), 0);
    w.OnDeviceSyncDone(0);
    EXPECT_EQ(w.List()->GetItemCount(), 2);
    EXPECT_FALSE(w.List()->IsActive());
    // Running, with song 2 being sent: a cancel the player refuses changes nothing.
    CSongListEntry* sending = songs()->GetTransferItem(2);
    ASSERT_TRUE(sending && sending->m_pSong);
    ASSERT_EQ(songs()->FindTransferKeyByPath(sending->m_pSong->m_strPath), 2);
    sending->m_nState = 1;
    sending->m_nPercent = 40;
    sending->m_nFailReason = 5;
    const std::vector<int> ids = rowIDs();
    const int row = static_cast<int>(std::find(ids.begin(), ids.end(), 2) - ids.begin());
    ASSERT_LT(row, 2);
    const std::string before = cell(row, 5);
    g_desk.cancelResult = E_FAIL;
    w.ToggleTransfer();
    EXPECT_EQ(client.m_bTransferring, 1);
    EXPECT_EQ(sending->m_nPercent, 40);
    EXPECT_EQ(cell(row, 5), before);
    EXPECT_FALSE(w.List()->IsActive());
    // Cancelled: the song being sent shows as stopped, with no reason, and the list is active.
    g_desk.cancelResult = S_OK;
    w.ToggleTransfer();
    EXPECT_EQ(client.m_bTransferring, 0);
    EXPECT_FALSE(calls("transferCancel").empty());
    EXPECT_TRUE(w.List()->IsActive());
    EXPECT_EQ(sending->m_nState, 4);
    EXPECT_EQ(sending->m_nPercent, 0);
    EXPECT_EQ(sending->m_nFailReason, 0);
    EXPECT_EQ(cell(row, 5), "Stopped");
}

TEST_F(ViewsFixture, PlaylistNodesThroughTheSeam) {
    library();
    build();
    auto& w = window();
    w.InsertDeviceNodes();
    w.RefreshDevicePlaylists();
    ILibraryWindow& seam = w;
    seam.CollectPlaylistNodes(1);
    std::vector<std::string> names;
    for (CNodeRecord* n : seam.GetPlaylistNodes())
        names.push_back(shelltest::n(n->m_strName));
    EXPECT_EQ(names, (std::vector<std::string>{"Rock", "Jazz"}));
    seam.CollectPlaylistNodes(4);
    ASSERT_EQ(seam.GetPlaylistNodes().size(), 1u);
    EXPECT_EQ(seam.GetPlaylistNodes()[0]->m_nID, 20);
    // The order is written back to the library database as shown.
    EXPECT_EQ(sql("SELECT PlaylistID FROM Playlists WHERE PlaylistSourceTypeEnum = 1 ORDER BY "
                  "PlaylistOrder"),
              "10\n11\n");

    select(w.m_hLibraryNode->child(1));  // Jazz (11)
    g_desk.onAddMusicItem = [](const std::u16string&, LONG* id) {
        *id = 5;
        return S_OK;
    };
    dir.write("music/seam.mp3", "s");
    seam.AddMusicFilesToPlaylist({shelltest::win(dir.path("music/seam.mp3"))}, 11);
    EXPECT_EQ(rowIDs(), (std::vector<int>{2, 5}));
}

// ---- Painting, offscreen with the fixture skin (no device client: the rows come from the model)

namespace {

class PaintFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        for (int id = 1; id <= 3; ++id) {
            auto s = std::make_unique<CSongItem>();
            s->m_nSongID = id;
            s->m_nSourceType = 1;
            s->m_nMediaType = id == 2 ? 5 : 0;
            s->m_strTitle = u"Song " + shelltest::u(std::to_string(id));
            s->m_strPath = u"C:\\music\\" + s->m_strTitle + u".mp3";
            songs.AddOrUpdateSong(std::move(s));
        }
        wnd = std::make_unique<TestLibraryWnd>(app, &songs);
        wnd->show();
        wnd->BuildLibraryNodes();
        rock = wnd->InsertNode(wnd->m_hLibraryNode, u"Rock", 6, 2, 10);
        jazz = wnd->InsertNode(wnd->m_hLibraryNode, u"Jazz", 6, 2, 11);
        wnd->Tree()->expand(wnd->m_hLibraryNode->index());
        app.m_option.m_nSyncMode = 0;
        app.m_option.m_nAutoMode = 1;
        app.m_option.m_strSyncList = u"11";
        wnd->UpdatePlaylistSyncMarks();
        wnd->Tree()->setCurrentIndex(wnd->m_hLibraryNode->index());
        QApplication::processEvents();
    }
    QRect cell(int row, int column) {
        CSkinListCtrl* list = wnd->List();
        return list->visualRect(list->Model().index(row, column))
            .translated(list->viewport()->pos());
    }
    QRect treeRow(HTREEITEM item) {
        const QRect r = wnd->Tree()->visualRect(item->index());
        // Inside the row only (the next row may begin on its last line).
        return QRect(0, r.y() + 1, wnd->Tree()->viewport()->width(), r.height() - 2);
    }
    static QRgb at(const QImage& shot, QPoint p) { return shot.pixel(p) | 0xFF000000; }

    CAppState app;
    CSongManager songs;
    std::unique_ptr<TestLibraryWnd> wnd;
    HTREEITEM rock = nullptr, jazz = nullptr;
};

}  // namespace

TEST_F(PaintFixture, SyncMarksStripesAndFileTypeImages) {
    ASSERT_EQ(wnd->ViewType(), 1);
    ASSERT_EQ(wnd->List()->GetItemCount(), 3);
    const QImage tree = ctltest::Grab(*wnd->Tree()->viewport());
    const QRgb synced = ctltest::StripColour("main_imagelist.bmp", 16, 7);
    const QRgb plain = ctltest::StripColour("main_imagelist.bmp", 16, 6);
    EXPECT_GT(ctltest::CountColour(tree, treeRow(jazz), synced), 0);
    EXPECT_EQ(ctltest::CountColour(tree, treeRow(jazz), plain), 0);
    EXPECT_GT(ctltest::CountColour(tree, treeRow(rock), plain), 0);
    EXPECT_EQ(ctltest::CountColour(tree, treeRow(rock), synced), 0);

    const QImage list = ctltest::Grab(*wnd->List());
    const auto& le = app.m_skinElements.LIST_ELEMENT;
    EXPECT_EQ(at(list, QPoint(cell(0, 2).center().x(), cell(0, 2).top() + 2)),
              ctltest::Rgb(le.bk_color));
    EXPECT_EQ(at(list, QPoint(cell(1, 2).center().x(), cell(1, 2).top() + 2)),
              ctltest::Rgb(le.bk_color2));
    EXPECT_EQ(at(list, cell(0, 1).center()), ctltest::StripColour("filetype_imagelist.bmp", 12, 0));
    EXPECT_EQ(at(list, cell(1, 1).center()), ctltest::StripColour("filetype_imagelist.bmp", 12, 5));

    // A changed song: after RedrawSongRows its row shows the new state.
    songs.GetSongItemByID(3)->m_nRating = 5;
    wnd->RedrawSongRows(songs.GetSongItemByID(3));
    QApplication::processEvents();
    const QImage after = ctltest::Grab(*wnd->List());
    EXPECT_EQ(at(after, QPoint(cell(2, 7).left() + 20, cell(2, 7).center().y())),
              ctltest::StripColour("rating.bmp", 40, 4));
}

TEST_F(ViewsFixture, IsPlayingWithoutAPlayingEngineAndTransferRowsScrollIntoView) {
    library();
    build();
    auto& w = window();
    bool handled = false;
    // No record, and an engine that plays nothing: 0.
    EXPECT_EQ(w.OnLibraryMessage(0x0400 + 30004, 0, 0, handled), 0);
    EXPECT_TRUE(handled);
    CSongItem* s = songs()->GetSongItemByID(1);
    EXPECT_EQ(w.OnLibraryMessage(0x0400 + 30004, 0, reinterpret_cast<LPARAM>(s), handled), 0);
    // A message that is not the views' own is left to the others.
    w.OnLibraryMessage(0x0400 + 1, 0, 0, handled);
    EXPECT_FALSE(handled);

    // Many transfers: a row whose transfer begins (percent 0 or 1) is scrolled into view.
    std::u16string ids;
    for (int id = 1; id <= 5; ++id)
        ids += (id > 1 ? u"," : u"") + shelltest::u(std::to_string(id));
    w.InsertDeviceNodes();
    songs()->SetTransferList(ids);
    w.show();
    select(w.m_hTransferNode);
    w.List()->resize(700, 60);  // room for about two rows
    QApplication::processEvents();
    ASSERT_EQ(w.List()->GetItemCount(), 5);
    CSongListEntry* last = songs()->GetTransferItem(5);
    last->m_nState = 1;
    last->m_nPercent = 50;
    w.OnTransferItemState(5, last);
    const int before = w.List()->verticalScrollBar()->value();
    last->m_nPercent = 1;
    w.OnTransferItemState(5, last);
    EXPECT_GT(w.List()->verticalScrollBar()->value(), before);
    EXPECT_EQ(cell(4, 5), "");  // sending: the list draws the percent
}

TEST_F(ViewsFixture, SummaryLineSumsEveryRow) {
    library();
    build();
    auto& w = window();
    select(w.m_hLibraryNode->child(0));                    // Rock: songs 3 and 1
    songs()->GetSongItemByID(3)->m_nFileSizeBytes = 5000;  // 4 KB (per song, rounded down)
    songs()->GetSongItemByID(3)->m_nDurationSeconds = 100;
    songs()->GetSongItemByID(1)->m_nFileSizeBytes = 3 * 1024 * 1024;
    songs()->GetSongItemByID(1)->m_nDurationSeconds = 3600;
    w.UpdateInfoText();
    EXPECT_EQ(app.GetInfoText(), u"2 songs, 1.0 hours, 3.00 MB");
}
