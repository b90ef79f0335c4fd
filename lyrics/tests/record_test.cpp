// The player lyric record: built from pieces, read back into slots, damaged records refused, and
// the bytes decoded by a reader written from the record's description.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "lyrics_fixture.h"
#include "record.h"
#include "win/utf.h"

namespace talmo::lyrics {
namespace {

// Builds records for two players, loads them back into a LyricSlot and compares times, texts and
// grouping with the pieces they came from. SetUp() has to fill the player table first, since
// buildLyricRecord() takes a player's settings and loadLyricRecord() checks the record's mark
// against the same table. Further tests pin down bytes of the fixed form, damage records on
// purpose and have a python script decode them. The generators have fixed seeds, so a failure
// repeats on the next run.
class Record : public test::KoreanTest {
  protected:
    void SetUp() override {
        KoreanTest::SetUp();
        // Section order gives the indices the tests use: 0 is Q5, which has no version keys and so
        // the variable form, and 1 is Q9, which version 0.9 makes fixed.
        ziptest::writeText(folder + "/PlayerInfos.ini",
                           "[Q5]\r\nName=Q5 player\r\nLDBMarkType=Q5MARK\r\n"
                           "[Q9]\r\nName=Q9 fixed\r\nLDBMarkType=Q9FIX\r\nHiVersion=0\r\n"
                           "LoVersion=9\r\n");
        ASSERT_EQ(
            players.build(text::toNarrow(ziptest::windows(folder) + u"\\PlayerInfos.ini", CP_ACP)),
            2);
    }
    // Returns a copy, because select() changes the one current player of the table and a later
    // call could change what a reference shows.
    CurrentPlayer player(int index) {
        players.select(index);
        return players.current();
    }
    PlayerTable players;
};

// The first piece always starts a line, as a continuation needs one to belong to; later pieces do
// so about once in three. Times are drawn without order, so the loader can't rely on them rising.
std::vector<LyricPiece> randomPieces(std::mt19937& rng, std::size_t n) {
    std::vector<LyricPiece> pieces;
    for (std::size_t i = 0; i < n; ++i) {
        LyricPiece p;
        p.kind = (i == 0 || rng() % 3 == 0) ? kFirstPiece : kContinuation;
        p.time = static_cast<std::int64_t>(rng() % 1'000'000);
        p.text = u"line " + toUtf16(std::to_string(i));
        pieces.push_back(p);
    }
    return pieces;
}

TEST_F(Record, EveryTimeComesBackWhateverTheKey) {
    std::mt19937 rng(42);
    for (int form = 0; form < 2; ++form) {
        const CurrentPlayer p = player(form);
        for (int draw = 0; draw < 1000; ++draw) {
            std::vector<LyricPiece> pieces = randomPieces(rng, 1 + rng() % 8);
            std::vector<std::uint8_t> record = buildLyricRecord(p, pieces, 128, rng);
            LyricSlot slot;
            // One short piece can give a record below the loader's minimum. The added zeros lie
            // past the counted entries, so they don't show up as lines.
            if (record.size() < kMinRecord) record.resize(kMinRecord, 0);  // keep it loadable
            ASSERT_TRUE(loadLyricRecord(record, players, true, slot));
            ASSERT_EQ(slot.lines.size(), pieces.size());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                ASSERT_EQ(slot.lines[i].time, pieces[i].time) << draw;
                ASSERT_EQ(slot.lines[i].text, pieces[i].text);
                // A continuation is marked by group 0xFF; a first piece holds the number of
                // continuations after it, as the lookup test below shows.
                ASSERT_EQ(slot.lines[i].group == 0xFF, pieces[i].kind == kContinuation);
            }
        }
    }
}

TEST_F(Record, FixedFormCellsAndHeader) {
    const CurrentPlayer p = player(1);
    std::mt19937 rng(1);
    std::vector<LyricPiece> pieces{{kFirstPiece, 100, u"abc"}, {kFirstPiece, 200, u"def"}};
    const std::vector<std::uint8_t> r = buildLyricRecord(p, pieces, 0x80, rng);
    // Fixed entries have one size whatever the text length, so the record's size follows from the
    // count alone.
    ASSERT_EQ(r.size(), kRecordHeader + 2 * kFixedEntrySize);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 7), "[Q9FIX]");
    EXPECT_EQ(r[16], 0);
    EXPECT_EQ(r[17], 9);
    EXPECT_EQ(r[22], 2);
    EXPECT_EQ(r[24], 0x80);
    EXPECT_EQ(r[26], 128);
    EXPECT_EQ(r[28], 2);
    for (int k : {18, 19, 20})
        EXPECT_NE(r[k], 0);
    const std::uint8_t* e = r.data() + kRecordHeader;
    EXPECT_EQ(e[2], 0);
    EXPECT_EQ(e[5], 0);
    // A cell is three bytes, from entry byte 6 on: a UTF-16 unit, low byte first, and a zero. The
    // b of cell 1 is thus in bytes 9 and 10. Cells after the text hold spaces, which loading
    // removes again.
    for (int cell = 0; cell < 16; ++cell) {
        const char16_t want = cell < 3 ? u"abc"[cell] : u' ';
        EXPECT_EQ(e[6 + 3 * cell] | e[7 + 3 * cell] << 8, want) << cell;
        EXPECT_EQ(e[8 + 3 * cell], 0);
    }
    LyricSlot slot;
    ASSERT_TRUE(loadLyricRecord(r, players, true, slot));
    EXPECT_EQ(slot.lines[0].text, u"abc");
}

TEST_F(Record, ItemsJoinContinuationsAndLookUpByTime) {
    const CurrentPlayer p = player(0);
    std::mt19937 rng(7);
    std::vector<LyricPiece> pieces{{kFirstPiece, 1000, u"one "},
                                   {kContinuation, 1200, u"two "},
                                   {kContinuation, 1400, u"three"},
                                   {kFirstPiece, 2000, u"next"},
                                   {kFirstPiece, 3000, u"last"}};
    LyricSlot slot;
    ASSERT_TRUE(loadLyricRecord(buildLyricRecord(p, pieces, 128, rng), players, true, slot));
    ASSERT_EQ(slot.items.size(), 3u);
    EXPECT_EQ(slot.items[0].text, u"one two three");
    EXPECT_EQ(slot.items[0].time, 1000u);
    EXPECT_EQ(slot.lines[0].group, 2);
    EXPECT_EQ(slot.lines[1].group, 0xFF);
    struct Case {
        std::uint32_t position;
        int item;
    };
    // An item lasts until the next one starts, so 1999 still gives item 0 and 2000 gives item 1. A
    // position before the first item gives item 0, and one after the last start gives the last
    // item.
    for (const Case& c :
         {Case{2000, 1}, Case{1999, 0}, Case{5, 0}, Case{999999, 2}, Case{3000, 2}}) {
        EXPECT_EQ(itemAt(slot, c.position), c.item) << c.position;
        EXPECT_EQ(itemAtSigned(slot, static_cast<std::int32_t>(c.position)), c.item);
    }
    EXPECT_EQ(itemAt(LyricSlot{}, 5), -1);
}

TEST_F(Record, DamagedRecordsFailAndAreNeverReadPast) {
    const CurrentPlayer p = player(0);
    std::mt19937 rng(9);
    std::vector<LyricPiece> pieces{{kFirstPiece, 100, u"hello"}, {kFirstPiece, 200, u"world"}};
    const std::vector<std::uint8_t> good = buildLyricRecord(p, pieces, 128, rng);
    LyricSlot slot;
    ASSERT_TRUE(loadLyricRecord(good, players, true, slot));

    std::vector<std::uint8_t> r70(good.begin(), good.begin() + 70);
    EXPECT_FALSE(loadLyricRecord(r70, players, true, slot));
    std::vector<std::uint8_t> count = good;
    count[22] = 3;  // one entry more than the bytes hold
    EXPECT_FALSE(loadLyricRecord(count, players, true, slot));
    std::vector<std::uint8_t> length = good;
    // Byte 5 of a variable entry is its length.
    length[kRecordHeader + 5] = 250;  // an entry longer than the record
    EXPECT_FALSE(loadLyricRecord(length, players, true, slot));
    std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
    EXPECT_FALSE(loadLyricRecord(cut, players, true, slot));
    // The last good load is kept.
    EXPECT_EQ(slot.lines.size(), 2u);
    // An unknown mark type loads only without the check.
    std::vector<std::uint8_t> unknown = good;
    // Byte 0 is the opening bracket, so this changes the first letter of the mark and no player
    // matches.
    unknown[1] = 'Z';
    EXPECT_FALSE(loadLyricRecord(unknown, players, true, slot));
    EXPECT_TRUE(loadLyricRecord(unknown, players, false, slot));
}

TEST_F(Record, ReaderFromTheDescriptionDecodesOurRecords) {
    std::mt19937 rng(2026);
    std::ostringstream hexes;
    std::vector<std::vector<LyricPiece>> all;
    for (int i = 0; i < 40; ++i) {
        const CurrentPlayer p = player(i % 2);
        std::vector<LyricPiece> pieces = randomPieces(rng, 1 + rng() % 6);
        pieces[0].text = u"\uAC00\uB098 x";
        for (std::uint8_t b : buildLyricRecord(p, pieces, 96, rng)) {
            static const char* d = "0123456789abcdef";
            hexes << d[b >> 4] << d[b & 15];
        }
        hexes << "\n";
        all.push_back(pieces);
    }
    ziptest::writeText(folder + "/records.txt", hexes.str());
    int status = 0;
    // The variable must be set: a std::string can't be built from the null pointer getenv() gives
    // otherwise.
    const std::string src = std::getenv("TALMO_SOURCE_DIR");
    std::istringstream out(ziptest::run("/usr/bin/python3 " +
                                            ziptest::quote(src + "/lyrics/tests/record_reader.py") +
                                            " " + ziptest::quote(src + "/lyrics/scramble.h") + " " +
                                            ziptest::quote(folder + "/records.txt"),
                                        &status));
    ASSERT_EQ(status, 0);
    std::string line;
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream rec(line);
        std::string mark;
        int hi, lo, count, bitrate;
        rec >> mark >> hi >> lo >> count >> bitrate;
        EXPECT_EQ(mark, i % 2 ? "Q9FIX" : "Q5MARK");
        EXPECT_EQ(count, static_cast<int>(all[i].size()));
        EXPECT_EQ(bitrate, 96);
        for (const LyricPiece& p : all[i]) {
            int kind;
            std::int64_t time;
            std::string text;
            rec >> kind >> time >> text;
            EXPECT_EQ(kind, p.kind);
            EXPECT_EQ(time, p.time);
            std::string want = toUtf8(p.text);  // short texts: nothing cut
            // The script writes spaces as underscores, so that >> reads a text as one word.
            std::replace(want.begin(), want.end(), ' ', '_');
            EXPECT_EQ(text, want);
        }
    }
}

}  // namespace
}  // namespace talmo::lyrics
