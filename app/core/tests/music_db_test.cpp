#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "catalogue_library.h"
#include "fake_songs.h"
#include "music_db.h"
#include "support.h"
#include "win/registry.h"

using shelltest::FakeSongs;
using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

// A library built by the catalogue's own code, then edited with sqlite3.
class Library : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::useDrives("E=" + dir.path() + ":fixed");
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"E:\\library.mdb"));
        dir.write("music/Abba.mp3", "x");
        dir.write("music/ON-DISK.WMA", "x");
        const std::string out =
            sql("DELETE FROM Genres WHERE GenreID > 0;"
                "INSERT INTO Titles (TitleID, Title) VALUES (1, ' Waterloo '), (2, 'Other');"
                "INSERT INTO Artists (ArtistID, Artist) VALUES (1, ' Abba '), (2, 'O''Brien'), (3, "
                "'%'),"
                " (4, 'x'' OR ''1''=''1'), (5, '');"
                "INSERT INTO Albums (AlbumID, Album) VALUES (1, 'Gold'), (2, '');"
                "INSERT INTO Genres (GenreID, Genre) VALUES (1, 'Pop');"
                "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, Comments, "
                "FilePath,"
                " FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, CodecType, DRM, TrackNumber, "
                "ArtistOrder, AlbumOrder, GenreOrder,"
                " TitleOrder) VALUES"
                " (1, 1, 1, 1, 1, 1974, 'c', 'E:\\music\\Abba.mp3', 100, 1, 1, 'mp3', '', 3, 0, 0, "
                "0, 0),"
                " (2, 2, 2, 2, 1, NULL, NULL, 'E:\\music\\on-disk.wma', -5, 6, 1, 'wma', 'TRUE', "
                "-1, 0, 0, 0, 0),"
                " (3, 2, 3, 1, 1, 0, '', 'E:\\music\\gone.wma', 1, 1, 1, 'wma', 'FALSE', 1, 0, 0, "
                "0, 0),"
                " (4, 2, 4, 1, 1, 0, '', 'C:\\Music\\*.mp3', 1, 1, 1, 'MP3', '', 1, 0, 0, 0, 0),"
                " (5, 1, 1, 1, 1, 0, '', 'E:\\player\\a.mp3', 1, 4, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (6, 1, 5, 2, 1, 0, '', 'E:\\music\\x.mp3', 1, 1, 1, 'mp3', '', 1, 0, 0, 0, 0);");
        ASSERT_EQ(out, "");
    }
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir.path("library.mdb")) + " " + quote(statement)).out;
    }
    // The SongIDs the sqlite3 CLI gives for a statement, one per line.
    std::vector<std::int32_t> ids(const std::string& statement) {
        std::vector<std::int32_t> out;
        std::istringstream in(sql(statement));
        for (std::string l; std::getline(in, l);)
            out.push_back(std::stoi(l));
        return out;
    }
    static std::vector<std::int32_t> ids(const SongEntryList& list) {
        std::vector<std::int32_t> out;
        for (const auto& e : list)
            out.push_back(e->m_pSong ? e->m_pSong->m_nSongID : 0);
        return out;
    }

    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    FakeSongs songs;
};

}  // namespace

TEST_F(Library, OpenAndClose) {
    CMusicDB db(songs);
    db.Close();  // closed: nothing
    EXPECT_EQ(db.Open(u"E:\\missing.mdb"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing.mdb")));
    // A path holding ";Busy Timeout=1" and an apostrophe opens that very file.
    const std::string odd = "it's;Busy Timeout=1.mdb";
    ASSERT_EQ(run("cp " + quote(dir.path("library.mdb")) + " " + quote(dir.path(odd))).status, 0);
    EXPECT_EQ(db.Open(u"E:\\" + u(odd)), 1);
    EXPECT_EQ(run("ls -A " + quote(dir.path()) + " | grep -c 'mdb$'").out, "2\n");
    EXPECT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.Close();
    db.Close();
    // Before Open: failure values, outputs untouched.
    SongEntryList list;
    EXPECT_EQ(db.SearchByArtist(u"", list, 0), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(db.GetSongInfoByID(1), nullptr);
}

TEST_F(Library, LoadAllFillsTheModel) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.LoadAll(1);
    EXPECT_EQ(host.waitsMs, std::vector<DWORD>{4500});
    EXPECT_EQ(songs.log,
              (std::vector<std::string>{"titles", "artists", "albums", "genres", "media", "sources",
                                        "songs", "songs", "songs", "songs", "match"}));
    EXPECT_EQ(songs.artists[1], u"Abba");  // trimmed
    EXPECT_EQ(songs.titles[1], u"Waterloo");
    ASSERT_EQ(songs.songs.size(), 6u);
    const CSongItem& a = *songs.songs[1];
    EXPECT_EQ(a.m_strArtist, u"Abba");
    EXPECT_EQ(a.m_strTitle, u"Waterloo");
    EXPECT_EQ(a.m_nYear, 1974);
    EXPECT_EQ(a.m_nMediaType, 0);
    EXPECT_EQ(a.m_bFileExists, 1u);
    EXPECT_EQ(a.m_strFileName, u"abba.mp3");
    EXPECT_EQ(a.m_nTrackNumber, 3);
    const CSongItem& b = *songs.songs[2];
    EXPECT_EQ(b.m_nSourceType, 1);  // stored 6
    EXPECT_EQ(b.m_strSourceType, songs.sources[1]);
    EXPECT_EQ(b.m_nYear, 0);
    EXPECT_EQ(b.m_strComments, u"");
    EXPECT_EQ(b.m_nFileSizeBytes, 0u);
    EXPECT_EQ(b.m_nMediaType, 6);
    EXPECT_EQ(b.m_strPath, u"E:\\music\\ON-DISK.WMA");  // as the disk spells it
    EXPECT_EQ(b.m_bFileExists, 1u);
    const CSongItem& c = *songs.songs[3];
    EXPECT_EQ(c.m_nMediaType, 5);
    EXPECT_EQ(c.m_bFileExists, 0u);
    EXPECT_EQ(c.m_strPath, u"E:\\music\\gone.wma");
    const CSongItem& d = *songs.songs[4];
    EXPECT_EQ(d.m_nMediaType, 14);  // "MP3"
    EXPECT_EQ(d.m_strPath, u"C:\\Music\\*.mp3");
    EXPECT_EQ(d.m_bFileExists, 0u);
    EXPECT_EQ(songs.songs[5]->m_nSourceType, 4);
    // Only local, non-empty names enter the sets.
    EXPECT_EQ(songs.artistNames,
              (std::set<std::u16string>{u"%", u"Abba", u"O'Brien", u"x' OR '1'='1"}));
    EXPECT_EQ(songs.albumNames, (std::set<std::u16string>{u"Gold"}));
    EXPECT_EQ(songs.overlaps.load(), 0);
}

TEST_F(Library, SingleSongsAndPlayerSongs) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.LoadTitles();
    songs.titles[2] = u"stale";
    auto s = db.GetSongInfoByID(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_strTitle, u"Other");
    EXPECT_EQ(songs.titles[2], u"Other");  // replacing mode
    EXPECT_EQ(s->m_strArtist, u"O'Brien");
    EXPECT_EQ(s->m_nSourceType, 1);
    EXPECT_EQ(db.GetSongInfoByID(99), nullptr);
    sql("DELETE FROM Titles WHERE TitleID = 1");
    EXPECT_EQ(db.GetSongInfoByID(1), nullptr);  // the inner join finds no title row

    // A lookup query that cannot open keeps the cached texts.
    sql("ALTER TABLE Artists RENAME TO Gone");
    db.LoadArtists();
    EXPECT_EQ(songs.artists[2], u"O'Brien");

    SongEntryList list;
    EXPECT_EQ(db.GetSongsBySourceType(list), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->m_nValue, 0);
    EXPECT_EQ(list[0]->m_pSong, songs.songs[5].get());
}

TEST_F(Library, SearchesAgreeWithTheCli) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    SongEntryList before;
    EXPECT_EQ(db.SearchByArtist(u"Abba", before, 0), 1);
    ASSERT_EQ(before.size(), 0u);  // trimmed text differs from " Abba "
    EXPECT_EQ(db.SearchByArtist(u" Abba ", before, 0), 1);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]->m_pSong, nullptr);  // not loaded yet
    db.LoadAll(0);
    const std::string join =
        "SELECT DISTINCT Songs.SongID FROM Songs INNER JOIN Artists ON "
        "Artists.ArtistID = Songs.ArtistID \t\t\t\t\t\t\tWHERE SourceTypeEnum < 2 AND ";
    struct Case {
        std::u16string text;
        int mode;
        std::string where;  // quotes doubled here only
    } cases[] = {
        {u"", 0, "Artists.Artist <> ''"},
        {u"", 1, "Artists.Artist <> ''"},
        {u"O'Brien", 0, "Artists.Artist = 'O''Brien'"},
        {u"b", 1, "Artists.Artist LIKE '%b%'"},
        {u"%", 1, "Artists.Artist LIKE '%%%'"},
        {u"x' OR '1'='1", 0, "Artists.Artist = 'x'' OR ''1''=''1'"},
        {u"Nobody", 0, "Artists.Artist = 'Nobody'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.text) + " mode " + std::to_string(c.mode));
        SongEntryList list;
        EXPECT_EQ(db.SearchByArtist(c.text, list, c.mode), 1);
        auto got = ids(list);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, ids(join + c.where + " ORDER BY 1"));
    }
    SongEntryList albums, genres;
    EXPECT_EQ(db.SearchByAlbum(u"gold", albums, 0), 1);  // without regard to case
    EXPECT_EQ(albums.size(), 3u);
    EXPECT_EQ(db.SearchByGenre(u"o", genres, 1), 1);
    EXPECT_EQ(genres.size(), 4u);  // local songs only: not the player's, not type 6

    SongEntryList top;
    EXPECT_EQ(db.GetSongIDsBySQL(u"SELECT TOP 2 SongID FROM Songs ORDER BY SongID", top), 1);
    EXPECT_EQ(ids(top), (std::vector<std::int32_t>{1, 2}));
    const std::string dump = sql(".dump Songs");
    SongEntryList none;
    EXPECT_EQ(db.GetSongIDsBySQL(u"UPDATE Songs SET Year = 1", none), 0);
    EXPECT_EQ(db.GetSongIDsBySQL(u"SELECT SongID FROM Songs; DELETE FROM Songs", none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(sql(".dump Songs"), dump);
}

TEST_F(Library, ThreadsNeverOverlapInTheModel) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    std::thread loader([&] {
        for (int i = 0; i < 5; ++i)
            db.LoadAll(0);
    });
    for (int i = 0; i < 20; ++i) {
        SongEntryList list;
        db.SearchByArtist(u"", list, 0);
        db.GetSongsBySourceType(list);
    }
    loader.join();
    EXPECT_EQ(songs.overlaps.load(), 0);
}
