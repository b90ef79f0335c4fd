// Whether a player's volume may take this connection's writes: a volume a power cut damaged (a
// file's chain of clusters running onto a freed cluster) is made worse by any allocation, since
// the driver may hand out the freed cluster while a file still runs onto it.
#pragma once

#include <mutex>
#include <string>

namespace talmo::devices {

// Reads whole the player's own files: every file of the database set's folder (`fullFolder`,
// with or without its trailing backslash) and of each entry beside it named after it
// ("<folder>.new", "<folder>.sends", ...), folders included. A broken chain then meets the
// driver on a read, which allocates nothing (the kernel's FAT driver answers EIO and sets the
// volume read-only). False when a read failed.
bool readPlayerFilesWhole(const std::u16string& fullFolder);

// Reads one file to its end, as above: before a file is removed, since removing a file whose
// chain runs onto clusters another file took since would free that file's clusters. False when
// a read failed; true when the file cannot be opened (nothing of it is read, nothing removed).
bool readFileWhole(const std::u16string& path);

// One connection's view of the player's volume: whether it took writes when the connection
// began, and whether it was found damaged since.
class VolumeSoundness {
  public:
    // At the first call for a root (a new root begins a new connection): the volume's state
    // taken and, where it takes writes, the player's files read whole. True when the volume must
    // be checked before it takes a write: a read failed, or its driver set it read-only since it
    // was mounted to write.
    bool mustBeChecked(const std::u16string& root, const std::u16string& fullFolder);
    // A read of one of the player's files failed since (a file a send left, say): the volume
    // must be checked for the rest of this connection, whatever its driver made of the failure.
    void markDamaged(const std::u16string& root);
    // A new connection (to the same root or another): the next call looks again.
    void reset();

  private:
    std::mutex mutex_;
    std::u16string root_;
    bool damaged_ = false;
};

}  // namespace talmo::devices
