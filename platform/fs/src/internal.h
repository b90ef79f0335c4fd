// Shared inside the file layer only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/ioctl.h"

#include <sys/stat.h>
#include <sys/vfs.h>

namespace talmo::fs::detail {

// A Windows-form path taken apart (no disk access).
struct ParsedPath {
    char16_t letter = 0;                // drive letter (upper case), 0 = relative to the cwd
    std::vector<std::u16string> names;  // folded: no ".", "..", empty names
    bool trailingSeparator = false;     // the text ended with a backslash
    bool device = false;                // "\\.\X:" names the volume of drive X
};

// Parses the Windows form. allowWildcards lets * and ? stand in the last name (listings).
// Returns 0 or the Win32 error.
DWORD parseWindowsPath(std::u16string_view path, ParsedPath& out, bool allowWildcards = false);

// How far resolution must get.
enum class Need {
    None,    // lexical: real case where entries exist, the rest as given; never fails for
             // a missing name
    Exists,  // the whole path must exist
    Parent,  // the folder must exist; the last name may be missing (creation)
};

struct Resolved {
    std::string native;   // the Linux path (real case where the entries exist)
    bool exists = false;  // the last name exists
    char16_t letter = 0;
    DriveInfo drive;  // the drive it lies on (letter != 0)
};

// Windows form -> Linux path with case resolution. Returns 0 or the Win32 error:
// ERROR_FILE_NOT_FOUND (Need::Exists, only the last name missing), ERROR_PATH_NOT_FOUND,
// ERROR_NOT_READY, ERROR_INVALID_NAME, ERROR_BAD_NETPATH, ERROR_FILENAME_EXCED_RANGE.
DWORD resolve(std::u16string_view path, Need need, Resolved& out, bool allowWildcards = false);
// `exactProbe`, when given, takes the place of the look at the path as given (the common case):
// a call the caller makes of that path anyway (a statx, say), true when it found the entry, so
// that a name in its real case costs the caller one call, not two. False sends the path through
// the case-blind walk, as a failed look does.
DWORD resolveParsed(const ParsedPath& parsed, Need need, Resolved& out,
                    const std::function<bool(const std::string&)>* exactProbe = nullptr);

// Finds the entry of a folder whose name equals `name` ignoring case (of several, the smallest).
// A big folder's names are read once and kept up to date by a watch of the folder
// (folder_names.cpp), so a look-up there costs no reading of the folder.
bool findNoCase(const std::string& folder, const std::string& name, std::string& found);
// The names of a big folder's entries whose names begin with `prefix` ignoring case, from the
// names kept. False where the folder's names are not kept (a small folder, a file system whose
// changes this kernel may not hear of): the caller reads the folder itself.
bool keptNamesBeginning(const std::string& folder, std::string_view prefix,
                        std::vector<std::string>& out);

// Whether `name` is surely not in `folder` (whose status is `st`), a folder on a volume whose
// look-ups ignore case (FAT), as its names read (kept for a big folder, or read now for a small
// one not read at its size before) tell: none of them equals it ignoring case. False where that
// is not known: the caller looks the name up. The caller makes sure the name is no short name.
bool keptAbsent(const std::string& folder, const struct stat& st, const std::string& name);

// Whether the system's own look-ups in `folder` (an existing folder, whose status is `st`) ignore
// case for ASCII names, as on a FAT volume: a name the kernel does not find there stands under
// no other case either.
bool lookupsIgnoreCaseIn(const std::string& folder, const struct stat& st);

// Lexically normalised absolute Linux path (no disk access except getcwd for relative ones).
std::string absoluteNative(std::string_view path);

// Asked by every write-mode operation with the Linux path it writes (see win/volume_guard.h):
// ERROR_SUCCESS, or ERROR_DISK_CORRUPT when the path lies on a guarded volume that must be
// checked (its connection's read runs first where it has not run).
DWORD guardWrite(const std::string& native);
// Both paths of a rename or a replacement.
inline DWORD guardWrite(const std::string& a, const std::string& b) {
    const DWORD err = guardWrite(a);
    return err ? err : guardWrite(b);
}
// An operation failed as a volume the driver set read-only fails (EROFS, EIO): the guard of the
// volume this thread last wrote asks whether its driver turned it.
void guardFailedWrite();

// Notes in the growth note `noteNative` (win/file_space.h; made when missing) that the file
// `fileNative` grows from `from` to `to` bytes, forced, where the file lies on the kernel's FAT;
// nothing elsewhere. 0 or the Win32 error.
DWORD noteGrowth(const std::string& noteNative, const std::string& fileNative, std::uint64_t from,
                 std::uint64_t to);

// Sets the last error and answers FALSE / the given failure value.
inline BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}
inline BOOL failErrno(int err);

// Attributes of an entry: dir/file, read-only from the mode, hidden for dot names or the FAT
// bit, the FAT bits on vfat (fd or path used to read them).
DWORD attributesOf(const std::string& nativePath, const struct stat& st, std::string_view name,
                   bool onFat);

// Whether a volume of this kind keeps its files' numbers (see volumeKeepsFileNumbers).
bool keepsFileNumbers(const struct statfs& st);
// Whether the folder lies on a vfat volume.
bool isFatVolume(const std::string& nativePath);
// rename(2) over whatever bears the name. On FAT a replaced file's clusters are given back at
// once while the name's entry gets the moved file's place only when that file's own inode is
// written: any later forced write would put the freed clusters on the disk under the name. There
// the replaced file is held until the moved file has been forced.
int renameOver(const std::string& from, const std::string& to);
// rename(2) that never replaces what bears the new name: with RENAME_NOREPLACE, or where the
// volume refuses the flag (EINVAL, ENOSYS), by a look-up of the name and a plain rename under
// locks every such rename of the program takes. Answers 0, or -1 with errno (EEXIST: the name
// stands, nothing was moved).
int renameNoReplace(const std::string& from, const std::string& to);
// Forces what `path` names (fsync), never waiting to open it (a FIFO under the name). Answers 0
// or the errno that stopped it: a name that cannot be opened (a link under it where O_NOFOLLOW is
// asked, a file this process may not read) is not forced, and that is a failure like a failed
// flush.
int forceNative(const std::string& path, int flags);
// Flushes the whole volume that holds `path`: its dirty data and entries written (syncfs), then
// the disk's own write cache, which syncfs asks only of file systems that have a sync of their
// own (ext4, xfs, btrfs, f2fs): on FAT it leaves the writes in the disk's volatile cache, where
// an unplug loses them and from which the disk writes in an order of its own. There one fsync
// of the descriptor sends the disk its flush. Answers 0 or the errno of the step that failed.
int flushVolumeNative(const std::string& path);
// Hands the dirty data and entries of the volume that holds `path` to its disk (syncfs): without
// flushing the disk's cache on volumes whose own sync sends no flush (FAT); the others' sync
// flushes it too. Answers 0 or the errno of syncfs.
int writeVolumeNative(const std::string& path);

// Keeps `held` (O_PATH descriptors of files a move replaces or a removal takes away, held so
// that their clusters stay taken until the new entries are on the disk) in a small process of
// this one's own as well, started at the first call. A kill ends this process's holds at once,
// and on FAT the kernel then writes its table with those clusters free while the entries on the
// disk still name them: the keeper outlives the kill, forces `force` (folders and moved files, in
// the order given) and only then lets them go. Each is let go there when release() lets go
// the last of them here. The keeper has a session of its own (a kill of this process's group
// or session leaves it) and holds nothing of this process's but what it keeps, not even its
// working folder: once it has forced, nothing of it stays on the volume. Where no keeper can be
// started (the system refuses the process or its socket) nothing is kept: told to the trace and
// answered kNoKeeper, the caller's step must not be made, and the next call tries again. Answers
// 0, or ECHILD where the keeper was found gone (killed on its own): then nothing is kept, the
// caller's step must not be made, and the next call starts another keeper.
int keepOverKill(const std::vector<int>& held, const std::vector<std::string>& force);
// What keepOverKill answers where no keeper could be started: an errno no call of the layer's
// meets otherwise, told as ERROR_NO_PROC_SLOTS (see win32FromErrno).
constexpr int kNoKeeper = EUSERS;
// Removes the keeper groups of folder `parent` (a folder of the control groups' hierarchy) that
// keepers killed alone left: only an empty group named after a keeper whose mark (the extended
// attribute "user.talmo-keeper": "boot=<boot id> pidns=<pid namespace> pid=<pid> start=<start
// time>") proves that keeper gone. Every keeper's start sweeps its own parent.
void sweepLeftGroups(const std::string& parent);
// The keeper's copy of `held` let go (see keepOverKill); nothing where it kept none.
void letGoKept(int held);

// Takes a removal just made of an entry of `folder`: on FAT the entry's clusters go back at once
// while its folder entry leaves the disk later, so the entry is held (`held`, an O_PATH
// descriptor, or -1) until its folder is forced, then let go. Inside the thread's DeletionBatch
// the forcing and the release wait for the batch (`wholeVolume`: the batch flushes the volume,
// for removals in folders that may go themselves). Answers 0 or the errno of the force.
int settleRemoval(int held, const std::string& folder, bool wholeVolume = false);
// Whether a DeletionBatch lives on this thread.
bool removalsBatched();
// Removes `native` (a folder with rmdir, else unlink), settled as settleRemoval says on FAT, or
// anywhere when `through`. Answers 0 or the errno of the removal or of its force (the entry is
// gone all the same when only the force failed).
int removeSettled(const std::string& native, bool folder, bool through);

// FAT attribute bits of an entry (ATTR_RO 1, ATTR_HIDDEN 2, ATTR_SYS 4, ATTR_ARCH 0x20); -1 when
// they cannot be read.
int fatAttributes(const std::string& nativePath);
bool setFatAttributes(const std::string& nativePath, std::uint32_t attrs);
// The same on an open descriptor. Without the privilege to change the system bit, the entry
// keeps the one it has.
bool setFatAttributesFd(int fd, std::uint32_t attrs);

// The drive table's view for path work (no refresh when `fresh` is false).
bool lookupDrive(char16_t letter, DriveInfo& out);
// A count that moves whenever the drive table or the mount table it watches changed, as last
// seen by a look-up: what is learnt of a mounted volume holds while it stays.
std::uint64_t mountChangeStamp();

// statx of `path` at `dirFd` with `flags` (AT_EMPTY_PATH: the file open at dirFd) into `out`;
// 0 or the errno.
int identityAt(int dirFd, const char* path, int flags, FileIdentity& out);

// The kept whole read of a file (win/whole_reads.h) whose identity went from `was` to `now` while
// its bytes stayed as they were (its chain of clusters ended at its size): still handed to the next
// reader. Nothing is done where the read kept is not the one taken under `was`.
void carryWholeRead(const FileIdentity& was, const FileIdentity& now);
// Drops the kept whole read of the file `inode` of `device`, if any: this process writes it.
void forgetWholeRead(std::uint64_t device, std::uint64_t inode);
// Roots of lettered drives other than C: (for listings that must not enter them).
std::vector<std::string> letteredRoots();

// A SCSI command to the device of a drive (the test transport, SG_IO, sysfs or the drive table).
BOOL scsiToDrive(const DriveInfo& drive, const ScsiCommand& command, ScsiAnswer& answer);

}  // namespace talmo::fs::detail

inline BOOL talmo::fs::detail::failErrno(int err) {
    if (err == EROFS || err == EIO) guardFailedWrite();
    return fail(win32FromErrno(err));
}
