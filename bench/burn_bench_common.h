// What the disc engine's read and write benchmarks share: timed shell commands, a fresh scratch
// folder and a 700 MB image whose every sector differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace burnbench {

namespace fsys = std::filesystem;

constexpr std::uint64_t kSectors = 700ull * 1000 * 1000 / 2048;

// Runs a shell command and answers its time; a failure ends the benchmark.
inline double Seconds(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return s;
}

// The folder named on the command line, else one in the temporary folder; emptied first.
inline fsys::path ScratchFolder(int argc, char** argv, const char* name) {
    fsys::path root = argc > 1 ? fsys::path(argv[1]) : fsys::temp_directory_path() / name;
    fsys::remove_all(root);
    fsys::create_directories(root);
    return root;
}

// kSectors sectors of 2,048 bytes, each filled with numbers of its own.
inline void WriteNumberedImage(const fsys::path& image) {
    std::ofstream out(image, std::ios::binary);
    std::vector<char> sector(2048);
    for (std::uint64_t i = 0; i < kSectors; ++i) {
        for (std::size_t b = 0; b < sector.size(); b += 8)
            std::snprintf(&sector[b], 9, "%07llx", static_cast<unsigned long long>(i + b));
        out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
}

}  // namespace burnbench
