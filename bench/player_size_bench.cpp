// A put of songs onto players already holding many, against the same put onto an empty one: the
// cost of a song sent must not grow with the songs already there (a player holds 5,000-20,000).
//
//   bench_player_size [--sizes=0,2500,10000] [--rounds=N] [--before=[NAME=]BUILD]... [SCRATCH]
//
// The player is a folder in SCRATCH (by default on the tmpfs /dev/shm, so that only the
// program's own work is timed). Songs: small MP3s (a fifth of a second), each with tags of its
// own. The players of each size are made once by ours' own `mediatool put`, in batches of 2,500,
// and kept in SCRATCH/players: before each timed put the kept player is copied back. Timed: the
// put of one song and of 200 songs that are on no player, by each build tree (ours: the tree in
// TALMO_BUILD_DIR; --before: another tree to compare in the same run, its modules registered
// before each of its puts and ours before ours), the rounds rotated (each round begins with
// another tree and size). Printed: each run, the medians, the ratio of each size to the empty
// player for each tree, and the load average around the runs.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "win/registry.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::shellQuote;

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An ID3v2.3 text frame (ISO-8859-1).
void frame(std::string& tag, const char* id, const std::string& text) {
    const std::uint32_t size = static_cast<std::uint32_t>(text.size() + 1);
    tag += id;
    for (int shift : {24, 16, 8, 0})
        tag += static_cast<char>((size >> shift) & 0xFF);
    tag += std::string(2, '\0');
    tag += '\0';
    tag += text;
}

// Songs `first` .. `first + count - 1` of a kind in `folder`, each the seed's audio under a tag
// of its own.
std::vector<std::string> makeSongs(const fs::path& folder, const std::string& kind, int first,
                                   int count, const std::string& audio) {
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = first; i < first + count; ++i) {
        const fs::path p = folder / (kind + " " + std::to_string(i) + ".mp3");
        paths.push_back(p.string());
        if (fs::exists(p)) continue;
        std::string frames;
        frame(frames, "TIT2", kind + " song " + std::to_string(i));
        frame(frames, "TPE1", "Artist " + std::to_string(i % 97));
        frame(frames, "TALB", "Album " + std::to_string(i % 211));
        frame(frames, "TRCK", std::to_string(i % 20 + 1));
        std::string tag = "ID3";
        tag += '\x03';
        tag += '\0';
        tag += '\0';
        const std::uint32_t size = static_cast<std::uint32_t>(frames.size());
        for (int shift : {21, 14, 7, 0})
            tag += static_cast<char>((size >> shift) & 0x7F);
        std::ofstream(p, std::ios::binary) << tag << frames << audio;
    }
    return paths;
}

std::string listOf(const std::vector<std::string>& paths, std::size_t from, std::size_t count) {
    std::string list;
    for (std::size_t i = from; i < from + count && i < paths.size(); ++i)
        list += " " + shellQuote(paths[i]);
    return list;
}

void makeRegistry(const fs::path& store) {
    fs::remove(store);
    setenv("TALMO_REGISTRY", store.c_str(), 1);
    talmo::registry::reopenStore();
    const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
    talmo::registry::importText(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n\"company\"=\"Talmo\"\r\n"
        u"\"product\"=\"Talmo Hub\"\r\n\r\n[" +
        root + u"\\PortableDevice]\r\n\"SyncID\"=\"FALSE\"\r\n\r\n[" + root +
        u"\\PortableDevice\\Devices]\r\n\"MaxDeviceCount\"=dword:00000001\r\n\r\n[" + root +
        u"\\PortableDevice\\Devices\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n"
        u"\"VendorID\"=\"TALMO\"\r\n\"ProductID\"=\"Q5 Player\"\r\n"
        u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
        u"\"MusicFolder\"=\"Music\\\\\"\r\n\"AudibleFolder\"=\"Audible\\\\\"\r\n\r\n[" +
        root + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n");
}

// Registers the modules of the tree `build`.
bool registerTree(const std::string& build) {
    const std::string lib = build + "/lib/", regsvr = shellQuote(build + "/bin/talmo-regsvr");
    return talmo::testkit::runCommand(
               regsvr + " --quiet --install " + shellQuote(lib + "MirrorBook6.so") + " " +
               shellQuote(lib + "Id3Tagger.so") + " && " + regsvr + " --quiet --register " +
               shellQuote(lib + "QsMediaBridge.so") + " " + shellQuote(lib + "TraceLogger.so") +
               " " + shellQuote(lib + "DiskMender.so") + " 2>&1")
        .ok();
}

bool fail(const std::string& what, const talmo::testkit::CommandResult& r) {
    std::fprintf(stderr, "%s failed (%d):\n%s\n", what.c_str(), r.exitCode, r.out.c_str());
    return false;
}

// `mediatool put` of `list` onto the player by the tree `build`; its seconds in `took`.
bool put(const std::string& build, const std::string& list, std::size_t count, double* took) {
    const std::string command =
        shellQuote(build + "/bin/mediatool") + " put 'TALMO Q5 Player'" + list + " 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = talmo::testkit::runCommand(command, {true});
    if (took) *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The listing that ends a put counts every song of the player.
    const std::size_t at = r.out.rfind("listed ");
    if (!r.ok() || at == std::string::npos ||
        std::strtoull(r.out.c_str() + at + 7, nullptr, 10) < count)
        return fail("put", r);
    return true;
}

bool copyPlayer(const fs::path& from, const fs::path& to) {
    const auto r = talmo::testkit::runCommand("rm -rf " + shellQuote(to.string()) + " && cp -a " +
                                              shellQuote(from.string()) + " " +
                                              shellQuote(to.string()) + " 2>&1");
    return r.ok() || fail("copy of " + from.string(), r);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {0, 2500, 10000};
    int rounds = 3;
    std::vector<std::pair<std::string, std::string>> trees;  // name, build tree
    fs::path scratch = "/dev/shm/talmo-bench-playersize";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::stringstream in(a.substr(8));
            for (std::string n; std::getline(in, n, ',');)
                sizes.push_back(std::max(0, std::atoi(n.c_str())));
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a.rfind("--before=", 0) == 0) {
            std::string value = a.substr(9), name = "before";
            const std::size_t eq = value.find('=');
            if (eq != std::string::npos && eq < value.find('/')) {
                name = value.substr(0, eq);
                value = value.substr(eq + 1);
            }
            trees.push_back({name, fs::absolute(value).string()});
        } else {
            scratch = a;
        }
    }
    const char* build = std::getenv("TALMO_BUILD_DIR");
    if (!build) {
        std::fprintf(stderr, "TALMO_BUILD_DIR names the build tree whose mediatool is ours\n");
        return 1;
    }
    const std::string ours = fs::absolute(build).string();
    trees.insert(trees.begin(), {"ours", ours});
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.empty() || sizes.front() != 0) sizes.insert(sizes.begin(), 0);
    scratch = fs::absolute(scratch);

    const fs::path seed = scratch / "seed.mp3";
    fs::create_directories(scratch);
    if (!fs::exists(seed) &&
        std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a libmp3lame -b:a 64k " +
                     shellQuote(seed.string()))
                        .c_str()) != 0)
        return 1;
    std::string audio(fs::file_size(seed), '\0');
    std::ifstream(seed, std::ios::binary)
        .read(audio.data(), static_cast<std::streamsize>(audio.size()));
    const std::vector<std::string> timed = makeSongs(scratch / "timed", "Sent", 0, 200, audio);

    const fs::path run = scratch / "run", player = run / "player";
    fs::remove_all(run);
    fs::create_directories(player / "Music");
    makeRegistry(run / "registry.db");
    setenv("XDG_STATE_HOME", (run / "state").c_str(), 1);
    setenv("TALMO_MTP_USB", "0", 1);
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    setenv("TALMO_DRIVES",
           ("E=" + player.string() + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001")
               .c_str(),
           1);

    // The players, made by ours' own put from the one below, batch by batch, and kept.
    if (!registerTree(ours)) return 1;
    const fs::path kept = scratch / "players";
    int made = 0;
    for (int size : sizes) {
        const fs::path at = kept / std::to_string(size);
        if (fs::exists(at / "done")) {
            made = size;
            continue;
        }
        if (size == 0) {
            fs::remove_all(player);
            fs::create_directories(player / "Music");
            const auto r = talmo::testkit::runCommand(shellQuote(ours + "/bin/mediatool") +
                                                      " ls 'TALMO Q5 Player' 2>&1");
            if (!r.ok()) return fail("ls", r), 1;
        } else {
            if (!copyPlayer(kept / std::to_string(made), player)) return 1;
            fs::remove(player / "done");
            std::printf("making a player of %d songs\n", size);
            for (int from = made; from < size; from += 2500) {
                const int count = std::min(2500, size - from);
                const auto songs = makeSongs(scratch / "fill", "Kept", from, count, audio);
                if (!put(ours, listOf(songs, 0, songs.size()), songs.size(), nullptr)) return 1;
            }
        }
        fs::create_directories(kept);
        if (!copyPlayer(player, at)) return 1;
        std::ofstream(at / "done") << size;
        made = size;
    }

    // The timed puts: every tree, size and count once a round, the order turned every round.
    struct Run {
        std::string tree;
        int size;
        std::size_t count;
    };
    std::vector<Run> order;
    for (const auto& [name, tree] : trees)
        for (int size : sizes)
            for (std::size_t count : {std::size_t{1}, std::size_t{200}})
                order.push_back({name, size, count});
    std::map<std::tuple<std::string, int, std::size_t>, std::vector<double>> seconds;
    const std::string loadBefore = loadAverage();
    for (int round = 0; round < rounds; ++round) {
        std::vector<Run> turn = order;
        std::rotate(turn.begin(), turn.begin() + static_cast<long>((round * 7) % turn.size()),
                    turn.end());
        if (round % 2) std::reverse(turn.begin(), turn.end());
        for (const Run& r : turn) {
            std::string tree;
            for (const auto& [name, t] : trees)
                if (name == r.tree) tree = t;
            double took = 0;
            if (!copyPlayer(kept / std::to_string(r.size), player) || !registerTree(tree) ||
                !put(tree, listOf(timed, 0, r.count), r.count, &took))
                return 1;
            seconds[{r.tree, r.size, r.count}].push_back(took);
            std::printf("round %d: %-8s %3zu song(s) onto %5d: %6.3f s\n", round + 1,
                        r.tree.c_str(), r.count, r.size, took);
            std::fflush(stdout);
        }
    }
    const std::string loadAfter = loadAverage();
    for (const auto& [name, tree] : trees)
        for (std::size_t count : {std::size_t{1}, std::size_t{200}}) {
            const double none = median(seconds[{name, 0, count}]);
            for (int size : sizes) {
                const auto& all = seconds[{name, size, count}];
                const double m = median(all);
                std::printf(
                    "%-8s %3zu song(s) onto %5d songs: median %6.3f s [%.3f-%.3f], %5.1f ms "
                    "a song, / onto none %.2f\n",
                    name.c_str(), count, size, m, *std::min_element(all.begin(), all.end()),
                    *std::max_element(all.begin(), all.end()), m * 1000 / count,
                    none > 0 ? m / none : 0);
            }
        }
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    return 0;
}
