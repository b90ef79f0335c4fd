// `burntool burn` of a 700 MB image to a simulated CD-R (track-at-once, then the session closed)
// against `cp` of the image plus `sync`, to the same disk, in one run.
#include <cstdio>
#include <string>

#include "burn_bench_common.h"

namespace fsys = std::filesystem;
using burnbench::kSectors;
using burnbench::Seconds;

int main(int argc, char** argv) {
    const fsys::path root = burnbench::ScratchFolder(argc, argv, "burn-write-bench");
    auto image = root / "in.iso";
    burnbench::WriteNumberedImage(image);
    auto disc = root / "disc";
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " new '" + disc.string() +
            "' --medium cdr80 >/dev/null");
    Seconds("cat '" + image.string() + "' >/dev/null");  // both start from a warm image
    double ours = Seconds("TALMO_MMCSIM='" + disc.string() + "' " + TALMO_BURNTOOL + " burn '" +
                          image.string() + "' >/dev/null && sync");
    double theirs =
        Seconds("cp '" + image.string() + "' '" + (root / "copy.iso").string() + "' && sync");
    double mb = kSectors * 2048 / 1e6;
    std::printf(
        "burntool burn: %.2f s (%.0f MB/s)   cp + sync: %.2f s (%.0f MB/s)   "
        "ratio %.2f (ours / cp)\n",
        ours, mb / ours, theirs, mb / theirs, ours / theirs);
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " export '" + disc.string() + "' --flat '" +
            (root / "out.iso").string() + "' && cmp '" + image.string() + "' '" +
            (root / "out.iso").string() + "'");
    fsys::remove_all(root);
    return 0;
}
