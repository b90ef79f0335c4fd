// isotool make against genisoimage -J, the plain tool a user would pick, on a tree of about 2 GB
// of small and large files (19,000 files of 4 to 64 KB and 1,000 of 1 to 2.5 MB in 200 folders,
// Hangul names on half): alternating pairs of child processes, which goes first changing every
// pair, the medians printed with their ratio, and `cat` of the same bytes into one file as the
// floor. The tree is made once in SCRATCH and kept for the next run.
//   iso_make_bench [SCRATCH] [--pairs=N]   (isotool is taken from this program's folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

double timeCommand(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::cerr << "failed: " << cmd << "\n";
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// About 2 GB: sizes vary by file so that no two files are alike.
void makeTree(const fs::path& root) {
    std::string data(2500 * 1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int d = 0; d < 200; ++d) {
        bool hangul = d % 2 == 1;
        fs::path dir =
            root / ((hangul ? "\xEC\x9D\x8C\xEC\x95\x85 " : "folder ") + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) {
            const int n = d * 100 + f;
            std::size_t size = n % 20 == 0 ? 1000 * 1000 + (n * 7919) % (1500 * 1000)
                                           : 4000 + (n * 104729) % 60000;
            std::string name =
                (hangul ? "\xEB\x85\xB8\xEB\x9E\x98 " : "track ") + std::to_string(f) + ".mp3";
            data[0] = static_cast<char>(n);
            std::ofstream(dir / name, std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(size));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe");
    std::string isotool = (self.parent_path() / "isotool").string();
    fs::path scratch = fs::temp_directory_path() / "iso-make-bench";
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--pairs=", 0) == 0)
            pairs = std::max(5, std::atoi(a.c_str() + 8));
        else
            scratch = a;
    }
    fs::path tree = scratch / "tree";
    if (!fs::exists(scratch / "tree.done")) {
        fs::remove_all(tree);
        makeTree(tree);
        std::ofstream(scratch / "tree.done") << "1\n";
    }
    std::uintmax_t bytes = 0, files = 0;
    for (auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) {
            bytes += e.file_size();
            ++files;
        }
    const std::string out = (scratch / "out.iso").string();
    const std::string ours = isotool + " make '" + tree.string() + "' '" + out + "'";
    const std::string theirs = "genisoimage -quiet -J -o '" + out + "' '" + tree.string() + "'";
    const std::string cat =
        "find '" + tree.string() + "' -type f -print0 | xargs -0 cat > '" + out + "'";
    timeCommand(ours);  // the tree in the page cache, as for every run after
    timeCommand(theirs);
    std::vector<double> o, t, c;
    for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
            o.push_back(timeCommand(ours));
            t.push_back(timeCommand(theirs));
        } else {
            t.push_back(timeCommand(theirs));
            o.push_back(timeCommand(ours));
        }
        c.push_back(timeCommand(cat));
    }
    fs::remove(out);
    const double mb = bytes / 1e6, om = benchsupport::median(o), tm = benchsupport::median(t),
                 cm = benchsupport::median(c);
    std::printf(
        "image of %ju files, %.0f MB, warm: isotool make %.2f s (%.0f MB/s)  genisoimage "
        "-J %.2f s (%.0f MB/s)  ratio %.2f   cat of the same bytes %.2f s, ratio to it "
        "%.2f   [median of %d pairs]\n",
        files, mb, om, mb / om, tm, mb / tm, om / tm, cm, om / cm, pairs);
    return 0;
}
