#include "player_cleanup.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "copy_temporaries.h"
#include "device_client.h"
#include "id_texts.h"
#include "player_root.h"
#include "utils.h"
#include "win/file.h"

namespace {

using devicelink::LowerText;
using devicelink::SameText;

constexpr char16_t kMusicFolder[] = u"Media\\Music";
// The status text when the library holds no song of its own: then nothing is removed.
constexpr UINT kNothingRemovedText = 690;
// The status text of a playlist clean-up without a chosen playlist: nothing is removed either.
constexpr UINT kNoPlaylistChosenText = 720;

std::u16string parentOf(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u'\\');
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

std::u16string lastComponent(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u'\\');
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

bool isFolder(const std::u16string& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool found(const std::u16string& path) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(path.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

}  // namespace

CPlayerCleanup::CPlayerCleanup(CDeviceClient& client, int mode,
                               std::vector<std::uint32_t> playlistIds)
    : m_client(client), m_mode(mode), m_playlistIds(std::move(playlistIds)) {}

void CPlayerCleanup::ui(const std::function<void()>& fn) {
    // A failing call skips only the work that needed it: the run still reaches its end.
    m_client.Host().RunOnUiThread([&] {
        try {
            fn();
        } catch (...) {
        }
    });
}

void CPlayerCleanup::step(int k, const std::function<void(int)>& announce) {
    if (announce) announce(k);
    if (m_nStepPauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_nStepPauseMs));
    ui([&] { m_client.Host().SetStatusText(LoadResString(static_cast<UINT>(462 - k))); });
}

bool CPlayerCleanup::inExpectedPlace(const std::u16string& path, const LibrarySong& song,
                                     const std::u16string& name) {
    // The artist's folder text is made once per artist: many songs share an artist.
    auto [at, added] = m_artistFolders.try_emplace(song.artist);
    if (added) {
        std::u16string& folder = at->second;
        folder = m_music;
        folder += u'\\';
        folder += MakeDeviceFileName(song.artist);
        folder += u'\\';
    }
    std::u16string expected;
    expected.reserve(at->second.size() + name.size());
    if (m_bListed) {
        // The control puts every song straight into the player's music folder.
        expected = m_music + u'\\' + name;
        return SameText(path, expected);
    }
    expected += at->second;
    expected += name;
    // The same text is the same place under any comparison that ignores case.
    return path == expected || SameText(path, expected);
}

bool CPlayerCleanup::insideMusic(const std::u16string& path) const {
    return path.size() > m_music.size() + 1 && path[m_music.size()] == u'\\' &&
           SameText(path.substr(0, m_music.size()), m_music);
}

void CPlayerCleanup::removeEmptyParents(const std::u16string& path) const {
    for (std::u16string folder = parentOf(path); insideMusic(folder); folder = parentOf(folder))
        if (!RemoveDirectoryW(folder.c_str())) break;
}

void CPlayerCleanup::Run(const std::function<void(int)>& announce) {
    // 1. The player's root.
    ui([&] { m_root = m_client.GetDeviceRoot(); });
    if (!m_root.empty() && m_root.back() != u'\\') m_root += u'\\';
    m_music = m_root + kMusicFolder;
    // A player the files layer cannot reach (MTP) is seen as the control listed it, and its
    // music folder is the control's.
    m_bListed = !m_root.empty() && !devicelink::IsDriveRoot(m_root);
    if (m_bListed) {
        ui([&] {
            auto portable = m_client.GetPortable();
            BSTR folder = nullptr;
            if (portable && SUCCEEDED(portable->get_musicFolder(&folder)) && folder &&
                SysStringLen(folder) > 0)
                m_music.assign(folder, SysStringLen(folder));
            SysFreeString(folder);
        });
        while (!m_music.empty() && m_music.back() == u'\\')
            m_music.pop_back();
    }
    m_artistFolders.clear();
    // A volume that must be checked loses no file: removing one whose chain runs onto clusters
    // another file took since would free that file's clusters. The user is told why nothing
    // was removed.
    bool mustBeChecked = false;
    if (!m_root.empty())
        ui([&] {
            mustBeChecked = m_client.VolumeMustBeChecked();
            if (mustBeChecked) m_client.TellVolumeCheckRefusal();
        });
    step(0, announce);

    // 3. Name maps: lower-case file name -> the lowest SongID of that name.
    // Hashed: only looked up by name, never walked in order.
    std::unordered_map<std::u16string, LibrarySong> wanted;
    std::unordered_multimap<std::u16string, const PlayerSong*> playerNames;
    std::vector<PlayerSong> playerSongs;
    bool libraryHasSongs = false;
    ui([&] {
        CSongManager& model = m_client.Songs();
        // The song map is walked in SongID order and emplace keeps the first entry of a name,
        // so the lowest SongID of a name wins.
        std::unordered_map<std::u16string, LibrarySong> library;
        for (const auto& [id, song] : model.GetSongMap()) {
            if (!song) continue;
            const std::u16string name = LowerText(GetFileNameFromPath(song->m_strPath, TRUE));
            if (song->m_nSourceType == 1) {
                library.emplace(name, LibrarySong{id, song->m_strArtist});
            } else if (song->m_nSourceType == 4) {
                playerSongs.push_back(PlayerSong{id, song->m_strPath, name});
            }
        }
        playerNames.reserve(playerSongs.size());
        for (const PlayerSong& p : playerSongs)
            playerNames.emplace(p.name, &p);
        libraryHasSongs = !library.empty();
        if (m_mode == 0) {
            wanted = std::move(library);
            return;
        }
        for (std::uint32_t playlist : m_playlistIds) {
            SongEntryList entries;
            m_client.GetMusicDB().GetPlaylistSongs(playlist, entries, 1);
            for (const auto& entry : entries) {
                if (!entry || !entry->m_pSong) continue;
                const CSongItem& song = *entry->m_pSong;
                const std::u16string name = LowerText(GetFileNameFromPath(song.m_strPath, TRUE));
                const auto id = static_cast<std::uint32_t>(song.m_nSongID);
                auto [at, added] = wanted.emplace(name, LibrarySong{id, song.m_strArtist});
                if (!added && id < at->second.id) at->second = LibrarySong{id, song.m_strArtist};
            }
        }
    });

    // 4. What lies under the music folder.
    std::vector<std::u16string> files, folders;
    const bool haveRoot = !m_root.empty();
    if (haveRoot && m_bListed) {
        for (const PlayerSong& song : playerSongs)
            if (insideMusic(song.path)) files.push_back(song.path);
    } else if (haveRoot) {
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW((m_music + u"\\*.*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string name = data.cFileName;
                if (name == u"." || name == u"..") continue;
                // A link is the user's way to something outside the player: never cleaned.
                if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
                const std::u16string path = m_music + u"\\" + name;
                files.push_back(path);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    CollectFolderFiles(path, files, folders);
            } while (FindNextFileW(h, &data));
            FindClose(h);
        }
    }
    step(1, announce);

    // A library that could not be read (or is empty) says nothing about what the player should
    // hold, and neither does a playlist clean-up without a chosen playlist: then nothing is
    // removed.
    const bool noPlaylist = m_mode == 1 && m_playlistIds.empty();
    const bool act = haveRoot && !mustBeChecked && libraryHasSongs && !noPlaylist;
    std::vector<std::u16string> deletions;
    std::set<std::uint32_t> removals;
    if (act) {
        // 6. Files by their names.
        for (const std::u16string& path : files) {
            const std::u16string name = LowerText(lastComponent(path));
            auto lib = wanted.find(name);
            if (lib == wanted.end()) {
                // A file with a record goes with its record; any other file of that name (a
                // copy no record points at) is deleted itself.
                bool recorded = false;
                auto [first, last] = playerNames.equal_range(name);
                for (auto at = first; at != last; ++at) {
                    removals.insert(at->second->id);
                    if (SameText(at->second->path, path)) recorded = true;
                }
                if (!recorded && !m_bListed) deletions.push_back(path);
            } else if (!m_bListed && !inExpectedPlace(path, lib->second, name)) {
                // A listed player's misplaced file goes with its record (below).
                deletions.push_back(path);
            }
        }
        // 7. Player records: a missing file or a wrong folder. A record whose path is the very
        // text of an entry the walk just listed has its file; only the others are looked up.
        std::unordered_set<std::u16string_view> listed;
        listed.reserve(files.size());
        for (const std::u16string& path : files)
            listed.insert(path);
        for (const PlayerSong& song : playerSongs) {
            if (!m_bListed && !listed.count(song.path) && !found(song.path)) {
                removals.insert(song.id);
                continue;
            }
            auto lib = wanted.find(song.name);
            if (lib == wanted.end()) {
                removals.insert(song.id);
                continue;
            }
            if (!inExpectedPlace(song.path, lib->second, song.name)) removals.insert(song.id);
        }
    }
    step(2, announce);

    if (act) {
        // The files and folders below go with one forced write of the player's volume.
        talmo::fs::DeletionBatch removalsTogether;
        // 9. Records through the control, then their files.
        if (!removals.empty()) {
            const std::vector<std::uint32_t> ids(removals.begin(), removals.end());
            HRESULT hr = E_FAIL;
            ui([&] { hr = m_client.RemoveMusicItems(CDeviceClient::JoinSongIDs(ids), 1); });
            if (SUCCEEDED(hr)) {
                std::vector<std::u16string> paths;
                ui([&] {
                    m_client.m_bRemovePending = 1;
                    for (std::uint32_t id : ids)
                        if (const CSongItem* song = m_client.Songs().GetSongItemByID(id))
                            paths.push_back(song->m_strPath);
                });
                // A record's path is only followed inside the player's music folder, and only on
                // a drive: the control deleted the files of a listed player itself.
                for (const std::u16string& path : paths) {
                    if (m_bListed || !insideMusic(path) || !talmo::fs::staysInside(path, m_root))
                        continue;
                    DeleteFileW(path.c_str());
                    removeEmptyParents(path);
                }
                ui([&] { m_client.Songs().RemoveSongs(ids); });
            }
        }
        // 10. Stray files.
        for (const std::u16string& path : deletions) {
            // A recorded path may lead through a link put in its way since: never followed.
            if (isFolder(path) || !insideMusic(path) || !talmo::fs::staysInside(path, m_root))
                continue;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
            removeEmptyParents(path);
        }
        // 11. Emptied folders, deepest first.
        std::sort(folders.begin(), folders.end(), std::greater<>());
        for (const std::u16string& folder : folders)
            if (insideMusic(folder)) RemoveDirectoryW(folder.c_str());
        // The files are gone, maybe not on the disk: the user is told to check the player.
        if (!removalsTogether.Flush())
            ui([&] {
                m_client.Host().SetStatusText(LoadResString(devicelink::kRemovalsNotForcedText));
            });
    } else if (haveRoot && !mustBeChecked) {
        ui([&] {
            m_client.Host().SetStatusText(
                LoadResString(noPlaylist ? kNoPlaylistChosenText : kNothingRemovedText));
        });
    }
    step(3, announce);

    // 13. Player playlists without their library playlist.
    if (act) {
        ui([&] {
            CMusicDB& db = m_client.GetMusicDB();
            std::set<std::u16string> keep;
            PlaylistList library, player;
            db.GetPlaylists(library, 1);
            const std::set<std::uint32_t> chosen(m_playlistIds.begin(), m_playlistIds.end());
            for (const auto& p : library)
                if (p && (m_mode == 0 || chosen.count(p->m_nPlaylistID)))
                    keep.insert(p->m_strPlaylistName);
            db.GetPlaylists(player, 4);
            auto utils = m_client.GetContentUtils();
            for (const auto& p : player) {
                if (!p || keep.count(p->m_strPlaylistName) || !utils) continue;
                utils->removePlaylist(static_cast<LONG>(p->m_nPlaylistID));
            }
        });
        ui([&] { m_client.RecoverMBX(); });
    }
    step(4, announce);

    // 15. The model follows the player.
    int pending = 0;
    ui([&] { pending = m_client.m_bRemovePending; });
    if (pending == 1) {
        if (m_nRemoveWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nRemoveWaitMs));
    } else {
        // Without holding the windows: the playlist nodes follow the model when it lands.
        ui([&] {
            CDeviceClient* client = &m_client;
            client->GetMusicDB().LoadAllAsync(1, [client] {
                if (!client->Host().IsClosing()) client->Host().RefreshDevicePlaylists();
            });
        });
    }
    ui([&] {
        if (pending == 1) m_client.Host().RefreshDevicePlaylists();
        m_client.Host().ShowTransferBar();
    });
}
