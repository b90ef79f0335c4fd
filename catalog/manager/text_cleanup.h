// Cleaning a music item's lookup texts (artist, album, genre, title) before they become library
// rows: no "*" reaches the library and outer blanks do not make duplicate rows.
#pragma once

#include <string>

#include "win/com.h"

namespace talmo::catalog {

// Every "*" becomes "#" (the length stays).
void replaceStars(std::u16string& text);
// Blanks (U+0020 only) at both ends go; tabs and other white space stay.
void trimBlanks(std::u16string& text);
// Positions 6 to 9 of the item (a VARIANT holding a one-dimensional array of VARIANTs): each
// non-empty text gets replaceStars, then trimBlanks. An empty item is left alone.
void cleanMusicItemTexts(VARIANT* musicItem);

}  // namespace talmo::catalog
