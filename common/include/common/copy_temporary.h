// The name a copy to the player is written under until it is whole (GetTempFileNameW with the
// prefix "~tq"): shared by the transfers that make such files and the clean-ups that remove
// those an unplug or a kill left behind.
#pragma once

#include <string_view>

inline constexpr char16_t kCopyTemporaryPrefix[] = u"~tq";

// "~tq", one to four hex digits, ".tmp", letter case aside (the player's volume ignores it).
// Nothing else is ours: "~tqNote.tmp" is the user's.
inline bool IsCopyTemporaryName(std::u16string_view name) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (name.size() < 8 || name.size() > 11) return false;
    const std::u16string_view head = u"~tq", tail = u".tmp";
    for (std::size_t i = 0; i < head.size(); ++i)
        if (lower(name[i]) != head[i]) return false;
    const std::size_t digitsEnd = name.size() - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (lower(name[digitsEnd + i]) != tail[i]) return false;
    for (std::size_t i = head.size(); i < digitsEnd; ++i) {
        const char16_t c = lower(name[i]);
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}
