// The list editing rules: row moves, drop targets and their actions, playlist names, the songs a
// send queues; and the drop mark drawn over a widget, judged pixel by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <string>

#include "media_library_edit_mark.h"
#include "media_library_edit_rules.h"
#include "song_item.h"

using namespace libraryedit;

namespace {

// Rows are single characters in these tests, so a whole row order reads and compares as one short
// word.
std::string Letters(const std::vector<char>& rows) {
    return std::string(rows.begin(), rows.end());
}

std::vector<char> Rows(const std::string& letters) {
    // The braces still pick the iterator-range constructor, because a string iterator does not
    // convert to char.
    return {letters.begin(), letters.end()};
}

}  // namespace

// The target is an index in the list as it stood before the move. The insert position is that
// target less the selected rows above it, since taking those out shifts everything below them up.
TEST(RowMoves, TargetShiftsByTheMovedRowsAboveIt) {
    struct Case {
        const char* name;
        std::vector<int> selected;
        int target;
        const char* after;
        // insertAt counts in the list with the moved rows already taken out. first and last bound
        // the affected span: the lower of first selected row and target, and the higher of last
        // selected row and target, kept within the list.
        int insertAt, first, last;
    };
    // Rows 0 and 2 dropped at 5: both lie above the target, so 5 - 2 = 3. Without a and c the list
    // is bdef, and ac goes in at 3, giving bdeacf. With target 6 the span still ends at 5, the
    // last row.
    const Case cases[] = {
        {"one row down", {1}, 4, "acdbef", 3, 1, 4},
        {"one row up", {4}, 1, "aebcdf", 1, 1, 4},
        {"two rows above the target", {0, 2}, 5, "bdeacf", 3, 0, 5},
        {"rows around the target", {1, 4}, 3, "acbedf", 2, 1, 4},
        {"below the last row", {0, 3}, 6, "bcefad", 4, 0, 5},
        {"to the top", {3, 5}, 0, "dfabce", 0, 0, 5},
        {"onto itself", {2, 3}, 3, "abcdef", 2, 2, 3},
        {"all rows", {0, 1, 2, 3, 4, 5}, 6, "abcdef", 0, 0, 5},
        {"a target beyond the rows is the end", {1}, 99, "acdefb", 5, 1, 5},
    };
    for (const Case& c : cases) {
        std::vector<char> rows = Rows("abcdef");
        const RowMove move = MoveRows(rows, c.selected, c.target);
        EXPECT_EQ(Letters(rows), c.after) << c.name;
        EXPECT_EQ(move.insertAt, c.insertAt) << c.name;
        EXPECT_EQ(move.count, static_cast<int>(c.selected.size())) << c.name;
        EXPECT_EQ(move.first, c.first) << c.name;
        EXPECT_EQ(move.last, c.last) << c.name;
    }
}

TEST(RowMoves, NothingSelectedOrNoRowsMovesNothing) {
    std::vector<char> rows = Rows("abc");
    EXPECT_EQ(MoveRows(rows, {}, 1).insertAt, -1);
    // Indexes outside the list are dropped from the selection, and with none left the answer is
    // the same -1 as for an empty selection.
    EXPECT_EQ(MoveRows(rows, {7, -1}, 1).insertAt, -1);
    EXPECT_EQ(Letters(rows), "abc");
    std::vector<char> none;
    EXPECT_EQ(MoveRows(none, {0}, 0).insertAt, -1);
}

TEST(RowMoves, EachRowKeepsItsOwnData) {
    // Rows carry their keys and texts with them; unmoved rows keep theirs.
    struct Row {
        int key;
        std::string text;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i)
        rows.push_back({100 + i, "row" + std::to_string(i)});
    // No selected row lies above target 1, so 102, 103 and 106 land there in their old relative
    // order and 101 slides down behind them.
    MoveRows(rows, {2, 3, 6}, 1);
    const int keys[] = {100, 102, 103, 106, 101, 104, 105, 107};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rows[i].key, keys[i]);
        // The text is derived from the key, so a move that separated the two fields of a row would
        // show here.
        EXPECT_EQ(rows[i].text, "row" + std::to_string(keys[i] - 100));
    }
}

// Mode 1 is manual and 0 automatic. Leaving manual mode takes away node types 8 and 9 in the views
// listed for both modes, while types 2 and 6 answer alike in both.
TEST(DropRules, ValidTargetsBySyncModeAndView) {
    // Node types 2 local playlist, 6 rating, 8 player playlists, 9 player playlist.
    struct Case {
        int syncMode, view;
        bool t2, t6, t8, t9;
    };
    const Case cases[] = {
        {1, 1, true, true, true, true},      {1, 2, true, true, true, true},
        {1, 3, false, true, false, false},   {1, 4, false, true, false, false},
        {1, 6, false, false, false, false},  {1, 8, false, false, false, true},
        {1, 9, false, false, false, true},   {1, 10, false, false, false, false},
        {1, 12, false, false, false, false}, {0, 1, true, true, false, false},
        {0, 2, true, true, false, false},    {0, 4, false, true, false, false},
        {0, 6, false, false, false, false},  {0, 8, false, false, false, false},
        {0, 9, false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string at =
            "mode " + std::to_string(c.syncMode) + " view " + std::to_string(c.view);
        EXPECT_EQ(IsTreeDropTarget(c.syncMode, c.view, 2), c.t2) << at;
        EXPECT_EQ(IsTreeDropTarget(c.syncMode, c.view, 6), c.t6) << at;
        EXPECT_EQ(IsTreeDropTarget(c.syncMode, c.view, 8), c.t8) << at;
        EXPECT_EQ(IsTreeDropTarget(c.syncMode, c.view, 9), c.t9) << at;
        for (int other : {1, 3, 4, 5, 7, 10, 12, 13})
            EXPECT_FALSE(IsTreeDropTarget(c.syncMode, c.view, other)) << at << " type " << other;
    }
}

// The action depends on the view the rows come from as well as on the node: type 9 means adding
// from views 8 and 9, but sending from view 1.
TEST(DropRules, WhatADropDoes) {
    EXPECT_EQ(TreeDropAction(1, 1, 2), TreeDrop::AddToPlaylist);
    EXPECT_EQ(TreeDropAction(0, 2, 2), TreeDrop::AddToPlaylist);
    EXPECT_EQ(TreeDropAction(1, 8, 9), TreeDrop::AddToPlaylist);
    EXPECT_EQ(TreeDropAction(1, 9, 9), TreeDrop::AddToPlaylist);
    EXPECT_EQ(TreeDropAction(1, 1, 9), TreeDrop::SendToPlayer);
    EXPECT_EQ(TreeDropAction(1, 2, 8), TreeDrop::SendToPlayer);
    EXPECT_EQ(TreeDropAction(1, 4, 6), TreeDrop::Rate);
    EXPECT_EQ(TreeDropAction(0, 3, 6), TreeDrop::Rate);
    // The ratings view itself, and device nodes in automatic mode, refuse.
    EXPECT_EQ(TreeDropAction(1, 6, 6), TreeDrop::None);
    EXPECT_EQ(TreeDropAction(0, 1, 8), TreeDrop::None);
    EXPECT_EQ(TreeDropAction(0, 2, 9), TreeDrop::None);
}

// View 2 can be reordered in both modes, view 9 only in manual mode.
TEST(DropRules, ReorderingOnTheList) {
    EXPECT_TRUE(CanReorderRows(1, 2));
    EXPECT_TRUE(CanReorderRows(0, 2));
    EXPECT_TRUE(CanReorderRows(1, 9));
    EXPECT_FALSE(CanReorderRows(0, 9));
    for (int view : {1, 3, 4, 6, 8, 10, 12})
        EXPECT_FALSE(CanReorderRows(1, view)) << view;
}

// Zero means the name is accepted. Otherwise the result is a string number, 147 being the message
// MakePlaylist shows for a refused name.
TEST(PlaylistNames, ForbiddenCharactersAndLength) {
    EXPECT_EQ(CheckPlaylistName(u"Road trip"), 0u);
    EXPECT_EQ(CheckPlaylistName(u".."), 0u);  // one path component: "...plp"
    for (char16_t c : std::u16string(u"\\/:*?'\"<>|"))
        EXPECT_EQ(CheckPlaylistName(std::u16string(u"a") + c + u"b"), 147u) << char(c);
    // The limit is inclusive: exactly kMaxPlaylistName characters pass, one more is refused.
    EXPECT_EQ(CheckPlaylistName(std::u16string(kMaxPlaylistName, u'x')), 0u);
    EXPECT_EQ(CheckPlaylistName(std::u16string(kMaxPlaylistName + 1, u'x')), 147u);
    EXPECT_EQ(PlayerPlaylistFile(u"Mix"), u"Mix.plp");
}

TEST(SendQueue, SecondSongOfAFileNameIsLeftOut) {
    CSongItem a, b, c, d;
    a.m_strFileName = u"song.mp3";
    b.m_strFileName = u"other.mp3";
    c.m_strFileName = u"SONG.mp3";  // another folder, same name on the player
    d.m_strFileName = u"last.wma";
    // Names compare without regard to case and the first song wins, so c falls to a. The null is
    // skipped, the repeated a is dropped, and the order of the rest is kept.
    const std::vector<CSongItem*> queued = UniqueByFileName({&a, nullptr, &b, &c, &d, &a});
    EXPECT_EQ(queued, (std::vector<CSongItem*>{&a, &b, &d}));
}

TEST(DropMarkGeometry, LineAndTicks) {
    // The line is two pixels high, at y 39 and 40, and stops two pixels short of each side, where
    // the ticks stand from y 32 to 47. The three rectangles therefore never overlap.
    const auto rects = DropMarkRects(40, 300);
    EXPECT_EQ(rects[0], QRect(2, 39, 296, 2));
    EXPECT_EQ(rects[1], QRect(0, 32, 2, 16));
    EXPECT_EQ(rects[2], QRect(298, 32, 2, 16));
    const QImage pattern = DropMarkPattern();
    EXPECT_EQ(pattern.size(), QSize(16, 8));
    // Opaque white and fully transparent pixels alternate, white where x + y is even.
    EXPECT_EQ(pattern.pixel(0, 0), 0xffffffffu);
    EXPECT_EQ(pattern.pixel(1, 0), 0u);
    EXPECT_EQ(pattern.pixel(0, 1), 0u);
    EXPECT_EQ(pattern.pixel(1, 1), 0xffffffffu);
}

namespace {

// A plain area of two colours, so inverted pixels are told apart from both.
class Striped : public QWidget {
  public:
    Striped() { resize(200, 100); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(30, 60, 90));
        // The colours meet at y 50, so a mark shown there crosses both and its inversion is
        // checked against each.
        p.fillRect(QRect(0, 50, 200, 50), QColor(200, 180, 20));
    }
};

}  // namespace

TEST(DropMarkOverlay, InvertsTheCheckerAndLeavesNothingBehind) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name};
    // Qt needs the application object before any widget, and argc and argv must outlive it.
    QApplication app(argc, argv);
    Striped area;
    auto* overlay = new CDropMarkOverlay(&area);
    area.show();
    // All grabs are converted to one format, so pixels and whole images compare directly.
    const QImage plain = area.grab().toImage().convertToFormat(QImage::Format_RGB32);

    overlay->ShowAt(50, 200);
    const QImage marked = area.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QRegion mark;
    for (const QRect& r : DropMarkRects(50, 200))
        mark += r;
    int inverted = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb before = plain.pixel(x, y), after = marked.pixel(x, y);
            if (mark.contains(QPoint(x, y)) && DropMarkPixel(x, y)) {
                // Assertions stop at the first wrong pixel instead of reporting up to 20000 of
                // them.
                ASSERT_EQ(qRed(after), 255 - qRed(before)) << x << "," << y;
                ASSERT_EQ(qBlue(after), 255 - qBlue(before)) << x << "," << y;
                ++inverted;
            } else {
                ASSERT_EQ(after, before) << x << "," << y;
            }
        }
    // The line has 392 pixels and the ticks 64; the checker takes half of the 456, so 228. The
    // count also proves that the loop really met marked pixels.
    EXPECT_EQ(inverted, (196 * 2 + 2 * 2 * 16) / 2);

    // Moving the mark leaves nothing at the old place; clearing leaves the area as it was.
    overlay->ShowAt(20, 200);
    const QImage moved = area.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Row 50 belonged to the first line. The mark at 20 reaches only from y 12 to 27, so the whole
    // row must be plain again.
    for (int x = 0; x < 200; ++x)
        EXPECT_EQ(moved.pixel(x, 50), plain.pixel(x, 50)) << x;
    overlay->Clear();
    EXPECT_EQ(area.grab().toImage().convertToFormat(QImage::Format_RGB32), plain);
}
