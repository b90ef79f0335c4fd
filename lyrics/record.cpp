/*
 * Writes wrapped pieces into a player's byte record and reads such a record back into lines and
 * items. buildLyricRecord draws three key bytes, stores them in the header and scrambles the times
 * with them; loadLyricRecord rebuilds the key from the same bytes. Both sides choose between two
 * entry layouts by the version pair, so their offsets must change together. The loader works on
 * local lists and moves them into the slot at the end, where itemAt and itemAtSigned search the
 * items.
 */
#include "record.h"

#include <algorithm>

#include "scramble.h"

namespace talmo::lyrics {

namespace {

std::uint8_t draw(std::mt19937& random, std::uint8_t lo, std::uint8_t hi) {
    return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(lo, hi)(random));
}

void putUnit(std::vector<std::uint8_t>& out, char16_t c) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
}

// Cut at `units` without leaving half of a surrogate pair.
std::u16string_view cutUnits(std::u16string_view s, std::size_t units) {
    if (s.size() <= units) return s;
    if (units > 0 && s[units - 1] >= 0xD800 && s[units - 1] <= 0xDBFF) --units;
    return s.substr(0, units);
}

}  // namespace

std::vector<std::uint8_t> buildLyricRecord(const CurrentPlayer& player,
                                           const std::vector<LyricPiece>& pieces,
                                           std::uint8_t bitRateByte, std::mt19937& random) {
    const std::size_t count = std::min(pieces.size(), kMaxRecordEntries);
    std::vector<std::uint8_t> r(kRecordHeader, 0);
    // The mark takes at most bytes 1 to 13 and its closing bracket at most byte 14, which keeps
    // both clear of the version at 16.
    const std::string mark = player.markType.substr(0, kMaxMarkType);
    r[0] = '[';
    std::copy(mark.begin(), mark.end(), r.begin() + 1);
    r[1 + mark.size()] = ']';
    r[16] = player.hiVersion;
    r[17] = player.loVersion;
    const std::uint8_t a = draw(random, scramble::kMinA, scramble::kMaxA);
    const std::uint8_t b = draw(random, scramble::kMinB, scramble::kMaxB);
    const std::uint8_t c = draw(random, scramble::kMinC, scramble::kMaxC);
    r[18] = a;
    r[19] = b;
    r[20] = c;
    r[21] = static_cast<std::uint8_t>(count >> 8);
    r[22] = static_cast<std::uint8_t>(count);
    r[24] = bitRateByte;
    r[26] = static_cast<std::uint8_t>(player.displayWidth & 0xFF);
    r[28] = player.displayLines;
    const std::uint32_t key = scramble::key(a, b, c);
    // This cap keeps time + key within 21 bits, so put() masks nothing away and get() returns the
    // same time. With a = b = c = 1 the key is 528449; time 1000 gives the sum 529449 and the
    // bytes A8 A9 A0.
    const std::uint32_t maxTime = scramble::kTimeMask - key;
    const bool fixed = player.fixedLayout();
    for (std::size_t i = 0; i < count; ++i) {
        const LyricPiece& p = pieces[i];
        const auto time = static_cast<std::uint32_t>(std::clamp<std::int64_t>(p.time, 0, maxTime));
        std::uint8_t t[3];
        scramble::put(time, key, t);
        if (fixed) {
            // The fixed entry is 54 bytes: a head of six with zeros at 2 and 5, then 16 cells of
            // two text bytes and a zero. Short text is padded with spaces, longer text ends at the
            // 16th unit.
            r.insert(r.end(), {p.kind, t[0], 0, t[1], t[2], 0});
            for (std::size_t cell = 0; cell < 16; ++cell) {
                putUnit(r, cell < p.text.size() ? p.text[cell] : u' ');
                r.push_back(0);
            }
        } else {
            // The length field is one byte: 127 units make 254, the largest even number it can
            // hold.
            const std::u16string_view text = cutUnits(p.text, kMaxEntryUnits);
            r.insert(r.end(),
                     {p.kind, 0, t[0], t[1], t[2], static_cast<std::uint8_t>(2 * text.size())});
            for (char16_t u : text)
                putUnit(r, u);
        }
    }
    return r;
}

bool loadLyricRecord(std::span<const std::uint8_t> record, const PlayerTable& players,
                     bool checkMarkType, LyricSlot& slot) {
    if (record.size() < kMinRecord) return false;
    if (checkMarkType) {
        const std::string_view afterBracket(reinterpret_cast<const char*>(record.data()) + 1, 15);
        if (!players.matchMarkType(afterBracket)) return false;
    }
    const bool fixed = record[16] == 0 && record[17] == 9;
    const std::uint32_t key = scramble::key(record[18], record[19], record[20]);
    const std::size_t count = static_cast<std::size_t>(record[21]) << 8 | record[22];
    std::vector<LoadedLine> lines;
    lines.reserve(count);
    std::size_t at = kRecordHeader;
    for (std::size_t i = 0; i < count; ++i) {
        LoadedLine line;
        const std::uint8_t* e = record.data() + at;
        const std::size_t left = record.size() - at;
        std::uint8_t t[3];
        if (fixed) {
            if (left < kFixedEntrySize) return false;
            t[0] = e[1];
            t[1] = e[3];
            t[2] = e[4];
            for (std::size_t cell = 0; cell < 16; ++cell)
                line.text += static_cast<char16_t>(e[6 + 3 * cell] | e[7 + 3 * cell] << 8);
            while (!line.text.empty() && line.text.back() == u' ')
                line.text.pop_back();
            at += kFixedEntrySize;
        } else {
            // The six head bytes must be there before e[5] is read, and after that test the
            // subtraction cannot wrap.
            if (left < 6 || left - 6 < e[5]) return false;
            t[0] = e[2];
            t[1] = e[3];
            t[2] = e[4];
            // An odd length leaves its last byte unread, yet the step below still passes over it
            // to the next entry.
            for (std::size_t k = 0; k + 1 < e[5]; k += 2)
                line.text += static_cast<char16_t>(e[6 + k] | e[7 + k] << 8);
            at += 6 + e[5];
        }
        line.time = scramble::get(t, key);
        line.group = e[0] == kContinuation ? 0xFF : 0;
        lines.push_back(std::move(line));
    }
    // Each first line counts the continuations that follow it; a group makes one item.
    std::vector<LyricItem> items;
    for (std::size_t i = 0; i < lines.size();) {
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j].group == 0xFF)
            ++j;
        // The cap of 0xFE keeps a long group's count from reading as a continuation. A record that
        // opens with a continuation keeps 0xFF there, and that line still heads the first item.
        if (lines[i].group != 0xFF)
            lines[i].group = static_cast<std::uint8_t>(std::min<std::size_t>(j - i - 1, 0xFE));
        LyricItem item;
        item.time = lines[i].time;
        for (std::size_t k = i; k < j; ++k)
            item.text += lines[k].text;
        item.text = std::u16string(cutUnits(item.text, kMaxItemUnits));
        items.push_back(std::move(item));
        i = j;
    }
    slot.lines = std::move(lines);
    slot.items = std::move(items);
    return true;
}

template <class T>
static int itemAtT(const LyricSlot& slot, T position) {
    if (slot.items.empty()) return -1;
    // The item before the first later one in record order is shown. With times 1000 and 5000,
    // position 3000 gives 0, 5000 gives 1 and 500 gives 0.
    for (std::size_t i = 0; i < slot.items.size(); ++i)
        if (static_cast<T>(slot.items[i].time) > position)
            return i == 0 ? 0 : static_cast<int>(i - 1);
    return static_cast<int>(slot.items.size() - 1);
}

int itemAt(const LyricSlot& slot, std::uint32_t position) {
    return itemAtT<std::uint32_t>(slot, position);
}

int itemAtSigned(const LyricSlot& slot, std::int32_t position) {
    // A negative position yields item 0 here; the same bits read as unsigned lie past the 21-bit
    // times of a loaded record and yield the last item.
    return itemAtT<std::int32_t>(slot, position);
}

}  // namespace talmo::lyrics
