// One guard over a player's volume, in the layer every write passes: nothing on the volume is
// created, opened to write, renamed, removed, grown or cut before the volume's own files were read
// in the present connection and found sound. A power cut inside a save may leave a file's chain of
// clusters on freed clusters; any allocation may then hand them to another file, and removing the
// file frees clusters another one took since. A read meets such a chain without allocating (the
// kernel's FAT driver answers EIO and sets the volume read-only), so the read comes first.
//
// The state is kept for the mount the volume is on: an unplug and a plug again, another mount at
// the drive's folder, or a remount to take writes, is a new connection, read again. A mount is
// known by the kernel's unique mount id (Linux 6.8 and later); where the kernel gives none, any
// change of the mount table since the last look is a new connection, since the same volume
// mounted again at the same folder comes back with the same ids. Every write-mode operation of this
// layer (CreateFileW to write or create, MoveFileExW, DeleteFileW, CreateDirectoryW,
// RemoveDirectoryW, SetEndOfFile, the space taken ahead, the C runtime's _wfopen to write,
// _wremove and _wrename) asks the guard of the volume it lies on; it is refused with
// ERROR_DISK_CORRUPT while the volume must be checked, and with ERROR_READ_FAULT while its read
// failed without showing damage (a read that failed once is no damage: marked so, a sound volume
// would be refused until it is checked; it is read again once the owner told the failure).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win/file.h"

#ifndef ERROR_DISK_CORRUPT
#define ERROR_DISK_CORRUPT 1393L
#endif

namespace talmo::fs {

enum class VolumeState {
    NotRead,        // not guarded, or its connection not read yet
    Sound,          // read whole in this connection; takes writes
    MustBeChecked,  // its read found damage, or the driver set it read-only: no writes
    Gone,           // nothing is mounted at the drive's folder
    // Its read failed (an input/output error, the player unplugged or answering badly) and its
    // driver did not set it read-only: nothing shows damage. Its writes are refused
    // (ERROR_READ_FAULT) until the owner, having told the failure, forgets it
    // (forgetVolumeState): the next ask then reads again.
    ReadFailed,
};

// What the owner's read of the volume found. A plain bool answers Sound or Damaged.
struct VolumeRead {
    enum Kind { Sound, Damaged, Failed } kind;
    VolumeRead(Kind k) : kind(k) {}                            // NOLINT: implicit
    VolumeRead(bool sound) : kind(sound ? Sound : Damaged) {}  // NOLINT: implicit
    // Damaged because ending a file's chain at its size freed another file's space: the user is
    // told so, with the files written onto the volume since that file grew (newest first; none
    // where no file's times tell), which are where a lost file is looked for.
    bool spaceFreed = false;
    std::vector<std::u16string> writtenSince;
};

// What the volume's owner reads before its first write: Damaged when it found damage, Failed when
// a read failed (the guard takes a failure the driver answered by setting the volume read-only
// for damage). It runs once a connection, on the thread of the first write-mode operation (or of
// the first ask of the state); nothing it does itself is guarded, and it is meant to allocate
// nothing: it reads, and may end files' chains at their sizes (endChainAtSize), which allocates
// nothing and changes no file's bytes.
using VolumeReader = std::function<VolumeRead()>;

// Puts the volume of the drive `root` ("E:\" or "E:") under the guard with the owner's read.
// A root already guarded keeps its read unless `replace`. FALSE when `root` names no drive.
TALMO_API BOOL guardVolume(std::u16string_view root, VolumeReader reader, bool replace = false);
// Whether the present connection's read found the volume damaged because it freed another file's
// space (VolumeRead::spaceFreed), and then the files it named. False before the read, for
// another damage, and for a drive nobody guards.
TALMO_API bool volumeSpaceFreed(std::u16string_view root,
                                std::vector<std::u16string>& writtenSince);
// Takes the drive out of the guard.
TALMO_API void unguardVolume(std::u16string_view root);
// The present connection's state, its read run first when it was not run yet (NotRead only for
// a drive nobody guards).
TALMO_API VolumeState guardedVolumeState(std::u16string_view root);
// A read of the volume's files failed since its connection's read (a caller's own read of a file
// it is about to remove, say): the volume must be checked for the rest of the connection.
TALMO_API void markVolumeDamaged(std::u16string_view root);
// The owner knows of a new connection the mount table does not show, or told a failed read (the
// next command reads again): read again at the next ask.
TALMO_API void forgetVolumeState(std::u16string_view root);
// At a command's end, or after a write failed: whether the volume's driver set it read-only
// during the connection (it met a broken chain). Then the volume must be checked, whatever the
// command did, and the answer is true; true too when it was found so before. Asks the kernel the
// volume's flags and reads the mount table only when they say read-only.
TALMO_API bool volumeTurnedReadOnly(std::u16string_view root);
// How many times this layer read the mount table to see a volume's state (the guard and
// volumeSetReadOnlyByDriver), for the tests of what a command costs.
TALMO_API std::uint64_t volumeStateMountTableReads();

}  // namespace talmo::fs
