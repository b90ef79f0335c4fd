// isotool make against genisoimage -J on the same trees, warm, in one run.
//   iso_make_bench [SCRATCH]   (isotool is taken from this program's folder)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

static double TimeCommand(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) std::cerr << "failed: " << cmd << "\n";
    return std::chrono::duration<double>(t1 - t0).count();
}

static void MakeTree(const fs::path& root, int files, int folders, std::size_t size, bool hangul) {
    std::string data(size, 'x');
    for (int d = 0; d < folders; ++d) {
        fs::path dir =
            root / ((hangul ? "\xEC\x9D\x8C\xEC\x95\x85 " : "folder ") + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < files / folders; ++f) {
            std::string name =
                (hangul ? "\xEB\x85\xB8\xEB\x9E\x98 " : "track ") + std::to_string(f) + ".mp3";
            data[0] = static_cast<char>(f);
            std::ofstream(dir / name, std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
        }
    }
}

static void Compare(const std::string& label, const fs::path& tree, const fs::path& scratch,
                    const std::string& isotool) {
    std::uintmax_t bytes = 0;
    for (auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) bytes += e.file_size();
    std::string ours =
        isotool + " make '" + tree.string() + "' '" + (scratch / "ours.iso").string() + "'";
    std::string theirs = "genisoimage -quiet -J -o '" + (scratch / "theirs.iso").string() + "' '" +
                         tree.string() + "'";
    TimeCommand(ours);  // warm the page cache
    TimeCommand(theirs);
    double best_ours = 1e9, best_theirs = 1e9;
    for (int i = 0; i < 3; ++i) {
        best_ours = std::min(best_ours, TimeCommand(ours));
        best_theirs = std::min(best_theirs, TimeCommand(theirs));
    }
    double mb = bytes / 1e6;
    std::printf(
        "%s: %.0f MB; isotool make %.3f s (%.0f MB/s), genisoimage -J %.3f s (%.0f MB/s), ratio "
        "%.2fx\n",
        label.c_str(), mb, best_ours, mb / best_ours, best_theirs, mb / best_theirs,
        best_theirs / best_ours);
    fs::remove(scratch / "ours.iso");
    fs::remove(scratch / "theirs.iso");
}

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe");
    std::string isotool = (self.parent_path() / "isotool").string();
    fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "iso-make-bench";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    MakeTree(scratch / "big", 2000, 20, 241 * 1000, false);
    Compare("2,000 files of 241 KB in 20 folders", scratch / "big", scratch, isotool);
    fs::remove_all(scratch / "big");
    MakeTree(scratch / "small", 20000, 200, 4 * 1000, true);
    Compare("20,000 files of 4 KB in 200 folders, Hangul names", scratch / "small", scratch,
            isotool);
    fs::remove_all(scratch);
    return 0;
}
