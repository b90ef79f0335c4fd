// The catalogue's string table in its nine languages: 1028 (Chinese, Taiwan), 1031 (German),
// 1033 (English), 1034 (Spanish), 1036 (French), 1040 (Italian), 1041 (Japanese), 1042 (Korean)
// and 2052 (Chinese, PRC). Strings are found for the calling thread's locale; a locale of
// another language takes the table of its primary language, else English.
#pragma once

#include <cstdint>
#include <string>

#include "win/base.h"

// String ids of the lookup rows.
enum : UINT {
    kIdsSourceTypeFirst = 536,  // 536..541 (enums 1..5 and 7), 563 (enum 6)
    kIdsFileMediaTypeFirst = 543,
    kIdsPlaylistFormatFirst = 557,
    kIdsEqualizerCount = 564,
    kIdsEqualizerNameFirst = 565,
    kIdsEqualizer20BandFirst = 570,
    kIdsEqualizer5BandFirst = 575,
    kIdsGenreCount = 599,
    kIdsHostDeviceCount = 800,
};

// The name of the outside music-locker service (source type 5, playlist format 7).
inline constexpr char16_t kMusicLockerName[] = u"Music Locker";

// The language table a locale uses.
LANGID catalogLanguage(LCID locale);
// String `id` of the table for `locale` (0: the calling thread's locale). False when the table
// has no such string.
bool loadCatalogString(UINT id, std::u16string& out, LCID locale = 0);

// Names of the built-in enumeration rows, cached per value for the locale they were loaded in.
// A value outside 1..7 (source types, playlist formats) or 1..15 (media types) gives the empty
// text; so does a value whose string the table lacks (media type 15).
std::u16string loadSourceTypeName(std::int32_t value);
std::u16string loadFileMediaTypeName(std::int32_t value);
std::u16string loadPlaylistFormatName(std::int32_t value);
