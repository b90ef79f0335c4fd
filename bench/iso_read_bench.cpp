// The disc reader as users meet it: `isotool list` of an image against `isoinfo -J -f`, the plain
// tool a user would pick, both as child processes writing to /dev/null, alternating which goes
// first, medians of the pairs and their ratio; on an image of 20,000 files in 200 folders, and the
// cost per entry of one folder of 10,000 files against 100 folders of 100 (ours and isoinfo's),
// and the start of each program (an image of one file). Each line gives the lowest and highest
// ratio of a pair and the load average before and after. With --cold and the right to drop the
// page cache, the same pairs cold.
//   iso_read_bench [SCRATCH] [--pairs=N] [--cold]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

std::string gIsotool = TALMO_ISOTOOL;
bool gCold = false;

// Runs the program with its output thrown away; its wall time in seconds.
double timed(const std::vector<std::string>& args) {
    if (gCold && !benchsupport::dropPageCache()) std::abort();
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return t;
}

struct Pair {
    double ours, isoinfo;
    double lowest, highest;  // ratio of one pair
    double loadBefore, loadAfter;
};

double load() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// `pairs` runs of each on the image, alternating the order; the medians.
Pair listPairs(const std::string& iso, int pairs) {
    std::vector<double> o, r, ratios;
    const std::vector<std::string> ours{gIsotool, "list", iso};
    const std::vector<std::string> theirs{"isoinfo", "-J", "-f", "-i", iso};
    const double before = load();
    if (!gCold) {
        timed(ours);
        timed(theirs);
    }
    for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
            o.push_back(timed(ours));
            r.push_back(timed(theirs));
        } else {
            r.push_back(timed(theirs));
            o.push_back(timed(ours));
        }
        ratios.push_back(o.back() / r.back());
    }
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return {benchsupport::median(o), benchsupport::median(r), *lo, *hi, before, load()};
}

void printSpread(const Pair& p) {
    std::printf("    pairs' ratios %.2f-%.2f, load average %.1f -> %.1f\n", p.lowest, p.highest,
                p.loadBefore, p.loadAfter);
}

void makeTree(const fs::path& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        fs::path dir = root / ("\xEC\x9D\x8C\xEC\x95\x85 " + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f)
            std::ofstream(dir / ("\xEB\x85\xB8\xEB\x9E\x98 " + std::to_string(f) + ".mp3")) << f;
    }
}

std::string makeImage(const fs::path& scratch, const std::string& name, int folders, int files) {
    std::string iso = (scratch / (name + ".iso")).string();
    if (fs::exists(iso)) return iso;
    fs::path tree = scratch / name;
    makeTree(tree, folders, files);
    std::string cmd = "genisoimage -quiet -J -o '" + iso + "' '" + tree.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    fs::remove_all(tree);
    return iso;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path scratch = fs::temp_directory_path() / "iso-read-bench";
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--pairs=", 0) == 0)
            pairs = std::max(5, std::atoi(a.c_str() + 8));
        else if (a == "--cold")
            gCold = true;
        else
            scratch = a;
    }
    fs::create_directories(scratch);
    const char* mode = gCold ? "cold" : "warm";

    std::string big = makeImage(scratch, "twenty", 200, 100);
    Pair p = listPairs(big, pairs);
    std::printf(
        "listing 20,000 files in 200 folders (20,201 entries), %s: isotool list %.1f ms  "
        "isoinfo -J -f %.1f ms  ratio %.2f   [median of %d pairs]\n",
        mode, p.ours * 1e3, p.isoinfo * 1e3, p.ours / p.isoinfo, pairs);
    printSpread(p);
    std::fflush(stdout);

    std::string one = makeImage(scratch, "one", 1, 10000);
    std::string hundred = makeImage(scratch, "hundred", 100, 100);
    Pair a = listPairs(one, pairs), b = listPairs(hundred, pairs);
    const double e1 = 10001, e2 = 10100;
    std::printf(
        "per entry, %s: one folder of 10,000: isotool %.2f us, isoinfo %.2f us; 100 "
        "folders of 100: isotool %.2f us, isoinfo %.2f us; ratio of ours (10,000 / 100) "
        "%.2f, isoinfo's %.2f\n",
        mode, a.ours / e1 * 1e6, a.isoinfo / e1 * 1e6, b.ours / e2 * 1e6, b.isoinfo / e2 * 1e6,
        (a.ours / e1) / (b.ours / e2), (a.isoinfo / e1) / (b.isoinfo / e2));
    printSpread(a);
    printSpread(b);
    std::fflush(stdout);

    // Starting the program: what listing an image of one file costs.
    std::string single = makeImage(scratch, "single", 1, 1);
    Pair s = listPairs(single, pairs);
    std::printf(
        "start, %s (an image of one file in one folder): isotool list %.2f ms  isoinfo -J -f %.2f "
        "ms  "
        "ratio %.2f\n",
        mode, s.ours * 1e3, s.isoinfo * 1e3, s.ours / s.isoinfo);
    printSpread(s);
    return 0;
}
