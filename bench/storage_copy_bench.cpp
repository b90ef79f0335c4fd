// Copies to a mass-storage player through QsStorageLink against cp.
//
//   bench_storage_copy [--pairs=N] [SCRATCH]
// Data (made once, kept in SCRATCH, default build/bench/bench-data/copyset): 200 files of 4 MiB
// and 5 of 64 MiB. Ours: addContentToDevice of each file in turn to a folder mapped as the
// removable drive E:, each waited for to its transferFileDone (every copy is forced to the disk
// before its last progress record). Reference: cp of the same files to an empty folder on the same
// file system, then sync. Pairs alternate their order; printed: the medians in MB/s and the
// throughput ratio ours / reference (the figure to meet: at least 0.95). Also printed: a plain
// copy forced to the disk file by file (read, write, fdatasync), the floor for a copy that, like
// ours, reports no file done before it is on the disk.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qs_storage_link.h"
#include "storage_player.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

namespace fs = std::filesystem;
using talmo::com::ComPtr;
using Clock = std::chrono::steady_clock;

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
};

double runOurs(IPortableDeviceMgr6* m, Waiter& w, const std::vector<fs::path>& files,
               const fs::path& player) {
    fs::remove_all(player / "Music");
    fs::create_directories(player / "Music");
    ::sync();
    const auto start = Clock::now();
    for (const fs::path& f : files) {
        const std::u16string from = *talmo::fs::toWindows(f.string());
        const std::u16string to = u"E:\\Music\\" + talmo::toUtf16(f.filename().string());
        int before;
        {
            std::lock_guard lock(w.m);
            before = w.done;
        }
        if (m->addContentToDevice(nullptr, talmo::com::Bstr(from), talmo::com::Bstr(to), 0) !=
            S_OK) {
            std::fprintf(stderr, "addContentToDevice failed for %s\n", f.c_str());
            std::exit(1);
        }
        std::unique_lock lock(w.m);
        w.cv.wait(lock, [&] { return w.done > before; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed copy is quick: a run whose copies did not all land times nothing.
    for (const fs::path& f : files) {
        std::error_code ec;
        const fs::path landed = player / "Music" / f.filename();
        if (fs::file_size(landed, ec) != fs::file_size(f) || ec) {
            std::fprintf(stderr, "the copy of %s did not land on the player\n", f.c_str());
            std::exit(1);
        }
    }
    return seconds;
}

double runCp(const fs::path& src, const fs::path& dest) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ::sync();
    const auto start = Clock::now();
    const std::string cmd = "cp '" + src.string() + "'/*.bin '" + dest.string() + "'/ && sync";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor of a copy that is on the disk file by file, as ours must be: each file read and
// written with plain system calls (1 MiB blocks) and forced to the disk before the next.
double runDurable(const std::vector<fs::path>& files, const fs::path& dest) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ::sync();
    std::vector<char> block(1 << 20);
    const auto start = Clock::now();
    for (const fs::path& f : files) {
        const int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        const int out =
            ::open((dest / f.filename()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) std::exit(1);
        ssize_t n;
        while ((n = ::read(in, block.data(), block.size())) > 0)
            if (::write(out, block.data(), static_cast<std::size_t>(n)) != n) std::exit(1);
        if (n < 0 || ::fdatasync(out) != 0) std::exit(1);
        ::close(in);
        ::close(out);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    fs::path scratch = fs::path(TALMO_BENCH_DATA_DIR) / "copyset";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0)
            pairs = std::max(1, std::atoi(argv[i] + 8));
        else
            scratch = argv[i];
    }
    const fs::path src = scratch / "src", player = scratch / "player", dest = scratch / "cp";
    std::uint64_t bytes = 0;
    benchsupport::makeTransferSet(src, ".bin", bytes);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());

    fs::create_directories(player / "Music");
    ComPtr<IPortableDeviceMgr6> m = benchsupport::openBenchPlayer(
        player, scratch / "registry.db", u"\"MusicFolder\"=\"Music\\\\\"\r\n");
    Waiter waiter;
    auto sink = talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
    sink->on(DISPID_transferFileDone, [&](talmo::com::DispatchArgs&) {
        std::lock_guard lock(waiter.m);
        ++waiter.done;
        waiter.cv.notify_all();
        return S_OK;
    });
    sink->advise(m.get());

    // One untimed pass of each, then the pairs.
    runOurs(m.get(), waiter, files, player);
    runCp(src, dest);
    std::vector<double> ours, reference, durable;
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            ours.push_back(runOurs(m.get(), waiter, files, player));
            reference.push_back(runCp(src, dest));
            durable.push_back(runDurable(files, dest));
        } else {
            durable.push_back(runDurable(files, dest));
            reference.push_back(runCp(src, dest));
            ours.push_back(runOurs(m.get(), waiter, files, player));
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double o = benchsupport::median(ours), r = benchsupport::median(reference);
    std::printf("copy of %zu files, %.0f MB, median of %d pairs\n", files.size(), mb, pairs);
    std::printf("  addContentToDevice: %.2f s, %.0f MB/s\n", o, mb / o);
    std::printf("  cp + sync:          %.2f s, %.0f MB/s\n", r, mb / r);
    const double d = benchsupport::median(durable);
    std::printf("  read/write + fdatasync per file: %.2f s, %.0f MB/s\n", d, mb / d);
    std::printf("  throughput ratio ours / cp: %.2f (to meet: >= 0.95)\n", r / o);
    std::printf("  throughput ratio ours / fdatasync per file: %.2f\n", d / o);
    sink->unadvise();
    m = nullptr;
    CoUninitialize();
    fs::remove_all(player);
    fs::remove_all(dest);
    return 0;
}
