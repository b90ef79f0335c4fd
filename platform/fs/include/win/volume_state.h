// What a volume's file system driver made of it since it was mounted, and of its names.
#pragma once

#include <string_view>

#include "win/file.h"

namespace talmo::fs {

// Whether the volume of `windowsPath` (an existing file or folder) was mounted to take writes and
// has since been set read-only by its file system's driver: the kernel's FAT driver does so when
// it meets a broken chain of clusters. False for a volume mounted read-only from the start (a
// write-protected device, a read-only mount) and for one that takes writes; FALSE (last error
// set) when the path cannot be reached.
TALMO_API BOOL volumeSetReadOnlyByDriver(std::u16string_view windowsPath, bool& setReadOnly);

// Whether the files `a` and `b` (Windows-form paths) may be two names on one chain of clusters,
// as an unplug inside a rename whose two folder entries lie in different sectors leaves them on
// FAT (the new one written, the old one not yet removed): removing either frees the other's
// clusters. A volume without file numbers shows it only as the same length, the same bytes and,
// where kept, the same birth; on a volume that keeps its files' numbers two names are one file
// only when they share one, and removing a name then frees nothing: false there, and where
// either cannot be read.
TALMO_API bool mayBeNamesOfOneChain(std::u16string_view a, std::u16string_view b);

// Whether the folders `a` and `b` (Windows-form paths) may be two names of one folder, as an
// unplug inside the folder's rename leaves it on FAT when the two entries lie in different sectors
// of their parent (the new one written, the old one not yet removed): removing either's files
// removes the other's, and freeing either's clusters frees the other's. Told apart by their
// entries (names, kinds, sizes, times) and, on the kernel's FAT driver, by the number it gives a
// file held open under one of them; on a volume that keeps its files' numbers, by the folders'
// own. True where nothing tells them apart; false where either is not there.
TALMO_API bool mayBeNamesOfOneFolder(std::u16string_view a, std::u16string_view b);

}  // namespace talmo::fs
