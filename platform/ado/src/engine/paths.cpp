#include "engine/paths.h"

#include "win/path.h"

namespace talmo::ado::engine {

std::string nativePath(std::u16string_view path) {
    if (path.empty()) return {};
    // Linux paths pass as they are; Windows-form paths go through the drive table.
    if (path[0] == u'/') {
        std::string p;
        for (char16_t c : path) {
            if (c < 0x80) {
                p.push_back(static_cast<char>(c));
            } else {
                return talmo::fs::toNative(path).value_or(std::string());
            }
        }
        return p;
    }
    return talmo::fs::toNative(path).value_or(std::string());
}

}  // namespace talmo::ado::engine
