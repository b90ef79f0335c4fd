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
// mass-storage manager. Reference: cp of the same files to an empty folder on the same file
// system, then sync. Pairs alternate their order; printed: the medians in MB/s and the ratio ours
// / reference (the figure to meet: at least 0.9), the progress reports handled on the owning
// thread per second, the same files sent straight through a content manager of the benchmark's
// own (no queue; each waited for to its end record) for the queue's own cost, and the longest
// delay of a 10 ms timer on that thread during our runs (goal under 50 ms).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
#include "desk/desk_api.h"
#include "keeping_factory.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using Clock = std::chrono::steady_clock;

const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub";

// What one of our runs saw on the owning thread.
struct Run {
    double seconds = 0;
    long reports = 0;         // progress reports (command 21) handled
    double longestDelay = 0;  // of the 10 ms timer beyond its period, seconds
    double delayEndedBeforeFinish = 0;
    double betweenFiles = 0;  // mean time from one file's end record to the next one's begin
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

void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

Run runOurs(IPCPortable6_CE001* portable, const std::vector<fs::path>& files,
            const fs::path& player) {
    // An empty player, as cp gets an empty folder: its files and its database go.
    fs::remove_all(player / "Music");
    fs::remove_all(player / "System");
    fs::create_directories(player / "Music");
    ::sync();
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
    while (!g_state.finished) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump();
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
    r.failed = g_state.failed;
    {
        std::lock_guard lock(g_state.records);
        r.betweenFiles = g_state.between / std::max(1L, g_state.begins - 1);
    }
    return r;
}

// The same files sent straight through a content manager of the benchmark's own, each waited for
// to its end record, as a client without the queue would: the chain's cost without the queue.
struct Direct {
    ComPtr<IPCContentMgr6_CE001> manager;
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    bool attached = false;
};

double runDirect(Direct& d, const std::vector<fs::path>& files, const fs::path& player) {
    fs::remove_all(player / "Music");
    fs::remove_all(player / "System");
    fs::create_directories(player / "Music");
    ::sync();
    const auto start = Clock::now();
    for (const fs::path& f : files) {
        const Bstr from(u"F:\\" + talmo::toUtf16(f.filename().string()));
        const Bstr to(u"E:\\Music\\" + talmo::toUtf16(f.filename().string()));
        int before;
        {
            std::lock_guard lock(d.m);
            before = d.ends;
        }
        if (d.manager->sendFileToDevice(from, to, 0) != S_OK) {
            std::fprintf(stderr, "sendFileToDevice failed for %s\n", f.c_str());
            std::exit(1);
        }
        {
            std::unique_lock lock(d.m);
            d.cv.wait(lock, [&] { return d.ends > before; });
        }
        d.manager->contentFileCopied(from, to, 1, 4);
    }
    d.manager->contentFilesCopied();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double runCp(const fs::path& src, const fs::path& dest) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ::sync();
    const auto start = Clock::now();
    const std::string cmd = "cp '" + src.string() + "'/*.mp3 '" + dest.string() + "'/ && sync";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    fs::path scratch = fs::path(TALMO_BENCH_DATA_DIR) / "desktransfer";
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
    const fs::path drives = home / "drives.txt";
    std::ofstream(drives) << "F=" << src.string() << ":fixed;";
    setenv("TALMO_REGISTRY", (home / "registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("@" + drives.string()).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("TALMO_MTP_USB", "0", 1);
    talmo::registry::reopenStore();
    talmo::fs::refreshDrives();
    talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo& d, const talmo::fs::ScsiCommand& c,
                                   talmo::fs::ScsiAnswer& a) -> BOOL {
        std::vector<std::uint8_t> data(56, ' ');
        std::fill(data.begin(), data.begin() + 8, 0);
        if (d.letter == u'E') {
            std::memcpy(data.data() + 8, "TALMO   ", 8);
            std::memcpy(data.data() + 16, "Q5 Player       ", 16);
        }
        data.resize(std::min<std::size_t>(data.size(), c.transferLength));
        a = {true, 0, data, {}};
        return TRUE;
    });
    setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
    setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
    const fs::path library = home / "library.mdb";
    setText(kRoot + u"\\MusicDB", u"DatabasePath", talmo::com::windowsPath(library.string()));
    talmo::registry::importText(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices]\r\n"
        u"\"MaxDeviceCount\"=dword:00000001\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0]\r\n"
        u"\"DeviceID\"=\"TALMO   Q5\"\r\n\"DeviceType\"=dword:00000001\r\n"
        u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
        u"\"MusicFolder\"=\"Music\\\\\"\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\SupportedFormats\\Audio\\.mp3]\r\n\r\n");
    CoInitialize(nullptr);
    HMODULE engine = LoadLibraryW(u"MirrorBook6");
    if (engine)
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(engine, "DllInstall"))(
            TRUE, u"Talmo;Talmo Hub");
    for (const char16_t* m :
         {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher", u"QsStorageLink", u"QsDeskView"}) {
        HMODULE module = LoadLibraryW(m);
        if (!module) {
            std::fprintf(stderr, "cannot load a module\n");
            return 1;
        }
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))();
    }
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
        if (a.toLong(0) == kOperationTransferToDevice && r && r->kind == kOperationEnd) {
            std::lock_guard lock(direct.m);
            ++direct.ends;
            direct.cv.notify_all();
        }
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
    std::string seed =
        "BEGIN; INSERT INTO Artists (Artist) VALUES ('Bench'); INSERT INTO Albums (Album) "
        "VALUES ('Bench'); INSERT INTO Titles (Title) VALUES ('Bench');";
    for (const fs::path& f : files)
        seed +=
            "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
            "GenreOrder, TitleOrder, SourceTypeEnum, FilePath) VALUES ((SELECT MAX(ArtistID) "
            "FROM Artists), (SELECT MAX(AlbumID) FROM Albums), 1, (SELECT MAX(TitleID) FROM "
            "Titles), 0,0,0,0,1,"
            "'F:\\" +
            f.filename().string() + "');";
    seed += "COMMIT;";
    if (std::system(("sqlite3 '" + library.string() + "' \"" + seed + "\"").c_str()) != 0) return 1;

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

    std::ofstream(drives) << "F=" << src.string() << ":fixed;E=" << player.string()
                          << ":removable;";
    talmo::fs::refreshDrives();
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        pump();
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

    runOurs(portable.get(), files, player);  // untimed passes of each side
    runDirect(direct, files, player);
    runCp(src, dest);
    std::vector<double> ours, straight, reference, reportRates, delays, delayEnds, between;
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
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            measure();
            straight.push_back(runDirect(direct, files, player));
            reference.push_back(runCp(src, dest));
        } else {
            reference.push_back(runCp(src, dest));
            straight.push_back(runDirect(direct, files, player));
            measure();
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double o = benchsupport::median(ours), r = benchsupport::median(reference);
    std::printf("transfer queue of %zu files, %.0f MB, median of %d pairs\n", files.size(), mb,
                pairs);
    std::printf("  transferAddFile + transferStart to 9990: %.2f s, %.0f MB/s\n", o, mb / o);
    const double st = benchsupport::median(straight);
    std::printf("  sendFileToDevice straight, no queue:     %.2f s, %.0f MB/s\n", st, mb / st);
    std::printf("  cp + sync:                              %.2f s, %.0f MB/s\n", r, mb / r);
    std::printf("  throughput ratio ours / cp: %.2f (to meet: >= 0.9)\n", r / o);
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
