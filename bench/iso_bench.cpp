// ISO 9660 image library: directory tree at the data-disc writer's and the reader's scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Tree.h"

using namespace talmo::iso;

// 20,000 entries added in random order, identifiers settled, every name looked up.
static void BM_DirectoryAddSettleLookup(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < state.range(0); ++i)
        names.push_back("Artist " + std::to_string(i % 97) + " - Track " + std::to_string(i) +
                        ".mp3");
    std::mt19937 rng(42);
    std::shuffle(names.begin(), names.end(), rng);
    for (auto _ : state) {
        Directory d("big", nullptr, "");
        for (auto& n : names)
            d.AddFile(new PlainFile(n.c_str(), 0, 0, 0, nullptr, ""));
        d.ResetToFirst();
        for (auto& n : names)
            benchmark::DoNotOptimize(d.GetFile(n.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectoryAddSettleLookup)->Arg(20000)->Unit(benchmark::kMillisecond);
