#include "player_root.h"

namespace devicelink {

bool IsDriveRoot(const std::u16string& root) {
    const char16_t c = root.empty() ? u'\0' : root[0];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    return letter && (root.size() == 2 || root.size() == 3) && root[1] == u':' &&
           (root.size() == 2 || root[2] == u'\\');
}

std::u16string RememberedPlayerName(const std::u16string& root) {
    if (root.empty() || IsDriveRoot(root)) return {};
    std::u16string name = root;
    if (name.starts_with(u"\\\\?\\")) name.erase(0, 4);
    // The kind ("mtp#") is the tracker's and says nothing of the device.
    if (const std::size_t hash = name.find(u'#');
        hash != std::u16string::npos && name.substr(0, hash).find(u'_') == std::u16string::npos)
        name.erase(0, hash + 1);
    while (!name.empty() && (name.back() == u'\\' || name.back() == u'#'))
        name.pop_back();
    // A registry value name: no separator of key paths.
    for (char16_t& ch : name)
        if (ch == u'\\') ch = u'#';
    return name;
}

}  // namespace devicelink
