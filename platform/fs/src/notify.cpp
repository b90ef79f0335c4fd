// Change notifications over inotify, waitable like events.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "internal.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/utf.h"

namespace talmo::fs::detail {

namespace {

constexpr DWORD kAllFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                              FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

std::uint32_t inotifyMask(DWORD filter, bool subtree) {
    std::uint32_t m = IN_ONLYDIR | IN_EXCL_UNLINK;
    if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) m |= kNameEvents;
    if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) m |= IN_ATTRIB;
    if (filter & FILE_NOTIFY_CHANGE_SIZE) m |= IN_MODIFY;
    if (filter & FILE_NOTIFY_CHANGE_LAST_WRITE) m |= IN_MODIFY | IN_CLOSE_WRITE;
    if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) m |= IN_ACCESS;
    if (filter & FILE_NOTIFY_CHANGE_CREATION) m |= IN_CREATE;
    // New folders must be followed whatever the caller asked for.
    if (subtree) m |= IN_CREATE | IN_MOVED_TO;
    return m;
}

bool matches(DWORD filter, std::uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return true;  // changes were lost: say something changed
    const bool dir = mask & IN_ISDIR;
    if ((mask & kNameEvents) &&
        (filter & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
        return true;
    if ((mask & IN_CREATE) && (filter & FILE_NOTIFY_CHANGE_CREATION)) return true;
    if ((mask & IN_ATTRIB) &&
        (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)))
        return true;
    if ((mask & IN_MODIFY) && (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)))
        return true;
    if ((mask & IN_CLOSE_WRITE) && (filter & FILE_NOTIFY_CHANGE_LAST_WRITE)) return true;
    if ((mask & IN_ACCESS) && (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS)) return true;
    return false;
}

class ChangeNotification : public talmo::thread::Waitable {
  public:
    ChangeNotification(int fd, DWORD filter, bool subtree)
        : Waitable(Kind::Fd),
          fd_(fd),
          filter_(filter),
          subtree_(subtree),
          mask_(inotifyMask(filter, subtree)) {}
    ~ChangeNotification() override { close(fd_); }

    int waitFd() const override { return fd_; }

    // Wait lock held. Reads what inotify has, follows new folders, and tells whether anything
    // the filter names happened since the last FindNextChangeNotification.
    bool isReady(DWORD) override {
        drain();
        return pending_;
    }

    // Adds the folder (and, for a subtree, the folders below it). False when the folder itself
    // cannot be watched. A folder that is new may have been filled before its watch began: what
    // is in it already counts as created.
    bool watch(const std::string& folder, bool isNew = false) {
        int wd = inotify_add_watch(fd_, folder.c_str(), mask_);
        if (wd < 0) return false;
        folders_[wd] = folder;
        if (!subtree_) return true;
        DIR* d = opendir(folder.c_str());
        if (!d) return true;
        while (dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string sub = folder + "/" + std::string(n);
            struct stat st;
            const bool dir = lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (isNew && matches(filter_, IN_CREATE | (dir ? IN_ISDIR : 0))) pending_ = true;
            if (dir) watch(sub, isNew);
        }
        closedir(d);
        return true;
    }

    void rearm() { pending_ = false; }

  private:
    void drain() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_IGNORED) {
                    folders_.erase(ev->wd);
                    continue;
                }
                if (matches(filter_, ev->mask)) pending_ = true;
                if (subtree_ && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) &&
                    ev->len) {
                    auto it = folders_.find(ev->wd);
                    if (it != folders_.end()) watch(it->second + "/" + ev->name, true);
                }
            }
        }
    }

    int fd_;
    DWORD filter_;
    bool subtree_;
    std::uint32_t mask_;
    bool pending_ = false;
    std::map<int, std::string> folders_;
};

}  // namespace

}  // namespace talmo::fs::detail

using namespace talmo::fs::detail;

extern "C" HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree,
                                               DWORD dwNotifyFilter) {
    if (!lpPathName || dwNotifyFilter == 0 || (dwNotifyFilter & ~kAllFilters)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Resolved r;
    if (DWORD err = resolve(talmo::u16view(lpPathName), Need::Exists, r)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (stat(r.native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastError(talmo::fs::win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto n = talmo::thread::makeRef<ChangeNotification>(fd, dwNotifyFilter, bWatchSubtree != FALSE);
    if (!n->watch(r.native)) {
        SetLastError(talmo::fs::win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return talmo::thread::makeHandle(n);
}

extern "C" BOOL FindNextChangeNotification(HANDLE hChangeHandle) {
    auto n = talmo::thread::handleAs<ChangeNotification>(hChangeHandle);
    if (!n) return fail(ERROR_INVALID_HANDLE);
    auto lock = talmo::thread::lockWaits();
    n->rearm();
    return TRUE;
}

extern "C" BOOL FindCloseChangeNotification(HANDLE hChangeHandle) {
    if (!talmo::thread::handleAs<ChangeNotification>(hChangeHandle))
        return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hChangeHandle);
}
