// Artist and title preparation on CP949 bytes.
#include <gtest/gtest.h>

#include "lyrics_fixture.h"
#include "prepare.h"
#include "win/utf.h"

namespace talmo::lyrics {
namespace {

// Checks the functions that get an artist and a title out of file names, clean them and shorten
// them. They work on CP949 bytes, so ansi() converts the Korean inputs from the UTF-8 source and
// utf8() converts results back for comparison. Lengths and searches count bytes, which is why
// two-byte characters get cases of their own.
class Prepare : public test::KoreanTest {
  protected:
    std::string utf8(const std::string& ansi) { return toUtf8(text::toWide(ansi, 949)); }
};

TEST_F(Prepare, PairsFromFileNames) {
    struct Case {
        const char* name;
        bool found;
        const char* artist;
        const char* title;
    };
    const Case cases[] = {
        {"01 - Artist - Title.mp3", true, "Artist", "Title"},
        {"A-B-C.mp3", false, "", ""},
        {"Artist-Title.mp3", true, "Artist", "Title"},
        {"Artist - Title (Live).mp3", true, "Artist", "Title"},
        {"[Artist] Title.mp3", true, "Artist", "Title"},
        {"[01] Title.mp3", false, "", ""},
        {"가나다 노래 제목.mp3", true, "가나다", "노래제목"},
        {"가나다1 노래.mp3", true, "가나다", "노래"},
        {"사본 - Artist-Title.mp3", true, "Artist", "Title"},
        {"가수2집 노래.mp3", true, "가수", "노래"},
        {"가수2집_노래_하나.mp3", true, "가수", "노래하나"},
        {"[OST] Artist - Title.mp3", true, "Artist", "Title"},
        {"Artist_Title.mp3", true, "Artist", "Title"},
        {"no dot here", false, "", ""},
        {"Artist~Title.mp3", true, "Artist", "Title"},
    };
    for (const Case& c : cases) {
        // The filler shows that a name without a pair empties both strings instead of leaving them
        // as they were.
        std::string artist = "x", title = "x";
        const bool found =
            pairFromFileName(ansi("C:\\Music\\" + std::string(c.name)), artist, title);
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(utf8(artist), c.artist) << c.name;
        EXPECT_EQ(utf8(title), c.title) << c.name;
    }
    std::string a, t;
    EXPECT_FALSE(pairFromFileName("Artist - Title.mp3", a, t));  // no backslash
}

TEST_F(Prepare, CleaningArtistsAndTitles) {
    EXPECT_EQ(utf8(cleanArtist(ansi("word 2집"))), "word ");
    EXPECT_EQ(utf8(cleanArtist(ansi("  Band 12  "))), "Band ");
    EXPECT_EQ(utf8(cleanArtist(ansi("Band 1.5"))), "Band ");
    // Only the three digits 012 go, so the 2 before them stays.
    EXPECT_EQ(utf8(cleanArtist(ansi("Band2012"))), "Band2");
    EXPECT_EQ(utf8(cleanArtist(ansi("B12"))), "B");
    EXPECT_EQ(utf8(cleanTitle(ansi("03. word"))), " word");
    EXPECT_EQ(utf8(cleanTitle(ansi("7.Song"))), "Song");
    // A closing group of numbers goes together with the space before it; one with letters stays.
    EXPECT_EQ(utf8(cleanTitle(ansi("Song [1-2]"))), "Song");
    EXPECT_EQ(utf8(cleanTitle(ansi("Song [Live]"))), "Song [Live]");
    EXPECT_EQ(utf8(cleanTitle(ansi("Song ]x"))), "Song x");
    EXPECT_EQ(utf8(cleanTitle(ansi("[12]"))), "[12]");  // the group is the whole title: it stays
}

TEST_F(Prepare, JipAcrossTwoCharactersIsNotTheWord) {
    // "집" is C1 FD in CP949: a character ending in C1 followed by one starting with FD is not it.
    const std::string jip = ansi("집");
    ASSERT_EQ(jip, "\xC1\xFD");
    // The characters are B0 C1 and FD A1, so a plain byte search would find C1 FD at offset 4,
    // half in each of them.
    const std::string crossing = std::string("ab2\xB0\xC1\xFD\xA1");
    EXPECT_EQ(cleanArtist(crossing), crossing);
}

TEST_F(Prepare, CutToThirtyNeverSplitsACharacter) {
    std::string ascii(40, 'a');
    cutTo30(ascii);
    EXPECT_EQ(ascii.size(), 30u);
    // The two bytes of the Korean character are the 30th and 31st, so it is dropped whole and 29
    // bytes remain.
    std::string mixed = std::string(29, 'a') + ansi("가") + "bb";
    cutTo30(mixed);
    EXPECT_EQ(mixed, std::string(29, 'a'));
    std::string short29(29, 'c');
    cutTo30(short29);
    EXPECT_EQ(short29.size(), 29u);
    EXPECT_EQ(removeSpaces(" a b  c "), "abc");
    // The result stops at 512 bytes, so longer input is cut.
    EXPECT_EQ(removeSpaces(std::string(600, 'x') + " y").size(), 512u);
}

}  // namespace
}  // namespace talmo::lyrics
