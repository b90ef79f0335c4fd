/*
 * Drives the skinned column header with simulated mouse clicks and checks its sort state, signals,
 * drawn pixels and tip rectangles. The fixture loads the skin and gives the header five columns of
 * equal width, so a test picks a column by x alone. Menu and check-all requests are looked for
 * after the event loop has run, because the header posts them. The tip geometry is also checked
 * without a widget, from a table of rectangles.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include "controls_support.h"
#include "skin_header.h"

using namespace ctltest;

namespace {

// Column c covers x from 60 * c to 60 * c + 59, so x 150 is in column 2 and x 210 in column 3. The
// tests' coordinates depend on these widths.
class HeaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LoadFixtureSkin(app);
        model.setColumnCount(5);
        for (int c = 0; c < 5; ++c)
            model.setHeaderData(c, Qt::Horizontal, QStringLiteral("Col%1").arg(c));
        header = new CSkinHeaderCtrl(app, &window);
        header->setModel(&model);
        for (int c = 0; c < 5; ++c)
            header->resizeSection(c, 60);
        header->setGeometry(0, 0, 300, 20);
        window.resize(300, 100);
        window.show();
        header->ResetColumns();
    }
    void click(int x) {
        QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(x, 10));
        QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(x, 10));
    }

    QApplication& qt = qtApp();  // before any widget
    CAppState app;
    QWidget window;
    QStandardItemModel model;
    CSkinHeaderCtrl* header = nullptr;
};

// The first click takes a column from 0 to 1 (ascending), and later ones alternate between 2
// (descending) and 1 without returning to 0.
TEST_F(HeaderTest, SortStateCyclesAndNoSortColumnsStayUnsorted) {
    header->AddNoSortColumn(0);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        click(150);  // column 2
        seen.push_back(header->GetSortState(2));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(header->GetFocusColumn(), 2);
    // Column 0 was excluded from sorting, so this click changes neither its state nor the focused
    // column.
    click(30);
    EXPECT_EQ(header->GetSortState(0), 0);
    EXPECT_EQ(header->GetFocusColumn(), 2);
    click(210);  // another column starts ascending
    EXPECT_EQ(header->GetSortState(3), 1);
    EXPECT_EQ(header->GetFocusColumn(), 3);
    // A column number outside the header gives -1, which keeps it apart from 0 for unsorted.
    EXPECT_EQ(header->GetSortState(9), -1);
    EXPECT_EQ(header->GetSortState(-1), -1);
}

TEST_F(HeaderTest, ReleaseSendsHeaderChanged) {
    QSignalSpy changed(header, &CSkinHeaderCtrl::headerChanged);
    click(150);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(HeaderTest, DropDownArrowPostsTheMenuRequest) {
    header->AddDropDownColumn(3);
    QSignalSpy menu(header, &CSkinHeaderCtrl::menuClicked);
    click(240 - 2 - 5);  // the arrow: from 240 - 10 to 240 - 2
    EXPECT_EQ(menu.count(), 0) << "posted, not sent";
    QApplication::processEvents();
    ASSERT_EQ(menu.count(), 1);
    EXPECT_EQ(menu.at(0).at(0).toInt(), 3);
    // A click on the arrow asks for the menu instead of sorting the column.
    EXPECT_EQ(header->GetSortState(3), 0);
    click(240 - 1);  // the right edge piece is not the arrow
    QApplication::processEvents();
    EXPECT_EQ(menu.count(), 1);
}

TEST_F(HeaderTest, CheckAllRequestOnlyWithCheckBoxesOnAnUnsortedColumnZero) {
    QSignalSpy check(header, &CSkinHeaderCtrl::checkClicked);
    header->AddNoSortColumn(0);
    click(30);
    // Posted requests are delivered here, so an unwanted one would show in the count.
    QApplication::processEvents();
    EXPECT_EQ(check.count(), 0) << "no check boxes";
    header->SetParentCheckBoxes(true);
    click(30);
    QApplication::processEvents();
    EXPECT_EQ(check.count(), 1);
    header->AddNoSortColumn(1);
    click(90);
    QApplication::processEvents();
    EXPECT_EQ(check.count(), 1) << "only column 0";
}

TEST_F(HeaderTest, PaintsTilesMarksAndTheCheckImage) {
    const auto& r = app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = app.m_bmpScrollbar;
    header->AddDropDownColumn(4);
    header->SetParentCheckBoxes(true);
    click(150);  // column 2 focused, ascending
    QImage shot = Grab(*header);
    // The alpha byte is forced to opaque so that only the colour is compared. x 0 and 59 are the
    // ends of unfocused column 0, x 120 and 179 those of focused column 2.
    EXPECT_EQ(shot.pixel(0, 2) | 0xFF000000, PieceColour(pic, r.header_left));
    EXPECT_EQ(shot.pixel(59, 2) | 0xFF000000, PieceColour(pic, r.header_right));
    EXPECT_EQ(shot.pixel(120, 2) | 0xFF000000, PieceColour(pic, r.header_focus_left));
    EXPECT_EQ(shot.pixel(179, 2) | 0xFF000000, PieceColour(pic, r.header_focus_right));
    EXPECT_EQ(shot.pixel(180 - 2 - 4, 2) | 0xFF000000, PieceColour(pic, r.header_up_arrow));
    EXPECT_EQ(shot.pixel(300 - 2 - 5, 2) | 0xFF000000, PieceColour(pic, r.header_drop_arrow));
    EXPECT_EQ(shot.pixel(2 + 8, 8) | 0xFF000000, StripColour("main_imagelist.bmp", 16, 19));
    click(150);
    header->SetCheckAll(1);
    shot = Grab(*header);
    EXPECT_EQ(shot.pixel(180 - 2 - 4, 2) | 0xFF000000, PieceColour(pic, r.header_down_arrow));
    EXPECT_EQ(shot.pixel(2 + 8, 8) | 0xFF000000, StripColour("main_imagelist.bmp", 16, 20));
    // Column 1 has no focus, arrow or check image, so its text is the plain header text.
    EXPECT_GT(CountColour(shot, QRect(60, 0, 60, 20),
                          Rgb(app.m_skinElements.HEADER_ELEMENT.library_color)),
              0)
        << "column text in library_color";
}

struct TipCase {
    const char* name;
    QRect item;
    int textWidth, format, clientWidth;
    QRect expected;
};

// Text fits when its width plus 12 is at most the item's width: 40 + 12 = 52 fits a 52-pixel item,
// 41 does not and gives 8 off each side, 52 - 16 = 36. An empty expected rectangle means no tip.
TEST(ColumnTips, RectanglesFollowTheCases) {
    const TipCase cases[] = {
        {"fits and is visible: none", {0, 0, 100, 20}, 40, HDF_LEFT, 300, {}},
        {"fits but runs past the client: left 8 off",
         {250, 0, 100, 20},
         40,
         HDF_LEFT,
         280,
         {258, 0, 92, 20}},
        {"starts left of 0, ends past the client: right 8 off",
         {-50, 0, 400, 20},
         300,
         HDF_LEFT,
         200,
         {-50, 0, 392, 20}},
        {"right-aligned ending past the client",
         {250, 0, 100, 20},
         40,
         HDF_RIGHT,
         300,
         {258, 0, 92, 20}},
        {"centred visible", {0, 0, 100, 20}, 40, HDF_CENTER, 300, {}},
        {"cut: 8 off each side", {0, 0, 100, 20}, 95, HDF_LEFT, 300, {8, 0, 84, 20}},
        {"cut in a narrow column: none", {0, 0, 24, 20}, 30, HDF_LEFT, 300, {}},
        {"fits exactly (width - 12)", {0, 0, 52, 20}, 40, HDF_LEFT, 300, {}},
        {"one pixel too wide", {0, 0, 52, 20}, 41, HDF_LEFT, 300, {8, 0, 36, 20}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ColumnTipRect(c.item, c.textWidth, c.format, c.clientWidth), c.expected)
            << c.name;
}

TEST_F(HeaderTest, ColumnTipsFollowTheColumns) {
    model.setHeaderData(1, Qt::Horizontal, QStringLiteral("A very long column name indeed"));
    header->UpdateColumnTips();
    EXPECT_TRUE(header->GetColumnTipRect(0).isNull());
    // The long name is cut in column 1, which covers x 60 to 119, so the tip starts at 60 + 8 and
    // is 60 - 16 wide.
    EXPECT_EQ(header->GetColumnTipRect(1), QRect(68, 0, 44, 20));
    header->resizeSection(1, 300);
    header->UpdateColumnTips();
    EXPECT_TRUE(header->GetColumnTipRect(1).isNull());
}

}  // namespace
