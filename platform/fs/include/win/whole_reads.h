// The bytes of a file one reader of this process read whole, handed to the next reader of the
// same file in this process, so that two readers in a row (the player's volume read before its
// first write, then the database's open) read its files from the disk once.
#pragma once

#include <memory>

#include "win/byte_buffer.h"
#include "win/file.h"

namespace talmo::fs {

using WholeBytes = std::shared_ptr<const ByteBuffer>;

// Keeps `bytes`, the whole content of the file the open handle `file` holds as it stands now
// (its identity taken from the handle: number, size, last change, birth). One kept a file.
TALMO_API void keepWholeRead(HANDLE file, WholeBytes bytes);

// The kept bytes of the file the open handle `file` holds, when its identity is still the one
// they were read under (not written since, not another file under the name), given once; null
// otherwise (the caller reads the file itself).
TALMO_API WholeBytes takeWholeRead(HANDLE file);

// Drops every file kept.
TALMO_API void forgetWholeReads();

}  // namespace talmo::fs
