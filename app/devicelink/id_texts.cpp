/*
 * Converts lists of 32-bit ids to comma-separated text and back, fills the places of a format
 * text, and compares names and paths without regard to case. The functions share no state; only
 * LiesBelow builds on another, SameText. Parsing a joined text gives back the same ids in the same
 * order, duplicates included.
 */
#include "id_texts.h"

#include "win/text.h"

namespace devicelink {

std::u16string JoinIdText(const std::vector<std::uint32_t>& ids) {
    std::u16string out;
    out.reserve(ids.size() * 6);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += u',';
        // Ten digits hold the largest value, 4294967295; they are produced last first and copied
        // out in reverse.
        char16_t digits[10];
        int n = 0;
        std::uint32_t v = ids[i];
        // The body runs once even for 0, which gives "0" rather than an empty token.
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
                // Checked after each digit, so value never exceeds 32 bits before the next
                // multiplication and the 64-bit sum cannot wrap, however long the token.
                ok = value <= UINT32_MAX;
            }
        }
        if (ok) ids.push_back(static_cast<std::uint32_t>(value));
        start = end + 1;
    }
    return ids;
}

}  // namespace devicelink

namespace devicelink {

std::u16string FillPlaces(const std::u16string& format,
                          std::initializer_list<std::u16string> args) {
    std::u16string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size()) {
            const char16_t kind = format[i + 1];
            if (kind == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if ((kind == u's' || kind == u'd') && next != args.end()) {
                // The argument is not scanned again, so a "%" inside it stays as it is.
                out += *next++;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::u16string LowerText(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

bool SameText(const std::u16string& a, const std::u16string& b) {
    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

bool LiesBelow(const std::u16string& path, const std::u16string& folder) {
    std::u16string base = folder;
    while (!base.empty() && base.back() == u'\\')
        base.pop_back();
    if (base.empty() || path.size() < base.size()) return false;
    if (!SameText(path.substr(0, base.size()), base)) return false;
    // The match must end at a component boundary: "E:\Music2" does not lie below "E:\Music".
    return path.size() == base.size() || path[base.size()] == u'\\';
}

}  // namespace devicelink
