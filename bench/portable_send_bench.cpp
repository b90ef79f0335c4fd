// Files sent to a mass-storage player through the content manager, the way the application
// control sends them, against cp.
//
//   bench_portable_send [--pairs=N] [SCRATCH]
// Data (made once, kept in SCRATCH, default build/bench/bench-data/sendset): 200 files of 4 MiB
// and 5 of 64 MiB, each a library song (rows written beside the manager). Ours: the player (a
// folder mapped as the removable drive E:, recognised by the tracker, emptied with its database
// before each run) attached to
// CatalogKeeper; sendFileToDevice (updateDB 0) of each file in turn, each waited for to its end
// record, contentFileCopied after each, then contentFilesCopied (the player's database and the
// library get the batch). Reference: cp of the same files to an empty folder on the same file
// system, then sync. Pairs alternate their order; printed: the medians in MB/s and the ratio
// ours / reference (the figure to meet: at least 0.95).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "chain_player.h"
#include "contract/portable_device_mgr.h"

namespace {

namespace fs = std::filesystem;
using talmo::com::ComPtr;
using Clock = std::chrono::steady_clock;

struct Waiter : benchsupport::EndWaiter {
    bool connected = false;
    std::vector<double> batch;  // contentFilesCopied alone, per run
};

double runOurs(IPCContentMgr6_CE001* cm, Waiter& w, const std::vector<fs::path>& files,
               const fs::path& player) {
    benchsupport::emptyPlayer(player);
    const auto start = Clock::now();
    benchsupport::sendEachWaited(cm, w, files);
    const auto batch = Clock::now();
    if (FAILED(cm->contentFilesCopied())) {
        std::fprintf(stderr, "contentFilesCopied failed\n");
        std::exit(1);
    }
    w.batch.push_back(std::chrono::duration<double>(Clock::now() - batch).count());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 3;
    fs::path scratch = fs::path(TALMO_BENCH_DATA_DIR) / "sendset";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0)
            pairs = std::max(1, std::atoi(argv[i] + 8));
        else
            scratch = argv[i];
    }
    const fs::path src = scratch / "src", player = scratch / "player", dest = scratch / "cp",
                   home = scratch / "home";
    std::uint64_t bytes = 0;
    benchsupport::makeTransferSet(src, ".mp3", bytes);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    fs::remove_all(home);
    fs::create_directories(home);
    fs::create_directories(player / "Music");

    // The settings: the player's node, the library's path, the formats.
    const fs::path drives = home / "drives.txt", library = home / "library.mdb";
    if (!benchsupport::openChain(
            src, home, drives, library,
            {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher", u"QsStorageLink"}))
        return 1;

    ComPtr<IPCContentMgr6_CE001> cm;
    if (FAILED(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, cm.putVoid()))) {
        std::fprintf(stderr, "no content manager\n");
        return 1;
    }
    // The library knows every file (rows written beside the manager).
    if (!benchsupport::seedLibrary(library, files)) return 1;

    Waiter waiter;
    auto sink = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    sink->on(DISPID_cmOperationProgressStatus, [&](talmo::com::DispatchArgs& a) {
        const auto* r = talmo::devices::operationStatusOf(a[1]);
        if (a.toLong(0) == kOperationTransferToDevice && r && r->kind == kOperationEnd)
            waiter.ended();
        return S_OK;
    });
    sink->on(DISPID_portableDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        std::lock_guard lock(waiter.m);
        waiter.connected = true;
        return S_OK;
    });
    sink->advise(cm.get());
    benchsupport::attachPlayer(drives, src, player);
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        benchsupport::pump();
        {
            std::lock_guard lock(waiter.m);
            if (waiter.connected) break;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    if (!waiter.connected) {
        std::fprintf(stderr, "the player did not connect\n");
        return 1;
    }

    runOurs(cm.get(), waiter, files, player);
    benchsupport::runCp(src, dest);
    std::vector<double> ours, reference;
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            ours.push_back(runOurs(cm.get(), waiter, files, player));
            reference.push_back(benchsupport::runCp(src, dest));
        } else {
            reference.push_back(benchsupport::runCp(src, dest));
            ours.push_back(runOurs(cm.get(), waiter, files, player));
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double o = benchsupport::median(ours), r = benchsupport::median(reference);
    std::printf("send of %zu files, %.0f MB, median of %d pairs\n", files.size(), mb, pairs);
    std::printf("  sendFileToDevice + contentFilesCopied: %.2f s, %.0f MB/s\n", o, mb / o);
    std::printf("  of which contentFilesCopied: %.2f s\n", benchsupport::median(waiter.batch));
    std::printf("  cp + sync:                            %.2f s, %.0f MB/s\n", r, mb / r);
    std::printf("  throughput ratio ours / cp: %.2f (to meet: >= 0.95)\n", r / o);
    sink->unadvise();
    cm = nullptr;
    CoUninitialize();
    fs::remove_all(player);
    fs::remove_all(dest);
    return 0;
}
