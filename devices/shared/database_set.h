// The player's database set (its header, data and index files in one folder) replaced whole.
//
// A rebuild or compaction builds the new set beside the live one ("<folder>.new"), then swaps it
// in by two renames (live -> "<folder>.old", new -> live) recorded first in a journal
// ("<folder>.swap"). Every user of the set runs recoverInterruptedSwap before it opens the set,
// so that a swap any of them began and did not end (a kill, an unplug) is finished or undone:
// the set is always the old one or the new one, whole. The functions take the set's full folder
// ("E:\System\DB\", with or without the trailing backslash).
#pragma once

#include <string>

#include "devicedb/mirrorbook.h"

// The error of a write refused because the player's volume holds a second name on a file's
// clusters and must be checked first (the value Windows gives ERROR_DISK_CORRUPT).
#ifndef ERROR_DISK_CORRUPT
#define ERROR_DISK_CORRUPT 1393L
#endif

namespace talmo::devices {

// Whether the set's folder holds a second name of one of its files' clusters ("<file>.shared",
// which the engine keeps aside after an unplug inside a rename, or the rename's "<file>.new"
// itself while it may still share the file's chain): until the player's volume is checked and
// repaired, the set is only read, never replaced (its removal would free the clusters under the
// other name).
bool secondNameStands(const std::u16string& fullFolder);

// As secondNameStands, but a second name the volume's repair settled is passed over: one left
// empty, or beside a live file the repair emptied or that holds other bytes. The next open of
// the set removes it or puts its bytes back, which it could not do if the volume took no write.
bool secondNameMayShare(const std::u16string& fullFolder);

// Tells (to the debug output, which the command line shows) the second name secondNameMayShare
// finds, the file it may share with, and what to do: the repair, and where the repair leaves
// two whole copies that nothing tells apart, the removal of the second name by hand. Nothing is
// told when none stands.
void tellSecondName(const std::u16string& fullFolder);

// Finishes a swap whose live set was moved aside, undoes one that had not begun, and removes a
// new set whose swap never began. False (last error set) when a removal or its forced write
// failed: what it removed may not be gone from the disk.
bool recoverInterruptedSwap(const std::u16string& fullFolder);

// Creates the empty new set beside the live one and leaves it open in `engine` (which must have
// nothing open); false, nothing left behind, when it cannot be made.
bool beginFreshSet(IPCMirrorBook& engine, const std::u16string& name,
                   const std::u16string& fullFolder, const std::u16string& folder);

// Removes the new set and any journal (the engine must have closed it).
void discardFreshSet(const std::u16string& fullFolder);

// Puts the new set (closed) in the live one's place; true when the new set is live.
bool swapInFreshSet(const std::u16string& fullFolder);

}  // namespace talmo::devices
