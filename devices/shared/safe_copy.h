// Replacing a file on the player (or the computer) without a moment in which neither the old nor
// the new file is whole: the copy is written beside the target in the same folder, forced to the
// disk and renamed over it.
#pragma once

#include <string>

namespace talmo::devices {

// Copies `source` over `target` (created when missing). False, with the target as it was, when
// the source cannot be read or the copy cannot be written whole.
bool copyFileReplacing(const std::u16string& source, const std::u16string& target);

// Creates every missing folder of the path's folder part, from the drive down.
bool createFoldersOf(const std::u16string& path);

}  // namespace talmo::devices
