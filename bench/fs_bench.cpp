// File layer figures: what a Windows-form path costs against a plain Linux call, a listing of a
// large folder, a copy, a named mutex round, a send of WM_COPYDATA to a window of this process
// through its socket (the same road another process takes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/drives.h"
#include "win/file.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

struct Tree {
    std::string root;
    Tree() {
        char tmpl[] = "/tmp/talmo-fs-bench-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/Music/Album");
        for (int i = 0; i < 2000; ++i)
            std::ofstream(root + "/Music/Album/Track " + std::to_string(i) + ".mp3") << "x";
        std::ofstream(root + "/Music/big.bin") << std::string(16 << 20, 'b');
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES", ("E=" + root + ":removable").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_StatNative(benchmark::State& s) {
    const std::string p = tree().root + "/Music/Album/Track 1000.mp3";
    struct stat st;
    for (auto _ : s)
        benchmark::DoNotOptimize(stat(p.c_str(), &st));
}
BENCHMARK(BM_StatNative);

void BM_AttributesExactCase(benchmark::State& s) {
    tree();
    for (auto _ : s)
        benchmark::DoNotOptimize(GetFileAttributesW(u"E:\\Music\\Album\\Track 1000.mp3"));
}
BENCHMARK(BM_AttributesExactCase);

void BM_AttributesOtherCase(benchmark::State& s) {
    tree();
    // The last name in another case: the folder of 2000 entries is searched.
    for (auto _ : s)
        benchmark::DoNotOptimize(GetFileAttributesW(u"E:\\Music\\Album\\TRACK 1000.MP3"));
}
BENCHMARK(BM_AttributesOtherCase);

void BM_ToWindows(benchmark::State& s) {
    const std::string p = tree().root + "/Music/Album/Track 1000.mp3";
    for (auto _ : s)
        benchmark::DoNotOptimize(talmo::fs::toWindows(p));
}
BENCHMARK(BM_ToWindows);

void BM_ListFolder2000(benchmark::State& s) {
    tree();
    for (auto _ : s) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(u"E:\\Music\\Album\\*.*", &fd);
        int n = 1;
        while (FindNextFileW(h, &fd))
            ++n;
        FindClose(h);
        benchmark::DoNotOptimize(n);
    }
    s.SetItemsProcessed(s.iterations() * 2002);
}
BENCHMARK(BM_ListFolder2000)->Unit(benchmark::kMillisecond);

void BM_Copy16MiB(benchmark::State& s) {
    tree();
    for (auto _ : s)
        benchmark::DoNotOptimize(CopyFileW(u"E:\\Music\\big.bin", u"E:\\Music\\copy.bin", FALSE));
    s.SetBytesProcessed(s.iterations() * (16 << 20));
}
BENCHMARK(BM_Copy16MiB)->Unit(benchmark::kMillisecond);

void BM_NamedMutexRound(benchmark::State& s) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"TalmoFsBench");
    for (auto _ : s) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}
BENCHMARK(BM_NamedMutexRound);

}  // namespace
