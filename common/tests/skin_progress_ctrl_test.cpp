// The skinned progress control, judged by pixels of its offscreen paint, and the off-screen
// paint copy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWindow>
#include <set>

#include "common/mem_dc.h"
#include "common/skin_progress_ctrl.h"

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "common_ui_tests";
    static char* argv[] = {name, nullptr};
    // The binary's other tests may have made the application already.
    static QApplication* a = QCoreApplication::instance()
                                 ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                 : new QApplication(argc, argv);
    return *a;
}

// The control as painted now.
QImage grab(CSkinProgressCtrl& c) {
    return c.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The set of colours within a rectangle of the image.
std::set<QRgb> colours(const QImage& image, const QRect& area) {
    std::set<QRgb> out;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            out.insert(image.pixel(x, y) & 0xFFFFFF);
    return out;
}

QRgb rgb(const QColor& c) {
    return c.rgb() & 0xFFFFFF;
}

class ProgressCtrl : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        QPalette palette;
        palette.setColor(QPalette::Highlight, QColor(0, 0, 200));
        palette.setColor(QPalette::Base, QColor(255, 255, 240));
        ctrl.setPalette(palette);
        QFont font = ctrl.font();
        font.setPixelSize(14);
        font.setBold(true);
        ctrl.setFont(font);
        ctrl.resize(200, 24);
        ctrl.show();
        // Painting at once needs a shown window: let the platform expose it.
        for (int i = 0; i < 20 && !ctrl.windowHandle()->isExposed(); ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        QApplication::processEvents();
    }
    QApplication& application = app();  // before any widget
    CSkinProgressCtrl ctrl;
};

TEST_F(ProgressCtrl, DefaultsAtHalfShowTheLabelInTheOppositeColourOfEachHalf) {
    ctrl.SetPos(50);
    const QImage image = grab(ctrl);
    const QRgb highlight = rgb(QColor(0, 0, 200)), window = rgb(QColor(255, 255, 240));
    // The edges away from the centred label: the fill left, the background right.
    EXPECT_EQ(colours(image, QRect(0, 0, 40, 24)), std::set<QRgb>{highlight});
    EXPECT_EQ(colours(image, QRect(160, 0, 40, 24)), std::set<QRgb>{window});
    // The label's strokes: window-coloured over the fill, highlight-coloured over the rest.
    EXPECT_EQ(colours(image, QRect(0, 0, 100, 24)), (std::set<QRgb>{highlight, window}));
    EXPECT_EQ(colours(image, QRect(100, 0, 100, 24)), (std::set<QRgb>{highlight, window}));
}

TEST_F(ProgressCtrl, AnExplicitTextColourOnBothHalves) {
    ctrl.SetPos(50);
    ctrl.SetTextColor(0x0000FF);  // red as 0x00BBGGRR
    const QImage image = grab(ctrl);
    const QRgb red = rgb(QColor(255, 0, 0));
    EXPECT_TRUE(colours(image, QRect(60, 0, 40, 24)).count(red));
    EXPECT_TRUE(colours(image, QRect(100, 0, 40, 24)).count(red));
    ctrl.ShowText(FALSE);
    EXPECT_FALSE(colours(grab(ctrl), QRect(0, 0, 200, 24)).count(red));
}

TEST_F(ProgressCtrl, AVerticalBarShowsNoLabelAndABadRangeDrawsNothing) {
    CSkinProgressCtrl vertical(nullptr, true);
    vertical.setPalette(ctrl.palette());
    vertical.resize(20, 100);
    vertical.show();
    vertical.SetPos(50);
    const QImage image = grab(vertical);
    EXPECT_EQ(colours(image, QRect(0, 50, 20, 50)), std::set<QRgb>{rgb(QColor(0, 0, 200))});
    EXPECT_EQ(colours(image, QRect(0, 0, 20, 50)), std::set<QRgb>{rgb(QColor(255, 255, 240))});

    for (auto [lower, upper] : {std::pair{5, 5}, std::pair{10, 0}}) {
        ctrl.SetRange32(lower, upper);
        ctrl.SetBkColor(0x00FF00);
        ctrl.SetBarColor(0x00FF00);
        const QImage bad = grab(ctrl);
        EXPECT_FALSE(colours(bad, QRect(0, 0, 200, 24)).count(rgb(QColor(0, 255, 0))));
    }
}

TEST_F(ProgressCtrl, EveryMessageAnswersItsResult) {
    PBRANGE range{-1, -1};
    char16_t buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    const char16_t label[] = u"copying";
    const struct {
        const char* what;
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
    } steps[] = {
        {"range 16", PBM_SETRANGE, 0, (LPARAM)((200 << 16) | 10), 200},
        {"upper", PBM_GETRANGE, 0, 0, 200},
        {"lower", PBM_GETRANGE, 1, 0, 10},
        {"first pos", PBM_SETPOS, 20, 0, 0},
        {"second pos", PBM_SETPOS, 30, 0, 20},
        {"delta", PBM_DELTAPOS, 5, 0, 30},
        {"get pos", PBM_GETPOS, 0, 0, 35},
        {"step", PBM_SETSTEP, 7, 0, 1},
        {"step it", PBM_STEPIT, 0, 0, 35},
        {"stepped", PBM_GETPOS, 0, 0, 42},
        {"beyond the range is kept", PBM_SETPOS, 500, 0, 42},
        {"kept", PBM_GETPOS, 0, 0, 500},
        {"range 32", PBM_SETRANGE32, (WPARAM)-100, 100, 100},
        {"record", PBM_GETRANGE, 1, (LPARAM)&range, -100},
        {"bar", PBM_SETBARCOLOR, 0, 0x123456, kDefaultColor},
        {"bar again", PBM_SETBARCOLOR, 0, 0x654321, 0x123456},
        {"background", PBM_SETBKCOLOR, 0, 0x111111, kDefaultColor},
        {"text colour", SPM_SETTEXTCOLOR, 0, 0x222222, kDefaultColor},
        {"text colour again", SPM_SETTEXTCOLOR, 0, (LPARAM)kDefaultColor, 0x222222},
        {"show text", SPM_SHOWTEXT, 0, 0, 0},
        {"set text", WM_SETTEXT, 0, (LPARAM)label, TRUE},
        {"get 3", WM_GETTEXT, 3, (LPARAM)buffer, 3},
        {"get all", WM_GETTEXT, 8, (LPARAM)buffer, 7},
        {"unknown", 0x0400 + 50, 1, 2, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(ctrl.Message(s.msg, s.wParam, s.lParam), s.result);
    }
    EXPECT_EQ(range.iLow, -100);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(std::u16string(buffer, 7), u"copying");
    EXPECT_EQ(buffer[7], u'x');  // no terminator past what was asked
    // A null record only answers the bound.
    EXPECT_EQ(ctrl.GetRange(FALSE, nullptr), 100);
}

TEST_F(ProgressCtrl, AMillionPositionsCostAtMostOnePaintPerPixel) {
    ctrl.SetRange32(0, 1000000);
    const int before = ctrl.PaintCount();
    for (int i = 1; i <= 1000000; ++i)
        ctrl.SetPos(i);
    EXPECT_LE(ctrl.PaintCount() - before, 201);
    EXPECT_GE(ctrl.PaintCount() - before, 199);  // and each pixel did paint
}

TEST(MemDC, DrawsOffScreenAtTheTargetsCoordinatesAndCopiesOnlyItsRectangle) {
    app();
    QImage target(100, 50, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter p(&target);
        p.setBackground(QColor(10, 20, 30));
        CMemDC dc(p, QRect(20, 10, 30, 20));
        EXPECT_TRUE(dc.offScreen());
        dc->fillRect(QRect(25, 15, 5, 5), Qt::red);
        // Nothing reaches the target before the copy.
        EXPECT_EQ(target.pixel(26, 16) & 0xFFFFFF, 0xFFFFFFu);
    }
    EXPECT_EQ(target.pixel(26, 16) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(target.pixel(21, 11) & 0xFFFFFF, rgb(QColor(10, 20, 30)));  // filled
    EXPECT_EQ(target.pixel(10, 5) & 0xFFFFFF, 0xFFFFFFu);                 // outside: untouched

    // The plain variant takes the clip box and does not fill.
    {
        QPainter p(&target);
        p.setClipRect(QRect(60, 0, 40, 50));
        CMemDC dc(p);
        EXPECT_EQ(dc.rect(), QRect(60, 0, 40, 50));
        dc->fillRect(QRect(70, 10, 2, 2), Qt::blue);
    }
    EXPECT_EQ(target.pixel(70, 10) & 0xFFFFFF, 0x0000FFu);
}

}  // namespace
