// Whole-tree removal without following links, and the containment test for writes below a folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "win/file.h"
#include "win/mounts.h"
#include "win/volume_state.h"

namespace talmo::fs {

namespace {

using detail::Need;
using detail::Resolved;

// Empties the folder open at `dirFd` (closed here), on the volume `dev` only: a volume mounted
// inside is left as it is (EXDEV). Returns 0 or the first errno met; keeps going after a failure
// so that as much as possible is removed. On FAT (`top` then names the folder being removed)
// each entry is held until the removals are forced (see settleRemoval).
int emptyFolder(int dirFd, dev_t dev, const std::string* top) {
    DIR* d = fdopendir(dirFd);
    if (!d) {
        int err = errno;
        close(dirFd);
        return err;
    }
    int first = 0;
    bool madeWritable = false;
    while (dirent* de = readdir(d)) {
        const std::string_view name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!first) first = errno;
            continue;
        }
        if (st.st_dev != dev) {
            if (!first) first = EXDEV;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                openat(dirFd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (!first) first = errno;
                continue;
            }
            // A folder without write permission cannot lose its entries: make it writable.
            if (!(st.st_mode & S_IWUSR)) fchmod(sub, (st.st_mode & 07777) | S_IWUSR);
            if (int err = emptyFolder(sub, dev, top)) {
                if (!first) first = err;
                continue;
            }
            flags = AT_REMOVEDIR;
        }
        const int held = top ? openat(dirFd, de->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (unlinkat(dirFd, de->d_name, flags) == 0) {
            if (top) detail::settleRemoval(held, *top, true);
            continue;
        }
        {
            int err = errno;
            if (held >= 0) close(held);
            if (err == EACCES && !madeWritable) {
                struct stat self;
                madeWritable = true;
                if (fstat(dirFd, &self) == 0 &&
                    fchmod(dirFd, (self.st_mode & 07777) | S_IWUSR) == 0 &&
                    unlinkat(dirFd, de->d_name, flags) == 0)
                    continue;
                err = errno;
            }
            if (!first) first = err;
        }
    }
    closedir(d);
    return first;
}

// The real path of `native` when it exists, else of its nearest existing ancestor with the
// missing names appended.
std::string realOrNearest(std::string native) {
    std::string rest;
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(native.c_str(), buf)) {
            std::string real = buf;
            if (!rest.empty()) real += (real == "/" ? "" : "/") + rest;
            return real;
        }
        struct stat st;
        if (lstat(native.c_str(), &st) == 0) return {};  // a dangling link: its target is unknown
        const std::size_t slash = native.find_last_of('/');
        if (slash == std::string::npos || native == "/") return {};
        const std::string name = native.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        native = slash == 0 ? "/" : native.substr(0, slash);
    }
}

}  // namespace

BOOL flushVolume(std::u16string_view windowsPath) {
    Resolved r;
    if (DWORD err = detail::resolve(windowsPath, Need::Exists, r)) return detail::fail(err);
    if (const int e = detail::flushVolumeNative(r.native)) return detail::failErrno(e);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL writeVolumeOut(std::u16string_view windowsPath) {
    Resolved r;
    if (DWORD err = detail::resolve(windowsPath, Need::Exists, r)) return detail::fail(err);
    if (const int e = detail::writeVolumeNative(r.native)) return detail::failErrno(e);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int detail::identityAt(int dirFd, const char* path, int flags, FileIdentity& out) {
    struct statx st;
    if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return errno;
    auto nanos = [](const statx_timestamp& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    out.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    out.inode = st.stx_ino;
    out.size = st.stx_size;
    out.changedNanos = nanos(st.stx_ctime);
    out.bornNanos = (st.stx_mask & STATX_BTIME) ? nanos(st.stx_btime) : 0;
    return 0;
}

BOOL fileIdentity(std::u16string_view windowsPath, FileIdentity& out) {
    // The name in its real case (nearly always): the identity's own statx finds it, one call.
    bool found = false;
    const std::function<bool(const std::string&)> probe = [&](const std::string& exact) {
        found = detail::identityAt(AT_FDCWD, exact.c_str(), 0, out) == 0;
        return found;
    };
    detail::ParsedPath parsed;
    if (DWORD err = detail::parseWindowsPath(windowsPath, parsed, false)) return detail::fail(err);
    Resolved r;
    if (DWORD err = detail::resolveParsed(parsed, Need::Exists, r, &probe))
        return detail::fail(err);
    if (found) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (int err = detail::identityAt(AT_FDCWD, r.native.c_str(), 0, out))
        return detail::failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL onOneMount(std::u16string_view a, std::u16string_view b, bool& same) {
    struct statx st[2];
    const std::u16string_view paths[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        Resolved r;
        if (DWORD err = detail::resolve(paths[i], Need::Exists, r)) return detail::fail(err);
        if (statx(AT_FDCWD, r.native.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &st[i]) != 0)
            return detail::failErrno(errno);
    }
    same = st[0].stx_dev_major == st[1].stx_dev_major && st[0].stx_dev_minor == st[1].stx_dev_minor;
    // A kernel that tells no mount ids (before 5.8) is left to the device alone.
    if (same && (st[0].stx_mask & STATX_MNT_ID) && (st[1].stx_mask & STATX_MNT_ID))
        same = st[0].stx_mnt_id == st[1].stx_mnt_id;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL removeTree(std::u16string_view windowsPath) {
    Resolved r;
    DWORD err = detail::resolve(windowsPath, Need::Exists, r);
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (err || (err = detail::guardWrite(r.native))) return detail::fail(err);
    struct stat st;
    if (lstat(r.native.c_str(), &st) != 0) return detail::failErrno(errno);
    if (r.native == r.drive.root || r.native == "/") return detail::fail(ERROR_ACCESS_DENIED);
    if (S_ISDIR(st.st_mode)) {
        // On FAT every entry stays held until the whole tree's removal is on the disk: one
        // flush of the volume (or of the caller's batch) for the tree.
        const bool fat = detail::isFatVolume(r.native);
        std::optional<DeletionBatch> batch;
        if (fat && !detail::removalsBatched()) batch.emplace();
        const int fd = open(r.native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return detail::failErrno(errno);
        if (!(st.st_mode & S_IWUSR)) fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
        int e = emptyFolder(fd, st.st_dev, fat ? &r.native : nullptr);
        if (!e) e = detail::removeSettled(r.native, true, false);
        if (batch && !batch->Flush() && !e) return FALSE;
        if (e) return detail::failErrno(e);
    } else if (S_ISLNK(st.st_mode)) {
        // The folder's name is itself a link: the link goes, its target stays.
        if (unlink(r.native.c_str()) != 0) return detail::failErrno(errno);
    } else {
        return detail::fail(ERROR_DIRECTORY);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool staysInside(std::u16string_view path, std::u16string_view folder) {
    Resolved p, f;
    if (detail::resolve(path, Need::None, p) || detail::resolve(folder, Need::None, f))
        return false;
    const std::string realFolder = realOrNearest(f.native);
    const std::string realPath = realOrNearest(p.native);
    if (realFolder.empty() || realPath.empty()) return false;
    if (realPath == realFolder) return true;
    const std::string prefix = realFolder == "/" ? realFolder : realFolder + "/";
    return realPath.compare(0, prefix.size(), prefix) == 0;
}

namespace {

// One entry of a folder as a listing shows it: name, kind, size and last change.
struct ListedEntry {
    std::string name;
    mode_t kind = 0;
    off_t size = 0;
    std::int64_t changedNanos = 0;
    bool operator==(const ListedEntry&) const = default;
    bool operator<(const ListedEntry& o) const { return name < o.name; }
};

// The entries of the folder open at `dirFd` (kept open), sorted by name; false when it cannot be
// read whole.
bool listedEntries(int dirFd, std::vector<ListedEntry>& out) {
    const int again = dup(dirFd);
    if (again < 0) return false;
    DIR* d = fdopendir(again);
    if (!d) {
        close(again);
        return false;
    }
    errno = 0;
    bool ok = true;
    while (dirent* de = readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        out.push_back(
            {name, st.st_mode & S_IFMT, st.st_size,
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ok = ok && errno == 0;
    closedir(d);
    std::sort(out.begin(), out.end());
    return ok;
}

// Whether the folders open at `a` and `b` may be one: see mayBeNamesOfOneFolder.
bool mayBeOneFolder(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return true;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    struct statfs fs;
    if (fstatfs(a, &fs) != 0) return true;
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    const bool fat = type == 0x4d44;  // msdos, vfat
    // A volume that keeps its files' numbers gives a folder one number, whatever names it.
    if (detail::keepsFileNumbers(fs)) return false;
    // Two entries of one folder's clusters list the same entries.
    std::vector<ListedEntry> ea, eb;
    if (!listedEntries(a, ea) || !listedEntries(b, eb)) return true;
    if (ea != eb) return false;
    if (!fat) return true;
    // The kernel's FAT driver gives a file one number for as long as it is loaded, found by the
    // place of its entry on the disk: a file held open under one folder has the same number under
    // the other only when both read the same entry, in the same clusters.
    for (const ListedEntry& e : ea) {
        if (e.kind != S_IFREG) continue;
        const int held = openat(a, e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) continue;
        struct stat inA, inB;
        const bool known =
            fstat(held, &inA) == 0 && fstatat(b, e.name.c_str(), &inB, AT_SYMLINK_NOFOLLOW) == 0;
        close(held);
        if (known) return inA.st_dev == inB.st_dev && inA.st_ino == inB.st_ino;
    }
    // Nothing in them to tell them apart by.
    return true;
}

}  // namespace

bool mayBeNamesOfOneFolder(std::u16string_view a, std::u16string_view b) {
    Resolved ra, rb;
    if (detail::resolve(a, Need::Exists, ra) || detail::resolve(b, Need::Exists, rb)) return false;
    const int fa = open(ra.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fa < 0) return errno != ENOENT && errno != ENOTDIR;
    const int fb = open(rb.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    const bool one = fb >= 0 ? mayBeOneFolder(fa, fb) : err != ENOENT && err != ENOTDIR;
    close(fa);
    if (fb >= 0) close(fb);
    return one;
}

}  // namespace talmo::fs
