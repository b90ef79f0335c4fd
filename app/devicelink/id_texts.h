// Id texts: sets of identifiers (SongIDs, PlaylistIDs) passed as decimal numbers joined by ",".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devicelink {

// Each id as "%lu", in the given order, joined by ","; "" for none.
std::u16string JoinIdText(const std::vector<std::uint32_t>& ids);

// The ids of a text in text order. "," and '"' both separate; a token that is not a plain
// decimal number fitting in 32 bits is skipped, so no other text ever reaches a query.
std::vector<std::uint32_t> ParseIdText(const std::u16string& text);

}  // namespace devicelink
