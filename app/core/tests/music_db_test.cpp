#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "catalogue_library.h"
#include "fake_songs.h"
#include "music_db.h"
#include "support.h"
#include "talmo/testkit/command.h"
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

namespace {

// Every field of a record, for comparing two loads.
std::string dump(const CSongItem& s) {
    std::ostringstream o;
    for (std::int64_t v : {std::int64_t(s.m_nSongID),
                           std::int64_t(s.m_nMatchedSongID),
                           std::int64_t(s.m_nMediaType),
                           std::int64_t(s.m_nReserved2),
                           std::int64_t(s.m_nTitleID),
                           std::int64_t(s.m_nArtistID),
                           std::int64_t(s.m_nAlbumID),
                           std::int64_t(s.m_nGenreID),
                           std::int64_t(s.m_nYear),
                           std::int64_t(s.m_nTrackNumber),
                           std::int64_t(s.m_nBitRate),
                           std::int64_t(s.m_nSamplingRate),
                           std::int64_t(s.m_nChannels),
                           std::int64_t(s.m_nFileSizeBytes),
                           std::int64_t(s.m_nDurationSeconds),
                           std::int64_t(s.m_nReserved4),
                           std::int64_t(s.m_nSourceType),
                           std::int64_t(s.m_nFileMediaType),
                           std::int64_t(s.m_nRating),
                           std::int64_t(s.m_nLastPlayed),
                           std::int64_t(s.m_nPlayCount),
                           std::int64_t(s.m_bFileExists),
                           std::int64_t(s.m_nCDTrack),
                           std::int64_t(s.m_nContentSourceFlag),
                           std::int64_t(s.m_nAvailabilityFlag)})
        o << v << '|';
    for (const std::u16string* t :
         {&s.m_strPath, &s.m_strReserved1, &s.m_strFileName, &s.m_strTitle, &s.m_strArtist,
          &s.m_strAlbum, &s.m_strGenre, &s.m_strFileSize, &s.m_strDuration, &s.m_strComments,
          &s.m_strReserved3, &s.m_strTrackCredits, &s.m_strDRM, &s.m_strCodecType,
          &s.m_strSourceType, &s.m_strFileMediaType})
        o << n(*t) << '|';
    return o.str();
}

}  // namespace

// The reload that does not hold the window thread: the pause and the read happen elsewhere, and
// the calling thread's model takes what LoadAll would have entered, keeping a held record (list
// entries point at it) with the fields a load never writes.
TEST_F(Library, ALoadOffTheCallingThreadLandsWhatLoadAllReads) {
    FakeSongs direct;
    {
        CMusicDB db(direct);
        ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
        db.LoadAll(0);
    }
    auto held = std::make_unique<CSongItem>();
    held->m_nSongID = 4;
    held->m_nMatchedSongID = 77;
    held->m_strReserved1 = u"E:\\Media\\Music\\x.mp3";
    held->m_nReserved2 = 1;
    held->m_nCDTrack = 3;
    held->m_nMediaType = 9;  // its codec text "MP3" is not one a load knows: kept
    CSongItem* heldAt = held.get();
    songs.songs.emplace(4, std::move(held));

    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    // The pause is whole seconds: the load asked after it, at once, is read and lands first even
    // when a busy machine keeps the worker waiting for a core a good while.
    db.m_nLoadWaitMs = 2000;
    host.waits = 0;
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::string> landed;
    std::thread::id ranOn;
    db.LoadAllAsync(1, [&] {
        landed.push_back("paused " + std::to_string(songs.songs.size()));
        ranOn = std::this_thread::get_id();
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
    });
    db.LoadAllAsync(0, [&] { landed.push_back("at once " + std::to_string(songs.songs.size())); });
    EXPECT_TRUE(db.IsLoadPending());
    EXPECT_EQ(songs.songs.size(), 1u) << "nothing is entered before the rows land";
    ASSERT_TRUE(shelltest::pumpUntil([&] { return !db.IsLoadPending(); }));
    EXPECT_EQ(landed, (std::vector<std::string>{"at once 6", "paused 6"}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(host.waits, 0) << "no wait cursor for a load the user does not wait for";

    ASSERT_EQ(songs.songs.size(), direct.songs.size());
    for (auto& [id, song] : direct.songs) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(songs.songs.count(id));
        if (id == 4) {
            song->m_nMatchedSongID = 77;
            song->m_strReserved1 = u"E:\\Media\\Music\\x.mp3";
            song->m_nReserved2 = 1;
            song->m_nCDTrack = 3;
            song->m_nMediaType = 9;
        }
        EXPECT_EQ(dump(*songs.songs[id]), dump(*song));
    }
    EXPECT_EQ(songs.songs[4].get(), heldAt);
    EXPECT_EQ(songs.titles, direct.titles);
    EXPECT_EQ(songs.artists, direct.artists);
    EXPECT_EQ(songs.genres, direct.genres);
    EXPECT_EQ(songs.sources, direct.sources);
    EXPECT_EQ(songs.artistNames, direct.artistNames);
    EXPECT_EQ(songs.albumNames, direct.albumNames);
    ASSERT_FALSE(songs.log.empty());
    EXPECT_EQ(songs.log.back(), "match");
    EXPECT_EQ(songs.overlaps.load(), 0);
}

// A load finds the file after the drive it was opened on was taken away; a load whose rows
// cannot be read still lands (the caller's next steps run) and changes no record; Close forgets
// the loads not landed yet.
TEST_F(Library, ALoadOffTheCallingThreadOverAMovedDriveBadRowsOrAClosedLibrary) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    shelltest::useDrives("G=" + dir.path() + ":fixed");
    bool landed = false;
    db.LoadAllAsync(0, [&] { landed = true; });
    ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));
    EXPECT_EQ(songs.songs.size(), 6u);
    shelltest::useDrives("E=" + dir.path() + ":fixed");

    const std::string before = dump(*songs.songs[1]);
    sql("ALTER TABLE Songs RENAME TO Gone");
    landed = false;
    db.LoadAllAsync(0, [&] { landed = true; });
    ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));
    EXPECT_EQ(songs.songs.size(), 6u);
    EXPECT_EQ(dump(*songs.songs[1]), before);

    landed = false;
    db.m_nLoadWaitMs = 200;
    db.LoadAllAsync(1, [&] { landed = true; });
    db.Close();
    EXPECT_FALSE(db.IsLoadPending());
    EXPECT_FALSE(shelltest::pumpUntil([&] { return landed; }, std::chrono::milliseconds(600)));
}

// Each read of the player deletes its rows and adds them again under new SongIDs: a load off the
// calling thread leaves the model exactly as LoadAll does, the player songs whose rows went gone
// from it, whatever else the model held before.
TEST_F(Library, ALoadOffTheCallingThreadDropsThePlayerSongsWhoseRowsWentAsLoadAllDoes) {
    const struct {
        const char* what;
        const char* statements;
    } cases[] = {
        {"a player row read again under a new id",
         "DELETE FROM Songs WHERE SongID = 5;"
         "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, FilePath, "
         "FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, CodecType, TrackNumber, ArtistOrder, "
         "AlbumOrder, GenreOrder, TitleOrder) VALUES (7, 1, 1, 1, 1, 0, 'E:\\player\\a.mp3', 1, "
         "4, 1, 'mp3', 1, 0, 0, 0, 0);"},
        {"the player emptied", "DELETE FROM Songs WHERE SourceTypeEnum = 4;"},
        {"a title and a song's flags changed",
         "UPDATE Titles SET Title = 'New' WHERE TitleID = 2;"
         "UPDATE Songs SET AvailabilityFlag = 1, MyRating = 3 WHERE SongID = 6;"},
    };
    const std::string library = quote(dir.path("library.mdb"));
    ASSERT_EQ(run("cp " + library + " " + library + ".first").status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run("cp " + library + ".first " + library).status, 0);
        FakeSongs direct, staged;
        CMusicDB sync(direct), async(staged);
        ASSERT_EQ(sync.Open(u"E:\\library.mdb"), 1);
        ASSERT_EQ(async.Open(u"E:\\library.mdb"), 1);
        bool landed = false;
        sync.LoadAll(0);
        async.LoadAllAsync(0, [&] { landed = true; });
        ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));
        ASSERT_EQ(staged.songs.size(), direct.songs.size());

        ASSERT_EQ(sql(c.statements), "");
        sync.LoadAll(0);
        landed = false;
        async.LoadAllAsync(0, [&] { landed = true; });
        ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));
        std::vector<std::int32_t> held, loaded, players;
        for (const auto& [id, song] : direct.songs) {
            held.push_back(static_cast<std::int32_t>(id));
            if (song->m_nSourceType == 4) players.push_back(static_cast<std::int32_t>(id));
        }
        for (const auto& [id, song] : staged.songs)
            loaded.push_back(static_cast<std::int32_t>(id));
        EXPECT_EQ(players, ids("SELECT SongID FROM Songs WHERE SourceTypeEnum = 4 ORDER BY 1"))
            << "LoadAll holds the player rows there are";
        ASSERT_EQ(loaded, held);
        for (const auto& [id, song] : direct.songs)
            EXPECT_EQ(dump(*staged.songs[id]), dump(*song)) << id;
        EXPECT_EQ(staged.titles, direct.titles);
        EXPECT_EQ(staged.artistNames, direct.artistNames);
        EXPECT_EQ(staged.albumNames, direct.albumNames);
    }
}

// The first play after a synchronisation, while another writer holds the library and the reload
// the synchronisation asked is read: the calling thread waits for neither, the reload lands
// while the count waits, and the count lands once the writer lets go, beside the writer's own
// change. The gate is a sqlite3 process holding a write transaction open until the test commits.
TEST_F(Library, APlayCountedWhileAnotherWriterHoldsTheLibraryWaitsOnlyForItself) {
    CMusicDB db(songs);
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.LoadAll(0);
    ASSERT_EQ(songs.songs.size(), 6u);
    const std::int32_t before = songs.songs[1]->m_nPlayCount;
    const std::string library = quote(dir.path("library.mdb"));
    talmo::testkit::RunningCommand peer("sqlite3 " + library + " > /dev/null",
                                        talmo::testkit::RunningCommand::Pipe::input);
    ASSERT_TRUE(peer.started());
    // The peer waits for locks as a well-behaved writer does: without it, a probe below or our
    // own writer's retry holding the file for an instant makes its BEGIN or COMMIT give up.
    ASSERT_TRUE(peer.write(
        ".timeout 30000\nBEGIN IMMEDIATE;\nUPDATE Songs SET Year = 1999 WHERE SongID = 6;\n"));
    auto locked = [&] {
        return run("sqlite3 " + library + " 'PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;'")
                   .out.find("locked") != std::string::npos;
    };
    ASSERT_TRUE(shelltest::pumpUntil(locked));
    bool committed = false;
    auto commit = [&] {
        if (committed) return;
        committed = true;
        peer.write("COMMIT;\n");
        peer.wait();
    };
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, forced = false;
    // Should a call wait for the writer, the writer is let go after a long while: the test
    // fails, never hangs.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; })) {
            forced = true;
            commit();
        }
    });
    bool landed = false;
    db.LoadAllAsync(0, [&] { landed = true; });
    db.CountPlayLater(1, u"E:\\music\\Abba.mp3");
    db.CountPlayLater(1, u"E:\\music\\Abba.mp3");
    {
        std::lock_guard<std::mutex> lock(m);
        returned = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(forced) << "the calling thread waited for the other writer";
    EXPECT_TRUE(shelltest::pumpUntil([&] { return landed; })) << "the reload waited for a write";
    if (!forced) {
        EXPECT_TRUE(locked()) << "the writer let go before the reload landed";
        EXPECT_EQ(songs.songs[1]->m_nPlayCount, before) << "counted before it was written";
    }

    commit();
    EXPECT_TRUE(shelltest::pumpUntil([&] { return songs.songs[1]->m_nPlayCount == before + 2; }));
    landed = false;
    db.LoadAllAsync(0, [&] { landed = true; });
    ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));
    EXPECT_EQ(songs.songs[1]->m_nPlayCount, before + 2);
    EXPECT_EQ(songs.songs[6]->m_nYear, 1999);
    EXPECT_EQ(sql("SELECT PlayCount FROM Songs WHERE SongID = 1"),
              std::to_string(before + 2) + "\n");
}
