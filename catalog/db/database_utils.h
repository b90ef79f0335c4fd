// PCDatabaseUtils: the media library database object of the content catalogue.
//
// It finds or creates the database file, checks its schema version, builds the schema and fills
// the lookup tables, holds the one connection through which every query and update runs, and
// writes a backup of the playlists when the database closes.
//
// Every operation reports failure by its result (an HRESULT, a count, a key or a text) and
// catches the data-access errors at its boundary. Every use of the connection holds the object's
// one re-entrant lock (handed over in the order it was asked for), and a transaction begun with
// beginTransaction() holds it until it ends, so work of one thread never lands in another
// thread's transaction. Values always reach the database as bound parameters; names given by
// callers must be names of the schema.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings.h"
#include "column_defs.h"
#include "common/database_status_sink.h"
#include "fair_lock.h"
#include "operation_types.h"
#include "records.h"
#include "win/ado.h"

// The schema version that goes with the schema of column_defs.h.
inline constexpr char16_t kDatabaseVersion[] = u"0.42";

class PCDatabaseUtils {
  public:
    explicit PCDatabaseUtils(PCDatabaseStatusSink* sink);
    ~PCDatabaseUtils();
    PCDatabaseUtils(const PCDatabaseUtils&) = delete;
    PCDatabaseUtils& operator=(const PCDatabaseUtils&) = delete;

    // ---- Lifecycle ----
    // Finds or builds the database file, opens the connection and fills the lookup tables.
    // builtNew: a new file was built. A file of another schema version is moved aside (kept
    // under a name with its version and the time) and a new one built; the version is recorded
    // only after the database is complete.
    HRESULT openDatabase(bool* builtNew);
    // Backs the playlists up (when a backup path is set), then closes the connection.
    HRESULT closeDatabase();
    void getMusicDBFullPath(std::u16string& out);
    const std::u16string& backupPath() const { return backupPath_; }
    // Opens a new connection as the held one (a held one is released first).
    HRESULT getConnection();
    // Closes and releases the held connection (S_OK when none is held).
    HRESULT closeConnection();
    // Writes all playlist items (name, dates, order, song path) as ADO rowset XML to a new file
    // that then replaces `path`.
    HRESULT backupPlaylists(const std::u16string& path);
    void requestCancel() { cancel_.store(1); }
    void resetCancel() { cancel_.store(0); }
    bool cancelRequested() const { return cancel_.load() != 0; }

    static int parseIDList(const char16_t* text, std::vector<std::int32_t>& out,
                           char16_t separator);
    static int formatIDList(const std::vector<std::int32_t>& list, std::u16string& out,
                            char16_t separator);
    static double getCurrentTime();

    // ---- Schema ----
    HRESULT createDatabase();
    // Builds a new library beside its path and renames it into place when complete.
    HRESULT buildDatabaseAside();

    // ---- Lookup tables ----
    HRESULT populateSourceTypes(bool lock);
    HRESULT populateFileMediaTypes(bool lock);
    HRESULT populatePlaylistExternalFormats(bool lock);
    HRESULT populateEqualizerSettings(bool lock);
    HRESULT populateGenres(bool lock);
    HRESULT populateHostDevices(bool lock);
    std::int32_t genreCount() const { return genreCount_; }

    // ---- SQL helpers ----
    static std::u16string makeWhereClause(std::u16string_view column, std::u16string_view value);
    static std::u16string makeWhereClause(std::u16string_view column, std::int32_t value);
    // Inserts the binding's row (written columns only); afterwards the row holds the stored row
    // with its new key.
    HRESULT insertRecord(const char16_t* table, PCRowBinding* binding);
    // Rewrites the one row that the ADO filter condition selects; E_FAIL for none or several.
    HRESULT updateRecord(const char16_t* table, PCRowBinding* binding,
                         const std::u16string& condition);
    std::int32_t getCountFromStrField(const char16_t* table, const char16_t* column,
                                      std::u16string_view value);
    std::int32_t getCountFromLongField(const char16_t* table, const char16_t* column,
                                       std::int32_t value);
    // The same count with its failure told apart from a true 0.
    HRESULT countFromLongField(const char16_t* table, const char16_t* column, std::int32_t value,
                               std::int32_t& count);
    // A caller's statement: one statement that reads; anything else gives 0 / the empty text.
    std::int32_t getLongQueryVal(std::u16string_view statement);
    std::u16string getStringQueryVal(std::u16string_view statement);
    // The same with the outcome told: S_OK with the value, S_FALSE when no row came back (0 /
    // empty), E_FAIL for a statement refused or failed (0 / empty).
    HRESULT queryLongValue(std::u16string_view statement, std::int32_t& value);
    HRESULT queryStringValue(std::u16string_view statement, std::u16string& value);
    // MAX(column) of the table where `column2 = value` (the one condition the callers use).
    std::int32_t getMaxFieldValue(const char16_t* table, const char16_t* column,
                                  const std::u16string& condition);
    HRESULT getStrFieldFromPK(const char16_t* table, const char16_t* field, std::u16string& out,
                              const char16_t* keyColumn, std::int32_t key);
    HRESULT getLongFieldFromPK(const char16_t* table, const char16_t* field, std::int32_t& out,
                               const char16_t* keyColumn, std::int32_t key);
    HRESULT getPKFromStrField(const char16_t* table, const char16_t* column,
                              std::u16string_view value, const char16_t* keyColumn,
                              std::int32_t& key);
    HRESULT getPKFromLongField(const char16_t* table, const char16_t* column, std::int32_t value,
                               const char16_t* keyColumn, std::int32_t& key);
    HRESULT getSongIDFromPath(std::u16string_view path, std::int32_t& songID);
    HRESULT getImageIDFromPath(std::u16string_view path, std::int32_t& imageID);
    HRESULT hasPortableSongs(bool& has);
    HRESULT getFilePathForSong(std::int32_t songID, std::u16string& path);
    HRESULT getFilePathForImage(std::int32_t imageID, std::u16string& path);
    HRESULT getSourceForSong(std::int32_t songID, std::int32_t& source);
    HRESULT getSourceForImage(std::int32_t imageID, std::int32_t& source);
    HRESULT getContentSourceFlagForSong(std::int32_t songID, std::int32_t& flag);
    HRESULT getGenreFromGenreID(std::int32_t genreID, std::u16string& genre);

    // ---- Songs and pictures: adding and reading (song_adds.cpp) ----
    // Get-or-add of a lookup row by its text (letter case ignored); the key of the row found or
    // added. A new genre links to the preset of DefaultGenreEQLink, or to none.
    HRESULT getOrAddArtist(std::u16string_view text, std::int32_t& artistID);
    HRESULT getOrAddAlbum(std::u16string_view text, std::int32_t& albumID);
    HRESULT getOrAddTitle(std::u16string_view text, std::int32_t& titleID);
    HRESULT getOrAddGenre(std::u16string_view text, std::int32_t& genreID);
    // Sets the record's four lookup keys from its texts (adding rows as needed).
    HRESULT resolveSongLookups(PCSongRecord* record);
    // The HostDevices key of a source type (4: the player, else this computer).
    HRESULT getHostDeviceID(std::int32_t sourceType, std::int32_t& hostDeviceID);
    // Inserts the record's song, or rewrites the song of its path (keeping its SongID).
    HRESULT storeSongRow(PCSongRecord* record);
    // Inserts the record's picture; a picture already listed under its path keeps its row.
    HRESULT storeImageRow(PCImageRecord* record);
    // One song or picture in a transaction of its own; the key stored (0 on failure).
    HRESULT addSongRecord(PCSongRecord* record, std::int32_t* songID);
    HRESULT addImageRecord(PCImageRecord* record, std::int32_t* imageID);
    // Reads one song (with its artist, album, genre and title) or picture into the record;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) with the record untouched when there is none.
    HRESULT getSongRecord(PCSongRecord* record, std::int32_t songID);
    HRESULT getImageRecord(PCImageRecord* record, std::int32_t imageID);

    // ---- Metadata updates (metadata_updates.cpp) ----
    // Writes the fields of each record of `metadata` (SongID or ImageID and the edited values)
    // into its existing row, one transaction per record; `changes` lists every key read.
    HRESULT updateSongMetaData(_Recordset* metadata, PCMetaDataChanges& changes);
    HRESULT updateImageMetaData(_Recordset* metadata, PCMetaDataChanges& changes);
    static void indexRecordsetFields(_Recordset* rs, std::map<std::string, std::int16_t>& index);

    // ---- Deletions (deletions.cpp) ----
    // A missing row is no error. A song goes with its playlist entries and the lookup rows that
    // no other song uses (a single deletion keeps genre rows while GenreEQLink is set). A
    // deletion by condition is one transaction: every selected row goes, or none. A condition
    // given as text is a client's: it only selects keys.
    HRESULT deleteRecord(const char16_t* table, const char16_t* keyColumn, std::int32_t key);
    HRESULT deleteArtist(std::int32_t artistID);
    HRESULT deleteAlbum(std::int32_t albumID);
    HRESULT deleteGenre(std::int32_t genreID);
    HRESULT deleteTitle(std::int32_t titleID);
    HRESULT deleteSongFromPlaylists(std::int32_t songID);
    HRESULT deleteSong(std::int32_t songID);
    HRESULT deleteImage(std::int32_t imageID);
    HRESULT deleteSongsWhere(const PCCondition& condition);
    HRESULT deleteSongsWhere(const std::u16string& condition);
    HRESULT deleteImagesWhere(const PCCondition& condition);
    HRESULT deleteImagesWhere(const std::u16string& condition);
    HRESULT deletePlaylistsWhere(const PCCondition& condition);
    HRESULT deletePlaylistsWhere(const std::u16string& condition);
    HRESULT deleteSlideShowsWhere(const PCCondition& condition);
    HRESULT deleteSlideShowsWhere(const std::u16string& condition);
    // Append the keys that the condition selects (the list is not cleared).
    HRESULT getSongIDsWhere(const PCCondition& condition, std::vector<std::int32_t>& songIDs);
    HRESULT getSongIDsWhere(const std::u16string& condition, std::vector<std::int32_t>& songIDs);
    HRESULT getImageIDsWhere(const PCCondition& condition, std::vector<std::int32_t>& imageIDs);
    HRESULT getImageIDsWhere(const std::u16string& condition, std::vector<std::int32_t>& imageIDs);

    // ---- Playlists and slideshows (playlists.cpp) ----
    // takeLock: hold the object's lock for the whole operation.
    HRESULT addPlaylistItem(std::int32_t playlistID, std::int32_t songID, std::int32_t* itemID,
                            bool takeLock);
    // A playlist of the record's name and source type that exists is refilled: its row takes
    // the record's values and its songs are replaced by the record's.
    HRESULT addPlaylist(PCPlaylistRecord* record, std::int32_t* playlistID, bool takeLock);
    // A slideshow already listed under the record's path keeps its row; its key is handed back.
    HRESULT addSlideShow(PCSlideShowRecord* record, std::int32_t* slideShowID, bool takeLock);
    // The playlist of that name and source type: S_OK with its key, S_FALSE when there is none.
    HRESULT findPlaylist(const std::u16string& name, std::int32_t sourceType,
                         std::int32_t& playlistID);
    HRESULT deletePlaylistItem(std::int32_t itemID);
    HRESULT deleteItemsOfPlaylist(std::int32_t playlistID);
    HRESULT deletePlaylist(std::int32_t playlistID);
    HRESULT deleteSlideShow(std::int32_t slideShowID);
    HRESULT renamePlaylist(std::int32_t playlistID, const std::u16string& name);
    HRESULT setPlaylistExternalLocation(std::int32_t playlistID, const std::u16string& location);
    HRESULT setPlaylistLastUpdated(std::int32_t playlistID, double date);
    HRESULT renameSlideShow(std::int32_t slideShowID, const std::u16string& name);
    HRESULT setSlideShowFilePath(std::int32_t slideShowID, const std::u16string& path);
    // Gives the items the orders of the list (song keys, a song listed as often as it appears);
    // E_FAIL when the counts differ, E_INVALIDARG when the list names other songs.
    HRESULT reorderPlaylist(std::int32_t playlistID, std::vector<std::int32_t> songIDs);
    // Append the file paths of the playlist's songs in order / of all local songs.
    HRESULT getPlaylistFilePaths(std::int32_t playlistID, std::vector<std::u16string>& paths);
    HRESULT getLocalSongFilePaths(std::vector<std::u16string>& paths);

    // ---- Equaliser presets and genre links (equalizer.cpp) ----
    HRESULT getAllEQPresets(std::vector<std::int32_t>& presetIDs);  // by name
    HRESULT getEQPresetValues(std::int32_t presetID, std::u16string& values);
    HRESULT saveEQPresetValues(std::int32_t presetID, const std::u16string& values);
    HRESULT renameEQPreset(std::int32_t presetID, const std::u16string& name);
    // E_FAIL while a genre links to the preset.
    HRESULT deleteEQPreset(std::int32_t presetID);
    // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a preset has the name (letter case aside).
    HRESULT addCustomEQPreset(const std::u16string& name, const std::u16string& values,
                              std::int32_t& presetID);
    HRESULT getEQPresetPrimaryKeyByName(const std::u16string& name, std::int32_t& presetID);
    HRESULT getEQPresetNameByPrimaryKey(std::int32_t presetID, std::u16string& name);
    HRESULT getAssociatedEQPresetForGenre(std::int32_t genreID, std::int32_t& presetID);
    HRESULT setAssociatedEQPresetForGenre(std::int32_t genreID, std::int32_t presetID);
    HRESULT getGenresForEQPreset(std::int32_t presetID, std::vector<std::int32_t>& genreIDs);
    HRESULT getGenreCount(std::int32_t& count);
    HRESULT getAllGenreIDs(std::vector<std::int32_t>& genreIDs);

    // ---- Bulk adds (bulk_adds.cpp) ----
    // One transaction per list (songs, then pictures for addMediaRecords); progress goes to
    // the status sink; keys receives the key of every item stored, in order. S_OK: all stored;
    // S_FALSE: some items not stored; kBulkAddCancelled: ended early by a cancel (what was
    // stored stays); E_FAIL: failed (rolled back, or stopped at a song without a host row).
    HRESULT addSongRecords(const std::vector<PCSongRecord*>& records,
                           std::vector<std::int32_t>& keys);
    HRESULT addMediaRecords(const std::vector<PCSongRecord*>& songs,
                            const std::vector<PCImageRecord*>& images,
                            std::vector<std::int32_t>& keys);
    // addMediaRecords with its songs handed over one at a time, each stored as it comes (a
    // crawl stores every file as soon as its tags are read), and its pictures at finish(): the
    // same rows, keys, outcome and reports. The songs go in short transactions: the object's
    // lock is held only while a transaction is open, which ends once it has been open for
    // `hold`, at pause() and at finish(), so that other users of the library wait for no more
    // than that between the caller's songs. A failure undoes the open transaction only. The
    // storing's progress reports are kept until finish(), so that the caller's reports of the
    // reading come before them.
    class MediaAdd {
      public:
        static constexpr std::chrono::milliseconds kHold{20};
        // expected: about how many items the add will hold.
        MediaAdd(PCDatabaseUtils& db, std::size_t expected, std::chrono::milliseconds hold = kHold);
        // Without finish(): the open transaction is undone.
        ~MediaAdd();
        MediaAdd(const MediaAdd&) = delete;
        MediaAdd& operator=(const MediaAdd&) = delete;
        void addSong(PCSongRecord& record);
        // Ends the open transaction and frees the lock: the caller waits for something else
        // before its next song.
        void pause();
        HRESULT finish(const std::vector<PCImageRecord*>& images, std::vector<std::int32_t>& keys);

      private:
        struct State;
        bool open();
        HRESULT end();
        HRESULT finishSongs(const std::vector<PCImageRecord*>& images,
                            std::vector<std::int32_t>& keys);
        PCDatabaseUtils& db_;
        std::size_t expected_;
        std::chrono::milliseconds hold_;
        std::unique_ptr<State> state_;
    };
    // list: a VARIANT whose pointer field holds a DeviceContentList block.
    HRESULT addDeviceContentList(const VARIANT& list, std::vector<std::int32_t>& keys);

    // ---- For the other operations of this object ----
    // The object's lock (re-entrant). Take it before using connection() directly.
    FairRecursiveMutex& lock() { return lock_; }
    // The held connection (null when none). Use it with the lock held.
    _ConnectionPtr& connection() { return connection_; }
    // The held connection, opened when none is held; throws ComError when it cannot be had.
    _ConnectionPtr& requireConnection();
    // A transaction on the held connection that keeps the object's lock until it ends (levels
    // nest). rollbackTransaction never throws.
    HRESULT beginTransaction();
    HRESULT commitTransaction();
    HRESULT rollbackTransaction();
    // A recordset of `sql` with '?' bound to `params` in order (keyset, optimistic: rows of one
    // table can be changed and deleted through it). Throws ComError.
    _RecordsetPtr openQuery(const std::u16string& sql,
                            std::initializer_list<talmo::com::Variant> params = {},
                            CursorTypeEnum cursor = adOpenKeyset,
                            LockTypeEnum lockType = adLockOptimistic);
    // A table recordset (adCmdTable) of the held connection; `filter` (ADO filter text) is
    // applied before it opens, so only the matching rows are read. Throws ComError.
    _RecordsetPtr openTable(const char16_t* table, const std::u16string& filter = {});
    // Reads and drops the errors of the held connection (after a caught data-access error).
    void dropErrors();
    PCDatabaseStatusSink* statusSink() const { return sink_; }

  private:
    // The first column of the first row of `sql` (with '?' bound to `params`), under the lock:
    // S_OK with the value, S_FALSE when no row came back, E_FAIL on a data-access error (whose
    // provider errors are dropped).
    HRESULT firstValueOf(const std::u16string& sql,
                         std::initializer_list<talmo::com::Variant> params,
                         talmo::com::Variant& value);
    // The connection text for the library file; a path holding ";" is quoted so that it stays
    // one value.
    std::u16string connectionString() const;
    HRESULT populateEnumTable(const TableDef& table, std::int32_t count,
                              std::u16string (*name)(std::int32_t), PCRowBinding& binding,
                              void* row, bool lock);
    bool isCurrentSchema();
    HRESULT fillLookupTables();

    // Of the song, picture, playlist and preset operations.
    class BulkSession;
    struct BulkProgress;
    // The pictures' part of a media add (its own transaction), their reports numbered on from
    // `first`.
    HRESULT storeImagePhase(const std::vector<PCImageRecord*>& images,
                            std::vector<std::int32_t>& keys, const BulkProgress& progress,
                            std::size_t first, bool cancelled, bool skipped);
    // Indexes that the deletions and bulk adds rely on (the foreign-key columns of Songs and
    // PlaylistItems, Songs.ExternalSongID); made when missing, at every open.
    HRESULT ensureOperationIndexes();
    HRESULT newGenrePreset(std::int32_t& presetKey);
    static void prepareSongRow(SongsRow& row);
    HRESULT deleteSongRows(const std::vector<std::int32_t>& songIDs,
                           const std::vector<std::int32_t>& artists,
                           const std::vector<std::int32_t>& albums,
                           const std::vector<std::int32_t>& genres,
                           const std::vector<std::int32_t>& titles);
    HRESULT updateColumns(
        const char16_t* table, const char16_t* keyColumn, std::int32_t key,
        std::initializer_list<std::pair<const char16_t*, talmo::com::Variant>> values);
    static talmo::com::Variant dateValue(double date);

    PCDatabaseStatusSink* sink_;
    std::u16string databasePath_ = u"c:\\TAT5.mdb";
    std::u16string backupPath_;
    _ConnectionPtr connection_;
    std::atomic<int> cancel_{0};
    FairRecursiveMutex lock_;
    std::int32_t genreCount_ = 0;
};

struct _Table;
// Appends the created columns of a column table to a table object with their nullability;
// raises ComError when the provider refuses a step.
HRESULT appendBindingColumns(_Table* table, const ColumnDef* defs, int count);

// Doubles every apostrophe (for callers that still write text values into conditions).
std::u16string escapeSQLQuotes(std::u16string_view text);

// Typed readers of a field of the current row: S_OK with the value when it has the type (text,
// a 4-byte integer, a date), else E_FAIL with the empty value. A missing field throws ComError.
HRESULT getStrField(_Recordset* rs, const char* name, std::u16string& out);
HRESULT getLongField(_Recordset* rs, const char* name, std::int32_t& out);
HRESULT getDateField(_Recordset* rs, const char* name, double& out);

// True when the path names a file whose attributes can be read.
bool fileExists(const char16_t* path);
// Removes the read-only attribute when set; false for a missing file or a failed change.
bool makeFileWritable(const char16_t* path);
