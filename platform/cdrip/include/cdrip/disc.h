// Audio CDs through libcdio (libtalmo_cdrip): the table of contents of the disc in a CD-ROM drive
// of the drive table. A drive's medium is its device ("/dev/sr0") or, for test drives, a disc
// image (a CUE sheet with its BIN file, "D=/tmp/disc.cue:cdrom" in TALMO_DRIVES).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "win/base.h"

namespace talmo::cdrip {

inline constexpr int kSectorsPerSecond = 75;
inline constexpr int kBytesPerSector = 2352;  // 1/75 s of 44100 Hz 16-bit stereo

struct Track {
    int number = 0;  // 1-99
    bool audio = false;
    std::int32_t startLsn = 0;
    std::int32_t sectors = 0;  // up to the next track's start (or the lead-out)

    int seconds() const { return sectors / kSectorsPerSecond; }
};

struct Toc {
    std::vector<Track> tracks;  // every track, in order
    std::int32_t leadoutLsn = 0;

    std::vector<Track> audioTracks() const;
};

// Why a drive gave no table of contents (Win32 error codes, also set as the last error):
// ERROR_INVALID_DRIVE (no such letter, or not a CD-ROM drive), ERROR_NOT_READY (no medium, or it
// cannot be opened), ERROR_READ_FAULT (the medium has no readable table of contents).
TALMO_API std::optional<Toc> readToc(char16_t driveLetter, DWORD* error = nullptr);

// The CD-ROM drive letters of the drive table, in order.
TALMO_API std::vector<char16_t> cdromLetters();

}  // namespace talmo::cdrip
