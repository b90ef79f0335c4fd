// Handing an address to the desktop's opener: the caller is not held while it runs, and the
// opener's own exit says whether the address was opened.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "win/address_opener.h"
#include "win/file.h"

namespace {

class Opener : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* before = getenv("TALMO_URL_OPENER");
        saved_ = before ? before : "";
        hadOne_ = before != nullptr;
    }
    void TearDown() override {
        if (hadOne_)
            setenv("TALMO_URL_OPENER", saved_.c_str(), 1);
        else
            unsetenv("TALMO_URL_OPENER");
    }
    // An opener that notes its arguments, waits until the test lets it go (when `wait`) and
    // ends with `status`.
    void opener(const std::string& body) {
        tree_.file("opener.sh",
                   "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$#:$1\" > \"$d/args.txt\"\n" + body);
        chmod(tree_.path("opener.sh").c_str(), 0755);
        setenv("TALMO_URL_OPENER", tree_.path("opener.sh").c_str(), 1);
    }
    static bool endedWithin(const talmo::fs::AddressOpening& o, int ms) {
        pollfd p{o.endHandle(), POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    fstest::TempTree tree_;
    std::string saved_;
    bool hadOne_ = false;
};

// The opener's exit status is the answer: success only for an exit with 0.
TEST_F(Opener, TheOpenersExitStatusIsTheAnswer) {
    const struct {
        const char* body;
        bool opened;
    } cases[] = {{"exit 0\n", true},
                 {"echo 'no method available for opening' >&2\nexit 3\n", false},
                 {"exit 4\n", false},
                 {"kill -9 $$\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        opener(c.body);
        auto o = talmo::fs::AddressOpening::start("https://example.com/a b?x=$(touch pwned)");
        ASSERT_TRUE(o);
        ASSERT_TRUE(endedWithin(*o, -1));
        bool opened = !c.opened;
        ASSERT_TRUE(o->ended(opened));
        EXPECT_EQ(opened, c.opened);
        // The same answer again, without another wait.
        ASSERT_TRUE(o->ended(opened));
        EXPECT_EQ(opened, c.opened);
        // One argument, as given: no shell read it.
        EXPECT_EQ(tree_.read("args.txt"), "1:https://example.com/a b?x=$(touch pwned)\n");
        EXPECT_FALSE(std::filesystem::exists(tree_.path("pwned")));
    }
}

// The opener may take seconds to end: the caller goes on at once, and the answer comes when it
// ends.
TEST_F(Opener, TheCallerIsNotHeldWhileTheOpenerRuns) {
    // It waits for "go" (or for its folder to go, so that none outlives the test).
    opener("while [ ! -e \"$d/go\" ] && [ -d \"$d\" ]; do sleep 0.02; done\nexit 3\n");
    auto o = talmo::fs::AddressOpening::start("http://example.com/");
    ASSERT_TRUE(o);
    bool opened = true;
    EXPECT_FALSE(o->ended(opened));
    EXPECT_FALSE(endedWithin(*o, 0));
    tree_.file("go");
    ASSERT_TRUE(endedWithin(*o, -1));
    ASSERT_TRUE(o->ended(opened));
    EXPECT_FALSE(opened);
    // One left running when its owner goes is collected all the same.
    std::filesystem::remove(tree_.path("go"));
    auto left = talmo::fs::AddressOpening::start("http://example.com/");
    ASSERT_TRUE(left);
    left.reset();
    tree_.file("go");
}

TEST_F(Opener, AnOpenerThatCannotStartIsAFailureAtOnce) {
    setenv("TALMO_URL_OPENER", tree_.path("missing-opener").c_str(), 1);
    SetLastError(0);
    EXPECT_FALSE(talmo::fs::AddressOpening::start("http://example.com/"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
