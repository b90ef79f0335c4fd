// PCDatabaseUtils: the media library database object of the content catalogue.
//
// It finds or creates the database file, checks its schema version, builds the schema and fills
// the lookup tables, holds the one connection through which every query and update runs, and
// writes a backup of the playlists when the database closes.
//
// Every operation reports failure by its result (an HRESULT, a count, a key or a text) and
// catches the data-access errors at its boundary. Every use of the connection holds the object's
// one re-entrant lock, and a transaction begun with beginTransaction() holds it until it ends, so
// work of one thread never lands in another thread's transaction. Values always reach the
// database as bound parameters; names given by callers must be names of the schema.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "bindings.h"
#include "column_defs.h"
#include "common/database_status_sink.h"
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

    // ---- For the other operations of this object ----
    // The object's lock (re-entrant). Take it before using connection() directly.
    std::recursive_mutex& lock() { return lock_; }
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
    HRESULT populateEnumTable(const TableDef& table, std::int32_t count,
                              std::u16string (*name)(std::int32_t), PCRowBinding& binding,
                              void* row, bool lock);
    bool isCurrentSchema();
    HRESULT fillLookupTables();

    PCDatabaseStatusSink* sink_;
    std::u16string databasePath_ = u"c:\\TAT5.mdb";
    std::u16string backupPath_;
    _ConnectionPtr connection_;
    std::atomic<int> cancel_{0};
    std::recursive_mutex lock_;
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
