// What the library database object needs of the song model: the song map, the lookup caches and
// the name sets. The device link's song manager implements it; tests fake it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "song_item.h"
#include "win/base.h"

// One song's place in a list (a search result, the player's songs, a playlist row).
struct CSongListEntry {
    std::int32_t m_nValue = 0;     // the PlaylistItemID of a playlist row, else 0
    CSongItem* m_pSong = nullptr;  // not owned
    std::vector<std::uint32_t> m_arPlaylistIDs;
    std::uint8_t m_nState = 0;
    std::uint8_t m_nPercent = 0;
    std::uint8_t m_nFailReason = 0;
    std::int32_t m_nReplacePending = 0;
    std::int32_t m_nReserved = 0;
    // The player song this copy replaces (its SongID), taken when the copy began: it leaves the
    // player only once the copy has ended well.
    std::uint32_t m_nPartnerToReplace = 0;
    // The copy ended well (a copy at 100 % may still lack its name) or the player's row shows it:
    // the song is on the player.
    bool m_bOnPlayer = false;
};
using SongEntryList = std::vector<std::unique_ptr<CSongListEntry>>;

class ISongManager {
  public:
    using SongMap = std::map<std::uint32_t, std::unique_ptr<CSongItem>>;
    virtual ~ISongManager() = default;

    // mode 0 enters the pair (a cached identifier keeps its text); mode 1 replaces the text of a
    // cached identifier and adds nothing otherwise.
    virtual void AddTitle(std::uint32_t id, const std::u16string& text, int mode) = 0;
    virtual void AddArtist(std::uint32_t id, const std::u16string& text) = 0;
    virtual void AddAlbum(std::uint32_t id, const std::u16string& text) = 0;
    virtual void AddGenre(std::uint32_t id, const std::u16string& text) = 0;
    virtual void AddFileMediaType(std::uint32_t code, const std::u16string& text) = 0;
    virtual void AddSourceType(std::uint32_t code, const std::u16string& text) = 0;
    virtual void ClearTitleCache() = 0;
    virtual void ClearArtistCache() = 0;
    virtual void ClearAlbumCache() = 0;
    virtual void ClearGenreCache() = 0;
    virtual void ClearFileMediaTypeCache() = 0;
    virtual void ClearSourceTypeCache() = 0;
    virtual std::u16string GetTitle(std::uint32_t id) = 0;
    virtual std::u16string GetArtist(std::uint32_t id) = 0;
    virtual std::u16string GetAlbum(std::uint32_t id) = 0;
    virtual std::u16string GetGenre(std::uint32_t id) = 0;
    virtual std::u16string GetFileMediaType(std::uint32_t code) = 0;
    virtual std::u16string GetSourceType(std::uint32_t code) = 0;
    virtual std::set<std::u16string>& GetArtistNameSet() = 0;
    virtual std::set<std::u16string>& GetAlbumNameSet() = 0;
    virtual std::set<std::u16string>& GetGenreNameSet() = 0;
    // The song map (the manager owns the records; entering a present key changes nothing).
    virtual SongMap& GetSongMap() = 0;
    // How many changes were made to the songs and cached texts since the model was made (a load
    // off the window thread that read before one is read again). Any thread may ask.
    virtual std::uint64_t ChangeCount() const { return 0; }
    virtual CSongItem* GetSongItemByID(std::uint32_t id) = 0;
    virtual void MatchLocalAndDeviceSongs() = 0;
    // The song's play count, -1 when the song is not held.
    virtual std::int32_t GetPlayCount(std::uint32_t id) = 0;
    // Stores the play count and the time last played of a held song.
    virtual void SetPlayStats(std::uint32_t id, std::int32_t playCount,
                              std::uint32_t lastPlayed) = 0;
    // Sets the four tags (identifiers and texts) and the year of a held song.
    virtual void UpdateGenreRecord(std::uint32_t songID, std::uint32_t titleID,
                                   const std::u16string& title, std::uint32_t artistID,
                                   const std::u16string& artist, std::uint32_t albumID,
                                   const std::u16string& album, std::uint32_t genreID,
                                   const std::u16string& genre, std::int32_t year) = 0;

    // ---- What the frame's synchronisation with the player needs (a model without sync lists,
    // as the library database's, answers "none").
    // Chooses all playlists (all = 1) or those named in `names` (comma-separated).
    virtual void SetSyncPlaylists(int /*all*/, const std::u16string& /*names*/) {}
    // The identifiers of the chosen playlists.
    virtual void GetSyncPlaylistIDs(std::vector<std::uint32_t>& ids) { ids.clear(); }
    virtual void ReleaseSyncPlaylists() {}
    // The comparison of library and player: the identifier list of songs to copy, restricted to
    // `songIds` when given; their size and that of the player's songs to delete, in kilobytes;
    // the number of songs to copy.
    virtual void BuildSyncLists(std::u16string& copyList, const std::u16string* /*songIds*/,
                                DWORD& copyKB, DWORD& deleteKB, DWORD& copyCount) {
        copyList.clear();
        copyKB = deleteKB = copyCount = 0;
    }
    // One transfer item per identifier of the list; the second empties the transfer list.
    virtual void SetTransferList(const std::u16string& /*idList*/) {}
    virtual void ReleaseAllTransferlistItems() {}
    // Empties the CD rip queue.
    virtual void ReleaseCDTrackItems() = 0;
    // At the hidden frame's end, once the windows are gone: the source-tree node records, then
    // everything else the model holds.
    virtual void ReleaseNodeRecords() {}
    virtual void ReleaseAll() {}
    // Removes the disc songs of a drive letter from the song map.
    virtual void RemoveDriveSongs(char16_t letter) = 0;
    // Removes the songs from the song map (and from every list that shows them).
    virtual void RemoveSongs(const std::vector<std::uint32_t>& ids) {
        for (std::uint32_t id : ids)
            GetSongMap().erase(id);
    }
};
