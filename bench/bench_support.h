// Shared by the benchmarks that compare with a reference in pairs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace benchsupport {

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The number of an argument "<name>=<number>", or `fallback` without one.
inline int intArg(int argc, char** argv, const char* name, int fallback) {
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return std::atoi(argv[i] + n + 1);
    return fallback;
}

// The seconds since `since`.
inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Drops the page cache for a cold run; false where that is not allowed (root only).
inline bool dropPageCache() {
    ::sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    f << "3\n";
    f.flush();
    return static_cast<bool>(f);
}

// The transfer benchmarks' source set: 200 files of 4 MiB and 5 of 64 MiB, each with a pattern of
// its own, named "small-N" and "large-N" with the given extension. Files already there at their
// size are kept. `bytes` grows by the set's size.
inline void makeTransferSet(const std::filesystem::path& src, const std::string& extension,
                            std::uint64_t& bytes) {
    std::filesystem::create_directories(src);
    std::vector<char> block(1 << 20);
    auto write = [&](const std::string& name, int mebibytes, unsigned seed) {
        const std::filesystem::path p = src / name;
        bytes += std::uint64_t(mebibytes) << 20;
        if (std::filesystem::exists(p) &&
            std::filesystem::file_size(p) == (std::uint64_t(mebibytes) << 20))
            return;
        std::ofstream f(p, std::ios::binary);
        for (int m = 0; m < mebibytes; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + seed * 7 + m) & 0xFF);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    };
    for (int i = 0; i < 200; ++i)
        write("small-" + std::to_string(i) + extension, 4, static_cast<unsigned>(i));
    for (int i = 0; i < 5; ++i)
        write("large-" + std::to_string(i) + extension, 64, static_cast<unsigned>(1000 + i));
}

}  // namespace benchsupport
