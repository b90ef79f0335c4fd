// Reading music items of distinct tagged files against TagLib, the library a user would pick:
// 2,000 MP3 files (CBR and VBR, ID3v2.3 and v2.4, Latin-1 and UTF-16 texts, pictures on half,
// ID3v1 on a third) through the MP3 tag server, and 2,000 WMA files (three encodes, Latin and
// other texts, pictures on half) through the WMA tag server; TagLib's FileRef with audio
// properties reads the same files. Ours and TagLib alternate in pairs (which goes first changes
// every pair); the medians of the pairs and their ratio are printed, warm (each run after a
// pass that reads every file) and, with --cold and the right to drop the page cache, cold.
//
// Data: made once by bench/make_tag_set.py in <build>/bench-data/tagset.
//   bench_tag_read [--pairs=N] [--files=N] [--cold] [--only=mp3|wma] [--ours-only]
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "music_item.h"
#include "win/module.h"
#include "win/utf.h"

#include "bench_paths.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace talmo::tags;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDir = TALMO_BENCH_DIR;

using benchsupport::windowsPath;

// A server of a module, created through its class factory (no registry involved).
IMetaDataRW6_CE001* create(const char* module, const CLSID& clsid, const IID& iid) {
    HMODULE m = LoadLibraryW(windowsPath(module).c_str());
    if (!m) std::abort();
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(m, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        std::abort();
    IMetaDataRW6_CE001* server = nullptr;
    factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&server));
    factory->Release();
    if (!server) std::abort();
    return server;
}

std::vector<std::string> filesOf(const std::string& folder, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kDir + "/tagset/" + folder))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    if (out.size() < count) std::abort();
    out.resize(count);
    return out;
}

double ours(IMetaDataRW6_CE001* server, const std::vector<std::u16string>& paths) {
    auto start = Clock::now();
    for (const auto& p : paths) {
        VARIANT item;
        VariantInit(&item);
        if (server->readMetaData(const_cast<BSTR>(p.c_str()), &item) != S_OK) std::abort();
        VariantClear(&item);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double taglib(const std::vector<std::string>& files) {
    unsigned sink = 0;
    auto start = Clock::now();
    for (const auto& f : files) {
        TagLib::FileRef ref(f.c_str(), true, TagLib::AudioProperties::Average);
        if (ref.isNull() || !ref.tag() || !ref.audioProperties()) std::abort();
        sink += ref.tag()->title().size() + ref.tag()->artist().size() +
                static_cast<unsigned>(ref.audioProperties()->sampleRate());
    }
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink == 0) std::abort();
    return t;
}

void pairs(const char* what, std::size_t n, int count, bool cold,
           const std::function<double()>& oursRun, const std::function<double()>& refRun) {
    std::vector<double> o, r;
    if (!cold) {
        oursRun();
        refRun();
    }
    for (int i = 0; i < count; ++i) {
        auto one = [&](const std::function<double()>& f, std::vector<double>& into) {
            if (cold && !benchsupport::dropPageCache()) std::abort();
            into.push_back(f());
        };
        if (i % 2 == 0) {
            one(oursRun, o);
            one(refRun, r);
        } else {
            one(refRun, r);
            one(oursRun, o);
        }
    }
    const double om = benchsupport::median(o), rm = benchsupport::median(r);
    // The spread of each side's runs shows how steady it is under the machine's load.
    auto [oLo, oHi] = std::minmax_element(o.begin(), o.end());
    auto [rLo, rHi] = std::minmax_element(r.begin(), r.end());
    std::vector<double> ratios;
    for (std::size_t i = 0; i < o.size(); ++i)
        ratios.push_back(o[i] / r[i]);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    loadavg >> load;
    std::printf(
        "%s, %zu files, %s: ours %7.0f files/s [%.0f-%.0f]  TagLib %7.0f files/s [%.0f-%.0f]  "
        "ratio %.2f, per pair %.2f [%.2f-%.2f]   [median of %d pairs; load %s]\n",
        what, n, cold ? "cold" : "warm", n / om, n / *oHi, n / *oLo, n / rm, n / *rHi, n / *rLo,
        om / rm, benchsupport::median(ratios), *lo, *hi, count, load.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 5;
    std::size_t files = 2000;
    bool cold = false;
    bool oursOnly = false;  // for profiling: our reads alone, no pairs
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--pairs=", 0) == 0) count = std::max(5, std::atoi(a.c_str() + 8));
        if (a.rfind("--files=", 0) == 0) files = std::max(2000, std::atoi(a.c_str() + 8));
        if (a == "--cold") cold = true;
        if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        if (a == "--ours-only") oursOnly = true;
    }
    const std::string marker = kDir + "/tagset/count-" + std::to_string(files);
    if (!fs::exists(marker)) {
        std::string cmd = "/usr/bin/python3 " TALMO_SOURCE_DIR "/bench/make_tag_set.py '" + kDir +
                          "/tagset' " + std::to_string(files);
        if (std::system(cmd.c_str()) != 0) return 1;
        std::ofstream(marker) << files << "\n";
    }
    IMetaDataRW6_CE001* mp3 =
        create(TALMO_ID3_MODULE, CLSID_Id3Tagger6_CE001, IID_IPCId3Tagger6_CE001);
    IMetaDataRW6_CE001* wma =
        create(TALMO_ASF_MODULE, CLSID_PCAsfTagger6_CE001, IID_IPCAsfTagger6_CE001);
    for (const char* kind : {"mp3", "wma"}) {
        if (!only.empty() && only != kind) continue;
        std::vector<std::string> list = filesOf(kind, files);
        std::vector<std::u16string> paths;
        for (const auto& f : list)
            paths.push_back(windowsPath(f));
        IMetaDataRW6_CE001* server = std::string(kind) == "mp3" ? mp3 : wma;
        const char* what = std::string(kind) == "mp3" ? "MP3 item read" : "WMA item read";
        if (oursOnly) {
            std::vector<double> runs;
            for (int i = 0; i < count; ++i)
                runs.push_back(ours(server, paths));
            const double m = benchsupport::median(runs);
            std::printf("%s, %zu files, ours alone: %7.0f files/s (%.3f s)  [median of %d runs]\n",
                        what, list.size(), list.size() / m, m, count);
            continue;
        }
        pairs(
            what, list.size(), count, false, [&] { return ours(server, paths); },
            [&] { return taglib(list); });
        if (cold) {
            pairs(
                what, list.size(), count, true, [&] { return ours(server, paths); },
                [&] { return taglib(list); });
        }
    }
    mp3->Release();
    wma->Release();
    return 0;
}
