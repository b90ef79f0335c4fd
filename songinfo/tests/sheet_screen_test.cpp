// SongLookup's windows on a virtual X display: each one as the screen shows it equals its own
// picture (grab) within 0.5 % of its pixels, and the sheets' top rows are the banner bitmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zip_test_support.h"

namespace {

namespace ziptest = talmo::ziptest;

// Returns the last line that is not empty, or an empty string when there is none. Tool output may
// carry messages before the number and a blank line after it: "warn\n12\n\n" first gives "warn",
// then "12", and the blank line changes nothing.
std::string lastLine(const std::string& text) {
    std::string last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) last = text.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

// Width and height stay 0 when no place.txt could be read, which is how the test notices that the
// program never got that far.
struct Shot {
    std::string folder;
    std::string place;  // WxH+X+Y
    std::string output;
    int width = 0, height = 0;
};

Shot take(const std::string& which) {
    Shot shot;
    shot.folder = ziptest::scratch("songlookup-screen-" + which);
    const std::string program =
        std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/songlookup_shot";
    // The program runs in the background and creates "ready" once its files are written; the loop
    // waits up to 300 times 0.1 s for it. It keeps its window open by itself, so the script kills
    // it after the shot. Unsetting QT_QPA_PLATFORM keeps an inherited platform choice from
    // steering Qt away from the virtual display.
    const std::string script =
        "unset QT_QPA_PLATFORM; export ASAN_OPTIONS=detect_leaks=0:intercept_strndup=0; cd " +
        ziptest::quote(shot.folder) + " && { " + ziptest::quote(program) + " " + which +
        " . & pid=$!; " +
        "for i in $(seq 1 300); do [ -f ready ] && break; sleep 0.1; done; "
        "sleep 0.5; import -window root screen.png; kill $pid; wait $pid; } 2>&1";
    shot.output = ziptest::run("timeout 120 xvfb-run -a -s '-screen 0 1024x768x24' sh -c " +
                               ziptest::quote(script) + " 2>&1");
    std::ifstream in(shot.folder + "/place.txt");
    std::getline(in, shot.place);
    // Reads the size alone: "430x300+40+30" gives 430 and 300. The whole text stays in place for
    // the crop.
    std::sscanf(shot.place.c_str(), "%dx%d", &shot.width, &shot.height);
    return shot;
}

// Pixels that differ between two pictures (ImageMagick's absolute error count).
double differing(const std::string& a, const std::string& b) {
    // compare prints its count on stderr and without a line end, hence the redirection and the
    // echo.
    return std::atof(lastLine(ziptest::run("compare -metric AE " + ziptest::quote(a) + " " +
                                           ziptest::quote(b) + " null: 2>&1; echo"))
                         .c_str());
}

class SongLookupSheetScreen : public ::testing::TestWithParam<std::string> {};

TEST_P(SongLookupSheetScreen, TheWindowOnTheScreenIsItsOwnPicture) {
    if (std::system("command -v xvfb-run >/dev/null && command -v import >/dev/null") != 0)
        GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    const Shot shot = take(GetParam());
    ASSERT_GT(shot.width, 0) << shot.folder << "\n" << shot.output;
    const std::string f = shot.folder;
    ziptest::run("convert " + ziptest::quote(f + "/screen.png") + " -crop " + shot.place +
                 " +repage " + ziptest::quote(f + "/window.png"));
    // The tolerance scales with the window: 400 by 300 is 120000 pixels, so up to 600 may differ.
    const double total = static_cast<double>(shot.width) * shot.height;
    EXPECT_LE(differing(f + "/window.png", f + "/grab.png"), total * 0.005) << f;
    if (GetParam() != "chooser") {
        // The banner across the top: the pixels of bitmap 149 at its own size.
        const std::string banner =
            std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/lang/eng/#2/#149";
        // The size comes from the bitmap itself and serves twice, as the crop of the window's top
        // left corner and as the pixel count for the tolerance.
        const std::string size = ziptest::run("identify -format %wx%h " + ziptest::quote(banner));
        ziptest::run("convert " + ziptest::quote(f + "/window.png") + " -crop " + size +
                     "+0+0 +repage " + ziptest::quote(f + "/top.png") + " && convert " +
                     ziptest::quote(banner) + " " + ziptest::quote(f + "/banner.png"));
        int w = 0, h = 0;
        std::sscanf(size.c_str(), "%dx%d", &w, &h);
        ASSERT_GT(w * h, 0) << size;
        EXPECT_LE(differing(f + "/top.png", f + "/banner.png"), w * h * 0.005) << f;
    }
}

// Each value is passed to songlookup_shot as WHICH and also ends the scratch folder's name.
INSTANTIATE_TEST_SUITE_P(Windows, SongLookupSheetScreen,
                         ::testing::Values("match", "nomatch", "chooser", "general", "edit"));

}  // namespace
