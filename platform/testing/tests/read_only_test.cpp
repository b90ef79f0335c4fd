/*
 * Tries the same writes in a folder twice, while a guard object holds it read-only and after the
 * guard's scope has ended, so that a write refused for some other reason shows in the second
 * round.
 */
#include "talmo/testkit/read_only.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// What a user tries in a read-only folder: each must fail while it holds and work after.
TEST(ReadOnlyFolder, RefusesEveryWriteUntilItGoes) {
    const fs::path folder =
        fs::path(::testing::TempDir()) / ("read-only-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "old") << "old";
    struct Case {
        const char* what;
        std::function<bool()> write;  // true when the write went through
    };
    // A write that succeeds undoes itself, so the next case finds the folder as it was: the rename
    // goes back to old and the removed sub is made again.
    const Case cases[] = {
        {"a new file",
         [&] {
             const int fd = ::open((folder / "new").c_str(), O_WRONLY | O_CREAT, 0600);
             if (fd < 0) return false;
             ::close(fd);
             ::unlink((folder / "new").c_str());
             return true;
         }},
        {"a rename",
         [&] {
             return ::rename((folder / "old").c_str(), (folder / "renamed").c_str()) == 0 &&
                    ::rename((folder / "renamed").c_str(), (folder / "old").c_str()) == 0;
         }},
        {"a removal of a sub-folder",
         [&] {
             if (::rmdir((folder / "sub").c_str()) != 0) return false;
             ::mkdir((folder / "sub").c_str(), 0755);
             return true;
         }},
    };
    {
        talmo::testkit::ReadOnlyFolder readOnly(folder.string());
        // Where the folder cannot be held, refusals cannot be judged, so the test is skipped with
        // the reason.
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        for (const Case& c : cases)
            EXPECT_FALSE(c.write()) << c.what;
    }
    for (const Case& c : cases)
        EXPECT_TRUE(c.write()) << c.what;
    // A guard on a folder that does not exist must say that it does not hold, and why.
    talmo::testkit::ReadOnlyFolder missing((folder / "none").string());
    EXPECT_FALSE(missing.holds());
    EXPECT_FALSE(missing.why().empty());
    fs::remove_all(folder);
}

}  // namespace
