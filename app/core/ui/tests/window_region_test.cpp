// Window regions from skin bitmaps and skin bitmap files, judged by ImageMagick and a BMP reader
// of the standard Python library.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "talmo/testkit/command.h"
#include "window_region.h"

using shelltest::quote;
using shelltest::TempDir;
using shelltest::win;

namespace {

// Checks BitmapToRegion and LoadBitmapFile against results worked out independently of them.
// SkinBitmap draws one test skin with ImageMagick for its whole suite; its tests turn that skin
// into regions and compare them with a pixel count or with a '0'/'1' mask from a Python script.
// BitmapFiles gives each test its own directory, writes good, damaged and oversized files there
// and checks what loads. The commands run from fixed paths, and the script is found through
// TALMO_SOURCE_DIR, which must be set.
const std::string kConvert = "/usr/bin/convert";
const std::string kCompare = "/usr/bin/compare";

std::string scriptPath() {
    return std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/core/ui/tests/bmp_mask.py";
}

// A 640 x 400 skin on magenta: shapes, near-magenta patches for the tolerances and a comb of
// one-pixel teeth with one-pixel gaps (far more than 2000 runs).
class SkinBitmap : public ::testing::Test {
  protected:
    // Drawing the skin is slow work that is done once; the tests share the file and must not
    // change it.
    static void SetUpTestSuite() {
        dir = new TempDir;
        std::string draw =
            " -fill '#204080' -draw 'circle 100,100 100,30'"
            " -draw 'polygon 300,20 620,60 400,380'"
            " -fill 'rgb(255,10,255)' -draw 'rectangle 20,250 200,380'"
            " -fill 'rgb(250,0,250)' -draw 'rectangle 220,250 260,380'"
            " -fill 'rgb(240,0,255)' -draw 'rectangle 270,250 280,380'"
            " -fill '#ffeecc'";
        // 160 teeth, at the even columns 300 to 618, cross 81 rows. Where they lie on the polygon
        // the gaps are opaque too and the runs merge, so the run count comes from the teeth
        // outside it.
        for (int x = 300; x < 620; x += 2)
            draw +=
                " -draw 'rectangle " + std::to_string(x) + ",150 " + std::to_string(x) + ",230'";
        // Down to row 380 these lines lie on the (255,10,255) patch, so they stand out as separate
        // runs there only when the tolerance makes that patch transparent.
        for (int y = 300; y < 396; y += 2)
            draw += " -draw 'rectangle 20," + std::to_string(y) + " 90," + std::to_string(y) + "'";
        bmp = dir->path("skin.bmp");
        // +antialias turns smoothing off. Blended edge pixels would add colours between the shapes
        // and magenta, which the tolerance cases do not expect.
        auto r = shelltest::run(kConvert + " -size 640x400 xc:magenta +antialias -stroke none" +
                                draw + " -type TrueColor " + quote("BMP3:" + bmp));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Rasterises the region into one '0'/'1' per pixel, rows from the top.
    static std::string raster(const QRegion& region, int w, int h) {
        std::string out(static_cast<std::size_t>(w) * h, '0');
        // right() and bottom() of a QRect are the last column and row inside it, hence <=. The
        // region must lie within w x h, since the index into `out` is not checked.
        for (const QRect& r : region)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    out[static_cast<std::size_t>(y) * w + x] = '1';
        return out;
    }
    static long long area(const QRegion& region) {
        long long a = 0;
        // The rectangles of a QRegion do not overlap, so their areas add up to its pixel count.
        for (const QRect& r : region)
            a += static_cast<long long>(r.width()) * r.height();
        return a;
    }

    static TempDir* dir;
    static std::string bmp;
};
TempDir* SkinBitmap::dir = nullptr;
std::string SkinBitmap::bmp;

TEST_F(SkinBitmap, AreaIsTheCountOfOpaquePixelsImageMagickFinds) {
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(bmp)));
    auto region = BitmapToRegion(image, image.width(), image.height(), 0x00FF00FF, 0);
    ASSERT_TRUE(region);
    // Other colours become white first, then magenta becomes black. The mean brightness times
    // width and height is then the number of white pixels: a mean of 0.25 on 640 x 400 would be
    // 64,000. The result is printed as a decimal, hence the rounding.
    auto count = shelltest::run(kConvert + " " + quote(bmp) +
                                " -fill white +opaque magenta -fill black -opaque magenta"
                                " -format '%[fx:mean*w*h]' info:");
    ASSERT_EQ(count.status, 0) << count.out;
    EXPECT_EQ(area(*region), std::llround(std::stod(count.out)));
}

TEST_F(SkinBitmap, ContainsAgreesWithAPythonReaderForEachTolerance) {
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(bmp)));
    struct Case {
        COLORREF color, tolerance;
        const char* arg;
    };
    // A COLORREF is 0x00BBGGRR, so 0x00FF00F0 means red 240, green 0, blue 255. In that last case
    // the magenta background, with red 255, is opaque and the (240,0,255) patch is transparent.
    // `arg` repeats the same two numbers for the script.
    const Case cases[] = {
        {0x00FF00FF, 0x000000, "ff00ff,0"},       // only the exact colour
        {0x00FF00FF, 0x101010, "ff00ff,101010"},  // green up to 16 counts; red and blue capped
        {0x00FA00FA, 0x101010, "fa00fa,101010"},  // 250 + 16 capped at 255 in red and blue
        {0x00FF00F0, 0x000F00, "ff00f0,f00"},     // red of 240 alone, green up to 15
    };
    std::string args;
    for (const auto& c : cases)
        args += std::string(" ") + c.arg;
    // One run of the script serves all the cases: it prints one line per argument, in the order
    // given, so the loop below must read the lines in the order of `cases`.
    auto masks =
        shelltest::run("/usr/bin/python3 " + quote(scriptPath()) + " " + quote(bmp) + args);
    ASSERT_EQ(masks.status, 0) << masks.out.substr(0, 500);
    std::istringstream lines(masks.out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        ASSERT_EQ(want.size(), 640u * 400u);
        auto region = BitmapToRegion(image, 640, 400, c.color, c.tolerance);
        ASSERT_TRUE(region);
        EXPECT_EQ(raster(*region, 640, 400), want);
        // contains() itself at a few points.
        for (QPoint p : {QPoint(300, 150), QPoint(301, 150), QPoint(30, 260), QPoint(0, 0)})
            EXPECT_EQ(region->contains(p), want[p.y() * 640 + p.x()] == '1');
        // Counted on the first case only, whose exact colour match leaves the comb's gaps
        // transparent.
        if (&c == &cases[0]) {
            // The runs of the rows: well beyond one batch of 2000 rectangles.
            long runs = 0;
            // A run starts at an opaque pixel that is first in its row or follows a transparent
            // one. The column test comes first, so index 0 never looks at the pixel before it, and
            // a run ending one row does not swallow the start of the next.
            for (std::size_t i = 0; i < want.size(); ++i)
                if (want[i] == '1' && (i % 640 == 0 || want[i - 1] == '0')) ++runs;
            EXPECT_GT(runs, 2000);
        }
    }
}

TEST_F(SkinBitmap, PartOfTheBitmapAndPixelsBeyondIt) {
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(bmp)));
    // The first 100 x 50 pixels only.
    auto part = BitmapToRegion(image, 100, 50, 0x00FF00FF, 0);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->boundingRect().right() < 100 && part->boundingRect().bottom() < 50, true);
    auto whole = BitmapToRegion(image, 640, 400, 0x00FF00FF, 0);
    // Limiting the size must give the same as clipping the full region, so no run may reach past
    // column 99 or row 49.
    EXPECT_EQ(*part, whole->intersected(QRect(0, 0, 100, 50)));
    // Beyond the bitmap the copy is black: opaque unless black is the transparent colour.
    auto wider = BitmapToRegion(image, 700, 400, 0x00FF00FF, 0);
    EXPECT_TRUE(wider->contains(QRect(640, 0, 60, 400)));
    // Columns 640 to 699 have no source pixels. With black as the key their fill matches exactly,
    // so they drop out of the region.
    auto blackKey = BitmapToRegion(image, 700, 400, 0x00000000, 0);
    EXPECT_FALSE(blackKey->intersects(QRect(640, 0, 60, 400)));
}

TEST(BitmapToRegion, EmptyAndNull) {
    QImage clear(300, 200, QImage::Format_RGB32);
    clear.fill(QColor(255, 0, 255));
    auto region = BitmapToRegion(clear, 300, 200, 0x00FF00FF, 0);
    ASSERT_TRUE(region);  // a region, empty
    EXPECT_TRUE(region->isEmpty());
    // A null image, a zero width or a negative height gives no region at all, unlike the empty
    // region above.
    EXPECT_FALSE(BitmapToRegion(QImage(), 10, 10, 0, 0));
    EXPECT_FALSE(BitmapToRegion(clear, 0, 10, 0, 0));
    EXPECT_FALSE(BitmapToRegion(clear, 10, -1, 0, 0));
    // Other formats are read through the same 32-bit layout.
    QImage indexed = clear.convertToFormat(QImage::Format_Indexed8);
    // The temporary painter ends with this statement, so painting is finished before the image is
    // converted below.
    QPainter(&clear).fillRect(QRect(10, 20, 30, 40), QColor(1, 2, 3));
    QImage rgb888 = clear.convertToFormat(QImage::Format_RGB888);
    auto fromRgb888 = BitmapToRegion(rgb888, 300, 200, 0x00FF00FF, 0);
    EXPECT_EQ(*fromRgb888, QRegion(10, 20, 30, 40));
    EXPECT_TRUE(BitmapToRegion(indexed, 300, 200, 0x00FF00FF, 0)->isEmpty());
}

// ---- LoadBitmapFile
// ------------------------------------------------------------------------------

class BitmapFiles : public ::testing::Test {
  protected:
    // Our picture saved as PNG against ImageMagick's PNG of the same file: the count of
    // differing pixels.
    std::string differingPixels(const std::string& file) {
        // Returns the count as text; any other text names the step that failed, so it shows up in
        // the caller's comparison with "0".
        uchar* bits = nullptr;
        auto image = LoadBitmapFile(win(file), &bits);
        if (!image) return "not loaded";
        // The pointer handed out must be the returned image's own pixels. constBits() is used
        // because bits() may detach the image and move its data.
        if (bits != image->constBits()) return "bits elsewhere";
        const std::string ours = file + ".ours.png", ref = file + ".ref.png";
        if (!image->save(QString::fromStdString(ours), "PNG")) return "not saved";
        auto r = shelltest::run(kConvert + " " + quote(file) + " " + quote(ref));
        if (r.status != 0) return r.out;
        // compare writes the count to stderr, hence 2>&1, and "null:" discards the difference
        // picture. Its exit status is nonzero when pixels differ, so the text is returned without
        // testing it.
        r = shelltest::run(kCompare + " -metric AE " + quote(ours) + " " + quote(ref) +
                           " null: 2>&1");
        return r.out;
    }
    std::uint32_t headerSize(const std::string& file) {
        // read() takes a name relative to the directory, so the directory and the slash are cut
        // off. The header size is a little-endian number at offset 14; its two low bytes are
        // enough for 40 and 124.
        std::string bytes = dir.read(file.substr(dir.path().size() + 1));
        return bytes.size() < 18 ? 0
                                 : static_cast<unsigned char>(bytes[14]) |
                                       static_cast<unsigned char>(bytes[15]) << 8;
    }
    TempDir dir;
};

TEST_F(BitmapFiles, LoadToTheSamePixelsAsImageMagick) {
    const std::string src = dir.path("src.png");
    // At 24 bits a row of 97 pixels takes 291 bytes and is padded to 292, so a reader that ignored
    // the padding would shift the rows.
    ASSERT_EQ(
        shelltest::run(kConvert + " -size 97x61 plasma:fractal -seed 5 -alpha off " + quote(src))
            .status,
        0);
    struct Case {
        const char* name;
        const char* options;
        std::uint32_t header;
    };
    const Case cases[] = {
        {"v3.bmp", "-type TrueColor BMP3:", 40},
        {"v3-palette.bmp", "-colors 200 -type Palette BMP3:", 40},
        {"v5.bmp", "-type TrueColor BMP:", 124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path(c.name);
        // The options end in the format prefix, such as "BMP3:", which must touch the file name;
        // that is why no blank is added between them.
        auto r = shelltest::run(kConvert + " " + quote(src) + " " + c.options + quote(file));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(headerSize(file), c.header);
        EXPECT_EQ(differingPixels(file), "0");
    }
}

TEST_F(BitmapFiles, WhatIsNotABitmapGivesNothing) {
    dir.write("png.bmp", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
    dir.write("short.bmp", "BM");
    dir.write("empty.bmp", "");
    const std::string good = dir.path("good.bmp");
    ASSERT_EQ(shelltest::run(kConvert + " -size 20x20 xc:red BMP3:" + quote(good)).status, 0);
    std::string bytes = dir.read("good.bmp");
    dir.write("cut.bmp", bytes.substr(0, 60));        // the pixels cut off
    dir.write("header.bmp", "MB" + bytes.substr(2));  // the signature the other way round
    for (const char* name :
         {"png.bmp", "short.bmp", "empty.bmp", "cut.bmp", "header.bmp", "missing.bmp"}) {
        SCOPED_TRACE(name);
        // A marker that is never dereferenced; it shows that a failed load does not write to the
        // caller's pointer, not even null.
        uchar* bits = reinterpret_cast<uchar*>(1);
        EXPECT_FALSE(LoadBitmapFile(win(dir.path(name)), &bits));
        EXPECT_EQ(bits, reinterpret_cast<uchar*>(1));  // untouched
    }
    // The undamaged file loads, so the failures of its two altered copies come from the changes
    // made to them. It also shows that the pointer argument can be left out.
    EXPECT_TRUE(LoadBitmapFile(win(good)));
}

// A 24-bit bitmap header of the size, with every pixel present (grey).
std::string plainBitmap(std::int32_t width, std::int32_t height, std::uint32_t compression = 0) {
    // Rows are padded to a multiple of 4 bytes: a width of 10 needs 240 bits, and (240 + 31) / 32
    // * 4 gives 32 bytes.
    const std::int64_t stride = (std::int64_t{width} * 24 + 31) / 32 * 4;
    const std::string pixels(static_cast<std::size_t>(stride * std::abs(height)), '\x80');
    std::string h(54, '\0');
    // Writes the low `n` bytes of `v` from offset `at`, lowest byte first, as BMP headers store
    // their numbers.
    auto put = [&](int at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    h[0] = 'B', h[1] = 'M';
    put(2, static_cast<std::uint32_t>(54 + pixels.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    // The cast keeps the bits of a negative height, which marks a top-down picture: -9000 is
    // stored as 0xFFFFDCD8.
    put(22, static_cast<std::uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(30, compression, 4);
    return h + pixels;
}

TEST_F(BitmapFiles, PicturesLargerThanAnyWindowAreRefusedFromTheirHeader) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        std::uint32_t compression;
        bool loads;
    };
    // 8192 still loads and 9000 does not, in either direction and whatever the sign of the height.
    const Case cases[] = {
        {"wide.bmp", 9000, 10, 0, false},
        {"tall.bmp", 10, -9000, 0, false},  // top-down
        {"rle.bmp", 9000, 9000, 1, false},  // compressed: refused before the reader sees it
        {"edge.bmp", 8192, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The compressed case keeps just its 54 header bytes, so the 243,000,000 bytes of pixels
        // built for 9000 x 9000 are never written to disk.
        const std::string bytes = c.compression == 0
                                      ? plainBitmap(c.width, c.height)
                                      : plainBitmap(c.width, c.height, 1).substr(0, 54);
        dir.write(c.name, bytes);
        auto image = LoadBitmapFile(win(dir.path(c.name)));
        EXPECT_EQ(image.has_value(), c.loads);
        if (image) {
            EXPECT_EQ(image->size(), QSize(c.width, std::abs(c.height)));
        }
    }
}

}  // namespace
