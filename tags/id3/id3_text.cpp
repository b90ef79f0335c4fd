#include "id3_text.h"

#include <climits>

#include "win/text.h"
#include "win/utf.h"

namespace talmo::tags::detail {

std::u16string limitText(std::u16string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    // Keep a pair whole: drop a high surrogate whose partner would be cut off.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.resize(n);
    return text;
}

std::u16string decodeCodePage(const std::uint8_t* p, std::size_t n, UINT codePage) {
    std::size_t len = 0;
    bool ascii = true;
    while (len < n && p[len] != 0) {
        if (p[len] >= 0x80) ascii = false;
        ++len;
    }
    if (ascii) return std::u16string(p, p + len);  // every configured code page extends ASCII
    return text::toWide(std::string_view(reinterpret_cast<const char*>(p), len), codePage);
}

namespace {

std::u16string decodeUtf16(const std::uint8_t* p, std::size_t n, bool bigEndian,
                           std::size_t* consumed, std::size_t skipped) {
    std::u16string out;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        char16_t c = bigEndian ? static_cast<char16_t>((p[i] << 8) | p[i + 1])
                               : static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        if (c == 0) {
            if (consumed) *consumed = skipped + i + 2;
            return out;
        }
        out.push_back(c);
    }
    if (consumed) *consumed = skipped + n;
    return out;
}

}  // namespace

std::u16string decodeId3Text(int encoding, const std::uint8_t* p, std::size_t n,
                             std::size_t* consumed) {
    switch (encoding) {
        case 0:
        case 3: {
            std::size_t len = 0;
            while (len < n && p[len] != 0)
                ++len;
            if (consumed) *consumed = len < n ? len + 1 : n;
            if (encoding == 0) return decodeCodePage(p, len, CP_ACP);
            return toUtf16(std::string_view(reinterpret_cast<const char*>(p), len));
        }
        case 1:
            if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF)
                return decodeUtf16(p + 2, n - 2, true, consumed, 2);
            if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE)
                return decodeUtf16(p + 2, n - 2, false, consumed, 2);
            return decodeUtf16(p, n, false, consumed, 0);
        case 2:
            return decodeUtf16(p, n, true, consumed, 0);
        default:
            if (consumed) *consumed = n;
            return {};
    }
}

namespace {
bool isSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}
}  // namespace

bool startsWithNumber(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    return i < text.size() && text[i] >= u'0' && text[i] <= u'9';
}

std::int32_t wtol(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > static_cast<long long>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::u16string trimTrailingSpaces(std::u16string text) {
    while (!text.empty() && text.back() == u' ')
        text.pop_back();
    return text;
}

std::string toAnsiLimited(std::u16string_view text, std::size_t maxBytes) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < maxBytes) {
        char16_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t units = (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
        std::string bytes = text::toNarrow(text.substr(i, units), CP_ACP);
        if (out.size() + bytes.size() > maxBytes) break;
        out += bytes;
        i += units;
    }
    return out;
}

}  // namespace talmo::tags::detail
