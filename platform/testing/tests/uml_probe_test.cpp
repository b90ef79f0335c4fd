// The user-mode kernel's probe boot, kept in the build tree: each test process asks whether the
// kernel starts here, and only the first process of a kernel on a host boots to find out. Judged
// with a stand-in kernel that counts its boots, each question asked by a fresh process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "talmo/testkit/command.h"
#include "talmo/testkit/uml_fat.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UmlProbeKept : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("uml-probe-kept-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "build");
        kernel_ = root_ / "linux";
        boots_ = root_ / "boots";
    }
    void TearDown() override { fs::remove_all(root_); }

    // A stand-in kernel that counts its boot and says its first program started (or, `stops`,
    // panics before it).
    void makeKernel(bool stops, const std::string& extra = "") {
        std::ofstream(kernel_, std::ios::trunc)
            << "#!/bin/sh\necho boot >> " << shellQuote(boots_.string()) << "\n"
            << (stops ? "echo 'Kernel panic - not syncing: no init found'\n"
                      : "echo '@@talmo-uml started'\n")
            << extra;
        fs::permissions(kernel_, fs::perms::owner_all);
    }
    int bootsMade() const {
        const std::string text = contentOf(boots_);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // The question asked by a fresh process of this program: its answer ("usable", or why not).
    std::string askInAFreshProcess() {
        const fs::path answer = root_ / "answer";
        fs::remove(answer);
        const auto r =
            runCommand("TALMO_BUILD_DIR=" + shellQuote((root_ / "build").string()) +
                           " TALMO_UML_KERNEL=" + shellQuote(kernel_.string()) +
                           " TALMO_UML_PROBE_ANSWER=" + shellQuote(answer.string()) + " " +
                           shellQuote(fs::read_symlink("/proc/self/exe").string()) +
                           " --gtest_filter=UmlProbeKept.XChildAsks",
                       {.withStderr = true});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return contentOf(answer);
    }
    fs::path kept() const { return root_ / "build/uml/probe-kept.txt"; }

    fs::path root_, kernel_, boots_;
};

// The child half: asks once and writes the answer where the parent reads it.
TEST_F(UmlProbeKept, XChildAsks) {
    const char* to = std::getenv("TALMO_UML_PROBE_ANSWER");
    if (!to) GTEST_SKIP() << "run by UmlProbeKept's cases";
    std::string why;
    const bool usable = talmo::testkit::umlUsable(&why);
    std::ofstream(to) << (usable ? std::string("usable") : "unusable: " + why);
}

// The first process boots and keeps the start; a second reads it and makes no boot; a kernel
// changed in place, a kept file that is damaged or empty, and a file kept for another kernel are
// each asked again with a boot.
TEST_F(UmlProbeKept, ASecondProcessReadsTheKeptStartAndAChangedKeyBootsAgain) {
    makeKernel(false);
    const std::string first = askInAFreshProcess();
    if (bootsMade() == 0) GTEST_SKIP() << "the kit's own needs are missing here: " << first;
    EXPECT_EQ(first, "usable");
    EXPECT_EQ(bootsMade(), 1);
    ASSERT_TRUE(fs::is_regular_file(kept()));
    EXPECT_EQ(askInAFreshProcess(), "usable");
    EXPECT_EQ(bootsMade(), 1) << "the kept answer was not read";
    // Nothing is left beside it from the writing.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kept().parent_path()))
        ++files;
    EXPECT_EQ(files, 1);

    // Another kernel binary in the same place: its identity changed.
    makeKernel(false, "# rebuilt\n");
    EXPECT_EQ(askInAFreshProcess(), "usable");
    EXPECT_EQ(bootsMade(), 2);
    EXPECT_EQ(askInAFreshProcess(), "usable");
    EXPECT_EQ(bootsMade(), 2);

    // A kept file cut short, emptied, or made unreadable: asked again, and kept anew.
    const std::string whole = contentOf(kept());
    ASSERT_FALSE(whole.empty());
    int boots = bootsMade();
    for (const std::string& damaged : {whole.substr(0, whole.size() / 2), std::string(),
                                       whole.substr(0, whole.size() - 1) + "x"}) {
        std::ofstream(kept(), std::ios::trunc) << damaged;
        EXPECT_EQ(askInAFreshProcess(), "usable");
        EXPECT_EQ(bootsMade(), ++boots);
        EXPECT_EQ(contentOf(kept()), whole);
    }
    if (::geteuid() != 0) {
        fs::permissions(kept(), fs::perms::none);
        EXPECT_EQ(askInAFreshProcess(), "usable");
        EXPECT_EQ(bootsMade(), ++boots);
    }
}

// A kernel that stops before its first program is not kept as stopping: each process asks again
// and is told why.
TEST_F(UmlProbeKept, AKernelThatStopsIsAskedAgainByEachProcess) {
    makeKernel(true);
    const std::string first = askInAFreshProcess();
    if (bootsMade() == 0) GTEST_SKIP() << "the kit's own needs are missing here: " << first;
    EXPECT_NE(first.find("unusable: "), std::string::npos) << first;
    EXPECT_NE(first.find("Kernel panic"), std::string::npos) << first;
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_EQ(askInAFreshProcess(), first);
    EXPECT_EQ(bootsMade(), 2);
}

}  // namespace
