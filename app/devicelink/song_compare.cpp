// The two passes that relate library songs to player songs: partner matching by file name, and
// the plan of what a synchronisation must copy.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "id_texts.h"
#include "player_root.h"
#include "song_model.h"
#include "utils.h"
#include "win/file.h"
#include "win/text.h"

namespace {

constexpr char16_t kMusicFolder[] = u"Media\\Music";

// The first song (lowest SongID) of each name on one side, and that of the other side.
struct Partners {
    std::uint32_t device = 0;
    CSongItem* local = nullptr;
};
using NameIndex = std::unordered_map<std::u16string_view, Partners>;

std::u16string lower(std::u16string text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

std::u16string lastComponent(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The first n characters of both texts are equal; a width that leaves nothing compares nothing.
bool samePrefix(const std::u16string& a, const std::u16string& b, int width) {
    const auto n = static_cast<std::size_t>(width > 2 ? width - 2 : 0);
    return std::u16string_view(a).substr(0, n) == std::u16string_view(b).substr(0, n);
}

DWORD kilobytes(std::uint64_t bytes) {
    const std::uint64_t kb = bytes / 1024;
    return kb > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(kb);
}

}  // namespace

void CSongManager::MatchLocalAndDeviceSongs() {
    checkThread();
    // One pass over the map clears every partner and indexes the player's names; the library's
    // first song of a name only matters for names the player has, so it is kept beside them.
    NameIndex names;
    std::vector<CSongItem*> local, device;
    local.reserve(m_songs.size());
    for (auto& [id, song] : m_songs) {
        song->m_nMatchedSongID = 0;
        if (song->m_nSourceType == 4) {
            names.try_emplace(song->m_strFileName, Partners{id, nullptr});
            device.push_back(song.get());
        } else if (song->m_nSourceType == 1) {
            local.push_back(song.get());
        }
    }
    // Library songs take the player's first song of their name (CompareLocalSongsID).
    for (CSongItem* song : local) {
        auto it = names.find(song->m_strFileName);
        if (it == names.end()) continue;
        song->m_nMatchedSongID = static_cast<std::int32_t>(it->second.device);
        if (!it->second.local) it->second.local = song;
    }
    // Player songs take the library's first song of their name (CompareDeviceSongsID).
    for (CSongItem* song : device) {
        const Partners& p = names.find(song->m_strFileName)->second;
        if (!p.local) continue;
        song->m_nMatchedSongID = p.local->m_nSongID;
        if (song->m_nFileSizeBytes == 0) song->m_nFileSizeBytes = p.local->m_nFileSizeBytes;
    }
}

void CSongManager::CompareLocalSongsID() {
    checkThread();
    std::unordered_map<std::u16string_view, std::uint32_t> first;
    for (auto& [id, song] : m_songs)
        if (song->m_nSourceType == 4) first.try_emplace(song->m_strFileName, id);
    for (auto& [id, song] : m_songs) {
        if (song->m_nSourceType != 1) continue;
        if (auto it = first.find(song->m_strFileName); it != first.end())
            song->m_nMatchedSongID = static_cast<std::int32_t>(it->second);
    }
}

void CSongManager::CompareDeviceSongsID() {
    checkThread();
    std::unordered_map<std::u16string_view, CSongItem*> first;
    for (auto& [id, song] : m_songs)
        if (song->m_nSourceType == 1) first.try_emplace(song->m_strFileName, song.get());
    for (auto& [id, song] : m_songs) {
        if (song->m_nSourceType != 4) continue;
        auto it = first.find(song->m_strFileName);
        if (it == first.end()) continue;
        song->m_nMatchedSongID = it->second->m_nSongID;
        if (song->m_nFileSizeBytes == 0) song->m_nFileSizeBytes = it->second->m_nFileSizeBytes;
    }
}

CSongManager::PlayerFolder CSongManager::devicePlayerNames(const std::u16string& root) {
    PlayerFolder player;
    if (root.empty()) return player;
    if (!devicelink::IsDriveRoot(root)) {
        // A player the files layer cannot walk holds what the control listed of it: its songs.
        for (const auto& [id, song] : m_songs)
            if (song->m_nSourceType == 4) player.names.insert(lower(song->m_strFileName));
        return player;
    }
    const std::u16string music = root + kMusicFolder;
    std::vector<std::u16string> paths;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((music + u"\\*.*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string_view name(fd.cFileName);
            if (name == u"." || name == u"..") continue;
            std::u16string path = music + u"\\" + fd.cFileName;
            paths.push_back(path);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                player.folders.insert(lower(std::u16string(name)));
                CollectMediaFiles(path, paths);
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    for (const std::u16string& path : paths)
        player.names.insert(lower(lastComponent(path)));
    return player;
}

void CSongManager::BuildSyncLists(std::u16string& result, const std::u16string* candidates,
                                  DWORD& copyKB, DWORD& replacedKB, DWORD& newSongs) {
    checkThread();
    copyKB = replacedKB = 0;
    std::uint64_t copyTotal = 0, replacedTotal = 0;
    const std::u16string root = m_pLink ? m_pLink->GetDeviceRoot() : std::u16string();
    const PlayerFolder player = devicePlayerNames(root);
    const std::unordered_set<std::u16string>& playerNames = player.names;
    const OPTION_INFO defaults;
    const OPTION_INFO& o = m_pOptions ? *m_pOptions : defaults;

    // Names are views of the songs' own texts: the songs outlive the run.
    std::unordered_set<std::u16string_view> planned;
    planned.reserve(m_songs.size());
    std::vector<std::uint32_t> scheduled;
    std::unordered_set<std::uint32_t> visited;  // candidates met so far (candidate text only)
    auto schedule = [&](CSongItem& song, std::uint64_t copy, std::uint64_t replaced) {
        if (!planned.insert(song.m_strFileName).second) return false;
        song.m_nReserved2 = 1;
        scheduled.push_back(static_cast<std::uint32_t>(song.m_nSongID));
        copyTotal += copy;
        replacedTotal += replaced;
        return true;
    };
    auto decide = [&](CSongItem& song) {
        // A song named twice (it is in two playlists) keeps the choice made the first time.
        if (candidates && !visited.insert(static_cast<std::uint32_t>(song.m_nSongID)).second)
            return;
        song.m_nReserved2 = 0;
        if (song.m_nSourceType != 1) return;
        if (song.m_nMatchedSongID == 0) {
            std::uint64_t replaced = 0;
            if (playerNames.count(song.m_strFileName)) {
                // An artist folder the walk did not see holds no file: no need to ask the disk.
                const std::u16string folder = MakeDeviceFileName(song.m_strArtist);
                if (player.folders.count(lower(folder)))
                    replaced = GetFileLength(root + kMusicFolder + u"\\" + folder + u"\\" +
                                             song.m_strFileName);
            }
            if (schedule(song, song.m_nFileSizeBytes, replaced)) ++newSongs;
            return;
        }
        auto partnerIt = m_songs.find(static_cast<std::uint32_t>(song.m_nMatchedSongID));
        if (partnerIt == m_songs.end()) {
            song.m_nMatchedSongID = 0;
            if (schedule(song, song.m_nFileSizeBytes, 0)) ++newSongs;
            return;
        }
        const CSongItem& partner = *partnerIt->second;
        const bool sameTags =
            samePrefix(song.m_strTitle, partner.m_strTitle, o.m_nTitleColumnWidth) &&
            samePrefix(song.m_strArtist, partner.m_strArtist, o.m_nArtistColumnWidth) &&
            samePrefix(song.m_strAlbum, partner.m_strAlbum, o.m_nAlbumColumnWidth) &&
            samePrefix(song.m_strGenre, partner.m_strGenre, o.m_nGenreColumnWidth);
        if (!sameTags || song.m_nAvailabilityFlag == 1 || !playerNames.count(song.m_strFileName))
            schedule(song, song.m_nFileSizeBytes, partner.m_nFileSizeBytes);
    };

    if (candidates) {
        for (std::uint32_t id : devicelink::ParseIdText(*candidates))
            if (auto it = m_songs.find(id); it != m_songs.end()) decide(*it->second);
    } else {
        for (auto& [id, song] : m_songs)
            decide(*song);
    }
    copyKB = kilobytes(copyTotal);
    replacedKB = kilobytes(replacedTotal);
    result = devicelink::JoinIdText(scheduled);
}
