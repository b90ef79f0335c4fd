// The holds on replaced and removed files, kept as well by a small process of this one's own that
// outlives a kill of it (see keepOverKill).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Gives the keeper `pid` a group of its own beside the program's, where the user may make one
// (a tree its service manager delegates: a user's services and their scopes): a stop that kills
// the program's whole group (a service's stop, cgroup.kill) leaves the keeper forcing. Where no
// group can be made (a login session's scope, a system service's, no unified hierarchy) the
// keeper stays in the program's group, and such a stop ends it too (the README says so).
void giveOwnGroup(pid_t pid) {
    if (g_groupMount.empty()) return;
    const std::string parent = g_ownGroup.substr(0, g_ownGroup.rfind('/'));
    const std::string group = g_groupMount + parent + "/talmo-keeper-" + std::to_string(pid);
    if (mkdir(group.c_str(), 0755) != 0) return;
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

// Starts the keeper once a process (g_mu held). False where none could be started (told to
// the trace): the next call tries again.
bool started() {
    if (g_tried) return g_sock >= 0;
    if (g_groupMount.empty() && !readOwnGroup(g_groupMount, g_ownGroup)) {
        g_groupMount.clear();
        g_ownGroup.clear();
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
