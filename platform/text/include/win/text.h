// Code pages, locales and formatted wide text.
//
// Where Windows code converted with the "ANSI" or "OEM" code page, the configured code pages are
// used: the registry values `AnsiCodePage` and `OemCodePage` (REG_DWORD) under
// HKEY_CURRENT_USER\Software\Talmo\Platform, else a default by user-interface language (Korean
// 949, Japanese 932, Simplified Chinese 936, Traditional Chinese 950, others 1252 and OEM 437).
// The user-interface language is the thread locale (SetThreadLocale), else the user default,
// which comes from LANG/LC_ALL/LC_MESSAGES. Conversions go through iconv.
// UTF-8 <-> UTF-16 and case folding live in "win/utf.h".
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "win/base.h"
#include "win/utf.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_SYMBOL 42u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Language identifiers (primary language in the low 10 bits).
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)
#define MAKELCID(lgid, srtid)                                                  \
    (static_cast<DWORD>((static_cast<DWORD>(static_cast<WORD>(srtid)) << 16) | \
                        static_cast<WORD>(lgid)))
#define LANGIDFROMLCID(lcid) (static_cast<WORD>(lcid))
#define SORT_DEFAULT 0x0
#define LANG_NEUTRAL 0x00
#define LANG_CHINESE 0x04
#define LANG_GERMAN 0x07
#define LANG_ENGLISH 0x09
#define LANG_SPANISH 0x0a
#define LANG_FRENCH 0x0c
#define LANG_ITALIAN 0x10
#define LANG_JAPANESE 0x11
#define LANG_KOREAN 0x12
#define LANG_DUTCH 0x13
#define LANG_PORTUGUESE 0x16
#define LANG_RUSSIAN 0x19
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_CHINESE_TRADITIONAL 0x01
#define SUBLANG_CHINESE_SIMPLIFIED 0x02
#define SUBLANG_KOREAN 0x01
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u

extern "C" {
// Return the number of units written (or needed when the output size is 0), 0 on failure with
// GetLastError() = ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER or
// ERROR_NO_UNICODE_TRANSLATION. A length of -1 includes the terminator.
TALMO_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                  int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
TALMO_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                  int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                  LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
TALMO_API UINT GetACP();
TALMO_API UINT GetOEMCP();
TALMO_API BOOL IsDBCSLeadByte(BYTE TestChar);
TALMO_API BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
TALMO_API LANGID GetUserDefaultLangID();
TALMO_API LANGID GetSystemDefaultLangID();
TALMO_API LANGID GetUserDefaultUILanguage();
TALMO_API LCID GetUserDefaultLCID();
TALMO_API LCID GetSystemDefaultLCID();
TALMO_API LCID GetThreadLocale();
TALMO_API BOOL SetThreadLocale(LCID Locale);
// In-place case mapping of a zero-terminated string (full Unicode), as the Windows calls do.
TALMO_API LPWSTR CharUpperW(LPWSTR lpsz);
TALMO_API LPWSTR CharLowerW(LPWSTR lpsz);
TALMO_API DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
TALMO_API DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
TALMO_API int lstrlenW(LPCWSTR lpString);
TALMO_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
TALMO_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
TALMO_API LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
// Formats as talmo::text::format does, into a buffer of at most 1024 characters.
TALMO_API int wsprintfW(LPWSTR buffer, LPCWSTR fmt, ...);
TALMO_API int wvsprintfW(LPWSTR buffer, LPCWSTR fmt, va_list args);
}

#define ERROR_NO_UNICODE_TRANSLATION 1113L

namespace talmo::text {

// Code-page conversions of whole strings (CP_ACP, CP_OEMCP, CP_UTF8 or an explicit page).
// Characters that cannot be represented become '?' (to narrow) or U+FFFD (to wide).
TALMO_API std::u16string toWide(std::string_view bytes, UINT codePage = CP_ACP);
TALMO_API std::string toNarrow(std::u16string_view text, UINT codePage = CP_ACP);
// True when every character of the text can be written in the code page.
TALMO_API bool representable(std::u16string_view text, UINT codePage);
// True for the explicit code pages that the conversions know (CP_UTF8, 1200, 437, 932, ...).
TALMO_API bool isSupportedCodePage(UINT codePage);

// Re-reads the configured code pages and the user's locale (LANG...); they are read once per
// process otherwise, as Windows fixes them for a session.
TALMO_API void refreshSettings();

// The locale identifier of a POSIX or BCP 47 locale name ("ko_KR.UTF-8", "ja-JP", "zh_TW",
// "de"); 0 when the language is not known.
TALMO_API LCID lcidFromLocaleName(std::string_view name);
// The BCP 47 name of a locale identifier ("ko-KR"); empty when unknown.
TALMO_API std::string localeName(LCID lcid);

// printf-style formatting into wide text, as the wide Windows functions format. %s and %ls take a
// const char16_t* (null prints "(null)"); %hs and %S take a narrow char* (converted from CP_ACP);
// %c takes a wide character, %hc and %C a narrow one. %d %i %u %x %X %o %e %E %f %g %G %a %p %%;
// the size prefixes hh, h, l (32 bits, as on Windows: a LONG or DWORD), ll and I64 (64 bits),
// I, z, j, t (pointer-sized) and L (long double); flags - + space 0 #; width and precision, also
// as *. %p prints 16 upper-case hexadecimal digits. %n writes nothing.
TALMO_API std::u16string format(const char16_t* fmt, ...);
TALMO_API std::u16string vformat(const char16_t* fmt, va_list args);
// Formats into a caller's buffer of `count` units (terminator included); returns the units
// written without the terminator, or -1 when it did not fit (the buffer then holds a terminated,
// cut text), as _snwprintf_s with _TRUNCATE does.
TALMO_API int formatInto(char16_t* buffer, std::size_t count, const char16_t* fmt, ...);

}  // namespace talmo::text
