// The library database object: schema, lifecycle, lookup rows, SQL helpers and the shared
// connection, judged by sqlite3 and xmllint where the result is a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "catalog_fixture.h"
#include "common/registry_utils.h"
#include "database_utils.h"
#include "talmo/testkit/command.h"
#include "win/com.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"

using talmo::toUtf16;
using talmo::toUtf8;
using talmo::com::Variant;

namespace {

using talmo::testkit::run;

using catalogtest::kRoot;

class CatalogDb : public catalogtest::CatalogFolder {
  protected:
    CatalogDb() : CatalogFolder("catalog_") {}

    static void deleteValue(const std::u16string& key, const char16_t* name) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
            RegDeleteValueW(k, name);
            RegCloseKey(k);
        }
    }
    static std::u16string text(const std::u16string& key, const char16_t* name) {
        char16_t buf[512] = {};
        DWORD size = sizeof buf;
        if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf,
                         &size) != ERROR_SUCCESS) {
            return u"<missing>";
        }
        return buf;
    }
    void setPath(const std::string& native) {
        setText(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(native));
    }
    void setVersion(const std::u16string& v) {
        setText(std::u16string(kRoot) + u"\\MusicDB", u"DatabaseVersion", v);
    }
    std::u16string version() {
        return text(std::u16string(kRoot) + u"\\MusicDB", u"DatabaseVersion");
    }
    bool exists(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }
};

// Open, then the caller's checks, then close.
struct Opened {
    PCDatabaseUtils db{nullptr};
    bool built = false;
    HRESULT hr = E_FAIL;
    Opened() { hr = db.openDatabase(&built); }
    ~Opened() { db.closeDatabase(); }
};

}  // namespace

TEST_F(CatalogDb, FirstStartBuildsTheSchema) {
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_TRUE(o.built);
    EXPECT_EQ(toUtf8(version()), "0.42");
    o.db.closeConnection();
    // Fourteen tables, Songs with its 40 columns in order.
    EXPECT_EQ(
        sql("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite%'"),
        "14\n");
    std::string cols = sql("SELECT group_concat(name, ',') FROM pragma_table_info('Songs')");
    EXPECT_EQ(cols,
              "SongID,ArtistID,AlbumID,GenreID,TitleID,ArtistOrder,AlbumOrder,GenreOrder,"
              "TitleOrder,Year,Comments,TrackCredits,TrackNotes,FileVolume,FilePath,FileSizeBytes,"
              "SourceTypeEnum,FileMediaTypeEnum,TrackNumber,ExternalSongID,BitRate,"
              "VariableBitRate,SamplingRate,SampleSize,DurationSeconds,NumberOfChannels,DRM,"
              "DateCreated,LastUpdated,AvailabilityFlag,DeleteFlag,Duration,FileSize,CodecType,"
              "ContentSourceFlag,TransferSessionFlag,HostDeviceID,PlayCount,MyRating,LastPlayed\n");
    EXPECT_EQ(sql("SELECT type FROM pragma_table_info('Songs') WHERE name='FileVolume'"),
              "TEXT(45)\n");
    EXPECT_EQ(sql("SELECT \\\"notnull\\\" FROM pragma_table_info('Songs') WHERE name='TitleOrder'"),
              "1\n");
    // Relations and indexes.
    EXPECT_EQ(sql("SELECT group_concat(\\\"from\\\" || '>' || \\\"table\\\", ',') FROM "
                  "pragma_foreign_key_list('Songs')"),
              "HostDeviceID>HostDevices,FileMediaTypeEnum>FileMediaTypes,SourceTypeEnum>"
              "SourceTypes,TitleID>Titles,GenreID>Genres,AlbumID>Albums,ArtistID>Artists\n");
    EXPECT_EQ(sql("SELECT count(*) FROM pragma_foreign_key_list('PlaylistItems')"), "2\n");
    // Every table's key is its first column; eleven of them count from 1 by themselves.
    EXPECT_EQ(sql("SELECT group_concat(m.name || '.' || p.name, ',') FROM sqlite_schema m, "
                  "pragma_table_info(m.name) p WHERE m.type = 'table' AND p.pk = 1 AND p.cid = 0"),
              "EqualizerSettings.EqualizerSettingID,HostDevices.HostDeviceID,Artists.ArtistID,"
              "Albums.AlbumID,Genres.GenreID,Titles.TitleID,SourceTypes.SourceTypeEnum,"
              "FileMediaTypes.FileMediaTypeEnum,PlaylistExternalFormats."
              "ExternalPlaylistFormatEnum,Songs.SongID,Playlists.PlaylistID,PlaylistItems."
              "PlaylistItemID,Images.ImageID,SlideShows.SlideShowID\n");
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND sql LIKE "
                  "'%AUTOINCREMENT%'"),
              "11\n");
    // The eleven relations, and the further indexes with their columns.
    EXPECT_EQ(
        sql("SELECT group_concat(m.name || '.' || f.\\\"from\\\" || '>' || f.\\\"table\\\" || "
            "'.' || f.\\\"to\\\", ',') FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
            "WHERE m.type = 'table' AND m.name <> 'Songs'"),
        "Genres.EqualizerSettingID>EqualizerSettings.EqualizerSettingID,Playlists."
        "ExternalPlaylistFormatEnum>PlaylistExternalFormats.ExternalPlaylistFormatEnum,"
        "PlaylistItems.SongID>Songs.SongID,PlaylistItems.PlaylistID>Playlists.PlaylistID\n");
    EXPECT_EQ(sql("WITH e(i, t, c) AS (VALUES ('Artists.ArtistIndex', 'Artists', 'Artist'), "
                  "('Albums.AlbumIndex', 'Albums', 'Album'), ('Genres.GenreIndex', 'Genres', "
                  "'Genre'), ('Titles.TitleIndex', 'Titles', 'Title'), "
                  "('SourceTypes.SourceTypeIndex', 'SourceTypes', 'SourceTypeEnum'), "
                  "('FileMediaTypes.FileMediaTypeIndex', 'FileMediaTypes', 'FileMediaTypeEnum'), "
                  "('PlaylistExternalFormats.ExternalPlaylistFormatIndex', "
                  "'PlaylistExternalFormats', 'ExternalPlaylistFormatEnum'), ('Songs.FilePath', "
                  "'Songs', 'FilePath'), ('Images.FilePath', 'Images', 'FilePath')) SELECT "
                  "count(*) FROM e WHERE EXISTS (SELECT 1 FROM sqlite_schema s, "
                  "pragma_index_info(s.name) p WHERE s.type = 'index' AND s.name = e.i AND "
                  "s.tbl_name = e.t AND p.name = e.c)"),
              "9\n");
    std::string schema = run("sqlite3 '" + dbFile_ + "' .schema");
    EXPECT_NE(schema.find("CREATE INDEX \"Songs.FilePath\""), std::string::npos);
    EXPECT_NE(schema.find("CREATE INDEX \"Images.FilePath\""), std::string::npos);
    EXPECT_NE(schema.find("CREATE INDEX \"Artists.ArtistIndex\""), std::string::npos);
    EXPECT_NE(schema.find("\"SongID\" INTEGER NOT NULL CONSTRAINT \"SongID\" PRIMARY KEY "
                          "AUTOINCREMENT"),
              std::string::npos);
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql("PRAGMA foreign_key_check"), "");
    // What the database refuses (foreign keys as every connection of ours has them).
    std::string song =
        "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
        "GenreOrder, TitleOrder) VALUES ";
    EXPECT_NE(sql("PRAGMA foreign_keys=ON; " + song + "(77, 1, 1, 1, 0, 0, 0, 0)")
                  .find("FOREIGN KEY constraint failed"),
              std::string::npos);
    EXPECT_NE(sql("INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID) VALUES (1, 1, 1, 1)")
                  .find("NOT NULL constraint failed"),
              std::string::npos);
    EXPECT_NE(sql("INSERT INTO Artists (Artist) VALUES (printf('%.*c', 256, 'a'))")
                  .find("CHECK constraint failed"),
              std::string::npos);
    EXPECT_EQ(sql("INSERT INTO Artists (Artist) VALUES (printf('%.*c', 255, 'a')); SELECT "
                  "ArtistID FROM Artists"),
              "1\n");  // the first key is 1
}

// Keys numbered by hand must be given; only automatic-number keys take a number by themselves.
TEST_F(CatalogDb, OnlyAutomaticKeysNumberThemselves) {
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        ASSERT_TRUE(o.built);
    }
    struct Case {
        const char* table;
        const char* key;
        const char* text;
    };
    const Case handNumbered[] = {
        {"SourceTypes", "SourceTypeEnum", "SourceType"},
        {"FileMediaTypes", "FileMediaTypeEnum", "FileMediaType"},
        {"PlaylistExternalFormats", "ExternalPlaylistFormatEnum", "ExternalPlaylistFormat"},
    };
    for (const Case& c : handNumbered) {
        const std::string count = std::string("SELECT count(*) FROM ") + c.table;
        const std::string before = sql(count);
        EXPECT_NE(sql(std::string("INSERT INTO ") + c.table + " (" + c.text + ") VALUES ('x')")
                      .find("NOT NULL constraint failed"),
                  std::string::npos)
            << c.table;
        EXPECT_EQ(sql(count), before) << c.table;
        // Given its key, the row goes in as before.
        EXPECT_EQ(sql(std::string("INSERT INTO ") + c.table + " (" + c.key + ", " + c.text +
                      ") VALUES (900, 'x'); SELECT " + c.key + " FROM " + c.table + " WHERE " +
                      c.text + " = 'x'"),
                  "900\n")
            << c.table;
    }
    EXPECT_EQ(sql("INSERT INTO Artists (Artist) VALUES ('new'); SELECT ArtistID > 0 FROM Artists "
                  "WHERE Artist = 'new'"),
              "1\n");
    EXPECT_EQ(sql("INSERT INTO HostDevices (HostDeviceEnum) VALUES (77); SELECT HostDeviceID = "
                  "(SELECT max(HostDeviceID) FROM HostDevices) FROM HostDevices WHERE "
                  "HostDeviceEnum = 77"),
              "1\n");
}

TEST_F(CatalogDb, LookupRowsAndReopening) {
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.db.genreCount(), 148);
    }
    auto counts = [&] {
        return sql(
            "SELECT (SELECT count(*) FROM SourceTypes) || '/' || (SELECT count(*) FROM "
            "FileMediaTypes) || '/' || (SELECT count(*) FROM PlaylistExternalFormats) || "
            "'/' || (SELECT count(*) FROM EqualizerSettings) || '/' || (SELECT count(*) "
            "FROM Genres) || '/' || (SELECT count(*) FROM HostDevices)");
    };
    EXPECT_EQ(counts(), "7/15/7/5/148/2\n");
    std::string keys = sql("SELECT group_concat(GenreID) FROM Genres");
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_FALSE(o.built);
    }
    EXPECT_EQ(counts(), "7/15/7/5/148/2\n");
    EXPECT_EQ(sql("SELECT group_concat(GenreID) FROM Genres"), keys);
    // Genre links: Hip-Hop to preset 2, Classical 3, Jazz and Jazz+Funk 4, others 1.
    EXPECT_EQ(sql("SELECT g.Genre || ':' || e.EqualizerSettingEnum FROM Genres g JOIN "
                  "EqualizerSettings e ON e.EqualizerSettingID = g.EqualizerSettingID WHERE "
                  "g.GenreEnum IN (1, 8, 9, 30, 33) ORDER BY g.GenreEnum"),
              "Blues:1\nHip-Hop:2\nJazz:4\nJazz+Funk:4\nClassical:3\n");
    EXPECT_EQ(sql("SELECT quote(FileMediaType) FROM FileMediaTypes WHERE FileMediaTypeEnum=15"),
              "NULL\n");
    EXPECT_EQ(sql("SELECT EqualizerSettingValue FROM EqualizerSettings WHERE "
                  "EqualizerSettingEnum=2"),
              "22,21,23,21,38,57,53,42,34,18,22,21,23,21,38,57,53,42,34,18\n");
    // A built-in row that was deleted comes back on the next open.
    sql("DELETE FROM HostDevices WHERE HostDeviceEnum = 2");
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    EXPECT_EQ(sql("SELECT HostDeviceName FROM HostDevices WHERE HostDeviceEnum = 2"),
              "Portable Device\n");
}

TEST_F(CatalogDb, TextsOfTheLocaleInForceStay) {
    SetThreadLocale(1031);
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    SetThreadLocale(1033);
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    EXPECT_EQ(sql("SELECT SourceType FROM SourceTypes WHERE SourceTypeEnum = 4"),
              "Tragbares Gerät\n");
}

TEST_F(CatalogDb, FiveBandPresetsWhenTheSettingIsOn) {
    DWORD on = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, (std::u16string(kRoot) + u"\\Misc").c_str(), u"5BandEQ",
                    REG_DWORD, &on, sizeof on);
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    o.db.closeConnection();
    EXPECT_EQ(sql("SELECT EqualizerSettingValue FROM EqualizerSettings WHERE "
                  "EqualizerSettingEnum=2"),
              "24,35,62,36,40\n");
}

TEST_F(CatalogDb, OldVersionIsMovedAsideAndRebuilt) {
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    sql("INSERT INTO Artists (Artist) VALUES ('kept in the old file')");
    setVersion(u"0.41");
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_TRUE(o.built);
    }
    EXPECT_EQ(toUtf8(version()), "0.42");
    EXPECT_EQ(sql("SELECT count(*) FROM Artists"), "0\n");
    std::string aside = run("ls '" + dir_ + "' | grep 'library-v0.41-.*\\.mdb$'");
    ASSERT_FALSE(aside.empty());
    aside.pop_back();
    EXPECT_EQ(run("sqlite3 '" + dir_ + "/" + aside + "' 'SELECT Artist FROM Artists'"),
              "kept in the old file\n");
}

TEST_F(CatalogDb, MissingVersionWithThisSchemaIsAdopted) {
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    sql("INSERT INTO Artists (Artist) VALUES ('still here')");
    deleteValue(std::u16string(kRoot) + u"\\MusicDB", u"DatabaseVersion");
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_FALSE(o.built);
    }
    EXPECT_EQ(sql("SELECT Artist FROM Artists"), "still here\n");
    EXPECT_EQ(toUtf8(version()), "0.42");
    EXPECT_EQ(run("ls '" + dir_ + "' | grep -c -- '-v'"), "0\n");
}

// A first start killed while it builds the library leaves nothing the next start must move
// aside: the next start builds the library whole.
TEST_F(CatalogDb, AKilledFirstBuildLeavesNothingBehind) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PCDatabaseUtils db{nullptr};
            bool built = false;
            db.openDatabase(&built);
            ::_exit(0);
        }
        // Killed as soon as any file of the library shows.
        for (int i = 0; i < 200000 && !exists(dbFile_) && !exists(dbFile_ + ".building"); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        {
            Opened o;
            ASSERT_EQ(o.hr, S_OK);
        }
        EXPECT_EQ(run("ls -A '" + dir_ + "' | grep -c -- '-v\\|building'"), "0\n");
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(sql("SELECT count(*) FROM Genres"), "148\n");
        run("rm -f '" + dbFile_ + "'*");
        deleteValue(std::u16string(kRoot) + u"\\MusicDB", u"DatabaseVersion");
    }
}

TEST_F(CatalogDb, MissingVersionWithAnotherSchemaIsMovedAside) {
    sql("CREATE TABLE Songs (SongID INTEGER PRIMARY KEY, Path TEXT); INSERT INTO Songs (Path) "
        "VALUES ('from an older program')");
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_TRUE(o.built);
    EXPECT_EQ(toUtf8(version()), "0.42");
    std::string aside = run("ls '" + dir_ + "' | grep 'library-vunknown-.*\\.mdb$'");
    ASSERT_FALSE(aside.empty());
    aside.pop_back();
    EXPECT_EQ(run("sqlite3 '" + dir_ + "/" + aside + "' 'SELECT Path FROM Songs'"),
              "from an older program\n");
    o.db.closeConnection();
    EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('Songs')"), "40\n");
}

TEST_F(CatalogDb, ForeignFileIsMovedAsideNotDeleted) {
    std::ofstream(dbFile_) << "Standard Jet DB: a file of another program, not a database of ours";
    setVersion(u"0.42");
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_TRUE(o.built);
    std::string aside = run("ls '" + dir_ + "' | grep 'library-v0.42-'");
    ASSERT_FALSE(aside.empty());
    aside.pop_back();
    EXPECT_NE(run("cat '" + dir_ + "/" + aside + "'").find("another program"), std::string::npos);
}

TEST_F(CatalogDb, MissingFolderFailsAndLeavesNothing) {
    setPath(dir_ + "/no/such/folder/library.mdb");
    Opened o;
    EXPECT_EQ(o.hr, E_FAIL);
    EXPECT_FALSE(o.built);
    EXPECT_FALSE(exists(dir_ + "/no"));
    EXPECT_EQ(toUtf8(version()), "<missing>");
}

TEST_F(CatalogDb, PathWithSemicolonAndEqualsOpens) {
    ::mkdir((dir_ + "/a;b=c").c_str(), 0700);
    dbFile_ = dir_ + "/a;b=c/library.mdb";
    setPath(dbFile_);
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_TRUE(o.built);
    }
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    Opened again;
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_FALSE(again.built);
}

TEST_F(CatalogDb, EmptyPathFails) {
    setText(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath", u"");
    Opened o;
    EXPECT_EQ(o.hr, E_FAIL);
}

TEST_F(CatalogDb, DefaultPathIsInTheDataFolder) {
    deleteValue(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath");
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_TRUE(exists(dir_ + "/data/talmo/Talmo Hub.mdb"));
    std::u16string path;
    o.db.getMusicDBFullPath(path);
    EXPECT_EQ(path, text(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath"));
    EXPECT_EQ(toUtf8(o.db.backupPath()),
              toUtf8(talmo::com::windowsPath(dir_ + "/config/Talmo/Talmo Hub/BackupPlaylist.xml")));
}

TEST_F(CatalogDb, ReadOnlyFileIsMadeWritable) {
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
    }
    ::chmod(dbFile_.c_str(), 0444);
    Opened o;
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(::access(dbFile_.c_str(), W_OK), 0);
}

TEST_F(CatalogDb, PlaylistBackupReplacesTheOldFile) {
    std::string backup;
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        backup = toUtf8(o.db.backupPath());
        _ConnectionPtr& c = o.db.connection();
        auto exec = [&](const std::u16string& s) {
            c->Execute(talmo::com::Bstr(s), nullptr, adExecuteNoRecords);
        };
        exec(u"INSERT INTO Artists (Artist) VALUES ('a')");
        exec(u"INSERT INTO Albums (Album) VALUES ('b')");
        exec(u"INSERT INTO Titles (Title) VALUES ('c')");
        for (int i = 1; i <= 3; ++i) {
            exec(
                u"INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, "
                u"AlbumOrder, GenreOrder, TitleOrder, FilePath) VALUES (1, 1, 1, 1, 0, 0, 0, 0, "
                u"'C:\\Music\\" +
                toUtf16(std::to_string(i)) + u".mp3')");
        }
        exec(u"INSERT INTO Playlists (PlaylistName, DateCreated) VALUES ('Zed', 38412.5)");
        exec(u"INSERT INTO Playlists (PlaylistName) VALUES ('Alpha')");
        exec(u"INSERT INTO Playlists (PlaylistName) VALUES ('Empty')");
        exec(u"INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES (1, 1, 2)");
        exec(u"INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES (1, 2, 1)");
        exec(u"INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES (2, 3, 1)");
        // An old, read-only backup is replaced.
        std::string native = *talmo::fs::toNative(toUtf16(backup));
        std::ofstream(native) << "old";
        ::chmod(native.c_str(), 0444);
        backup = native;
    }
    EXPECT_EQ(run("xmllint --noout '" + backup + "' 2>&1; echo $?"), "0\n");
    std::string rows =
        run("xmllint --xpath '//*[local-name()=\"row\"]/@*[local-name()="
            "\"PlaylistName\" or local-name()=\"SongOrder\"]' '" +
            backup + "'");
    EXPECT_EQ(rows,
              " PlaylistName=\"Alpha\"\n SongOrder=\"1\"\n PlaylistName=\"Zed\"\n SongOrder=\"1\"\n"
              " PlaylistName=\"Zed\"\n SongOrder=\"2\"\n");
    EXPECT_NE(run("cat '" + backup + "'").find("FilePath='C:\\Music\\2.mp3'"), std::string::npos);
    EXPECT_FALSE(exists(backup + ".new"));
}

TEST_F(CatalogDb, PlaylistBackupThatCannotBeWrittenKeepsTheOldOne) {
    std::string backup;
    {
        Opened o;
        ASSERT_EQ(o.hr, S_OK);
        backup = *talmo::fs::toNative(o.db.backupPath());
        std::ofstream(backup) << "the last good backup";
        // Something in the way of the new file: it cannot be written.
        ::mkdir((backup + ".new").c_str(), 0700);
        std::ofstream(backup + ".new/keep") << "x";
        EXPECT_EQ(o.db.backupPlaylists(o.db.backupPath()), E_FAIL);
    }
    EXPECT_EQ(run("cat '" + backup + "'"), "the last good backup");
}

TEST_F(CatalogDb, SqlHelpers) {
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    PCDatabaseUtils& db = o.db;
    // Names with apostrophes are stored and found.
    for (const char16_t* name : {u"O'Brien", u"Guns N' Roses"}) {
        ArtistsRowBinding b;
        RowOps<ArtistsRow>::setString(b.row, 1, name);
        ASSERT_EQ(db.insertRecord(u"Artists", &b), S_OK);
        EXPECT_GT(b.row.ArtistID, 0);  // the new key
        std::int32_t key = 0;
        EXPECT_EQ(db.getPKFromStrField(u"Artists", u"Artist", name, u"ArtistID", key), S_OK);
        EXPECT_EQ(key, b.row.ArtistID);
        EXPECT_EQ(db.getCountFromStrField(u"Artists", u"Artist", name), 1);
    }
    std::int32_t key = 0;
    EXPECT_EQ(db.getPKFromStrField(u"Artists", u"Artist", u"guns n' roses", u"ArtistID", key),
              S_OK);
    EXPECT_EQ(db.getPKFromStrField(u"Artists", u"Artist", u"Nobody", u"ArtistID", key), E_FAIL);
    EXPECT_EQ(key, 0);
    // Only names of the schema.
    EXPECT_EQ(db.getPKFromStrField(u"sqlite_schema", u"name", u"x", u"rowid", key), E_FAIL);
    EXPECT_EQ(db.getPKFromStrField(u"Artists", u"Artist = Artist OR 1", u"x", u"ArtistID", key),
              E_FAIL);
    EXPECT_EQ(db.getCountFromLongField(u"Artists", u"ArtistID", 1), 1);
    EXPECT_EQ(db.getCountFromLongField(u"Artists", u"ArtistID", 999), 0);
    std::u16string s = u"x";
    EXPECT_EQ(db.getStrFieldFromPK(u"Artists", u"Artist", s, u"ArtistID", 999), E_FAIL);
    EXPECT_TRUE(s.empty());
    ArtistsRowBinding nullArtist;
    RowOps<ArtistsRow>::setString(nullArtist.row, 1, nullptr);
    ASSERT_EQ(db.insertRecord(u"Artists", &nullArtist), S_OK);
    EXPECT_EQ(db.getStrFieldFromPK(u"Artists", u"Artist", s, u"ArtistID", nullArtist.row.ArtistID),
              S_OK);
    EXPECT_TRUE(s.empty());
    // A condition that selects two rows rewrites none.
    for (int i = 0; i < 2; ++i) {
        ArtistsRowBinding b;
        RowOps<ArtistsRow>::setString(b.row, 1, u"Twin");
        ASSERT_EQ(db.insertRecord(u"Artists", &b), S_OK);
    }
    ArtistsRowBinding change;
    RowOps<ArtistsRow>::setString(change.row, 1, u"Changed");
    EXPECT_EQ(
        db.updateRecord(u"Artists", &change, PCDatabaseUtils::makeWhereClause(u"Artist", u"Twin")),
        E_FAIL);
    EXPECT_EQ(db.getCountFromStrField(u"Artists", u"Artist", u"Twin"), 2);
    EXPECT_EQ(db.updateRecord(u"Artists", &change,
                              PCDatabaseUtils::makeWhereClause(u"Artist", u"O'Brien")),
              S_OK);
    EXPECT_EQ(db.getCountFromStrField(u"Artists", u"Artist", u"Changed"), 1);
    EXPECT_EQ(toUtf8(PCDatabaseUtils::makeWhereClause(u"Artist", u"O'Brien")),
              "Artist='O''Brien' ");
    EXPECT_EQ(toUtf8(PCDatabaseUtils::makeWhereClause(u"SongID", 12)), "SongID = 12");
    // Pass-through queries: one statement that reads.
    std::int32_t artists = db.getLongQueryVal(u"SELECT COUNT(*) FROM Artists");
    EXPECT_EQ(artists, 5);
    EXPECT_EQ(db.getLongQueryVal(u"SELECT COUNT(*) FROM Artists; DELETE FROM Artists"), 0);
    EXPECT_EQ(db.getLongQueryVal(u"DELETE FROM Artists"), 0);
    EXPECT_EQ(db.getLongQueryVal(u"SELECT ArtistID FROM Artists WHERE Artist = 'nobody'"), 0);
    EXPECT_EQ(db.getLongQueryVal(u"SELECT COUNT(*) FROM Artists"), artists);
    EXPECT_EQ(toUtf8(db.getStringQueryVal(u"SELECT Artist FROM Artists WHERE ArtistID = 2")),
              "Guns N' Roses");
    EXPECT_EQ(db.getMaxFieldValue(u"Artists", u"ArtistID", u"WHERE Artists.ArtistID < 3"), 2);
    bool portable = true;
    EXPECT_EQ(db.hasPortableSongs(portable), S_OK);
    EXPECT_FALSE(portable);
    // Typed readers.
    _RecordsetPtr rs = db.openQuery(u"SELECT ArtistID, Artist FROM Artists WHERE ArtistID = ?",
                                    {Variant(LONG(nullArtist.row.ArtistID))});
    std::int32_t n = 7;
    EXPECT_EQ(getLongField(rs, "Artist", n), E_FAIL);  // a null
    EXPECT_EQ(n, 0);
    EXPECT_EQ(getLongField(rs, "ArtistID", n), S_OK);
    EXPECT_EQ(n, nullArtist.row.ArtistID);
    std::u16string t = u"x";
    EXPECT_EQ(getStrField(rs, "ArtistID", t), E_FAIL);
    EXPECT_THROW(getStrField(rs, "NoSuchField", t), talmo::com::ComError);
}

TEST_F(CatalogDb, NullStatusWritesNull) {
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    GenresRowBinding g;
    RowOps<GenresRow>::setString(g.row, 1, u"Own Genre");
    RowOps<GenresRow>::setLong(g.row, 2, 0);
    g.row.EqualizerSettingID = 12345;  // value bytes that name no preset
    RowOps<GenresRow>::setLong(g.row, 3, -1);
    g.row.EqualizerSettingID = 12345;
    ASSERT_EQ(o.db.insertRecord(u"Genres", &g), S_OK);
    o.db.closeConnection();
    EXPECT_EQ(sql("SELECT quote(EqualizerSettingID) FROM Genres WHERE Genre = 'Own Genre'"),
              "NULL\n");
    EXPECT_EQ(sql("PRAGMA foreign_key_check"), "");
}

TEST_F(CatalogDb, ThreadsNeverShareATransaction) {
    Opened o;
    ASSERT_EQ(o.hr, S_OK);
    PCDatabaseUtils& db = o.db;
    ArtistsRowBinding seed;
    RowOps<ArtistsRow>::setString(seed.row, 1, u"seed");
    ASSERT_EQ(db.insertRecord(u"Artists", &seed), S_OK);

    std::atomic<bool> begun{false};
    std::thread bulk([&] {
        ASSERT_EQ(db.beginTransaction(), S_OK);
        begun = true;
        for (int i = 0; i < 200; ++i) {
            ArtistsRowBinding b;
            std::u16string name = u"bulk " + toUtf16(std::to_string(i));
            RowOps<ArtistsRow>::setString(b.row, 1, name.c_str());
            ASSERT_EQ(db.insertRecord(u"Artists", &b), S_OK);
            if (i == 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        db.rollbackTransaction();
    });
    std::thread single([&] {
        while (!begun)
            std::this_thread::yield();
        for (int i = 0; i < 5; ++i) {
            ArtistsRowBinding b;
            std::u16string name = u"single " + toUtf16(std::to_string(i));
            RowOps<ArtistsRow>::setString(b.row, 1, name.c_str());
            ASSERT_EQ(
                db.updateRecord(u"Artists", &b, PCDatabaseUtils::makeWhereClause(u"ArtistID", 1)),
                S_OK);
            ArtistsRowBinding n;
            RowOps<ArtistsRow>::setString(n.row, 1, name.c_str());
            ASSERT_EQ(db.insertRecord(u"Artists", &n), S_OK);
        }
    });
    bulk.join();
    single.join();
    db.closeConnection();
    EXPECT_EQ(sql("SELECT count(*) FROM Artists WHERE Artist LIKE 'bulk%'"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM Artists WHERE Artist LIKE 'single%'"), "6\n");
    EXPECT_EQ(sql("SELECT Artist FROM Artists WHERE ArtistID = 1"), "single 4\n");
}
