// `burntool burn` of a 700 MB image to a simulated CD-R (track-at-once, then the session closed)
// against `cp` of the image plus `sync`, to the same disk, in interleaved pairs (--pairs=N, 5 by
// default). Then 100 MB of it to a drive throttled to 48x: the buffer must never run dry, and the
// engine's threads (with the simulated drive, which runs in burntool's process) should stay under
// 5 % of a core.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "burn_bench_common.h"

namespace fsys = std::filesystem;
using burnbench::kSectors;
using burnbench::Seconds;

int main(int argc, char** argv) {
    const fsys::path root = burnbench::ScratchFolder(argc, argv, "burn-write-bench");
    const int pairs = burnbench::PairCount(argc, argv, 5);
    auto image = root / "in.iso";
    burnbench::WriteNumberedImage(image);
    auto disc = root / "disc";
    auto copy = root / "copy.iso";
    Seconds("cat '" + image.string() + "' >/dev/null");  // both start from a warm image
    burnbench::Pairs timed(
        pairs,
        [&] {
            fsys::remove(copy);
            fsys::remove_all(disc);
            Seconds(std::string(TALMO_MMCSIM_TOOL) + " new '" + disc.string() +
                    "' --medium cdr80 >/dev/null");
        },
        "TALMO_MMCSIM='" + disc.string() + "' " + TALMO_BURNTOOL + " burn '" + image.string() +
            "' >/dev/null && sync",
        [&] { fsys::remove(copy); }, "cp '" + image.string() + "' '" + copy.string() + "' && sync");
    std::printf("%.0f MB image\n", kSectors * 2048 / 1e6);
    timed.Print("burntool burn", "cp + sync");
    fsys::remove(copy);
    // The last burn's disc gives the image back.
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " export '" + disc.string() + "' --flat '" +
            (root / "out.iso").string() + "' && cmp '" + image.string() + "' '" +
            (root / "out.iso").string() + "'");

    // The throttled run: CPU time of burntool (and its shell) over the wall time.
    auto part = root / "part.iso";
    Seconds("head -c " + std::to_string(100ull * 1000 * 1000 / 2048 * 2048) + " '" +
            image.string() + "' > '" + part.string() + "'");
    auto slow = root / "slow";
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " new '" + slow.string() +
            "' --medium cdr80 >/dev/null");
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    double wall = Seconds("TALMO_MMCSIM='" + slow.string() + ":speed=48' " + TALMO_BURNTOOL +
                          " burn '" + part.string() + "' >/dev/null");
    getrusage(RUSAGE_CHILDREN, &after);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    double used = cpu(after) - cpu(before);
    std::size_t underruns = 0;
    std::ifstream log(slow / "underruns");
    for (std::string line; std::getline(log, line);)
        ++underruns;
    std::printf("throttled 48x, 100 MB: %.2f s, CPU %.2f s = %.1f %% of a core, %zu underrun(s)\n",
                wall, used, 100.0 * used / wall, underruns);
    fsys::remove_all(root);
    return 0;
}
