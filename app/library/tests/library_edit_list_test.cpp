// Row moves and drop marks on the library's skinned list (offscreen, fixture skin).
#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>

#include "controls_support.h"
#include "media_library_edit_list.h"
#include "media_library_edit_mark.h"
#include "skin_list.h"
#include "song_model.h"

using namespace libraryedit;

namespace {

// The least an owner can answer: view 2, no drive and no song model. Its callbacks do nothing, so
// what the tests see comes from the list alone.
class Owner : public ISkinListOwner {
  public:
    int GetViewNumber() override { return 2; }
    int GetViewDrive() override { return -1; }
    CSongManager* GetSongModel() override { return nullptr; }
    void OnListBeginDrag(int) override {}
    void OnListDragMove(int, int) override {}
    void OnListDragEnd(int, int) override {}
    void PlayListItem(int) override {}
    void ToggleCDTrackCheck(int, int) override {}
    int CheckAllCDTracks(int) override { return 1; }
    void InsertSongRow(CSongItem*, int, std::int32_t) override {}
    void RebuildSongRowMap() override {}
    void ShowColumnMenu(int, int, int) override {}
    void OnListCommand(int) override {}
    void OnListDropFiles(const QStringList&) override {}
};

// Gives each test a shown list of eight rows and four columns, each column 100 wide.
class ListRows : public ::testing::Test {
  protected:
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        window.resize(600, 300);
        list = new CSkinListCtrl(app, owner, &window);
        list->setGeometry(0, 0, 500, 260);
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(list->InsertColumn(c, QString::number(c), HDF_LEFT, 100), c);
        // The row's key and its third text carry the same number (102 with "row2"), so a test can
        // tell whether both moved together.
        for (int r = 0; r < 8; ++r)
            list->InsertRow(-1, 100 + r, {QString(), QString(), "row" + QString::number(r)});
        window.show();
        // Lets the show and layout events run, because the tests ask for cell rectangles.
        QApplication::processEvents();
    }
    void select(std::initializer_list<int> rows) {
        // Cleared first, because the Select flag below only adds to the selection.
        list->selectionModel()->clearSelection();
        for (int r : rows)
            list->selectionModel()->select(list->Model().index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<int> keys() {
        std::vector<int> out;
        for (int r = 0; r < list->GetItemCount(); ++r)
            out.push_back(list->GetItemData(r));
        return out;
    }
    // A point in the list's own coordinates, `dy` below the top of row `row`'s cell.
    QPoint inRow(int row, int dy) {
        // visualRect answers in viewport coordinates, which start below the header, so the point
        // is mapped to the list's own.
        const QRect cell = list->visualRect(list->Model().index(row, 1));
        return list->viewport()->mapTo(list, QPoint(cell.center().x(), cell.top() + dy));
    }

    QApplication& qt = ctltest::qtApp();
    CAppState app;
    // Deletes the list as its child; app is declared earlier and so outlives both.
    QWidget window;
    Owner owner;
    CSkinListCtrl* list = nullptr;
};

TEST_F(ListRows, MovedRowsKeepTheirDataAndStaySelected) {
    select({2, 3, 6});
    const RowMove move = MoveSelectedListRows(*list, 1);
    // Keys 102, 103 and 106 land together in front of 101, in their old order, and the other rows
    // close up.
    EXPECT_EQ(keys(), (std::vector<int>{100, 102, 103, 106, 101, 104, 105, 107}));
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(list->Model().Row(r)->texts[2], "row" + QString::number(keys()[r] - 100));
    EXPECT_EQ(move.insertAt, 1);
    // Rows 1 to 6 are the span whose contents changed; rows 0 and 7 keep 100 and 107.
    EXPECT_EQ(move.first, 1);
    EXPECT_EQ(move.last, 6);
    EXPECT_EQ(SelectedRows(*list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list->currentIndex().row(), 1);

    // A drop below the last row moves them to the end.
    select({0, 4});
    // The target counts rows as they stand before the move: 8 is the end, and with two rows taken
    // out from above it the block lands on rows 6 and 7.
    MoveSelectedListRows(*list, list->GetItemCount());
    EXPECT_EQ(keys(), (std::vector<int>{102, 103, 106, 104, 105, 107, 100, 101}));
    EXPECT_EQ(SelectedRows(*list), (std::vector<int>{6, 7}));

    // Nothing selected: nothing moves.
    list->selectionModel()->clearSelection();
    // An insertAt of -1 reports that there was nothing to move.
    EXPECT_EQ(MoveSelectedListRows(*list, 0).insertAt, -1);
    EXPECT_EQ(keys(), (std::vector<int>{102, 103, 106, 104, 105, 107, 100, 101}));
}

TEST_F(ListRows, MarkRowsUnderPoints) {
    EXPECT_EQ(DropMarkRowAt(*list, inRow(0, 1)), 0);
    EXPECT_EQ(DropMarkRowAt(*list, inRow(5, 3)), 5);
    EXPECT_EQ(DropMarkRowAt(*list, inRow(7, 40)), 8);    // below the last row
    EXPECT_EQ(DropMarkRowAt(*list, QPoint(50, 2)), -1);  // the header
    int y = 0, width = 0;
    ASSERT_TRUE(DropMarkPlace(*list, 3, y, width));
    const QRect row3 = list->visualRect(list->Model().index(3, 0));
    EXPECT_EQ(y, row3.top());
    // Four columns of 100: the mark is as wide as the columns, not as the 500 wide list.
    EXPECT_EQ(width, 400);
    ASSERT_TRUE(DropMarkPlace(*list, 8, y, width));
    // Row 8 stands for the edge below the last row. QRect::bottom() is the last pixel inside,
    // hence the 1 added.
    EXPECT_EQ(y, list->visualRect(list->Model().index(7, 0)).bottom() + 1);
    EXPECT_FALSE(DropMarkPlace(*list, 9, y, width));
    EXPECT_FALSE(DropMarkPlace(*list, -1, y, width));
}

TEST_F(ListRows, MarkInvertsTheBoundaryAboveTheRowAndBelowTheLast) {
    auto* overlay = new CDropMarkOverlay(list->viewport());
    // Taken before the overlay is shown, as the picture to compare with.
    const QImage plain = ctltest::Grab(*list);
    // Grabs use the list's coordinates and mark places the viewport's; this offset joins the two.
    const QPoint origin = list->viewport()->mapTo(list, QPoint(0, 0));
    // Covers an edge between two rows and the one below the last row.
    for (int row : {4, 8}) {
        int y = 0, width = 0;
        ASSERT_TRUE(DropMarkPlace(*list, row, y, width));
        overlay->ShowAt(y, width);
        QApplication::processEvents();
        const QImage marked = ctltest::Grab(*list);
        // On the line: every other pixel inverted; one row above and below the line: untouched.
        for (int x = 10; x < width - 10; ++x) {
            const QPoint on = origin + QPoint(x, y - 1 + (x & 1));
            const QRgb before = plain.pixel(on), after = marked.pixel(on);
            if (DropMarkPixel(x, on.y() - origin.y())) {
                // An inverted green of 200 becomes 55.
                ASSERT_EQ(qGreen(after), 255 - qGreen(before)) << row << " " << x;
            } else {
                ASSERT_EQ(after, before) << row << " " << x;
            }
            ASSERT_EQ(marked.pixel(origin + QPoint(x, y - 2)),
                      plain.pixel(origin + QPoint(x, y - 2)));
            ASSERT_EQ(marked.pixel(origin + QPoint(x, y + 1)),
                      plain.pixel(origin + QPoint(x, y + 1)));
        }
    }
    overlay->Clear();
    QApplication::processEvents();
    // Clearing must leave no trace: the whole picture equals the first one.
    EXPECT_EQ(ctltest::Grab(*list), plain);
}

}  // namespace
