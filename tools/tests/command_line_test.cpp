// The programs and scripts a user meets first: each tool's --help, and the desktop entry that
// ./run installs, judged by desktop-file-validate.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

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
    }
    void TearDown() override {
        if (!HasFailure() && !dir_.empty()) run("rm -rf " + shellQuote(dir_));
    }
    // An installation of the built program in `root`.
    void makeInstallation(const std::string& root) {
        fsys::create_directories(root + "/bin");
        fsys::create_symlink(build() + "/bin/tHub", root + "/bin/tHub");
        fsys::copy_file(build() + "/bin/tHubEng.lang", root + "/bin/tHubEng.lang");
    }
    // A command run for a user whose desktop folders all lie in the test's folder, with no
    // desktop environment of its own: the desktop's tools read only what the test wrote.
    std::string asUser(const std::string& command, int* status) {
        std::string env =
            "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION "
            "-u GNOME_DESKTOP_SESSION_ID -u MATE_DESKTOP_SESSION_ID";
        for (const auto& [name, rel] : {std::pair{"HOME", "/home"},
                                        {"XDG_CONFIG_HOME", "/config"},
                                        {"XDG_DATA_HOME", "/data"},
                                        {"XDG_DATA_DIRS", "/system-data"},
                                        {"XDG_CONFIG_DIRS", "/system-config"}})
            env += std::string(" ") + name + "=" + shellQuote(dir_ + rel);
        return run(env + " " + command, status);
    }
    std::string install(const std::string& root, int* status) {
        return asUser(shellQuote(source() + "/tools/install-desktop-entry") + " " +
                          shellQuote(root) + " 2>&1",
                      status);
    }
    std::string dir_;
};

// The entry names the installation's program so that the desktop starts it: bare where the
// format allows, so that the desktop's own tools take the program as the default of the types
// the user's list gives it; quoted, and escaped for the command and then for the value, where
// the path holds a character the format reserves.
TEST_F(DesktopEntry, IsValidNamesTheProgramAndItsIconAndIsWrittenOnce) {
    const struct {
        const char* name;
        std::string folder;
        std::string exec;  // the entry's command for the installation in `folder`
        bool defaultsAnswered;
    } cases[] = {
        {"plain", "TalmoHub-1.0_x", "Exec=" + dir_ + "/TalmoHub-1.0_x/bin/tHub %f", true},
        {"reserved characters", "Talmo \"Hub\" $HOME",
         "Exec=\"" + dir_ + "/Talmo \\\\\"Hub\\\\\" \\\\$HOME/bin/tHub\" %f", false},
        {"a percent sign", "Talmo100%", "Exec=" + dir_ + "/Talmo100%%/bin/tHub %f", false},
    };
    const std::string entry = dir_ + "/data/applications/talmo-hub.desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir_ + "/" + c.folder;
        makeInstallation(root);
        fsys::remove_all(dir_ + "/config");
        int status = -1;
        std::string out = install(root, &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(fsys::exists(entry)) << out;
        EXPECT_EQ(run("desktop-file-validate " + shellQuote(entry) + " 2>&1", &status), "");
        EXPECT_EQ(status, 0);
        std::ifstream in(entry);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("\n" + c.exec + "\n"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("MimeType=audio/mpeg;"), std::string::npos);
        const std::string icon = dir_ + "/data/icons/hicolor/32x32/apps/talmo-hub.png";
        EXPECT_NE(text.str().find("Icon=" + icon + "\n"), std::string::npos) << text.str();
        std::ifstream png(icon, std::ios::binary);
        std::string magic(8, '\0');
        png.read(magic.data(), 8);
        EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
        // As it should be already: nothing is said or written again.
        out = install(root, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        // The user's list makes it the default of types it lists and of one it does not; the
        // desktop's own tool answers it (a program it cannot find there gets no answer). The
        // command's first word must then be a path the tool finds (a percent sign is doubled).
        if (!c.defaultsAnswered) continue;
        if (run("command -v xdg-mime").empty()) continue;  // xdg-utils comes with the set-up
        const char* types[] = {"audio/x-wav", "audio/mpeg", "audio/x-scpls", "audio/mpegurl"};
        for (const char* type : types) {
            asUser("xdg-mime default talmo-hub.desktop " + std::string(type), &status);
            EXPECT_EQ(status, 0) << type;
        }
        for (const char* type : types)
            EXPECT_EQ(asUser("xdg-mime query default " + std::string(type) + " 2>&1", &status),
                      "talmo-hub.desktop\n")
                << type;
    }
}

}  // namespace
