// The disc reader: listing a 20,000-file image against isoinfo -J -f in the same run, and the time
// per entry of one folder of 10,000 files against folders of 100.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "ImageDrive.h"
#include "Reader.h"

namespace fs = std::filesystem;
using namespace talmo::iso;

static double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void MakeTree(const fs::path& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        fs::path dir = root / ("\xEC\x9D\x8C\xEC\x95\x85 " + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f)
            std::ofstream(dir / ("\xEB\x85\xB8\xEB\x9E\x98 " + std::to_string(f) + ".mp3")) << f;
    }
}

// Probe, Joliet scan and a walk reading every wide path; returns the entries and the best time.
static double ScanTime(const std::string& iso, std::size_t& entries) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        talmo::isotool::ImageDrive drive(iso, 0);
        std::unique_ptr<I_ISO_ScanDisc_Flat> scan(CreateScanDiscFlat());
        scan->InitDisc(&drive);
        scan->ScanJoliet();
        scan->Tree_Reset();
        entries = 0;
        std::size_t chars = 0;
        while (scan->Tree_Next()) {
            chars += std::char_traits<char16_t>::length(scan->GetItemWidePath());
            ++entries;
        }
        best = std::min(best, Seconds(t0));
        if (chars == 0) std::cerr << "nothing read\n";
    }
    return best;
}

// ScanISO then ScanJoliet, which pairs the second hierarchy's folders with the first's.
static double BothScansTime(const std::string& iso, std::size_t& entries) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        talmo::isotool::ImageDrive drive(iso, 0);
        std::unique_ptr<I_ISO_ScanDisc_Flat> scan(CreateScanDiscFlat());
        scan->InitDisc(&drive);
        scan->ScanISO();
        scan->ScanJoliet();
        scan->Tree_Reset();
        entries = 0;
        while (scan->Tree_Next())
            ++entries;
        best = std::min(best, Seconds(t0));
    }
    return best;
}

static std::string MakeImage(const fs::path& scratch, const std::string& name, int folders,
                             int files) {
    fs::path tree = scratch / name;
    MakeTree(tree, folders, files);
    std::string iso = (scratch / (name + ".iso")).string();
    std::string cmd = "genisoimage -quiet -J -o '" + iso + "' '" + tree.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::cerr << "genisoimage failed\n";
    fs::remove_all(tree);
    return iso;
}

int main(int argc, char** argv) {
    fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "iso-read-bench";
    fs::remove_all(scratch);
    fs::create_directories(scratch);

    std::string big = MakeImage(scratch, "twenty", 200, 100);
    std::size_t entries = 0;
    double ours = ScanTime(big, entries);
    double theirs = 1e9;
    std::string cmd = "isoinfo -J -f -i '" + big + "' > /dev/null";
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) std::cerr << "isoinfo failed\n";
        theirs = std::min(theirs, Seconds(t0));
    }
    std::printf(
        "20,000 files in 200 folders (%zu entries): probe+ScanJoliet+walk %.1f ms, "
        "isoinfo -J -f %.1f ms, ratio %.2fx\n",
        entries, ours * 1e3, theirs * 1e3, ours / theirs);

    std::string one = MakeImage(scratch, "one", 1, 10000);
    std::string hundred = MakeImage(scratch, "hundred", 100, 100);
    std::size_t e1 = 0, e2 = 0;
    double t1 = ScanTime(one, e1), t2 = ScanTime(hundred, e2);
    std::printf(
        "one folder of 10,000: %.2f us/entry; 100 folders of 100: %.2f us/entry; ratio %.2fx\n",
        t1 / e1 * 1e6, t2 / e2 * 1e6, (t1 / e1) / (t2 / e2));

    // Empty folders are paired by position, not by the files they hold: that must stay linear.
    std::string empty = MakeImage(scratch, "empty", 10000, 0);
    std::size_t e3 = 0, e4 = 0;
    double t3 = BothScansTime(empty, e3), t4 = BothScansTime(hundred, e4);
    std::printf(
        "ScanISO+ScanJoliet, one folder of 10,000 empty folders: %.2f us/entry; 100 folders of "
        "100 files: %.2f us/entry; ratio %.2fx\n",
        t3 / e3 * 1e6, t4 / e4 * 1e6, (t3 / e3) / (t4 / e4));
    fs::remove_all(scratch);
    return 0;
}
