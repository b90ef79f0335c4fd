// Paths for the benchmarks that hand files to the components.
#pragma once

#include <string>

#include "win/utf.h"

namespace benchsupport {

// A POSIX path as the Windows path the components take: on drive C:, with backslashes.
inline std::u16string windowsPath(const std::string& p) {
    std::u16string out = u"C:";
    for (char16_t c : talmo::toUtf16(p))
        out += c == u'/' ? u'\\' : c;
    return out;
}

}  // namespace benchsupport
