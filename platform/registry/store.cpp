/*
 * Keeps registry keys and values as rows of an SQLite file. Store::get hands out a store per path,
 * and the constructor opens the file, creates the schema and prepares the statements that the row
 * methods later run through the Use guard. Changes are meant to run inside write(), which brackets
 * them with begin() and finish(), while the recursive mutex lets these methods call one another.
 * SQLite result codes pass through fail() to become registry errors. Fork hooks mark inherited
 * stores stale, and an exit hook folds the log back into the file.
 */
#include "store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "win/utf.h"

namespace talmo::registry::detail {

namespace {

// Seconds a write waits for another process's transaction before giving up.
constexpr int kBusyTimeoutMs = 5000;
// Retries after the first attempt: a call that stays busy is made 7 times in all, with 6 pauses
// between.
constexpr int kBusyRetries = 6;

std::int64_t nowFiletime() {
    using namespace std::chrono;
    // The clock's nanoseconds become 100 ns ticks, so 1000 ns counts as 10, before the fixed
    // offset is added.
    auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return t / 100 + 116444736000000000LL;
}

// Resets a statement when the use of it ends, whatever path the use leaves by.
class Use {
  public:
    explicit Use(sqlite3_stmt* st) : st_(st) {}
    ~Use() {
        // A statement left unreset can hold its read transaction open, and its old bindings would
        // carry over to the next use, since each prepared statement is shared by all calls.
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    // A copy would reset the same statement a second time, perhaps while the other object still
    // reads its row.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Use& bind(int i, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries
        // such as the result of foldName().
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Use& blob(int i, std::string_view s) {
        // A zero-length blob must still be a blob, not NULL.
        sqlite3_bind_blob(st_, i, s.empty() ? "" : s.data(), static_cast<int>(s.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    int step() {
        int rc;
        for (int attempt = 0;; ++attempt) {
            rc = sqlite3_step(st_);
            int primary = rc & 0xff;
            // The mask drops the extended part of the code, so SQLITE_BUSY_SNAPSHOT (517) is seen
            // as SQLITE_BUSY (5).
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || attempt >= kBusyRetries)
                break;
            // The reset readies the statement to run again but keeps its bindings, so the retry
            // uses the same parameters.
            sqlite3_reset(st_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rc;
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    std::string text(int col) const {
        // The text is fetched before its length, because sqlite3_column_bytes reports the size of
        // the form the column was last converted to. A NULL column gives an empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }
    std::string bytes(int col) const {
        auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }

  private:
    sqlite3_stmt* st_;
};

// Gives an empty string when the file cannot be read, which clearVolatileKeysAfterBoot() takes as
// "boot unknown".
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Stores of this process, by file. After fork() the child must not touch the connections it
// inherited: they are left alone (marked stale) and each file is opened anew.
std::mutex g_storesMutex;
std::map<std::string, Store*>* g_stores = nullptr;

void atforkPrepare() {
    // Held across fork() so that the child never inherits the map halfway through a change, or a
    // mutex locked by a thread that does not exist in the child.
    g_storesMutex.lock();
}
void atforkParent() {
    g_storesMutex.unlock();
}
// Runs in the child between fork() and exec(): it takes and frees no memory, since another
// thread may have held the allocator's lock at the fork and the child would wait for it forever.
// The stale entries are replaced when the child opens a store again.
void atforkChild() {
    // The hooks are registered before the map is created, so a fork in between finds no map.
    if (g_stores) {
        for (auto& [path, store] : *g_stores)
            store->stale = true;
    }
    g_storesMutex.unlock();
}

// A process that opens the store while no other uses it first reads the whole write-ahead log
// back; each command of the program is such a process. The log is folded into the store as a
// process ends, so that the next one finds it empty. A store another process is reading is left
// to the last process to end.
void foldLogsAtExit() {
    // Another thread may still be inside Store::get as the process exits; giving up the fold is
    // better than waiting for it.
    std::unique_lock lock(g_storesMutex, std::try_to_lock);
    if (!lock.owns_lock() || !g_stores) return;
    for (auto& [path, store] : *g_stores) {
        if (!store->stale && store->openStatus() == ERROR_SUCCESS) store->foldLog();
    }
}

// Runs on every open, so each statement must be harmless when repeated. AUTOINCREMENT keeps the id
// of a deleted key from being given to a new one, which is what lets a handle detect deletion. The
// unique index on (parent, fold) allows one child per folded name. The four root ids must match
// the constants in the header.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    class TEXT NOT NULL DEFAULT '',
    volatile INTEGER NOT NULL DEFAULT 0,
    mtime INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
    key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES
    (1, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user'),
    (2, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
    (3, NULL, 'HKEY_USERS', 'hkey_users'),
    (4, NULL, 'HKEY_CURRENT_CONFIG', 'hkey_current_config');
PRAGMA user_version = 1;
)sql";

// The subtree of a key (the key itself included).
#define SUBTREE                                       \
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL " \
    "SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "

}  // namespace

// Both inserts and lookups go through this, so spellings that fold alike reach the same row. The
// name as written is stored separately for display.
std::string foldName(std::u16string_view name) {
    return toUtf8(foldCase(name));
}

Store* Store::get(const std::string& path) {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(atforkPrepare, atforkParent, atforkChild);
        std::atexit(foldLogsAtExit);
    });
    // Held while a new store opens too, so two threads asking for one path cannot open it twice.
    std::lock_guard lock(g_storesMutex);
    if (!g_stores) g_stores = new std::map<std::string, Store*>;
    auto it = g_stores->find(path);
    // A file that could not be used is tried again (the failed store is left alone: handles
    // may still point at it).
    if (it != g_stores->end() && !it->second->stale && it->second->openStatus() == ERROR_SUCCESS)
        return it->second;
    auto* s = new Store(path);
    (*g_stores)[path] = s;
    return s;
}

Store::Store(std::string file) : path(std::move(file)) {
    // The parameter has been moved from by now, so open() and the message use the member path. A
    // failure is kept in the status rather than thrown.
    openStatus_ = open();
    if (openStatus_ != ERROR_SUCCESS)
        std::fprintf(stderr, "registry: cannot use the store %s (error %d)\n", path.c_str(),
                     static_cast<int>(openStatus_));
}

// Looks at the primary code only: SQLITE_IOERR_READ (266) masks to 10 and ends in the default
// case. DONE and ROW both count as success, so a caller that must tell them apart checks before
// calling this.
LSTATUS Store::fail(int rc) {
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

LSTATUS Store::exec(const char* sql) {
    int rc;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || attempt >= kBusyRetries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(rc);
}

LSTATUS Store::prepare(sqlite3_stmt*& st, const char* sql) {
    // The length of -1 reads the SQL up to its terminator. The persistent flag tells SQLite that
    // the statement will be kept and reused for long.
    return fail(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr));
}

LSTATUS Store::open() {
    // The folder of the store is private to the user; so is the file (its WAL and shared-memory
    // files take the file's mode).
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        // Creates each missing folder from the top down: for "/a/b" it makes "/a" at i = 2 and
        // "/a/b" at i = 4. Results are ignored because a folder usually exists already; a real
        // failure shows when the file is opened.
        for (std::size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
        }
    }
    struct stat sb {};
    // Must be asked before the open, which creates the file. An existing file keeps the mode it
    // has.
    bool existed = ::stat(path.c_str(), &sb) == 0;
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    if (!existed) ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);

    // These settings come before begin(): SQLite cannot switch to WAL inside a transaction and
    // ignores a change of foreign_keys there. The last one applies per connection, and without it
    // the ON DELETE CASCADE clauses do nothing.
    LSTATUS st = exec("PRAGMA journal_mode=WAL");
    if (st == ERROR_SUCCESS) st = exec("PRAGMA synchronous=NORMAL");
    if (st == ERROR_SUCCESS) st = exec("PRAGMA foreign_keys=ON");
    if (st != ERROR_SUCCESS) return st;

    st = begin();
    if (st != ERROR_SUCCESS) return st;
    st = exec(kSchema);
    // Passing the status through finish() commits a complete schema or rolls back a partial one.
    st = finish(st);
    if (st != ERROR_SUCCESS) return st;

    // Pairs each statement member with its SQL. They are prepared only now because SQLite resolves
    // table names at preparation, so the schema must already exist.
    struct {
        sqlite3_stmt** st;
        const char* sql;
    } statements[] = {
        {&stDataVersion_, "PRAGMA data_version"},
        {&stKeyRow_, "SELECT class, mtime, volatile FROM keys WHERE id = ?1"},
        {&stParent_, "SELECT parent FROM keys WHERE id = ?1"},
        {&stChild_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2"},
        {&stInsertKey_,
         "INSERT INTO keys(parent, name, fold, class, volatile, mtime) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&stChildren_, "SELECT name, fold, class, mtime FROM keys WHERE parent = ?1 ORDER BY fold"},
        {&stHasChildren_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1"},
        {&stDeleteKey_, SUBTREE "DELETE FROM keys WHERE id IN sub"},
        {&stDeleteChildren_, SUBTREE "DELETE FROM keys WHERE id IN sub AND id <> ?1"},
        {&stDeleteValues_, SUBTREE "DELETE FROM vals WHERE key IN sub"},
        {&stTouch_, "UPDATE keys SET mtime = ?2 WHERE id = ?1"},
        {&stValue_, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2"},
        {&stValues_, "SELECT name, fold, type, data FROM vals WHERE key = ?1 ORDER BY fold"},
        {&stSetValue_,
         "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"},
        {&stDeleteValue_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2"},
    };
    for (auto& s : statements) {
        st = prepare(*s.st, s.sql);
        if (st != ERROR_SUCCESS) return st;
    }
    clearVolatileKeysAfterBoot();
    return ERROR_SUCCESS;
}

// Volatile keys live until the machine restarts.
void Store::clearVolatileKeysAfterBoot() {
    std::string boot = bootId();
    if (boot.empty()) return;
    // Comparing and deleting share one write transaction, so of several processes starting after a
    // boot the first clears the keys and the others find the new id recorded.
    write([&]() -> LSTATUS {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT v FROM meta WHERE k = 'boot'", -1, &q, nullptr) !=
            SQLITE_OK)
            return ERROR_REGISTRY_IO_FAILED;
        std::string seen;
        if (sqlite3_step(q) == SQLITE_ROW)
            seen = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        // Finalized before any return, since this statement belongs to no member and has no guard.
        sqlite3_finalize(q);
        if (seen == boot) return ERROR_CANCELLED;  // nothing to do: roll back the empty work
        // Values and subkeys go with their keys by cascade. No durable key is lost that way,
        // because createChild() refuses one below a volatile parent.
        LSTATUS st = exec("DELETE FROM keys WHERE volatile <> 0");
        if (st != ERROR_SUCCESS) return st;
        std::string sql = "INSERT OR REPLACE INTO meta(k, v) VALUES ('boot', '" + boot + "')";
        return exec(sql.c_str());
    });
}

LSTATUS Store::begin() {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here. A
    // transaction that began as a reader could fail at its first write with a stale snapshot,
    // which no waiting cures.
    return exec("BEGIN IMMEDIATE");
}

LSTATUS Store::finish(LSTATUS st) {
    if (st == ERROR_SUCCESS) {
        st = exec("COMMIT");
        if (st == ERROR_SUCCESS) {
            ++localChanges_;
            return st;
        }
    }
    // Reached when the work or the COMMIT failed. SQLite ends the transaction by itself on some
    // errors, and autocommit is then on again with nothing left to roll back.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
}

std::uint64_t Store::generation() {
    std::lock_guard lock(mu);
    Use q(stDataVersion_);
    // data_version moves when another connection commits but not for this connection's own
    // commits, which localChanges_ counts. With version 3 and 2 local commits the result is (3 <<
    // 32) + 2 = 12884901890. Compare results for equality only.
    std::uint64_t dv = q.step() == SQLITE_ROW ? static_cast<std::uint64_t>(q.integer(0)) : 0;
    return (dv << 32) + localChanges_;
}

bool Store::keyExists(KeyId id) {
    KeyRow row;
    return keyRow(id, row) == ERROR_SUCCESS;
}

LSTATUS Store::keyRow(KeyId id, KeyRow& row) {
    std::lock_guard lock(mu);
    Use q(stKeyRow_);
    q.bind(1, id);
    int rc = q.step();
    // Ids are not reused, so a missing row means that the key is gone.
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return fail(rc);
    row.cls = toUtf16(q.text(0));
    row.mtime = q.integer(1);
    row.isVolatile = q.integer(2) != 0;
    return ERROR_SUCCESS;
}

LSTATUS Store::child(KeyId parent, std::u16string_view name, KeyId& out) {
    std::lock_guard lock(mu);
    Use q(stChild_);
    q.bind(1, parent).bind(2, foldName(name));
    int rc = q.step();
    if (rc == SQLITE_ROW) {
        out = q.integer(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : fail(rc);
}

LSTATUS Store::createChild(KeyId parent, std::u16string_view name, std::u16string_view cls,
                           bool isVolatile, KeyId& out, bool& created) {
    std::lock_guard lock(mu);
    created = false;
    LSTATUS st = child(parent, name, out);
    // Leaves both when the child exists and on a read error. An existing child keeps its class and
    // volatility; the arguments for them are ignored.
    if (st != ERROR_FILE_NOT_FOUND) return st;
    KeyRow parentRow;
    st = keyRow(parent, parentRow);
    if (st != ERROR_SUCCESS) return st;
    // A durable child here would vanish by cascade when its volatile parent is cleared after a
    // boot.
    if (parentRow.isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    std::int64_t now = nowFiletime();
    {
        Use q(stInsertKey_);
        q.bind(1, parent)
            .bind(2, toUtf8(name))
            .bind(3, foldName(name))
            .bind(4, toUtf8(cls))
            .bind(5, isVolatile ? 1 : 0)
            .bind(6, now);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    // The connection's last insert is surely this one, as the mutex has been held since.
    out = sqlite3_last_insert_rowid(db_);
    created = true;
    return touch(parent);
}

LSTATUS Store::children(KeyId parent, std::vector<ChildKey>& out) {
    std::lock_guard lock(mu);
    out.clear();
    Use q(stChildren_);
    q.bind(1, parent);
    int rc;
    // Rows arrive sorted by folded name. On an error partway, out keeps the rows read so far.
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back({toUtf16(q.text(0)), q.text(1), toUtf16(q.text(2)), q.integer(3)});
    return rc == SQLITE_DONE ? ERROR_SUCCESS : fail(rc);
}

bool Store::hasChildren(KeyId id) {
    std::lock_guard lock(mu);
    Use q(stHasChildren_);
    q.bind(1, id);
    return q.step() == SQLITE_ROW;
}

LSTATUS Store::deleteKey(KeyId id) {
    std::lock_guard lock(mu);
    // Root ids are 1 to 4, so this one comparison protects all of them.
    if (id <= kCurrentConfig) return ERROR_ACCESS_DENIED;
    KeyId parent = 0;
    {
        Use q(stParent_);
        q.bind(1, id);
        // The parent is read first because the row that names it is about to go. Zero can stand
        // for "no such key" since ids start at 1.
        if (q.step() == SQLITE_ROW) parent = q.integer(0);
    }
    if (!parent) return ERROR_KEY_DELETED;
    {
        // Values go before keys: the statement finds the subtree by walking the key rows, which
        // the next step removes.
        Use q(stDeleteValues_);
        q.bind(1, id);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    {
        Use q(stDeleteKey_);
        q.bind(1, id);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    return touch(parent);
}

LSTATUS Store::clearKey(KeyId id) {
    std::lock_guard lock(mu);
    if (!keyExists(id)) return ERROR_KEY_DELETED;
    {
        Use q(stDeleteValues_);
        q.bind(1, id);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    {
        // Excludes the key itself, whereas the value deletion above includes the key's own values.
        Use q(stDeleteChildren_);
        q.bind(1, id);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    return touch(id);
}

LSTATUS Store::touch(KeyId id) {
    std::lock_guard lock(mu);
    Use q(stTouch_);
    q.bind(1, id).bind(2, nowFiletime());
    int rc = q.step();
    // An update that matches no row also ends in DONE, so touching a missing key reports success.
    return rc == SQLITE_DONE ? ERROR_SUCCESS : fail(rc);
}

LSTATUS Store::value(KeyId key, std::u16string_view name, DWORD& type, std::string& data) {
    std::lock_guard lock(mu);
    Use q(stValue_);
    q.bind(1, key).bind(2, foldName(name));
    int rc = q.step();
    if (rc == SQLITE_ROW) {
        type = static_cast<DWORD>(q.integer(0));
        data = q.bytes(1);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return fail(rc);
    // No row can mean a missing value or a deleted key; the second lookup tells them apart.
    return keyExists(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LSTATUS Store::values(KeyId key, std::vector<ValueEntry>& out) {
    std::lock_guard lock(mu);
    // A key that does not exist yields an empty list and success here, unlike in value().
    out.clear();
    Use q(stValues_);
    q.bind(1, key);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back(
            {toUtf16(q.text(0)), q.text(1), static_cast<DWORD>(q.integer(2)), q.bytes(3)});
    return rc == SQLITE_DONE ? ERROR_SUCCESS : fail(rc);
}

LSTATUS Store::setValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data) {
    std::lock_guard lock(mu);
    // Without this check the foreign key would reject the insert, and fail() would report that as
    // a general I/O failure.
    if (!keyExists(key)) return ERROR_KEY_DELETED;
    {
        Use q(stSetValue_);
        // On a conflict only type and data are replaced, so the name keeps its first spelling: if
        // "Path" and "PATH" fold alike, setting the second leaves "Path" stored.
        q.bind(1, key).bind(2, toUtf8(name)).bind(3, foldName(name));
        q.bind(4, static_cast<std::int64_t>(type)).blob(5, data);
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    return touch(key);
}

LSTATUS Store::deleteValue(KeyId key, std::u16string_view name) {
    std::lock_guard lock(mu);
    if (!keyExists(key)) return ERROR_KEY_DELETED;
    {
        Use q(stDeleteValue_);
        q.bind(1, key).bind(2, foldName(name));
        int rc = q.step();
        if (rc != SQLITE_DONE) return fail(rc);
    }
    // Must be read before touch(), whose own UPDATE would overwrite the count.
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    return touch(key);
}

LSTATUS Store::checkpoint() {
    std::lock_guard lock(mu);
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // A passive checkpoint copies what it can without waiting. Busy is no error, as the rest stays
    // in the log for a later one.
    return rc == SQLITE_BUSY ? ERROR_SUCCESS : fail(rc);
}

void Store::foldLog() {
    // A thread of this process still in the store (or a transaction open) keeps its log.
    std::unique_lock lock(mu, std::try_to_lock);
    // The mutex is recursive, so the try succeeds for a thread that already holds it, for example
    // when exit() is called inside write(). The depth check catches that case.
    if (!lock.owns_lock() || depth_ > 0) return;
    // Without waiting: a writer of another process is never held up, and a reader of another
    // process keeps the frames it reads (what can be folded without it still is).
    sqlite3_busy_timeout(db_, 0);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

}  // namespace talmo::registry::detail
