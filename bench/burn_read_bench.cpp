// `burntool read` of a 700 MB Mode 1 track (kind 2, 2048 bytes, 32 sectors a command, debug log
// on) from the simulated drive, against `dd bs=64k` of the track's own file, in one run.
#include <cstdio>
#include <string>

#include "burn_bench_common.h"

namespace fsys = std::filesystem;
using burnbench::kSectors;
using burnbench::Seconds;

int main(int argc, char** argv) {
    const fsys::path root = burnbench::ScratchFolder(argc, argv, "burn-read-bench");
    auto image = root / "track.iso";
    burnbench::WriteNumberedImage(image);
    auto disc = root / "disc";
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " new '" + disc.string() + "' --from '" +
            image.string() + "' >/dev/null");
    fsys::remove(image);
    std::string track = (disc / "track01.bin").string();
    std::string ours = (root / "ours.bin").string(), theirs = (root / "dd.bin").string();

    // Warm both the same way: the track file is read once before either is timed.
    Seconds("cat '" + track + "' >/dev/null");
    double t1 = Seconds("TALMO_MMCSIM='" + disc.string() + "' " + TALMO_BURNTOOL + " read 0 " +
                        std::to_string(kSectors) + " '" + ours + "' --log '" +
                        (root / "engine.log").string() + "'");
    double t2 = Seconds("dd if='" + track + "' of='" + theirs + "' bs=64k status=none");
    double mb = kSectors * 2048 / 1e6;
    std::printf(
        "burntool read: %.2f s (%.0f MB/s)   dd bs=64k: %.2f s (%.0f MB/s)   ratio %.2f (ours / "
        "dd)\n",
        t1, mb / t1, t2, mb / t2, t1 / t2);
    Seconds("cmp '" + ours + "' '" + theirs + "'");
    fsys::remove_all(root);
    return 0;
}
