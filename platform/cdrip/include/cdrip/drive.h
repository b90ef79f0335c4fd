// What the player asks of a CD-ROM drive (libtalmo_cdrip): its description, whether a disc is
// ready, its door, the disc's CD database identifier, and an audio track as PCM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cdrip/disc.h"
#include "win/audio.h"
#include "win/base.h"

namespace talmo::cdrip {

// The device's vendor and product, or the image's file name for a test drive; empty for a letter
// that is not a CD-ROM drive.
TALMO_API std::u16string driveDescription(char16_t driveLetter);
// True when the drive's medium opens.
TALMO_API bool isReady(char16_t driveLetter);
// True when the tray opened (never for a disc image).
TALMO_API bool openDoor(char16_t driveLetter);
// How many times this process asked the drive's door to open, tray or not (an image has none,
// so this is how an eject of a test drive is seen).
TALMO_API int doorRequests(char16_t driveLetter);
// The CD database identifier of a disc: digit sums of the track starts, the playing time and the
// track count, over every track (data tracks too).
TALMO_API std::uint32_t cddbId(const Toc& toc);

// Track `number`'s audio sectors as 44,100 Hz stereo s16 PCM, read without error correction (for
// playback); null with the Win32 error (ERROR_INVALID_DRIVE, ERROR_NOT_READY, ERROR_READ_FAULT
// for a damaged disc, ERROR_INVALID_PARAMETER for no such track, ERROR_NOT_SUPPORTED for a data
// track).
TALMO_API std::unique_ptr<audio::Source> openTrack(char16_t driveLetter, int number,
                                                   DWORD* error = nullptr);

}  // namespace talmo::cdrip
