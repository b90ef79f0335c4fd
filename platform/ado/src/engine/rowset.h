// Record stores and cursors: what a Recordset holds and how it moves.
//
// A store holds the rows of one opened recordset (and of its clones, which share it); a cursor is
// one recordset's position, filter, sort and edit buffer over it. A store reads a query's rows
// when it opens. A store on a table (adCmdTable) reads nothing until a row is needed: appending to
// it inserts straight through one cached INSERT, and a filter set before the first read fetches
// only the matching rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/filter.h"
#include "engine/value.h"

namespace talmo::ado::engine {

struct FieldMeta {
    std::u16string name;
    DataTypeEnum type = adVarWChar;
    long definedSize = 0;
    long attributes = 0;
    std::uint8_t precision = 0, scale = 0;
    std::u16string baseTable, baseColumn;  // empty for expressions
    bool autoIncrement = false;
    bool key = false;
};

struct Row {
    enum State : std::uint8_t { Unchanged, Added, Modified, Deleted };
    std::vector<Value> values;
    std::vector<Value> original;  // as last written (batch mode: before the pending change)
    std::int64_t rowid = 0;
    bool hasRowid = false;
    State state = Unchanged;
    bool pending = false;  // batch mode: waits for UpdateBatch
    std::uint64_t serial = 0;
};

// The INSERT that writes one set of fields of a store.
struct InsertShape {
    std::vector<bool> mask;          // the fields written
    std::vector<std::size_t> bound;  // those with a column, in field order
    std::u16string sql;
    CacheSlot slot;                     // where the prepared statement was last found
    std::vector<std::string> narrowed;  // texts bound in UTF-8, one per bound field
};

class RecordStore {
  public:
    RecordStore() = default;
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    std::shared_ptr<Database> db;  // null when disconnected
    std::vector<FieldMeta> fields;
    std::vector<std::unique_ptr<Row>> rows;
    std::uint64_t generation = 0;  // rows added
    std::uint64_t epoch = 0;       // rows replaced (requery, reload)
    std::uint64_t nextSerial = 1;
    int cursors = 0;

    // Writes: the base table and each field's column in it (empty: not updatable).
    std::u16string table;
    std::vector<std::u16string> fieldColumn;
    int rowidField = -1;      // the field that is the table's rowid, when present
    bool anyDefault = false;  // the table has column defaults (a new row is read back)
    bool tableSource = false;
    bool loaded = true;
    Filter loadFilter;
    std::u16string querySource;  // the Jet text, for Requery
    std::vector<Value> queryParams;
    LockTypeEnum lockType = adLockOptimistic;
    CursorTypeEnum cursorType = adOpenStatic;

    std::recursive_mutex mu;  // guards a disconnected store

    // INSERTs by the set of fields they write (built once per set, kept while the store lives).
    std::vector<std::unique_ptr<InsertShape>> inserts;

    // A forward-only reader reads its rows as it moves forward and keeps only the current one:
    // `rows` holds that row (none at the end) and `reading` the statement it comes from, until
    // the last row has been read.
    bool reader = false;
    bool readerMoved = false;
    std::unique_ptr<Statement> reading;
    // Replaces the current row with the next one of the statement (none at the end). The
    // caller holds the store's lock.
    void readNext();

    bool updatable() const { return lockType != adLockReadOnly; }
    bool batch() const { return lockType == adLockBatchOptimistic; }
    int fieldIndex(std::u16string_view name) const;  // -1 when absent
    void lock();
    void unlock();
    Row* append(std::unique_ptr<Row> r);
    // The INSERT of the fields of `mask` (those without a column are not written).
    InsertShape& insertShape(const std::vector<bool>& mask);

    // Opens a query (a single statement that reads): all rows are read now, or, for a
    // forward-only reader (read-only), the first row alone, the next ones as the cursor moves.
    // Fields of expressions take their types from the rows read now.
    static std::shared_ptr<RecordStore> query(std::shared_ptr<Database> db, std::u16string_view jet,
                                              const std::vector<Value>& params, LockTypeEnum lock,
                                              CursorTypeEnum cursor, bool reader = false);
    // Opens a table: nothing is read yet.
    static std::shared_ptr<RecordStore> openTable(std::shared_ptr<Database> db,
                                                  std::u16string_view table, LockTypeEnum lock,
                                                  CursorTypeEnum cursor);
    // A disconnected store with the given fields and no rows.
    static std::shared_ptr<RecordStore> disconnected(std::vector<FieldMeta> fields);

    // Reads a table store's rows (those of `f`, all when empty).
    void load(const Filter& f);
    // Reads a query store's rows again.
    void requery();

  private:
    std::u16string tableSelect(const Filter& f, std::vector<Value>& params) const;
};

class StoreGuard {
  public:
    explicit StoreGuard(RecordStore& s) : s_(s) { s_.lock(); }
    ~StoreGuard() { s_.unlock(); }
    StoreGuard(const StoreGuard&) = delete;
    StoreGuard& operator=(const StoreGuard&) = delete;

  private:
    RecordStore& s_;
};

class Cursor {
  public:
    explicit Cursor(std::shared_ptr<RecordStore> store);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    RecordStore& store() { return *store_; }
    const std::shared_ptr<RecordStore>& storePtr() const { return store_; }
    std::size_t fieldCount() const { return store_->fields.size(); }
    const FieldMeta& field(std::size_t i) const { return store_->fields[i]; }

    bool bof();
    bool eof();
    void moveFirst();
    void moveLast();
    void moveNext();
    void movePrevious();
    void move(long n);
    long recordCount();
    long absolutePosition();  // 1-based, or adPosBOF / adPosEOF
    void setAbsolutePosition(long p);
    bool hasCurrent();
    double bookmark();
    void setBookmark(double b);

    // The current value of a field (the edit buffer while editing or adding).
    const Value& get(std::size_t field);
    const Value& original(std::size_t field);
    // Every field's current value at once (as get() gives them one by one); valid until the
    // cursor moves or its row changes.
    const std::vector<Value>& currentValues();
    void set(std::size_t field, Value v);
    EditModeEnum editMode() const { return editMode_; }
    long status();

    void addNew();
    void update();

    // Direct appends (record bindings): a new row's values put straight into a row of the
    // cursor's own, without an edit buffer. directShape() answers the INSERT for the fields a
    // caller writes, in the caller's order, or null where they cannot be written so (a field
    // repeats or cannot be written; the caller then goes through addNew, set and update). A
    // direct append fits while directFits() says so: a table store not read yet whose rows are
    // written at once, with no edit pending. The caller then fills the values of those fields,
    // and no others, of directRow(), and appendDirect() stores it with the checks and outcome
    // of addNew(), set() of each field in the caller's order, and update().
    InsertShape* directShape(const std::vector<std::size_t>& fields);
    bool directFits() const;
    Row& directRow(const InsertShape& shape);
    void appendDirect(const std::vector<std::size_t>& fields, InsertShape& shape);

    void cancelUpdate();
    void remove(AffectEnum affect);
    void updateBatch(AffectEnum affect);
    void cancelBatch(AffectEnum affect);

    void setFilter(std::u16string_view criteria);
    void setFilterGroup(FilterGroupEnum g);
    const std::u16string& filterText() const { return filter_.text(); }
    FilterGroupEnum filterGroup() const { return group_; }
    void setSort(std::u16string_view spec);
    const std::u16string& sortText() const { return sortText_; }
    void find(std::u16string_view criteria, long skip, SearchDirectionEnum dir, bool fromStart,
              double startBookmark);
    void requery();

    // A second cursor on the same rows, at the first record.
    std::unique_ptr<Cursor> clone();

    // Called after the cursor moved (the recordset refreshes bound buffers).
    bool moved() {
        bool m = moved_;
        moved_ = false;
        return m;
    }

  private:
    std::shared_ptr<RecordStore> store_;
    std::vector<Row*> view_;
    std::uint64_t viewGen_ = ~0ull, viewEpoch_ = ~0ull;
    std::ptrdiff_t pos_ = 0;
    std::unique_ptr<Row> detached_;  // the last row appended to a table store not read yet
    std::unique_ptr<Row> spare_;     // the row a direct append fills (reused)
    bool onDetached_ = false;
    bool beforeAddDetached_ = false;
    std::ptrdiff_t beforeAddPos_ = 0;

    EditModeEnum editMode_ = adEditNone;
    std::unique_ptr<Row> newRow_;
    std::vector<Value> editBuf_;
    std::vector<bool> dirty_;
    Filter filter_;
    FilterGroupEnum group_ = adFilterNone;
    std::u16string sortText_;
    std::vector<std::pair<int, bool>> sort_;  // field, descending
    bool moved_ = false;

    void refuseOnReader() const;  // a forward-only reader keeps no rows to go back to
    void sync();                  // brings the view up to date with the store
    void ensureLoaded();          // reads a table store
    void rebuild(Row* keep);
    bool live(std::ptrdiff_t i) const;
    Row* current();  // the live current row, or null
    Row& requireCurrent();
    void commitEdit();
    void writeInsert(Row& r, InsertShape& shape);
    void writeUpdate(Row& r, const std::vector<Value>& values, const std::vector<bool>& changed);
    void writeDelete(Row& r);
    void checkWritable(std::size_t field);
};

}  // namespace talmo::ado::engine
