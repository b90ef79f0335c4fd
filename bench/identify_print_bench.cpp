// GNGetFingerprint with the service's builder against `fpcalc -length 120` on 20 MP3, 10 WMA and
// 10 WAV files of four minutes; the median of alternating pairs of whole passes.
//   identify_print_bench [SCRATCH] [PAIRS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint_set.h"
#include "harness.h"
#include "print_builder.h"
#include "win/comutil.h"
#include "win/path.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
    const sfs::path dir = argc > 1 ? argv[1] : "/tmp/fingerprint-bench";
    const int pairs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
    const std::vector<sfs::path> files = fingerprintBenchFiles(dir);

    talmo::com::ComPtr<IFingerprintBuilder> builder;
    if (FAILED(talmo::identify::createFingerprintBuilder(builder.put()))) return 1;
    std::vector<double> ours, theirs;
    for (int pair = 0; pair < pairs; ++pair) {
        auto t0 = Clock::now();
        for (const auto& f : files) {
            const std::u16string path = talmo::fs::toWindows(f.string()).value_or(u"");
            talmo::com::ComPtr<IUnknown> out;
            const HRESULT hr = talmo::fingerprint::getFingerprint(path.c_str(), builder.get(),
                                                                  out.put(), nullptr, 1000, 10);
            if (FAILED(hr))
                std::fprintf(stderr, "%s: 0x%08x\n", f.c_str(), static_cast<unsigned>(hr));
        }
        ours.push_back(since(t0));
        t0 = Clock::now();
        for (const auto& f : files)
            std::system(("fpcalc -length 120 '" + f.string() + "' > /dev/null").c_str());
        theirs.push_back(since(t0));
    }
    const double a = median(ours), b = median(theirs);
    std::printf(
        "Fingerprints of %zu files, median of %d pairs: ours %.2f s; fpcalc -length 120 "
        "%.2f s; ratio %.2f (target <= 1.0)\n",
        files.size(), pairs, a, b, a / b);
    return 0;
}
