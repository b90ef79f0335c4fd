// File handles and file mappings.
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win/batched_replacements.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/handle.h"
#include "win/utf.h"
#include "win/volume_guard.h"
#include "win/volume_state.h"

namespace talmo::fs::detail {

// ---- sharing between the handles of this process ----------------------------------------------

namespace {

constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;

DWORD accessBits(DWORD access) {
    DWORD a = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) a |= kRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) a |= kWrite;
    if (access & (0x00010000u | GENERIC_ALL)) a |= kDelete;
    return a;
}

DWORD shareBits(DWORD share) {
    DWORD s = 0;
    if (share & FILE_SHARE_READ) s |= kRead;
    if (share & FILE_SHARE_WRITE) s |= kWrite;
    if (share & FILE_SHARE_DELETE) s |= kDelete;
    return s;
}

struct Opening {
    DWORD access;  // kRead | kWrite | kDelete
    DWORD share;
};

std::mutex g_shareMu;
std::map<FileKey, std::map<std::uint64_t, Opening>>& openings() {
    static auto* m = new std::map<FileKey, std::map<std::uint64_t, Opening>>;
    return *m;
}
std::uint64_t g_nextOpening = 1;

}  // namespace

std::uint64_t enterOpening(const FileKey& key, DWORD access, DWORD share, DWORD& error) {
    const DWORD a = accessBits(access), s = shareBits(share);
    std::lock_guard lock(g_shareMu);
    auto& list = openings()[key];
    for (const auto& [id, o] : list) {
        // Each side must allow what the other does.
        if ((a & ~o.share) || (o.access & ~s)) {
            error = ERROR_SHARING_VIOLATION;
            if (list.empty()) openings().erase(key);
            return 0;
        }
    }
    const std::uint64_t id = g_nextOpening++;
    list[id] = {a, s};
    return id;
}

void leaveOpening(const FileKey& key, std::uint64_t id) {
    std::lock_guard lock(g_shareMu);
    auto it = openings().find(key);
    if (it == openings().end()) return;
    it->second.erase(id);
    if (it->second.empty()) openings().erase(it);
}

bool deletionAllowed(const FileKey& key) {
    std::lock_guard lock(g_shareMu);
    auto it = openings().find(key);
    if (it == openings().end()) return true;
    for (const auto& [id, o] : it->second)
        if (!(o.share & kDelete)) return false;
    return true;
}

// ---- a new file taking an old one's place
// --------------------------------------------------------

bool Replacement::place() {
    if (temp.empty()) return !failed;
    // Its name is taken (or given up) on the volume now: one that must be checked since the new
    // file was made takes neither, and the file stays beside the old one, whole.
    if (const DWORD err = guardWrite(target)) {
        failed = true;
        temp.clear();
        SetLastError(err);
        return false;
    }
    const std::string from = std::exchange(temp, std::string());
    if (failed) {
        unlink(from.c_str());
        return false;
    }
    // A rename made but not forced also fails: the name may not be on the disk yet.
    if (renameOver(from, target) != 0) {
        unlink(from.c_str());
        failed = true;
        return false;
    }
    if (fatAttrs >= 0) setFatAttributes(target, static_cast<std::uint32_t>(fatAttrs));
    return true;
}

Replacement::~Replacement() {
    place();
}

// ---- replacements put in place together
// -----------------------------------------------------------

namespace {

struct PendingReplacements {
    std::vector<std::shared_ptr<Replacement>> files;
    std::size_t max = 64;
};
thread_local PendingReplacements* t_pending = nullptr;
// How many files of a batch are forced to the disk at the same time.
constexpr std::size_t kFlushThreads = 8;

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Forces the waiting files to the disk, lets them take their places and forces their folders.
bool settle(PendingReplacements& p) {
    std::vector<std::shared_ptr<Replacement>> files;
    files.swap(p.files);
    if (files.empty()) return true;
    // Every file's writing began when it was closed. The files are forced each on its own (a
    // flush of the whole volume would also wait for everything else written there), by several
    // threads at once: a journalling volume then commits their sizes and places together
    // instead of once per file.
    std::atomic<std::size_t> next{0};
    const auto force = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            Replacement& r = *files[i];
            if (r.failed) continue;
            const int fd = open(r.temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0) r.failed = true;
            if (fd >= 0) close(fd);
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t extra = std::min<std::size_t>(files.size(), kFlushThreads) - 1;
        for (std::size_t i = 0; i < extra; ++i)
            helpers.emplace_back(force);
        force();
    }
    bool ok = true;
    std::vector<std::string> folders;
    // Each new file takes its old one's place (a failed one is thrown away).
    for (auto& r : files) {
        if (r->place())
            folders.push_back(folderOf(r->target));
        else
            ok = false;
    }
    files.clear();
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders)
        if (forceNative(folder, O_RDONLY | O_DIRECTORY) != 0) ok = false;
    return ok;
}

}  // namespace

bool deferReplacement(int fd, const std::shared_ptr<Replacement>& replacement) {
    if (!t_pending || !replacement || replacement->failed) return false;
    if (t_pending->files.size() >= t_pending->max) settle(*t_pending);
    // The writing begins now, so that the batch's flush finds little left to do.
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    t_pending->files.push_back(replacement);
    return true;
}

bool replacementBatchActive() {
    return t_pending != nullptr;
}

void settleReplacementOf(const std::string& native) {
    if (!t_pending) return;
    for (const auto& r : t_pending->files)
        if (r->target == native) {
            settle(*t_pending);
            return;
        }
}

// ---- objects
// -------------------------------------------------------------------------------------

FileObject::~FileObject() {
    if (fd >= 0) {
        if (replacement && (deleteOnClose || !deferReplacement(fd, replacement)) && fsync(fd) != 0)
            replacement->failed = true;
        close(fd);
    }
    // Asked again at the close: the volume may have to be checked since the open.
    if (deleteOnClose) {
        const std::string& doomed = replacement ? replacement->target : path;
        if (!guardWrite(doomed)) unlink(doomed.c_str());
    }
    if (openingId) leaveOpening(key, openingId);
}

MappingObject::~MappingObject() {
    if (fd >= 0) close(fd);
}

namespace {

// A mapped view: its length and, for a shared write view, its own descriptor of the mapped file
// and the file offset it starts at.
struct View {
    std::size_t length = 0;
    int fd = -1;
    std::uint64_t offset = 0;
};

std::mutex g_viewMu;
std::map<std::uintptr_t, View>& views() {
    static auto* m = new std::map<std::uintptr_t, View>;
    return *m;
}

}  // namespace

int createBeside(const std::string& target, mode_t mode, std::string& path) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    auto slash = target.rfind('/');
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".~talmo-%08x.new", static_cast<unsigned>(rng()));
        path = folder + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace talmo::fs::detail

using namespace talmo::fs::detail;
using talmo::thread::handleAs;
using talmo::thread::makeHandle;
using talmo::thread::makeRef;
using talmo::thread::Ref;

namespace {

// Before the first change of a file's bytes or size through `f`: see FileObject::keptReadDropped.
void dropKeptRead(FileObject& f) {
    if (f.keptReadDropped.exchange(true)) return;
    if (!f.created) forgetWholeRead(f.key.first, f.key.second);
}

HANDLE invalid(DWORD err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
}

Ref<FileObject> fileOf(HANDLE h) {
    auto f = handleAs<FileObject>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

HANDLE openVolume(char16_t letter) {
    talmo::fs::DriveInfo d;
    if (!lookupDrive(letter, d)) return invalid(ERROR_FILE_NOT_FOUND);
    auto v = makeRef<VolumeObject>();
    v->drive = d;
    return makeHandle(v);
}

}  // namespace

namespace {

// CreateFileW, with the permission bits a file it creates gets (before the umask).
HANDLE openFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, mode_t createMode) {
    if (!lpFileName) return invalid(ERROR_INVALID_PARAMETER);
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) return invalid(ERROR_NOT_SUPPORTED);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
        return invalid(ERROR_INVALID_PARAMETER);

    ParsedPath parsed;
    if (DWORD err = parseWindowsPath(talmo::u16view(lpFileName), parsed)) return invalid(err);
    if (parsed.device) return openVolume(parsed.letter);

    const bool creates = dwCreationDisposition == CREATE_NEW ||
                         dwCreationDisposition == CREATE_ALWAYS ||
                         dwCreationDisposition == OPEN_ALWAYS;
    Resolved r;
    if (DWORD err = resolveParsed(parsed, creates ? Need::Parent : Need::Exists, r))
        return invalid(err);
    if (parsed.names.empty()) {
        // The root of a drive is a folder.
        r.exists = true;
    }
    // A file this thread's batch is still replacing is opened as it now is.
    settleReplacementOf(r.native);

    const DWORD bits = accessBits(dwDesiredAccess);
    const bool wantWrite = bits & kWrite;
    // An open that removes the file at its close writes too, whatever access it asks for.
    if (wantWrite || creates || dwCreationDisposition == TRUNCATE_EXISTING ||
        (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE))
        if (const DWORD err = guardWrite(r.native)) return invalid(err);
    // The caller wants the entry under the name itself, never what a link there leads to.
    const bool noFollow = dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
    struct stat st {};
    bool exists =
        r.exists && (noFollow ? lstat(r.native.c_str(), &st) : stat(r.native.c_str(), &st)) == 0;
    if (exists && S_ISLNK(st.st_mode)) return invalid(ERROR_STOPPED_ON_SYMLINK);
    if (exists && S_ISDIR(st.st_mode)) {
        if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite)
            return invalid(ERROR_ACCESS_DENIED);
        if (dwCreationDisposition == CREATE_NEW) return invalid(ERROR_FILE_EXISTS);
        int fd = open(r.native.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
        if (fd < 0) return invalid(talmo::fs::win32FromErrno(errno));
        auto f = makeRef<FileObject>();
        f->fd = fd;
        f->directory = true;
        f->path = r.native;
        f->access = dwDesiredAccess;
        return makeHandle(f);
    }
    if (exists && !S_ISREG(st.st_mode)) return invalid(ERROR_ACCESS_DENIED);
    if (exists && dwCreationDisposition == CREATE_NEW) return invalid(ERROR_FILE_EXISTS);
    if (!exists &&
        (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING))
        return invalid(ERROR_FILE_NOT_FOUND);
    if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite)
        return invalid(ERROR_INVALID_PARAMETER);
    if (exists && wantWrite && (st.st_mode & 0222) == 0) return invalid(ERROR_ACCESS_DENIED);

    int flags = O_CLOEXEC;
    if ((bits & kRead) && wantWrite)
        flags |= O_RDWR;
    else if (wantWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    // A link or a fifo put under the name after the look above is refused by the open itself;
    // O_NONBLOCK keeps a fifo from holding the open until the check below.
    if (noFollow) flags |= O_NOFOLLOW | O_NONBLOCK;
    const mode_t mode =
        (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? (createMode & ~0222) : createMode;

    auto f = makeRef<FileObject>();
    f->path = r.native;
    f->access = dwDesiredAccess;
    f->deleteOnClose = dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    const bool replaces = exists && (dwCreationDisposition == CREATE_ALWAYS ||
                                     dwCreationDisposition == TRUNCATE_EXISTING);
    if (exists) {
        f->key = {st.st_dev, st.st_ino};
        DWORD err = 0;
        f->openingId = enterOpening(f->key, dwDesiredAccess, dwShareMode, err);
        if (!f->openingId) return invalid(err);
    }

    int fd;
    if (replaces) {
        // The old file stays until the new one is complete.
        auto rep = std::make_shared<Replacement>();
        rep->target = r.native;
        if (isFatVolume(r.native)) {
            int old = fatAttributes(r.native);
            std::uint32_t a = ATTR_ARCH;
            if (old >= 0) a |= static_cast<std::uint32_t>(old) & (ATTR_HIDDEN | ATTR_SYS);
            if (dwFlagsAndAttributes & FILE_ATTRIBUTE_HIDDEN) a |= ATTR_HIDDEN;
            if (dwFlagsAndAttributes & FILE_ATTRIBUTE_SYSTEM) a |= ATTR_SYS;
            rep->fatAttrs = static_cast<int>(a);
        }
        fd = createBeside(r.native, st.st_mode & 07777, rep->temp);
        if (fd < 0) return invalid(talmo::fs::win32FromErrno(errno));
        if (flags & O_DSYNC) fcntl(fd, F_SETFL, O_DSYNC);
        f->replacement = std::move(rep);
        // The handle reads and writes through O_RDWR; its access is checked by this layer.
        f->readable = bits & kRead;
        f->writable = true;
    } else {
        if (!exists) flags |= O_CREAT | O_EXCL;
        fd = open(r.native.c_str(), flags, mode);
        if (fd < 0 && errno == EEXIST && dwCreationDisposition != CREATE_NEW) {
            flags &= ~(O_CREAT | O_EXCL);  // made by someone else just now
            fd = open(r.native.c_str(), flags, mode);
            exists = true;
        }
        if (fd < 0) {
            const int err = errno;
            if (noFollow && err == ELOOP) return invalid(ERROR_STOPPED_ON_SYMLINK);
            return invalid(err == EEXIST ? ERROR_FILE_EXISTS : talmo::fs::win32FromErrno(err));
        }
        if (noFollow) {
            struct stat opened;
            if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                close(fd);
                return invalid(ERROR_ACCESS_DENIED);
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        f->readable = bits & kRead;
        f->writable = wantWrite;
        f->created = !exists;
        if (!exists) {
            struct stat nst;
            if (fstat(fd, &nst) == 0) {
                f->key = {nst.st_dev, nst.st_ino};
                DWORD err = 0;
                f->openingId = enterOpening(f->key, dwDesiredAccess, dwShareMode, err);
            }
            if (isFatVolume(r.native)) {
                std::uint32_t a = ATTR_ARCH;
                if (dwFlagsAndAttributes & FILE_ATTRIBUTE_HIDDEN) a |= ATTR_HIDDEN;
                if (dwFlagsAndAttributes & FILE_ATTRIBUTE_SYSTEM) a |= ATTR_SYS;
                setFatAttributesFd(fd, a);
            }
        }
    }
    f->fd = fd;
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (dwFlagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    HANDLE h = makeHandle(f);
    // Windows tells an opened or replaced existing file apart from a new one.
    SetLastError(
        exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
            ? ERROR_ALREADY_EXISTS
            : ERROR_SUCCESS);
    return h;
}

}  // namespace

extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE) {
    return openFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                    dwFlagsAndAttributes, 0666);
}

HANDLE talmo::fs::createFileWithMode(LPCWSTR path, DWORD access, DWORD share, DWORD disposition,
                                     DWORD flagsAndAttributes, std::uint32_t mode) {
    return openFile(path, access, share, disposition, flagsAndAttributes,
                    static_cast<mode_t>(mode & 0777));
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (lpOverlapped) return fail(ERROR_NOT_SUPPORTED);
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    if (f->directory) return fail(ERROR_INVALID_FUNCTION);
    if (!f->readable) return fail(ERROR_ACCESS_DENIED);
    if (!lpBuffer && nNumberOfBytesToRead) return fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    auto* p = static_cast<char*>(lpBuffer);
    while (done < nNumberOfBytesToRead) {
        ssize_t n = read(f->fd, p + done, nNumberOfBytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
            return failErrno(errno);
        }
        if (n == 0) break;  // the end of the file: TRUE with fewer bytes
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped) return fail(ERROR_NOT_SUPPORTED);
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    if (f->directory) return fail(ERROR_INVALID_FUNCTION);
    if (!f->writable) return fail(ERROR_ACCESS_DENIED);
    if (!lpBuffer && nNumberOfBytesToWrite) return fail(ERROR_INVALID_PARAMETER);
    dropKeptRead(*f);
    DWORD done = 0;
    const auto* p = static_cast<const char*>(lpBuffer);
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = write(f->fd, p + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (f->replacement) f->replacement->failed = true;
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return failErrno(err);
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

namespace {

bool seek(const Ref<FileObject>& f, LONGLONG distance, DWORD method, LONGLONG& pos) {
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
    }
    if (whence == SEEK_SET && distance < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    off_t r = lseek(f->fd, static_cast<off_t>(distance), whence);
    if (r < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : talmo::fs::win32FromErrno(errno));
        return false;
    }
    pos = r;
    return true;
}

}  // namespace

extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod) {
    auto f = fileOf(hFile);
    if (!f) return INVALID_SET_FILE_POINTER;
    LONGLONG distance =
        lpDistanceToMoveHigh
            ? static_cast<LONGLONG>(
                  (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                  static_cast<DWORD>(lDistanceToMove))
            : static_cast<LONGLONG>(lDistanceToMove);
    LONGLONG pos;
    if (!seek(f, distance, dwMoveMethod, pos)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(pos >> 32);
    // A position whose low part looks like the failure value is told apart by the last error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos);
}

extern "C" BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                 PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    LONGLONG pos;
    if (!seek(f, liDistanceToMove.QuadPart, dwMoveMethod, pos)) return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto f = fileOf(hFile);
    struct stat st;
    if (!f || fstat(f->fd, &st) != 0) {
        if (f) SetLastError(talmo::fs::win32FromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    const std::uint64_t size = f->directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

extern "C" BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    if (!lpFileSize) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return failErrno(errno);
    lpFileSize->QuadPart = f->directory ? 0 : st.st_size;
    return TRUE;
}

extern "C" BOOL SetEndOfFile(HANDLE hFile) {
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    if (!f->writable) return fail(ERROR_ACCESS_DENIED);
    if (const DWORD err = guardWrite(f->path)) return fail(err);
    dropKeptRead(*f);
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd, pos) != 0) {
        if (f->replacement) f->replacement->failed = true;
        return failErrno(errno);
    }
    return TRUE;
}

namespace talmo::fs {

bool discardNewContent(HANDLE file) {
    auto f = fileOf(file);
    if (!f) return false;
    if (f->replacement) {
        f->replacement->failed = true;
        return true;
    }
    if (f->created) {
        f->deleteOnClose = true;
        return true;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
}

}  // namespace talmo::fs

extern "C" BOOL FlushFileBuffers(HANDLE hFile) {
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    if (fsync(f->fd) != 0) {
        if (f->replacement) f->replacement->failed = true;
        return failErrno(errno);
    }
    return TRUE;
}

extern "C" BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                            LPFILETIME lpLastWriteTime) {
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return failErrno(errno);
    if (lpCreationTime)
        *lpCreationTime = talmo::fs::fileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    if (lpLastAccessTime)
        *lpLastAccessTime = talmo::fs::fileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    if (lpLastWriteTime)
        *lpLastWriteTime = talmo::fs::fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return TRUE;
}

extern "C" BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime,
                            const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime) {
    (void)lpCreationTime;  // Linux keeps no settable creation time
    auto f = fileOf(hFile);
    if (!f) return FALSE;
    auto toSpec = [](const FILETIME* ft) {
        timespec ts{0, UTIME_OMIT};
        if (ft && (ft->dwLowDateTime || ft->dwHighDateTime)) {
            const std::int64_t ns = talmo::fs::unixNanosFromFileTime(*ft);
            ts.tv_sec = ns / 1000000000;
            ts.tv_nsec = ns % 1000000000;
            if (ts.tv_nsec < 0) {
                ts.tv_nsec += 1000000000;
                --ts.tv_sec;
            }
        }
        return ts;
    };
    const timespec times[2] = {toSpec(lpLastAccessTime), toSpec(lpLastWriteTime)};
    // A change of times writes the file's entry, through any handle (one opened for its
    // attributes alone included).
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT)
        if (const DWORD err = guardWrite(f->path)) return fail(err);
    if (futimens(f->fd, times) != 0) return failErrno(errno);
    return TRUE;
}

extern "C" DWORD GetFileType(HANDLE hFile) {
    if (handleAs<FileObject>(hFile) || handleAs<VolumeObject>(hFile)) {
        SetLastError(ERROR_SUCCESS);
        return FILE_TYPE_DISK;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
}

// ---- mappings
// ------------------------------------------------------------------------------------

extern "C" HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                     LPCWSTR lpName) {
    if (lpName && *lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const DWORD protect = flProtect & 0xFF;
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE && protect != PAGE_WRITECOPY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::uint64_t size = (std::uint64_t(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    auto m = makeRef<MappingObject>();
    m->writable = protect == PAGE_READWRITE;
    m->copyOnWrite = protect == PAGE_WRITECOPY;

    if (hFile == INVALID_HANDLE_VALUE) {
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        m->fd = memfd_create("talmo-mapping", MFD_CLOEXEC);
        if (m->fd < 0 || ftruncate(m->fd, static_cast<off_t>(size)) != 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        m->size = size;
        return makeHandle(m);
    }

    auto f = handleAs<FileObject>(hFile);
    if (!f || f->directory) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!f->readable || (m->writable && !f->writable)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Its views write the file as WriteFile does.
    if (m->writable) dropKeptRead(*f);
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        SetLastError(talmo::fs::win32FromErrno(errno));
        return nullptr;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 && fileSize == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (size > fileSize) {
        // A mapping larger than the file makes the file that large.
        if (!m->writable) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (ftruncate(f->fd, static_cast<off_t>(size)) != 0) {
            if (f->replacement) f->replacement->failed = true;
            SetLastError(talmo::fs::win32FromErrno(errno));
            return nullptr;
        }
    }
    m->size = size ? size : fileSize;
    m->fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    m->replacement = f->replacement;
    return makeHandle(m);
}

extern "C" LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                SIZE_T dwNumberOfBytesToMap) {
    auto m = handleAs<MappingObject>(hFileMappingObject);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::uint64_t offset = (std::uint64_t(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % 65536 != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (offset >= m->size || dwNumberOfBytesToMap > m->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::size_t length =
        dwNumberOfBytesToMap ? dwNumberOfBytesToMap : static_cast<std::size_t>(m->size - offset);
    const bool write = dwDesiredAccess & (FILE_MAP_WRITE | FILE_MAP_COPY);
    const bool copy = (dwDesiredAccess & FILE_MAP_COPY) || m->copyOnWrite;
    if (write && !copy && !m->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* p = mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0),
                   copy ? MAP_PRIVATE : MAP_SHARED, m->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : talmo::fs::win32FromErrno(errno));
        return nullptr;
    }
    View v{length, -1, offset};
    // A shared write view keeps the file at hand for writes and writeback through the file.
    if (write && !copy) v.fd = fcntl(m->fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(g_viewMu);
    views()[reinterpret_cast<std::uintptr_t>(p)] = v;
    return p;
}

namespace {

// The view holding `address`: its start and what is known of it; false (last error set) for an
// address outside every view.
bool findView(std::uintptr_t address, std::uintptr_t& base, View& view) {
    std::lock_guard lock(g_viewMu);
    auto it = views().upper_bound(address);
    if (it == views().begin()) return fail(ERROR_INVALID_ADDRESS);
    --it;
    if (address >= it->first + it->second.length) return fail(ERROR_INVALID_ADDRESS);
    base = it->first;
    view = it->second;
    return true;
}

// The pages of a view holding [address, address + bytes) (to the view's end for 0) handed to
// msync with `flags`, or for a shared write view's writeback start, to the file's writeback.
BOOL syncView(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush, int flags) {
    const auto addr = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
    std::uintptr_t base;
    View view;
    if (!findView(addr, base, view)) return FALSE;
    const long page = sysconf(_SC_PAGESIZE);
    const std::uintptr_t start = addr & ~static_cast<std::uintptr_t>(page - 1);
    const std::uintptr_t end = dwNumberOfBytesToFlush
                                   ? std::min(addr + dwNumberOfBytesToFlush, base + view.length)
                                   : base + view.length;
    if (flags == MS_ASYNC && view.fd >= 0) {
        // msync with MS_ASYNC does nothing on Linux (the pages are already known dirty): the
        // file's writeback of the range is started instead, without waiting for it.
        if (sync_file_range(view.fd, static_cast<off_t>(view.offset + (start - base)),
                            static_cast<off_t>(end - start), SYNC_FILE_RANGE_WRITE) != 0)
            return failErrno(errno);
        return TRUE;
    }
    if (msync(reinterpret_cast<void*>(start), end - start, flags) != 0) return failErrno(errno);
    return TRUE;
}

}  // namespace

BOOL talmo::fs::writeView(LPVOID address, LPCVOID bytes, SIZE_T count) {
    if (count == 0) return TRUE;
    if (!bytes) return fail(ERROR_INVALID_PARAMETER);
    const auto addr = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t base;
    View view;
    if (!findView(addr, base, view)) return FALSE;
    if (count > base + view.length - addr) return fail(ERROR_INVALID_ADDRESS);
    if (view.fd < 0) {
        std::memcpy(address, bytes, count);
        return TRUE;
    }
    // The file's pages are the view's pages (one page cache): written through the file, the
    // bytes show in the view at once, without a fault for every fresh page of the view.
    const auto* from = static_cast<const char*>(bytes);
    std::uint64_t at = view.offset + (addr - base);
    while (count > 0) {
        const ssize_t n = pwrite(view.fd, from, count, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        if (n == 0) return fail(ERROR_WRITE_FAULT);
        from += n;
        at += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return TRUE;
}

extern "C" BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
    return syncView(lpBaseAddress, dwNumberOfBytesToFlush, MS_SYNC);
}

long long talmo::fs::copyFileData(HANDLE from, HANDLE to, std::size_t count) {
    auto in = fileOf(from);
    auto out = fileOf(to);
    if (!in || !out) return -1;
    auto refused = [](DWORD err) {
        fail(err);
        return -1LL;
    };
    if (in->directory || out->directory) return refused(ERROR_INVALID_FUNCTION);
    if (!in->readable || !out->writable) return refused(ERROR_ACCESS_DENIED);
    dropKeptRead(*out);
    auto failed = [&](int err) {
        if (out->replacement) out->replacement->failed = true;
        failErrno(err);
        return -1LL;
    };
    std::size_t done = 0;
    bool inKernel = true;
    while (done < count && inKernel) {
        const ssize_t n = copy_file_range(in->fd, nullptr, out->fd, nullptr, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return static_cast<long long>(done);
        if (errno == EINTR) continue;
        // Refused between these two files (other file systems, a kernel without it): the
        // buffer does the rest. Any other error is the copy's own.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            return failed(errno);
        inKernel = false;
    }
    if (done == count) return static_cast<long long>(done);
    constexpr std::size_t kBuffer = 1 << 20;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(kBuffer);
    while (done < count) {
        const ssize_t got = read(in->fd, buffer.get(), std::min(kBuffer, count - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n =
                write(out->fd, buffer.get() + put, static_cast<std::size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            put += n;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

BOOL talmo::fs::startFileWriteback(HANDLE file, std::uint64_t offset, std::uint64_t count) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    if (count == 0) return TRUE;
    if (sync_file_range(f->fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                        SYNC_FILE_RANGE_WRITE) != 0 &&
        errno != ENOSYS && errno != ESPIPE && errno != EINVAL)
        return failErrno(errno);
    return TRUE;
}

BOOL talmo::fs::lockFileOwner(HANDLE file) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    // flock belongs to the open file description, and takes a handle opened for reading alone:
    // two handles of one process exclude each other as two processes do.
    if (flock(f->fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        return fail(err == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : talmo::fs::win32FromErrno(err));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::fileIdentityOf(HANDLE file, FileIdentity& out) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    if (int err = identityAt(f->fd, "", AT_EMPTY_PATH, out)) return failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::volumeKeepsFileNumbers(HANDLE file, bool& keeps) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    struct statfs st;
    if (fstatfs(f->fd, &st) != 0) return failErrno(errno);
    keeps = keepsFileNumbers(st);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool talmo::fs::detail::keepsFileNumbers(const struct statfs& st) {
    // The kinds whose numbers are made up at load time (or by a server, or by a FUSE program).
    constexpr unsigned long kMadeUp[] = {
        0x4d44,      // FAT (msdos, vfat)
        0x2011bab0,  // exFAT
        0x65735546,  // FUSE
        0xff534d42,  // CIFS
        0xfe534d42,  // SMB2
        0x517b,      // SMB
    };
    const auto type = static_cast<unsigned long>(st.f_type) & 0xffffffffUL;
    return std::find(std::begin(kMadeUp), std::end(kMadeUp), type) == std::end(kMadeUp);
}

bool talmo::fs::mayBeNamesOfOneChain(std::u16string_view a, std::u16string_view b) {
    const std::u16string pathA(a), pathB(b);
    const auto openToRead = [](const std::u16string& path) {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE ha = openToRead(pathA);
    if (ha == INVALID_HANDLE_VALUE) return false;
    FileIdentity ia, ib;
    bool keeps = true;
    const bool known = fileIdentityOf(ha, ia) && volumeKeepsFileNumbers(ha, keeps);
    HANDLE hb =
        known && !keeps && fileIdentity(pathB, ib) ? openToRead(pathB) : INVALID_HANDLE_VALUE;
    bool same = hb != INVALID_HANDLE_VALUE && ia.size == ib.size &&
                !(ia.bornNanos && ib.bornNanos && ia.bornNanos != ib.bornNanos);
    std::vector<char> ba(64 * 1024), bb(ba.size());
    for (std::uint64_t left = ia.size; same && left > 0;) {
        const DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(left, ba.size()));
        DWORD ra = 0, rb = 0;
        same = ReadFile(ha, ba.data(), n, &ra, nullptr) &&
               ReadFile(hb, bb.data(), n, &rb, nullptr) && ra == n && rb == n &&
               std::memcmp(ba.data(), bb.data(), n) == 0;
        left -= n;
    }
    CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
    return same;
}

BOOL talmo::fs::writtenCloseMayWait(std::u16string_view windowsPath, bool& mayWait) {
    Resolved r;
    if (DWORD err = resolve(windowsPath, Need::Exists, r)) {
        SetLastError(err);
        return FALSE;
    }
    struct statfs st;
    if (statfs(r.native.c_str(), &st) != 0) return failErrno(errno);
    mayWait = (static_cast<unsigned long>(st.f_type) & 0xffffffffUL) == 0x4d44;  // msdos, vfat
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::flushFileData(HANDLE file) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    if (fdatasync(f->fd) != 0) {
        if (f->replacement) f->replacement->failed = true;
        return failErrno(errno);
    }
    return TRUE;
}

namespace {

BOOL growForced(HANDLE file, std::uint64_t bytes, const std::u16string_view* note) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    if (!f->writable) return fail(ERROR_ACCESS_DENIED);
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return failErrno(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= bytes) return TRUE;
    // Counted in the volume's clusters (FAT's allocation unit is the block size it reports), as a
    // sound chain holds them: one for each cluster begun.
    struct statfs volume {};
    if (fstatfs(f->fd, &volume) == 0 && volume.f_bsize > 0) {
        const auto unit = static_cast<std::uint64_t>(volume.f_bsize);
        if ((bytes + unit - 1) / unit == (size + unit - 1) / unit) return TRUE;
    }
    if (const DWORD err = guardWrite(f->path)) return fail(err);
    // The note on the disk before anything of the growth: a cut inside the growth then always
    // leaves it for the next reader.
    if (note) {
        Resolved n;
        if (const DWORD err = resolve(*note, Need::Parent, n)) return fail(err);
        if (const DWORD err = noteGrowth(n.native, f->path, size, bytes)) return fail(err);
    }
    dropKeptRead(*f);
    int r;
    do {
        r = ftruncate(f->fd, static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    // A server that grows no file by its size (FUSE's FAT answers EPERM) is left to grow it with
    // what is written next, as any write does there: zeros written ahead would not do, as its
    // writes within a file's end may land elsewhere than asked.
    if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) return TRUE;
    if (r != 0 || fsync(f->fd) != 0) {
        if (f->replacement) f->replacement->failed = true;
        return failErrno(errno);
    }
    return TRUE;
}

}  // namespace

BOOL talmo::fs::growFileForced(HANDLE file, std::uint64_t bytes) {
    return growForced(file, bytes, nullptr);
}

BOOL talmo::fs::growFileNoted(HANDLE file, std::uint64_t bytes, std::u16string_view note) {
    return growForced(file, bytes, &note);
}

BOOL talmo::fs::reserveFileSpace(HANDLE file, std::uint64_t bytes) {
    auto f = fileOf(file);
    if (!f) return FALSE;
    if (bytes == 0) return TRUE;
    if (const DWORD err = guardWrite(f->path)) return fail(err);
    int r;
    do {
        r = fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return failErrno(errno);
    return TRUE;
}

BOOL talmo::fs::endChainAtSize(std::u16string_view path) {
    Resolved r;
    if (const DWORD err = resolve(path, Need::Exists, r)) return fail(err);
    struct statfs volume {};
    if (statfs(r.native.c_str(), &volume) != 0) return failErrno(errno);
    struct stat before {};
    if (lstat(r.native.c_str(), &before) != 0) return failErrno(errno);
    // Only the kernel's FAT driver keeps a chain apart from the size, and only a file's clusters.
    if ((static_cast<unsigned long>(volume.f_type) & 0xffffffffUL) != 0x4d44 ||
        !S_ISREG(before.st_mode) || before.st_size == 0 || (volume.f_flags & ST_RDONLY)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (const DWORD err = guardWrite(r.native)) return fail(err);
    // The bytes a read of this process kept (win/whole_reads.h) are known by the file's identity,
    // which the cut changes while the bytes stay: they are carried over to the identity after it.
    FileIdentity was;
    const bool known = identityAt(AT_FDCWD, r.native.c_str(), AT_SYMLINK_NOFOLLOW, was) == 0 &&
                       was.size == static_cast<std::uint64_t>(before.st_size);
    // By its path: no handle opened to write, whose close waits on a "flush" mount.
    int rc;
    do {
        rc = truncate(r.native.c_str(), before.st_size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failErrno(errno);
    // The driver reports what it met in the cut by setting the volume read-only, not by the cut's
    // answer.
    struct statfs now {};
    if (statfs(r.native.c_str(), &now) == 0 && (now.f_flags & ST_RDONLY))
        return fail(ERROR_DISK_CORRUPT);
    // The cut stamps the file as written: its time is put back, as readers know it by its size
    // and time.
    struct stat after {};
    if (stat(r.native.c_str(), &after) == 0 && (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                                after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        if (utimensat(AT_FDCWD, r.native.c_str(), times, 0) != 0) return failErrno(errno);
    }
    FileIdentity cut;
    if (known && identityAt(AT_FDCWD, r.native.c_str(), AT_SYMLINK_NOFOLLOW, cut) == 0)
        carryWholeRead(was, cut);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::makeRoomForNames(std::u16string_view folder,
                                 const std::vector<std::u16string>& names) {
    Resolved r;
    if (const DWORD err = resolve(folder, Need::Exists, r)) return fail(err);
    if (const DWORD err = guardWrite(r.native)) return fail(err);
    const int dir = open(r.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failErrno(errno);
    struct stat before {
    }, after{};
    if (fstat(dir, &before) != 0) {
        const int e = errno;
        close(dir);
        return failErrno(e);
    }
    // Made and removed here by their entries alone: empty files hold no cluster, so no removal
    // needs the care (nor the folder's force) the removal of a file does.
    std::vector<std::string> made;
    int failure = 0;
    for (const std::u16string& name : names) {
        const std::string leaf = talmo::toUtf8(name);
        if (leaf.empty() || leaf.find('/') != std::string::npos ||
            name.find(u'\\') != std::u16string::npos) {
            failure = EINVAL;
            break;
        }
        // Not opened for writing: on a FAT volume mounted with "flush" such a close waits.
        const int fd = openat(dir, leaf.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // a name that stands is left alone
            failure = errno;
            break;
        }
        close(fd);
        made.push_back(leaf);
    }
    // Only the names made here (O_EXCL) go.
    for (const std::string& leaf : made)
        unlinkat(dir, leaf.c_str(), 0);
    int err = failure;
    if (!err && fstat(dir, &after) != 0) err = errno;
    if (!err && after.st_size != before.st_size && fsync(dir) != 0) err = errno;
    close(dir);
    if (err) return failErrno(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::startViewWriteback(LPCVOID address, SIZE_T bytes) {
    return syncView(address, bytes, MS_ASYNC);
}

extern "C" BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    View view;
    {
        std::lock_guard lock(g_viewMu);
        auto it = views().find(reinterpret_cast<std::uintptr_t>(lpBaseAddress));
        if (it == views().end()) return fail(ERROR_INVALID_ADDRESS);
        view = it->second;
        views().erase(it);
    }
    munmap(const_cast<void*>(lpBaseAddress), view.length);
    if (view.fd >= 0) close(view.fd);
    return TRUE;
}

// ---- ReplacementBatch
// ------------------------------------------------------------------------------

talmo::fs::ReplacementBatch::ReplacementBatch(std::size_t maxPending) : m_owner(!t_pending) {
    if (m_owner) {
        t_pending = new PendingReplacements;
        t_pending->max = std::max<std::size_t>(1, maxPending);
    }
}

talmo::fs::ReplacementBatch::~ReplacementBatch() {
    if (!m_owner) return;
    PendingReplacements* p = t_pending;
    settle(*p);
    t_pending = nullptr;
    delete p;
}

bool talmo::fs::replacementsBatched() {
    return t_pending != nullptr;
}

bool talmo::fs::ReplacementBatch::Flush() {
    return t_pending ? settle(*t_pending) : true;
}
