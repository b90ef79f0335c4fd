// Every track of a 74-minute, 18-track image (ffmpeg tones with pink noise, cut by make_disc.py)
// ripped through StartRip into an encoder that only hashes, against
// `cd-paranoia -d disc.cue -r 1- /dev/null`, both in full paranoia mode, in the same run.
//   ripping_bench [SCRATCH]   (TALMO_SOURCE_DIR names the sources)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cd_ripper.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/thread.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talmo::ripping;

class HashingEncoder final : public CEncoder {
  public:
    int Init(const CRipJob&) override { return 0; }
    int blockSize() const override { return 1024; }
    int Open(const std::u16string&, int, int) override { return 0; }
    int EncodeChunk(const std::int16_t* s, int n) override {
        for (int i = 0; i < n; ++i)
            hash = (hash ^ static_cast<std::uint16_t>(s[i])) * 1099511628211u;
        return 0;
    }
    int Close(int) override { return 0; }
    void DeInit() override {}
    static inline std::uint64_t hash = 1469598103934665603u;
};

int main(int argc, char** argv) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    if (!source) {
        std::fprintf(stderr, "set TALMO_SOURCE_DIR\n");
        return 2;
    }
    const sfs::path dir = argc > 1 ? argv[1] : "/tmp/ripping-bench";
    sfs::create_directories(dir);
    setenv("TALMO_REGISTRY", (dir / "registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    const sfs::path cue = dir / "disc.cue";
    if (!sfs::exists(dir / "disc.bin")) {
        const std::string pcm = (dir / "audio.raw").string();
        std::string cmd =
            "ffmpeg -v error -y -f lavfi -i 'sine=frequency=330:duration=4440' -f lavfi "
            "-i 'anoisesrc=color=pink:amplitude=0.2:duration=4440' -filter_complex "
            "amix=inputs=2 -ac 2 -ar 44100 -f s16le '" +
            pcm + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
        // 18 tracks, 333,000 sectors (74 minutes).
        std::string lengths;
        for (int i = 0; i < 18; ++i)
            lengths += " " + std::to_string(i < 17 ? 18500 : 333000 - 17 * 18500);
        cmd = std::string("/usr/bin/python3 ") + source +
              "/platform/cdrip/tests/make_disc.py --pcm '" + pcm + "' '" + cue.string() + "'" +
              lengths;
        if (std::system(cmd.c_str()) != 0) return 1;
        sfs::remove(pcm);
    }
    setenv("TALMO_DRIVES", ("D=" + cue.string() + ":cdrom").c_str(), 1);
    talmo::fs::refreshDrives();
    registerEncoder(kEncoderWma, [] { return std::make_unique<HashingEncoder>(); });

    CCDRipper ripper;
    ripper.setSaveFolder(u"C:\\tmp");
    if (!ripper.SetUp()) return 1;
    auto t0 = Clock::now();
    for (int track = 1; track <= 18; ++track) {
        if (ripper.StartRip(0, track, u"t", u"", u"", u"", u"", u"", u"").empty()) return 1;
        WaitForSingleObject(ripper.finishedEvent(), INFINITE);
        ripper.Stop();
    }
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::system(("cd-paranoia -q -d '" + cue.string() + "' -r 1- /dev/null").c_str());
    const double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf(
        "74-minute image, 18 tracks, full paranoia: StartRip %.2f s, cd-paranoia %.2f s, "
        "ratio %.2f (target <= 1.1); hash %016llx\n",
        ours, theirs, ours / theirs, static_cast<unsigned long long>(HashingEncoder::hash));
    return 0;
}
