// Whether a player's volume may take this connection's writes: a volume a power cut damaged (a
// file's chain of clusters running onto a freed cluster) is made worse by any allocation, since
// the driver may hand out the freed cluster while a file still runs onto it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "win/volume_guard.h"

namespace talmo::devices {

// The provider's mutex, which every writer of the player's database set holds with the engine's
// lock (the media bridge names it so too): the bridge's read of the volume keeps the set's bytes
// for its database's open only while no other process held it since.
inline constexpr char16_t kSetWritersMutexName[] = u"QsMediaBridge6_CE001";

// Reads whole the player's own files: every file of the database set's folder (`fullFolder`,
// with or without its trailing backslash) and of each entry beside it named after it
// ("<folder>.new", "<folder>.sends", ...), folders included. A broken chain then meets the
// driver on a read, which allocates nothing (the kernel's FAT driver answers EIO and sets the
// volume read-only). False when a read failed.
bool readPlayerFilesWhole(const std::u16string& fullFolder);

// Reads one file to its end, as above: before a file is removed, since removing a file whose
// chain runs onto clusters another file took since would free that file's clusters. False when
// its open (other than for a file not there) or a read failed; true when the file is not there.
bool readFileWhole(const std::u16string& path);

// Ends the chain of clusters of each file whose growth the set's growth note names (the engine
// notes each growth of the data file, forced, before it, and settles it once its commit is on the
// disk) at the file's size (see talmo::fs::endChainAtSize), under the set writers' mutex where it
// is free (never waited for; nothing is done where another holds it): a power cut inside that
// growth can leave the chain running on past the size onto a cluster marked free, which no read
// meets and the connection's first allocation would hand out. Nothing is cut without a note: a
// cut frees what the chain runs into, to that chain's end. Where the cut frees more of the volume
// than the growth took (its free clusters before and after), another file's space was freed (a
// file copied onto the player since, on the cluster the chain ran onto): told, with the files
// written since by their times, and `damaged` set, so that nothing more is written. Run before
// anything of the connection is allocated, and only once every read found the volume sound; never
// where a second name may share a file's clusters. The bytes the reads kept stay kept across it.
// False (told to the log) when one could not be ended, with ERROR_DISK_CORRUPT when the driver met
// a broken chain there and set the volume read-only, or when `damaged` is set.
// `writtenSince`, where given, takes those files when another file's space was freed (and
// `spaceFreed` is set); it is left alone otherwise.
bool endPlayerFilesAtTheirSizes(const std::u16string& fullFolder, bool* damaged = nullptr,
                                bool* spaceFreed = nullptr,
                                std::vector<std::u16string>* writtenSince = nullptr);

// Reads the notes of sends beside the set's folder and every file they name (through the media
// bridge's module, whose notes they are), as the bridge's own connection reads them: true when
// there is no list of notes. False when a read failed, or when a song and its send's new file may
// be two names of one chain (`damaged` set).
bool readSendNotesWhole(const std::u16string& root, const std::u16string& fullFolder,
                        bool& damaged);

// What the guard is told of a read of the player's files: damage where a second name of the
// set's folder may share its clusters, a failed read where a read failed (the guard takes it for
// damage when the driver set the volume read-only for it), sound otherwise.
talmo::fs::VolumeRead playerVolumeRead(bool readWhole, bool secondNameShares);

// Puts the player's volume at `root` under the file layer's guard (win/volume_guard.h): its
// first write of a connection reads first, whole, the files of the database set's folder
// `fullFolder` and those beside it (readPlayerFilesWhole), looks for a second name of the set
// (secondNameStands), runs `alsoRead` (the owner's own files), reads the sends' notes and the
// files they name (readSendNotesWhole), and where all
// that found the volume sound ends those files' chains at their sizes
// (endPlayerFilesAtTheirSizes); a read that fails or finds damage refuses every write of the
// connection. A root already guarded keeps its read.
void guardPlayerVolume(const std::u16string& root, const std::u16string& fullFolder,
                       std::function<bool()> alsoRead = {});

// What a connection asks of the guard over the player's volume. The state itself is the file
// layer's, kept for the mount the volume is on: a plug again is a new connection.
class VolumeSoundness {
  public:
    // The volume guarded (see guardPlayerVolume) and its state: true when it must be checked
    // before it takes a write (a read of this connection failed or found damage, or its driver
    // set it read-only since it was mounted to write).
    bool mustBeChecked(const std::u16string& root, const std::u16string& fullFolder);
    // As above, with ReadFailed when the read that ran for this ask failed without showing
    // damage (asked again, it reads again).
    talmo::fs::VolumeState state(const std::u16string& root, const std::u16string& fullFolder);
    // A read of one of the player's files failed since (a file a send left, say): the volume
    // must be checked for the rest of this connection, whatever its driver made of the failure.
    void markDamaged(const std::u16string& root);
    // A new connection (to the same root or another): the next ask reads again.
    void reset();

  private:
    std::mutex mutex_;
    // The root last asked of (what reset forgets); no state of its own.
    std::u16string root_;
};

}  // namespace talmo::devices
