// A folder's entries for walks that need their names, sizes, times and kinds alone.
#pragma once

#include <string_view>
#include <vector>

#include "win/file.h"

namespace talmo::fs {

// The entries FindFirstFileW finds for `pattern`, in its order and as it reports them, except
// for the attribute bits a FAT volume keeps in each entry (hidden, system, archive, and the
// read-only bit beyond what the entry's mode tells): reading those opens every entry there.
// FALSE (last error set, `out` empty) where FindFirstFileW fails.
TALMO_API BOOL listFolderEntries(std::u16string_view pattern, std::vector<WIN32_FIND_DATAW>& out);

}  // namespace talmo::fs
