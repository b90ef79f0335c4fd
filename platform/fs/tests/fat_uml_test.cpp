#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "talmo/testkit/command.h"
#include "talmo/testkit/uml_fat.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::shellQuote;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each way the layer puts a file in place on the player (a move over a file, with and without
// write-through, ReplaceFileW, CopyFileW over a file, a file made anew over an old one, ordered
// renames, a move to a new name, a folder renamed into place), then a save elsewhere forced and
// the power cut, on the kernel's own FAT driver: fsck.fat finds no name on freed clusters, and
// each name holds a whole file, the new one where the move was written through.
TEST(PlacingFilesOnFat, APowerCutAfterwardsLeavesEveryNameOnAWholeFile) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root = fs::path(::testing::TempDir()) / ("fs-uml-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        options.cutAtLine = "placed";
        const auto boot = fat.boot({shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
                                    " replace-all " + shellQuote(fat.mountPoint())},
                                   options);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
        ASSERT_EQ(boot.steps.size(), 1u) << boot.console;
        ASSERT_TRUE(boot.cut) << boot.steps[0].out;
        ASSERT_NE(boot.steps[0].out.find("placed"), std::string::npos) << boot.steps[0].out;

        const auto fsck = fat.fsck();
        EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
        const std::string made(200000, 'n'), old(300000, 'o');
        struct Case {
            const char* way;
            const char* name;
            bool newOnly;  // written through: the new file, never the old one
        };
        for (const Case& c :
             {Case{"move", "A", false}, Case{"move-through", "A", true},
              Case{"replace", "A", false}, Case{"copy", "A", false},
              Case{"create-always", "A", false}, Case{"ordered", "A", false},
              Case{"ordered-through", "A", true}, Case{"new-name-through", "N", true},
              Case{"folder-through", "D/f", true}}) {
            SCOPED_TRACE(c.way);
            const fs::path out = root / (std::string(c.way) + ".out");
            if (!fat.copyOut(std::string(c.way) + "/" + c.name, out.string())) {
                ADD_FAILURE() << "not on the volume";
                continue;
            }
            const std::string got = contentOf(out);
            EXPECT_TRUE(got == made || (!c.newOnly && got == old))
                << got.size() << " bytes, starting " << got.substr(0, 8);
        }
    }
    fs::remove_all(root);
}

}  // namespace
