/*
 * Runs real shell commands through the test kit and compares their output and exit codes with
 * known values. One-shot commands are judged once they have ended, while a running one is read and
 * fed as it lives, a file telling it when to go on. The last tests check a body run under another
 * user and the reading of /proc files before and after a process is gone.
 */
#include "talmo/testkit/command.h"

#include <sys/wait.h>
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
    // A shell killed by signal 9 must give 128 + 9 = 137. The 200000 zero bytes are more than a
    // Linux pipe holds by default (65536), so a runner that waited for the end before reading
    // would hang.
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

// The test reads each line as the command writes it (the second waits for the test) and feeds
// the command's input as it goes; wait gives the exit code.
TEST(RunningCommand, OutputComesLineByLineAndInputReachesTheCommand) {
    const std::string folder = ::testing::TempDir() + "running-" + std::to_string(::getpid());
    ASSERT_EQ(
        runCommand("rm -rf " + shellQuote(folder) + " && mkdir " + shellQuote(folder)).exitCode, 0);
    const std::string go = folder + "/go";
    {
        // The loop gives up after 3000 sleeps of 0.01 s, about 30 s, so the command ends even if
        // the file is never made. 'second' has no newline: an unfinished last line must still be
        // read.
        talmo::testkit::RunningCommand peer(
            "echo first; i=0; while [ ! -e " + shellQuote(go) +
                " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; printf 'second'; exit 4",
            talmo::testkit::RunningCommand::Pipe::output);
        ASSERT_TRUE(peer.started());
        std::string line;
        ASSERT_TRUE(peer.readLine(line));
        EXPECT_EQ(line, "first");
        ASSERT_EQ(runCommand("touch " + shellQuote(go)).exitCode, 0);
        ASSERT_TRUE(peer.readLine(line));
        EXPECT_EQ(line, "second");
        EXPECT_FALSE(peer.readLine(line));
        EXPECT_EQ(peer.wait(), 4);
        EXPECT_EQ(peer.wait(), -1) << "waited for once";
    }
    const std::string file = folder + "/in";
    // cat ends only at the end of its input, so wait has to close the pipe first.
    talmo::testkit::RunningCommand cat("cat > " + shellQuote(file),
                                       talmo::testkit::RunningCommand::Pipe::input);
    EXPECT_TRUE(cat.write("a\n"));
    EXPECT_TRUE(cat.write("b"));
    EXPECT_EQ(cat.wait(), 0);
    EXPECT_EQ(runCommand("cat " + shellQuote(file)).out, "a\nb");
    runCommand("rm -rf " + shellQuote(folder));
}

TEST(Process, TheBodyRunsAsNobodyWhenWeAreRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
    EXPECT_EQ(talmo::testkit::runAsUnprivileged([] { return ::geteuid() == 65534 ? 7 : 1; }), 7);
}

// A process's file reads whole while it lives; once it has ended the read says so and throws
// nothing (the sweep of /proc meets processes ending under it all the time).
TEST(Process, AProcessFileReadsWholeOrAsGone) {
    std::string text;
    ASSERT_TRUE(talmo::testkit::readProcessFile(::getpid(), "stat", text));
    EXPECT_EQ(text.rfind(std::to_string(::getpid()) + " (", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is reaped, the ended child is a zombie and keeps its /proc entry, so the read must
    // come after this.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(talmo::testkit::readProcessFile(child, "cmdline", text));
    // text held the stat line until now, so empty means the failed read cleared it.
    EXPECT_TRUE(text.empty());
}

}  // namespace
