// `burntool burn` of a 700 MB image to a simulated CD-R (track-at-once, then the session closed)
// against `cp` of the image plus `sync`, to the same disk, in one run.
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
        argc > 1 ? fsys::path(argv[1]) : fsys::temp_directory_path() / "burn-write-bench";
    fsys::remove_all(root);
    fsys::create_directories(root);
    constexpr std::uint64_t kSectors = 700ull * 1000 * 1000 / 2048;
    auto image = root / "in.iso";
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
