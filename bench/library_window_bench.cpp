// The library window's cost that a user feels on every resize: RecalcLayout (composing the frame
// from the skin's pieces, shaping the window, placing the children) plus one full paint, at
// 1920 x 1080 on the Default skin (whose frame has transparent corners). Reference: Qt's own mask
// path over a picture of that size (createMaskFromColor -> QBitmap -> QRegion, as
// bench_window_region builds it). Goals: ratio <= 2 and ours <= 16 ms. Median of alternating
// pairs (--pairs=N, at least 5). Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QBitmap>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media_library_wnd.h"
#include "option_manager.h"
#include "app_state.h"
#include "win/drives.h"
#include "window_region.h"

namespace {

bool makeDefaultSkin(std::string& root) {
    char pattern[] = "/tmp/library_window_bench.XXXXXX";
    if (!mkdtemp(pattern)) return false;
    root = pattern;
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string base = source ? source : TALMO_SOURCE_DIR_DEFAULT;
    const std::string cmd = "/usr/bin/python3 '" + base + "/app/skins/make_default_skin.py' '" +
                            base + "/app/skins/Default/skin.ini' '" + root + "/Default'";
    if (std::system(cmd.c_str()) != 0) return false;
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("TALMO_DRIVES", ("E=" + root + ":fixed").c_str(), 1);
    talmo::fs::refreshDrives();
    return true;
}

using benchsupport::intArg;

template <class F>
double ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int pairs = std::max(5, intArg(argc, argv, "--pairs", 9));
    QApplication qapp(argc, argv);
    std::string root;
    if (!makeDefaultSkin(root)) {
        std::fprintf(stderr, "the Default skin could not be drawn\n");
        return 1;
    }
    CAppState app;
    if (!COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
             .LoadSkinInfo(u"E:\\Default", FALSE)) {
        std::fprintf(stderr, "the Default skin could not be read\n");
        return 1;
    }
    if (auto scrollbar = LoadBitmapFile(u"E:\\Default\\scrollbar.bmp"))
        app.m_bmpScrollbar = *scrollbar;
    for (QFont& font : app.m_fonts) {
        font = QFont(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
    }
    app.m_option.m_rcMediaLibrary = {0, 0, 1920, 1080};
    CMediaLibraryWnd wnd(app);
    wnd.SetSkinsFolder(u"E:");
    if (!wnd.Create(nullptr) || !wnd.LoadLibrarySkin(u"Default")) {
        std::fprintf(stderr, "the window could not be made\n");
        return 1;
    }
    wnd.InitViews();
    wnd.resize(1920, 1080);
    wnd.show();
    QApplication::processEvents();
    const QImage picture = wnd.BackBuffer().copy(0, 0, 1920, 1080);
    const QRgb clear = 0xFFFF00FF;

    std::vector<double> ours, reference;
    for (int i = 0; i < pairs; ++i) {
        ours.push_back(ms([&] {
            wnd.RecalcLayout();
            wnd.repaint();
        }));
        reference.push_back(ms([&] {
            QRegion r(QBitmap::fromImage(picture.createMaskFromColor(clear, Qt::MaskInColor)));
            if (r.isEmpty()) std::abort();
        }));
    }
    const double a = benchsupport::median(ours), b = benchsupport::median(reference);
    long long area = 0;
    for (const QRect& r : wnd.WindowRegion())
        area += static_cast<long long>(r.width()) * r.height();
    std::printf("library window 1920 x 1080, %lld of %d pixels in its shape\n", area, 1920 * 1080);
    std::printf("RecalcLayout + paint     %8.3f ms (median of %d pairs)\n", a, pairs);
    std::printf("Qt mask -> QRegion       %8.3f ms\n", b);
    std::printf("ratio (ours / Qt)        %8.3f   (goal <= 2, ours <= 16 ms)\n", a / b);
    wnd.Destroy();
    std::string cleanup = "rm -rf '" + root + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
