/*
 * Gathers the track layout of an audio CD into a DiscToc and writes it out in three forms: plain
 * text, a query string and a hashed disc id. tocFromDisc fills a DiscToc from a disc's own track
 * list, and parseTocText fills one from the text that tocText wrote. The writers take its numbers
 * as they find them, so a caller should use a DiscToc only after the function that filled it
 * returned true. The functions share no state beyond the constants.
 */
#include "disc_toc.h"

#include <array>
#include <cstdio>

namespace talmo::identify {

namespace {

// Sectors of the lead-in before track 1 and of the gap that a second session adds.
constexpr std::int32_t kLeadIn = 150;
constexpr std::int32_t kSessionGap = 11400;
// Far more sectors than any disc holds (100 minutes).
constexpr std::int32_t kMaxSectors = 100 * 60 * 75 + kLeadIn;

// n must lie between 1 and 31, because a shift by 32 is undefined; the calls here use 1, 5 and 30.
std::uint32_t rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

}  // namespace

std::vector<std::uint8_t> sha1(std::string_view bytes) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m(bytes);
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    m += static_cast<char>(0x80);
    // The length field needs the last eight bytes of a block, so the padding stops at 56. The 804
    // characters that discId hashes grow to 805 with the marker byte, to 824 with zeros and to 832
    // with the length: 13 blocks.
    while (m.size() % 64 != 56)
        m += '\0';
    for (int i = 7; i >= 0; --i)
        m += static_cast<char>((bits >> (i * 8)) & 0xFF);
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Read as unsigned bytes, since a signed char of 0x80 or more would spread its sign
            // over the upper bits of the word.
            const auto* p = reinterpret_cast<const std::uint8_t*>(m.data() + block + i * 4);
            w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                   (std::uint32_t{p[2]} << 8) | p[3];
        }
        for (int i = 16; i < 80; ++i)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : h)
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>((v >> (i * 8)) & 0xFF));
    return out;
}

bool tocFromDisc(const cdrip::Toc& disc, DiscToc& out) {
    out = {};
    // The track count stands for "no audio track" until the loop finds one.
    std::size_t lastAudio = disc.tracks.size();
    for (std::size_t i = 0; i < disc.tracks.size(); ++i)
        if (disc.tracks[i].audio) lastAudio = i;
    if (lastAudio == disc.tracks.size()) return false;
    out.first = disc.tracks.front().number;
    out.last = disc.tracks[lastAudio].number;
    // A data track that comes before the last audio track keeps its place, so offsets stay in step
    // with the track numbers.
    for (std::size_t i = 0; i <= lastAudio; ++i)
        out.offsets.push_back(disc.tracks[i].startLsn + kLeadIn);
    // With a data track at sector 200000 after the audio, the lead-out is 200000 + 150 - 11400 =
    // 188750.
    out.leadout = lastAudio + 1 < disc.tracks.size()
                      ? disc.tracks[lastAudio + 1].startLsn + kLeadIn - kSessionGap
                      : disc.leadoutLsn + kLeadIn;
    // A data track too close behind the audio for a session gap gives no usable lead-out.
    return out.leadout > out.offsets.back();
}

std::u16string tocText(const DiscToc& toc) {
    std::string s = std::to_string(toc.first) + " " + std::to_string(toc.last) + " " +
                    std::to_string(toc.leadout);
    for (std::int32_t o : toc.offsets) {
        s += ' ';
        s += std::to_string(o);
    }
    // Digits, spaces and signs are ASCII, so widening each char gives the right UTF-16 unit.
    return std::u16string(s.begin(), s.end());
}

// out is cleared first and filled along the way, so after false it may hold part of a table and
// must not be used.
bool parseTocText(std::u16string_view text, DiscToc& out) {
    out = {};
    std::vector<std::int64_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u' ') {
            ++i;
            continue;
        }
        std::int64_t v = 0;
        std::size_t digits = 0;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
            v = v * 10 + (text[i] - u'0');
            // Testing after each digit keeps v small enough that a long run of digits cannot
            // overflow it.
            if (v > kMaxSectors) return false;
        }
        if (!digits || (i < text.size() && text[i] != u' ')) return false;
        numbers.push_back(v);
        // At most three leading numbers and 99 offsets.
        if (numbers.size() > 102) return false;
    }
    if (numbers.size() < 4) return false;
    const std::int64_t first = numbers[0], last = numbers[1];
    if (first < 1 || last > 99 || first > last) return false;
    // Tracks 1 to 3 need exactly six numbers: first, last, lead-out and three offsets.
    if (static_cast<std::int64_t>(numbers.size()) != 3 + (last - first + 1)) return false;
    out.first = static_cast<int>(first);
    out.last = static_cast<int>(last);
    out.leadout = static_cast<std::int32_t>(numbers[2]);
    std::int64_t previous = 0;
    for (std::size_t n = 3; n < numbers.size(); ++n) {
        if (numbers[n] < kLeadIn || numbers[n] <= previous) return false;
        previous = numbers[n];
        out.offsets.push_back(static_cast<std::int32_t>(numbers[n]));
    }
    return out.leadout > previous;
}

std::string tocQuery(const DiscToc& toc) {
    std::string s = std::to_string(toc.first) + "+" + std::to_string(toc.last) + "+" +
                    std::to_string(toc.leadout);
    for (std::int32_t o : toc.offsets) {
        s += '+';
        s += std::to_string(o);
    }
    return s;
}

std::string discId(const DiscToc& toc) {
    char hex[16];
    std::string text;
    std::snprintf(hex, sizeof hex, "%02X", toc.first);
    text += hex;
    std::snprintf(hex, sizeof hex, "%02X", toc.last);
    text += hex;
    // Slots without a track stay zero and are hashed as "00000000", so the text has the same
    // length however many tracks there are.
    std::array<std::int32_t, 100> slots{};
    slots[0] = toc.leadout;
    for (std::size_t i = 0; i < toc.offsets.size(); ++i) {
        const int number = toc.first + static_cast<int>(i);
        // The slot is the track number, not the position: a disc that starts at track 5 puts its
        // first offset in slot 5.
        if (number >= 1 && number <= 99) slots[static_cast<std::size_t>(number)] = toc.offsets[i];
    }
    for (std::int32_t v : slots) {
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(v));
        text += hex;
    }
    const std::vector<std::uint8_t> digest = sha1(text);
    // Base64 with '.', '_' and '-' in place of '+', '/' and '=' (the id goes into a path).
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    std::string id;
    // The 20 bytes make six full groups and one of two bytes, which ends in a single '-': 28
    // characters in all.
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        const std::uint32_t b0 = digest[i];
        const std::uint32_t b1 = i + 1 < digest.size() ? digest[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < digest.size() ? digest[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        id += kAlphabet[(v >> 18) & 63];
        id += kAlphabet[(v >> 12) & 63];
        id += i + 1 < digest.size() ? kAlphabet[(v >> 6) & 63] : '-';
        id += i + 2 < digest.size() ? kAlphabet[v & 63] : '-';
    }
    return id;
}

}  // namespace talmo::identify
