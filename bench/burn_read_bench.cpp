// `burntool read` of a 700 MB Mode 1 track (kind 2, 2048 bytes, 32 sectors a command, debug log
// on) from the simulated drive, against `dd bs=64k` of the track's own file, in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fsys = std::filesystem;

namespace {

double Seconds(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    fsys::path root =
        argc > 1 ? fsys::path(argv[1]) : fsys::temp_directory_path() / "burn-read-bench";
    fsys::remove_all(root);
    fsys::create_directories(root);
    constexpr std::uint64_t kSectors = 700ull * 1000 * 1000 / 2048;
    auto image = root / "track.iso";
    {
        std::ofstream out(image, std::ios::binary);
        std::vector<char> sector(2048);
        for (std::uint64_t i = 0; i < kSectors; ++i) {
            for (std::size_t b = 0; b < sector.size(); b += 8)
                std::snprintf(&sector[b], 9, "%07llx", static_cast<unsigned long long>(i + b));
            out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
        }
    }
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
