#include "write_access.h"

#include "win/file.h"

namespace talmo::tags {

bool isReadOnlyFile(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace talmo::tags
