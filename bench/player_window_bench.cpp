// The player window's two costs that a user feels: rebuilding the layout on every resize of the
// extended player (composing the pieces and shaping the window), and the display while a song
// plays (meters every 80 ms, three scrolling text lines, the time once a second).
//
// 1. RebuildLayout of the extended layout at 1200 x 900, region included, against Qt's own mask
//    path over a picture of the same size (createMaskFromColor -> QBitmap -> QRegion, as
//    bench_window_region builds it). Goal: ratio <= 2.
// 2. N seconds (60 by default) of playback display, processor time by getrusage, against a bare
//    QWidget that repaints a same-size pixmap on the same 80 ms timer. Goals: ratio <= 3 and
//    ours <= 2 % of one core.
//
// The fixture skin (app/player/tests/make_skin.py) is drawn into a temporary folder mapped as
// drive E. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <sys/resource.h>

#include <QApplication>
#include <QBitmap>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "option_manager.h"
#include "player_wnd.h"
#include "app_state.h"
#include "win/drives.h"
#include "window_region.h"

namespace {

// A song playing: levels that move on every read, long texts that scroll.
class PlayingDisplay : public IPlayerDisplay {
  public:
    long long elapsed = 0;
    // `tick` counts the reads of the left level; both meters are worked out from it.
    int position = 0, tick = 0;
    int scroll[3] = {0, 0, 0};
    std::u16string Title() override {
        return u"A title long enough to scroll through the whole title line of the player";
    }
    std::u16string Artist() override {
        return u"An artist whose name is wider than the artist line of the player window";
    }
    std::u16string Info() override {
        return u"MP3 44 kHz 192 kbit/s stereo, 4.5 MB, track 3 of 12";
    }
    long long LengthSeconds() override { return 245; }
    long long Elapsed() override { return elapsed; }
    int Position() override { return position; }
    void SetPosition(int s) override { position = s; }
    // Reading the left level moves the tick on and the right one reuses it, so the left must be
    // read first for a new pair. The values stay within 10 to 127: tick 1 gives 47 and 63, tick 2
    // gives 84 and 116. As 37 and 118 share no factor, successive left levels differ and the meter
    // has to be redrawn.
    int LevelLeft() override { return 10 + (++tick * 37) % 118; }
    int LevelRight() override { return 10 + (tick * 53) % 118; }
    int ChannelIsActive() override { return 1; }
    int Volume() override { return 70; }
    // Hands out the stored offset itself, so that the caller can move it on. `line` must be 0 to
    // 2; it is not checked.
    int& ScrollPos(int line) override { return scroll[line]; }
};

// Qt timers that the benchmark can stop all at once between its runs.
class StoppableTimers : public CControlTimers {
  public:
    void Start(int id, int milliseconds) override {
        // A new id gets an empty pointer from the map, which is how its first start is recognised.
        auto& t = m_timers[id];
        if (!t) {
            t = std::make_unique<QTimer>();
            // Connected once, when the timer is made. Connecting on every start would call Fire
            // several times for one timeout.
            QObject::connect(t.get(), &QTimer::timeout, [this, id] { Fire(id); });
        }
        // On a timer already running this begins the interval anew with the given length.
        t->start(milliseconds);
    }
    // Stops the timer but keeps it for the next Start; an id that was never started is ignored.
    void Kill(int id) override {
        auto it = m_timers.find(id);
        if (it != m_timers.end()) it->second->stop();
    }
    bool IsRunning(int id) const override {
        auto it = m_timers.find(id);
        return it != m_timers.end() && it->second->isActive();
    }
    void StopAll() {
        for (auto& [id, t] : m_timers)
            t->stop();
    }

  private:
    std::map<int, std::unique_ptr<QTimer>> m_timers;
};

// User plus system time of the whole process, all threads included, since it began. Callers take
// the difference of two readings, and whatever else runs in between is charged to them.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits inside an event loop, because timers and repaints are delivered there; a plain sleep would
// hold them all up and measure nothing.
void spin(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The reference of the display run: one pixmap, repainted whole every 80 ms.
class PixmapWidget : public QWidget {
  public:
    explicit PixmapWidget(const QPixmap& pixmap)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), m_pixmap(pixmap) {
        // Tells Qt not to clear the background first. That holds because the widget is sized to
        // the pixmap and each paint covers it whole, so the reference costs little more than the
        // copy.
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(pixmap.size());
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
    }
    void start() { m_timer.start(80); }
    void stop() { m_timer.stop(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, m_pixmap);
    }

  private:
    QPixmap m_pixmap;
    QTimer m_timer;
};

// Makes a temporary folder, draws the skin into its `skin` subfolder and maps the folder as drive
// E, so the files are found under E:\skin. `root` is handed back for main to remove at the end.
bool makeFixtureSkin(std::string& root) {
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char pattern[] = "/tmp/player_window_bench.XXXXXX";
    if (!mkdtemp(pattern)) return false;
    root = pattern;
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : TALMO_SOURCE_DIR_DEFAULT) + "/app/player/tests/make_skin.py";
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + root + "/skin'";
    if (std::system(cmd.c_str()) != 0) return false;
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("TALMO_DRIVES", ("E=" + root + ":fixed").c_str(), 1);
    // The drives are read again after both variables are set; before that, E would not lead to the
    // new folder.
    talmo::fs::refreshDrives();
    return true;
}

// Fills the application state with the skin's settings, bitmaps and image lists. The first piece
// that cannot be loaded ends it with false.
bool loadSkinInfo(CAppState& app) {
    if (!COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
             .LoadSkinInfo(u"E:\\skin", FALSE))
        return false;
    auto scrollbar = LoadBitmapFile(u"E:\\skin\\scrollbar.bmp");
    auto library = LoadBitmapFile(u"E:\\skin\\medialibrary.bmp");
    if (!scrollbar || !library) return false;
    app.m_bmpScrollbar = *scrollbar;
    app.m_bmpMediaLibrary = *library;
    if (!app.m_imgMain.Load(u"E:\\skin\\main_imagelist.bmp", 16)) return false;
    if (!app.m_imgFileType.LoadCount(u"E:\\skin\\filetype_imagelist.bmp", 15)) return false;
    if (!app.m_imgRating.LoadCount(u"E:\\skin\\rating.bmp", 5)) return false;
    // One font in pixels for all texts: a size in points would change with the screen's
    // resolution, and with it the width of the lines that scroll.
    for (QFont& font : app.m_fonts) {
        font = QFont(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
    }
    return true;
}

using benchsupport::intArg;

bool hasArg(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform when constructed.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Fewer than 5 pairs are raised to 5, and a display run lasts at least one second, which also
    // keeps the later division by `seconds` valid.
    const int pairs = std::max(5, intArg(argc, argv, "--pairs", 5));
    const int seconds = std::max(1, intArg(argc, argv, "--seconds", 60));
    const bool layoutOnly = hasArg(argc, argv, "--only-layout");
    const bool displayOnly = hasArg(argc, argv, "--only-display");
    QApplication qapp(argc, argv);

    std::string root;
    if (!makeFixtureSkin(root)) {
        std::fprintf(stderr, "the fixture skin could not be made\n");
        return 1;
    }
    CAppState app;
    if (!loadSkinInfo(app)) {
        std::fprintf(stderr, "the fixture skin could not be read\n");
        return 1;
    }
    // These options ask for the extended layout; the check after the resize confirms that it came
    // out.
    app.m_option.m_bMiniShow = 0;
    app.m_option.m_bPlaylistShow = 1;
    app.m_option.m_bEQShow = 0;
    auto owned = std::make_unique<PlayingDisplay>();
    // Plain pointers are kept because ownership moves into the player, while the runs below still
    // need to advance the time and stop the timers.
    PlayingDisplay* display = owned.get();
    auto ownedTimers = std::make_unique<StoppableTimers>();
    StoppableTimers* timers = ownedTimers.get();
    CPlayerWnd player(app, std::move(owned), std::move(ownedTimers));
    player.libraryWidget = [] { return nullptr; };
    player.SetListFolder(u"E:");
    if (!player.Create(nullptr)) return 1;
    player.SetSkinsFolder(u"E:");
    // The fixture skin is already a folder, so unpacking just reports success, and the deletion
    // hook leaves the folder alone.
    player.unpackSkin = [](const std::u16string&, const std::u16string&) -> BOOL { return TRUE; };
    player.deleteSkinFolder = [](const std::u16string&) {};
    if (!player.LoadSkin(u"skin", FALSE)) {
        std::fprintf(stderr, "LoadSkin failed\n");
        return 1;
    }
    player.show();
    player.resize(1200, 900);
    // Lets the show and resize events be handled before the size is checked.
    spin(50);
    if (player.width() != 1200 || player.height() != 900 ||
        player.CurrentLayout() != PlayerLayout::Extended) {
        std::fprintf(stderr, "the player is %d x %d, not the extended layout at 1200 x 900\n",
                     player.width(), player.height());
        return 1;
    }
    // The reference shapes the same picture: the composed back buffer, cut to the window.
    const QImage back = player.BackBuffer()
                            .copy(0, 0, player.width(), player.height())
                            .convertToFormat(QImage::Format_RGB32);
    // COLORREF keeps red in its lowest byte and QRgb in its third, so the colour is taken apart
    // and rebuilt. qRgb also sets full alpha, which is why the count below sets it on each pixel.
    const COLORREF tc = app.m_skinMain.MAIN_BODY.trans_color;
    const QRgb trans = qRgb(GetRValue(tc), GetGValue(tc), GetBValue(tc));
    long transparent = 0;
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x)
            if ((back.pixel(x, y) | 0xFF000000) == trans) ++transparent;
    std::printf(
        "extended layout %d x %d, %ld pixels (%.2f %%) transparent, %d rectangles in the region\n",
        back.width(), back.height(), transparent,
        100.0 * transparent / (back.width() * back.height()), player.WindowRegion().rectCount());

    if (!displayOnly) {
        // The reference gets the composed picture itself, so that both build the same shape.
        auto timeOne = [](auto&& f) {
            auto t0 = std::chrono::steady_clock::now();
            f();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        };
        // Times the whole rebuild, composing included, while the reference only shapes a finished
        // picture. An empty region aborts, so that a rebuild that did nothing cannot pass as fast.
        auto ours = [&] {
            player.RebuildLayout();
            if (player.WindowRegion().isEmpty()) std::abort();
        };
        auto reference = [&] {
            QRegion r(QBitmap::fromImage(back.createMaskFromColor(trans, Qt::MaskInColor)));
            if (r.isEmpty()) std::abort();
        };
        // One untimed call of each, so that first-use costs stay out of the samples.
        ours();
        reference();
        // A layout pair is short, so at least 31 are run even when 5 are asked for; asking for 40
        // gives 40.
        const int rounds = std::max(pairs, 31);
        std::vector<double> a, b, ratios;
        for (int i = 0; i < rounds; ++i) {
            double x, y;
            if (i % 2 == 0) {
                x = timeOne(ours);
                y = timeOne(reference);
            } else {
                y = timeOne(reference);
                x = timeOne(ours);
            }
            // The ratio is also kept pair by pair: its two times were taken close together, so a
            // drift in load affects it less than the ratio of the medians.
            a.push_back(x), b.push_back(y), ratios.push_back(x / y);
        }
        const double am = benchsupport::median(a), bm = benchsupport::median(b);
        std::printf("RebuildLayout (extended, 1200 x 900)  %8.3f ms (median of %d pairs)\n", am,
                    rounds);
        std::printf("Qt mask -> QRegion                    %8.3f ms\n", bm);
        std::printf("ratio (ours / Qt)                     %8.3f (per pair %.3f)  goal <= 2\n",
                    am / bm, benchsupport::median(ratios));
        std::fflush(stdout);
    }

    if (!layoutOnly) {
        // The pixmap is converted once here, outside the measured time.
        PixmapWidget bare(QPixmap::fromImage(back));
        QTimer clock;  // the engine's elapsed-time notice
        QObject::connect(&clock, &QTimer::timeout, [&] {
            ++display->elapsed;
            player.SetDisplayPosition(static_cast<int>(display->elapsed));
        });
        // Showing the window and the first 200 ms come before the first reading, so the figure
        // covers steady playback and not the opening of the window.
        auto runOurs = [&] {
            player.show();
            spin(200);
            player.ShowAndStart();
            clock.start(1000);
            const double c0 = cpuSeconds();
            spin(seconds * 1000);
            const double c = cpuSeconds() - c0;
            clock.stop();
            // Timers left running would go on firing during the bare widget's run and be charged
            // to it, as the reading covers the whole process.
            timers->StopAll();
            player.hide();
            return c;
        };
        // The same steps and the same waits as for ours, so that the two differ just in what is
        // displayed.
        auto runBare = [&] {
            bare.show();
            spin(200);
            bare.start();
            const double c0 = cpuSeconds();
            spin(seconds * 1000);
            const double c = cpuSeconds() - c0;
            bare.stop();
            bare.hide();
            return c;
        };
        std::vector<double> a, b, ratios;
        // Both sides last `seconds` in each pair: 5 pairs of 60 s take 5 * 2 * 60 = 600 s, plus
        // 0.2 s of settling per run.
        for (int i = 0; i < pairs; ++i) {
            double x, y;
            if (i % 2 == 0) {
                x = runOurs();
                y = runBare();
            } else {
                y = runBare();
                x = runOurs();
            }
            std::printf("  pair %d: ours %.3f s, bare %.3f s of processor time\n", i + 1, x, y);
            std::fflush(stdout);
            a.push_back(x), b.push_back(y), ratios.push_back(x / y);
        }
        // The share of a core is the processor time over the length of the run: 0.9 s in 60 s is
        // 1.50 %.
        const double am = benchsupport::median(a), bm = benchsupport::median(b);
        std::printf(
            "playback display, %d s                %8.3f s processor time (%.2f %% of one "
            "core; goal <= 2 %%)\n",
            seconds, am, 100.0 * am / seconds);
        std::printf("bare pixmap widget, 80 ms             %8.3f s (%.2f %%)\n", bm,
                    100.0 * bm / seconds);
        std::printf("ratio (ours / bare)                   %8.3f (per pair %.3f)  goal <= 3\n",
                    am / bm, benchsupport::median(ratios));
    }
    // The window goes first, then the folder that its skin was loaded from.
    player.Destroy();
    std::filesystem::remove_all(root);
    return 0;
}
