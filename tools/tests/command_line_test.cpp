// The programs and scripts a user meets first: each tool's --help, and the desktop entry that
// ./run installs, judged by desktop-file-validate.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "talmo/testkit/command.h"

namespace {

using talmo::testkit::run;
using talmo::testkit::shellQuote;
namespace fsys = std::filesystem;

std::string build() {
    return std::getenv("TALMO_BUILD_DIR");
}
std::string source() {
    return std::getenv("TALMO_SOURCE_DIR");
}

TEST(CommandLines, EachToolPrintsItsUsageOnHelpAndSucceeds) {
    for (const char* tool :
         {"isotool", "burntool", "mmcsim", "talmo-regsvr", "talmo-install-data"}) {
        SCOPED_TRACE(tool);
        const std::string path = build() + "/bin/" + tool;
        if (!fsys::exists(path)) continue;  // not built in this configuration
        int status = -1;
        const std::string out = run(shellQuote(path) + " --help 2>/dev/null", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
    }
}

class DesktopEntry : public testing::Test {
  protected:
    void SetUp() override {
        if (!fsys::exists(build() + "/bin/tHub")) GTEST_SKIP() << "tHub is not built";
        dir_ = testing::TempDir() + "desktop_" + std::to_string(::getpid());
        run("rm -rf " + shellQuote(dir_));
        // An installation in a folder whose name needs quoting in the entry's command.
        root_ = dir_ + "/Talmo \"Hub\" $HOME";
        fsys::create_directories(root_ + "/bin");
        fsys::create_symlink(build() + "/bin/tHub", root_ + "/bin/tHub");
        fsys::copy_file(build() + "/bin/tHubEng.lang", root_ + "/bin/tHubEng.lang");
    }
    void TearDown() override {
        if (!HasFailure() && !dir_.empty()) run("rm -rf " + shellQuote(dir_));
    }
    std::string install(int* status) {
        return run("XDG_DATA_HOME=" + shellQuote(dir_ + "/data") + " " +
                       shellQuote(source() + "/tools/install-desktop-entry") + " " +
                       shellQuote(root_) + " 2>&1",
                   status);
    }
    std::string dir_, root_;
};

TEST_F(DesktopEntry, IsValidNamesTheProgramAndItsIconAndIsWrittenOnce) {
    int status = -1;
    std::string out = install(&status);
    ASSERT_EQ(status, 0) << out;
    const std::string entry = dir_ + "/data/applications/talmo-hub.desktop";
    ASSERT_TRUE(fsys::exists(entry)) << out;
    EXPECT_EQ(run("desktop-file-validate " + shellQuote(entry) + " 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    // The quoted program path, escaped for the command and then for the value.
    EXPECT_NE(text.str().find("Exec=\"" + dir_ + "/Talmo \\\\\"Hub\\\\\" \\\\$HOME/bin/tHub\" %f"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("MimeType=audio/mpeg;"), std::string::npos);
    const std::string icon = dir_ + "/data/icons/hicolor/32x32/apps/talmo-hub.png";
    EXPECT_NE(text.str().find("Icon=" + icon + "\n"), std::string::npos) << text.str();
    std::ifstream png(icon, std::ios::binary);
    std::string magic(8, '\0');
    png.read(magic.data(), 8);
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
    // As it should be already: nothing is said or written again.
    out = install(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");
}

}  // namespace
