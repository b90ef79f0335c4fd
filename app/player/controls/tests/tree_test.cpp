/*
 * Drives the skinned tree control with mouse events and a hand-moved clock, then checks its state,
 * the calls its owner received and the pixels it painted. The fixture builds the same small tree
 * for each test, registers a record for every node with the fake owner, shows the window and then
 * wipes the selection and the call log. Tests therefore start with nothing selected and an empty
 * log, and expected colours are read from the same fixture skin the control draws with.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "controls_support.h"
#include "skin_tree.h"
#include "song_model.h"

using namespace ctltest;

namespace {

// Turns each notification into a short string, so a test can compare a whole sequence at once.
// Select and begin entries carry the node's displayed text, as in "select Disc".
class FakeTreeOwner : public ISkinTreeOwner {
  public:
    CSongManager* GetSongModel() override { return &songs; }
    bool IsRowDragging() override { return rowDragging; }
    void OnTreeSelChanged(const QModelIndex& item) override {
        calls.push_back("select " + item.data().toString().toStdString());
    }
    void OnTreeBeginDrag(const QModelIndex& item) override {
        calls.push_back("begin " + item.data().toString().toStdString());
    }
    void OnTreeDragMove(int, int) override {
        // Moves in a row fold into one entry, so the log does not depend on how many mouse events
        // a drag takes.
        if (calls.empty() || calls.back() != "move") calls.push_back("move");
    }
    void OnTreeDragEnd(int, int) override { calls.push_back("end"); }
    void OnTreeDropFiles(const QStringList&) override { calls.push_back("drop"); }

    CSongManager songs;
    bool rowDragging = false;
    std::vector<std::string> calls;
};

class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LoadFixtureSkin(app);
        window.resize(300, 400);
        tree = new CSkinTreeCtrl(app, owner, &window);
        tree->setGeometry(0, 0, 220, 360);
        auto clock = std::make_unique<FakeTimers>();
        // The raw pointer has to be taken before the move in the next step, which leaves clock
        // empty. The tests advance time through it.
        timers = clock.get();
        tree->SetTimers(std::move(clock));
        library = node("Library", 1);
        // A parent must be inserted before its children, because the index returned for it is what
        // places them.
        node("Mine", 2, 0, library);
        player = node("Player", 7);
        playlists = node("Lists", 8, 0, player);
        node("Road", 9, 0, playlists);
        transfers = node("Transfers", 10);
        cd = node("Disc", 12);
        rating = node("Three", 6, 3);
        ASSERT_EQ(tree->CreateScrollBars(), 1);
        window.show();
        QApplication::processEvents();
        // Nothing selected to start with (showing may have made the first node current).
        tree->selectionModel()->clearSelection();
        // Drops the entries that showing the window and clearing the selection may have logged.
        owner.calls.clear();
    }
    // Registers a record first and hands its key to the tree item, which is how an item is tied to
    // its node type and id. The song manager owns the record after the move.
    QModelIndex node(const char* name, int type, int id = 0, const QModelIndex& parent = {}) {
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = type;
        record->m_nID = id;
        record->m_strName = QString(name).toStdU16String();
        const int key = owner.songs.AddNodeRecord(std::move(record));
        return tree->InsertItem(name, 2, 3, key, parent);
    }
    // The item's own rectangle starts after its indentation. This one spans the full viewport
    // width, so colour counts also cover the left margin and the right end.
    QRect row(const QModelIndex& index) {
        const QRect r = tree->visualRect(index);
        return QRect(0, r.y(), tree->viewport()->width(), r.height());
    }
    void click(const QModelIndex& index, int x, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(tree->viewport(), button, {}, QPoint(x, row(index).center().y()));
    }
    QRgb bar(const RECT& r) { return PieceColour(app.m_bmpMediaLibrary, r); }

    // Members are built in the order they are declared, so this line has to stay above window: a
    // QWidget cannot be created before the application object.
    QApplication& qt = qtApp();  // before any widget
    CAppState app;
    QWidget window;
    FakeTreeOwner owner;
    CSkinTreeCtrl* tree = nullptr;
    FakeTimers* timers = nullptr;
    // Plain model indexes, good only while rows are neither moved nor removed. The tests expand
    // and select nodes but leave the rows alone.
    QModelIndex library, player, playlists, transfers, cd, rating;
};

TEST_F(TreeTest, ClickTogglesOnlyInTheLast25Pixels) {
    const int width = tree->viewport()->width();
    click(library, 60);
    EXPECT_EQ(tree->currentIndex(), library);
    EXPECT_FALSE(tree->isExpanded(library));
    click(library, width - 24);
    EXPECT_TRUE(tree->isExpanded(library));
    EXPECT_EQ(tree->currentIndex(), library);
    click(player, width - 5);
    EXPECT_TRUE(tree->isExpanded(player));
    EXPECT_EQ(tree->currentIndex(), player);
    // Collapses the node again from the very last pixel, so the click 26 pixels from the end
    // starts on a closed node and would visibly open it if it toggled.
    click(library, width - 1);
    EXPECT_FALSE(tree->isExpanded(library));
    click(library, width - 26);
    EXPECT_FALSE(tree->isExpanded(library)) << "26 pixels from the end only selects";
    click(cd, width - 5);  // no children: nothing to toggle
    EXPECT_EQ(tree->currentIndex(), cd);
    click(transfers, 60, Qt::RightButton);
    EXPECT_EQ(tree->currentIndex(), transfers) << "a right click selects first";
    EXPECT_EQ(owner.calls.back(), "select Transfers");
}

TEST_F(TreeTest, RowsAreAsTallAsTheSkinsTreeElement) {
    // Goes down from 31 to 12 and up again to 24, so a row height that only grew, or was kept from
    // the first layout, would fail.
    for (int height : {31, 12, 24}) {
        SCOPED_TRACE(height);
        app.m_skinElements.TREE_ELEMENT.height = height;
        tree->doItemsLayout();
        QApplication::processEvents();
        for (const QModelIndex& index : {library, player, transfers})
            EXPECT_EQ(tree->visualRect(index).height(), height);
        EXPECT_EQ(tree->GetRowHeight(), height);
    }
}

TEST_F(TreeTest, SelectionIsIgnoredWhileRowsAreDragged) {
    owner.rowDragging = true;
    click(cd, 60);
    EXPECT_TRUE(owner.calls.empty());
    owner.rowDragging = false;
    // Uses another node than before, as cd may already be the current one and a second click on it
    // would then report nothing.
    click(transfers, 60);
    EXPECT_EQ(owner.calls, std::vector<std::string>{"select Transfers"});
}

TEST_F(TreeTest, RowBarsAndTextColoursByNodeType) {
    const auto& te = app.m_skinElements.TREE_ELEMENT;
    const auto& ml = app.m_skinMediaLibrary.ML_SKIN_RECT;
    // The playlists row lies under the player and has no place on screen until its parent is open.
    tree->expandAll();
    struct Case {
        const char* name;
        QModelIndex item;
        RECT bar;
        COLORREF text;
    } cases[] = {
        {"local library", library, ml.localtreebar, te.tree_local_color},
        {"player", player, ml.devicetreebar, te.tree_device_color},
        {"player playlists", playlists, ml.devicetreebar, te.tree_device_color},
        {"transfers", transfers, ml.localtreebar, te.tree_local_color},
        {"audio CD", cd, ml.cdtreebar, te.tree_cd_color},
    };
    for (const auto& c : cases) {
        tree->setCurrentIndex(c.item);
        const QImage shot = Grab(*tree->viewport());
        const QRect r = row(c.item);
        // Samples the top line of the row at half width, where the bar shows rather than the text.
        // Setting the alpha bits makes the comparison depend on red, green and blue only.
        EXPECT_EQ(shot.pixel(r.width() / 2, r.y()) | 0xFF000000, bar(c.bar)) << c.name;
        EXPECT_GT(CountColour(shot, r, Rgb(c.text)), 0) << c.name;
        EXPECT_EQ(CountColour(shot, r, Rgb(te.text_color)), 0) << c.name;
    }
    // Unselected: the player's lists and the transfer queue are disabled in automatic sync.
    tree->setCurrentIndex(cd);
    // cd stays selected, so the rows checked here are painted unselected. Mode 0 expects the
    // disabled colour and mode 1 the normal one, and each pass also requires the other colour to
    // be absent.
    for (int mode : {0, 1}) {
        app.m_option.m_nSyncMode = mode;
        const QImage shot = Grab(*tree->viewport());
        for (const QModelIndex& item :
             {playlists, tree->model()->index(0, 0, playlists), transfers}) {
            const QRect r = row(item);
            EXPECT_EQ(shot.pixel(r.width() / 2, r.y()) | 0xFF000000, Rgb(te.bk_color));
            EXPECT_GT(CountColour(shot, r, Rgb(mode == 0 ? te.text_dis_color : te.text_color)), 0)
                << item.data().toString().toStdString() << " mode " << mode;
            EXPECT_EQ(CountColour(shot, r, Rgb(mode == 0 ? te.text_color : te.text_dis_color)), 0);
        }
        const QRect r = row(player);
        EXPECT_GT(CountColour(shot, r, Rgb(te.text_color)), 0) << "the player itself stays normal";
    }
}

TEST_F(TreeTest, RatingNodeImageAndExpandMarks) {
    const auto& te = app.m_skinElements.TREE_ELEMENT;
    QImage shot = Grab(*tree->viewport());
    const QRect r = row(rating);
    // The node was made with id 3, which selects image 3 of the strip. Images are 40 wide and
    // start at x = 3, so x = 33 falls inside.
    EXPECT_EQ(shot.pixel(3 + 30, r.center().y()) | 0xFF000000, StripColour("rating.bmp", 40, 3));
    EXPECT_EQ(CountColour(shot, r, Rgb(te.text_color)), 0) << "no text";
    EXPECT_EQ(shot.pixel(3 + 8, row(library).center().y()) | 0xFF000000,
              StripColour("main_imagelist.bmp", 16, 2));
    // The 16-pixel mark starts 20 pixels before the right edge and the extra 8 reaches its middle:
    // x = 208 in a viewport 220 wide.
    const int mark = tree->viewport()->width() - 20 + 8;
    EXPECT_EQ(shot.pixel(mark, row(library).y() + row(library).height() / 2) | 0xFF000000,
              StripColour("main_imagelist.bmp", 16, 17));
    EXPECT_EQ(CountColour(shot, row(cd), StripColour("main_imagelist.bmp", 16, 17)), 0)
        << "no children";
    tree->expand(library);
    shot = Grab(*tree->viewport());
    EXPECT_EQ(shot.pixel(mark, row(library).y() + row(library).height() / 2) | 0xFF000000,
              StripColour("main_imagelist.bmp", 16, 18));
    // The child is indented by one level.
    const QModelIndex child = tree->model()->index(0, 0, library);
    // The icon starts at 3 plus one indentation step, and 8 more is its middle. With an
    // indentation of 20 the probe is at x = 31.
    EXPECT_EQ(shot.pixel(3 + tree->indentation() + 8, row(child).center().y()) | 0xFF000000,
              StripColour("main_imagelist.bmp", 16, 2));
}

TEST_F(TreeTest, TimedRepaintOncePerSecond) {
    struct Counter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            // Returning false lets the paint go on to the viewport, so counting does not change
            // what is drawn.
            return false;
        }
    } counter;
    // Flushes paints still pending from the setup, which would otherwise be counted.
    QApplication::processEvents();
    tree->viewport()->installEventFilter(&counter);
    timers->Advance(999);
    EXPECT_EQ(counter.paints, 0);
    timers->Advance(1);
    EXPECT_EQ(counter.paints, 1);
    // Three periods pass in one call and must give three paints, so ticks may not merge into a
    // single repaint.
    timers->Advance(3000);
    EXPECT_EQ(counter.paints, 4);
    tree->EnableTimedRepaint(0);
    timers->Advance(3000);
    EXPECT_EQ(counter.paints, 4);
    tree->EnableTimedRepaint(1);
    timers->Advance(1000);
    EXPECT_EQ(counter.paints, 5);
    tree->hide();
    EXPECT_FALSE(timers->IsRunning(TREE_REPAINT_TIMER));
    tree->show();
    EXPECT_TRUE(timers->IsRunning(TREE_REPAINT_TIMER));
}

TEST_F(TreeTest, NodeDragReportsBeginMoveAndEnd) {
    const QPoint start(60, row(cd).center().y());
    QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, start);
    // The press itself selects cd and logs that. Clearing here leaves only the drag's own calls.
    owner.calls.clear();
    for (int dy : {5, 20, 40}) {
        const QPointF at(start.x(), start.y() + dy);
        // Built by hand so that the event says the left button is held, which marks the move as
        // part of a drag.
        QMouseEvent move(QEvent::MouseMove, at, tree->viewport()->mapToGlobal(at), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(tree->viewport(), &move);
    }
    EXPECT_TRUE(tree->IsNodeDragging());
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, start + QPoint(0, 40));
    EXPECT_FALSE(tree->IsNodeDragging());
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"begin Disc", "move", "end"}));
}

}  // namespace
