/*
 * Checks the skinned scroll bar at three levels: the pure arithmetic from owner position to thumb
 * pixel, a live vertical bar driven by mouse events, and the placing and drawing helpers. The live
 * bar reads position and limit from a fake owner when UpdateFromOwner is called, and reports
 * gestures back as scroll codes or pixel moves that the fake records. Time comes from a fake clock
 * the tests advance by hand, so hold and repeat delays need no waiting. After changing the owner's
 * position or limit, a test calls UpdateFromOwner before relying on the thumb.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <vector>

#include "controls_support.h"
#include "skin_draw.h"
#include "skin_scrollbar.h"

using namespace ctltest;

namespace {

// An owner that scrolls by whole units and records what the bar asked.
class FakeOwner : public ISkinScrollOwner {
  public:
    int GetScrollPos(int) override { return pos; }
    int GetScrollLimit(int) override { return limit; }
    // Each code is recorded, but only the line codes move the position, kept within 0 to limit.
    // Page and thumb codes leave it alone, so a later click in a test still meets the thumb where
    // it was.
    void SendScroll(int, int code, int position) override {
        codes.push_back(code);
        if (code == SB_LINEUP) pos = std::max(0, pos - 1);
        if (code == SB_LINEDOWN) pos = std::min(limit, pos + 1);
        if (code == SB_THUMBTRACK) thumbTrack.push_back(position);
    }
    // A vertical move arrives in pixels and is turned into rows, so 320 with rows of 16 adds 20.
    // This path adds nothing to codes, which lets a test tell a drag from a page or line scroll.
    void ScrollBy(int dx, int dy) override {
        moves.push_back({dx, dy});
        pos += (dx ? dx : dy / rowHeight);
    }
    int GetRowHeight() override { return rowHeight; }
    void RedrawOwner() override { ++redraws; }
    int count(int code) const { return int(std::count(codes.begin(), codes.end(), code)); }

    int pos = 0, limit = 0, rowHeight = 16, redraws = 0;
    std::vector<int> codes, thumbTrack;
    std::vector<std::pair<int, int>> moves;
};

struct ThumbCase {
    const char* name;
    SkinBarSizes s;
    bool vertical;
    // The third value, last, is the thumb position to keep when the limit is 0 and no ratio
    // exists.
    int pos, limit, last;
    int expected;
};

TEST(ScrollBarArithmetic, ThumbPositionAndClamps) {
    // Values in the order L, N, F, K, C. Both bars leave the thumb the same travel: 200 - 12 - 12
    // - 20 = 156, and 212 less the same and a corner of 12 is 156 too. Position 50 of 100 thus
    // lies 78 past N, and 3 of 10 gives 46.8, truncated to 46.
    const SkinBarSizes h{200, 12, 12, 20, 0}, v{212, 12, 12, 20, 12};
    const ThumbCase cases[] = {
        {"start right after the near arrow", h, false, 0, 100, 0, 12},
        {"formula: N + pos x ratio, truncated", h, false, 50, 100, 0, 12 + 78},
        {"maximum ends just before the far arrow", h, false, 100, 100, 0, 168},
        {"vertical: formula with the corner", v, true, 3, 10, 0, 12 + 46},
        {"vertical maximum ends before the far arrow", v, true, 10, 10, 0, 168},
        {"vertical beyond the limit is clamped", v, true, 15, 10, 0, 168},
        {"limit 0 keeps the last position", h, false, 40, 0, 77, 77},
        {"below N gives N", h, false, -5, 100, 0, 12},
        {"far arrow wider: the maximum leaves N before the end",
         {200, 10, 14, 20, 0},
         false,
         10,
         10,
         0,
         170},
        {"a bar too short for its thumb stays at N", {40, 12, 12, 20, 0}, false, 0, 5, 0, 12},
    };
    for (const auto& c : cases) {
        // The raw position may lie outside the track, as for position 15 with limit 10; Clamp then
        // brings it back to 12 or 168.
        const int raw = skinbar::ThumbFromOwner(c.s, c.pos, c.limit, c.last);
        EXPECT_EQ(skinbar::Clamp(c.s, c.vertical, raw), c.expected) << c.name;
    }
    // A limit of 0 must give ratio 0 rather than a division by zero. With limit 78 the ratio is
    // 156 / 78 = 2, the figure the widget tests below count on.
    EXPECT_DOUBLE_EQ(skinbar::Ratio(h, 0), 0);
    EXPECT_DOUBLE_EQ(skinbar::Ratio(v, 78), 2.0);
}

class ScrollBarTest : public ::testing::Test {
  protected:
    // The geometry and the owner's limit are set before UpdateFromOwner, since the ratio is worked
    // out from both.
    void SetUp() override {
        LoadFixtureSkin(app);
        parent.resize(300, 300);
        vbar = new CSkinVScrollBar(app, SKIN_BAR_OWNER_LIST, &parent);
        vbar->setGeometry(0, 0, 12, 212);  // L 212: track 156 with N, F 12, K 20, C 12
        // The bar takes over the clock; the raw pointer is kept so that tests can advance it while
        // the bar lives.
        auto clock = std::make_unique<FakeTimers>();
        timers = clock.get();
        vbar->SetTimers(std::move(clock));
        vbar->SetOwner(&owner);
        owner.limit = 78;  // 2 pixels per unit
        vbar->UpdateFromOwner();
    }
    // These helpers use x 6, the middle of the 12 pixel wide bar, so only y varies.
    void press(int y) { QTest::mousePress(vbar, Qt::LeftButton, {}, QPoint(6, y)); }
    void release(int y) { QTest::mouseRelease(vbar, Qt::LeftButton, {}, QPoint(6, y)); }
    // The event names no changed button but the left one as held, which is how Qt reports a drag.
    void move(int y) {
        QMouseEvent e(QEvent::MouseMove, QPointF(6, y), vbar->mapToGlobal(QPointF(6, y)),
                      Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(vbar, &e);
    }

    QApplication& qt = qtApp();  // before any widget
    // Stands before the parent, so it is destroyed after the bar that the parent deletes.
    CAppState app;
    QWidget parent;
    CSkinVScrollBar* vbar = nullptr;
    FakeTimers* timers = nullptr;
    FakeOwner owner;
};

// The pixel positions in the following tests rest on these sizes: near arrow 0 to 12, track up to
// 188, far arrow up to 200, then the corner.
TEST_F(ScrollBarTest, SizesComeFromTheSkin) {
    const SkinBarSizes s = vbar->GetSizes();
    EXPECT_EQ(s.L, 212);
    EXPECT_EQ(s.N, 12);
    EXPECT_EQ(s.F, 12);
    EXPECT_EQ(s.K, 20);
    EXPECT_EQ(s.C, 12);
}

// The owner kind passed to the constructor decides how a drag is reported: a list gets ScrollBy in
// pixels of whole rows, a tree gets SB_THUMBTRACK with the target position.
TEST_F(ScrollBarTest, DragScrollsAListOwnerByRowsAndATreeByThumbTrack) {
    press(22);  // inside the thumb at 12
    move(62);   // thumb at 52: (52 - 12) / 2 = 20 units
    EXPECT_EQ(vbar->GetThumbPos(), 52);
    ASSERT_EQ(owner.moves.size(), 1u);
    EXPECT_EQ(owner.moves[0], std::make_pair(0, 20 * 16));
    EXPECT_EQ(owner.redraws, 1);
    release(62);
    EXPECT_EQ(owner.codes.size(), 0u) << "a drag pages nothing";

    CSkinVScrollBar tree(app, SKIN_BAR_OWNER_TREE, &parent);
    tree.setGeometry(20, 0, 12, 212);
    FakeOwner treeOwner;
    treeOwner.limit = 78;
    treeOwner.pos = 5;
    tree.SetOwner(&treeOwner);
    tree.UpdateFromOwner();  // thumb at 22
    QTest::mousePress(&tree, Qt::LeftButton, {}, QPoint(6, 30));
    // The thumb centres on the pointer: 70 less half its 20 pixels is 60. Keeping the 8 pixel
    // offset of the press would give 62 and a position of 25.
    QMouseEvent e(QEvent::MouseMove, QPointF(6, 70), tree.mapToGlobal(QPointF(6, 70)), Qt::NoButton,
                  Qt::LeftButton, {});
    QApplication::sendEvent(&tree, &e);  // thumb at 60: (60 - 12) / 2 = 24
    EXPECT_EQ(treeOwner.thumbTrack, std::vector<int>{24});
    EXPECT_TRUE(treeOwner.moves.empty());
}

TEST_F(ScrollBarTest, LimitZeroShowsNoThumbMovesNothingAndStillPages) {
    owner.limit = 0;
    vbar->UpdateFromOwner();
    EXPECT_EQ(vbar->GetRatio(), 0);
    const QRgb thumb =
        PieceColour(app.m_bmpScrollbar, app.m_skinElements.SCROLLBAR_CTRL_RECT.tick_vert);
    EXPECT_EQ(CountColour(Grab(*vbar), QRect(0, 0, 12, 212), thumb), 0);
    press(22);
    move(80);
    release(80);
    EXPECT_EQ(owner.pos, 0);
    // Codes sent by the attempted drag are dropped, so the next check sees the track click alone.
    owner.codes.clear();
    press(150);
    release(150);
    EXPECT_EQ(owner.codes, std::vector<int>{SB_PAGEDOWN});

    owner.limit = 78;
    vbar->UpdateFromOwner();
    EXPECT_GT(CountColour(Grab(*vbar), QRect(0, 0, 12, 212), thumb), 0);
}

TEST_F(ScrollBarTest, PiecesAreDrawnWhereTheyBelong) {
    const auto& r = app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = app.m_bmpScrollbar;
    // The thumb then covers 90 to 110, which puts the probe at 100 inside it and leaves the one at
    // 40 on bare track.
    owner.pos = 39;  // thumb at 12 + 78 = 90
    vbar->UpdateFromOwner();
    const QImage shot = Grab(*vbar);
    struct Probe {
        const char* name;
        const RECT& piece;
        int y;
    } probes[] = {
        {"near arrow", r.top, 6},         {"near shade", r.top_shadow, 12},
        {"track", r.tile_vert, 40},       {"thumb", r.tick_vert, 100},
        {"far arrow", r.bottom, 194},     {"far shade", r.bottom_shadow, 199},
        {"corner", r.corner_bottom, 206},
    };
    // The alpha byte is forced to opaque on the grabbed pixel, so the comparison depends on the
    // colour alone.
    for (const auto& p : probes)
        EXPECT_EQ(shot.pixel(6, p.y) | 0xFF000000, PieceColour(pic, p.piece)) << p.name;
}

TEST_F(ScrollBarTest, ReleaseWithin250msScrollsOneLine) {
    press(190);  // the far arrow: 188 to 200
    timers->Advance(200);
    release(190);
    EXPECT_EQ(owner.codes, std::vector<int>{SB_LINEDOWN});
}

TEST_F(ScrollBarTest, HoldingRepeatsEvery50msAfter250msPlusOneAtTheRelease) {
    press(6);  // the near arrow
    owner.pos = 40;
    // The first repeat comes 50 ms after the 250 ms delay, so 300 to 600 in steps of 50 makes 7
    // line scrolls.
    timers->Advance(600);  // repeats at 300, 350, ... 600
    EXPECT_EQ(owner.count(SB_LINEUP), 7);
    release(6);
    EXPECT_EQ(owner.count(SB_LINEUP), 8);
    timers->Advance(500);
    EXPECT_EQ(owner.count(SB_LINEUP), 8) << "the release ends the repetition";
    EXPECT_EQ(owner.codes.size(), 8u);
}

TEST_F(ScrollBarTest, TrackClickPagesOnceAtTheRelease) {
    owner.pos = 20;  // thumb at 52
    vbar->UpdateFromOwner();
    press(150);
    timers->Advance(800);
    EXPECT_TRUE(owner.codes.empty());
    release(150);
    EXPECT_EQ(owner.codes, std::vector<int>{SB_PAGEDOWN});
    // The fake did not move on the page code, so the thumb is still at 52 and a click at 30 lies
    // before it.
    press(30);
    release(30);
    EXPECT_EQ(owner.codes, (std::vector<int>{SB_PAGEDOWN, SB_PAGEUP}));
}

TEST_F(ScrollBarTest, ThumbDragReleasedOverAnArrowScrollsNothing) {
    press(22);
    move(195);
    // Long enough for an arrow to repeat; none may, because the gesture began on the thumb.
    timers->Advance(600);
    release(195);
    EXPECT_TRUE(owner.codes.empty());
    // The drag moved the list owner, so its position is reset to bring the thumb back to 12 under
    // the next press.
    owner.pos = 0;
    vbar->UpdateFromOwner();
    press(22);  // a thumb dragged before the near arrow stays at N
    move(2);
    EXPECT_EQ(vbar->GetThumbPos(), 12);
    release(2);
}

struct PlaceCase {
    const char* name;
    QRect owner;
    SkinParentFrame frame;
    QRect vertical, horizontal;
};

// The vertical bar stands right of the owner and is longer by the corner, 50 + 12 = 62; the
// horizontal one lies below. A frame shifts both: 3 across, 3 + 18 down, and 1 more each way with
// a sizing border. An owner of zero width gets no corner, so its vertical bar stays at 50.
TEST(ScrollBarPlacement, BesideTheOwnerWithAndWithoutAFrame) {
    SkinParentFrame none, caption, sizing;
    caption.caption = true;
    caption.captionHeight = 18;
    caption.frameWidth = 3;
    caption.frameHeight = 3;
    sizing = caption;
    sizing.sizingBorder = true;
    SkinParentFrame frameOnly;
    frameOnly.captionHeight = 18;  // ignored without a caption
    frameOnly.frameWidth = 2;
    frameOnly.frameHeight = 2;
    const PlaceCase cases[] = {
        {"no frame", {10, 20, 100, 50}, none, {110, 20, 12, 62}, {10, 70, 100, 12}},
        {"caption and dialog frame",
         {10, 20, 100, 50},
         caption,
         {113, 41, 12, 62},
         {13, 91, 100, 12}},
        {"sizing border adds a pixel",
         {10, 20, 100, 50},
         sizing,
         {114, 42, 12, 62},
         {14, 92, 100, 12}},
        {"frame without a caption",
         {10, 20, 100, 50},
         frameOnly,
         {112, 22, 12, 62},
         {12, 72, 100, 12}},
        {"zero width: no corner", {10, 20, 0, 50}, none, {10, 20, 12, 50}, {10, 70, 0, 12}},
        {"zero height: flat horizontal bar",
         {10, 20, 100, 0},
         none,
         {110, 20, 12, 12},
         {10, 20, 100, 0}},
    };
    for (const auto& c : cases) {
        QRect v, h;
        PlaceSkinScrollBars(c.owner, c.frame, 12, 12, v, h);
        EXPECT_EQ(v, c.vertical) << c.name;
        EXPECT_EQ(h, c.horizontal) << c.name;
    }
}

TEST(SkinPieces, RectanglesOutsideThePictureAreClipped) {
    QImage picture(10, 10, QImage::Format_RGB32);
    picture.fill(qRgb(200, 10, 10));
    QImage target(30, 30, QImage::Format_RGB32);
    target.fill(Qt::black);
    QPainter p(&target);
    skindraw::DrawPiece(p, picture, RECT{5, 5, 40, 40}, 0, 0);          // partly outside
    skindraw::DrawPiece(p, picture, RECT{-100, -100, -50, -50}, 0, 0);  // wholly outside
    skindraw::DrawPiece(p, picture, RECT{8, 8, 2, 2}, 20, 20);          // reversed
    skindraw::StretchPiece(p, picture, RECT{0, 0, 20, 10}, QRect(0, 20, 20, 5));
    // Ends painting before the pixels of the target are read.
    p.end();
    // Only 5 by 5 pixels of the first piece lie in the picture, hence 25. The stretched piece has
    // 10 of its 20 source columns, so 10 by 5 target pixels are filled; the reversed piece would
    // have added to that lower area.
    EXPECT_EQ(CountColour(target, QRect(0, 0, 30, 20), qRgb(200, 10, 10)), 25);
    EXPECT_EQ(CountColour(target, QRect(0, 20, 30, 10), qRgb(200, 10, 10)), 50)
        << "only the readable half of a stretched piece is drawn";
}

}  // namespace
