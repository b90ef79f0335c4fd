/*
 * Makes playlists through the application control and sends library songs to the player. A send
 * first plans its cost, then checks free room and the database record limit, and only after that
 * finds or makes the playlist, queues the songs and starts the transfer, so a refusal leaves no
 * new playlist or queued song behind. MakePlaylist and SendSongsToPlayer share
 * AddPlaylistThroughControl and each catch the ComError it lets through. RefuseWhileTransferring
 * is not called by the send itself: the caller has to ask it first.
 */
#include "media_library_edit_send.h"

#include <string>

#include "app_services.h"
#include "common/time_size_format.h"
#include "device_client.h"
#include "id_texts.h"
#include "media_library_edit_rules.h"
#include "option_info.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_item.h"
#include "utils.h"
#include "win/utf.h"

#ifndef MB_ICONHAND
// The Windows headers give both names the same value, so message boxes look alike with either.
#define MB_ICONHAND MB_ICONSTOP
#endif

using talmo::com::Variant;

namespace libraryedit {

namespace {

std::u16string Number(long long value) {
    return talmo::toUtf16(std::to_string(value));
}

}  // namespace

HRESULT AddPlaylistThroughControl(CDeviceClient& client, const std::u16string& name, int sourceType,
                                  std::uint32_t& id) {
    // Cleared before the first exit, so a missing interface, a failed call or a thrown ComError
    // leaves 0 in the caller's variable.
    id = 0;
    auto utils = client.GetContentUtils();
    if (!utils) return E_NOINTERFACE;
    // Only 4 selects the player's set of arguments; any other source type is made as a library
    // playlist with no file name.
    const bool player = sourceType == 4;
    LONG newID = 0;
    const HRESULT hr = utils->addPlaylist(
        Variant(name), player ? 4 : 1, Variant(player ? PlayerPlaylistFile(name) : u""),
        player ? 2 : 5, Variant(u""), Variant(u""), player ? 1 : 0, &newID);
    if (FAILED(hr)) return hr;
    id = static_cast<std::uint32_t>(newID);
    return hr;
}

// The trimmed name, not the typed one, is checked, looked up and stored. An id is handed out only
// with Existing or Created.
NewPlaylist MakePlaylist(CDeviceClient& client, const std::u16string& typed, int sourceType,
                         bool allowExisting, HWND owner, std::uint32_t& id) {
    shellhost::WaitCursor wait;
    id = 0;
    const std::u16string name = TrimPlaylistName(typed);
    if (name.empty()) return NewPlaylist::Empty;
    // The result doubles as the message number: 0 accepts the name, anything else is shown as the
    // reason.
    if (const unsigned refusal = CheckPlaylistName(name)) {
        AppMessageBox(refusal, MB_ICONHAND, owner);
        return NewPlaylist::Refused;
    }
    if (const std::uint32_t existing = client.GetMusicDB().GetPlaylistID(name, sourceType)) {
        if (allowExisting) {
            id = existing;
            return NewPlaylist::Existing;
        }
        AppMessageBox(149, MB_ICONHAND, owner);
        return NewPlaylist::Refused;
    }
    try {
        std::uint32_t newID = 0;
        if (FAILED(AddPlaylistThroughControl(client, name, sourceType, newID))) {
            AppMessageBox(622, MB_ICONHAND, owner);
            return NewPlaylist::Refused;
        }
        id = newID;
        return NewPlaylist::Created;
    } catch (const talmo::com::ComError& error) {
        // Unlike a failed HRESULT, which shows message 622, a thrown error is only traced, so the
        // user sees no box for it.
        ShellTrace(std::string("addPlaylist failed: ") + error.what());
        return NewPlaylist::Refused;
    }
}

bool RefuseWhileTransferring(CDeviceClient& client, HWND owner) {
    if (!client.IsTransferRunning()) return false;
    AppMessageBox(548, MB_ICONHAND, owner);
    return true;
}

// The context's client and options must be set; the two callbacks may be empty.
SendResult SendSongsToPlayer(const SendContext& context, const std::vector<CSongItem*>& songs,
                             const std::u16string* playlistName, std::uint32_t playlistID) {
    CDeviceClient& client = *context.client;
    const OPTION_INFO& options = *context.options;
    CSongManager& model = client.Songs();
    shellhost::WaitCursor wait;

    // Planning: what the songs would cost the player.
    std::vector<std::uint32_t> ids;
    ids.reserve(songs.size());
    for (CSongItem* song : songs)
        if (song) ids.push_back(static_cast<std::uint32_t>(song->m_nSongID));
    const std::u16string candidates = CDeviceClient::JoinSongIDs(ids);
    std::u16string plan;
    DWORD copyKB = 0, replacedKB = 0, newSongs = 0;
    // Only the three totals are used from here on; the plan text is not read again.
    model.BuildSyncLists(plan, &candidates, copyKB, replacedKB, newSongs);

    DWORD shortKB = 0;
    if (!client.GetMusicFreeSpace(copyKB, replacedKB, shortKB)) {
        // None of the songs goes: the Transfers list names them, with the reason, and the user
        // is told how many and why.
        if (!model.HasPendingTransfers()) model.ReleaseAllTransferlistItems();
        client.TellNoRoomForSongs(CDeviceClient::JoinSongIDs(ids), copyKB, replacedKB, shortKB);
        return SendResult::NoRoom;
    }

    try {
        LONG records = 0;
        HRESULT counted = S_OK;
        // Without a control, records stays 0 and the limit is weighed against the new songs alone.
        if (auto control = client.GetAppCtrl()) {
            counted = control->getDeviceDBRecordCount(&records);
            if (FAILED(counted)) records = 0;
        }
        // While a listing rebuilds the player's database its count is not known: only what the
        // send needs by itself is weighed, and the writing of the rows decides the rest (a
        // refusal is told at the send's end).
        if (counted == kRecordCountBeforeListing) records = 0;
        // Compared in 64 bits so the sum cannot wrap. With a limit of 4000 and 3990 records, 10
        // new songs pass (4000 < 4000 is false) and 11 are refused.
        if (static_cast<long long>(options.m_nMaxDBRecords) <
            static_cast<long long>(newSongs) + records) {
            AppMessageBox(devicelink::FillPlaces(LoadResString(624),
                                                 {GetProductID(), Number(options.m_nMaxDBRecords)}),
                          MB_ICONHAND, context.owner);
            return SendResult::TooManyRecords;
        }
    } catch (const talmo::com::ComError& error) {
        ShellTrace(std::string("getDeviceDBRecordCount failed: ") + error.what());
        return SendResult::Failed;
    }

    if (playlistName) {
        // A given name overrides the playlistID argument, even when the lookup finds nothing.
        playlistID = client.GetMusicDB().GetPlaylistID(*playlistName, 4);
        if (playlistID == 0) {
            try {
                std::uint32_t created = 0;
                // A failed result leaves playlistID at 0, so the songs go without a playlist, just
                // as after a thrown error.
                if (SUCCEEDED(AddPlaylistThroughControl(client, *playlistName, 4, created))) {
                    playlistID = created;
                    if (context.playlistCreated) context.playlistCreated(created, *playlistName);
                }
            } catch (const talmo::com::ComError& error) {
                // The songs still go, without a playlist.
                ShellTrace(std::string("addPlaylist failed: ") + error.what());
                playlistID = 0;
            }
        }
    }

    // Queueing: an earlier run's pending entries stay, and the new ones join them.
    ids.clear();
    if (!model.HasPendingTransfers()) model.ReleaseAllTransferlistItems();
    // From here ids holds only the songs kept by file name, while the planning above counted every
    // non-null entry.
    for (CSongItem* song : UniqueByFileName(songs)) {
        model.AddTransferItem(static_cast<std::uint32_t>(song->m_nSongID), playlistID);
        ids.push_back(static_cast<std::uint32_t>(song->m_nSongID));
    }
    model.IndexTransferItemsByPath();
    // Told before the transfer is requested, so the window can show the queued rows first.
    if (context.transfersQueued) context.transfersQueued();

    // Earlier entries are sent again along with the new ones: a list of 5 and 7 joined with 7 and
    // 9 asks for 5, 7 and 9.
    const std::u16string all = CDeviceClient::UnionSongIDLists(model.GetTransferSongIDs(),
                                                               CDeviceClient::JoinSongIDs(ids));
    const HRESULT hr = client.transPortableFromPC(all, 1, 4, 1, 2);
    if (FAILED(hr))
        ShellTrace("transPortableFromPC failed " + std::to_string(static_cast<long>(hr)));
    // Also returned when the request failed: that is only traced, and the queued items are not
    // taken back.
    return SendResult::Started;
}

}  // namespace libraryedit
