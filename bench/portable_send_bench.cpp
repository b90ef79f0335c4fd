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
#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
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
using Clock = std::chrono::steady_clock;

const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub";

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    bool connected = false;
    std::vector<double> batch;  // contentFilesCopied alone, per run
};

void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

double runOurs(IPCContentMgr6_CE001* cm, Waiter& w, const std::vector<fs::path>& files,
               const fs::path& player) {
    // An empty player, as cp gets an empty folder: its files and its database go.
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
            std::lock_guard lock(w.m);
            before = w.ends;
        }
        if (const HRESULT hr = cm->sendFileToDevice(from, to, 0); hr != S_OK) {
            std::fprintf(stderr, "sendFileToDevice failed for %s: %08x\n", f.c_str(),
                         static_cast<unsigned>(hr));
            std::exit(1);
        }
        {
            std::unique_lock lock(w.m);
            w.cv.wait(lock, [&] { return w.ends > before; });
        }
        cm->contentFileCopied(from, to, 1, 4);
    }
    const auto batch = Clock::now();
    if (FAILED(cm->contentFilesCopied())) {
        std::fprintf(stderr, "contentFilesCopied failed\n");
        std::exit(1);
    }
    w.batch.push_back(std::chrono::duration<double>(Clock::now() - batch).count());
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
    const fs::path drives = home / "drives.txt";
    std::ofstream(drives) << "F=" << src.string() << ":fixed;";
    setenv("TALMO_REGISTRY", (home / "registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("@" + drives.string()).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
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
         {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher", u"QsStorageLink"}) {
        HMODULE module = LoadLibraryW(m);
        if (!module) {
            std::fprintf(stderr, "cannot load a module\n");
            return 1;
        }
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))();
    }

    ComPtr<IPCContentMgr6_CE001> cm;
    if (FAILED(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, cm.putVoid()))) {
        std::fprintf(stderr, "no content manager\n");
        return 1;
    }
    // The library knows every file (rows written beside the manager).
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

    Waiter waiter;
    auto sink = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    sink->on(DISPID_cmOperationProgressStatus, [&](talmo::com::DispatchArgs& a) {
        const auto* r = talmo::devices::operationStatusOf(a[1]);
        if (a.toLong(0) == kOperationTransferToDevice && r && r->kind == kOperationEnd) {
            std::lock_guard lock(waiter.m);
            ++waiter.ends;
            waiter.cv.notify_all();
        }
        return S_OK;
    });
    sink->on(DISPID_portableDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        std::lock_guard lock(waiter.m);
        waiter.connected = true;
        return S_OK;
    });
    sink->advise(cm.get());
    std::ofstream(drives) << "F=" << src.string() << ":fixed;E=" << player.string()
                          << ":removable;";
    talmo::fs::refreshDrives();
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        pump();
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
    runCp(src, dest);
    std::vector<double> ours, reference;
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            ours.push_back(runOurs(cm.get(), waiter, files, player));
            reference.push_back(runCp(src, dest));
        } else {
            reference.push_back(runCp(src, dest));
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
