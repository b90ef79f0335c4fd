// The player's tag access against mutagen: ReadFileTags over 2,000 varied MP3 files (ID3v2.3 and
// v2.4, some with ID3v1) and CWmaTagEditor::WriteTags over 500 WMA files, each in alternating
// pairs with mutagen doing the same work in one process. Prints the medians and their ratio.
//
//   bench_player_tags [pairs]     (the data is made once under bench-data/tags)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_support.h"
#include "mp3_tag_record.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"
#include "wma_tags.h"

namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(TALMO_BENCH_DIR) + "/tags";

using benchsupport::seconds;
using benchsupport::windowsPath;

double reference(const char* mode, const std::string& list) {
    const std::string cmd = "/usr/bin/python3 " TALMO_SOURCE_DIR
                            "/bench/player_tags_reference.py " +
                            std::string(mode) + " '" + list + "'";
    FILE* p = popen(cmd.c_str(), "r");
    double s = -1;
    if (p) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    if (s < 0) std::abort();
    return s;
}

std::string writeList(const std::vector<std::string>& files, const std::string& name) {
    const std::string list = kDir + "/" + name;
    std::ofstream out(list);
    for (const std::string& f : files)
        out << f << "\n";
    return list;
}

// Medians with the range of each side, and the range of the pairs' own ratios.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& ref,
            int files) {
    const double o = benchsupport::median(ours), r = benchsupport::median(ref);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / ref[i]);
    const auto [oMin, oMax] = std::minmax_element(ours.begin(), ours.end());
    const auto [rMin, rMax] = std::minmax_element(ref.begin(), ref.end());
    const auto [qMin, qMax] = std::minmax_element(ratios.begin(), ratios.end());
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "%s, %d files: ours %.3f s [%.3f-%.3f], mutagen %.3f s [%.3f-%.3f], ratio %.2f "
        "[pairs %.2f-%.2f]  (median of %zu rotated pairs, load %.1f)\n",
        what, files, o, *oMin, *oMax, r, *rMin, *rMax, o / r, *qMin, *qMax, ours.size(), load[0]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!fs::exists(kDir + "/mp3/song1999.mp3") || !fs::exists(kDir + "/wma/song1999.wma")) {
        const std::string cmd =
            "/usr/bin/python3 " TALMO_SOURCE_DIR "/bench/make_tag_set.py '" + kDir + "' 2000";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    // A registry of the benchmark's own with the service module registered.
    setenv("TALMO_REGISTRY", (kDir + "/registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    CoInitialize(nullptr);
    setenv("TALMO_HOME", TALMO_BUILD_TREE, 1);
    HMODULE m = LoadLibraryW(u"CDIdentify");
    if (!m) return 1;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return 1;

    std::vector<std::string> mp3;
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/mp3/song%04d.mp3", i);
        mp3.push_back(kDir + name);
    }
    const std::string mp3List = writeList(mp3, "player-read.list");
    std::vector<double> ours, ref;
    // One untimed pass of each side: both read from a warm page cache.
    for (const std::string& f : mp3) {
        CMp3TagRecord record;
        record.ReadFileTags(windowsPath(f));
    }
    reference("read", mp3List);
    // Pairs alternate their order, so that a drift of the machine's load favours neither side.
    for (int p = 0; p < pairs; ++p) {
        if (p % 2) ref.push_back(reference("read", mp3List));
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& f : mp3) {
            CMp3TagRecord record;
            if (record.ReadFileTags(windowsPath(f)) != 1) std::abort();
        }
        ours.push_back(seconds(start));
        if (p % 2 == 0) ref.push_back(reference("read", mp3List));
    }
    report("ReadFileTags", ours, ref, 2000);

    // 500 WMA copies, restored before every run.
    const std::string work = kDir + "/player-write";
    std::vector<std::string> wma;
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/song%04d.wma", i);
        wma.push_back(work + name);
    }
    const std::string wmaList = writeList(wma, "player-write.list");
    auto restore = [&] {
        fs::remove_all(work);
        fs::create_directories(work);
        for (int i = 0; i < 500; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/wma/song%04d.wma", i);
            fs::copy_file(kDir + name, wma[static_cast<std::size_t>(i)]);
        }
    };
    ours.clear();
    ref.clear();
    for (int p = 0; p < pairs; ++p) {
        if (p % 2) {
            restore();
            ref.push_back(reference("write", wmaList));
        }
        restore();
        const auto start = std::chrono::steady_clock::now();
        int i = 0;
        for (const std::string& f : wma) {
            CWmaTagEditor editor;
            const std::u16string n = talmo::toUtf16(std::to_string(i));
            if (editor.WriteTags(windowsPath(f), u"Title " + n, u"Artist " + n, u"Album " + n,
                                 u"Rock", u"2001", u"Comment " + n, i % 20 + 1, u"") != 0)
                std::abort();
            ++i;
        }
        ours.push_back(seconds(start));
        if (p % 2 == 0) {
            restore();
            ref.push_back(reference("write", wmaList));
        }
    }
    report("CWmaTagEditor::WriteTags", ours, ref, 500);
    std::system("uptime");
    CoUninitialize();
    return 0;
}
