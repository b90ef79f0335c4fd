// A folder's entries for walks that need their names, sizes, times and kinds alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/file.h"

namespace talmo::fs {

// What a walk keeps of a folder's entry: what FindFirstFileW reports of it (a symbolic link is
// FILE_ATTRIBUTE_REPARSE_POINT, its reparse tag IO_REPARSE_TAG_SYMLINK), without the fixed-size
// find record's room for the longest name: a player's folder holds 20,000 songs.
struct FolderEntry {
    std::u16string name;
    std::uint64_t size = 0;  // 0 for a folder
    DWORD attributes = 0;
    FILETIME created{}, accessed{}, written{};
};

// The entries FindFirstFileW finds for `pattern`, in its order and as it reports them, except
// for the attribute bits a FAT volume keeps in each entry (hidden, system, archive, and the
// read-only bit beyond what the entry's mode tells): reading those opens every entry there.
// FALSE (last error set, `out` empty) where FindFirstFileW fails.
TALMO_API BOOL listFolderEntries(std::u16string_view pattern, std::vector<FolderEntry>& out);

// The names of the files and folders in `folder` (Windows form), those FindFirstFileW finds for
// "<folder>\*" less "." and "..", in no set order. The folder is read alone: no entry is looked
// up one by one where the folder tells its entries' kinds (a look-up a name made a reading of a
// player's folder of 20,000 songs cost 20,000 calls more). FALSE (last error set, `out` empty)
// where the folder cannot be read.
TALMO_API BOOL listFolderNames(std::u16string_view folder, std::vector<std::u16string>& out);

// The names of the entries of `folder` (Windows form, of any kind) that begin with `prefix`
// ignoring case, without reading the folder again where its names are kept (a big folder on a
// volume whose every change this system hears of). Nothing where they are not: the caller then
// lists the folder itself, once for all its look-ups.
TALMO_API std::optional<std::vector<std::u16string>> keptNamesBeginning(std::u16string_view folder,
                                                                        std::u16string_view prefix);

}  // namespace talmo::fs
