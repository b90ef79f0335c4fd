// The player's playlists: sending the library's chosen playlists, rebuilding them after their
// songs were replaced, and putting the playlist files in the library's order.
#include <algorithm>
#include <map>
#include <set>

#include "device_client.h"
#include "id_texts.h"
#include "registry_access.h"
#include "shell_host.h"
#include "utils.h"
#include "win/file.h"
#include "win/window.h"

namespace {

using devicelink::SameText;
using talmo::com::Variant;

constexpr char16_t kPlaylistFolder[] = u"Media\\Playlist";
constexpr char16_t kPlaylistTemp[] = u"Media\\Playlist.tmp";
constexpr char16_t kPlaylistExtension[] = u".plp";

std::u16string withBackslash(std::u16string root) {
    if (!root.empty() && root.back() != u'\\') root += u'\\';
    return root;
}

// The file name (without extension) a playlist name becomes on the player; empty when the name
// cannot be one plain component of "Media\Playlist".
std::u16string playlistFileStem(const std::u16string& name) {
    const std::u16string stem = MakeDeviceFileName(name);
    if (stem.empty() || stem == u"." || stem == u".." ||
        stem.find_first_of(u"\\/:") != std::u16string::npos)
        return {};
    return stem;
}

bool hasPlaylistExtension(const std::u16string& name) {
    return name.size() > 4 && SameText(name.substr(name.size() - 4), kPlaylistExtension);
}

// The plain names of the files (not folders) in a folder, in listing order.
std::vector<std::u16string> filesIn(const std::u16string& folder) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        names.emplace_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

bool folderExists(const std::u16string& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool fileExists(const std::u16string& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// One pass of the waiting messages, letting the windows paint.
void pumpOnce() {
    devicelink::PumpWaitingMessages();
    shellhost::PaintPass();
}

}  // namespace

// ---- File operations

BOOL IPlaylistFileOps::Move(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
}
BOOL IPlaylistFileOps::CreateFolder(const std::u16string& path) {
    return CreateDirectoryW(path.c_str(), nullptr);
}
BOOL IPlaylistFileOps::RemoveFolder(const std::u16string& path) {
    return RemoveDirectoryW(path.c_str());
}
BOOL IPlaylistFileOps::Delete(const std::u16string& path) {
    return DeleteFileW(path.c_str());
}

IPlaylistFileOps& CDeviceClient::fileOps() {
    static IPlaylistFileOps plain;
    return m_pFileOps ? *m_pFileOps : plain;
}

IDeviceLinkHost& CDeviceClient::Host() {
    static IDeviceLinkHost none;
    return m_pHost ? *m_pHost : none;
}

void CDeviceClient::setStatus(UINT id, const std::u16string& arg) {
    Host().SetStatusText(devicelink::FillPlaces(LoadResString(id), {arg}));
}

// ---- Sending

int CDeviceClient::SyncDevicePlaylists(int show) {
    // A player whose volume must be checked takes no playlist either: its files could land on a
    // damaged chain. The user is told why nothing was written, as a refused send is.
    if (VolumeMustBeChecked()) {
        TellVolumeCheckRefusal();
        return -1;
    }
    if (show == 1) {
        ShowBusyStatus(1, 0);
        sendProgress(8, 0, u"", 0, 0, 0);
    }
    int sent = 0;
    // The list may change while messages are pumped: its entries are copied first.
    std::vector<std::pair<std::uint32_t, std::u16string>> playlists;
    for (const auto& p : m_songs.GetSyncPlaylists())
        if (p) playlists.emplace_back(p->m_nPlaylistID, p->m_strPlaylistName);
    for (const auto& [id, name] : playlists) {
        const int result = SendPlaylistToDevice(id, name);
        pumpOnce();
        if (result == 1) ++sent;
    }
    if (GetPlaylistOrderFlag() == 1 && m_option.m_nSyncMode == 0) ReorderPlaylistFiles();
    if (show == 1) HideBusyStatus();
    return sent;
}

int CDeviceClient::sendPlaylist(std::uint32_t playlistID, const std::u16string& name,
                                const SongEntryList& songs, std::uint32_t oldPlayerID,
                                bool partners) {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : songs) {
        if (!entry || !entry->m_pSong) continue;
        const std::int32_t id =
            partners ? entry->m_pSong->m_nMatchedSongID : entry->m_pSong->m_nSongID;
        if (id != 0) ids.push_back(static_cast<std::uint32_t>(id));
    }
    if (name.empty()) return 0;
    const std::u16string stem = playlistFileStem(name);
    if (stem.empty()) return 0;  // a name that cannot be a file of its own is not sent
    auto utils = GetContentUtils();
    if (!utils) return 0;
    if (partners) SetPlaylistOrderFlag(1);  // a rebuild keeps the files' order
    setStatus(454, name);
    LONG newID = 0;
    if (FAILED(utils->addPlaylist(Variant(name), 4, Variant(stem + kPlaylistExtension), 2,
                                  Variant(u""), Variant(devicelink::JoinIdText(ids)), 1, &newID)))
        return 0;
    if (oldPlayerID != 0)
        if (CNodeRecord* node = m_songs.FindPlaylistNode(static_cast<std::int32_t>(oldPlayerID)))
            node->m_nID = newID;
    (void)playlistID;
    return 1;
}

int CDeviceClient::SendPlaylistToDevice(std::uint32_t playlistID, const std::u16string& name) {
    try {
        const std::uint32_t playerCopy = m_db.GetPlaylistID(name, 4);
        if (playerCopy != 0) {
            const bool changed =
                m_db.GetPlaylistAvailability(playlistID) == 1 ||
                m_db.GetPlaylistItemCount(playlistID) != m_db.GetPlaylistItemCount(playerCopy);
            if (!changed) return 0;
            if (auto utils = GetContentUtils())
                utils->removePlaylist(static_cast<LONG>(playerCopy));
            pumpOnce();
        }
        SongEntryList songs;
        m_db.GetPlaylistSongs(playlistID, songs, 1);
        if (!sendPlaylist(playlistID, name, songs, playerCopy, true)) return 0;
        m_db.SetPlaylistAvailability(playlistID, 2);
        setStatus(455, name);
        return 1;
    } catch (...) {
        return 0;
    }
}

void CDeviceClient::SetPendingPlaylist(int flag, const std::vector<std::uint32_t>& playlistIds) {
    m_bRebuildPlaylists = flag;
    m_arRebuildPlaylists = playlistIds;
}

void CDeviceClient::RebuildDevicePlaylists(int wait) {
    ShowBusyStatus(1, 0);
    sendProgress(9, 0, u"", 0, 0, 0);
    if (wait == 1) shellhost::WaitWithMessages(m_nRebuildWaitMs);
    const std::vector<std::uint32_t> playlists = m_arRebuildPlaylists;
    for (std::uint32_t id : playlists) {
        try {
            std::u16string name;
            m_db.GetPlaylistName(id, &name);
            SongEntryList songs;
            m_db.GetPlaylistSongs(id, songs, 4);
            if (auto utils = GetContentUtils()) utils->removePlaylist(static_cast<LONG>(id));
            sendPlaylist(id, name, songs, id, false);
        } catch (...) {
        }
        pumpOnce();
    }
    m_arRebuildPlaylists.clear();
    HideBusyStatus();
}

// ---- Order of the playlist files

int CDeviceClient::ReorderPlaylistFiles() {
    const std::u16string root = withBackslash(GetDeviceRoot());
    if (root.empty()) return 0;
    IPlaylistFileOps& ops = fileOps();
    const std::u16string folder = root + kPlaylistFolder;
    const std::u16string temp = root + kPlaylistTemp;
    if (!folderExists(folder)) return 0;

    // A run cut off earlier left files in the temporary folder: they go back first. A file the
    // control has written since keeps its place; the stale copy goes.
    if (folderExists(temp)) {
        for (const std::u16string& name : filesIn(temp)) {
            const std::u16string from = temp + u"\\" + name, to = folder + u"\\" + name;
            const BOOL ok = fileExists(to) ? ops.Delete(from) : ops.Move(from, to);
            if (!ok) return 0;
        }
        if (!ops.RemoveFolder(temp)) return 0;
    }

    std::set<std::u16string> stems;
    for (const std::u16string& name : filesIn(folder))
        if (hasPlaylistExtension(name)) stems.insert(name.substr(0, name.size() - 4));
    if (!ops.CreateFolder(temp)) return 0;

    // Only the playlist files move out; anything else in the folder stays where it is.
    std::vector<std::u16string> movedOut;
    for (const std::u16string& stem : stems) {
        const std::u16string name = stem + kPlaylistExtension;
        if (!ops.Move(folder + u"\\" + name, temp + u"\\" + name)) {
            // Nothing is reordered: what went out comes back, and the next run tries again.
            for (const std::u16string& back : movedOut)
                ops.Move(temp + u"\\" + back, folder + u"\\" + back);
            ops.RemoveFolder(temp);
            return 0;
        }
        movedOut.push_back(name);
        pumpOnce();
    }

    std::vector<std::u16string> order;
    PlaylistList library;
    m_db.GetPlaylists(library, 1);
    for (const auto& p : library) {
        if (!p) continue;
        const std::u16string stem = playlistFileStem(p->m_strPlaylistName);
        auto at = stem.empty() ? stems.end() : stems.find(stem);
        if (at == stems.end()) continue;
        order.push_back(*at);
        stems.erase(at);
    }
    order.insert(order.end(), stems.begin(), stems.end());
    for (const std::u16string& stem : order) {
        const std::u16string name = stem + kPlaylistExtension;
        if (!ops.Move(temp + u"\\" + name, folder + u"\\" + name)) return 0;
        pumpOnce();
    }
    if (!ops.RemoveFolder(temp)) return 0;
    SetPlaylistOrderFlag(0);
    return 1;
}
