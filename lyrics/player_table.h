// The player table read from "PlayerInfos.ini" and the current player whose display every
// record and every wrapping is fitted to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/base.h"

namespace talmo::lyrics {

struct PlayerInfo {
    std::string playerName;      // ANSI code page text
    std::string widthTablePath;  // empty: none
    std::int16_t widthDots = 128;
    std::uint8_t displayLines = 2;
    std::uint8_t twoByteDot = 16;
    std::uint8_t oneByteDot = 8;
    std::uint8_t hiVersion = 0xFF;
    std::uint8_t loVersion = 0xFF;
    std::uint8_t vbrSupport = 0;
    std::string markType;
};

struct CurrentPlayer {
    std::int32_t index = 0;
    std::int16_t displayWidth = 128;
    std::uint8_t displayLines = 2;
    std::uint8_t twoByteDot = 16;
    std::uint8_t oneByteDot = 8;
    std::string markType;
    std::uint8_t hiVersion = 0xFF;
    std::uint8_t loVersion = 0xFF;
    std::uint8_t vbrSupport = 0;
    bool hasWidthTable = false;
    std::vector<std::uint8_t> widthTable;  // the file whole, when loaded

    bool fixedLayout() const noexcept { return hiVersion == 0 && loVersion == 9; }
    // The table's width of a UTF-16 unit; 0 past the table's end.
    std::uint8_t tableWidth(char16_t c) const noexcept {
        const std::size_t at = 16 + static_cast<std::size_t>(c);
        return at < widthTable.size() ? widthTable[at] : 0;
    }
};

// The caller's record for the player names: 50 entries with 100-byte buffers.
struct PlayerNameEntry {
    void* vtable;
    void* name;
};
struct PlayerNameTable {
    void* vtable;
    PlayerNameEntry entries[50];
    std::int32_t count;
    std::int32_t isWide;
};

inline constexpr std::size_t kMaxCandidateSections = 64;

class PlayerTable {
  public:
    // Reads the table from the narrow (ANSI) path of "PlayerInfos.ini" and selects player 0.
    // The number of players, -1 for a path without a backslash, -2 for an unreadable file.
    int build(const std::string& iniPath);
    // 1 when the table holds players (an index out of range selects 0), 0 when it is empty.
    int select(int index);
    int currentIndex() const noexcept { return current_.index; }
    const CurrentPlayer& current() const noexcept { return current_; }
    const std::vector<PlayerInfo>& players() const noexcept { return players_; }
    // Appends the names from the table's count on (at most its 50 entries); the new count.
    int appendNames(PlayerNameTable& table) const;
    // The first player whose mark type opens the record's text after its "[" (any case).
    const PlayerInfo* matchMarkType(std::string_view afterBracket) const;

  private:
    std::vector<PlayerInfo> players_;
    CurrentPlayer current_;
};

// The library's one table, shared by every caller in the process.
PlayerTable& playerTable();

}  // namespace talmo::lyrics
