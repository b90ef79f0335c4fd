// The drive table and the pieces it is built from (inside the file layer only).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win/drives.h"

namespace talmo::fs::detail {

struct MountEntry {
    unsigned major = 0, minor = 0;
    std::string root, mountPoint, fsType, source;
    bool readOnly = false;
    // The file system's own state (the super options), which its driver may set read-only after
    // the mount, whatever the mount was made with.
    bool superReadOnly = false;
};

// One line per mount of /proc/self/mountinfo.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// TALMO_DRIVES entries; each DriveInfo's `image` holds the path until probeTestDrive looks at it.
std::vector<DriveInfo> parseDriveList(std::string_view text);
void probeTestDrive(DriveInfo& d, const std::string& path);
// Removable and optical volumes of the machine (without letters).
std::vector<DriveInfo> scanSystemDrives(std::string_view mountInfo);

using DriveSlots = std::array<std::optional<DriveInfo>, 26>;

// Gives each volume a letter in `next` (which holds C: and the test drives): the letter it has in
// `current`, else the one remembered for its identity, else the first free letter from D: that is
// not remembered for another device, else any free one. `remembered` learns the new letters.
void placeVolumes(std::vector<DriveInfo> volumes, const DriveSlots& current, DriveSlots& next,
                  std::map<std::string, char16_t>& remembered);

// One device-change message to send.
struct Change {
    WPARAM event;  // DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE
    char16_t letter;
    WORD flags;  // DBTF_MEDIA
};
// Posts WM_DEVICECHANGE for the changes (DBT_DEVNODES_CHANGED first) to the subscribed windows,
// then calls the drive-change listeners.
void deliverChanges(const std::vector<Change>& changes);

// Letters remembered by device identity (registry HKCU\Software\Talmo\Platform\Drives).
class LetterMemory {
  public:
    std::map<std::string, char16_t> load();
    void store(const std::string& identity, char16_t letter);
};

class DriveTable {
  public:
    static DriveTable& instance();

    // Re-reads the sources when they changed (always when forced) and delivers the changes.
    void ensureFresh(bool force);
    bool lookup(char16_t letter, DriveInfo& out);
    std::vector<DriveInfo> snapshot();
    // The change count after bringing the table up to date.
    std::uint64_t generation();

  private:
    DriveTable();
    using Table = DriveSlots;
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        long long mtime = 0;
        off_t size = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // `mountsChanged`: what a look at the mount table (taken before the lock) saw.
    bool staleLocked(bool mountsChanged);
    // Whether the mount table changed since it was last read (a poll, no lock needed).
    bool mountsChanged() const;
    void rebuildLocked(std::vector<Change>& changes);
    // Queues `changes` and posts what is queued unless another thread is posting; with `wait`,
    // returns only once everything found so far has been posted.
    void deliverLocked(std::unique_lock<std::mutex>& lock, std::vector<Change> changes, bool wait);
    std::string readMountInfo();

    std::mutex mu_;
    std::atomic<std::uint64_t> generation_{0};
    Table table_{};
    std::array<std::string, 26> testPaths_{};
    // A test drive whose folder was a mount point: the volume seen there (its folder and device).
    // The drive has its medium only while that folder is still a mount point: once the volume
    // is gone (unmounted, even lazily) the bare folder beneath is the computer's own disk, never
    // the drive. Kept across rebuilds for as long as the letter names that folder.
    struct MountedFolder {
        std::string path;
        dev_t dev = 0;
    };
    std::array<MountedFolder, 26> mountedTestFolders_{};
    bool loaded_ = false;
    std::atomic<bool> systemDrives_{true};
    std::string envText_;
    FileStamp stamp_{};
    int mountFd_ = -1;
    LetterMemory memory_;
    // Changes found and not yet posted, oldest first; the counts are of batches.
    std::deque<std::vector<Change>> pending_;
    std::uint64_t found_ = 0, delivered_ = 0;
    std::thread::id deliverer_;
    std::condition_variable deliveredCv_;
};

}  // namespace talmo::fs::detail
