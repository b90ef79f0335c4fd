// Locales and languages, case mapping and the lstr* functions.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text_internal.h"
#include "win/text.h"

namespace talmo::text {

namespace {

struct LocaleEntry {
    LCID lcid;
    const char* name;  // BCP 47
};

// The locales the system knows by name. The first entry of a language is its default.
constexpr LocaleEntry kLocales[] = {
    {0x0409, "en-US"}, {0x0809, "en-GB"}, {0x0C09, "en-AU"}, {0x1009, "en-CA"}, {0x1409, "en-NZ"},
    {0x1809, "en-IE"}, {0x412, "ko-KR"},  {0x0411, "ja-JP"}, {0x0804, "zh-CN"}, {0x1004, "zh-SG"},
    {0x0404, "zh-TW"}, {0x0C04, "zh-HK"}, {0x1404, "zh-MO"}, {0x0407, "de-DE"}, {0x0C07, "de-AT"},
    {0x0807, "de-CH"}, {0x040C, "fr-FR"}, {0x080C, "fr-BE"}, {0x0C0C, "fr-CA"}, {0x100C, "fr-CH"},
    {0x0C0A, "es-ES"}, {0x080A, "es-MX"}, {0x0410, "it-IT"}, {0x0413, "nl-NL"}, {0x0813, "nl-BE"},
    {0x0416, "pt-BR"}, {0x0816, "pt-PT"}, {0x0419, "ru-RU"}, {0x0415, "pl-PL"}, {0x041D, "sv-SE"},
    {0x0406, "da-DK"}, {0x0414, "nb-NO"}, {0x040B, "fi-FI"}, {0x0405, "cs-CZ"}, {0x040E, "hu-HU"},
    {0x041F, "tr-TR"}, {0x0408, "el-GR"}, {0x040D, "he-IL"}, {0x0401, "ar-SA"}, {0x041E, "th-TH"},
    {0x042A, "vi-VN"}, {0x0421, "id-ID"}, {0x0422, "uk-UA"},
};

constexpr LCID kFallback = 0x0409;

bool knownLcid(LCID lcid) {
    for (const auto& e : kLocales)
        if (e.lcid == LANGIDFROMLCID(lcid)) return true;
    return false;
}

std::mutex g_userMutex;
std::atomic<LCID> g_userLcid{0};

LCID userDefault() {
    if (LCID cached = g_userLcid.load(std::memory_order_acquire)) return cached;
    std::lock_guard lock(g_userMutex);
    if (LCID cached = g_userLcid.load()) return cached;
    LCID found = 0;
    // The order in which the C library chooses the message language.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        found = lcidFromLocaleName(v);
        break;
    }
    if (!found) found = kFallback;
    g_userLcid.store(found, std::memory_order_release);
    return found;
}

thread_local LCID t_threadLocale = 0;

}  // namespace

void refreshLocaleSettings() {
    std::lock_guard lock(g_userMutex);
    g_userLcid.store(0);
}

LCID lcidFromLocaleName(std::string_view name) {
    // Drop the encoding and modifier: "ko_KR.UTF-8@euro".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return 0;
    std::string lang(name.substr(0, name.find_first_of("_-")));
    std::string region;
    if (auto sep = name.find_first_of("_-"); sep != std::string_view::npos) {
        region = std::string(name.substr(sep + 1));
        // A script subtag: "zh-Hant-TW", "zh_Hans".
        if (region.size() == 4) {
            bool traditional = talmo::equalNoCaseAscii(region, "hant");
            region = traditional ? "TW" : "CN";
        } else if (auto sep2 = region.find_first_of("_-"); sep2 != std::string::npos) {
            bool traditional = talmo::equalNoCaseAscii(region.substr(0, sep2), "hant");
            std::string rest = region.substr(sep2 + 1);
            region = rest.empty() ? (traditional ? "TW" : "CN") : rest;
        }
    }
    const LocaleEntry* languageDefault = nullptr;
    for (const auto& e : kLocales) {
        std::string_view full(e.name);
        std::string_view elang = full.substr(0, full.find('-'));
        if (!talmo::equalNoCaseAscii(elang, lang)) continue;
        if (!languageDefault) languageDefault = &e;
        if (!region.empty() && talmo::equalNoCaseAscii(full.substr(elang.size() + 1), region))
            return e.lcid;
    }
    return languageDefault ? languageDefault->lcid : 0;
}

std::string localeName(LCID lcid) {
    for (const auto& e : kLocales)
        if (e.lcid == LANGIDFROMLCID(lcid)) return e.name;
    return {};
}

}  // namespace talmo::text

using namespace talmo::text;

namespace {

// Maps a zero-terminated or counted string in place, code point by code point; a character whose
// mapping would change the length is left as it is.
void mapInPlace(char16_t* s, std::size_t n, bool upper) {
    std::u16string_view view(s, n);
    std::u16string mapped = upper ? talmo::toUpperCase(view) : talmo::toLowerCase(view);
    if (mapped.size() == n) {
        std::memcpy(s, mapped.data(), n * sizeof(char16_t));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::u16string one = upper ? talmo::toUpperCase({&c, 1}) : talmo::toLowerCase({&c, 1});
        if (one.size() == 1) s[i] = one[0];
    }
}

LPWSTR mapString(LPWSTR s, bool upper) {
    // A pointer value below 0x10000 is a single character, mapped and returned as a value.
    auto v = reinterpret_cast<ULONG_PTR>(s);
    if ((v >> 16) == 0) {
        auto c = static_cast<char16_t>(v);
        mapInPlace(&c, 1, upper);
        return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(c));
    }
    mapInPlace(s, talmo::u16len(s), upper);
    return s;
}

}  // namespace

extern "C" {

LCID GetUserDefaultLCID() {
    return userDefault();
}
LCID GetSystemDefaultLCID() {
    return userDefault();
}
LANGID GetUserDefaultLangID() {
    return LANGIDFROMLCID(userDefault());
}
LANGID GetSystemDefaultLangID() {
    return LANGIDFROMLCID(userDefault());
}
LANGID GetUserDefaultUILanguage() {
    return LANGIDFROMLCID(userDefault());
}

LCID GetThreadLocale() {
    return t_threadLocale ? t_threadLocale : userDefault();
}

BOOL SetThreadLocale(LCID Locale) {
    if (Locale == LOCALE_USER_DEFAULT || Locale == LOCALE_SYSTEM_DEFAULT) Locale = userDefault();
    if (!knownLcid(Locale)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_threadLocale = Locale;
    return TRUE;
}

LPWSTR CharUpperW(LPWSTR lpsz) {
    return lpsz ? mapString(lpsz, true) : nullptr;
}
LPWSTR CharLowerW(LPWSTR lpsz) {
    return lpsz ? mapString(lpsz, false) : nullptr;
}
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) {
    if (!lpsz) return 0;
    mapInPlace(lpsz, cchLength, true);
    return cchLength;
}
DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) {
    if (!lpsz) return 0;
    mapInPlace(lpsz, cchLength, false);
    return cchLength;
}

int lstrlenW(LPCWSTR lpString) {
    return static_cast<int>(talmo::u16len(lpString));
}

// Ordered as the Windows word sort orders letters: without regard to case first, then a small
// letter before its capital.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    auto x = talmo::u16view(a), y = talmo::u16view(b);
    if (int c = talmo::compareNoCase(x, y); c != 0) return c < 0 ? -1 : 1;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] == y[i]) continue;
        bool xLower = talmo::toUpperCase({&x[i], 1}) != std::u16string_view(&x[i], 1);
        return xLower ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    int c = talmo::compareNoCase(talmo::u16view(a), talmo::u16view(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || iMaxLength <= 0) return lpString1;
    std::size_t n = 0;
    if (lpString2)
        while (n + 1 < static_cast<std::size_t>(iMaxLength) && lpString2[n]) {
            lpString1[n] = lpString2[n];
            ++n;
        }
    lpString1[n] = 0;
    return lpString1;
}

}  // extern "C"
