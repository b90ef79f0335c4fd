// The engine's process-wide debug log: 80-byte lines collected in memory and written to the file
// in batches by a flush thread, so logging never waits for the disk while a disc is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command.h"

namespace talmo::burn {

inline constexpr std::size_t kLogLineSize = 80;
inline constexpr std::size_t kLogRingLines = 2048;
inline constexpr std::size_t kLogBatchLines = 512;

extern "C" {
// fileName is a drive-letter path in UTF-8; append non-zero opens for appending, else truncates.
void COMS_DebugStart(const char* fileName, std::uint32_t append);
void COMS_DebugStop();
// Appends one line (the text as given, cut to 70 characters); returns the counter value taken
// for it, also while the log is stopped.
std::uint64_t COMS_DebugPrintf(const char* text);
}

// printf-style front end of COMS_DebugPrintf for the engine's own messages.
std::uint64_t DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool DebugLogRunning();

// The start line of a command (blocks of 6, 10 or 12 bytes only); returns its start time, or 0
// while the log is stopped. direction is " -  ", "OUT " or "IN  ".
std::uint64_t DebugCommandStart(std::uint32_t device, const CommandBlock& block,
                                std::uint32_t length, const char* direction);
// sense: the 32 sense bytes of a failure, or null when none came back.
void DebugCommandResult(std::uint32_t device, const CommandBlock& block, bool success,
                        std::uint64_t start, const std::uint8_t* sense, std::uint8_t status,
                        std::uint8_t status2);
void DebugHexDump(const char* prefix, const std::uint8_t* bytes, std::size_t count);

// Test seams: a counter and its frequency in place of the platform's (null restores it), and a
// hold that keeps the flush thread from taking lines until released (a stop still drains).
void SetDebugClock(std::uint64_t (*counter)(), double frequency);
void HoldDebugFlush(bool hold);

}  // namespace talmo::burn
