// The application control's transfer queue on the real chain against cp.
//
//   bench_desk_transfer [--pairs=N] [SCRATCH]
// Data (made once, kept in SCRATCH, default build/bench/bench-data/desktransfer): 200 files of
// 4 MiB and 5 of 64 MiB, each a library song (rows written beside the content manager). Ours:
// the player (a folder mapped as the removable drive E:, emptied with its database before each
// run) seen by the control's portable object and by the content manager; every file queued with
// transferAddFile, then transferStart, timed until the queue-finished report (9990) is handled
// (the mass-storage manager puts every copy on the disk before its end record, so no sync
// follows). The copies go through the real chain: the portable object, the content manager, the
// mass-storage manager. References, on the same files to an empty folder on the same file
// system: cp then sync; cp then an fsync of each file; rsync --fsync. Each pair prints its ratios
// and the machine's load. Pairs alternate their order; printed: the medians in MB/s and the ratio
// ours / reference (the figure to meet: at least 0.9), the progress reports handled on the owning
// thread per second, the same files sent straight through a content manager of the benchmark's
// own (no queue; each waited for to its end record) for the queue's own cost, and the longest
// delay of a 10 ms timer on that thread during our runs (goal under 50 ms).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chain_player.h"
#include "contract/portable_device_mgr.h"
#include "desk/desk_api.h"
#include "keeping_factory.h"

namespace {

namespace fs = std::filesystem;
using talmo::com::ComPtr;
using talmo::com::Variant;
using Clock = std::chrono::steady_clock;

// What one of our runs saw on the owning thread.
struct Run {
    double seconds = 0;
    long reports = 0;         // progress reports (command 21) handled
    double longestDelay = 0;  // of the 10 ms timer beyond its period, seconds
    double delayEndedBeforeFinish = 0;
    double betweenFiles = 0;  // mean time from one file's end record to the next one's begin
    double startCall = 0;     // transferStart's own time on the owning thread, seconds
    bool failed = false;      // a report with a status other than 0
};

struct State {
    long reports = 0;
    // The device manager's records as the content manager re-fires them (copying threads).
    std::mutex records;
    long begins = 0;
    double between = 0;  // summed over the files after the first
    Clock::time_point lastEnd;
    bool finished = false;
    bool failed = false;
    bool attached = false;
    Clock::time_point lastTick, gapAt;
    double longestGap = 0;
};
State g_state;

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - g_state.lastTick).count();
    if (gap > g_state.longestGap) {
        g_state.longestGap = gap;
        g_state.gapAt = now;
    }
    g_state.lastTick = now;
}

Run runOurs(IPCPortable6_CE001* portable, const std::vector<fs::path>& files,
            const fs::path& player, bool cancelAfterStart = false) {
    benchsupport::emptyPlayer(player);
    for (const fs::path& f : files) {
        const std::u16string name = talmo::toUtf16(f.filename().string());
        LONG exists = 0;
        if (portable->transferAddFile(Variant(u"F:\\" + name), 1, Variant(u"E:\\Music\\" + name), 4,
                                      static_cast<LONG>(fs::file_size(f)), 1, &exists) != S_OK ||
            exists != 0) {
            std::fprintf(stderr, "transferAddFile refused %s\n", f.c_str());
            std::exit(1);
        }
    }
    g_state.reports = 0;
    {
        std::lock_guard lock(g_state.records);
        g_state.begins = 0;
        g_state.between = 0;
    }
    g_state.finished = false;
    g_state.longestGap = 0;
    const auto start = Clock::now();
    g_state.lastTick = start;
    g_state.gapAt = start;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, tick);
    if (FAILED(portable->transferStart())) {
        std::fprintf(stderr, "transferStart failed\n");
        std::exit(1);
    }
    const double startCall = std::chrono::duration<double>(Clock::now() - start).count();
    // Only the start is looked at: the copy that is out ends the queue.
    if (cancelAfterStart) portable->transferCancel();
    while (!g_state.finished) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        benchsupport::pump();
    }
    const auto finish = Clock::now();
    KillTimer(nullptr, timer);
    // Where the longest delay ended: how long before the queue-finished report was handled.
    const double delayEndedBeforeFinish =
        std::chrono::duration<double>(finish - g_state.gapAt).count();
    Run r;
    r.seconds = std::chrono::duration<double>(finish - start).count();
    r.reports = g_state.reports;
    r.longestDelay = std::max(0.0, g_state.longestGap - 0.010);
    r.delayEndedBeforeFinish = delayEndedBeforeFinish;
    r.startCall = startCall;
    r.failed = g_state.failed;
    {
        std::lock_guard lock(g_state.records);
        r.betweenFiles = g_state.between / std::max(1L, g_state.begins - 1);
    }
    return r;
}

// The same files sent straight through a content manager of the benchmark's own, each waited for
// to its end record, as a client without the queue would: the chain's cost without the queue.
struct Direct : benchsupport::EndWaiter {
    ComPtr<IPCContentMgr6_CE001> manager;
    bool attached = false;
};

double runDirect(Direct& d, const std::vector<fs::path>& files, const fs::path& player) {
    benchsupport::emptyPlayer(player);
    const auto start = Clock::now();
    benchsupport::sendEachWaited(d.manager.get(), d, files);
    d.manager->contentFilesCopied();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    int delayFiles = 0;  // --delay-files=N: only the owning thread's longest delay, N small files
    int startOnly = 0;   // --start-only=K (with --delay-files): K timed starts, each then cancelled
    fs::path scratch = fs::path(TALMO_BENCH_DATA_DIR) / "desktransfer";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0)
            pairs = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--delay-files=", 14) == 0)
            delayFiles = std::max(1, std::atoi(argv[i] + 14));
        else if (std::strncmp(argv[i], "--start-only=", 13) == 0)
            startOnly = std::max(1, std::atoi(argv[i] + 13));
        else
            scratch = argv[i];
    }
    if (delayFiles) scratch /= "delay-" + std::to_string(delayFiles);
    const fs::path src = scratch / "src", player = scratch / "player", dest = scratch / "cp",
                   home = scratch / "home";
    std::uint64_t bytes = 0;
    if (delayFiles) {
        // Many small files: the end of the queue (their rows) weighs, not the copying.
        fs::create_directories(src);
        for (int i = 0; i < delayFiles; ++i) {
            const fs::path p =
                src / std::string("d").append(std::to_string(100000 + i)).append(".mp3");
            if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << std::string(4096, 'd');
            bytes += 4096;
        }
    } else {
        benchsupport::makeTransferSet(src, ".mp3", bytes);
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    fs::remove_all(home);
    fs::create_directories(home);
    fs::create_directories(player / "Music");

    // The settings: the player's node, the library's path, the formats.
    const fs::path drives = home / "drives.txt", library = home / "library.mdb";
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    if (!benchsupport::openChain(src, home, drives, library,
                                 {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher",
                                  u"QsStorageLink", u"QsDeskView"}))
        return 1;
    ComPtr<IClassFactory> realFactory;
    CoGetClassObject(CLSID_PCContentMgr6_CE001, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                     realFactory.putVoid());
    Direct direct;
    if (!realFactory || FAILED(realFactory->CreateInstance(nullptr, IID_IPCContentMgr6_CE001,
                                                           direct.manager.putVoid()))) {
        std::fprintf(stderr, "no content manager\n");
        return 1;
    }
    auto directSink = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    directSink->on(DISPID_cmOperationProgressStatus, [&](talmo::com::DispatchArgs& a) {
        const auto* r = talmo::devices::operationStatusOf(a[1]);
        if (a.toLong(0) == kOperationTransferToDevice && r && r->kind == kOperationEnd)
            direct.ended();
        return S_OK;
    });
    directSink->on(DISPID_portableDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        std::lock_guard lock(direct.m);
        direct.attached = true;
        return S_OK;
    });
    directSink->advise(direct.manager.get());
    ComPtr<desktest::KeepingFactory> factory;
    DWORD cookie = 0;
    if (FAILED(desktest::KeepingFactory::install(factory, cookie))) {
        std::fprintf(stderr, "no content manager\n");
        return 1;
    }

    CLSID clsid{};
    ComPtr<IPCAppCtrl6_CE001> control;
    ComPtr<IDispatch> disp;
    ComPtr<IPCPortable6_CE001> portable;
    if (FAILED(CLSIDFromProgID(u"QsDeskView.PCAppCtrl6_CE001", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCAppCtrl6_CE001,
                                control.putVoid())) ||
        FAILED(control->get_Portable(disp.put())) ||
        FAILED(disp->QueryInterface(IID_IPCPortable6_CE001, portable.putVoid())) ||
        !factory->made) {
        std::fprintf(stderr, "no application control\n");
        return 1;
    }
    // The library knows every file (rows written beside the content manager).
    if (!benchsupport::seedLibrary(library, files)) return 1;

    auto managerSink = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    managerSink->on(DISPID_portableDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        g_state.attached = true;
        return S_OK;
    });
    managerSink->on(DISPID_cmOperationProgressStatus, [&](talmo::com::DispatchArgs& a) {
        const auto* r = talmo::devices::operationStatusOf(a[1]);
        if (!r || a.toLong(0) != kOperationTransferToDevice) return S_OK;
        const auto now = Clock::now();
        std::lock_guard lock(g_state.records);
        if (r->kind == kOperationEnd) g_state.lastEnd = now;
        if (r->kind == kOperationBegin && g_state.begins++ > 0)
            g_state.between += std::chrono::duration<double>(now - g_state.lastEnd).count();
        return S_OK;
    });
    managerSink->advise(factory->made.get());
    auto sink = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
    sink->on(DISPID_onTransferFileProgress, [&](talmo::com::DispatchArgs& a) {
        const auto status = static_cast<ULONG>(a.value(0).toDouble());
        const LONG command = a.toLong(1);
        if (status != 0) g_state.failed = true;
        if (command == 21) ++g_state.reports;
        if (command == 9990) g_state.finished = true;
        return S_OK;
    });
    sink->advise(portable.get());

    benchsupport::attachPlayer(drives, src, player);
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        benchsupport::pump();
        LONG connected = 0;
        portable->get_sessionIsAnyConnected(&connected);
        bool directAttached;
        {
            std::lock_guard lock(direct.m);
            directAttached = direct.attached;
        }
        if (g_state.attached && connected && directAttached) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    LONG connected = 0;
    portable->get_sessionIsAnyConnected(&connected);
    if (!g_state.attached || !connected) {
        std::fprintf(stderr, "the player did not connect\n");
        return 1;
    }

    if (delayFiles) {
        // Room for every row in the player's database.
        const DWORD capacity = static_cast<DWORD>(delayFiles + 100);
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0\\DB",
                        u"MAX_DATABASE_RECORDS", REG_DWORD, &capacity, 4);
        if (startOnly) {
            runOurs(portable.get(), files, player, true);  // untimed
            std::vector<double> calls;
            for (int i = 0; i < startOnly; ++i)
                calls.push_back(runOurs(portable.get(), files, player, true).startCall);
            std::sort(calls.begin(), calls.end());
            std::printf(
                "transferStart with %d files queued: %.1f ms [%.1f-%.1f] (median of %d); "
                "load %.1f\n",
                delayFiles, calls[calls.size() / 2] * 1000, calls.front() * 1000,
                calls.back() * 1000, startOnly, benchsupport::loadAverage());
            std::fflush(stdout);
            std::_Exit(0);
        }
        runOurs(portable.get(), files, player);  // untimed
        const Run r = runOurs(portable.get(), files, player);
        std::printf(
            "transfer queue of %d files of 4 KiB: %.2f s; longest delay of the 10 ms "
            "timer: %.1f ms (goal <= 50 ms), ending %.1f ms before the 9990 report was "
            "handled; transferStart %.1f ms; load %.1f%s\n",
            delayFiles, r.seconds, r.longestDelay * 1000, r.delayEndedBeforeFinish * 1000,
            r.startCall * 1000, benchsupport::loadAverage(),
            r.failed ? "; a report carried a failure" : "");
        std::fflush(stdout);
        std::_Exit(0);
    }
    runOurs(portable.get(), files, player);  // untimed passes of each side
    runDirect(direct, files, player);
    benchsupport::runCp(src, dest);
    std::vector<double> ours, straight, reference, fsyncEach, rsync, reportRates, delays, delayEnds,
        between;
    bool failed = false;
    auto measure = [&] {
        const Run r = runOurs(portable.get(), files, player);
        ours.push_back(r.seconds);
        reportRates.push_back(static_cast<double>(r.reports) / r.seconds);
        delays.push_back(r.longestDelay);
        delayEnds.push_back(r.delayEndedBeforeFinish);
        between.push_back(r.betweenFiles);
        failed = failed || r.failed;
    };
    using benchsupport::Reference;
    auto references = [&] {
        reference.push_back(benchsupport::runReference(Reference::CpSync, src, dest));
        fsyncEach.push_back(benchsupport::runReference(Reference::CpFsyncEach, src, dest));
        rsync.push_back(benchsupport::runReference(Reference::RsyncFsync, src, dest));
    };
    // Pairs alternate their order, so that a drift of the machine's load favours neither side.
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            measure();
            straight.push_back(runDirect(direct, files, player));
            references();
        } else {
            references();
            straight.push_back(runDirect(direct, files, player));
            measure();
        }
        std::printf(
            "  pair %d: ours %.2f s; ratio to cp + sync %.2f, to cp + fsync each %.2f, "
            "to rsync --fsync %.2f; load %.1f\n",
            p + 1, ours.back(), reference.back() / ours.back(), fsyncEach.back() / ours.back(),
            rsync.back() / ours.back(), benchsupport::loadAverage());
        std::fflush(stdout);
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double o = benchsupport::median(ours), r = benchsupport::median(reference);
    const double fe = benchsupport::median(fsyncEach), rs = benchsupport::median(rsync);
    std::printf("transfer queue of %zu files, %.0f MB, median of %d pairs, load %.1f\n",
                files.size(), mb, pairs, benchsupport::loadAverage());
    std::printf("  transferAddFile + transferStart to 9990: %.2f s, %.0f MB/s\n", o, mb / o);
    const double st = benchsupport::median(straight);
    std::printf("  sendFileToDevice straight, no queue:     %.2f s, %.0f MB/s\n", st, mb / st);
    std::printf("  cp + sync:                              %.2f s, %.0f MB/s\n", r, mb / r);
    std::printf("  cp + fsync of each file:                %.2f s, %.0f MB/s\n", fe, mb / fe);
    std::printf("  rsync --fsync:                          %.2f s, %.0f MB/s\n", rs, mb / rs);
    std::printf("  throughput ratio ours / cp + sync: %.2f (to meet: >= 0.9)\n", r / o);
    std::printf("  throughput ratio ours / cp + fsync each: %.2f (to meet: > 1)\n", fe / o);
    std::printf("  throughput ratio ours / rsync --fsync: %.2f (to meet: > 1)\n", rs / o);
    std::printf("  throughput ratio ours / straight: %.2f\n", st / o);
    std::printf("  progress reports handled on the owning thread: %.0f per second (median)\n",
                benchsupport::median(reportRates));
    std::printf("  from one file's end record to the next one's begin record: %.2f ms (median)\n",
                benchsupport::median(between) * 1000);
    const std::size_t worst =
        static_cast<std::size_t>(std::max_element(delays.begin(), delays.end()) - delays.begin());
    std::printf(
        "  longest delay of the 10 ms timer: %.1f ms (worst run; goal < 50 ms), ending "
        "%.1f ms before the 9990 report was handled\n",
        delays[worst] * 1000, delayEnds[worst] * 1000);
    if (failed) std::printf("  a report carried a failure status\n");
    sink->unadvise();
    managerSink->unadvise();
    directSink->unadvise();
    direct.manager = nullptr;
    realFactory = nullptr;
    portable = nullptr;
    disp = nullptr;
    control = nullptr;
    factory->made = nullptr;
    CoRevokeClassObject(cookie);
    factory = nullptr;
    CoUninitialize();
    fs::remove_all(player);
    fs::remove_all(dest);
    return failed ? 1 : 0;
}
