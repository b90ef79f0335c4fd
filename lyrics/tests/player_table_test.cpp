// The player table from PlayerInfos.ini files written byte for byte, and the current player's
// settings with their clamps.
#include <gtest/gtest.h>

#include "lyrics_fixture.h"
#include "player_table.h"
#include "win/utf.h"

namespace talmo::lyrics {
namespace {

// Checks how PlayerTable reads ini files, clamps settings and hands out names. Each test writes
// its files into the fixture's folder, calls build() with a path and gets back the number of
// players, or a negative value when the file can't be used. After that select() picks a player,
// current() gives its clamped settings and appendNames() copies names into the caller's buffers.
// gtest makes a new fixture for each test, so a table is shared only by the steps of one test.
class Players : public test::KoreanTest {
  protected:
    // The ANSI (Windows-form) path of a file in the test's folder.
    std::string path(const std::string& name) {
        return text::toNarrow(ziptest::windows(folder) + u"\\" + toUtf16(name), CP_ACP);
    }
    // The text goes through printf as its format, which turns escapes such as \310 into single
    // bytes and lets a file hold NULs. A percent sign would be taken as a directive, so the text
    // must not have one. A failed ASSERT here leaves only this helper, not the calling test.
    void file(const std::string& name, const std::string& printfText) {
        int status = 0;
        ziptest::run(
            "printf " + ziptest::quote(printfText) + " > " + ziptest::quote(folder + "/" + name),
            &status);
        ASSERT_EQ(status, 0);
    }
    PlayerTable table;
};

TEST_F(Players, SectionsBecomePlayersByTheirRules) {
    file("w320.tbl", "\\0\\0\\0\\0\\0\\0\\001\\100\\0\\0\\0\\0\\0\\0\\0\\0\\011");
    file("short.tbl", "\\0\\0\\0\\0\\0\\0\\0\\310\\0\\0\\0\\0\\0\\0\\0\\0\\005\\005\\005\\005");
    file("tiny.tbl", "\\0\\0\\0\\0");
    // Nine sections give five players. S has no mark type and W has Nothing as one; Q and N have a
    // mark type but are refused with the names Other and Nothing at all.
    file("PlayerInfos.ini",
         "[Q]\\r\\nName=Other\\r\\nLDBMarkType=QM\\r\\n"
         "[R]\\r\\nName=r player\\r\\nLDBMarkType=RM\\r\\nWidthsDot=20\\r\\nDisplayLines=21\\r\\n"
         "TwoByteDot=5\\r\\nOneByteDot=41\\r\\n"
         "[S]\\r\\nName=S without a mark type\\r\\n"
         "[N]\\r\\nName=Nothing at all\\r\\nLDBMarkType=NM\\r\\n"
         "[T]\\r\\nName=T has [Bracket] inside\\r\\nLDBMarkType=TM\\r\\nWidthsDot=5000\\r\\n"
         "DisplayLines=258\\r\\nUnicodeInfoFile=w320.tbl\\r\\nHiVersion=0\\r\\nLoVersion=9\\r\\n"
         "VBRSupport=2\\r\\n"
         "[U]\\r\\nName=U short\\r\\nLDBMarkType=UM\\r\\nUnicodeInfoFile=short.tbl\\r\\n"
         "VBRSupport=1\\r\\n"
         "[V]\\r\\nName=V tiny\\r\\nLDBMarkType=VM\\r\\nUnicodeInfoFile=tiny.tbl\\r\\n"
         "WidthsDot=5000\\r\\n"
         "[W]\\r\\nName=W none\\r\\nLDBMarkType=Nothing\\r\\n"
         "[X]\\r\\nName=X "
         "null\\r\\nLDBMarkType=XM\\r\\nUnicodeInfoFile=null\\r\\nWidthsDot=300\\r\\n");
    ASSERT_EQ(table.build(path("PlayerInfos.ini")), 5);
    std::vector<std::string> names;
    for (const PlayerInfo& p : table.players())
        names.push_back(p.playerName);
    EXPECT_EQ(names, (std::vector<std::string>{"r player", "T has [Bracket] inside", "U short",
                                               "V tiny", "X null"}));
    EXPECT_EQ(table.currentIndex(), 0);

    struct Expect {
        int index, width, lines, two, one;
        bool table, fixed;
        int vbr;
    };
    // WidthsDot 20 becomes 128 and 5000 becomes 1600, while 300 passes unchanged. Player 0's 21
    // lines and its 5 and 41 dots give the same 2, 16 and 8 that players without these keys get.
    const Expect cases[] = {
        {0, 128, 2, 16, 8, false, false, 0},   // every clamp
        {1, 320, 2, 16, 8, true, true, 0},     // the table's width wins over WidthsDot
        {2, 200, 2, 16, 8, true, false, 1},    // a 20-byte table
        {3, 1600, 2, 16, 8, false, false, 0},  // a 4-byte table counts as none
        {4, 300, 2, 16, 8, false, false, 0},   // "null" names no table
    };
    for (const Expect& e : cases) {
        ASSERT_EQ(table.select(e.index), 1);
        const CurrentPlayer& c = table.current();
        SCOPED_TRACE(e.index);
        EXPECT_EQ(c.index, e.index);
        EXPECT_EQ(c.displayWidth, e.width);
        EXPECT_EQ(c.displayLines, e.lines);
        EXPECT_EQ(c.twoByteDot, e.two);
        EXPECT_EQ(c.oneByteDot, e.one);
        EXPECT_EQ(c.hasWidthTable, e.table);
        EXPECT_EQ(c.fixedLayout(), e.fixed);
        EXPECT_EQ(c.vbrSupport, e.vbr);
    }
    table.select(2);
    // The widths follow a 16-byte header, one byte a character. Character 0 is byte 16; 'a' would
    // be byte 16 + 97 = 113 of a 20-byte table.
    EXPECT_EQ(table.current().tableWidth(0), 5);
    EXPECT_EQ(table.current().tableWidth(u'a'), 0);  // past the short table's end
    EXPECT_EQ(table.players()[1].displayLines, 2);   // 258 kept as a byte
    // Out of range selects player 0.
    EXPECT_EQ(table.select(7), 1);
    // Player 2 was selected before, so the 0 shows that select() moved the choice, although its
    // return value is the usual 1.
    EXPECT_EQ(table.currentIndex(), 0);
    EXPECT_EQ(table.select(-3), 1);
    EXPECT_EQ(table.currentIndex(), 0);
    // The argument starts after the opening bracket and is compared up to the closing one,
    // ignoring case.
    EXPECT_STREQ(table.matchMarkType("tm]rest")->playerName.c_str(), "T has [Bracket] inside");
    EXPECT_EQ(table.matchMarkType("ZZ]"), nullptr);
}

// Brackets count as candidates even in a comment line. With c0 to c63 ahead of it, [P] is the 65th
// and isn't read; without c0 it is the 64th and becomes a player.
TEST_F(Players, OnlySixtyFourCandidatesAreRead) {
    std::string brackets;
    for (int i = 0; i < 64; ++i)
        brackets += "[c" + std::to_string(i) + "]";
    file("many.ini", "; " + brackets + "\\r\\n[P]\\r\\nName=P\\r\\nLDBMarkType=PM\\r\\n");
    EXPECT_EQ(table.build(path("many.ini")), 0);
    file("fewer.ini", "; " + brackets.substr(brackets.find("[c1]")) +
                          "\\r\\n[P]\\r\\nName=P\\r\\nLDBMarkType=PM\\r\\n");
    EXPECT_EQ(table.build(path("fewer.ini")), 1);
}

TEST_F(Players, PathsAndEmptyTables) {
    EXPECT_EQ(table.build("PlayerInfos.ini"), -1);
    EXPECT_EQ(table.build(path("absent.ini")), -2);
    // With no players there is no player 0 to fall back on, so select() returns 0.
    EXPECT_EQ(table.select(0), 0);
    file("empty.ini", "[A]\\r\\nName=B\\r\\n");
    EXPECT_EQ(table.build(path("empty.ini")), 0);
    EXPECT_EQ(table.select(0), 0);
    // Hostile: NUL bytes, unclosed brackets, a 1 MB line.
    std::string hostile = "[A\\0]\\r\\n[[[\\r\\nName=" + std::string(1 << 20, 'x') + "\\r\\n]";
    ziptest::writeText(folder + "/hostile.ini", hostile);
    EXPECT_EQ(table.build(path("hostile.ini")), 0);
}

TEST_F(Players, NamesHandedOverInAFiftyEntryTable) {
    std::string ini;
    for (int i = 0; i < 52; ++i)
        ini += "[P" + std::to_string(i) + "]\\r\\nName=P" + std::to_string(i) + " " +
               std::string(120, 'n') + "\\r\\nLDBMarkType=M\\r\\n";
    file("names.ini", ini);
    ASSERT_EQ(table.build(path("names.ini")), 52);
    std::vector<std::array<char, 100>> buffers(51);
    PlayerNameTable names{};
    for (int i = 0; i < 50; ++i) {
        // The filler makes a missing terminator visible.
        buffers[i].fill('#');
        names.entries[i].name = buffers[i].data();
    }
    names.count = 0;
    names.isWide = 1;
    EXPECT_EQ(table.appendNames(names), 50);
    const auto* first = reinterpret_cast<const char16_t*>(buffers[0].data());
    // 100 bytes hold 50 wide units, the last a terminator: 3 for "P0 " and 46 of the 120 n make
    // 49.
    EXPECT_EQ(std::u16string(first), u"P0 " + std::u16string(46, u'n'));
    names.count = 0;
    names.isWide = 0;
    EXPECT_EQ(table.appendNames(names), 50);
    EXPECT_EQ(std::string(buffers[1].data()).size(), 99u);
    EXPECT_EQ(buffers[1][99], '\0');
}

TEST_F(Players, KoreanNamesConvertFromTheAnsiCodePage) {
    const std::string ini = folder + "/korean.ini";
    int status = 0;
    ziptest::run("/usr/bin/python3 -c " +
                     ziptest::quote("import sys; open(sys.argv[1],'wb').write('[K]\\r\\nName=K "
                                    "\\ud55c\\uae00 \\ud50c\\ub808\\uc774\\uc5b4\\r\\n"
                                    "LDBMarkType=KM\\r\\n'.encode('cp949'))") +
                     " " + ziptest::quote(ini),
                 &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(table.build(path("korean.ini")), 1);
    char16_t buffer[50];
    PlayerNameTable names{};
    names.entries[0].name = buffer;
    names.isWide = 1;
    EXPECT_EQ(table.appendNames(names), 1);
    EXPECT_EQ(toUtf8(buffer), "K 한글 플레이어");
}

}  // namespace
}  // namespace talmo::lyrics
