// Shared pieces of the engine's tests: a scratch folder per test, a registry store per test, the
// device settings of a test player model, and the Python peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/handle.h"
#include "win/utf.h"

namespace talmo::devicedb::testing {

inline std::string sourceDir() {
    const char* s = std::getenv("TALMO_SOURCE_DIR");
    return s ? s : TALMO_DEVICEDB_SOURCE_DIR;
}

inline std::string peerScript() {
    return sourceDir() + "/devicedb/tests/peer/playerdb.py";
}

// A runtime folder of this test process's own, so that the database lock taken by one test is
// never the one another test process holds at the same moment; removed when the process ends.
class OwnRuntimeFolder {
  public:
    OwnRuntimeFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("talmo-devicedb-runtime-" + std::to_string(GetCurrentProcessId()))) {
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

  private:
    std::filesystem::path path_;
};

// The engine reaches test folders as the player's drive: T: is the temporary folder.
inline void useTestDrive() {
    static const OwnRuntimeFolder runtime;
    static const bool done = [] {
        const std::string drives =
            "T=" + std::filesystem::temp_directory_path().string() + ":fixed";
        setenv("TALMO_DRIVES", drives.c_str(), 1);
        talmo::fs::refreshDrives();
        return true;
    }();
    (void)done;
}

// A fresh folder for one test, removed afterwards.
class ScratchFolder {
  public:
    // `suffix` tells apart several folders of one test.
    explicit ScratchFolder(const std::string& suffix = {}) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name()
                                : std::string("scratch");
        name += suffix.empty() ? std::string() : "-" + suffix;
        for (auto& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        useTestDrive();
        // The process number keeps apart the same test run at once by other builds.
        leaf_ = "talmo-devicedb-" + name + "-" + std::to_string(GetCurrentProcessId());
        path_ = std::filesystem::temp_directory_path() / leaf_;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // The folder as a local path.
    std::string local(const std::string& sub = {}) const {
        return sub.empty() ? path_.string() : (path_ / sub).string();
    }
    // The folder as the engine takes it: a path on drive T:.
    std::u16string engine(const std::string& sub = {}) const {
        std::u16string s = u"T:\\" + talmo::toUtf16(leaf_);
        if (!sub.empty()) {
            std::string rest = sub;
            for (auto& c : rest) {
                if (c == '/') {
                    c = '\\';
                }
            }
            s += u'\\';
            s += talmo::toUtf16(rest);
        }
        return s;
    }

  private:
    std::string leaf_;
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the peer with `args`; its standard output lands in `*out`; returns its exit code.
inline int runPeer(const ScratchFolder&, const std::string& args, std::string* out) {
    auto r = talmo::testkit::runCommand("/usr/bin/python3 '" + peerScript() + "' " + args,
                                        {.withStderr = true});
    *out = std::move(r.out);
    return r.exitCode;
}

}  // namespace talmo::devicedb::testing
