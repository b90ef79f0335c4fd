// Serving exported windows to other processes and reaching theirs.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win/file.h"
#include "win/ipc.h"
#include "win/mutex.h"
#include "win/utf.h"
#include "win/window.h"
#include "wire.h"

namespace talmo::ipc::detail {

namespace {

// ---- exported classes -----------------------------------------------------------------------

std::mutex g_classMu;
std::set<std::u16string>& exportedClasses() {
    static auto* s =
        new std::set<std::u16string>{foldCase(u"TalmoHubHideWnd"), foldCase(u"TalmoAgentWnd")};
    return *s;
}

// ---- the serving side -------------------------------------------------------------------------

class Server : public talmo::thread::WindowObserver {
  public:
    static Server& instance() {
        static Server s;
        return s;
    }

    void windowCreated(HWND hwnd, std::u16string_view className, std::u16string_view,
                       bool messageOnly) override {
        if (!messageOnly && isExportedClass(className)) publish(hwnd, className);
    }
    void windowDestroyed(HWND hwnd) override { unpublish(hwnd); }

    void publish(HWND hwnd, std::u16string_view className) {
        const std::string folder = socketFolder();
        if (folder.empty()) return;
        std::lock_guard lock(mu_);
        if (stopping_ || windows_.count(hwnd)) return;
        const std::string path = folder + "/wnd-" + classTag(className) + "." +
                                 std::to_string(getpid()) + "." + std::to_string(++serial_) +
                                 ".sock";
        // The socket is bound under a name finders pass over and gets its own name only once it
        // listens: a finder that met a name refusing connections would take it for a program's
        // that ended, and remove it, and the window could never be found.
        const std::string pending = path + ".pending";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un addr;
        socklen_t len;
        int dirFd;
        unlink(pending.c_str());
        bool listening = socketAddress(pending, addr, len, dirFd) &&
                         bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                         listen(fd, 16) == 0;
        if (dirFd >= 0) close(dirFd);
        if (listening) {
            chmod(pending.c_str(), 0600);
            listening = rename(pending.c_str(), path.c_str()) == 0;
        }
        if (!listening) {
            unlink(pending.c_str());
            close(fd);
            return;
        }
        Published p;
        p.className = std::u16string(className);
        p.path = path;
        p.listenFd = fd;
        windows_[hwnd] = std::move(p);
        if (!acceptor_.joinable()) {
            wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            acceptor_ = std::thread([this] { acceptLoop(); });
        }
        wakeLocked();
    }

    void unpublish(HWND hwnd) {
        std::lock_guard lock(mu_);
        auto it = windows_.find(hwnd);
        if (it == windows_.end() || it->second.removed) return;
        Published& p = it->second;
        p.removed = true;
        unlink(p.path.c_str());
        shutdown(p.listenFd, SHUT_RDWR);
        // Peers see the window go: their next use fails and IsWindow answers FALSE.
        for (int c : p.connections)
            shutdown(c, SHUT_RDWR);
        wakeLocked();
    }

    ~Server() override {
        talmo::thread::removeWindowObserver(this);
        std::list<Worker> workers;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (auto& [h, p] : windows_) {
                unlink(p.path.c_str());
                shutdown(p.listenFd, SHUT_RDWR);
                for (int c : p.connections)
                    shutdown(c, SHUT_RDWR);
            }
            wakeLocked();
        }
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
        for (auto& [h, p] : windows_)
            close(p.listenFd);
        if (wake_ >= 0) close(wake_);
    }

  private:
    Server() { talmo::thread::addWindowObserver(this); }

    struct Published {
        std::u16string className;
        std::string path;
        int listenFd = -1;
        std::vector<int> connections;
        bool removed = false;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void wakeLocked() {
        if (wake_ < 0) return;
        std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void acceptLoop() {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            std::vector<HWND> owners{nullptr};
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
                for (auto it = windows_.begin(); it != windows_.end();) {
                    if (it->second.removed && it->second.connections.empty()) {
                        close(it->second.listenFd);
                        it = windows_.erase(it);
                        continue;
                    }
                    if (!it->second.removed) {
                        fds.push_back({it->second.listenFd, POLLIN, 0});
                        owners.push_back(it->first);
                    }
                    ++it;
                }
                // Finished conversations.
                for (auto it = workers_.begin(); it != workers_.end();) {
                    if (it->done->load()) {
                        it->thread.join();
                        it = workers_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            int rc = poll(fds.data(), fds.size(), 1000);
            if (rc < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                (void)!read(wake_, &v, sizeof v);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // Only the user's own processes may talk to the user's windows.
                if (peerUid(c) != static_cast<long>(geteuid())) {
                    close(c);
                    continue;
                }
                std::lock_guard lock(mu_);
                auto it = windows_.find(owners[i]);
                if (stopping_ || it == windows_.end() || it->second.removed) {
                    close(c);
                    continue;
                }
                it->second.connections.push_back(c);
                auto done = std::make_shared<std::atomic<bool>>(false);
                HWND hwnd = owners[i];
                std::u16string cls = it->second.className;
                workers_.push_back(
                    {std::thread([this, c, hwnd, cls, done] { serve(c, hwnd, cls, *done); }),
                     done});
            }
        }
    }

    // One peer's conversation with one window.
    void serve(int fd, HWND hwnd, const std::u16string& className, std::atomic<bool>& done) {
        while (auto frame = readFrame(fd, -1)) {
            Reader in(*frame);
            const char type = in.type();
            if (type == 'I') {
                char16_t title[512] = {};
                GetWindowTextW(hwnd, title, 512);
                Writer out('i');
                out.u32(static_cast<std::uint32_t>(getpid())).text(className).text(title);
                if (!sendFrame(fd, out.data())) break;
            } else if (type == 'P') {
                const UINT msg = in.u32();
                const WPARAM wp = static_cast<WPARAM>(in.u64());
                const LPARAM lp = static_cast<LPARAM>(in.u64());
                if (!in.ok()) break;
                PostMessageW(hwnd, msg, wp, lp);
            } else if (type == 'S') {
                const std::uint64_t id = in.u64();
                const UINT msg = in.u32();
                const WPARAM wp = static_cast<WPARAM>(in.u64());
                LPARAM lp = static_cast<LPARAM>(in.u64());
                const DWORD timeout = in.u32();
                const bool copy = in.u8();
                COPYDATASTRUCT cds{};
                std::vector<unsigned char> bytes;
                if (copy) {
                    cds.dwData = static_cast<ULONG_PTR>(in.u64());
                    bytes = in.rest();
                    cds.cbData = static_cast<DWORD>(bytes.size());
                    cds.lpData = bytes.empty() ? nullptr : bytes.data();
                    lp = reinterpret_cast<LPARAM>(&cds);
                }
                if (!in.ok()) break;
                DWORD_PTR result = 0;
                SetLastError(ERROR_SUCCESS);
                const LRESULT ok =
                    SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_NORMAL, timeout, &result);
                Writer out('s');
                out.u64(id)
                    .u8(ok ? 1 : 0)
                    .u64(static_cast<std::uint64_t>(result))
                    .u32(ok ? 0 : GetLastError());
                if (!sendFrame(fd, out.data())) break;
            } else {
                break;  // nothing we speak
            }
        }
        {
            std::lock_guard lock(mu_);
            for (auto& [h, p] : windows_) {
                auto& v = p.connections;
                v.erase(std::remove(v.begin(), v.end(), fd), v.end());
            }
            close(fd);
            wakeLocked();
        }
        done = true;
    }

    std::mutex mu_;
    std::map<HWND, Published> windows_;
    std::list<Worker> workers_;
    std::thread acceptor_;
    int wake_ = -1;
    bool stopping_ = false;
    unsigned serial_ = 0;
};

// ---- the reaching side ----------------------------------------------------------------------

class RemoteWindowImpl : public talmo::thread::RemoteWindow {
  public:
    explicit RemoteWindowImpl(int fd) : fd_(fd) {}
    ~RemoteWindowImpl() override { close(fd_); }

    bool post(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_COPYDATA) {
            SetLastError(ERROR_MESSAGE_SYNC_ONLY);
            return false;
        }
        std::lock_guard lock(mu_);
        Writer out('P');
        out.u32(msg)
            .u64(static_cast<std::uint64_t>(wParam))
            .u64(static_cast<std::uint64_t>(lParam));
        if (dead_ || !sendFrame(fd_, out.data())) return gone();
        return true;
    }

    bool send(UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) override {
        if (result) *result = 0;
        // An endless send to another process is bounded, like an endless wait on it.
        const DWORD limit = talmo::fs::namedWaitLimit();
        const DWORD timeout = timeoutMs == INFINITE ? limit : std::min(timeoutMs, limit);
        std::lock_guard lock(mu_);
        if (dead_) return gone();
        const std::uint64_t id = ++nextId_;
        Writer out('S');
        out.u64(id).u32(msg).u64(static_cast<std::uint64_t>(wParam));
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (msg == WM_COPYDATA && cds) {
            out.u64(0).u32(timeout).u8(1).u64(static_cast<std::uint64_t>(cds->dwData));
            if (cds->cbData) {
                if (!cds->lpData) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return false;
                }
                out.bytes(cds->lpData, cds->cbData);
            }
        } else {
            out.u64(static_cast<std::uint64_t>(lParam)).u32(timeout).u8(0);
        }
        if (!sendFrame(fd_, out.data())) return gone();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            // Messages sent to this thread's windows meanwhile are handled, so that two
            // programs sending to each other do not wait for ever.
            MSG m;
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            bool timedOut = false;
            auto frame = readFrame(fd_, static_cast<int>(std::min<long long>(left, 20)), &timedOut);
            if (!frame) {
                if (timedOut) continue;
                return gone();
            }
            Reader in(*frame);
            if (in.type() != 's') return gone();
            const std::uint64_t gotId = in.u64();
            const bool ok = in.u8();
            const auto value = static_cast<LRESULT>(in.u64());
            const DWORD error = in.u32();
            if (!in.ok()) return gone();
            if (gotId != id) continue;  // the late answer of a send that timed out
            if (!ok) {
                SetLastError(error ? error : ERROR_INVALID_WINDOW_HANDLE);
                return false;
            }
            if (result) *result = value;
            return true;
        }
    }

    bool alive() override {
        if (dead_) return false;
        pollfd p{fd_, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) dead_ = true;
        return !dead_;
    }

    DWORD processId() override { return pid_; }

    // Asks the window for its process, class and title.
    bool info(std::u16string& className, std::u16string& title) {
        std::lock_guard lock(mu_);
        if (dead_ || !sendFrame(fd_, Writer('I').data())) return gone();
        bool timedOut = false;
        // Stale answers of sends that timed out are skipped.
        for (;;) {
            auto frame = readFrame(fd_, 5000, &timedOut);
            if (!frame) return gone();
            Reader in(*frame);
            const char type = in.type();
            if (type == 's') continue;
            if (type != 'i') return gone();
            pid_ = in.u32();
            className = in.text();
            title = in.text();
            return in.ok() || gone();
        }
    }

  private:
    bool gone() {
        dead_ = true;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }

    std::mutex mu_;
    int fd_;
    std::atomic<bool> dead_{false};
    std::uint64_t nextId_ = 0;
    DWORD pid_ = 0;
};

std::mutex g_connMu;
std::map<std::string, std::shared_ptr<RemoteWindowImpl>>& connections() {
    static auto* m = new std::map<std::string, std::shared_ptr<RemoteWindowImpl>>;
    return *m;
}

std::shared_ptr<RemoteWindowImpl> connectTo(const std::string& path) {
    {
        std::lock_guard lock(g_connMu);
        auto it = connections().find(path);
        if (it != connections().end()) {
            if (it->second->alive()) return it->second;
            connections().erase(it);
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr;
    socklen_t len;
    int dirFd;
    if (!socketAddress(path, addr, len, dirFd)) {
        close(fd);
        return nullptr;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    const int err = errno;
    if (dirFd >= 0) close(dirFd);
    if (rc != 0) {
        close(fd);
        // Nobody listens: a window of a program that ended without cleaning up.
        if (err == ECONNREFUSED) unlink(path.c_str());
        return nullptr;
    }
    if (peerUid(fd) != static_cast<long>(geteuid())) {
        close(fd);
        return nullptr;
    }
    auto conn = std::make_shared<RemoteWindowImpl>(fd);
    std::lock_guard lock(g_connMu);
    connections()[path] = conn;
    return conn;
}

HWND findRemote(const char16_t* className, const char16_t* title) {
    const std::string folder = socketFolder();
    if (folder.empty()) return nullptr;
    const std::string prefix = className ? "wnd-" + classTag(u16view(className)) + "." : "wnd-";
    struct Candidate {
        std::string path;
        long long mtime;
        std::string name;
    };
    std::vector<Candidate> found;
    const std::string ownPid = std::to_string(getpid());
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (!name.starts_with(prefix) || !name.ends_with(".sock")) continue;
            // wnd-<class>.<pid>.<serial>.sock: this process's own windows were looked at already.
            const auto dot = name.find('.');
            const auto dot2 = name.find('.', dot + 1);
            if (dot2 == std::string::npos || name.substr(dot + 1, dot2 - dot - 1) == ownPid)
                continue;
            struct stat st;
            std::string path = folder + "/" + name;
            if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            found.push_back({path, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, name});
        }
        closedir(d);
    }
    // The most recent window first, as the top of the Z order would be.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
    });
    for (const auto& c : found) {
        auto conn = connectTo(c.path);
        if (!conn) continue;
        std::u16string cls, ttl;
        if (!conn->info(cls, ttl)) continue;
        if (className && !equalNoCase(cls, u16view(className))) continue;
        if (title && !equalNoCase(ttl, u16view(title))) continue;
        return talmo::thread::attachRemoteWindow(toUtf16(c.path), conn);
    }
    return nullptr;
}

struct Hooks {
    Hooks() {
        Server::instance();
        talmo::thread::setRemoteWindowFinder(&findRemote);
    }
    ~Hooks() { talmo::thread::setRemoteWindowFinder(nullptr); }
};

}  // namespace

}  // namespace talmo::ipc::detail

namespace talmo::ipc {

namespace {
detail::Hooks g_hooks;
}

void start() {
    (void)detail::Server::instance();
}

bool isExportedClass(std::u16string_view className) {
    std::lock_guard lock(detail::g_classMu);
    return detail::exportedClasses().count(foldCase(className)) > 0;
}

namespace {
BOOL CALLBACK publishExisting(HWND hwnd, LPARAM lp) {
    const auto* wanted = reinterpret_cast<const std::u16string*>(lp);
    char16_t cls[256] = {};
    if (GetClassNameW(hwnd, cls, 256) > 0 && equalNoCase(cls, *wanted))
        detail::Server::instance().publish(hwnd, cls);
    return TRUE;
}
}  // namespace

void exportWindowClass(std::u16string_view className) {
    if (className.empty()) return;
    {
        std::lock_guard lock(detail::g_classMu);
        detail::exportedClasses().insert(foldCase(className));
    }
    const std::u16string name(className);
    EnumWindows(publishExisting, reinterpret_cast<LPARAM>(&name));
}

}  // namespace talmo::ipc
