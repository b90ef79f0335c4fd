// The short name FAT's driver gives a database file's new file ("<file>.new") when the long
// name never reaches the disk: what a set's readers compare a leftover's name with.
#pragma once

#include <algorithm>
#include <string>

namespace talmo::devicedb {

// Whether `entry` is the short name the kernel's FAT driver makes of "<live>.new": the stem made
// of the long name's part before its last dot (dots and spaces dropped, upper case), cut for a
// "~n" tail, or its hashed form (two letters, four hex digits, "~n"), and the extension "NEW".
// Names are compared without regard to ASCII case.
inline bool isShortNameOfNew(const std::u16string& entry, const std::u16string& live) {
    const auto folded = [](std::u16string s) {
        for (char16_t& c : s)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        return s;
    };
    const std::u16string e = folded(entry);
    if (e.size() < 7 || e.compare(e.size() - 4, 4, u".new") != 0) return false;
    const std::u16string stem = e.substr(0, e.size() - 4);
    const std::size_t tilde = stem.find(u'~');
    if (tilde == std::u16string::npos || tilde == 0 || tilde + 1 >= stem.size() || stem.size() > 8)
        return false;
    for (std::size_t i = tilde + 1; i < stem.size(); ++i)
        if (stem[i] < u'0' || stem[i] > u'9') return false;
    std::u16string basis;
    for (char16_t c : folded(live))
        if (c != u'.' && c != u' ') basis += c;
    const std::u16string head = stem.substr(0, tilde);
    if (basis.compare(0, head.size(), head) == 0) return true;
    const auto hex = [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    };
    return head.size() == 6 && basis.compare(0, 2, head, 0, 2) == 0 &&
           std::all_of(head.begin() + 2, head.end(), hex);
}

}  // namespace talmo::devicedb
