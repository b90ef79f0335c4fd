#include "id_texts.h"

namespace devicelink {

std::u16string JoinIdText(const std::vector<std::uint32_t>& ids) {
    std::u16string out;
    out.reserve(ids.size() * 6);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += u',';
        char16_t digits[10];
        int n = 0;
        std::uint32_t v = ids[i];
        do {
            digits[n++] = static_cast<char16_t>(u'0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            out += digits[--n];
    }
    return out;
}

std::vector<std::uint32_t> ParseIdText(const std::u16string& text) {
    std::vector<std::uint32_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(u",\"", start);
        if (end == std::u16string::npos) end = text.size();
        bool ok = end > start;
        std::uint64_t value = 0;
        for (std::size_t i = start; ok && i < end; ++i) {
            const char16_t c = text[i];
            if (c < u'0' || c > u'9') {
                ok = false;
            } else {
                value = value * 10 + static_cast<std::uint64_t>(c - u'0');
                ok = value <= UINT32_MAX;
            }
        }
        if (ok) ids.push_back(static_cast<std::uint32_t>(value));
        start = end + 1;
    }
    return ids;
}

}  // namespace devicelink
