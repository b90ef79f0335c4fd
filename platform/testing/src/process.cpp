/*
 * Runs a test's body in a forked child stripped of root's rights, and reads a process's files
 * under /proc.
 */
#include "talmo/testkit/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talmo::testkit {

int runAsUnprivileged(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        // The groups go before the user: once setuid has given up root, the process may no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(255);
        // _exit: the child leaves the parent's objects and leak checks alone.
        ::_exit(body() & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // 255 is kept for a failed drop of rights, so a body returning 255 or -1 (masked to 255) also
    // reads as -1, as does a child ended by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

bool readProcessFile(pid_t pid, const char* name, std::string& text) {
    text.clear();
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // What was read before the error stays in `text`; only the result tells it is
            // incomplete.
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace talmo::testkit
