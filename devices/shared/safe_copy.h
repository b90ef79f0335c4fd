// Replacing a file on the player (or the computer) without a moment in which neither the old nor
// the new file is whole: the copy is written beside the target in the same folder, forced to the
// disk and renamed over it.
#pragma once

#include <string>
#include <string_view>

namespace talmo::devices {

// Copies `source` over `target` (created when missing). False, with the target as it was, when
// the source cannot be read or the copy cannot be written whole.
bool copyFileReplacing(const std::u16string& source, const std::u16string& target);

// Creates every missing folder of the path's folder part, from the drive down.
bool createFoldersOf(const std::u16string& path);

// Writes `text` as the whole of `target` (its folders made when missing) in the same way: beside
// it as `<target>.new`, forced, renamed over it. False, with the target as it was, on a failure.
bool writeFileReplacing(const std::u16string& target, std::string_view text);

// The text of one line of a list kept on the player, with "\", tab and line ends escaped, so that
// a file name holding them (legal on the player's disk) stays one line; and back, false for an
// escape the form does not have.
std::string escapeListText(std::string_view text);
bool unescapeListText(std::string_view text, std::string& out);

}  // namespace talmo::devices
