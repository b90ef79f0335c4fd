// A put of songs through the media device layer onto the player on the kernel's own FAT driver,
// mounted with "flush" as desktops mount a removable volume (the kit's user-mode kernel mounts it
// so), against cp of the same songs followed by sync, in one boot, the runs alternating.
//
//   bench_sends_flush [--songs=N] [--pairs=N] [--before=[NAME=]BUILD]... [--trace] [--stacks]
//   [--costs]
//                     [--noflush] [--flush-delay=MS] [--host] [SCRATCH]
//   bench_sends_flush --sizes=0,10000,19800 [--many=0,10000] --players=PUT-COST-SCRATCH
//                     [--rounds=N] [--before=[NAME=]BUILD]... [--noflush] [--lookups]
//                     [--listing] [SCRATCH]
//   bench_sends_flush --closes=LOG MOUNTPOINT
// Songs: N files (20 by default) of 4 to 5 MiB, each beginning with a real MP3, made once in
// SCRATCH (default build/bench/bench-data/sendsflush). Ours: the player emptied and listed once
// (its database made), then `mediatool put` of every song in one process (its listing, which
// records them, included), timed inside the user-mode kernel; the reference: the player emptied,
// then cp of the same songs into its music folder and sync. With --before, a build tree of the
// code to compare (its uml/bin and uml/lib, as a sanitized test tree builds them) runs the same
// put in the same boot, its modules registered before each of its runs and ours before ours;
// --before may be given more than once (NAME= names the tree in the output, "before" else), and
// each tree's ratio to ours is also printed as the median [min-max] of the pairs' own ratios.
// --trace: one more put of each tree in the same boot, untimed, under strace: the closes of files
// it opened for writing on the player (on a "flush" mount each waits a tenth of a second), how
// many by name and the time spent in them (--closes reads such a log again).
// --stacks: --trace whose log (SCRATCH/run/NAME.strace) also holds the stat family, the folder
// reads, the ioctls, the forces, renames and unlinks, with --host each with its call stack
// (strace -k, which cannot unwind inside the user-mode kernel), to find which code makes them.
// --pairs=0 leaves out the timed runs.
// --costs: for each tree, untimed in the same boot: the system calls of the put (strace -f -c;
// those of the stat family and the opens apart), the disk flushes of the put and of a fresh put of
// one song onto the listed empty player (the disk's flushes are not counted with --host).
// --noflush: the volume mounted without "flush" (closes write nothing and never wait);
// --flush-delay: each cache flush the disk is sent waits MS milliseconds, as a USB disk's does.
// --host: the same steps on this machine's own file system (SCRATCH's, ext4 say), no kernel
// booted.
// --sizes: puts of 1 and 200 small songs onto players of those sizes on the kernel's FAT (see
// runSizes; --players: bench/player_put_cost.sh's SCRATCH, which made them, outside /dev);
// --many: the sizes the 200-song put goes onto (all by default; onto 19,800 songs it takes long);
// cp of the same 200 songs and sync goes onto the same sizes.
// --lookups: with --sizes, each tree's put of 20 songs onto each --many size, untimed, under
// strace: the look-ups in the music folder of names not there (the stat family, access, an open
// that makes nothing), a song and the most of one name.
// --listing: with --sizes, in place of the puts, each tree's `mediatool ls` of a player of each
// --many size against `ls -l` of the same folders in the same boot (see runListings).
// Printed: each run, the medians in seconds, the ratios ours / reference (goal: at most 2) and
// before / reference, and the load average around the boot.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "talmo/testkit/uml_fat.h"
#include "win/registry.h"

namespace {

namespace fs = std::filesystem;

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The songs: a second of MP3, then a pattern of the song's own up to its size.
std::vector<std::string> makeSongs(const fs::path& folder, int songs) {
    fs::create_directories(folder);
    const fs::path seed = folder / "seed.mp3";
    if (!fs::exists(seed) &&
        std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libmp3lame -b:a 128k " +
                     quote(seed.string()))
                        .c_str()) != 0)
        std::exit(1);
    std::vector<char> head(fs::file_size(seed));
    std::ifstream(seed, std::ios::binary)
        .read(head.data(), static_cast<std::streamsize>(head.size()));
    std::vector<std::string> paths;
    for (int i = 0; i < songs; ++i) {
        const std::uint64_t size = (4u << 20) + (static_cast<std::uint64_t>(i) << 20) / songs;
        const fs::path p = folder / ("Song " + std::to_string(i) + ".mp3");
        paths.push_back(p.string());
        if (fs::exists(p) && fs::file_size(p) == size) continue;
        std::vector<char> bytes(size);
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i) * 7) & 0xFF);
        std::copy(head.begin(), head.end(), bytes.begin());
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    return paths;
}

// The registry a player of the model needs, in its own store (the boot's steps reach it through
// TALMO_REGISTRY).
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

// A step registering the modules of the tree `build` (its copies built for the user-mode kernel).
std::string registerStep(const std::string& build) {
    const std::string lib = build + "/uml/lib/", regsvr = quote(build + "/uml/bin/talmo-regsvr");
    return regsvr + " --quiet --install " + quote(lib + "MirrorBook6.so") + " " +
           quote(lib + "Id3Tagger.so") + " && " + regsvr + " --quiet --register " +
           quote(lib + "QsMediaBridge.so") + " " + quote(lib + "TraceLogger.so") + " " +
           quote(lib + "DiskMender.so");
}

// The player emptied (its database gone too) and the disk's cache written.
std::string emptied(const std::string& v) {
    return "rm -rf " + quote(v + "/Music") + " " + quote(v + "/System") + " && mkdir " +
           quote(v + "/Music") + " && sync";
}

std::string timed(const std::string& command) {
    return "t0=$(date +%s%N) && " + command + " && t1=$(date +%s%N) && echo took $((t1 - t0))";
}

std::string putStep(const std::string& build, const std::string& v, const std::string& songs,
                    int count, const std::string& out = "/tmp/put.out") {
    const std::string tool = quote(build + "/uml/bin/mediatool");
    return registerStep(build) + " && " + emptied(v) + " && " + tool +
           " ls 'TALMO Q5 Player' >/dev/null && " +
           timed(tool + " put 'TALMO Q5 Player'" + songs + " > " + quote(out) + " 2>&1") +
           " && grep -qx 'listed " + std::to_string(count) + "' " + quote(out);
}

std::string copyStep(const std::string& v, const std::string& songs) {
    return emptied(v) + " && " + timed("cp" + songs + " " + quote(v + "/Music/") + " && sync");
}

// A step running one put of the tree `build` under strace (its closes and opens), the log to `log`.
std::string tracedPutStep(const std::string& build, const std::string& v, const std::string& songs,
                          const std::string& log, bool stacks, bool host) {
    const std::string tool = quote(build + "/uml/bin/mediatool");
    return registerStep(build) + " && " + emptied(v) + " && " + tool +
           " ls 'TALMO Q5 Player' >/dev/null && strace -f -qq -y -T -e signal=none " +
           (stacks ? std::string(host ? "-k " : "") +
                         "-e trace=open,openat,creat,close,%stat,%statfs,getdents64,ioctl,"
                         "fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat -o "
                   : std::string("-e trace=open,openat,creat,close -o ")) +
           quote(log) + " " + tool + " put 'TALMO Q5 Player'" + songs + " >/dev/null 2>&1";
}

// What a traced put closed of the files it had opened for writing on the volume `v`: how many,
// the seconds those closes took, and how many by name (the songs' own counted as "song"); and
// how many times it opened each of the volume's files and folders, however.
struct WrittenCloses {
    int count = 0;
    double seconds = 0;
    std::map<std::string, int> byName;
    std::map<std::string, int> opensByName;
};

WrittenCloses writtenCloses(const std::string& log, const std::string& v,
                            const std::vector<std::string>& songs) {
    WrittenCloses out;
    std::map<int, bool> writable;                 // descriptor -> opened for writing
    std::map<std::string, std::string> waiting;   // pid -> the unfinished call's text
    std::map<std::string, bool> closingWritable;  // pid -> whether its unfinished close wrote
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string pid = line.substr(0, space);
        std::string call = line.substr(line.find_first_not_of(' ', space));
        const std::size_t cut = call.find(" <unfinished ...>");
        if (cut != std::string::npos) {
            waiting[pid] = call.substr(0, cut);
            // A close gives its descriptor back as it begins: what it was is taken now, before
            // another thread's open takes the number again.
            if (call.rfind("close(", 0) == 0) {
                const int fd = std::atoi(call.c_str() + 6);
                closingWritable[pid] = writable[fd];
                writable.erase(fd);
            }
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const std::size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos) continue;
            call = waiting[pid] + call.substr(resumed + 9);
            if (call.rfind("close(", 0) == 0)
                writable[std::atoi(call.c_str() + 6)] = closingWritable[pid];
        }
        // The result after the call's closing parenthesis (strace pads short lines with spaces).
        const std::size_t eq = call.rfind(" = ");
        const std::size_t paren = eq == std::string::npos ? eq : call.find_last_not_of(' ', eq);
        if (paren == std::string::npos || call[paren] != ')') continue;
        const int fd = std::atoi(call.c_str() + eq + 3);
        auto onVolume = [&](std::string path) {
            if (path.rfind(v + "/", 0) != 0) return std::string();
            path = path.substr(v.size() + 1);
            for (const std::string& song : songs)
                if (path.rfind("Music/" + fs::path(song).filename().string(), 0) == 0)
                    path = "song";
            return path;
        };
        if (call.rfind("open", 0) == 0 || call.rfind("creat", 0) == 0) {
            if (fd >= 0) {
                writable[fd] = call.rfind("creat", 0) == 0 || call.find("O_WRONLY") < eq ||
                               call.find("O_RDWR") < eq;
                const std::size_t from = call.find('<', eq), to = call.find('>', from);
                const std::string path = from == std::string::npos || to == std::string::npos
                                             ? std::string()
                                             : onVolume(call.substr(from + 1, to - from - 1));
                if (!path.empty()) ++out.opensByName[path];
            }
            continue;
        }
        if (call.rfind("close(", 0) != 0) continue;
        const int closed = std::atoi(call.c_str() + 6);
        const bool wrote = writable[closed];
        writable.erase(closed);
        const std::size_t from = call.find('<'), to = call.find('>');
        if (!wrote || from == std::string::npos || to == std::string::npos) continue;
        const std::string path = onVolume(call.substr(from + 1, to - from - 1));
        if (path.empty()) continue;
        ++out.count;
        ++out.byName[path];
        const std::size_t took = call.rfind('<');
        if (took != std::string::npos && took > eq)
            out.seconds += std::strtod(call.c_str() + took + 1, nullptr);
    }
    return out;
}

// A put of `songs` under `strace -f -c` of the tree `build`, its table to `log`.
std::string syscallsStep(const std::string& build, const std::string& v, const std::string& songs,
                         const std::string& log) {
    const std::string tool = quote(build + "/uml/bin/mediatool");
    return registerStep(build) + " && " + emptied(v) + " && " + tool +
           " ls 'TALMO Q5 Player' >/dev/null && strace -f -qq -c -U name,calls -o " + quote(log) +
           " " + tool + " put 'TALMO Q5 Player'" + songs + " >/dev/null 2>&1";
}

// A put of `songs` of the tree `build` onto the listed empty player, its disk flushes counted.
std::string flushesStep(const std::string& build, const std::string& v, const std::string& songs) {
    const std::string tool = quote(build + "/uml/bin/mediatool");
    return registerStep(build) + " && " + emptied(v) + " && " + tool +
           " ls 'TALMO Q5 Player' >/dev/null && " +
           talmo::testkit::UmlFat::countingDiskFlushes(tool + " put 'TALMO Q5 Player'" + songs +
                                                       " >/dev/null 2>&1");
}

// The calls of a `strace -c -U name,calls` table by name ("total" among them).
std::map<std::string, long> syscallCounts(const std::string& log) {
    std::map<std::string, long> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, calls;
        if (!(fields >> name >> calls) ||
            calls.find_first_not_of("0123456789") != std::string::npos)
            continue;
        out[name] += std::strtol(calls.c_str(), nullptr, 10);
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A copy of a FAT image, its holes kept (most of an image is never written).
bool copyImage(const std::string& from, const std::string& to) {
    return talmo::testkit::runCommand("cp --sparse=always " + quote(from) + " " + quote(to), {true})
        .ok();
}

// --listing: each tree's `mediatool ls` of a player of each size against `ls -l` of the same
// folders (a stat of every song, and of the database's files) in the same boot, on a fresh copy
// of the size's image, the kernel's caches warmed first: ls -l, the listing, the listing again,
// ls -l again, each a process of its own, their output thrown away; then, untimed, the lines of
// one more listing, its peak memory and page faults (/usr/bin/time). The trees' order turned
// every round.
int runListings(talmo::testkit::UmlFat& fat, const std::function<std::string(int)>& imageOf,
                const std::string& v, const std::vector<int>& sizes, int rounds,
                const std::vector<std::pair<std::string, std::string>>& trees,
                const talmo::testkit::UmlBootOptions& options) {
    const std::string plain =
        "ls -l " + quote(v + "/Music") + " " + quote(v + "/System/DB") + " > /dev/null";
    std::map<std::string, std::vector<double>> seconds;  // "tree size" or "ls-l tree size"
    std::map<std::string, std::vector<double>> ratios;   // "tree size": each boot's own
    std::map<std::string, std::vector<double>> peaks;    // "tree size": KB, each boot's
    std::vector<std::string> loads = {loadAverage()};
    int failed = 0;
    for (int round = 0; round < rounds; ++round)
        for (const int n : sizes)
            for (std::size_t k = 0; k < trees.size(); ++k) {
                const auto& [name, build] =
                    trees[(k + static_cast<std::size_t>(round)) % trees.size()];
                if (!copyImage(imageOf(n), fat.image())) return 1;
                const std::string tool = quote(build + "/uml/bin/mediatool");
                const std::string listed = tool + " ls 'TALMO Q5 Player' > /dev/null 2>&1";
                const auto boot =
                    fat.boot({registerStep(build),
                              "ls -lR " + quote(v) + " > /dev/null && cat " +
                                  quote(v + "/System/DB") + "/* > /dev/null",
                              timed(plain), timed(listed), timed(listed), timed(plain),
                              "/usr/bin/time -f 'peak %M KB, %R page faults' sh -c \"" + tool +
                                  " ls 'TALMO Q5 Player' 2>/dev/null | wc -l\" 2>&1"},
                             options);
                const auto fsck = fat.fsck();
                std::vector<double> t;
                for (std::size_t i = 2; i < 6 && i < boot.steps.size(); ++i) {
                    const std::size_t at = boot.steps[i].out.rfind("took ");
                    if (boot.steps[i].exitCode != 0 || at == std::string::npos) break;
                    t.push_back(std::strtod(boot.steps[i].out.c_str() + at + 5, nullptr) / 1e9);
                }
                if (!boot.ok() || t.size() != 4 || !fsck.clean()) {
                    std::fprintf(
                        stderr, "round %d: %s's listing of %d songs failed: %s\n%s\nfsck: %s\n",
                        round + 1, name.c_str(), n, boot.why.c_str(),
                        boot.steps.size() > 3 ? boot.steps[3].out.c_str() : "", fsck.out.c_str());
                    ++failed;
                    continue;
                }
                const std::string key = name + " " + std::to_string(n);
                seconds[key].insert(seconds[key].end(), {t[1], t[2]});
                seconds["ls-l " + key].insert(seconds["ls-l " + key].end(), {t[0], t[3]});
                ratios[key].push_back((t[1] + t[2]) / (t[0] + t[3]));
                const std::string& last = boot.steps.back().out;
                const std::size_t peakAt = last.find("peak ");
                if (peakAt != std::string::npos)
                    peaks[key].push_back(std::strtod(last.c_str() + peakAt + 5, nullptr));
                std::printf(
                    "round %d: %-9s onto %5d songs: ls -l %.3f s, listing %.3f s, %.3f s, ls -l "
                    "%.3f s: %.2f (%s lines; %s; load %s)\n",
                    round + 1, name.c_str(), n, t[0], t[1], t[2], t[3], ratios[key].back(),
                    last.substr(0, last.find('\n')).c_str(),
                    peakAt == std::string::npos
                        ? "no peak"
                        : last.substr(peakAt, last.find('\n', peakAt) - peakAt).c_str(),
                    loadAverage().c_str());
                std::fflush(stdout);
            }
    loads.push_back(loadAverage());
    for (const int n : sizes) {
        for (const auto& [name, build] : trees) {
            const std::string key = name + " " + std::to_string(n);
            if (seconds[key].empty()) continue;
            std::printf(
                "%-9s listing of %5d songs: median %.3f s, ls -l %.3f s; median of the boots' "
                "ratios %.2f (goal at most 2); peak memory %.1f MB (median)\n",
                name.c_str(), n, median(seconds[key]), median(seconds["ls-l " + key]),
                median(ratios[key]), peaks[key].empty() ? 0.0 : median(peaks[key]) / 1024);
        }
        for (std::size_t k = 1; k < trees.size(); ++k) {
            const double a = median(seconds[trees[0].first + " " + std::to_string(n)]),
                         b = median(seconds[trees[k].first + " " + std::to_string(n)]);
            if (b > 0)
                std::printf("%s / %s, listing of %5d songs: %.2f\n", trees[0].first.c_str(),
                            trees[k].first.c_str(), n, a / b);
        }
    }
    std::printf("load average:");
    for (const std::string& l : loads)
        std::printf(" [%s]", l.c_str());
    std::printf("\n");
    return failed ? 1 : 0;
}

// --sizes: puts of 1 and of 200 small songs onto players holding each size of songs, on the
// kernel's FAT, against cp of one song and sync on the same mount. Each player is a FAT32 image
// made once (kept in SCRATCH/fat-players) by the user-mode kernel's cp of a folder player made by
// the program's own put and reconcile (bench/player_put_cost.sh's SCRATCH: players/N, and the
// songs timed/Sent 0.mp3 ...), judged by fsck.fat -n; every run boots on a fresh copy of it, its
// caches warmed by a listing of the volume and a read of the database, then one timed step,
// its disk flushes counted, and the volume judged by fsck.fat -n again.
int runSizes(const fs::path& scratch, const fs::path& made, const std::vector<int>& sizes,
             const std::vector<int>& many, int rounds,
             const std::vector<std::pair<std::string, std::string>>& trees, bool noflush,
             bool lookups, bool listing) {
    constexpr int kMost = 200;
    std::vector<std::string> small;
    for (int i = 0; i < kMost; ++i) {
        small.push_back((made / "timed" / ("Sent " + std::to_string(i) + ".mp3")).string());
        if (!fs::exists(small.back())) {
            std::fprintf(stderr, "%s is missing: make the players with bench/player_put_cost.sh\n",
                         small.back().c_str());
            return 1;
        }
    }
    for (const int n : sizes)
        if (!fs::is_directory(made / "players" / std::to_string(n) / "System")) {
            std::fprintf(stderr,
                         "no player of %d songs in %s/players: make it with "
                         "bench/player_put_cost.sh\n",
                         n, made.c_str());
            return 1;
        }
    talmo::testkit::UmlFat fat((scratch / "run" / "fat").string(), 1024, 4096);
    if (!fat.usable()) {
        std::fprintf(stderr, "no user-mode kernel: %s\n", fat.why().c_str());
        return 1;
    }
    const std::string v = fat.mountPoint(), out = (scratch / "run" / "put.out").string();
    setenv("TALMO_DRIVES",
           ("E=" + v + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001").c_str(), 1);
    talmo::testkit::UmlBootOptions options;
    options.timeoutSeconds = 3600;
    if (noflush) options.mountOptions = "utf8,shortname=mixed";
    std::printf("mount %s\n", options.mountOptions.c_str());

    const fs::path images = scratch / "fat-players";
    fs::create_directories(images);
    const std::string empty = (images / "empty.img").string();
    if (!copyImage(fat.image(), empty)) return 1;
    auto imageOf = [&](int n) { return (images / (std::to_string(n) + ".img")).string(); };
    for (const int n : sizes) {
        if (fs::exists(imageOf(n) + ".done")) continue;
        const fs::path player = made / "players" / std::to_string(n);
        const auto t0 = std::chrono::steady_clock::now();
        const auto boot =
            fat.boot({"cp -r --preserve=timestamps " + quote((player / "Music").string()) + " " +
                      quote((player / "System").string()) + " " + quote(v + "/") +
                      " && sync && ls " + quote(v + "/Music") + " | wc -l"},
                     options);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto fsck = fat.fsck();
        if (!boot.ok() || !fsck.clean()) {
            std::fprintf(stderr,
                         "the player of %d songs could not be copied onto the image: %s\n%s\n%s\n",
                         n, boot.why.c_str(), boot.steps.empty() ? "" : boot.steps[0].out.c_str(),
                         fsck.out.c_str());
            return 1;
        }
        std::printf(
            "player of %d songs copied onto the image in %.0f s (%s songs), fsck.fat -n clean\n", n,
            took, boot.steps[0].out.c_str());
        if (!copyImage(fat.image(), imageOf(n)) || !copyImage(empty, fat.image())) return 1;
        std::ofstream(imageOf(n) + ".done") << n << "\n";
    }

    // The look-ups of names not there in the music folder, each tree's 20-song put traced.
    if (lookups) {
        constexpr int kTraced = 20;
        std::string songs;
        for (int i = 0; i < kTraced; ++i)
            songs += " " + quote(small[static_cast<std::size_t>(i)]);
        for (const auto& [name, build] : trees)
            for (const int n : many) {
                if (!copyImage(imageOf(n), fat.image())) return 1;
                const std::string log = (scratch / "run" / (name + ".lookups")).string();
                const auto boot =
                    fat.boot({registerStep(build),
                              "ls -lR " + quote(v) +
                                  " > /dev/null && strace -f -qq -e "
                                  "trace=stat,lstat,newfstatat,statx,access,faccessat,faccessat2,"
                                  "open,openat "
                                  "-e signal=none -o " +
                                  quote(log) + " " + quote(build + "/uml/bin/mediatool") +
                                  " put 'TALMO Q5 Player'" + songs + " > /dev/null 2>&1"},
                             options);
                std::map<std::string, int> asked;
                int total = 0;
                std::ifstream in(log);
                const std::string music = v + "/Music/";
                for (std::string line; std::getline(in, line);) {
                    if (line.find("ENOENT") == std::string::npos ||
                        line.find("O_CREAT") != std::string::npos)
                        continue;
                    const std::size_t at = line.find(music);
                    if (at == std::string::npos) continue;
                    const std::size_t end = line.find('"', at);
                    ++asked[line.substr(at + music.size(), end - at - music.size())];
                    ++total;
                }
                int most = 0;
                for (const auto& [n2, times] : asked)
                    most = std::max(most, times);
                std::printf(
                    "%-9s %d songs onto %5d: %s%d look-ups of names not there in the music "
                    "folder, %.1f a song, at most %d of one name\n",
                    name.c_str(), kTraced, n, boot.ok() ? "" : "(the put failed) ", total,
                    total / double(kTraced), most);
                std::fflush(stdout);
            }
    }

    if (listing) return runListings(fat, imageOf, v, many, rounds, trees, options);

    // The runs of a round: each tree's puts of 1 and 200 songs onto each size, and cp + sync of
    // one song onto each size and of the 200 onto the --many sizes; the order turned and reversed
    // from round to round.
    struct Run {
        std::string tree;  // "cp+sync": cp of `count` songs and sync
        int size, count;
    };
    std::vector<Run> order;
    for (const auto& [name, build] : trees)
        for (const int n : sizes)
            for (const int c : {1, kMost})
                if (c == 1 || std::count(many.begin(), many.end(), n))
                    order.push_back({name, n, c});
    for (const int n : sizes)
        for (const int c : {1, kMost})
            if (c == 1 || std::count(many.begin(), many.end(), n))
                order.push_back({"cp+sync", n, c});
    std::map<std::string, std::vector<double>> seconds;  // "tree size count" -> each round's
    auto key = [](const Run& r) {
        return r.tree + " " + std::to_string(r.size) + " " + std::to_string(r.count);
    };
    std::map<std::string, std::string> buildOf(trees.begin(), trees.end());
    std::vector<std::string> loads = {loadAverage()};
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Run> turn(order.begin() + static_cast<long>((round * 5) % order.size()),
                              order.end());
        turn.insert(turn.end(), order.begin(),
                    order.begin() + static_cast<long>((round * 5) % order.size()));
        if (round % 2) std::reverse(turn.begin(), turn.end());
        for (const Run& run : turn) {
            if (!copyImage(imageOf(run.size), fat.image())) return 1;
            std::string songs;
            for (int i = 0; i < run.count; ++i)
                songs += " " + quote(small[static_cast<std::size_t>(i)]);
            const std::string warm = "ls -lR " + quote(v) + " > /dev/null && cat " +
                                     quote(v + "/System/DB") + "/* > /dev/null";
            std::string step;
            std::vector<std::string> steps;
            if (run.tree == "cp+sync") {
                step = timed("cp" + songs + " " + quote(v + "/Music/") + " && sync");
            } else {
                const std::string& build = buildOf[run.tree];
                const std::string tool = quote(build + "/uml/bin/mediatool");
                steps.push_back(registerStep(build));
                step =
                    timed(tool + " put 'TALMO Q5 Player'" + songs + " > " + quote(out) + " 2>&1") +
                    " && grep -qx 'listed " + std::to_string(run.size + run.count) + "' " +
                    quote(out);
            }
            steps.push_back(warm);
            steps.push_back(talmo::testkit::UmlFat::countingDiskFlushes(step));
            const auto boot = fat.boot(steps, options);
            const auto& last =
                boot.steps.empty() ? talmo::testkit::UmlStepResult{} : boot.steps.back();
            const std::size_t at = last.out.rfind("took ");
            const auto fsck = fat.fsck();
            if (!boot.ok() || at == std::string::npos || !fsck.clean()) {
                std::string put;
                std::getline(std::ifstream(out), put, '\0');
                std::fprintf(stderr, "round %d: %s onto %d failed: %s\n%s\n%s\nfsck: %s\n",
                             round + 1, key(run).c_str(), run.size, boot.why.c_str(),
                             last.out.c_str(), put.c_str(), fsck.out.c_str());
                ++failed;
                continue;
            }
            const double t = std::strtod(last.out.c_str() + at + 5, nullptr) / 1e9;
            seconds[key(run)].push_back(t);
            std::printf(
                "round %d: %-9s %3d song(s) onto %5d: %7.2f s, %ld disk flushes (load %s)\n",
                round + 1, run.tree.c_str(), run.count, run.size, t,
                talmo::testkit::UmlFat::diskFlushes(last).value_or(-1), loadAverage().c_str());
            std::fflush(stdout);
        }
        loads.push_back(loadAverage());
    }
    auto med = [&](const std::string& tree, int n, int c) {
        return median(seconds[tree + " " + std::to_string(n) + " " + std::to_string(c)]);
    };
    for (const auto& [name, build] : trees)
        for (const int c : {1, kMost})
            for (const int n : sizes) {
                if (seconds[name + " " + std::to_string(n) + " " + std::to_string(c)].empty())
                    continue;
                const double m = med(name, n, c), none = med(name, sizes.front(), c);
                std::printf("%-9s %3d song(s) onto %5d: median %7.2f s, / onto %d %.2f\n",
                            name.c_str(), c, n, m, sizes.front(), none > 0 ? m / none : 0);
            }
    for (const int c : {1, kMost})
        for (const int n : sizes) {
            if (seconds["cp+sync " + std::to_string(n) + " " + std::to_string(c)].empty()) continue;
            const double ref = med("cp+sync", n, c);
            std::printf("cp + sync of %3d song(s) onto %5d: median %.2f s;", c, n, ref);
            for (const auto& [name, build] : trees)
                std::printf(" %s's put / it %.2f", name.c_str(),
                            ref > 0 ? med(name, n, c) / ref : 0);
            std::printf("\n");
        }
    // Each other tree against ours: the median of the rounds' own ratios.
    for (std::size_t k = 1; k < trees.size(); ++k)
        for (const int c : {1, kMost})
            for (const int n : sizes) {
                const auto& a =
                    seconds[trees[0].first + " " + std::to_string(n) + " " + std::to_string(c)];
                const auto& b =
                    seconds[trees[k].first + " " + std::to_string(n) + " " + std::to_string(c)];
                std::vector<double> ratios;
                for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
                    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
                if (ratios.empty()) continue;
                std::printf("%s / %s, %3d song(s) onto %5d: median of the rounds' ratios %.3f\n",
                            trees[0].first.c_str(), trees[k].first.c_str(), c, n, median(ratios));
            }
    std::printf("load average:");
    for (const std::string& l : loads)
        std::printf(" [%s]", l.c_str());
    std::printf("\n");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int songs = 20, pairs = 2;
    std::vector<std::pair<std::string, std::string>> befores;  // name, build tree
    bool trace = false, stacks = false, noflush = false, host = false, costs = false,
         lookups = false, listing = false;
    int flushDelay = 0, rounds = 3;
    std::vector<int> sizes, many;
    fs::path made;
    fs::path scratch = "build/bench/bench-data/sendsflush";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--songs=", 0) == 0)
            songs = std::max(1, std::atoi(a.c_str() + 8));
        else if (a.rfind("--pairs=", 0) == 0)
            pairs = std::max(0, std::atoi(a.c_str() + 8));
        else if (a == "--trace")
            trace = true;
        else if (a == "--stacks")
            trace = stacks = true;
        else if (a == "--costs")
            costs = true;
        else if (a == "--lookups")
            lookups = true;
        else if (a == "--listing")
            listing = true;
        else if (a == "--noflush")
            noflush = true;
        else if (a == "--host")
            host = true;
        else if (a.rfind("--sizes=", 0) == 0) {
            std::istringstream list(a.substr(8));
            for (std::string n; std::getline(list, n, ',');)
                sizes.push_back(std::atoi(n.c_str()));
        } else if (a.rfind("--many=", 0) == 0) {
            std::istringstream list(a.substr(7));
            for (std::string n; std::getline(list, n, ',');)
                many.push_back(std::atoi(n.c_str()));
        } else if (a.rfind("--players=", 0) == 0)
            made = fs::absolute(a.substr(10));
        else if (a.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--flush-delay=", 0) == 0)
            flushDelay = std::max(0, std::atoi(a.c_str() + 14));
        else if (a.rfind("--closes=", 0) == 0 && i + 1 < argc) {
            // A log of an earlier traced run and its volume's mount point, read alone.
            const WrittenCloses w = writtenCloses(a.substr(9), argv[i + 1], {});
            std::printf("%d closes (%.2f s):", w.count, w.seconds);
            for (const auto& [name, n] : w.byName)
                std::printf(" %s %d", name.c_str(), n);
            std::printf("\n");
            return 0;
        } else if (a.rfind("--before=", 0) == 0) {
            std::string value = a.substr(9), name = "before";
            const std::size_t eq = value.find('=');
            if (eq != std::string::npos && eq < value.find('/')) {
                name = value.substr(0, eq);
                value = value.substr(eq + 1);
            }
            befores.push_back({name, fs::absolute(value).string()});
        } else
            scratch = a;
    }
    const char* build = std::getenv("TALMO_BUILD_DIR");
    if (!build) {
        std::fprintf(stderr, "TALMO_BUILD_DIR names the build tree whose mediatool is ours\n");
        return 1;
    }
    const std::string ours = fs::absolute(build).string();
    scratch = fs::absolute(scratch);
    // The user-mode kernel sees this machine's files, but not what is below /dev.
    if (!sizes.empty() && (made.empty() || made.string().rfind("/dev/", 0) == 0 ||
                           scratch.string().rfind("/dev/", 0) == 0)) {
        std::fprintf(stderr,
                     "--sizes needs --players=FOLDER (bench/player_put_cost.sh's SCRATCH, or a "
                     "copy of its players/ and timed/), and it and SCRATCH outside /dev (the "
                     "user-mode kernel does not see /dev/shm)\n");
        return 1;
    }
    fs::remove_all(scratch / "run");
    fs::create_directories(scratch / "run");
    makeRegistry(scratch / "run" / "registry.db");
    setenv("XDG_STATE_HOME", (scratch / "run" / "state").c_str(), 1);
    setenv("TALMO_MTP_USB", "0", 1);
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    if (!sizes.empty()) {
        std::vector<std::pair<std::string, std::string>> trees = {{"ours", ours}};
        trees.insert(trees.end(), befores.begin(), befores.end());
        return runSizes(scratch, made, sizes, many.empty() ? sizes : many, rounds, trees, noflush,
                        lookups, listing);
    }
    const std::vector<std::string> paths = makeSongs(scratch / "songs", songs);
    std::string list;
    for (const std::string& p : paths)
        list += " " + quote(p);
    const int megabytes = std::max(200, songs * 5 * 3);
    talmo::testkit::UmlFat fat((scratch / "run" / "fat").string(), megabytes);
    if (!fat.usable()) {
        std::fprintf(stderr, "no user-mode kernel: %s\n", fat.why().c_str());
        return 1;
    }
    const std::string v = host ? (scratch / "run" / "host").string() : fat.mountPoint();
    const std::string putOut = host ? (scratch / "run" / "put.out").string() : "/tmp/put.out";
    if (host) fs::create_directories(v);
    setenv("TALMO_DRIVES",
           ("E=" + v + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001").c_str(), 1);

    auto treeOf = [&](const std::string& kind) {
        for (const auto& [name, tree] : befores)
            if (name == kind) return tree;
        return ours;
    };

    // The runs of each pair, their order turned every pair.
    std::vector<std::string> steps = {host ? "df -T " + quote(v) : "mount | grep " + quote(v)},
                             kinds = {"mount"};
    for (int pair = 0; pair < pairs; ++pair) {
        std::vector<std::pair<std::string, std::string>> runs = {
            {"ours", putStep(ours, v, list, songs, putOut)}, {"cp+sync", copyStep(v, list)}};
        for (const auto& [name, tree] : befores)
            runs.push_back({name, putStep(tree, v, list, songs, putOut)});
        if (pair % 2) std::reverse(runs.begin(), runs.end());
        for (auto& [kind, step] : runs) {
            kinds.push_back(kind);
            steps.push_back(step);
        }
    }
    // Traced puts, apart from the timed ones: the closes of files opened for writing.
    std::vector<std::pair<std::string, std::string>> traced;
    if (trace) {
        traced.push_back({"ours", (scratch / "run" / "ours.strace").string()});
        for (const auto& [name, tree] : befores)
            traced.push_back({name, (scratch / "run" / (name + ".strace")).string()});
        for (const auto& [kind, log] : traced) {
            kinds.push_back(kind + "-traced");
            steps.push_back(tracedPutStep(treeOf(kind), v, list, log, stacks, host));
        }
    }
    // The costs of each tree's put, apart from the timed ones.
    std::vector<std::string> costTrees;
    if (costs) {
        costTrees.push_back("ours");
        for (const auto& [name, tree] : befores)
            costTrees.push_back(name);
        for (const std::string& kind : costTrees) {
            kinds.push_back(kind + "-syscalls");
            steps.push_back(syscallsStep(treeOf(kind), v, list,
                                         (scratch / "run" / (kind + ".syscalls")).string()));
            if (host) continue;
            kinds.push_back(kind + "-flushes");
            steps.push_back(flushesStep(treeOf(kind), v, list));
            kinds.push_back(kind + "-flushes1");
            steps.push_back(flushesStep(treeOf(kind), v, " " + quote(paths.front())));
        }
    }
    const std::string loadBefore = loadAverage();
    talmo::testkit::UmlBootOptions options;
    options.timeoutSeconds = 3600;
    if (noflush) options.mountOptions = "utf8,shortname=mixed";
    if (flushDelay > 0) {
        options.disk = talmo::testkit::UmlDisk::slowFlushes;
        options.flushDelayMs = flushDelay;
    }
    std::printf("mount %s, cache flushes %s\n", options.mountOptions.c_str(),
                flushDelay > 0 ? ("waiting " + std::to_string(flushDelay) + " ms").c_str()
                               : "as the host's");
    talmo::testkit::UmlBootResult boot;
    if (host) {
        std::printf("on this machine's file system\n");
        boot.booted = boot.mounted = true;
        for (const std::string& step : steps) {
            const auto r = talmo::testkit::runCommand(step, {true});
            talmo::testkit::UmlStepResult one;
            one.ran = one.ended = true;
            one.exitCode = r.exitCode;
            one.out = r.out;
            boot.steps.push_back(one);
        }
    } else {
        boot = fat.boot(steps, options);
    }
    const std::string loadAfter = loadAverage();
    if (!boot.booted || !boot.mounted) {
        std::fprintf(stderr, "the boot failed: %s\n%s\n", boot.why.c_str(), boot.console.c_str());
        return 1;
    }
    std::printf("mounted: %s\n", boot.steps.empty() ? "?" : boot.steps[0].out.c_str());
    std::map<std::string, std::vector<double>> seconds;
    int failed = 0;
    for (std::size_t i = 1; i < steps.size() && i < boot.steps.size(); ++i) {
        const auto& s = boot.steps[i];
        const bool untimed = [&] {
            for (const char* end : {"-traced", "-syscalls", "-flushes", "-flushes1"})
                if (kinds[i].ends_with(end)) return true;
            return false;
        }();
        if (untimed) {
            if (s.exitCode != 0) {
                std::fprintf(stderr, "%s failed (%d):\n%s\n", kinds[i].c_str(), s.exitCode,
                             s.out.c_str());
                ++failed;
            }
            continue;
        }
        const std::size_t at = s.out.rfind("took ");
        if (s.exitCode != 0 || at == std::string::npos) {
            std::fprintf(stderr, "%s failed (%d):\n%s\n", kinds[i].c_str(), s.exitCode,
                         s.out.c_str());
            ++failed;
            continue;
        }
        const double t = std::strtod(s.out.c_str() + at + 5, nullptr) / 1e9;
        seconds[kinds[i]].push_back(t);
        std::printf("%-8s %7.2f s\n", kinds[i].c_str(), t);
    }
    const double ref = median(seconds["cp+sync"]), our = median(seconds["ours"]);
    std::printf("%d songs, %.1f MiB in all\n", songs, [&] {
        double b = 0;
        for (const std::string& p : paths)
            b += static_cast<double>(fs::file_size(p));
        return b / (1 << 20);
    }());
    std::printf("median ours %.2f s, cp+sync %.2f s: ratio %.2f (goal at most 2)\n", our, ref,
                ref > 0 ? our / ref : 0);
    for (const auto& [name, tree] : befores) {
        const double old = median(seconds[name]);
        // The pairs' own ratios: the k-th run of ours against the k-th of this tree, both in
        // the same pair.
        std::vector<double> ratios;
        const auto& a = seconds["ours"];
        const auto& b = seconds[name];
        for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
            if (b[k] > 0) ratios.push_back(a[k] / b[k]);
        const auto [low, high] = ratios.empty()
                                     ? std::pair{0.0, 0.0}
                                     : std::pair{*std::min_element(ratios.begin(), ratios.end()),
                                                 *std::max_element(ratios.begin(), ratios.end())};
        const long slower =
            std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > 1; });
        std::printf(
            "median %s %.2f s: ratio %.2f, ours / %s %.2f; median of the pairs' ratios %.3f "
            "[%.2f-%.2f], ours slower in %ld of %zu\n",
            name.c_str(), old, ref > 0 ? old / ref : 0, name.c_str(), old > 0 ? our / old : 0,
            median(ratios), low, high, slower, ratios.size());
    }
    for (const std::string& kind : costTrees) {
        const auto calls = syscallCounts((scratch / "run" / (kind + ".syscalls")).string());
        auto sum = [&](std::initializer_list<const char*> names) {
            long n = 0;
            for (const char* c : names) {
                const auto it = calls.find(c);
                if (it != calls.end()) n += it->second;
            }
            return n;
        };
        std::printf(
            "%s: put of %d songs: %ld system calls (stat family %ld, opens %ld, closes %ld)",
            kind.c_str(), songs, sum({"total"}),
            sum({"stat", "lstat", "fstat", "newfstatat", "statx", "statfs", "fstatfs"}),
            sum({"open", "openat", "creat"}), sum({"close"}));
        for (std::size_t i = 1; i < steps.size() && i < boot.steps.size(); ++i) {
            if (kinds[i] == kind + "-flushes")
                std::printf("; disk flushes %ld",
                            talmo::testkit::UmlFat::diskFlushes(boot.steps[i]).value_or(-1));
            else if (kinds[i] == kind + "-flushes1")
                std::printf("; a fresh put of one song: disk flushes %ld",
                            talmo::testkit::UmlFat::diskFlushes(boot.steps[i]).value_or(-1));
        }
        std::printf("\n");
    }
    for (const auto& [kind, log] : traced) {
        const WrittenCloses w = writtenCloses(log, v, paths);
        std::printf(
            "%s: %d closes of files opened for writing on the player (%.2f s in them, "
            "summed):",
            kind.c_str(), w.count, w.seconds);
        for (const auto& [name, n] : w.byName)
            std::printf(" %s %d", name.c_str(), n);
        std::printf("\n%s: opens on the player:", kind.c_str());
        for (const auto& [name, n] : w.opensByName)
            std::printf(" %s %d", name.c_str(), n);
        std::printf("\n");
    }
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    return failed ? 1 : 0;
}
