// File names that the player's file system accepts.
#include <algorithm>

#include "utils.h"
#include "win/utf.h"

namespace {

constexpr std::u16string_view kRemoved = u"\\/:*?'\"<>|";
constexpr std::u16string_view kInvalid = u"\"*/:<>?\\|";

// The reserved names in code order: -2 CLOCK$, -3 AUX, -4 CON, -5 NUL, -6 PRN, -7.. COM1-9,
// -16.. LPT1-9. A fixed table: every name sent to the player is checked against all of them.
constexpr std::u16string_view kReserved[] = {u"CLOCK$", u"AUX",  u"CON",  u"NUL",  u"PRN",  u"COM1",
                                             u"COM2",   u"COM3", u"COM4", u"COM5", u"COM6", u"COM7",
                                             u"COM8",   u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4",
                                             u"LPT5",   u"LPT6", u"LPT7", u"LPT8", u"LPT9"};

std::u16string_view reservedName(int code) {
    return code <= -2 && code >= -24 ? kReserved[-code - 2] : std::u16string_view();
}

void cutTrailingDots(std::u16string& s) {
    while (!s.empty() && s.back() == u'.')
        s.pop_back();
}

}  // namespace

std::u16string RemoveInvalidNameChars(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text)
        if (kRemoved.find(c) == std::u16string_view::npos) out.push_back(c);
    return out;
}

int ValidateFileName(const std::u16string& name) {
    if (name.empty() || name.size() >= 256) return -1;
    for (char16_t c : name)
        if (c < 32 || kInvalid.find(c) != std::u16string_view::npos) return c;
    if (name.find_first_not_of(u'.') == std::u16string::npos) return u'.';
    if (name[0] == u'.') return 0;
    const std::u16string_view first = std::u16string_view(name).substr(0, name.find(u'.'));
    if (first.size() > 6) return 0;  // longer than every reserved name
    for (int code = -2; code >= -24; --code)
        if (talmo::equalNoCase(first, reservedName(code))) return code;
    return 0;
}

std::u16string GetReservedDeviceName(int code) {
    const std::u16string_view name = reservedName(code);
    return name.empty() ? u"Error" : std::u16string(name);
}

std::u16string MakeDeviceFileName(const std::u16string& title) {
    std::u16string name = RemoveInvalidNameChars(title);
    auto settle = [&name] {
        cutTrailingDots(name);
        if (name.empty()) name = LoadResString(684);
    };
    settle();
    // Each round removes characters or changes a reserved name for good, so the loop ends; the
    // bound guards against a language bundle whose own text for 684 is unusable.
    for (int round = 0; round < 64; ++round) {
        const int code = ValidateFileName(name);
        if (code == 0) break;
        if (code > 0) {
            std::erase(name, static_cast<char16_t>(code));
        } else if (code == -1) {
            if (name.size() < 256) break;
            name.resize(255);
        } else {
            const std::size_t dot = std::min(name.find(u'.'), name.size());
            name.insert(name.begin() + static_cast<std::ptrdiff_t>(dot), u'_');
        }
        settle();
    }
    return name;
}
