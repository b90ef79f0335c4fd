// The ripping library's interface ("CDRip.dll", lib/CDRip.so): one C export that answers its
// operation table, indexed by the operations' ordinals. DiscGrabber binds by name only and calls
// the operations by ordinal, with the arguments and results given by each alias below.
#pragma once

#include <cstdint>

extern "C" {

using CDRipProc = void (*)();

inline constexpr int kCDRipOrdinals = 103;

struct CDRipTable {
    std::int32_t count;  // kCDRipOrdinals
    CDRipProc ops[kCDRipOrdinals];
};

// The export, bound by name.
inline constexpr char kCDRipTableExport[] = "CDRipOperationTable";
using CDRipTableFn = const CDRipTable* (*)();

// Ordinal 4: selects the drive of that index among the CD-ROM drives (from 0).
using CDRipSelectDrive = void (*)(std::int32_t index);
// Ordinal 9: opens the range of sectors (LSNs, inclusive); 0 on success with the bytes one read
// may deliver in *chunkBytes.
using CDRipOpenRange = std::int32_t (*)(std::int32_t* chunkBytes, std::int32_t first,
                                        std::int32_t last);
// Ordinal 10: closes the range.
using CDRipCloseRange = void (*)();
// Ordinal 11: percent of the range delivered.
using CDRipPercent = std::int32_t (*)();
// Ordinal 13: initialises the library from the settings file of that name beside it.
using CDRipInit = std::int32_t (*)(const char* settingsName);
// Ordinal 15: reads the next chunk into `buffer`; *bytes receives what was written. Status 0
// audio, 1 a read failure (the bytes are not to be used), 4 the range is exhausted. The stop
// flag is looked at between sectors.
using CDRipReadChunk = std::int32_t (*)(std::uint8_t* buffer, std::int32_t* bytes,
                                        const std::int32_t* stop);
// Ordinal 20: the rip ended or was stopped (argument 0); the drive is let go.
using CDRipEnded = void (*)(std::int32_t);
// Ordinal 23: before the library is released.
using CDRipDeinit = void (*)();
// Ordinal 100: the number of tracks n (entries 0 to n, entry n the lead-out).
using CDRipTrackCount = std::int32_t (*)();
// Ordinal 101: reads the selected drive's table of contents.
using CDRipReadToc = std::int32_t (*)();
// Ordinal 102: entry i: bits 0-31 start sector, 32-39 flags (4 = data), 40-47 track number
// (0xAA for the lead-out).
using CDRipTocEntry = std::uint64_t (*)(std::int32_t index);
}

inline constexpr std::uint64_t cdripEntry(std::uint32_t start, std::uint8_t flags,
                                          std::uint8_t number) {
    return std::uint64_t(start) | std::uint64_t(flags) << 32 | std::uint64_t(number) << 40;
}
