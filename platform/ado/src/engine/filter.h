// Recordset filters and Find criteria: "SongID = 5", "FilePath='C:\a.mp3' ",
// "Name LIKE 'Ab*' AND (Year >= 1990 OR Year = Null)".
//
// A filter is parsed once and then either evaluated against rows in memory or written as a SQL
// condition with bound parameters (a table recordset not yet read fetches only matching rows).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"

namespace talmo::ado::engine {

class Filter {
  public:
    enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Like, IsNull, NotNull };
    struct Node {
        enum Kind { And, Or, Cmp } kind = Cmp;
        std::unique_ptr<Node> left, right;
        std::u16string field;
        Op op = Op::Eq;
        Value value;
    };

    Filter() = default;
    // Throws Error (adErrInvalidArgument) for text that is no criteria.
    static Filter parse(std::u16string_view text);
    bool empty() const { return !root_; }
    const std::u16string& text() const { return text_; }

    // Field values by name; `found` false when the recordset has no such field.
    using Lookup = std::function<const Value*(std::u16string_view name, DataTypeEnum& type)>;
    bool matches(const Lookup& lookup) const;

    // SQL condition: names are mapped by `column` (which throws for unknown names); values
    // become '?' appended to params.
    using ColumnName = std::function<std::u16string(std::u16string_view name)>;
    std::u16string toSql(const ColumnName& column, std::vector<Value>& params) const;

    // The single field a Find criterion names (Find takes one comparison only).
    const Node* single() const;

  private:
    std::shared_ptr<Node> root_;
    std::u16string text_;
};

// LIKE with % and * for any run, _ and ? for one character, without regard to case.
bool likeMatch(std::u16string_view text, std::u16string_view pattern);

}  // namespace talmo::ado::engine
