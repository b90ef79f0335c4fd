// Values of the record store and their conversions.
//
// A value is what SQLite stores (null, integer, real, text, blob). The ADO type of the field that
// holds it decides how it is shown to callers (a real of an adDate field is an OLE DATE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/types.h"

namespace talmo::ado::engine {

// Bytes of a binary value.
using Blob = std::string;

class Value {
  public:
    Value() = default;
    static Value null() { return {}; }
    static Value integer(std::int64_t v) { return Value(Rep(v)); }
    static Value real(double v) { return Value(Rep(v)); }
    static Value text(std::u16string v) { return Value(Rep(std::move(v))); }
    static Value text(std::u16string_view v) { return Value(Rep(std::u16string(v))); }
    static Value text(const char16_t* v) { return Value(Rep(std::u16string(v))); }
    static Value blob(Blob v) { return Value(Rep(std::move(v))); }

    // Makes the value a text in place, reusing the storage of a text it already holds.
    void setText(const char16_t* p, std::size_t n) {
        if (auto* t = std::get_if<3>(&rep_)) {
            t->assign(p, n);
        } else {
            rep_.emplace<3>(p, n);
        }
    }

    bool isNull() const { return rep_.index() == 0; }
    bool isInt() const { return rep_.index() == 1; }
    bool isReal() const { return rep_.index() == 2; }
    bool isText() const { return rep_.index() == 3; }
    bool isBlob() const { return rep_.index() == 4; }
    bool isNumber() const { return isInt() || isReal(); }

    std::int64_t asInt() const { return std::get<1>(rep_); }
    double asReal() const { return std::get<2>(rep_); }
    const std::u16string& asText() const { return std::get<3>(rep_); }
    const Blob& asBlob() const { return std::get<4>(rep_); }
    // Integer or real as a double.
    double number() const { return isInt() ? static_cast<double>(asInt()) : asReal(); }

    bool operator==(const Value& o) const { return rep_ == o.rep_; }

  private:
    using Rep = std::variant<std::monostate, std::int64_t, double, std::u16string, Blob>;
    explicit Value(Rep r) : rep_(std::move(r)) {}
    Rep rep_;
};

// Comparison as the library's text columns compare: numbers by value, texts without regard to
// case, nulls first. <0, 0, >0.
int compareValues(const Value& a, const Value& b);

// Converts a value for storage in a field of the given type, as VariantChangeType would: a text
// that is no number for a numeric field, or a value out of its range, throws a conversion error.
// Null stays null.
Value coerce(const Value& v, DataTypeEnum type);

// Decimal text of a number the way the OLE conversions print it (integers without decimals,
// reals with up to 15 significant digits).
std::u16string numberText(const Value& v);

// Parses a decimal number (blanks around it allowed). False when the text is not a number.
bool parseNumber(std::u16string_view text, Value& out);

// OLE DATE <-> calendar (local time, no zone). False when out of the OLE range.
struct Civil {
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};
bool dateToCivil(double date, Civil& out);
bool civilToDate(const Civil& c, double& out);
// "2005-03-01T10:20:30" (the form of the XML persistence) and back; also accepts
// "2005-03-01 10:20:30", "2005-03-01" and the US form "3/1/2005 10:20:30 AM".
std::u16string dateIsoText(double date);
bool parseDateText(std::u16string_view text, double& out);

// Types.
bool isTextType(DataTypeEnum t);
bool isIntegerType(DataTypeEnum t);
bool isFixedType(DataTypeEnum t);
// Bytes a value of a fixed type takes (the DefinedSize ADO reports for it).
long fixedSize(DataTypeEnum t);

}  // namespace talmo::ado::engine
