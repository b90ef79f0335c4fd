#include "engine/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "engine/paths.h"
#include "win/utf.h"

namespace talmo::ado::engine {

// ---- ConnLock ----------------------------------------------------------------------------------

void ConnLock::lock() {
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return depth_ == 0; });
    depth_ = 1;
    owner_.store(me, std::memory_order_relaxed);
}

void ConnLock::unlock() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    if (depth_ > 1) {
        --depth_;
        return;
    }
    {
        std::lock_guard l(m_);
        depth_ = 0;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    cv_.notify_one();
}

bool ConnLock::ownedByCaller() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// ---- Connection strings
// --------------------------------------------------------------------------

namespace {

std::u16string trim(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return std::u16string(s.substr(b, e - b));
}

std::u16string unquote(std::u16string v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

std::mutex gOpenMutex;
std::map<std::string, int>& openFiles() {
    static std::map<std::string, int> m;
    return m;
}

std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;
    return p;
}

}  // namespace

ConnectionString parseConnectionString(std::u16string_view text) {
    ConnectionString cs;
    // Split at ';' outside quotes. A piece without '=' continues the previous value (a path that
    // holds a semicolon).
    std::vector<std::pair<std::u16string, std::u16string>> items;
    std::u16string piece;
    char16_t quote = 0;
    auto flush = [&] {
        std::size_t eq = piece.find(u'=');
        if (eq == std::u16string::npos) {
            if (!items.empty() && !trim(piece).empty()) items.back().second += u";" + piece;
        } else {
            items.emplace_back(trim(std::u16string_view(piece).substr(0, eq)),
                               std::u16string(piece.substr(eq + 1)));
        }
        piece.clear();
    };
    for (char16_t c : text) {
        if (quote) {
            if (c == quote) quote = 0;
            piece.push_back(c);
        } else if (c == u';') {
            flush();
        } else {
            if ((c == u'"' || c == u'\'') && !piece.empty() &&
                trim(piece.substr(piece.find(u'=') == std::u16string::npos ? 0
                                                                           : piece.find(u'=') + 1))
                    .empty()) {
                quote = c;
            }
            piece.push_back(c);
        }
    }
    flush();
    for (auto& [name, raw] : items) {
        std::u16string value = unquote(trim(raw));
        if (equalNoCase(name, u"Provider")) {
            cs.provider = value;
        } else if (equalNoCase(name, u"Data Source") || equalNoCase(name, u"DataSource") ||
                   equalNoCase(name, u"DBQ")) {
            cs.dataSource = value;
        } else if (equalNoCase(name, u"Busy Timeout")) {
            Value n;
            if (parseNumber(value, n) && n.isInt() && n.asInt() >= 0) {
                cs.busyTimeoutMs = static_cast<int>(n.asInt());
            }
        } else if (equalNoCase(name, u"Mode")) {
            cs.readOnly = equalNoCase(value, u"Read") || value == u"1";
        }
    }
    if (cs.dataSource.empty()) {
        fail(E_FAIL, u"The connection string names no data source.");
    }
    cs.nativePath = nativePath(cs.dataSource);
    if (cs.nativePath.empty()) {
        fail(E_FAIL, u"Could not find file '" + cs.dataSource + u"'.");
    }
    return cs;
}

// ---- Declared types
// ------------------------------------------------------------------------------

void mapDeclaredType(std::u16string_view decl, DataTypeEnum& type, long& size) {
    std::u16string base;
    long n = -1;
    std::size_t paren = decl.find(u'(');
    base = toUpperCase(trim(decl.substr(0, paren)));
    if (paren != std::u16string_view::npos) {
        std::u16string_view rest = decl.substr(paren + 1);
        long v = 0;
        bool any = false;
        for (char16_t c : rest) {
            if (c >= u'0' && c <= u'9') {
                v = v * 10 + (c - u'0');
                any = true;
                if (v > 1000000000) break;
            } else if (c != u' ') {
                break;
            }
        }
        if (any) n = v;
    }
    size = 0;
    auto one = [&](std::initializer_list<const char16_t*> names) {
        for (const char16_t* w : names) {
            if (base == w) return true;
        }
        return false;
    };
    if (one({u"INTEGER", u"INT", u"LONG", u"INT4", u"COUNTER", u"AUTOINCREMENT", u"MEDIUMINT"})) {
        type = adInteger;
    } else if (one({u"SMALLINT", u"SHORT", u"INT2"})) {
        type = adSmallInt;
    } else if (one({u"TINYINT", u"BYTE", u"INT1"})) {
        type = adUnsignedTinyInt;
    } else if (one({u"BIGINT", u"INT8"})) {
        type = adBigInt;
    } else if (one({u"REAL", u"DOUBLE", u"FLOAT", u"FLOAT8", u"NUMBER"})) {
        type = adDouble;
    } else if (one({u"SINGLE", u"FLOAT4"})) {
        type = adSingle;
    } else if (one({u"DATETIME", u"DATE", u"TIME", u"TIMESTAMP"})) {
        type = adDate;
    } else if (one({u"BIT", u"BOOLEAN", u"YESNO", u"LOGICAL"})) {
        type = adBoolean;
    } else if (one({u"CURRENCY", u"MONEY"})) {
        type = adCurrency;
    } else if (one({u"DECIMAL", u"NUMERIC"})) {
        type = adNumeric;
    } else if (one({u"MEMO", u"LONGTEXT", u"NOTE", u"LONGCHAR", u"NTEXT"})) {
        type = adLongVarWChar;
        size = 536870910;
    } else if (one({u"BLOB", u"LONGBINARY", u"IMAGE", u"OLEOBJECT", u"GENERAL"})) {
        type = adLongVarBinary;
        size = 1073741823;
    } else if (one({u"BINARY", u"VARBINARY"})) {
        type = adVarBinary;
        size = n > 0 ? n : 510;
    } else if (one({u"GUID", u"UNIQUEIDENTIFIER"})) {
        type = adGUID;
    } else if (base.empty()) {
        type = adEmpty;
    } else {
        // TEXT, VARCHAR, CHAR, NVARCHAR, STRING, ... : a text of the given size (255 unsized).
        type = adVarWChar;
        size = n > 0 ? n : 255;
        if (base == u"TEXT" && n < 0) size = 255;
    }
    if (size == 0) size = fixedSize(type);
}

int TableInfo::column(std::u16string_view n) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (equalNoCase(columns[i].name, n)) return static_cast<int>(i);
    }
    return -1;
}

// ---- Database
// ------------------------------------------------------------------------------------

std::shared_ptr<Database> Database::open(const ConnectionString& cs, bool create) {
    std::shared_ptr<Database> d(new Database());
    d->path_ = cs.nativePath;
    struct stat st {};
    bool exists = ::stat(cs.nativePath.c_str(), &st) == 0;
    if (create && exists) {
        fail(E_FAIL, u"Database already exists.");
    }
    if (!create && !exists) {
        fail(E_FAIL, u"Could not find file '" + cs.dataSource + u"'.");
    }
    if (exists && S_ISDIR(st.st_mode)) {
        fail(E_FAIL, u"'" + cs.dataSource + u"' is not a database file.");
    }
    int flags = (cs.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(cs.nativePath.c_str(), &d->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::u16string why = d->db_ ? toUtf16(sqlite3_errmsg(d->db_)) : u"out of memory";
        if (d->db_) sqlite3_close_v2(d->db_);
        d->db_ = nullptr;
        if ((rc & 0xff) == SQLITE_CANTOPEN) {
            fail(E_FAIL, u"Could not find file '" + cs.dataSource + u"'.");
        }
        throw Error(E_FAIL, u"Cannot open '" + cs.dataSource + u"': " + why, rc);
    }
    sqlite3_extended_result_codes(d->db_, 1);
    sqlite3_busy_timeout(d->db_, cs.busyTimeoutMs);
    // Reject files that are not databases now rather than at the first query.
    char* err = nullptr;
    rc = sqlite3_exec(d->db_,
                      cs.readOnly ? "PRAGMA foreign_keys=ON; PRAGMA schema_version;"
                                  : "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; "
                                    "PRAGMA synchronous=NORMAL;",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::u16string why = err ? toUtf16(err) : u"";
        sqlite3_free(err);
        sqlite3_close_v2(d->db_);
        d->db_ = nullptr;
        if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) {
            throw Error(E_FAIL, u"Unrecognized database format '" + cs.dataSource + u"'.", rc);
        }
        if ((rc & 0xff) == SQLITE_BUSY) {
            throw Error(E_FAIL,
                        u"The database '" + cs.dataSource +
                            u"' is locked by another connection; could not use it.",
                        rc);
        }
        throw Error(E_FAIL, u"Cannot open '" + cs.dataSource + u"': " + why, rc);
    }
    {
        std::lock_guard g(gOpenMutex);
        d->path_ = canonical(cs.nativePath);
        ++openFiles()[d->path_];
    }
    return d;
}

Database::~Database() {
    close();
}

void Database::close() {
    Guard g(lock_);
    if (!db_) return;
    if (level_ > 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // The lock holds one level per open transaction level of this thread.
        while (level_ > 0) {
            --level_;
            lock_.unlock();
        }
    }
    // A statement still on loan (a forward reader's) is finalized when it comes back; the
    // connection closes once it has.
    for (auto& [sql, c] : lru_) {
        if (!c.busy) sqlite3_finalize(c.stmt);
    }
    lru_.clear();
    cache_.clear();
    cacheEpoch_ = nextCacheEpoch();
    tables_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    std::lock_guard og(gOpenMutex);
    auto it = openFiles().find(path_);
    if (it != openFiles().end() && --it->second <= 0) openFiles().erase(it);
}

bool Database::inUseInProcess(const std::string& p) {
    std::lock_guard g(gOpenMutex);
    return openFiles().count(canonical(p)) > 0;
}

[[noreturn]] void Database::raise(int rc, std::u16string_view context) {
    std::u16string why = db_ ? toUtf16(sqlite3_errmsg(db_)) : u"the connection is closed";
    int prim = rc & 0xff;
    HRESULT hr = E_FAIL;
    std::u16string text;
    switch (rc) {
        case SQLITE_CONSTRAINT_NOTNULL:
            hr = DB_E_INTEGRITYVIOLATION;
            text = u"A required field has no value";
            break;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            hr = DB_E_INTEGRITYVIOLATION;
            text =
                u"The record cannot be added, changed or deleted because a related record is "
                u"required or still refers to it";
            break;
        case SQLITE_CONSTRAINT_CHECK:
            hr = DB_E_DATAOVERFLOW;
            text = u"The field is too small to accept the amount of data you attempted to add";
            break;
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            hr = DB_E_INTEGRITYVIOLATION;
            text =
                u"The change would create duplicate values in the index, primary key, or "
                u"relationship";
            break;
        default:
            break;
    }
    if (text.empty()) {
        switch (prim) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                text = u"Could not update; currently locked";
                break;
            case SQLITE_READONLY:
                hr = DB_E_READONLY;
                text = u"Cannot update; database or object is read-only";
                break;
            case SQLITE_CONSTRAINT:
                hr = DB_E_INTEGRITYVIOLATION;
                text = u"A constraint of the table refused the change";
                break;
            case SQLITE_ERROR:
                if (why.find(u"no such table") != std::u16string::npos) {
                    hr = DB_E_NOTABLE;
                    text = u"The table does not exist";
                } else {
                    hr = DB_E_ERRORSINCOMMAND;
                    text = u"Error in the statement";
                }
                break;
            case SQLITE_RANGE:
            case SQLITE_MISMATCH:
                hr = DB_E_ERRORSINCOMMAND;
                text = u"Error in the statement";
                break;
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT:
                text = u"Unrecognized database format";
                break;
            case SQLITE_FULL:
                text = u"The disk is full";
                break;
            default:
                text = u"The database reported an error";
                break;
        }
    }
    std::u16string d = text + u" (" + why + u")";
    if (!context.empty()) d += u" in: " + std::u16string(context);
    d += u".";
    throw Error(hr, d, rc);
}

void Database::checkSchemaVersion() {
    int v = -1;
    {
        Statement s = prepare(u"PRAGMA schema_version");
        if (s.step()) v = static_cast<int>(s.column(0).asInt());
    }
    if (v != schemaVersion_) {
        tables_.clear();
        schemaVersion_ = v;
    }
}

void Database::schemaChanged() {
    tables_.clear();
    schemaVersion_ = -1;
}

const TableInfo* Database::table(std::u16string_view name) {
    Guard g(lock_);
    if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
    checkSchemaVersion();
    return tableAsChecked(name);
}

const TableInfo* Database::tableAsChecked(std::u16string_view name) {
    Guard g(lock_);
    if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
    std::u16string key = foldCase(name);
    auto it = tables_.find(key);
    if (it != tables_.end()) return it->second.get();

    Statement q = prepare(
        u"SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name = ? COLLATE NOCASE "
        u"AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    q.bind(1, Value::text(name));
    if (!q.step()) return nullptr;
    auto ti = std::make_unique<TableInfo>();
    ti->name = q.column(0).asText();
    std::u16string createSql = q.column(1).isText() ? q.column(1).asText() : u"";
    std::u16string upperSql = toUpperCase(createSql);
    ti->withoutRowid = upperSql.find(u"WITHOUT ROWID") != std::u16string::npos;
    bool autoinc = upperSql.find(u"AUTOINCREMENT") != std::u16string::npos;

    Statement c = prepare(
        u"SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM "
        u"pragma_table_xinfo(?)");
    c.bind(1, Value::text(ti->name));
    int pkCount = 0;
    while (c.step()) {
        ColumnInfo ci;
        ci.name = c.column(0).asText();
        ci.declType = c.column(1).isText() ? c.column(1).asText() : u"";
        ci.notNull = c.column(2).isInt() && c.column(2).asInt() != 0;
        ci.hasDefault = !c.column(3).isNull();
        ci.pk = c.column(4).isInt() ? static_cast<int>(c.column(4).asInt()) : 0;
        ci.hidden = c.column(5).isInt() && c.column(5).asInt() != 0;
        if (ci.hidden) continue;
        mapDeclaredType(ci.declType, ci.type, ci.definedSize);
        if (ci.type == adEmpty) {
            ci.type = adVarWChar;
            ci.definedSize = 255;
        }
        if (ci.pk) ++pkCount;
        if (ci.hasDefault) ti->anyDefault = true;
        ti->columns.push_back(std::move(ci));
    }
    if (pkCount == 1 && !ti->withoutRowid) {
        for (std::size_t i = 0; i < ti->columns.size(); ++i) {
            ColumnInfo& ci = ti->columns[i];
            if (ci.pk == 1 && equalNoCase(ci.declType, u"INTEGER")) {
                ti->rowidAlias = static_cast<int>(i);
                ci.autoIncrement = autoinc;
                ci.notNull = true;
            }
        }
    }
    const TableInfo* r = ti.get();
    tables_[key] = std::move(ti);
    return r;
}

Statement Database::prepare(std::u16string_view sql, bool cache) {
    if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
    if (cache) {
        auto it = cache_.find(sql);
        if (it != cache_.end() && !it->second->second.busy) {
            lru_.splice(lru_.begin(), lru_, it->second);
            CachedStatement& c = it->second->second;
            c.busy = true;
            if (c.bound) {
                sqlite3_clear_bindings(c.stmt);
                c.bound = false;
            }
            return Statement(this, c.stmt, true);
        }
    }
    const std::u16string key(sql);
    sqlite3_stmt* s = nullptr;
    const void* tail = nullptr;
    unsigned flags = cache ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc =
        sqlite3_prepare16_v3(db_, key.data(), static_cast<int>(key.size() * 2), flags, &s, &tail);
    if (rc != SQLITE_OK) raise(rc, sql);
    // One statement only: what follows it may be blanks, semicolons and comments.
    if (tail) {
        const char16_t* t = static_cast<const char16_t*>(tail);
        const char16_t* end = key.data() + key.size();
        while (t < end) {
            if (*t == u' ' || *t == u'\t' || *t == u'\r' || *t == u'\n' || *t == u';') {
                ++t;
            } else if (t + 1 < end && t[0] == u'-' && t[1] == u'-') {
                while (t < end && *t != u'\n')
                    ++t;
            } else if (t + 1 < end && t[0] == u'/' && t[1] == u'*') {
                const char16_t* e = t + 2;
                while (e + 1 < end && !(e[0] == u'*' && e[1] == u'/'))
                    ++e;
                t = e + 2 > end ? end : e + 2;
            } else {
                sqlite3_finalize(s);
                fail(DB_E_ERRORSINCOMMAND, msg::kAfterEnd);
            }
        }
    }
    if (!s) fail(DB_E_ERRORSINCOMMAND, u"The statement is empty.");
    if (cache && (cache_.find(key) == cache_.end())) {
        // Evict the least recently used statements that are not on loan.
        while (lru_.size() >= kCacheSize) {
            auto victim = lru_.end();
            for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
                if (!it->second.busy) {
                    victim = std::prev(it.base());
                    break;
                }
            }
            if (victim == lru_.end()) break;
            sqlite3_finalize(victim->second.stmt);
            cache_.erase(victim->first);
            lru_.erase(victim);
            cacheEpoch_ = nextCacheEpoch();
        }
        lru_.push_front({key, CachedStatement{s, true}});
        cache_[key] = lru_.begin();
        return Statement(this, s, true);
    }
    return Statement(this, s, false);
}

Statement Database::prepare(std::u16string_view sql, CacheSlot& slot) {
    if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
    if (slot.epoch == cacheEpoch_ && !slot.it->second.busy) {
        lru_.splice(lru_.begin(), lru_, slot.it);
        slot.it->second.busy = true;
        Statement s(this, slot.it->second.stmt, true);
        s.keepBindings_ = true;
        return s;
    }
    Statement s = prepare(sql, true);
    // A statement from the cache is now its first entry.
    if (s.cached() && !lru_.empty() && lru_.front().second.stmt == s.get()) {
        slot.epoch = cacheEpoch_;
        slot.it = lru_.begin();
        s.keepBindings_ = true;
    }
    return s;
}

std::uint64_t Database::nextCacheEpoch() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void Database::releaseStatement(sqlite3_stmt* s, bool cached, bool keepBindings) {
    sqlite3_reset(s);
    if (!cached) {
        sqlite3_finalize(s);
        return;
    }
    for (auto& [sql, c] : lru_) {
        if (c.stmt == s) {
            if (keepBindings) {
                c.bound = true;
            } else {
                sqlite3_clear_bindings(s);
                c.bound = false;
            }
            c.busy = false;
            return;
        }
    }
    // No longer cached: the connection closed while it was on loan (busy statements are never
    // evicted).
    sqlite3_finalize(s);
}

Statement Database::prepareJet(const SqlText& t) {
    Statement st = prepare(t.sql, true);
    for (std::size_t i = 0; i < t.slots.size(); ++i) {
        if (!t.slots[i].caller) st.bind(static_cast<int>(i + 1), t.literals[t.slots[i].index]);
    }
    return st;
}

Statement Database::prepareJet(const SqlText& t, CacheSlot& slot) {
    Statement st = prepare(t.sql, slot);
    for (std::size_t i = 0; i < t.slots.size(); ++i) {
        if (!t.slots[i].caller) st.bind(static_cast<int>(i + 1), t.literals[t.slots[i].index]);
    }
    return st;
}

long Database::execute(std::u16string_view jet, const std::vector<Value>& params) {
    return execute(*translatedJet(jet), params);
}

long Database::execute(const SqlText& t, const std::vector<Value>& params, CacheSlot* slot) {
    Guard g(lock_);
    if (t.alterColumn) {
        alterColumn(t);
        return -1;
    }
    Statement st = slot ? prepareJet(t, *slot) : prepareJet(t);
    st.bindCaller(t, params);
    long n = st.run();
    switch (t.kind) {
        case StatementKind::Insert:
        case StatementKind::Update:
        case StatementKind::Delete:
            return n;
        case StatementKind::Create:
        case StatementKind::Drop:
        case StatementKind::Alter:
        case StatementKind::Pragma:
            schemaChanged();
            return -1;
        default:
            return -1;
    }
}

void Database::exec(std::u16string_view sqliteText) {
    Guard g(lock_);
    Statement st = prepare(sqliteText, false);
    st.run();
    schemaChanged();
}

long Database::begin() {
    lock_.lock();
    try {
        if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
        if (level_ > 0 && sqlite3_get_autocommit(db_)) {
            // SQLite ended the transaction on its own (an I/O error, a full disk): start over.
            while (level_ > 0) {
                --level_;
                lock_.unlock();
            }
        }
        std::string sql = level_ == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT t" + std::to_string(level_);
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) raise(rc);
    } catch (...) {
        lock_.unlock();
        throw;
    }
    return ++level_;
}

void Database::commit() {
    Guard g(lock_);
    if (level_ == 0 || !lock_.ownedByCaller()) {
        fail(static_cast<HRESULT>(0x8004D00Eu), msg::kNoTransaction);  // XACT_E_NOTRANSACTION
    }
    if (!db_) failAdo(adErrObjectClosed, msg::kObjectClosed);
    if (sqlite3_get_autocommit(db_)) {
        // Rolled back by SQLite after an error: the work is gone, say so.
        --level_;
        lock_.unlock();
        fail(E_FAIL, u"The transaction was rolled back by the database after an error.");
    }
    std::string sql = level_ == 1 ? "COMMIT" : "RELEASE t" + std::to_string(level_ - 1);
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(rc);  // still pending: the caller rolls it back
    --level_;
    lock_.unlock();
}

void Database::rollback() {
    Guard g(lock_);
    if (level_ == 0 || !lock_.ownedByCaller()) {
        fail(static_cast<HRESULT>(0x8004D00Eu), msg::kNoTransaction);
    }
    int rc = SQLITE_OK;
    if (db_ && !sqlite3_get_autocommit(db_)) {
        if (level_ == 1) {
            rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            std::string n = "t";
            n += std::to_string(level_ - 1);
            rc = sqlite3_exec(db_, ("ROLLBACK TO " + n + "; RELEASE " + n).c_str(), nullptr,
                              nullptr, nullptr);
        }
    }
    --level_;
    lock_.unlock();
    if (rc != SQLITE_OK) raise(rc);
}

// ---- ALTER TABLE .. ALTER COLUMN
// -----------------------------------------------------------------

namespace {

// Replaces the declared type of a column in CREATE TABLE text and the length check that goes
// with a text size. The text is the form our catalogue writes: "Name" TYPE ... constraints.
std::u16string retypeColumn(const std::u16string& createSql, const std::u16string& column,
                            const std::u16string& newType, long oldSize, long newSize,
                            bool& found) {
    found = false;
    std::u16string out = createSql;
    std::u16string quoted = quoteName(column);
    // Find the column definition: after '(' or ',' (blanks between), the quoted name.
    std::size_t pos = 0;
    while ((pos = out.find(quoted, pos)) != std::u16string::npos) {
        std::size_t b = pos;
        while (b > 0 && (out[b - 1] == u' ' || out[b - 1] == u'\n' || out[b - 1] == u'\t'))
            --b;
        if (b > 0 && (out[b - 1] == u'(' || out[b - 1] == u',')) break;
        pos += quoted.size();
    }
    if (pos == std::u16string::npos) return out;
    std::size_t typeStart = pos + quoted.size();
    while (typeStart < out.size() && out[typeStart] == u' ')
        ++typeStart;
    std::size_t typeEnd = typeStart;
    while (typeEnd < out.size() && out[typeEnd] != u' ' && out[typeEnd] != u',' &&
           out[typeEnd] != u')' && out[typeEnd] != u'\n') {
        if (out[typeEnd] == u'(') {
            typeEnd = out.find(u')', typeEnd);
            if (typeEnd == std::u16string::npos) return out;
        }
        ++typeEnd;
    }
    out.replace(typeStart, typeEnd - typeStart, newType);
    found = true;
    // The length check of the column.
    std::u16string oldCheck =
        u"length(" + quoted + u") <= " + toUtf16(std::to_string(oldSize)) + u")";
    std::size_t c = out.find(oldCheck);
    if (c != std::u16string::npos) {
        if (newSize > 0) {
            out.replace(c, oldCheck.size(),
                        u"length(" + quoted + u") <= " + toUtf16(std::to_string(newSize)) + u")");
        }
    }
    return out;
}

}  // namespace

void Database::alterColumn(const SqlText& t) {
    Guard g(lock_);
    const TableInfo* ti = table(t.alterTable);
    if (!ti) fail(DB_E_NOTABLE, u"The table '" + t.alterTable + u"' does not exist.");
    int ci = ti->column(t.alterColumnName);
    if (ci < 0) {
        fail(DB_E_BADCOLUMNID,
             u"The field '" + t.alterColumnName + u"' does not exist in '" + t.alterTable + u"'.");
    }
    std::u16string tableName = ti->name;
    DataTypeEnum oldType = ti->columns[ci].type, newType;
    long oldSize = ti->columns[ci].definedSize, newSize;
    mapDeclaredType(t.alterType, newType, newSize);
    if (newType == adEmpty) fail(DB_E_ERRORSINCOMMAND, u"Syntax error in field definition.");
    std::u16string declared = t.alterType;
    if (isTextType(newType) && newType != adLongVarWChar) {
        declared = u"TEXT(" + toUtf16(std::to_string(newSize)) + u")";
    }

    Statement q = prepare(u"SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?");
    q.bind(1, Value::text(tableName));
    if (!q.step()) fail(DB_E_NOTABLE, u"The table '" + t.alterTable + u"' does not exist.");
    std::u16string createSql = q.column(0).asText();
    q = Statement();
    bool found = false;
    std::u16string newSql =
        retypeColumn(createSql, ti->columns[ci].name, declared, isTextType(oldType) ? oldSize : 0,
                     isTextType(newType) && newType != adLongVarWChar ? newSize : 0, found);
    if (!found) fail(DB_E_ERRORSINCOMMAND, u"The table's definition cannot be changed.");
    // The stored rows do not change (the affinity stays TEXT, a width is only a check), so the
    // table's definition is rewritten in place, as SQLite documents for such changes.
    auto affinity = [](DataTypeEnum t) {
        if (isTextType(t)) return 1;
        if (isIntegerType(t)) return 2;
        if (t == adDouble || t == adSingle || t == adDate || t == adCurrency) return 3;
        return 4;
    };
    if (affinity(oldType) != affinity(newType)) {
        fail(DB_E_NOTSUPPORTED,
             u"Changing the kind of data of a field is not supported; only its size can change.");
    }
    begin();
    try {
        int version = 0;
        {
            Statement v = prepare(u"PRAGMA schema_version", false);
            if (v.step()) version = static_cast<int>(v.column(0).asInt());
        }
        auto run = [&](const std::u16string& sql, const std::vector<Value>& ps = {}) {
            Statement s = prepare(sql, false);
            for (std::size_t i = 0; i < ps.size(); ++i)
                s.bind(static_cast<int>(i + 1), ps[i]);
            s.run();
        };
        run(u"PRAGMA writable_schema = ON");
        try {
            run(u"UPDATE sqlite_schema SET sql = ? WHERE type = 'table' AND name = ?",
                {Value::text(newSql), Value::text(tableName)});
            run(u"PRAGMA schema_version = " + toUtf16(std::to_string(version + 1)));
        } catch (...) {
            run(u"PRAGMA writable_schema = OFF");
            throw;
        }
        run(u"PRAGMA writable_schema = OFF");
        // Rows written before must still pass the new definition (a narrowing is refused).
        if (newSize > 0 && isTextType(newType)) {
            Statement chk =
                prepare(u"SELECT count(*) FROM " + quoteName(tableName) + u" WHERE length(" +
                            quoteName(ti->columns[ci].name) + u") > ?",
                        false);
            chk.bind(1, Value::integer(newSize));
            if (chk.step() && chk.column(0).asInt() > 0) {
                fail(DB_E_DATAOVERFLOW,
                     u"Stored values are longer than the new size of the field.");
            }
        }
        commit();
    } catch (...) {
        try {
            rollback();
        } catch (...) {
        }
        schemaChanged();
        throw;
    }
    schemaChanged();
}

// ---- Statement
// -----------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (s_) db_->releaseStatement(s_, cached_, keepBindings_);
        db_ = o.db_;
        s_ = o.s_;
        cached_ = o.cached_;
        keepBindings_ = o.keepBindings_;
        o.s_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (s_) db_->releaseStatement(s_, cached_, keepBindings_);
}

void Statement::bind(int i, const Value& v, bool copy) {
    int rc;
    if (v.isNull()) {
        rc = sqlite3_bind_null(s_, i);
    } else if (v.isInt()) {
        rc = sqlite3_bind_int64(s_, i, v.asInt());
    } else if (v.isReal()) {
        rc = sqlite3_bind_double(s_, i, v.asReal());
    } else if (v.isText()) {
        const std::u16string& t = v.asText();
        rc = sqlite3_bind_text16(s_, i, t.data(), static_cast<int>(t.size() * 2),
                                 copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
    } else {
        const Blob& b = v.asBlob();
        rc = sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()),
                               copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) db_->raise(rc);
}

void Statement::bindCaller(const SqlText& t, const std::vector<Value>& params) {
    if (static_cast<int>(params.size()) < t.callerParams) {
        fail(DB_E_ERRORSINCOMMAND, u"No value given for one or more required parameters.");
    }
    for (std::size_t i = 0; i < t.slots.size(); ++i) {
        if (t.slots[i].caller) bind(static_cast<int>(i + 1), params[t.slots[i].index]);
    }
}

namespace {

// The text in `out` as single bytes when every unit is ASCII (then UTF-8 and UTF-16 agree) and
// none is zero.
bool asciiNarrowed(const std::u16string& t, std::string& out) {
    char16_t all = 0;
    bool zero = false;
    for (char16_t c : t) {
        all |= c;
        zero |= c == 0;
    }
    if (all >= 0x80 || zero) return false;
    out.resize(t.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        out[i] = static_cast<char>(t[i]);
    return true;
}

}  // namespace

void Statement::bindUncopied(int i, const Value& v, std::string& scratch) {
    if (v.isText() && asciiNarrowed(v.asText(), scratch)) {
        // Passed as a terminated string (no length): SQLite then never makes a terminated copy.
        int rc = sqlite3_bind_text(s_, i, scratch.c_str(), -1, SQLITE_STATIC);
        if (rc != SQLITE_OK) db_->raise(rc);
        return;
    }
    bind(i, v, false);
}

bool Statement::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->raise(rc);  // the loan's end resets the statement
}

long Statement::run() {
    while (step()) {
    }
    return sqlite3_changes(db_->handle());
}

Value Statement::column(int i) const {
    switch (sqlite3_column_type(s_, i)) {
        case SQLITE_INTEGER:
            return Value::integer(sqlite3_column_int64(s_, i));
        case SQLITE_FLOAT:
            return Value::real(sqlite3_column_double(s_, i));
        case SQLITE_TEXT: {
            const char16_t* p = static_cast<const char16_t*>(sqlite3_column_text16(s_, i));
            int bytes = sqlite3_column_bytes16(s_, i);
            return Value::text(std::u16string(p ? p : u"", static_cast<std::size_t>(bytes / 2)));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
            int bytes = sqlite3_column_bytes(s_, i);
            return Value::blob(p ? Blob(p, static_cast<std::size_t>(bytes)) : Blob());
        }
        default:
            return Value::null();
    }
}

void Statement::columnInto(int i, Value& out) const {
    if (sqlite3_column_type(s_, i) != SQLITE_TEXT) {
        out = column(i);
        return;
    }
    const char16_t* p = static_cast<const char16_t*>(sqlite3_column_text16(s_, i));
    const int bytes = sqlite3_column_bytes16(s_, i);
    out.setText(p ? p : u"", p ? static_cast<std::size_t>(bytes / 2) : 0);
}

}  // namespace talmo::ado::engine
