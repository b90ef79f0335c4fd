// Writing a changed title into 1,000 MP3 files whose tags have room (in place) and 1,000 whose
// tags must grow. Reading is measured by bench_tag_read (tag_read_bench.cpp), over 2,000 distinct
// files against TagLib.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_support.h"
#include "id3.h"
#include "win/utf.h"

namespace fs = std::filesystem;
using namespace talmo::tags;

namespace {

constexpr int kWriteFiles = 1000;
const std::string kDir = TALMO_BENCH_DIR;

using benchsupport::windowsPath;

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
    benchmark::Initialize(&argc, argv);

    std::printf("Write a title in place (tags with room): %.0f files/s\n",
                writeRate("write_v23.mp3", "write-in-place"));
    std::printf("Write a title, tags must grow (v2.4 with a 100 KB picture): %.0f files/s\n",
                writeRate("bench.mp3", "write-grow"));
    benchmark::Shutdown();
    return 0;
}
