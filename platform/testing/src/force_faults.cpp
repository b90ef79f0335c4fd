// See force_faults.h. These definitions come before the C library's in the program, so every
// caller in the process (the shared platform layer too) reaches them; each ends in the system
// call itself.
#include "talmo/testkit/force_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Faults {
    std::mutex mutex;
    std::string failing;  // the path part whose forces fail; empty: none
    int error = EIO;
    unsigned kinds = talmo::testkit::kEveryForce;
    bool exactly = false;
    int failed = 0;
    bool counting = false;
    int fsyncs = 0, fdatasyncs = 0, syncfses = 0;
    std::string renamed;  // the path part after whose renames `then` runs; empty: none
    std::function<void(const std::string&)> then;
    int refusingFlags = 0;  // the errno renames given flags fail with; 0: none fail
    int refusedRenames = 0;
    std::string closing;  // the path part whose written closes are taken down; empty: none
    std::vector<std::string> closed;
    std::vector<std::string> counted;  // the path parts whose bytes read and written are counted
    long long bytesRead = 0, bytesWritten = 0;
    std::vector<long long> readOfPart;  // the bytes read of each of `counted`
    std::string readFolder;             // the folder whose readings are counted; empty: none
    std::string givenFolder;            // that folder as the test named it
    int folderReadings = 0;
    int entryLookups = 0;
};

// Whether closes are watched at all: read before any lock, so that a close with nothing to take
// down costs no more than the system call.
std::atomic<bool> g_watchingCloses{false};
// Whether bytes are counted at all, read the same way.
std::atomic<bool> g_countingBytes{false};
// Whether folder readings are counted at all, read the same way.
std::atomic<bool> g_countingFolders{false};

Faults& faults() {
    static Faults* f = new Faults;  // lives as long as the process, whoever calls last
    return *f;
}

std::string pathOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The fault of one forced write: 0 to let it through, else the errno it fails with.
int forceFault(int fd, int Faults::*counter, unsigned kind) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    if (f.counting) ++(f.*counter);
    if (f.failing.empty() || !(f.kinds & kind)) return 0;
    const std::string path = pathOf(fd);
    if (f.exactly ? path != f.failing : path.find(f.failing) == std::string::npos) return 0;
    ++f.failed;
    return f.error;
}

int forced(int fd, int Faults::*counter, unsigned kind, long call) {
    if (const int err = forceFault(fd, counter, kind)) {
        errno = err;
        return -1;
    }
    return static_cast<int>(::syscall(call, fd));
}

int renamed(int rc, const char* target) {
    if (rc != 0) return rc;
    std::function<void(const std::string&)> then;
    {
        Faults& f = faults();
        std::lock_guard lock(f.mutex);
        if (f.renamed.empty() || std::string_view(target).find(f.renamed) == std::string::npos)
            return rc;
        then = f.then;
    }
    const int saved = errno;
    then(target);
    errno = saved;
    return rc;
}

ssize_t countedBytes(int fd, ssize_t n, long long Faults::*total) {
    if (n <= 0 || !g_countingBytes.load(std::memory_order_relaxed)) return n;
    const int saved = errno;
    const std::string path = pathOf(fd);
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    for (std::size_t i = 0; i < f.counted.size(); ++i) {
        if (path.find(f.counted[i]) != std::string::npos) {
            f.*total += n;
            if (total == &Faults::bytesRead) f.readOfPart[i] += n;
            break;
        }
    }
    errno = saved;
    return n;
}

// A reading of the folder `path` (or of the folder open as `fd`).
void countedFolder(const std::string& path) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (!f.readFolder.empty() && p == f.readFolder) ++f.folderReadings;
}

// A look-up of the path `path` alone: counted when it names an entry of the counted folder.
void countedLookup(const char* path) {
    if (!path || !g_countingFolders.load(std::memory_order_relaxed)) return;
    const int saved = errno;
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < p.size()) {
        const std::string_view folder = p.substr(0, slash);
        Faults& f = faults();
        std::lock_guard lock(f.mutex);
        if (!f.readFolder.empty() && (folder == f.readFolder || folder == f.givenFolder))
            ++f.entryLookups;
    }
    errno = saved;
}

// The C library's own function `name`, past this program's.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" DIR* opendir(const char* path) {
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    DIR* d = real(path);
    if (d && g_countingFolders.load(std::memory_order_relaxed)) {
        const int saved = errno;
        char full[4096];
        countedFolder(::realpath(path, full) ? full : path);
        errno = saved;
    }
    return d;
}

extern "C" DIR* fdopendir(int fd) {
    static const auto real = next<DIR* (*)(int)>("fdopendir");
    if (g_countingFolders.load(std::memory_order_relaxed)) {
        const int saved = errno;
        countedFolder(pathOf(fd));
        errno = saved;
    }
    return real(fd);
}

extern "C" int stat(const char* path, struct stat* st) {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    countedLookup(path);
    return real(path, st);
}

extern "C" int lstat(const char* path, struct stat* st) {
    static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
    countedLookup(path);
    return real(path, st);
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    return countedBytes(fd, static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, n)),
                        &Faults::bytesRead);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    return countedBytes(fd, static_cast<ssize_t>(::syscall(SYS_write, fd, buffer, n)),
                        &Faults::bytesWritten);
}

extern "C" int fsync(int fd) {
    return forced(fd, &Faults::fsyncs, talmo::testkit::kFsync, SYS_fsync);
}

extern "C" int fdatasync(int fd) {
    return forced(fd, &Faults::fdatasyncs, talmo::testkit::kFdatasync, SYS_fdatasync);
}

extern "C" int syncfs(int fd) {
    return forced(fd, &Faults::syncfses, talmo::testkit::kSyncfs, SYS_syncfs);
}

extern "C" int close(int fd) {
    if (g_watchingCloses.load(std::memory_order_relaxed)) {
        const int flags = ::fcntl(fd, F_GETFL);
        const int mode = flags < 0 ? O_RDONLY : (flags & O_ACCMODE);
        if (mode == O_WRONLY || mode == O_RDWR) {
            const std::string path = pathOf(fd);
            Faults& f = faults();
            std::lock_guard lock(f.mutex);
            if (!f.closing.empty() && path.find(f.closing) != std::string::npos)
                f.closed.push_back(path);
        }
    }
    return static_cast<int>(::syscall(SYS_close, fd));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
    if (flags != 0) {
        Faults& f = faults();
        std::lock_guard lock(f.mutex);
        if (f.refusingFlags != 0) {
            ++f.refusedRenames;
            errno = f.refusingFlags;
            return -1;
        }
    }
    const int rc = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    return renamed(rc, to);
}

extern "C" int rename(const char* from, const char* to) {
    const int rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0u));
    return renamed(rc, to);
}

namespace talmo::testkit {

FailingForces::FailingForces(std::string pathPart, int error, unsigned kinds, bool exactly) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.failing = std::move(pathPart);
    f.error = error;
    f.kinds = kinds;
    f.exactly = exactly;
    f.failed = 0;
}

FailingForces::~FailingForces() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.failing.clear();
}

int FailingForces::failed() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.failed;
}

ForceCount::ForceCount() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.counting = true;
    f.fsyncs = f.fdatasyncs = f.syncfses = 0;
}

ForceCount::~ForceCount() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.counting = false;
}

int ForceCount::fsyncs() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.fsyncs;
}

int ForceCount::fdatasyncs() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.fdatasyncs;
}

int ForceCount::syncfses() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.syncfses;
}

AfterRename::AfterRename(std::string pathPart, std::function<void(const std::string&)> then) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.renamed = std::move(pathPart);
    f.then = std::move(then);
}

AfterRename::~AfterRename() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.renamed.clear();
    f.then = nullptr;
}

RefusedRenameFlags::RefusedRenameFlags(int error) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.refusingFlags = error;
    f.refusedRenames = 0;
}

RefusedRenameFlags::~RefusedRenameFlags() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.refusingFlags = 0;
}

int RefusedRenameFlags::refused() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.refusedRenames;
}

WrittenCloses::WrittenCloses(std::string pathPart) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.closing = std::move(pathPart);
    f.closed.clear();
    g_watchingCloses = true;
}

WrittenCloses::~WrittenCloses() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    g_watchingCloses = false;
    f.closing.clear();
}

std::vector<std::string> WrittenCloses::paths() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.closed;
}

FileBytes::FileBytes(std::vector<std::string> pathParts) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    f.counted = std::move(pathParts);
    f.readOfPart.assign(f.counted.size(), 0);
    f.bytesRead = f.bytesWritten = 0;
    g_countingBytes = true;
}

FileBytes::~FileBytes() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    g_countingBytes = false;
    f.counted.clear();
}

long long FileBytes::read() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.bytesRead;
}

long long FileBytes::readOf(const std::string& part) const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    for (std::size_t i = 0; i < f.counted.size(); ++i)
        if (f.counted[i] == part) return f.readOfPart[i];
    return 0;
}

long long FileBytes::written() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.bytesWritten;
}

FolderReadings::FolderReadings(std::string path) {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    char full[4096];
    f.readFolder = ::realpath(path.c_str(), full) ? full : path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    f.givenFolder = path;
    f.folderReadings = f.entryLookups = 0;
    g_countingFolders = true;
}

FolderReadings::~FolderReadings() {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    g_countingFolders = false;
    f.readFolder.clear();
    f.givenFolder.clear();
}

int FolderReadings::count() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.folderReadings;
}

int FolderReadings::lookups() const {
    Faults& f = faults();
    std::lock_guard lock(f.mutex);
    return f.entryLookups;
}

}  // namespace talmo::testkit
