// The automatic-lyric dialog of the lyrics plug-in (GetAutoLyric, as the host calls it) over
// 1,000 MP3s whose tags have room, against the reference in the same run: a plain loop of
// LDBAutoGetLyricsW over the same songs in the same loaded LyricStore. The loopback lyrics
// service answers every page at once. Pairs alternate their order; each run marks fresh copies.
//   verses_bench [--pairs=N] [SCRATCH]   (run from the build tree; TALMO_SOURCE_DIR names the
//   sources)
#include <dlfcn.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/plugins_api.h"
#include "lyricstore.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/window.h"

namespace sfs = std::filesystem;

namespace {

constexpr int kSongs = 1000;

// Passed to the store by the reference loop alone. The three callbacks do nothing: the loop hands
// over its own buffer in outText and looks only at the call's return value.
struct Request : LDBRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};

std::string firstLine(const sfs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// A path that toWindows can't map becomes an empty string rather than an error, so such a failure
// shows up only in the call that is given the path.
std::u16string windowsPath(const sfs::path& p) {
    return talmo::fs::toWindows(p.string()).value_or(u"");
}

// Fresh copies of the pristine song in `folder` (not timed).
std::vector<std::u16string> freshSongs(const sfs::path& pristine, const sfs::path& folder) {
    // The earlier pair's copies have to go first: copy_file throws when its target exists, and a
    // song already marked would not give the next run the same work.
    sfs::remove_all(folder);
    sfs::create_directories(folder);
    std::vector<std::u16string> paths;
    for (int i = 0; i < kSongs; ++i) {
        const sfs::path p = folder / ("song" + std::to_string(i) + ".mp3");
        sfs::copy_file(pristine, p);
        paths.push_back(windowsPath(p));
    }
    return paths;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    if (!source) {
        std::fprintf(stderr, "set TALMO_SOURCE_DIR\n");
        return 2;
    }
    int pairs = 5;
    sfs::path scratch = "/tmp/verses-bench";
    // Any argument without the --pairs= prefix is taken as the scratch folder, and the last one
    // wins. A count that atoi can't read gives 0, which max raises to 1.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0)
            pairs = std::max(1, std::atoi(argv[i] + 8));
        else
            scratch = argv[i];
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Deletes the whole scratch tree, so the folder named on the command line must hold nothing
    // worth keeping.
    sfs::remove_all(scratch);
    sfs::create_directories(scratch / "server");
    // Set before the store is reopened and before the service host is written below, so that both
    // use the scratch registry. Unlike the Qt platform above, which keeps a value already in the
    // environment, this one is overwritten.
    setenv("TALMO_REGISTRY", (scratch / "registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    QApplication app(argc, argv);

    const sfs::path pristine = scratch / "pristine.mp3";
    std::string cmd = std::string("/usr/bin/python3 ") + source +
                      "/lyrics/tests/mp3_peer.py make " + pristine.string() + " 3";
    if (std::system(cmd.c_str()) != 0) return 1;

    // The stream is a temporary, closed at the end of the statement, so the page is fully on disk
    // before the server starts. The same holds for the routes below, which name this file as their
    // body.
    std::ofstream(scratch / "server" / "body0")
        << "<html>\r\n1\r\n[00:01:00]first line\n[00:02:00]second line";
    std::ofstream(scratch / "server" / "routes.json")
        << R"([{"match":"lyrics_sdk_unicode","body":"body0","mode":"normal"}])";
    // The shell puts the server in the background and returns at once; the process id it saves is
    // what the kill at the end of main reads.
    cmd = std::string("/usr/bin/python3 ") + source + "/platform/http/tests/loopback_server.py " +
          (scratch / "server").string() + " & echo $! > " + (scratch / "server.pid").string();
    std::system(cmd.c_str());
    // The port file is the sign that the server is up. The wait has no time limit.
    while (!sfs::exists(scratch / "server" / "port"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::u16string host =
        talmo::text::toWide("127.0.0.1:" + firstLine(scratch / "server" / "port"), CP_UTF8);
    // The size is in bytes and counts the terminating null: a host of 14 characters takes (14 + 1)
    // * 2 = 30.
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceHost", REG_SZ,
                    host.c_str(), static_cast<DWORD>((host.size() + 1) * 2));

    // Goes up from the executable's folder to its parent, then down: build/bench/verses_bench
    // leads to build/lib/Plugins.
    const sfs::path plugins =
        sfs::canonical("/proc/self/exe").parent_path().parent_path() / "lib" / "Plugins";
    // The library stays loaded for the whole run (as in the host), shared with the plug-in.
    void* store = dlopen((plugins / "LyricStore.so").c_str(), RTLD_NOW);
    if (!store) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto initPlayers =
        reinterpret_cast<decltype(&LDBInitPlayerInfo)>(dlsym(store, "LDBInitPlayerInfo"));
    auto fetch = reinterpret_cast<decltype(&LDBAutoGetLyricsW)>(dlsym(store, "LDBAutoGetLyricsW"));
    const std::string ini = talmo::text::toNarrow(windowsPath(plugins / "PlayerInfos.ini"), CP_ACP);

    HWND owner =
        CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Counted by both runs and turned into the exit status; a failure doesn't stop the
    // measurements.
    int failures = 0;

    auto reference = [&](const std::vector<std::u16string>& songs) {
        if (initPlayers(ini.c_str()) <= 0) ++failures;
        std::vector<char16_t> out(131071);
        int ok = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::u16string& path : songs) {
            // Clearing the buffer is inside the timed loop, so the reference's time includes
            // writing 131,071 characters for each song.
            std::fill(out.begin(), out.end(), u'\0');
            Request r;
            r.outText = out.data();
            r.outSize = 131071;
            r.isWide = 1;
            r.artistText = u"Artist";
            r.titleText = u"Title";
            r.filePath = path.c_str();
            r.reserved = 2;
            ok += fetch(&r);
        }
        const double s = seconds(t0);
        // The return values must add up to 1,000, or the run counts as one failure.
        if (ok != kSongs) ++failures;
        return s;
    };

    auto ours = [&](const std::vector<std::u16string>& songs) {
        HMODULE plugin = LoadLibraryW(windowsPath(plugins / "tHubVerses.so").c_str());
        if (!plugin) {
            ++failures;
            return 0.0;
        }
        using namespace lyricplugin;
        auto get = [&](const char* name) { return GetProcAddress(plugin, name); };
        reinterpret_cast<InitFn>(get("Init"))(nullptr, owner);
        reinterpret_cast<ReleaseSongInfosFn>(get("ReleaseSongInfos"))();
        for (const std::u16string& path : songs)
            reinterpret_cast<AddSongInfoFn>(get("AddSongInfo"))(path.c_str(), u"Title", u"Artist",
                                                                2);
        // The dialog's button is pressed as soon as it reads "확인(&O)" (the work is done).
        QTimer timer;
        // GetAutoLyric holds this thread until the dialog closes, so the press has to come from a
        // timer that fires inside the dialog's own event loop. Polling every 2 ms can add about
        // that much to a run, with or without songs.
        QObject::connect(&timer, &QTimer::timeout, [] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!d) return;
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == QString::fromUtf8("확인(&O)")) b->click();
        });
        timer.start(2);
        // Only the GetAutoLyric call is timed; loading the plug-in, Init and adding the songs are
        // done by now, and Quit and unloading come after the clock is read.
        const auto t0 = std::chrono::steady_clock::now();
        reinterpret_cast<GetAutoLyricFn>(get("GetAutoLyric"))(owner);
        const double s = seconds(t0);
        timer.stop();
        reinterpret_cast<QuitFn>(get("Quit"))();
        FreeLibrary(plugin);
        return s;
    };

    // The dialog's fixed cost: shown, its worker started 50 ms later (as designed), closed.
    std::vector<double> emptyRuns;
    for (int i = 0; i < 5; ++i)
        emptyRuns.push_back(ours({}));
    const double fixed = benchsupport::median(emptyRuns);

    std::vector<double> oursSeconds, referenceSeconds, ratios;
    for (int p = 0; p < pairs; ++p) {
        // Both sets are made before either run starts, in separate folders, so neither run meets
        // files the other has changed.
        const auto a = freshSongs(pristine, scratch / "ours");
        const auto b = freshSongs(pristine, scratch / "reference");
        double o = 0, r = 0;
        if (p % 2 == 0) {
            o = ours(a);
            r = reference(b);
        } else {
            r = reference(b);
            o = ours(a);
        }
        oursSeconds.push_back(o);
        referenceSeconds.push_back(r);
        // A ratio of times, so above 1 the dialog is slower: 2.2 s against 2.0 s gives 1.100, or
        // 455 songs/s against 500.
        ratios.push_back(o / r);
        std::printf("pair %d: dialog %.0f songs/s, loop %.0f songs/s, ratio %.3f\n", p + 1,
                    kSongs / o, kSongs / r, o / r);
    }
    const double o = benchsupport::median(oursSeconds);
    const double r = benchsupport::median(referenceSeconds);
    // The fixed cost is taken from the dialog's time alone, as the loop has none: with 2.2 s, 0.2
    // s fixed and a 2.0 s loop, the ratio falls from 1.100 to 1.000.
    std::printf(
        "dialog over no songs: %.1f ms; without it the dialog's work runs at %.0f songs/s, ratio "
        "%.3f\n",
        fixed * 1000, kSongs / (o - fixed), (o - fixed) / r);
    // The first ratio divides the two medians, which may come from different pairs; the second is
    // the median of ratios taken within pairs. The target is only printed and doesn't affect the
    // exit status.
    std::printf(
        "automatic-lyric dialog: %.0f songs/s; LDBAutoGetLyricsW loop: %.0f songs/s; ratio %.3f "
        "(median of per-pair ratios %.3f; target <= 1.1)\n",
        kSongs / o, kSongs / r, o / r, benchsupport::median(ratios));
    DestroyWindow(owner);
    std::system(("kill $(cat " + (scratch / "server.pid").string() + ")").c_str());
    return failures == 0 ? 0 : 1;
}
