// Songs, pictures, metadata updates, deletions, playlists, slideshows, equaliser presets and the
// bulk adds of the library database, judged by sqlite3 where the result is in the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database_utils.h"
#include "win/com.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"

using talmo::toUtf16;
using talmo::toUtf8;
using talmo::com::Variant;

namespace {

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

const char16_t kRoot[] = u"Software\\Talmo\\Talmo Hub";

struct Report {
    LONG phase;
    std::u16string text;
    LONG percent;
};

class RecordingSink : public PCDatabaseStatusSink {
  public:
    void onDatabaseStatus(LONG phase, std::u16string_view text, LONG percent) override {
        reports.push_back({phase, std::u16string(text), percent});
        if (onReport) onReport(reports.size());
    }
    std::vector<Report> reports;
    std::function<void(std::size_t)> onReport;
};

// Each case has its own folder, registry store and database, opened before the case runs.
class CatalogOps : public testing::Test {
  protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = testing::TempDir() + "catalogops_" + std::to_string(::getpid()) + "_" + info->name();
        shell("rm -rf '" + dir_ + "'");
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/config").c_str(), 0700);
        ::mkdir((dir_ + "/data").c_str(), 0700);
        ::setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        talmo::registry::reopenStore();
        setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
        setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
        dbFile_ = dir_ + "/library.mdb";
        setText(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(dbFile_));
        SetThreadLocale(1033);
        open();
    }
    void TearDown() override {
        if (db_) db_->closeDatabase();
        db_.reset();
    }

    void open() {
        db_ = std::make_unique<PCDatabaseUtils>(&sink_);
        bool built = false;
        ASSERT_EQ(db_->openDatabase(&built), S_OK);
    }
    void reopen() {
        db_->closeDatabase();
        db_.reset();
        open();
    }

    static void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
    static void setMisc(const char16_t* name, DWORD value) {
        std::u16string key = std::u16string(kRoot) + u"\\Misc";
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_DWORD, &value, sizeof value);
    }

    // sqlite3's answer to a statement (rows as lines, columns joined by '|').
    std::string sql(const std::string& statement) {
        return shell("sqlite3 '" + dbFile_ + "' \"" + statement + "\" 2>&1");
    }
    std::string one(const std::string& statement) {
        std::string s = sql(statement);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    void expectIntact() {
        EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(one("PRAGMA foreign_key_check"), "");
    }

    static std::unique_ptr<PCSongRecord> song(const std::u16string& path,
                                              const std::u16string& artist = u"Artist",
                                              const std::u16string& album = u"Album",
                                              const std::u16string& title = u"Title",
                                              const std::u16string& genre = u"Rock",
                                              std::int32_t source = 1) {
        auto r = std::make_unique<PCSongRecord>();
        r->setFilePath(path.c_str());
        r->setArtist(artist.c_str());
        r->setAlbum(album.c_str());
        r->setTitle(title.c_str());
        r->setGenre(genre.c_str());
        r->setSourceTypeEnum(source);
        r->setFileMediaTypeEnum(1);
        r->setYear(1999);
        r->setDurationSeconds(185);
        r->setFileSizeBytes(3145728);
        r->setCodecType(u"MP3");
        return r;
    }
    std::int32_t addSong(const std::u16string& path, const std::u16string& artist = u"Artist",
                         const std::u16string& album = u"Album",
                         const std::u16string& title = u"Title",
                         const std::u16string& genre = u"Rock", std::int32_t source = 1) {
        auto r = song(path, artist, album, title, genre, source);
        std::int32_t id = 0;
        EXPECT_EQ(db_->addSongRecord(r.get(), &id), S_OK) << toUtf8(path);
        return id;
    }
    std::int32_t addPlaylist(const std::u16string& name, std::vector<std::int32_t> songs,
                             std::int32_t source = 1) {
        PCPlaylistRecord p;
        p.setPlaylistName(name.c_str());
        p.setPlaylistSourceTypeEnum(source);
        p.setPlaylistID(-1);
        p.setDateCreated(PCDatabaseUtils::getCurrentTime());
        p.setLastUpdated(PCDatabaseUtils::getCurrentTime());
        p.setSongIDs(songs);
        std::int32_t id = 0;
        EXPECT_EQ(db_->addPlaylist(&p, &id, true), S_OK);
        return id;
    }
    std::string orders(std::int32_t playlist) {
        return one(
            "SELECT group_concat(SongID || ':' || SongOrder, ' ') FROM (SELECT SongID, "
            "SongOrder FROM PlaylistItems WHERE PlaylistID = " +
            std::to_string(playlist) + " ORDER BY PlaylistItemID)");
    }

    std::string dir_, dbFile_;
    RecordingSink sink_;
    std::unique_ptr<PCDatabaseUtils> db_;
};

std::string n(std::int32_t v) {
    return std::to_string(v);
}

}  // namespace

// ---- Adding and reading ----------------------------------------------------------------------

TEST_F(CatalogOps, SongAddedIsReadBackAndRewrittenUnderItsKey) {
    std::int32_t id =
        addSong(u"C:\\Music\\a.mp3", u"Guns N' Roses", u"Appetite", u"Paradise", u"Rock");
    ASSERT_GT(id, 0);
    // The lookup rows and the song's keys, as sqlite3 sees them.
    EXPECT_EQ(one("SELECT Artist || '|' || Album || '|' || Title || '|' || Genre FROM Songs "
                  "JOIN Artists USING (ArtistID) JOIN Albums USING (AlbumID) JOIN Titles USING "
                  "(TitleID) JOIN Genres USING (GenreID) WHERE SongID = " +
                  n(id)),
              "Guns N' Roses|Appetite|Paradise|Rock");
    EXPECT_EQ(one("SELECT GenreEnum FROM Genres JOIN Songs USING (GenreID)"), "18");
    EXPECT_EQ(one("SELECT h.HostDeviceEnum FROM Songs s JOIN HostDevices h USING "
                  "(HostDeviceID)"),
              "1");
    expectIntact();

    PCSongRecord r;
    ASSERT_EQ(db_->getSongRecord(&r, id), S_OK);
    EXPECT_EQ(r.getSongID(), id);
    EXPECT_EQ(toUtf8(r.getArtist()), "Guns N' Roses");
    EXPECT_EQ(toUtf8(r.getTitle()), "Paradise");
    EXPECT_EQ(toUtf8(r.getFilePath()), "C:\\Music\\a.mp3");
    EXPECT_EQ(r.getYear(), 1999);
    EXPECT_EQ(r.getDurationSeconds(), 185);
    EXPECT_EQ(toUtf8(r.getString(kSongDuration)), "3:05");
    EXPECT_EQ(toUtf8(r.getString(kSongCodecType)), "mp3");

    // The same path (in other letter case) again: the row is rewritten, its key kept, and the
    // artist of the same text is not added twice.
    auto again = song(u"c:\\music\\A.MP3", u"GUNS N' ROSES", u"Appetite", u"Paradise", u"Rock");
    again->setYear(2004);
    std::int32_t id2 = 0;
    ASSERT_EQ(db_->addSongRecord(again.get(), &id2), S_OK);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || MAX(Year) FROM Songs"), "1 2004");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "1");
}

TEST_F(CatalogOps, SongReadOfMissingKeyFailsAndLeavesRecord) {
    PCSongRecord r;
    EXPECT_EQ(db_->getSongRecord(&r, 999), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(r.getSongID(), -1);
    EXPECT_EQ(r.getFilePath(), u"");
    PCImageRecord i;
    EXPECT_EQ(db_->getImageRecord(&i, 5), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(CatalogOps, SongWithNullYearKeepsRecordYear) {
    auto r = song(u"C:\\x.mp3");
    r->setYear(-1);
    std::int32_t id = 0;
    ASSERT_EQ(db_->addSongRecord(r.get(), &id), S_OK);
    EXPECT_EQ(one("SELECT quote(Year) FROM Songs"), "NULL");
    PCSongRecord back;
    back.setYear(1234);
    ASSERT_EQ(db_->getSongRecord(&back, id), S_OK);
    EXPECT_EQ(back.getYear(), 1234);
    EXPECT_EQ(toUtf8(back.getAlbum()), "Album");
}

TEST_F(CatalogOps, EmptyTextsShareOneLookupRow) {
    addSong(u"C:\\1.mp3", u"", u"", u"", u"");
    addSong(u"C:\\2.mp3", u"", u"", u"", u"");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "1");
    EXPECT_EQ(one("SELECT quote(Artist) FROM Artists"), "''");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Titles"), "1");
}

TEST_F(CatalogOps, PictureAddedOnceAndReadBack) {
    PCImageRecord p;
    p.setFilePath(u"C:\\Pictures\\beach.jpg");
    p.setTitle(u"Beach");
    p.setSourceTypeEnum(1);
    p.setFileSizeBytes(2048);
    p.setCodecType(u"JPG");
    std::int32_t id = 0;
    ASSERT_EQ(db_->addImageRecord(&p, &id), S_OK);
    ASSERT_GT(id, 0);
    PCImageRecord again;
    again.setFilePath(u"C:\\PICTURES\\BEACH.JPG");
    again.setTitle(u"Other");
    std::int32_t id2 = 0;
    ASSERT_EQ(db_->addImageRecord(&again, &id2), S_OK);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || Title FROM Images"), "1 Beach");
    PCImageRecord back;
    ASSERT_EQ(db_->getImageRecord(&back, id), S_OK);
    EXPECT_EQ(toUtf8(back.getTitle()), "Beach");
    EXPECT_EQ(back.getImageID(), id);
    EXPECT_EQ(toUtf8(back.getString(kImageFileSize)), "2.00 KB");
}

TEST_F(CatalogOps, NewGenreLinksToDefaultPresetOrToNone) {
    // Neither setting: no preset (a null link the foreign key accepts).
    addSong(u"C:\\1.mp3", u"A", u"B", u"C", u"Polka Noir");
    EXPECT_EQ(one("SELECT quote(EqualizerSettingID) || ' ' || GenreEnum FROM Genres WHERE Genre "
                  "= 'Polka Noir'"),
              "NULL 0");
    // A default preset number links new genres to that preset.
    setMisc(u"DefaultGenreEQLink", 3);
    addSong(u"C:\\2.mp3", u"A", u"B", u"C", u"Space Pop");
    EXPECT_EQ(one("SELECT s.EqualizerSettingEnum FROM Genres g JOIN EqualizerSettings s USING "
                  "(EqualizerSettingID) WHERE g.Genre = 'Space Pop'"),
              "3");
    // Links demanded but the default preset missing: the song is not added.
    setMisc(u"GenreEQLink", 1);
    setMisc(u"DefaultGenreEQLink", 42);
    auto r = song(u"C:\\3.mp3", u"A", u"B", u"C", u"Lost Genre");
    std::int32_t id = 7;
    EXPECT_EQ(db_->addSongRecord(r.get(), &id), E_FAIL);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Genres WHERE Genre = 'Lost Genre'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "2");
    expectIntact();
}

TEST_F(CatalogOps, SongRefusedByDatabaseRollsBackItsLookupRows) {
    auto r = song(u"C:\\bad.mp3", u"Fresh Artist", u"Fresh Album", u"Fresh Title", u"Rock");
    r->setSourceTypeEnum(99);  // no such source type: the foreign key refuses the song
    std::int32_t id = 5;
    EXPECT_EQ(db_->addSongRecord(r.get(), &id), E_FAIL);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist = 'Fresh Artist'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "0");
}

