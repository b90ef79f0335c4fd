#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win/file.h"
#include "win/utf.h"
#include "wire.h"

namespace talmo::ipc::detail {

namespace {

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; the first wait may time out (timeoutMs), the rest of a frame follows
// at once.
bool readAll(int fd, unsigned char* p, std::size_t n, int timeoutMs, bool* timedOut) {
    bool first = true;
    while (n) {
        pollfd pf{fd, POLLIN, 0};
        int rc = poll(&pf, 1, first ? timeoutMs : 30000);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) {
            if (first && timedOut) *timedOut = true;
            return false;
        }
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        first = false;
    }
    return true;
}

}  // namespace

bool sendFrame(int fd, const std::vector<unsigned char>& payload) {
    if (payload.size() > kMaxFrame) return false;
    unsigned char head[4];
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        head[i] = static_cast<unsigned char>(n >> (8 * i));
    std::vector<unsigned char> all(head, head + 4);
    all.insert(all.end(), payload.begin(), payload.end());
    return writeAll(fd, all.data(), all.size());
}

std::optional<std::vector<unsigned char>> readFrame(int fd, int timeoutMs, bool* timedOut) {
    if (timedOut) *timedOut = false;
    unsigned char head[4];
    if (!readAll(fd, head, 4, timeoutMs, timedOut)) return std::nullopt;
    const std::uint32_t n =
        head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24);
    if (n > kMaxFrame) return std::nullopt;
    std::vector<unsigned char> payload(n);
    if (n && !readAll(fd, payload.data(), n, 30000, nullptr)) return std::nullopt;
    return payload;
}

std::string socketFolder() {
    return talmo::fs::runtimeFolder();
}

std::string classTag(std::u16string_view className) {
    const std::string utf8 = toUtf8(foldCase(className));
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out.substr(0, 120);
}

bool socketAddress(const std::string& path, sockaddr_un& addr, socklen_t& len, int& dirFd) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dirFd = -1;
    std::string target = path;
    if (target.size() >= sizeof addr.sun_path) {
        // Through the folder's descriptor: /proc/self/fd/N/name is short.
        auto slash = path.rfind('/');
        dirFd = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return false;
        target = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
        if (target.size() >= sizeof addr.sun_path) {
            close(dirFd);
            dirFd = -1;
            return false;
        }
    }
    std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return true;
}

long peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long>(cred.uid);
}

}  // namespace talmo::ipc::detail
