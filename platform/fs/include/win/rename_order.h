// Several files renamed into place as one step as nearly as the system allows.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "win/base.h"

namespace talmo::fs {

// Renames each file of `moves` (from, to) over its target, in order, one right after another:
// every path is resolved and checked before the first rename, so that files that must change
// together change as closely together as the system allows. Both names of a pair lie on one
// volume (nothing is copied). Answers how many were renamed; fewer than all (the last error set)
// when a path could not be resolved or checked (nothing renamed) or a rename failed (the ones
// before it stay renamed, the rest untouched).
TALMO_API std::size_t renameInOrder(
    const std::vector<std::pair<std::u16string, std::u16string>>& moves);

}  // namespace talmo::fs
