/*
 * Runs CMusicDB calls on a temporary SQLite library and checks the outcome with the sqlite3
 * command-line tool, a separate process that can see committed data only. The Writes fixture fills
 * library.mdb but leaves db closed, so tests can first add rows or triggers with sql() and then
 * call open(). Triggers that raise ABORT make chosen rows fail, which shows what a call answers
 * and what it leaves in the file. The song model and the host are replaced by FakeSongs and
 * RecordingHost, whose contents the tests set and inspect. Compaction is exercised with db closed,
 * since an open connection makes it refuse.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "catalogue_library.h"
#include "fake_songs.h"
#include "music_db.h"
#include "registry_access.h"
#include "support.h"

using shelltest::FakeSongs;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace fs = std::filesystem;

namespace {

// A library built by the catalogue's own code, filled with sqlite3, read back with sqlite3.
class Writes : public ::testing::Test {
  protected:
    void SetUp() override {
        // Maps drive E: to the temporary directory, so E:\library.mdb for db and
        // dir.path("library.mdb") for sqlite3 name the same file.
        shelltest::useDrives("E=" + dir.path() + ":fixed");
        // A fatal assertion inside a helper only leaves the helper, so this wrapper is what stops
        // SetUp. The rows below are chosen for their edge cases: playlists 10, 12 and 20 share one
        // name, playlist 10 lists song 1 twice, and item 102 points at song 99, which has no row.
        // Items also refer to songs 12 and 40 without rows. Doubled apostrophes are SQL quoting;
        // the stored text has single ones.
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"E:\\library.mdb"));
        // Songs 1..6: local, network, player, audio-CD tracks; playlists of both sources.
        ASSERT_EQ(sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, "
                      "Comments, FilePath, FileVolume, FileSizeBytes, SourceTypeEnum, "
                      "FileMediaTypeEnum, CodecType, DRM, TrackNumber, PlayCount, ArtistOrder, "
                      "AlbumOrder, GenreOrder, TitleOrder) VALUES"
                      " (1, 0, 0, 0, 0, 1999, 'c', 'C:\\Rock''n''Roll\\a.mp3', 'C:', 10, 1, 1, "
                      "'mp3', '', 1, 0, 0, 0, 0, 0),"
                      " (2, 0, 0, 0, 0, 0, NULL, 'C:\\net.wma', 'C:', -5, 6, 1, 'wma', 'TRUE', "
                      "2, 0, 0, 0, 0, 0),"
                      " (3, 0, 0, 0, 0, 0, '', 'P:\\player.mp3', 'P:', 1, 4, 1, 'mp3', '', 3, 0, "
                      "0, 0, 0, 0),"
                      " (4, 0, 0, 0, 0, 0, '', 'D:\\Track02.cda', 'D:', 1, 3, 1, 'cda', '', 2, 0, "
                      "0, 0, 0, 0),"
                      " (5, 0, 0, 0, 0, 0, '', 'D:\\Track01.cda', 'D:', 1, 3, 1, 'cda', '', 1, 0, "
                      "0, 0, 0, 0),"
                      " (6, 0, 0, 0, 0, 0, '', 'D:\\Track02b.cda', 'D:', 1, 3, 1, 'cda', '', 2, "
                      "0, 0, 0, 0, 0);"
                      "INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum, "
                      "PlaylistOrder, AvailabilityFlag) VALUES"
                      " (10, 'Mum''s', 1, 2, 1), (11, 'Second', 1, 0, NULL), (12, 'Mum''s', 1, "
                      "1, 2), (20, 'Mum''s', 4, 9, 0), (15, 'Player A', 4, 0, 0);"
                      "INSERT INTO PlaylistItems (PlaylistItemID, PlaylistID, SongID, SongOrder) "
                      "VALUES (100, 10, 1, 5), (101, 10, 3, 1), (102, 10, 99, 2), "
                      "(103, 10, 1, 0), (104, 10, 4, 3), (105, 10, 2, 4), (106, 11, 1, 0), "
                      "(107, 12, 40, 0), (108, 12, 12, 1), (109, 15, 40, 0);"
                      "INSERT INTO Titles (TitleID, Title) VALUES (5, 't5'), (9, 't9');"
                      "INSERT INTO Artists (ArtistID, Artist) VALUES (6, 'a6');"
                      "INSERT INTO Albums (AlbumID, Album) VALUES (7, 'b7');"),
                  "");
    }
    // Starts a new sqlite3 process for each call and returns what it printed: one line per row,
    // columns split by "|", NULL as an empty field. A statement that prints nothing gives "".
    // quote() keeps the apostrophes of the SQL intact through the shell.
    std::string sql(const std::string& statement, const std::string& file = "library.mdb") {
        return run("sqlite3 " + quote(dir.path(file)) + " " + quote(statement)).out;
    }
    int open() { return db.Open(u"E:\\library.mdb"); }
    // The song model holds songs 1 and 2 with these play counts.
    void holdSongs() {
        // Song 3 and later stay out of the model. PlayCounts and PlaylistReads depend on that: the
        // first expects a failed update for song 3, the second a null m_pSong.
        for (std::uint32_t id : {1u, 2u}) {
            auto s = std::make_unique<CSongItem>();
            s->m_nSongID = static_cast<std::int32_t>(id);
            songs.songs.emplace(id, std::move(s));
        }
    }
    // Collects m_nValue, which in these lists is the PlaylistItemID and not the SongID: the first
    // entry of playlist 10 gives 103, though its song is 1.
    static std::vector<std::int32_t> items(const SongEntryList& list) {
        std::vector<std::int32_t> out;
        for (const auto& e : list)
            out.push_back(e->m_nValue);
        return out;
    }

    // The order of these members matters. reg is built from dir and db from songs, and destruction
    // runs backwards, so db goes first while the model and the directory still exist.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    FakeSongs songs;
    CMusicDB db{songs};
};

// A python3 process holding a read transaction on a file until its stop file appears.
class Holder {
  public:
    // Returns only once the other process has its read transaction, or after the wait below has
    // run out. dir must outlive the holder, because the destructor writes into it.
    Holder(const shelltest::TempDir& dir, const std::string& file)
        : ready_(dir.path("holder.ready")), stop_(dir.path("holder.stop")) {
        // BEGIN alone takes no lock in SQLite; the SELECT after it starts the read, and only then
        // is the ready file created. isolation_level=None keeps the Python module from managing
        // transactions itself. The trailing & lets run() return while the script goes on, and the
        // 60-second limit ends it if no stop file ever appears.
        run("/usr/bin/python3 -c " +
            quote(
                "import sqlite3,sys,time,os\n"
                "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                "c.execute('BEGIN')\n"
                "c.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
                "open(sys.argv[2],'w').close()\n"
                "t=time.time()\n"
                "while not os.path.exists(sys.argv[3]) and time.time()-t<60: time.sleep(0.02)\n") +
            " " + quote(dir.path(file)) + " " + quote(ready_) + " " + quote(stop_) +
            " >/dev/null 2>&1 &");
        // Waits at most 3000 times 10 ms, about 30 seconds, which is shorter than the holder's own
        // 60-second limit.
        for (int i = 0; i < 3000 && !fs::exists(ready_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(ready_)) << "the holder did not start";
    }
    // Asks the process to stop but does not wait for its end. The script looks for the stop file
    // every 20 ms, so the lock can last a moment longer than this object.
    ~Holder() {
        std::FILE* f = std::fopen(stop_.c_str(), "w");
        if (f) std::fclose(f);
    }

  private:
    std::string ready_, stop_;
};

}  // namespace

// ---- Lookup rows
// ----------------------------------------------------------------------------------

TEST_F(Writes, LookupRowsInsertAndFindTextsAsGiven) {
    ASSERT_EQ(open(), 1);
    // table picks the pair of calls to use and column is the key column for the sqlite3 check. The
    // last case is an empty text.
    struct Case {
        const char* table;
        const char* column;
        std::u16string text;
    } cases[] = {
        {"Artists", "ArtistID", u"O'Brien"},   {"Albums", "AlbumID", u"Guns N' Roses"},
        {"Genres", "GenreID", u"Rock'n'Roll"}, {"Titles", "TitleID", u"It's"},
        {"Artists", "ArtistID", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + shelltest::n(c.text));
        const std::string table = c.table;
        // Each branch makes the same three steps: the lookup answers 0 for an unknown text, Add is
        // handed that 0 and inserts, and a second lookup must give the key that Add returned.
        std::uint32_t found = 0, added = 0;
        if (table == "Artists") {
            found = db.GetArtistID(c.text);
            added = db.AddArtist(found, c.text);
            EXPECT_EQ(db.GetArtistID(c.text), added);
        } else if (table == "Albums") {
            found = db.GetAlbumID(c.text);
            added = db.AddAlbum(found, c.text);
            EXPECT_EQ(db.GetAlbumID(c.text), added);
        } else if (table == "Genres") {
            found = db.GetGenreID(c.text);
            added = db.AddGenre(found, c.text);
            EXPECT_EQ(db.GetGenreID(c.text), added);
        } else {
            found = db.GetTitleID(c.text);
            added = db.AddTitle(found, c.text);
            EXPECT_EQ(db.GetTitleID(c.text), added);
        }
        EXPECT_EQ(found, 0u);
        // sqlite3 finds the row by the text with its single apostrophes.
        std::string literal = shelltest::n(c.text);
        // Doubles each apostrophe for the SQL literal. In O'Brien the match is at 1, the insert
        // makes O''Brien, and the search goes on at 3. A step of 1 would find the same apostrophe
        // again and never end.
        for (std::size_t p = 0; (p = literal.find('\'', p)) != std::string::npos; p += 2)
            literal.insert(p, 1, '\'');
        const std::string name = table == "Titles"    ? "Title"
                                 : table == "Artists" ? "Artist"
                                 : table == "Albums"  ? "Album"
                                                      : "Genre";
        // min() over no rows still yields one row holding NULL, printed as an empty line. That is
        // why an added of 0 is compared with "\n" and not with "".
        EXPECT_EQ(sql("SELECT min(" + std::string(c.column) + ") FROM " + table + " WHERE " + name +
                      " = '" + literal + "'"),
                  added ? std::to_string(added) + "\n" : "\n");
    }
    // The model gets the texts as given; titles only replace cached ones.
    EXPECT_EQ(songs.artists[db.GetArtistID(u"O'Brien")], u"O'Brien");
    EXPECT_EQ(songs.albums[db.GetAlbumID(u"Guns N' Roses")], u"Guns N' Roses");
    EXPECT_EQ(songs.genres[db.GetGenreID(u"Rock'n'Roll")], u"Rock'n'Roll");
    EXPECT_EQ(songs.titles.count(db.GetTitleID(u"It's")), 0u);
    EXPECT_GT(host.waits, 0);
    EXPECT_EQ(host.waitDepth, 0);
}

TEST_F(Writes, LookupEdgeCases) {
    // RAISE(ABORT) makes the INSERT of 'Blocked' fail with an error and leaves no row. Key 50 is
    // inserted before 40, so an answer of 40 cannot come from insertion order.
    sql("INSERT INTO Artists (ArtistID, Artist) VALUES (50, 'Dup'), (40, 'Dup');"
        "CREATE TRIGGER refuse BEFORE INSERT ON Genres WHEN NEW.Genre = 'Blocked' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_EQ(open(), 1);
    // A title already cached in the model, which AddTitle must leave alone further down.
    songs.titles[7] = u"old";
    // Two rows with one text: the lowest key.
    EXPECT_EQ(db.GetArtistID(u"Dup"), 40u);
    // Given 0 for a text that already has rows, Add answers with the same lowest key as the
    // lookup. A newly inserted row would have a higher one.
    EXPECT_EQ(db.AddArtist(0, u"Dup"), 40u);
    // A non-zero identifier comes back with nothing run, even without a row.
    const std::string before = sql("SELECT count(*) FROM Titles");
    EXPECT_EQ(db.AddTitle(77, u"x"), 77u);
    EXPECT_EQ(sql("SELECT count(*) FROM Titles"), before);
    EXPECT_EQ(songs.titles.count(77), 0u);
    // A refused insert finds no row: identifier 0, which the model still gets.
    EXPECT_EQ(db.AddGenre(0, u"Blocked"), 0u);
    EXPECT_EQ(songs.genres[0], u"Blocked");
    // A title enters the model only in replacing mode.
    const std::uint32_t id = db.AddTitle(0, u"New");
    EXPECT_NE(id, 0u);
    EXPECT_EQ(songs.titles.count(id), 0u);
    EXPECT_EQ(songs.titles[7], u"old");
    // Playlist identifiers within their source type; the last row of several.
    EXPECT_EQ(db.GetPlaylistID(u"Mum's", 1), 12u);
    // Source type 1 has this name on playlists 10 and 12 and answers 12, whereas the artist lookup
    // above takes the lowest key. Type 4 has it on 20 alone.
    EXPECT_EQ(db.GetPlaylistID(u"Mum's", 4), 20u);
    EXPECT_EQ(db.GetPlaylistID(u"Mum's", 2), 0u);
    // A text with two apostrophes is a different name and must not match, so callers pass plain
    // text and leave the quoting to db.
    EXPECT_EQ(db.GetPlaylistID(u"Mum''s", 1), 0u);
}

TEST_F(Writes, SongTagsAndTitleIdentifiers) {
    // Every UPDATE of song 2 fails from here on, while the other songs stay writable.
    sql("CREATE TRIGGER stuck BEFORE UPDATE ON Songs WHEN OLD.SongID = 2 "
        "BEGIN SELECT RAISE(ABORT, 'stuck'); END;");
    ASSERT_EQ(open(), 1);
    holdSongs();
    songs.titles[5] = u"before";
    // The model hears of the tags only once they are committed: another process sees them.
    std::string seen;
    // Runs inside UpdateSongTags, at the moment the model receives the genre. Were the update
    // still uncommitted, the separate sqlite3 process could not report the new values; row 1 held
    // 0|0|1|1999 before.
    songs.onGenreRecord = [&] {
        seen =
            sql("SELECT TitleID, ArtistID, TrackNumber, Year FROM Songs "
                "WHERE SongID = 1");
    };
    // Takes the lowest genre key above 0 from the library itself, so the test needs no fixed
    // number. stoul stops at the newline and would throw if there were no such genre.
    const std::string genre = sql("SELECT min(GenreID) FROM Genres WHERE GenreID > 0");
    const auto genreID = static_cast<std::uint32_t>(std::stoul(genre));
    EXPECT_EQ(db.UpdateSongTags(1, 5, u"T'", 6, u"A", 7, u"B", genreID, u"G", -1, 2001), 1);
    EXPECT_EQ(seen, "5|6|0|1999\n");  // track -1 is stored as 0; the year is not written
    EXPECT_EQ(songs.titles[5], u"T'");
    // File and model differ on the year: the row keeps 1999 from the fixture, while the held song
    // takes 2001.
    EXPECT_EQ(songs.songs[1]->m_nYear, 2001);
    EXPECT_EQ(songs.songs[1]->m_strArtist, u"A");
    // A SongID without a row runs cleanly.
    EXPECT_EQ(db.UpdateSongTags(999, 5, u"x", 0, u"", 0, u"", 0, u"", 3, 0), 1);
    // A refused statement answers 0 and the model hears nothing.
    songs.log.clear();
    EXPECT_EQ(db.UpdateSongTags(2, 5, u"x", 0, u"", 0, u"", 0, u"", 3, 0), 0);
    EXPECT_TRUE(std::find(songs.log.begin(), songs.log.end(), "genre-record") == songs.log.end());

    EXPECT_EQ(db.SetSongTitleID(1, 9), 1);
    EXPECT_EQ(sql("SELECT TitleID FROM Songs WHERE SongID = 1"), "9\n");
    EXPECT_EQ(db.SetSongTitleID(2, 9), 0);
    EXPECT_EQ(sql("SELECT TitleID FROM Songs WHERE SongID = 2"), "0\n");
}

// ---- Song rows
// ------------------------------------------------------------------------------------

TEST_F(Writes, SongRowsByPath) {
    // Songs 30 and 31 add two more pairs of CodecType and DRM to the wma and mp3 rows of the
    // fixture.
    ASSERT_EQ(sql("INSERT INTO Songs (SongID, ArtistID, AlbumID, GenreID, TitleID, FilePath, "
                  "SourceTypeEnum, CodecType, DRM, FileSizeBytes, ArtistOrder, AlbumOrder, "
                  "GenreOrder, TitleOrder) VALUES"
                  " (30, 0, 0, 0, 0, 'C:\\up.wma', 1, 'WMA', '', 1, 0, 0, 0, 0),"
                  " (31, 0, 0, 0, 0, 'C:\\plain.wma', 1, 'wma', 'FALSE', 1, 0, 0, 0, 0);"),
              "");
    ASSERT_EQ(open(), 1);
    // Gives the model a text for each source type; m_strSourceType is expected to be the text for
    // the type that the returned song carries.
    songs.sources = {{1, u"Local"}, {6, u"Network"}, {4, u"Player"}};
    EXPECT_EQ(db.GetSongIDByPath(u"C:\\Rock'n'Roll\\a.mp3"), 1u);
    EXPECT_EQ(db.GetSongIDByPath(u"C:\\nothing.mp3"), 0u);
    EXPECT_EQ(db.GetSongInfoByPath(u"C:\\nothing.mp3", 1), nullptr);
    // The row exists, but with source type 4, so asking for 1 finds nothing.
    EXPECT_EQ(db.GetSongInfoByPath(u"P:\\player.mp3", 1), nullptr);

    // Song 2 is stored with source type 6, yet asking for 1 finds it and returns it as 1 with the
    // text Local. Its size of -5 comes back as 0 and its NULL comment as an empty text. mediaType
    // is not the stored FileMediaTypeEnum: songs 1 and 2 both store 1 there, but give 0 and 6.
    struct Case {
        std::u16string path;
        int sourceType;
        std::int32_t songID, storedType, mediaType;
        std::u16string sourceText, comments, fileName;
        std::uint32_t size;
    } cases[] = {
        {u"C:\\Rock'n'Roll\\a.mp3", 1, 1, 1, 0, u"Local", u"c", u"a.mp3", 10},
        {u"C:\\net.wma", 1, 2, 1, 6, u"Local", u"", u"net.wma", 0},
        {u"P:\\player.mp3", 4, 3, 4, 0, u"Player", u"", u"player.mp3", 1},
        {u"C:\\up.wma", 1, 30, 1, 14, u"Local", u"", u"up.wma", 1},
        {u"C:\\plain.wma", 1, 31, 1, 5, u"Local", u"", u"plain.wma", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shelltest::n(c.path));
        std::unique_ptr<CSongItem> s = db.GetSongInfoByPath(c.path, c.sourceType);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_nSongID, c.songID);
        EXPECT_EQ(s->m_nSourceType, c.storedType);
        EXPECT_EQ(s->m_strSourceType, c.sourceText);
        EXPECT_EQ(s->m_nMediaType, c.mediaType);
        EXPECT_EQ(s->m_strComments, c.comments);
        // The inserts set no file name, so the expected value is the part of the path after the
        // last backslash.
        EXPECT_EQ(s->m_strFileName, c.fileName);
        EXPECT_EQ(s->m_nFileSizeBytes, c.size);
        EXPECT_EQ(s->m_strPath, c.path);
    }

    std::map<int, int> tracks;
    EXPECT_EQ(db.GetCDTrackSongs(u"D:", tracks), 1);
    // The map goes from track number to SongID. Songs 4 and 6 both have track 2, and song 4 stays.
    EXPECT_EQ(tracks, (std::map<int, int>{{1, 5}, {2, 4}}));
    tracks.clear();
    // A drive without tracks is a success with an empty map, not a failure.
    EXPECT_EQ(db.GetCDTrackSongs(u"F:", tracks), 1);
    EXPECT_TRUE(tracks.empty());
}

TEST_F(Writes, RatingsAndFlags) {
    ASSERT_EQ(open(), 1);
    // MyRating stores the given rating plus one: 4 becomes 5, and -1 becomes 0. An empty list
    // counts as success.
    EXPECT_EQ(db.SetRating({1, 2}, 4), 1);
    EXPECT_EQ(db.SetRating({3}, -1), 1);
    EXPECT_EQ(db.SetRating({}, 2), 1);
    EXPECT_EQ(sql("SELECT SongID, MyRating FROM Songs WHERE SongID <= 3 ORDER BY SongID"),
              "1|5\n2|5\n3|0\n");
    db.SetSongAvailability({1, 3}, 7);
    db.SetSongAvailability({}, 9);
    // The second argument goes to ContentSourceFlag and the third to AvailabilityFlag, hence 2|4|1
    // below. Songs 1 and 3 get only the availability 7, and their ContentSourceFlag stays NULL.
    EXPECT_EQ(db.SetContentSourceFlag(2, 1, 4), 1);
    EXPECT_EQ(sql("SELECT SongID, AvailabilityFlag, ContentSourceFlag FROM Songs WHERE SongID <= 3 "
                  "ORDER BY SongID"),
              "1|7|\n2|4|1\n3|7|\n");
}

TEST_F(Writes, PlayCounts) {
    ASSERT_EQ(open(), 1);
    holdSongs();
    host.now = 3000000000;  // past 2038: the 32-bit column keeps the unsigned seconds' bits
    EXPECT_EQ(db.UpdatePlayCount(1, u"C:\\Rock'n'Roll\\a.mp3"), 1);
    // The signed column shows 3000000000 - 4294967296 = -1294967296. Casting to uint32 gives the
    // original seconds back, as the checks below do for the model and for a song read from the
    // file. The empty last field is a ContentSourceFlag that is still NULL.
    EXPECT_EQ(sql("SELECT PlayCount, LastPlayed, ContentSourceFlag FROM Songs WHERE SongID = 1"),
              "1|-1294967296|\n");
    EXPECT_EQ(db.UpdatePlayCount(1, u"C:\\Rock'n'Roll\\a.mp3"), 1);
    EXPECT_EQ(sql("SELECT PlayCount FROM Songs WHERE SongID = 1"), "2\n");
    EXPECT_EQ(songs.songs[1]->m_nPlayCount, 2);
    EXPECT_EQ(static_cast<std::uint32_t>(songs.songs[1]->m_nLastPlayed), 3000000000u);
    std::unique_ptr<CSongItem> back = db.GetSongInfoByPath(u"C:\\Rock'n'Roll\\a.mp3", 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(back->m_nLastPlayed), 3000000000u);
    // No language has been set in this test so far, so the plays above must not have asked the
    // host about lyrics.
    EXPECT_TRUE(host.lyricsAsked.empty());

    // The has-lyrics mark only with the Korean interface and the lyrics library loaded.
    struct Case {
        const char16_t* language;
        bool loaded;
        int answer;
        const char* stored;
    } cases[] = {
        {u"eng", true, 100, ""},
        {u"kor", false, 100, ""},
        {u"KOR", true, 100, "1"},
        {u"kor", true, 5, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shelltest::n(c.language));
        // Clears the mark of the round before, which would otherwise pass for a result of this
        // one.
        sql("UPDATE Songs SET ContentSourceFlag = NULL WHERE SongID = 2");
        ASSERT_TRUE(SetProductRegString(u"language", c.language));
        host.lyricsLoaded = c.loaded;
        host.lyricsAnswer = c.answer;
        // No case writes -7, so finding it afterwards proves that the model's flag was not
        // touched.
        songs.songs[2]->m_nContentSourceFlag = -7;
        EXPECT_EQ(db.UpdatePlayCount(2, u"C:\\net.wma"), 1);
        EXPECT_EQ(sql("SELECT ContentSourceFlag FROM Songs WHERE SongID = 2"),
                  std::string(c.stored) + "\n");
        // Turns the expected digit into a number: "1" gives 1 and "0" gives 0, while an empty text
        // expects the -7 set above.
        EXPECT_EQ(songs.songs[2]->m_nContentSourceFlag, *c.stored ? *c.stored - '0' : -7);
    }
    // A song the model does not hold: nothing written.
    EXPECT_EQ(db.UpdatePlayCount(3, u"P:\\player.mp3"), 0);
    EXPECT_EQ(sql("SELECT PlayCount FROM Songs WHERE SongID = 3"), "0\n");
}

TEST_F(Writes, OneFailingRowLeavesTheOthersCommitted) {
    // Blocks one row in each table. Each list below has its blocked row in the middle, so the rows
    // after it show that the loop carries on past a failure.
    sql("CREATE TRIGGER s BEFORE UPDATE ON Songs WHEN OLD.SongID = 2 "
        "BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER p BEFORE UPDATE ON Playlists WHEN OLD.PlaylistID = 11 "
        "BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER i BEFORE UPDATE ON PlaylistItems WHEN OLD.PlaylistItemID = 103 "
        "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ASSERT_EQ(open(), 1);
    // The answer is 0 because one row failed, yet songs 1 and 3 hold 2 + 1 = 3 and song 2 keeps
    // its NULL.
    EXPECT_EQ(db.SetRating({1, 2, 3}, 2), 0);
    EXPECT_EQ(sql("SELECT SongID, MyRating FROM Songs WHERE SongID <= 3 ORDER BY SongID"),
              "1|3\n2|\n3|3\n");

    PlaylistList playlists;
    // The position in the list becomes the order: 12 gets 0, 11 would get 1 but is refused and
    // keeps its 0, and 10 gets 2.
    for (std::uint32_t id : {12u, 11u, 10u}) {
        auto p = std::make_unique<PLAYLIST_INFO>();
        p->m_nPlaylistID = id;
        playlists.push_back(std::move(p));
    }
    EXPECT_EQ(db.SetPlaylistOrder(playlists), 0);
    EXPECT_EQ(sql("SELECT PlaylistID, PlaylistOrder FROM Playlists WHERE PlaylistID <= 12 "
                  "ORDER BY PlaylistID"),
              "10|2\n11|0\n12|0\n");

    SongEntryList entries;
    // Item 105 goes from 4 to 0 and item 100 from 5 to 2. The refused item 103 still uses up
    // position 1, so the one after it does not move up.
    for (std::int32_t item : {105, 103, 100}) {
        auto e = std::make_unique<CSongListEntry>();
        e->m_nValue = item;
        entries.push_back(std::move(e));
    }
    EXPECT_EQ(db.SetPlaylistItemOrder(entries), 0);
    EXPECT_EQ(sql("SELECT PlaylistItemID, SongOrder FROM PlaylistItems WHERE PlaylistItemID IN "
                  "(100, 103, 105) ORDER BY PlaylistItemID"),
              "100|2\n103|0\n105|0\n");
}

// ---- Playlists
// ------------------------------------------------------------------------------------

TEST_F(Writes, PlaylistReads) {
    ASSERT_EQ(open(), 1);
    holdSongs();
    // Keeps the order in which GetPlaylists returns the playlists, since the order is part of what
    // is checked.
    auto names = [&](int sourceType) {
        PlaylistList list;
        db.GetPlaylists(list, sourceType);
        std::vector<std::pair<std::uint32_t, std::u16string>> out;
        for (const auto& p : list)
            out.emplace_back(p->m_nPlaylistID, p->m_strPlaylistName);
        return out;
    };
    using Names = std::vector<std::pair<std::uint32_t, std::u16string>>;
    // Sorted by PlaylistOrder, not by key: 11 has 0, 12 has 1 and 10 has 2. In source type 4, 15
    // has 0 and 20 has 9.
    EXPECT_EQ(names(1), (Names{{11, u"Second"}, {12, u"Mum's"}, {10, u"Mum's"}}));
    EXPECT_EQ(names(4), (Names{{15, u"Player A"}, {20, u"Mum's"}}));
    EXPECT_TRUE(names(2).empty());

    // By SongOrder; an item without its song row is left out; a song listed twice comes twice.
    SongEntryList all;
    EXPECT_EQ(db.GetPlaylistSongs(10, all, 0), 1);
    // The SongOrder values are 0, 1, 3, 4 and 5. Position 2 belongs to item 102, whose song 99 has
    // no row.
    EXPECT_EQ(items(all), (std::vector<std::int32_t>{103, 101, 104, 105, 100}));
    EXPECT_EQ(all[0]->m_pSong, songs.songs[1].get());
    EXPECT_EQ(all[1]->m_pSong, nullptr);  // a song the model does not hold
    // Mode 1 keeps local and network songs only.
    SongEntryList local;
    EXPECT_EQ(db.GetPlaylistSongs(10, local, 1), 1);
    // Items 101 and 104 drop out because their songs have source types 4 and 3. Songs 1 and 2,
    // with types 1 and 6, remain.
    EXPECT_EQ(items(local), (std::vector<std::int32_t>{103, 105, 100}));

    EXPECT_EQ(db.FindPlaylistID(u"Mum's", 1), 12u);
    std::u16string name = u"untouched";
    EXPECT_EQ(db.GetPlaylistName(11, &name), 1);
    EXPECT_EQ(name, u"Second");
    name = u"untouched";
    // An unknown playlist also answers 1 and leaves the text as it was, so a caller cannot tell a
    // missing row from the return value.
    EXPECT_EQ(db.GetPlaylistName(999, &name), 1);
    EXPECT_EQ(name, u"untouched");

    // New order: 0..n-1 in list order.
    EXPECT_EQ(db.SetPlaylistItemOrder(all), 1);
    EXPECT_EQ(sql("SELECT PlaylistItemID FROM PlaylistItems WHERE PlaylistID = 10 AND "
                  "PlaylistItemID <> 102 ORDER BY SongOrder"),
              "103\n101\n104\n105\n100\n");
    // Item 102 keeps its old 2, which item 104 now has as well. This is why the query above leaves
    // it out.
    EXPECT_EQ(sql("SELECT SongOrder FROM PlaylistItems WHERE PlaylistItemID = 102"), "2\n");
    EXPECT_EQ(sql("SELECT group_concat(SongOrder) FROM (SELECT SongOrder FROM PlaylistItems WHERE "
                  "PlaylistItemID IN (100, 101, 103, 104, 105) ORDER BY SongOrder)"),
              "0,1,2,3,4\n");
    EXPECT_EQ(db.SetPlaylistItemOrder({}), 1);
    EXPECT_EQ(host.waitDepth, 0);
}

TEST_F(Writes, PlaylistRows) {
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(db.GetPlaylistAvailability(12), 2);
    EXPECT_EQ(db.GetPlaylistAvailability(11), 0);  // NULL
    // A missing row gives 0 just as a NULL flag does, so 0 alone does not prove that the playlist
    // exists.
    EXPECT_EQ(db.GetPlaylistAvailability(999), 0);
    EXPECT_EQ(db.SetPlaylistAvailability(11, 1), 1);
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 11"), "1\n");
    // Counts the item rows themselves, including item 102 without a song; GetPlaylistSongs returns
    // only five entries for the same playlist.
    EXPECT_EQ(db.GetPlaylistItemCount(10), 6);
    EXPECT_EQ(db.GetPlaylistItemCount(20), 0);
    EXPECT_EQ(db.GetPlaylistItemCount(999), 0);

    PlaylistList order;
    for (std::uint32_t id : {12u, 10u, 11u}) {
        auto p = std::make_unique<PLAYLIST_INFO>();
        p->m_nPlaylistID = id;
        order.push_back(std::move(p));
    }
    EXPECT_EQ(db.SetPlaylistOrder(order), 1);
    EXPECT_EQ(sql("SELECT PlaylistID FROM Playlists WHERE PlaylistSourceTypeEnum = 1 ORDER BY "
                  "PlaylistOrder"),
              "12\n10\n11\n");
    EXPECT_EQ(db.SetPlaylistOrder({}), 1);
}

TEST_F(Writes, PlaylistsOfSongs) {
    ASSERT_EQ(open(), 1);
    // The 777 is a leftover that every call must remove, whether it succeeds or fails.
    std::vector<std::uint32_t> result{777};
    // Neither song 12 nor song 40 has a row in Songs, so the answer has to come from PlaylistItems
    // alone.
    EXPECT_EQ(db.GetPlaylistsOfSongs({12, 40}, result), 1);
    EXPECT_EQ(result, (std::vector<std::uint32_t>{12, 15}));  // 12 holds both: reported once
    EXPECT_EQ(db.GetPlaylistsOfSongs({}, result), 0);
    EXPECT_TRUE(result.empty());

    // The text must be plain decimal numbers with single commas between them. A space, a sign, a
    // letter or an empty part refuses the whole text, with answer 0 and an empty result.
    // 4294967296 is 2^32, one more than a 32-bit SongID can hold. In "3,4,5", song 5 is in no
    // playlist, which is no error.
    struct Case {
        std::u16string text;
        int answer;
        std::vector<std::uint32_t> playlists;
    } cases[] = {
        {u"12,40", 1, {12, 15}}, {u"1", 1, {10, 11}},
        {u"3,4,5", 1, {10}},     {u"", 0, {}},
        {u"1,", 0, {}},          {u",1", 0, {}},
        {u"a", 0, {}},           {u"1) OR (1=1", 0, {}},
        {u"1, 2", 0, {}},        {u"-1", 0, {}},
        {u"4294967296", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shelltest::n(c.text));
        result = {777};
        EXPECT_EQ(db.GetPlaylistsOfSongList(c.text, result), c.answer);
        EXPECT_EQ(result, c.playlists);
    }

    // 50,000 SongIDs go in chunks; the answer is what sqlite3 finds.
    std::vector<std::uint32_t> many;
    std::u16string text;
    // Builds the same descending list twice, as numbers and as text, so both calls can be held to
    // one answer.
    for (std::uint32_t i = 50000; i >= 1; --i) {
        many.push_back(i);
        text += (text.empty() ? u"" : u",") + u(std::to_string(i));
    }
    EXPECT_EQ(db.GetPlaylistsOfSongs(many, result), 1);
    // The order of the answer is not checked here, so it is sorted first. Duplicates would still
    // show: playlist 10 matches through several songs but may appear only once.
    std::sort(result.begin(), result.end());
    EXPECT_EQ(result, (std::vector<std::uint32_t>{10, 11, 12, 15}));
    EXPECT_EQ(db.GetPlaylistsOfSongList(text, result), 1);
    std::sort(result.begin(), result.end());
    EXPECT_EQ(result, (std::vector<std::uint32_t>{10, 11, 12, 15}));
}

TEST_F(Writes, ClosedConnectionAnswersFailure) {
    std::vector<std::uint32_t> result{1};
    EXPECT_EQ(db.GetTitleID(u"x"), 0u);
    EXPECT_EQ(db.AddArtist(0, u"x"), 0u);
    // On a closed connection the model hears nothing, unlike a refused insert on an open one,
    // where it still receives the text under identifier 0.
    EXPECT_TRUE(songs.artists.empty());
    EXPECT_EQ(db.SetRating({1}, 1), 0);
    EXPECT_EQ(db.GetSongInfoByPath(u"C:\\net.wma", 1), nullptr);
    EXPECT_EQ(db.GetPlaylistsOfSongs({1}, result), 0);
    EXPECT_TRUE(result.empty());
    // The same 0 that a wide enough column gives, so this answer does not tell whether a library
    // is open.
    EXPECT_EQ(db.GetExternalSongIDSize(), 0);
    EXPECT_EQ(db.WidenExternalSongID(), 0);
}

// ---- Widening
// -------------------------------------------------------------------------------------

TEST_F(Writes, ExternalSongIDIsWidenedKeepingTheTable) {
    // The catalogue's schema with the column at 20 characters.
    std::string schema = sql(".schema");
    // The schema may write the column name with or without quotation marks, so both spellings are
    // tried here and again after the widening.
    const std::string wide = "\"ExternalSongID\" TEXT(40)";
    std::size_t at = schema.find(wide);
    if (at == std::string::npos) at = schema.find("ExternalSongID TEXT(40)");
    ASSERT_NE(at, std::string::npos) << schema;
    // Searches from the column's own position, so a TEXT(40) of an earlier column stays as it is.
    // Both type texts are 8 characters long.
    schema.replace(schema.find("TEXT(40)", at), 8, "TEXT(20)");
    std::string kept;
    std::istringstream lines(schema);
    // SQLite creates sqlite_sequence itself for AUTOINCREMENT tables and refuses a CREATE TABLE
    // with that name, so the line is dropped before the schema is replayed.
    for (std::string l; std::getline(lines, l);)
        if (l.find("sqlite_sequence") == std::string::npos) kept += l + "\n";
    dir.write("old.sql", kept);
    ASSERT_EQ(
        run("sqlite3 " + quote(dir.path("narrow.mdb")) + " < " + quote(dir.path("old.sql"))).out,
        "");
    // Song 7 fills the narrow column with exactly 20 characters. Song 9 is inserted and deleted
    // again, so the key counter stands at 9 while the highest row left is 7.
    ASSERT_EQ(sql("INSERT INTO Songs (SongID, ArtistID, AlbumID, GenreID, TitleID, FilePath, "
                  "ExternalSongID, SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, "
                  "TitleOrder) VALUES "
                  "(7, 0, 0, 0, 0, 'C:\\a.mp3', '12345678901234567890', 1, 0, 0, 0, 0), "
                  "(9, 0, 0, 0, 0, 'C:\\b.mp3', 'x', 1, 0, 0, 0, 0);"
                  "DELETE FROM Songs WHERE SongID = 9;"
                  "INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum) "
                  "VALUES (1, 'p', 1);"
                  "INSERT INTO PlaylistItems (PlaylistItemID, PlaylistID, SongID, SongOrder) "
                  "VALUES (1, 1, 7, 0);",
                  "narrow.mdb"),
              "");
    const std::string indexes = sql("PRAGMA index_list(Songs)", "narrow.mdb");
    // The fixture's songs point at lookup rows it does not hold: the check must find no more.
    const std::string keys = sql("PRAGMA foreign_key_list(Songs)", "narrow.mdb");
    const std::string keyCheck = sql("PRAGMA foreign_key_check", "narrow.mdb");
    // Without any foreign keys, the comparison after the widening would only match one empty text
    // with another.
    ASSERT_NE(keys, "");
    const std::string rows = sql("SELECT * FROM Songs; SELECT * FROM PlaylistItems", "narrow.mdb");
    const std::string sequence =
        sql("SELECT seq FROM sqlite_sequence WHERE name = 'Songs'", "narrow.mdb");
    ASSERT_EQ(db.Open(u"E:\\narrow.mdb"), 1);
    // The answer is a flag and not a width: 1 for the narrow column, 0 once it is wide.
    EXPECT_EQ(db.GetExternalSongIDSize(), 1);
    EXPECT_EQ(db.WidenExternalSongID(), 1);
    EXPECT_EQ(db.GetExternalSongIDSize(), 0);
    // Ends the connection before sqlite3 reads and writes the file from outside.
    db.Close();
    const std::string after = sql(".schema Songs", "narrow.mdb");
    EXPECT_TRUE(after.find("ExternalSongID\" TEXT(40)") != std::string::npos ||
                after.find("ExternalSongID TEXT(40)") != std::string::npos)
        << after;
    EXPECT_EQ(sql("PRAGMA index_list(Songs)", "narrow.mdb"), indexes);
    EXPECT_EQ(sql("SELECT * FROM Songs; SELECT * FROM PlaylistItems", "narrow.mdb"), rows);
    EXPECT_EQ(sql("PRAGMA foreign_key_list(Songs)", "narrow.mdb"), keys);
    EXPECT_EQ(sql("PRAGMA foreign_key_check", "narrow.mdb"), keyCheck);
    // Empty output means that no playlist item points at a missing parent row, so item 1 still
    // finds song 7.
    EXPECT_EQ(sql("PRAGMA foreign_key_check(PlaylistItems)", "narrow.mdb"), "");
    // The counter has to survive as well as the rows. Set from the highest row, 7, it would hand
    // out 8 next; kept at 9 it gives the 10 expected below.
    EXPECT_EQ(sql("SELECT seq FROM sqlite_sequence WHERE name = 'Songs'", "narrow.mdb"), sequence);
    // The next song takes the key after the deleted one.
    EXPECT_EQ(sql("INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, FilePath, "
                  "SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES (0, 0, "
                  "0, 0, 'C:\\c.mp3', 1, 0, 0, 0, 0); SELECT max(SongID) FROM Songs",
                  "narrow.mdb"),
              "10\n");
}

TEST_F(Writes, WidthCheckWithoutTheColumnAltersNothing) {
    // One file has Songs without the column and the other has no Songs at all. Both must count as
    // needing no widening.
    sql("CREATE TABLE Songs (SongID INTEGER PRIMARY KEY, FilePath TEXT(255));", "noext.mdb");
    sql("CREATE TABLE Other (x TEXT(10));", "notable.mdb");
    for (const char* file : {"noext.mdb", "notable.mdb"}) {
        SCOPED_TRACE(file);
        // The dump holds the schema and the rows as text, so any change made by opening or
        // checking the file would show.
        const std::string before = sql(".dump", file);
        ASSERT_EQ(db.Open(u"E:\\" + u(file)), 1);
        EXPECT_EQ(db.GetExternalSongIDSize(), 0);
        // The next round opens another file on the same db, and the dump should see this one
        // closed.
        db.Close();
        EXPECT_EQ(sql(".dump", file), before);
    }
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(db.GetExternalSongIDSize(), 0);  // the catalogue's own schema: already 40
}

// ---- Compaction
// -----------------------------------------------------------------------------------

TEST_F(Writes, CompactionNeedsADatabase) {
    // CompactDatabase takes no path and works on the one set with SetDatabasePath. SQLite by
    // default creates a file that it is asked to open, so the unchanged listing shows that
    // missing.mdb did not come into being.
    const std::string listing = run("ls -a " + quote(dir.path())).out;
    ASSERT_TRUE(SetDatabasePath(u"E:\\missing.mdb"));
    EXPECT_EQ(db.CompactDatabase(), 0);
    ASSERT_TRUE(SetDatabasePath(u""));
    EXPECT_EQ(db.CompactDatabase(), 0);
    EXPECT_EQ(run("ls -a " + quote(dir.path())).out, listing);
}

TEST_F(Writes, CompactionRefusesAHeldFile) {
    const std::string copy = dir.path("before.mdb");
    fs::copy_file(dir.path("library.mdb"), copy);
    {
        // The holder lives only in this block, so its read transaction is open during all three
        // checks. The refusal must leave the library byte for byte the same, with no copy beside
        // it.
        Holder holder(dir, "library.mdb");
        EXPECT_EQ(db.CompactDatabase(), 0);
        EXPECT_TRUE(shelltest::same(copy, dir.path("library.mdb")));
        EXPECT_FALSE(fs::exists(dir.path("library.mdb.compact")));
    }
    // The library's own open connection holds it too.
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(db.CompactDatabase(), 0);
}

TEST_F(Writes, CompactionReplacesTheFileWhole) {
    // Writes 3000 rows of 400 characters, about 1.2 MB, and deletes them. The emptied pages stay
    // in the file, which gives the compaction something to remove.
    sql("CREATE TABLE Filler (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
        "FROM n WHERE i < 3000) INSERT INTO Filler SELECT printf('%0400d', i) FROM n;"
        "DELETE FROM Filler;");
    const std::string dump = sql(".dump");
    const auto size = fs::file_size(dir.path("library.mdb"));
    // This is no database, so the compaction must replace it and not build on it.
    dir.write("library.mdb.compact", "stale copy of an earlier run");
    EXPECT_EQ(db.CompactDatabase(), 1);
    EXPECT_LT(fs::file_size(dir.path("library.mdb")), size);
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql(".dump"), dump);
    // A -wal or -shm file left here would belong to the replaced file and not to the new one.
    for (const char* left : {"library.mdb.compact", "library.mdb-wal", "library.mdb-shm"})
        EXPECT_FALSE(fs::exists(dir.path(left))) << left;
    // The library opens and reads after the swap.
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(db.GetSongIDByPath(u"C:\\net.wma"), 2u);
}

// A library without free pages is left as it is: the same file, not a copy swapped in.
TEST_F(Writes, CompactionOfACompactLibraryKeepsTheFile) {
    ASSERT_EQ(db.CompactDatabase(), 1);  // whatever the fixture left free goes first
    // The precondition of this test: with a free page left, the next call would have a reason to
    // swap the file.
    ASSERT_EQ(sql("PRAGMA freelist_count"), "0\n");
    const std::string dump = sql(".dump");
    struct stat before {};
    ASSERT_EQ(::stat(dir.path("library.mdb").c_str(), &before), 0);
    EXPECT_EQ(db.CompactDatabase(), 1);
    struct stat after {};
    ASSERT_EQ(::stat(dir.path("library.mdb").c_str(), &after), 0);
    // A copy renamed into place would have another inode number even with equal contents, which
    // the dump alone could not show.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(sql(".dump"), dump);
    EXPECT_FALSE(fs::exists(dir.path("library.mdb.compact")));
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(db.GetSongIDByPath(u"C:\\net.wma"), 2u);
}

TEST_F(Writes, AKilledCompactionLeavesTheLibraryWhole) {
    // Leaves 10000 rows of 300 characters, about 3 MB, with every second row gone. The copy then
    // takes some time, and a damaged result has plenty of content to differ in.
    sql("CREATE TABLE Filler (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
        "FROM n WHERE i < 20000) INSERT INTO Filler SELECT printf('%0300d', i) FROM n;"
        "DELETE FROM Filler WHERE rowid % 2 = 0;");
    const std::string dump = sql(".dump");
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        // db must still be closed here. A SQLite connection may not be carried across a fork, and
        // an open one would make the compaction refuse.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child compacts until it is killed and never returns into the test, so it does
            // not run the fixture's destructors on the shared directory.
            for (;;)
                db.CompactDatabase();
        }
        // Waits 20 to 219 ms, so the kill lands at a different point of the work from round to
        // round.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up. The next round starts
        // from whatever files this one left.
        kill(pid, SIGKILL);
        int status = 0;
        // Once this returns the child is gone and its file locks with it, so sqlite3 can read the
        // library undisturbed.
        waitpid(pid, &status, 0);
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(sql(".dump"), dump);
    }
}
