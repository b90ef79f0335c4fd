// The library window's view helpers: column sets, row texts, view queries, the order of the
// player's playlists, sync marks and unique file names (on a real folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/resources.h"
#include "common/time_size_format.h"
#include "media_library_views_util.h"
#include "song_item.h"
#include "talmo/testkit/read_only.h"
#include "win/file.h"
#include "win/path.h"
#include "win/utf.h"

using namespace talmo::library;
namespace stdfs = std::filesystem;

namespace {

// Local time is Korean standard time (no tzdata needed, no summer time).
const int kZone = [] {
    // POSIX writes the offset as what must be added to local time to reach UTC, so "KST-9" is nine
    // hours ahead of UTC. The lambda runs while globals are initialised, before a test body can
    // format a time.
    setenv("TZ", "KST-9", 1);
    tzset();
    return 0;
}();

// Installs a string bundle in which each plain text spells its own identifier, such as "s131" or
// "r552". An expected text therefore shows directly which resource a helper picked.
class ViewsUtil : public ::testing::Test {
  protected:
    void SetUp() override {
        auto b = std::make_shared<talmo::resources::Bundle>();
        for (UINT id : {130u, 131u, 132u, 133u, 134u, 135u, 408u, 409u, 410u, 413u, 444u})
            b->strings.emplace_back(id, u"s" + talmo::toUtf16(std::to_string(id)));
        // Transfer reasons 1 to 12 read string 549 + reason: reason 3 gives r552 and reason 12
        // gives r561.
        for (UINT id = 549; id <= 561; ++id)
            b->strings.emplace_back(id, u"r" + talmo::toUtf16(std::to_string(id)));
        // Reasons 13 to 17 have scattered identifiers, so they are listed one by one; 844 and 906
        // belong to 16 and 17.
        for (UINT id : {799u, 800u, 801u, 844u, 906u})
            b->strings.emplace_back(id, u"r" + talmo::toUtf16(std::to_string(id)));
        // Both formats take the song count, the play time and the size in that order; 785 is the
        // wording for exactly one song.
        b->strings.emplace_back(448, u"%d songs, %s, %s");
        b->strings.emplace_back(785, u"%d song, %s, %s");
        // The fixture keeps the pointer because TearDown must hand back the same bundle that was
        // installed.
        bundle = b;
        talmo::resources::install(bundle);
    }
    void TearDown() override { talmo::resources::uninstallIf(bundle); }
    std::shared_ptr<const talmo::resources::Bundle> bundle;
};

// Turns a UTC calendar time into seconds since 1970. timegm ignores the zone set above, where
// mktime would read the fields as Korean time and shift each stamp by nine hours.
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

}  // namespace

// Pins the tables by view number. Columns are compared by heading string identifier, so their
// order counts as well as their presence.
TEST_F(ViewsUtil, ColumnSetsAndModesPerView) {
    auto ids = [](int view) {
        std::vector<UINT> out;
        for (auto& c : ViewColumns(view))
            out.push_back(c.stringId);
        return out;
    };
    const std::vector<UINT> songs = {112, 113, 114, 115, 116, 117, 118, 119, 120, 121};
    for (int view = 1; view <= 9; ++view)
        EXPECT_EQ(ids(view), songs) << view;
    EXPECT_EQ(ids(10), (std::vector<UINT>{112, 113, 114, 115, 122, 123}));
    EXPECT_EQ(ids(12), (std::vector<UINT>{112, 113, 114, 115, 116, 117, 123}));
    // Views without a song list answer an empty set instead of failing.
    EXPECT_TRUE(ViewColumns(11).empty());
    EXPECT_TRUE(ViewColumns(13).empty());
    EXPECT_EQ(ViewColumns(10)[2].width, 200);
    EXPECT_EQ(ViewColumns(12)[6].width, 140);
    EXPECT_EQ(ViewColumns(1)[9].align, COL_RIGHT);

    // These are column indexes, not string identifiers. All ten columns of view 3 are listed, so
    // none of them sorts.
    EXPECT_EQ(NoSortColumns(3), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // This line fixes only that the two views agree, not which columns they hold.
    EXPECT_EQ(NoSortColumns(6), NoSortColumns(4));
    for (int view : {1, 2, 7, 8, 9})
        EXPECT_EQ(NoSortColumns(view), std::vector<int>{0}) << view;
    EXPECT_EQ(NoSortColumns(10), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(NoSortColumns(12), (std::vector<int>{0, 6}));
    // Columns 4, 5 and 6 are the ones that SongRowTexts fills with artist, album and genre in view
    // 1.
    EXPECT_EQ(DropDownColumns(1), (std::vector<int>{4, 5, 6}));
    EXPECT_TRUE(DropDownColumns(2).empty());
    EXPECT_TRUE(ViewHasCheckBoxes(12));
    EXPECT_FALSE(ViewHasCheckBoxes(10));
}

TEST_F(ViewsUtil, RowTexts) {
    EXPECT_EQ(DurationText(0), u"0:00");
    EXPECT_EQ(DurationText(65), u"1:05");
    // Minutes are not carried into hours: 3600 seconds are 60 minutes and 0 seconds.
    EXPECT_EQ(DurationText(3600), u"60:00");

    // Ratings 1 to 5 read string 130 + rating; values outside that range, 0 and 6 here, give an
    // empty text.
    EXPECT_EQ(RatingText(0), u"");
    EXPECT_EQ(RatingText(1), u"s131");
    EXPECT_EQ(RatingText(5), u"s135");
    EXPECT_EQ(RatingText(6), u"");

    // Now: 13 December 2026, 12:00 local (03:00 UTC).
    const std::time_t now = utc(2026, 12, 13, 3, 0, 0);
    // A stamp of zero gives an empty text, not a date in 1970.
    EXPECT_EQ(LastPlayedText(0, now), u"");
    // 20:00 UTC the day before is 05:00 local today.
    EXPECT_EQ(LastPlayedText(static_cast<std::int32_t>(utc(2026, 12, 12, 20, 0, 0)), now),
              u"05:00:00");
    // 14:59:59 UTC the day before is 23:59:59 local of the 12th.
    EXPECT_EQ(LastPlayedText(static_cast<std::int32_t>(utc(2026, 12, 12, 14, 59, 59)), now),
              u"2026-12-12");
    // The stored seconds are unsigned: past 2038 they wrap the signed field.
    EXPECT_EQ(LastPlayedText(static_cast<std::int32_t>(0x80000000u), now), u"2038-01-19");

    // The reason shows only with state 3, in brackets after the state text. Reason 0 and the
    // unlisted 18 leave the bare "s410", without empty brackets. States 1 and 5 have no text at
    // all.
    struct Case {
        int state, reason;
        std::u16string text;
    } cases[] = {{0, 0, u"s408"},
                 {1, 0, u""},
                 {2, 0, u"s409"},
                 {3, 3, u"s410 (r552)"},
                 {3, 1, u"s410 (r550)"},
                 {3, 12, u"s410 (r561)"},
                 {3, 0, u"s410"},
                 {3, 13, u"s410 (r799)"},
                 {3, 14, u"s410 (r800)"},
                 {3, 15, u"s410 (r801)"},
                 {3, 16, u"s410 (r844)"},
                 {3, 17, u"s410 (r906)"},
                 {3, 18, u"s410"},
                 {4, 0, u"s444"},
                 {5, 0, u""}};
    for (auto& c : cases)
        EXPECT_EQ(TransferStateText(c.state, c.reason), c.text) << c.state << "/" << c.reason;
    // Ripping shares the transfer state strings but takes no reason, so state 3 is the bare text.
    EXPECT_EQ(RipStateText(0), u"s408");
    EXPECT_EQ(RipStateText(1), u"");
    EXPECT_EQ(RipStateText(2), u"s409");
    EXPECT_EQ(RipStateText(3), u"s410");
    EXPECT_EQ(RipStateText(4), u"s444");

    // The expected text calls the same two formatters, so this checks the choice of format and the
    // order of its parts, not how a time or size is written.
    EXPECT_EQ(SummaryText(3, 200, 5000),
              u"3 songs, " + FormatPlayTime(200) + u", " + FormatSizeKB(5000));
    // One song has a text of its own; none is counted as many.
    EXPECT_EQ(SummaryText(1, 200, 5000),
              u"1 song, " + FormatPlayTime(200) + u", " + FormatSizeKB(5000));
    EXPECT_EQ(SummaryText(0, 0, 0), u"0 songs, " + FormatPlayTime(0) + u", " + FormatSizeKB(0));
}

TEST_F(ViewsUtil, NodeTexts) {
    EXPECT_EQ(DriveNodeText(u"Disc", u'D'), u"Disc (D:)");
    // A null title and an empty one differ: null gives string 130 with the drive letter, empty
    // gives string 413 without it.
    EXPECT_EQ(CDNodeTitle(nullptr, u'E'), u"s130 (E:)");
    EXPECT_EQ(CDNodeTitle(u"", u'E'), u"s413");
    EXPECT_EQ(CDNodeTitle(u"Album", u'E'), u"Album");
    const std::u16string longName(300, u'x');
    EXPECT_EQ(NodeText(longName).size(), kNodeTextMax);
    // A cut never splits a surrogate pair.
    std::u16string pairs = std::u16string(258, u'a') + u"\U0001F600";
    // 258 letters and one emoji of two UTF-16 units make 260 units. The emoji goes as a whole and
    // leaves 258; keeping 259 would end the text on half a pair.
    EXPECT_EQ(NodeText(pairs), std::u16string(258, u'a'));
}

// The full SQL text is compared, so a change of spacing or clause order fails here too.
TEST_F(ViewsUtil, ViewQueriesAreBuiltFromNumbersOnly) {
    EXPECT_EQ(ViewQuery(3, 0),
              u"SELECT TOP 100 SongID FROM Songs WHERE SourceTypeEnum = 1 AND "
              u"PlayCount <> 0 ORDER BY PlayCount DESC");
    EXPECT_EQ(ViewQuery(4, 0),
              u"SELECT TOP 100 SongID FROM Songs WHERE SourceTypeEnum = 1 AND "
              u"LastPlayed <> 0 ORDER BY LastPlayed DESC");
    // The second argument is a zero-based index, so 4 asks for rating 5. Views 3 and 4 pass 0
    // there.
    EXPECT_EQ(ViewQuery(6, 4),
              u"SELECT TOP 100 SongID FROM Songs WHERE SourceTypeEnum = 1 AND MyRating = 5");
    // Indexes outside 0 to 4 and views that have no query give an empty string, which callers must
    // not run.
    EXPECT_EQ(ViewQuery(6, 5), u"");
    EXPECT_EQ(ViewQuery(6, -1), u"");
    EXPECT_EQ(ViewQuery(1, 0), u"");
}

TEST_F(ViewsUtil, SyncListAndMarks) {
    // Quotes around a number are dropped, while "x" and the empty piece after the last comma are
    // skipped. The rest of the list still counts.
    EXPECT_EQ(ParseSyncList(u"3,7,\"9\",x,"), (std::set<std::int32_t>{3, 7, 9}));
    EXPECT_TRUE(ParseSyncList(u"").empty());

    // Runs parallel to the local names: Rock is 3, Jazz is 5 and Pop is 7.
    const std::vector<std::int32_t> ids = {3, 5, 7};
    const std::vector<std::u16string> local = {u"Rock", u"Jazz", u"Pop"};
    const std::vector<std::u16string> device = {u"Pop", u"rock", u"Rock", u"Jazz"};
    // Image 7 marks a synced list and 6 one that is not. The root has image 3 when everything is
    // synced and 2 otherwise. Manual mode outranks both other settings, as the first case shows
    // with "all" on and 3 in the set.
    struct Case {
        bool manual, all;
        std::set<std::int32_t> sync;
        std::vector<int> localImages, deviceImages;
        int root;
    } cases[] = {
        {true, true, {3}, {6, 6, 6}, {6, 6, 6, 6}, 2},
        {false, true, {}, {7, 7, 7}, {7, 6, 7, 7}, 3},
        {false, false, {3, 7}, {7, 6, 7}, {7, 6, 7, 6}, 2},
        {false, false, {}, {6, 6, 6}, {6, 6, 6, 6}, 2},
    };
    // Device lists carry no identifiers and are matched by exact name. With {3, 7} synced, Rock
    // and Pop get 7 on the device, but "rock" stays at 6, as it does even when everything is
    // synced.
    for (auto& c : cases) {
        SyncMarks m = ComputeSyncMarks(c.manual, c.all, c.sync, ids, local, device);
        EXPECT_EQ(m.localImages, c.localImages);
        EXPECT_EQ(m.deviceImages, c.deviceImages);
        EXPECT_EQ(m.rootImage, c.root);
    }
}

TEST_F(ViewsUtil, DevicePlaylistsFollowTheLocalOrderExactCase) {
    const std::vector<std::u16string> local = {u"Jazz", u"Rock", u"Pop"};
    const std::vector<std::u16string> device = {u"b", u"Rock", u"a", u"rock", u"Jazz"};
    // The result holds indexes into the device list. Jazz (4) and Rock (1) come first in local
    // order, Pop is not on the device, and the unmatched 0, 2 and 3 follow in device order.
    EXPECT_EQ(OrderDevicePlaylists(device, local), (std::vector<std::size_t>{4, 1, 0, 2, 3}));
    EXPECT_EQ(OrderDevicePlaylists(device, {}), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(OrderDevicePlaylists({}, local).empty());
}

// ---- Unique names on disk.

namespace {

// Gives each test a fresh folder with subfolders a, b and c, so files of the same name can exist
// side by side and renames really happen on disk.
class UniqueNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X letters, so this must be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/h77_unique_XXXXXX";
        root = mkdtemp(templ);
        stdfs::create_directories(root / "a");
        stdfs::create_directories(root / "b");
        stdfs::create_directories(root / "c");
    }
    void TearDown() override {
        std::error_code ec;
        // One test takes the write permission from folder c; without it back, the files inside
        // could not be removed. The error code overloads keep teardown from throwing.
        stdfs::permissions(root / "c", stdfs::perms::owner_all, ec);
        stdfs::remove_all(root, ec);
    }
    // Writes the relative name into the file as its content, so a test can later tell whether a
    // file was overwritten. The folder must already exist.
    std::u16string make(const std::string& rel) {
        std::ofstream(root / rel) << rel;
        return win(rel);
    }
    // Also used for paths without a file behind them, where a test only needs an owner for a name
    // in the map.
    std::u16string win(const std::string& rel) {
        return *talmo::fs::toWindows((root / rel).string());
    }
    bool exists(const std::string& rel) { return stdfs::exists(root / rel); }
    // The rename step handed to MakeUniqueNames. MoveFileW fails when the target exists, and the
    // test of failed renames depends on that.
    static bool moveFile(const std::u16string& from, const std::u16string& to) {
        return MoveFileW(from.c_str(), to.c_str()) != 0;
    }
    stdfs::path root;
};

}  // namespace

TEST_F(UniqueNames, ClashingNamesAreNumberedWithTheirOwnCase) {
    const std::u16string library = make("a/Song.mp3");
    // Keys are file names in lower case and values the full path that owns the name, so "Song.mp3"
    // and "song.mp3" clash.
    std::unordered_map<std::u16string, std::u16string> names = {{u"song.mp3", library}};
    std::vector<std::u16string> paths = {make("b/song.mp3"), make("c/song.mp3"),
                                         make("b/other.mp3"), library};
    // Paths are handled in order and each result claims its name. The first clash takes #01, so
    // the second must go on to #02, although the two files lie in different folders.
    MakeUniqueNames(paths, names, moveFile);
    EXPECT_EQ(paths[0], win("b/song(#01).mp3"));
    EXPECT_EQ(paths[1], win("c/song(#02).mp3"));
    EXPECT_EQ(paths[2], win("b/other.mp3"));
    EXPECT_EQ(paths[3], library);  // the same file keeps its name
    EXPECT_TRUE(exists("b/song(#01).mp3"));
    EXPECT_FALSE(exists("b/song.mp3"));
    EXPECT_TRUE(exists("c/song(#02).mp3"));
    EXPECT_TRUE(exists("a/Song.mp3"));
    // The map gains the new names, and also names that were free from the start, so later batches
    // see them.
    EXPECT_EQ(names.at(u"song(#01).mp3"), win("b/song(#01).mp3"));
    EXPECT_EQ(names.at(u"other.mp3"), win("b/other.mp3"));
}

TEST_F(UniqueNames, SuffixesAreStrippedOnlyWhenNotZero) {
    // No files exist for these owners; the map entry alone makes a name taken.
    std::unordered_map<std::u16string, std::u16string> names = {
        {u"song(#01).mp3", win("a/song(#01).mp3")},
        {u"song(#00).mp3", win("a/song(#00).mp3")},
        {u"tune(#x1).mp3", win("a/tune(#x1).mp3")}};
    std::vector<std::u16string> paths = {make("b/song(#01).mp3"), make("b/song(#00).mp3"),
                                         make("b/tune(#x1).mp3")};
    MakeUniqueNames(paths, names, moveFile);
    // The suffix (#01) is removed first, leaving "song"; #01 is taken in the map, so #02 follows.
    // Without the removal the name would grow to "song(#01)(#01)".
    EXPECT_EQ(paths[0], win("b/song(#02).mp3"));
    // A number of zero counts as part of the name, so a second suffix is added after it.
    EXPECT_EQ(paths[1], win("b/song(#00)(#01).mp3"));
    // "x1" begins with no digit: the number reads as 0 and the suffix stays.
    EXPECT_EQ(paths[2], win("b/tune(#x1)(#01).mp3"));
}

TEST_F(UniqueNames, SameFileTwiceInOneBatchKeepsItsName) {
    std::unordered_map<std::u16string, std::u16string> names;
    const std::u16string p = make("b/twice.mp3");
    // The first entry claims the name with its own path. The second finds that same path as the
    // owner, which is no clash.
    std::vector<std::u16string> paths = {p, p};
    MakeUniqueNames(paths, names, moveFile);
    EXPECT_EQ(paths, (std::vector<std::u16string>{p, p}));
    EXPECT_TRUE(exists("b/twice.mp3"));
}

TEST_F(UniqueNames, FailedRenameKeepsTheOldPathAndClaimsNoName) {
    std::unordered_map<std::u16string, std::u16string> names = {{u"song.mp3", win("a/song.mp3")}};
    // A file of the new name already on disk (not in the library): the rename never replaces it.
    make("b/song(#01).mp3");
    std::vector<std::u16string> paths = {make("b/song.mp3")};
    MakeUniqueNames(paths, names, moveFile);
    EXPECT_EQ(paths[0], win("b/song.mp3"));
    EXPECT_TRUE(exists("b/song.mp3"));
    // The map knows nothing of the file on disk, so #01 looks free until the move fails. A claim
    // left behind would point to a file that was never renamed.
    EXPECT_EQ(names.count(u"song(#01).mp3"), 0u);
    // The content is the name the file was made with; had the rename replaced it, "b/song.mp3"
    // would be read.
    std::ifstream kept(root / "b/song(#01).mp3");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "b/song(#01).mp3");

    // A folder the user may not write to.
    const std::u16string ro = make("c/song.mp3");
    talmo::testkit::ReadOnlyFolder readOnly((root / "c").string());
    // Where write access cannot be taken away the test ends here as skipped; the checks above have
    // already run.
    if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
    // The map still holds "song.mp3" from the first half, so this path clashes as well and a
    // rename is tried.
    paths = {ro};
    MakeUniqueNames(paths, names, moveFile);
    EXPECT_EQ(paths[0], ro);
    EXPECT_TRUE(exists("c/song.mp3"));
    EXPECT_EQ(names.count(u"song(#01).mp3"), 0u);
}

TEST_F(UniqueNames, AllNumbersTakenKeepsTheName) {
    std::unordered_map<std::u16string, std::u16string> names = {{u"x.mp3", win("a/x.mp3")}};
    // Takes all numbers from 01 to 99, each owned by a path outside the batch.
    for (int i = 1; i <= 99; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "x(#%02d).mp3", i);
        names.emplace(talmo::toUtf16(buf), u"C:\\elsewhere\\" + talmo::toUtf16(buf));
    }
    std::vector<std::u16string> paths = {make("b/x.mp3")};
    MakeUniqueNames(paths, names, moveFile);
    // With no number left the file keeps its clashing name and stays where it is.
    EXPECT_EQ(paths[0], win("b/x.mp3"));
}

TEST_F(ViewsUtil, SongRowTextsPerView) {
    CSongItem s;
    s.m_strTitle = u"T";
    s.m_strArtist = u"Ar";
    s.m_strAlbum = u"Al";
    s.m_strGenre = u"G";
    s.m_nDurationSeconds = 125;
    s.m_strFileSize = u"3.2 MB";
    s.m_nRating = 3;
    s.m_nPlayCount = 7;
    const std::time_t now = utc(2026, 12, 13, 3, 0, 0);
    // 01:02:03 UTC is 10:02:03 local on the same day as now, so the row shows a time and not a
    // date.
    s.m_nLastPlayed = static_cast<std::int32_t>(utc(2026, 12, 13, 1, 2, 3));
    // A row has one text per column of its view: ten here, six for view 10 and seven for view 12.
    // The first two cells stay empty, so the title is at index 2.
    EXPECT_EQ(SongRowTexts(s, 1, now),
              (std::vector<std::u16string>{u"", u"", u"T", u"2:05", u"Ar", u"Al", u"G", u"s133",
                                           u"7", u"10:02:03"}));
    EXPECT_EQ(SongRowTexts(s, 10, now),
              (std::vector<std::u16string>{u"", u"", u"T", u"2:05", u"3.2 MB", u""}));
    EXPECT_EQ(SongRowTexts(s, 12, now),
              (std::vector<std::u16string>{u"", u"", u"T", u"2:05", u"Ar", u"Al", u""}));
    // Zero means nothing to show: the play count is blank too, not "0".
    s.m_nRating = 0;
    s.m_nPlayCount = 0;
    s.m_nLastPlayed = 0;
    auto t = SongRowTexts(s, 9, now);
    EXPECT_EQ(t[7], u"");
    EXPECT_EQ(t[8], u"");
    EXPECT_EQ(t[9], u"");
    EXPECT_TRUE(SongRowTexts(s, 13, now).empty());
}

// Moving past either end wraps: from row 4 of 5 next gives 0, and from row 0 back gives 4. With a
// single row or no current row there is nowhere to go and the answer is -1.
TEST_F(ViewsUtil, SheetRowsWrap) {
    struct Case {
        int current, count;
        bool next;
        int row;
    } cases[] = {{4, 5, true, 0},  {0, 5, false, 4},  {2, 5, true, 3},  {2, 5, false, 1},
                 {0, 1, true, -1}, {0, 1, false, -1}, {-1, 5, true, -1}};
    for (auto& c : cases)
        EXPECT_EQ(WrapRow(c.current, c.count, c.next), c.row)
            << c.current << "/" << c.count << "/" << c.next;
}

TEST_F(UniqueNames, DroppedAndAddedFolders) {
    stdfs::create_directories(root / "b/deep/er");
    make("b/one.mp3");
    make("b/deep/two.WMA");
    make("b/deep/er/three.wav");
    make("b/deep/notes.txt");
    const std::u16string text = make("a/readme.txt");
    const std::u16string song = make("a/x.mp3");
    const std::u16string list = make("a/l.m3u");

    // Folders are searched to any depth shown here, and extensions match in either case (two.WMA).
    // Text files are left out even when dropped directly, while a playlist file is kept as itself.
    auto dropped = CollectDroppedFiles({win("b"), text, song, list});
    // The order in which a folder is read is not fixed, so both sides are sorted before comparing.
    std::sort(dropped.begin(), dropped.end());
    std::vector<std::u16string> want = {win("b/deep/er/three.wav"), win("b/deep/two.WMA"),
                                        win("b/one.mp3"), song, list};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dropped, want);
    EXPECT_TRUE(CollectDroppedFiles({text}).empty());

    // A backslash is added only where none ends the path, so a drive root does not get two.
    EXPECT_EQ(FolderWithBackslash(u"C:\\"), u"C:\\");
    EXPECT_EQ(FolderWithBackslash(u"C:\\Music"), u"C:\\Music\\");
    EXPECT_EQ(FolderWithBackslash(u"C:\\Music\\"), u"C:\\Music\\");

    auto entries = CollectFolderEntries(FolderWithBackslash(win("b")));
    std::sort(entries.begin(), entries.end());
    // Besides the songs the folder "deep" is listed itself, but "er" inside it is not, although
    // its song is.
    want = {win("b/deep"), win("b/deep/er/three.wav"), win("b/deep/two.WMA"), win("b/one.mp3")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries, want);
}
