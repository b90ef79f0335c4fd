// What the disc engine's read and write benchmarks share: timed shell commands, a fresh scratch
// folder and a 700 MB image whose every sector differs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace burnbench {

namespace fsys = std::filesystem;

constexpr std::uint64_t kSectors = 700ull * 1000 * 1000 / 2048;

// Runs a shell command and answers its time; a failure ends the benchmark.
inline double Seconds(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return s;
}

// The folder named on the command line, else one in the temporary folder; emptied first.
inline fsys::path ScratchFolder(int argc, char** argv, const char* name) {
    fsys::path root = fsys::temp_directory_path() / name;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--", 0) != 0) root = argv[i];
    fsys::remove_all(root);
    fsys::create_directories(root);
    return root;
}

// --pairs=N on the command line, else `fallback`.
inline int PairCount(int argc, char** argv, int fallback) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            return std::max(1, std::atoi(argv[i] + 8));
    return fallback;
}

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

// Interleaved pairs: each side runs first in turn, after its untimed preparation (which also
// writes out what the other side left in the page cache), so that neither always meets the
// machine in the same state.
struct Pairs {
    std::vector<double> ours, theirs;

    Pairs(int count, const std::function<void()>& prepareOurs, const std::string& oursCommand,
          const std::function<void()>& prepareTheirs, const std::string& theirsCommand) {
        auto runOurs = [&] {
            prepareOurs();
            Seconds("sync");
            ours.push_back(Seconds(oursCommand));
        };
        auto runTheirs = [&] {
            prepareTheirs();
            Seconds("sync");
            theirs.push_back(Seconds(theirsCommand));
        };
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                runOurs();
                runTheirs();
            } else {
                runTheirs();
                runOurs();
            }
        }
    }

    static double Median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

    // The speed ratio of each pair: the peer's time over ours (above 1: ours is faster).
    std::vector<double> Ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size(); ++i)
            r.push_back(theirs[i] / ours[i]);
        return r;
    }

    void Print(const char* what, const char* peer) const {
        auto r = Ratios();
        std::printf(
            "%s: %zu pairs, median %.2f s (%.2f-%.2f)   %s: median %.2f s (%.2f-%.2f)\n"
            "  speed ratio (peer time / ours): median %.2f, spread %.2f-%.2f   load average %s\n",
            what, ours.size(), Median(ours), *std::min_element(ours.begin(), ours.end()),
            *std::max_element(ours.begin(), ours.end()), peer, Median(theirs),
            *std::min_element(theirs.begin(), theirs.end()),
            *std::max_element(theirs.begin(), theirs.end()), Median(r),
            *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
            LoadAverage().c_str());
    }
};

// kSectors sectors of 2,048 bytes, each filled with numbers of its own.
inline void WriteNumberedImage(const fsys::path& image) {
    std::ofstream out(image, std::ios::binary);
    std::vector<char> sector(2048);
    for (std::uint64_t i = 0; i < kSectors; ++i) {
        for (std::size_t b = 0; b < sector.size(); b += 8)
            std::snprintf(&sector[b], 9, "%07llx", static_cast<unsigned long long>(i + b));
        out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
}

}  // namespace burnbench
