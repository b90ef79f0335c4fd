// The genre table, the ID3v1 reader (fixtures built with Python's struct), the genre texts of
// frames and the read-only test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "songinfo/mp3_tag.h"
#include "songinfo/mp3_tag_reader.h"
#include "zip_test_support.h"

namespace {

using talmo::songinfo::CMp3TagReader;
using talmo::songinfo::Id3v1Texts;
namespace ziptest = talmo::ziptest;

// The script path is quoted for the shell, so callers can append arguments straight after it.
// TALMO_SOURCE_DIR has to be set, because a std::string cannot be built from the null that getenv
// would return.
std::string peer() {
    return "/usr/bin/python3 " + ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                                "/songinfo/tests/song_peer.py");
}

// Two lower-case digits for each byte, high half first: "T" (0x54) gives "54", and an empty text
// stays empty. The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(GenreTable, IndexIgnoresCaseAndNamesKeepTheTablesSpelling) {
    // The whole name must match, so "Rock music" finds nothing although "rock" is entry 17. Index
    // 147 is the last entry.
    const struct {
        std::u16string text;
        int index;
    } cases[] = {{u"rock", 17},       {u"ROCK", 17},      {u"Rock", 17},
                 {u"Rock music", -1}, {u"", -1},          {u"alt. rock", 40},
                 {u"AlternRock", -1}, {u"synthpop", 147}, {u"Blues", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CMp3TagReader::GenreIndex(c.text), c.index);
    EXPECT_EQ(CMp3TagReader::GenreName(147), u"Synthpop");
    EXPECT_EQ(CMp3TagReader::GenreName(40), u"Alt. Rock");
    // 148 is the first index past the table, and -1 is what GenreIndex gives for an unknown name,
    // so that result can be passed back in and yields an empty text.
    EXPECT_EQ(CMp3TagReader::GenreName(148), u"");
    EXPECT_EQ(CMp3TagReader::GenreName(-1), u"");
}

class FakeBox : public talmo::songinfo::GenreListTarget {
  public:
    int AddString(std::u16string_view text) override {
        // Compared before the text is stored, so failAt = 10 accepts entries 0 to 9 and refuses
        // the eleventh. The default of -1 equals no size and refuses nothing.
        if (failAt == static_cast<int>(items.size())) return -1;
        items.emplace_back(text);
        return static_cast<int>(items.size()) - 1;
    }
    int SetCurSel(int index) override {
        // Recorded before the range check, so a test sees the requested index even when the box
        // refuses it.
        selected = index;
        return index < static_cast<int>(items.size()) ? index : -1;
    }
    std::vector<std::u16string> items;
    // -2 is neither an index nor the error value, so a box whose selection was never set can be
    // told apart.
    int selected = -2;
    int failAt = -1;
};

TEST(GenreTable, FillsABoxInTableOrderAndSelectsEntry93) {
    FakeBox box;
    EXPECT_EQ(CMp3TagReader::FillGenreList(box), 1);
    ASSERT_EQ(box.items.size(), 148u);
    EXPECT_EQ(box.items[0], u"Blues");
    EXPECT_EQ(box.items[147], u"Synthpop");
    EXPECT_EQ(box.selected, 93);
    FakeBox failing;
    failing.failAt = 10;
    EXPECT_EQ(CMp3TagReader::FillGenreList(failing), 0);
}

TEST(GenreTable, FrameTextsWithANumber) {
    // Text after the parentheses wins over the number. 255 has no table entry and gives an empty
    // genre, while "(1234)" and "(RX)" are kept as plain text.
    const struct {
        std::u16string text, genre;
    } cases[] = {{u"(17)", u"Rock"},      {u"(17)Rock Music", u"Rock Music"},
                 {u"(1234)", u"(1234)"},  {u"(255)", u""},
                 {u"Jazz", u"Jazz"},      {u"(RX)", u"(RX)"},
                 {u"(147)", u"Synthpop"}, {u"", u""}};
    for (const auto& c : cases)
        EXPECT_EQ(talmo::songinfo::genreOfFrameText(c.text), c.genre)
            << std::string(c.text.begin(), c.text.end());
}

class Id3v1 : public ::testing::Test {
  protected:
    // The folder carries the test's name, so equal file names in two tests do not meet.
    void SetUp() override {
        folder = ziptest::scratch(std::string("songinfo-v1-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // A file of some audio bytes with the ID3v1 block the peer builds from the fields.
    std::u16string make(const std::string& name, const std::string& title,
                        const std::string& comment, int track, int genre,
                        const std::string& year = "1999") {
        const std::string path = folder + "/" + name;
        ziptest::writeText(path, std::string(500, '\xFF'));
        int status = 0;
        // Texts travel as hex, so spaces and quotes cannot split the command. Title, year and
        // comment may be empty and are quoted so that they still count as arguments.
        ziptest::run(peer() + " v1make " + ziptest::quote(path) + " " + ziptest::quote(hex(title)) +
                         " " + hex("Artist") + " " + hex("Album") + " " +
                         ziptest::quote(hex(year)) + " " + ziptest::quote(hex(comment)) + " " +
                         std::to_string(track) + " " + std::to_string(genre),
                     &status);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(status, 0);
        return ziptest::windows(path);
    }
    std::string folder;
};

TEST_F(Id3v1, FieldsAsTheTagHoldsThem) {
    // Tracks 0 and -1 both expect an empty track text, and genre 200 lies past the table and
    // expects an empty genre.
    const struct {
        std::string title;
        std::string comment;
        int track, genre;
        std::u16string wantTitle, wantComment, wantTrack, wantGenre;
    } cases[] = {
        // 30 bytes without a zero byte stay whole.
        {"abcdefghijklmnopqrstuvwxyz1234", "c", 0, 17, u"abcdefghijklmnopqrstuvwxyz1234", u"c", u"",
         u"Rock"},
        {"ABC", "", -1, 147, u"ABC", u"", u"", u"Synthpop"},
        // v1.1: track 7 and a 28-character comment.
        {"T", "0123456789012345678901234567", 7, 200, u"T", u"0123456789012345678901234567", u"7",
         u""},
    };
    int i = 0;
    for (const auto& c : cases) {
        CMp3TagReader reader;
        const Id3v1Texts t = reader.ReadId3v1(
            make("case" + std::to_string(i++) + ".mp3", c.title, c.comment, c.track, c.genre));
        EXPECT_EQ(t.isEmpty, 0);
        EXPECT_EQ(reader.HasId3v1Tag(), 1);
        EXPECT_EQ(t.title, c.wantTitle);
        EXPECT_EQ(t.artist, u"Artist");
        EXPECT_EQ(t.album, u"Album");
        EXPECT_EQ(t.year, u"1999");
        EXPECT_EQ(t.comment, c.wantComment);
        EXPECT_EQ(t.track, c.wantTrack);
        EXPECT_EQ(t.genre, c.wantGenre);
    }
}

TEST_F(Id3v1, OnlyMp3NamesWithATagAreRead) {
    CMp3TagReader reader;
    // The block is valid here too, so it is the extension that turns the file away.
    EXPECT_EQ(reader.ReadId3v1(make("song.mp2", "Title", "", 1, 1)).isEmpty, 1);
    EXPECT_EQ(reader.ReadId3v1(make("SONG.MP3", "Title", "", 1, 1)).title, u"Title");
    // 300 bytes are more than the 128 of an ID3v1 block, so the missing marker decides and not the
    // length.
    ziptest::writeText(folder + "/plain.mp3", std::string(300, 'x'));
    const Id3v1Texts none = reader.ReadId3v1(ziptest::windows(folder + "/plain.mp3"));
    EXPECT_EQ(none.isEmpty, 1);
    // The same reader found a tag in SONG.MP3 before, so the flag must follow the latest read.
    EXPECT_EQ(reader.HasId3v1Tag(), 0);
    // The marker alone, without the rest of the 128-byte block.
    ziptest::writeText(folder + "/short.mp3", "TAG");
    EXPECT_EQ(reader.ReadId3v1(ziptest::windows(folder + "/short.mp3")).isEmpty, 1);
    EXPECT_EQ(reader.ReadId3v1(ziptest::windows(folder + "/missing.mp3")).isEmpty, 1);
}

TEST_F(Id3v1, ReadOnlyIsTheLackOfWritePermission) {
    const std::u16string path = make("song.mp3", "T", "", 1, 1);
    EXPECT_EQ(CMp3TagReader::IsReadOnly(path), 0);
    chmod((folder + "/song.mp3").c_str(), 0444);
    EXPECT_EQ(CMp3TagReader::IsReadOnly(path), 1);
    // A missing file also answers 0, so that answer does not prove that the file exists.
    EXPECT_EQ(CMp3TagReader::IsReadOnly(ziptest::windows(folder + "/missing.mp3")), 0);
}

}  // namespace
