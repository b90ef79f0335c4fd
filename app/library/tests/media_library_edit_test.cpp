// The library window's list editing as the user meets it: rows dragged over the list, the tree
// and the player's playlist, the drop mark on screen, saved orders (sqlite3), played rows and new
// playlists; on the device link's client over the fake application control with a folder-player,
// offscreen with the fixture skin. Messages are judged by the trace.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardItem>
#include <QTest>
#include <fstream>

#include "app_state.h"
#include "controls_support.h"
#include "link_fixture.h"
#include "media_library_edit_mark.h"
#include "media_library_wnd.h"
#include "playlist_ctrl.h"
#include "playlist_dialogs.h"
#include "registry_access.h"
#include "stub_engine.h"

using namespace devicelinktest;

namespace {

// Stands in for the audio engine: PlayIndex notes the row it was asked for and returns it
// unchanged, so a test can read from played which rows were started. ripDrive is what GetRipDrive
// answers; the tests leave it at -1 for no ripping and set 0 to have drive 0 rip.
class FakeEngine : public shelltest::StubEngine {
  public:
    int PlayIndex(int index) override {
        played.push_back(index);
        return index;
    }
    int GetRipDrive() override { return ripDrive; }
    int ripDrive = -1;
    std::vector<int> played;
};

// The window with its tree and list made here, on the client's song model.
class EditWindow : public CMediaLibraryWnd {
  public:
    // Makes the tree and the list only if the base constructor has not. The tree takes x 0 to 199
    // and the list starts at 220, so no point lies in both; four columns of 120 fill the list's
    // 480 pixels.
    EditWindow(CAppState& app, CSongManager& songs) : CMediaLibraryWnd(app), m_songs(songs) {
        resize(700, 380);
        if (!m_pTree) m_pTree = new CSkinTreeCtrl(app, *this, this);
        if (!m_pList) m_pList = new CSkinListCtrl(app, *this, this);
        m_pTree->setGeometry(0, 0, 200, 380);
        m_pList->setGeometry(220, 0, 480, 380);
        for (int c = 0; c < 4; ++c)
            m_pList->InsertColumn(c, QString::number(c), HDF_LEFT, 120);
    }
    // Node and Show put their records into this same model, so the keys they store in tree items
    // and list rows can be resolved by the window's own code.
    CSongManager* GetSongModel() override { return &m_songs; }
    // Adds a tree node together with its record. The record goes into the model first, because the
    // tree item is created with the key that AddNodeRecord returns; the item handle can be written
    // back only afterwards, through the raw pointer kept from before the move.
    HTREEITEM Node(int type, int id, const char16_t* name, HTREEITEM parent) {
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = type;
        record->m_nID = id;
        record->m_strName = name;
        CNodeRecord* held = record.get();
        const int key = m_songs.AddNodeRecord(std::move(record));
        // A null parent becomes an invalid QModelIndex, which places the node at the top level.
        const QModelIndex index = m_pTree->InsertItem(QString::fromStdU16String(name), 2, 2, key,
                                                      parent ? parent->index() : QModelIndex());
        HTREEITEM item = m_pTree->Model().itemFromIndex(index);
        held->m_hItem = item;
        // A node under a collapsed parent has an empty visualRect, and TreePointInList would then
        // give no point on it.
        m_pTree->expand(index);
        return item;
    }
    // Shows a node's view with rows of the songs (playlist item ids as the entries' values).
    void Show(HTREEITEM node, int view, const std::vector<std::pair<int, int>>& songs) {
        m_bListDragging = 1;  // the tree's selection handler stays out of it
        m_pTree->setCurrentIndex(node->index());
        m_bListDragging = 0;
        // The shown node and the view type are set directly, so a test can pair any view number
        // with any node, for example the library node with view 4.
        m_hShownNode = node;
        m_nViewType = view;
        m_pList->Model().RemoveAllRows();
        for (auto [song, value] : songs) {
            const int key =
                m_songs.AddListEntry(m_songs.NewListEntry(static_cast<std::uint32_t>(song), value));
            m_pList->InsertRow(-1, key, {QString(), QString(), "song " + QString::number(song)});
        }
    }
    // Replaces the selection with whole rows. The order of the arguments does not matter here,
    // though drag() takes its starting row from the first one.
    void Select(std::initializer_list<int> rows) {
        m_pList->selectionModel()->clearSelection();
        for (int r : rows)
            m_pList->selectionModel()->select(
                m_pList->Model().index(r, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Reads the songs through each row's entry key and not through the cell text, so it shows
    // whether the entries themselves moved with their rows.
    std::vector<int> RowSongIDs() {
        std::vector<int> ids;
        for (int r = 0; r < m_pList->GetItemCount(); ++r)
            ids.push_back(m_songs.GetListEntry(m_pList->GetItemData(r))->m_pSong->m_nSongID);
        return ids;
    }
    // A point in the list's own coordinates, in row `row` (the row count: below the last).
    QPoint ListPoint(int row) {
        const int count = m_pList->GetItemCount();
        // Needs at least one row. For a row past the end the last row's cell is moved down by two
        // heights: with 4 rows, ListPoint(4) is the centre of row 3 plus two row heights, which is
        // clear of the last row.
        QRect cell = m_pList->visualRect(m_pList->Model().index(std::min(row, count - 1), 1));
        if (row >= count) cell.translate(0, cell.height() * 2);
        // visualRect answers in viewport coordinates, while the drag handlers take the list's own.
        return m_pList->viewport()->mapTo(m_pList, cell.center());
    }
    // A point of the tree node, in the list's own coordinates (where the list reports drags).
    QPoint TreePointInList(HTREEITEM node) {
        // The tree lies to the left of the list, so the x that comes out is negative: window x 100
        // is 100 - 220 = -120 for the list.
        const QRect r = m_pTree->visualRect(node->index());
        return m_pList->mapFromGlobal(m_pTree->viewport()->mapToGlobal(r.center()));
    }
    HTREEITEM Caret() { return m_pTree->Model().itemFromIndex(m_pTree->currentIndex()); }
    // Handed out by reference so that SetUp can put its own nodes into the base class's fields.
    HTREEITEM& LibraryNode() { return m_hLibraryNode; }
    HTREEITEM& DevicePlaylistsNode() { return m_hDevicePlaylistsNode; }
    CSkinListCtrl* ListCtrl() { return m_pList; }
    CSkinTreeCtrl* TreeCtrl() { return m_pTree; }

  private:
    // Not owned. The window has to be destroyed before the client that holds this model, which is
    // why TearDown resets it first.
    CSongManager& m_songs;
};

// Five songs, a library playlist 20 holding songs 1 to 4, and an empty player playlist 30. The
// tree is Library > Mix, Ratings > Three and Player > Songs > OnPlayer. Each test starts with Mix
// shown in view 2 and sync mode 1, which the case table below calls manual.
class ListEditing : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // messages() reads this file back, so the variable is set before anything can show a
        // message.
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        ctltest::LoadFixtureSkin(app);
        for (int id = 1; id <= 5; ++id)
            song(id, "music/s" + std::to_string(id) + ".mp3", "Art", 1);
        // Song 5 stays out of both playlists; tests use it for rows that belong to neither.
        playlist(20, "Mix", 1, 0, 0, {1, 2, 3, 4});
        playlist(30, "OnPlayer", 4, 0, 0, {});
        load();
        g_desk.freeKB = 100000000;
        app.m_deviceClient.reset(&client);  // given back in TearDown
        // The app owns the engine; the raw pointer is kept only so that tests can set ripDrive and
        // read played.
        app.m_audioEngine.reset(engine = new FakeEngine);
        app.m_option.m_nSyncMode = 1;

        window = std::make_unique<EditWindow>(app, client.Songs());
        window->move(0, 0);
        library = window->Node(1, 0, u"Library", nullptr);
        window->LibraryNode() = library;
        mix = window->Node(2, 20, u"Mix", library);
        HTREEITEM ratings = window->Node(5, 0, u"Ratings", nullptr);
        rating3 = window->Node(6, 2, u"Three", ratings);
        HTREEITEM device = window->Node(7, 0, u"Player", nullptr);
        devicePlaylists = window->Node(8, 0, u"Songs", device);
        window->DevicePlaylistsNode() = devicePlaylists;
        onPlayer = window->Node(9, 30, u"OnPlayer", devicePlaylists);
        window->show();

        player.resize(300, 150);
        // The window covers y 0 to 379 and the player starts at 420, so a global point hits at
        // most one of them.
        player.move(0, 420);
        playlistCtrl = new CPlaylistCtrl(app, &player);
        playlistCtrl->setGeometry(0, 0, 300, 150);
        player.show();
        // Through these two hooks the window finds the playlist to append to and the widget that
        // counts as the player when a drag is released.
        window->playerPlaylist = [this] { return playlistCtrl; };
        window->playerWidget = [this] { return &player; };
        // Lets the pending show and layout events run, since the points for the drags are computed
        // from the widgets' real geometry.
        QApplication::processEvents();

        // The real PlaylistItemID values are needed as entry values, because saving the order is
        // checked against those database rows. They come sorted by SongOrder, so items[0] belongs
        // to song 1.
        items = itemIDs(20);
        window->Show(mix, 2, {{1, items[0]}, {2, items[1]}, {3, items[2]}, {4, items[3]}});
    }
    // The order matters: the window refers to both the app and the client's songs, so it goes
    // first, while both still exist.
    void TearDown() override {
        window.reset();
        // The client is a member of the fixture, not a heap object of the app. Without release()
        // the app's smart pointer would delete it a second time.
        app.m_deviceClient.release();
        // Some tests end with the transfer flag still set, SendingFromTheWindow among them.
        client.m_bTransferring = 0;
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        LinkFixture::TearDown();
    }
    // The query prints one number per line and the loop stops at the first failed read, so a
    // playlist without items gives an empty vector.
    std::vector<int> itemIDs(int playlistID) {
        std::vector<int> ids;
        std::istringstream in(sql("SELECT PlaylistItemID FROM PlaylistItems WHERE PlaylistID = " +
                                  std::to_string(playlistID) + " ORDER BY SongOrder;"));
        for (int id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    // Returns every message since the test began, not only those since the last call, so expected
    // lists must include earlier ones. A trace file that does not exist yet gives an empty list.
    std::vector<std::string> messages() {
        std::ifstream in(dir.path("trace.txt"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("AppMessageBox: ");
            // 15 is the length of "AppMessageBox: ", so only the message text is kept.
            if (at != std::string::npos) out.push_back(line.substr(at + 15));
        }
        return out;
    }
    // Yields paths, not titles: the player holds copies of the songs, so the rows are matched by
    // path and not by object.
    std::vector<std::u16string> playerTitles() {
        std::vector<std::u16string> out;
        for (int r = 0; r < playlistCtrl->Rows().GetItemCount(); ++r)
            out.push_back(playlistCtrl->Rows().SongOfRow(r)->m_strPath);
        return out;
    }
    std::u16string pathOf(int id) {
        return client.Songs().GetSongItemByID(static_cast<std::uint32_t>(id))->m_strPath;
    }
    // Starts a drag and moves it once but leaves it open, so that cursor, caret and mark can be
    // checked before drop(). The drag begins on the first row listed, which need not be the
    // topmost, and the list must not be empty.
    void drag(std::initializer_list<int> rows, QPoint to) {
        window->Select(rows);
        window->OnListBeginDrag(*rows.begin());
        window->OnListDragMove(to.x(), to.y());
    }
    // The release point is given separately and may differ from the last move.
    void drop(QPoint at) { window->OnListDragEnd(at.x(), at.y()); }

    // Members are built in declaration order, and a QWidget needs an existing QApplication, so
    // this must stay above player.
    QApplication& qt = ctltest::qtApp();
    // Message texts by their number. The trace shows these words, so "busy" in an expectation
    // stands for message 548.
    shelltest::Strings strings{{{147, u"bad name"},
                                {149, u"name taken"},
                                {548, u"busy"},
                                {602, u"ripping"},
                                {622, u"failed"}}};
    // Declared before the window and the player so that it is destroyed after them.
    CAppState app;
    FakeEngine* engine = nullptr;
    std::unique_ptr<EditWindow> window;
    QWidget player;
    CPlaylistCtrl* playlistCtrl = nullptr;

  public:
    // Public because the case table in TreeTargetsBySyncModeAndView forms pointers such as
    // &ListEditing::mix; a test class derived from the fixture may not do that with a protected
    // member.
    HTREEITEM library = nullptr, mix = nullptr, rating3 = nullptr, devicePlaylists = nullptr,
              onPlayer = nullptr;
    std::vector<int> items;
};

TEST_F(ListEditing, MovesKeepTheirRowsAndTheOrderIsSavedOnlyWhenChanged) {
    // AvailabilityFlag serves as the sign of a write: it stays 0 when saving is skipped and
    // becomes 1 when the order is stored.
    window->SavePlaylistItemOrder();  // nothing moved: nothing written
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 20;"), "0\n");

    drag({0, 1}, window->ListPoint(4));
    // The mark row is the row before which the drop inserts, so 4, the row count, means after the
    // last row.
    EXPECT_EQ(window->DropMarkRow(), 4);
    drop(window->ListPoint(4));
    EXPECT_EQ(window->RowSongIDs(), (std::vector<int>{3, 4, 1, 2}));
    EXPECT_EQ(window->IsOrderChanged(), 1);
    // The moved range covers every position whose song changed. From 1 2 3 4 to 3 4 1 2 no row
    // keeps its song, hence 0 to 3.
    EXPECT_EQ(window->MovedFirst(), 0);
    EXPECT_EQ(window->MovedLast(), 3);
    EXPECT_EQ(window->DropMarkRow(), -1);
    EXPECT_FALSE(window->IsDropMarkShown());

    window->SavePlaylistItemOrder();
    EXPECT_EQ(sql("SELECT SongID, SongOrder FROM PlaylistItems WHERE PlaylistID = 20 "
                  "ORDER BY SongOrder;"),
              "3|0\n4|1\n1|2\n2|3\n");
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 20;"), "1\n");
    EXPECT_EQ(window->IsOrderChanged(), 0);
    // Cleared by hand so that a second write would show. The order has not changed since the last
    // save, so the flag must still be 0 afterwards.
    sql("UPDATE Playlists SET AvailabilityFlag = 0 WHERE PlaylistID = 20;");
    window->SavePlaylistItemOrder();
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 20;"), "0\n");
}

TEST_F(ListEditing, DropMarkOnScreenDuringAMouseDrag) {
    CSkinListCtrl* list = window->ListCtrl();
    // Taken before the press, while no row is selected. The press may change how row 0 looks, so
    // the comparisons below keep to row 2 and to the strip under the last row.
    const QImage before = ctltest::Grab(*window);
    const QRect row0 = list->visualRect(list->Model().index(0, 1));
    const QRect row2 = list->visualRect(list->Model().index(2, 1));
    QWidget* rows = list->viewport();
    // Goes through real mouse events on the viewport, so the list's own drag detection is tested
    // too; the other list tests call the window's handlers directly.
    QTest::mousePress(rows, Qt::LeftButton, {}, row0.center());
    QTest::mouseMove(rows, row0.center() + QPoint(0, 3));
    QTest::mouseMove(rows, row0.center() + QPoint(0, 20));
    QTest::mouseMove(rows, row2.center());
    ASSERT_TRUE(list->IsRowDragging());
    EXPECT_EQ(window->DropMarkRow(), 2);
    ASSERT_TRUE(window->IsDropMarkShown());
    QApplication::processEvents();
    const QImage marked = ctltest::Grab(*window);
    const QPoint origin = rows->mapTo(window.get(), QPoint(0, 0));
    int inverted = 0;
    for (int x = 4; x < 400; ++x) {
        // The mark is a checkered line two pixels high, starting one pixel above row 2. For each x
        // this picks the pixel whose x + y is even: with row2.top() at 40, x = 4 gives y = 40 and
        // x = 5 gives y = 39.
        const QPoint p = origin + QPoint(x, row2.top() - 1 + ((x + row2.top() - 1) & 1 ? 1 : 0));
        if (marked.pixel(p) != before.pixel(p)) ++inverted;
        // The rows' pixels away from the boundary are untouched.
        ASSERT_EQ(marked.pixel(origin + QPoint(x, row2.center().y())),
                  before.pixel(origin + QPoint(x, row2.center().y())));
    }
    // The loop visits 396 columns; at most 5 may look the same as before.
    EXPECT_GT(inverted, 390);

    // Below the last row the mark lies under it.
    const QRect last = list->visualRect(list->Model().index(3, 1));
    QTest::mouseMove(rows, last.center() + QPoint(0, last.height() * 2));
    EXPECT_EQ(window->DropMarkRow(), 4);
    QTest::mouseRelease(rows, Qt::LeftButton, {}, last.center() + QPoint(0, last.height() * 2));
    EXPECT_EQ(window->RowSongIDs(), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_FALSE(window->IsDropMarkShown());
    QApplication::processEvents();
    // No mark pixel is left under the last row, where nothing else changed.
    const QImage after = ctltest::Grab(*window);
    // Only the first pixel line below the last row is compared, because the rows themselves now
    // show other songs.
    for (int x = 4; x < 400; ++x)
        ASSERT_EQ(after.pixel(origin + QPoint(x, last.bottom() + 1)),
                  before.pixel(origin + QPoint(x, last.bottom() + 1)));
}

TEST_F(ListEditing, ACancelledDragLeavesNoMark) {
    // Selected before the picture is taken: drag() selects the same row again, so the selection
    // adds no difference and only the mark can change pixels.
    window->Select({1});
    QApplication::processEvents();
    const QImage before = ctltest::Grab(*window);
    drag({1}, window->ListPoint(3));
    EXPECT_TRUE(window->IsDropMarkShown());
    QApplication::processEvents();
    // Without this the equality at the end would also hold if the mark were never drawn.
    EXPECT_NE(ctltest::Grab(*window), before);
    // Out of every target: the mark goes, and a release there drops nothing.
    const QPoint outside = window->ListCtrl()->mapFromGlobal(QPoint(2000, 2000));
    window->OnListDragMove(outside.x(), outside.y());
    EXPECT_FALSE(window->IsDropMarkShown());
    // The cursor kinds seen in these tests are 7 where nothing can be dropped, 5 over a valid tree
    // node, 6 for list rows over the player, and 0 once a tree drag has ended.
    EXPECT_EQ(app.m_nCursorKind, 7);
    drop(outside);
    EXPECT_EQ(window->RowSongIDs(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(window->IsOrderChanged(), 0);
    // Not one pixel of the mark is left.
    QApplication::processEvents();
    EXPECT_EQ(ctltest::Grab(*window), before);
}

// Drags one row onto a tree node for each pairing of sync mode and view. A valid target shows
// cursor 5 and takes the caret; an invalid one shows 7 and leaves the caret on the library node.
// Neither case drops anything, as the release is over the list.
TEST_F(ListEditing, TreeTargetsBySyncModeAndView) {
    struct Case {
        const char* what;
        int syncMode, view;
        HTREEITEM ListEditing::*node;
        bool valid;
    };
    const Case cases[] = {
        {"manual, playlist -> player playlists", 1, 2, &ListEditing::devicePlaylists, true},
        {"manual, playlist -> player playlist", 1, 2, &ListEditing::onPlayer, true},
        {"automatic, playlist -> player playlists", 0, 2, &ListEditing::devicePlaylists, false},
        {"automatic, playlist -> player playlist", 0, 2, &ListEditing::onPlayer, false},
        {"automatic, library -> local playlist", 0, 1, &ListEditing::mix, true},
        {"recently played -> rating", 1, 4, &ListEditing::rating3, true},
        {"ratings view -> rating", 1, 6, &ListEditing::rating3, false},
        {"player songs -> local playlist", 1, 8, &ListEditing::mix, false},
        {"player songs -> player playlist", 1, 8, &ListEditing::onPlayer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.m_option.m_nSyncMode = c.syncMode;
        // Shown from the library node, so that the caret moves only to a valid target.
        window->Show(library, c.view, {{1, items[0]}, {2, items[1]}});
        drag({0}, window->TreePointInList(this->*c.node));
        EXPECT_EQ(app.m_nCursorKind, c.valid ? 5 : 7);
        EXPECT_EQ(window->Caret() == this->*c.node, c.valid);
        drop(window->ListPoint(0));  // released on the list: nothing to drop there
        EXPECT_EQ(window->Caret(), library) << "the caret returns to the shown node";
    }
}

TEST_F(ListEditing, RowsOfADevicePlaylistCannotBeReorderedInAutomaticMode) {
    app.m_option.m_nSyncMode = 0;
    // The entry values can be 0 because no order is saved in this test.
    window->Show(onPlayer, 9, {{1, 0}, {2, 0}, {3, 0}});
    drag({0}, window->ListPoint(3));
    EXPECT_EQ(app.m_nCursorKind, 7);
    EXPECT_EQ(window->DropMarkRow(), -1);
    drop(window->ListPoint(3));
    EXPECT_EQ(window->RowSongIDs(), (std::vector<int>{1, 2, 3}));
}

// The same drag is made twice. While a transfer runs it ends in message 548 with no file sent;
// afterwards it sends both songs. Either way the caret, which moved to the target during the drag,
// returns to the shown playlist.
TEST_F(ListEditing, DropOnPlayerNodesSendsOrWaitsForTheTransfer) {
    client.m_bTransferring = 1;
    drag({0, 2}, window->TreePointInList(onPlayer));
    drop(window->TreePointInList(onPlayer));
    EXPECT_EQ(messages(), std::vector<std::string>{"busy"});
    EXPECT_TRUE(calls("transferAddFile").empty());
    EXPECT_EQ(window->Caret(), mix);

    client.m_bTransferring = 0;
    drag({0, 2}, window->TreePointInList(onPlayer));
    drop(window->TreePointInList(onPlayer));
    EXPECT_EQ(calls("transferAddFile").size(), 2u);
    // Transfer items are looked up by song ID. Song 1 from row 0 must carry playlist 30, the ID in
    // the target node's record.
    ASSERT_NE(client.Songs().GetTransferItem(1), nullptr);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_arPlaylistIDs, std::vector<std::uint32_t>{30});
    EXPECT_EQ(window->Caret(), mix);
}

TEST_F(ListEditing, DropOnThePlayerAppendsCopiesInRowOrder) {
    // A point here, which hides the fixture's tree node of the same name.
    const QPoint onPlayer = window->ListCtrl()->mapFromGlobal(player.mapToGlobal(QPoint(50, 50)));
    // Row 3 is named first and starts the drag, yet the songs arrive in row order: song 2 from row
    // 1, then song 4 from row 3.
    drag({3, 1}, onPlayer);
    EXPECT_EQ(app.m_nCursorKind, 6);
    drop(onPlayer);
    EXPECT_EQ(playerTitles(), (std::vector<std::u16string>{pathOf(2), pathOf(4)}));
    // The copies are the player's own.
    EXPECT_NE(playlistCtrl->Rows().SongOfRow(0), client.Songs().GetSongItemByID(2));

    window->Show(mix, 10, {{5, 0}});
    drag({0}, onPlayer);
    drop(onPlayer);
    EXPECT_EQ(playlistCtrl->Rows().GetItemCount(), 2) << "not from the transfer view";
}

TEST_F(ListEditing, PlayingRows) {
    // A missing file is marked and not played.
    fs::remove(dir.path("music/s2.mp3"));
    // Row 1 holds song 2, whose file was just removed. The song's exists flag drops to 0, and
    // neither the player's list nor the engine is touched.
    window->PlayListItem(1);
    EXPECT_EQ(client.Songs().GetSongItemByID(2)->m_bFileExists, 0u);
    EXPECT_TRUE(engine->played.empty());
    EXPECT_EQ(playlistCtrl->Rows().GetItemCount(), 0);
    // A present one is appended and played at its new row.
    window->PlayListItem(2);
    EXPECT_EQ(playerTitles(), std::vector<std::u16string>{pathOf(3)});
    // Row 2 of the library list became row 0 of the empty player list, and that new row is what
    // the engine receives.
    EXPECT_EQ(engine->played, std::vector<int>{0});
    // A row of -1 is ignored, so the count of played rows stays at 1.
    window->PlayListItem(-1);
    EXPECT_EQ(engine->played.size(), 1u);

    // A CD track while any drive rips: nothing.
    engine->ripDrive = 0;
    // Source type 3 makes song 4 count as a CD track. Its row is refused silently, unlike the rows
    // of the CD node below.
    client.Songs().GetSongItemByID(4)->m_nSourceType = 3;
    window->PlayListItem(3);
    EXPECT_EQ(engine->played.size(), 1u);
    EXPECT_TRUE(messages().empty());
    // The node of the drive being ripped: message 602.
    HTREEITEM cd = window->Node(12, 0, u"CD", nullptr);
    // The node's ID 0 equals ripDrive, so this view belongs to the very drive that is ripping.
    window->Show(cd, 12, {{1, 0}});
    window->PlayListItem(0);
    EXPECT_EQ(messages(), std::vector<std::string>{"ripping"});
    EXPECT_EQ(engine->played.size(), 1u);
}

TEST_F(ListEditing, NewPlaylistsBecomeNodes) {
    struct Case {
        int syncMode, autoMode, image;
    };
    // The node gets image 6 if either the sync mode or the auto mode is 1, and 7 only when both
    // are 0.
    const Case cases[] = {{1, 0, 6}, {0, 1, 6}, {0, 0, 7}};
    // The fake control answers new ids only: the library's rows are made here.
    g_desk.onAddPlaylist = [this](const std::u16string& name, const std::u16string&) {
        if (name.rfind(u"New", 0) == 0)
            sql("INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum, "
                "PlaylistOrder) VALUES (" +
                std::to_string(g_desk.nextPlaylistID) + ", '" + shelltest::n(name) + "', 1, 99);");
    };
    int n = 0;
    for (const Case& c : cases) {
        app.m_option.m_nSyncMode = c.syncMode;
        app.m_option.m_nAutoMode = c.autoMode;
        const std::u16string name = u"New" + talmo::toUtf16(std::to_string(n++));
        int id = -1;
        ASSERT_TRUE(window->CreatePlaylist(name, &id, 1, FALSE));
        EXPECT_GT(id, 0);
        QStandardItem* node = library->child(library->rowCount() - 1);
        EXPECT_EQ(node->text().toStdU16String(), name);
        EXPECT_EQ(node->data(TREE_ROLE_IMAGE).toInt(), c.image);
        const CNodeRecord* record =
            client.Songs().GetNodeRecord(node->data(TREE_ROLE_NODE).toInt());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->m_nType, 2);
        EXPECT_EQ(record->m_nID, id);
    }
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
    // The tree's order is the library's.
    EXPECT_EQ(sql("SELECT PlaylistName FROM Playlists WHERE PlaylistSourceTypeEnum = 1 "
                  "ORDER BY PlaylistOrder;"),
              "Mix\nNew0\nNew1\nNew2\n");

    int id = -1;
    // Type 4 asks for a player playlist: its node goes under the player's playlists with node type
    // 9, where type 1 gave a library node of type 2.
    ASSERT_TRUE(window->CreatePlaylist(u"Car", &id, 4, FALSE));
    QStandardItem* node = devicePlaylists->child(devicePlaylists->rowCount() - 1);
    EXPECT_EQ(node->text(), "Car");
    EXPECT_EQ(client.Songs().GetNodeRecord(node->data(TREE_ROLE_NODE).toInt())->m_nType, 9);
    EXPECT_EQ(calls("addPlaylist").back(), "addPlaylist Car 4 Car.plp 2   1");

    // Refusals leave the tree alone.
    const int before = library->rowCount();
    // A name with a slash and a name already taken both fail with a message. With TRUE as the last
    // argument the taken name succeeds and returns the existing ID 20, and an empty name succeeds
    // with ID 0. None of the four adds a node.
    EXPECT_FALSE(window->CreatePlaylist(u"a/b", &id, 1, FALSE));
    EXPECT_FALSE(window->CreatePlaylist(u"Mix", &id, 1, FALSE));
    EXPECT_TRUE(window->CreatePlaylist(u"Mix", &id, 1, TRUE));
    EXPECT_EQ(id, 20);
    EXPECT_TRUE(window->CreatePlaylist(u"", &id, 1, FALSE));
    EXPECT_EQ(id, 0);
    EXPECT_EQ(library->rowCount(), before);
    EXPECT_EQ(messages(), (std::vector<std::string>{"bad name", "name taken"}));
}

TEST_F(ListEditing, SendingFromTheWindow) {
    // The shown playlist as a whole: a player playlist of its name, shown as a node.
    window->OnSendPlaylistToDevice();
    EXPECT_EQ(calls("addPlaylist"), std::vector<std::string>{"addPlaylist Mix 4 Mix.plp 2   1"});
    QStandardItem* node = devicePlaylists->child(devicePlaylists->rowCount() - 1);
    EXPECT_EQ(node->text(), "Mix");
    // The node's record must carry the ID that the fake control answered for the new playlist,
    // here 500.
    EXPECT_EQ(client.Songs().GetNodeRecord(node->data(TREE_ROLE_NODE).toInt())->m_nID, 500);
    EXPECT_EQ(calls("transferAddFile").size(), 4u);

    // The selection, into the chosen player playlist.
    client.m_bTransferring = 0;
    for (int id = 1; id <= 4; ++id)
        client.Songs().GetTransferItem(static_cast<std::uint32_t>(id))->m_nState = 2;
    g_desk.calls.clear();
    // Takes the place of the dialog: it fills in the choice of player playlist 30 and returns IDOK
    // as if the user had confirmed.
    window->runDevicePlaylistDlg = [](CDevicePlaylistDlg& dialog) {
        dialog.m_nIntoPlaylist = 1;
        dialog.m_nPlaylistID = 30;
        return static_cast<INT_PTR>(IDOK);
    };
    // Row 3 is song 4, so one file is sent and transfer item 4 carries the playlist.
    window->Select({3});
    window->OnSendSelectionToDevice();
    EXPECT_EQ(calls("transferAddFile").size(), 1u);
    EXPECT_EQ(client.Songs().GetTransferItem(4)->m_arPlaylistIDs, std::vector<std::uint32_t>{30});

    // While a transfer runs: 548 and nothing else.
    client.m_bTransferring = 1;
    g_desk.calls.clear();
    window->OnSendSelectionToDevice();
    window->OnSendPlaylistToDevice();
    EXPECT_EQ(messages(), (std::vector<std::string>{"busy", "busy"}));
    EXPECT_TRUE(calls("transferAddFile").empty());
}

}  // namespace

namespace {

// The tree reports drags in its own coordinates, so the player's point is mapped to the tree here.
// No list row is selected; the node stands for all four songs of its view.
TEST_F(ListEditing, DraggingANodeToThePlayerAppendsEveryRow) {
    const QPoint onPlayer = window->TreeCtrl()->mapFromGlobal(player.mapToGlobal(QPoint(50, 50)));
    const QPoint inTree = window->TreeCtrl()->visualRect(mix->index()).center();
    window->OnTreeBeginDrag(mix->index());
    window->OnTreeDragMove(inTree.x(), inTree.y());
    window->OnTreeDragMove(onPlayer.x(), onPlayer.y());
    EXPECT_EQ(app.m_nCursorKind, 5);
    window->OnTreeDragMove(-500, -500);
    EXPECT_EQ(app.m_nCursorKind, 7);
    // The last move was outside every target and showed cursor 7, but the release point decides,
    // so the drop still reaches the player.
    window->OnTreeDragEnd(onPlayer.x(), onPlayer.y());
    EXPECT_EQ(app.m_nCursorKind, 0);
    EXPECT_EQ(playerTitles(),
              (std::vector<std::u16string>{pathOf(1), pathOf(2), pathOf(3), pathOf(4)}));

    // From the transfer view and the player's node nothing is dragged.
    for (int view : {7, 10}) {
        window->Show(mix, view, {{5, 0}});
        window->OnTreeBeginDrag(mix->index());
        window->OnTreeDragEnd(onPlayer.x(), onPlayer.y());
        EXPECT_EQ(playlistCtrl->Rows().GetItemCount(), 4) << view;
    }
}

}  // namespace
