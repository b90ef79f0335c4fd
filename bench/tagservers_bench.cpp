// The WMA, WAV and CD database tag servers through their modules, warm cache, one thread:
// writeMetaData of a title and track into 200 WMA files, readMetaData of 200 PCM and 200 IMA ADPCM
// WAV files, and the track items of a 12-track disc image. WMA reading is measured by
// bench_tag_read (tag_read_bench.cpp), over 2,000 distinct files against TagLib.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_support.h"
#include "disc_title.h"
#include "music_item.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace fs = std::filesystem;
using namespace talmo::tags;

namespace {

constexpr int kFiles = 200;
const std::string kDir = TALMO_BENCH_DIR;

using benchsupport::windowsPath;

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
}

// `kFiles` copies of a file made by `make` (a shell command writing to $OUT).
std::vector<std::string> copies(const std::string& name, const std::string& make) {
    std::string dir = kDir + "/" + name;
    std::string source = dir + "/source" + fs::path(name).extension().string();
    if (!fs::exists(source)) {
        fs::create_directories(dir);
        shell("OUT='" + source + "'; " + make);
    }
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        std::string path = dir + "/copy" + std::to_string(i) + fs::path(name).extension().string();
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        files.push_back(path);
    }
    return files;
}

const std::string kAsfPeer = "/usr/bin/python3 " TALMO_SOURCE_DIR "/platform/asf/tests/asf_peer.py";
const std::string kWavPeer = "/usr/bin/python3 " TALMO_SOURCE_DIR "/tags/riff/tests/wav_peer.py";

const std::vector<std::string>& wmaFiles() {
    static std::vector<std::string> files =
        copies("tagged.wma", kAsfPeer + " make \"$OUT\" 30 2 44100 128k && " + kAsfPeer +
                                 " tag \"$OUT\" 'Title=s:A title' 'Author=s:An artist' "
                                 "'WM/AlbumTitle=s:An album' 'WM/Genre=s:Rock' 'WM/Year=d:2004' "
                                 "'WM/TrackNumber=s:3/12'");
    return files;
}

// A server of a module, created through its class factory (no registry involved).
template <class I>
I* create(const char* module, const CLSID& clsid) {
    HMODULE m = LoadLibraryW(windowsPath(module).c_str());
    if (!m) std::abort();
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(m, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        std::abort();
    I* server = nullptr;
    factory->CreateInstance(nullptr, talmo::com::uuidof<I>(), reinterpret_cast<void**>(&server));
    factory->Release();
    if (!server) std::abort();
    return server;
}

void readItems(benchmark::State& state, IMetaDataRW6_CE001* server,
               const std::vector<std::string>& files) {
    std::vector<std::u16string> paths;
    for (const auto& f : files)
        paths.push_back(windowsPath(f));
    for (auto _ : state) {
        for (const auto& p : paths) {
            VARIANT item;
            VariantInit(&item);
            if (server->readMetaData(const_cast<BSTR>(p.c_str()), &item) != S_OK) std::abort();
            VariantClear(&item);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_WmaWrite(benchmark::State& state) {
    IPCAsfTagger6_CE001* server =
        create<IPCAsfTagger6_CE001>(TALMO_ASF_MODULE, CLSID_PCAsfTagger6_CE001);
    std::vector<std::u16string> paths;
    for (const auto& f : wmaFiles())
        paths.push_back(windowsPath(f));
    int n = 0;
    for (auto _ : state) {
        for (const auto& p : paths) {
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, MusicItem::kWriteCount);
            VARIANT* data = static_cast<VARIANT*>(array->pvData);
            std::u16string title = u"Title " + talmo::toUtf16(std::to_string(++n));
            data[MusicItem::title].vt = VT_BSTR;
            data[MusicItem::title].bstrVal = SysAllocString(title.c_str());
            data[MusicItem::track].vt = VT_UI4;
            data[MusicItem::track].ulVal = static_cast<ULONG>(n % 20 + 1);
            VARIANT item;
            item.vt = VT_ARRAY | VT_VARIANT;
            item.parray = array;
            if (server->writeMetaData(const_cast<BSTR>(p.c_str()), item) != S_OK) std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
    server->Release();
}
BENCHMARK(BM_WmaWrite)->Unit(benchmark::kMillisecond);

void BM_WavRead(benchmark::State& state, const char* codec) {
    static IPCRiffTagger6_CE001* server =
        create<IPCRiffTagger6_CE001>(TALMO_RIFF_MODULE, CLSID_PCRiffTagger6_CE001);
    std::vector<std::string> files =
        copies(std::string(codec) + ".wav", kWavPeer + " make \"$OUT\" " + codec + " 2 44100 30");
    readItems(state, server, files);
}
BENCHMARK_CAPTURE(BM_WavRead, pcm_s16le, "pcm_s16le")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WavRead, adpcm_ima_wav, "adpcm_ima_wav")->Unit(benchmark::kMillisecond);

void BM_DiscTracks(benchmark::State& state) {
    std::string dir = kDir + "/disc";
    fs::create_directories(dir);
    shell("/usr/bin/python3 " TALMO_SOURCE_DIR "/platform/cdrip/tests/make_disc.py --silent '" +
          dir + "/disc.cue' 18000 75 150 225 300 375 450 525 600 675 750 825");
    setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    setenv("TALMO_DRIVES", ("E=" + dir + "/disc.cue:cdrom").c_str(), 1);
    talmo::fs::refreshDrives();
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", REG_SZ, u"B", 4);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", REG_SZ, u"P", 4);
    HMODULE plugin = LoadLibraryW(u"CDRipperPlugin");
    auto install =
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(plugin, "DllInstall"));
    if (!install || install(TRUE, u"B;P") != S_OK) std::abort();
    IDiscTitleTagger6_CE001* tagger =
        create<IDiscTitleTagger6_CE001>(TALMO_DISC_MODULE, CLSID_DiscTitleTagger6_CE001);
    tagger->setCDDriveLetter('E');
    for (auto _ : state) {
        VARIANT items;
        VariantInit(&items);
        if (tagger->readMultipleTrackData(&items) != S_OK) std::abort();
        VariantClear(&items);
    }
    tagger->Release();
    FreeLibrary(plugin);
}
BENCHMARK(BM_DiscTracks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
