// Two session benchmarks, each against its peer in the same run:
//  - `burntool burn FOLDER` of 2,000 files (about 500 MB) to a simulated CD-R against
//    `genisoimage -J -o` plus `cp` of its image to the same disk;
//  - `burntool burn DISC.cue` of a 74-minute audio CUE/BIN (session-at-once) against `cp` of the
//    BIN.
// Each runs in interleaved pairs (--pairs=N, 5 by default), every command followed by `sync`.
#include <cstdio>
#include <string>

#include "burn_bench_common.h"

namespace fsys = std::filesystem;
using burnbench::Seconds;

int main(int argc, char** argv) {
    const fsys::path root = burnbench::ScratchFolder(argc, argv, "burn-session-bench");
    const std::string sim = TALMO_MMCSIM_TOOL, tool = TALMO_BURNTOOL;
    const int pairs = burnbench::PairCount(argc, argv, 5);

    // 2,000 files of 250 KB, each with bytes of its own, in 20 folders.
    auto tree = root / "tree";
    std::vector<char> block(250 * 1000);
    for (int f = 0; f < 2000; ++f) {
        auto dir = tree / ("d" + std::to_string(f % 20));
        fsys::create_directories(dir);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + f * 13 + i / 999);
        std::ofstream(dir / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    Seconds("cat '" + tree.string() + "'/*/* > /dev/null");
    auto disc = root / "data.disc";
    auto image = root / "peer.iso";
    auto copy = root / "copy.iso";
    burnbench::Pairs folder(
        pairs,
        [&] {
            fsys::remove_all(disc);
            Seconds(sim + " new '" + disc.string() + "' --medium cdr80 >/dev/null");
        },
        "TALMO_MMCSIM='" + disc.string() + "' " + tool + " burn '" + tree.string() +
            "' >/dev/null && sync",
        [&] {
            fsys::remove(image);
            fsys::remove(copy);
        },
        "genisoimage -quiet -J -o '" + image.string() + "' '" + tree.string() + "' && cp '" +
            image.string() + "' '" + copy.string() + "' && sync");
    folder.Print("burntool burn FOLDER (2,000 files, 500 MB)", "genisoimage + cp + sync");
    fsys::remove_all(tree);
    fsys::remove(image);
    fsys::remove(root / "copy.iso");
    fsys::remove_all(disc);

    // 74 minutes of audio: 333,000 sectors of 2,352 bytes.
    constexpr std::uint64_t kSectors = 74ull * 60 * 75;
    auto bin = root / "audio.bin";
    {
        std::ofstream out(bin, std::ios::binary);
        std::vector<char> sector(2352);
        for (std::uint64_t s = 0; s < kSectors; ++s) {
            for (std::size_t i = 0; i < sector.size(); ++i)
                sector[i] = static_cast<char>(s * 31 + i * 3);
            out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
        }
    }
    std::ofstream(root / "audio.cue") << "FILE \"audio.bin\" BINARY\n"
                                         "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    auto audio = root / "audio.disc";
    auto copyBin = root / "copy.bin";
    Seconds("cat '" + bin.string() + "' > /dev/null");
    burnbench::Pairs cue(
        pairs,
        [&] {
            fsys::remove_all(audio);
            Seconds(sim + " new '" + audio.string() + "' --medium cdr80 >/dev/null");
        },
        "TALMO_MMCSIM='" + audio.string() + "' " + tool + " burn '" +
            (root / "audio.cue").string() + "' >/dev/null && sync",
        [&] { fsys::remove(copyBin); },
        "cp '" + bin.string() + "' '" + copyBin.string() + "' && sync");
    cue.Print("burntool burn DISC.cue (74 min, 783 MB)", "cp + sync");
    fsys::remove_all(root);
    return 0;
}
