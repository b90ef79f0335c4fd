/*
 * Reads and writes the settings under one registry key, maps model and language codes to resource
 * numbers and folder names, reads file versions and builds quoted command lines. Each getter opens
 * the key afresh and caches nothing, so a change made by another process is seen at the next call.
 * Text values pass through readText, which reports a missing value, and textOr, which puts a
 * fallback in its place.
 */
#include "agent_settings.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/registry_value.h"
#include "utils.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/version.h"

namespace agent {

namespace {

constexpr const char16_t* kAppKey = u"Software\\Talmo\\Talmo Hub";

// `text` is assigned only on success, and the characters are copied out because `stored` may point
// into the local `value`.
bool readText(const char16_t* name, std::u16string& text) {
    CRegistryValue value;
    const char16_t* stored = nullptr;
    if (!CRegistryKey().ReadValue(kAppKey, name, value) || !value.GetString(stored) || !stored)
        return false;
    text = stored;
    return true;
}

std::u16string textOr(const char16_t* name, std::u16string fallback) {
    std::u16string text;
    return readText(name, text) ? text : fallback;
}

// "1.23": 1 and 23; each part by its leading digits, as the C library's number reading does.
void splitVersion(const std::u16string& text, unsigned& major, unsigned& minor) {
    // Stops at the first character that is not a digit: "23b" gives 23, while "b23" and an empty
    // part give 0.
    const auto number = [](std::u16string_view part) {
        unsigned n = 0;
        for (const char16_t c : part) {
            if (c < u'0' || c > u'9') break;
            n = n * 10 + static_cast<unsigned>(c - u'0');
        }
        return n;
    };
    // Without a dot the whole text is the major part and minor is 0. In "1.23.4" the minor part is
    // "23.4", which reads as 23.
    const std::size_t dot = text.find(u'.');
    major = number(std::u16string_view(text).substr(0, dot));
    minor = dot == std::u16string::npos ? 0 : number(std::u16string_view(text).substr(dot + 1));
}

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    return talmo::toLowerCase(a) == talmo::toLowerCase(b);
}

}  // namespace

DWORD IsAutoDeviceOn() {
    CRegistryValue value;
    DWORD n = 1;
    // The stored number is returned as it is, so callers should test for nonzero and not for 1.
    if (CRegistryKey().ReadValue(kAppKey, u"autodevice", value) && value.GetDWORD(n)) return n;
    return 1;
}

std::u16string GetProgramPath() {
    return textOr(u"ProgramPath", u"");
}

std::u16string GetDeviceLanguage() {
    return textOr(u"devicelanguage", u"");
}

std::u16string GetDeviceMode() {
    return textOr(u"devicemode", u"");
}

// Callers set both outputs to 0 first, since a missing value leaves them alone;
// OnCheckFirmwareUpdate takes 0.0 as no known version.
void GetInstalledFirmwareVersion(unsigned& major, unsigned& minor) {
    std::u16string text;
    if (readText(u"FirmwareVersion", text)) splitVersion(text, major, minor);
}

void GetInstalledBootloaderVersion(const std::u16string& model, unsigned& major, unsigned& minor) {
    std::u16string text;
    if (readText((model + u"_Bootloader").c_str(), text)) splitVersion(text, major, minor);
}

int GetLinkIndex() {
    CRegistryValue value;
    DWORD n = 0;
    if (CRegistryKey().ReadValue(kAppKey, u"linkindex", value) && value.GetDWORD(n))
        return static_cast<int>(n);
    return 0;
}

void SetLinkIndex(int index) {
    CRegistryValue value;
    // The casts here and in GetLinkIndex mirror each other, so a negative index survives: -1 is
    // stored as 0xFFFFFFFF and read back as -1.
    value.SetDWORD(static_cast<DWORD>(index));
    CRegistryKey().WriteValue(kAppKey, u"linkindex", value);
}

std::u16string GetRefusedFirmware() {
    return textOr(u"firmwarerefused", u"");
}

// One mark is kept, so a newly refused image replaces the one before it.
void SetRefusedFirmware(const std::u16string& mark) {
    CRegistryValue value;
    value.SetString(mark.c_str());
    CRegistryKey().WriteValue(kAppKey, u"firmwarerefused", value);
}

UINT ModelImageStringId(std::u16string_view model) {
    static const std::pair<std::u16string_view, UINT> table[] = {
        {u"TALMO Q5", 629}, {u"Q5 6X lite", 631}, {u"Q5 20XB", 630}};
    for (const auto& [name, id] : table)
        if (equalNoCase(model, name)) return id;
    // An unknown or empty model gets the same image name as "TALMO Q5".
    return 629;
}

std::u16string DeviceLanguageFolder(std::u16string_view code) {
    static const char16_t* const codes[] = {
        u"afr", u"alb", u"bas", u"bye", u"bul", u"cat", u"cns", u"cnt", u"cro", u"cze",
        u"dan", u"dut", u"eng", u"est", u"fae", u"fin", u"fre", u"ger", u"gre", u"heb",
        u"hun", u"ice", u"ind", u"ita", u"jap", u"kor", u"lat", u"lit", u"nor", u"pol",
        u"por", u"rom", u"rus", u"ser", u"slk", u"sln", u"spa", u"swe", u"tur", u"ukr"};
    // The table holds lower-case codes, so the code is lowered before comparing: "JAP" matches
    // "jap" and gives "jpn". "jpn" itself is not a listed code and gives "kor".
    const std::u16string lower = talmo::toLowerCase(code);
    for (const char16_t* c : codes)
        if (lower == c) return lower == u"jap" ? u"jpn" : lower;
    return u"kor";
}

std::u16string AddressPart(UINT stringId) {
    std::u16string text = talmo::toLowerCase(LoadResString(stringId));
    // The empty check must come first, because back() on an empty string is undefined.
    if (!text.empty() && text.back() == u'/') text.pop_back();
    return text;
}

BOOL GetProgramVersionNumbers(const std::u16string& path, unsigned& number, unsigned& revision,
                              WORD* parts) {
    if (path.empty()) return FALSE;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return FALSE;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return FALSE;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return TRUE;
    const WORD p[4] = {HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                       HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
    number = 1000u * p[0] + 100u * p[1] + 10u * p[2];
    revision = p[3];
    if (parts) std::memcpy(parts, p, sizeof p);
    return TRUE;
}

std::u16string GetMainProgramVersionText() {
    unsigned number = 0, revision = 0;
    // Zeroed because GetProgramVersionNumbers can return TRUE without filling its outputs.
    WORD p[4] = {};
    if (!GetProgramVersionNumbers(GetProgramFolder() + u"\\tHub", number, revision, p)) return u"";
    return talmo::text::format(LoadResString(148).c_str(), p[0], p[1], p[2], p[3]);
}

std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (const std::u16string& arg : arguments) {
        if (!line.empty()) line += u' ';
        // Backslashes alone need no quoting, since Windows reads them literally unless a quote
        // follows. An empty argument must be quoted or it would vanish from the line.
        if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) {
            line += arg;
            continue;
        }
        line += u'"';
        // Counts backslashes not yet written, because how many are needed depends on the character
        // that follows them.
        std::size_t slashes = 0;
        for (const char16_t c : arg) {
            if (c == u'\\') {
                ++slashes;
                continue;
            }
            // Before a quote the run is doubled and one more escapes the quote, so one backslash
            // and a quote become three backslashes and a quote. Before other characters the run is
            // written unchanged.
            if (c == u'"')
                line.append(slashes * 2 + 1, u'\\');
            else
                line.append(slashes, u'\\');
            slashes = 0;
            line += c;
        }
        line.append(slashes * 2, u'\\');
        line += u'"';
    }
    return line;
}

}  // namespace agent
