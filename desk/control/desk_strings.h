// The application control's string table, in English and Korean; other languages read English.
#pragma once

#include <optional>
#include <string>

#include "win/base.h"

namespace talmo::desk {

inline constexpr UINT IDS_ERROR_NOT_FOUND = 101;
inline constexpr UINT IDS_PLAYER_FULL = 407;
inline constexpr UINT IDS_PORTABLE_ERROR = 2071;

// The text of an id in the calling thread's user-interface language, at most 511 characters;
// empty when the table has no such id.
std::optional<std::u16string> deskString(UINT id);
// The same in a given language (Korean or not).
std::optional<std::u16string> deskString(UINT id, bool korean);

}  // namespace talmo::desk
