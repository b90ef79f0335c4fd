// Lyric records in WMA files: the binary attribute WM/Lyrics of stream 0, through the Windows
// Media metadata editor (every change is flushed into a new file renamed over the original).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player_table.h"

namespace talmo::lyrics {

// The finder's codes for a WMA file: 5 without a value, else 6 or 100 by the mark type.
int findWmaRecord(const std::u16string& path, const PlayerTable& players,
                  std::vector<std::uint8_t>& record);
// 0, 1 (the file cannot be opened), 15 (the value or the flush failed).
int writeWmaRecord(const std::u16string& path, const std::vector<std::uint8_t>& record);
// Sets WM/Lyrics to an empty value; true when it was set and saved.
bool deleteWmaRecord(const std::u16string& path);
// The full Duration in centiseconds; 0 when the file has none.
std::int64_t wmaDurationCs(const std::u16string& path);

}  // namespace talmo::lyrics
