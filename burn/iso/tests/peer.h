// Helpers shared by the ISO library tests: running the independent peers and scratch folders.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"

namespace talmo::iso::test {

using RunResult = talmo::testkit::CommandResult;

// Runs a shell command and captures its standard output (standard error joins it when asked).
// The peers run in a UTF-8 locale whatever the machine's: genisoimage reads file names, and
// xorriso prints them, in the locale's character set (in "C", Hangul turns into '_').
inline RunResult Run(const std::string& cmd, bool withStderr = false) {
    return talmo::testkit::runCommand("LC_ALL=C.UTF-8; export LC_ALL; " + cmd,
                                      {.withStderr = withStderr, .quietStderr = !withStderr});
}

inline std::string Quote(const std::string& s) {
    return talmo::testkit::shellQuote(s);
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// A scratch folder inside the build tree, removed when the test ends.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& tag) {
        const char* build = std::getenv("TALMO_BUILD_DIR");
        std::filesystem::path base = build ? build : std::filesystem::temp_directory_path();
        std::random_device rd;
        path_ = base / "iso-scratch" / (tag + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string SourceDir() {
    const char* s = std::getenv("TALMO_SOURCE_DIR");
    return s ? s : ".";
}

}  // namespace talmo::iso::test
