#include "engine/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/error.h"
#include "win/utf.h"

namespace talmo::ado::engine {

Error::Error(HRESULT h, std::u16string d, long native, std::u16string state)
    : hr(h),
      description(std::move(d)),
      nativeError(native),
      sqlState(std::move(state)),
      text_(toUtf8(description)) {}

void fail(HRESULT hr, std::u16string description) {
    throw Error(hr, std::move(description));
}

namespace {

int kindRank(const Value& v) {
    if (v.isNull()) return 0;
    if (v.isNumber()) return 1;
    if (v.isText()) return 2;
    return 3;
}

std::u16string ascii(const char* s) {
    std::u16string r;
    while (*s)
        r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    return r;
}

[[noreturn]] void conversionError() {
    fail(DB_E_CANTCONVERTVALUE, msg::kDataConversion);
}

// Rounds half to even, as the OLE conversions of reals to integers do.
double roundEven(double d) {
    double r = std::nearbyint(d);  // default rounding mode: to nearest, ties to even
    return r;
}

Value toInteger(const Value& v, std::int64_t lo, std::int64_t hi) {
    std::int64_t n = 0;
    if (v.isInt()) {
        n = v.asInt();
    } else if (v.isReal()) {
        double d = roundEven(v.asReal());
        if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) {
            fail(DB_E_DATAOVERFLOW, u"Overflow converting a number to an integer.");
        }
        n = static_cast<std::int64_t>(d);
    } else if (v.isText()) {
        Value parsed;
        if (!parseNumber(v.asText(), parsed)) conversionError();
        return toInteger(parsed, lo, hi);
    } else {
        conversionError();
    }
    if (n < lo || n > hi) fail(DB_E_DATAOVERFLOW, u"Overflow converting a number to an integer.");
    return Value::integer(n);
}

}  // namespace

int compareValues(const Value& a, const Value& b) {
    int ra = kindRank(a), rb = kindRank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0:
            return 0;
        case 1: {
            if (a.isInt() && b.isInt()) {
                return a.asInt() < b.asInt() ? -1 : (a.asInt() > b.asInt() ? 1 : 0);
            }
            double x = a.number(), y = b.number();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 2:
            return compareNoCase(a.asText(), b.asText());
        default: {
            const Blob& x = a.asBlob();
            const Blob& y = b.asBlob();
            return x < y ? -1 : (y < x ? 1 : 0);
        }
    }
}

bool isTextType(DataTypeEnum t) {
    switch (t) {
        case adBSTR:
        case adChar:
        case adVarChar:
        case adLongVarChar:
        case adWChar:
        case adVarWChar:
        case adLongVarWChar:
            return true;
        default:
            return false;
    }
}

bool isIntegerType(DataTypeEnum t) {
    switch (t) {
        case adTinyInt:
        case adSmallInt:
        case adInteger:
        case adBigInt:
        case adUnsignedTinyInt:
        case adUnsignedSmallInt:
        case adUnsignedInt:
        case adUnsignedBigInt:
        case adBoolean:
            return true;
        default:
            return false;
    }
}

bool isFixedType(DataTypeEnum t) {
    return !isTextType(t) && t != adBinary && t != adVarBinary && t != adLongVarBinary;
}

long fixedSize(DataTypeEnum t) {
    switch (t) {
        case adTinyInt:
        case adUnsignedTinyInt:
            return 1;
        case adSmallInt:
        case adUnsignedSmallInt:
        case adBoolean:
            return 2;
        case adInteger:
        case adUnsignedInt:
        case adSingle:
            return 4;
        case adBigInt:
        case adUnsignedBigInt:
        case adDouble:
        case adCurrency:
        case adDate:
            return 8;
        case adGUID:
            return 16;
        case adDecimal:
        case adNumeric:
            return 19;
        default:
            return 0;
    }
}

Value coerce(const Value& v, DataTypeEnum type) {
    if (v.isNull()) return v;
    switch (type) {
        case adTinyInt:
            return toInteger(v, -128, 127);
        case adUnsignedTinyInt:
            return toInteger(v, 0, 255);
        case adSmallInt:
            return toInteger(v, -32768, 32767);
        case adUnsignedSmallInt:
            return toInteger(v, 0, 65535);
        case adInteger:
            return toInteger(v, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
        case adUnsignedInt:
            return toInteger(v, 0, 4294967295LL);
        case adBigInt:
        case adUnsignedBigInt:
            return toInteger(v, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max());
        case adBoolean: {
            if (v.isText()) {
                const std::u16string& t = v.asText();
                if (equalNoCase(t, u"true") || equalNoCase(t, u"yes")) return Value::integer(-1);
                if (equalNoCase(t, u"false") || equalNoCase(t, u"no")) return Value::integer(0);
            }
            Value n = toInteger(v, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
            return Value::integer(n.asInt() != 0 ? -1 : 0);
        }
        case adSingle:
        case adDouble:
        case adCurrency:
        case adDecimal:
        case adNumeric:
        case adVarNumeric: {
            if (v.isNumber()) return Value::real(v.number());
            if (v.isText()) {
                Value parsed;
                if (!parseNumber(v.asText(), parsed)) conversionError();
                return Value::real(parsed.number());
            }
            conversionError();
        }
        case adDate:
        case adDBDate:
        case adDBTime:
        case adDBTimeStamp: {
            if (v.isNumber()) return Value::real(v.number());
            if (v.isText()) {
                double d = 0;
                if (parseDateText(v.asText(), d)) return Value::real(d);
                Value parsed;
                if (parseNumber(v.asText(), parsed)) return Value::real(parsed.number());
            }
            conversionError();
        }
        case adBSTR:
        case adChar:
        case adVarChar:
        case adLongVarChar:
        case adWChar:
        case adVarWChar:
        case adLongVarWChar:
            if (v.isText()) return v;
            if (v.isNumber()) return Value::text(numberText(v));
            conversionError();
        case adBinary:
        case adVarBinary:
        case adLongVarBinary:
            if (v.isBlob()) return v;
            if (v.isText()) {
                const std::u16string& t = v.asText();
                Blob b(reinterpret_cast<const char*>(t.data()), t.size() * 2);
                return Value::blob(std::move(b));
            }
            conversionError();
        default:
            return v;
    }
}

std::u16string numberText(const Value& v) {
    char buf[64];
    if (v.isInt()) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.asInt()));
    } else if (v.isReal()) {
        double d = v.asReal();
        if (d == std::floor(d) && std::fabs(d) < 1e15) {
            std::snprintf(buf, sizeof buf, "%.0f", d);
        } else {
            std::snprintf(buf, sizeof buf, "%.15g", d);
        }
    } else {
        return {};
    }
    return ascii(buf);
}

bool parseNumber(std::u16string_view text, Value& out) {
    std::string s;
    for (char16_t c : text) {
        if (c > 0x7f) return false;
        s.push_back(static_cast<char>(c));
    }
    std::size_t b = s.find_first_not_of(" \t\r\n");
    std::size_t e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    s = s.substr(b, e - b + 1);
    bool isInt = !s.empty();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c == '-' || c == '+') && i == 0 && s.size() > 1) continue;
        if (c < '0' || c > '9') {
            isInt = false;
            break;
        }
    }
    errno = 0;
    char* end = nullptr;
    if (isInt) {
        long long n = std::strtoll(s.c_str(), &end, 10);
        if (errno == 0 && end && *end == 0) {
            out = Value::integer(n);
            return true;
        }
        errno = 0;
    }
    double d = std::strtod(s.c_str(), &end);
    if (!end || *end != 0 || s.empty() || errno == ERANGE) return false;
    // strtod also takes "inf", "nan" and hex forms; a number here is decimal only.
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return false;
        }
    }
    out = Value::real(d);
    return true;
}

// ---- Dates
// --------------------------------------------------------------------------------------- OLE DATE:
// days since 1899-12-30; the fraction is the time of day. Negative dates count the days backwards
// but their fraction still runs forwards (-1.25 is 1899-12-29 06:00).

namespace {

long daysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

const long kOleEpochDays = daysFromCivil(1899, 12, 30);  // days from 1970-01-01

}  // namespace

bool dateToCivil(double date, Civil& out) {
    if (!(date > -657435.0 && date < 2958466.0)) return false;  // 100-01-01 .. 9999-12-31
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    long days = static_cast<long>(whole);
    long secs = std::lround(frac * 86400.0);
    if (secs >= 86400) {
        secs -= 86400;
        days += date >= 0 ? 1 : -1;
    }
    civilFromDays(days + kOleEpochDays, out.year, out.month, out.day);
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>(secs / 60 % 60);
    out.second = static_cast<int>(secs % 60);
    return true;
}

bool civilToDate(const Civil& c, double& out) {
    if (c.year < 100 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 ||
        c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
        c.second > 59) {
        return false;
    }
    long days =
        daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
        kOleEpochDays;
    // Reject days past the end of the month (2005-02-30).
    Civil back;
    civilFromDays(days + kOleEpochDays, back.year, back.month, back.day);
    if (back.day != c.day) return false;
    double frac = (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
    out = days >= 0 ? days + frac : days - frac;
    return true;
}

std::u16string dateIsoText(double date) {
    Civil c;
    if (!dateToCivil(date, c)) return {};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return ascii(buf);
}

bool parseDateText(std::u16string_view text, double& out) {
    std::string s;
    for (char16_t ch : text) {
        if (ch > 0x7f) return false;
        s.push_back(static_cast<char>(ch));
    }
    Civil c;
    char t = 0;
    int n = 0;
    int consumed = 0;
    if (std::sscanf(s.c_str(), " %4d-%2d-%2d%n", &c.year, &c.month, &c.day, &consumed) == 3) {
        const char* rest = s.c_str() + consumed;
        if (*rest == 'T' || *rest == ' ') {
            n = std::sscanf(rest + 1, "%2d:%2d:%2d", &c.hour, &c.minute, &c.second);
            if (n < 2) return false;
        } else if (*rest != 0) {
            while (*rest == ' ')
                ++rest;
            if (*rest) return false;
        }
        return civilToDate(c, out);
    }
    char ampm[3] = {0, 0, 0};
    n = std::sscanf(s.c_str(), " %2d/%2d/%4d %2d:%2d:%2d %2s", &c.month, &c.day, &c.year, &c.hour,
                    &c.minute, &c.second, ampm);
    if (n >= 3) {
        if (n == 7) {
            bool pm = (ampm[0] == 'P' || ampm[0] == 'p');
            if (c.hour == 12) c.hour = 0;
            if (pm) c.hour += 12;
        }
        (void)t;
        return civilToDate(c, out);
    }
    return false;
}

}  // namespace talmo::ado::engine
