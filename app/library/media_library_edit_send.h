// Sending songs from the library window to the player, and making playlists through the
// application control: the parts that need the device client but not the window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/base.h"

class CDeviceClient;
struct CSongItem;
struct OPTION_INFO;

namespace libraryedit {

// What a send needs of the window around it.
struct SendContext {
    CDeviceClient* client = nullptr;
    const OPTION_INFO* options = nullptr;
    HWND owner = nullptr;  // owner of the message boxes
    // A player playlist was made for the send: the window shows it in its tree.
    std::function<void(std::uint32_t playlistID, const std::u16string& name)> playlistCreated;
    // The transfer list changed: the window rebuilds its transfer rows.
    std::function<void()> transfersQueued;
};

enum class SendResult {
    Started,         // queued and handed to the transfer (whether or not it could start)
    NoRoom,          // the player has no room: told by the link
    TooManyRecords,  // message 624
    Failed,          // the application control failed; nothing more was said
};

// True (after message 548) while a transfer to the player runs: sending must wait for it.
bool RefuseWhileTransferring(CDeviceClient& client, HWND owner);

// The songs (of the rows, in row order; null entries are skipped) go to the player. With
// `playlistName` they go into the player playlist of that name, made when missing; otherwise
// into the player playlist `playlistID` (0: none). Refuses with a message when the player lacks
// room or database records. A song whose file name was already queued by this call stays behind.
SendResult SendSongsToPlayer(const SendContext& context, const std::vector<CSongItem*>& songs,
                             const std::u16string* playlistName, std::uint32_t playlistID);

// Makes a playlist through the control's content utilities: a library playlist (sourceType 1)
// or a player playlist (4, with its file "<name>.plp"). The control's answer; `id` is the new
// PlaylistID when it succeeded. A COM error of the control is thrown (talmo::com::ComError).
HRESULT AddPlaylistThroughControl(CDeviceClient& client, const std::u16string& name, int sourceType,
                                  std::uint32_t& id);

// The checks and the making of a new playlist by name, as the new-playlist commands need them.
enum class NewPlaylist {
    Empty,     // an empty name: nothing made, id 0
    Existing,  // the name is taken and reuse was allowed: its id
    Created,   // made: its new id
    Refused,   // a message said why (147, 149 or 622) or the control failed; id 0
};
NewPlaylist MakePlaylist(CDeviceClient& client, const std::u16string& name, int sourceType,
                         bool allowExisting, HWND owner, std::uint32_t& id);

}  // namespace libraryedit
