// The volume watcher: udev block events, mount-table changes and the TALMO_DRIVES file wake it;
// it refreshes the drive table, which posts WM_DEVICECHANGE to the subscribed windows.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "drive_table.h"
#include "internal.h"
#include "win/window.h"

namespace talmo::fs::detail {

namespace {

// Posted records must outlive any queue: one per letter, with and without the media flag.
struct VolumeRecords {
    DEV_BROADCAST_VOLUME r[26][2];
    VolumeRecords() {
        for (int i = 0; i < 26; ++i)
            for (int m = 0; m < 2; ++m)
                r[i][m] = {sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << i,
                           static_cast<WORD>(m ? DBTF_MEDIA : 0)};
    }
};

DEV_BROADCAST_VOLUME* volumeRecord(char16_t letter, bool media) {
    static VolumeRecords records;
    return &records.r[letter - u'A'][media ? 1 : 0];
}

class VolumeWatcher {
  public:
    static VolumeWatcher& instance() {
        static VolumeWatcher w;
        return w;
    }
    void start() {
        std::lock_guard lock(mu_);
        if (thread_.joinable()) return;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~VolumeWatcher() {
        std::lock_guard lock(mu_);
        if (!thread_.joinable()) return;
        stop_ = true;
        std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
        close(wake_);
    }

  private:
    void run() {
        udev* u = udev_new();
        udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
        if (mon) {
            udev_monitor_filter_add_match_subsystem_devtype(mon, "block", nullptr);
            if (udev_monitor_enable_receiving(mon) < 0) {
                udev_monitor_unref(mon);
                mon = nullptr;
            }
        }
        const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        const int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        int fileWatch = -1;
        std::string watchedFolder;

        while (!stop_) {
            // Follow the folder of the TALMO_DRIVES file, so that rewriting it counts at once.
            const char* env = std::getenv("TALMO_DRIVES");
            std::string folder;
            if (env && env[0] == '@') {
                std::string f = absoluteNative(env + 1);
                folder = f.substr(0, std::max<std::size_t>(1, f.rfind('/')));
            }
            if (ino >= 0 && folder != watchedFolder) {
                if (fileWatch >= 0) inotify_rm_watch(ino, fileWatch);
                fileWatch = folder.empty()
                                ? -1
                                : inotify_add_watch(ino, folder.c_str(),
                                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE |
                                                        IN_DELETE | IN_MOVED_FROM);
                watchedFolder = folder;
            }

            pollfd fds[4] = {{wake_, POLLIN, 0},
                             {mon ? udev_monitor_get_fd(mon) : -1, POLLIN, 0},
                             {mounts, POLLPRI, 0},
                             {ino, POLLIN, 0}};
            // Test drives and disc images come and go without events: look twice a second.
            int n = poll(fds, 4, 500);
            if (stop_) break;
            bool force = false;
            if (n > 0) {
                if (fds[1].revents & POLLIN) {
                    while (udev_device* d = udev_monitor_receive_device(mon)) {
                        udev_device_unref(d);
                        force = true;
                    }
                }
                if (fds[2].revents & (POLLPRI | POLLERR)) {
                    char buf[4096];
                    lseek(mounts, 0, SEEK_SET);
                    while (read(mounts, buf, sizeof buf) > 0) {
                    }
                }
                if (fds[3].revents & POLLIN) {
                    char buf[4096];
                    while (read(ino, buf, sizeof buf) > 0) {
                    }
                }
                if (fds[0].revents & POLLIN) {
                    std::uint64_t v;
                    (void)!read(wake_, &v, sizeof v);
                }
            }
            DriveTable::instance().ensureFresh(force);
        }
        if (ino >= 0) close(ino);
        if (mounts >= 0) close(mounts);
        if (mon) udev_monitor_unref(mon);
        if (u) udev_unref(u);
    }

    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_ = -1;
};

// The first top-level window starts the watcher: that is what receives WM_DEVICECHANGE.
class StartWithFirstWindow : public talmo::thread::WindowObserver {
  public:
    StartWithFirstWindow() { talmo::thread::addWindowObserver(this); }
    void windowCreated(HWND, std::u16string_view, std::u16string_view, bool messageOnly) override {
        if (messageOnly || started_.exchange(true)) return;
        // Read the table first, so that what exists now does not count as an arrival.
        (void)DriveTable::instance().snapshot();
        VolumeWatcher::instance().start();
    }
    void windowDestroyed(HWND) override {}

  private:
    std::atomic<bool> started_{false};
};

StartWithFirstWindow g_starter;

}  // namespace

namespace {

// The listeners. Calls run under the lock, so that removal waits for a call under way.
struct Listeners {
    std::recursive_mutex mutex;
    int next = 1;
    std::map<int, std::function<void()>> entries;
};

// Never destroyed: a layer may remove its listener from its own state's destructor at exit.
Listeners& listeners() {
    static Listeners* l = new Listeners;
    return *l;
}

}  // namespace

void deliverChanges(const std::vector<Change>& changes) {
    PostMessageW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    for (const auto& c : changes)
        PostMessageW(HWND_BROADCAST, WM_DEVICECHANGE, c.event,
                     reinterpret_cast<LPARAM>(volumeRecord(c.letter, c.flags & DBTF_MEDIA)));
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    for (auto& [token, listener] : l.entries)
        listener();
}

}  // namespace talmo::fs::detail

namespace talmo::fs {

int addDriveChangeListener(std::function<void()> listener) {
    auto& l = detail::listeners();
    std::lock_guard lock(l.mutex);
    const int token = l.next++;
    l.entries.emplace(token, std::move(listener));
    return token;
}

void removeDriveChangeListener(int token) {
    auto& l = detail::listeners();
    std::lock_guard lock(l.mutex);
    l.entries.erase(token);
}

}  // namespace talmo::fs
