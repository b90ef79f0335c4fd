// Shared by the engine's tests: a scratch folder, simulated drives and the engine's log read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug_log.h"
#include "peer.h"
#include "transport.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::burn::test {

namespace fsys = std::filesystem;

inline std::uint64_t FrozenCounter() {
    return 5000;
}

// A shell command's status and output (inside test bodies, gtest's own Run() hides the peer's).
inline talmo::iso::test::RunResult Sh(const std::string& command, bool withStderr = false) {
    return talmo::iso::test::Run(command, withStderr);
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fsys::temp_directory_path() /
                ("burneng-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 "-" + std::to_string(::getpid()));
        fsys::remove_all(root_);
        fsys::create_directories(root_);
        log_ = root_ / "engine.log";
    }
    void TearDown() override {
        COMS_Close();
        ResetTransport();
        COMS_DebugStop();
        SetDebugClock(nullptr, 0);
        unsetenv("TALMO_MMCSIM");
        fsys::remove_all(root_);
    }
    // A blank or pressed medium made by the simulator's own tool.
    std::string Medium(const std::string& name, const std::string& how) {
        std::string dir = (root_ / name).string();
        auto r = talmo::iso::test::Run(
            std::string(TALMO_MMCSIM_TOOL) + " new " + talmo::iso::test::Quote(dir) + " " + how,
            true);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return dir;
    }
    void Drives(const std::string& list) { setenv("TALMO_MMCSIM", list.c_str(), 1); }
    // The log with a frozen clock, so elapsed times read 0.0ms.
    void StartLog() {
        SetDebugClock(FrozenCounter, 1000.0);
        auto win = talmo::fs::toWindows(log_.string());
        ASSERT_TRUE(win);
        COMS_DebugStart(talmo::toUtf8(*win).c_str(), 0);
    }
    // Stops the log and gives its messages (the 70 characters from index 9, trailing blanks cut).
    std::vector<std::string> StopLog() {
        COMS_DebugStop();
        std::ifstream in(log_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string raw = ss.str();
        std::vector<std::string> out;
        for (std::size_t at = 0; at + 80 <= raw.size(); at += 80) {
            if (raw[at + 79] != '\n') break;
            std::string m = raw.substr(at + 9, 70);
            m.erase(m.find_last_not_of(' ') + 1);
            out.push_back(m);
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fsys::path root_, log_;
};

}  // namespace talmo::burn::test
