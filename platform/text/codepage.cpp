// Code-page conversions through iconv, with the configured ANSI and OEM code pages.
#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "text_internal.h"
#include "win/registry.h"
#include "win/text.h"

namespace talmo::text {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr UINT kUtf16Le = 1200, kUtf16Be = 1201;

// The iconv name of a Windows code page; null when the page is unknown.
const char* iconvName(UINT cp) {
    switch (cp) {
        case 437:
            return "CP437";
        case 737:
            return "CP737";
        case 775:
            return "CP775";
        case 850:
            return "CP850";
        case 852:
            return "CP852";
        case 855:
            return "CP855";
        case 857:
            return "CP857";
        case 860:
            return "CP860";
        case 861:
            return "CP861";
        case 862:
            return "CP862";
        case 863:
            return "CP863";
        case 864:
            return "CP864";
        case 865:
            return "CP865";
        case 866:
            return "CP866";
        case 869:
            return "CP869";
        case 874:
            return "CP874";
        case 932:
            return "CP932";
        case 936:
            return "CP936";
        case 949:
            return "CP949";
        case 950:
            return "CP950";
        case 1250:
            return "CP1250";
        case 1251:
            return "CP1251";
        case 1252:
            return "CP1252";
        case 1253:
            return "CP1253";
        case 1254:
            return "CP1254";
        case 1255:
            return "CP1255";
        case 1256:
            return "CP1256";
        case 1257:
            return "CP1257";
        case 1258:
            return "CP1258";
        case kUtf16Le:
            return "UTF-16LE";
        case kUtf16Be:
            return "UTF-16BE";
        case 10000:
            return "MACINTOSH";
        case 20127:
            return "ASCII";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 20932:
        case 51932:
            return "EUC-JP";
        case 51949:
            return "EUC-KR";
        case 50220:
        case 50221:
        case 50222:
            return "ISO-2022-JP";
        case 54936:
            return "GB18030";
        case 28591:
            return "ISO-8859-1";
        case 28592:
            return "ISO-8859-2";
        case 28593:
            return "ISO-8859-3";
        case 28594:
            return "ISO-8859-4";
        case 28595:
            return "ISO-8859-5";
        case 28596:
            return "ISO-8859-6";
        case 28597:
            return "ISO-8859-7";
        case 28598:
            return "ISO-8859-8";
        case 28599:
            return "ISO-8859-9";
        case 28603:
            return "ISO-8859-13";
        case 28605:
            return "ISO-8859-15";
        case CP_UTF7:
            return "UTF-7";
        default:
            return nullptr;
    }
}

// Pages whose bytes below 0x80 are ASCII, one byte each.
bool asciiCompatible(UINT cp) {
    switch (cp) {
        case kUtf16Le:
        case kUtf16Be:
        case 50220:
        case 50221:
        case 50222:
        case CP_UTF7:
            return false;
        default:
            return true;
    }
}

// The five bytes that the 1252 page leaves undefined map to the control characters of the same
// number, so that any byte string survives a round trip.
bool cp1252Hole(unsigned v) {
    return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D;
}

// iconv descriptors are not thread-safe and costly to open: one per page, direction and thread.
class Converters {
  public:
    ~Converters() {
        for (auto& [key, cd] : open_)
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    iconv_t get(UINT cp, bool toWide) {
        auto key = std::make_pair(cp, toWide);
        auto it = open_.find(key);
        if (it != open_.end()) {
            iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
            return it->second;
        }
        const char* name = iconvName(cp);
        iconv_t cd = name ? (toWide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE"))
                          : reinterpret_cast<iconv_t>(-1);
        open_[key] = cd;
        return cd;
    }

  private:
    std::map<std::pair<UINT, bool>, iconv_t> open_;
};

iconv_t converter(UINT cp, bool toWide) {
    thread_local Converters converters;
    return converters.get(cp, toWide);
}

// ---- Settings ------------------------------------------------------------------------------

std::atomic<bool> g_settingsLoaded{false};
std::mutex g_settingsMutex;
std::atomic<UINT> g_configuredAnsi{0}, g_configuredOem{0};

UINT readConfiguredPage(HKEY key, const char16_t* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != 4)
        return 0;
    return isSupportedCodePage(value) ? value : 0;
}

void loadSettings() {
    if (g_settingsLoaded.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_settingsMutex);
    if (g_settingsLoaded.load(std::memory_order_relaxed)) return;
    UINT ansi = 0, oem = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        ansi = readConfiguredPage(key, u"AnsiCodePage");
        oem = readConfiguredPage(key, u"OemCodePage");
        RegCloseKey(key);
    }
    g_configuredAnsi = ansi;
    g_configuredOem = oem;
    g_settingsLoaded.store(true, std::memory_order_release);
}

UINT ansiForLanguage(LANGID lang) {
    switch (PRIMARYLANGID(lang)) {
        case LANG_KOREAN:
            return 949;
        case LANG_JAPANESE:
            return 932;
        case LANG_CHINESE: {
            WORD sub = SUBLANGID(lang);
            // Simplified: China and Singapore; traditional: Taiwan, Hong Kong, Macao.
            return (sub == SUBLANG_CHINESE_SIMPLIFIED || sub == 0x04) ? 936 : 950;
        }
        default:
            return 1252;
    }
}

UINT oemForLanguage(LANGID lang) {
    UINT ansi = ansiForLanguage(lang);
    return ansi == 1252 ? 437 : ansi;
}

// Resolves the symbolic pages; 0 for an unknown page.
UINT resolve(UINT cp) {
    switch (cp) {
        case CP_ACP:
            return GetACP();
        case CP_OEMCP:
            return GetOEMCP();
        case CP_MACCP:
            return 10000;
        case CP_THREAD_ACP:
            return ansiForLanguage(LANGIDFROMLCID(GetThreadLocale()));
        default:
            return isSupportedCodePage(cp) ? cp : 0;
    }
}

}  // namespace

bool isSupportedCodePage(UINT cp) {
    return cp == CP_UTF8 || cp == CP_SYMBOL || iconvName(cp) != nullptr;
}

void refreshSettings() {
    std::lock_guard lock(g_settingsMutex);
    g_settingsLoaded.store(false, std::memory_order_release);
    refreshLocaleSettings();
}

// ---- Conversions -----------------------------------------------------------------------------

Result decode(std::string_view in, UINT page, bool strict, std::u16string& out) {
    out.clear();
    UINT cp = resolve(page);
    if (!cp) return Result::BadPage;
    if (cp == CP_UTF8) {
        out = toUtf16(in);
        // Valid UTF-8 is exactly what survives the way there and back.
        if (strict && out.find(kReplacement) != std::u16string::npos && toUtf8(out) != in)
            return Result::Invalid;
        return Result::Ok;
    }
    if (cp == CP_SYMBOL) {
        for (unsigned char b : in)
            out.push_back(static_cast<char16_t>(b >= 0x20 ? 0xF000 + b : b));
        return Result::Ok;
    }
    if (asciiCompatible(cp)) {
        bool ascii = true;
        for (unsigned char b : in)
            if (b >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) {
            out.assign(in.begin(), in.end());
            return Result::Ok;
        }
    }
    iconv_t cd = converter(cp, true);
    if (cd == reinterpret_cast<iconv_t>(-1)) return Result::BadPage;
    out.resize(in.size() + 4);
    auto* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t produced = 0;
    while (srcLeft > 0) {
        auto* dst = reinterpret_cast<char*>(out.data() + produced);
        std::size_t dstLeft = (out.size() - produced) * 2;
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        produced = out.size() - dstLeft / 2;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 8);
            continue;
        }
        // EILSEQ or EINVAL (a sequence cut off by the end): one byte becomes U+FFFD.
        if (produced + 1 > out.size()) out.resize(out.size() * 2 + 8);
        auto byte = static_cast<unsigned char>(*src);
        if (cp == 1252 && cp1252Hole(byte)) {
            out[produced++] = byte;
        } else {
            if (strict) return Result::Invalid;
            out[produced++] = kReplacement;
        }
        ++src;
        --srcLeft;
    }
    out.resize(produced);
    return Result::Ok;
}

Result encode(std::u16string_view in, UINT page, std::string_view defaultChar, bool strict,
              std::string& out, bool& usedDefault) {
    out.clear();
    usedDefault = false;
    UINT cp = resolve(page);
    if (!cp) return Result::BadPage;
    if (cp == CP_UTF8) {
        if (strict) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                char16_t c = in[i];
                if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
                    in[i + 1] <= 0xDFFF) {
                    ++i;
                } else if (c >= 0xD800 && c <= 0xDFFF) {
                    return Result::Invalid;
                }
            }
        }
        out = toUtf8(in);
        return Result::Ok;
    }
    if (defaultChar.empty()) defaultChar = "?";
    if (cp == CP_SYMBOL) {
        for (char16_t c : in) {
            if (c < 0x20) {
                out.push_back(static_cast<char>(c));
            } else if (c >= 0xF020 && c <= 0xF0FF) {
                out.push_back(static_cast<char>(c - 0xF000));
            } else {
                out += defaultChar;
                usedDefault = true;
            }
        }
        return Result::Ok;
    }
    if (asciiCompatible(cp)) {
        bool ascii = true;
        for (char16_t c : in)
            if (c >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) {
            out.assign(in.begin(), in.end());
            return Result::Ok;
        }
    }
    iconv_t cd = converter(cp, false);
    if (cd == reinterpret_cast<iconv_t>(-1)) return Result::BadPage;
    out.resize(in.size() * 2 + 8);
    auto* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
    std::size_t srcLeft = in.size() * 2;
    std::size_t produced = 0;
    auto flush = [&]() -> bool {
        // Ends a stateful encoding (ISO-2022) in its initial state.
        for (;;) {
            auto* dst = out.data() + produced;
            std::size_t dstLeft = out.size() - produced;
            std::size_t rc = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
            produced = out.size() - dstLeft;
            if (rc != static_cast<std::size_t>(-1)) return true;
            if (errno != E2BIG) return false;
            out.resize(out.size() * 2 + 8);
        }
    };
    while (srcLeft > 0) {
        auto* dst = out.data() + produced;
        std::size_t dstLeft = out.size() - produced;
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        produced = out.size() - dstLeft;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 8);
            continue;
        }
        // A character the page cannot hold (or a lone surrogate): the default character.
        char16_t c;
        std::memcpy(&c, src, 2);
        std::size_t units = 1;
        if (c >= 0xD800 && c <= 0xDBFF && srcLeft >= 4) {
            char16_t next;
            std::memcpy(&next, src + 2, 2);
            if (next >= 0xDC00 && next <= 0xDFFF) units = 2;
        }
        out.resize(produced);
        if (cp == 1252 && cp1252Hole(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            if (strict) return Result::Invalid;
            if (!flush()) return Result::Invalid;
            out.resize(produced);
            out += defaultChar;
            usedDefault = true;
        }
        produced = out.size();
        out.resize(produced + srcLeft + 8);
        src += units * 2;
        srcLeft -= units * 2;
    }
    if (!flush()) return Result::Invalid;
    out.resize(produced);
    return Result::Ok;
}

std::u16string toWide(std::string_view bytes, UINT codePage) {
    std::u16string out;
    if (decode(bytes, codePage, false, out) != Result::Ok) out = toUtf16(bytes);
    return out;
}

std::string toNarrow(std::u16string_view text, UINT codePage) {
    std::string out;
    bool used = false;
    if (encode(text, codePage, "?", false, out, used) != Result::Ok) out = toUtf8(text);
    return out;
}

bool representable(std::u16string_view text, UINT codePage) {
    std::string out;
    bool used = false;
    return encode(text, codePage, "?", true, out, used) == Result::Ok;
}

}  // namespace talmo::text

using namespace talmo::text;

extern "C" {

UINT GetACP() {
    loadSettings();
    if (UINT cp = g_configuredAnsi.load(); cp) return cp;
    return ansiForLanguage(LANGIDFROMLCID(GetThreadLocale()));
}

UINT GetOEMCP() {
    loadSettings();
    if (UINT cp = g_configuredOem.load(); cp) return cp;
    return oemForLanguage(LANGIDFROMLCID(GetThreadLocale()));
}

BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
    UINT cp = resolve(CodePage);
    switch (cp) {
        case 932:
            return (TestChar >= 0x81 && TestChar <= 0x9F) || (TestChar >= 0xE0 && TestChar <= 0xFC);
        case 936:
        case 949:
        case 950:
            return TestChar >= 0x81 && TestChar <= 0xFE;
        default:
            return FALSE;
    }
}

BOOL IsDBCSLeadByte(BYTE TestChar) {
    return IsDBCSLeadByteEx(CP_ACP, TestChar);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    try {
        if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
            (cchWideChar > 0 && !lpWideCharStr) ||
            (cchWideChar > 0 &&
             static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1
                                            : static_cast<std::size_t>(cbMultiByte);
        std::u16string out;
        Result r =
            decode({lpMultiByteStr, len}, CodePage, (dwFlags & MB_ERR_INVALID_CHARS) != 0, out);
        if (r == Result::BadPage) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (r == Result::Invalid) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (cchWideChar == 0) return static_cast<int>(out.size());
        if (out.size() > static_cast<std::size_t>(cchWideChar)) {
            std::memcpy(lpWideCharStr, out.data(), static_cast<std::size_t>(cchWideChar) * 2);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpWideCharStr, out.data(), out.size() * 2);
        return static_cast<int>(out.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    try {
        UINT cp = CodePage;
        bool utf = cp == CP_UTF8 || cp == CP_UTF7;
        if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
            (cbMultiByte > 0 && !lpMultiByteStr) || (utf && (lpDefaultChar || lpUsedDefaultChar)) ||
            (cbMultiByte > 0 &&
             static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::size_t len = cchWideChar == -1 ? talmo::u16len(lpWideCharStr) + 1
                                            : static_cast<std::size_t>(cchWideChar);
        std::string out;
        bool used = false;
        Result r = encode({lpWideCharStr, len}, cp, lpDefaultChar ? lpDefaultChar : "?",
                          utf && (dwFlags & WC_ERR_INVALID_CHARS), out, used);
        if (r == Result::BadPage) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (r == Result::Invalid) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
        if (cbMultiByte == 0) return static_cast<int>(out.size());
        if (out.size() > static_cast<std::size_t>(cbMultiByte)) {
            std::memcpy(lpMultiByteStr, out.data(), static_cast<std::size_t>(cbMultiByte));
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpMultiByteStr, out.data(), out.size());
        return static_cast<int>(out.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

}  // extern "C"
