// Faults of the disk for tests, made inside the test's own process: its forced writes (fsync,
// fdatasync, syncfs, whoever calls them, the libraries included) failing, counted, and a rename
// followed at once by a change of what stands under the new name (another process's step in
// between). Link talmo_force_faults into the test program: it puts its own fsync, fdatasync,
// syncfs, rename and renameat2 before the C library's for the whole process; with no fault set
// they go straight to the kernel.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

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

}  // namespace talmo::testkit
