// The window snapper as geometry: windows are rectangles, the work area is fixed.
#include <gtest/gtest.h>

#include <memory>

#include "wnd_snapper.h"

namespace {

// Checks CWndSnapper on plain rectangles, with no real windows or screen. Win stands in for a
// window and counts its moves, while Fixture gives the snapper a fixed work area and collects the
// dock sides it reports. A drag hands over the windows, prepares a group if one is wanted, begins
// at a cursor position and then moves the cursor; the tests compare where the rectangles end up.
// Resizing takes another path, in which a starting rectangle is set and the dragged one is
// corrected in place.
bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

class Win : public ISnapWindow {
  public:
    Win(RECT r, bool visible = true) : rect(r), visible(visible) {}
    RECT SnapRect() override { return rect; }
    bool SnapVisible() override { return visible; }
    // Takes just the top-left corner and keeps the window's own size, so a wrong size in `r` would
    // not show in the result.
    void SnapMove(const RECT& r) override {
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        rect = {r.left, r.top, r.left + w, r.top + h};
        ++moves;
        // The window's own move notice, as the player's WM_MOVE handler gives it.
        if (snapper) snapper->OnWindowMoved(rect.left, rect.top);
    }
    RECT rect;
    bool visible;
    int moves = 0;
    CWndSnapper* snapper = nullptr;
};

constexpr RECT kWork{0, 0, 1000, 800};

struct Fixture {
    CWndSnapper snapper;
    std::vector<int> docked;  // dock sides reported
    // Both callbacks are set before any drag. The second captures `this`, so a Fixture has to stay
    // where it was built.
    Fixture() {
        snapper.workAreaOf = [](ISnapWindow*) { return kWork; };
        snapper.onDocked = [this](ISnapWindow*, int side) { docked.push_back(side); };
    }
    // Drags `w` from its top-left corner (clicked at +5,+5) so that it would land at (x, y).
    void drag(Win& w, std::vector<ISnapWindow*> others, int x, int y, bool group = false) {
        // The group is worked out from the windows handed over, so this call comes first, and both
        // come before the drag begins.
        snapper.SetWindows(&w, others);
        if (group) snapper.PrepareGroup(&w);
        w.snapper = group ? &snapper : nullptr;
        // The cursor is kept 5 pixels inside the corner. For a window at (50, 600) and a landing
        // point of (290, 108) it goes from (55, 605) to (295, 113).
        snapper.BeginDrag(&w, 5, 5, QPoint(w.rect.left + 5, w.rect.top + 5));
        snapper.OnDragMove(&w, QPoint(x + 5, y + 5));
    }
};

// In the first case the right edge would land at 290 + 100 = 390, 10 pixels from 400, and the top
// at 108, 8 from 100; both snap, giving (300, 100). At x = 287 the right edge is 387, 13 pixels
// away, and stays.
TEST(WndSnapper, DragSnapsToAnotherWindowWithin12Pixels) {
    struct Case {
        const char* name;
        int x, y;       // where the unsnapped 100 x 50 window would land
        RECT expected;  // where it lands
        // Names the edge of the dragged window that met the other: 0 left, 1 top, 2 right, 3
        // bottom. Meeting edges alone give no notice; the neighbouring edges must line up as well.
        int dockSide;   // -1: no aligned snap
    };
    // The other window: (400, 100) - (600, 400).
    const Case cases[] = {
        {"right edge to its left edge, tops aligned", 290, 108, {300, 100, 400, 150}, 2},
        {"right edge to its left edge, bottoms aligned", 289, 345, {300, 350, 400, 400}, 2},
        {"right edge only, no alignment", 291, 200, {300, 200, 400, 250}, -1},
        {"left edge to its right edge, tops aligned", 611, 95, {600, 100, 700, 150}, 0},
        {"top edge to its bottom edge, lefts aligned", 410, 410, {400, 400, 500, 450}, 1},
        {"bottom edge to its top edge, rights aligned", 495, 45, {500, 50, 600, 100}, 3},
        {"13 pixels away: nothing", 287, 200, {287, 200, 387, 250}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Win other({400, 100, 600, 400});
        Win w({50, 600, 150, 650});
        f.drag(w, {&other}, c.x, c.y);
        EXPECT_TRUE(same(w.rect, c.expected)) << text(w.rect);
        if (c.dockSide < 0) {
            EXPECT_TRUE(f.docked.empty());
        } else {
            ASSERT_EQ(f.docked.size(), 1u);
            EXPECT_EQ(f.docked[0], c.dockSide);
        }
        EXPECT_TRUE(same(other.rect, {400, 100, 600, 400})) << "the other window stays";
    }
}

TEST(WndSnapper, ScreenCornerSnapsBothEdges) {
    Fixture f;
    Win w({300, 300, 400, 350});
    // Would put the right edge at 991 and the bottom at 792, which are 9 and 8 pixels short of the
    // work area, so both axes snap on their own.
    f.drag(w, {}, 991 - 100, 792 - 50);
    EXPECT_TRUE(same(w.rect, {900, 750, 1000, 800})) << text(w.rect);
    Fixture g;
    Win v({300, 300, 400, 350});
    g.drag(v, {}, -8, 7);
    EXPECT_TRUE(same(v.rect, {0, 0, 100, 50})) << text(v.rect);
    EXPECT_TRUE(g.docked.empty()) << "the work area gives no dock notice";
}

TEST(WndSnapper, HiddenWindowsAreIgnored) {
    Fixture f;
    Win hidden({400, 100, 600, 400}, false);
    Win w({50, 600, 150, 650});
    // The same drag snaps to (300, 100) in the table above when the other window is visible.
    f.drag(w, {&hidden}, 290, 108);
    EXPECT_TRUE(same(w.rect, {290, 108, 390, 158}));
    // Nor docked and carried along.
    Fixture g;
    Win touching({150, 600, 250, 650}, false);
    Win p({50, 600, 150, 650});
    g.drag(p, {&touching}, 60, 500, true);
    EXPECT_FALSE(g.snapper.HasGroup());
    EXPECT_EQ(touching.moves, 0);
}

// The pair spans x from 100 to 600 and is treated as one outline, so the library's right edge can
// snap although the player is the window being dragged.
TEST(WndSnapper, AGroupMovesAndSnapsAsOneBlock) {
    Fixture f;
    Win library({300, 200, 600, 500});
    Win player({100, 200, 300, 320});  // touches the library's left edge
    f.snapper.SetWindows(&player, {&library});
    f.snapper.PrepareGroup(&player);
    EXPECT_TRUE(f.snapper.HasGroup());
    EXPECT_TRUE(f.snapper.IsDocked(0));
    player.snapper = &f.snapper;
    f.snapper.BeginDrag(&player, 5, 5, QPoint(105, 205));
    // A plain move: both follow.
    f.snapper.OnDragMove(&player, QPoint(155, 255));
    EXPECT_TRUE(same(player.rect, {150, 250, 350, 370})) << text(player.rect);
    EXPECT_TRUE(same(library.rect, {350, 250, 650, 550})) << text(library.rect);
    // The block's right edge 5 pixels from the screen's: the pair snaps to it as one.
    f.snapper.OnDragMove(&player, QPoint(105 + 395, 255));
    EXPECT_TRUE(same(library.rect, {700, 250, 1000, 550})) << text(library.rect);
    EXPECT_TRUE(same(player.rect, {500, 250, 700, 370})) << text(player.rect);
    f.snapper.EndDrag(&player);
    EXPECT_FALSE(f.snapper.IsDragging());
}

TEST(WndSnapper, ChainsOfTouchingWindowsDock) {
    Fixture f;
    Win a({300, 100, 400, 200}), b({400, 100, 500, 200}), far({700, 700, 800, 750});
    Win dragged({200, 100, 300, 200});
    // `b` touches `a` but not the dragged window, and it is listed first, so a single pass over
    // the list in this order would miss it.
    f.snapper.SetWindows(&dragged, {&b, &a, &far});
    f.snapper.PrepareGroup(&dragged);
    EXPECT_TRUE(f.snapper.IsDocked(0)) << "docked through the window between";
    EXPECT_TRUE(f.snapper.IsDocked(1));
    EXPECT_FALSE(f.snapper.IsDocked(2));
}

TEST(WndSnapper, TheLibraryNeverCarriesThePlayer) {
    // The library's snapper has no group prepared: the player only serves as a snap target.
    Fixture f;
    Win player({100, 200, 300, 320});
    Win library({300, 200, 600, 500});
    f.drag(library, {&player}, 350, 250);
    EXPECT_TRUE(same(player.rect, {100, 200, 300, 320}));
    EXPECT_EQ(player.moves, 0);
}

// An edge snaps to either vertical side of the other window or to the work area, while the
// opposite edge stays put. The left-edge case lies below the other window, at y 500 to 530, and
// still snaps to its x of 500.
TEST(WndSnapper, ResizeSnapsTheMovingEdge) {
    struct Case {
        const char* name;
        RECT start, dragged, expected;
    };
    // The other window: (500, 100) - (800, 400); work area 1000 x 800.
    const Case cases[] = {
        {"right edge to its left",
         {100, 100, 300, 130},
         {100, 100, 490, 130},
         {100, 100, 500, 130}},
        {"right edge to its right",
         {100, 100, 300, 130},
         {100, 100, 810, 130},
         {100, 100, 800, 130}},
        {"right edge to the work area",
         {100, 100, 300, 130},
         {100, 100, 991, 130},
         {100, 100, 1000, 130}},
        {"left edge moving", {600, 500, 900, 530}, {509, 500, 900, 530}, {500, 500, 900, 530}},
        {"bottom edge moving", {100, 500, 300, 600}, {100, 500, 300, 795}, {100, 500, 300, 800}},
        {"13 away stays", {100, 100, 300, 130}, {100, 100, 487, 130}, {100, 100, 487, 130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Win other({500, 100, 800, 400});
        Win w(c.start);
        f.snapper.SetWindows(&w, {&other});
        // The rectangle before the resize has to be known first: it differs from the dragged one
        // in the edge that is moving.
        f.snapper.SetResizeRect(c.start);
        // A copy, because the snapper corrects the rectangle in place and the table is const.
        RECT r = c.dragged;
        f.snapper.SnapResizeRect(r);
        EXPECT_TRUE(same(r, c.expected)) << text(r);
    }
}

}  // namespace
