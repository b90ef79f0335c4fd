// The model filled from a real library (built by the catalogue, edited with sqlite3), the
// partner matching, and the synchronisation plan judged by an independent reader in Python.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "catalogue_library.h"
#include "database_utils.h"
#include "song_model.h"
#include "stub_link.h"
#include "support.h"
#include "win/registry.h"
#include "win/window.h"

using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

namespace fs = std::filesystem;

// Builds a song for the tests that need no database. The source type decides which side it belongs
// to: 1 for the library, 4 for the player. The size defaults to 0, which the matching treats as
// unknown. The caller owns the song until it is moved into the manager.
std::unique_ptr<CSongItem> song(std::int32_t id, int type, std::u16string name,
                                std::uint32_t size = 0) {
    auto s = std::make_unique<CSongItem>();
    s->m_nSongID = id;
    s->m_nSourceType = type;
    s->m_strFileName = name;
    s->m_strPath = u"C:\\x\\" + name;
    s->m_nFileSizeBytes = size;
    return s;
}

// Partners are found by file name, and where several songs share a name the lowest id wins. The
// relation need not be mutual: library songs 2 and 5 both get 20, while 20, 25 and 30 all get 2.
// The songs are added with higher ids before lower ones, so taking the first one added would give
// a wrong partner.
TEST(Matching, TheLowestSongIDOfANameIsThePartnerOfTheOtherSide) {
    CSongManager m;
    m.AddOrUpdateSong(song(30, 4, u"a.mp3", 0));
    m.AddOrUpdateSong(song(20, 4, u"a.mp3", 0));
    m.AddOrUpdateSong(song(25, 4, u"a.mp3", 900));
    m.AddOrUpdateSong(song(5, 1, u"a.mp3", 1500));
    m.AddOrUpdateSong(song(2, 1, u"a.mp3", 1200));
    m.AddOrUpdateSong(song(3, 1, u"b.mp3", 100));
    m.AddOrUpdateSong(song(4, 3, u"a.mp3", 100));  // a disc track takes no part
    m.AddOrUpdateSong(song(40, 4, u"c.mp3", 0));
    m.GetSongItemByID(3)->m_nMatchedSongID = 77;  // a stale partner goes
    m.GetSongItemByID(4)->m_nMatchedSongID = 77;

    // Besides setting partners, this fills in missing sizes: player songs 20 and 30 have size 0
    // and take 1200 from song 2, while 25 keeps its own 900. Song 40 has no partner and stays at
    // 0. The stale partner 77 is cleared both on song 3, which has no match, and on disc track 4.
    m.MatchLocalAndDeviceSongs();
    const struct {
        std::uint32_t id;
        std::int32_t partner;
        std::uint32_t size;
    } expected[] = {{2, 20, 1200}, {5, 20, 1500}, {3, 0, 100},   {4, 0, 100},
                    {20, 2, 1200}, {25, 2, 900},  {30, 2, 1200}, {40, 0, 0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(m.GetSongItemByID(e.id)->m_nMatchedSongID, e.partner);
        EXPECT_EQ(m.GetSongItemByID(e.id)->m_nFileSizeBytes, e.size);
    }
    // The two halves on their own give the same partners.
    for (auto& [id, s] : m.GetSongMap())
        s->m_nMatchedSongID = 0;
    // The partners were set to 0 just before, so what is found now comes from these two calls. The
    // sizes are not compared again, because the first matching has already filled them in.
    m.CompareLocalSongsID();
    m.CompareDeviceSongsID();
    for (const auto& e : expected)
        if (e.id != 4) {
            EXPECT_EQ(m.GetSongItemByID(e.id)->m_nMatchedSongID, e.partner) << e.id;
        }
}

// A library made by the catalogue, a folder-player on P: and local songs on L:.
class DeviceLibrary : public ::testing::Test {
  protected:
    // The drives are set up first, since the library is created under E:. P: is the player with a
    // music folder to fill and Q: one whose music folder stays empty. L:, used in the paths of
    // local songs, is not given a folder.
    void SetUp() override {
        fs::create_directories(dir.path("player/Media/Music"));
        fs::create_directories(dir.path("empty/Media/Music"));
        shelltest::useDrives("E=" + dir.path() + ":fixed;P=" + dir.path("player") +
                             ":removable;Q=" + dir.path("empty") + ":removable");
        // A fatal failure inside the helper would otherwise end the helper alone, and the tests
        // would go on with a library that was not built.
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"E:\\library.mdb"));
        songs.SetDeviceLink(&link);
        songs.SetMusicDB(&db);
        songs.SetOptions(&options);
    }
    // Reads and edits the library file with the sqlite3 program, independently of the code under
    // test. Each row comes back as a line with its own line end, which is why the comparisons add
    // "\n".
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir.path("library.mdb")) + " " + quote(statement)).out;
    }
    // Writes a file of exactly the given size and makes its folders on the way. The contents do
    // not matter to the tests, but the sizes do, as the plan adds them up.
    void put(const std::string& rel, std::size_t bytes) {
        fs::create_directories(fs::path(dir.path(rel)).parent_path());
        dir.write(rel, std::string(bytes, 'x'));
    }

    // The order of the members counts: the registry is built from the folder, so the folder must
    // come before it and is destroyed after it.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    devicelinktest::StubLink link;
    OPTION_INFO options;
    CSongManager songs;
    // The database fills the model it is given here, and so has to be declared after songs.
    CMusicDB db{songs};
};

// Fills a library through the catalogue's own code and then compares the loaded model with what
// sqlite3 counts and lists in the same file.
TEST_F(DeviceLibrary, LoadAllCountsAndNameSetsEqualSqlite) {
    PCDatabaseUtils catalogue(nullptr);
    bool built = false;
    ASSERT_EQ(catalogue.openDatabase(&built), S_OK);
    std::vector<std::unique_ptr<PCSongRecord>> records;
    const char* artists[] = {"Abba", "Queen", "abba", "", "Blur"};
    const char* albums[] = {"Gold", "", "Parklife"};
    for (int i = 0; i < 40; ++i) {
        auto r = std::make_unique<PCSongRecord>();
        // Forty records give 10 player songs (i % 4 == 3), 4 disc songs (i = 5, 12, 26, 33) and 26
        // library songs. The number 19 meets both conditions and goes to the player, since that
        // one is tested first.
        const int type = i % 4 == 3 ? 4 : (i % 7 == 5 ? 3 : 1);
        r->setArtist(u(artists[i % 5]).c_str());
        r->setAlbum(u(albums[i % 3]).c_str());
        r->setTitle(u("Song " + std::to_string(i)).c_str());
        r->setGenre(i % 2 ? u"Pop" : u"Rock");
        const std::string path = type == 3 ? "D" : "E:\\music\\" + std::to_string(i) + ".mp3";
        r->setFilePath(u(path).c_str());
        r->setFileVolume(u"E:");
        r->setFileSizeBytes(1000 + i);
        r->setSourceTypeEnum(type);
        r->setFileMediaTypeEnum(1);
        r->setCodecType(u"mp3");
        records.push_back(std::move(r));
    }
    // The catalogue takes plain pointers, so the records stay owned by the vector above and have
    // to live until the call returns.
    std::vector<PCSongRecord*> pointers;
    for (auto& r : records)
        pointers.push_back(r.get());
    std::vector<std::int32_t> keys;
    ASSERT_EQ(catalogue.addSongRecords(pointers, keys), S_OK);
    catalogue.closeDatabase();

    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.LoadAll(0);
    // No record has type 2, so that round checks that the model invents none.
    for (int type : {1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        CSongManager::SongPointers found;
        for (auto& [id, s] : songs.GetSongMap())
            if (s->m_nSourceType == type) found.emplace(id, s.get());
        // Rows with source type 6 count as library songs: the model is expected to hold them under
        // type 1.
        const std::string where = type == 1 ? "IN (1, 6)" : "= " + std::to_string(type);
        EXPECT_EQ(std::to_string(found.size()) + "\n",
                  sql("SELECT count(*) FROM Songs WHERE SourceTypeEnum " + where));
    }
    const struct {
        const char* table;
        const char* column;
        std::set<std::u16string>& names;
    } sets[] = {{"Artists", "Artist", songs.GetArtistNameSet()},
                {"Albums", "Album", songs.GetAlbumNameSet()},
                {"Genres", "Genre", songs.GetGenreNameSet()}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.table);
        const std::string c = s.column;
        // The name sets hold names used by library songs and no empty ones, so names found only on
        // the player or a disc are left out here too. Both sides are sorted bytewise, which lets
        // the two lists be compared as text.
        std::string expected =
            sql("SELECT DISTINCT t." + c + " COLLATE BINARY FROM Songs JOIN " + s.table +
                " t ON t." + c + "ID = Songs." + c + "ID WHERE SourceTypeEnum IN (1, 6) AND t." +
                c + " <> '' ORDER BY 1 COLLATE BINARY");
        std::string ours;
        for (const auto& name : s.names)
            ours += n(name) + "\n";
        EXPECT_EQ(ours, expected);
        // Two empty lists would be equal as well; this makes sure that there were names to
        // compare.
        EXPECT_FALSE(ours.empty());
    }
}

// A load off the window thread whose rows wait in the message queue while the model and the
// library change: it lands without undoing what came after its read. The user deletes a song (its
// row, then its record, as the library window does) and retitles another; a program writes a row
// and the model is loaded here and now. The model ends as a load here and now leaves another.
TEST_F(DeviceLibrary, ALoadReadBeforeAChangeLandsWithoutUndoingIt) {
    // The library arrives with genres of its own. The lowest real id is looked up, because the
    // retagging below needs a genre that exists.
    const auto genre = static_cast<std::uint32_t>(
        std::stoul(sql("SELECT min(GenreID) FROM Genres WHERE GenreID > 0")));
    ASSERT_EQ(sql("INSERT INTO Titles (TitleID, Title) VALUES (1, 'One'), (2, 'Two');"
                  "INSERT INTO Artists (ArtistID, Artist) VALUES (1, 'A');"
                  "INSERT INTO Albums (AlbumID, Album) VALUES (1, 'B');"
                  "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath, "
                  "SourceTypeEnum, FileMediaTypeEnum, CodecType, AvailabilityFlag, ArtistOrder, "
                  "AlbumOrder, GenreOrder, TitleOrder) VALUES"
                  " (1, 1, 0, 0, 0, 'E:\\music\\1.mp3', 1, 1, 'mp3', 0, 0, 0, 0, 0),"
                  " (2, 2, 0, 0, 0, 'E:\\music\\2.mp3', 1, 1, 'mp3', 0, 0, 0, 0, 0),"
                  " (3, 2, 0, 0, 0, 'E:\\music\\3.mp3', 1, 1, 'mp3', 0, 0, 0, 0, 0);"),
              "");
    // Each change runs while the rows of an older read are still waiting. An ASSERT inside these
    // functions leaves just the function, not the test, so the comparison with a fresh load still
    // follows.
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"the user deletes a song and retitles another",
         [&] {
             // The row goes before the record. The waiting load has read song 3 already, and if it
             // landed as it stands it would bring the song back; in the same way song 1 would get
             // its old title "One" again.
             sql("DELETE FROM Songs WHERE SongID = 3");
             songs.RemoveSongs({3});
             const std::uint32_t title = db.AddTitle(0, u"Renamed");
             ASSERT_NE(title, 0u);
             ASSERT_EQ(db.UpdateSongTags(1, title, u"Renamed", 1, u"A", 1, u"B", genre, u"", 0, 0),
                       1);
         }},
        {"another program writes and the model is loaded here and now",
         [&] {
             sql("UPDATE Songs SET AvailabilityFlag = 1 WHERE SongID = 2");
             db.LoadAll(0);
         }},
    };
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    db.LoadAll(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool landed = false;
        // The callback runs once the rows have been put into the model, so landed separates the
        // time of reading from the time of landing.
        db.LoadAllAsync(0, [&] { landed = true; });
        // The rows are read and wait in this thread's queue.
        MSG m;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Peeking without removing shows that the rows have arrived but leaves them in the queue,
        // so the load cannot land yet. If the message never comes, the wait ends after 60 seconds.
        while (!PeekMessageW(&m, nullptr, WM_USER + 1, WM_USER + 1, PM_NOREMOVE) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // This order is the point of the test: the change falls between the read and the landing,
        // and the messages are handled only afterwards.
        c.change();
        ASSERT_TRUE(shelltest::pumpUntil([&] { return landed; }));

        // A second model, loaded directly from the same file, is the reference. It has no history,
        // so a difference means that the late load has undone or missed something.
        CSongManager fresh;
        CMusicDB now(fresh);
        ASSERT_EQ(now.Open(u"E:\\library.mdb"), 1);
        now.LoadAll(0);
        std::string ours, theirs;
        for (auto [model, text] : {std::pair{&songs, &ours}, std::pair{&fresh, &theirs}})
            for (const auto& [id, s] : model->GetSongMap())
                *text += std::to_string(id) + " " + n(s->m_strTitle) + " " +
                         std::to_string(s->m_nAvailabilityFlag) + "\n";
        EXPECT_EQ(ours, theirs);
    }
    // The comparison above would accept two models that are wrong in the same way, so the outcome
    // of both changes is also checked by value. The first case's changes must have outlived the
    // second.
    EXPECT_EQ(songs.GetSongItemByID(3), nullptr);
    ASSERT_NE(songs.GetSongItemByID(1), nullptr);
    EXPECT_EQ(songs.GetSongItemByID(1)->m_strTitle, u"Renamed");
    EXPECT_EQ(songs.GetSongItemByID(2)->m_nAvailabilityFlag, 1);
}

// Mode 0 takes the ids from the text and mode 1 takes all playlists of the library.
TEST_F(DeviceLibrary, SyncPlaylistsTakeTheirNamesFromTheLibrary) {
    ASSERT_EQ(sql("INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum) "
                  "VALUES (4, 'Road', 1), (6, 'Night', 1), (8, 'Player list', 4);"),
              "");
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    // In the first row the order of the text is kept, "x" is skipped, and 5, which is not in the
    // library, stays in the list with an empty name. In the last row the text names playlist 8,
    // but mode 1 ignores it and returns 4 and 6.
    const struct {
        int mode;
        std::u16string text;
        std::vector<std::pair<std::uint32_t, std::u16string>> expected;
    } cases[] = {
        {0, u"6,5,x,4", {{6, u"Night"}, {5, u""}, {4, u"Road"}}},
        {0, u"", {}},
        {1, u"8", {{4, u"Road"}, {6, u"Night"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.text));
        songs.SetSyncPlaylists(c.mode, c.text);
        std::vector<std::pair<std::uint32_t, std::u16string>> got;
        for (const auto& p : songs.GetSyncPlaylists())
            got.emplace_back(p->m_nPlaylistID, p->m_strPlaylistName);
        // The 99 must disappear: the sizes can agree only if the ids replace what the vector held
        // and are not appended to it.
        std::vector<std::uint32_t> ids{99};
        songs.GetSyncPlaylistIDs(ids);
        if (c.mode == 1) {
            // All library playlists, in the library's order; the player's are not among them.
            std::set<std::pair<std::uint32_t, std::u16string>> a(got.begin(), got.end()),
                b(c.expected.begin(), c.expected.end());
            // Comparing sets checks which playlists are present and leaves their order out of it.
            EXPECT_EQ(a, b);
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(ids.size(), got.size());
    }
    songs.ReleaseSyncPlaylists();
    EXPECT_TRUE(songs.GetSyncPlaylists().empty());
}

// The plan against the independent reader, over a fixture covering every rule.
class Plan : public DeviceLibrary {
  protected:
    // Builds one library and one player folder in which each rule of the plan has at least one
    // song. The files are made before the load, and the removal of song 25 has to come last,
    // because song 6 must first have been matched with it.
    void SetUp() override {
        DeviceLibrary::SetUp();
        // Library and player songs are paired by file name. Songs 1 and 20 agree, 3 and 22 differ
        // in title, 2 is flagged, and 4 and 23 differ only near the end of the title. Songs 8 and
        // 9, and likewise 12 and 13, share a file name in different folders; 8 and 9 differ in the
        // case of the letters too. The stock genres are deleted so that id 1 is free.
        ASSERT_EQ(
            sql("DELETE FROM Genres WHERE GenreID > 0;"
                "INSERT INTO Titles (TitleID, Title) VALUES (1, 'Same'), (2, 'Different'),"
                " (3, 'LongTitle-A'), (4, 'LongTitle-B'), (5, 'New');"
                "INSERT INTO Artists (ArtistID, Artist) VALUES (1, 'Abba'), (2, 'Other');"
                "INSERT INTO Albums (AlbumID, Album) VALUES (1, 'Gold');"
                "INSERT INTO Genres (GenreID, Genre) VALUES (1, 'Pop');"
                "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath,"
                " FileSizeBytes, SourceTypeEnum, AvailabilityFlag, FileMediaTypeEnum, CodecType,"
                " DRM, TrackNumber, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES"
                // player songs
                " (20, 1, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_same.mp3', 5000, 4, 0, 1, 'mp3', '', "
                "1, 0, 0, 0, 0),"
                " (21, 1, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_avail.mp3', 6000, 4, 0, 1, 'mp3', "
                "'', 1, 0, 0, 0, 0),"
                " (22, 2, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_title.mp3', 7000, 4, 0, 1, 'mp3', "
                "'', 1, 0, 0, 0, 0),"
                " (23, 4, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_long.mp3', 8000, 4, 0, 1, 'mp3', '', "
                "1, 0, 0, 0, 0),"
                " (24, 1, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_gone.mp3', 9000, 4, 0, 1, 'mp3', '', "
                "1, 0, 0, 0, 0),"
                " (25, 1, 1, 1, 1, 'P:\\Media\\Music\\Abba\\p_removed.mp3', 9500, 4, 0, 1, 'mp3', "
                "'', 1, 0, 0, 0, 0),"
                " (26, 1, 1, 1, 1, 'P:\\Media\\Music\\Abba\\a.mp3', 0, 4, 0, 1, 'mp3', '', 1, 0, "
                "0, 0, 0),"
                " (27, 2, 1, 1, 1, 'P:\\Media\\Music\\Abba\\A.MP3', 700, 4, 0, 1, 'mp3', '', 1, 0, "
                "0, 0, 0),"
                // library songs
                " (1, 1, 1, 1, 1, 'L:\\m\\p_same.mp3', 1000000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (2, 1, 1, 1, 1, 'L:\\m\\p_avail.mp3', 2000000, 1, 1, 1, 'mp3', '', 1, 0, 0, 0, "
                "0),"
                " (3, 1, 1, 1, 1, 'L:\\m\\p_title.mp3', 3000000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, "
                "0),"
                " (4, 3, 1, 1, 1, 'L:\\m\\p_long.mp3', 4000000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (5, 1, 1, 1, 1, 'L:\\m\\p_gone.mp3', 5000000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (6, 1, 1, 1, 1, 'L:\\m\\p_removed.mp3', 6000000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, "
                "0),"
                " (7, 5, 1, 1, 1, 'L:\\m\\new.mp3', 700000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (8, 5, 1, 1, 1, 'L:\\one\\twin.mp3', 800000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (9, 5, 2, 1, 1, 'L:\\two\\TWIN.mp3', 900000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (10, 5, 1, 1, 1, 'L:\\m\\onplayer.mp3', 100000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, "
                "0),"
                " (11, 5, 1, 1, 1, 'L:\\m\\elsewhere.mp3', 110000, 1, 0, 1, 'mp3', '', 1, 0, 0, 0, "
                "0),"
                " (12, 1, 1, 1, 1, 'L:\\m\\a.mp3', 1500, 1, 1, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                " (13, 1, 1, 1, 1, 'L:\\n\\a.mp3', 1600, 1, 1, 1, 'mp3', '', 1, 0, 0, 0, 0),"
                // disc songs
                " (30, 5, 1, 1, 1, 'D', 1234, 3, 0, 1, 'cda', '', 1, 0, 0, 0, 0),"
                " (31, 5, 1, 1, 1, 'D:\\x.mp3', 1234, 2, 0, 1, 'mp3', '', 1, 0, 0, 0, 0);"),
            "");
        // p_gone is missing from this list on purpose: player song 24 is in the library but has no
        // file, so song 5 must be copied again. p_removed is the opposite, a file whose song is
        // about to leave the model.
        for (const char* name : {"p_same", "p_avail", "p_title", "p_long", "p_removed", "a"})
            put(std::string("player/Media/Music/Abba/") + name + ".mp3", 10);
        // Neither of these two files has a player song in the library. onplayer.mp3 lies in the
        // folder of song 10's artist and counts as replaced; elsewhere.mp3 lies in another
        // artist's folder than song 11's and does not.
        put("player/Media/Music/Abba/onplayer.mp3", 3000);
        put("player/Media/Music/Other/elsewhere.mp3", 4000);
        put("player/Media/Music/loose.txt", 1);
        put("player/Media/Music/Abba/deeper/deep.mp3", 1);
        put("player/Media/Music/Abba/deeper/notes.txt", 1);
        // The link leads back to its parent folder, so a walk that follows links without care
        // would never end.
        fs::create_directory_symlink("..", dir.path("player/Media/Music/Abba/loop"));
        options.m_nTitleColumnWidth = 12;  // "LongTitle-A" and "-B" agree on 10 characters
        ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
        db.LoadAll(0);
        songs.RemoveSongs({25});  // the player song went after the matching
    }

    // Our plan and the reader's, as the reader's four lines.
    std::pair<std::string, std::string> plans(const std::u16string& root, const char* candidates,
                                              DWORD counter) {
        std::u16string result;
        // The sizes start at 7 so that a plan which adds to them, or leaves them unset, gives
        // different numbers from the reader. The counter, in contrast, is carried on from the
        // value passed in.
        DWORD copyKB = 7, replacedKB = 7;
        // A null pointer stands for all songs and is not the same as an empty text. The text is
        // kept in a variable of its own because the plan receives its address.
        const std::u16string text = candidates ? u(candidates) : u"";
        link.root = root;
        songs.BuildSyncLists(result, candidates ? &text : nullptr, copyKB, replacedKB, counter);
        std::ostringstream ours;
        ours << n(result) << "\n" << copyKB << "\n" << replacedKB << "\n" << counter << "\n";
        // The Python reader knows no drive letters and gets the real folder instead. A root that
        // is not in this table makes at() throw.
        const std::map<std::u16string, std::string> natives = {{u"", ""},
                                                               {u"P:\\", dir.path("player")},
                                                               {u"Q:\\", dir.path("empty")},
                                                               {u"E:\\", dir.path()}};
        const std::string native = natives.at(root);
        // TALMO_SOURCE_DIR has to be set, or the string is built from a null pointer. Song 25 is
        // named to the reader because its row is still in the database, although the model no
        // longer has it. The first width, 12, must equal the title width set in SetUp.
        std::string command = "/usr/bin/python3 " +
                              quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                    "/app/devicelink/tests/sync_plan_reader.py") +
                              " " + quote(dir.path("library.mdb")) + " " + quote(native) +
                              " --removed 25 --widths 12,39,39,19 --counter " +
                              std::to_string(startCounter);
        if (candidates) command += " --candidates " + quote(candidates);
        return {ours.str(), run(command).out};
    }
    // Keeps the counter's starting value for the reader's command line, because the plan has
    // changed its own copy by the time the command is put together. Set it before calling plans().
    DWORD startCounter = 0;
};

// Runs the same plan through both implementations and compares the chosen songs, the two sizes and
// the counter.
TEST_F(Plan, EqualsTheIndependentReader) {
    // In the candidates row the result is "7,8": 20 is a player song, 30 and 31 are disc songs,
    // 999 does not exist, the quotes around 8 are accepted, the second 7 and the x are skipped,
    // and 9 shares its file name with 8. In the last row 9 and 13 are chosen, since 8 and 12 are
    // not among the candidates. Without the player's files, songs 1 and 4 are copied as well.
    const struct {
        const char* what;
        std::u16string root;
        const char* candidates;
        DWORD counter;
        const char* expectedResult;
    } cases[] = {
        // rule 1 (7, 8, 10, 11), 2 (6), 3 (3, 12), 4 (2), 5 (5); 1 and 4 are on the player
        {"all songs", u"P:\\", nullptr, 0, "2,3,5,6,7,8,10,11,12"},
        {"candidates", u"P:\\", "7,20,30,31,999,\"8\",7,x,9", 3, "7,8"},
        {"empty music folder", u"Q:\\", nullptr, 0, "1,2,3,4,5,6,7,8,10,11,12"},
        {"no player", u"", nullptr, 1, "1,2,3,4,5,6,7,8,10,11,12"},
        {"no music folder", u"E:\\", "1,2,9,13", 2, "1,2,9,13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startCounter = c.counter;
        auto [ours, theirs] = plans(c.root, c.candidates, c.counter);
        EXPECT_EQ(ours, theirs);
        // The literal list guards against a mistake that both implementations share.
        EXPECT_EQ(ours.substr(0, ours.find('\n')), c.expectedResult);
    }
}

// Checks the sizes, the counter and the marks that a plan leaves on the songs, which the reader's
// four lines do not explain one by one.
TEST_F(Plan, ReplacedSizesAndFlags) {
    std::u16string result;
    DWORD copyKB = 0, replacedKB = 0, counter = 0;
    link.root = u"P:\\";
    songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
    // Rule 1 counts the same-named file in the artist's folder (3000 bytes), not one elsewhere;
    // rules 3-5 count the partner's size; a zero-size partner took its library song's size.
    const std::uint64_t replaced = 3000 + 7000 + 6000 + 9000 + 1500;
    // The sum is 26500 bytes, which gives 25 KB. The bytes are added before they are converted:
    // rounding each size down on its own would give 2 + 6 + 5 + 8 + 1 = 22. Counting elsewhere.mp3
    // with its 4000 bytes would give 29.
    EXPECT_EQ(replacedKB, replaced / 1024);
    EXPECT_EQ(counter, 5u);  // 6, 7, 8, 10, 11
    // Song 6 still carried the id of the removed song 25. The plan clears it, so no partner id is
    // left that leads to nothing.
    EXPECT_EQ(songs.GetSongItemByID(6)->m_nMatchedSongID, 0);
    // m_nReserved2 records the choice: 1 for songs in the plan, 0 for those left out. Songs 9 and
    // 13 are 0 because 8 and 12 were taken for the same file names.
    for (std::uint32_t id : {2u, 8u, 12u})
        EXPECT_EQ(songs.GetSongItemByID(id)->m_nReserved2, 1) << id;
    for (std::uint32_t id : {1u, 4u, 9u, 13u, 20u})
        EXPECT_EQ(songs.GetSongItemByID(id)->m_nReserved2, 0) << id;

    // A song named twice in the candidates keeps its choice.
    const std::u16string twice = u"12,12";
    // The second mention must neither add the song again nor take the mark away as if it were a
    // double of itself.
    songs.BuildSyncLists(result, &twice, copyKB, replacedKB, counter);
    EXPECT_EQ(result, u"12");
    EXPECT_EQ(songs.GetSongItemByID(12)->m_nReserved2, 1);
}

// Sizes are held in 32 bits, both per song in bytes and for the total in KB. The byte total needs
// more than that, and the KB total stops at the largest value.
TEST_F(Plan, SizesSaturateInsteadOfWrapping) {
    // Each library song gets the largest size a song can have. The player's folder is the empty
    // one, so eleven of the thirteen are chosen and the two doubles are not.
    for (auto& [id, s] : songs.GetSongMap())
        if (s->m_nSourceType == 1) s->m_nFileSizeBytes = 0xFFFFFFFFu;
    std::u16string result;
    DWORD copyKB = 0, replacedKB = 0, counter = 0;
    link.root = u"Q:\\";
    // Eleven songs of 4 GiB (beyond 32 bits of bytes), then 2,100 more (beyond 32 bits of KB).
    songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
    // The expected value is 46,137,343 KB. A byte sum kept in 32 bits would have wrapped and given
    // less than one such song.
    EXPECT_EQ(copyKB, 11u * 0xFFFFFFFFull / 1024);
    std::string many;
    // The ids 100 to 2199 give 2,100 songs with file names of their own, so none is dropped as a
    // double. Together the 2,111 songs need about 8.8 thousand million KB, roughly twice what 32
    // bits can hold.
    for (std::uint32_t id = 100; id < 2200; ++id) {
        auto s = std::make_unique<CSongItem>();
        s->m_nSongID = static_cast<std::int32_t>(id);
        s->m_nSourceType = 1;
        s->m_strFileName = u(std::to_string(id) + ".mp3");
        s->m_nFileSizeBytes = 0xFFFFFFFFu;
        songs.AddOrUpdateSong(std::move(s));
    }
    songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
    EXPECT_EQ(copyKB, 0xFFFFFFFFu);
}

// The player's folder tree is outside input: loops, depth and long names end cleanly.
TEST_F(Plan, HostileFolderTreesEndCleanly) {
    // Sixty nested folders with a file at the bottom that has the same name as library song 7. It
    // lies outside the artist's folder, so song 7 must still be chosen.
    std::string deep = "player/Media/Music/Deep";
    for (int i = 0; i < 60; ++i)
        deep += "/d" + std::to_string(i);
    put(deep + "/new.mp3", 1);
    put("player/Media/Music/Abba/" + std::string(250, 'n') + ".mp3", 1);
    // This link leads up to the folder that contains the music folder, so following it comes back
    // to the link itself. The next one does the same one level further down.
    fs::create_directory_symlink(dir.path("player/Media"), dir.path("player/Media/Music/Up"));
    fs::create_directory_symlink(dir.path("player/Media/Music/Abba"),
                                 dir.path("player/Media/Music/Abba/deeper/self"));
    std::u16string result;
    DWORD copyKB = 0, replacedKB = 0, counter = 0;
    link.root = u"P:\\";
    songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
    // new.mp3 deep in the tree is on the player now: rule 1 counts its artist-folder copy only.
    EXPECT_EQ(result, u"2,3,5,6,7,8,10,11,12");

    // An unreadable music folder is an empty one.
    fs::permissions(dir.path("player/Media/Music"), fs::perms::none);
    // Taking the permissions away has no effect for a privileged user. Trying to open the folder
    // shows whether it really is unreadable, and the result is checked only in that case.
    std::error_code unreadable;
    fs::directory_iterator(dir.path("player/Media/Music"), unreadable);
    songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
    // The permissions are restored before the check, so the temporary folder can be deleted
    // whatever the outcome.
    fs::permissions(dir.path("player/Media/Music"), fs::perms::owner_all);
    if (unreadable) {
        EXPECT_EQ(result, u"1,2,3,4,5,6,7,8,10,11,12");
    }
}

}  // namespace
