// The library's folder walk over 20,000 files in 2,000 folders (a quarter of them music or
// playlists, in mixed case), warm cache, no window host, against find(1) with the same
// case-insensitive extension filter, measured in the same run. Prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils.h"
#include "win/drives.h"

namespace {

// Builds the folder tree in a fresh temporary directory and presents it to the library as fixed
// drive E:. The destructor deletes the directory with everything in it.
struct Tree {
    std::string root;
    Tree() {
        // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer
        // to a literal.
        char tmpl[] = "/tmp/talmo-shell-bench-XXXXXX";
        root = mkdtemp(tmpl);
        // The first four names match the filter, while h.mp3x must not pass for .mp3. The 20,000
        // files go round this list 1,250 times, so 5,000 of them count. Folder 1, file 6 gives
        // index 16 % 16 = 0, hence "Track 6a.mp3".
        const char* kinds[] = {"a.mp3", "b.WMA",  "c.M3u", "d.Mp3", "e.txt", "f.jpg",
                               "g.doc", "h.mp3x", "i.ini", "j.log", "k.dat", "l.bin",
                               "m.png", "n.xml",  "o.htm", "p.css"};
        for (int d = 0; d < 2000; ++d) {
            const std::string folder =
                root + "/Music/Artist " + std::to_string(d / 40) + "/Album " + std::to_string(d);
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 10; ++f) {
                // Four of every sixteen names are supported.
                const char* kind = kinds[(d * 10 + f) % 16];
                std::ofstream(folder + "/Track " + std::to_string(f) + kind);
            }
        }
        // Both variables are set before refreshDrives, so that E:\Music leads to root/Music when
        // the walk starts.
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES", ("E=" + root + ":fixed").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, so either can run alone; removed when the
// program exits normally.
Tree& tree() {
    static Tree t;
    return t;
}

// Best time of a single pass in seconds; 0 means not measured yet.
double g_walk = 0, g_find = 0;

void BM_CollectMediaFiles(benchmark::State& s) {
    // Creates the files before the timed loop starts.
    tree();
    std::size_t n = 0;
    for (auto _ : s) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::u16string> files;
        n = CollectMediaFiles(u"E:\\Music", files);
        // Read before files goes out of scope, so freeing the vector is not part of the best time.
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (g_walk == 0 || secs < g_walk) g_walk = secs;
    }
    s.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_CollectMediaFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Find(benchmark::State& s) {
    const std::string cmd =
        "find '" + tree().root +
        "/Music' -type f \\( -iname '*.mp3' -o -iname '*.wma' -o -iname '*.wav' -o -iname "
        "'*.cda' -o -iname '*.m3u' -o -iname '*.pls' \\) | wc -l";
    std::size_t n = 0;
    for (auto _ : s) {
        auto t0 = std::chrono::steady_clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        char buf[64] = {};
        if (p && fgets(buf, sizeof buf, p)) n = std::strtoul(buf, nullptr, 10);
        // pclose waits for the pipeline to end, so the time covers starting the shell, find and
        // wc.
        if (p) pclose(p);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (g_find == 0 || secs < g_find) g_find = secs;
    }
    s.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter on the command line can leave one benchmark out; its time is then still 0 and no
    // ratio is printed.
    if (g_walk > 0 && g_find > 0)
        std::printf(
            "CollectMediaFiles / find (best runs): %.1f ms / %.1f ms = %.2f (target <= 3)\n",
            g_walk * 1e3, g_find * 1e3, g_walk / g_find);
    return 0;
}
