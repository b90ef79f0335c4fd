#include "talmo/testkit/command.h"

#include <unistd.h>

#include "talmo/testkit/process.h"

#include <gtest/gtest.h>

namespace {

using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

TEST(Command, CollectsAllOutputOfAListAndItsExitCode) {
    struct Case {
        const char* command;
        std::string out;
        int exitCode;
    };
    const Case cases[] = {
        {"printf 'a\\nb'", "a\nb", 0},
        {"echo one; echo two", "one\ntwo\n", 0},
        {"echo x && exit 3", "x\n", 3},
        {"kill -9 $$", "", 128 + 9},
        {"head -c 200000 /dev/zero", std::string(200000, '\0'), 0},
    };
    for (const Case& c : cases) {
        auto r = runCommand(c.command);
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    }
}

TEST(Command, StandardErrorJoinsOnlyWhenAsked) {
    EXPECT_EQ(runCommand("echo out; echo err >&2", {.quietStderr = true}).out, "out\n");
    EXPECT_EQ(runCommand("echo out; echo err >&2", {.withStderr = true}).out, "out\nerr\n");
}

TEST(Command, QuotedWordsReachTheProgramUnchanged) {
    for (std::string word : {"plain", "it's", "a b", "$HOME", "`x`", "\"q\"", "back\\slash", ""}) {
        EXPECT_EQ(runCommand("printf %s " + shellQuote(word)).out, word) << word;
    }
}

TEST(Process, TheBodyRunsAsNobodyWhenWeAreRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
    EXPECT_EQ(talmo::testkit::runAsUnprivileged([] { return ::geteuid() == 65534 ? 7 : 1; }), 7);
}

}  // namespace
