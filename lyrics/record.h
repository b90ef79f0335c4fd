// The player lyric record: a header with the player's mark type, version and display facts, and
// the display lines with scrambled times. Built from wrapped pieces; read back into a slot of
// lines and items (a first line with its continuation lines) for the player window.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "player_table.h"
#include "wrap.h"

namespace talmo::lyrics {

inline constexpr std::size_t kRecordHeader = 64;
inline constexpr std::size_t kMaxRecordEntries = 65535;
inline constexpr std::size_t kMaxEntryUnits = 127;
inline constexpr std::size_t kFixedEntrySize = 54;
inline constexpr std::size_t kMaxItemUnits = 511;  // 1023 bytes of UTF-16
inline constexpr std::size_t kMaxMarkType = 13;
inline constexpr std::size_t kMinRecord = 71;

struct LoadedLine {
    std::u16string text;
    std::uint32_t time = 0;
    std::uint8_t group = 0;  // 0xFF for a continuation, else the continuations that follow
};
struct LyricItem {
    std::u16string text;
    std::uint32_t time = 0;
};
struct LyricSlot {
    std::vector<LoadedLine> lines;
    std::vector<LyricItem> items;
    void clear() {
        lines.clear();
        items.clear();
    }
};

// The record for the current player. `bitRateByte` is the song's bit rate in kbit/s (low 8
// bits, 0 for a variable bit rate). Times beyond what the scrambled field carries are clamped.
std::vector<std::uint8_t> buildLyricRecord(const CurrentPlayer& player,
                                           const std::vector<LyricPiece>& pieces,
                                           std::uint8_t bitRateByte, std::mt19937& random);

// Reads a record into `slot` (replaced only on success). Fails for a record of 70 bytes or less,
// a count or entry that runs past the record, or (when `checkMarkType`) a mark type that no
// loaded player has.
bool loadLyricRecord(std::span<const std::uint8_t> record, const PlayerTable& players,
                     bool checkMarkType, LyricSlot& slot);

// The index of the item shown at `position`; -1 when the slot holds no items. The wide engine
// compares unsigned, the narrow one signed.
int itemAt(const LyricSlot& slot, std::uint32_t position);
int itemAtSigned(const LyricSlot& slot, std::int32_t position);

}  // namespace talmo::lyrics
