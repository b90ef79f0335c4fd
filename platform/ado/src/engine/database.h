// One open library database: the SQLite connection behind an ADO Connection object.
//
// Every use of a connection is serialised by its lock, which a transaction holds from its begin
// to its outermost commit or rollback: work of one thread never lands in another thread's
// transaction. The lock is re-entrant for its owner. Statements are prepared once per connection
// and kept (a bounded cache keyed by their text); values are always bound.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "engine/paths.h"
#include "engine/sqltext.h"
#include "engine/value.h"

namespace talmo::ado::engine {

// A re-entrant lock that may stay held across calls (a transaction holds it).
class ConnLock {
  public:
    void lock();
    void unlock();
    bool ownedByCaller() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    // The owner and its depth: only the owner changes the depth while it holds the lock, so a
    // nested lock of the owner needs no mutex.
    std::atomic<std::thread::id> owner_{};
    std::atomic<int> depth_{0};
};

class Guard {
  public:
    explicit Guard(ConnLock& l) : l_(l) { l_.lock(); }
    ~Guard() { l_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    ConnLock& l_;
};

// The parts of a connection string this provider reads.
struct ConnectionString {
    std::u16string provider;
    std::u16string dataSource;  // as written (Windows form or a Linux path)
    std::string nativePath;     // the file
    int busyTimeoutMs = 30000;
    bool readOnly = false;
};
// Parses "Provider=...;Data Source = path;..." (names without regard to case, blanks around the
// equals sign allowed, a value may be quoted). Throws when no data source is named.
ConnectionString parseConnectionString(std::u16string_view text);

// Column of a table, from the schema.
struct ColumnInfo {
    std::u16string name;
    std::u16string declType;
    DataTypeEnum type = adVarWChar;
    long definedSize = 0;
    bool notNull = false;
    int pk = 0;  // 1-based position in the primary key, 0 when not part of it
    bool autoIncrement = false;
    bool hasDefault = false;
    bool hidden = false;
};

struct TableInfo {
    std::u16string name;  // as stored
    std::vector<ColumnInfo> columns;
    int rowidAlias = -1;  // column that is the rowid (INTEGER PRIMARY KEY), or -1
    bool withoutRowid = false;
    bool anyDefault = false;
    int column(std::u16string_view name) const;  // -1 when absent
};

// The ADO type and size of a declared SQL type ("TEXT(255)", "INTEGER", "DATETIME", ...).
void mapDeclaredType(std::u16string_view decl, DataTypeEnum& type, long& size);

class Statement;

// The connection's cache of prepared statements, most recently used first.
struct CachedStatement {
    sqlite3_stmt* stmt;
    bool busy;           // on loan
    bool bound = false;  // still holds the values of its last loan
};
using StatementCache = std::list<std::pair<std::u16string, CachedStatement>>;

// Where a statement was last found in its connection's cache: its owner (a store's INSERT, used
// once per row) gets it again without hashing its text. A slot goes stale when any statement
// leaves the cache; a stale slot is found again by text.
struct CacheSlot {
    std::uint64_t epoch = 0;
    StatementCache::iterator it{};
};

class Database : public std::enable_shared_from_this<Database> {
  public:
    // Opens (creating when asked) the file of the connection string: WAL, foreign keys on, the
    // busy time-out, the text collation. Throws Error.
    static std::shared_ptr<Database> open(const ConnectionString& cs, bool create);
    ~Database();

    ConnLock& lock() { return lock_; }
    const std::string& path() const { return path_; }
    sqlite3* handle() { return db_; }
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // Transactions nest: the first level is a transaction, deeper levels are savepoints.
    // begin() returns the new level (1 for the outermost). The lock stays held by the calling
    // thread until the outermost level ends.
    long begin();
    void commit();
    void rollback();
    long level() const { return level_; }

    // A prepared statement for SQLite text, from the cache when `cache` is set.
    Statement prepare(std::u16string_view sqliteText, bool cache = true);
    // The same, cached, through a slot that remembers where the statement sits. The caller binds
    // every parameter: the values stay bound when the loan ends (clearing them costs as much as
    // binding them anew) and are cleared before the statement is lent by its text.
    Statement prepare(std::u16string_view sqliteText, CacheSlot& slot);
    // Jet text → a prepared statement with the literals bound; caller parameters are bound by
    // the caller through bindCaller. Throws for a second statement after the first.
    Statement prepareJet(const SqlText& t);
    // The same through a slot (see prepare); every parameter is bound anew by the caller.
    Statement prepareJet(const SqlText& t, CacheSlot& slot);

    // Runs Jet text that returns no rows (or ignores them). Returns the rows affected, -1 for
    // statements that do not count rows.
    long execute(std::u16string_view jet, const std::vector<Value>& params = {});
    // The same for text already translated, its statement found through `slot` when given.
    long execute(const SqlText& t, const std::vector<Value>& params, CacheSlot* slot = nullptr);

    // Runs SQLite text as it stands (the catalogue's own DDL, with quoted names), no values.
    void exec(std::u16string_view sqliteText);

    // Schema of a table, cached until the schema changes; null when there is no such table.
    const TableInfo* table(std::u16string_view name);
    // The same without asking whether another connection changed the schema: for the second
    // and later tables of one statement, whose first lookup asked already.
    const TableInfo* tableAsChecked(std::u16string_view name);
    void schemaChanged();

    // Maps a SQLite result code (and the connection's message) to an Error and throws it.
    [[noreturn]] void raise(int rc, std::u16string_view context = {});

    // Carries out ALTER TABLE .. ALTER COLUMN (a rebuild of the table, keys and indexes kept).
    void alterColumn(const SqlText& t);

    // Open connections of this process by file (compaction refuses files in use).
    static bool inUseInProcess(const std::string& nativePath);

  private:
    Database() = default;
    friend class Statement;
    void releaseStatement(sqlite3_stmt* s, bool cached, bool keepBindings);

    sqlite3* db_ = nullptr;
    std::string path_;
    ConnLock lock_;
    long level_ = 0;

    StatementCache lru_;
    // Found by the text without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view s) const noexcept {
            return std::hash<std::u16string_view>{}(s);
        }
    };
    std::unordered_map<std::u16string, StatementCache::iterator, TextHash, std::equal_to<>> cache_;
    static constexpr std::size_t kCacheSize = 96;
    // Changes whenever a statement leaves the cache (unique across connections).
    std::uint64_t cacheEpoch_ = nextCacheEpoch();
    static std::uint64_t nextCacheEpoch();

    std::map<std::u16string, std::unique_ptr<TableInfo>> tables_;  // key: folded name
    int schemaVersion_ = -1;
    void checkSchemaVersion();
};

// A prepared statement on loan from its database. Reset and returned to the cache when it ends.
class Statement {
  public:
    Statement() = default;
    Statement(Database* db, sqlite3_stmt* s, bool cached) : db_(db), s_(s), cached_(cached) {}
    Statement(Statement&& o) noexcept
        : db_(o.db_), s_(o.s_), cached_(o.cached_), keepBindings_(o.keepBindings_) {
        o.s_ = nullptr;
    }
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    sqlite3_stmt* get() const { return s_; }
    bool cached() const { return cached_; }
    explicit operator bool() const { return s_ != nullptr; }

    // copy false: the value stays alive and unchanged until the statement is reset.
    void bind(int index1, const Value& v, bool copy = true);
    // The same without a copy, a text of ASCII characters passed in UTF-8 (what the database
    // stores) through `scratch`, sparing SQLite the conversion. The value and `scratch` stay
    // alive and unchanged until the statement is reset.
    void bindUncopied(int index1, const Value& v, std::string& scratch);
    void bindCaller(const SqlText& t, const std::vector<Value>& params);
    // Steps once: true with a row, false when done. Throws on error.
    bool step();
    // Runs to the end; returns sqlite3_changes for writes.
    long run();
    Value column(int i) const;
    // The same into `out`, reusing the storage of a text it holds.
    void columnInto(int i, Value& out) const;
    int columnCount() const { return sqlite3_column_count(s_); }

  private:
    Database* db_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
    bool cached_ = false;
    bool keepBindings_ = false;  // every parameter is bound by each borrower
    friend class Database;
};

}  // namespace talmo::ado::engine
