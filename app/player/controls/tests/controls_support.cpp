/*
 * Gives the control tests a generated skin, picture checks, screenshots of real windows and a
 * clock they can turn by hand. The skin is made once per run and mapped as drive E, which has to
 * happen before any picture is loaded. For the screen checks RunOnXDisplay starts the test program
 * again under a virtual display; ShootEmptyScreen, ShootShownWindow and ExpectShotIsTheComposition
 * then work in that order, passing their results on as files in one folder.
 */
#include "controls_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "option_manager.h"
#include "support.h"
#include "window_region.h"

namespace ctltest {
namespace {

// The fixture skin's folder, as drive E.
const std::string& SkinFolder() {
    // Runs once, at the first call. The TempDir is never deleted, so the folder lasts as long as
    // the tests that read from it.
    static shelltest::TempDir* dir = [] {
        auto* d = new shelltest::TempDir();
        const char* source = std::getenv("TALMO_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : ".") + "/app/player/tests/make_skin.py";
        const auto made = shelltest::run("/usr/bin/python3 " + shelltest::quote(script) + " " +
                                         shelltest::quote(d->path("skin")));
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a lambda
        // that returns a pointer.
        EXPECT_EQ(made.status, 0) << made.out;
        shelltest::useDrives("E=" + d->path() + ":fixed");
        return d;
    }();
    static const std::string folder = dir->path("skin");
    return folder;
}

QImage Picture(const char* file) {
    // Drive E exists only after this call. A picture that fails to load records a test failure and
    // comes back as a null image.
    SkinFolder();
    auto image = LoadBitmapFile(u"E:\\skin\\" + shelltest::u(file));
    EXPECT_TRUE(image) << file;
    return image ? *image : QImage();
}

}  // namespace

std::string FixtureSkinFolder() {
    return SkinFolder();
}

QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "player_controls_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The application comes first because fonts need it. A failed ASSERT leaves only this function, so
// the calling test goes on unless it checks for the failure itself.
void LoadFixtureSkin(CAppState& app) {
    qtApp();
    SkinFolder();
    ASSERT_TRUE(
        COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
            .LoadSkinInfo(u"E:\\skin", FALSE));
    app.m_bmpScrollbar = Picture("scrollbar.bmp");
    app.m_bmpMediaLibrary = Picture("medialibrary.bmp");
    ASSERT_TRUE(app.m_imgMain.Load(u"E:\\skin\\main_imagelist.bmp", 16));
    ASSERT_TRUE(app.m_imgFileType.LoadCount(u"E:\\skin\\filetype_imagelist.bmp", 15));
    ASSERT_TRUE(app.m_imgRating.LoadCount(u"E:\\skin\\rating.bmp", 5));
    for (QFont& font : app.m_fonts) {
        font = QFont(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        // Without smoothing, text is drawn in flat colours, which the exact comparisons in
        // PictureShape and CountColour rely on.
        font.setStyleStrategy(QFont::NoAntialias);
    }
}

// Samples the middle of the piece. Alpha is forced to full so that the value compares equal with
// pixels from Grab, whose format has no transparency.
QRgb PieceColour(const QImage& picture, const RECT& piece) {
    return picture.pixel((piece.left + piece.right) / 2, (piece.top + piece.bottom) / 2) |
           0xFF000000;
}

// Strips are cached by file name for the whole run. The sample is the middle of one image: with
// images 16 wide, index 2 reads x = 2 * 16 + 8 = 40.
QRgb StripColour(const char* file, int imageWidth, int index) {
    static std::map<std::string, QImage> strips;
    QImage& strip = strips[file];
    if (strip.isNull()) strip = Picture(file);
    return strip.pixel(index * imageWidth + imageWidth / 2, strip.height() / 2) | 0xFF000000;
}

QRgb Rgb(COLORREF c) {
    // A COLORREF keeps red in the lowest byte, the reverse of QRgb: 0x00FF8000 becomes red 0,
    // green 128, blue 255.
    return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

QImage Grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Turns part of a picture into rows of '.' and '#'. The most frequent colour counts as the ground
// and anything else as a mark; on a tie the lower colour value wins, as the map is walked in
// order. An area of one colour gives an empty shape.
Shape PictureShape(const QImage& image, const QRect& rect, int inset) {
    const QRect inside = rect.adjusted(inset, inset, -inset, -inset).intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000];
    QRgb ground = 0;
    int most = -1;
    for (const auto& [colour, n] : counts)
        if (n > most) ground = colour, most = n;
    Shape rows;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        std::string row;
        for (int x = inside.left(); x <= inside.right(); ++x)
            row += (image.pixel(x, y) | 0xFF000000) == ground ? '.' : '#';
        rows.push_back(row);
    }
    // Cut to the bounding box of the marks.
    auto marked = [](const std::string& row) { return row.find('#') != std::string::npos; };
    while (!rows.empty() && !marked(rows.front()))
        rows.erase(rows.begin());
    while (!rows.empty() && !marked(rows.back()))
        rows.pop_back();
    if (rows.empty()) return rows;
    size_t left = std::string::npos, right = 0;
    for (const std::string& row : rows) {
        left = std::min(left, row.find('#'));
        right = std::max(right, row.rfind('#'));
    }
    for (std::string& row : rows)
        row = row.substr(left, right - left + 1);
    return rows;
}

// True for a solid block, a bare outline, or an outline with one straight bar inside. A plus sign
// fails, since its corners are not marked, and so does an outline with an X in it.
bool IsBareRectangle(const Shape& shape) {
    if (shape.empty()) return false;
    const size_t h = shape.size(), w = shape[0].size();
    bool filled = true, outlined = true;
    std::vector<std::pair<size_t, size_t>> inner;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const bool on = shape[y][x] == '#';
            const bool rim = y == 0 || x == 0 || y + 1 == h || x + 1 == w;
            filled = filled && on;
            if (rim)
                outlined = outlined && on;
            else if (on)
                inner.emplace_back(y, x);
        }
    if (filled) return true;
    if (!outlined) return false;
    // The outline with nothing inside, or with one bar along a single row or column.
    bool oneRow = true, oneColumn = true;
    // With nothing inside, the loop does not run and both flags stay true, so the plain outline
    // passes.
    for (const auto& [y, x] : inner) {
        oneRow = oneRow && y == inner.front().first;
        oneColumn = oneColumn && x == inner.front().second;
    }
    return oneRow || oneColumn;
}

std::string ShapeText(const Shape& shape) {
    std::string text;
    for (const std::string& row : shape)
        text += row + "\n";
    return text;
}

int CountColour(const QImage& image, const QRect& rect, QRgb colour) {
    int n = 0;
    // Clipping to the picture keeps pixel() within range; a rectangle fully outside counts 0.
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if ((image.pixel(x, y) | 0xFF000000) == (colour | 0xFF000000)) ++n;
    return n;
}

bool HaveXDisplayTools() {
    return shelltest::run("command -v xvfb-run && command -v import && command -v compare")
               .status == 0;
}

// Must run before the window is shown: this picture is the background of the expected screen and
// the proof, later, that something appeared.
void ShootEmptyScreen(const std::string& folder) {
    ASSERT_EQ(
        shelltest::run("import -window root " + shelltest::quote(folder + "/empty.png")).status, 0);
}

void ShootShownWindow(const std::string& folder, QWidget& window, const QRegion& region) {
    // About a second of event handling, to let the window be mapped and painted before it is
    // grabbed.
    for (int i = 0; i < 40; ++i) {
        QApplication::processEvents();
        QThread::msleep(25);
    }
    // The expected screen: the empty one, with the window's own drawing inside its region.
    QApplication::processEvents();
    QImage expected(QString::fromStdString(folder + "/empty.png"));
    expected = expected.convertToFormat(QImage::Format_RGB32);
    const QImage drawn = Grab(window);
    // For a top-level window this is the screen position of the area inside the frame. The
    // region's points are relative to it.
    const QPoint origin = window.geometry().topLeft();
    for (const QRect& r : region)
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                expected.setPixel(origin + QPoint(x, y), drawn.pixel(x, y));
    ASSERT_TRUE(expected.save(QString::fromStdString(folder + "/expected.png")));
    // The size goes into a file because the judge is given the folder, not the window.
    std::FILE* f = std::fopen((folder + "/area.txt").c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "%d %d\n", window.width(), window.height());
    std::fclose(f);
    // The display server draws the window in its own time: shots are taken until one shows it
    // (judged as ExpectShotIsTheComposition does) or the whole-seconds limit passes; the last
    // one is left to the judge.
    const std::string shot = shelltest::quote(folder + "/shot.png");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        ASSERT_EQ(shelltest::run("import -window root " + shot).status, 0);
        const auto cmp =
            shelltest::run("compare -metric AE " + shelltest::quote(folder + "/expected.png") +
                           " " + shot + " null: 2>&1");
        // Fewer than 0.5% of the window's pixels may differ: for 200 by 100 that is under 100. The
        // count is printed on stderr, hence the redirection in the command.
        if (std::atof(cmp.out.c_str()) < 0.005 * window.width() * window.height() ||
            std::chrono::steady_clock::now() >= until)
            break;
        // Events are handled between shots too, so a late paint request is still answered.
        for (int i = 0; i < 10; ++i) {
            QApplication::processEvents();
            QThread::msleep(20);
        }
    }
}

// The child runs only the tests the filter names, on its own virtual display and for at most 120
// seconds. The assignments in env apply to the child alone.
void RunOnXDisplay(const std::string& env, const char* screen, const std::string& filter) {
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const auto child = shelltest::run(
        "unset QT_QPA_PLATFORM; " + env +
        " QT_QPA_PLATFORM=xcb ASAN_OPTIONS=\"$ASAN_OPTIONS:intercept_strndup=0:detect_leaks=0\""
        " timeout 120 xvfb-run -a -s '-screen 0 " +
        screen + "' " + shelltest::quote(self) + " --gtest_filter=" + filter + " 2>&1");
    ASSERT_EQ(child.status, 0) << child.out;
    // An exit status of 0 is not enough: a skipped test also ends that way, so one passed test
    // must appear in the output.
    ASSERT_NE(child.out.find("[       OK ]"), std::string::npos) << child.out;
}

void ExpectShotIsTheComposition(const shelltest::TempDir& dir, const char* keepVariable,
                                const std::string& keepName) {
    // Both start at 0, so an empty or unreadable size stops at the assertion below.
    int w = 0, h = 0;
    std::sscanf(dir.read("area.txt").c_str(), "%d %d", &w, &h);
    ASSERT_GT(w * h, 0);
    const auto cmp =
        shelltest::run("compare -metric AE " + shelltest::quote(dir.path("expected.png")) + " " +
                       shelltest::quote(dir.path("shot.png")) + " null: 2>&1");
    EXPECT_LT(std::atof(cmp.out.c_str()), 0.005 * w * h) << cmp.out;
    const auto shown =
        shelltest::run("compare -metric AE " + shelltest::quote(dir.path("empty.png")) + " " +
                       shelltest::quote(dir.path("shot.png")) + " null: 2>&1");
    // The shot must also differ from the empty screen by more than half the window's area, over
    // 10000 pixels for 200 by 100. This shows that a window really was on the screen.
    EXPECT_GT(std::atof(shown.out.c_str()), 0.5 * w * h) << shown.out;
    // When the named environment variable is set, it gives the folder that receives a copy of the
    // shot.
    if (const char* keep = std::getenv(keepVariable))
        shelltest::run("cp " + shelltest::quote(dir.path("shot.png")) + " " +
                       shelltest::quote(std::string(keep) + "/" + keepName));
}

// Fires the due timers in order of time, with the clock at each one's own moment. A timer due at
// 1000 with period 1000 fires at 1000 and 2000 for Advance(2500) from 0, and the clock ends at
// 2500. The period must be above 0, or the loop would not end.
void FakeTimers::Advance(int milliseconds) {
    const long long end = m_now + milliseconds;
    for (;;) {
        // Searched anew each round, because a handler may kill or start timers, as the tree's
        // OnTimer does.
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
            if (it->second.due <= end &&
                (next == m_timers.end() || it->second.due < next->second.due))
                next = it;
        if (next == m_timers.end()) break;
        m_now = next->second.due;
        // The next due time is set before the handler runs, so a restart made there is not
        // overwritten and the entry is not touched after it may have been removed.
        next->second.due += next->second.period;
        Fire(next->first);
    }
    m_now = end;
}

}  // namespace ctltest
