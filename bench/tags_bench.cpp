// Reading the music items of 2,000 tagged MP3 files (ID3v2.4 with the common text frames, USLT,
// a 100 KB picture, and ID3v1), warm cache, one thread, against TagLib's FileRef with audio
// properties on the same files; and writing a changed title into 1,000 files whose tags have
// room (in place) and 1,000 whose tags must grow.
#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "id3.h"
#include "win/utf.h"
#ifdef TALMO_BENCH_MODULE
#include "music_item.h"
#include "win/module.h"
#endif

namespace fs = std::filesystem;
using namespace talmo::tags;

namespace {

constexpr int kReadFiles = 2000;
constexpr int kWriteFiles = 1000;
const std::string kDir = TALMO_BENCH_DIR;

std::u16string windowsPath(const std::string& p) {
    std::u16string out = u"C:";
    for (char16_t c : talmo::toUtf16(p))
        out += c == u'/' ? u'\\' : c;
    return out;
}

std::string fixture(const std::string& name) {
    std::string path = kDir + "/fixtures/" + name;
    if (!fs::exists(path)) {
        std::string cmd = "/usr/bin/python3 " TALMO_SOURCE_DIR "/tags/tests/make_fixtures.py '" +
                          kDir + "/fixtures' " + name;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return path;
}

// `count` copies of a fixture in `folder` (made once).
std::vector<std::string> copies(const std::string& name, const std::string& folder, int count,
                                bool fresh) {
    std::string dir = kDir + "/" + folder;
    if (fresh) fs::remove_all(dir);
    fs::create_directories(dir);
    std::string source = fixture(name);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "/song" + std::to_string(i) + ".mp3";
        if (fresh || !fs::exists(path))
            fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        files.push_back(path);
    }
    return files;
}

const std::vector<std::string>& readFiles() {
    static std::vector<std::string> files = copies("bench.mp3", "read", kReadFiles, false);
    return files;
}
const std::vector<std::u16string>& readPaths() {
    static std::vector<std::u16string> paths = [] {
        std::vector<std::u16string> p;
        for (const auto& f : readFiles())
            p.push_back(windowsPath(f));
        return p;
    }();
    return paths;
}

// Ours, the reading work of readMetaData without COM: open, scan, both tags.
std::size_t readOurs() {
    std::size_t sum = 0;
    for (const auto& path : readPaths()) {
        auto file = platformFileSystem().openRead(path);
        CachedSource cached(*file);
        AudioProperties audio;
        scanMpegAudio(cached, audio);
        TagRecord tags = readTags(cached);
        sum += audio.bitRate + tags.title.size() + tags.artist.size() + tags.album.size() +
               static_cast<std::size_t>(tags.year + tags.track) + tags.genre.size();
    }
    return sum;
}

std::size_t readTagLib() {
    std::size_t sum = 0;
    for (const auto& path : readFiles()) {
        TagLib::FileRef f(path.c_str(), true, TagLib::AudioProperties::Average);
        if (f.isNull() || !f.tag()) continue;
        TagLib::Tag* t = f.tag();
        sum += static_cast<std::size_t>(f.audioProperties()->bitrate()) +
               static_cast<std::size_t>(f.audioProperties()->lengthInSeconds()) +
               t->title().size() + t->artist().size() + t->album().size() + t->year() + t->track() +
               t->genre().size() + t->comment().size();
    }
    return sum;
}

#ifdef TALMO_BENCH_MODULE
// The whole readMetaData of the module, music item included.
IMetaDataRW6_CE001* server() {
    static IMetaDataRW6_CE001* s = [] {
        HMODULE m = LoadLibraryW(windowsPath(TALMO_BENCH_MODULE).c_str());
        auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
            GetProcAddress(m, "DllGetClassObject"));
        IClassFactory* factory = nullptr;
        get(CLSID_Id3Tagger6_CE001, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        IMetaDataRW6_CE001* p = nullptr;
        factory->CreateInstance(nullptr, IID_IPCId3Tagger6_CE001, reinterpret_cast<void**>(&p));
        factory->Release();
        return p;
    }();
    return s;
}
std::size_t readItems() {
    std::size_t sum = 0;
    for (const auto& path : readPaths()) {
        VARIANT item;
        VariantInit(&item);
        if (SUCCEEDED(server()->readMetaData(const_cast<BSTR>(path.c_str()), &item))) {
            sum += item.parray->rgsabound[0].cElements;
            VariantClear(&item);
        }
    }
    return sum;
}
void BM_ReadMusicItems_Id3Tagger(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(readItems());
    state.SetItemsProcessed(state.iterations() * kReadFiles);
}
BENCHMARK(BM_ReadMusicItems_Id3Tagger)->Unit(benchmark::kMillisecond);
#endif

void BM_ReadTags_Ours(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(readOurs());
    state.SetItemsProcessed(state.iterations() * kReadFiles);
}
BENCHMARK(BM_ReadTags_Ours)->Unit(benchmark::kMillisecond);

void BM_ReadTags_TagLibFileRef(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(readTagLib());
    state.SetItemsProcessed(state.iterations() * kReadFiles);
}
BENCHMARK(BM_ReadTags_TagLibFileRef)->Unit(benchmark::kMillisecond);

template <class F>
double bestSeconds(F&& f, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double writeRate(const std::string& fixtureName, const std::string& folder) {
    std::vector<std::string> files = copies(fixtureName, folder, kWriteFiles, true);
    TagRecord r;
    r.title = u"A changed title";
    r.artist = u"Bench Artist";
    r.year = 2011;
    r.track = 7;
    auto t0 = std::chrono::steady_clock::now();
    int failed = 0;
    for (const auto& f : files)
        failed += writeTags(platformFileSystem(), windowsPath(f), r) != kTagOk;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) std::printf("  %d writes failed\n", failed);
    return kWriteFiles / s;
}

}  // namespace

int main(int argc, char** argv) {
    readFiles();
    readOurs();  // warm the cache
    readTagLib();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    double ours = bestSeconds(readOurs, 5);
    double taglib = bestSeconds(readTagLib, 5);
    std::printf("\nRead %d files: ours %.1f ms, TagLib FileRef %.1f ms: %.2fx TagLib\n", kReadFiles,
                ours * 1e3, taglib * 1e3, taglib / ours);
#ifdef TALMO_BENCH_MODULE
    double items = bestSeconds(readItems, 5);
    std::printf("Read %d music items through Id3Tagger: %.1f ms: %.2fx TagLib\n", kReadFiles,
                items * 1e3, taglib / items);
#endif
    std::printf("Write a title in place (tags with room): %.0f files/s\n",
                writeRate("write_v23.mp3", "write-in-place"));
    std::printf("Write a title, tags must grow (v2.4 with a 100 KB picture): %.0f files/s\n",
                writeRate("bench.mp3", "write-grow"));
    benchmark::Shutdown();
    return 0;
}
