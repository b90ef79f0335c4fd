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

// Makes room in `folder` (a Windows-form path) for entries under `names`, made in that order:
// each made empty and removed again, and when the folder took a cluster for them, the folder
// forced (its entries, the volume's table and the disk's cache) before this returns. A FAT
// folder never gives a cluster back, so the names made afterwards fit without growing it, and
// the growth reaches the disk with nothing of a file's data in its step. A name that stands
// already is left alone. FALSE (last error set) when a name cannot be made or the force fails.
TALMO_API BOOL makeRoomForNames(std::u16string_view folder,
                                const std::vector<std::u16string>& names);

}  // namespace talmo::fs
