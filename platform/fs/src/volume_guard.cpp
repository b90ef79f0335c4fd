// The guard over a player's volume (see win/volume_guard.h).
#include "win/volume_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "drive_table.h"
#include "internal.h"
#include "win/utf.h"

// Linux 6.8's statx answer: the mount's id, never given to another mount while the system runs.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace talmo::fs {

namespace {

// One guarded drive and its present connection.
struct Guard {
    char16_t letter = 0;
    VolumeReader reader;
    // Held across the connection's read: another thread's write waits for it. Recursive: the
    // drive table's look-up may tell its listeners of a change on the same thread.
    std::recursive_mutex reading;

    // The connection, under g_mutex: the mount the drive's folder was on when last looked at.
    // The mount table's own ids, device and root come back the same when the same volume is
    // mounted again at the same folder: only the kernel's unique id tells that mount from the
    // last, and where it gives none, the table's change since the last look is a new connection.
    bool looked = false;
    std::uint64_t stamp = 0;  // the change stamp then (changeStamp)
    std::string native;       // the drive's folder
    unsigned mountId = 0;
    std::optional<std::uint64_t> uniqueId;
    dev_t dev = 0;
    ino_t ino = 0;
    // Mounted to take writes when the connection began: a remount to write is a new connection,
    // read before its first write.
    bool tookWrites = false;
    VolumeState state = VolumeState::NotRead;
    // What the connection's read found, where it freed another file's space.
    bool spaceFreed = false;
    std::vector<std::u16string> writtenSince;
};

std::mutex g_mutex;
std::vector<std::shared_ptr<Guard>> g_guards;
std::atomic<bool> g_anyGuard{false};
// The guard whose read runs on this thread: its own opens are not guarded.
thread_local int t_reading = 0;
// The guard this thread last let write: a failed write asks it whether the driver turned.
thread_local std::weak_ptr<Guard> t_lastWritten;

detail::VolumeStateSource g_source;  // under g_mutex; empty: the system's
// Sources the tests put in place: each one a change of the mount table.
std::atomic<std::uint64_t> g_sourceChanges{0};

// The drive table's change stamp (the drive changes it took in and the mount table's changes
// seen), with `poll` the mount table's change signal taken in first.
std::uint64_t changeStamp(bool poll) {
    auto& table = detail::DriveTable::instance();
    return (poll ? table.polledChangeStamp() : table.changeStamp()) + g_sourceChanges.load();
}

// The kernel's unique id of the mount holding `native`, where it gives one.
std::optional<std::uint64_t> uniqueMountId(const std::string& native) {
    std::function<std::optional<std::uint64_t>(const std::string&)> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_source.uniqueMountId;
    }
    if (source) return source(native);
    struct statx st {};
    if (statx(AT_FDCWD, native.c_str(), 0, STATX_MNT_ID_UNIQUE, &st) != 0 ||
        !(st.stx_mask & STATX_MNT_ID_UNIQUE))
        return std::nullopt;
    return st.stx_mnt_id;
}

std::string mountTable() {
    std::function<std::string()> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_source.mountTable;
    }
    return source ? source() : detail::readMountTableCounted();
}

char16_t letterOf(std::u16string_view root) {
    if (root.size() < 2 || root[1] != u':') return 0;
    char16_t l = root[0];
    if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
    return l >= u'A' && l <= u'Z' ? l : 0;
}

std::shared_ptr<Guard> findLocked(char16_t letter) {
    for (const auto& g : g_guards)
        if (g->letter == letter) return g;
    return nullptr;
}

std::shared_ptr<Guard> find(std::u16string_view root) {
    const char16_t letter = letterOf(root);
    std::lock_guard lock(g_mutex);
    return letter ? findLocked(letter) : nullptr;
}

void tell(const Guard& g, const char16_t* what) {
    std::u16string text = u"The player's volume at ";
    text.push_back(g.letter);
    text += u": ";
    text += what;
    OutputDebugStringW(text.c_str());
}

// Brings the guard's connection up to date with the drive table and, when that or the mount
// table changed, the mount: a drive whose folder is on another mount (or another folder) than
// before, or on the same mount remounted to take writes, begins a new connection, not read yet.
// Without the kernel's unique mount id, a change of the mount table is a new connection: an
// unmount and a mount again of the same volume at the same folder leave the table as it was.
// Nothing is read while neither table changed (one poll of the mount table's change signal).
// The look-ups run outside g_mutex (the drive table may tell its listeners of a change).
void followConnection(Guard& g) {
    auto& table = detail::DriveTable::instance();
    bool looked = false;
    std::uint64_t last = 0;
    {
        std::lock_guard lock(g_mutex);
        looked = g.looked;
        last = g.stamp;
    }
    if (looked && changeStamp(true) == last) return;
    DriveInfo drive;
    struct stat st {};
    std::optional<detail::MountEntry> mount;
    bool there = table.lookup(g.letter, drive) && drive.media && !drive.root.empty() &&
                 stat(drive.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Taken after the look-up above, which takes in any change of the mount table until then.
    const std::uint64_t stamp = changeStamp(false);
    std::optional<std::uint64_t> uniqueId;
    if (there) {
        uniqueId = uniqueMountId(drive.root);
        mount = detail::mountHolding(detail::parseMountInfo(mountTable()), st.st_dev,
                                     detail::absoluteNative(drive.root));
        there = mount.has_value();
    }
    std::lock_guard lock(g_mutex);
    const std::uint64_t lastStamp = g.stamp;
    g.stamp = stamp;
    if (!there) {
        if (g.looked && g.state != VolumeState::Gone)
            tell(g, u"is gone: a new connection reads it again");
        g.looked = true;
        g.state = VolumeState::Gone;
        return;
    }
    const bool same = g.looked && g.state != VolumeState::Gone && g.native == drive.root &&
                      g.mountId == mount->id && g.dev == st.st_dev && g.ino == st.st_ino &&
                      g.tookWrites == !mount->readOnly &&
                      // Another thread's look may have taken in this change already.
                      (uniqueId || g.uniqueId ? g.uniqueId == uniqueId : lastStamp == stamp);
    const bool wasOn = g.looked && g.state != VolumeState::Gone;
    g.native = drive.root;
    if (same) return;
    if (wasOn && g.state != VolumeState::NotRead)
        tell(g, u"may have been mounted again or remounted since it was read: it is read again");
    const bool markedBefore = !g.looked && g.state == VolumeState::MustBeChecked;
    g.spaceFreed = false;
    g.writtenSince.clear();
    g.looked = true;
    g.mountId = mount->id;
    g.uniqueId = uniqueId;
    g.dev = st.st_dev;
    g.ino = st.st_ino;
    g.tookWrites = !mount->readOnly;
    g.state = markedBefore ? VolumeState::MustBeChecked : VolumeState::NotRead;
    // Its driver set it read-only on this mount already: it met a broken chain.
    if (!mount->readOnly && mount->superReadOnly) {
        tell(g, u"was set read-only by its driver since it was mounted: it must be checked");
        g.state = VolumeState::MustBeChecked;
    }
}

// Whether the volume's flags say it takes no writes now (the mount's or its file system's).
bool showsReadOnly(const std::string& native) {
    std::function<bool(const std::string&)> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_source.showsReadOnly;
    }
    if (source) return source(native);
    struct statvfs st;
    return statvfs(native.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

// Whether the volume's driver set the connection's mount read-only since it was mounted to take
// writes: the mount still takes writes, its file system no more. Asks the kernel the volume's
// flags and reads the mount table only when they say read-only.
bool driverSetReadOnly(const std::shared_ptr<Guard>& g) {
    std::string native;
    unsigned mountId = 0;
    {
        std::lock_guard lock(g_mutex);
        if (g->state == VolumeState::Gone || !g->tookWrites) return false;
        native = g->native;
        mountId = g->mountId;
    }
    if (!showsReadOnly(native)) return false;
    struct stat st;
    if (stat(native.c_str(), &st) != 0) return false;
    const auto mount = detail::mountHolding(detail::parseMountInfo(mountTable()), st.st_dev,
                                            detail::absoluteNative(native));
    return mount && mount->id == mountId && !mount->readOnly && mount->superReadOnly;
}

// The connection's state, its read run first where it was not run. A volume that takes no
// writes is not read: nothing of this connection can make it worse, and its writes fail as such.
VolumeState stateOf(const std::shared_ptr<Guard>& g) {
    std::lock_guard reading(g->reading);
    followConnection(*g);
    VolumeReader reader;
    {
        std::lock_guard lock(g_mutex);
        if (g->state != VolumeState::NotRead) return g->state;
        if (!g->tookWrites || !g->reader) {
            g->state = VolumeState::Sound;
            return g->state;
        }
        reader = g->reader;
    }
    ++t_reading;
    VolumeRead found = VolumeRead::Damaged;
    try {
        found = reader();
    } catch (...) {
        found = VolumeRead::Damaged;
    }
    --t_reading;
    VolumeRead::Kind read = found.kind;
    // A read that failed is damage when the driver answered it by setting the volume read-only
    // (it met a broken chain); otherwise it failed this time only, and the next ask reads again.
    if (read == VolumeRead::Failed && driverSetReadOnly(g)) read = VolumeRead::Damaged;
    std::lock_guard lock(g_mutex);
    // Marked while it read (a read of its own that failed): that stands.
    if (g->state != VolumeState::NotRead) return g->state;
    g->state = read == VolumeRead::Sound    ? VolumeState::Sound
               : read == VolumeRead::Failed ? VolumeState::ReadFailed
                                            : VolumeState::MustBeChecked;
    g->spaceFreed = read == VolumeRead::Damaged && found.spaceFreed;
    g->writtenSince = g->spaceFreed ? std::move(found.writtenSince) : std::vector<std::u16string>{};
    if (read == VolumeRead::Failed)
        tell(*g, u"could not be read (an input/output error): no write until it is read again");
    else if (read != VolumeRead::Sound)
        tell(*g, u"was found damaged by its read: it must be checked");
    return g->state;
}

bool turnedReadOnly(const std::shared_ptr<Guard>& g) {
    followConnection(*g);
    {
        std::lock_guard lock(g_mutex);
        if (g->state == VolumeState::MustBeChecked) return true;
    }
    const bool turned = driverSetReadOnly(g);
    std::lock_guard lock(g_mutex);
    if (!turned) return g->state == VolumeState::MustBeChecked;
    if (g->state != VolumeState::MustBeChecked)
        tell(*g, u"was set read-only by its driver during the connection: it must be checked");
    g->state = VolumeState::MustBeChecked;
    return true;
}

bool holds(const std::string& folder, const std::string& path) {
    return !folder.empty() && (path == folder || folder == "/" ||
                               (path.size() > folder.size() && path.starts_with(folder) &&
                                path[folder.size()] == '/'));
}

}  // namespace

BOOL guardVolume(std::u16string_view root, VolumeReader reader, bool replace) {
    const char16_t letter = letterOf(root);
    if (!letter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    if (auto g = findLocked(letter)) {
        if (replace || !g->reader) g->reader = std::move(reader);
        return TRUE;
    }
    auto g = std::make_shared<Guard>();
    g->letter = letter;
    g->reader = std::move(reader);
    g_guards.push_back(std::move(g));
    g_anyGuard = true;
    return TRUE;
}

void unguardVolume(std::u16string_view root) {
    const char16_t letter = letterOf(root);
    std::lock_guard lock(g_mutex);
    std::erase_if(g_guards, [&](const auto& g) { return g->letter == letter; });
    g_anyGuard = !g_guards.empty();
}

VolumeState guardedVolumeState(std::u16string_view root) {
    const auto g = find(root);
    if (!g) return VolumeState::NotRead;
    // Asked by the reader itself: what it found is not known yet.
    if (t_reading) return VolumeState::NotRead;
    return stateOf(g);
}

void markVolumeDamaged(std::u16string_view root) {
    if (!letterOf(root)) return;
    if (!find(root)) guardVolume(root, nullptr);
    const auto g = find(root);
    // The mark belongs to the connection as it stands now.
    if (g->looked) followConnection(*g);
    std::lock_guard lock(g_mutex);
    g->state = VolumeState::MustBeChecked;
}

void forgetVolumeState(std::u16string_view root) {
    const auto g = find(root);
    if (!g) return;
    std::lock_guard lock(g_mutex);
    g->looked = false;
    g->state = VolumeState::NotRead;
    g->spaceFreed = false;
    g->writtenSince.clear();
}

bool volumeSpaceFreed(std::u16string_view root, std::vector<std::u16string>& writtenSince) {
    writtenSince.clear();
    const auto g = find(root);
    if (!g || t_reading) return false;
    // The connection as it stands now: a new one has not found it (yet).
    followConnection(*g);
    std::lock_guard lock(g_mutex);
    if (g->state != VolumeState::MustBeChecked || !g->spaceFreed) return false;
    writtenSince = g->writtenSince;
    return true;
}

bool volumeTurnedReadOnly(std::u16string_view root) {
    const auto g = find(root);
    return g && !t_reading && turnedReadOnly(g);
}

namespace detail {

void setVolumeStateSourceForTests(VolumeStateSource source) {
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
    ++g_sourceChanges;
}

DWORD guardWrite(const std::string& native) {
    if (!g_anyGuard.load(std::memory_order_relaxed) || t_reading) return ERROR_SUCCESS;
    const std::string path = native.starts_with('/') ? native : absoluteNative(native);
    std::vector<std::shared_ptr<Guard>> guards;
    {
        std::lock_guard lock(g_mutex);
        guards = g_guards;
    }
    std::shared_ptr<Guard> guard;
    for (const auto& g : guards) {
        // The drive's folder as the drive table has it now.
        followConnection(*g);
        std::lock_guard lock(g_mutex);
        if (holds(g->native, path)) guard = g;
    }
    if (!guard) return ERROR_SUCCESS;
    switch (stateOf(guard)) {
        case VolumeState::MustBeChecked:
            return ERROR_DISK_CORRUPT;
        case VolumeState::ReadFailed:
            return ERROR_READ_FAULT;
        default:
            break;
    }
    t_lastWritten = guard;
    return ERROR_SUCCESS;
}

void guardFailedWrite() {
    if (t_reading) return;
    if (const auto g = t_lastWritten.lock()) turnedReadOnly(g);
}

}  // namespace detail

}  // namespace talmo::fs
