// The CD ripper plug-in's C interface: a shared library exporting createCDRipperObject and
// destroyCDRipperObject. The object starts with a pointer to its table of functions; each
// function takes the object first and answers 0 on success.
//
// The CD database tag server calls entries 6, 7 and 8, always in the order select drive,
// prepare, read track table. Our plug-in (lib/CDRipperPlugin.so) reads the disc through
// libtalmo_cdrip; its DllInstall("company;product") records it as the current ripper under
// Software\<company>\<product>\Plugins\CDRipper.
#pragma once

#include <cstdint>

extern "C" {

struct CDRipperObject;

// The track table: the number of audio tracks, then each audio track's length in whole seconds,
// in track order (at most kCDRipperMaxTracks).
inline constexpr int kCDRipperTableSize = 102;
inline constexpr int kCDRipperMaxTracks = kCDRipperTableSize - 1;

// Answers of the functions.
enum CDRipperResult : std::int32_t {
    CDRIPPER_OK = 0,
    CDRIPPER_NO_DRIVE = 1,      // not a letter of a CD-ROM drive
    CDRIPPER_NOT_READY = 2,     // no medium, or it cannot be read
    CDRIPPER_NOT_AUDIO = 3,     // no audio track on the disc
    CDRIPPER_NO_SELECTION = 4,  // no drive selected, or not prepared
    CDRIPPER_BAD_ARGUMENT = 5,
};

struct CDRipperFunctions {
    // 1: the interface's version (1).
    std::int32_t (*version)(CDRipperObject* self);
    // 2: the number of CD-ROM drives.
    std::int32_t (*driveCount)(CDRipperObject* self);
    // 3: the letter of CD-ROM drive `index` (from 0), 0 when there is none.
    std::int32_t (*driveLetter)(CDRipperObject* self, std::int32_t index);
    // 4: the selected drive's letter, 0 when none.
    std::int32_t (*selectedDrive)(CDRipperObject* self);
    // 5: the number of audio tracks of the prepared disc, -1 when not prepared.
    std::int32_t (*trackCount)(CDRipperObject* self);
    // 6: selects the drive of a letter ('A'-'Z'); forgets a prepared disc.
    std::int32_t (*selectDrive)(CDRipperObject* self, std::int32_t driveLetter);
    // 7: reads the selected drive's disc; *status receives a detail code (the Win32 error).
    std::int32_t (*prepare)(CDRipperObject* self, std::int32_t* status);
    // 8: fills `table` (kCDRipperTableSize numbers) from the prepared disc.
    std::int32_t (*readTrackTable)(CDRipperObject* self, std::int32_t* table, std::int32_t* status);
};

struct CDRipperObject {
    const CDRipperFunctions* functions;
};

// The exports (C calling convention); their results are 0 on success.
using CreateCDRipperObjectFn = std::int32_t (*)(CDRipperObject** object);
using DestroyCDRipperObjectFn = std::int32_t (*)(CDRipperObject* object);
}
