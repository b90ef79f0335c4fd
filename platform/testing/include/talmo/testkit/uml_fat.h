// The kernel's own FAT driver for tests, as a desktop mounts the player: a FAT32 image served by a
// user-mode Linux kernel (Debian packages user-mode-linux and kmod) that boots with this
// machine's files as its root, so that the project's own built programs run inside it from where
// they are here. Each boot mounts the image, runs a list of shell steps, and either unmounts and
// powers off or has its power cut (the kernel killed): what it had not written to its disk is
// then lost, as when the player is unplugged. No privileges, no loop device, no module of the
// host. The kernel runs with the kit's library preloaded that moves its processes' vector
// registers at the host's whole size (uml_xstate_preload.cpp).
//
// AddressSanitizer cannot map its shadow memory in the user-mode kernel's processes: a sanitized
// test tree builds the programs the steps run once more without it, below it in "uml"
// (umlProgram gives their paths).
//
// The kill keeps every write the kernel had handed its disk, since the image is a file here: it is
// a disk that has no cache. A boot on UmlDisk::logWrites is the cut file systems are tested with:
// the disk's writes logged as a flush makes them durable, and the image of any moment replayed
// from the log afterwards, the disk's cache lost whole or written in part in its own order
// (talmo/testkit/write_log.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talmo/testkit/write_log.h"

namespace talmo::testkit {

// The disk the user-mode kernel mounts the image from (the device-mapper modules of the
// user-mode kernel and dmsetup, Debian package dmsetup, for all but the first).
enum class UmlDisk {
    // The image itself.
    plain,
    // The image under a log-writes target, its log on a second disk (a file the kit makes):
    // UmlFat::writeLog and UmlFat::replayTo give what the disk holds after a power cut. Each
    // step runs between the marks "step-N-begin" and "step-N-end" (N counted from 0), and the
    // boot begins with a copy of the image as it was (UmlFat::startImage). A step that ends in
    // a power cut may take its end mark with it.
    logWrites,
    // The image under a delay target: each cache flush the disk is sent waits flushDelayMs,
    // as a slow disk's does.
    slowFlushes,
};

struct UmlBootOptions {
    // Variables of every step, "NAME=value", over those passed on from this process (every
    // TALMO_*, XDG_*, LANG, LC_*, TZ, QT_QPA_PLATFORM and UBSAN_OPTIONS). HOME, XDG_CACHE_HOME,
    // XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR are folders of the image's own (below
    // the boot scripts' folder) unless given here: locks taken in the user-mode kernel do not
    // reach this machine's processes, so a step sharing their folders would take a live
    // process's lock as free (and, say, sweep its private folder away).
    std::vector<std::string> environment;
    // The power is cut once this step (counted from 0) has ended; -1: after every step the
    // volume is unmounted and the kernel powers off.
    int cutAfterStep = -1;
    // The power is cut as soon as a step prints a line holding this text (none when empty).
    std::string cutAtLine;
    // Mount the image before the steps (the steps are run only when it mounted).
    bool mount = true;
    // The options of that mount: as desktops mount a removable volume ("flush": every close of a
    // file opened for writing writes it out and waits a tenth of a second).
    std::string mountOptions = "utf8,shortname=mixed,flush";
    // How long the boot may go without a line on its console before it counts as hung (its
    // power cut). A silence, not the whole boot: a long run of steps on a loaded machine is no
    // hang, and the test's own time limit bounds the whole.
    int timeoutSeconds = 600;
    UmlDisk disk = UmlDisk::plain;
    // UmlDisk::slowFlushes: how long each cache flush waits.
    int flushDelayMs = 10;
    // UmlDisk::logWrites: the log's disk (a sparse file): room for every write of the boot.
    int logMegabytes = 4096;
};

struct UmlStepResult {
    bool ran = false;    // the step began
    bool ended = false;  // and ended before the power went
    int exitCode = -1;
    std::string out;  // its standard output and error
};

struct UmlBootResult {
    bool booted = false;   // the kernel started and ran the boot's script
    bool mounted = false;  // the image was mounted
    bool cut = false;      // the power was cut (asked for, or the time was up)
    bool timedOut = false;
    std::vector<UmlStepResult> steps;
    std::string console;  // everything the kernel printed, its own messages included
    std::string why;      // what went wrong, when something did
    // Every step ran and answered 0 (the steps before a cut asked for).
    bool ok() const;
};

struct FsckResult {
    int exitCode = -1;
    std::string out;
    // fsck.fat -n found nothing to repair.
    bool clean() const { return exitCode == 0; }
    // The lines that name a file on a freed cluster or a size past its chain ("Contains a free
    // cluster", "cluster chain length is", "Files share clusters", "invalid cluster", ...):
    // what a power cut must never leave. Lost clusters, a dirty bit and free space counts are not
    // among them.
    std::vector<std::string> brokenFiles() const;
};

class UmlFat {
  public:
    // Makes a FAT32 image of `megabytes` (at least 40) as "<mountPoint>.img" and a folder of
    // boot scripts "<mountPoint>.uml" (names nothing stands on), and the folder `mountPoint`
    // (when missing) where the boots mount it, its clusters of `clusterBytes` (0: mkfs.fat's
    // choice; small clusters make folders and files grow a cluster more often). Nothing is
    // booted yet.
    explicit UmlFat(std::string mountPoint, int megabytes = 64, int clusterBytes = 0);
    // Removes only what it made.
    ~UmlFat();
    UmlFat(const UmlFat&) = delete;
    UmlFat& operator=(const UmlFat&) = delete;

    // Whether the image is made and the user-mode kernel and its FAT modules are there; when
    // not, `why` says what is missing (for GTEST_SKIP).
    bool usable() const { return usable_; }
    const std::string& why() const { return why_; }
    const std::string& image() const { return image_; }
    const std::string& mountPoint() const { return mountPoint_; }

    // One boot running `steps` (each a /bin/sh command line) in order with the volume mounted,
    // their outputs collected. A boot the kernel could not start answers booted false and why.
    UmlBootResult boot(const std::vector<std::string>& steps, const UmlBootOptions& options = {});

    // fsck.fat -n of the image (never while a boot runs).
    FsckResult fsck() const;
    // The same of any FAT image, say a replayed state (replayTo) judged beside others.
    static FsckResult fsckOf(const std::string& image);
    // Copies the file or folder `path` of the volume (a path below its root, parts split by /)
    // to `to` on this machine, read straight from the image with mtools, not the driver; false
    // when it is not there or cannot be read whole.
    bool copyOut(const std::string& path, const std::string& to) const;
    // The names in the volume's folder `path` ("" for the root), read as copyOut does.
    std::vector<std::string> list(const std::string& path) const;
    // copyOut and list of any FAT image.
    static bool copyOutOf(const std::string& image, const std::string& path, const std::string& to);
    static std::vector<std::string> listOf(const std::string& image, const std::string& path);

    // The image as the last boot on UmlDisk::logWrites began, and that boot's log. A later boot
    // on another disk keeps both, so that a test can boot a replayed image and still replay
    // other moments of the same log.
    const std::string& startImage() const { return start_; }
    std::optional<WriteLog> writeLog(std::string* why = nullptr) const;
    // Writes the image of `state` of that log to `out`; `out` may be image(), the image then
    // replaced by the replayed one (for fsck, copyOut, list and the next boot).
    bool replayTo(const DiskState& state, const std::string& out, std::string* why = nullptr) const;
    // A step that puts the mark `name` (no blanks) into the log of a boot on UmlDisk::logWrites.
    std::string markStep(const std::string& name) const;

    // `step` made to print, after its own output, the number of cache flushes its disk
    // answered while it ran (counted at the disk under any device-mapper target; its exit
    // code kept); diskFlushes reads it back from the step's result.
    static std::string countingDiskFlushes(const std::string& step);
    static std::optional<long> diskFlushes(const UmlStepResult& step);

  private:
    std::string mountPoint_, image_, scripts_, start_, log_;
    bool usable_ = false;
    bool madeImage_ = false, madeFolder_ = false, madeScripts_ = false, madeHome_ = false;
    bool madeDevices_ = false, madeStart_ = false, madeLog_ = false;
    int boots_ = 0;
    std::string why_;
};

// Whether the user-mode kernel can boot here: what it needs is installed, and (asked once a
// process, with a short boot) it starts its first program. When not, `why` says what is missing
// or what the kernel printed as it stopped. A start seen is kept in the build tree
// (TALMO_BUILD_DIR's uml/probe-kept.txt) for the kernel's binary and the host's processor and
// kernel release: later processes read it instead of booting; any other answer boots again.
// TALMO_UML_KERNEL names a kernel to boot instead of the installed one.
bool umlUsable(std::string* why = nullptr);

// The path of a program of the build for use inside the user-mode kernel: the copy built
// without AddressSanitizer ("<build>/uml/bin/<name>") when the tree has one, else its own.
std::string umlProgram(const std::string& name);

}  // namespace talmo::testkit
