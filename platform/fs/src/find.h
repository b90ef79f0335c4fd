// Folder listings (inside the file layer only).
#pragma once

#include <string_view>
#include <vector>

#include "win/file.h"

namespace talmo::fs::detail {

// Windows wildcard match without regard to case ("*.*", "*.", "a?c.mp3").
bool matchPattern(std::u16string_view pattern, std::u16string_view name);

// The sorted entries a FindFirstFileW pattern finds; 0 or the Win32 error. Without `fatBits`,
// the FAT attribute bits of the entries are not read (see talmo::fs::listFolderEntries).
DWORD listFolder(std::u16string_view pattern, std::vector<WIN32_FIND_DATAW>& out,
                 bool fatBits = true);

}  // namespace talmo::fs::detail
