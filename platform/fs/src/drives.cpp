// The drive table: letters, their folders, types and identities.
#include <fcntl.h>
#include <libudev.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "drive_table.h"
#include "internal.h"
#include "win/utf.h"
#include "win/volume_guard.h"
#include "win/volume_state.h"

namespace talmo::fs::detail {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

bool readFile(const std::string& path, std::string& out, std::size_t limit = 1 << 20) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < limit)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return n >= 0;
}

std::string firstLine(const std::string& path) {
    std::string s;
    if (!readFile(path, s, 4096)) return {};
    auto nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    return s;
}

// Mount points in the mount table escape blanks and a few more as \ooo.
std::string unescapeMount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out.push_back(static_cast<char>(v));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

UINT typeFromName(std::string_view name, bool& known) {
    known = true;
    std::string n = lower(std::string(name));
    if (n == "fixed") return DRIVE_FIXED;
    if (n == "removable") return DRIVE_REMOVABLE;
    if (n == "cdrom" || n == "cd-rom" || n == "optical" || n == "cd") return DRIVE_CDROM;
    if (n == "remote" || n == "network") return DRIVE_REMOTE;
    if (n == "ramdisk" || n == "ram") return DRIVE_RAMDISK;
    known = false;
    return DRIVE_REMOVABLE;
}

std::string fsTypeOf(const std::string& folder) {
    struct statfs sf;
    if (statfs(folder.c_str(), &sf) != 0) return {};
    switch (static_cast<unsigned long>(sf.f_type)) {
        case MSDOS_SUPER_MAGIC:
            return "vfat";
        case ISOFS_SUPER_MAGIC:
            return "iso9660";
        case EXT4_SUPER_MAGIC:
            return "ext4";
        case TMPFS_MAGIC:
            return "tmpfs";
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlay";
        case NFS_SUPER_MAGIC:
            return "nfs";
        case 0x2011BAB0u:
            return "exfat";
        case 0x15013346u:
            return "udf";
        case 0x5346544eu:
            return "ntfs";
        default:
            return "unknown";
    }
}

// The SCSI identity of a disk from sysfs: the raw INQUIRY data when readable, else the vendor and
// model attributes.
void readScsiIdentity(const std::string& diskDir, DriveInfo& d) {
    std::string inq;
    if (readFile(diskDir + "/device/inquiry", inq, 256) && inq.size() >= 36) {
        d.vendor = inq.substr(8, 8);
        d.product = inq.substr(16, 16);
        if (inq.size() >= 56) d.serial = inq.substr(36, 20);
        return;
    }
    d.vendor = firstLine(diskDir + "/device/vendor");
    d.product = firstLine(diskDir + "/device/model");
}

struct Udev {
    udev* u = udev_new();
    ~Udev() {
        if (u) udev_unref(u);
    }
};

std::string udevProp(udev_device* dev, const char* key) {
    if (!dev) return {};
    const char* v = udev_device_get_property_value(dev, key);
    return v ? v : "";
}

// Fills identity, label, SCSI identity and the removable verdict of a block device.
bool describeBlockDevice(udev* u, unsigned major, unsigned minor, DriveInfo& d, bool& removable) {
    char sys[64];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major, minor);
    char real[PATH_MAX];
    if (!realpath(sys, real)) return false;
    std::string dev = real;
    struct stat st;
    const bool partition = stat((dev + "/partition").c_str(), &st) == 0;
    std::string disk = partition ? dev.substr(0, dev.rfind('/')) : dev;
    const std::string kname = dev.substr(dev.rfind('/') + 1);
    d.device = "/dev/" + kname;
    removable = firstLine(disk + "/removable") == "1" || dev.find("/usb") != std::string::npos;
    readScsiIdentity(disk, d);

    udev_device* ud = u ? udev_device_new_from_devnum(u, 'b', makedev(major, minor)) : nullptr;
    const std::string uuid = udevProp(ud, "ID_FS_UUID");
    const std::string serial = udevProp(ud, "ID_SERIAL");
    const std::string part = udevProp(ud, "ID_PART_ENTRY_NUMBER");
    std::string label = udevProp(ud, "ID_FS_LABEL");
    if (udevProp(ud, "ID_BUS") == "usb") removable = true;
    if (ud) udev_device_unref(ud);
    if (!uuid.empty())
        d.identity = "uuid:" + uuid;
    else if (!serial.empty())
        d.identity = "serial:" + serial + (part.empty() ? "" : ":" + part);
    else
        d.identity = "dev:" + kname;
    d.label = toUtf16(label);
    return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // id parent major:minor root mountpoint options [optional...] - fstype source super
        std::vector<std::string_view> f;
        while (!line.empty()) {
            auto sp = line.find(' ');
            f.push_back(line.substr(0, sp));
            line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        }
        if (f.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (dash + 2 >= f.size()) continue;
        MountEntry m;
        m.id = static_cast<unsigned>(std::strtoul(std::string(f[0]).c_str(), nullptr, 10));
        auto colon = f[2].find(':');
        if (colon == std::string_view::npos) continue;
        m.major = static_cast<unsigned>(
            std::strtoul(std::string(f[2].substr(0, colon)).c_str(), nullptr, 10));
        m.minor = static_cast<unsigned>(
            std::strtoul(std::string(f[2].substr(colon + 1)).c_str(), nullptr, 10));
        m.root = unescapeMount(f[3]);
        m.mountPoint = unescapeMount(f[4]);
        m.readOnly = f[5].substr(0, 2) == "ro";
        m.fsType = std::string(f[dash + 1]);
        m.source = unescapeMount(f[dash + 2]);
        m.superReadOnly = dash + 3 < f.size() && f[dash + 3].substr(0, 2) == "ro";
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<DriveInfo> parseDriveList(std::string_view text) {
    std::vector<DriveInfo> out;
    while (!text.empty()) {
        auto end = text.find_first_of(";\n");
        std::string entry = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (entry.empty() || entry[0] == '#') continue;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string letter = trim(std::string_view(entry).substr(0, eq));
        if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
        if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) continue;
        DriveInfo d;
        d.letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(letter[0])));
        d.test = true;
        d.type = DRIVE_REMOVABLE;
        std::vector<std::string> fields;
        std::string_view rest = std::string_view(entry).substr(eq + 1);
        while (true) {
            auto colon = rest.find(':');
            fields.push_back(trim(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
        if (fields.empty() || fields[0].empty()) continue;
        std::string path = absoluteNative(fields[0]);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            const std::string& f = fields[i];
            auto kv = f.find('=');
            if (kv == std::string::npos) {
                bool known;
                UINT t = typeFromName(f, known);
                if (known) d.type = t;
                continue;
            }
            std::string key = lower(f.substr(0, kv)), value = f.substr(kv + 1);
            if (key == "label")
                d.label = toUtf16(value);
            else if (key == "vendor")
                d.vendor = value;
            else if (key == "product")
                d.product = value;
            else if (key == "serial")
                d.serial = value;
            else if (key == "fs")
                d.fsType = value;
            else if (key == "free")
                d.freeLimit = std::strtoull(value.c_str(), nullptr, 10);
            else if (key == "dev")
                d.device = value;
        }
        d.identity = "test:" + std::string(1, static_cast<char>(d.letter)) + ":" + path;
        // The folder (or a disc image) is remembered in `image` until the medium is checked.
        d.image = path;
        out.push_back(std::move(d));
    }
    return out;
}

// Looks at the disk for a test drive: a folder is a mounted medium, a file a disc image (cdrom)
// or a volume image (removable) that the format layer may format.
void probeTestDrive(DriveInfo& d, const std::string& path) {
    struct stat st;
    d.root.clear();
    d.image.clear();
    d.media = false;
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        d.root = path;
        d.media = true;
        if (d.fsType.empty()) d.fsType = fsTypeOf(path);
    } else if (S_ISREG(st.st_mode) && d.type == DRIVE_CDROM) {
        d.image = path;
        d.media = true;
        if (d.label.empty()) d.label = u"Audio CD";
    } else if (S_ISREG(st.st_mode) && d.type == DRIVE_REMOVABLE) {
        d.image = path;
        d.media = true;
    }
}

// Whether `path` is a folder with a file system of its own mounted on it (its device differs
// from its parent's), and that device.
bool mountPointDevice(const std::string& path, dev_t& dev) {
    struct stat own, parent;
    if (stat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
    if (stat((path + "/..").c_str(), &parent) != 0) return false;
    dev = own.st_dev;
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
}

std::vector<DriveInfo> scanSystemDrives(std::string_view mountInfo) {
    std::vector<DriveInfo> out;
    Udev u;
    std::vector<std::pair<unsigned, unsigned>> seen;
    for (const auto& m : parseMountInfo(mountInfo)) {
        if (m.major == 0 || m.root != "/") continue;
        if (std::find(seen.begin(), seen.end(), std::pair{m.major, m.minor}) != seen.end())
            continue;
        DriveInfo d;
        bool removable = false;
        if (!describeBlockDevice(u.u, m.major, m.minor, d, removable)) continue;
        const bool optical = m.major == 11;
        if (m.mountPoint.starts_with("/media/") || m.mountPoint.starts_with("/run/media/"))
            removable = true;
        if (!removable && !optical) continue;  // internal volumes lie under C:
        seen.emplace_back(m.major, m.minor);
        d.type = optical ? DRIVE_CDROM : DRIVE_REMOVABLE;
        d.root = m.mountPoint;
        d.fsType = m.fsType;
        d.media = true;
        if (optical) d.identity = "cdrom:" + d.device.substr(5);
        out.push_back(std::move(d));
    }
    // Optical drives have letters without a disc, or with an audio disc that is not mounted.
    for (int n = 0; n < 16; ++n) {
        std::string name = "sr" + std::to_string(n);
        std::string devFile = firstLine("/sys/class/block/" + name + "/dev");
        if (devFile.empty()) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(devFile.c_str(), "%u:%u", &major, &minor) != 2) continue;
        if (std::find(seen.begin(), seen.end(), std::pair{major, minor}) != seen.end()) continue;
        DriveInfo d;
        bool removable;
        if (!describeBlockDevice(u.u, major, minor, d, removable)) continue;
        d.type = DRIVE_CDROM;
        d.identity = "cdrom:" + name;
        udev_device* ud =
            u.u ? udev_device_new_from_devnum(u.u, 'b', makedev(major, minor)) : nullptr;
        d.media = udevProp(ud, "ID_CDROM_MEDIA") == "1";
        if (d.media && udevProp(ud, "ID_CDROM_MEDIA_TRACK_COUNT_AUDIO") != "")
            d.label = u"Audio CD";
        if (ud) udev_device_unref(ud);
        out.push_back(std::move(d));
    }
    return out;
}

void placeVolumes(std::vector<DriveInfo> volumes, const DriveSlots& current, DriveSlots& next,
                  std::map<std::string, char16_t>& remembered) {
    for (auto& d : volumes) {
        int slot = -1;
        // The letter it has now, else the one it had before, else a new one.
        for (int i = 0; i < 26 && slot < 0; ++i)
            if (current[i] && !current[i]->test && current[i]->identity == d.identity && !next[i])
                slot = i;
        if (slot < 0) {
            auto it = remembered.find(d.identity);
            if (it != remembered.end() && !next[it->second - u'A']) slot = it->second - u'A';
        }
        auto rememberedForOther = [&](int i) {
            for (const auto& [id, l] : remembered)
                if (l - u'A' == i && id != d.identity) return true;
            return false;
        };
        // A and B stay free, as on Windows.
        for (int i = 3; i < 26 && slot < 0; ++i)
            if (!next[i] && !rememberedForOther(i)) slot = i;
        for (int i = 3; i < 26 && slot < 0; ++i)
            if (!next[i]) slot = i;
        if (slot < 0) continue;  // out of letters
        d.letter = static_cast<char16_t>(u'A' + slot);
        remembered[d.identity] = d.letter;
        next[slot] = std::move(d);
    }
}

// ---- the table ----------------------------------------------------------------------------------

DriveTable& DriveTable::instance() {
    static DriveTable* t = new DriveTable;  // never destroyed: used until the very end
    return *t;
}

DriveTable::DriveTable() {
    mountFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

std::string DriveTable::readMountInfo() {
    std::string text;
    if (mountFd_ < 0) return text;
    lseek(mountFd_, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(mountFd_, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

void DriveTable::pollMounts() {
    if (mountFd_ < 0 || !(systemDrives_ || watchTestMounts_)) return;
    std::lock_guard lock(pollMu_);
    pollfd p{mountFd_, POLLPRI, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) ++mountChanges_;
}

bool DriveTable::staleLocked() {
    if (!loaded_) return true;
    const char* env = std::getenv("TALMO_DRIVES");
    std::string text = env ? env : "";
    if (text != envText_) return true;
    if (!text.empty() && text[0] == '@') {
        struct stat st;
        FileStamp s{};
        if (stat(text.c_str() + 1, &st) == 0)
            s = {st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                 st.st_size};
        if (!(s == stamp_)) return true;
    }
    const std::uint64_t mountChanges = mountChanges_.load();
    const bool mountsChanged = mountChanges != mountChangesSeen_;
    if (systemDrives_ && mountsChanged) return true;
    // A test drive's medium comes and goes with its folder or image.
    for (const auto& d : table_) {
        if (!d || !d->test) continue;
        const std::string& path = testPaths_[d->letter - u'A'];
        // A volume mounted on the folder: the medium is that volume, and another one there is
        // a new medium. Only a change of the mount table can change that, so with the table
        // watched the folder costs a path nothing.
        const MountedFolder& mounted = mountedTestFolders_[d->letter - u'A'];
        const bool heldVolume = !mounted.path.empty() && mounted.path == path;
        if (heldVolume && mountFd_ >= 0 && !mountsChanged) continue;
        ++testFolderLooks_;
        struct stat st;
        bool present = stat(path.c_str(), &st) == 0 &&
                       (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && d->type == DRIVE_CDROM));
        if (present && heldVolume) {
            dev_t dev = 0;
            if (!mountPointDevice(path, dev))
                present = false;
            else if (dev != mounted.dev)
                return true;
        }
        if (present != d->media) return true;
    }
    mountChangesSeen_ = mountChanges;
    return false;
}

void DriveTable::rebuildLocked(std::vector<Change>& changes) {
    // What the mount table held up to now is read below.
    mountChangesSeen_ = mountChanges_.load();
    Table next{};
    std::array<std::string, 26> nextTestPaths{};

    DriveInfo c;
    c.letter = u'C';
    c.type = DRIVE_FIXED;
    c.root = "/";
    c.identity = "root";
    c.media = true;
    c.fsType = fsTypeOf("/");
    next[2] = c;

    const char* env = std::getenv("TALMO_DRIVES");
    envText_ = env ? env : "";
    const char* sys = std::getenv("TALMO_SYSTEM_DRIVES");
    systemDrives_ = !(sys && std::string_view(sys) == "0");
    std::string listText = envText_;
    stamp_ = {};
    if (!envText_.empty() && envText_[0] == '@') {
        struct stat st;
        if (stat(envText_.c_str() + 1, &st) == 0)
            stamp_ = {st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      st.st_size};
        if (!readFile(envText_.substr(1), listText)) listText.clear();
    }
    std::array<bool, 26> otherVolume{};
    std::array<bool, 26> named{};
    for (auto& d : parseDriveList(listText)) {
        const std::string path = d.image;
        ++testFolderLooks_;
        probeTestDrive(d, path);
        const int i = d.letter - u'A';
        named[i] = true;
        MountedFolder& mounted = mountedTestFolders_[i];
        if (mounted.path != path) mounted = MountedFolder{};
        dev_t dev = 0;
        if (!d.root.empty() && mountPointDevice(path, dev)) {
            otherVolume[i] = !mounted.path.empty() && mounted.dev != dev;
            mounted = MountedFolder{path, dev};
        } else if (!d.root.empty() && !mounted.path.empty()) {
            // The volume left its folder: what is there now is the computer's disk.
            d.root.clear();
            d.media = false;
        }
        nextTestPaths[i] = path;
        next[i] = std::move(d);
    }
    bool heldVolumes = false;
    for (int i = 0; i < 26; ++i) {
        if (!named[i]) mountedTestFolders_[i] = MountedFolder{};
        heldVolumes = heldVolumes || !mountedTestFolders_[i].path.empty();
    }
    watchTestMounts_ = heldVolumes;

    if (systemDrives_) {
        auto remembered = memory_.load();
        const auto before = remembered;
        placeVolumes(scanSystemDrives(readMountInfo()), table_, next, remembered);
        for (const auto& [identity, letter] : remembered) {
            auto it = before.find(identity);
            if (it == before.end() || it->second != letter) memory_.store(identity, letter);
        }
    }

    // What changed, letter by letter.
    for (int i = 0; i < 26; ++i) {
        const auto& was = table_[i];
        const auto& now = next[i];
        const char16_t letter = static_cast<char16_t>(u'A' + i);
        if (!loaded_) break;  // the first look is not news
        if (!was && now) {
            changes.push_back({DBT_DEVICEARRIVAL, letter, 0});
        } else if (was && !now) {
            changes.push_back({DBT_DEVICEREMOVECOMPLETE, letter, 0});
        } else if (was && now) {
            if (was->identity != now->identity) {
                changes.push_back({DBT_DEVICEREMOVECOMPLETE, letter, 0});
                changes.push_back({DBT_DEVICEARRIVAL, letter, 0});
            } else if (was->media != now->media) {
                changes.push_back(
                    {now->media ? WPARAM(DBT_DEVICEARRIVAL) : WPARAM(DBT_DEVICEREMOVECOMPLETE),
                     letter, DBTF_MEDIA});
            } else if (was->root != now->root || was->image != now->image || otherVolume[i]) {
                changes.push_back({DBT_DEVICEREMOVECOMPLETE, letter, DBTF_MEDIA});
                changes.push_back({DBT_DEVICEARRIVAL, letter, DBTF_MEDIA});
            }
        }
    }
    if (!changes.empty()) ++generation_;
    table_ = std::move(next);
    testPaths_ = std::move(nextTestPaths);
    loaded_ = true;
}

void DriveTable::ensureFresh(bool force) {
    std::vector<Change> changes;
    if (!force) pollMounts();  // the system call stays out of the lock
    std::unique_lock lock(mu_);
    if (!force && !staleLocked()) return;
    rebuildLocked(changes);
    deliverLocked(lock, std::move(changes), force);
}

void DriveTable::deliverLocked(std::unique_lock<std::mutex>& lock, std::vector<Change> changes,
                               bool wait) {
    if (!changes.empty()) {
        pending_.push_back(std::move(changes));
        ++found_;
    }
    const std::uint64_t target = found_;
    const auto self = std::this_thread::get_id();
    if (deliverer_ == std::thread::id()) {
        // One thread at a time posts, batch after batch in the order they were found, so that a
        // removal never overtakes the arrival found just before it on another thread.
        deliverer_ = self;
        while (!pending_.empty()) {
            const std::vector<Change> batch = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            deliverChanges(batch);
            lock.lock();
            ++delivered_;
            deliveredCv_.notify_all();
        }
        deliverer_ = std::thread::id();
    } else if (wait && deliverer_ != self) {
        // A refresh promises the messages of every change found so far are out when it returns,
        // also those another thread (the watcher) found and is still posting.
        deliveredCv_.wait(lock, [&] { return delivered_ >= target; });
    }
}

std::uint64_t DriveTable::generation() {
    ensureFresh(false);
    return generation_.load();
}

bool DriveTable::lookup(char16_t letter, DriveInfo& out) {
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    if (letter < u'A' || letter > u'Z') return false;
    // One turn of the lock for the freshness check and the copy: every path resolution comes
    // here, from every thread.
    std::vector<Change> changes;
    pollMounts();
    bool found = false;
    std::unique_lock lock(mu_);
    const bool stale = staleLocked();
    if (stale) rebuildLocked(changes);
    if (const auto& d = table_[letter - u'A']) {
        out = *d;
        found = true;
    }
    if (stale) deliverLocked(lock, std::move(changes), false);
    return found;
}

std::vector<DriveInfo> DriveTable::snapshot() {
    ensureFresh(false);
    std::lock_guard lock(mu_);
    std::vector<DriveInfo> out;
    for (const auto& d : table_)
        if (d) out.push_back(*d);
    return out;
}

bool lookupDrive(char16_t letter, DriveInfo& out) {
    return DriveTable::instance().lookup(letter, out);
}

std::uint64_t mountChangeStamp() {
    return DriveTable::instance().changeStamp();
}

std::vector<std::string> letteredRoots() {
    std::vector<std::string> out;
    for (const auto& d : DriveTable::instance().snapshot())
        if (d.letter != u'C' && !d.root.empty() && d.root != "/") out.push_back(d.root);
    return out;
}

namespace {
std::atomic<std::uint64_t> g_mountTableReads{0};
}  // namespace

std::string readMountTableCounted() {
    ++g_mountTableReads;
    std::string text;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    const int e = errno;
    close(fd);
    errno = e;
    return text;
}

std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& mounts, dev_t dev,
                                       const std::string& abs) {
    std::optional<MountEntry> best;
    for (const auto& m : mounts) {
        if (m.major != major(dev) || m.minor != minor(dev)) continue;
        const bool holds =
            abs == m.mountPoint || m.mountPoint == "/" || abs.starts_with(m.mountPoint + "/");
        if (holds && (!best || m.mountPoint.size() > best->mountPoint.size())) best = m;
    }
    return best;
}

}  // namespace talmo::fs::detail

// ---- public -------------------------------------------------------------------------------------

namespace talmo::fs {

using detail::DriveTable;

std::vector<DriveInfo> drives() {
    return DriveTable::instance().snapshot();
}

std::uint64_t driveTableGeneration() {
    return DriveTable::instance().generation();
}

std::optional<DriveInfo> driveInfo(char16_t letter) {
    DriveInfo d;
    if (!DriveTable::instance().lookup(letter, d)) return std::nullopt;
    return d;
}

void refreshDrives() {
    DriveTable::instance().ensureFresh(true);
}

BOOL volumeSetReadOnlyByDriver(std::u16string_view windowsPath, bool& setReadOnly) {
    detail::Resolved r;
    if (DWORD err = detail::resolve(windowsPath, detail::Need::Exists, r)) {
        SetLastError(err);
        return FALSE;
    }
    struct stat st;
    if (stat(r.native.c_str(), &st) != 0) return detail::failErrno(errno);
    // A volume that takes writes shows it in its flags (the mount's and its file system's): the
    // mount table is read only to tell a read-only mount from the driver's turn.
    struct statvfs vst;
    setReadOnly = false;
    if (statvfs(r.native.c_str(), &vst) == 0 && !(vst.f_flag & ST_RDONLY)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const std::string text = detail::readMountTableCounted();
    if (text.empty()) return detail::failErrno(errno);
    const auto best = detail::mountHolding(detail::parseMountInfo(text), st.st_dev,
                                           detail::absoluteNative(r.native));
    setReadOnly = best && !best->readOnly && best->superReadOnly;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::uint64_t volumeStateMountTableReads() {
    return detail::g_mountTableReads.load();
}

char16_t letterOfRoot(std::string_view nativeFolder) {
    const std::string abs = detail::absoluteNative(nativeFolder);
    for (const auto& d : drives())
        if (!d.root.empty() && d.root == abs) return d.letter;
    return 0;
}

}  // namespace talmo::fs

namespace {

// "X:\", "X:", "x:/"; null means C:. Answers the letter or 0.
char16_t rootLetter(LPCWSTR root, bool strict) {
    if (!root) return u'C';
    std::u16string_view r = talmo::u16view(root);
    if (r.size() < 2 || r[1] != u':') return 0;
    char16_t l = r[0];
    if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
    if (l < u'A' || l > u'Z') return 0;
    if (r.size() == 2) return l;
    if (r.size() == 3 && (r[2] == u'\\' || r[2] == u'/')) return l;
    return strict ? 0 : l;
}

std::u16string fileSystemName(const std::string& fsType, UINT type) {
    if (fsType == "vfat") return u"FAT32";
    if (fsType == "msdos") return u"FAT";
    if (fsType == "exfat") return u"exFAT";
    if (fsType == "ntfs" || fsType == "ntfs3" || fsType == "fuseblk") return u"NTFS";
    if (fsType == "iso9660" || (fsType.empty() && type == DRIVE_CDROM)) return u"CDFS";
    if (fsType == "udf") return u"UDF";
    std::u16string out;
    for (char c : fsType)
        out.push_back(static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return out.empty() ? u"UNKNOWN" : out;
}

bool copyOut(std::u16string_view text, LPWSTR buf, DWORD size) {
    if (!buf) return true;
    if (text.size() + 1 > size) return false;
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = 0;
    return true;
}

}  // namespace

extern "C" UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
    const char16_t l = rootLetter(lpRootPathName, true);
    if (!l) return DRIVE_NO_ROOT_DIR;
    auto d = talmo::fs::driveInfo(l);
    return d ? d->type : DRIVE_NO_ROOT_DIR;
}

extern "C" DWORD GetLogicalDrives() {
    DWORD mask = 0;
    for (const auto& d : talmo::fs::drives())
        mask |= 1u << (d.letter - u'A');
    SetLastError(ERROR_SUCCESS);
    return mask;
}

extern "C" DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::u16string all;
    for (const auto& d : talmo::fs::drives()) {
        all += d.letter;
        all += u":\\";
        all += u'\0';
    }
    const DWORD needed = static_cast<DWORD>(all.size() + 1);
    if (!lpBuffer || nBufferLength < needed) return needed;
    std::copy(all.begin(), all.end(), lpBuffer);
    lpBuffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

extern "C" BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                      DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                      LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                      LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
    using namespace talmo::fs::detail;
    const char16_t l = rootLetter(lpRootPathName, true);
    if (!l) return fail(ERROR_INVALID_NAME);
    auto d = talmo::fs::driveInfo(l);
    if (!d) return fail(ERROR_PATH_NOT_FOUND);
    if (!d->media) return fail(ERROR_NOT_READY);

    // FAT volumes carry a serial number; others get a stable one from their identity.
    DWORD serial = 2166136261u;
    for (char c : d->identity)
        serial = (serial ^ static_cast<unsigned char>(c)) * 16777619u;
    DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    std::u16string fsName = fileSystemName(d->fsType, d->type);
    if (!d->root.empty()) {
        int fd = open(d->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            __u32 id;
            if (d->fsType == "vfat" && ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, &id) == 0) serial = id;
            struct statvfs sv;
            if (fstatvfs(fd, &sv) == 0) {
                if (sv.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
                // vfat counts clusters in f_blocks: FAT32 from 65525 clusters on.
                if (d->fsType == "vfat" && sv.f_blocks < 65525) fsName = u"FAT";
            }
            close(fd);
        }
    } else if (d->type == DRIVE_CDROM) {
        flags |= FILE_READ_ONLY_VOLUME;
    }
    if (!copyOut(d->label, lpVolumeNameBuffer, nVolumeNameSize)) return fail(ERROR_BAD_LENGTH);
    if (!copyOut(fileSystemName(d->fsType, d->type), lpFileSystemNameBuffer, nFileSystemNameSize))
        return fail(ERROR_BAD_LENGTH);
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = serial;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
    if (lpFileSystemFlags) *lpFileSystemFlags = flags;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

BOOL volumeSpace(LPCWSTR dir, struct statvfs& sv) {
    using namespace talmo::fs::detail;
    Resolved r;
    std::u16string path = dir ? std::u16string(talmo::u16view(dir)) : u"C:\\";
    if (DWORD err = resolve(path, Need::Exists, r)) return fail(err);
    if (statvfs(r.native.c_str(), &sv) != 0) return failErrno(errno);
    return TRUE;
}

}  // namespace

extern "C" BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                    PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                    PULARGE_INTEGER lpTotalNumberOfBytes,
                                    PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    struct statvfs sv;
    if (!volumeSpace(lpDirectoryName, sv)) return FALSE;
    const ULONGLONG unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // A test drive may report less free space than its folder has (free=).
    ULONGLONG limit = UINT64_MAX;
    talmo::fs::DriveInfo d;
    if (lpDirectoryName && lpDirectoryName[0] && lpDirectoryName[1] == u':' &&
        talmo::fs::detail::lookupDrive(lpDirectoryName[0], d) && d.test)
        limit = d.freeLimit;
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = std::min<ULONGLONG>(sv.f_bavail * unit, limit);
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = sv.f_blocks * unit;
    // The blocks a volume keeps for the superuser are not free to the user: both figures are
    // what the user can write, as df's Available.
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = std::min<ULONGLONG>(sv.f_bavail * unit, limit);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                  LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                  LPDWORD lpTotalNumberOfClusters) {
    struct statvfs sv;
    if (!volumeSpace(lpRootPathName, sv)) return FALSE;
    const ULONGLONG unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    const DWORD sector = 512;
    const DWORD perCluster = static_cast<DWORD>(std::max<ULONGLONG>(1, unit / sector));
    auto clamp = [](ULONGLONG v) {
        return static_cast<DWORD>(std::min<ULONGLONG>(v, 0xFFFFFFFFu));
    };
    if (lpSectorsPerCluster) *lpSectorsPerCluster = perCluster;
    if (lpBytesPerSector) *lpBytesPerSector = sector;
    if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = clamp(sv.f_bavail);
    if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = clamp(sv.f_blocks);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
