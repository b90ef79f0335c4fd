// SongLookup's batch tag saving against mutagen: CMp3Tag::Write over 1,000 MP3 files (ID3v2.3
// with a 100 KB picture; half with room to write in place) and CWmaTag::Write over 1,000 WMA
// files, seven fields and the unique id each, in alternating pairs with mutagen saving the same
// fields in one process. Prints files/s, the medians, their ratio and the load average.
//
//   bench_songinfo_tags [pairs]     (the data is made once under bench-data/songinfo)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_support.h"
#include "songinfo/mp3_tag.h"
#include "songinfo/wma_tag.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/utf.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
const std::string kDir = std::string(TALMO_BENCH_DIR) + "/songinfo";
// The macro is joined to its neighbours as adjacent string literals, so TALMO_SOURCE_DIR must be
// defined as a quoted string.
const std::string kScript =
    "/usr/bin/python3 " TALMO_SOURCE_DIR "/bench/songinfo_tags_reference.py";

using benchsupport::seconds;
using benchsupport::windowsPath;

// The time is the first number the script prints, not the time popen takes, so what the script
// leaves out of its own measurement is not counted. The -1 stands for no number read, and the
// benchmark aborts rather than report it.
double reference(const char* mode, const std::string& list) {
    const std::string cmd = kScript + " " + mode + " '" + list + "'";
    FILE* p = popen(cmd.c_str(), "r");
    double s = -1;
    if (p) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    if (s < 0) std::abort();
    return s;
}

// Fresh copies of the made files in a work folder; their list.
std::vector<std::string> restore(const std::string& kind) {
    // The list file beside the work folder holds one path a line for the script. It is closed when
    // the function returns, so it is complete before reference() passes it on.
    const std::string work = kDir + "/work-" + kind;
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> files;
    std::ofstream list(work + ".list");
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/song%04d.", i);
        const std::string to = work + name + kind;
        fs::copy_file(kDir + "/" + kind + name + kind, to);
        files.push_back(to);
        list << to << "\n";
    }
    return files;
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& ref) {
    // Each side's median is taken by itself, so the two need not come from the same pair. The
    // ratio is of times: below 1, ours is the faster.
    const double o = benchsupport::median(ours), r = benchsupport::median(ref);
    std::printf(
        "%s, %d files: ours %.3f s (%.0f files/s), mutagen %.3f s (%.0f files/s), "
        "ratio %.2f  [median of %zu pairs]\n",
        what, kFiles, o, kFiles / o, r, kFiles / r, o / r, ours.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    // The last WMA file stands for the whole set, so its number must follow kFiles: 1000 files end
    // at 0999.
    if (!fs::exists(kDir + "/wma/song0999.wma")) {
        const std::string cmd = kScript + " make '" + kDir + "' " + std::to_string(kFiles);
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    // The path must be set before reopenStore(), so that the registration below goes to the
    // benchmark's own store.
    setenv("TALMO_REGISTRY", (kDir + "/registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    CoInitialize(nullptr);
    setenv("TALMO_HOME", TALMO_BUILD_TREE, 1);
    HMODULE m = LoadLibraryW(u"CDIdentify");
    if (!m) return 1;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return 1;

    for (const char* kind : {"mp3", "wma"}) {
        std::vector<double> ours, ref;
        const bool isMp3 = std::string(kind) == "mp3";
        for (int p = 0; p < pairs; ++p) {
            // Write changes the files, so each pair starts from fresh copies, made before the
            // clock starts.
            std::vector<std::string> files = restore(kind);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kFiles; ++i) {
                const std::u16string n = talmo::toUtf16(std::to_string(i));
                const std::u16string path = windowsPath(files[static_cast<std::size_t>(i)]);
                // Track numbers run from 1 to 20 and start again: file 19 gets 20, file 20 gets 1.
                const int track = i % 20 + 1;
                const int result =
                    isMp3 ? talmo::songinfo::CMp3Tag().Write(
                                path, u"Title " + n, u"Artist " + n, u"Album " + n, u"Rock",
                                u"2001", u"Comment " + n, nullptr, track, u"id-" + n)
                          : talmo::songinfo::CWmaTag().Write(path, u"Title " + n, u"Artist " + n,
                                                             u"Album " + n, u"Rock", u"2001",
                                                             u"Comment " + n, track, u"id-" + n);
                // A failed write could end early and flatter the time, so one failure ends the
                // benchmark.
                if (result != 0) std::abort();
            }
            ours.push_back(seconds(start));
            // Ours has already tagged the work files. They are copied again under the same names,
            // so that mutagen starts from the same state and not from files that already hold
            // these fields.
            restore(kind);
            ref.push_back(reference(kind, kDir + "/work-" + kind + ".list"));
        }
        report(isMp3 ? "CMp3Tag::Write" : "CWmaTag::Write", ours, ref);
    }
    std::system("cat /proc/loadavg");
    CoUninitialize();
    return 0;
}
