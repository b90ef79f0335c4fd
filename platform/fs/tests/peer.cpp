// A second process for the file-layer tests.
//
//   fs_test_peer hold <mutex name>          takes the mutex, says "held", waits to be killed
//   fs_test_peer hold-for <mutex name> <ms> takes it, says "held", lets go after <ms>, says
//                                           "released" and ends
//   fs_test_peer own-file <Linux path>      opens the file, takes its owner lock, says "owned"
//                                           (or "refused"), waits to be killed
//   fs_test_peer replace-all <Linux folder> <way,way,...>
//                                           in a folder per way a file is put in place over
//                                           another (or under a new name), each through the
//                                           layer, in the order given; then forces an unrelated
//                                           file, says "placed", and waits to be killed (the
//                                           power cut of the tests)
//   fs_test_peer flush-volume <Linux folder> flushes the folder's volume through the layer,
//                                           says "flushed" (or "failed <error>") and ends
//   fs_test_peer end-chain <Linux file>    reads the file whole and keeps it (keepWholeRead),
//                                           ends its chain of clusters at its size through the
//                                           layer (endChainAtSize), says whether the next reader
//                                           is handed the kept bytes ("kept" or "read again"),
//                                           then keeps them again, writes the first byte in
//                                           place again (its write time put back) and says whether
//                                           a reader is still handed them ("stale after a write" or
//                                           "read after a write"), and "ended" (or "failed
//                                           <error>") and ends
//   fs_test_peer free-units <Linux path>   says the free units of the path's volume and their
//                                           size in bytes (volumeFreeUnits)
//   fs_test_peer grow-noted <Linux file> <bytes> <Linux note>
//                                           grows the file to <bytes> through the layer, noted in
//                                           the note (growFileNoted), says each growth the note
//                                           holds then ("noted <path> <from> <to>"), settles it
//                                           (settleGrowthNote), says the growths left the same
//                                           way, and "settled" (or "failed <error>")
//   fs_test_peer keep <Linux file> <Linux folder>
//                                           in a session of its own (as a login session's or
//                                           a supervised job's first process), working in the
//                                           folder, has the file held by the keeper (the folder
//                                           and the file to force) and says "kept <error>" (0 or
//                                           the errno); again at each SIGUSR1; until killed
//   fs_test_peer keep-starved <Linux file> <Linux folder>
//                                           as "keep", the first call made with no descriptor
//                                           left for the keeper's socket (the system refuses
//                                           it, as at the limit of open files); every
//                                           descriptor given back before the calls at SIGUSR1
//   fs_test_peer guarded <Linux folder> <step>...
//                                           as a long-lived host of the player: guards the
//                                           folder's drive with a read that finds the volume
//                                           damaged while a file "damaged" is on it, then runs
//                                           the steps in order: "write" creates a new file
//                                           through the layer and says "write <error> <reads>"
//                                           (0 when it was made; the reads run so far); any
//                                           other step is a shell command line, run, then
//                                           "ran <exit code> <the mount table's line of the
//                                           folder>"
//   fs_test_peer names <step>...            in one process, each step in order: "?<Windows
//                                           path>" says "<path> there" or "<path> not there"
//                                           (GetFileAttributesW); any other step is a shell
//                                           command line, run by another process
//   fs_test_peer mark <path> <name> [<value>]
//                                           sets the extended attribute <name> of <path> to
//                                           <value>, or says its value; "failed <errno>" where
//                                           it cannot
//   fs_test_peer reap <command line>        runs the shell command line as the reaper of every
//                                           process it leaves (a subreaper), then waits for
//                                           each and says "reaped <pid> exited <code>" or
//                                           "reaped <pid> killed <signal>"
//   fs_test_peer await <pid>                waits until process <pid> has ended (a zombie
//                                           counts as ended), then says "ended"
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/rename_order.h"
#include "win/utf.h"
#include "win/volume_guard.h"
#include "win/whole_reads.h"

namespace {

std::u16string win(const std::string& linuxPath) {
    return talmo::fs::toWindows(linuxPath).value_or(u"");
}

// Writes `size` bytes of `fill` as the whole of `path`, forced to the disk when asked.
bool writeFile(const std::u16string& path, std::size_t size, char fill, bool force = true) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::string bytes(size, fill);
    DWORD done = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(size), &done, nullptr) && done == size;
    if (force) ok = ok && FlushFileBuffers(h);
    return CloseHandle(h) && ok;
}

// The file-placing ways named in `names` (by commas), in that order, each in a folder of its own
// below `root`: "A" (300,000 bytes of 'o') replaced by 200,000 bytes of 'n'; "N" placed under a
// new name; "D" a folder renamed.
int replaceAll(const std::string& root, const std::string& names) {
    struct Way {
        const char* name;
        bool (*place)(const std::u16string& dir);
    };
    const Way ways[] = {
        {"move",
         [](const std::u16string& d) {
             return MoveFileExW((d + u"\\A.new").c_str(), (d + u"\\A").c_str(),
                                MOVEFILE_REPLACE_EXISTING) != FALSE;
         }},
        {"move-through",
         [](const std::u16string& d) {
             return MoveFileExW((d + u"\\A.new").c_str(), (d + u"\\A").c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
         }},
        {"replace",
         [](const std::u16string& d) {
             return ReplaceFileW((d + u"\\A").c_str(), (d + u"\\A.new").c_str(), nullptr, 0,
                                 nullptr, nullptr) != FALSE;
         }},
        {"copy",
         [](const std::u16string& d) {
             return CopyFileW((d + u"\\A.new").c_str(), (d + u"\\A").c_str(), FALSE) != FALSE &&
                    DeleteFileW((d + u"\\A.new").c_str()) != FALSE;
         }},
        {"create-always",
         [](const std::u16string& d) {
             return DeleteFileW((d + u"\\A.new").c_str()) && writeFile(d + u"\\A", 200000, 'n');
         }},
        {"ordered",
         [](const std::u16string& d) {
             talmo::fs::OrderedRenames renames;
             return renames.Add(d + u"\\A.new", d + u"\\A") && renames.Run() == 1;
         }},
        {"ordered-through",
         [](const std::u16string& d) {
             talmo::fs::OrderedRenames renames;
             return renames.Add(d + u"\\A.new", d + u"\\A") &&
                    renames.Run(MOVEFILE_WRITE_THROUGH) == 1;
         }},
        {"ordered-volume",
         [](const std::u16string& d) {
             // One over a file, one to a new name, then the one flush of the volume.
             talmo::fs::OrderedRenames renames;
             return writeFile(d + u"\\N.new", 200000, 'n') &&
                    renames.Add(d + u"\\A.new", d + u"\\A") &&
                    renames.Add(d + u"\\N.new", d + u"\\N") && renames.RunFlushingVolume() == 2;
         }},
        {"ordered-over",
         [](const std::u16string& d) {
             // One over a file alone, then the one flush of the volume.
             talmo::fs::OrderedRenames renames;
             return renames.Add(d + u"\\A.new", d + u"\\A") && renames.RunFlushingVolume() == 1;
         }},
        {"new-name-through",
         [](const std::u16string& d) {
             return DeleteFileW((d + u"\\A.new").c_str()) &&
                    writeFile(d + u"\\N.new", 200000, 'n') &&
                    MoveFileExW((d + u"\\N.new").c_str(), (d + u"\\N").c_str(),
                                MOVEFILE_WRITE_THROUGH) != FALSE;
         }},
        {"folder-through",
         [](const std::u16string& d) {
             // The files of a folder made afresh, written but not forced, then its rename.
             return DeleteFileW((d + u"\\A.new").c_str()) &&
                    CreateDirectoryW((d + u"\\D.new").c_str(), nullptr) &&
                    writeFile(d + u"\\D.new\\f", 200000, 'n', false) &&
                    MoveFileExW((d + u"\\D.new").c_str(), (d + u"\\D").c_str(),
                                MOVEFILE_WRITE_THROUGH) != FALSE;
         }},
    };
    std::vector<const Way*> chosen;
    for (std::size_t at = 0; at <= names.size();) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        const std::string name = names.substr(at, comma - at);
        at = comma + 1;
        const Way* way = nullptr;
        for (const Way& w : ways)
            if (name == w.name) way = &w;
        if (!way) {
            std::printf("no way %s\n", name.c_str());
            return 2;
        }
        chosen.push_back(way);
    }
    // Every way's old files first, all on the disk before any is replaced.
    for (const Way* w : chosen) {
        const std::string folder = root + "/" + w->name;
        if (mkdir(folder.c_str(), 0755) != 0) return 3;
        if (!writeFile(win(folder + "/A"), 300000, 'o') ||
            !writeFile(win(folder + "/A.new"), 200000, 'n'))
            return 4;
    }
    sync();
    for (const Way* w : chosen) {
        if (!w->place(win(root + "/" + w->name))) {
            std::printf("failed %s %u\n", w->name, static_cast<unsigned>(GetLastError()));
            return 5;
        }
    }
    // What a later save elsewhere on the volume forces.
    if (!writeFile(win(root + "/B"), 1000, 'b')) return 6;
    std::printf("placed\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// See "keep" and "keep-starved" above.
int keepOverKills(const std::string& file, const std::string& folder, bool starved = false) {
    setsid();
    if (chdir(folder.c_str()) != 0) return 3;
    for (const int s : {SIGINT, SIGHUP, SIGTERM})
        signal(s, SIG_DFL);  // killed by them, as a job is, whatever its starter ignored
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    std::vector<int> held, filler;
    if (starved) {
        // A small table, filled but for one descriptor: the folder to force takes it.
        const rlimit few{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 5;
    }
    for (;;) {
        held.push_back(open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (held.back() < 0) return 4;
        if (starved) {
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                filler.push_back(fd);
            if (filler.empty()) return 5;
            close(filler.back());
            filler.pop_back();
        }
        std::printf("kept %d\n", talmo::fs::detail::keepOverKill({held.back()}, {folder, file}));
        std::fflush(stdout);
        for (const int fd : filler)
            close(fd);
        filler.clear();
        starved = false;
        int got = 0;
        sigwait(&usr1, &got);
    }
}

// See "guarded" above.
int guarded(const std::string& folder, const std::vector<std::string>& steps) {
    const std::u16string root = win(folder);
    if (root.size() < 2) return 3;
    int reads = 0;
    talmo::fs::guardVolume(root.substr(0, 2), [&]() -> talmo::fs::VolumeRead {
        ++reads;
        struct stat st;
        return stat((folder + "/damaged").c_str(), &st) != 0;
    });
    int made = 0;
    for (const std::string& step : steps) {
        if (step == "write") {
            const std::u16string name = win(folder + "/w" + std::to_string(made++));
            HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            std::printf("write %u %d\n", static_cast<unsigned>(error), reads);
        } else {
            const int rc = std::system(step.c_str());
            std::string line, mounted;
            std::ifstream table("/proc/self/mountinfo");
            while (std::getline(table, line))
                if (line.find(" " + folder + " ") != std::string::npos) mounted = line;
            std::printf("ran %d %s\n", rc, mounted.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (cmd == "keep") return argc < 4 ? 2 : keepOverKills(argv[2], argv[3]);
    if (cmd == "keep-starved") return argc < 4 ? 2 : keepOverKills(argv[2], argv[3], true);
    if (cmd == "reap") {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        std::fflush(stdout);
        if (std::system(argv[2]) != 0) std::printf("failed: %s\n", argv[2]);
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, 0)) > 0;)
            std::printf("reaped %d %s %d\n", static_cast<int>(pid),
                        WIFEXITED(status) ? "exited" : "killed",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return 0;
    }
    if (cmd == "await") {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(argv[2]), 0));
        pollfd p{fd, POLLIN, 0};
        while (fd >= 0 && poll(&p, 1, -1) < 0) {
        }
        std::printf("ended\n");
        return 0;
    }
    if (cmd == "mark" && argc >= 4) {
        char value[256];
        const ssize_t got = argc > 4 ? setxattr(argv[2], argv[3], argv[4], std::strlen(argv[4]), 0)
                                     : getxattr(argv[2], argv[3], value, sizeof value);
        if (got < 0) {
            std::printf("failed %d\n", errno);
            return 5;
        }
        if (argc == 4) std::printf("%.*s\n", static_cast<int>(got), value);
        return 0;
    }
    if (cmd == "replace-all") return argc < 4 ? 2 : replaceAll(argv[2], argv[3]);
    if (cmd == "guarded") return guarded(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (cmd == "names") {
        for (int i = 2; i < argc; ++i) {
            const std::string step = argv[i];
            if (step.starts_with("?")) {
                const bool there = GetFileAttributesW(talmo::toUtf16(step.substr(1)).c_str()) !=
                                   INVALID_FILE_ATTRIBUTES;
                std::printf("%s %s\n", step.substr(1).c_str(), there ? "there" : "not there");
            } else {
                std::fflush(stdout);
                if (std::system(step.c_str()) != 0) std::printf("failed: %s\n", step.c_str());
            }
        }
        std::fflush(stdout);
        return 0;
    }
    if (cmd == "flush-volume") {
        if (!talmo::fs::flushVolume(win(argv[2]))) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 5;
        }
        std::printf("flushed\n");
        return 0;
    }
    if (cmd == "end-chain") {
        const auto path = talmo::fs::toWindows(argv[2]);
        if (!path) return 3;
        // Read whole and kept first, as the player's volume read does: the kept bytes must still
        // be handed to the next reader after the cut.
        HANDLE h = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 4;
        auto bytes = std::make_shared<talmo::fs::ByteBuffer>(GetFileSize(h, nullptr));
        DWORD got = 0;
        if (!ReadFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) ||
            got != bytes->size())
            return 4;
        talmo::fs::keepWholeRead(h, bytes);
        CloseHandle(h);
        if (!talmo::fs::endChainAtSize(*path)) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 5;
        }
        h = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool kept = h != INVALID_HANDLE_VALUE && talmo::fs::takeWholeRead(h) != nullptr;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // Kept again, then its first byte written in place just after the cut (the same byte,
        // and the write time put back after: the file as the test left it): the next reader
        // must read the file itself.
        struct stat written {};
        if (stat(argv[2], &written) != 0) return 4;
        h = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 4;
        talmo::fs::keepWholeRead(h, bytes);
        const std::uint8_t first = (*bytes)[0];
        DWORD put = 0;
        const bool wrote = WriteFile(h, &first, 1, &put, nullptr) && put == 1;
        CloseHandle(h);
        const struct timespec times[2] = {{0, UTIME_OMIT}, written.st_mtim};
        if (utimensat(AT_FDCWD, argv[2], times, 0) != 0) return 4;
        h = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool stale = h != INVALID_HANDLE_VALUE && talmo::fs::takeWholeRead(h) != nullptr;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        std::printf("%s\n%s\nended\n", kept ? "kept" : "read again",
                    !wrote  ? "not written"
                    : stale ? "stale after a write"
                            : "read after a write");
        return 0;
    }
    if (cmd == "free-units") {
        const auto path = talmo::fs::toWindows(argv[2]);
        std::uint64_t free = 0, unit = 0;
        if (!path || !talmo::fs::volumeFreeUnits(*path, free, unit)) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 5;
        }
        std::printf("%llu %llu\n", static_cast<unsigned long long>(free),
                    static_cast<unsigned long long>(unit));
        return 0;
    }
    if (cmd == "grow-noted" && argc >= 5) {
        const auto path = talmo::fs::toWindows(argv[2]);
        const auto note = talmo::fs::toWindows(argv[4]);
        if (!path || !note) return 3;
        const auto say = [&] {
            std::vector<talmo::fs::NotedGrowth> growths;
            if (!talmo::fs::readGrowthNotes(*note, growths)) return false;
            for (const auto& g : growths)
                std::printf("noted %s %llu %llu\n", talmo::toUtf8(g.file).c_str(),
                            static_cast<unsigned long long>(g.from),
                            static_cast<unsigned long long>(g.to));
            return true;
        };
        HANDLE h = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 4;
        const bool done = talmo::fs::growFileNoted(h, std::strtoull(argv[3], nullptr, 10), *note) &&
                          say() && talmo::fs::settleGrowthNote(*note, h) && say();
        CloseHandle(h);
        if (!done) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 5;
        }
        std::printf("settled\n");
        return 0;
    }
    if (cmd == "write-volume") {
        if (!talmo::fs::writeVolumeOut(win(argv[2]))) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 5;
        }
        std::printf("written\n");
        std::fflush(stdout);
        return 0;
    }
    if (cmd == "own-file") {
        const auto path = talmo::fs::toWindows(argv[2]);
        if (!path) return 3;
        HANDLE f = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 4;
        std::printf(talmo::fs::lockFileOwner(f) ? "owned\n" : "refused\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    const std::u16string name = talmo::toUtf16(argv[2]);
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return 3;
    DWORD r = WaitForSingleObject(m, 10000);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    if (cmd == "hold") {
        for (;;)
            pause();
    }
    if (cmd == "hold-for" && argc >= 4) {
        usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
        if (!ReleaseMutex(m)) return 5;
        std::printf("released\n");
        std::fflush(stdout);
        CloseHandle(m);
        return 0;
    }
    return 2;
}
