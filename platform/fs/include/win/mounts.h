// Whether two paths lie on one mount of a file system.
#pragma once

#include <string_view>

#include "win/base.h"

namespace talmo::fs {

// Whether two existing paths lie on one mount, so that a rename between them can succeed: one
// device is not enough, since a folder bound to another place on the same file system is a
// mount of its own and a rename across it fails (EXDEV). False (last error set) when a path
// cannot be reached.
TALMO_API BOOL onOneMount(std::u16string_view a, std::u16string_view b, bool& same);

}  // namespace talmo::fs
