// Statements in the Jet dialect the components write, turned into SQLite statements.
//
// Every literal value (single- or double-quoted text, numbers compared or listed) leaves the text
// and becomes a bound parameter, so a value can never change what a statement does and statements
// that differ only in their values share one prepared form. Jet-only syntax is rewritten:
// "TOP n" becomes LIMIT, "TABLE x" becomes SELECT * FROM x, DISTINCTROW becomes DISTINCT, and
// ALTER TABLE .. ALTER COLUMN is recognised for the engine to carry out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"

namespace talmo::ado::engine {

struct ParamSlot {
    bool caller = false;  // a '?' written by the caller (bound from command parameters)
    int index = 0;        // into the caller's parameters or into literals
};

enum class StatementKind { Select, Insert, Update, Delete, Create, Drop, Alter, Pragma, Other };

struct SqlText {
    std::u16string sql;            // the SQLite text, with '?' for every slot
    std::vector<Value> literals;   // the values taken out of the text
    std::vector<ParamSlot> slots;  // one per '?' of sql, in order
    int callerParams = 0;          // how many '?' the caller wrote
    StatementKind kind = StatementKind::Other;
    // A SELECT of one table without grouping, DISTINCT, joins or set operations: its rows are
    // rows of that table and can be written back.
    bool singleTable = false;
    // ALTER TABLE <table> ALTER COLUMN <column> <type>
    bool alterColumn = false;
    std::u16string alterTable, alterColumnName, alterType;
};

// Throws Error (DB_E_ERRORSINCOMMAND) for text the dialect does not allow (TOP .. PERCENT, an
// unterminated literal).
SqlText translateJet(std::u16string_view jet);
// The same translation, kept by the calling thread for the next use of the same text.
std::shared_ptr<const SqlText> translatedJet(std::u16string_view jet);

// A name for use inside SQL text: "name" with embedded quotes doubled.
std::u16string quoteName(std::u16string_view name);
// A text literal: 'text' with embedded apostrophes doubled (for DDL, where parameters are not
// allowed).
std::u16string quoteLiteral(std::u16string_view text);

}  // namespace talmo::ado::engine
