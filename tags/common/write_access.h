// The one test every tag writer makes before it changes a file.
#pragma once

#include <string>

namespace talmo::tags {

// True when the file at the Windows-form path may not be written: it lacks write permission
// (whoever runs us, root included) or is marked read-only on its volume. A file whose attributes
// cannot be read is not called read-only: opening it fails on its own.
bool isReadOnlyFile(const std::u16string& path);

}  // namespace talmo::tags
