// Id texts: sets of identifiers (SongIDs, PlaylistIDs) passed as decimal numbers joined by ",".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace devicelink {

// Each id as "%lu", in the given order, joined by ","; "" for none.
std::u16string JoinIdText(const std::vector<std::uint32_t>& ids);

// The ids of a text in text order. "," and '"' both separate; a token that is not a plain
// decimal number fitting in 32 bits is skipped, so no other text ever reaches a query.
std::vector<std::uint32_t> ParseIdText(const std::u16string& text);

}  // namespace devicelink

namespace devicelink {

// A bundle text with its "%s" and "%d" places filled in order ("%%" gives "%"). Only those places
// are taken, so a translated text with other or missing places reads no argument that is not there.
std::u16string FillPlaces(const std::u16string& format, std::initializer_list<std::u16string> args);

// Case-insensitive equality of two paths or names (ASCII letters folded, as the player's file
// system compares them).
bool SameText(const std::u16string& a, const std::u16string& b);
std::u16string LowerText(const std::u16string& text);

// Whether the path is the folder itself or lies below it (case-insensitive, either may end with
// a backslash).
bool LiesBelow(const std::u16string& path, const std::u16string& folder);

}  // namespace devicelink
