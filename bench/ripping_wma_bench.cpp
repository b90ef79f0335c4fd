// The 18 tracks of ripping_bench's 74-minute image ripped to WMA at 128 kbit/s as the host drives
// the control (start a track, wait for its end, next), against, per track,
// `cd-paranoia -d disc.cue -r N - | ffmpeg -f s16le -ar 44100 -ac 2 -i - -c:a wmav2 -b:a 128k
// N.wma`.
//   ripping_wma_bench [SCRATCH]   (run ripping_bench first: it makes SCRATCH/disc.cue)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cd_ripper.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/thread.h"
#include "wma_encoder.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talmo::ripping;

int main(int argc, char** argv) {
    const sfs::path dir = argc > 1 ? argv[1] : "/tmp/ripping-bench";
    const sfs::path cue = dir / "disc.cue";
    if (!sfs::exists(cue)) {
        std::fprintf(stderr, "run ripping_bench first (%s)\n", cue.c_str());
        return 2;
    }
    setenv("TALMO_REGISTRY", (dir / "registry-wma.db").c_str(), 1);
    talmo::registry::reopenStore();
    sfs::create_directories(dir / "ours");
    sfs::create_directories(dir / "theirs");
    sfs::create_directories(dir / "cache");
    const std::u16string cache = talmo::fs::toWindows((dir / "cache").string()).value_or(u"");
    RegSetKeyValueW(HKEY_CURRENT_USER,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    u"cache", REG_SZ, cache.c_str(), static_cast<DWORD>((cache.size() + 1) * 2));
    setenv("TALMO_DRIVES", ("D=" + cue.string() + ":cdrom").c_str(), 1);
    talmo::fs::refreshDrives();
    registerWmaEncoder();
    CCDRipper ripper;
    ripper.setSaveFolder(talmo::fs::toWindows((dir / "ours").string()).value_or(u""));
    ripper.setBitRate(128);
    if (!ripper.SetUp()) return 1;
    auto t0 = Clock::now();
    for (int track = 1; track <= 18; ++track) {
        if (ripper.StartRip(0, track, u"t", u"", u"", u"", u"", u"", u"").empty()) return 1;
        WaitForSingleObject(ripper.finishedEvent(), INFINITE);
        ripper.Stop();
        if (ripper.lastResult() != 0)
            std::fprintf(stderr, "track %d: %d\n", track, ripper.lastResult());
    }
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (int track = 1; track <= 18; ++track) {
        const std::string cmd = "cd-paranoia -q -d '" + cue.string() + "' -r " +
                                std::to_string(track) +
                                " - 2>/dev/null | ffmpeg -v error -y -f "
                                "s16le -ar 44100 -ac 2 -i - -c:a wmav2 -b:a 128k '" +
                                (dir / "theirs" / (std::to_string(track) + ".wma")).string() + "'";
        std::system(cmd.c_str());
    }
    const double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double audio = 333000 / 75.0;
    std::printf(
        "74 minutes to WMA 128k: ours %.1f s (%.1fx real time), cd-paranoia | ffmpeg %.1f s "
        "(%.1fx real time), ratio %.2f (target <= 1.1)\n",
        ours, audio / ours, theirs, audio / theirs, ours / theirs);
    return 0;
}
