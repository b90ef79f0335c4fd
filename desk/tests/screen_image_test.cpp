// The screen image converter against fixtures made by ImageMagick (and by a small Python writer
// for the forms it cannot write), judged byte for byte by an independent Python reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "screen_image.h"
#include "talmo/testkit/command.h"
#include "win/path.h"

namespace {

using namespace talmo::desk;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

std::string source(const std::string& name) {
    return std::string(getenv("TALMO_SOURCE_DIR")) + "/desk/tests/" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScreenImage : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-screen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!mount_.empty()) run("umount " + shellQuote(mount_) + " 2>/dev/null");
        std::error_code ec;
        std::filesystem::permissions(dir_ + "/out", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::u16string win(const std::string& native) const { return *talmo::fs::toWindows(native); }
    void sh(const std::string& command) {
        int status = -1;
        const std::string out = run("cd " + shellQuote(dir_) + " && " + command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command << "\n" << out;
    }
    // ImageMagick's view of a fixture: colours, width, height.
    std::string identify(const std::string& name) {
        return run("/usr/bin/identify -format '%k %w %h' " + shellQuote(path(name)));
    }
    // The fixture's header as Python's struct reads it: header size, bit count, colours used,
    // compression and height.
    std::string header(const std::string& name) {
        return run(
            "/usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],\"rb\").read(); "
            "s,w,h,p,b,c=struct.unpack_from(\"<IiiHHI\",d,14); "
            "print(s,b,struct.unpack_from(\"<I\",d,46)[0],c,h,end=\"\")' " +
            shellQuote(path(name)));
    }
    int convert(const std::string& out, const std::string& bitmap, int w, int h) {
        return ConvertToBinary_2_4(win(out), win(path(bitmap)), w, h);
    }
    std::string dir_;
    std::string mount_;
};

struct Fixture {
    const char* name;
    const char* make;        // run in the test's folder
    const char* identified;  // identify's "%k %w %h"
    const char* header;      // header size, bits, colours used, compression, height
};

// Every convertible form: the judge's file and ours are the same bytes.
TEST_F(ScreenImage, ConvertibleFixturesMatchTheIndependentReader) {
    const Fixture fixtures[] = {
        {"golden.bmp",
         "/usr/bin/convert -size 10x4 xc:white -fill black -draw 'point 0,0' -draw 'point 9,3' "
         "-type truecolor BMP3:golden.bmp",
         "2 10 4", "40 24 0 0 4"},
        {"rgb24.bmp",
         "/usr/bin/python3 $SRC/make_bitmap.py ppm many.ppm 220 176 1500 && "
         "/usr/bin/convert many.ppm -type truecolor BMP3:rgb24.bmp",
         "1500 220 176", "40 24 0 0 176"},
        {"pal256.bmp",
         "/usr/bin/python3 $SRC/make_bitmap.py ppm p256.ppm 33 21 256 && "
         "/usr/bin/convert p256.ppm -type palette -compress none BMP3:pal256.bmp",
         "256 33 21", "40 8 256 0 21"},
        {"pal16.bmp",
         "/usr/bin/python3 $SRC/make_bitmap.py ppm p16.ppm 13 7 16 && "
         "/usr/bin/convert p16.ppm -type palette -compress none BMP3:pal16.bmp",
         "16 13 7", "40 4 16 0 7"},
        {"pal4.bmp", "/usr/bin/python3 $SRC/make_bitmap.py bmp pal4.bmp 11 5 4 --used 4", "4 11 5",
         "40 4 4 0 5"},
        {"v5header.bmp",
         "/usr/bin/python3 $SRC/make_bitmap.py ppm v5.ppm 9 6 40 && "
         "/usr/bin/convert v5.ppm -type truecolor BMP:v5header.bmp",
         "40 9 6", "124 24 0 0 6"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        sh(std::string("SRC=") + shellQuote(source("")) + " && " + f.make);
        ASSERT_EQ(identify(f.name), f.identified);
        ASSERT_EQ(header(f.name), f.header);
        int w = 0, h = 0;
        sscanf(f.identified, "%*d %d %d", &w, &h);
        const std::string ours = path(std::string(f.name) + ".raw");
        ASSERT_EQ(convert(ours, f.name, w, h), kScreenImageWritten);
        sh("/usr/bin/python3 " + shellQuote(source("screen_image_judge.py")) + " " + f.name +
           " judged.raw && cmp judged.raw " + shellQuote(ours));
    }

    // The golden picture: header words, 4-byte rows top first, black corners, white 0 and
    // nothing after the tenth pixel.
    const std::string raw = slurp(path("golden.bmp.raw"));
    ASSERT_EQ(raw.size(), 32u + 4 * 4);
    const unsigned char expectHeader[32] = {32, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0,
                                            0,  0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(raw.substr(0, 32), std::string(reinterpret_cast<const char*>(expectHeader), 32));
    const auto at = [&](int row, int k) {
        return static_cast<unsigned char>(raw[32 + 4 * row + k]);
    };
    EXPECT_EQ(at(0, 0), 0xC0);  // top-left black, then white
    EXPECT_EQ(at(0, 1), 0x00);
    EXPECT_EQ(at(3, 2), 0x30);  // the tenth pixel of the bottom row black, level 0 after it
    EXPECT_EQ(at(3, 3), 0x00);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(at(row, 3), 0) << row;
}

// Refusals leave an existing output byte for byte and add nothing to its folder.
TEST_F(ScreenImage, RefusalsLeaveTheOutputAndItsFolderAsTheyWere) {
    sh("mkdir out && printf 'the old splash' > out/splash.raw && cp out/splash.raw old.raw");
    sh("/usr/bin/convert -size 10x4 xc:white -type truecolor BMP3:good.bmp");
    struct Refusal {
        const char* name;
        const char* make;
        const char* header;  // checked by struct where the form matters; empty: not a bitmap
        int width, height, result;
    };
    const Refusal refusals[] = {
        {"four8.bmp", "python3 $SRC/make_bitmap.py bmp four8.bmp 8 3 4 --used 8", "40 4 8 0 3", 8,
         3, kScreenImageNotConvertible},
        {"eight100.bmp", "python3 $SRC/make_bitmap.py bmp eight100.bmp 10 10 8 --used 100",
         "40 8 100 0 10", 10, 10, kScreenImageNotConvertible},
        {"one.bmp",
         "/usr/bin/convert -size 8x3 xc:white -fill black -draw 'point 1,1' "
         "-type bilevel -compress none BMP3:one.bmp",
         "40 1 2 0 3", 8, 3, kScreenImageNotConvertible},
        {"sixteen.bmp", "python3 $SRC/make_bitmap.py bmp sixteen.bmp 10 4 16", "40 16 0 0 4", 10, 4,
         kScreenImageNotConvertible},
        {"thirtytwo.bmp",
         "/usr/bin/convert -size 10x4 xc:red -alpha set -define bmp3:alpha=true "
         "BMP3:thirtytwo.bmp",
         "40 32 0 0 4", 10, 4, kScreenImageNotConvertible},
        {"rle8.bmp",
         "python3 $SRC/make_bitmap.py ppm r.ppm 10 4 200 && /usr/bin/convert r.ppm "
         "-type palette -compress RLE BMP3:rle8.bmp",
         "40 8 256 1 4", 10, 4, kScreenImageNotConvertible},
        {"topdown.bmp", "python3 $SRC/make_bitmap.py bmp topdown.bmp 10 4 24 --topdown",
         "40 24 0 0 -4", 10, 4, kScreenImageNotConvertible},
        {"truncated.bmp", "head -c -10 good.bmp > truncated.bmp", "40 24 0 0 4", 10, 4,
         kScreenImageNotConvertible},
        {"text.bmp", "echo 'BM is not enough' > text.bmp", "", 10, 4, kScreenImageNotConvertible},
        {"good.bmp", "true", "40 24 0 0 4", 11, 4, kScreenImageWrongWidth},
        {"good.bmp", "true", "40 24 0 0 4", 10, 5, kScreenImageWrongHeight},
        {"missing.bmp", "true", "", 10, 4, kScreenImageNoBitmap},
    };
    const std::string before = run("ls -a " + shellQuote(path("out")));
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name + std::string(" ") + std::to_string(r.result));
        sh(std::string("SRC=") + shellQuote(source("")) + " && " + r.make);
        if (*r.header) {
            ASSERT_EQ(header(r.name), r.header);
        }
        EXPECT_EQ(convert(path("out/splash.raw"), r.name, r.width, r.height), r.result);
        sh("cmp old.raw out/splash.raw");
        EXPECT_EQ(run("ls -a " + shellQuote(path("out"))), before);
        // Into a folder where the output is new, nothing is left either.
        EXPECT_EQ(convert(path("out/fresh.raw"), r.name, r.width, r.height), r.result);
        EXPECT_EQ(run("ls -a " + shellQuote(path("out"))), before);
    }
    // The same picture converts, and replaces the old file.
    EXPECT_EQ(convert(path("out/splash.raw"), "good.bmp", 10, 4), kScreenImageWritten);
    EXPECT_EQ(slurp(path("out/splash.raw")).size(), 32u + 4 * 4);
}

TEST_F(ScreenImage, AnUnwritableFolderGivesTwoAndKeepsTheOldFile) {
    sh("/usr/bin/convert -size 10x4 xc:white -type truecolor BMP3:good.bmp && mkdir out");
    if (geteuid() == 0) {
        mount_ = path("out");
        int status = -1;
        run("mount -t tmpfs -o size=64k tmpfs " + shellQuote(mount_), &status);
        if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
        sh("printf 'the old splash' > out/splash.raw && cp out/splash.raw old.raw && "
           "mount -o remount,ro " +
           shellQuote(mount_));
    } else {
        sh("printf 'the old splash' > out/splash.raw && cp out/splash.raw old.raw && "
           "chmod 0555 out");
    }
    const std::string before = run("ls -a " + shellQuote(path("out")));
    EXPECT_EQ(convert(path("out/splash.raw"), "good.bmp", 10, 4), kScreenImageNoOutput);
    EXPECT_EQ(convert(path("out/fresh.raw"), "good.bmp", 10, 4), kScreenImageNoOutput);
    sh("cmp old.raw out/splash.raw");
    EXPECT_EQ(run("ls -a " + shellQuote(path("out"))), before);
    EXPECT_EQ(convert(path("nowhere/splash.raw"), "good.bmp", 10, 4), kScreenImageNoOutput);
}

}  // namespace
