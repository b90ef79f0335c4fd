// The main program's in-memory model of every song it knows (library, discs, player) with the
// lookup caches, list entries, source-tree nodes, the CD rip queue, the transfer list and the
// playlists chosen for synchronisation. It belongs to the user-interface thread: every member
// checks that in debug builds, so no lock is needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "music_db.h"
#include "option_info.h"
#include "seams.h"
#include "song_manager.h"

// One node of the library's source tree.
struct CNodeRecord {
    std::int32_t m_nReserved1 = 0;
    std::int32_t m_nType = 0;  // the library's node type; 2 and 9 are playlist nodes
    std::u16string m_strName;
    std::int32_t m_nID = 0;   // PlaylistID, rating index or another number by type
    void* m_hItem = nullptr;  // the tree item that shows the node
    std::int32_t m_nReserved2 = 0;
};

// One track of the CD rip queue. States: 0 waiting, 1 ripping, 2 done, 3 failed, 4 stopped.
struct CCDTrackItem {
    std::int32_t m_nDrive = -1;
    std::int32_t m_nTrack = -1;
    std::int32_t m_nBitRate = 0;
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strGenre;
    std::u16string m_strYear;  // "%d"
    std::u16string m_strComments;
    std::u16string m_strExtra;  // the song record's further tag text
    std::uint8_t m_nState = 0;
    std::uint8_t m_nPercent = 0;
    std::u16string m_strOutputPath;
};

// A genre as cached: only the text is read; the two numbers stay 0.
struct CGenreRecord {
    std::uint32_t m_nGenreID = 0;
    std::u16string m_strGenre;
    std::int32_t m_nReserved1 = 0, m_nReserved2 = 0;
};

class CSongManager : public ISongManager {
  public:
    using TextCache = std::map<std::uint32_t, std::u16string>;
    using SongPointers = std::map<std::uint32_t, CSongItem*>;
    using ListEntryMap = std::map<std::int32_t, std::unique_ptr<CSongListEntry>>;
    using TransferMap = std::map<std::uint32_t, std::unique_ptr<CSongListEntry>>;
    using EntryPointers = std::map<std::uint32_t, CSongListEntry*>;
    using CDTrackMap = std::map<std::int32_t, std::unique_ptr<CCDTrackItem>>;
    using NodeMap = std::map<std::int32_t, std::unique_ptr<CNodeRecord>>;
    using PlaylistEntryMap = std::map<std::uint32_t, std::int32_t>;

    CSongManager();
    ~CSongManager() override;
    CSongManager(const CSongManager&) = delete;
    CSongManager& operator=(const CSongManager&) = delete;

    // What the model asks of its neighbours (none: no transfer runs, no player root, no
    // playlist names, the player's default column widths). Not owned.
    void SetDeviceLink(IDeviceLink* link) { m_pLink = link; }
    void SetMusicDB(CMusicDB* db) { m_pMusicDB = db; }
    void SetOptions(const OPTION_INFO* options) { m_pOptions = options; }

    // ---- Songs
    SongMap& GetSongMap() override;
    bool HasSong(std::uint32_t id);
    CSongItem* GetSongItemByID(std::uint32_t id) override;
    // Stores a new song; a held SongID keeps its record, which takes the new fields (so list
    // entries keep pointing at it).
    void AddOrUpdateSong(std::unique_ptr<CSongItem> item);
    void UpdateSongTags(std::uint32_t songID, std::uint32_t titleID, const std::u16string& title,
                        std::uint32_t artistID, const std::u16string& artist, std::uint32_t albumID,
                        const std::u16string& album, std::uint32_t genreID,
                        const std::u16string& genre, std::int32_t year);
    void UpdateGenreRecord(std::uint32_t songID, std::uint32_t titleID, const std::u16string& title,
                           std::uint32_t artistID, const std::u16string& artist,
                           std::uint32_t albumID, const std::u16string& album,
                           std::uint32_t genreID, const std::u16string& genre,
                           std::int32_t year) override;
    // Disc source types (2, 3) keep only the songs whose path begins with the letter.
    void CollectSongsBySource(SongPointers& into, std::int32_t sourceType, char16_t driveLetter);
    void RemoveSongs(const std::vector<std::uint32_t>& ids) override;
    void RemoveSongsByText(const std::u16string& ids);
    void RemoveDriveSongs(char16_t letter) override;
    void RemoveDeviceSongs();
    void ReleaseSongs();
    std::int32_t GetPlayCount(std::uint32_t id) override;
    void SetPlayStats(std::uint32_t id, std::int32_t playCount, std::uint32_t lastPlayed) override;
    // Lower-case file name -> path of every library song (the first song of a name wins).
    void CollectLocalFileNames(std::map<std::u16string, std::u16string>& into);
    void MatchLocalAndDeviceSongs() override;
    std::uint64_t ChangeCount() const override { return m_nChanges.load(); }
    void CompareLocalSongsID();
    void CompareDeviceSongsID();

    // ---- Caches and name sets
    void AddTitle(std::uint32_t id, const std::u16string& text, int replace) override;
    void AddArtist(std::uint32_t id, const std::u16string& text) override;
    void AddAlbum(std::uint32_t id, const std::u16string& text) override;
    void AddGenre(std::uint32_t id, const std::u16string& text) override;
    void AddFileMediaType(std::uint32_t code, const std::u16string& text) override;
    void AddSourceType(std::uint32_t code, const std::u16string& text) override;
    void ClearTitleCache() override;
    void ClearArtistCache() override;
    void ClearAlbumCache() override;
    void ClearGenreCache() override;
    void ClearFileMediaTypeCache() override;
    void ClearSourceTypeCache() override;
    std::u16string GetTitle(std::uint32_t id) override;
    std::u16string GetArtist(std::uint32_t id) override;
    std::u16string GetAlbum(std::uint32_t id) override;
    std::u16string GetGenre(std::uint32_t id) override;
    std::u16string GetFileMediaType(std::uint32_t code) override;
    std::u16string GetSourceType(std::uint32_t code) override;
    std::set<std::u16string>& GetArtistNameSet() override;
    std::set<std::u16string>& GetAlbumNameSet() override;
    std::set<std::u16string>& GetGenreNameSet() override;

    // ---- List entries
    std::unique_ptr<CSongListEntry> NewListEntry(std::uint32_t songID, std::int32_t value);
    std::int32_t AddListEntry(std::unique_ptr<CSongListEntry> entry);
    CSongListEntry* GetListEntry(std::int32_t key);
    ListEntryMap& GetListEntryMap();
    void RemoveListEntry(std::int32_t key);
    void ReleaseListEntries();
    void AddPlaylistEntry(std::uint32_t songID, std::int32_t value);
    std::size_t GetPlaylistEntryCount();
    void ClearPlaylistEntries();
    void CollectMissingPlaylistEntries();
    PlaylistEntryMap& GetMissingPlaylistEntries();
    // The entries' SongIDs sorted, each once; with release = 1 the entries are deleted.
    std::u16string JoinEntrySongIDs(SongEntryList& list, int release);

    // ---- Searches of the library's songs (mode 1: contains, else equals, ignoring case)
    int SearchAll(const std::u16string& text, SongEntryList& list, int mode);
    int SearchTitle(const std::u16string& text, SongEntryList& list, int mode);
    int SearchArtist(const std::u16string& text, SongEntryList& list, int mode);
    int SearchAlbum(const std::u16string& text, SongEntryList& list, int mode);

    // ---- Transfer list (keyed by SongID)
    std::uint32_t AddTransferItem(std::uint32_t songID, std::uint32_t playlistID);
    void SetTransferList(const std::u16string& ids) override;
    void IndexTransferItemsByPath();
    std::int32_t FindTransferKeyByPath(const std::u16string& path);
    std::int32_t GetCurrentTransferIndex();
    CSongListEntry* GetTransferItem(std::uint32_t songID);
    std::size_t GetTransferCount();
    void RemoveTransferItem(std::uint32_t songID);
    void CountFinishedTransfer();
    std::int32_t GetFinishedTransferCount();
    void ReleaseAllTransferlistItems() override;
    void IndexTransferItemsByDestPath();
    CSongItem* GetTransferSongItemByDestPath(const std::u16string& path);
    // The songs not yet sent (every state but 2).
    std::u16string GetTransferSongIDs();
    // The songs of the transfer list not known to be on the player (copies at 100 % included
    // until they ended).
    std::size_t CountTransfersNotOnPlayer();
    int HasPendingTransfers();
    // Whether a song of the list was not sent (its copy failed, or the player refused it).
    bool HasFailedTransfers();
    void CopyTransferItemsTo(EntryPointers& into);
    void AddReplacedSong(std::uint32_t songID, const std::u16string& path);
    void ClearReplacedSongs();
    std::u16string GetReplacedSongIDs();
    const std::vector<std::u16string>& GetReplacedSongPaths();
    void IndexDeviceFileNames();
    void GetDeviceSongIDsByFileName(const std::u16string& name, std::vector<std::uint32_t>& ids);
    // 1 when the first 38 characters of title, artist and album and 18 of genre are equal.
    int CompareSongTags(const CSongItem& a, const CSongItem& b);

    // ---- CD rip queue
    void AddCDTrackItem(std::int32_t track, std::unique_ptr<CCDTrackItem> item);
    CCDTrackItem* GetCDTrackItem(std::int32_t track);
    void RemoveCDTrackItem(std::int32_t track);
    void ReleaseCDTrackItems() override;
    std::int32_t FindNextCDTrackToRip();
    CCDTrackItem* NextCDTrackToRip();
    std::int32_t GetCurrentRipTrack();

    // ---- Synchronisation
    void SetSyncPlaylists(int mode, const std::u16string& ids) override;
    void GetSyncPlaylistIDs(std::vector<std::uint32_t>& ids) override;
    const PlaylistList& GetSyncPlaylists();
    void ReleaseSyncPlaylists() override;
    void BuildSyncLists(std::u16string& result, const std::u16string* candidates, DWORD& copyKB,
                        DWORD& replacedKB, DWORD& newSongs) override;

    // ---- Nodes
    std::int32_t AddNodeRecord(std::unique_ptr<CNodeRecord> record);
    CNodeRecord* GetNodeRecord(std::int32_t key);
    void RemoveNodeRecord(std::int32_t key);
    void ReleaseNodeRecords() override;
    CNodeRecord* FindPlaylistNode(std::int32_t id);

    void ReleaseAll() override;

  private:
    void checkThread() const;
    // Forgets every list and transfer entry's pointer to a song about to be deleted.
    template <class Doomed>
    void forgetSongs(const Doomed& doomed);
    void eraseSongs(const std::vector<std::uint32_t>& ids);
    int search(const std::u16string& text, SongEntryList& list, int mode,
               std::initializer_list<std::u16string CSongItem::*> fields);
    // The lower-case last names under the player's music folder, and its folders' names.
    struct PlayerFolder {
        std::unordered_set<std::u16string> names, folders;
    };
    PlayerFolder devicePlayerNames(const std::u16string& root);

    SongMap m_songs;
    // Counts the changes made through the members that change songs or cached texts.
    std::atomic<std::uint64_t> m_nChanges{0};
    std::multimap<std::u16string, std::uint32_t> m_deviceFileNames;
    TextCache m_titles, m_artists, m_albums;
    std::map<std::uint32_t, CGenreRecord> m_genres;
    std::set<std::u16string> m_artistNames, m_albumNames, m_genreNames;
    TextCache m_mediaTypes, m_sourceTypes;
    ListEntryMap m_listEntries;
    std::int32_t m_nNextListKey = 0;
    PlaylistEntryMap m_playlistEntries;
    PlaylistEntryMap m_missingEntries;
    PlaylistList m_syncPlaylists;
    TransferMap m_transfers;
    std::map<std::u16string, std::uint32_t> m_transferPaths;
    std::map<std::u16string, std::uint32_t> m_transferDestPaths;
    std::u16string m_strLastTransferPath;
    std::int32_t m_nCurrentTransferKey = -1;
    std::int32_t m_nFinishedTransfers = 0;
    std::vector<std::uint32_t> m_replacedIDs;
    std::vector<std::u16string> m_replacedPaths;
    CDTrackMap m_cdTracks;
    std::int32_t m_nCurrentRipTrack = -1;
    NodeMap m_nodes;
    std::int32_t m_nNextNodeKey = 0;

    IDeviceLink* m_pLink = nullptr;
    CMusicDB* m_pMusicDB = nullptr;
    const OPTION_INFO* m_pOptions = nullptr;
    DWORD m_owner = 0;
};
