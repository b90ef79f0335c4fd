// Artist and title preparation for the lyrics service: tags and file names carry track and album
// numbers, bracketed remarks and separators that the service does not know. All text is ANSI code
// page bytes; words are matched only where a character starts.
#pragma once

#include <string>
#include <string_view>

namespace talmo::lyrics {

std::string cleanArtist(std::string_view artist);
std::string cleanTitle(std::string_view title);
// Texts of 30 bytes or more are cut to 30 bytes, or 29 where a double-byte character would split.
void cutTo30(std::string& text);
// The text without spaces (at most its first 512 bytes are looked at).
std::string removeSpaces(std::string_view text);
// An artist and a title derived from a music file's name; false (both empty) when no rule
// applies.
bool pairFromFileName(std::string_view path, std::string& artist, std::string& title);

}  // namespace talmo::lyrics
