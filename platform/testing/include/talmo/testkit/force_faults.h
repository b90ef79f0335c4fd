// Faults of the disk for tests, made inside the test's own process: its forced writes (fsync,
// fdatasync, syncfs, whoever calls them, the libraries included) failing, counted, and a rename
// followed at once by a change of what stands under the new name (another process's step in
// between), and the closes of files opened for writing counted (on a FAT volume mounted with
// "flush" each such close waits a tenth of a second). Link talmo_force_faults into the test
// program: it puts its own fsync, fdatasync, syncfs, rename, renameat2 and close before the C
// library's for the whole process; with no fault set they go straight to the kernel. Its read and
// write count the bytes of chosen files (what the file layer reads and writes through them), its
// opendir and fdopendir the readings of chosen folders, its stat and lstat the look-ups in them.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace talmo::testkit {

// The kinds of forced write.
enum ForceKind : unsigned { kFsync = 1, kFdatasync = 2, kSyncfs = 4, kEveryForce = 7 };

// While one lives, every forced write of the kinds `kinds` whose descriptor's path holds
// `pathPart` (or, `exactly`, is that path) fails with `error` (EIO: what a failing player gives)
// without reaching the disk. For syncfs the path is that of the descriptor given, a folder of
// the volume. One at a time.
class FailingForces {
  public:
    explicit FailingForces(std::string pathPart, int error = EIO, unsigned kinds = kEveryForce,
                           bool exactly = false);
    ~FailingForces();
    FailingForces(const FailingForces&) = delete;
    FailingForces& operator=(const FailingForces&) = delete;
    // How many forced writes failed so far.
    int failed() const;
};

// The forced writes of this process while one lives, by kind (those that failed included).
class ForceCount {
  public:
    ForceCount();
    ~ForceCount();
    ForceCount(const ForceCount&) = delete;
    ForceCount& operator=(const ForceCount&) = delete;
    int fsyncs() const;
    int fdatasyncs() const;
    int syncfses() const;
    int total() const { return fsyncs() + fdatasyncs() + syncfses(); }
};

// While one lives, each rename (rename, renameat2) of this process that succeeded onto a path
// holding `pathPart` is followed at once by `then(target)`, before the renaming call returns.
class AfterRename {
  public:
    AfterRename(std::string pathPart, std::function<void(const std::string& target)> then);
    ~AfterRename();
    AfterRename(const AfterRename&) = delete;
    AfterRename& operator=(const AfterRename&) = delete;
};

// While one lives, each renameat2 of this process given flags (RENAME_NOREPLACE, ...) fails
// with `error` without reaching the kernel, as on a volume that takes no rename flags (FUSE
// mounts and network shares answer EINVAL, older kernels ENOSYS). Plain renames go through.
class RefusedRenameFlags {
  public:
    explicit RefusedRenameFlags(int error = EINVAL);
    ~RefusedRenameFlags();
    RefusedRenameFlags(const RefusedRenameFlags&) = delete;
    RefusedRenameFlags& operator=(const RefusedRenameFlags&) = delete;
    // How many renames were refused so far.
    int refused() const;
};

// While one lives, each close (close) of a descriptor of this process that was open for writing
// (O_WRONLY or O_RDWR) and whose path holds `pathPart` is taken down with that path. A close
// the C library makes inside (fclose, closedir) is not seen.
class WrittenCloses {
  public:
    explicit WrittenCloses(std::string pathPart);
    ~WrittenCloses();
    WrittenCloses(const WrittenCloses&) = delete;
    WrittenCloses& operator=(const WrittenCloses&) = delete;
    // The paths closed so far, in order (a file's name when it was closed).
    std::vector<std::string> paths() const;
};

// The bytes this process reads from (read) and writes to (write) the files whose path holds one
// of `pathParts` while one lives (each file counted under the first part its path holds). One at
// a time.
class FileBytes {
  public:
    explicit FileBytes(std::vector<std::string> pathParts);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    long long read() const;
    // The bytes read of the files counted under `part`, one of `pathParts`.
    long long readOf(const std::string& part) const;
    long long written() const;
};

// The folders this process opens to read their entries (opendir, fdopendir: each a reading of
// the whole folder) whose path is `path` while one lives, and the look-ups of its entries one
// by one (stat, lstat of a path in it). One at a time.
class FolderReadings {
  public:
    explicit FolderReadings(std::string path);
    ~FolderReadings();
    FolderReadings(const FolderReadings&) = delete;
    FolderReadings& operator=(const FolderReadings&) = delete;
    int count() const;
    int lookups() const;
};

}  // namespace talmo::testkit
