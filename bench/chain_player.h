// Shared by the benchmarks that send files to a mass-storage player through the real chain (the
// content manager and QsStorageLink) against cp: the settings, the library's rows, the player's
// drive, the waited sends and the cp reference.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "content_manager_api.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace benchsupport {

inline void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
}

inline void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

// The settings of a chain run, all under `home`: the registry, the drives file `drives` (F: the
// source folder `src`; the player comes with attachPlayer), the runtime and cache folders, a SCSI
// transport that answers E:'s inquiry as a Q5, the product's keys, the library at `library`, the
// node Dev0 and the .mp3 format; then COM and `modules` registered. False if a module is missing.
inline bool openChain(const std::filesystem::path& src, const std::filesystem::path& home,
                      const std::filesystem::path& drives, const std::filesystem::path& library,
                      std::initializer_list<const char16_t*> modules) {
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
    setText(u"Software\\Talmo\\Talmo Hub\\MusicDB", u"DatabasePath",
            talmo::com::windowsPath(library.string()));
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
    for (const char16_t* m : modules) {
        HMODULE module = LoadLibraryW(m);
        if (!module) {
            std::fprintf(stderr, "cannot load a module\n");
            return false;
        }
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))();
    }
    return true;
}

// The library knows every file (rows written beside the content manager, by sqlite3).
inline bool seedLibrary(const std::filesystem::path& library,
                        const std::vector<std::filesystem::path>& files) {
    std::string seed =
        "BEGIN; INSERT INTO Artists (Artist) VALUES ('Bench'); INSERT INTO Albums (Album) "
        "VALUES ('Bench'); INSERT INTO Titles (Title) VALUES ('Bench');";
    for (const std::filesystem::path& f : files)
        seed +=
            "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
            "GenreOrder, TitleOrder, SourceTypeEnum, FilePath) VALUES ((SELECT MAX(ArtistID) "
            "FROM Artists), (SELECT MAX(AlbumID) FROM Albums), 1, (SELECT MAX(TitleID) FROM "
            "Titles), 0,0,0,0,1,"
            "'F:\\" +
            f.filename().string() + "');";
    seed += "COMMIT;";
    // Through a file: thousands of rows are more than one command-line argument may hold.
    const std::filesystem::path script = library.string() + ".seed.sql";
    std::ofstream(script) << seed;
    return std::system(
               ("sqlite3 '" + library.string() + "' < '" + script.string() + "'").c_str()) == 0;
}

// The player's folder appears as the removable drive E:.
inline void attachPlayer(const std::filesystem::path& drives, const std::filesystem::path& src,
                         const std::filesystem::path& player) {
    std::ofstream(drives) << "F=" << src.string() << ":fixed;E=" << player.string()
                          << ":removable;";
    talmo::fs::refreshDrives();
}

// An empty player, as cp gets an empty folder: its files and its database go.
inline void emptyPlayer(const std::filesystem::path& player) {
    std::filesystem::remove_all(player / "Music");
    std::filesystem::remove_all(player / "System");
    std::filesystem::create_directories(player / "Music");
    ::sync();
}

// Counts the transfer end records a content manager fires (on its copying threads).
struct EndWaiter {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;

    void ended() {
        std::lock_guard lock(m);
        ++ends;
        cv.notify_all();
    }
};

// Each file sent from F: to E:\Music with sendFileToDevice (updateDB 0), waited for to its end
// record, then contentFileCopied, as a client without a queue would. Exits on a refusal.
inline void sendEachWaited(IPCContentMgr6_CE001* cm, EndWaiter& w,
                           const std::vector<std::filesystem::path>& files) {
    for (const std::filesystem::path& f : files) {
        const talmo::com::Bstr from(u"F:\\" + talmo::toUtf16(f.filename().string()));
        const talmo::com::Bstr to(u"E:\\Music\\" + talmo::toUtf16(f.filename().string()));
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
}

// The references, each on the source's .mp3 files to an emptied `dest`; seconds:
// cp, then one sync of everything (promises the least: nothing is on the disk until the end);
// cp, then an fsync of each copied file (sync with file names);
// rsync --fsync (each file forced as it is written).
enum class Reference { CpSync, CpFsyncEach, RsyncFsync };

inline double runReference(Reference kind, const std::filesystem::path& src,
                           const std::filesystem::path& dest) {
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    ::sync();
    auto quoted = [](const std::filesystem::path& p) {
        std::string q(1, '\'');
        q.append(p.string()).push_back('\'');
        return q;
    };
    const std::string from = quoted(src), to = quoted(dest);
    std::string cmd;
    switch (kind) {
        case Reference::CpSync:
            cmd = "cp " + from + "/*.mp3 " + to + "/ && sync";
            break;
        case Reference::CpFsyncEach:
            cmd = "cp " + from + "/*.mp3 " + to + "/ && sync " + to + "/*.mp3";
            break;
        case Reference::RsyncFsync:
            cmd = "rsync --fsync " + from + "/*.mp3 " + to + "/";
            break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double runCp(const std::filesystem::path& src, const std::filesystem::path& dest) {
    return runReference(Reference::CpSync, src, dest);
}

// The machine's load over the last minute (the figures of a shared machine say it).
inline double loadAverage() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

}  // namespace benchsupport
