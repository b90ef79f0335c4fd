// `burntool rip` of a 74-minute audio disc (simulated drive) to WAV, with C2 checking on and off,
// against `ffmpeg -f s16le -ar 44100 -ac 2 -i track.bin out.wav` on the same BIN, in one run.
#include <cstdio>
#include <string>

#include "burn_bench_common.h"

namespace fsys = std::filesystem;
using burnbench::Seconds;

int main(int argc, char** argv) {
    const fsys::path root = burnbench::ScratchFolder(argc, argv, "burn-rip-bench");
    // 74 min x 60 s x 75 sectors a second is 333,000 sectors, about 783 MB at 2,352 bytes each.
    constexpr std::uint64_t kSectors = 74ull * 60 * 75;
    auto bin = root / "track.bin";
    {
        // The block's end closes the stream, so the last buffered sectors are in the file before a
        // command reads it.
        std::ofstream out(bin, std::ios::binary);
        std::vector<char> sector(2352);
        for (std::uint64_t s = 0; s < kSectors; ++s) {
            // The cast keeps the low byte: sector 1 starts with 31, 34, 37.
            for (std::size_t i = 0; i < sector.size(); ++i)
                sector[i] = static_cast<char>(s * 31 + i * 3);
            out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
        }
    }
    std::ofstream(root / "disc.cue") << "FILE \"track.bin\" BINARY\n"
                                        "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    auto disc = root / "disc";
    Seconds(std::string(TALMO_MMCSIM_TOOL) + " new '" + disc.string() + "' --from '" +
            (root / "disc.cue").string() + "' >/dev/null");
    // Reads both inputs into the page cache first, so that no timed run pays for the disk.
    Seconds("cat '" + (disc / "track01.bin").string() + "' '" + bin.string() + "' > /dev/null");
    std::string env = "TALMO_MMCSIM='" + disc.string() + "' ";
    double off = Seconds(env + TALMO_BURNTOOL + " rip --track 1 '" + (root / "a.wav").string() +
                         "' >/dev/null");
    double on = Seconds(env + TALMO_BURNTOOL + " rip --track 1 --c2 100 '" +
                        (root / "b.wav").string() + "' >/dev/null");
    // The BIN has no header, so sample format, rate and channels must be given.
    double peer = Seconds("ffmpeg -v error -y -f s16le -ar 44100 -ac 2 -i '" + bin.string() +
                          "' '" + (root / "c.wav").string() + "'");
    // Ratios above 1 mean the rip was faster: 6 s against 3 s prints 2.00.
    std::printf(
        "burntool rip (74 min): C2 off %.2f s, C2 on %.2f s   ffmpeg: %.2f s   "
        "speed ratio %.2f / %.2f (ffmpeg time / ours)\n",
        off, on, peer, peer / off, peer / on);
    // Reached only when every command succeeded, since Seconds exits on a failure and leaves the
    // folder.
    fsys::remove_all(root);
    return 0;
}
