// Small system helpers shared by the engine: locks, threads, sleeping, tagged allocation, byte
// order and CD address conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talmo::burn {

struct EngineLock;  // a critical section

// None when the allocation fails.
EngineLock* CreateLock();
void EnterLock(EngineLock* lock);
// Also yields the rest of the time slice, so a spinning producer cannot starve the writer.
void LeaveLock(EngineLock* lock);
void DestroyLock(EngineLock* lock);

// Starts a detached thread running function(argument); false when it could not start.
bool StartThread(void (*function)(void*), void* argument);
void SleepMs(std::uint32_t milliseconds);
// The calling thread to the highest normal priority; a refusal (no privilege) is ignored.
void RaiseThreadPriority();
// The priority level the calling thread was last given (THREAD_PRIORITY_* values).
int CurrentThreadPriority();

// The tag only labels the call site ("CDRQ", "QSEC", ...).
void* TaggedAlloc(std::size_t size, const char* tag);
void TaggedFree(void* block);

inline std::uint32_t MinU32(std::uint32_t a, std::uint32_t b) {
    return a < b ? a : b;
}
inline std::uint32_t Swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline std::uint16_t Swap16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
inline std::uint8_t HiByte(std::uint16_t v) {
    return static_cast<std::uint8_t>(v >> 8);
}
inline std::uint8_t LoByte(std::uint16_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

inline std::uint8_t BcdToBin(std::uint8_t b) {
    return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 15));
}
// Values of 100 and more cannot be written in two BCD digits and pass unchanged.
inline std::uint8_t BinToBcd(std::uint8_t v) {
    return v < 100 ? static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)) : v;
}

struct Msf {
    std::uint8_t m = 0, s = 0, f = 0;
};

// Minutes from 90 on are lead-in addresses (negative).
std::int32_t MsfToLba(std::uint8_t m, std::uint8_t s, std::uint8_t f);
Msf LbaToMsf(std::int32_t lba);
Msf LbaToBcdMsf(std::int32_t lba);

}  // namespace talmo::burn
