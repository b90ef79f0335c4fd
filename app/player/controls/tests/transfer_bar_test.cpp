/*
 * Tests the strip that shows device capacity, a song or disc summary and a start or stop button,
 * along with its zone layout, its line wrapping and a separate hover button. View type, node, sync
 * mode and the fake owner's answers together decide what the strip paints. Tests set these, grab
 * the widget as an image and look for the colours of known skin pieces in the zones the bar
 * reports. Clicks travel the other way, from mouse events through the pressed zone to counters in
 * the fake owner.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "controls_support.h"
#include "hover_button.h"
#include "skin_draw.h"
#include "support.h"
#include "transfer_bar.h"

using namespace ctltest;

namespace {

// Answers the bar's questions from plain fields and counts its two commands. The defaults mean
// transfers are queued, none is running and no drive is being ripped, for which -1 stands.
class FakeStripOwner : public ITransferBarOwner {
  public:
    void ToggleTransfer() override { ++toggles; }
    void StopRipping() override { ++stops; }
    int HasPendingTransfers() override { return pending; }
    int IsTransferRunning() override { return running; }
    int GetRipDrive() override { return ripDrive; }
    int toggles = 0, stops = 0, pending = 1, running = 0, ripDrive = -1;
};

struct ZoneCase {
    int W, H, w, h, g;
    QRect button, used, free, gauge;
};

// Traced for the first row: the button starts at 600 - 30 - 10 = 560 and is centred at (24 - 16) /
// 2 = 4. The free zone begins 100 left of the button, at 460, and the gauge fills 120 to 455, 5
// pixels clear of both text zones. In the last row (25 - 20) / 2 is truncated to 2.
TEST(TransferZones, Layout) {
    const ZoneCase cases[] = {
        {600,
         24,
         30,
         16,
         10,
         {560, 4, 30, 16},
         {5, 0, 110, 24},
         {460, 0, 110, 24},
         {120, 7, 335, 10}},
        {400,
         30,
         20,
         10,
         8,
         {370, 10, 20, 10},
         {5, 0, 110, 30},
         {270, 0, 110, 30},
         {120, 11, 145, 8}},
        {900,
         25,
         40,
         20,
         9,
         {850, 2, 40, 20},
         {5, 0, 110, 25},
         {750, 0, 110, 25},
         {120, 8, 625, 9}},
    };
    for (const auto& c : cases) {
        QRect zones[TB_ZONES];
        LayoutTransferZones(c.W, c.H, c.w, c.h, c.g, zones);
        EXPECT_EQ(zones[TB_ZONE_BUTTON], c.button) << c.W;
        EXPECT_EQ(zones[TB_ZONE_USED], c.used) << c.W;
        EXPECT_EQ(zones[TB_ZONE_FREE], c.free) << c.W;
        EXPECT_EQ(zones[TB_ZONE_GAUGE], c.gauge) << c.W;
    }
}

class TransferBarTest : public ::testing::Test {
  protected:
    // The skin is loaded before the bar is built, and the bar gets its size before its own
    // pictures are loaded. Used and free space add up to the total, giving a gauge a quarter full.
    void SetUp() override {
        LoadFixtureSkin(app);
        window.resize(640, 60);
        bar = new CTransferBar(app, owner, &window);
        bar->setGeometry(0, 0, 600, 24);
        EXPECT_EQ(bar->LoadSkinFolder(u"E:\\skin"), 1);
        app.m_strInfoText = u"WWWW MMMM";
        app.m_lDeviceTotalSpace = 1000;
        app.m_lDeviceUsedSpace = 250;
        app.m_lDeviceFreeSpace = 750;
        window.show();
        QApplication::processEvents();
    }
    // The colour of one skin piece in the media library picture. Comparing against it tells which
    // piece was painted at a pixel.
    QRgb piece(const RECT& r) { return PieceColour(app.m_bmpMediaLibrary, r); }
    const decltype(SKIN_ML_INFO::ML_SKIN_RECT)& ml() { return app.m_skinMediaLibrary.ML_SKIN_RECT; }
    // Reads the colour of one 30 pixel wide image in the button strip. The tests expect 0 for
    // start, 1 for start under the pointer and 3 for stop.
    QRgb image(int index) { return StripColour("btn_ml_start_stop.bmp", 30, index); }
    QRgb buttonPixel() {
        const QImage shot = Grab(*bar);
        return shot.pixel(bar->GetZone(TB_ZONE_BUTTON).center()) | 0xFF000000;
    }

    QApplication& qt = qtApp();  // before any widget
    // Text resources for the two capacity labels, with %s as the place for the amount.
    shelltest::Strings strings{{{442, u"Free %s"}, {443, u"Used %s"}}};
    CAppState app;
    QWidget window;
    FakeStripOwner owner;
    CTransferBar* bar = nullptr;
};

// In view 10 the button needs manual sync and something queued, and shows image 3 once transfers
// run. In view 12 it needs a rip in the very drive shown; the "no rip" row has -1 for both drive
// and node, and that match must not count. Capacity goes with views 7 and 10, the summary with 3
// and 12, and view 11 shows neither.
TEST_F(TransferBarTest, WhatEachViewShows) {
    struct Case {
        const char* name;
        int view, sync, pending, running, ripDrive, node;
        bool button, capacity, summary;
        int buttonImage;
    } cases[] = {
        {"transfers, manual, queued", 10, 1, 1, 0, -1, -1, true, true, false, 0},
        {"transfers running", 10, 1, 1, 1, -1, -1, true, true, false, 3},
        {"transfers, automatic", 10, 0, 1, 0, -1, -1, false, true, false, -1},
        {"transfers, nothing queued", 10, 1, 0, 0, -1, -1, false, true, false, -1},
        {"player", 7, 1, 1, 0, -1, -1, false, true, false, -1},
        {"CD being ripped", 12, 1, 1, 0, 2, 2, true, false, true, 3},
        {"another CD", 12, 1, 1, 0, 2, 1, false, false, true, -1},
        {"no rip", 12, 1, 1, 0, -1, -1, false, false, true, -1},
        {"library", 3, 1, 1, 0, -1, -1, false, false, true, -1},
        {"further song view", 11, 1, 1, 0, -1, -1, false, false, false, -1},
    };
    const QRgb text = Rgb(app.m_skinElements.TRANSFER_ELEMENT.text_color);
    // All rows run on the same bar, so a row also fails if something painted for the previous view
    // is left behind.
    for (const auto& c : cases) {
        app.m_option.m_nSyncMode = c.sync;
        owner.pending = c.pending;
        owner.running = c.running;
        owner.ripDrive = c.ripDrive;
        bar->SetViewType(c.view);
        bar->SetNodeID(c.node);
        const QImage shot = Grab(*bar);
        EXPECT_EQ(bar->AreButtonsShown(), c.button) << c.name;
        const QRect zone = bar->GetZone(TB_ZONE_BUTTON);
        if (c.button) {
            EXPECT_EQ(shot.pixel(zone.center()) | 0xFF000000, image(c.buttonImage)) << c.name;
        } else {
            // With the button hidden, its zone must hold none of the start or stop images, normal
            // or hot.
            for (int i : {0, 1, 3, 4})
                EXPECT_EQ(CountColour(shot, zone, image(i)), 0) << c.name;
        }
        const QRect gauge = bar->GetZone(TB_ZONE_GAUGE);
        EXPECT_EQ(CountColour(shot, gauge, piece(ml().msPNT)) > 0, c.capacity) << c.name;
        EXPECT_EQ(CountColour(shot, bar->GetZone(TB_ZONE_USED), text) > 0, c.capacity) << c.name;
        // The summary is looked for around the middle of the strip. In the capacity views this
        // stretch belongs to the gauge, which carries no text.
        EXPECT_EQ(CountColour(shot, QRect(240, 0, 120, 24), text) > 0, c.summary) << c.name;
        // The strip's own top edge always.
        EXPECT_EQ(shot.pixel(1, 1) | 0xFF000000, piece(ml().msTTL)) << c.name;
        EXPECT_EQ(shot.pixel(598, 1) | 0xFF000000, piece(ml().msTTR)) << c.name;
    }
}

// Covers an empty, a full and an almost full device, plus a total of 0, which must give an empty
// gauge even when the used figure is 500.
TEST_F(TransferBarTest, GaugeFillsTheUsedShare) {
    bar->SetViewType(7);
    const QRect gauge = bar->GetZone(TB_ZONE_GAUGE);
    const int x0 = gauge.x(), x1 = gauge.x() + gauge.width(), y = gauge.y() + gauge.height() / 2;
    struct Case {
        DWORD used, total;
    } cases[] = {{250, 1000}, {1, 3}, {999, 1000}, {1000, 1000}, {0, 1000}, {0, 0}, {500, 0}};
    for (const auto& c : cases) {
        app.m_lDeviceUsedSpace = c.used;
        app.m_lDeviceTotalSpace = c.total;
        const QImage shot = Grab(*bar);
        // The expected fill in pixels, truncated: for a gauge 335 wide, 250 of 1000 gives 83. A
        // total of 0 is caught before the division.
        const int p = c.total ? static_cast<int>(double(c.used) / c.total * (x1 - x0)) : 0;
        int last = -1;
        for (int x = x0; x < x1; ++x) {
            const QRgb px = shot.pixel(x, y) | 0xFF000000;
            // Finds the rightmost pixel of the fill, counting its left end piece and its tiled
            // middle but not its right end piece.
            if (px == piece(ml().msPFT) || px == piece(ml().msPFL)) last = x;
        }
        if (p > 0) {
            // The fill stops where the right end piece begins, so a full gauge is measured short
            // of that piece, with one pixel of tolerance.
            EXPECT_NEAR(last + 1 - x0, std::min(p, x1 - x0 - skindraw::Width(ml().msPFR)), 1)
                << c.used << "/" << c.total;
            // The right end piece takes its filled form as soon as there is any fill, even when
            // the fill itself stops far to the left.
            EXPECT_EQ(shot.pixel(x1 - 1, y) | 0xFF000000, piece(ml().msPFR))
                << c.used << "/" << c.total;
        } else {
            EXPECT_EQ(last, -1) << "empty gauge " << c.used << "/" << c.total;
            EXPECT_EQ(shot.pixel(x1 - 1, y) | 0xFF000000, piece(ml().msPNR))
                << c.used << "/" << c.total;
            EXPECT_EQ(shot.pixel(x0, y) | 0xFF000000, piece(ml().msPNL));
        }
    }
}

// The press decides, not the release: a press on the button acts wherever it is let go, and one
// that began elsewhere does nothing even over the button. GetPressedZone is -1 between clicks and
// TB_PRESS_OUTSIDE for a press off the button, though the point lies on the gauge.
TEST_F(TransferBarTest, PressOnTheButtonReleasedOutsideActsOnce) {
    app.m_option.m_nSyncMode = 1;
    bar->SetViewType(10);
    Grab(*bar);
    const QPoint button = bar->GetZone(TB_ZONE_BUTTON).center();
    QTest::mousePress(bar, Qt::LeftButton, {}, button);
    EXPECT_EQ(bar->GetPressedZone(), TB_ZONE_BUTTON);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(300, 12));
    EXPECT_EQ(owner.toggles, 1);
    EXPECT_EQ(bar->GetPressedZone(), -1);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(300, 12));
    EXPECT_EQ(bar->GetPressedZone(), TB_PRESS_OUTSIDE);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, button);
    EXPECT_EQ(owner.toggles, 1) << "a press elsewhere released on the button does nothing";

    // While the shown drive is being ripped the same button calls StopRipping, and the toggle
    // count has to stay at 1.
    owner.ripDrive = 3;
    bar->SetViewType(12);
    bar->SetNodeID(3);
    Grab(*bar);
    QTest::mousePress(bar, Qt::LeftButton, {}, button);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(owner.stops, 1);
    EXPECT_EQ(owner.toggles, 1);
}

TEST_F(TransferBarTest, HoverShowsTheHotImageAndPressTheNormalOne) {
    app.m_option.m_nSyncMode = 1;
    bar->SetViewType(10);
    Grab(*bar);
    const QPoint button = bar->GetZone(TB_ZONE_BUTTON).center();
    QTest::mouseMove(bar, button);
    // A move delivered straight to the bar with no button held, so the result does not depend on
    // where the platform puts the real pointer.
    QMouseEvent move(QEvent::MouseMove, QPointF(button), bar->mapToGlobal(QPointF(button)),
                     Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(bar, &move);
    EXPECT_EQ(bar->GetHotZone(), TB_ZONE_BUTTON);
    EXPECT_EQ(app.m_nCursorKind, 4);
    EXPECT_EQ(buttonPixel(), image(1));
    // Pressing drops the hot image although the pointer has not left the button.
    QTest::mousePress(bar, Qt::LeftButton, {}, button);
    EXPECT_EQ(buttonPixel(), image(0));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, button);
    QMouseEvent away(QEvent::MouseMove, QPointF(300, 12), bar->mapToGlobal(QPointF(300, 12)),
                     Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(bar, &away);
    // Leaving the button must reset the cursor kind as well as the image; the hot zone then
    // follows the pointer to the gauge.
    EXPECT_EQ(app.m_nCursorKind, 0);
    EXPECT_EQ(bar->GetHotZone(), TB_ZONE_GAUGE);
    EXPECT_EQ(buttonPixel(), image(0));
}

TEST_F(TransferBarTest, WithoutTheButtonPictureTextsAndGaugeStillDraw) {
    shelltest::TempDir empty;
    // A folder without the picture still counts as loaded, and the button zone comes out empty.
    EXPECT_EQ(bar->LoadSkinFolder(shelltest::win(empty.path())), 1);
    app.m_option.m_nSyncMode = 1;
    bar->SetViewType(10);
    const QImage shot = Grab(*bar);
    EXPECT_TRUE(bar->GetZone(TB_ZONE_BUTTON).isEmpty());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(CountColour(shot, shot.rect(), image(i)), 0);
    EXPECT_GT(CountColour(shot, bar->GetZone(TB_ZONE_GAUGE), piece(ml().msPNT)), 0);
    EXPECT_GT(CountColour(shot, bar->GetZone(TB_ZONE_FREE),
                          Rgb(app.m_skinElements.TRANSFER_ELEMENT.text_color)),
              0);
    // This point lies where a 30 pixel wide button would be. Without the picture there is nothing
    // to hit, so the click must not toggle transfers.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(580, 12));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(580, 12));
    EXPECT_EQ(owner.toggles, 0);
}

// A summary longer than the strip (a disc whose look-up got no answer says so in it) is wrapped
// at its blanks into the lines the strip holds, and cut with an ellipsis only past them.
TEST(SummaryLines, WrapIntoTheLinesTheStripHolds) {
    // Fonts and their metrics need a QApplication, and this test has no fixture to create one.
    qtApp();
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(9);
    const QFontMetrics metrics(font);
    const QString message = QStringLiteral(
        "4 songs, 10:00 \u2014 CD not looked up: the CD information service did not answer. "
        "Check the Internet connection, then choose Look Up the CD.");
    const int whole = metrics.horizontalAdvance(message);
    // Widths are derived from the measured message rather than fixed. Half of it plus 60 leaves
    // slack for breaking at blanks, while two lines of a third each cannot hold it. At this font
    // size a height of 24 has room for two lines and 12 for one.
    const struct {
        const char* name;
        int width, height;
        int lines;
        bool whole;
    } cases[] = {
        {"room for it all", whole + 1, 24, 1, true},
        {"two lines' room", whole / 2 + 60, 24, 2, true},
        {"one line's room", whole / 2 + 60, 12, 1, false},
        {"too narrow for two", whole / 3, 24, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = SummaryLines(message, metrics, c.width, c.height);
        // Stops the test on a wrong count, because lines.last() below must not be called on an
        // empty list.
        ASSERT_EQ(lines.size(), c.lines);
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), c.width) << line.toStdString();
        // Joining the lines with single blanks gives back the message exactly when nothing was
        // cut, since wrapping removes just the blank at each break.
        EXPECT_EQ(lines.join(QLatin1Char(' ')) == message, c.whole);
        if (!c.whole) EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    }
}

// In the CD view with the rip button showing, a long summary shows on two lines beside the
// button, never under it.
TEST_F(TransferBarTest, ALongSummaryWrapsBesideTheButton) {
    app.m_fonts[6].setPixelSize(9);  // the bundle's default size, the default skin's
    app.m_strInfoText =
        u"4 songs, 10:00 \u2014 CD not looked up: the CD information service did not answer. "
        u"Check the Internet connection, then choose Look Up the CD.";
    // A rip in the drive shown makes the button appear, which narrows the room left for the
    // summary.
    owner.ripDrive = 2;
    bar->SetNodeID(2);
    bar->SetViewType(12);
    const QImage shot = Grab(*bar);
    ASSERT_TRUE(bar->AreButtonsShown());
    const QRgb text = Rgb(app.m_skinElements.TRANSFER_ELEMENT.text_color);
    const QRect button = bar->GetZone(TB_ZONE_BUTTON);
    // From the button's left edge to the end of the strip no pixel may have the text colour.
    EXPECT_EQ(CountColour(shot, QRect(button.left(), 0, shot.width() - button.left(), 24), text),
              0);
    // Two lines fill the strip's height: text near its top and near its bottom, where one
    // centred line leaves both bare.
    EXPECT_GT(CountColour(shot, QRect(0, 0, button.left(), 5), text), 0);
    EXPECT_GT(CountColour(shot, QRect(0, 19, button.left(), 5), text), 0);
}

TEST(HoverButton, TracksThePointerAndRepaints) {
    qtApp();
    QWidget window;
    window.resize(200, 100);
    CHoverButton button(&window);
    button.setGeometry(10, 10, 80, 30);
    window.show();
    QApplication::processEvents();
    struct Counter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            // Returning false lets each event go on to the button, so counting paints does not
            // change what it does.
            return false;
        }
    } counter;
    // Installed once the window has been shown and its events processed, so those first paints are
    // not counted.
    button.installEventFilter(&counter);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(button.IsHovering());
    // The three points are the same spot in button, window and screen coordinates; the button sits
    // at 10, 10, so 5, 5 becomes 15, 15 in the window.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), button.mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.IsHovering());
    // No event loop runs between the enter event and this check, so a merely scheduled update
    // would still count 0.
    EXPECT_EQ(counter.paints, 1) << "repainted at once";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.IsHovering());
    EXPECT_EQ(counter.paints, 2);
    // A second leave finds the button already not hovering and must not cause another paint.
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(counter.paints, 2) << "no change, no repaint";
}

}  // namespace
