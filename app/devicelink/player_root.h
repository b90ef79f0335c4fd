// What the link can do with the player's root. A player reached as a drive ("E:\") is walked and
// written through the files layer; any other root (an MTP player's device key) names objects that
// only the application control reaches, so the link sees that player through the control alone.
#pragma once

#include <string>

namespace devicelink {

// Whether the root is a drive root: a letter, a colon and, optionally, a backslash.
bool IsDriveRoot(const std::u16string& root);

// The name under which the computer remembers things about a player it cannot write to: its
// device key without the "\\?\" and kind prefix and without the trailing separators
// ("vid_04E8&pid_5A0F#R0001" for "\\?\mtp#vid_04E8&pid_5A0F#R0001#\"), so that it carries the
// device's serial. "" for a drive root or an empty one.
std::u16string RememberedPlayerName(const std::u16string& root);

}  // namespace devicelink
