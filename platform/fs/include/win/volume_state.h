// What a volume's file system driver made of it since it was mounted.
#pragma once

#include <string_view>

#include "win/file.h"

namespace talmo::fs {

// Whether the volume of `windowsPath` (an existing file or folder) was mounted to take writes and
// has since been set read-only by its file system's driver: the kernel's FAT driver does so when
// it meets a broken chain of clusters. False for a volume mounted read-only from the start (a
// write-protected device, a read-only mount) and for one that takes writes; FALSE (last error
// set) when the path cannot be reached.
TALMO_API BOOL volumeSetReadOnlyByDriver(std::u16string_view windowsPath, bool& setReadOnly);

}  // namespace talmo::fs
