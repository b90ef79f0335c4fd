// UTF-8 <-> UTF-16 conversion and case-insensitive comparison of wide text.
//
// Every wide string of the system is UTF-16 in char16_t; Linux file names and the stores are UTF-8.
// Malformed input never fails a conversion: it becomes U+FFFD, as Python's errors="replace" does.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "win/base.h"

namespace talmo {

TALMO_API std::string toUtf8(std::u16string_view text);
TALMO_API std::u16string toUtf16(std::string_view text);

// Length of a zero-terminated wide string (0 for null).
inline std::size_t u16len(const char16_t* s) {
    if (!s) return 0;
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
inline std::u16string_view u16view(const char16_t* s) {
    return {s ? s : u"", u16len(s)};
}

// ASCII-only folding (A-Z to a-z), as the Win32 file and registry code of the components assumes
// when it compares extensions and tags.
inline constexpr char16_t foldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
TALMO_API std::u16string foldAscii(std::u16string_view text);
TALMO_API int compareNoCaseAscii(std::u16string_view a, std::u16string_view b);
// The same for narrow (UTF-8 or ASCII) text: only A-Z fold.
TALMO_API bool equalNoCaseAscii(std::string_view a, std::string_view b);

// Full simple case folding (Unicode lower case of each code point), for names that Windows
// compares without regard to case: registry keys and values, file names on FAT, text columns.
TALMO_API char32_t foldChar(char32_t c);
TALMO_API std::u16string foldCase(std::u16string_view text);
TALMO_API std::u16string toUpperCase(std::u16string_view text);
TALMO_API std::u16string toLowerCase(std::u16string_view text);
// <0, 0, >0 comparing the folded forms code point by code point.
TALMO_API int compareNoCase(std::u16string_view a, std::u16string_view b);
inline bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && compareNoCase(a, b) == 0;
}

}  // namespace talmo
