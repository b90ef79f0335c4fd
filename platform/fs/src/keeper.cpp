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

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"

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
    _exit(0);
}

std::mutex g_mu;
int g_sock = -1;       // the program's end of the keeper's socket
pid_t g_pid = -1;      // the keeper
bool g_tried = false;  // a keeper was started (or could not be)
bool g_lost = false;   // one was found gone since the last call that handed it work
std::uint32_t g_nextTicket = 1;
std::map<int, std::uint32_t> g_tickets;  // the held descriptors kept, with their ticket

// Starts the keeper once a process (g_mu held). False where none could be started.
bool started() {
    if (g_tried) return g_sock >= 0;
    g_tried = true;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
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
        close(sv[0]);
        waitpid(pid, nullptr, 0);
        return false;
    }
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
