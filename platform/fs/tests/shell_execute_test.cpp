// Starting programs by file: an argument vector, never a shell; only executable files start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "win/path.h"
#include "win/shell_execute.h"

using fstest::u;

namespace {

// Starts a script through ShellExecuteExW and checks the arguments it received, then checks the
// error for files that must not start. Both tests build their request here, after turning a
// temporary path into its Windows form. The structure only borrows the file and parameter
// pointers, so the caller's strings must outlive the call.
SHELLEXECUTEINFOW info(const std::u16string& file, const char16_t* params = nullptr) {
    SHELLEXECUTEINFOW i{};
    i.cbSize = sizeof i;
    i.fMask = SEE_MASK_FLAG_NO_UI;
    i.lpVerb = u"open";
    i.lpFile = file.c_str();
    i.lpParameters = params;
    i.nShow = SW_SHOWNORMAL;
    return i;
}

TEST(ShellExecute, RunsTheProgramWithItsArgumentsAndNoShell) {
    fstest::useDrives("");
    fstest::TempTree tree;
    // The answer appears whole: written aside, then renamed.
    tree.file("run.sh",
              "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do echo \"[$a]\"; done > "
              "\"$d/args.tmp\"\n"
              "mv \"$d/args.tmp\" \"$d/args.txt\"\n");
    chmod(tree.path("run.sh").c_str(), 0755);
    auto file = talmo::fs::toWindows(tree.path("run.sh"));
    ASSERT_TRUE(file);
    // Quotes group words and nothing is expanded, so this splits into four arguments: one, two
    // words, $(touch and pwned).
    auto i = info(*file,
                  u"one \"two words\" $(touch "
                  u"pwned)");
    ASSERT_TRUE(ShellExecuteExW(&i)) << GetLastError();
    const std::string out = tree.path("args.txt");
    // The script runs on its own after the call returns, so its answer is polled for, at most 1000
    // times 10 ms, about ten seconds.
    for (int t = 0; t < 1000 && !std::filesystem::exists(out); ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tree.read("args.txt"), "[one]\n[two words]\n[$(touch]\n[pwned)]\n");
    EXPECT_FALSE(std::filesystem::exists(tree.path("pwned")));
}

TEST(ShellExecute, WhatIsNotAnExecutableFileDoesNotStart) {
    fstest::useDrives("");
    fstest::TempTree tree;
    tree.file("song.mp3", "not a program");
    tree.dir("folder");
    struct Case {
        std::string rel;
        const char16_t* verb;
        // A folder fails like a file that is not executable, and an unsupported verb has its own
        // error even though the file exists.
        DWORD error;
    } cases[] = {
        {"song.mp3", u"open", ERROR_NO_ASSOCIATION},
        {"folder", u"open", ERROR_NO_ASSOCIATION},
        {"missing", u"open", ERROR_FILE_NOT_FOUND},
        {"song.mp3", u"print", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        auto file = talmo::fs::toWindows(tree.path(c.rel));
        ASSERT_TRUE(file) << c.rel;
        auto i = info(*file);
        i.lpVerb = c.verb;
        EXPECT_FALSE(ShellExecuteExW(&i)) << c.rel;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.rel;
    }
}

}  // namespace
