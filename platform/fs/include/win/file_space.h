// Room on a volume taken ahead of what needs it: a file's clusters before its size, a folder's
// entries before the names that will take them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace talmo::fs {

// Takes the clusters of the file's first `bytes` ahead of its size, which stays as it is
// (fallocate keeping the size): on FAT a file's size and its chain reach the disk in separate
// writes, in any order a power cut picks, so the chain is made and forced in a step of its own
// and the writes that follow change the size alone. TRUE when the file already has them; FALSE
// (last error set) where the volume cannot take clusters ahead.
TALMO_API BOOL reserveFileSpace(HANDLE file, std::uint64_t bytes);

// Where the file's first `bytes` need clusters it does not have, makes it that long (zeros past
// its old end) and forces the whole file (its entry, the volume's table and the disk's cache)
// before it returns: on FAT a growth's size and its chain reach the disk in any order within one
// flush, so the growth goes in a step of its own and what is later written into that space
// changes no cluster. A growth within the clusters the file has is left to what is written next
// (its size alone changes then), and so is any growth on a volume whose server takes no growth
// by size. TRUE when nothing was needed; FALSE (last error set) when the growth or its force
// fails.
TALMO_API BOOL growFileForced(HANDLE file, std::uint64_t bytes);

// Has the volume's driver walk the file's chain of clusters to its end past its size, allocating
// nothing, and end it at the size: a power cut inside a growth can leave the chain running on past
// the size onto a cluster marked free (its link on the disk, not the new cluster's own entry),
// which no read meets (a read stops at the size) and the volume's next allocation may hand to
// another file, which the chain would then run into. On the kernel's FAT driver only a cut walks
// that far (a growth takes its cluster first, and the freed one may be the one it takes): a cut to
// the file's own size ends the chain there, frees a cluster the chain took past it, and where the
// chain runs onto a free cluster (or the file's last cluster is marked free) the driver sets the
// volume read-only, the chain ended at the size. The file's bytes and size stay as they were, its
// last-write time is put back, and a whole read of it this process kept (win/whole_reads.h) is
// still handed to the next reader. Done on FAT alone (nothing elsewhere, nor on an empty file).
// The caller keeps every other writer off the file meanwhile: a growth between this look at the
// size and the cut would be cut. TRUE when done; FALSE (last error set) when it could not be
// done, or with ERROR_DISK_CORRUPT when the driver set the volume read-only at it (the volume must
// be checked).
TALMO_API BOOL endChainAtSize(std::u16string_view path);

// Makes room in `folder` (a Windows-form path) for entries under `names`, made in that order:
// each made empty and removed again, and when the folder took a cluster for them, the folder
// forced (its entries, the volume's table and the disk's cache) before this returns. A FAT
// folder never gives a cluster back, so the names made afterwards fit without growing it, and
// the growth reaches the disk with nothing of a file's data in its step. A name that stands
// already is left alone. FALSE (last error set) when a name cannot be made or the force fails.
TALMO_API BOOL makeRoomForNames(std::u16string_view folder,
                                const std::vector<std::u16string>& names);

}  // namespace talmo::fs
