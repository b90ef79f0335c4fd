// Disc queries that the MMC class and the old reader class share: same commands, same results.
#pragma once

#include <cstdint>

#include "I_CDRClass.h"

namespace talmo::burn {

int UnitState(std::uint32_t device);
// The disc query kinds 0 to 5 through the drive's own read operations.
int QueryDiscBy(I_CDRClass& drive, int kind, std::uint32_t* size, void* buffer);
int ReadTocOf(std::uint32_t device, std::uint8_t* out804);
// address: also the first track's start address to host order.
int ReadSessionInfoOf(std::uint32_t device, std::uint8_t* out12, bool address);
int ReadAtipOf(std::uint32_t device, std::uint8_t* out32);
int ReadCdTextOf(std::uint32_t device, std::uint8_t* out8196);
int ReadMcnOf(std::uint32_t device, std::uint8_t* out16);
int ReadIsrcOf(std::uint32_t device, std::uint32_t track, void* out16);
// The selection byte (CDB byte 10) of the vendor audio read D8h for a sector size, or -1 for a
// size that read cannot give.
int VendorAudioSelect(int size);

}  // namespace talmo::burn
