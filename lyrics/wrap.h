// Time-marked lyrics cut into display lines that fit the current player, each with the time at
// which the player shows it. Text arrives as "[mm:ss:cc]text" lines joined by line feeds; times
// are centiseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "player_table.h"

namespace talmo::lyrics {

// Bounds of one text.
inline constexpr std::size_t kMaxSourceLines = 2048;
inline constexpr std::size_t kMaxPieces = 2048;
inline constexpr std::size_t kMaxPiecesPerLine = 20;
inline constexpr std::size_t kMaxLineUnits = 255;

inline constexpr std::uint8_t kFirstPiece = 8;
inline constexpr std::uint8_t kContinuation = 7;

struct LyricPiece {
    std::uint8_t kind = kFirstPiece;
    std::int64_t time = 0;
    std::u16string text;
};

struct WrapResult {
    std::vector<LyricPiece> pieces;
    std::size_t entryBytes = 0;  // the pieces' sizes as record entries
    std::u16string view;         // every piece and CR LF (the wide engine)
    std::string narrowView;      // the same in the ANSI code page (the narrow engine)
};

// The wide engine (UTF-16 text) and the narrow one (ANSI code page text). `duration` is the
// song's length in centiseconds, 0 when unknown.
WrapResult wrapWide(const CurrentPlayer& player, std::u16string_view text, std::int64_t duration);
WrapResult wrapNarrow(const CurrentPlayer& player, std::string_view text, std::int64_t duration);

// Width measure of a UTF-16 unit: 2 when its conversion into its script's code page starts with
// a lead byte of the ANSI code page, else 1; and the bytes of that conversion.
int widthMeasure(char16_t c);
int scriptBytes(char16_t c);

}  // namespace talmo::lyrics
