// Wrapping of time-marked lyrics for the player's display. The service's text is outside input:
// every read stops at the text's end, lines, pieces and line lengths are bounded, and a character
// wider than the display makes a piece of its own instead of closing empty pieces without end.
#include "wrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <type_traits>

#include "win/text.h"

namespace talmo::lyrics {

namespace {

// ---- measures ----------------------------------------------------------------------------------

UINT scriptPage(char16_t c) {
    if (c >= 0x0400 && c <= 0x04FF) return 1251;
    if ((c >= 0x0530 && c <= 0x058F) || (c >= 0x0600 && c <= 0x06FF)) return 1256;
    if (c >= 0x3000 && c <= 0x303F) return 949;
    if (c >= 0x3040 && c <= 0x30FF) return 932;
    if ((c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7A3)) return 949;
    if (c >= 0x4E00 && c <= 0x9FFF) return 936;
    return CP_ACP;
}

// One conversion per unit is slow: both measures are kept per unit for the ANSI code page they
// were taken with (bit 7 set = known, bits 0-2 bytes, bit 3 double width).
struct MeasureCache {
    // Guards both acp and cells, so no thread can read a cell while another wipes the table for a
    // new code page.
    std::mutex mutex;
    // GetACP answers a real code page number, so the starting 0 makes the first call go through
    // the reset below.
    UINT acp = 0;
    // One cell for every value a char16_t can hold, so indexing by the unit needs no bounds check.
    std::array<std::uint8_t, 65536> cells{};
};
MeasureCache& cache() {
    static MeasureCache c;
    return c;
}

// Answers the packed cell for a unit, converting it at its first use and reading it from the table
// afterwards. The lock is held through the conversion.
std::uint8_t measureCell(char16_t c) {
    MeasureCache& m = cache();
    std::lock_guard lock(m.mutex);
    const UINT acp = GetACP();
    // Lead bytes depend on the ANSI code page, so a change of it makes every stored cell stale.
    if (m.acp != acp) {
        m.cells.fill(0);
        m.acp = acp;
    }
    std::uint8_t& cell = m.cells[c];
    // Stored cells have bit 7 set, so 0 can only mean not measured yet.
    if (!cell) {
        char bytes[8];
        BOOL usedDefault = FALSE;
        int n = WideCharToMultiByte(scriptPage(c), 0, &c, 1, bytes, sizeof bytes, nullptr,
                                    &usedDefault);
        // A unit that cannot be converted counts as one narrow byte. This keeps the byte count at
        // 1 or more, which the empty-line test in wrapWide relies on.
        if (n <= 0) {
            bytes[0] = '?';
            n = 1;
        }
        // The conversion uses the script's page but this test uses the ANSI code page. U+AC00
        // becomes two bytes in 949: under ANSI 949 the cell is 0x8A (wide, 2 bytes), under ANSI
        // 1252 it is 0x82 (2 bytes, but single width).
        const bool wide = IsDBCSLeadByte(static_cast<BYTE>(bytes[0]));
        cell = static_cast<std::uint8_t>(0x80 | (wide ? 0x08 : 0) | (std::min(n, 7) & 7));
    }
    return cell;
}

// ---- parsing -----------------------------------------------------------------------------------

template <class C>
struct SourceLine {
    std::int64_t time;
    // A view into the text given to parse, so that text must outlive the lines.
    std::basic_string_view<C> text;
};

// Reads digits from pos up to the first other character; no digit, or a pos past the end, gives 0.
// The clamp keeps a long run of digits from overflowing the 64-bit value.
template <class C>
std::int64_t readNumber(std::basic_string_view<C> s, std::size_t pos) {
    std::int64_t v = 0;
    for (; pos < s.size() && s[pos] >= C('0') && s[pos] <= C('9'); ++pos)
        v = std::min<std::int64_t>(v * 10 + (s[pos] - C('0')), 1'000'000'000);
    return v;
}

// Takes the three numbers at fixed offsets 0, 3 and 6 from pos without checking the separators, so
// the fields must be two digits wide. "01:02:03" gives 6000 + 200 + 3 = 6203.
template <class C>
std::int64_t readTime(std::basic_string_view<C> s, std::size_t pos) {
    return readNumber(s, pos) * 6000 + readNumber(s, pos + 3) * 100 + readNumber(s, pos + 6);
}

// The line's first `kMaxLineUnits` units (narrow: bytes, never half of a double-byte character).
std::u16string_view capLine(std::u16string_view s) {
    return s.substr(0, std::min(s.size(), kMaxLineUnits));
}
std::string_view capLine(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size()) {
        // A lead byte that ends the text has no trail byte and counts as a single byte.
        const std::size_t len =
            (IsDBCSLeadByte(static_cast<BYTE>(s[n])) && n + 1 < s.size()) ? 2 : 1;
        // After 127 double-byte characters n is 254; another would reach 256, so the line ends at
        // 254 bytes rather than at 255.
        if (n + len > kMaxLineUnits) break;
        n += len;
    }
    return s.substr(0, n);
}

// Splits the text at each line feed directly followed by '['; other line feeds stay inside their
// line. The first mark is taken to stand at offset 0 without a check. "[00:01:00]A\n[00:02:50]B"
// gives {100, "A"} and {250, "B"}.
template <class C>
std::vector<SourceLine<C>> parse(std::basic_string_view<C> text) {
    std::vector<SourceLine<C>> lines;
    if (text.empty()) return lines;
    auto skipSpaces = [&](std::size_t pos) {
        // The clamp lets callers pass offsets past the end: a text that stops inside its mark
        // yields an empty line instead of an out-of-range substr.
        pos = std::min(pos, text.size());
        while (pos < text.size() && text[pos] == C(' '))
            ++pos;
        return pos;
    };
    auto trimmed = [&](std::size_t start, std::size_t end) {
        // Stops at start, so a line of blanks becomes empty. Callers pass an end that is not
        // before start, otherwise the length would wrap.
        while (end > start &&
               (text[end - 1] == C('\r') || text[end - 1] == C('\n') || text[end - 1] == C(' ')))
            --end;
        return text.substr(start, end - start);
    };
    std::int64_t time = readTime(text, 1);
    std::size_t start = skipSpaces(10);
    for (;;) {
        std::size_t found = std::basic_string_view<C>::npos;
        // The search begins at the line's own text, so found cannot lie before start.
        for (std::size_t p = start; p + 1 < text.size(); ++p)
            if (text[p] == C('\n') && text[p + 1] == C('[')) {
                found = p;
                break;
            }
        // Once the line limit is reached the rest of the text is dropped, including the line just
        // timed, because the push after the loop tests the same limit.
        if (found == std::basic_string_view<C>::npos || lines.size() >= kMaxSourceLines) break;
        lines.push_back({time, capLine(trimmed(start, found))});
        // found + 2 skips the line feed and the '[', and found + 11 below skips the line feed and
        // the ten-character mark.
        time = readTime(text, found + 2);
        start = skipSpaces(found + 11);
    }
    if (lines.size() < kMaxSourceLines)
        lines.push_back({time, capLine(trimmed(start, text.size()))});
    return lines;
}

// ---- cutting -----------------------------------------------------------------------------------

// A piece under construction: entry text and, where they differ, view text.
struct Cut {
    std::u16string text;
    bool closed = false;  // closed by the limit (not what was left at the end)
};

// The common scheme: below the limit a character joins; at the limit it joins and the piece
// closes; past it the piece closes and the character starts the next one.
template <class Item, class Measure, class Append>
std::vector<Cut> cutLine(const std::vector<Item>& items, int limit, Measure measure, Append append,
                         bool dropLeadingSpace = false) {
    std::vector<Cut> pieces;
    Cut cur;
    // Tracks whether an item was taken, not whether text is empty, since a conversion may append
    // nothing.
    bool curEmpty = true;
    int sum = 0;
    auto close = [&] {
        cur.closed = true;
        pieces.push_back(std::move(cur));
        // A fresh Cut clears the closed flag as well as the moved-from text.
        cur = Cut{};
        curEmpty = true;
        sum = 0;
    };
    for (const Item& item : items) {
        // Skipped before it is measured, so a blank at the start of a piece uses up no width.
        // Items that are not UTF-16 units compile without this test.
        if constexpr (std::is_same_v<Item, char16_t>)
            if (dropLeadingSpace && curEmpty && item == u' ') continue;
        const int m = measure(item);
        sum += m;
        // With limit 4 and widths 2, 1, 2 the sums run 2, 3, 5: the first two characters form a
        // closed piece and the third opens the next with a sum of 2.
        if (sum < limit) {
            append(cur.text, item);
            curEmpty = false;
        } else if (sum == limit) {
            append(cur.text, item);
            close();
        } else {
            if (!curEmpty) close();
            append(cur.text, item);
            curEmpty = false;
            // The width that overflowed belongs to the new piece, so the sum restarts from this
            // item alone.
            sum = m;
            if (m >= limit) close();  // wider than the display: a piece of its own
        }
    }
    // The remainder keeps closed false. Callers take a result without any closed piece to mean
    // that the line was not cut.
    if (!curEmpty) pieces.push_back(std::move(cur));
    return pieces;
}

std::u16string_view trimSpaces(std::u16string_view s) {
    while (!s.empty() && s.front() == u' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == u' ')
        s.remove_suffix(1);
    return s;
}

template <class C>
std::basic_string_view<C> skipLeading(std::basic_string_view<C> s) {
    while (!s.empty() && s.front() == C(' '))
        s.remove_prefix(1);
    return s;
}

// Fixed layouts: an empty last piece goes, a single piece is the whole line, pieces lose their
// blanks, and only a first piece may stay empty. `pad` marks pieces that keep one space.
std::vector<std::u16string> finishFixed(std::vector<Cut> cuts, const std::vector<bool>& pad,
                                        std::u16string_view whole) {
    // This goes before the count below, so a line whose second cut is blank still counts as a
    // single piece.
    if (!cuts.empty() && trimSpaces(cuts.back().text).empty()) cuts.pop_back();
    std::vector<std::u16string> out;
    if (cuts.size() == 1) {
        out.emplace_back(trimSpaces(whole));
        return out;
    }
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        std::u16string text(trimSpaces(cuts[i].text));
        // Added after trimming, which would otherwise remove it. Only the last cut can have been
        // dropped so far, so the indexes of pad still match.
        if (i < pad.size() && pad[i]) text += u' ';
        if (text.empty() && i > 0) continue;
        out.push_back(std::move(text));
    }
    return out;
}

std::u16string wideOf(std::string_view bytes) {
    return text::toWide(bytes, CP_ACP);
}

// ---- times -------------------------------------------------------------------------------------

enum class LastEnd { smallerOfDoubleAndDuration, double_, duration };

// The next line's time ends a line, and the rule matters only for the last one. Doubling repeats
// the previous gap: a last line at 3000 after one at 2600 ends at 3400, or at 3200 under the
// smaller-of rule with a duration of 3200.
template <class C>
std::int64_t endOf(const std::vector<SourceLine<C>>& lines, std::size_t i, LastEnd rule,
                   std::int64_t duration) {
    if (i + 1 < lines.size()) return lines[i + 1].time;
    const std::int64_t t = lines[i].time;
    const std::int64_t prev = i > 0 ? lines[i - 1].time : 0;
    switch (rule) {
        case LastEnd::smallerOfDoubleAndDuration:
            // An unknown duration of 0 makes this 0 or less, so pieceTime gives every piece the
            // line's own time.
            return std::min(2 * t - prev, duration);
        case LastEnd::double_:
            return 2 * t - prev;
        case LastEnd::duration:
            break;
    }
    return duration;
}

// The first `keep` pieces take t; the others are spread towards the end. No piece is timed
// before its line: an end at or before t gives every piece t.
std::int64_t pieceTime(std::size_t k, std::size_t n, std::int64_t t, std::int64_t end,
                       std::size_t keep) {
    // Also covers lines whose times run backwards, where the next line's time is earlier than this
    // one's.
    if (k < keep || end <= t) return t;
    // With t 1000, end 2000, n 4 and keep 2, the step is 250 and the pieces get 1000, 1000, 1500
    // and 1750. Counting back from the end puts the division's remainder before the later pieces.
    // n must not be 0.
    const std::int64_t step = (end - t) / static_cast<std::int64_t>(n);
    return end - static_cast<std::int64_t>(n - k) * step;
}

struct LinePieces {
    std::vector<std::u16string> texts;  // entry texts
    std::vector<std::u16string> views;  // view texts where they differ (else empty)
    // How many leading pieces share the line's own time before the spreading starts.
    std::size_t keep = 2;
    LastEnd rule = LastEnd::smallerOfDoubleAndDuration;
};

// Turns the cut lines into timed pieces, the view text and the entry size. perLine must hold one
// element for each source line, since both are indexed together.
template <class C>
WrapResult emit(const CurrentPlayer& player, const std::vector<SourceLine<C>>& lines,
                std::int64_t duration, const std::vector<LinePieces>& perLine, bool narrow) {
    WrapResult r;
    const bool fixed = player.fixedLayout();
    for (std::size_t i = 0; i < lines.size() && r.pieces.size() < kMaxPieces; ++i) {
        const LinePieces& lp = perLine[i];
        // Pieces past the bound are dropped before timing, so the line's span is spread over the
        // pieces that remain.
        const std::size_t n = std::min(lp.texts.size(), kMaxPiecesPerLine);
        // A line without pieces shows nothing, yet its time still ends the line before it, because
        // endOf looks at the source lines.
        if (n == 0) continue;
        const std::int64_t t = lines[i].time;
        const std::int64_t end = endOf(lines, i, lp.rule, duration);
        for (std::size_t k = 0; k < n && r.pieces.size() < kMaxPieces; ++k) {
            LyricPiece p;
            p.kind = k == 0 ? kFirstPiece : kContinuation;
            p.time = pieceTime(k, n, t, end, lp.keep);
            p.text = lp.texts[k];
            // This may refer to p.text, so p is moved into the result only after the view has been
            // written.
            const std::u16string& view =
                k < lp.views.size() && !lp.views[k].empty() ? lp.views[k] : p.text;
            if (narrow) {
                r.narrowView += text::toNarrow(view, CP_ACP);
                r.narrowView += "\r\n";
            } else {
                r.view += view;
                r.view += u"\r\n";
            }
            // A variable entry grows with its text up to a cap: five characters give 6 + 10 = 16
            // bytes, and 127 or more give 260.
            r.entryBytes += fixed ? 54 : 6 + std::min<std::size_t>(2 * p.text.size(), 254);
            r.pieces.push_back(std::move(p));
        }
    }
    return r;
}

void appendUnit(std::u16string& s, char16_t c) {
    s += c;
}

// ---- the variable layout with a width table (both engines) -------------------------------------

LinePieces variableWithTable(const CurrentPlayer& player, std::u16string_view line,
                             bool emptyLineYieldsPiece) {
    LinePieces lp;
    // Only the first piece keeps the line's time; the second is already moved towards the end.
    lp.keep = 1;
    lp.rule = LastEnd::double_;
    if (line.empty()) {
        // The wide engine asks for a blank piece here, while the narrow one lets the line vanish.
        if (emptyLineYieldsPiece) lp.texts.emplace_back();
        return lp;
    }
    // A character the player cannot show is measured and written as a space.
    const int spaceWidth = player.tableWidth(u' ');
    std::vector<char16_t> items(line.begin(), line.end());
    // Replaced before cutting, so the substitute takes a space's width and the entry text holds
    // what was measured.
    for (char16_t& c : items)
        if (player.tableWidth(c) == 0) c = u' ';
    std::vector<Cut> cuts = cutLine(
        items, player.displayWidth,
        [&](char16_t c) { return c == u' ' ? spaceWidth : int(player.tableWidth(c)); }, appendUnit);
    if (std::none_of(cuts.begin(), cuts.end(), [](const Cut& c) { return c.closed; })) {
        lp.texts.emplace_back(items.begin(), items.end());
        lp.views.emplace_back(line);  // a line kept whole shows its own characters
        return lp;
    }
    for (Cut& c : cuts) {
        // Drops one space at a cut. The unclosed remainder keeps its end as it is.
        if (c.closed && !c.text.empty() && c.text.back() == u' ') c.text.pop_back();
        lp.texts.push_back(std::move(c.text));
    }
    return lp;
}

}  // namespace

int widthMeasure(char16_t c) {
    return (measureCell(c) & 0x08) ? 2 : 1;
}

int scriptBytes(char16_t c) {
    return measureCell(c) & 0x07;
}

// ---- the wide engine ---------------------------------------------------------------------------

WrapResult wrapWide(const CurrentPlayer& player, std::u16string_view text, std::int64_t duration) {
    // Each line is cut by the layout the player needs, then emit times all of them together, since
    // a line's end depends on the next line.
    const std::vector<SourceLine<char16_t>> lines = parse(text);
    std::vector<LinePieces> perLine;
    perLine.reserve(lines.size());
    for (const auto& source : lines) {
        const std::u16string_view line = source.text;
        LinePieces lp;
        if (player.fixedLayout()) {
            // The fixed layout counts columns, not dots: a width of 128 with 8 dots per column
            // gives 16. The lower bound of 1 avoids a division by zero.
            const int limit = player.displayWidth / std::max<int>(player.oneByteDot, 1);
            std::size_t bytes = 0;
            for (char16_t c : line)
                bytes += static_cast<std::size_t>(scriptBytes(c));
            // scriptBytes is at least 1, so only an empty line gets here; it yields no piece.
            if (bytes == 0) {
                // nothing
            } else if (bytes <= static_cast<std::size_t>(limit)) {
                lp.texts.emplace_back(skipLeading(line));
            } else {
                // Fitting was judged by bytes but cutting goes by width, and the two can differ.
                // Five Hangul syllables are 10 bytes against a limit of 8, but under a single-byte
                // ANSI code page their widths add up to 5, so one cut results and finishFixed
                // returns the whole line.
                std::vector<char16_t> items(line.begin(), line.end());
                lp.texts = finishFixed(cutLine(items, limit, widthMeasure, appendUnit, true), {},
                                       skipLeading(line));
            }
        } else if (player.hasWidthTable) {
            lp = variableWithTable(player, line, true);
        } else {
            lp.rule = LastEnd::duration;
            // An empty line still gives one blank piece. With a display width of 0, cutLine would
            // make a piece of every character that has a width.
            if (line.empty() || player.displayWidth == 0) {
                lp.texts.emplace_back();
            } else {
                std::vector<char16_t> items(line.begin(), line.end());
                std::vector<Cut> cuts = cutLine(
                    items, player.displayWidth,
                    [&](char16_t c) {
                        return widthMeasure(c) == 1 ? int(player.oneByteDot)
                                                    : int(player.twoByteDot);
                    },
                    appendUnit);
                if (std::none_of(cuts.begin(), cuts.end(), [](const Cut& c) { return c.closed; }))
                    lp.texts.emplace_back(line);
                else
                    for (Cut& c : cuts)
                        lp.texts.push_back(std::move(c.text));
            }
        }
        // Pushed even without texts, to keep perLine in step with lines.
        perLine.push_back(std::move(lp));
    }
    return emit(player, lines, duration, perLine, false);
}

// ---- the narrow engine -------------------------------------------------------------------------

namespace {

// The ANSI characters of a line: one byte, or a lead byte and its trail byte.
std::vector<std::string_view> ansiChars(std::string_view line) {
    // The elements are views into line, which must outlive them.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t len =
            (IsDBCSLeadByte(static_cast<BYTE>(line[i])) && i + 1 < line.size()) ? 2 : 1;
        out.push_back(line.substr(i, len));
        i += len;
    }
    return out;
}

LinePieces narrowFixed(const CurrentPlayer& player, std::string_view line) {
    LinePieces lp;
    // The lower bound of 0 keeps a negative width from turning into a huge unsigned limit.
    const std::size_t limit = static_cast<std::size_t>(
        std::max(player.displayWidth / std::max<int>(player.oneByteDot, 1), 0));
    // A line of fewer than two bytes yields no piece in this layout.
    if (line.size() < 2) return lp;
    if (line.size() <= limit) {
        lp.texts.push_back(wideOf(skipLeading(line)));
        return lp;
    }
    std::vector<Cut> cuts;
    std::vector<bool> pad;
    std::string cur;
    auto close = [&](bool padded) {
        // Converted as a whole piece. Both bytes of a double-byte character are appended together,
        // so no piece ends in half of one.
        cuts.push_back({wideOf(cur), true});
        pad.push_back(padded);
        cur.clear();
    };
    for (std::string_view ch : ansiChars(line)) {
        if (ch == " " && cur.empty()) continue;
        if (ch.size() == 1) {
            cur += ch;
            if (cur.size() >= limit) close(false);
        } else if (cur.size() + 2 <= limit) {
            // With limit 5, two double-byte characters fill 4 bytes; a third would need 6, so the
            // piece closes with a pad and the third opens the next.
            cur += ch;
            if (cur.size() == limit) close(false);
        } else if (!cur.empty()) {
            // One byte left: the piece is completed with a space and the character moves on.
            close(true);
            cur = ch;
            if (cur.size() >= limit) close(false);
        } else {
            cur = ch;  // wider than the piece: a piece of its own
            close(false);
        }
    }
    if (!cur.empty()) {
        cuts.push_back({wideOf(cur), false});
        pad.push_back(false);
    }
    lp.texts = finishFixed(std::move(cuts), pad, wideOf(skipLeading(line)));
    return lp;
}

LinePieces narrowFixedWithTable(const CurrentPlayer& player, std::string_view line) {
    LinePieces lp;
    // At least the first two pieces appear at the line's time, and more when the display has more
    // lines.
    lp.keep = std::max<std::size_t>(player.displayLines, 2);
    const std::u16string wide = wideOf(line);
    if (wide.empty()) return lp;
    const int limit = player.displayWidth;
    std::vector<std::u16string> closed;
    std::u16string cur;
    int sum = 0;
    // Lets each piece drop one leading space; a second space in a row is kept.
    bool skipped = false;
    auto close = [&] {
        closed.push_back(std::move(cur));
        cur.clear();
        sum = 0;
        skipped = false;
    };
    for (char16_t c : wide) {
        if (cur.size() == 15) close();  // a piece holds 15 characters at most
        if (cur.empty() && c == u' ' && !skipped) {
            skipped = true;
            continue;
        }
        const int w = player.tableWidth(c);
        // A character without a width is written as a space but adds nothing to the sum, unlike in
        // variableWithTable, where it counts as a space.
        const char16_t written = w ? c : u' ';
        sum += w;
        if (sum < limit) {
            cur += written;
        } else if (sum == limit) {
            cur += written;
            close();
        } else {
            if (!cur.empty()) close();
            cur += written;
            sum = w;
            skipped = false;
            // A character that fills or exceeds the display closes at once, so the next one starts
            // an empty piece.
            if (w >= limit) {
                closed.push_back(std::move(cur));
                cur.clear();
                sum = 0;
            }
        }
    }
    // Nothing was closed, so the line goes out as converted, with its leading space and without
    // the substitutions made in cur.
    if (closed.empty()) {
        lp.texts.push_back(wide);
        return lp;
    }
    for (std::u16string& s : closed) {
        if (!s.empty() && s.back() == u' ') s.pop_back();
        lp.texts.push_back(std::move(s));
    }
    if (!cur.empty()) lp.texts.push_back(std::move(cur));
    return lp;
}

LinePieces narrowVariable(const CurrentPlayer& player, std::string_view line) {
    LinePieces lp;
    lp.rule = LastEnd::duration;
    // No piece for an empty line here, while wrapWide's matching layout gives a blank one.
    if (line.empty()) return lp;
    const std::vector<std::string_view> items = ansiChars(line);
    std::vector<Cut> cuts = cutLine(
        items, player.displayWidth,
        [&](std::string_view ch) {
            // The width follows from the byte count of the ANSI character, so no conversion is
            // needed to measure it.
            return ch.size() == 2 ? int(player.twoByteDot) : int(player.oneByteDot);
        },
        [](std::u16string& s, std::string_view ch) { s += wideOf(ch); });
    // A line that was not cut is converted in one go from its original bytes.
    if (std::none_of(cuts.begin(), cuts.end(), [](const Cut& c) { return c.closed; })) {
        lp.texts.push_back(wideOf(line));
        return lp;
    }
    for (Cut& c : cuts)
        lp.texts.push_back(std::move(c.text));
    return lp;
}

}  // namespace

WrapResult wrapNarrow(const CurrentPlayer& player, std::string_view text, std::int64_t duration) {
    const std::vector<SourceLine<char>> lines = parse(text);
    std::vector<LinePieces> perLine;
    perLine.reserve(lines.size());
    for (const auto& source : lines) {
        const std::string_view line = source.text;
        // Four layouts, chosen by fixed or variable entries and by the width table. The variable
        // one with a table works on UTF-16, so the line is converted first and shares the wide
        // engine's code.
        if (player.fixedLayout())
            perLine.push_back(player.hasWidthTable ? narrowFixedWithTable(player, line)
                                                   : narrowFixed(player, line));
        else if (player.hasWidthTable)
            perLine.push_back(variableWithTable(player, wideOf(line), false));
        else
            perLine.push_back(narrowVariable(player, line));
    }
    // The pieces hold UTF-16 text here too; the last argument only sends the view text to
    // narrowView.
    return emit(player, lines, duration, perLine, true);
}

}  // namespace talmo::lyrics
