// BitmapToRegion runs on every skin apply and window resize. A 1024 x 768 skin, 40 % transparent
// in ragged runs (over 50,000 of them), against Qt's own path:
// QRegion(QBitmap::fromImage(image.createMaskFromColor(...))). Goal: ratio (ours / Qt) <= 1.0.
#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "window_region.h"

namespace {

constexpr QRgb kMagenta = 0xFFFF00FF;

// Opaque runs of 1 to 17 pixels in skin-like colours, transparent runs of 1 to 11.
QImage raggedSkin(long& runs, double& transparentShare) {
    QImage image(1024, 768, QImage::Format_RGB32);
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    runs = 0;
    long clear = 0;
    for (int y = 0; y < image.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        int x = 0;
        bool opaque = next(2) == 0;
        while (x < image.width()) {
            const int len = static_cast<int>(opaque ? 1 + next(17) : 1 + next(11));
            for (int i = 0; i < len && x < image.width(); ++i, ++x) {
                row[x] =
                    opaque ? qRgb(40 + (x & 63), 60 + (y & 63), 90 + ((x + y) & 63)) : kMagenta;
                if (!opaque) ++clear;
            }
            if (opaque) ++runs;
            opaque = !opaque;
        }
    }
    transparentShare = static_cast<double>(clear) / (image.width() * image.height());
    return image;
}

template <class F>
double medianMs(F&& f, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return benchsupport::median(times);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);  // QBitmap needs one
    long runs = 0;
    double share = 0;
    const QImage skin = raggedSkin(runs, share);

    // Both paths must give the same region.
    const QRegion ours = *BitmapToRegion(skin, skin.width(), skin.height(), 0x00FF00FF, 0);
    const QRegion qt(QBitmap::fromImage(skin.createMaskFromColor(kMagenta, Qt::MaskInColor)));
    if (!(ours ^ qt).isEmpty()) {
        long a = 0, b = 0, d = 0;
        for (const QRect& r : ours)
            a += r.width() * r.height();
        for (const QRect& r : qt)
            b += r.width() * r.height();
        for (const QRect& r : ours ^ qt)
            d += r.width() * r.height();
        std::fprintf(stderr, "the regions differ: %ld vs %ld pixels, %ld apart; %s\n", a, b, d,
                     (ours ^ qt).boundingRect().isEmpty() ? "" : "bounding box follows");
        auto br = (ours ^ qt).boundingRect();
        std::fprintf(stderr, "%d %d %d %d\n", br.x(), br.y(), br.width(), br.height());
        return 1;
    }

    const int rounds = 31;
    double oursMs = 0, qtMs = 0;
    // Interleaved so that both see the same machine load.
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(medianMs(
            [&] {
                auto r = BitmapToRegion(skin, skin.width(), skin.height(), 0x00FF00FF, 0);
                if (r->isEmpty()) std::abort();
            },
            1));
        b.push_back(medianMs(
            [&] {
                QRegion r(QBitmap::fromImage(skin.createMaskFromColor(kMagenta, Qt::MaskInColor)));
                if (r.isEmpty()) std::abort();
            },
            1));
    }
    oursMs = benchsupport::median(a);
    qtMs = benchsupport::median(b);
    std::printf("skin 1024 x 768, %.1f %% transparent, %ld runs, %d rectangles in our region\n",
                share * 100, runs, ours.rectCount());
    std::printf("BitmapToRegion          %8.3f ms (median of %d)\n", oursMs, rounds);
    std::printf("Qt mask -> QRegion      %8.3f ms\n", qtMs);
    std::printf("ratio (ours / Qt)       %8.3f\n", oursMs / qtMs);
    // The per-channel range test of a tolerance (Qt has no such path).
    const double rangeMs = medianMs(
        [&] {
            auto r = BitmapToRegion(skin, skin.width(), skin.height(), 0x00F000F0, 0x00100F10);
            if (r->isEmpty()) std::abort();
        },
        rounds);
    std::printf("BitmapToRegion, tolerance 16: %8.3f ms\n", rangeMs);
    return 0;
}
