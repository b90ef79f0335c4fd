#include "talmo/testkit/uml_fat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "talmo/testkit/command.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::shellQuote;
using talmo::testkit::UmlBootOptions;
using talmo::testkit::UmlFat;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UmlFatKit : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
        root_ = fs::path(::testing::TempDir()) / ("uml-kit-" + std::to_string(getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }
    fs::path root_;
};

// A boot runs its steps on the kernel's own driver with the variables given, tells each step's
// output and exit code, and leaves a sound volume that the image's reader sees: a folder renamed
// with a file in it keeps the file (a FUSE driver's fault that the player's database met).
TEST_F(UmlFatKit, StepsRunOnTheKernelsDriverAndTheVolumeIsReadBack) {
    UmlFat fat((root_ / "vol").string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    const std::string v = shellQuote(fat.mountPoint());
    UmlBootOptions options;
    options.environment = {"KIT_WORD=two words"};
    const auto boot = fat.boot({"mkdir " + v + "/d1 && printf '%s' \"$KIT_WORD\" > " + v +
                                    "/d1/f && mv " + v + "/d1 " + v + "/D2 && cat " + v + "/d2/F",
                                "exit 3"},
                               options);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
    EXPECT_FALSE(boot.cut);
    ASSERT_EQ(boot.steps.size(), 2u) << boot.console;
    EXPECT_EQ(boot.steps[0].exitCode, 0);
    EXPECT_EQ(boot.steps[0].out, "two words");
    EXPECT_EQ(boot.steps[1].exitCode, 3);
    EXPECT_FALSE(boot.ok());
    const auto fsck = fat.fsck();
    EXPECT_TRUE(fsck.clean()) << fsck.out;
    EXPECT_EQ(fat.list(""), std::vector<std::string>{"D2"});
    ASSERT_TRUE(fat.copyOut("D2/f", (root_ / "f").string()));
    EXPECT_EQ(contentOf(root_ / "f"), "two words");
    EXPECT_FALSE(fat.copyOut("D2/missing", (root_ / "missing").string()));
}

// Locks taken in the user-mode kernel do not reach this machine's processes: the steps get a
// home, cache, configuration, data and runtime folder of their own (one given to the boot
// wins), never the ones this process shares with the others of a test run, and the folders go
// with the image.
TEST_F(UmlFatKit, StepsGetFoldersOfTheirOwnForWhatOtherProcessesLock) {
    const fs::path shared = root_ / "shared-cache", given = root_ / "given-data";
    fs::create_directories(shared);
    fs::create_directories(given);
    std::ofstream(shared / "held") << "a live process's";
    const char* before = std::getenv("XDG_CACHE_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CACHE_HOME", shared.c_str(), 1);
    {
        UmlFat fat((root_ / "vol").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        UmlBootOptions options;
        options.environment = {"XDG_DATA_HOME=" + given.string()};
        const auto boot = fat.boot(
            {"for v in HOME XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR; do "
             "eval d=\\$$v; echo \"$v=$d\"; touch \"$d/written\" || echo \"$v unusable\"; done; "
             "test -e \"$XDG_CACHE_HOME/held\" && echo 'the shared cache'; true"},
            options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const std::string out = boot.steps[0].out;
        EXPECT_EQ(out.find("unusable"), std::string::npos) << out;
        EXPECT_EQ(out.find("the shared cache"), std::string::npos) << out;
        EXPECT_NE(out.find("XDG_DATA_HOME=" + given.string() + "\n"), std::string::npos) << out;
        const std::string own = (root_ / "vol.uml" / "home").string();
        for (const char* v : {"HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
            EXPECT_NE(out.find(v + own), std::string::npos) << v << "\n" << out;
        EXPECT_TRUE(fs::exists(given / "written"));
    }
    if (before)
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    EXPECT_FALSE(fs::exists(root_ / "vol.uml"));
    EXPECT_TRUE(fs::exists(shared / "held"));
}

// The power cut loses what the kernel had not written: a file renamed over another, its folder
// forced and then another file forced, is left on freed clusters; forcing the moved file itself
// leaves none. fsck.fat names the first and not the second.
TEST_F(UmlFatKit, APowerCutAfterAReplacingRenameShowsWhatWasNotForced) {
    struct Case {
        const char* what;
        const char* forceMoved;
        bool broken;
    };
    for (const Case& c : {Case{"the folder forced", "", true},
                          Case{"the moved file forced", "sync \"$V/A\"; ", false}}) {
        SCOPED_TRACE(c.what);
        UmlFat fat((root_ / (c.broken ? "folder" : "file")).string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        UmlBootOptions options;
        options.environment = {"V=" + fat.mountPoint()};
        options.cutAtLine = "cut here";
        const auto boot =
            fat.boot({std::string("head -c 300000 /dev/urandom > \"$V/A\"; sync; "
                                  "head -c 200000 /dev/urandom > \"$V/A.new\"; sync \"$V/A.new\"; "
                                  "mv \"$V/A.new\" \"$V/A\"; sync \"$V\"; ") +
                      c.forceMoved + "echo b > \"$V/B\"; sync \"$V/B\"; echo cut here; sleep 600"},
                     options);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
        EXPECT_TRUE(boot.cut);
        EXPECT_FALSE(boot.timedOut);
        const auto fsck = fat.fsck();
        EXPECT_FALSE(fsck.clean()) << fsck.out;  // the dirty bit at least
        EXPECT_EQ(!fsck.brokenFiles().empty(), c.broken) << fsck.out;
        if (!c.broken) {
            ASSERT_TRUE(fat.copyOut("A", (root_ / "A").string()));
            EXPECT_EQ(fs::file_size(root_ / "A"), 200000u);
        }
    }
}

}  // namespace
