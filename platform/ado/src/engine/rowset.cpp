/*
 * Holds recordset rows in memory and moves a position over them. A RecordStore owns the rows, the
 * fields and the link to a table; one or more Cursors share it, each with its own view of row
 * pointers, filter, sort, position and edit buffer. Two counters tell a cursor that its view is
 * stale: generation when rows were added or undone, epoch when rows were replaced and old pointers
 * are gone. A move first commits an open edit, then loads or syncs the rows. Edits gather in a
 * buffer and go to the table at once or, under batch locking, wait as pending rows for
 * updateBatch.
 */
#include "engine/rowset.h"

#include <algorithm>

#include "win/utf.h"

namespace talmo::ado::engine {

// ---- RecordStore
// ---------------------------------------------------------------------------------

int RecordStore::fieldIndex(std::u16string_view name) const {
    // Case is ignored and the first match wins, so with two fields of one name, as a join can
    // give, the second is reached by index alone.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (equalNoCase(fields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

// A store with a database shares the connection's lock, so row changes and SQL exclude each other;
// a disconnected one uses its own mutex. Cursor methods call one another while holding the lock,
// so the same thread must be able to take it again.
void RecordStore::lock() {
    if (db) {
        db->lock().lock();
    } else {
        mu.lock();
    }
}

// Chooses by the same test as lock(), so db must not change while the lock is held.
void RecordStore::unlock() {
    if (db) {
        db->lock().unlock();
    } else {
        mu.unlock();
    }
}

// The rows are held by pointer, so the returned address and those in the cursors' views stay good
// when the vector grows. That is why generation goes up here and epoch does not.
Row* RecordStore::append(std::unique_ptr<Row> r) {
    r->serial = nextSerial++;
    rows.push_back(std::move(r));
    ++generation;
    return rows.back().get();
}

// One INSERT text is built per set of written fields and kept for later rows with the same set.
// The shapes are held by pointer, so a returned reference outlives later additions. The mask has
// one entry per field.
InsertShape& RecordStore::insertShape(const std::vector<bool>& mask) {
    for (auto& shape : inserts) {
        if (shape->mask == mask) return *shape;
    }
    auto shape = std::make_unique<InsertShape>();
    shape->mask = mask;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // A field without a base column is left out even if the mask names it, so bound may be
        // shorter than the number of set bits.
        if (mask[i] && !fieldColumn[i].empty()) shape->bound.push_back(i);
    }
    shape->sql = u"INSERT INTO " + quoteName(table);
    // SQLite takes no empty column list, so a row with no written field needs this form.
    if (shape->bound.empty()) {
        shape->sql += u" DEFAULT VALUES";
    } else {
        // With columns ID, Name and Year and the mask false, true, true, bound is {1, 2} and the
        // text ends in (Name, Year) VALUES (?, ?), the names quoted. The order of bound is the
        // order in which writeInsert binds.
        std::u16string cols, marks;
        for (std::size_t k = 0; k < shape->bound.size(); ++k) {
            cols += (k ? u", " : u"") + quoteName(fieldColumn[shape->bound[k]]);
            marks += k ? u", ?" : u"?";
        }
        shape->sql += u" (" + cols + u") VALUES (" + marks + u")";
    }
    inserts.push_back(std::move(shape));
    return *inserts.back();
}

namespace {

long fieldAttributes(const FieldMeta& f, bool updatable, bool nullable) {
    long a = 0;
    if (isFixedType(f.type)) a |= adFldFixed;
    if (updatable) a |= adFldUpdatable;
    if (nullable) a |= adFldIsNullable | adFldMayBeNull;
    if (f.type == adLongVarWChar || f.type == adLongVarBinary || f.type == adLongVarChar)
        a |= adFldLong;
    if (f.key) a |= adFldKeyColumn;
    return a;
}

// SQLite gives a null pointer for the table and origin name of an expression column. It becomes an
// empty string here, which query() reads as "no base table".
std::u16string fromUtf16(const void* p) {
    return p ? std::u16string(static_cast<const char16_t*>(p)) : std::u16string();
}

}  // namespace

// Runs a SELECT and builds the store from it: fields from SQLite's column metadata and the schema,
// then the rows, then types for the columns still without one, and last whether the rows can be
// written back.
std::shared_ptr<RecordStore> RecordStore::query(std::shared_ptr<Database> db,
                                                std::u16string_view jet,
                                                const std::vector<Value>& params, LockTypeEnum lock,
                                                CursorTypeEnum cursor, bool reader) {
    auto st = std::make_shared<RecordStore>();
    st->db = db;
    // A reader, or a caller that names no lock, gets a read-only store.
    st->lockType = reader || lock == adLockUnspecified ? adLockReadOnly : lock;
    st->cursorType = reader ? adOpenForwardOnly : cursor;
    st->reader = reader;
    // The text and parameters are kept because requery() runs the same statement again.
    st->querySource = std::u16string(jet);
    st->queryParams = params;
    Guard g(db->lock());
    const std::shared_ptr<const SqlText> translated = translatedJet(jet);
    const SqlText& t = *translated;
    if (t.kind != StatementKind::Select) fail(DB_E_ERRORSINCOMMAND, msg::kNotReadOnly);
    Statement s = db->prepareJet(t);
    s.bindCaller(t, params);
    // The second test asks SQLite itself: a statement that would write, or that returns no
    // columns, is refused before it is stepped.
    if (!sqlite3_stmt_readonly(s.get()) || s.columnCount() == 0) {
        fail(DB_E_ERRORSINCOMMAND, msg::kNotReadOnly);
    }
    const int n = s.columnCount();
    // Columns count as nullable until the schema says otherwise, so expressions stay nullable.
    std::vector<bool> nullable(static_cast<std::size_t>(n), true);
    std::u16string baseTable;
    bool oneTable = true;
    // The schema is asked for once per statement, not once per column: each asking is a read
    // of its own on the file, and a song row has dozens of columns.
    bool schemaAsked = false;
    for (int i = 0; i < n; ++i) {
        FieldMeta f;
        f.name = fromUtf16(sqlite3_column_name16(s.get(), i));
        f.baseTable = fromUtf16(sqlite3_column_table_name16(s.get(), i));
        f.baseColumn = fromUtf16(sqlite3_column_origin_name16(s.get(), i));
        std::u16string decl = fromUtf16(sqlite3_column_decltype16(s.get(), i));
        // adEmpty marks a type not known yet; the loop after the reading replaces it by looking at
        // the values.
        f.type = adEmpty;
        if (!f.baseTable.empty()) {
            const TableInfo* ti =
                schemaAsked ? db->tableAsChecked(f.baseTable) : db->table(f.baseTable);
            schemaAsked = true;
            int c = ti ? ti->column(f.baseColumn) : -1;
            if (c >= 0) {
                const ColumnInfo& ci = ti->columns[static_cast<std::size_t>(c)];
                f.baseTable = ti->name;
                f.type = ci.type;
                f.definedSize = ci.definedSize;
                f.autoIncrement = ci.autoIncrement;
                f.key = ci.pk != 0;
                nullable[static_cast<std::size_t>(i)] = !ci.notNull;
                // This field shows the table's rowid, by which writeUpdate and writeDelete find
                // the row. Without it in the SELECT the result cannot be changed.
                if (c == ti->rowidAlias) st->rowidField = i;
            }
            // The first table seen is the base table, and a column from a different one ends the
            // chance of writing. Expression columns have no table and do not count.
            if (baseTable.empty()) {
                baseTable = f.baseTable;
            } else if (!equalNoCase(baseTable, f.baseTable)) {
                oneTable = false;
            }
        } else if (!decl.empty()) {
            mapDeclaredType(decl, f.type, f.definedSize);
        }
        st->fields.push_back(std::move(f));
    }
    auto readRow = [&] {
        auto r = std::make_unique<Row>();
        r->values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            r->values.push_back(s.column(i));
        // A row without a whole number in the rowid field gets no rowid, and the write methods
        // refuse it.
        if (st->rowidField >= 0 && r->values[static_cast<std::size_t>(st->rowidField)].isInt()) {
            r->rowid = r->values[static_cast<std::size_t>(st->rowidField)].asInt();
            r->hasRowid = true;
        }
        r->serial = st->nextSerial++;
        st->rows.push_back(std::move(r));
    };
    // A normal cursor reads all rows here. A reader takes the first row and keeps the statement
    // open in reading, from where readNext() goes on; with an empty result no statement is kept.
    if (!reader) {
        while (s.step())
            readRow();
    } else if (s.step()) {
        readRow();
        st->reading = std::make_unique<Statement>(std::move(s));
    }
    // Types of expressions come from their values: whole numbers are long integers, as Jet's
    // COUNT and MAX of a long column are.
    for (std::size_t i = 0; i < st->fields.size(); ++i) {
        FieldMeta& f = st->fields[i];
        if (f.type != adEmpty) continue;
        bool anyInt = false, anyReal = false, anyText = false, anyBlob = false, bigInt = false;
        std::size_t longest = 0;
        for (auto& r : st->rows) {
            const Value& v = r->values[i];
            if (v.isInt()) {
                anyInt = true;
                // adInteger has 32 bits, so a column with 3000000000 in it becomes adDouble
                // instead.
                if (v.asInt() < INT32_MIN || v.asInt() > INT32_MAX) bigInt = true;
            } else if (v.isReal()) {
                anyReal = true;
            } else if (v.isText()) {
                anyText = true;
                longest = std::max(longest, v.asText().size());
            } else if (v.isBlob()) {
                anyBlob = true;
            }
        }
        if (anyText) {
            // The longest text seen decides: 300 characters make the field long text, 40 leave it
            // a text field of size 255.
            f.type = longest > 255 ? adLongVarWChar : adVarWChar;
            f.definedSize = longest > 255 ? 536870910 : 255;
        } else if (anyBlob) {
            f.type = adLongVarBinary;
            f.definedSize = 1073741823;
        } else if (anyReal || bigInt) {
            f.type = adDouble;
            f.definedSize = 8;
        } else if (anyInt) {
            f.type = adInteger;
            f.definedSize = 4;
        } else {
            // No rows, or nothing but nulls, leaves no evidence, and the column is taken as an
            // integer.
            f.type = adInteger;
            f.definedSize = 4;
        }
    }
    // Writing back needs a lock that allows it, one table behind the columns, and the rowid field
    // to find rows by. SELECT Name FROM T fails the last test. When it is false, table and
    // fieldColumn stay empty, which addNew() and checkWritable() take as not writable.
    bool canWrite = st->lockType != adLockReadOnly && t.singleTable && oneTable &&
                    !baseTable.empty() && st->rowidField >= 0;
    st->fieldColumn.assign(st->fields.size(), std::u16string());
    if (canWrite) {
        st->table = baseTable;
        if (const TableInfo* bt =
                schemaAsked ? db->tableAsChecked(baseTable) : db->table(baseTable))
            st->anyDefault = bt->anyDefault;
        for (std::size_t i = 0; i < st->fields.size(); ++i) {
            // An expression field keeps an empty column name, so it stays read-only beside
            // writable neighbours.
            if (!st->fields[i].baseColumn.empty()) st->fieldColumn[i] = st->fields[i].baseColumn;
        }
    }
    for (std::size_t i = 0; i < st->fields.size(); ++i) {
        FieldMeta& f = st->fields[i];
        f.attributes = fieldAttributes(f, canWrite && !st->fieldColumn[i].empty(), nullable[i]);
    }
    return st;
}

RecordStore::~RecordStore() {
    // The statement goes back to its connection under the connection's lock.
    if (reading && db) {
        Guard g(db->lock());
        reading.reset();
    }
}

// Overwrites the reader's single row in place, so references to the previous row's values now show
// the new one. At the end of the data, or once the connection is closed, rows becomes empty and
// the cursor sees the end.
void RecordStore::readNext() {
    if (!reading) return;
    try {
        // A closed connection ends the reading.
        if (db && db->isOpen() && reading->step()) {
            Row& r = *rows.front();
            for (std::size_t i = 0; i < r.values.size(); ++i)
                reading->columnInto(static_cast<int>(i), r.values[i]);
            r.hasRowid = rowidField >= 0 && r.values[static_cast<std::size_t>(rowidField)].isInt();
            // The new row gets its own rowid and serial, although the Row object is the same.
            r.rowid = r.hasRowid ? r.values[static_cast<std::size_t>(rowidField)].asInt() : 0;
            r.serial = nextSerial++;
        } else {
            reading.reset();
            rows.clear();
        }
    } catch (...) {
        // A failed read may have filled half of the row, so the reader is put at its end. Epoch is
        // raised here because the throw skips the line at the bottom.
        reading.reset();
        rows.clear();
        ++epoch;
        throw;
    }
    ++epoch;
}

std::shared_ptr<RecordStore> RecordStore::openTable(std::shared_ptr<Database> db,
                                                    std::u16string_view table, LockTypeEnum lock,
                                                    CursorTypeEnum cursor) {
    // Takes the schema alone and reads no rows; loaded stays false until a cursor needs them. A
    // program that just adds rows to a big table thus never fetches it.
    auto st = std::make_shared<RecordStore>();
    st->db = db;
    st->lockType = lock == adLockUnspecified ? adLockReadOnly : lock;
    st->cursorType = cursor;
    Guard g(db->lock());
    const TableInfo* ti = db->table(table);
    if (!ti) {
        fail(DB_E_NOTABLE, u"The table '" + std::u16string(table) + u"' does not exist.");
    }
    st->tableSource = true;
    st->loaded = false;
    st->table = ti->name;
    st->anyDefault = ti->anyDefault;
    // There is one field per column in the same order, so the column's index serves as the field's
    // index.
    st->rowidField = ti->rowidAlias;
    for (const ColumnInfo& ci : ti->columns) {
        FieldMeta f;
        f.name = ci.name;
        f.type = ci.type;
        f.definedSize = ci.definedSize;
        f.baseTable = ti->name;
        f.baseColumn = ci.name;
        f.autoIncrement = ci.autoIncrement;
        f.key = ci.pk != 0;
        f.attributes = fieldAttributes(f, st->lockType != adLockReadOnly, !ci.notNull);
        st->fields.push_back(std::move(f));
        st->fieldColumn.push_back(ci.name);
    }
    return st;
}

// There is no database behind this store, and the empty column names say that no field has a
// column to be written to.
std::shared_ptr<RecordStore> RecordStore::disconnected(std::vector<FieldMeta> fields) {
    auto st = std::make_shared<RecordStore>();
    st->fields = std::move(fields);
    st->fieldColumn.assign(st->fields.size(), std::u16string());
    st->lockType = adLockBatchOptimistic;
    st->cursorType = adOpenStatic;
    return st;
}

std::u16string RecordStore::tableSelect(const Filter& f, std::vector<Value>& params) const {
    // The rowid comes first, so field i is result column i + 1. Asking for it by name lets rows of
    // a table without a rowid alias column be updated too.
    std::u16string sql = u"SELECT rowid";
    for (const std::u16string& c : fieldColumn)
        sql += u", " + quoteName(c);
    sql += u" FROM " + quoteName(table);
    if (!f.empty()) {
        sql += u" WHERE " + f.toSql(
                                [&](std::u16string_view name) {
                                    // Names in the filter are turned into the table's own column
                                    // names; an unknown one throws before any SQL is run.
                                    int i = fieldIndex(name);
                                    if (i < 0) failAdo(adErrItemNotFound, msg::kItemNotFound);
                                    return fieldColumn[static_cast<std::size_t>(i)];
                                },
                                params);
    }
    return sql;
}

// Needs a store with a database. Reads the table, or the part the filter lets through, and
// replaces all rows.
void RecordStore::load(const Filter& f) {
    Guard g(db->lock());
    std::vector<Value> params;
    std::u16string sql = tableSelect(f, params);
    Statement s = db->prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
        s.bind(static_cast<int>(i + 1), params[i]);
    // Rows are gathered aside and moved in after the last step, so a read that fails leaves the
    // old rows and counters in place.
    std::vector<std::unique_ptr<Row>> fresh;
    const std::size_t n = fields.size();
    while (s.step()) {
        auto r = std::make_unique<Row>();
        r->rowid = sqlite3_column_int64(s.get(), 0);
        r->hasRowid = true;
        r->values.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            r->values.push_back(s.column(static_cast<int>(i + 1)));
        // Serials go on counting and are not used again, so a bookmark taken before the reload
        // matches no row instead of a wrong one.
        r->serial = nextSerial++;
        fresh.push_back(std::move(r));
    }
    rows = std::move(fresh);
    loadFilter = f;
    loaded = true;
    // The Row objects the views point to are gone now; the raised epoch makes each cursor drop its
    // pointers in sync().
    ++epoch;
    ++generation;
}

// A table is read again with the filter it was loaded with. A query is run into a second store,
// from which the rows are taken over.
void RecordStore::requery() {
    if (tableSource) {
        load(loadFilter);
        return;
    }
    auto again = query(db, querySource, queryParams, lockType, cursorType);
    Guard g(db->lock());
    rows = std::move(again->rows);
    // The second store numbered its rows from its own start, and those serials could equal
    // bookmarks of the old rows.
    for (auto& r : rows)
        r->serial = nextSerial++;
    ++epoch;
    ++generation;
}

// ---- Cursor
// --------------------------------------------------------------------------------------

Cursor::Cursor(std::shared_ptr<RecordStore> store) : store_(std::move(store)) {
    // The count tells setFilter() and requery() whether replacing the rows would disturb another
    // cursor.
    StoreGuard g(*store_);
    ++store_->cursors;
}

// The guard ends with this body, before the member store_ is released, so the lock is not used
// after its store is gone.
Cursor::~Cursor() {
    StoreGuard g(*store_);
    --store_->cursors;
}

void Cursor::refuseOnReader() const {
    // A reader holds one row at a time, so going back or working on the whole set is impossible
    // for it.
    if (store_->reader) failAdo(adErrFeatureNotAvailable, msg::kForwardOnly);
}

// Deleted rows stay in the view until the next rebuild, so the indexes of the other rows do not
// shift under the cursor. Code that steps through the view must skip them with this test.
bool Cursor::live(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(view_.size()) &&
           view_[static_cast<std::size_t>(i)]->state != Row::Deleted;
}

// Builds the view from the store's rows. The row keep gets in even if it is deleted or no longer
// matches the filter, so that the cursor does not lose its place.
void Cursor::rebuild(Row* keep) {
    view_.clear();
    view_.reserve(store_->rows.size());
    // If the rows were fetched with this same filter in the WHERE clause, it is not applied again.
    // A row edited since then stays in view even if it no longer matches.
    bool serverFiltered =
        !store_->loadFilter.empty() && store_->loadFilter.text() == filter_.text();
    auto lookup = [&](Row* r) {
        return [this, r](std::u16string_view name, DataTypeEnum& type) -> const Value* {
            int i = store_->fieldIndex(name);
            if (i < 0) return nullptr;
            type = store_->fields[static_cast<std::size_t>(i)].type;
            return &r->values[static_cast<std::size_t>(i)];
        };
    };
    for (auto& up : store_->rows) {
        Row* r = up.get();
        if (r->state == Row::Deleted && r != keep) continue;
        // This test holds for keep as well: a row that is not pending leaves the pending group
        // even when the cursor is on it.
        if (group_ == adFilterPendingRecords && !r->pending) continue;
        if (!filter_.empty() && !serverFiltered && r != keep && !filter_.matches(lookup(r)))
            continue;
        view_.push_back(r);
    }
    if (!sort_.empty()) {
        // Rows equal in all keys keep the order of the store, because the sort is stable.
        std::stable_sort(view_.begin(), view_.end(), [&](Row* a, Row* b) {
            // The first key that differs decides. With Year DESC, 2001 against 1999 compares above
            // zero and so 2001 goes first; with equal years the next key is asked.
            for (auto [f, desc] : sort_) {
                int c = compareValues(a->values[static_cast<std::size_t>(f)],
                                      b->values[static_cast<std::size_t>(f)]);
                if (c != 0) return desc ? c > 0 : c < 0;
            }
            return false;
        });
    }
    pos_ = 0;
    if (keep) {
        auto it = std::find(view_.begin(), view_.end(), keep);
        // If the kept row was left out, the position goes past the end.
        pos_ = it == view_.end() ? static_cast<std::ptrdiff_t>(view_.size()) : it - view_.begin();
    } else {
        while (pos_ < static_cast<std::ptrdiff_t>(view_.size()) && !live(pos_))
            ++pos_;
    }
    // These stamps mark the view as current; sync() compares them with the store's.
    viewGen_ = store_->generation;
    viewEpoch_ = store_->epoch;
}

// Brings the view up to date after another cursor changed the store. Does nothing for a store that
// is not loaded, so it never causes a read by itself.
void Cursor::sync() {
    if (!store_->loaded) return;
    // Epoch must be tested first: after a replacement the pointers in the view are dead, so the
    // old row cannot be looked up and the cursor starts at the first row.
    if (viewEpoch_ != store_->epoch) {
        rebuild(nullptr);
        return;
    }
    if (viewGen_ != store_->generation) {
        Row* keep = (pos_ >= 0 && pos_ < static_cast<std::ptrdiff_t>(view_.size()))
                        ? view_[static_cast<std::size_t>(pos_)]
                        : nullptr;
        // Taken before the rebuild changes the view's size. A cursor past the end stays there even
        // when rows were added.
        bool atEnd = pos_ >= static_cast<std::ptrdiff_t>(view_.size());
        rebuild(keep);
        if (!keep && atEnd) pos_ = static_cast<std::ptrdiff_t>(view_.size());
    }
}

// Gateway to the view: loads a table store on first use, otherwise syncs. After a load the cursor
// is on the first row, unless it stood on a detached row.
void Cursor::ensureLoaded() {
    if (store_->loaded) {
        sync();
        return;
    }
    // A detached row was inserted into the table but is not among the store's rows. Its rowid
    // finds it again after the load.
    std::int64_t detachedRowid = onDetached_ && detached_ ? detached_->rowid : 0;
    bool wasDetached = onDetached_;
    store_->load(store_->loadFilter);
    rebuild(nullptr);
    if (wasDetached) {
        // Past the end is the answer if the load filter does not let the added row through.
        pos_ = static_cast<std::ptrdiff_t>(view_.size());
        for (std::size_t i = 0; i < view_.size(); ++i) {
            if (view_[i]->hasRowid && view_[i]->rowid == detachedRowid) {
                pos_ = static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
    }
    onDetached_ = false;
    detached_.reset();
}

Row* Cursor::current() {
    // Reading back a row just added must not fetch the whole table, so this comes before
    // ensureLoaded().
    if (onDetached_) return detached_.get();
    ensureLoaded();
    if (pos_ < 0 || pos_ >= static_cast<std::ptrdiff_t>(view_.size())) return nullptr;
    Row* r = view_[static_cast<std::size_t>(pos_)];
    // Deleting leaves the position on the deleted row; there is no current record until the cursor
    // moves.
    return r->state == Row::Deleted ? nullptr : r;
}

Row& Cursor::requireCurrent() {
    Row* r = current();
    if (!r) failAdo(adErrNoCurrentRecord, msg::kNoCurrentRecord);
    return *r;
}

bool Cursor::hasCurrent() {
    StoreGuard g(*store_);
    if (editMode_ == adEditAdd) return true;
    return current() != nullptr;
}

bool Cursor::bof() {
    StoreGuard g(*store_);
    // A row being added, or a detached one, is a current row, so neither end is reported and
    // nothing is loaded.
    if (editMode_ == adEditAdd || onDetached_) return false;
    ensureLoaded();
    if (pos_ < 0) return true;
    // With no live row left, bof() and eof() are both true, as ADO has it for an empty recordset.
    for (std::size_t i = 0; i < view_.size(); ++i) {
        if (view_[i]->state != Row::Deleted) return false;
    }
    return true;
}

bool Cursor::eof() {
    StoreGuard g(*store_);
    if (editMode_ == adEditAdd || onDetached_) return false;
    ensureLoaded();
    if (pos_ >= static_cast<std::ptrdiff_t>(view_.size())) return true;
    // The usual answer without a scan. The loop below runs when the cursor is before the first row
    // or on a deleted one.
    if (pos_ >= 0 && live(pos_)) return false;
    for (std::size_t i = 0; i < view_.size(); ++i) {
        if (view_[i]->state != Row::Deleted) return false;
    }
    return true;
}

void Cursor::moveFirst() {
    StoreGuard g(*store_);
    if (store_->readerMoved) refuseOnReader();  // a reader that has not moved is at its first row
    // Moving saves an open edit, as in ADO. If the write fails it throws here, before the position
    // changes.
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    pos_ = 0;
    while (pos_ < static_cast<std::ptrdiff_t>(view_.size()) && !live(pos_))
        ++pos_;
    moved_ = true;
}

void Cursor::moveLast() {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    pos_ = static_cast<std::ptrdiff_t>(view_.size()) - 1;
    while (pos_ >= 0 && !live(pos_))
        --pos_;
    // With no live row the position ends past the view, not before it.
    if (pos_ < 0) pos_ = static_cast<std::ptrdiff_t>(view_.size());
    moved_ = true;
}

void Cursor::moveNext() {
    StoreGuard g(*store_);
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    // Stepping off the last row is allowed and gives eof(); a further step from there is an error.
    if (pos_ >= static_cast<std::ptrdiff_t>(view_.size())) {
        failAdo(adErrNoCurrentRecord, msg::kNoCurrentRecord);
    }
    if (store_->reader) {
        // Set before the read, so that even a failed read keeps moveFirst() from claiming the
        // first row.
        store_->readerMoved = true;
        store_->readNext();
        // The reader's position stays 0. readNext() raised the epoch, so the view is rebuilt with
        // one row, or with none, and position 0 in an empty view is the end.
        sync();
        moved_ = true;
        return;
    }
    std::ptrdiff_t i = pos_ + 1;
    while (i < static_cast<std::ptrdiff_t>(view_.size()) && !live(i))
        ++i;
    pos_ = i;
    moved_ = true;
}

void Cursor::movePrevious() {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    if (pos_ < 0) failAdo(adErrNoCurrentRecord, msg::kNoCurrentRecord);
    // From past the end this reaches the last row: with 3 rows and position 3, the search starts
    // at 2. If no live row precedes, the position becomes -1, which is bof().
    std::ptrdiff_t i =
        std::min<std::ptrdiff_t>(pos_, static_cast<std::ptrdiff_t>(view_.size())) - 1;
    while (i >= 0 && !live(i))
        --i;
    pos_ = i;
    moved_ = true;
}

void Cursor::move(long n) {
    StoreGuard g(*store_);
    if (store_->reader) {
        // A reader goes forward by real reads and stops quietly at the end, where moveNext() alone
        // would throw.
        if (n < 0) refuseOnReader();
        for (long k = 0; k < n && !eof(); ++k)
            moveNext();
        return;
    }
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    std::ptrdiff_t i = pos_;
    long step = n > 0 ? 1 : -1;
    // Counts live rows. With index 2 deleted, move(2) from 1 goes to 3 and then 4. For n = 0 the
    // loop does not run.
    for (long k = 0; k != n; k += step) {
        i += step;
        while (i >= 0 && i < static_cast<std::ptrdiff_t>(view_.size()) && !live(i))
            i += step;
        // Leaving the view at either side ends the move without an error; the position is then -1
        // or the view's size.
        if (i < 0 || i >= static_cast<std::ptrdiff_t>(view_.size())) break;
    }
    if (i < 0) i = -1;
    if (i > static_cast<std::ptrdiff_t>(view_.size()))
        i = static_cast<std::ptrdiff_t>(view_.size());
    pos_ = i;
    moved_ = true;
}

long Cursor::recordCount() {
    StoreGuard g(*store_);
    if (store_->reader) return -1;  // unknown until read, as a forward-only cursor answers
    // Counting needs the rows, so this reads a table store that was not loaded yet. A row still
    // being added is not counted.
    ensureLoaded();
    long n = 0;
    for (Row* r : view_) {
        if (r->state != Row::Deleted) ++n;
    }
    return n;
}

long Cursor::absolutePosition() {
    StoreGuard g(*store_);
    if (store_->reader) return adPosUnknown;
    ensureLoaded();
    if (pos_ < 0) return adPosBOF;
    if (pos_ >= static_cast<std::ptrdiff_t>(view_.size())) return adPosEOF;
    // Positions count from 1 and skip deleted rows: in a view of live, deleted, live, index 2 is
    // position 2.
    long n = 0;
    for (std::ptrdiff_t i = 0; i <= pos_; ++i) {
        if (live(i)) ++n;
    }
    return n;
}

void Cursor::setAbsolutePosition(long p) {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    long n = 0;
    for (std::size_t i = 0; i < view_.size(); ++i) {
        // The reverse of absolutePosition(): n grows on live rows alone. Zero, a negative number
        // or one above the count matches nothing, and the error leaves the position as it was.
        if (live(static_cast<std::ptrdiff_t>(i)) && ++n == p) {
            pos_ = static_cast<std::ptrdiff_t>(i);
            moved_ = true;
            return;
        }
    }
    failAdo(adErrInvalidArgument, msg::kInvalidArgument);
}

// The bookmark is the row's serial, which stays with the row through sorting and filtering but not
// through a reload.
double Cursor::bookmark() {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ == adEditAdd) failAdo(adErrNoCurrentRecord, msg::kNoCurrentRecord);
    Row& r = requireCurrent();
    if (onDetached_) {
        // A detached row is not in the view, where setBookmark() searches. Loading puts the cursor
        // on the same row in the view, and that row's serial is returned.
        ensureLoaded();
        return static_cast<double>(requireCurrent().serial);
    }
    return static_cast<double>(r.serial);
}

void Cursor::setBookmark(double b) {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    ensureLoaded();
    for (std::size_t i = 0; i < view_.size(); ++i) {
        if (static_cast<double>(view_[i]->serial) == b) {
            pos_ = static_cast<std::ptrdiff_t>(i);
            moved_ = true;
            return;
        }
    }
    failAdo(adErrInvalidArgument, msg::kInvalidArgument);
}

// During an edit the buffered values are returned, not the row's. The reference points into the
// buffer or the row, so copy the value before the next move, edit or reload.
const Value& Cursor::get(std::size_t f) {
    StoreGuard g(*store_);
    if (f >= store_->fields.size()) failAdo(adErrItemNotFound, msg::kItemNotFound);
    if (editMode_ == adEditAdd) return newRow_->values[f];
    if (editMode_ == adEditInProgress) return editBuf_[f];
    return requireCurrent().values[f];
}

const std::vector<Value>& Cursor::currentValues() {
    StoreGuard g(*store_);
    if (editMode_ == adEditAdd) return newRow_->values;
    if (editMode_ == adEditInProgress) return editBuf_;
    return requireCurrent().values;
}

const Value& Cursor::original(std::size_t f) {
    StoreGuard g(*store_);
    if (f >= store_->fields.size()) failAdo(adErrItemNotFound, msg::kItemNotFound);
    if (editMode_ == adEditAdd) return newRow_->values[f];
    Row& r = requireCurrent();
    // A pending change keeps the values from before its first edit in original. In the other cases
    // the row itself still has the stored values, since an open edit lives in editBuf_.
    if (r.pending && r.state == Row::Modified && f < r.original.size()) return r.original[f];
    return r.values[f];
}

long Cursor::status() {
    StoreGuard g(*store_);
    if (editMode_ == adEditAdd) return adRecNew;
    Row* r = current();
    if (!r) return adRecOK;
    switch (r->state) {
        case Row::Added:
            return adRecNew;
        case Row::Modified:
            return adRecModified;
        case Row::Deleted:
            return adRecDeleted;
        default:
            return r->pending ? adRecOK : adRecUnmodified;
    }
}

void Cursor::checkWritable(std::size_t f) {
    // The order matters: without a database there is no lock type or column to ask about.
    if (!store_->db) return;  // a disconnected recordset changes in memory
    if (!store_->updatable()) fail(adoError(adErrFeatureNotAvailable), msg::kNotUpdatable);
    if (store_->table.empty() || f >= store_->fieldColumn.size() ||
        store_->fieldColumn[f].empty()) {
        fail(adoError(adErrFeatureNotAvailable), msg::kNoBaseTable);
    }
}

namespace {

// Whether a value is already in the form a field of the type stores.
bool storedForm(const Value& v, DataTypeEnum type) {
    // Null fits a field of any type here and is not converted.
    if (v.isNull()) return true;
    switch (type) {
        case adInteger:
            // A whole number outside 32 bits goes on to coerce() even though it is an integer.
            return v.isInt() && v.asInt() >= INT32_MIN && v.asInt() <= INT32_MAX;
        case adBigInt:
            return v.isInt();
        case adDouble:
        case adDate:
            return v.isReal();
        case adVarWChar:
        case adWChar:
        case adLongVarWChar:
            return v.isText();
        default:
            return false;
    }
}

// Puts a value in the form its field stores. Throws for a value that does not convert or is
// longer than the field.
void normalize(Value& v, const FieldMeta& meta) {
    if (!storedForm(v, meta.type)) v = coerce(v, meta.type);
    // Size is counted in UTF-16 units, and a defined size of 0 means no limit. 256 units in a
    // field of 255 throw; long text is not measured.
    if (v.isText() &&
        (meta.type == adVarWChar || meta.type == adWChar || meta.type == adVarChar ||
         meta.type == adChar) &&
        meta.definedSize > 0 && static_cast<long>(v.asText().size()) > meta.definedSize) {
        fail(DB_E_DATAOVERFLOW,
             u"The field '" + meta.name +
                 u"' is too small to accept the amount of data you attempted to add.");
    }
}

}  // namespace

void Cursor::set(std::size_t f, Value v) {
    StoreGuard g(*store_);
    if (f >= store_->fields.size()) failAdo(adErrItemNotFound, msg::kItemNotFound);
    checkWritable(f);
    // The value is converted before an edit is opened, so one that does not fit leaves the cursor
    // and its row untouched.
    Value cv = std::move(v);
    normalize(cv, store_->fields[f]);
    // The first change copies the row into a buffer. The row itself stays as it is until
    // commitEdit(), which makes cancelling a matter of dropping the buffer.
    if (editMode_ == adEditNone) {
        Row& r = requireCurrent();
        editBuf_ = r.values;
        dirty_.assign(store_->fields.size(), false);
        editMode_ = adEditInProgress;
    }
    if (editMode_ == adEditAdd) {
        newRow_->values[f] = std::move(cv);
    } else {
        // A field given the value it already holds is not written again: an update of a row
        // whose values are unchanged writes nothing, and one that changes a few columns leaves
        // the indexes of the others alone.
        if (!dirty_[f] && editBuf_[f] == cv) return;
        // A field already marked is stored even when it returns to its first value; otherwise the
        // buffer would keep the value in between.
        editBuf_[f] = std::move(cv);
    }
    dirty_[f] = true;
}

void Cursor::addNew() {
    StoreGuard g(*store_);
    if (store_->db && !store_->updatable()) {
        fail(adoError(adErrFeatureNotAvailable), msg::kNotUpdatable);
    }
    if (store_->db && store_->table.empty()) {
        fail(adoError(adErrFeatureNotAvailable), msg::kNoBaseTable);
    }
    if (editMode_ != adEditNone) commitEdit();
    // Makes the saved position refer to the current view. A table not loaded stays so, and adding
    // needs no read.
    sync();
    // cancelUpdate() returns to this place if the new row is given up.
    beforeAddDetached_ = onDetached_;
    beforeAddPos_ = pos_;
    newRow_ = std::make_unique<Row>();
    newRow_->values.resize(store_->fields.size());
    dirty_.assign(store_->fields.size(), false);
    editMode_ = adEditAdd;
}

void Cursor::update() {
    StoreGuard g(*store_);
    if (editMode_ != adEditNone) commitEdit();
}

void Cursor::cancelUpdate() {
    StoreGuard g(*store_);
    if (editMode_ == adEditAdd) {
        onDetached_ = beforeAddDetached_;
        pos_ = beforeAddPos_;
    }
    newRow_.reset();
    editBuf_.clear();
    dirty_.clear();
    editMode_ = adEditNone;
}

// First step of the quick path for adding many rows: get a shape here, check directFits(), fill
// the row from directRow(), then call appendDirect(). A null result means that this path does not
// serve these fields and addNew() is needed.
InsertShape* Cursor::directShape(const std::vector<std::size_t>& fields) {
    StoreGuard g(*store_);
    RecordStore& s = *store_;
    if (!s.db || !s.updatable() || s.table.empty()) return nullptr;
    std::vector<bool> mask(s.fields.size(), false);
    for (std::size_t f : fields) {
        // A field out of range, named twice or without a column is refused, because the mask can
        // say no more than "written".
        if (f >= mask.size() || mask[f] || s.fieldColumn[f].empty()) return nullptr;
        mask[f] = true;
    }
    return &s.insertShape(mask);
}

// True while the new row can go straight to the table: nothing loaded, so no view needs the row,
// no batch in which it would have to wait, and no open edit to commit first.
bool Cursor::directFits() const {
    const RecordStore& s = *store_;
    return s.db && s.tableSource && !s.loaded && !s.batch() && s.updatable() && !s.table.empty() &&
           editMode_ == adEditNone;
}

Row& Cursor::directRow(const InsertShape& shape) {
    // Two Row objects take turns: appendDirect() makes this one current and takes the previous
    // current one back as the spare, so a long run of inserts reuses them.
    if (!spare_) spare_ = std::make_unique<Row>();
    Row& r = *spare_;
    r.values.resize(store_->fields.size());
    // Fields the caller does not write are null, as in a row begun by addNew.
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        // Leftovers of an earlier row are cleared here. Fields in the mask keep their old value
        // until the caller fills them, so the caller must set each of them.
        if (!shape.mask[i] && !r.values[i].isNull()) r.values[i] = Value::null();
    }
    r.original.clear();
    r.rowid = 0;
    r.hasRowid = false;
    r.state = Row::Unchanged;
    r.pending = false;
    r.serial = 0;
    return r;
}

void Cursor::appendDirect(const std::vector<std::size_t>& fields, InsertShape& shape) {
    StoreGuard g(*store_);
    // There must have been a directRow() call before. The fields must be the ones the shape was
    // made for.
    if (!directFits() || !spare_) failAdo(adErrInvalidArgument, msg::kInvalidArgument);
    Row& r = *spare_;
    for (std::size_t f : fields)
        normalize(r.values[f], store_->fields[f]);
    writeInsert(r, shape);
    // The row becomes the current one, as a row added to a store not read yet does.
    std::swap(detached_, spare_);
    onDetached_ = true;
}

// Inserts the row and brings it in line with what the table now holds: rowid, key field and
// defaults.
void Cursor::writeInsert(Row& r, InsertShape& shape) {
    RecordStore& s = *store_;
    Database& db = *s.db;
    // Held until the rowid is read: another insert on this connection in between would change what
    // SQLite reports as the last one.
    Guard g(db.lock());
    {
        Statement st = db.prepare(shape.sql, shape.slot);
        // Sized once before the loop, so that the references given to bindUncopied are not moved
        // by a later resize.
        shape.narrowed.resize(shape.bound.size());
        for (std::size_t k = 0; k < shape.bound.size(); ++k)
            st.bindUncopied(static_cast<int>(k + 1), r.values[shape.bound[k]], shape.narrowed[k]);
        st.run();
    }
    r.rowid = sqlite3_last_insert_rowid(db.handle());
    r.hasRowid = true;
    if (s.rowidField >= 0)
        r.values[static_cast<std::size_t>(s.rowidField)] = Value::integer(r.rowid);
    // Columns with defaults that were not written: read them as stored.
    if (s.anyDefault) {
        std::u16string q = u"SELECT ";
        for (std::size_t i = 0; i < s.fieldColumn.size(); ++i)
            q += (i ? u", " : u"") + quoteName(s.fieldColumn[i]);
        q += u" FROM " + quoteName(s.table) + u" WHERE rowid = ?";
        Statement rs = db.prepare(q);
        rs.bind(1, Value::integer(r.rowid));
        if (rs.step()) {
            for (std::size_t i = 0; i < s.fieldColumn.size(); ++i)
                r.values[i] = rs.column(static_cast<int>(i));
        }
    }
}

// Writes the marked fields of values to the row found by its rowid. Row values are left to the
// caller; just the rowid may change here.
void Cursor::writeUpdate(Row& r, const std::vector<Value>& values,
                         const std::vector<bool>& changed) {
    RecordStore& s = *store_;
    Database& db = *s.db;
    Guard g(db.lock());
    if (!r.hasRowid) fail(adoError(adErrFeatureNotAvailable), msg::kNoBaseTable);
    std::u16string sql = u"UPDATE " + quoteName(s.table) + u" SET ";
    std::vector<std::size_t> bound;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i] || s.fieldColumn[i].empty()) continue;
        if (!bound.empty()) sql += u", ";
        sql += quoteName(s.fieldColumn[i]) + u" = ?";
        bound.push_back(i);
    }
    // Nothing to write is not an error and runs no SQL.
    if (bound.empty()) return;
    sql += u" WHERE rowid = ?";
    Statement st = db.prepare(sql);
    for (std::size_t k = 0; k < bound.size(); ++k)
        st.bind(static_cast<int>(k + 1), values[bound[k]]);
    // The rowid follows the fields: with two changed columns it is parameter 3.
    st.bind(static_cast<int>(bound.size() + 1), Value::integer(r.rowid));
    // No row has this rowid any more, for example because another connection deleted it.
    if (st.run() == 0) fail(DB_E_CANTLOCATEROW, msg::kRowNotFound);
    // A changed rowid alias moves the row.
    if (s.rowidField >= 0 && changed[static_cast<std::size_t>(s.rowidField)] &&
        values[static_cast<std::size_t>(s.rowidField)].isInt()) {
        // After ID goes from 5 to 9, later updates and deletes of this row must look for 9.
        r.rowid = values[static_cast<std::size_t>(s.rowidField)].asInt();
    }
}

void Cursor::writeDelete(Row& r) {
    RecordStore& s = *store_;
    Database& db = *s.db;
    Guard g(db.lock());
    if (!r.hasRowid) fail(adoError(adErrFeatureNotAvailable), msg::kNoBaseTable);
    Statement st = db.prepare(u"DELETE FROM " + quoteName(s.table) + u" WHERE rowid = ?");
    st.bind(1, Value::integer(r.rowid));
    // Throws before remove() marks the row, so a row not found keeps its state in memory.
    if (st.run() == 0) fail(DB_E_CANTLOCATEROW, msg::kRowNotFound);
}

// Ends an add or an edit. Table writes come before changes in memory, so if one throws, the edit
// is still open and can be corrected or cancelled.
void Cursor::commitEdit() {
    RecordStore& s = *store_;
    bool immediate = s.db && !s.batch();
    if (editMode_ == adEditAdd) {
        Row& nr = *newRow_;
        if (immediate) {
            // The marked fields are the mask, so columns never set are left out of the INSERT and
            // get the table's defaults.
            writeInsert(nr, s.insertShape(dirty_));
            nr.state = Row::Unchanged;
        } else {
            // With a database the row waits as Added for updateBatch(). A disconnected row has
            // nowhere to go and is finished at once.
            nr.state = s.db ? Row::Added : Row::Unchanged;
            nr.pending = s.db != nullptr;
            nr.original = nr.values;
        }
        // Pending rows must live in the store so that UpdateBatch finds them.
        if (!s.loaded && !immediate) ensureLoaded();
        // An immediate insert into a table not loaded keeps the row as the detached current one,
        // instead of reading the table for its sake.
        if (!s.loaded) {
            detached_ = std::move(newRow_);
            onDetached_ = true;
        } else {
            // Must be asked before append(), which raises the generation. A view that was current
            // just gets the row at its end, with no filter or sort, and a new stamp; that saves a
            // rebuild for each added row.
            bool current = viewGen_ == s.generation && viewEpoch_ == s.epoch;
            Row* added = s.append(std::move(newRow_));
            if (current) {
                view_.push_back(added);
                viewGen_ = s.generation;
                pos_ = static_cast<std::ptrdiff_t>(view_.size()) - 1;
            } else {
                rebuild(added);
            }
            onDetached_ = false;
        }
        newRow_.reset();
        editMode_ = adEditNone;
        dirty_.clear();
        return;
    }
    if (editMode_ == adEditInProgress) {
        Row& r = requireCurrent();
        if (immediate) {
            writeUpdate(r, editBuf_, dirty_);
            r.values = std::move(editBuf_);
        } else {
            // Saved at the first pending change alone. A second edit would otherwise put an
            // unsaved value in place of the one the table holds.
            if (!r.pending) r.original = r.values;
            r.values = std::move(editBuf_);
            if (s.db) {
                // An Added row stays Added, since updateBatch() still has to insert it, not update
                // it.
                if (r.state == Row::Unchanged) r.state = Row::Modified;
                r.pending = true;
            }
        }
        editBuf_.clear();
        dirty_.clear();
        editMode_ = adEditNone;
    }
}

void Cursor::remove(AffectEnum affect) {
    StoreGuard g(*store_);
    RecordStore& s = *store_;
    if (s.db && !s.updatable()) fail(adoError(adErrFeatureNotAvailable), msg::kNotUpdatable);
    // Removing a row that is still being added is the same as cancelling it; nothing was written.
    if (editMode_ == adEditAdd) {
        cancelUpdate();
        return;
    }
    if (editMode_ == adEditInProgress) {
        editBuf_.clear();
        dirty_.clear();
        editMode_ = adEditNone;
    }
    auto del = [&](Row& r) {
        if (r.state == Row::Deleted) return;
        // The table row goes first; if that throws, the row stays undeleted in memory.
        if (s.db && !s.batch()) {
            writeDelete(r);
        } else if (s.db) {
            // This row never reached the table, so it is no longer pending and updateBatch()
            // passes over it.
            if (r.state == Row::Added && r.pending) {
                r.pending = false;
            } else {
                if (!r.pending) r.original = r.values;
                r.pending = true;
            }
        }
        r.state = Row::Deleted;
    };
    if (affect == adAffectCurrent) {
        del(requireCurrent());
        return;
    }
    ensureLoaded();
    std::vector<Row*> targets;
    // The group is what this view shows. Other values take all rows of the store, including those
    // the filter hides.
    if (affect == adAffectGroup) {
        for (Row* r : view_)
            targets.push_back(r);
    } else {
        for (auto& r : s.rows)
            targets.push_back(r.get());
    }
    for (Row* r : targets)
        del(*r);
}

void Cursor::updateBatch(AffectEnum affect) {
    StoreGuard g(*store_);
    if (editMode_ != adEditNone) commitEdit();
    RecordStore& s = *store_;
    // Pending rows live in a loaded store, so without one there is nothing to write.
    if (!s.loaded) return;
    std::vector<Row*> targets;
    if (affect == adAffectCurrent) {
        if (Row* r = current()) targets.push_back(r);
    } else if (affect == adAffectGroup) {
        sync();
        targets = view_;
    } else {
        for (auto& r : s.rows)
            targets.push_back(r.get());
    }
    for (Row* r : targets) {
        if (!r->pending) continue;
        if (s.db) {
            switch (r->state) {
                case Row::Added: {
                    // Which fields were set is no longer known at this point, so those not null
                    // are written. A null one is left out and gets the column's default.
                    std::vector<bool> all(s.fields.size(), false);
                    for (std::size_t i = 0; i < all.size(); ++i)
                        all[i] = !r->values[i].isNull();
                    writeInsert(*r, s.insertShape(all));
                    break;
                }
                case Row::Modified: {
                    std::vector<bool> changed(s.fields.size(), false);
                    // The original values show what to write: {1, "a", 3} turned into {1, "b", 3}
                    // updates the second column alone.
                    for (std::size_t i = 0; i < changed.size(); ++i)
                        changed[i] = i >= r->original.size() || !(r->values[i] == r->original[i]);
                    writeUpdate(*r, r->values, changed);
                    break;
                }
                case Row::Deleted:
                    writeDelete(*r);
                    break;
                default:
                    break;
            }
        }
        // Cleared row by row after each write. If a later row throws, the earlier ones are done
        // and the rest stay pending for another call.
        r->pending = false;
        if (r->state != Row::Deleted) r->state = Row::Unchanged;
        r->original.clear();
    }
}

void Cursor::cancelBatch(AffectEnum affect) {
    StoreGuard g(*store_);
    if (editMode_ != adEditNone) cancelUpdate();
    RecordStore& s = *store_;
    if (!s.loaded) return;
    std::vector<Row*> targets;
    // Reads the view directly, since current() gives null for a deleted row, which is one that may
    // have to be brought back.
    if (affect == adAffectCurrent) {
        if (pos_ >= 0 && pos_ < static_cast<std::ptrdiff_t>(view_.size()))
            targets.push_back(view_[static_cast<std::size_t>(pos_)]);
    } else {
        for (auto& r : s.rows)
            targets.push_back(r.get());
    }
    for (Row* r : targets) {
        if (!r->pending) continue;
        if (r->state == Row::Added) {
            // The table has no such row, so undoing the add means hiding it as deleted.
            r->state = Row::Deleted;
        } else {
            // Brings back the values from before the first pending change; a row marked deleted
            // returns as Unchanged.
            if (!r->original.empty()) r->values = r->original;
            r->state = Row::Unchanged;
        }
        r->pending = false;
        r->original.clear();
    }
    // Rows were hidden or brought back, so each cursor on this store has to rebuild its view.
    ++s.generation;
}

void Cursor::setFilter(std::u16string_view criteria) {
    StoreGuard g(*store_);
    if (store_->reader) {
        if (!criteria.empty()) refuseOnReader();
        return;  // no filter is no change
    }
    if (editMode_ != adEditNone) commitEdit();
    Filter f = Filter::parse(criteria);
    RecordStore& s = *store_;
    filter_ = f;
    group_ = adFilterNone;
    bool anyPending = false;
    if (s.loaded) {
        for (auto& r : s.rows) {
            // Pending changes exist in memory alone and a reload would lose them, so they rule out
            // both reloads below.
            if (r->pending) {
                anyPending = true;
                break;
            }
        }
    }
    // The filter can go into the WHERE clause if no other cursor needs the loaded rows. The read
    // itself waits until a row is asked for.
    if (s.tableSource && s.db && !anyPending && (!s.loaded || s.cursors == 1)) {
        // Fetch only the matching rows when they are needed.
        s.loaded = false;
        s.loadFilter = f;
        onDetached_ = false;
        detached_.reset();
        pos_ = 0;
        moved_ = true;
        return;
    }
    // The rows were fetched under another filter and may lack matches for this one: a store loaded
    // with Year = 1999 has none for Year = 2001. The whole table is read again and each cursor
    // filters in memory.
    if (s.tableSource && s.db && !s.loadFilter.empty() && !anyPending) {
        s.loadFilter = Filter();
        s.loaded = false;
    }
    ensureLoaded();
    // A new filter changes neither counter, so sync() alone would keep the old view.
    rebuild(nullptr);
    moved_ = true;
}

void Cursor::setFilterGroup(FilterGroupEnum grp) {
    StoreGuard g(*store_);
    if (editMode_ != adEditNone) commitEdit();
    if (grp == adFilterNone) {
        // Clears a text filter as well; criteria and group replace each other.
        setFilter(u"");
        return;
    }
    if (grp != adFilterPendingRecords) failAdo(adErrFeatureNotAvailable, msg::kInvalidArgument);
    filter_ = Filter();
    ensureLoaded();
    group_ = grp;
    rebuild(nullptr);
    moved_ = true;
}

void Cursor::setSort(std::u16string_view spec) {
    StoreGuard g(*store_);
    if (store_->reader) {
        if (!spec.empty()) refuseOnReader();
        return;  // no sort is no change
    }
    if (editMode_ != adEditNone) commitEdit();
    // Collected in a local list, so an unknown field throws with the old sort still in force. An
    // empty text gives no keys, and the view returns to the store's order.
    std::vector<std::pair<int, bool>> keys;
    std::u16string text(spec);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t e = text.find(u',', i);
        if (e == std::u16string::npos) e = text.size();
        std::u16string part = text.substr(i, e - i);
        i = e + 1;
        // "Name [ASC|DESC]"
        std::size_t b = part.find_first_not_of(u" \t");
        // Empty parts are skipped, so "Name,,Year" has two keys.
        if (b == std::u16string::npos) continue;
        std::size_t last = part.find_last_not_of(u" \t");
        part = part.substr(b, last - b + 1);
        bool desc = false;
        // The last word counts as a direction only if it is ASC or DESC. "Track No DESC" sorts
        // Track No downwards, while in "Track No" the word No stays part of the name.
        std::size_t sp = part.find_last_of(u" \t");
        if (sp != std::u16string::npos) {
            std::u16string dir = part.substr(sp + 1);
            if (equalNoCase(dir, u"DESC") || equalNoCase(dir, u"ASC")) {
                desc = equalNoCase(dir, u"DESC");
                part = part.substr(0, part.find_last_not_of(u" \t", sp) + 1);
            }
        }
        if (part.size() >= 2 && part.front() == u'[' && part.back() == u']')
            part = part.substr(1, part.size() - 2);
        int f = store_->fieldIndex(part);
        if (f < 0) failAdo(adErrItemNotFound, msg::kItemNotFound);
        keys.emplace_back(f, desc);
    }
    sortText_ = text;
    sort_ = std::move(keys);
    ensureLoaded();
    // The cursor stays on its row while the order changes around it; without a current row it goes
    // to the first.
    Row* keep = current();
    rebuild(keep);
    if (!keep) moveFirst();
}

void Cursor::find(std::u16string_view criteria, long skip, SearchDirectionEnum dir, bool fromStart,
                  double startBookmark) {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    Filter f = Filter::parse(criteria);
    // One condition is allowed, not several joined ones.
    if (!f.single()) failAdo(adErrInvalidArgument, msg::kInvalidArgument);
    ensureLoaded();
    std::ptrdiff_t start = pos_;
    if (fromStart) {
        start = -1;
        for (std::size_t i = 0; i < view_.size(); ++i) {
            if (static_cast<double>(view_[i]->serial) == startBookmark) {
                start = static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
        // The start is checked before the position changes, so an unknown bookmark leaves the
        // cursor where it was.
        if (start < 0) failAdo(adErrInvalidArgument, msg::kInvalidArgument);
    }
    std::ptrdiff_t step = dir == adSearchBackward ? -1 : 1;
    // With skip 0 the starting row itself is tested, with 1 the search begins at its neighbour:
    // from 4 backward that is 3. Deleted rows count in the skip.
    std::ptrdiff_t i = start + step * skip;
    // A forward search from before the first row begins at the first, and a backward one from past
    // the end begins at the last.
    if (i < 0 && step > 0) i = 0;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(view_.size());
    if (i >= n && step < 0) i = n - 1;
    for (; i >= 0 && i < n; i += step) {
        if (!live(i)) continue;
        Row* r = view_[static_cast<std::size_t>(i)];
        bool hit = f.matches([&](std::u16string_view name, DataTypeEnum& type) -> const Value* {
            int k = store_->fieldIndex(name);
            if (k < 0) return nullptr;
            type = store_->fields[static_cast<std::size_t>(k)].type;
            return &r->values[static_cast<std::size_t>(k)];
        });
        if (hit) {
            pos_ = i;
            moved_ = true;
            return;
        }
    }
    // No match leaves the cursor past the end after a forward search and before the first row
    // after a backward one, so the caller can test eof() or bof().
    pos_ = step > 0 ? n : -1;
    moved_ = true;
}

void Cursor::requery() {
    StoreGuard g(*store_);
    refuseOnReader();
    if (editMode_ != adEditNone) commitEdit();
    if (!store_->db) failAdo(adErrFeatureNotAvailable, msg::kInvalidArgument);
    if (store_->cursors > 1) {
        // Clones keep the rows they had; this recordset reads afresh.
        std::shared_ptr<RecordStore> fresh;
        if (store_->tableSource) {
            fresh = RecordStore::openTable(store_->db, store_->table, store_->lockType,
                                           store_->cursorType);
            fresh->loadFilter = store_->loadFilter;
        } else {
            fresh = RecordStore::query(store_->db, store_->querySource, store_->queryParams,
                                       store_->lockType, store_->cursorType);
        }
        // The counts are moved by hand, because this cursor changes stores without being built
        // anew.
        --store_->cursors;
        std::shared_ptr<RecordStore> old = store_;
        store_ = fresh;
        ++store_->cursors;
        // The view still points to the old store's rows, and the new store's counters could happen
        // to equal the saved ones. A value that cannot match forces the rebuild.
        viewEpoch_ = ~0ull;
        onDetached_ = false;
        detached_.reset();
        ensureLoaded();
        moved_ = true;
        return;
    }
    // As the sole cursor it can have the rows replaced in place.
    store_->requery();
    onDetached_ = false;
    detached_.reset();
    rebuild(nullptr);
    moved_ = true;
}

std::unique_ptr<Cursor> Cursor::clone() {
    StoreGuard g(*store_);
    refuseOnReader();
    RecordStore& s = *store_;
    // A clone sees every row; a table store read with a filter reads them all.
    if (s.tableSource && s.db && !s.loadFilter.empty()) {
        bool anyPending = false;
        for (auto& r : s.rows) {
            if (r->pending) anyPending = true;
        }
        // With changes pending the store cannot be reloaded, and the clone sees the rows already
        // fetched. Otherwise the next use reads the whole table, and this cursor's own filter is
        // applied in memory.
        if (!anyPending) {
            s.loadFilter = Filter();
            s.loaded = false;
        }
    }
    // Both cursors work on the same rows, so a change committed through one is seen by the other;
    // filter, sort and position are not passed on.
    auto c = std::make_unique<Cursor>(store_);
    return c;
}

}  // namespace talmo::ado::engine
