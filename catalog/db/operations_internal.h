// Helpers shared by the source files of PCDatabaseUtils's song, picture, playlist and preset
// operations. Not part of the object's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database_utils.h"

namespace catalogops {

using talmo::com::Variant;

// The decimal text of a number.
std::u16string decimal(std::int64_t n);

// A recordset of `sql` (one statement that reads) with every '?' bound to `params` in order, on
// the object's connection (opened when none is held). Throws ComError.
_RecordsetPtr select(PCDatabaseUtils& db, const std::u16string& sql,
                     const std::vector<Variant>& params, CursorTypeEnum cursor = adOpenForwardOnly,
                     LockTypeEnum lockType = adLockReadOnly);

// Runs one statement that writes, with '?' bound to `params`; returns the rows it changed.
// Throws ComError.
long execute(PCDatabaseUtils& db, const std::u16string& sql, const std::vector<Variant>& params);

// All rows of a recordset as values: rows[r][f]. Throws ComError.
std::vector<std::vector<Variant>> allRows(_Recordset* rs);

// The 4-byte integer of a value, or false when the value is not one (Null included).
inline bool asLong(const VARIANT& v, std::int32_t& out) {
    if (v.vt != VT_I4) return false;
    out = v.lVal;
    return true;
}
// The text of a value, or false when it is not text (Null included).
bool asText(const VARIANT& v, std::u16string& out);

// Deletes rows of `table` whose `keyColumn` is one of `keys` (in batches). Throws ComError.
void deleteKeys(PCDatabaseUtils& db, const char16_t* table, const char16_t* keyColumn,
                const std::vector<std::int32_t>& keys);

// A transaction on the object's connection that rolls back unless committed; it keeps the
// object's lock while it is open.
class Transaction {
  public:
    explicit Transaction(PCDatabaseUtils& db) : db_(db) { hr_ = db_.beginTransaction(); }
    ~Transaction() {
        if (open()) db_.rollbackTransaction();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    HRESULT began() const { return hr_; }
    bool open() const { return SUCCEEDED(hr_) && !ended_; }
    HRESULT commit() {
        ended_ = true;
        return db_.commitTransaction();
    }
    HRESULT rollback() {
        ended_ = true;
        return db_.rollbackTransaction();
    }

  private:
    PCDatabaseUtils& db_;
    HRESULT hr_;
    bool ended_ = false;
};

// The HRESULT of what a data-access call threw (after dropping the connection's errors).
HRESULT caught(PCDatabaseUtils& db);

// Letter case folded as the library's text comparisons fold it (A-Z only).
std::u16string foldCase(std::u16string_view text);

}  // namespace catalogops
