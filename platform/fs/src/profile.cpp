// Profile ("key = value" in [sections]) reading with the Windows rules its callers rely on:
// section and key names compare without regard to case, the first section and the first key of
// a name win, blanks around names and values are trimmed, a value in matching quotes loses them,
// and values are cut at the caller's buffer. The narrow functions work on the file's bytes (ANSI
// code page text); the wide ones read a UTF-16 file with its byte-order mark, else decode the
// bytes with the ANSI code page.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "win/path.h"
#include "win/text.h"

namespace talmo::fs {

namespace {

// Answers profile queries by reading the whole file, parsing it into sections and copying the
// requested value or name list into the caller's buffer. The exported string functions load the
// text through `narrowFile` or `wideFile` and hand it to `lookup`, which runs `parse` and ends in
// `copyOut` or `copyList`. The integer functions call the string ones and convert the text with
// `toInteger`. Nothing is kept between calls, so each one sees the file as it is at that moment. A
// file that can't be opened acts like one without sections, which leads to the caller's default.
template <class C>
bool isBlank(C c) {
    return c == C(' ') || c == C('\t') || c == C('\r') || c == C('\v') || c == C('\f');
}

template <class C>
std::basic_string_view<C> trim(std::basic_string_view<C> s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only; any other character, accented letters included, must match exactly in
// a name.
template <class C>
C fold(C c) {
    return (c >= C('a') && c <= C('z')) ? C(c - 'a' + 'A') : c;
}

template <class C>
bool sameName(std::basic_string_view<C> a, std::basic_string_view<C> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

template <class C>
struct Key {
    std::basic_string<C> name, value;
};
// Keys stay in file order with duplicates kept, so a front-to-back search finds the first one and
// a listing shows them all.
template <class C>
struct Section {
    std::basic_string<C> name;
    std::vector<Key<C>> keys;
};

template <class C>
std::vector<Section<C>> parse(std::basic_string_view<C> text) {
    std::vector<Section<C>> sections;
    // Points into `sections`, whose growth may move its elements, so it is set again after each
    // push. While it is null, lines before the first header are dropped.
    Section<C>* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(C('\n'), pos);
        if (end == std::basic_string_view<C>::npos) end = text.size();
        // Trimming also removes the carriage return of a CRLF line end, since the split is at the
        // line feed alone.
        std::basic_string_view<C> line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == C(';')) continue;
        if (line.front() == C('[')) {
            // Text after the bracket is ignored, and a header without one takes the rest of the
            // line: both "[Main] x" and "[Main" give "Main".
            std::size_t close = line.find(C(']'));
            std::basic_string_view<C> name = trim(line.substr(
                1, close == std::basic_string_view<C>::npos ? line.size() - 1 : close - 1));
            sections.push_back({std::basic_string<C>(name), {}});
            current = &sections.back();
            continue;
        }
        if (!current) continue;
        // The first equals sign splits the line, so "a=b=c" is key "a" with value "b=c". Without
        // one, `substr` takes the whole line as a key with an empty value.
        std::size_t eq = line.find(C('='));
        Key<C> key;
        key.name = trim(line.substr(0, eq));
        if (eq != std::basic_string_view<C>::npos) {
            std::basic_string_view<C> value = trim(line.substr(eq + 1));
            // Quotes go after the trimming, so blanks inside them survive. One pair is removed,
            // and the length test keeps a lone quote character from counting as both ends.
            if (value.size() >= 2 && (value.front() == C('"') || value.front() == C('\'')) &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            key.value = value;
        }
        current->keys.push_back(std::move(key));
    }
    return sections;
}

// `toNative` also gives a path for a file that doesn't exist; `fopen` then fails, and the caller
// gets nullopt rather than empty text.
std::optional<std::string> readBytes(std::u16string_view windowsPath) {
    std::optional<std::string> native = toNative(windowsPath);
    if (!native) return std::nullopt;
    FILE* f = std::fopen(native->c_str(), "rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

std::u16string wideText(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string out;
        // Each unit is stored low byte first, so the bytes 41 00 give U+0041. An odd byte at the
        // end is left out.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8);
        return out;
    }
    // A UTF-8 mark is honoured too: it is skipped and the rest decoded as UTF-8 instead of with
    // the ANSI code page.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return text::toWide(std::string_view(bytes).substr(3), CP_UTF8);
    return text::toWide(bytes, CP_ACP);
}

// Copies a value cut at `size` - 1 characters (a double-byte character is never split in narrow
// text) and its zero; answers the length copied.
DWORD copyOut(std::string_view value, char* out, DWORD size) {
    // `size` must be at least 1, or the subtraction would wrap; `lookup` returns early on 0.
    const std::size_t limit = std::min<std::size_t>(value.size(), size - 1);
    std::size_t n = 0;
    while (n < limit) {
        const std::size_t len =
            (IsDBCSLeadByte(static_cast<BYTE>(value[n])) && n + 1 < value.size()) ? 2 : 1;
        // With `size` 4 the limit is 3: for "ab" plus a double-byte character, `n` stops at 2
        // because the pair would reach 4.
        if (n + len > limit) break;
        n += len;
    }
    std::copy_n(value.data(), n, out);
    out[n] = 0;
    return static_cast<DWORD>(n);
}
DWORD copyOut(std::u16string_view value, char16_t* out, DWORD size) {
    const std::size_t n = std::min<std::size_t>(value.size(), size - 1);
    std::copy_n(value.data(), n, out);
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// A list of names, each with its zero, and a final zero; cut as Windows cuts it (size - 2).
template <class C>
DWORD copyList(const std::vector<std::basic_string_view<C>>& names, C* out, DWORD size) {
    std::basic_string<C> all;
    for (auto n : names) {
        all += n;
        all += C(0);
    }
    // "a" and "bc" make five characters with their zeros and need a buffer of six. An empty list
    // writes a single zero and returns 0.
    if (all.size() + 1 <= size) {
        std::copy(all.begin(), all.end(), out);
        out[all.size()] = 0;
        return static_cast<DWORD>(all.size());
    }
    // Keeps `size - 2` below from wrapping.
    if (size < 2) {
        out[0] = 0;
        return 0;
    }
    // With `size` 5, the list "a", "bc" is cut to "a", a zero and "b", followed by two zeros, and
    // 3 is returned.
    std::copy_n(all.data(), size - 2, out);
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

// A null `app` lists the section names and a null `key` lists the keys of the matched section. The
// default is used when the section or key isn't found; a key that exists with an empty value
// returns that empty value.
template <class C>
DWORD lookup(const std::optional<std::basic_string<C>>& text, const C* app, const C* key,
             const C* def, C* out, DWORD size) {
    if (!out || size == 0) return 0;
    std::vector<Section<C>> sections;
    if (text) sections = parse<C>(*text);
    if (!app) {
        // These views point into `sections`, which must outlive the copy.
        std::vector<std::basic_string_view<C>> names;
        for (const auto& s : sections)
            names.push_back(s.name);
        return copyList(names, out, size);
    }
    const std::basic_string_view<C> appName = trim(std::basic_string_view<C>(app));
    for (const auto& s : sections) {
        if (!sameName<C>(s.name, appName)) continue;
        if (!key) {
            std::vector<std::basic_string_view<C>> names;
            for (const auto& k : s.keys)
                names.push_back(k.name);
            return copyList(names, out, size);
        }
        const std::basic_string_view<C> keyName = trim(std::basic_string_view<C>(key));
        for (const auto& k : s.keys)
            if (sameName<C>(k.name, keyName))
                return copyOut(std::basic_string_view<C>(k.value), out, size);
        // Stops even if the key wasn't in this section, so a later section of the same name can't
        // supply it and the default applies.
        break;  // the first section of a name wins
    }
    std::basic_string_view<C> fallback =
        def ? std::basic_string_view<C>(def) : std::basic_string_view<C>();
    // Only trailing spaces are cut from the default; leading blanks and tabs stay, unlike in
    // values from the file.
    while (!fallback.empty() && fallback.back() == C(' '))
        fallback.remove_suffix(1);
    return copyOut(fallback, out, size);
}

// Blanks, a sign, "0x" for hexadecimal, then digits up to the first other character; the value
// wraps at 32 bits.
template <class C>
INT toInteger(std::basic_string_view<C> s) {
    std::size_t i = 0;
    while (i < s.size() && (isBlank(s[i]) || s[i] == C('\n')))
        ++i;
    bool negative = false;
    // Steps over either sign but remembers only the minus.
    if (i < s.size() && (s[i] == C('-') || s[i] == C('+'))) negative = s[i++] == C('-');
    unsigned base = 10;
    if (i + 1 < s.size() && s[i] == C('0') && (s[i + 1] == C('x') || s[i + 1] == C('X'))) {
        base = 16;
        i += 2;
    }
    std::uint32_t value = 0;
    for (; i < s.size(); ++i) {
        unsigned digit;
        const C c = s[i];
        if (c >= C('0') && c <= C('9'))
            digit = static_cast<unsigned>(c - C('0'));
        else if (base == 16 && fold(c) >= C('A') && fold(c) <= C('F'))
            digit = static_cast<unsigned>(fold(c) - C('A') + 10);
        else
            break;
        // "0x1F" gives 1 * 16 + 15 = 31, "12abc" gives 12, and "4294967297" wraps to 1. Text
        // without leading digits gives 0.
        value = value * base + digit;
    }
    // Negating as unsigned keeps the wrap well defined: "-5" becomes 0xFFFFFFFB, which is -5 as an
    // INT.
    return static_cast<INT>(negative ? 0u - value : value);
}

std::optional<std::string> narrowFile(LPCSTR fileName) {
    if (!fileName) return std::nullopt;
    return readBytes(text::toWide(fileName, CP_ACP));
}
std::optional<std::u16string> wideFile(LPCWSTR fileName) {
    if (!fileName) return std::nullopt;
    std::optional<std::string> bytes = readBytes(fileName);
    if (!bytes) return std::nullopt;
    return wideText(*bytes);
}

}  // namespace

}  // namespace talmo::fs

using namespace talmo::fs;

extern "C" DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                          LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    return lookup<char>(narrowFile(lpFileName), lpAppName, lpKeyName, lpDefault, lpReturnedString,
                        nSize);
}

extern "C" DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize,
                                          LPCWSTR lpFileName) {
    return lookup<char16_t>(wideFile(lpFileName), lpAppName, lpKeyName, lpDefault, lpReturnedString,
                            nSize);
}

extern "C" UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                      LPCSTR lpFileName) {
    char buf[512];
    // Null names are caught first, since the string function would answer them with a list. A
    // length of 0 means a missing file, section or key, or an empty value, and all of these give
    // `nDefault`; text that isn't a number gives 0 instead.
    if (!lpAppName || !lpKeyName ||
        GetPrivateProfileStringA(lpAppName, lpKeyName, "", buf, sizeof buf, lpFileName) == 0)
        return static_cast<UINT>(nDefault);
    return static_cast<UINT>(toInteger<char>(buf));
}

extern "C" UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                      LPCWSTR lpFileName) {
    char16_t buf[512];
    // The size passed is 512 characters, not bytes as `sizeof` would give for this wide buffer.
    if (!lpAppName || !lpKeyName ||
        GetPrivateProfileStringW(lpAppName, lpKeyName, u"", buf, 512, lpFileName) == 0)
        return static_cast<UINT>(nDefault);
    return static_cast<UINT>(toInteger<char16_t>(buf));
}
