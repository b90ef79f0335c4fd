// The look-up progress dialog on a real (virtual) X display: mid-run, the screen shows exactly
// what the dialog's own grab() shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zip_test_support.h"

namespace {

namespace ziptest = talmo::ziptest;

TEST(SongLookupScreen, ProgressDialogMidRunMatchesItsGrab) {
    if (std::system("command -v xvfb-run import compare convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    const std::string build = std::getenv("TALMO_BUILD_DIR");
    const std::string folder = ziptest::scratch("songlookup-screen");
    const std::string q = ziptest::quote(folder);
    const std::string script =
        // The X libraries' own string reads trip the strict string checks and leak at exit.
        "unset QT_QPA_PLATFORM; export ASAN_OPTIONS=detect_leaks=0; cd " + q + " && { " +
        ziptest::quote(build + "/bin/songlookup_screen_host") + " . " +
        ziptest::quote(build + "/bin/tHubEng.lang") +
        " & pid=$!; for i in $(seq 1 300); do [ -s geometry.txt ] && break; sleep 0.1; done; "
        "sleep 0.5; import -window root shot.png; "
        "convert shot.png -crop $(cat geometry.txt) +repage screen.png; touch release; "
        "wait $pid; echo exit=$?; compare -metric AE grab.png screen.png null: 2>&1; echo; }";
    const std::string out =
        ziptest::run("timeout 120 xvfb-run -a -s '-screen 0 800x600x24' sh -c " +
                     ziptest::quote(script) + " 2>&1");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    std::ifstream g(folder + "/geometry.txt");
    int w = 0, h = 0;
    char x = 0;
    g >> w >> x >> h;
    ASSERT_GT(w * h, 0) << out;
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    // Differing pixels: at most 0.5 % of the dialog's.
    EXPECT_LE(std::atof(last.c_str()), 0.005 * w * h) << out;
    // The shot holds the dialog itself, not an empty screen: it has more than one colour.
    const std::string colours =
        ziptest::run("identify -format %k " + ziptest::quote(folder + "/screen.png"));
    EXPECT_GT(std::atoi(colours.c_str()), 2) << colours;
}

}  // namespace
