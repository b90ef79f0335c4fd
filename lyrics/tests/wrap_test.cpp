// Wrapping of time-marked lyrics: the edge cases of every variant, the bounds, and agreement with
// a second implementation written in python from the description of the schemes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lyrics_fixture.h"
#include "win/utf.h"
#include "wrap.h"

namespace talmo::lyrics {
namespace {

using test::KoreanTest;

// Runs time-marked lyric texts through seven layout variants and checks the kinds, times and texts
// of the pieces. A variant decides the engine, wrapWide() or wrapNarrow(), and through player()
// the version and width table that steer the layout. wrap() converts the input for the engine and
// the pieces back to UTF-8, so the variants can share expectations. Times are in hundredths of a
// second, and a piece has kind 8 at the start of a line and 7 when it continues one. The last test
// compares both engines with a python script's results.
enum class Variant { wfix, wvt, wvn, nfix, nfixt, nvt, nvn };

bool isNarrow(Variant v) {
    // Relies on the order of the enumerators: the narrow ones come last, from nfix on, so a new
    // wide one belongs before it.
    return v >= Variant::nfix;
}
bool isFixed(Variant v) {
    return v == Variant::wfix || v == Variant::nfix || v == Variant::nfixt;
}
bool hasTable(Variant v) {
    return v == Variant::wvt || v == Variant::nfixt || v == Variant::nvt;
}

// A width table: 8 dots for ASCII, 16 for everything else, `wide` for one character.
std::vector<std::uint8_t> table(std::int16_t width, char16_t special = 0, std::uint8_t wide = 0) {
    // 16 header bytes, then one width byte for each of the 65536 UTF-16 units, so a character's
    // width is at 16 plus its code.
    std::vector<std::uint8_t> t(16 + 65536, 16);
    for (int c = 0x20; c < 0x7F; ++c)
        t[16 + c] = 8;
    t[6] = static_cast<std::uint8_t>(width >> 8);
    t[7] = static_cast<std::uint8_t>(width);
    if (special) t[16 + special] = wide;
    return t;
}

// Sets the fields directly instead of reading an ini file, so PlayerTable's clamps don't apply.
// Given widths are used only by the variants with a table, which otherwise get the default one for
// this width.
CurrentPlayer player(Variant v, std::int16_t width = 128, std::vector<std::uint8_t> widths = {}) {
    CurrentPlayer p;
    p.displayWidth = width;
    p.hiVersion = isFixed(v) ? 0 : 1;
    p.loVersion = isFixed(v) ? 9 : 0;
    if (hasTable(v)) {
        p.widthTable = widths.empty() ? table(width) : std::move(widths);
        p.hasWidthTable = true;
    }
    return p;
}

struct Piece {
    int kind;
    std::int64_t time;
    std::string text;  // UTF-8
    bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Piece& p) {
    return o << "{" << p.kind << ", " << p.time << ", \"" << p.text << "\"}";
}

// Runs the variant's engine on UTF-8 text (converted to CP949 for the narrow ones).
std::vector<Piece> wrap(Variant v, const CurrentPlayer& p, const std::string& utf8,
                        std::int64_t duration) {
    // Narrow text is CP949, where a Korean character takes two bytes; the pieces of both engines
    // hold wide text.
    WrapResult r = isNarrow(v) ? wrapNarrow(p, text::toNarrow(toUtf16(utf8), 949), duration)
                               : wrapWide(p, toUtf16(utf8), duration);
    std::vector<Piece> out;
    for (const LyricPiece& piece : r.pieces)
        out.push_back({piece.kind, piece.time, toUtf8(piece.text)});
    return out;
}

const Variant kAll[] = {Variant::wfix,  Variant::wvt, Variant::wvn, Variant::nfix,
                        Variant::nfixt, Variant::nvt, Variant::nvn};

class Wrap : public KoreanTest {};

TEST_F(Wrap, FixedLayoutLimitOfSixteen) {
    const std::string a16(16, 'a'), a17(17, 'a'), a40(40, 'a');
    for (Variant v : {Variant::wfix, Variant::nfix}) {
        SCOPED_TRACE(static_cast<int>(v));
        const CurrentPlayer p = player(v);
        EXPECT_EQ(wrap(v, p, "[00:10:00]" + a16 + "\n[00:20:00]z", 0)[0], (Piece{8, 1000, a16}));
        EXPECT_EQ(wrap(v, p, "[00:10:00]" + a17 + "\n[00:20:00]zz", 0),
                  (std::vector<Piece>{{8, 1000, a16}, {7, 1000, "a"}, {8, 2000, "zz"}}));
        // 40 characters make pieces of 16, 16 and 8. The second still has the line's time; the
        // third comes a third of the step before the next line: 2000 - 333 = 1667, as 1000 / 3
        // rounds down.
        EXPECT_EQ(wrap(v, p, "[00:10:00]" + a40 + "\n[00:20:00]zz", 0),
                  (std::vector<Piece>{{8, 1000, a16},
                                      {7, 1000, a16},
                                      {7, 2000 - 1000 / 3, std::string(8, 'a')},
                                      {8, 2000, "zz"}}));
    }
}

TEST_F(Wrap, VariableLayoutWithTableSpreadsTimes) {
    // 8 dots a character and 80 across: ten characters a piece.
    const std::string text = "[00:10:00]" + std::string(30, 'b') + "\n[00:16:00]end";
    for (Variant v : {Variant::wvt, Variant::nvt}) {
        // The three pieces share the 600 until the next line evenly: 600 / 3 = 200, so they start
        // at 1000, 1200 and 1400. The fourth piece is the next line.
        auto pieces = wrap(v, player(v, 80, table(80)), text, 0);
        ASSERT_EQ(pieces.size(), 4u);
        EXPECT_EQ(pieces[0].time, 1000);
        EXPECT_EQ(pieces[1].time, 1200);
        EXPECT_EQ(pieces[2].time, 1400);
        EXPECT_EQ(pieces[1].kind, 7);
    }
}

TEST_F(Wrap, DoubleByteSpillEndsANarrowFixedPieceWithASpace) {
    const std::string line = std::string(15, 'a') + "가나";
    // The first Korean character would need bytes 16 and 17 of the piece, so it moves on whole and
    // a space fills byte 16.
    EXPECT_EQ(wrap(Variant::nfix, player(Variant::nfix), "[00:01:00]" + line, 0),
              (std::vector<Piece>{{8, 100, std::string(15, 'a') + " "}, {7, 100, "가나"}}));
}

TEST_F(Wrap, EmptyMiddleLineOnlyInTheWideVariableVariants) {
    const std::string text = "[00:01:00]abc\n[00:02:00]\n[00:03:00]def";
    for (Variant v : kAll) {
        SCOPED_TRACE(static_cast<int>(v));
        auto pieces = wrap(v, player(v), text, 0);
        if (v == Variant::wvt || v == Variant::wvn) {
            ASSERT_EQ(pieces.size(), 3u);
            EXPECT_EQ(pieces[1], (Piece{8, 200, ""}));
        } else {
            ASSERT_EQ(pieces.size(), 2u);
            EXPECT_EQ(pieces[1].text, "def");
        }
    }
    WrapResult r = wrapWide(player(Variant::wvn), toUtf16(text), 0);
    EXPECT_EQ(r.view, u"abc\r\n\r\ndef\r\n");
}

TEST_F(Wrap, LastLineEndsAtTwiceItsStepOrTheSongsEnd) {
    const std::string text = "[00:40:00]x\n[00:50:00]" + std::string(40, 'a');
    for (std::int64_t duration : {100000, 5300}) {
        auto pieces = wrap(Variant::wfix, player(Variant::wfix), text, duration);
        ASSERT_EQ(pieces.size(), 4u);
        // The last line has no next mark, so it gets the step before it again: 5000 + (5000 -
        // 4000) = 6000, or the duration if that is less. Its third piece starts at 6000 - 333 =
        // 5667, or at 5300 - 100 = 5200.
        const std::int64_t end = std::min<std::int64_t>(6000, duration);
        EXPECT_EQ(pieces[3].time, end - (end - 5000) / 3) << duration;
    }
}

TEST_F(Wrap, NoPieceIsTimedBeforeItsLine) {
    // Unknown duration, a song shorter than the marks, marks going backwards.
    const std::string longLine(40, 'a');
    for (Variant v : kAll) {
        SCOPED_TRACE(static_cast<int>(v));
        // In the second text the step is 3000 - 6000 = -3000. Added to 3000 it would put the
        // line's end at 0, so pieces spread up to that end would come before their own line.
        for (const std::string& text :
             {"[01:00:00]" + longLine, "[01:00:00]x\n[00:30:00]" + longLine,
              "[00:00:00]" + longLine}) {
            for (const Piece& piece : wrap(v, player(v, 64), text, 0)) {
                EXPECT_GE(piece.time, 0);
                if (text.rfind("[00:30:00]") != std::string::npos && piece.text != "x") {
                    EXPECT_GE(piece.time, 3000);
                }
            }
        }
    }
}

TEST_F(Wrap, BoundsOnLinesPiecesAndWidth) {
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += (i ? "\n" : "") + std::string("[00:01:00]") + std::string(40, 'k');
    for (Variant v : kAll) {
        SCOPED_TRACE(static_cast<int>(v));
        WrapResult r =
            isNarrow(v) ? wrapNarrow(player(v), many, 0) : wrapWide(player(v), toUtf16(many), 0);
        EXPECT_LE(r.pieces.size(), kMaxPieces);
        EXPECT_GT(r.pieces.size(), 0u);
        // A line of 300 units keeps its first 255 and at most 20 pieces.
        auto pieces = wrap(v, player(v, 64), "[00:00:01]" + std::string(300, 'w'), 0);
        std::size_t total = 0;
        for (const Piece& p : pieces)
            total += p.text.size();
        EXPECT_LE(pieces.size(), kMaxPiecesPerLine);
        EXPECT_LE(total, 255u);
    }
    // A character wider than the display makes a piece of its own.
    auto wide = table(64, u'W', 200);
    for (Variant v : {Variant::wvt, Variant::nvt, Variant::nfixt}) {
        auto pieces = wrap(v, player(v, 64, wide), "[00:00:01]abWcd", 0);
        ASSERT_FALSE(pieces.empty());
        // W takes 200 dots of a 64-dot display. It must still be used up, or wrapping couldn't get
        // past it to the rest.
        bool alone = false;
        for (const Piece& p : pieces)
            alone = alone || p.text == "W";
        EXPECT_TRUE(alone) << static_cast<int>(v);
    }
}

TEST_F(Wrap, MarksCutShortAtTheEnd) {
    for (Variant v : kAll)
        for (const char* text : {"", "[", "[0", "[00:01:00]a\n[", "[00:01:00]a\n[1",
                                 "[00:01:00]ab\n[00:0", "\n[\n[\n["}) {
            // Most of these texts break off inside a mark. What comes out of them is left open;
            // the test asks that each call returns and gives no time below 0.
            auto pieces = wrap(v, player(v), text, 100);
            for (const Piece& p : pieces)
                EXPECT_GE(p.time, 0);
        }
}

// ---- agreement with the python implementation --------------------------------------------------

std::string fromHex(const std::string& hex) {
    std::string out;
    // A word read with >> can't be empty, so an empty text is written as a minus sign.
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::u16string utf16le(const std::string& bytes) {
    std::u16string out;
    // The casts to unsigned char keep bytes from 0x80 up from turning negative: 00 AC gives
    // U+AC00.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
    return out;
}

TEST_F(Wrap, AgreesWithTheReferenceOnRandomTexts) {
    const std::string script =
        std::string(std::getenv("TALMO_SOURCE_DIR")) + "/lyrics/tests/wrap_reference.py";
    int status = 0;
    std::istringstream in(ziptest::run("/usr/bin/python3 " + ziptest::quote(script) + " cases " +
                                           ziptest::quote(folder) + " 20261212 500",
                                       &status));
    ASSERT_EQ(status, 0);
    std::vector<std::vector<std::uint8_t>> tables;
    // The script writes the tables into the folder, so they can be read only after it has run.
    for (int k = 0; k < 4; ++k) {
        std::string bytes = ziptest::readText(folder + "/table-" + std::to_string(k) + ".bin");
        tables.emplace_back(bytes.begin(), bytes.end());
    }
    const std::map<std::string, Variant> names = {
        {"wfix", Variant::wfix}, {"wvt", Variant::wvt},     {"wvn", Variant::wvn},
        {"nfix", Variant::nfix}, {"nfixt", Variant::nfixt}, {"nvt", Variant::nvt},
        {"nvn", Variant::nvn}};
    std::map<std::string, int> cases, failures;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string tag, name, hex;
        int width, lines, two, one, tableIndex;
        std::int64_t duration;
        f >> tag >> name >> width >> lines >> two >> one >> duration >> tableIndex >> hex;
        ASSERT_EQ(tag, "CASE");
        const Variant v = names.at(name);
        CurrentPlayer p = player(v, static_cast<std::int16_t>(width));
        p.displayLines = static_cast<std::uint8_t>(lines);
        p.twoByteDot = static_cast<std::uint8_t>(two);
        p.oneByteDot = static_cast<std::uint8_t>(one);
        // player() has put in a default table for some variants; the case decides instead, and a
        // negative index means none.
        p.hasWidthTable = tableIndex >= 0;
        p.widthTable = tableIndex >= 0 ? tables.at(static_cast<std::size_t>(tableIndex))
                                       : std::vector<std::uint8_t>{};
        // The case's bytes are CP949 for the narrow engine and UTF-16, low byte first, for the
        // wide one.
        const std::string raw = fromHex(hex);
        std::vector<Piece> expected;
        while (std::getline(in, line) && line != "END") {
            std::istringstream e(line);
            std::string pieceTag, text;
            Piece piece;
            e >> pieceTag >> piece.kind >> piece.time >> text;
            piece.text = toUtf8(utf16le(fromHex(text)));
            expected.push_back(piece);
        }
        WrapResult r =
            isNarrow(v) ? wrapNarrow(p, raw, duration) : wrapWide(p, utf16le(raw), duration);
        std::vector<Piece> ours;
        for (const LyricPiece& piece : r.pieces)
            ours.push_back({piece.kind, piece.time, toUtf8(piece.text)});
        ++cases[name];
        // All mismatches are counted, but only the first two of a variant are printed.
        if (ours != expected && ++failures[name] <= 2)
            ADD_FAILURE() << name << " width " << width << " one " << one << " two " << two
                          << " lines " << lines << " duration " << duration << " table "
                          << tableIndex << "\ntext: "
                          << (isNarrow(v) ? toUtf8(text::toWide(raw, 949)) : toUtf8(utf16le(raw)))
                          << "\nexpected " << ::testing::PrintToString(expected) << "\nours     "
                          << ::testing::PrintToString(ours);
    }
    // Going through names rather than cases makes a variant without cases fail too, since its
    // count is then 0.
    for (const auto& [name, v] : names) {
        EXPECT_EQ(cases[name], 500) << name;
        EXPECT_EQ(failures[name], 0) << name;
    }
}

}  // namespace
}  // namespace talmo::lyrics
