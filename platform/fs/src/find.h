// Folder listings (inside the file layer only).
#pragma once

#include <string_view>
#include <vector>

#include "win/file.h"
#include "win/folder_entries.h"

namespace talmo::fs::detail {

using talmo::fs::FolderEntry;

// Windows wildcard match without regard to case ("*.*", "*.", "a?c.mp3").
bool matchPattern(std::u16string_view pattern, std::u16string_view name);

// The sorted entries a FindFirstFileW pattern finds; 0 or the Win32 error. Without `fatBits`,
// the FAT attribute bits of the entries are not read (see talmo::fs::listFolderEntries).
DWORD listFolder(std::u16string_view pattern, std::vector<FolderEntry>& out, bool fatBits = true);

// The find record FindFirstFileW and FindNextFileW give of `entry`.
void toFindData(const FolderEntry& entry, WIN32_FIND_DATAW& out);

}  // namespace talmo::fs::detail
