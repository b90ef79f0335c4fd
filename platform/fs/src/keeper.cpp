// The holds on replaced and removed files, kept as well by a small process of this one's own that
// outlives a kill of it (see keepOverKill).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "win/base.h"
#include "win/utf.h"

namespace talmo::fs::detail {

namespace {

// What the program sends its keeper. kKeep carries descriptors (SCM_RIGHTS), and for each one
// whether it is to be forced (1) or only held (0); kLetGo is answered with one byte once the
// ticket's descriptors are closed.
enum : std::uint32_t { kKeep = 1, kLetGo = 2 };
constexpr int kFdsAMessage = 64;
struct Message {
    std::uint32_t op = 0;
    std::uint32_t ticket = 0;
    std::uint32_t count = 0;
    std::uint8_t force[kFdsAMessage] = {};
};

// The keeper's table: a fixed size, so that the process forked from a threaded one calls nothing
// but the system's own calls.
constexpr int kMostKept = 4096;
struct Kept {
    int fd;
    std::uint32_t ticket;
    bool force;
};
Kept g_kept[kMostKept];

// True where `fd` names the same file as an earlier one to force in the table (forced once).
bool forcedBefore(int upTo, const struct stat& st) {
    for (int i = 0; i < upTo; ++i) {
        struct stat other;
        if (g_kept[i].force && fstat(g_kept[i].fd, &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// The control group (cgroup v2) the program runs in, and where that hierarchy is mounted: read
// before the keeper is forked, so that the keeper leaves the group it was moved to at its end
// with system calls alone. Empty where the program runs in no group of its own.
std::string g_groupMount;  // "/sys/fs/cgroup"
std::string g_ownGroup;    // "/user.slice/.../app.slice/run.scope"

// `a`, then `n` bytes of `b` into `out` (of `size` bytes, terminated); false where it does not
// fit. Calls nothing, for the forked keeper.
bool joined(char* out, std::size_t size, const std::string& a, const char* b, std::size_t n) {
    if (a.size() + n + 1 > size) return false;
    std::memcpy(out, a.data(), a.size());
    std::memcpy(out + a.size(), b, n);
    out[a.size() + n] = '\0';
    return true;
}

// The keeper, done, leaves the group of its own it was given (see giveOwnGroup) for the
// program's (or else the one above it), and removes it, empty now. Only a group it is in, named
// after it, is removed; what cannot be done is left (an empty group harms nothing). With system
// calls alone: the keeper is a fork of a threaded process.
void leaveOwnGroup() {
    if (g_groupMount.empty()) return;
    char text[4096];
    const int in = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    ssize_t got = 0, n;
    while (got < static_cast<ssize_t>(sizeof text) - 1 &&
           (n = read(in, text + got, sizeof text - 1 - static_cast<std::size_t>(got))) > 0)
        got += n;
    close(in);
    if (got <= 0) return;
    text[got] = '\0';
    const char* line = std::strstr(text, "0::/");
    if (!line || (line != text && line[-1] != '\n')) return;
    const char* group = line + 3;
    std::size_t length = std::strcspn(group, "\n");
    // Its name: "talmo-keeper-<its pid>", the last part of the group.
    char name[64] = "/talmo-keeper-";
    std::size_t at = std::strlen(name);
    char digits[24];
    std::size_t count = 0;
    for (unsigned long v = static_cast<unsigned long>(getpid()); v > 0; v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0)
        name[at++] = digits[--count];
    name[at] = '\0';
    if (length < at || std::memcmp(group + length - at, name, at) != 0) return;
    // The program's group, else the one above the keeper's own (the program's group's parent).
    char path[4096];
    bool moved = false;
    for (int way = 0; way < 2 && !moved; ++way) {
        const bool made =
            way == 0 ? joined(path, sizeof path, g_groupMount, g_ownGroup.data(), g_ownGroup.size())
                     : joined(path, sizeof path, g_groupMount, group, length - at);
        const std::size_t end = std::strlen(path);
        constexpr char kProcs[] = "/cgroup.procs";
        if (!made || end + sizeof kProcs > sizeof path) continue;
        std::memcpy(path + end, kProcs, sizeof kProcs);
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        moved = write(fd, "0", 1) == 1;
        close(fd);
    }
    if (moved && joined(path, sizeof path, g_groupMount, group, length)) rmdir(path);
}

[[noreturn]] void keeperMain(int sock) {
    // Only the program's end ends it: a session of its own, so that no signal to the program's
    // group or session (a terminal's, a supervisor's kill of the group, a login session's end)
    // reaches it; and the signals it could still be sent by name are ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaction(s, &ignore, nullptr);
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int count = 0;
    for (;;) {
        Message m;
        iovec io{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsAMessage)];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the program is gone
        if (m.op == kKeep) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    if (count < kMostKept)
                        g_kept[count++] = {fd, m.ticket, i < kFdsAMessage && m.force[i] != 0};
                    else
                        close(fd);
                }
            }
        } else if (m.op == kLetGo) {
            int kept = 0;
            for (int i = 0; i < count; ++i) {
                if (g_kept[i].ticket == m.ticket)
                    close(g_kept[i].fd);
                else
                    g_kept[kept++] = g_kept[i];
            }
            count = kept;
            const char done = 1;
            send(sock, &done, 1, MSG_NOSIGNAL);
        }
    }
    // The program ended while holding: its moves and removals are forced (each folder and moved
    // file as it was given) before what they replaced or removed is let go, so that no entry on
    // the disk still leads to clusters given back.
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (g_kept[i].force && fstat(g_kept[i].fd, &st) == 0 && !forcedBefore(i, st))
            fsync(g_kept[i].fd);
    }
    for (int i = 0; i < count; ++i)
        close(g_kept[i].fd);
    leaveOwnGroup();
    _exit(0);
}

// Closes descriptors `low` to `high` (both included). With system calls alone, for the forked
// keeper.
void closeRange(unsigned low, unsigned high) {
    if (low > high) return;
    if (syscall(SYS_close_range, low, high, 0u) == 0) return;
    const long most = sysconf(_SC_OPEN_MAX);
    const unsigned last = std::min<unsigned long>(high, most > 0 ? most - 1 : 1023);
    for (unsigned fd = low; fd <= last; ++fd)
        close(static_cast<int>(fd));
}

// A keeper started in a scope of its own (see startedInScope) is this program run again with
// these arguments: the program's start hands it the socket before anything else runs.
constexpr char kKeeperArgument[] = "--talmo-keeper-socket";
constexpr int kScopeSocketFd = 3, kScopeProgramFd = 4;

// The keeper's start in a program run as one (the C library calls it before main with the
// program's arguments); any other start goes on as it was.
__attribute__((constructor)) void keeperEntry(int argc, char** argv, char**) {
    if (argc != 3 || std::strcmp(argv[1], kKeeperArgument) != 0) return;
    char* end = nullptr;
    const long fd = std::strtol(argv[2], &end, 10);
    int type = 0;
    socklen_t size = sizeof type;
    if (*end != '\0' || fd < 3 || fd > 1000 ||
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET)
        _exit(1);
    const int sock = static_cast<int>(fd);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    // Nothing but the socket, from "/": not the program's file the runner was given, nor
    // whatever the runner left open.
    closeRange(3, static_cast<unsigned>(sock) - 1);
    closeRange(static_cast<unsigned>(sock) + 1, ~0u);
    if (chdir("/") != 0) _exit(1);
    prctl(PR_SET_NAME, "talmo-keeper", 0, 0, 0);
    const char ready = 1;
    if (send(sock, &ready, 1, MSG_NOSIGNAL) != 1) _exit(1);
    keeperMain(sock);
}

// The whole of a file of /proc, or "" where it cannot be read.
std::string procFile(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The lines of `text`, each given to `take` until it answers true.
template <typename Take>
void eachLine(const std::string& text, Take take) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (take(text.substr(at, end - at))) return;
        at = end + 1;
    }
}

// This process's group of the unified hierarchy and its mount (see g_ownGroup); false where
// there is none (the hierarchy's root: no stop of a group takes it). Without streams: it runs
// when the process may have no descriptor to spare.
bool readOwnGroup(std::string& mount, std::string& group) {
    eachLine(procFile("/proc/self/cgroup"), [&](const std::string& line) {
        if (line.rfind("0::", 0) == 0) group = line.substr(3);
        return false;
    });
    if (group.empty() || group == "/" || group.find("/..") != std::string::npos) return false;
    // "36 25 0:31 / /sys/fs/cgroup rw,... - cgroup2 cgroup2 rw": the root of the hierarchy
    // mounted whole (its 4th field "/"), at its 5th.
    eachLine(procFile("/proc/self/mountinfo"), [&](const std::string& line) {
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            fields.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() ||
            dash[1] != "cgroup2" || fields[3] != "/")
            return false;
        mount = fields[4];
        return true;
    });
    return !mount.empty();
}

// A keeper's group carries a mark of who made it, so that a keeper killed alone, which cannot
// remove its group, leaves one the next start can prove is left over: the boot, the process
// numbering (pid namespace) it counts in, and the keeper's pid and start time. A name alone
// proves nothing (anyone may make a group of that name, and a pid comes round again).
constexpr char kGroupMark[] = "user.talmo-keeper";

// The boot's id, or "".
std::string bootId() {
    std::string id = procFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

// The pid namespace this process counts pids in, or "".
std::string pidNamespace() {
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? std::to_string(st.st_ino) : std::string();
}

// The start time of process `pid` (clock ticks after the boot, /proc/<pid>/stat's 22nd field);
// "" where it cannot be read. `gone` is set where no such process runs: none, or one that has
// ended and waits to be reaped (a zombie holds no group).
std::string startTime(pid_t pid, bool* gone = nullptr) {
    if (gone) *gone = false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (gone) *gone = errno == ENOENT || errno == ESRCH;
        return {};
    }
    std::string stat;
    char buffer[1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        stat.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    // After the name in parentheses (which may hold anything): the state (field 3), then on.
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size()) return {};
    std::size_t at = name + 2;
    if (gone) *gone = stat[at] == 'Z' || stat[at] == 'X';
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    const std::size_t end = stat.find(' ', at);
    if (at >= stat.size() || end == std::string::npos) return {};
    return stat.substr(at, end - at);
}

// The mark of the group made for keeper `pid`, or "" where a part of it cannot be read.
std::string groupMark(pid_t pid) {
    const std::string boot = bootId(), space = pidNamespace(), start = startTime(pid);
    if (boot.empty() || space.empty() || start.empty()) return {};
    return "boot=" + boot + " pidns=" + space + " pid=" + std::to_string(pid) + " start=" + start;
}

// Whether group `name` of folder `parent` (a path on the hierarchy) is a keeper's group whose
// keeper is proven gone: its mark, set as it was made, names this boot, this pid numbering and
// the pid of its name, and no process of that pid with that start time runs. Where anything
// cannot be read or does not match, it is not proven.
bool leftByAGoneKeeper(const std::string& parent, const std::string& name) {
    constexpr char kPrefix[] = "talmo-keeper-";
    if (!name.starts_with(kPrefix)) return false;
    const std::string digits = name.substr(sizeof kPrefix - 1);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char mark[256];
    const ssize_t size = getxattr((parent + "/" + name).c_str(), kGroupMark, mark, sizeof mark);
    if (size <= 0) return false;
    std::string boot, space, pid, start;
    std::size_t at = 0;
    const std::string text(mark, static_cast<std::size_t>(size));
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string field = text.substr(at, end - at);
        const std::size_t equals = field.find('=');
        const std::string key = field.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        if (key == "boot") boot = value;
        if (key == "pidns") space = value;
        if (key == "pid") pid = value;
        if (key == "start") start = value;
        at = end + 1;
    }
    if (pid != digits || start.empty() || boot.empty()) return false;
    if (boot != bootId()) return !bootId().empty();  // a boot before this one: none of it runs
    if (space != pidNamespace()) return false;       // counted elsewhere: its pid says nothing here
    bool gone = false;
    const std::string now = startTime(static_cast<pid_t>(std::stol(pid)), &gone);
    return gone || (!now.empty() && now != start);
}

}  // namespace

// Removes the groups of folder `parent` that keepers killed alone left (see leftByAGoneKeeper).
// Only an empty group can be removed; what cannot be is left.
void sweepLeftGroups(const std::string& parent) {
    DIR* dir = opendir(parent.c_str());
    if (!dir) return;
    std::vector<std::string> left;
    while (const dirent* entry = readdir(dir))
        if (leftByAGoneKeeper(parent, entry->d_name)) left.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : left)
        rmdir((parent + "/" + name).c_str());
}

namespace {

// Gives the keeper `pid` a group of its own beside the program's, where the user may make one
// (a tree its service manager delegates: a user's services and their scopes): a stop that kills
// the program's whole group (a service's stop, cgroup.kill) leaves the keeper forcing. Where no
// group can be made (a login session's scope, a system service's, no unified hierarchy) the
// keeper stays in the program's group, and such a stop ends it too (the README says so). The
// group is marked as it is made (see kGroupMark); where the mark cannot be set (a kernel without
// extended attributes on the hierarchy) the group is still used, and one its keeper could not
// remove is left for good.
void giveOwnGroup(pid_t pid) {
    if (g_groupMount.empty()) return;
    const std::string parent = g_groupMount + g_ownGroup.substr(0, g_ownGroup.rfind('/'));
    const std::string group = parent + "/talmo-keeper-" + std::to_string(pid);
    if (mkdir(group.c_str(), 0755) != 0) return;
    const std::string mark = groupMark(pid);
    if (!mark.empty()) setxattr(group.c_str(), kGroupMark, mark.data(), mark.size(), XATTR_CREATE);
    const int fd = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    const std::string text = std::to_string(pid);
    const bool moved =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!moved) rmdir(group.c_str());  // made here, empty
}

std::mutex g_mu;
int g_sock = -1;       // the program's end of the keeper's socket
pid_t g_pid = -1;      // the keeper
bool g_tried = false;  // a keeper was started (one that could not be is tried again)
bool g_lost = false;   // one was found gone since the last call that handed it work
std::uint32_t g_nextTicket = 1;
std::map<int, std::uint32_t> g_tickets;  // the held descriptors kept, with their ticket

// Why no keeper could be started, told to the trace (errno: what the system refused).
void toldNotStarted(const char* step) {
    const int cause = errno;
    OutputDebugStringW(
        (u"The helper process that keeps replaced and removed files on the player until the "
         u"change is on its disk (talmo-keeper) could not be started (" +
         talmo::toUtf16(step) + u": " + talmo::toUtf16(std::strerror(cause)) +
         u"), so nothing is replaced or removed on the player. Close other programs, or raise "
         u"the limit of processes or open files (ulimit -u, ulimit -n), then run the command "
         u"again")
            .c_str());
    errno = cause;
}

bool g_noScope = false;  // the service manager gave no scope: not asked again by this process

// How long a service manager that is there has to start the keeper in a scope before the keeper
// is started without one: a manager that answers does so at once, one that hangs must not hold
// the command up.
constexpr int kScopeAnswerMs = 5000;

// The service manager's runner of scopes (systemd-run on PATH) where a user's service manager
// may answer (its socket in the runtime folder, or a session bus named); "" where none can.
std::string scopeRunner() {
    bool reachable = false;
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) reachable = *bus != '\0';
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    for (const char* socket : {"/systemd/private", "/bus"}) {
        struct stat st;
        if (!reachable && runtime && *runtime &&
            stat((std::string(runtime) + socket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            reachable = true;
    }
    const char* path = std::getenv("PATH");
    if (!reachable || !path) return {};
    for (const char* at = path;; ++at) {
        const char* end = std::strchr(at, ':');
        const std::string folder(at, end ? static_cast<std::size_t>(end - at) : std::strlen(at));
        const std::string runner = folder + "/systemd-run";
        struct stat st;
        // Only from a folder named whole: the command's working folder may be the player.
        if (folder.starts_with('/') && stat(runner.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(runner.c_str(), X_OK) == 0)
            return runner;
        if (!end) return {};
        at = end;
    }
}

// Starts the keeper in a scope of its own that the user's service manager makes for it
// (systemd-run --user --scope running this program again as the keeper, see keeperEntry), so
// that a stop of the program's whole control group (its service's or scope's, a login session's
// end) leaves it forcing. False where no manager answers, or none in time: then nothing of it is
// left and the keeper is started as a plain child; that is no failure.
bool startedInScope() {
    if (g_noScope) return false;
    const std::string runner = scopeRunner();
    if (runner.empty()) {
        g_noScope = true;
        return false;
    }
    const int program = open("/proc/self/exe", O_PATH | O_CLOEXEC);
    int sv[2];
    if (program < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        if (program >= 0) close(program);
        return false;
    }
    const std::string programPath = "/proc/self/fd/" + std::to_string(kScopeProgramFd);
    const std::string socketText = std::to_string(kScopeSocketFd);
    const char* const argv[] = {runner.c_str(),
                                "--user",
                                "--scope",
                                "--quiet",
                                "--collect",
                                "--description=talmo-keeper",
                                "--",
                                programPath.c_str(),
                                kKeeperArgument,
                                socketText.c_str(),
                                nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // As the plain keeper: a session of its own, "/", and nothing of the program's open but
        // the socket (at 3) and the program's file to run (at 4), standard ones on /dev/null.
        setsid();
        if (chdir("/") != 0) _exit(1);
        const int sock = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        const int exe = fcntl(program, F_DUPFD_CLOEXEC, 10);
        if (sock < 0 || exe < 0) _exit(1);
        closeRange(0, static_cast<unsigned>(std::min(sock, exe)) - 1);
        closeRange(static_cast<unsigned>(std::min(sock, exe)) + 1,
                   static_cast<unsigned>(std::max(sock, exe)) - 1);
        closeRange(static_cast<unsigned>(std::max(sock, exe)) + 1, ~0u);
        if (open("/dev/null", O_RDWR) != 0) _exit(1);
        if (dup2(0, 1) != 1 || dup2(0, 2) != 2 || dup2(sock, kScopeSocketFd) != kScopeSocketFd ||
            dup2(exe, kScopeProgramFd) != kScopeProgramFd)
            _exit(1);
        close(sock);
        close(exe);
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(sv[1]);
    close(program);
    if (pid < 0) {
        close(sv[0]);
        return false;
    }
    // Its first byte says it runs in its scope; a runner whose manager does not answer ends and
    // closes its end of the socket.
    pollfd answer{sv[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&answer, 1, kScopeAnswerMs)) < 0 && errno == EINTR) {
    }
    char ready = 0;
    if (polled != 1 || recv(sv[0], &ready, 1, MSG_DONTWAIT) != 1) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(sv[0]);
        g_noScope = true;
        return false;
    }
    g_sock = sv[0];
    g_pid = pid;
    return true;
}

// Starts the keeper once a process (g_mu held). False where none could be started (told to
// the trace): the next call tries again.
bool started() {
    if (g_tried) return g_sock >= 0;
    if (g_groupMount.empty() && !readOwnGroup(g_groupMount, g_ownGroup)) {
        g_groupMount.clear();
        g_ownGroup.clear();
    }
    if (!g_groupMount.empty())
        sweepLeftGroups(g_groupMount + g_ownGroup.substr(0, g_ownGroup.rfind('/')));
    if (startedInScope()) {
        g_tried = true;
        return true;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        toldNotStarted("its socket");
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        toldNotStarted("fork");
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    if (pid == 0) {
        // Out of the program's group and session: a kill of the group (a supervisor's, a
        // terminal's) or the session's end leaves it forcing. Nothing of the program's stays open
        // here: not its files, its locks, its output, nor its working folder, which may be on the
        // player (an unmount right after a kill would find the volume busy for no reason shown).
        setsid();
        if (chdir("/") != 0) _exit(1);
        prctl(PR_SET_NAME, "talmo-keeper", 0, 0, 0);  // what fuser and ps show of it
        const int keep = sv[1] > 2 ? sv[1] : fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
        if (keep < 0) _exit(1);
        if (syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u) != 0)
            for (int fd = 0; fd < keep; ++fd)
                close(fd);
        if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
            const long most = sysconf(_SC_OPEN_MAX);
            for (long fd = keep + 1; fd < (most > 0 ? most : 1024); ++fd)
                close(static_cast<int>(fd));
        }
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);  // 0: the lowest free
        if (null == 0) {
            dup2(0, 1);
            dup2(0, 2);
        }
        const char ready = 1;
        if (send(keep, &ready, 1, MSG_NOSIGNAL) != 1) _exit(1);
        keeperMain(keep);
    }
    close(sv[1]);
    // Handed work only once it is on its own: its first byte says so.
    char ready = 0;
    ssize_t got;
    while ((got = recv(sv[0], &ready, 1, 0)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
        errno = got < 0 ? errno : ECHILD;
        toldNotStarted("its first word");
        close(sv[0]);
        waitpid(pid, nullptr, 0);
        return false;
    }
    giveOwnGroup(pid);
    g_tried = true;
    g_sock = sv[0];
    g_pid = pid;
    return true;
}

// The keeper is gone (killed on its own): what it held is no longer held over a kill of this
// process. The next call that would hand it work fails (ECHILD), and the one after it starts
// another.
void lost() {
    close(g_sock);
    g_sock = -1;
    waitpid(g_pid, nullptr, WNOHANG);
    g_tried = false;
    g_lost = true;
    g_tickets.clear();
}

}  // namespace

int keepOverKill(const std::vector<int>& held, const std::vector<std::string>& force) {
    std::vector<int> kept;
    for (const int fd : held)
        if (fd >= 0) kept.push_back(fd);
    if (kept.empty()) return 0;
    // Opened before the lock: a name that cannot be opened is not forced (it is not there).
    std::vector<int> forced;
    for (const std::string& path : force) {
        const int fd =
            open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) forced.push_back(fd);
    }
    std::vector<std::pair<int, bool>> all;
    for (const int fd : forced)
        all.emplace_back(fd, true);
    for (const int fd : kept)
        all.emplace_back(fd, false);
    const int saved = errno;
    int err = 0;
    {
        std::lock_guard lock(g_mu);
        if (g_lost) {
            g_lost = false;
            err = ECHILD;
        } else if (started()) {
            const std::uint32_t ticket = g_nextTicket++;
            bool sent = true;
            for (std::size_t at = 0; sent && at < all.size(); at += kFdsAMessage) {
                const std::size_t n = std::min<std::size_t>(kFdsAMessage, all.size() - at);
                Message m;
                m.op = kKeep;
                m.ticket = ticket;
                m.count = static_cast<std::uint32_t>(n);
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsAMessage)] = {};
                iovec io{&m, sizeof m};
                msghdr msg{};
                msg.msg_iov = &io;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * n);
                for (std::size_t i = 0; i < n; ++i) {
                    m.force[i] = all[at + i].second ? 1 : 0;
                    std::memcpy(CMSG_DATA(c) + i * sizeof(int), &all[at + i].first, sizeof(int));
                }
                sent = sendmsg(g_sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
            }
            if (sent) {
                for (const int fd : kept)
                    g_tickets[fd] = ticket;
            } else {
                lost();
                g_lost = false;  // told here
                err = ECHILD;
            }
        } else {
            err = kNoKeeper;
        }
    }
    for (const int fd : forced)
        close(fd);
    errno = saved;
    return err;
}

void letGoKept(int held) {
    std::lock_guard lock(g_mu);
    const auto it = g_tickets.find(held);
    if (it == g_tickets.end()) return;
    const std::uint32_t ticket = it->second;
    g_tickets.erase(it);
    for (const auto& [fd, other] : g_tickets)
        if (other == ticket) return;  // let go with the ticket's last descriptor
    if (g_sock < 0) return;
    const int saved = errno;
    Message m;
    m.op = kLetGo;
    m.ticket = ticket;
    char done = 0;
    // Answered once the keeper's copies are closed: what this process lets go is let go.
    bool ok = send(g_sock, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
    while (ok) {
        const ssize_t got = recv(g_sock, &done, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        ok = got == 1;
        break;
    }
    if (!ok) lost();
    errno = saved;
}

}  // namespace talmo::fs::detail
