// The player's tag access: ID3v1 blocks built byte by byte, tags read through the identification
// service's tag object and completed from ID3v1, MP3 tags written and read back by
// mutagen-inspect, WMA attributes read from files made by ffmpeg and tagged by mutagen, and WMA
// tags written through one editor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mp3_tag_reader.h"
#include "mp3_tag_record.h"
#include "talmo/testkit/command.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "wma_tags.h"

namespace {

using talmo::toUtf16;
using talmo::toUtf8;
using talmo::testkit::run;
using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

// TALMO_SOURCE_DIR has to be set before any test runs: getenv gives a null pointer for an unset
// name, and a std::string cannot be built from that. TALMO_BUILD_DIR is needed in the same way.
std::string sourceDir() {
    return std::getenv("TALMO_SOURCE_DIR");
}

// The fixtures, made once for all test processes: built in a folder of the process's own and
// renamed into place, so that processes running at once never see half a set. The folder's
// number changes with the set.
std::string fixtures() {
    // The static runs the lambda once per process, on the first call. Later calls return the same
    // path without another look at the disk.
    static const std::string dir = [] {
        const std::string dir =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/testhome/player-fixtures-1";
        // One file stands for the whole set. That is enough because the folder gets its final name
        // by a single rename after everything in it has been made.
        if (runCommand("test -f " + shellQuote(dir + "/tagged.wma")).ok()) return dir;
        // The process number keeps two processes that build at the same moment out of each other's
        // way. The temporary folder lies beside the final one, so the move is a plain rename on
        // one file system and not a slow copy.
        const std::string temp = dir + ".tmp" + std::to_string(getpid());
        const auto made = runCommand(
            "/usr/bin/python3 " + shellQuote(sourceDir() + "/app/player/tests/player_fixtures.py") +
            " make " + shellQuote(temp));
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(made.ok()) << made.out;
        // With -T the target is taken as the folder itself, so mv never drops the temporary folder
        // inside an existing one. If another process was first, its filled folder makes the rename
        // fail, and this process deletes its own copy and uses the other.
        runCommand("mv -T " + shellQuote(temp) + " " + shellQuote(dir) + " 2>/dev/null || rm -rf " +
                   shellQuote(temp));
        return dir;
    }();
    return dir;
}

// The tag classes take Windows paths, while shell commands take native ones. Pass only a path that
// has a Windows form, because the result is dereferenced as it comes.
std::u16string windows(const std::string& native) {
    return *talmo::fs::toWindows(native);
}

std::u16string fixture(const std::string& name) {
    return windows(fixtures() + "/" + name);
}

// A test folder with a registry of its own in which the service module is registered.
class PlayerTags : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, so the tests can count on a registered service
    // module. TearDown still runs after such a failure.
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test's name is part of the folder, so tests running at once in separate processes do
        // not delete each other's files. The folder is wiped first, so leftovers of an earlier run
        // cannot influence the result.
        folder = std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/player-tags-" + name;
        run("rm -rf " + shellQuote(folder) + " && mkdir -p " + shellQuote(folder));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        // This has to follow the setenv calls, so that the store in use is the registry.db of this
        // test and not one opened for an earlier test in the same process.
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        HMODULE module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // Registration is repeated for each test because each one starts with a registry of its
        // own in a freshly emptied folder.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
    // Tests that write to a file or change its mode work on such a copy, since the fixtures are
    // shared by all test processes. The path returned is native and goes through windows() before
    // it reaches a tag class.
    std::string copy(const std::string& name) {
        const std::string to = folder + "/" + name;
        run("cp " + shellQuote(fixtures() + "/" + name) + " " + shellQuote(to));
        return to;
    }
    std::string copyMp3(const std::string& to) {
        // A real MPEG stream for the writer: two seconds of a sine made by ffmpeg.
        const std::string path = folder + "/" + to;
        EXPECT_TRUE(runCommand("ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a libmp3lame " +
                               shellQuote(path))
                        .ok());
        return path;
    }
    // Error output is merged in, so a complaint from mutagen-inspect appears in the text that a
    // failing test prints.
    static std::string inspect(const std::string& path) {
        return run("mutagen-inspect " + shellQuote(path) + " 2>&1");
    }
    std::string folder;
};

// ---- ID3v1 -------------------------------------------------------------------------------------

TEST_F(PlayerTags, Id3v1BlocksGiveTheirTexts) {
    // One reader serves every file in this test, and the order matters: some of the flag checks
    // below depend on what the read before them left behind.
    CMp3TagReader reader;
    ID3V1_TAG tag = reader.ReadID3v1Tag(fixture("v1_whole_title.mp3"));
    EXPECT_EQ(reader.IsTagFound(), 1);
    // 26 letters and 4 digits fill the 30-byte field exactly, so there is no terminating zero and
    // the last character must not be lost to one.
    EXPECT_EQ(tag.title, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123") << "30 bytes stay whole";
    EXPECT_EQ(tag.track, u"1");

    // The extension is in capitals here and still counts as an MP3 name.
    tag = reader.ReadID3v1Tag(fixture("v1_padded.MP3"));
    EXPECT_EQ(tag.title, u"Zero");
    EXPECT_EQ(tag.artist, u"Blank");
    EXPECT_EQ(tag.album, u"Mixed");
    EXPECT_EQ(tag.year, u"1987");
    EXPECT_EQ(tag.track, u"") << "a track byte of 0";

    // An ID3v1.0 block: byte 125 belongs to the comment, so there is no track.
    tag = reader.ReadID3v1Tag(fixture("v1_0_comment.mp3"));
    // The text is 30 characters long and the comment field starts at byte 97, so byte 97 + 28 =
    // 125 holds the character 0 of "30Z". Only a zero byte there would announce a track number.
    EXPECT_EQ(tag.comment, u"A comment of thirty bytes: 30Z");
    EXPECT_EQ(tag.track, u"");
    EXPECT_EQ(tag.genre, u"Rock");

    tag = reader.ReadID3v1Tag(fixture("v1_cp1252.mp3"));
    // The euro sign tells the code pages apart: it is byte 0x80 in Windows-1252, which Latin-1
    // would turn into a control character.
    EXPECT_EQ(tag.title, u"Caf\u00e9 \u20ac") << "the ANSI code page";

    // Not an MP3 name: nothing is read and the flag stays.
    tag = reader.ReadID3v1Tag(fixture("v1_whole_title.mp2"));
    EXPECT_EQ(tag.title, u"");
    // The 1 is left over from the file read before. A caller therefore cannot take IsTagFound as
    // an answer about the last path unless that path had an MP3 name.
    EXPECT_EQ(reader.IsTagFound(), 1);
    tag = reader.ReadID3v1Tag(fixture("no_marker.mp3"));
    EXPECT_EQ(tag.title, u"");
    // An MP3 name without the marker does reset the flag, unlike the name refused above.
    EXPECT_EQ(reader.IsTagFound(), 0);
    // A missing file shows itself only by empty texts. The flag is not checked, as it is already 0
    // from the read before.
    tag = reader.ReadID3v1Tag(windows(folder) + u"\\missing.mp3");
    EXPECT_EQ(tag.title, u"");
}

TEST_F(PlayerTags, Id3v1GenreNumbers) {
    // Each number is tried as the genre byte of a file and directly in GetGenreName, and both must
    // agree. 147 still has a name, while 148 and 255 give an empty text. Names are compared letter
    // for letter, so a changed spelling in the lookup needs the same change here.
    struct Case {
        int number;
        const char16_t* name;
    } cases[] = {{255, u""},
                 {148, u""},
                 {17, u"Rock"},
                 {147, u"Synthpop"},
                 {29, u"Jazz+Funk"},
                 {40, u"Alt. Rock"},
                 {62, u"Pop/Funk"},
                 {81, u"Folk/Rock"},
                 {85, u"Bebob"},
                 {100, u"Humour"},
                 {123, u"A Cappella"},
                 {127, u"Drum & Bass"},
                 {133, u"Negerpunk"},
                 {136, u"Christian Gangsta Rap"},
                 {140, u"Contemporary Christian"},
                 {146, u"JPop"}};
    for (const Case& c : cases) {
        CMp3TagReader reader;
        const ID3V1_TAG tag =
            reader.ReadID3v1Tag(fixture("v1_genre_" + std::to_string(c.number) + ".mp3"));
        EXPECT_EQ(tag.genre, c.name) << c.number;
        EXPECT_EQ(CMp3TagReader::GetGenreName(c.number), c.name) << c.number;
    }
    // 0 is a genre of its own and does not mean "none". A negative number gives an empty text and
    // must not be used as an index.
    EXPECT_EQ(CMp3TagReader::GetGenreName(0), u"Blues");
    EXPECT_EQ(CMp3TagReader::GetGenreName(-1), u"");
}

TEST_F(PlayerTags, ReadOnlyFollowsTheFilesLayer) {
    const std::string path = copy("v1_padded.MP3");
    EXPECT_EQ(CMp3TagReader::IsFileReadOnly(windows(path)), 0);
    run("chmod 444 " + shellQuote(path));
    EXPECT_EQ(CMp3TagReader::IsFileReadOnly(windows(path)), 1);
    // A missing file is reported as not read-only, so a 0 does not prove that the file exists or
    // can be written.
    EXPECT_EQ(CMp3TagReader::IsFileReadOnly(windows(folder) + u"\\missing.mp3"), 0);
}

// ---- ReadFileTags ------------------------------------------------------------------------------

TEST_F(PlayerTags, GenreTextsOfTagWriters) {
    // A number in brackets is looked up unless words follow it: (17) gives Rock, while (0)Own
    // words gives Own words and not Blues. Text that does not fit the pattern, such as the
    // unclosed (17 or the five digits of (12345)x, comes back unchanged.
    struct Case {
        const char16_t* text;
        const char16_t* genre;
    } cases[] = {
        {u"(17)", u"Rock"},         {u"(17)Rock", u"Rock"}, {u"(0)Own words", u"Own words"},
        {u"Rock", u"Rock"},         {u"(255)", u""},        {u"()", u""},
        {u"(12345)x", u"(12345)x"}, {u"(17", u"(17"},       {u"", u""}};
    for (const Case& c : cases)
        EXPECT_EQ(GenreFromTagText(c.text), c.genre) << toUtf8(c.text);

    // The same rules again, this time through whole files, to show that ReadFileTags applies them
    // to the genre it gets from the tag.
    struct File {
        const char* name;
        const char16_t* genre;
    } files[] = {{"v2_genre_paren.mp3", u"Rock"},
                 {"v2_genre_paren_word.mp3", u"Rock"},
                 {"v2_genre_word.mp3", u"Rock"},
                 {"v2_genre_paren_255.mp3", u""}};
    for (const File& f : files) {
        // A new record for each file, so that a genre left from the file before cannot pass for
        // the one expected.
        CMp3TagRecord record;
        ASSERT_EQ(record.ReadFileTags(fixture(f.name)), 1) << f.name;
        EXPECT_EQ(record.GetGenre(), f.genre) << f.name;
    }
}

TEST_F(PlayerTags, Id3v1FillsEmptyFieldsButNeverTheTrack) {
    CMp3TagRecord record;
    ASSERT_EQ(record.ReadFileTags(fixture("v2_title_v1_rest.mp3")), 1);
    // The ID3v2 title stays, since ID3v1 is used only where a field is still empty.
    EXPECT_EQ(record.GetTitle(), u"V2 Title");
    EXPECT_EQ(record.GetArtist(), u"V1 Artist");
    EXPECT_EQ(record.GetAlbum(), u"V1 Album");
    EXPECT_EQ(record.GetYear(), u"1987");
    EXPECT_EQ(record.GetComment(), u"V1 comment");
    EXPECT_EQ(record.GetGenre(), u"Rock");
    // The track is left out of the completion: it stays empty although the five fields checked
    // above it were filled from ID3v1.
    EXPECT_EQ(record.GetTrack(), u"");
    EXPECT_EQ(record.IsTagFound(), 1);

    // A file with ID3v1 alone.
    CMp3TagRecord v1only;
    // A missing ID3v2 tag is no failure, in contrast to the damaged one in the next test.
    ASSERT_EQ(v1only.ReadFileTags(fixture("v1_padded.MP3")), 1);
    EXPECT_EQ(v1only.GetArtist(), u"Blank");
}

TEST_F(PlayerTags, ReadFileTagsFailures) {
    CMp3TagRecord record;
    EXPECT_EQ(record.ReadFileTags(u""), 0);
    EXPECT_EQ(record.ReadFileTags(windows(folder) + u"\\missing.mp3"), 0);
    // The tag object fails on a damaged ID3v2 tag: nothing is completed from ID3v1.
    EXPECT_EQ(record.ReadFileTags(fixture("v2_damaged.mp3")), 0);
    // A failed read must not leave a half-filled record, so the title is empty even after three
    // attempts on the same object.
    EXPECT_EQ(record.GetTitle(), u"");
}

// ---- WriteTags ---------------------------------------------------------------------------------

TEST_F(PlayerTags, WrittenTagsAreWhatMutagenSees) {
    const std::string path = copyMp3("song.mp3");
    CMp3TagRecord record;
    // WriteTags returns 0 for success and 1 for failure, the reverse of ReadFileTags, which
    // returns 1 when it has read the tags.
    ASSERT_EQ(record.WriteTags(windows(path), u"A Title", u"An Artist", u"An Album", u"Rock",
                               u"2001", u"A comment \u00e9\u00e8", nullptr, 4),
              0);
    const std::string shown = inspect(path);
    // mutagen shows the v2.3 year frame as the v2.4 one.
    for (const char* line : {"TIT2=A Title", "TPE1=An Artist", "TALB=An Album", "TCON=Rock",
                             "TDRC=2001", "TRCK=4", "A comment \xc3\xa9\xc3\xa8"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    // The record holds the written title at once, without reading the file again.
    EXPECT_EQ(record.GetTitle(), u"A Title");

    // Read back through the same service.
    CMp3TagRecord back;
    // A second record is used because the first already holds what it wrote. Whatever this one
    // shows must have come from the file.
    ASSERT_EQ(back.ReadFileTags(windows(path)), 1);
    EXPECT_EQ(back.GetComment(), u"A comment \u00e9\u00e8");
    EXPECT_EQ(back.GetTrack(), u"4");

    // Track 0 writes no track: the old one goes too.
    ASSERT_EQ(record.WriteTags(windows(path), u"A Title", u"An Artist", u"An Album", u"Rock",
                               u"2001", u"c", nullptr, 0),
              0);
    // The file is inspected again here, since the earlier output describes it before the second
    // write.
    EXPECT_EQ(inspect(path).find("TRCK="), std::string::npos) << inspect(path);
}

TEST_F(PlayerTags, WritesThatCannotHappenLeaveTheFile) {
    const std::string path = copyMp3("kept.mp3");
    // The reference copy is made before any attempt to write, and cmp succeeds only if every byte
    // is equal, so even a rewrite with the same tags but other padding would be noticed.
    run("cp " + shellQuote(path) + " " + shellQuote(path + ".orig"));
    CMp3TagRecord record;
    run("chmod 444 " + shellQuote(path));
    EXPECT_EQ(record.WriteTags(windows(path), u"T", u"A", u"L", u"G", u"1", u"C", nullptr, 1), 1);
    EXPECT_TRUE(runCommand("cmp " + shellQuote(path) + " " + shellQuote(path + ".orig")).ok());
    EXPECT_EQ(record.WriteTags(windows(folder) + u"\\missing.mp3", u"T", u"A", u"L", u"G", u"1",
                               u"C", nullptr, 1),
              1);
    EXPECT_EQ(record.WriteTags(u"", u"T", u"A", u"L", u"G", u"1", u"C", nullptr, 1), 1);
    // The mode of this file is not changed, so the refusal has to come from its damaged ID3v2 tag
    // and not from write protection.
    const std::string damaged = copy("v2_damaged.mp3");
    run("cp " + shellQuote(damaged) + " " + shellQuote(damaged + ".orig"));
    EXPECT_EQ(record.WriteTags(windows(damaged), u"T", u"A", u"L", u"G", u"1", u"C", nullptr, 1),
              1);
    EXPECT_TRUE(
        runCommand("cmp " + shellQuote(damaged) + " " + shellQuote(damaged + ".orig")).ok());
}

// ---- WMA ---------------------------------------------------------------------------------------

TEST_F(PlayerTags, WmaAttributesFillTheRecord) {
    SONG_FILE_INFO info;
    ASSERT_EQ(ReadWmaFileInfo(fixture("tagged.wma"), &info), 1);
    EXPECT_EQ(info.title, u"The Title");
    EXPECT_EQ(info.artist, u"The Author") << "Author wins over WM/AlbumArtist";
    EXPECT_EQ(info.album, std::u16string(246, u'L')) << "values are cut at 246 characters";
    EXPECT_EQ(info.genre, u"") << "a value starting with a byte-order mark is skipped";
    EXPECT_EQ(info.year, 1999);
    EXPECT_EQ(info.lyrics, u"la la la");
    EXPECT_EQ(info.hasLyrics, 1);
    // The media type goes with the protection flag: 5 for an unprotected file and 6 for a
    // protected one, as StoredAttributeValuesByType shows.
    EXPECT_EQ(info.mediaType, 5);
    EXPECT_EQ(info.isProtected, 0);
    // ffprobe's whole seconds and kilobits.
    const std::string probe =
        run("ffprobe -v error -show_entries stream=bit_rate:format=duration -of "
            "default=nw=1:nk=1 " +
            shellQuote(fixtures() + "/tagged.wma"));
    // The output options drop the section wrappers and the keys, which leaves two bare numbers:
    // the bit rate of the stream first, then the duration of the file.
    long bitRate = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%ld %lf", &bitRate, &seconds), 2) << probe;
    // Both values are cut and not rounded: 64999 bits would give 64, and 2.97 seconds would give
    // 2.
    EXPECT_EQ(info.bitRate, bitRate / 1000);
    EXPECT_EQ(info.length, static_cast<int>(seconds));

    SONG_FILE_INFO albumArtist;
    ASSERT_EQ(ReadWmaFileInfo(fixture("album_artist.wma"), &albumArtist), 1);
    // The album artist stands in when no Author has supplied the artist.
    EXPECT_EQ(albumArtist.artist, u"The Album Artist");

    // The last line of a description is never examined.
    SONG_FILE_INFO open, closed;
    // The album is found in both files, but the genre only in the closed one, where its line is
    // not the last of the description.
    ASSERT_EQ(ReadWmaFileInfo(fixture("description_open.wma"), &open), 1);
    EXPECT_EQ(open.album, u"Desc Album");
    EXPECT_EQ(open.genre, u"");
    ASSERT_EQ(ReadWmaFileInfo(fixture("description_closed.wma"), &closed), 1);
    EXPECT_EQ(closed.album, u"Desc Album");
    EXPECT_EQ(closed.genre, u"Desc Genre");

    SONG_FILE_INFO none;
    // The marker has to survive both failed reads. Since a failure leaves the caller's structure
    // as it was, only the return value tells old contents from new ones.
    none.title = u"kept";
    EXPECT_EQ(ReadWmaFileInfo(fixture("v1_padded.MP3"), &none), 0);
    EXPECT_EQ(ReadWmaFileInfo(windows(folder) + u"\\missing.wma", &none), 0);
    EXPECT_EQ(none.title, u"kept");
}

TEST_F(PlayerTags, StoredAttributeValuesByType) {
    // Values arrive as raw bytes with a type and a byte count. A WMT_TYPE_BOOL is four bytes wide,
    // hence the DWORDs and the length of 4.
    const DWORD on = 1, off = 0;
    SONG_FILE_INFO info;
    StoreWmaAttribute(u"Is_Protected", WMT_TYPE_BOOL, reinterpret_cast<const BYTE*>(&on), 4, &info);
    EXPECT_EQ(info.mediaType, 6);
    EXPECT_EQ(info.isProtected, 1);
    // The same structure is used again, so a later value has to undo the earlier one in both
    // fields, taking the media type from 6 back to 5.
    StoreWmaAttribute(u"Is_Protected", WMT_TYPE_BOOL, reinterpret_cast<const BYTE*>(&off), 4,
                      &info);
    EXPECT_EQ(info.mediaType, 5);
    EXPECT_EQ(info.isProtected, 0);
    // A name compared without regard to case is another name; short values store nothing.
    const char16_t title[] = u"x";
    // The value itself is complete, one character and its terminator at two bytes each, so it is
    // the lower-case name alone that keeps it from being stored.
    StoreWmaAttribute(u"title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(title), 4, &info);
    EXPECT_EQ(info.title, u"");
    StoreWmaAttribute(u"Bitrate", WMT_TYPE_DWORD, reinterpret_cast<const BYTE*>(&on), 2, &info);
    EXPECT_EQ(info.bitRate, 0);
    const char16_t odd[] = u"abc";
    // Five bytes are two whole characters and half of the c, and no terminator is among them. The
    // length alone must end the text, which gives "ab".
    StoreWmaAttribute(u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(odd), 5, &info);
    EXPECT_EQ(info.title, u"ab") << "an odd byte count drops the last byte";
}

TEST_F(PlayerTags, WmaTagsAreWrittenInOnePass) {
    const std::string path = copy("plain.wma");
    CWmaTagEditor editor;
    ASSERT_EQ(editor.WriteTags(windows(path), u"T\u00e9", u"Art", u"Alb", u"Gen", u"2002", u"Com",
                               3, u""),
              0);
    const std::string shown =
        run("/usr/bin/python3 " + shellQuote(sourceDir() + "/app/player/tests/player_fixtures.py") +
            " asf " + shellQuote(path));
    // Track 3 is written in two forms: WM/Track counts from zero and holds the number 2, while
    // WM/TrackNumber holds the two-digit text 03. The doubled backslash in the title matches the
    // escape that the script prints for the accented letter.
    for (const char* part :
         {"\"Title\": [\"T\\u00e9\"]", "\"Author\": [\"Art\"]", "\"WM/AlbumTitle\": [\"Alb\"]",
          "\"WM/Genre\": [\"Gen\"]", "\"WM/Year\": [\"2002\"]", "\"WM/Track\": [2]",
          "\"WM/TrackNumber\": [\"03\"]", "\"Description\": [\"Com\"]"})
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    // An empty identifier writes no attribute at all, not an empty one.
    EXPECT_EQ(shown.find("GN/UniqueFileIdentifier"), std::string::npos);

    // No track number writes neither track attribute.
    const std::string fresh = copy("album_artist.wma");
    // The same editor now writes a second file, so the track number 3 of the first call must not
    // carry over into this one.
    ASSERT_EQ(editor.WriteTags(windows(fresh), u"T", u"A", u"L", u"G", u"1", u"C", 0, u"id-1"), 0);
    const std::string again =
        run("/usr/bin/python3 " + shellQuote(sourceDir() + "/app/player/tests/player_fixtures.py") +
            " asf " + shellQuote(fresh));
    // WM/Track is also the beginning of WM/TrackNumber, so this one search rules out both
    // attributes.
    EXPECT_EQ(again.find("WM/Track"), std::string::npos) << again;
    EXPECT_NE(again.find("\"GN/UniqueFileIdentifier\": [\"id-1\"]"), std::string::npos) << again;
}

TEST_F(PlayerTags, AWmaWriteThatFailsLeavesTheFileIdentical) {
    const std::string path = copy("tagged.wma");
    run("cp " + shellQuote(path) + " " + shellQuote(path + ".orig"));
    CWmaTagEditor editor;
    // The last attribute cannot be stored: nothing before it may reach the file.
    EXPECT_EQ(editor.WriteTags(windows(path), u"T", u"A", u"L", u"G", u"1", u"C", 3,
                               std::u16string(40000, u'x')),
              1);
    // The identifier of 40000 characters takes 80000 bytes, more than the 65535 that a 16-bit
    // length can express. The short values before it would fit, so an editor that saved attribute
    // by attribute would show up in this comparison.
    EXPECT_TRUE(runCommand("cmp " + shellQuote(path) + " " + shellQuote(path + ".orig")).ok());
    // The mode changes only now, so the failure above cannot be due to write protection. In the
    // next call all values fit, which leaves the read-only file as the reason.
    run("chmod 444 " + shellQuote(path));
    EXPECT_EQ(editor.WriteTags(windows(path), u"T", u"A", u"L", u"G", u"1", u"C", 3, u""), 1);
    EXPECT_TRUE(runCommand("cmp " + shellQuote(path) + " " + shellQuote(path + ".orig")).ok());
    EXPECT_EQ(editor.WriteTags(windows(folder) + u"\\missing.wma", u"T", u"A", u"L", u"G", u"1",
                               u"C", 3, u""),
              1);
    // An empty path is reported with the same 1 as the other failures, so the return value does
    // not tell the causes apart.
    EXPECT_EQ(editor.WriteTags(u"", u"T", u"A", u"L", u"G", u"1", u"C", 3, u""), 1);
}

}  // namespace
