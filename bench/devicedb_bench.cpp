// The player's database at the size of a full player: 20 000 songs added in one batch, looked
// up by path through the file-name index, and opened again.
//
//   bench_devicedb [--benchmark_filter=...]
// Figures to meet: the batch under 2 s, a look-up under 50 us, an open under 200 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mirrorbook_impl.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::devicedb::PCMirrorBookImpl;

constexpr int kSongs = 20000;
std::filesystem::path gFolder;

std::u16string u16(const std::string& s) {
    return talmo::toUtf16(s);
}

void setUp() {
    gFolder = std::filesystem::temp_directory_path() / "talmo-devicedb-bench";
    std::filesystem::remove_all(gFolder);
    std::filesystem::create_directories(gFolder);
    setenv("TALMO_REGISTRY", (gFolder / "registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("T=" + gFolder.string() + ":fixed").c_str(), 1);
    talmo::fs::refreshDrives();
    std::string reg =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\n\"company\"=\"Bench\"\n"
        "\"product\"=\"Hub\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\Dev0\\DB]\n"
        "\"MAX_DATABASE_RECORDS\"=dword:00004e20\n\"MAX_CACHE_MEMORY\"=dword:7fffffff\n\n";
    struct Col {
        const char* tag;
        const char* type;
        int width;
        int indexed;
    };
    const Col cols[] = {
        {"FPTH", "C", 128, 0},     {"FNAM", "C", 128, 1},    {"TIT2", "C", 64, 1},
        {"TPE1", "C", 64, 1},      {"TALB", "C", 64, 1},     {"TCON", "C", 32, 1},
        {"TRCK", "N", 4, 1},       {"TYER", "N", 4, 0},      {"BITRATE", "N", 4, 0},
        {"SAMPLERATE", "N", 4, 0}, {"TOTALTIME", "N", 4, 0}, {"FILESIZE", "N", 4, 0},
        {"FRMT", "N", 4, 0},       {"XSRC", "N", 4, 0},      {"COMM", "C", 64, 0},
        {"TMCL", "C", 64, 0},      {"@DU1", "N", 4, 0},      {"@DU2", "C", 32, 0},
        {"@DU6", "N", 4, 0},       {"COID", "N", 4, 0},      {"PRID", "C", 32, 0}};
    int serial = 0;
    for (const auto& c : cols) {
        char values[256];
        std::snprintf(values, sizeof values,
                      "\"SerNum\"=dword:%08x\n\"ColumnIndexed\"=dword:%08x\n"
                      "\"ColumnWidth\"=dword:%08x\n\"ColumnType\"=\"%s\"\n\n",
                      ++serial, c.indexed, c.width, c.type);
        reg += std::string(
                   "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\"
                   "Dev0\\DB\\Columns\\") +
               c.tag + "]\n" + values;
    }
    talmo::registry::reopenStore();
    if (talmo::registry::importText(u16(reg)) != ERROR_SUCCESS) {
        std::abort();
    }
}

std::u16string folderOf(int i) {
    return u16("Music\\Artist " + std::to_string(i % 400) + "\\Album " + std::to_string(i % 37) +
               "\\");
}
std::u16string nameOf(int i) {
    return u16("Track " + std::to_string(i) + " - Some Song Title.mp3");
}

bool fillDatabase() {
    PCMirrorBookImpl book(u"");
    if (book.initDatabase(u"DB", u"T:\\System\\DB", u"System\\DB", 0) != 1) {
        return false;
    }
    for (int i = 0; i < kSongs; ++i) {
        if (!book.addRecord()) {
            return false;
        }
        auto* r = book.getCurrentRecord();
        r->setString(u"FPTH", folderOf(i));
        r->setString(u"FNAM", nameOf(i));
        r->setString(u"TIT2", u16("Some Song Title " + std::to_string(i)));
        r->setString(u"TPE1", u16("Artist " + std::to_string(i % 400)));
        r->setString(u"TALB", u16("Album " + std::to_string(i % 37)));
        r->setString(u"TCON", u"Rock");
        r->setInt(u"TRCK", i % 20 + 1);
        r->setInt(u"TYER", 1990 + i % 30);
        r->setInt(u"BITRATE", 192000);
        r->setInt(u"SAMPLERATE", 44100);
        r->setInt(u"TOTALTIME", 200 + i % 100);
        r->setInt(u"FILESIZE", 4000000 + i);
        r->setInt(u"FRMT", 0);
        r->setString(u"COMM", u"Ripped");
        r->setInt(u"@DU6", 0);
        if (!r->writeRecord(0)) {
            return false;
        }
    }
    return book.saveHeader() && book.saveIndexes();
}

void BM_Add20000(benchmark::State& state) {
    for (auto _ : state) {
        if (!fillDatabase()) {
            state.SkipWithError("adding failed");
            return;
        }
    }
    state.counters["records"] = kSongs;
}
BENCHMARK(BM_Add20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open(benchmark::State& state) {
    for (auto _ : state) {
        PCMirrorBookImpl book(u"");
        if (!book.openDatabase(u"DB", u"T:\\System\\DB", u"System\\DB", 0)) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(book.getUsedRecordCount());
    }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FindByPathIndexed(benchmark::State& state) {
    PCMirrorBookImpl book(u"");
    if (!book.openDatabase(u"DB", u"T:\\System\\DB", u"System\\DB", 0)) {
        state.SkipWithError("open failed");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        const int k = (i++ * 7919) % kSongs;
        std::int32_t record = -1;
        if (!book.findRecordByPathIndexed(folderOf(k) + nameOf(k), &record) || record != k) {
            state.SkipWithError("look-up failed");
            return;
        }
    }
}
BENCHMARK(BM_FindByPathIndexed)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setUp();
    if (!fillDatabase()) {
        std::fprintf(stderr, "could not build the database\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(gFolder);
    return 0;
}
