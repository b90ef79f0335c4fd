// tHub's start-up and a player's connection, from the program's trace (TALMO_TRACE), offscreen
// unless QT_QPA_PLATFORM says otherwise, warm (a first start of each configuration is thrown
// away), Korean user interface.
//
// Start-up, on libraries of 0, 5,000 and 50,000 songs (built by the catalogue; nine tenths local,
// one tenth the player's), without and with a folder-player plugged: from exec to the windows
// shown, and to the library's song list drawn with the library in it, against a bare Qt program
// that shows one window (bench_qt_window), in rounds whose order turns.
//
// Connection (--connection): tHub started on the 50,000-song library, then a folder-player
// plugged (the drives file rewritten); the longest gap of a 10 ms timer on the window thread
// (TALMO_TRACE_GAPS) from the plug until the player's songs are in the model and the
// synchronisation it asks for has run (the claim's question answered No), against the longest
// gap in as long a quiet time after it.
//
// Plug (--plug): the same beside a library of 5,000 songs none of which is on the player, with a
// player of 3,000 empty album folders (--songs=N, --folders=N to change them): the figure the
// program tests once held the windows over. Printed as ours (the gap during the plug), the
// reference (the quiet time's), their ratio (median of the rounds' ratios) and the load.
//
// Full player (--player[=20000]): a folder-player of that many songs, made once by the program's
// own programs (the songs copied into its music folder and recorded by the reconcile of a
// listing, the last one sent by `mediatool put`) and kept in --keep=DIR (default
// bench-data/full-player in this build tree), plugged beside a library of --songs=N (default
// 5,000, none of them the player's); player and library are put back before every plug. From the
// plug to the player's songs in the windows' model (the landing that refreshes the player's
// nodes and asks for the synchronisation), and the window thread's longest gap from the plug
// until a second after that landing, against as long a quiet time after it (at most 10 s). With
// --reference=BUILD the same plug of the programs of another build tree (the player then made by
// them) in the same rounds, their order turning; ours, the reference, their ratio and the load.
//
//   bench_thub_start [--rounds=N] [--sizes=0,5000,50000] [--connection] [--trace]
//   bench_thub_start --plug [--rounds=N] [--songs=5000] [--folders=3000]
//   bench_thub_start --player[=20000] [--songs=5000] [--rounds=N] [--reference=BUILD]
//                    [--keep=DIR] [--trace]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_fixture.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

pid_t spawn(const std::string& program) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    benchlibrary::require(
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0, "spawn");
    return pid;
}

struct Line {
    long long ms;
    std::string text;
};

std::vector<Line> lines(const std::string& file) {
    std::vector<Line> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        if (sp != std::string::npos) out.push_back({std::atoll(line.c_str()), line.substr(sp + 1)});
    }
    return out;
}

// The first line starting with `prefix` after `from` (ms), with the rest of its text.
std::optional<Line> first(const std::vector<Line>& ls, const std::string& prefix,
                          long long from = 0) {
    for (const Line& l : ls)
        if (l.ms >= from && l.text.compare(0, prefix.size(), prefix) == 0)
            return Line{l.ms, l.text.substr(prefix.size())};
    return std::nullopt;
}

void setText(const char16_t* key, const char16_t* name, const std::u16string& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * 2));
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

std::string range(const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[48];
    std::snprintf(text, sizeof text, "[%.0f-%.0f]", *lo, *hi);
    return text;
}

class Bench {
  public:
    // An installation of the programs of the build tree `build` (this benchmark's own when
    // empty), with settings, registry and folders of its own.
    explicit Bench(bool showTrace, const fs::path& build = {}) : showTrace_(showTrace) {
        // An installation of its own beside the build's bin/ (hard links need the same disk).
        bin_ = fs::canonical("/proc/self/exe").parent_path();
        const fs::path programs = build.empty() ? bin_ : fs::canonical(build) / "bin";
        build_ = programs.parent_path().string();
        std::string tmpl = build_ + "/thub-start-XXXXXX";
        benchlibrary::require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
        dir_ = tmpl;
        for (const char* d : {"bin/Skins", "config", "data", "cache", "runtime", "home", "share",
                              "q5/Media/Music", "q5/System/Data"})
            fs::create_directories(dir_ + "/" + d);
        fs::permissions(dir_ + "/runtime", fs::perms::owner_all);
        for (const char* f : {"tHub", "talmo-regsvr", "talmo-install-data", "mediatool"})
            if (fs::exists(programs / f)) fs::create_hard_link(programs / f, dir_ + "/bin/" + f);
        for (auto& e : fs::directory_iterator(programs))
            if (e.path().extension() == ".lang")
                fs::copy_file(e.path(), dir_ + "/bin/" + e.path().filename().string());
        fs::copy_file(programs / "Skins/Default.skin", dir_ + "/bin/Skins/Default.skin");
        for (auto& e : fs::directory_iterator(build_ + "/share"))
            if (e.path().extension() == ".reg")
                fs::copy_file(e.path(), dir_ + "/share/" + e.path().filename().string());
        benchlibrary::require(
            std::system(("cp -al '" + build_ + "/lib' '" + dir_ + "/lib'").c_str()) == 0,
            "modules");
        trace_ = dir_ + "/trace.txt";
        drivesFile_ = dir_ + "/drives.txt";
        use();
        setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
        setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
        setText(u"Software\\Talmo\\Talmo Hub", u"language", u"kor");
        // The library window shows at start (it is hidden until the user opens it otherwise).
        const DWORD shown = 1;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"ml_show", REG_DWORD,
                        &shown, sizeof shown);
        benchlibrary::require(
            std::system(
                ("cd '" + dir_ +
                 "' && bin/talmo-regsvr --install --only-components lib/*.so > /dev/null && "
                 "bin/talmo-install-data --programs \"$(realpath bin)\" share/*.reg "
                 "> /dev/null")
                    .c_str()) == 0,
            "registration");
    }
    ~Bench() { fs::remove_all(dir_); }

    // This installation's settings for what follows (the programs started, the registry).
    void use() {
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("TALMO_REGISTRY", (dir_ + "/config/registry.db").c_str(), 1);
        ::setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        ::setenv("TALMO_TRACE", trace_.c_str(), 1);
        ::setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        ::setenv("TALMO_MTP_USB", "0", 1);
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        talmo::registry::reopenStore();
    }
    const std::string& build() const { return build_; }

    // The drive table: T: the library folder of `songs`, E: the folder-player when plugged.
    void drives(int songs, bool player) {
        std::string text = "T=" + libraryDir(songs) + ":fixed;";
        if (player) text += "E=" + dir_ + "/q5:removable:vendor=TALMO:product=Q5 Player;";
        std::ofstream(drivesFile_ + ".new") << text;
        fs::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
    }
    std::string libraryDir(int songs) const { return dir_ + "/library-" + std::to_string(songs); }
    void buildLibrary(int songs, bool playerSongs = true) {
        fs::create_directories(libraryDir(songs));
        drives(songs, false);
        const int player = playerSongs ? songs / 10 : 0;
        std::printf("building the %d-song library...\n", songs);
        benchlibrary::build(libraryDir(songs), songs - player, player);
    }
    // The player's music folder: `folders` empty album folders, thirty to an artist.
    void playerFolders(int folders) {
        for (int i = 0; i < folders; ++i)
            fs::create_directories(dir_ + "/q5/Media/Music/Artist " + std::to_string(i / 30) +
                                   "/Album " + std::to_string(i));
    }

    // One start: exec to the windows shown and to the song list drawn with the library in it;
    // the longest window-thread gap between the two (the library's landing and the list's fill).
    void start(int songs, bool player, double& shown, double& drawn, double& held) {
        drives(songs, player);
        fs::remove(trace_);
        ::setenv("TALMO_TRACE_GAPS", "1", 1);
        const long long begin = nowMs();
        pid_t pid = spawn(dir_ + "/bin/tHub");
        ::unsetenv("TALMO_TRACE_GAPS");
        std::optional<Line> windows, list;
        for (int i = 0; i < 30000 && !list; i += 2) {
            const auto ls = lines(trace_);
            windows = first(ls, "Create 9 ");
            // The list's first paint once the library is in the model; when a plugged player's
            // view is the one shown by then, none follows and the landing is the end.
            if (auto loaded = first(ls, "Library loaded ")) {
                list = first(ls, "Song list drawn ", loaded->ms);
                if (!list && nowMs() - loaded->ms > 3000) list = loaded;
            }
            if (!list) std::this_thread::sleep_for(2ms);
        }
        if (showTrace_) printTrace();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        benchlibrary::require(windows && list, "the windows or the song list never showed");
        shown = static_cast<double>(windows->ms - begin);
        drawn = static_cast<double>(list->ms - begin);
        held = longestGap(lines(trace_), windows->ms + 1, list->ms + 100);
    }

    double bare() {
        const long long begin = nowMs();
        const std::string file = dir_ + "/bare.txt";
        fs::remove(file);
        ::setenv("TALMO_TRACE", file.c_str(), 1);
        pid_t peer = spawn((bin_ / "bench_qt_window").string());
        ::waitpid(peer, nullptr, 0);
        ::setenv("TALMO_TRACE", trace_.c_str(), 1);
        const auto exposed = first(lines(file), "exposed");
        benchlibrary::require(exposed.has_value(), "the bare window was never exposed");
        return static_cast<double>(exposed->ms - begin);
    }

    // The longest window-thread gap from `from` until `until` (ms); the window's size.
    static double longestGap(const std::vector<Line>& ls, long long from, long long until) {
        double longest = 0;
        for (const Line& l : ls)
            if (l.ms >= from && l.ms <= until && l.text.rfind("Window thread gap ", 0) == 0)
                longest = std::max(longest, std::atof(l.text.c_str() + 18));
        return longest;
    }

    // One connection: tHub started and settled on the library of `songs`, then the player
    // plugged. The longest gaps during the connection and in as long a quiet time after it; the
    // time from the plug to the player's songs in the model.
    void connection(int songs, double& during, double& quiet, double& landed) {
        drives(songs, false);
        fs::remove(trace_);
        ::setenv("TALMO_TRACE_GAPS", "1", 1);
        ::setenv("TALMO_MESSAGE_ANSWER", "no", 1);
        pid_t pid = spawn(dir_ + "/bin/tHub");
        ::unsetenv("TALMO_TRACE_GAPS");
        ::setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        auto waitFor = [&](const std::string& prefix, long long from) {
            for (int i = 0; i < 30000; i += 5) {
                if (auto l = first(lines(trace_), prefix, from)) return l;
                std::this_thread::sleep_for(5ms);
            }
            return std::optional<Line>();
        };
        benchlibrary::require(waitFor("Library loaded ", 0).has_value(), "start-up");
        std::this_thread::sleep_for(1s);  // the start-up's own work has settled
        const long long plugged = nowMs();
        drives(songs, true);
        auto done = waitFor("Player library loaded", plugged);
        benchlibrary::require(done.has_value(), "the connection never finished");
        // The synchronisation it asks for (the claim's question answered No) is part of it.
        std::this_thread::sleep_for(500ms);
        const long long end = done->ms + 500;
        // As long a time with nothing happening, after the connection's work.
        std::this_thread::sleep_for(std::chrono::milliseconds(end - plugged + 200));
        const auto ls = lines(trace_);
        if (showTrace_) printTrace();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        during = longestGap(ls, plugged, end);
        quiet = longestGap(ls, end + 200, end + 200 + (end - plugged));
        landed = static_cast<double>(done->ms - plugged);
    }

    // The folder the player is plugged from (drive E:).
    std::string playerDir() const { return dir_ + "/q5"; }

    // A player of `songs` songs made by this installation's own programs, once, and kept in
    // `keep`: songs - 1 small songs with tags of their own copied into the music folder and
    // recorded by the program's own reconcile (SyncID TRUE, then a listing), then the last one
    // sent by put (a player of 20,000 songs sent song by song takes hours). The songs are made
    // in `fill` beside `keep`.
    void makePlayer(int songs, const fs::path& keep) {
        if (fs::exists(keep.string() + ".done")) return;
        use();
        std::printf("making a player of %d songs in %s...\n", songs, keep.c_str());
        const fs::path fill = keep.parent_path() / "fill";
        writeSongs(fill, songs);
        fs::remove_all(playerDir());
        fs::create_directories(playerDir() + "/Media/Music");
        fs::create_directories(libraryDir(0));
        drives(0, true);
        syncID(u"FALSE");
        mediatool(std::string("ls '") + kPlayerName + "'");
        if (songs > 0) {
            for (int i = 0; i + 1 < songs; ++i)
                fs::copy_file(fill / songName(i), playerDir() + "/Media/Music/" + songName(i),
                              fs::copy_options::overwrite_existing);
            syncID(u"TRUE");
            mediatool(std::string("ls '") + kPlayerName + "'");
            syncID(u"FALSE");
            mediatool(std::string("put '") + kPlayerName + "' '" +
                      (fill / songName(songs - 1)).string() + "'");
        }
        drives(0, false);
        fs::remove_all(keep);
        benchlibrary::require(
            std::system(("cp -a '" + playerDir() + "' '" + keep.string() + "'").c_str()) == 0,
            "keep the player");
        std::ofstream(keep.string() + ".done").flush();
    }

    // The library of `songs` songs (none of them the player's), built once; `restoreLibrary`
    // puts it back as it was built, before the player's songs were added to it.
    void keepLibrary(int songs) {
        use();
        buildLibrary(songs, false);
        fs::copy_file(libraryDir(songs) + "/library.mdb", libraryDir(songs) + "/library.kept",
                      fs::copy_options::overwrite_existing);
    }
    void restoreLibrary(int songs) {
        for (const char* extra : {"-wal", "-shm", "-journal"})
            fs::remove(libraryDir(songs) + "/library.mdb" + extra);
        fs::copy_file(libraryDir(songs) + "/library.kept", libraryDir(songs) + "/library.mdb",
                      fs::copy_options::overwrite_existing);
    }
    void restorePlayer(const fs::path& keep) {
        fs::remove_all(playerDir());
        benchlibrary::require(
            std::system(("cp -a '" + keep.string() + "' '" + playerDir() + "'").c_str()) == 0,
            "restore the player");
    }

    // One plug of the kept player beside the library of `songs`: tHub started and settled, the
    // player plugged. The connection shows the player's node; its rows are the player's songs in
    // the windows' model, whose landing refreshes the player's nodes and asks for the
    // synchronisation (the claim's question answered No). Measured: the time from the plug to
    // that landing, the window thread's longest gap from the plug until a second after it (the
    // nodes refreshed, the synchronisation started), and the longest in as long a quiet time
    // after that.
    struct Plug {
        double model = 0, during = 0, quiet = 0;
    };
    Plug plugPlayer(int songs, const fs::path& keep) {
        use();
        restoreLibrary(songs);
        restorePlayer(keep);
        drives(songs, false);
        fs::remove(trace_);
        ::setenv("TALMO_TRACE_GAPS", "1", 1);
        ::setenv("TALMO_MESSAGE_ANSWER", "no", 1);
        pid_t pid = spawn(dir_ + "/bin/tHub");
        ::unsetenv("TALMO_TRACE_GAPS");
        ::setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        auto waitFor = [&](const std::string& prefix, long long from) {
            for (int i = 0; i < 300000; i += 5) {
                if (auto l = first(lines(trace_), prefix, from)) return l;
                std::this_thread::sleep_for(5ms);
            }
            return std::optional<Line>();
        };
        benchlibrary::require(waitFor("Library loaded ", 0).has_value(), "start-up");
        std::this_thread::sleep_for(1s);  // the start-up's own work has settled
        const long long plugged = nowMs();
        drives(songs, true);
        auto model = waitFor("Player library loaded", plugged);
        if (!model) printTrace();
        benchlibrary::require(model.has_value(), "the connection never finished");
        std::this_thread::sleep_for(1s);
        const long long end = model->ms + 1000;
        // The quiet time: as long as the connection, at most ten seconds.
        const long long quiet = std::min(end - plugged, 10000LL);
        std::this_thread::sleep_for(std::chrono::milliseconds(quiet + 200));
        const auto ls = lines(trace_);
        if (showTrace_) printTrace();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        Plug p;
        p.model = static_cast<double>(model->ms - plugged);
        // Gaps of 30 ms and less are not traced.
        p.during = std::max(30.0, longestGap(ls, plugged, end));
        p.quiet = std::max(30.0, longestGap(ls, end + 100, end + 100 + quiet));
        return p;
    }

  private:
    // The player's name as the media device layer gives it (its node's vendor and product).
    static constexpr const char* kPlayerName = "TALMO TALMO Q5";
    static std::string songName(int i) { return "Kept " + std::to_string(i) + ".mp3"; }

    // Small MP3s, each with tags of its own (title, artist, album, track), made once in `folder`.
    static void writeSongs(const fs::path& folder, int count) {
        fs::create_directories(folder);
        const fs::path seed = folder / "seed.mp3";
        if (!fs::exists(seed))
            benchlibrary::require(
                std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a libmp3lame "
                             "-b:a 64k '" +
                             seed.string() + "'")
                                .c_str()) == 0,
                "the seed song (ffmpeg)");
        std::ifstream in(seed, std::ios::binary);
        const std::string audio((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        auto frame = [](const char* id, const std::string& text) {
            const std::uint32_t n = static_cast<std::uint32_t>(text.size() + 1);
            std::string f(id, 4);
            for (int shift : {24, 16, 8, 0})
                f += static_cast<char>((n >> shift) & 0xFF);
            f += std::string(3, '\0');  // flags, then the Latin-1 encoding
            return f + text;
        };
        for (int i = 0; i < count; ++i) {
            const fs::path p = folder / songName(i);
            if (fs::exists(p)) continue;
            const std::string f = frame("TIT2", "Kept song " + std::to_string(i)) +
                                  frame("TPE1", "Artist " + std::to_string(i % 97)) +
                                  frame("TALB", "Album " + std::to_string(i % 211)) +
                                  frame("TRCK", std::to_string(i % 20 + 1));
            const std::uint32_t n = static_cast<std::uint32_t>(f.size());
            std::string head("ID3\x03\0\0", 6);
            for (int shift : {21, 14, 7, 0})
                head += static_cast<char>((n >> shift) & 0x7F);
            std::ofstream(p, std::ios::binary) << head << f << audio;
        }
    }

    void syncID(const std::u16string& value) {
        setText(u"Software\\Talmo\\Talmo Hub\\PortableDevice", u"SyncID", value);
    }

    // This installation's mediatool; a failure ends the benchmark with its words.
    void mediatool(const std::string& args) {
        const std::string out = dir_ + "/mediatool.out";
        if (std::system(
                ("'" + dir_ + "/bin/mediatool' " + args + " > '" + out + "' 2>&1").c_str()) != 0) {
            std::system(("tail -20 '" + out + "' >&2").c_str());
            benchlibrary::require(false, "mediatool");
        }
    }

    void printTrace() const {
        for (const Line& l : lines(trace_))
            std::printf("trace: %lld %s\n", l.ms, l.text.c_str());
    }

    bool showTrace_;
    fs::path bin_;
    std::string build_, dir_, trace_, drivesFile_;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool showTrace = false, connection = false, plug = false, fullPlayer = false;
    int plugSongs = 5000, plugFolders = 3000, playerSongs = 20000;
    std::string referenceBuild, keepDir;
    std::vector<int> sizes{0, 5000, 50000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(3, std::atoi(a.c_str() + 9));
        if (a == "--trace") showTrace = true;
        if (a == "--connection") connection = true;
        if (a == "--plug") plug = true;
        if (a == "--player") fullPlayer = true;
        if (a.rfind("--player=", 0) == 0) {
            fullPlayer = true;
            playerSongs = std::max(1, std::atoi(a.c_str() + 9));
        }
        if (a.rfind("--reference=", 0) == 0) referenceBuild = a.substr(12);
        if (a.rfind("--keep=", 0) == 0) keepDir = a.substr(7);
        if (a.rfind("--songs=", 0) == 0) plugSongs = std::max(0, std::atoi(a.c_str() + 8));
        if (a.rfind("--folders=", 0) == 0) plugFolders = std::max(0, std::atoi(a.c_str() + 10));
        if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::stringstream list(a.substr(8));
            for (std::string n; std::getline(list, n, ',');)
                sizes.push_back(std::atoi(n.c_str()));
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    using benchsupport::median;
    if (fullPlayer) {
        // The player is made once, by the reference's programs when there is a reference (as
        // the put and listing benchmarks make theirs), and kept for the next run.
        std::optional<Bench> reference;
        if (!referenceBuild.empty()) reference.emplace(showTrace, referenceBuild);
        Bench ours(showTrace);
        const fs::path keep = (keepDir.empty() ? fs::path(ours.build()) / "bench-data/full-player"
                                               : fs::path(keepDir)) /
                              std::to_string(playerSongs);
        (reference ? *reference : ours).makePlayer(playerSongs, keep);
        ours.keepLibrary(plugSongs);
        if (reference) reference->keepLibrary(plugSongs);
        struct Side {
            const char* name;
            Bench* bench;
            std::vector<double> model, during, quiet;
        };
        std::vector<Side> sides{{"ours", &ours, {}, {}, {}}};
        if (reference) sides.push_back({"reference", &*reference, {}, {}, {}});
        const std::string before = loadAverage();
        for (int round = 0; round <= rounds; ++round) {
            // The order turns every round, so that neither side always runs first.
            for (std::size_t k = 0; k < sides.size(); ++k) {
                Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
                const Bench::Plug p = side.bench->plugPlayer(plugSongs, keep);
                std::printf(
                    "round %d %-9s: the player's songs in the model %6.0f ms, longest gap %5.0f "
                    "ms (quiet %3.0f ms), load %s%s\n",
                    round, side.name, p.model, p.during, p.quiet, loadAverage().c_str(),
                    round == 0 ? " (warm-up)" : "");
                if (round == 0) continue;
                side.model.push_back(p.model);
                side.during.push_back(p.during);
                side.quiet.push_back(p.quiet);
            }
        }
        std::printf(
            "a player of %d songs plugged beside a library of %d songs, %d rounds; load average "
            "%s before, %s after\n",
            playerSongs, plugSongs, rounds, before.c_str(), loadAverage().c_str());
        for (const Side& side : sides) {
            std::printf("%-9s plug to the player's songs in the model: %6.0f ms %s\n", side.name,
                        median(side.model), range(side.model).c_str());
            std::printf("%-9s longest window-thread gap meanwhile:     %6.0f ms %s (goal 100 ms)\n",
                        side.name, median(side.during), range(side.during).c_str());
            std::printf("%-9s longest gap in as long a quiet time:     %6.0f ms %s\n", side.name,
                        median(side.quiet), range(side.quiet).c_str());
        }
        if (sides.size() == 2) {
            const Side &a = sides[0], &b = sides[1];
            std::printf(
                "ratio (ours / reference): plug to the songs in the model %.2f, longest "
                "gap %.2f\n",
                median(a.model) / median(b.model), median(a.during) / median(b.during));
        }
        return 0;
    }
    Bench bench(showTrace);

    if (plug) {
        bench.buildLibrary(plugSongs, false);
        bench.playerFolders(plugFolders);
        std::vector<double> during, quiet, ratio, landed;
        const std::string before = loadAverage();
        for (int round = 0; round <= rounds; ++round) {
            double d = 0, q = 0, l = 0;
            bench.connection(plugSongs, d, q, l);
            if (round == 0) continue;  // warm-up
            // Gaps of 30 ms and less are not traced: a round without one counts as 30.
            d = std::max(d, 30.0);
            q = std::max(q, 30.0);
            during.push_back(d);
            quiet.push_back(q);
            ratio.push_back(d / q);
            landed.push_back(l);
        }
        std::printf(
            "player of %d folders plugged beside %d songs, %zu rounds; load average %s "
            "before, %s after\n",
            plugFolders, plugSongs, during.size(), before.c_str(), loadAverage().c_str());
        std::printf("ours: longest window-thread gap from the plug:  %.0f ms %s\n", median(during),
                    range(during).c_str());
        std::printf("reference: in as long a quiet time after it:   %.0f ms %s\n", median(quiet),
                    range(quiet).c_str());
        std::printf("ratio (ours / reference, per round):            %.2f [%.2f-%.2f]\n",
                    median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
        std::printf("plug to the player's songs in the model:        %.0f ms %s\n", median(landed),
                    range(landed).c_str());
        return 0;
    }

    if (connection) {
        bench.buildLibrary(50000);
        std::vector<double> during, quiet, landed;
        const std::string before = loadAverage();
        for (int round = 0; round <= rounds; ++round) {
            double d = 0, q = 0, l = 0;
            bench.connection(50000, d, q, l);
            if (round == 0) continue;  // warm-up
            during.push_back(d);
            quiet.push_back(q);
            landed.push_back(l);
        }
        std::printf("load average %s before, %s after\n", before.c_str(), loadAverage().c_str());
        std::printf("longest window-thread gap during a connection: %.0f ms %s (goal 100 ms)\n",
                    median(during), range(during).c_str());
        std::printf("longest gap in as long a quiet time:           %.0f ms %s\n", median(quiet),
                    range(quiet).c_str());
        std::printf("plug to the player's songs in the model:       %.0f ms %s\n", median(landed),
                    range(landed).c_str());
        return 0;
    }

    for (int songs : sizes)
        bench.buildLibrary(songs);
    const std::string before = loadAverage();
    for (int songs : sizes)
        for (bool player : {false, true}) {
            std::vector<double> shown, drawn, held, bare, ratio;
            for (int round = 0; round <= rounds; ++round) {
                double s = 0, d = 0, h = 0, b = 0;
                // The order turns every round, so that neither side always runs first.
                if (round % 2) {
                    b = bench.bare();
                    bench.start(songs, player, s, d, h);
                } else {
                    bench.start(songs, player, s, d, h);
                    b = bench.bare();
                }
                if (round == 0) continue;  // warm-up
                shown.push_back(s);
                drawn.push_back(d);
                held.push_back(h);
                bare.push_back(b);
                ratio.push_back(s / b);
            }
            std::printf(
                "%6d songs, %s: windows shown %.0f ms %s, song list drawn %.0f ms %s (longest "
                "gap between %.0f ms %s); bare Qt window %.0f ms %s; ratio (windows / bare) "
                "%.2f\n",
                songs, player ? "player plugged   " : "no player plugged", median(shown),
                range(shown).c_str(), median(drawn), range(drawn).c_str(), median(held),
                range(held).c_str(), median(bare), range(bare).c_str(), median(ratio));
        }
    std::printf(
        "load average %s before, %s after (goal: windows within 300 ms on a calm "
        "machine)\n",
        before.c_str(), loadAverage().c_str());
    return 0;
}
