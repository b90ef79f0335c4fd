// OLE DATE: days since 1899-12-30 with the time of day as the fraction (counting forward also for
// negative dates). Linux-side local-time conversions live only here.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "win/oleauto.h"
#include "win/utf.h"

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(yy + (*m <= 2));
}

const long long kEpoch = daysFromCivil(1899, 12, 30);

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
unsigned daysInMonth(int y, unsigned m) {
    static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : k[m - 1];
}

// DATE from calendar fields (validated by the caller).
double makeDate(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, double s) {
    long long day = daysFromCivil(y, mo, d) - kEpoch;
    double frac = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
    return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

struct Fields {
    int year;
    unsigned month, day, hour, minute, second, dayOfWeek;
    long long dayNumber;  // days from 1899-12-30
    long secondsOfDay;
};

bool splitDate(double date, Fields* f) {
    if (!(date >= -657434.0 && date < 2958466.0)) return false;
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    long long day = static_cast<long long>(whole);
    long secs = std::lround(frac * 86400.0);
    if (secs >= 86400) {
        secs -= 86400;
        day += 1;
    }
    civilFromDays(day + kEpoch, &f->year, &f->month, &f->day);
    f->hour = static_cast<unsigned>(secs / 3600);
    f->minute = static_cast<unsigned>(secs / 60 % 60);
    f->second = static_cast<unsigned>(secs % 60);
    f->dayOfWeek = static_cast<unsigned>(((day % 7) + 7 + 6) % 7);  // 1899-12-30 was a Saturday
    f->dayNumber = day;
    f->secondsOfDay = secs;
    return true;
}

// Reads an unsigned number of 1 to `maxDigits` digits.
bool readUint(std::string_view s, std::size_t& p, unsigned maxDigits, unsigned* out) {
    unsigned v = 0, n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && n < maxDigits) {
        v = v * 10 + static_cast<unsigned>(s[p] - '0');
        ++p;
        ++n;
    }
    if (n == 0) return false;
    *out = v;
    return true;
}

bool readTime(std::string_view s, std::size_t& p, unsigned* h, unsigned* mi, unsigned* sec) {
    *sec = 0;
    if (!readUint(s, p, 2, h) || p >= s.size() || s[p] != ':') return false;
    ++p;
    if (!readUint(s, p, 2, mi)) return false;
    if (p < s.size() && s[p] == ':') {
        ++p;
        if (!readUint(s, p, 2, sec)) return false;
        if (p < s.size() && s[p] == '.') {  // fractions of a second are dropped
            ++p;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9')
                ++p;
        }
    }
    std::size_t q = p;
    while (q < s.size() && s[q] == ' ')
        ++q;
    if (q + 1 < s.size() + 0 && (s.substr(q, 2) == "AM" || s.substr(q, 2) == "am" ||
                                 s.substr(q, 2) == "PM" || s.substr(q, 2) == "pm")) {
        if (*h < 1 || *h > 12) return false;
        bool pm = s[q] == 'P' || s[q] == 'p';
        *h = (*h % 12) + (pm ? 12 : 0);
        p = q + 2;
    }
    return *h < 24 && *mi < 60 && *sec < 60;
}

}  // namespace

extern "C" {

INT SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* pvtime) {
    if (!st || !pvtime) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59)
        return FALSE;
    *pvtime = makeDate(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond);
    return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME st) {
    if (!st) return FALSE;
    Fields f;
    if (!splitDate(vtime, &f) || f.year > 9999) return FALSE;
    st->wYear = static_cast<WORD>(f.year);
    st->wMonth = static_cast<WORD>(f.month);
    st->wDayOfWeek = static_cast<WORD>(f.dayOfWeek);
    st->wDay = static_cast<WORD>(f.day);
    st->wHour = static_cast<WORD>(f.hour);
    st->wMinute = static_cast<WORD>(f.minute);
    st->wSecond = static_cast<WORD>(f.second);
    st->wMilliseconds = 0;
    return TRUE;
}

}  // extern "C"

namespace talmo::com {

DATE dateFromUnixTime(double seconds) {
    double whole = std::floor(seconds);
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    localtime_r(&t, &tm);
    return makeDate(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                    static_cast<unsigned>(tm.tm_min), tm.tm_sec + (seconds - whole));
}

double unixTimeFromDate(DATE date) {
    Fields f;
    if (!splitDate(date, &f)) return 0;
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = static_cast<int>(f.month) - 1;
    tm.tm_mday = static_cast<int>(f.day);
    tm.tm_hour = static_cast<int>(f.hour);
    tm.tm_min = static_cast<int>(f.minute);
    tm.tm_sec = static_cast<int>(f.second);
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

DATE nowDate() {
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return dateFromUnixTime(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
}

std::u16string dateToText(DATE date) {
    Fields f;
    if (!splitDate(date, &f)) return u"";
    char buf[40];
    if (f.dayNumber == 0)
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", f.hour, f.minute, f.second);
    else if (f.secondsOfDay == 0)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", f.year, f.month, f.day);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", f.year, f.month, f.day,
                      f.hour, f.minute, f.second);
    return talmo::toUtf16(buf);
}

bool dateFromText(std::u16string_view text, DATE* out) {
    std::string s = talmo::toUtf8(text);
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    s = s.substr(b, s.find_last_not_of(" \t") - b + 1);
    std::size_t p = 0;
    unsigned h = 0, mi = 0, sec = 0;
    // A time alone: day 0.
    if (s.find_first_of("-/") == std::string::npos) {
        if (!readTime(s, p, &h, &mi, &sec) || p != s.size()) return false;
        *out = makeDate(1899, 12, 30, h, mi, sec);
        return true;
    }
    unsigned y, mo, d;
    if (!readUint(s, p, 4, &y) || p >= s.size() || (s[p] != '-' && s[p] != '/')) return false;
    char sep = s[p++];
    if (!readUint(s, p, 2, &mo) || p >= s.size() || s[p] != sep) return false;
    ++p;
    if (!readUint(s, p, 2, &d)) return false;
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 ||
        d > daysInMonth(static_cast<int>(y), mo))
        return false;
    if (p < s.size()) {
        if (s[p] != ' ' && s[p] != 'T') return false;
        while (p < s.size() && (s[p] == ' ' || s[p] == 'T'))
            ++p;
        if (!readTime(s, p, &h, &mi, &sec)) return false;
        if (p != s.size()) return false;
    }
    *out = makeDate(static_cast<int>(y), mo, d, h, mi, sec);
    return true;
}

}  // namespace talmo::com
