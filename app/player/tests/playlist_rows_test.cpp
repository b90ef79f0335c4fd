// The playlist's rows without a window: adding, playing, removing, sorting and moving rows, and
// default.xml.
#include <gtest/gtest.h>

#include <filesystem>
#include "common/registry_value.h"
#include "playlist_file.h"
#include "playlist_rows.h"
#include "registry_access.h"
#include "support.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

// Exercises CPlaylistRows against an in-memory host: the tests fill the host's maps with tag
// records, drive types and existing paths, then read back the rows it was asked to play and the
// number of stops. Rows ties one such host and one playing-row number to a CPlaylistRows, so a
// test sets the playing row, runs an operation and reads the number left there. Several tests run
// tables of cases with their expected results. Tests that read or write list files first map drive
// T: to a temporary directory, and the column test points the registry store at a file of its own
// before opening it.
class FakeHost : public IPlaylistHost {
  public:
    std::map<std::u16string, SONG_FILE_INFO> files;
    std::map<char16_t, int> drives;
    std::set<std::u16string> existing;
    std::vector<int> played;
    int stops = 0;
    // The lookup is by exact string, so a relative or Linux path from a playlist finds its record
    // just when it arrives here in drive form. On a miss `info` stays as the caller passed it.
    BOOL GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO& info) override {
        auto it = files.find(path);
        if (it == files.end()) return FALSE;
        info = it->second;
        return TRUE;
    }
    char16_t GetCDDriveLetter(int drive) override { return drive == 0 ? u'D' : 0; }
    // Drive 0 answers with the track number it was asked for, so rows of different tracks share
    // the title "Track" and differ by number. Media type 8 is what the tests also give .cda
    // entries.
    BOOL GetCDTrackInfo(int drive, int track, SONG_FILE_INFO& info) override {
        if (drive != 0) return FALSE;
        info.title = u"Track";
        info.track = track;
        info.mediaType = 8;
        info.length = 61;
        return TRUE;
    }
    // The tests enter the letters in lower case, so a lookup with 'C' would miss and give -1. The
    // AddFile table expects source 0 for such an unlisted drive.
    int DriveSourceType(char16_t letter) override {
        auto it = drives.find(letter);
        return it == drives.end() ? -1 : it->second;
    }
    BOOL PathExists(const std::u16string& path) override { return existing.count(path) != 0; }
    // Notes the request and leaves the playing row as it is, so a test sees what was asked for
    // even when the row's file is missing.
    void PlayIndex(int row) override { played.push_back(row); }
    void StopPlayback() override { ++stops; }
};

struct Rows {
    FakeHost host;
    // The playing row, -1 for none. The rows object changes this same variable. Both it and `host`
    // must stay declared before `rows`, because members are initialised in the order of their
    // declaration.
    int playing = -1;
    CPlaylistRows rows{host, playing};
    // Rows titled by the letters of `titles`, times 10, 20, ...
    explicit Rows(const std::string& titles = "") {
        int n = 0;
        for (char t : titles) {
            auto song = std::make_unique<CSongItem>();
            song->m_strTitle = std::u16string(1, static_cast<char16_t>(t));
            song->m_nDurationSeconds = static_cast<std::uint32_t>(10 * ++n);
            rows.InsertSong(std::move(song));
        }
    }
    // Joins the first character of each title into a string such as "bcde", so that a case can
    // state a whole row order as one literal. The cast drops the upper byte, so the titles have to
    // begin with an ASCII character.
    std::string titles() const {
        std::string out;
        for (int r = 0; r < rows.GetItemCount(); ++r)
            out += static_cast<char>(rows.SongOfRow(r)->m_strTitle[0]);
        return out;
    }
};

// The playing number drops by the count of removed rows above it. With rows 0, 2 and 4 removed and
// row 3 playing, two of them lie above, so 3 becomes 1, and "bd" has the same "d" there.
TEST(PlaylistRows, RemoveSelectedKeepsThePlayingRowPointingAtItsSong) {
    struct Case {
        std::set<int> selected;
        int playing;
        std::string left;
        int playingAfter;
        int stops;
    };
    const Case cases[] = {
        {{0}, 2, "bcde", 1, 0},      // a row above the playing one
        {{3, 4}, 2, "abc", 2, 0},    // rows below
        {{2}, 2, "abde", -1, 1},     // the playing row itself: playback stops, no mark
        {{0, 2, 4}, 3, "bd", 1, 0},  // around it
        {{1}, -1, "acde", -1, 0},    // nothing playing
        {{0, 1, 2, 3, 4}, 1, "", -1, 1},
    };
    for (const Case& c : cases) {
        Rows r("abcde");
        r.playing = c.playing;
        r.rows.Select(c.selected);
        r.rows.RemoveSelected();
        SCOPED_TRACE(c.left);
        EXPECT_EQ(r.titles(), c.left);
        EXPECT_EQ(r.playing, c.playingAfter);
        EXPECT_EQ(r.host.stops, c.stops);
        // The selection holds row numbers, which would name other songs once the rows have closed
        // up.
        EXPECT_TRUE(r.rows.Selected().empty());
    }
}

TEST(PlaylistRows, RemoveAllStopsAndStartsKeysAgain) {
    Rows r("abc");
    r.playing = 1;
    r.rows.RemoveAll();
    EXPECT_EQ(r.rows.GetItemCount(), 0);
    EXPECT_EQ(r.playing, -1);
    EXPECT_EQ(r.host.stops, 1);
    // The three songs before this one have used up keys of their own, so key 0 here shows that the
    // count began again.
    r.rows.InsertSong(std::make_unique<CSongItem>());
    EXPECT_EQ(r.rows.KeyOfRow(0), 0);
}

// The target is a gap counted in the list before the move. Rows 0 and 1 dropped at 4 leave "cdef",
// and as both came from above the target the block starts at 4 - 2 = 2, giving "cdabef". The
// playing "c" goes from row 2 to row 0.
TEST(PlaylistRows, MoveSelectedRowsTable) {
    struct Case {
        const char* name;
        std::set<int> selected;
        // A target equal to the row count, 6 here, means below the last row.
        int target, playing;
        std::string order;
        int playingAfter;
        std::set<int> selectedAfter;
    };
    const Case cases[] = {
        {"above the playing row, dropped below it", {0, 1}, 4, 2, "cdabef", 0, {2, 3}},
        {"above the playing row, dropped above it", {0}, 2, 3, "bacdef", 3, {1}},
        {"below the playing row, dropped above it", {4, 5}, 1, 2, "aefbcd", 4, {1, 2}},
        {"below the playing row, dropped below it", {3}, 5, 1, "abcedf", 1, {4}},
        {"the playing row moved", {2, 3}, 0, 2, "cdabef", 0, {0, 1}},
        {"around the playing row, dropped below", {1, 4}, 6, 2, "acdfbe", 1, {4, 5}},
        {"around the playing row, dropped above", {1, 4}, 0, 3, "beacdf", 4, {0, 1}},
        {"below the last row", {0, 2}, 6, 5, "bdefac", 3, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows r("abcdef");
        r.playing = c.playing;
        // Taken before the move, so that the check further down compares songs and does not rest
        // on the row number alone.
        const std::string playingTitle(
            1, static_cast<char>(r.rows.SongOfRow(c.playing)->m_strTitle[0]));
        r.rows.Select(c.selected);
        r.rows.MoveSelectedRows(c.target);
        EXPECT_EQ(r.titles(), c.order);
        EXPECT_EQ(r.playing, c.playingAfter);
        EXPECT_EQ(r.rows.Selected(), c.selectedAfter);
        // An ASSERT, because the next check looks up the song of this row and dereferences it; a
        // row of -1 has no song.
        ASSERT_GE(r.playing, 0);
        EXPECT_EQ(std::string(1, static_cast<char>(r.rows.SongOfRow(r.playing)->m_strTitle[0])),
                  playingTitle)
            << "the mark follows the song";
        // Each row keeps its key: the key still names the same song.
        for (int row = 0; row < r.rows.GetItemCount(); ++row)
            EXPECT_EQ(r.rows.FindSongItem(r.rows.KeyOfRow(row)), r.rows.SongOfRow(row));
    }
}

// Column 1 compares titles without regard to case, column 2 compares durations. The second
// argument is 1 for ascending and 2 for descending.
TEST(PlaylistRows, SortsAreStableBothWaysAndKeepThePlayingSong) {
    Rows r;
    // The first element names the pair type; the bare brace lists after it are converted to that
    // type.
    for (auto [t, s] : {std::pair{u"b", 30u}, {u"A", 10u}, {u"a", 20u}, {u"c", 10u}}) {
        auto song = std::make_unique<CSongItem>();
        song->m_strTitle = t;
        song->m_nDurationSeconds = s;
        r.rows.InsertSong(std::move(song));
    }
    r.playing = 0;  // "b"
    r.rows.SortByColumn(1, 1);
    EXPECT_EQ(r.titles(), "Aabc") << "equal titles keep the order they were added in";
    EXPECT_EQ(r.playing, 2);
    r.rows.SortByColumn(1, 2);
    // Descending order is not the ascending list reversed, which would give "cbaA": the equal
    // titles "A" and "a" still stand in the order they were added.
    EXPECT_EQ(r.titles(), "cbAa");
    EXPECT_EQ(r.playing, 1);
    r.rows.SortByColumn(2, 1);
    // "A" and "c" both last 10 seconds. The list stood as "cbAa" before this sort, so a sort that
    // was merely stable over the current rows would give "cAab". The tie goes by the order of
    // adding, where "A" came before "c".
    EXPECT_EQ(r.titles(), "Acab");
    r.rows.SortByColumn(2, 2);
    EXPECT_EQ(r.titles(), "baAc");
    EXPECT_EQ(r.playing, 0);
    r.rows.SortByColumn(0, 1);  // column 0 does not sort
    EXPECT_EQ(r.titles(), "baAc");
    Rows empty;
    empty.rows.SortByColumn(1, 1);
    EXPECT_EQ(empty.playing, -1) << "nothing happens on an empty list";
}

// The source follows the host's drive type: 1 and 4 are kept, while type 3 becomes 2 for an
// ordinary file and 3 for a record of media type 8. A path without readable tags gets source 0
// even on drive C, whose type is 1.
TEST(PlaylistRows, AddFileReadsWhatItCanAndSetsTheSourceByDrive) {
    Rows r;
    SONG_FILE_INFO mp3;
    mp3.title = u"Song";
    mp3.mediaType = 0;
    mp3.length = 125;
    SONG_FILE_INFO cd = mp3;
    cd.mediaType = 8;
    r.host.files = {{u"C:\\m\\a.mp3", mp3},
                    {u"E:\\a.mp3", mp3},
                    {u"D:\\a.mp3", mp3},
                    {u"D:\\t.cda", cd},
                    {u"Q:\\a.mp3", mp3}};
    r.host.drives = {{u'c', 1}, {u'e', 4}, {u'd', 3}};
    struct Case {
        const char16_t* path;
        int source;
        const char16_t* title;
        // Minutes and two-digit seconds: 125 seconds are 2 * 60 + 5, shown as "2:05".
        const char16_t* time;
    };
    const Case cases[] = {
        {u"C:\\m\\a.mp3", 1, u"Song", u"2:05"},   {u"E:\\a.mp3", 4, u"Song", u"2:05"},
        {u"D:\\a.mp3", 2, u"Song", u"2:05"},      {u"D:\\t.cda", 3, u"Song", u"2:05"},
        {u"Q:\\a.mp3", 0, u"Song", u"2:05"},      {u"C:\\gone.mp3", 0, u"gone", u"0:00"},
        {u"C:\\unreadable.mp3", 0, u"", u"0:00"}, {u"D:\\Track02.cda", 0, u"", u"0:00"},
    };
    // The paths with tag records are left out here and yet expected to count as existing, so a
    // successful tag read is enough. Of the unread ones, the existing file gets an empty title and
    // the missing .mp3 its name without the ending.
    r.host.existing = {u"C:\\unreadable.mp3"};
    for (const Case& c : cases) {
        const int row = r.rows.AddFile(c.path);
        const CSongItem* song = r.rows.SongOfRow(row);
        ASSERT_TRUE(song);
        EXPECT_EQ(song->m_nSourceType, c.source) << talmo::toUtf8(c.path);
        EXPECT_EQ(song->m_strTitle, c.title);
        EXPECT_EQ(CPlaylistRows::TimeText(*song), c.time);
        EXPECT_EQ(song->m_strPath, c.path);
        // Only a file that is not there is shown missing (a CD's tracks are no files).
        EXPECT_EQ(song->m_bFileExists, std::u16string_view(c.path) == u"C:\\gone.mp3" ? 0u : 1u)
            << talmo::toUtf8(c.path);
    }
}

// A playlist file answers the row of its own first song, so that a list handed over plays from
// there; its entries show their tags at once, whatever form their paths take.
TEST(PlaylistRows, PlaylistFilesAddTheirEntriesTaggedAndAnswerTheirFirstRow) {
    shelltest::TempDir dir;
    shelltest::useDrives("T=" + dir.path() + ":fixed");
    dir.write("list.m3u", "T:\\one.mp3\r\nsub/two.mp3\r\n");
    // The named file has no tag record, so the row has to take its title and its 9 seconds from
    // this list.
    dir.write("list.pls",
              "[playlist]\r\nFile1=T:\\three.mp3\r\nTitle1=Listed\r\nLength1=9\r\n"
              "NumberOfEntries=1\r\nVersion=2\r\n");
    // The entry is an absolute Linux path and must come back as T:\Über.mp3. Its file has tags,
    // and these win over the "Listed" and 3 seconds given here.
    dir.write("linux.m3u8", "#EXTM3U\n#EXTINF:3,Listed\n" + dir.path("Über.mp3") + "\n");
    dir.write("empty.m3u", "");
    // One row beforehand makes the first row of the first list 1, so an answer counted within the
    // list itself would show up as a wrong 0.
    Rows r("x");
    SONG_FILE_INFO tagged;
    tagged.title = u"Tagged";
    tagged.mediaType = 0;
    tagged.length = 125;
    r.host.files = {{u"T:\\sub\\two.mp3", tagged}, {u"T:\\Über.mp3", tagged}};
    r.host.drives = {{u't', 1}};
    // Row 0 is "x". This list fills rows 1 and 2, the .pls row 3 and the .m3u8 row 4, and each
    // call answers the first row it added.
    EXPECT_EQ(r.rows.AddFile(u"T:\\list.m3u"), 1);
    EXPECT_EQ(r.rows.AddFile(u"T:\\LIST.PLS"), 3) << "the extension in any case";
    EXPECT_EQ(r.rows.AddFile(u"T:\\linux.m3u8"), 4);
    EXPECT_EQ(r.rows.AddFile(u"T:\\empty.m3u"), -1) << "no song, no row to play";
    ASSERT_EQ(r.rows.GetItemCount(), 5);
    struct Row {
        const char16_t* path;
        const char16_t* title;
        // Rows whose file could not be read carry type 14, and their source stays 0 although drive
        // T has type 1.
        int type;
        int source;
    };
    const Row rows[] = {
        {u"T:\\one.mp3", u"one", 14, 0},         // gone: its name, marked missing
        {u"T:\\sub\\two.mp3", u"Tagged", 0, 1},  // relative: its tags
        {u"T:\\three.mp3", u"Listed", 14, 0},
        {u"T:\\Über.mp3", u"Tagged", 0, 1},
    };
    for (int i = 0; i < 4; ++i) {
        const CSongItem* song = r.rows.SongOfRow(i + 1);
        ASSERT_TRUE(song);
        EXPECT_EQ(song->m_strPath, rows[i].path) << i;
        EXPECT_EQ(song->m_strTitle, rows[i].title) << i;
        EXPECT_EQ(song->m_nMediaType, rows[i].type) << i;
        EXPECT_EQ(song->m_nSourceType, rows[i].source) << i;
    }
    EXPECT_EQ(r.rows.SongOfRow(1)->m_bFileExists, 0u);
    EXPECT_EQ(r.rows.SongOfRow(3)->m_bFileExists, 0u) << "the list's title, marked missing";
    EXPECT_EQ(r.rows.SongOfRow(3)->m_nDurationSeconds, 9u);
    EXPECT_EQ(r.rows.SongOfRow(2)->m_nDurationSeconds, 125u);
}

TEST(PlaylistRows, CDTracksAndPlayingMissingFiles) {
    Rows r;
    const int row = r.rows.InsertCDTrack(0, 3);
    const CSongItem* track = r.rows.SongOfRow(row);
    EXPECT_EQ(track->m_strPath, u"D") << "the drive letter alone";
    // This is the number of the drive, not of the track, which was 3.
    EXPECT_EQ(track->m_nCDTrack, 0);
    EXPECT_EQ(track->m_nSourceType, 3);
    r.rows.PlayRow(row);
    EXPECT_EQ(r.host.played, std::vector<int>{row});

    // Has to be set before the files are added, because the expected marks depend on which paths
    // exist. Row 0 is the CD track, so the two files become rows 1 and 2.
    r.host.existing = {u"C:\\here.mp3"};
    r.rows.AddFile(u"C:\\gone.mp3");
    r.rows.PlayRow(1);
    EXPECT_EQ(r.rows.SongOfRow(1)->m_bFileExists, 0u) << "the missing mark";
    EXPECT_EQ(r.host.played, (std::vector<int>{row, 1})) << "the player says why it does not play";
    r.rows.AddFile(u"C:\\here.mp3");
    r.rows.PlayRow(2);
    EXPECT_EQ(r.host.played.back(), 2);
    // Rows outside the list must not reach the host: the three requests noted so far stay the
    // whole record.
    r.rows.PlayRow(-1);
    r.rows.PlayRow(7);
    EXPECT_EQ(r.host.played.size(), 3u);
}

// A round trip through default.xml with five media types, among them a CD track whose path is a
// bare drive letter and a missing file. Saving an empty list has to delete the file, or the old
// songs would return at the next load.
TEST(PlaylistRows, DefaultListIsWrittenReadBackAndRemovedWhenEmpty) {
    shelltest::TempDir dir;
    shelltest::useDrives("T=" + dir.path() + ":fixed");
    Rows r;
    const char16_t* paths[] = {u"T:\\a.mp3", u"T:\\b.wma", u"T:\\c.wav", u"D", u"T:\\missing.mp3"};
    const int types[] = {0, 5, 4, 8, 14};
    for (int i = 0; i < 5; ++i) {
        auto song = std::make_unique<CSongItem>();
        song->m_strPath = paths[i];
        // Titles such as "Title & <0>" hold characters that XML reserves, so a writer that left
        // them unescaped would fail the lint or the comparison below.
        song->m_strTitle = u"Title & <" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u">";
        song->m_nMediaType = types[i];
        song->m_nDurationSeconds = 60u + static_cast<std::uint32_t>(i);
        r.rows.InsertSong(std::move(song));
    }
    r.rows.SaveDefaultList(u"T:\\default.xml");
    // An outside parser judges whether the XML is well formed, so a reader and a writer sharing
    // the same mistake cannot pass together. The test needs xmllint installed.
    const auto lint =
        shelltest::run("xmllint --noout " + shelltest::quote(dir.path("default.xml")) + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;

    // A second, empty fixture, so that what it holds can have come from the file alone.
    Rows back;
    back.rows.LoadDefaultList(u"T:\\default.xml");
    ASSERT_EQ(back.rows.GetItemCount(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(back.rows.KeyOfRow(i), i);
        EXPECT_EQ(back.rows.SongOfRow(i)->m_strPath, paths[i]);
        EXPECT_EQ(back.rows.SongOfRow(i)->m_strTitle, r.rows.SongOfRow(i)->m_strTitle);
    }
    back.rows.RemoveAll();
    back.rows.SaveDefaultList(u"T:\\default.xml");
    EXPECT_FALSE(std::filesystem::exists(dir.path("default.xml")));
    // A damaged file adds nothing.
    dir.write("default.xml", "<playlist><song");
    back.rows.LoadDefaultList(u"T:\\default.xml");
    EXPECT_EQ(back.rows.GetItemCount(), 0);
}

// The part after the last dot picks the format. A name that is just "xml" has no dot and therefore
// no ending, and is refused like ".txt".
TEST(PlaylistRows, SaveAsPicksTheWriterByTheEndingInAnyCase) {
    shelltest::TempDir dir;
    shelltest::useDrives("T=" + dir.path() + ":fixed");
    Rows r;
    for (const char16_t* path : {u"T:\\a.mp3", u"T:\\b.wma"}) {
        auto song = std::make_unique<CSongItem>();
        song->m_strPath = path;
        song->m_strTitle = u"Song";
        r.rows.InsertSong(std::move(song));
    }
    struct Case {
        const char* file;
        // Checked twice: as the call's answer and as the presence of a file under exactly this
        // name, so a refused save must leave nothing behind.
        BOOL written;
        const char* needle;  // a line the writer leaves in the file
    };
    const Case cases[] = {
        {"list.xml", TRUE, "<"},
        {"LIST2.M3U", TRUE, nullptr},  // wide text: judged by reading
                                       // back below
        {"list3.Pls", TRUE, nullptr},
        {"list4.txt", FALSE, nullptr},
        {"xml", FALSE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(r.rows.SavePlaylistAs(u"T:\\" + talmo::toUtf16(c.file)), c.written);
        EXPECT_EQ(std::filesystem::exists(dir.path(c.file)), c.written == TRUE);
        if (c.needle) {
            EXPECT_NE(dir.read(c.file).find(c.needle), std::string::npos) << dir.read(c.file);
        }
    }
    // Each written file reads back as the same two songs.
    CPlaylistFile file;
    SongList xml, m3u, pls;
    // 0 stands for success. The answers of the other two readers are not looked at; the size check
    // below fails if they read nothing.
    EXPECT_EQ(file.ReadXML(u"T:\\list.xml", xml), 0);
    file.ReadM3U(u"T:\\LIST2.M3U", m3u);
    file.ReadPLS(u"T:\\list3.Pls", pls);
    for (const SongList* list : {&xml, &m3u, &pls}) {
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[1]->m_strPath, u"T:\\b.wma");
    }
}

// An exported M3U added back: a row whose file has no tags, or is gone, shows the artist and the
// title the list was written with, each in its own column.
TEST(PlaylistRows, AnExportedM3uGivesUntaggedAndMissingRowsTheirArtistAndTitleBack) {
    shelltest::TempDir dir;
    shelltest::useDrives("T=" + dir.path() + ":fixed");
    // Artist and title are joined by " - ", so "Band" with "- Dub" and "Band -" with "Dub" both
    // make "Band - - Dub". The two cases therefore share one expected result.
    struct Case {
        const char16_t* artist;
        const char16_t* title;
        const char16_t* artistBack;
        const char16_t* titleBack;
    };
    const Case cases[] = {
        {u"Die Band", u"Über alles", u"Die Band", u"Über alles"},
        {u"", u"Solo", u"", u"Solo"},
        {u"", u"Intro - Live", u"", u"Intro - Live"},  // a title alone with a " - " of its own
        {u"Band", u"Song - 2011 Remaster", u"Band", u"Song - 2011 Remaster"},
        {u"Band", u"- Dub", u"Band", u"- Dub"},
        // An artist holding " - " is written whole for other players; read back, the text is
        // cut at its first " - ", as no plain line can say otherwise.
        {u"AC - DC", u"Back", u"AC", u"DC - Back"},
        {u"Band -", u"Dub", u"Band", u"- Dub"},
    };
    // Two separate fixtures: what `read` shows can have come from the list file and its own host
    // alone, not from the songs held by `written`.
    Rows written;
    SONG_FILE_INFO untagged;
    untagged.mediaType = 0;
    Rows read;
    read.host.drives = {{u't', 1}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Two rows per case: the untagged file lands on the even row, the missing one on the odd
        // row. Row 5 is thus the missing file of case 5 / 2 = 2.
        for (const char* state : {"untagged", "missing"}) {
            auto song = std::make_unique<CSongItem>();
            song->m_strPath = u"T:\\" + talmo::toUtf16(state + std::to_string(i)) + u".mp3";
            song->m_strArtist = cases[i].artist;
            song->m_strTitle = cases[i].title;
            // The conversion makes this a comparison of text; two plain char pointers would be
            // compared by address.
            if (std::string(state) == "untagged") {
                // Reading this record succeeds but yields no title or artist, which differs from a
                // file that is not there at all.
                read.host.files[song->m_strPath] = untagged;
                read.host.existing.insert(song->m_strPath);
            }
            written.rows.InsertSong(std::move(song));
        }
    }
    ASSERT_TRUE(written.rows.SavePlaylistAs(u"T:\\list.m3u"));
    EXPECT_EQ(read.rows.AddFile(u"T:\\list.m3u"), 0);
    ASSERT_EQ(read.rows.GetItemCount(), written.rows.GetItemCount());
    for (int row = 0; row < read.rows.GetItemCount(); ++row) {
        const Case& c = cases[static_cast<std::size_t>(row / 2)];
        const CSongItem* song = read.rows.SongOfRow(row);
        SCOPED_TRACE(talmo::toUtf8(song->m_strPath));
        EXPECT_EQ(song->m_bFileExists, row % 2 == 0 ? 1u : 0u);
        EXPECT_EQ(song->m_strTitle, c.titleBack);
        EXPECT_EQ(song->m_strArtist, c.artistBack);
    }
}

TEST(PlaylistRows, CDTrackRowsTakeTheFirstLookedUpSongOfTheirTrack) {
    Rows r;
    r.rows.InsertCDTrack(0, 3);  // drive D
    r.rows.InsertCDTrack(0, 5);
    r.rows.InsertCDTrack(0, 7);  // no looked-up song of its track
    r.rows.AddFile(u"D:\\data.mp3");
    r.rows.SongOfRow(3)->m_nTrackNumber = 3;  // a file, not a CD track: left alone
    // Builds a looked-up song with drive number -1, so that a row which took over this field too
    // would lose its 0 and fail the check below.
    auto song = [](int track, const char16_t* title) {
        auto s = std::make_unique<CSongItem>();
        s->m_strPath = u"D:\\Track.cda";
        s->m_nMediaType = 8;
        s->m_nTrackNumber = track;
        s->m_strTitle = title;
        s->m_strArtist = u"Band";
        s->m_nCDTrack = -1;
        return s;
    };
    auto a = song(3, u"Three"), b = song(3, u"Three again"), c = song(5, u"Five");
    // Two rows change: track 3 takes "Three", the earlier of its two songs, and track 5 takes
    // "Five". The call gets plain pointers; `a`, `b` and `c` still own the songs and free them at
    // the end.
    EXPECT_EQ(r.rows.UpdateCDTrackRows(u'D', {a.get(), b.get(), c.get()}), 2);
    EXPECT_EQ(r.rows.SongOfRow(0)->m_strTitle, u"Three");
    EXPECT_EQ(r.rows.SongOfRow(0)->m_strArtist, u"Band");
    EXPECT_EQ(r.rows.SongOfRow(0)->m_nCDTrack, 0) << "the row keeps its drive";
    EXPECT_EQ(r.rows.SongOfRow(1)->m_strTitle, u"Five");
    EXPECT_EQ(r.rows.SongOfRow(2)->m_strTitle, u"Track");
    EXPECT_NE(r.rows.SongOfRow(3)->m_strTitle, u"Three");
    EXPECT_EQ(r.rows.UpdateCDTrackRows(u'E', {a.get()}), 0) << "another drive's rows only";
}

TEST(PlaylistRows, ColumnLayoutUnderTheProgramKey) {
    shelltest::TempDir dir;
    // The variable must be set before the store is reopened, so that the store opens this empty
    // file and the first load finds no layout.
    setenv("TALMO_REGISTRY", dir.path("registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    std::vector<int> order{0, 1, 2}, widths{20, 115, 40};
    EXPECT_FALSE(LoadPlaylistColumnLayout(3, order, widths));
    EXPECT_EQ(widths, (std::vector<int>{20, 115, 40})) << "the defaults stay";
    SavePlaylistColumnLayout({0, 2, 1}, {20, 50, 130});
    // Starting from empty vectors shows that loading sizes them itself.
    std::vector<int> o, w;
    ASSERT_TRUE(LoadPlaylistColumnLayout(3, o, w));
    EXPECT_EQ(o, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(w, (std::vector<int>{20, 50, 130}));
    // One missing value gives the defaults.
    CRegistryKey(HKEY_CURRENT_USER)
        .DeleteValue((std::u16string(kProductKey) + u"\\Playlist").c_str(), u"2_width");
    // The first two stored widths may still be readable, but a partial result must not leak out:
    // the second column has to stay 115 and not become the stored 50.
    std::vector<int> o2{0, 1, 2}, w2{20, 115, 40};
    EXPECT_FALSE(LoadPlaylistColumnLayout(3, o2, w2));
    EXPECT_EQ(w2, (std::vector<int>{20, 115, 40}));
}

}  // namespace
