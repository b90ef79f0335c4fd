// The player's database read back at connect time and compacted, through QsStorageLink, on a
// folder mapped as a removable drive holding 15 000 songs (one file each).
//
//   bench_storage [--benchmark_filter=...]
// Printed: records per second of getDeviceContentListFromDB (one stat per record). Figure to
// meet: compacting 20 000 records with a quarter deleted under 3 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qs_storage_link.h"
#include "records.h"
#include "storage_player.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::ComPtr;

// 15 000 songs; the compaction replaces 5 000 of them, so that it works on 20 000 rows with a
// quarter deleted.
constexpr int kSongs = 15000;
std::filesystem::path gFolder;
ComPtr<IPortableDeviceMgr6> gManager;

std::vector<PCSongRecord> songs(int first, int count) {
    std::vector<PCSongRecord> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::u16string n = talmo::toUtf16(std::to_string(first + i));
        out[static_cast<std::size_t>(i)].setFilePath((u"E:\\Music\\" + n + u".mp3").c_str());
        out[static_cast<std::size_t>(i)].setTitle((u"Song " + n).c_str());
        out[static_cast<std::size_t>(i)].setArtist(u"Artist");
    }
    return out;
}

void update(std::vector<PCSongRecord>& records) {
    auto** block = static_cast<void**>(CoTaskMemAlloc(records.size() * sizeof(void*)));
    for (std::size_t i = 0; i < records.size(); ++i)
        block[i] = &records[i];
    VARIANT in, out;
    in.vt = VT_BYREF | VT_I1;
    in.byref = block;
    VariantInit(&out);
    gManager->updateDeviceDB(&in, 1, &out);
    CoTaskMemFree(out.byref);
}

void setUp() {
    gFolder = std::filesystem::temp_directory_path() / "talmo-storage-bench";
    std::filesystem::remove_all(gFolder);
    std::filesystem::create_directories(gFolder / "player" / "Music");
    gManager = benchsupport::openBenchPlayer(
        gFolder / "player", gFolder / "registry.db",
        u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n");
    auto all = songs(0, kSongs);
    update(all);
    for (int i = 0; i < kSongs; ++i)
        std::ofstream(gFolder / "player" / "Music" / (std::to_string(i) + ".mp3")) << "x";
}

void BM_ReadDatabaseAtConnect(benchmark::State& state) {
    std::int64_t records = 0;
    for (auto _ : state) {
        VARIANT list;
        gManager->getDeviceContentListFromDB(&list);
        const ULONG n = talmo::devices::listEntryCount<void*>(list.byref);
        auto** b = static_cast<void**>(list.byref);
        for (ULONG i = 0; i < n; ++i)
            CoTaskMemFree(b[i]);
        CoTaskMemFree(b);
        records += n;
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadDatabaseAtConnect)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CompactAQuarterDeleted(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto again = songs(0, 5000);
        update(again);  // 20 000 rows, a quarter of them deleted
        state.ResumeTiming();
        gManager->refreshDeviceDB(0);
    }
}
BENCHMARK(BM_CompactAQuarterDeleted)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    setUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    gManager = nullptr;
    std::filesystem::remove_all(gFolder);
    return 0;
}
