// The main program's own connection to the media library database: loading the library into the
// song model, the searches, playlists, and the few song and playlist fields the program writes.
// Every operation holds the object's lock for its whole run (Open and Close too), reports by its
// result and never throws; values reach SQL as bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ado_database.h"
#include "song_manager.h"
#include "win/path.h"

// One playlist of a source, as GetPlaylists hands it out.
struct PLAYLIST_INFO {
    std::uint32_t m_nPlaylistID = 0;
    std::u16string m_strPlaylistName;
};
using PlaylistList = std::vector<std::unique_ptr<PLAYLIST_INFO>>;

// What one load read of the library, before the song model takes it: the rows of each lookup
// table and the song records of each source type, named from those rows where they were read.
struct CLoadedLibrary {
    using Rows = std::vector<std::pair<std::uint32_t, std::u16string>>;
    // Titles, artists, albums, genres, media types, source types; nothing when the query did not
    // open (the cached texts stay).
    std::optional<Rows> lookups[6];
    struct Songs {
        bool opened = false;  // the query ran
        bool whole = false;   // and every row was read
        // Every SongID read, a row that could not be filled too (it is not gone).
        std::vector<std::uint32_t> read;
        std::vector<std::unique_ptr<CSongItem>> records;
    };
    Songs songs[4];  // source types 1 (with 6) to 4
    // The kinds (bit 0 titles .. bit 5 source types) whose texts the records took from the rows
    // read here; the model names the others from its caches when it takes the load.
    unsigned named = 0;
    // The names of the library's songs for the model's sets (artists, albums, genres), when the
    // three were named here.
    std::set<std::u16string> names[3];
};

class CMusicDB {
  public:
    explicit CMusicDB(ISongManager& songs);
    virtual ~CMusicDB();
    CMusicDB(const CMusicDB&) = delete;
    CMusicDB& operator=(const CMusicDB&) = delete;

    // Nonzero when the connection to the file is open.
    int Open(const std::u16string& path);
    void Close();

    // ---- Loading ----
    void LoadAll(int wait);
    void LoadTitles();
    void LoadArtists();
    void LoadAlbums();
    void LoadGenres();
    void LoadFileMediaTypes();
    void LoadSourceTypes();
    void LoadSongs(int sourceType);
    int GetSongsBySourceType(SongEntryList& list);
    std::unique_ptr<CSongItem> GetSongInfoByID(std::uint32_t songID);

    // ---- Loading without holding the calling (window) thread ----
    // LoadAll's steps for a caller that must stay responsive: the pause (wait 1), then the rows
    // read on a worker over a connection of its own; the model takes them on the calling thread,
    // from its message queue, and `landed` runs there after it. A load lands once its pause is
    // over and its rows are read; loads that come due together are read once. A load read before
    // a change it would undo (of the model by anyone but a load, a write through this object, a
    // LoadAll here and now) is read again before it lands; loads land in the order of their
    // reads. Close drops the loads not landed yet.
    void LoadAllAsync(int wait, std::function<void()> landed);
    // Whether a load asked with LoadAllAsync has not landed yet.
    bool IsLoadPending() const;
    // The pause before a load with wait 1 (tests shorten it).
    DWORD m_nLoadWaitMs = 4500;

    // ---- Searches (plain text; mode 1: names containing it, else equal; empty: all) ----
    int SearchByArtist(const std::u16string& text, SongEntryList& list, int mode);
    int SearchByAlbum(const std::u16string& text, SongEntryList& list, int mode);
    int SearchByGenre(const std::u16string& text, SongEntryList& list, int mode);
    // A single read-only statement whose rows have SongID; anything else answers 0.
    int GetSongIDsBySQL(const std::u16string& statement, SongEntryList& list);

    // ---- Playlists (source type 1: the library's, ordered; 4: the player's) ----
    void GetPlaylists(PlaylistList& list, int sourceType);
    // Mode 1 keeps only the songs of the local library (source types 1 and 6).
    int GetPlaylistSongs(std::uint32_t playlistID, SongEntryList& list, int mode);
    std::uint32_t FindPlaylistID(const std::u16string& name, int sourceType);
    int GetPlaylistName(std::uint32_t playlistID, std::u16string* name);
    // SongOrder 0..n-1 in list order, by the entries' PlaylistItemIDs.
    int SetPlaylistItemOrder(const SongEntryList& list);

    // ---- Lookup rows and song tag identifiers ----
    std::uint32_t GetTitleID(const std::u16string& text);
    std::uint32_t GetArtistID(const std::u16string& text);
    std::uint32_t GetAlbumID(const std::u16string& text);
    std::uint32_t GetGenreID(const std::u16string& text);
    // Inserts the text only when `id` is 0, then reads its identifier back.
    std::uint32_t AddTitle(std::uint32_t id, const std::u16string& text);
    std::uint32_t AddArtist(std::uint32_t id, const std::u16string& text);
    std::uint32_t AddAlbum(std::uint32_t id, const std::u16string& text);
    std::uint32_t AddGenre(std::uint32_t id, const std::u16string& text);
    std::uint32_t GetPlaylistID(const std::u16string& name, int sourceType);
    int SetSongTitleID(std::uint32_t songID, std::uint32_t titleID);
    int UpdateSongTags(std::uint32_t songID, std::uint32_t titleID, const std::u16string& title,
                       std::uint32_t artistID, const std::u16string& artist, std::uint32_t albumID,
                       const std::u16string& album, std::uint32_t genreID,
                       const std::u16string& genre, std::int32_t trackNumber, std::int32_t year);

    // ---- Song rows ----
    std::uint32_t GetSongIDByPath(const std::u16string& path);
    // Source type 1 also finds network songs (6), given as local ones.
    std::unique_ptr<CSongItem> GetSongInfoByPath(const std::u16string& path, int sourceType);
    // Track number to SongID of a drive's audio-CD tracks; a track keeps its first SongID.
    int GetCDTrackSongs(const std::u16string& volume, std::map<int, int>& tracks);
    // `rating` is the index -1 (none) to 4; the stored value is one more.
    int SetRating(const std::vector<std::uint32_t>& songIDs, int rating);
    int UpdatePlayCount(std::uint32_t songID, const std::u16string& path);
    // The same count of a play without the caller waiting for the database, which another
    // writer (a synchronisation) may hold for long: the row is written on a thread of its own
    // over its own connection, and the model takes the new count once the row holds it.
    void CountPlayLater(std::uint32_t songID, const std::u16string& path);
    void SetSongAvailability(const std::vector<std::uint32_t>& songIDs, int flag);
    int SetContentSourceFlag(std::uint32_t songID, int contentSourceFlag, int availabilityFlag);

    // ---- Playlist rows ----
    std::int32_t GetPlaylistAvailability(std::uint32_t playlistID);
    int SetPlaylistAvailability(std::uint32_t playlistID, int flag);
    std::int32_t GetPlaylistItemCount(std::uint32_t playlistID);
    int SetPlaylistOrder(const PlaylistList& list);
    // The playlists holding any of the songs, each once; `result` is emptied first.
    int GetPlaylistsOfSongs(const std::vector<std::uint32_t>& songIDs,
                            std::vector<std::uint32_t>& result);
    // `songIDs`: decimal SongIDs joined by "," (no blanks); anything else answers 0.
    int GetPlaylistsOfSongList(const std::u16string& songIDs, std::vector<std::uint32_t>& result);

    // ---- Compaction and widening (the file named by the DatabasePath setting) ----
    int CompactDatabase();
    // 1 when Songs.ExternalSongID is declared narrower than 40 characters.
    int GetExternalSongIDSize();
    int WidenExternalSongID();

    // The connection text of a database file (the path quoted when it holds ";").
    static std::u16string ConnectionText(const std::u16string& path);

  protected:
    // The columns of a song row, ahead of the statement's FROM Songs and condition.
    static const char16_t kSongColumns[];
    // m_nMediaType from the codec text (and the DRM text for WMA).
    static void mediaTypeFromCodec(CSongItem& song);
    // A song row's values into a record, column by column by name; false when a read failed.
    // With `lookups` the four texts are left to nameSong (their identifiers are read), otherwise
    // they are columns and reading goes on past a failed one. `Rows` reads the current row's
    // columns by name: a recordset, or a row of a block.
    template <class Rows>
    static bool readSong(Rows& rs, CSongItem& song, bool lookups, talmo::fs::NameLookup& files);
    // The texts a record takes from the model's caches (with `lookups` also the four tags') and,
    // with `nameSets`, a library song's names into the name sets.
    void nameSong(CSongItem& song, bool lookups, bool nameSets);
    int search(const char16_t* table, const char16_t* idColumn, const char16_t* nameColumn,
               const std::u16string& text, SongEntryList& list, int mode);
    // The reading both loads share, over a connection the caller holds (and locks): one lookup
    // table (kind 0..5), the songs of a source type, or all of them.
    static void readLookup(CADODatabase& db, int kind, CLoadedLibrary& into);
    static void readSongs(CADODatabase& db, int sourceType, CLoadedLibrary& into);
    static void readLibrary(CADODatabase& db, CLoadedLibrary& into);
    // Names the records read from the lookup rows read with them (on the reading thread).
    static void nameLoaded(CLoadedLibrary& loaded);
    // Reads the parts named (lookup kinds, then source types) here and now; the model takes them.
    void loadNow(std::initializer_list<int> kinds, std::initializer_list<int> sourceTypes,
                 bool match);

    // Runs the statements `body` hands to its runner in one transaction: 1 when every one ran, 0
    // when one failed (the others still run and are committed) or the transaction failed (then
    // rolled back). The caller holds the lock.
    using Runner =
        std::function<void(const std::u16string&, std::initializer_list<talmo::com::Variant>)>;
    int transact(const std::function<void(const Runner&)>& body);
    // The first (or, with `last`, the last) row's column 0 of a bound query; 0 when none.
    // `opened` tells whether the query could be opened.
    std::uint32_t readID(const std::u16string& sql,
                         std::initializer_list<talmo::com::Variant> params, bool last,
                         bool* opened = nullptr);
    std::uint32_t addLookup(std::uint32_t id, const std::u16string& text, const char16_t* insert,
                            const char16_t* lookup, int kind);
    int membership(const std::vector<std::uint32_t>& songIDs, std::vector<std::uint32_t>& result);

    // The model takes what a load read: the caches it read, its records (a held record is
    // refreshed in place and keeps the fields a load never writes), the player's songs whose rows
    // went leave, then the matching when asked. Both loads end here.
    void takeLoaded(CLoadedLibrary& loaded, bool match, bool synchronous);
    // Moves with every change a load read before it would undo: a change of the model by anyone
    // but a load, a write through this object, a load taken here and now. The caller holds the
    // lock.
    std::uint64_t changeStamp();
    // Forgets the loads not landed yet; the second also ends the worker.
    void dropLoads();
    void stopLoads();

    CADODatabase m_database;
    std::recursive_mutex m_criticalSection;
    ISongManager& m_songs;
    // The file the connection was opened on (the loads off the window thread open it too).
    std::u16string m_strPath;
    // What changeStamp counts besides the model's own count (under the lock).
    std::uint64_t m_nWrites = 0;
    std::uint64_t m_nModelChangesOfLoads = 0;
    // Plays counted and not written yet, by song (window thread only): a second play of a song
    // counts on from the first.
    std::map<std::uint32_t, int> m_playsPending;
    class Loader;
    std::shared_ptr<Loader> m_loader;
};
