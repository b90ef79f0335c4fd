// The drive table and the pieces it is built from (inside the file layer only).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
    unsigned id = 0;  // the mount's own number: another mount of the same volume has another
    unsigned major = 0, minor = 0;
    std::string root, mountPoint, fsType, source;
    bool readOnly = false;
    // The file system's own state (the super options), which its driver may set read-only after
    // the mount, whatever the mount was made with.
    bool superReadOnly = false;
};

// One line per mount of /proc/self/mountinfo.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// /proc/self/mountinfo read whole, counted (volumeStateMountTableReads); empty when unreadable.
std::string readMountTableCounted();
// What the volume guard reads of the system, replaceable by the tests (a driver's read-only turn
// cannot be brought about on a test's folder): the mount table's text, whether a folder's
// volume shows read-only in its flags (statvfs), and the kernel's unique id of the mount holding
// a folder (none where the kernel gives none). Empty functions restore the system's. A new source
// counts as a change of the mount table.
struct VolumeStateSource {
    std::function<std::string()> mountTable;
    std::function<bool(const std::string&)> showsReadOnly;
    std::function<std::optional<std::uint64_t>(const std::string&)> uniqueMountId;
};
void setVolumeStateSourceForTests(VolumeStateSource source);
// Of the mounts of the device `dev`, the one whose mount point holds the absolute path `abs`
// (the longest such).
std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& mounts, dev_t dev,
                                       const std::string& abs);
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
    // See detail::mountChangeStamp: the changes taken in and the mount table's seen, as they
    // stand (nothing is looked at).
    std::uint64_t changeStamp() const { return generation_.load() + mountChanges_.load(); }
    // The same once the mount table's change signal was taken in (one poll, nothing read): what
    // a look that may come before any path resolution compares.
    std::uint64_t polledChangeStamp() {
        pollMounts();
        return changeStamp();
    }
    // How many times the freshness check has looked at a test drive's folder on the disk (its
    // presence or whether a volume is still mounted there), for the tests of what a path costs.
    std::uint64_t testFolderLooks() const { return testFolderLooks_.load(); }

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

    bool staleLocked();
    // Counts a change of the mount table since the last poll in mountChanges_, when anything
    // depends on the table (the machine's volumes, or a test drive's folder that held a volume).
    // Kept out of the table's lock.
    void pollMounts();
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
    // Whether a test drive's folder held a volume at the last rebuild: the mount table is then
    // watched, and such a folder is looked at again only once the table changed (a folder with
    // a volume on it can be neither removed nor renamed, so only an unmount or a mount over it
    // changes what is there).
    std::atomic<bool> watchTestMounts_{false};
    // A poll of the mount table answers a change once: the answer is counted here under
    // pollMu_, so that a look-up that polls after another one took the answer still sees it.
    std::mutex pollMu_;
    std::atomic<std::uint64_t> mountChanges_{0};
    // The count of changes the table has taken in (a rebuild, or the test folders looked at).
    std::uint64_t mountChangesSeen_ = 0;
    std::atomic<std::uint64_t> testFolderLooks_{0};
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
