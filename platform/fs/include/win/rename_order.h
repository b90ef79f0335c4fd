// Several files renamed into place as one step as nearly as the system allows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/base.h"

namespace talmo::fs {

// Renames files over their targets one right after another: each pair is resolved and checked
// when it is added, so that nothing but the renames themselves lies between them when they run
// and files that must change together change as closely together as the system allows. Both
// names of a pair lie on one volume (nothing is copied).
class TALMO_API OrderedRenames {
  public:
    // Resolves and checks one pair (an existing file to rename, a target that is no folder and
    // not read-only, on the same volume); FALSE (last error set) when it could not be renamed,
    // and then it is not added.
    BOOL Add(std::u16string_view from, std::u16string_view to);
    // Renames the pairs added, in order; answers how many were renamed: fewer than all (the last
    // error set) when a rename failed, the ones after it untouched. The list is then empty.
    // With MOVEFILE_WRITE_THROUGH the renames done are on the disk when it returns, as
    // MoveFileExW makes them: the replaced files held until then, the folders forced once, then
    // each moved file. A force that fails (and, on FAT, the force of a replacing file) answers 0
    // with the last error set: the renames made stand, but none is known to be on the disk.
    std::size_t Run(DWORD flags = 0);
    // As Run with MOVEFILE_WRITE_THROUGH, for one forced write instead of one per file and
    // folder: every replaced file held, all renamed, then one flush of their volume (as
    // flushVolume, the disk's cache included), which writes every moved file's entry and every
    // folder together, then the held files let go once it has answered. No name ever leads to freed
    // clusters on the disk, a kill of the process included: on FAT the holds are kept by a process
    // of its own as well, which forces the folders and the moved files before it lets them go.
    // A flush that fails answers 0 with the last error set, as above.
    std::size_t RunFlushingVolume();

  private:
    std::vector<std::pair<std::string, std::string>> m_natives;
};

}  // namespace talmo::fs
