#include "engine/paths.h"

#include "win/utf.h"

namespace talmo::ado::engine {

std::string nativePath(std::u16string_view path) {
    if (path.empty()) return {};
    if (path.size() >= 2 && path[1] == u':') {
        char16_t drive = path[0];
        // Drive C: is the root of the Linux file system.
        if (drive != u'C' && drive != u'c') return {};
        std::u16string rest(path.substr(2));
        for (char16_t& c : rest) {
            if (c == u'\\') c = u'/';
        }
        if (rest.empty() || rest[0] != u'/') rest.insert(rest.begin(), u'/');
        return toUtf8(rest);
    }
    std::u16string p(path);
    if (p.size() > 1 && p[0] == u'\\' && p[1] != u'\\') {
        for (char16_t& c : p) {
            if (c == u'\\') c = u'/';
        }
    }
    return toUtf8(p);
}

}  // namespace talmo::ado::engine
