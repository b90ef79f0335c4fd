// Shared by the sources of the CD layer.
#pragma once

#include <cdio/cdio.h>

#include "win/base.h"

namespace talmo::cdrip::detail {

// Opens the medium of a CD-ROM drive letter (its device or its disc image); null with the Win32
// error in `error` (ERROR_INVALID_DRIVE, ERROR_NOT_READY).
CdIo_t* openMedium(char16_t driveLetter, DWORD& error);

}  // namespace talmo::cdrip::detail
