// Attributes, copies, moves, deletions, folders, temporary names and C runtime streams.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win/file.h"
#include "win/path.h"
#include "win/rename_order.h"
#include "win/utf.h"

namespace talmo::fs {

DWORD win32FromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_BUSY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENODEV:
        case ENXIO:
        case ENOMEDIUM:
            return ERROR_NOT_READY;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case ECHILD:             // the keeper of the holds found gone (see keepOverKill)
            return 1067;         // ERROR_PROCESS_ABORTED
        case detail::kNoKeeper:  // no keeper of the holds could be started
            return 89;           // ERROR_NO_PROC_SLOTS
        case EAGAIN:
            return ERROR_LOCK_VIOLATION;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EIO:
        default:
            return ERROR_GEN_FAILURE;
    }
}

FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL + nanoseconds / 100);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t unixNanosFromFileTime(const FILETIME& ft) {
    const std::uint64_t ticks = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - 11644473600LL * 10000000LL) * 100;
}

namespace {

// Makes `folder` (0700) and checks that it is this user's with no access for others: a folder
// someone else made (or a link planted in its place) is never trusted. Empty when unsafe.
std::string privateFolder(const std::string& folder, uid_t uid) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(win32FromErrno(errno));
        return {};
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return folder;
}

}  // namespace

std::string runtimeFolder() {
    const uid_t uid = geteuid();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
        // Tests point it into the build tree; make it as the session would have it.
        struct stat st;
        if (stat(base.c_str(), &st) != 0) {
            std::string partial;
            for (std::size_t pos = 1; pos != std::string::npos;) {
                pos = base.find('/', pos + 1);
                partial = base.substr(0, pos);
                mkdir(partial.c_str(), 0700);
            }
        }
        base += "/talmo";
    } else {
        base = "/tmp/talmo-" + std::to_string(uid);
    }
    return privateFolder(base, uid);
}

bool isVirtualFileSystem(std::u16string_view windowsPath) {
    const auto native = toNative(windowsPath);
    if (!native) return false;
    struct statfs sf;
    if (statfs(native->c_str(), &sf) != 0) return false;
    static constexpr unsigned long kVirtual[] = {
        PROC_SUPER_MAGIC,
        SYSFS_MAGIC,
        DEVPTS_SUPER_MAGIC,
        CGROUP_SUPER_MAGIC,
        CGROUP2_SUPER_MAGIC,
        DEBUGFS_MAGIC,
        TRACEFS_MAGIC,
        SECURITYFS_MAGIC,
        PSTOREFS_MAGIC,
        BPF_FS_MAGIC,
        AUTOFS_SUPER_MAGIC,
        BINFMTFS_MAGIC,
        HUGETLBFS_MAGIC,
        0x19800202 /* mqueue */,
        0x65735543 /* fusectl */,
        0x62656570 /* configfs */,
    };
    const auto type = static_cast<unsigned long>(sf.f_type);
    return std::find(std::begin(kVirtual), std::end(kVirtual), type) != std::end(kVirtual);
}

namespace {

// $<variable>/talmo, or $HOME/<fallback>/talmo where it is unset: made 0700 and checked.
std::string userFolder(const char* variable, const char* fallback) {
    const uid_t uid = geteuid();
    const char* xdg = std::getenv(variable);
    const char* home = std::getenv("HOME");
    std::string base;
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && home[0] == '/')
        base = std::string(home) + "/" + fallback;
    else {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = base.find('/', pos + 1);
        mkdir(base.substr(0, pos).c_str(), 0700);
    }
    base += "/talmo";
    return privateFolder(base, uid);
}

}  // namespace

std::string cacheFolder() {
    return userFolder("XDG_CACHE_HOME", ".cache");
}

std::string dataFolder() {
    return userFolder("XDG_DATA_HOME", ".local/share");
}

std::string stateFolder() {
    return userFolder("XDG_STATE_HOME", ".local/state");
}

BOOL appendStateFile(std::string_view name, const void* bytes, std::size_t size) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    const std::string folder = stateFolder();
    if (folder.empty()) return FALSE;
    const std::string path = folder + "/" + std::string(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(win32FromErrno(errno));
        return FALSE;
    }
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            close(fd);
            SetLastError(win32FromErrno(err));
            return FALSE;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    close(fd);
    return TRUE;
}

std::u16string createPrivateFolder(std::u16string_view parent, std::string_view prefix) {
    if (prefix.find('/') != std::string_view::npos || prefix == "." || prefix == "..") {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    const std::optional<std::string> native = toNative(parent);
    if (!native) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::string pattern = *native;
    while (pattern.size() > 1 && pattern.back() == '/')
        pattern.pop_back();
    if (const DWORD err = detail::guardWrite(pattern)) {
        SetLastError(err);
        return {};
    }
    pattern += "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp makes the folder 0700 under a name nothing stood at.
    if (!mkdtemp(pattern.data())) {
        SetLastError(win32FromErrno(errno));
        return {};
    }
    std::optional<std::u16string> windows = toWindows(pattern);
    if (!windows) {
        rmdir(pattern.c_str());
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    return *windows;
}

std::u16string writeCacheFile(std::string_view prefix, std::string_view extension,
                              const void* bytes, std::size_t size, unsigned keep) {
    auto plain = [](std::string_view s) {
        return s.find('/') == std::string_view::npos && s != "." && s != "..";
    };
    if (!plain(prefix) || !plain(extension) || extension.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    const std::string folder = cacheFolder();
    if (folder.empty()) return {};
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex randomMutex;
    int fd = -1;
    std::string path;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint64_t n;
        {
            std::lock_guard lock(randomMutex);
            n = random();
        }
        char unique[32];
        std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(n));
        path = folder + "/" + std::string(prefix) + unique + "." + std::string(extension);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        SetLastError(win32FromErrno(errno));
        return {};
    }
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(path.c_str());
            SetLastError(win32FromErrno(err ? err : EIO));
            return {};
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    close(fd);
    // Older files of the prefix go, the newest `keep` stay.
    std::vector<std::pair<std::int64_t, std::string>> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string full = folder + "/" + name;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            files.emplace_back(
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                full);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end(), std::greater<>());
    for (std::size_t i = std::max<std::size_t>(keep, 1); i < files.size(); ++i)
        if (files[i].second != path) unlink(files[i].second.c_str());
    auto windows = toWindows(path);
    return windows ? *windows : std::u16string();
}

namespace detail {

bool isFatVolume(const std::string& nativePath) {
    struct statfs sf;
    return statfs(nativePath.c_str(), &sf) == 0 &&
           static_cast<unsigned long>(sf.f_type) == MSDOS_SUPER_MAGIC;
}

int fatAttributes(const std::string& nativePath) {
    int fd = open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    __u32 attrs = 0;
    const int rc = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs);
    close(fd);
    return rc == 0 ? static_cast<int>(attrs) : -1;
}

bool setFatAttributesFd(int fd, std::uint32_t attrs) {
    __u32 a = attrs;
    if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a) == 0) return true;
    if (errno != EPERM) return false;
    // Only a privileged user may change the system bit: keep the one the entry has.
    __u32 cur = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &cur) != 0) return false;
    a = (attrs & ~static_cast<std::uint32_t>(ATTR_SYS)) | (cur & ATTR_SYS);
    return ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a) == 0;
}

bool setFatAttributes(const std::string& nativePath, std::uint32_t attrs) {
    int fd = open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setFatAttributesFd(fd, attrs);
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

namespace {

DWORD attributesFrom(const struct stat& st, std::string_view name, int fat) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    if (fat >= 0) {
        if (fat & ATTR_RO) a |= FILE_ATTRIBUTE_READONLY;
        if (fat & ATTR_HIDDEN) a |= FILE_ATTRIBUTE_HIDDEN;
        if (fat & ATTR_SYS) a |= FILE_ATTRIBUTE_SYSTEM;
        if (fat & ATTR_ARCH) a |= FILE_ATTRIBUTE_ARCHIVE;
    } else if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
        a |= FILE_ATTRIBUTE_HIDDEN;
    }
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

DWORD attributesOf(const std::string& nativePath, const struct stat& st, std::string_view name,
                   bool onFat) {
    return attributesFrom(st, name, onFat ? fatAttributes(nativePath) : -1);
}

int forceNative(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

namespace {

// Whether syncfs on this kind of volume ends with a flush of the disk's cache itself (their own
// sync issues it), or has no disk to flush.
bool syncfsFlushesDisk(int fd) {
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it, served by the same driver
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:  // its sync is the upper volume's
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

int flushVolumeNative(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = syncfs(fd) == 0 ? 0 : errno;
    // What syncfs wrote is then on the disk, not only in its cache.
    if (!err && !syncfsFlushesDisk(fd)) err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int writeVolumeNative(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = syncfs(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

}  // namespace detail
}  // namespace talmo::fs

using namespace talmo::fs::detail;
using talmo::fs::win32FromErrno;

namespace {

// Resolves an existing entry and stats it (following links).
DWORD statExisting(LPCWSTR path, Resolved& r, struct stat& st) {
    if (!path) return ERROR_INVALID_PARAMETER;
    if (DWORD err = resolve(talmo::u16view(path), Need::Exists, r)) return err;
    if (stat(r.native.c_str(), &st) != 0) return win32FromErrno(errno);
    return 0;
}

void fillAttributeData(const std::string& native, const struct stat& st,
                       WIN32_FILE_ATTRIBUTE_DATA& out) {
    const bool fat = isFatVolume(native);
    auto slash = native.rfind('/');
    out.dwFileAttributes =
        attributesOf(native, st, std::string_view(native).substr(slash + 1), fat);
    out.ftCreationTime = talmo::fs::fileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    out.ftLastAccessTime = talmo::fs::fileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    out.ftLastWriteTime = talmo::fs::fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size);
}

bool readOnlyMode(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

std::string parentFolder(const std::string& native) {
    auto slash = native.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : native.substr(0, slash);
}

namespace {

// Whether a moved entry of this kind has anything of its own to force: a plain file (its place and
// size) or a folder (its entries). A link, a FIFO or a device moved as itself has only its name,
// which its folder's flush writes.
bool forceable(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// The replaced file, held until the moved one is forced (see renameOver), or -1.
int holdReplaced(const std::string& to, bool always) {
    if (!always && !isFatVolume(parentFolder(to))) return -1;
    return open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

void release(int held) {
    if (held < 0) return;
    const int saved = errno;
    letGoKept(held);
    close(held);
    errno = saved;
}

// See renameOver. A moved file that cannot be forced answers -1 (errno set) though the rename
// is made: the name may still lead to the replaced file's clusters on the disk.
int renameHolding(const std::string& from, const std::string& to) {
    const int held = holdReplaced(to, false);
    if (const int err = keepOverKill({held}, {parentFolder(to), from})) {  // see runRenames
        release(held);
        errno = err;
        return -1;
    }
    int rc = rename(from.c_str(), to.c_str());
    if (rc == 0 && held >= 0) {
        if (const int err = forceNative(to, O_RDONLY | O_NOFOLLOW)) {
            errno = err;
            rc = -1;
        }
    }
    release(held);
    return rc;
}

}  // namespace

// A new hidden file beside `target`, created exclusively. Answers its descriptor (or -1).
int createSibling(const std::string& target, std::string& path) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    const std::string folder = parentFolder(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".~talmo-%08x.tmp", static_cast<unsigned>(rng()));
        path = folder + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Copies the file (src opened, size known) into a new file beside dstNative, then renames it
// over dstNative. Nothing is removed before the copy is complete and on the disk.
DWORD copyReplacing(const std::string& srcNative, const struct stat& srcSt,
                    const std::string& dstNative, LPPROGRESS_ROUTINE progress, LPVOID data,
                    LPBOOL cancel, bool failIfExists) {
    int in = open(srcNative.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return win32FromErrno(errno);
    std::string tmp;
    int out = createSibling(dstNative, tmp);
    if (out < 0) {
        const DWORD err = win32FromErrno(errno);
        close(in);
        return err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err;
    }
    DWORD err = 0;
    LARGE_INTEGER total{}, done{};
    total.QuadPart = srcSt.st_size;
    bool quiet = !progress;
    auto report = [&](DWORD reason) -> bool {
        if (cancel && *static_cast<volatile BOOL*>(cancel)) return false;
        if (quiet) return true;
        DWORD r = progress(total, done, total, done, 1, reason, nullptr, nullptr, data);
        if (r == PROGRESS_QUIET) quiet = true;
        return r == PROGRESS_CONTINUE || r == PROGRESS_QUIET;
    };
    if (!report(CALLBACK_STREAM_SWITCH)) err = ERROR_REQUEST_ABORTED;

    constexpr std::size_t kChunk = 1 << 20;
    bool useRange = true;
    std::vector<char> buf;
    while (!err) {
        ssize_t n = -1;
        if (useRange) {
            n = copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                useRange = false;
                continue;
            }
        } else {
            if (buf.empty()) buf.resize(kChunk);
            n = read(in, buf.data(), buf.size());
            if (n > 0) {
                ssize_t off = 0;
                while (off < n) {
                    ssize_t w = write(out, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        n = -1;
                        break;
                    }
                    off += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            err = win32FromErrno(errno);
            break;
        }
        if (n == 0) break;
        done.QuadPart += n;
        if (!report(CALLBACK_CHUNK_FINISHED)) err = ERROR_REQUEST_ABORTED;
    }
    if (!err && fsync(out) != 0) err = win32FromErrno(errno);
    if (!err) {
        const timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
        futimens(out, times);
        fchmod(out, srcSt.st_mode & 07777);
    }
    if (!err) {
        int rc;
        if (failIfExists) {
            rc = renameNoReplace(tmp, dstNative);
        } else {
            rc = renameHolding(tmp, dstNative);
        }
        if (rc != 0) err = errno == EEXIST ? ERROR_FILE_EXISTS : win32FromErrno(errno);
    }
    if (err) {
        unlink(tmp.c_str());
    } else if (isFatVolume(dstNative)) {
        // Windows copies the attribute bits with the data.
        int srcFat = isFatVolume(srcNative) ? fatAttributes(srcNative) : -1;
        std::uint32_t attrs = srcFat >= 0 ? static_cast<std::uint32_t>(srcFat) : ATTR_ARCH;
        setFatAttributesFd(out, attrs & (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH));
    }
    close(out);
    close(in);
    return err;
}

DWORD copyFile(LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel,
               bool failIfExists) {
    if (!from || !to) return ERROR_INVALID_PARAMETER;
    Resolved s;
    struct stat sst;
    if (DWORD err = statExisting(from, s, sst)) return err;
    if (!S_ISREG(sst.st_mode)) return ERROR_ACCESS_DENIED;
    Resolved d;
    if (DWORD err = resolve(to, Need::Parent, d)) return err;
    if (DWORD err = guardWrite(d.native)) return err;
    if (d.exists) {
        struct stat dst;
        if (stat(d.native.c_str(), &dst) == 0) {
            if (S_ISDIR(dst.st_mode)) return ERROR_ACCESS_DENIED;
            if (failIfExists) return ERROR_FILE_EXISTS;
            if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
                return ERROR_SHARING_VIOLATION;
            if (readOnlyMode(dst)) return ERROR_ACCESS_DENIED;
        } else if (failIfExists) {
            return ERROR_FILE_EXISTS;  // a dangling link stands there
        }
    }
    return copyReplacing(s.native, sst, d.native, progress, data, cancel, failIfExists);
}

}  // namespace

extern "C" DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    Resolved r;
    struct stat st;
    if (DWORD err = statExisting(lpFileName, r, st)) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    WIN32_FILE_ATTRIBUTE_DATA d;
    fillAttributeData(r.native, st, d);
    return d.dwFileAttributes;
}

extern "C" BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                     LPVOID lpFileInformation) {
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation)
        return fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    struct stat st;
    if (DWORD err = statExisting(lpFileName, r, st)) return fail(err);
    fillAttributeData(r.native, st, *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation));
    return TRUE;
}

extern "C" BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    Resolved r;
    struct stat st;
    if (DWORD err = statExisting(lpFileName, r, st)) return fail(err);
    if (DWORD err = guardWrite(r.native)) return fail(err);
    const bool wantRo = dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    const int fat = isFatVolume(r.native) ? fatAttributes(r.native) : -1;
    if (fat >= 0) {
        // FAT keeps all four bits itself (the kernel shows ATTR_RO as missing write permission).
        const auto keep = static_cast<std::uint32_t>(fat) &
                          ~static_cast<std::uint32_t>(ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH);
        std::uint32_t attrs = keep;
        if (wantRo) attrs |= ATTR_RO;
        if (dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) attrs |= ATTR_HIDDEN;
        if (dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) attrs |= ATTR_SYS;
        if (dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) attrs |= ATTR_ARCH;
        if (!setFatAttributes(r.native, attrs)) return failErrno(errno);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (wantRo != readOnlyMode(st)) {
        mode_t mode = st.st_mode & 07777;
        mode = wantRo ? (mode & ~0222) : (mode | S_IWUSR);
        if (chmod(r.native.c_str(), mode) != 0) return failErrno(errno);
    }
    // Elsewhere hidden is the name and system does not exist: nothing more to set.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The process's umask, read without changing it (umask(2) can only set it).
mode_t currentUmask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    return 022;
}

}  // namespace

BOOL talmo::fs::setFileMode(LPCWSTR path, std::uint32_t mode) {
    Resolved r;
    struct stat st;
    if (DWORD err = statExisting(path, r, st)) return fail(err);
    // FAT keeps no permission bits: nothing to give.
    if (isFatVolume(r.native)) return TRUE;
    mode_t bits = static_cast<mode_t>(mode & 0777) & ~currentUmask();
    if (readOnlyMode(st)) bits &= ~0222;
    if (chmod(r.native.c_str(), bits) != 0) return failErrno(errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    DWORD err = copyFile(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                         bFailIfExists != FALSE);
    if (err) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                            LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                            DWORD dwCopyFlags) {
    DWORD err = copyFile(lpExistingFileName, lpNewFileName, lpProgressRoutine, lpData, pbCancel,
                         dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS);
    if (err) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Flushes the whole volume that holds `path`, down to its disk. Answers 0 or the errno that
// stopped it.
int forceVolumeOf(const std::string& path) {
    return flushVolumeNative(path);
}

// A rename made lasting. On FAT the moved file's place and size live in its folder entry, which
// reaches the disk only with the file's own inode, not with its folder: both are forced. A
// replacing rename forces the folder first (the name keeps the old file, still held, until the
// moved file's entry is written); a new name forces the file first (its entry is whole before
// the old one goes), so that no instant leaves the name on freed clusters or the data unnamed.
// An entry with nothing of its own to force (see forceable) has its folders forced alone.
// Answers 0 or the errno of the first force that failed (the ones after it are not tried: the
// move is not on the disk either way).
int forceMove(const std::string& from, const std::string& to, bool replaced, bool ownForce) {
    const std::string folder = parentFolder(to), fromFolder = parentFolder(from);
    int err = 0;
    if (!replaced && ownForce) err = forceNative(to, O_RDONLY | O_NOFOLLOW);
    if (!err) err = forceNative(folder, O_RDONLY | O_DIRECTORY);
    if (!err && fromFolder != folder) err = forceNative(fromFolder, O_RDONLY | O_DIRECTORY);
    if (!err && replaced && ownForce) err = forceNative(to, O_RDONLY | O_NOFOLLOW);
    return err;
}

}  // namespace

namespace {

// A folder moved to a name that must be free, one entry at a time: the new folder made (which
// fails on a name that stands), each entry renamed into it (sub-folders the same way), the old
// folder removed. A volume that takes no rename flags may not move a folder whole either (FUSE's
// FAT renames a folder into an empty one, its files lost). A failure puts the entries moved so
// far back and removes the new folder.
int moveFolderByEntries(const std::string& from, const std::string& to, mode_t mode) {
    if (mkdir(to.c_str(), mode & 07777) != 0) return -1;
    std::vector<std::string> entries;
    if (DIR* d = opendir(from.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") entries.push_back(name);
        }
        closedir(d);
    } else {
        const int err = errno;
        rmdir(to.c_str());
        errno = err;
        return -1;
    }
    std::size_t moved = 0;
    int err = 0;
    for (; moved < entries.size(); ++moved) {
        const std::string a = from + "/" + entries[moved];
        const std::string b = to + "/" + entries[moved];
        struct stat st;
        const bool folder = lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if ((folder ? moveFolderByEntries(a, b, st.st_mode) : rename(a.c_str(), b.c_str())) != 0) {
            err = errno;
            break;
        }
    }
    if (!err && rmdir(from.c_str()) != 0) err = errno;
    if (!err) return 0;
    // Back as it was, as far as the volume lets it.
    for (std::size_t n = 0; n < moved; ++n) {
        const std::string a = to + "/" + entries[n], b = from + "/" + entries[n];
        struct stat st;
        if (lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            moveFolderByEntries(a, b, st.st_mode);
        else
            rename(a.c_str(), b.c_str());
    }
    rmdir(to.c_str());
    errno = err;
    return -1;
}

}  // namespace

// See internal.h.
int talmo::fs::detail::renameNoReplace(const std::string& from, const std::string& to) {
    const int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
    // A file on a volume with hard links: the link fails on an existing name, for every program.
    struct stat fromSt;
    if (lstat(from.c_str(), &fromSt) == 0 && !S_ISDIR(fromSt.st_mode)) {
        if (link(from.c_str(), to.c_str()) == 0) {
            if (unlink(from.c_str()) == 0) return 0;
            // The old name stays: the move is not made, and the new name goes again.
            const int err = errno;
            unlink(to.c_str());
            errno = err;
            return -1;
        }
        if (errno == EEXIST) return -1;
    }
    // The volume takes no rename flags (FUSE mounts, network shares, older drivers): the name is
    // looked up, then renamed plainly. Every such rename of the program takes the same locks
    // first, this process's threads and its other processes alike (the folder's own lock), so
    // that none of them makes the name between the look-up and the rename.
    static std::mutex inProcess;
    std::lock_guard lock(inProcess);
    const int folder = open(parentFolder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        while (flock(folder, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    struct stat st;
    int result = -1;
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
    } else if (errno == ENOENT) {
        result = lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                     ? moveFolderByEntries(from, to, st.st_mode)
                     : rename(from.c_str(), to.c_str());
    }
    const int err = errno;
    if (folder >= 0) close(folder);  // lets the folder's lock go
    errno = err;
    return result;
}

extern "C" BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (!lpExistingFileName || !lpNewFileName || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT))
        return fail(ERROR_INVALID_PARAMETER);
    Resolved s;
    if (DWORD err = resolve(talmo::u16view(lpExistingFileName), Need::Exists, s)) return fail(err);
    struct stat sst;
    if (lstat(s.native.c_str(), &sst) != 0) return failErrno(errno);
    if (!deletionAllowed({sst.st_dev, sst.st_ino})) return fail(ERROR_SHARING_VIOLATION);
    const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    const bool through = dwFlags & MOVEFILE_WRITE_THROUGH;
    // A file moved in a folder whose look-ups ignore case (FAT): tried first as a move that
    // replaces nothing, so that a name not there is searched for by the kernel's own rename
    // alone (on FAT each search of a name not there walks the whole folder). A name that stands
    // fails it, and the move then goes as below (a replacement, another case of the same name).
    if (!S_ISDIR(sst.st_mode)) {
        ParsedPath to;
        if (!parseWindowsPath(talmo::u16view(lpNewFileName), to) && !to.device &&
            to.names.size() >= 2) {
            const std::string leaf = talmo::toUtf8(to.names.back());
            to.names.pop_back();
            Resolved folder;
            struct stat fst;
            const bool ascii = std::all_of(leaf.begin(), leaf.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            if (ascii && !resolveParsed(to, Need::Exists, folder) &&
                lstat(folder.native.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode) &&
                lookupsIgnoreCaseIn(folder.native, fst)) {
                const std::string target = folder.native + "/" + leaf;
                if (DWORD err = guardWrite(s.native, target)) return fail(err);
                if (renameNoReplace(s.native, target) == 0) {
                    if (through)
                        if (const int err =
                                forceMove(s.native, target, false, forceable(sst.st_mode)))
                            return failErrno(err);
                    SetLastError(ERROR_SUCCESS);
                    return TRUE;
                }
            }
        }
    }
    Resolved d;
    if (DWORD err = resolve(talmo::u16view(lpNewFileName), Need::Parent, d)) return fail(err);
    if (DWORD err = guardWrite(s.native, d.native)) return fail(err);

    std::string target = d.native;
    if (d.exists) {
        struct stat dst;
        if (lstat(d.native.c_str(), &dst) == 0 && dst.st_dev == sst.st_dev &&
            dst.st_ino == sst.st_ino) {
            // The same entry under another case: rename it to the case asked for.
            ParsedPath p;
            parseWindowsPath(talmo::u16view(lpNewFileName), p);
            if (p.names.empty()) return fail(ERROR_ACCESS_DENIED);
            target = parentFolder(d.native) + "/" + talmo::toUtf8(p.names.back());
            if (target == s.native) return TRUE;
            if (rename(s.native.c_str(), target.c_str()) != 0) return failErrno(errno);
            return TRUE;
        }
        if (!replace) return fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst.st_mode) || S_ISDIR(sst.st_mode)) return fail(ERROR_ACCESS_DENIED);
        if (readOnlyMode(dst)) return fail(ERROR_ACCESS_DENIED);
    }

    // A folder's files are on the disk before its new name is: on FAT the name's entry is
    // written afresh and must find them there.
    if (through && S_ISDIR(sst.st_mode)) {
        if (const int err = forceVolumeOf(s.native)) return failErrno(err);
    }
    // The replaced file stays held until the moved one's entry is on the disk, so that its
    // clusters are not given back while its old entry may still be what the disk holds.
    const int held = replace && d.exists ? holdReplaced(target, through) : -1;
    if (held >= 0 && isFatVolume(parentFolder(target))) {
        if (const int err =
                keepOverKill({held}, {parentFolder(target), parentFolder(s.native), s.native})) {
            release(held);
            return failErrno(err);
        }
    }
    int rc;
    if (replace) {
        rc = rename(s.native.c_str(), target.c_str());
    } else {
        rc = renameNoReplace(s.native, target);
    }
    // The move is made from here on; one that could not be forced fails all the same (the name
    // may not be on the disk, or may still lead there to the replaced file's clusters).
    int forceErr = 0;
    if (rc == 0 && through)
        forceErr = forceMove(s.native, target, replace && d.exists, forceable(sst.st_mode));
    else if (rc == 0 && held >= 0 && forceable(sst.st_mode))
        forceErr = forceNative(target, O_RDONLY | O_NOFOLLOW);
    release(held);
    if (forceErr) return failErrno(forceErr);
    if (rc == 0) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
    if (errno != EXDEV) return failErrno(errno);
    // Another volume: files are copied, then the source is removed; folders stay.
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sst.st_mode))
        return fail(ERROR_NOT_SAME_DEVICE);
    struct stat fst;
    if (stat(s.native.c_str(), &fst) != 0) return failErrno(errno);
    if (!S_ISREG(fst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (DWORD err = copyReplacing(s.native, fst, target, nullptr, nullptr, nullptr, !replace))
        return fail(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err);
    unlink(s.native.c_str());  // a source that cannot go leaves a copy, as Windows does
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                             LPCWSTR lpBackupFileName, DWORD, LPVOID, LPVOID) {
    if (!lpReplacedFileName || !lpReplacementFileName) return fail(ERROR_INVALID_PARAMETER);
    Resolved old, repl;
    if (DWORD err = resolve(talmo::u16view(lpReplacedFileName), Need::Exists, old))
        return fail(err);
    if (DWORD err = resolve(talmo::u16view(lpReplacementFileName), Need::Exists, repl))
        return fail(err);
    if (DWORD err = guardWrite(old.native, repl.native)) return fail(err);
    struct stat ost, rst;
    if (lstat(old.native.c_str(), &ost) != 0 || lstat(repl.native.c_str(), &rst) != 0)
        return failErrno(errno);
    if (!S_ISREG(ost.st_mode) || !S_ISREG(rst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (ost.st_dev != rst.st_dev) return fail(ERROR_NOT_SAME_DEVICE);
    if (readOnlyMode(ost)) return fail(ERROR_ACCESS_DENIED);
    if (!deletionAllowed({ost.st_dev, ost.st_ino})) return fail(ERROR_SHARING_VIOLATION);
    // The replaced file's attributes live on: its permission bits and, where allowed, its owner.
    if (chmod(repl.native.c_str(), ost.st_mode & 07777) != 0) return failErrno(errno);
    if ((ost.st_uid != rst.st_uid || ost.st_gid != rst.st_gid) &&
        chown(repl.native.c_str(), ost.st_uid, ost.st_gid) != 0 && errno != EPERM)
        return failErrno(errno);
    // A batch of this thread puts the new file in place with the others it waits for.
    if (!lpBackupFileName && replacementBatchActive()) {
        auto pending = std::make_shared<Replacement>();
        pending->target = old.native;
        pending->temp = repl.native;
        const int fd = open(repl.native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            deferReplacement(fd, pending);
            close(fd);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        pending->failed = true;  // it is no replacement: the file stays where it is
        pending->temp.clear();
    }
    // Only the new file's bytes need to be on the disk before the rename: a crash after it
    // leaves either the old file or the new one under the name, each whole. The folder is not
    // forced as well (the platform's replace does not promise that the rename itself lasts).
    // Bytes that cannot be forced stop it there: the name keeps the old file.
    {
        const int fd = open(repl.native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return failErrno(errno);
        const int err = fdatasync(fd) == 0 ? 0 : errno;
        close(fd);
        if (err) return failErrno(err);
    }
    if (lpBackupFileName) {
        Resolved bak;
        if (DWORD err = resolve(talmo::u16view(lpBackupFileName), Need::Parent, bak))
            return fail(err);
        // The backup's name is made (and a file under it removed) wherever it lies.
        if (DWORD err = guardWrite(bak.native)) return fail(err);
        unlink(bak.native.c_str());
        if (link(old.native.c_str(), bak.native.c_str()) != 0) return failErrno(errno);
    }
    if (renameHolding(repl.native, old.native) != 0) return failErrno(errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL talmo::fs::OrderedRenames::Add(std::u16string_view from, std::u16string_view to) {
    Resolved s;
    Resolved d;
    if (DWORD err = resolve(from, Need::Exists, s)) return fail(err);
    if (DWORD err = resolve(to, Need::Parent, d)) return fail(err);
    if (DWORD err = guardWrite(s.native, d.native)) return fail(err);
    struct stat sst;
    if (lstat(s.native.c_str(), &sst) != 0) return failErrno(errno);
    if (!S_ISREG(sst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (!deletionAllowed({sst.st_dev, sst.st_ino})) return fail(ERROR_SHARING_VIOLATION);
    if (d.exists) {
        struct stat dst;
        if (lstat(d.native.c_str(), &dst) != 0) return failErrno(errno);
        if (!S_ISREG(dst.st_mode) || readOnlyMode(dst)) return fail(ERROR_ACCESS_DENIED);
        if (dst.st_dev != sst.st_dev) return fail(ERROR_NOT_SAME_DEVICE);
    } else {
        struct stat parent;
        if (stat(parentFolder(d.native).c_str(), &parent) != 0) return failErrno(errno);
        if (parent.st_dev != sst.st_dev) return fail(ERROR_NOT_SAME_DEVICE);
    }
    m_natives.emplace_back(s.native, d.native);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

enum class RenameForce { kNone, kEach, kVolume };

// The renames of OrderedRenames, made lasting as `force` asks. Answers how many were renamed, or
// 0 when forcing them failed (the last error set in both cases of failure).
std::size_t runRenames(std::vector<std::pair<std::string, std::string>>& natives,
                       RenameForce force) {
    // As in MoveFileExW: the replaced files keep their clusters until the moved ones' entries
    // are on the disk (wherever the renames are forced; elsewhere on FAT alone).
    std::vector<int> held(natives.size(), -1);
    for (std::size_t i = 0; i < natives.size(); ++i)
        held[i] = holdReplaced(natives[i].second, force != RenameForce::kNone);
    // On FAT a kill would let the replaced files go before the renames are on the disk: the
    // keeper holds them too, and forces the folders and the moved files first.
    // A file moved to a new name is forced before the folders (its name would otherwise be
    // written without its clusters), one moved over a file after them (its old entry then stays
    // until its own is written whole, and never leads to the clusters given back).
    if (!natives.empty() && isFatVolume(parentFolder(natives[0].second))) {
        std::vector<std::string> force, folders, over;
        for (std::size_t i = 0; i < natives.size(); ++i) {
            for (const std::string* p : {&natives[i].second, &natives[i].first}) {
                const std::string folder = parentFolder(*p);
                if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(folder);
            }
            (held[i] >= 0 ? over : force).push_back(natives[i].first);
        }
        force.insert(force.end(), folders.begin(), folders.end());
        force.insert(force.end(), over.begin(), over.end());
        if (const int err = keepOverKill(held, force)) {
            for (const int fd : held)
                release(fd);
            failErrno(err);
            return 0;
        }
    }
    std::size_t done = 0;
    int error = 0;
    for (const auto& [from, to] : natives) {
        if (rename(from.c_str(), to.c_str()) != 0) {
            error = errno;
            break;
        }
        ++done;
    }
    int forceErr = 0;
    const auto forceOnce = [&](const std::string& path, int flags) {
        if (!forceErr) forceErr = forceNative(path, flags);
    };
    if (force == RenameForce::kVolume && done > 0) {
        // One flush of each volume writes every moved file's entry and every folder at once.
        std::vector<dev_t> volumes;
        for (std::size_t i = 0; i < done && !forceErr; ++i) {
            struct stat st;
            const std::string folder = parentFolder(natives[i].second);
            if (stat(folder.c_str(), &st) != 0) {
                forceErr = errno;
            } else if (std::find(volumes.begin(), volumes.end(), st.st_dev) == volumes.end()) {
                volumes.push_back(st.st_dev);
                forceErr = forceVolumeOf(folder);
            }
        }
    } else if (force == RenameForce::kEach && done > 0) {
        std::vector<std::string> folders;
        for (std::size_t i = 0; i < done; ++i)
            for (const std::string* p : {&natives[i].second, &natives[i].first}) {
                const std::string folder = parentFolder(*p);
                if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(folder);
            }
        // New names first, replaced ones after their folders (see forceMove).
        for (std::size_t i = 0; i < done; ++i)
            if (held[i] < 0) forceOnce(natives[i].second, O_RDONLY | O_NOFOLLOW);
        for (const std::string& folder : folders)
            forceOnce(folder, O_RDONLY | O_DIRECTORY);
    }
    if (force != RenameForce::kVolume)
        for (std::size_t i = 0; i < done; ++i)
            if (held[i] >= 0) forceOnce(natives[i].second, O_RDONLY | O_NOFOLLOW);
    for (const int fd : held)
        release(fd);
    if (forceErr) {
        failErrno(forceErr);
        return 0;
    }
    if (error) {
        failErrno(error);
        return done;
    }
    SetLastError(ERROR_SUCCESS);
    return done;
}

}  // namespace

std::size_t talmo::fs::OrderedRenames::Run(DWORD flags) {
    std::vector<std::pair<std::string, std::string>> natives;
    natives.swap(m_natives);
    return runRenames(natives,
                      flags & MOVEFILE_WRITE_THROUGH ? RenameForce::kEach : RenameForce::kNone);
}

std::size_t talmo::fs::OrderedRenames::RunFlushingVolume() {
    std::vector<std::pair<std::string, std::string>> natives;
    natives.swap(m_natives);
    return runRenames(natives, RenameForce::kVolume);
}

namespace {

// The removals a DeletionBatch of this thread waits to force.
struct HeldRemovals {
    int depth = 0;
    std::vector<int> held;
    std::vector<std::string> folders;
    bool wholeVolume = false;
    int error = 0;  // a force the batch made early failed
};
thread_local HeldRemovals t_removals;

// More held entries than this are forced before the next, so that a batch never runs short of
// descriptors.
constexpr std::size_t kMostHeld = 256;

// Forces `folders` (one folder alone; else, or with `wholeVolume`, one flush of each volume),
// then lets `held` go, whatever the forces answered. 0 or the first errno.
int forceThenRelease(std::vector<int>& held, std::vector<std::string>& folders, bool wholeVolume) {
    int err = 0;
    if (folders.size() == 1 && !wholeVolume) {
        err = forceNative(folders[0], O_RDONLY | O_DIRECTORY);
    } else {
        std::vector<dev_t> volumes;
        for (const std::string& folder : folders) {
            struct stat st {};
            // A folder removed after its entries: its volume is its parent's.
            std::string reach = folder;
            while (stat(reach.c_str(), &st) != 0 && reach != "/")
                reach = parentFolder(reach);
            if (std::find(volumes.begin(), volumes.end(), st.st_dev) != volumes.end()) continue;
            volumes.push_back(st.st_dev);
            if (const int e = flushVolumeNative(reach); e && !err) err = e;
        }
    }
    for (const int fd : held)
        release(fd);
    held.clear();
    folders.clear();
    return err;
}

}  // namespace

int talmo::fs::detail::settleRemoval(int held, const std::string& folder, bool wholeVolume) {
    HeldRemovals& batch = t_removals;
    if (batch.depth > 0) {
        if (held >= 0) batch.held.push_back(held);
        if (std::find(batch.folders.begin(), batch.folders.end(), folder) == batch.folders.end())
            batch.folders.push_back(folder);
        batch.wholeVolume = batch.wholeVolume || wholeVolume;
        if (batch.held.size() >= kMostHeld) {
            const int err = forceThenRelease(batch.held, batch.folders, batch.wholeVolume);
            if (err && !batch.error) batch.error = err;
        }
        return 0;
    }
    std::vector<int> one;
    if (held >= 0) one.push_back(held);
    std::vector<std::string> folders{folder};
    return forceThenRelease(one, folders, wholeVolume);
}

bool talmo::fs::detail::removalsBatched() {
    return t_removals.depth > 0;
}

int talmo::fs::detail::removeSettled(const std::string& native, bool folder, bool through) {
    const std::string parent = parentFolder(native);
    const bool fat = isFatVolume(parent);
    // On FAT the entry keeps its clusters taken until its removal is on the disk.
    const int held = fat ? open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (const int err = keepOverKill({held}, {parent})) {
        release(held);
        return err;
    }
    if ((folder ? rmdir(native.c_str()) : unlink(native.c_str())) != 0) {
        const int err = errno;
        release(held);
        return err;
    }
    if (!fat && !through) return 0;
    return settleRemoval(held, parent);
}

talmo::fs::DeletionBatch::DeletionBatch() {
    ++t_removals.depth;
}

talmo::fs::DeletionBatch::~DeletionBatch() {
    if (t_removals.depth == 1) {
        const DWORD saved = GetLastError();
        // Only what its owner left unflushed (an early return): told where it can be.
        if (!Flush())
            OutputDebugStringW(
                u"Removals at the end of a batch could not be forced to the disk; "
                u"they may not be on it");
        SetLastError(saved);
    }
    --t_removals.depth;
}

BOOL talmo::fs::DeletionBatch::Flush() {
    HeldRemovals& batch = t_removals;
    int err = forceThenRelease(batch.held, batch.folders, batch.wholeVolume);
    batch.wholeVolume = false;
    if (!err) err = batch.error;
    batch.error = 0;
    if (err) return failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// DeleteFileW, written through on FAT (always with `through`).
BOOL deleteFile(std::u16string_view path, bool through) {
    Resolved r;
    if (DWORD err = resolve(path, Need::Exists, r)) return fail(err);
    if (DWORD err = guardWrite(r.native)) return fail(err);
    struct stat st;
    if (lstat(r.native.c_str(), &st) != 0) return failErrno(errno);
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (!deletionAllowed({st.st_dev, st.st_ino})) return fail(ERROR_SHARING_VIOLATION);
    // Windows refuses to delete a read-only file; callers clear the attribute first.
    if (!S_ISLNK(st.st_mode) && readOnlyMode(st)) return fail(ERROR_ACCESS_DENIED);
    if (const int err = removeSettled(r.native, false, through)) return failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

extern "C" BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (!lpFileName) return fail(ERROR_INVALID_PARAMETER);
    return deleteFile(talmo::u16view(lpFileName), false);
}

BOOL talmo::fs::deleteFileThrough(std::u16string_view path) {
    return deleteFile(path, true);
}

extern "C" BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (!lpPathName) return fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD err = resolve(talmo::u16view(lpPathName), Need::Parent, r)) return fail(err);
    if (r.exists) return fail(ERROR_ALREADY_EXISTS);
    if (DWORD err = guardWrite(r.native)) return fail(err);
    if (mkdir(r.native.c_str(), 0777) != 0) {
        if (errno == ENOENT) return fail(ERROR_PATH_NOT_FOUND);
        return failErrno(errno);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName) return fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD err = resolve(talmo::u16view(lpPathName), Need::Exists, r)) return fail(err);
    if (DWORD err = guardWrite(r.native)) return fail(err);
    struct stat st;
    if (lstat(r.native.c_str(), &st) != 0) return failErrno(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    if (r.native == r.drive.root) return fail(ERROR_ACCESS_DENIED);
    if (const int err = removeSettled(r.native, true, false)) return failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Copies text and its zero into a caller's buffer of `size` characters. Returns the length
// without the zero, or the size needed with it when the buffer is too small.
DWORD copyText(std::u16string_view text, LPWSTR buf, DWORD size) {
    if (!buf || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
    auto win = talmo::fs::toWindows(folder);
    if (!win) win = talmo::fs::toWindows("/tmp");
    if (!win) return fail(ERROR_PATH_NOT_FOUND), 0;
    if (win->back() != u'\\') *win += u'\\';
    return copyText(*win, lpBuffer, nBufferLength);
}

extern "C" UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                 LPWSTR lpTempFileName) {
    if (!lpPathName || !lpTempFileName) return fail(ERROR_INVALID_PARAMETER), 0;
    Resolved dir;
    struct stat st;
    if (DWORD err = statExisting(lpPathName, dir, st)) {
        SetLastError(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY), 0;
    std::u16string base(talmo::u16view(lpPathName));
    if (base.back() != u'\\' && base.back() != u'/') base += u'\\';
    std::u16string_view prefix = talmo::u16view(lpPrefixString);
    base += prefix.substr(0, std::min<std::size_t>(3, prefix.size()));

    auto nameFor = [&](UINT n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", n & 0xFFFFu);
        return base + talmo::toUtf16(hex) + u".tmp";
    };
    auto finish = [&](const std::u16string& name, UINT n) -> UINT {
        if (name.size() >= MAX_PATH) return fail(ERROR_BUFFER_OVERFLOW), 0;
        std::copy(name.begin(), name.end(), lpTempFileName);
        lpTempFileName[name.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return n;
    };
    if (uUnique != 0) return finish(nameFor(uUnique), uUnique & 0xFFFFu);

    // The folder is resolved once. A name we make up is created with its exact case: looking
    // for another case of it would read the whole folder per candidate, which made saving every
    // file of a large folder cost the square of its size. Only an odd prefix (one holding a
    // separator) still goes through the full resolution.
    const bool plainPrefix = prefix.find_first_of(u"\\/") == std::u16string_view::npos;
    std::string folderNative = dir.native;
    if (folderNative.empty() || folderNative.back() != '/') folderNative += '/';
    static thread_local std::mt19937 rng{std::random_device{}()};
    UINT n = (rng() % 0xFFFFu) + 1;
    for (UINT tries = 0; tries < 0xFFFFu; ++tries, n = n % 0xFFFFu + 1) {
        std::u16string name = nameFor(n);
        std::string native;
        if (plainPrefix) {
            native = folderNative +
                     talmo::toUtf8(std::u16string_view(name).substr(name.find_last_of(u"\\/") + 1));
        } else {
            Resolved r;
            if (DWORD err = resolve(name, Need::Parent, r)) return fail(err), 0;
            native = std::move(r.native);
        }
        // The name is made on the volume like any other: a volume that must be checked takes
        // none (asked once a connection; each later ask reads nothing).
        if (DWORD err = guardWrite(native)) return fail(err), 0;
        // Made empty through a descriptor that cannot write: on a FAT volume mounted with
        // "flush" the close of one opened for writing waits a tenth of a second.
        int fd = open(native.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return finish(name, n);
        }
        if (errno != EEXIST) return failErrno(errno), 0;
    }
    return fail(ERROR_FILE_EXISTS), 0;
}

extern "C" DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                  LPWSTR* lpFilePart) {
    if (!lpFileName || !*lpFileName) return fail(ERROR_INVALID_NAME), 0;
    std::u16string full = talmo::fs::fullWindowsPath(talmo::u16view(lpFileName));
    DWORD n = copyText(full, lpBuffer, nBufferLength);
    if (n < nBufferLength && lpBuffer && lpFilePart) {
        auto slash = full.rfind(u'\\');
        *lpFilePart = (slash == std::u16string::npos || slash + 1 == full.size())
                          ? nullptr
                          : lpBuffer + slash + 1;
    }
    return n;
}

extern "C" DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return failErrno(errno), 0;
    auto win = talmo::fs::toWindows(buf);
    if (!win) return fail(ERROR_INVALID_NAME), 0;
    return copyText(*win, lpBuffer, nBufferLength);
}

extern "C" BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    Resolved r;
    struct stat st;
    if (DWORD err = statExisting(lpPathName, r, st)) return fail(err);
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    if (chdir(r.native.c_str()) != 0) return failErrno(errno);
    return TRUE;
}

// ---- C runtime ----------------------------------------------------------------------------------

namespace {

// With `writes`, the guard of the path's volume is asked too (EIO when it refuses).
bool nativeForCrt(const char16_t* path, std::string& out, bool writes = false) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    Resolved r;
    DWORD err = resolve(talmo::u16view(path), Need::None, r);
    if (!err && writes && (err = guardWrite(r.native))) {
        SetLastError(err);
        errno = EIO;
        return false;
    }
    if (err) {
        SetLastError(err);
        errno = err == ERROR_INVALID_NAME ? EINVAL : ENOENT;
        return false;
    }
    out = r.native;
    return true;
}

}  // namespace

namespace {

// A stream writing a new file that takes the old one's place when it is closed.
struct ReplacingStream {
    int fd;
    std::shared_ptr<Replacement> replacement;
};

ssize_t streamRead(void* c, char* buf, size_t size) {
    auto* s = static_cast<ReplacingStream*>(c);
    ssize_t n;
    do
        n = read(s->fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t streamWrite(void* c, const char* buf, size_t size) {
    auto* s = static_cast<ReplacingStream*>(c);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(s->fd, buf + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            s->replacement->failed = true;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int streamSeek(void* c, off64_t* offset, int whence) {
    auto* s = static_cast<ReplacingStream*>(c);
    off64_t r = lseek64(s->fd, *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}

int streamClose(void* c) {
    auto* s = static_cast<ReplacingStream*>(c);
    if (!deferReplacement(s->fd, s->replacement) && fsync(s->fd) != 0)
        s->replacement->failed = true;
    close(s->fd);
    const bool failed = s->replacement->failed;
    delete s;  // the replacement takes the old file's place (or is thrown away)
    return failed ? -1 : 0;
}

}  // namespace

extern "C" FILE* _wfopen(const char16_t* filename, const char16_t* mode) {
    std::string native;
    const bool writes =
        mode && std::u16string_view(mode).find_first_of(u"wa+") != std::u16string_view::npos;
    if (!mode || !nativeForCrt(filename, native, writes)) {
        if (!mode) errno = EINVAL;
        return nullptr;
    }
    settleReplacementOf(native);
    std::string m;
    for (char c : talmo::toUtf8(talmo::u16view(mode))) {
        if (c == 't') continue;
        if (c == ',') break;  // ",ccs=..." encodings are the caller's business
        m.push_back(c);
    }
    struct stat st;
    if (!m.empty() && m[0] == 'w' && m.find('x') == std::string::npos &&
        stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Truncating an existing file: write a new one and put it in place when it is closed.
        if ((st.st_mode & 0222) == 0) {
            errno = EACCES;
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        auto rep = std::make_shared<Replacement>();
        rep->target = native;
        int fd = createBeside(native, st.st_mode & 07777, rep->temp);
        if (fd < 0) {
            SetLastError(win32FromErrno(errno));
            return nullptr;
        }
        auto* cookie = new ReplacingStream{fd, std::move(rep)};
        FILE* f =
            fopencookie(cookie, m.c_str(),
                        cookie_io_functions_t{streamRead, streamWrite, streamSeek, streamClose});
        if (!f) {
            const int err = errno;
            cookie->replacement->failed = true;
            close(fd);
            delete cookie;
            errno = err;
            SetLastError(win32FromErrno(err));
        }
        return f;
    }
    m.push_back('e');  // close on exec
    FILE* f = std::fopen(native.c_str(), m.c_str());
    if (!f) SetLastError(win32FromErrno(errno));
    return f;
}

long long _filelengthi64(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return static_cast<long long>(st.st_size);
    // Anything else is measured as the C runtime does: the end's offset, the position kept.
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    const off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, here, SEEK_SET);
    return end < 0 ? -1 : static_cast<long long>(end);
}

extern "C" int _wfopen_s(FILE** pFile, const char16_t* filename, const char16_t* mode) {
    if (!pFile) return EINVAL;
    *pFile = _wfopen(filename, mode);
    return *pFile ? 0 : errno;
}

extern "C" int _wremove(const char16_t* path) {
    std::string native;
    if (!nativeForCrt(path, native, true)) return -1;
    return unlink(native.c_str());
}

extern "C" int _wrename(const char16_t* oldname, const char16_t* newname) {
    std::string from, to;
    if (!nativeForCrt(oldname, from, true) || !nativeForCrt(newname, to, true)) return -1;
    // The C runtime of Windows does not replace an existing file.
    return renameNoReplace(from, to);
}

int talmo::fs::detail::renameOver(const std::string& from, const std::string& to) {
    return renameHolding(from, to);
}
