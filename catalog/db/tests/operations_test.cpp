// Songs, pictures, metadata updates, deletions, playlists, slideshows, equaliser presets and the
// bulk adds of the library database, judged by sqlite3 where the result is in the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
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

// One status call as it came in. The text is copied into a string because the sink receives a
// string_view, whose characters need not outlive the call.
struct Report {
    LONG phase;
    std::u16string text;
    LONG percent;
};

class RecordingSink : public PCDatabaseStatusSink {
  public:
    void onDatabaseStatus(LONG phase, std::u16string_view text, LONG percent) override {
        reports.push_back({phase, std::u16string(text), percent});
        // The hook runs after the report is stored, so its count includes the current report: a
        // count of 3 means the third report is being delivered. It runs inside the database call,
        // which lets a case ask for a cancel at an exact point of a bulk add.
        if (onReport) onReport(reports.size());
    }
    // Reports pile up over the whole case, so a case that makes several adds clears the list
    // before it looks at the next sequence. BulkProgressSequence compares the full list without
    // clearing first, which also means that opening the database must report nothing.
    std::vector<Report> reports;
    std::function<void(std::size_t)> onReport;
};

// Each case has its own folder, registry store and database, opened before the case runs.
class CatalogOps : public catalogtest::CatalogFolder {
  protected:
    CatalogOps() : CatalogFolder("catalogops_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        open();
    }
    void TearDown() override {
        // A case may have closed and reset the database itself, as EndToEndLeavesTheFileIntact
        // does, so db_ can be null here. The database is closed before the base class takes its
        // turn.
        if (db_) db_->closeDatabase();
        db_.reset();
        CatalogFolder::TearDown();
    }

    void open() {
        db_ = std::make_unique<PCDatabaseUtils>(&sink_);
        bool built = false;
        // ASSERT_EQ leaves just this helper. In SetUp a failure still keeps the case from running,
        // but a case that calls open() or reopen() itself goes on after a failed open.
        ASSERT_EQ(db_->openDatabase(&built), S_OK);
    }
    // Closes the database and destroys the object before opening again, so what a case sees
    // afterwards comes from the file. Cases use it to show that work was committed and not merely
    // visible to the connection that did it.
    void reopen() {
        db_->closeDatabase();
        db_.reset();
        open();
    }

    // Writes a number under the Misc key of the current user's store. The library takes up a new
    // value while it is open: NewGenreLinksToDefaultPresetOrToNone changes the settings between
    // two adds without reopening.
    static void setMisc(const char16_t* name, DWORD value) {
        std::u16string key = std::u16string(kRoot) + u"\\Misc";
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_DWORD, &value, sizeof value);
    }

    // Runs a statement through sqlite3 and drops the newlines at the end of the output. Newlines
    // between rows stay, so the cases ask for one row, by COUNT or group_concat. NULL and an empty
    // text look alike in plain output, which is why some statements wrap the column in quote().
    std::string one(const std::string& statement) {
        std::string s = sql(statement);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Two checks are needed because integrity_check does not look at foreign keys.
    // foreign_key_check gives one row for each broken reference, so an empty result means there
    // are none.
    void expectIntact() {
        EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(one("PRAGMA foreign_key_check"), "");
    }

    // Builds a record without storing it. Several cases rely on the fixed values: 185 seconds, the
    // year 1999 and the codec in capitals. In these cases source 1 goes with local files, 3 with
    // CD tracks, 4 with the player and 5 with the locker.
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
    // Stores a song and returns its key. The check is EXPECT because ASSERT cannot be used in a
    // function that returns a value, so a failed add is reported with its path and the case
    // continues. Songs that take the default texts share their artist, album and title rows.
    std::int32_t addSong(const std::u16string& path, const std::u16string& artist = u"Artist",
                         const std::u16string& album = u"Album",
                         const std::u16string& title = u"Title",
                         const std::u16string& genre = u"Rock", std::int32_t source = 1) {
        auto r = song(path, artist, album, title, genre, source);
        std::int32_t id = 0;
        EXPECT_EQ(db_->addSongRecord(r.get(), &id), S_OK) << toUtf8(path);
        return id;
    }
    // The songs get the orders 1, 2, 3 and so on in the order given. A playlist of the same name
    // and source type is refilled and not added beside the first, so a case that wants two lists
    // must give them different names or sources.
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
    // Gives "song:order" pairs sorted by the key of the playlist item, not by SongOrder. A reorder
    // therefore shows as changed numbers after the colons while the songs keep their places. The
    // inner SELECT does the sorting before group_concat joins the rows; an empty playlist gives an
    // empty string.
    std::string orders(std::int32_t playlist) {
        return one(
            "SELECT group_concat(SongID || ':' || SongOrder, ' ') FROM (SELECT SongID, "
            "SongOrder FROM PlaylistItems WHERE PlaylistID = " +
            std::to_string(playlist) + " ORDER BY PlaylistItemID)");
    }

    // Declared before db_, which is given its address: members are destroyed in reverse order, so
    // the sink outlives the database object that reports to it.
    RecordingSink sink_;
    std::unique_ptr<PCDatabaseUtils> db_;
};

std::string n(std::int32_t v) {
    return std::to_string(v);
}

}  // namespace

// ---- Adding and reading ----------------------------------------------------------------------

TEST_F(CatalogOps, SongAddedIsReadBackAndRewrittenUnderItsKey) {
    // The apostrophe in the artist is deliberate: it must reach the table as part of the text and
    // not end a quoted SQL string.
    std::int32_t id =
        addSong(u"C:\\Music\\a.mp3", u"Guns N' Roses", u"Appetite", u"Paradise", u"Rock");
    ASSERT_GT(id, 0);
    // The lookup rows and the song's keys, as sqlite3 sees them.
    EXPECT_EQ(one("SELECT Artist || '|' || Album || '|' || Title || '|' || Genre FROM Songs "
                  "JOIN Artists USING (ArtistID) JOIN Albums USING (AlbumID) JOIN Titles USING "
                  "(TitleID) JOIN Genres USING (GenreID) WHERE SongID = " +
                  n(id)),
              "Guns N' Roses|Appetite|Paradise|Rock");
    // Rock is among the genres the database is built with, so the song must link to that row. A
    // genre added along with a song gets GenreEnum 0, as NewGenreLinksToDefaultPresetOrToNone
    // shows.
    EXPECT_EQ(one("SELECT GenreEnum FROM Genres JOIN Songs USING (GenreID)"), "18");
    // A song of source 1 links to the host row with number 1. Songs of source 4 link to number 2,
    // which DeviceContentListSkipsNullAndUnknownEntries checks.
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
    // 185 seconds are 3 times 60 plus 5, and the seconds are padded to two digits. The codec was
    // set as "MP3" and comes back in small letters.
    EXPECT_EQ(toUtf8(r.getString(kSongDuration)), "3:05");
    EXPECT_EQ(toUtf8(r.getString(kSongCodecType)), "mp3");
    // SQLite keeps a type with each value and not just with the column, so typeof shows whether
    // the numbers were really stored as integers.
    EXPECT_EQ(one("SELECT typeof(HostDeviceID) || ' ' || typeof(Year) || ' ' || typeof(FilePath) "
                  "FROM Songs"),
              "integer integer text");

    // The same path (in other letter case) again: the row is rewritten, its key kept, and the
    // artist of the same text is not added twice.
    auto again = song(u"c:\\music\\A.MP3", u"GUNS N' ROSES", u"Appetite", u"Paradise", u"Rock");
    // The year is the one value that differs in substance, so 2004 in a table of one row proves a
    // rewrite and not a skipped add.
    again->setYear(2004);
    std::int32_t id2 = 0;
    ASSERT_EQ(db_->addSongRecord(again.get(), &id2), S_OK);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || MAX(Year) FROM Songs"), "1 2004");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "1");
}

// A failed read must not half fill the record: the key stays at its initial -1 and the path stays
// empty. Songs and pictures report a missing row with the same code.
TEST_F(CatalogOps, SongReadOfMissingKeyFailsAndLeavesRecord) {
    PCSongRecord r;
    EXPECT_EQ(db_->getSongRecord(&r, 999), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(r.getSongID(), -1);
    EXPECT_EQ(r.getFilePath(), u"");
    PCImageRecord i;
    EXPECT_EQ(db_->getImageRecord(&i, 5), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(CatalogOps, SongDateIsStoredAsADateAndReadBack) {
    auto r = song(u"C:\\dated.mp3");
    r->setLastUpdated(38412.75);
    std::int32_t id = 0;
    ASSERT_EQ(db_->addSongRecord(r.get(), &id), S_OK);
    // The stored number counts days from 30 December 1899, the automation date. Adding 2415018.5,
    // the Julian day of that midnight, makes it readable to datetime(): 38412.75 becomes
    // 2453431.25, which is 1 March 2005, and the fraction .75 is 18:00.
    EXPECT_EQ(one("SELECT typeof(LastUpdated) || ' ' || datetime(LastUpdated + 2415018.5) FROM "
                  "Songs"),
              "real 2005-03-01 18:00:00");
    PCSongRecord back;
    ASSERT_EQ(db_->getSongRecord(&back, id), S_OK);
    // Comparing doubles for equality works here because .75 has an exact binary form and no
    // arithmetic is done on the value on its way in or out.
    EXPECT_EQ(RowOps<SongsRow>::getDate(*back.getBuffer(), kSongLastUpdated), 38412.75);
}

TEST_F(CatalogOps, SongWithNullYearKeepsRecordYear) {
    auto r = song(u"C:\\x.mp3");
    // A year of -1 is written as NULL. On reading, a NULL column leaves the record's own value
    // alone, so 1234 survives while the album is filled in. A record that is reused can thus keep
    // values of the song it held before.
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

// Empty texts are stored as '' and not as NULL, and they are looked up like other texts, so the
// second song finds the row of the first. quote() tells the two apart: NULL would print as NULL.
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
    // A known picture path, letter case aside, gives back the stored key and leaves the row as it
    // was, so the title stays Beach. This differs from songs, whose rows are rewritten when the
    // path is added again.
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
    // 2048 bytes divided by 1024 is 2, shown with two decimals.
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
    // The key starts at 7 so that the 0 afterwards proves the failing call wrote it. The genre is
    // refused before a song can refer to it, and the two songs of the earlier steps stay.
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
    // A song refers to its lookup rows by key, so they are written before the song is refused.
    // They are gone afterwards because they were written in the same transaction, which is rolled
    // back as a whole.
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist = 'Fresh Artist'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "0");
}

// ---- Metadata updates ------------------------------------------------------------------------

namespace {

// A disconnected recordset of metadata records: the field names and types given, then one
// record per row of values (a VT_EMPTY value leaves a field null).
struct FieldSpec {
    const char16_t* name;
    DataTypeEnum type;
};
// Each row must hold as many values as there are fields, since row[i] is read without a check.
// Text fields are made 1000 characters wide, so that an overlong text such as the 300 characters
// of MetadataTextTooLongGivesTheDatabaseError gets through the recordset and is refused by the
// database.
_RecordsetPtr metadata(std::initializer_list<FieldSpec> fields,
                       std::initializer_list<std::vector<Variant>> rows) {
    _RecordsetPtr rs = talmo::ado::createRecordset();
    for (const FieldSpec& f : fields)
        rs->GetFields()->Append(talmo::com::Bstr(f.name), f.type, f.type == adInteger ? 0 : 1000,
                                adFldIsNullable);
    // The fields have to be appended before Open. With no source and no connection given, Open
    // then makes a recordset that lives in memory alone.
    rs->Open(vtMissing, vtMissing, adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
    for (const auto& row : rows) {
        rs->AddNew();
        std::size_t i = 0;
        for (const FieldSpec& f : fields) {
            if (row[i].vt != VT_EMPTY) rs->GetFields()->GetItem(Variant(f.name))->PutValue(row[i]);
            ++i;
        }
        rs->Update();
    }
    rs->MoveLast();  // the update works from its own clone, whatever the caller's position
    return rs;
}

Variant I(LONG v) {
    return Variant(v);
}
Variant T(const char16_t* t) {
    return Variant(std::u16string_view(t));
}
// VT_NULL is put into the field as an explicit null, whereas metadata() skips a VT_EMPTY value and
// never touches the field.
Variant Null() {
    Variant v;
    v.vt = VT_NULL;
    return v;
}

}  // namespace

TEST_F(CatalogOps, MetadataUpdateCases) {
    std::int32_t a = addSong(u"C:\\a.mp3", u"Old Artist", u"Album", u"Ta");
    std::int32_t b = addSong(u"C:\\b.mp3", u"Old Artist", u"Album", u"Tb");
    std::int32_t c = addSong(u"C:\\c.mp3", u"Old Artist", u"Album", u"Tc");
    // Puts all songs into one string so that a single comparison covers them. ifnull is needed
    // because joining text with NULL gives NULL, and group_concat leaves NULL rows out: a song
    // without comments would vanish from the result.
    auto state = [&] {
        return one(
            "SELECT group_concat(Artist || '/' || Title || '/' || Year || '/' || "
            "ifnull(Comments, 'null'), ' ') FROM (SELECT * FROM Songs JOIN Artists USING "
            "(ArtistID) JOIN Titles USING (TitleID) ORDER BY SongID)");
    };
    const std::string initial = state();
    struct Case {
        const char* name;
        _RecordsetPtr input;
        HRESULT hr;
        std::vector<std::int32_t> ids;
        std::string after;  // empty: unchanged
    };
    // None of these inputs may change a song. An unknown key or a field name in another letter
    // case is passed over with S_OK, and the key is still listed. A recordset without the key
    // field fails before a key can be listed.
    Case cases[] = {
        {"no records",
         metadata({{u"SongID", adInteger}, {u"Artist", adVarWChar}}, {}),
         S_OK,
         {},
         ""},
        {"only SongID", metadata({{u"SongID", adInteger}}, {{I(a)}, {I(b)}}), S_OK, {a, b}, ""},
        {"unknown key",
         metadata({{u"SongID", adInteger}, {u"Year", adInteger}}, {{I(999), I(1)}}),
         S_OK,
         {999},
         ""},
        {"field name in the wrong case",
         metadata({{u"SongID", adInteger}, {u"artist", adVarWChar}}, {{I(a), T(u"New")}}),
         S_OK,
         {a},
         ""},
        {"no key field", metadata({{u"Artist", adVarWChar}}, {{T(u"X")}}), E_FAIL, {}, ""},
    };
    for (Case& k : cases) {
        PCMetaDataChanges changes;
        // The list starts with a key that belongs to no record, to show that the update replaces
        // the list and does not append to it.
        changes.mediaIDs = {42};
        EXPECT_EQ(db_->updateSongMetaData(k.input.get(), changes), k.hr) << k.name;
        EXPECT_EQ(changes.mediaIDs, k.ids) << k.name;
        EXPECT_EQ(state(), initial) << k.name;
    }

    // Three records, the second with a null Year: the first is written, the second rolled back
    // with its new artist row, the third not looked at.
    auto input = metadata({{u"SongID", adInteger},
                           {u"Artist", adVarWChar},
                           {u"Comments", adVarWChar},
                           {u"Year", adInteger}},
                          {{I(a), T(u"First New"), T(u""), I(2001)},
                           {I(b), T(u"Second New"), T(u"x"), Null()},
                           {I(c), T(u"Third New"), T(u"y"), I(2003)}});
    PCMetaDataChanges changes;
    EXPECT_EQ(db_->updateSongMetaData(input.get(), changes), E_FAIL);
    // The list names the records that were taken up, including the one that failed, and not the
    // third, which was never reached. A caller cannot read it as a list of successes.
    EXPECT_EQ(changes.mediaIDs, (std::vector<std::int32_t>{a, b}));
    // The index is the position of the field in the recordset, counted from 0: SongID 0, Artist 1,
    // Comments 2, Year 3.
    EXPECT_EQ(changes.fieldIndex.at("Year"), 3);
    // Each record has a transaction of its own, so the first song keeps its changes although the
    // call fails. Its empty comment shows as nothing after "2001/", while the untouched songs
    // still show null.
    EXPECT_EQ(state(), "First New/Ta/2001/ Old Artist/Tb/1999/null Old Artist/Tc/1999/null");
    // The old artist row stays (songs still use it); the rolled-back one is gone.
    EXPECT_EQ(one("SELECT group_concat(Artist, ',') FROM (SELECT Artist FROM Artists ORDER BY "
                  "ArtistID)"),
              "Old Artist,First New");
    EXPECT_EQ(one("SELECT quote(Comments) FROM Songs WHERE SongID = " + n(a)), "''");
    expectIntact();
}

TEST_F(CatalogOps, PictureMetadataWritesTextsAsGiven) {
    PCImageRecord p;
    p.setFilePath(u"C:\\p.jpg");
    p.setTitle(u"Old");
    std::int32_t id = 0;
    ASSERT_EQ(db_->addImageRecord(&p, &id), S_OK);
    // The empty title must replace "Old" with an empty text and not be taken as "leave unchanged",
    // and the apostrophe must be stored as it is.
    auto input =
        metadata({{u"ImageID", adInteger}, {u"Title", adVarWChar}, {u"Artist", adVarWChar}},
                 {{I(id), T(u""), T(u"Someone's")}});
    PCMetaDataChanges changes;
    EXPECT_EQ(db_->updateImageMetaData(input.get(), changes), S_OK);
    EXPECT_EQ(changes.mediaIDs, std::vector<std::int32_t>{id});
    EXPECT_EQ(one("SELECT quote(Title) || ' ' || Artist FROM Images"), "'' Someone's");
}

TEST_F(CatalogOps, MetadataTextTooLongGivesTheDatabaseError) {
    std::int32_t a = addSong(u"C:\\a.mp3");
    auto input = metadata({{u"SongID", adInteger}, {u"Comments", adVarWChar}},
                          {{I(a), Variant(std::u16string(300, u'x'))}});
    PCMetaDataChanges changes;
    HRESULT hr = db_->updateSongMetaData(input.get(), changes);
    EXPECT_TRUE(FAILED(hr));
    // A text the column cannot take comes back with the database's own error and not the general
    // E_FAIL, so a caller can tell it from a refused record. The comment stays NULL.
    EXPECT_NE(hr, E_FAIL);
    EXPECT_EQ(one("SELECT quote(Comments) FROM Songs"), "NULL");
}

// ---- Deletions -------------------------------------------------------------------------------

TEST_F(CatalogOps, DeleteSongRemovesEntriesAndOrphansRespectingGenreLink) {
    // Runs the same deletions without and with genre links. The tag gives each round its own
    // texts; without it the second round would find rows that the first left behind, such as the
    // shared artist.
    for (DWORD link : {0u, 1u}) {
        SCOPED_TRACE(link);
        setMisc(u"GenreEQLink", link);
        setMisc(u"DefaultGenreEQLink", 1);
        std::u16string tag = toUtf16(std::to_string(link));
        std::int32_t lone = addSong(u"C:\\lone" + tag + u".mp3", u"Lone Artist" + tag,
                                    u"Lone Album" + tag, u"Lone Title" + tag, u"Lone Genre" + tag);
        std::int32_t other = addSong(u"C:\\other" + tag + u".mp3", u"Shared" + tag, u"Shared" + tag,
                                     u"Other Title" + tag, u"Rock");
        // This song and the one before it share artist and album but not the title. Deleting this
        // one must take its title and leave the other two rows, which are still in use.
        std::int32_t shared = addSong(u"C:\\shared" + tag + u".mp3", u"Shared" + tag,
                                      u"Shared" + tag, u"Shared Title" + tag, u"Rock");
        std::int32_t p1 = addPlaylist(u"One" + tag, {lone, other});
        std::int32_t p2 = addPlaylist(u"Two" + tag, {lone, lone, shared});

        // The song stands once in the first list and twice in the second, and all three entries
        // must go. The songs left keep their orders, 2 and 3: deleting does not renumber.
        ASSERT_EQ(db_->deleteSong(lone), S_OK);
        EXPECT_EQ(one("SELECT COUNT(*) FROM PlaylistItems WHERE SongID = " + n(lone)), "0");
        EXPECT_EQ(orders(p1), n(other) + ":2");  // the gap stays
        EXPECT_EQ(orders(p2), n(shared) + ":3");
        std::string t = toUtf8(tag);
        EXPECT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist = 'Lone Artist" + t + "'"), "0");
        EXPECT_EQ(one("SELECT COUNT(*) FROM Albums WHERE Album = 'Lone Album" + t + "'"), "0");
        EXPECT_EQ(one("SELECT COUNT(*) FROM Titles WHERE Title = 'Lone Title" + t + "'"), "0");
        // The genre row goes only while genres carry no preset links.
        EXPECT_EQ(one("SELECT COUNT(*) FROM Genres WHERE Genre = 'Lone Genre" + t + "'"),
                  link ? "1" : "0");

        ASSERT_EQ(db_->deleteSong(shared), S_OK);
        EXPECT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist = 'Shared" + t + "'"), "1");
        EXPECT_EQ(one("SELECT COUNT(*) FROM Titles WHERE Title = 'Shared Title" + t + "'"), "0");
        EXPECT_EQ(one("SELECT COUNT(*) FROM Genres WHERE Genre = 'Rock'"), "1");
        // A key without a song: S_OK, nothing else changes.
        EXPECT_EQ(db_->deleteSong(987654), S_OK);
        expectIntact();
    }
    // A deletion by condition removes an orphaned genre whatever the flag says.
    EXPECT_EQ(one("SELECT COUNT(*) FROM Genres WHERE Genre = 'Lone Genre1'"), "1");
    // GenreEQLink is still 1 from the last round, so deleteSong would keep this genre. The song is
    // added to the leftover genre and then removed by condition, which drops the orphaned row all
    // the same.
    std::int32_t last = addSong(u"C:\\last.mp3", u"A", u"B", u"C", u"Lone Genre1");
    (void)last;
    EXPECT_EQ(db_->deleteSongsWhere(PCCondition::songAtPath(u"c:\\LAST.mp3")), S_OK);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Genres WHERE Genre = 'Lone Genre1'"), "0");
}

TEST_F(CatalogOps, SongWithUnreadableLookupKeyIsNotDeleted) {
    std::int32_t id = addSong(u"C:\\a.mp3");
    addPlaylist(u"P", {id});
    db_->closeDatabase();
    // The library lets go of the file before sqlite3 changes it. Foreign keys are switched off for
    // that one connection, since 'x' is the key of no artist and the update would be refused.
    db_.reset();
    // Another program wrote a song whose artist key is no whole number.
    sql("PRAGMA foreign_keys=OFF; UPDATE Songs SET ArtistID = 'x'");
    open();
    // A deletion has to read the song's lookup keys to find rows left without a song. When a key
    // cannot be read, the whole deletion fails, and the playlist entry must still be there too.
    // The file breaks a foreign key on purpose, so this case does not end with expectIntact().
    EXPECT_EQ(db_->deleteSong(id), E_FAIL);
    EXPECT_EQ(db_->deleteSongsWhere(PCCondition::songsOfSource(1)), E_FAIL);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM PlaylistItems"), "1");
}

TEST_F(CatalogOps, DeletionByConditionIsAllOrNothing) {
    std::int32_t a = addSong(u"E:\\1.mp3", u"A1", u"B", u"T1", u"Rock", 4);
    std::int32_t b = addSong(u"E:\\2.mp3", u"A2", u"B", u"T2", u"Rock", 4);
    std::int32_t c = addSong(u"E:\\3.mp3", u"A3", u"B", u"T3", u"Rock", 4);
    addPlaylist(u"P", {a, b, c}, 4);
    db_->closeDatabase();
    db_.reset();
    // The third song's playlist entry cannot be removed.
    sql("CREATE TRIGGER keep BEFORE DELETE ON PlaylistItems WHEN OLD.SongID = " + n(c) +
        " BEGIN SELECT RAISE(ABORT, 'kept'); END");
    open();
    // The trigger lets the entries of the first two songs go and refuses the third's, so the call
    // may already have deleted something when it fails. The unchanged counts of songs, entries and
    // artists show that all of it was undone.
    EXPECT_EQ(db_->deleteSongsWhere(PCCondition::songsOfSource(4)), E_FAIL);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "3");
    EXPECT_EQ(one("SELECT COUNT(*) FROM PlaylistItems"), "3");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "3");
    // The same for a malformed client condition: nothing is deleted.
    EXPECT_EQ(db_->deleteSongsWhere(std::u16string(u"Songs.SourceTypeEnum = = 4")), E_FAIL);
    // A following operation's work is durable (no transaction was left open).
    std::int32_t d = addSong(u"C:\\4.mp3");
    EXPECT_GT(d, 0);
    // If a failed deletion had left its transaction open, the song just added would belong to it
    // and be lost on closing. Four songs after reopening, the three kept and this one, show that
    // it was committed.
    reopen();
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "4");
}

TEST_F(CatalogOps, FolderConditionMatchesOnlyItsOwnFolder) {
    // The names hold characters that mean something in SQL: _ and % are wildcards of LIKE, and
    // both kinds of quotes end a text. Taken as a pattern, My_Music would match MyXMusic as well,
    // and My%Music would match both of them.
    const std::u16string folders[] = {u"C:\\My_Music",       u"C:\\MyXMusic", u"C:\\My%Music",
                                      u"C:\\My Music Extra", u"C:\\a\"b",     u"C:\\a'b",
                                      u"C:\\My!Music"};
    for (const auto& f : folders) {
        addSong(f + u"\\song.mp3");
        addSong(f + u"\\sub\\deeper.mp3");
        // This folder's name begins with the whole name of the folder under test. A comparison
        // that left out the closing backslash would take its song along.
        addSong(f + u"2\\next door.mp3");
    }
    auto left = [&] { return one("SELECT COUNT(*) FROM Songs"); };
    // Seven folders with three songs each make 21. Each round removes two, the song in the folder
    // and the one in its subfolder, so the seven neighbours are left at the end.
    ASSERT_EQ(left(), "21");
    for (const auto& f : folders) {
        SCOPED_TRACE(toUtf8(f));
        std::vector<std::int32_t> ids;
        ASSERT_EQ(db_->getSongIDsWhere(PCCondition::songsBelowFolder(f), ids), S_OK);
        EXPECT_EQ(ids.size(), 2u);
        std::string before = left();
        ASSERT_EQ(db_->deleteSongsWhere(PCCondition::songsBelowFolder(f)), S_OK);
        EXPECT_EQ(std::stoi(left()), std::stoi(before) - 2);
        // The neighbour whose name begins the same way stays.
        std::vector<std::int32_t> neighbour;
        ASSERT_EQ(db_->getSongIDsWhere(PCCondition::songAtPath(f + u"2\\next door.mp3"), neighbour),
                  S_OK);
        EXPECT_EQ(neighbour.size(), 1u);
    }
    EXPECT_EQ(left(), "7");
    expectIntact();
}

TEST_F(CatalogOps, ConditionsOfTheContentManager) {
    std::int32_t cd1 = addSong(u"E:\\Track01.cda", u"A", u"B", u"T1", u"Rock", 3);
    std::int32_t cd2 = addSong(u"F:\\Track01.cda", u"A", u"B", u"T2", u"Rock", 3);
    // Gives a stored song its volume by adding it again under the path it already has, which
    // rewrites the row and keeps the key. An ASSERT in here leaves the lambda and not the case.
    auto cdOn = [&](const char16_t* volume, std::int32_t id) {
        PCSongRecord r;
        ASSERT_EQ(db_->getSongRecord(&r, id), S_OK);
        auto rec = song(r.getFilePath(), u"A", u"B", r.getTitle(), u"Rock", 3);
        rec->setFileVolume(volume);
        std::int32_t again = 0;
        ASSERT_EQ(db_->addSongRecord(rec.get(), &again), S_OK);
    };
    cdOn(u"E:", cd1);
    // The second volume begins with E and ends with a colon like the one searched for, so it would
    // be picked up if the volume were not compared as a whole.
    cdOn(u"EF:", cd2);
    std::vector<std::int32_t> ids = {-5};
    ASSERT_EQ(db_->getSongIDsWhere(PCCondition::songsOnVolume(u"E:"), ids), S_OK);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{-5, cd1}));  // appended after what was there
    // The client's own condition text (Jet's double-quoted text) selects the same keys.
    ids.clear();
    ASSERT_EQ(db_->getSongIDsWhere(std::u16string(u"Songs.FileVolume=\"E:\""), ids), S_OK);
    EXPECT_EQ(ids, std::vector<std::int32_t>{cd1});
    // A client's text never runs as a statement that writes.
    EXPECT_EQ(db_->getSongIDsWhere(std::u16string(u"1=1; DELETE FROM Songs"), ids), E_FAIL);
    EXPECT_EQ(db_->deleteSongsWhere(std::u16string(u"1=1; DELETE FROM Artists")), E_FAIL);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "2");
    std::vector<std::int32_t> none;
    EXPECT_EQ(db_->getImageIDsWhere(std::u16string(u"1=1; DELETE FROM Images"), none), E_FAIL);
    EXPECT_EQ(db_->deleteImagesWhere(std::u16string(u"1=1; DROP TABLE Images")), E_FAIL);
    EXPECT_EQ(db_->deletePlaylistsWhere(std::u16string(u"1=1; DELETE FROM Songs")), E_FAIL);
    // This text closes one bracket and opens another, so it would balance in a statement that puts
    // the condition in brackets. It has no semicolon, unlike the others, and must be refused as
    // well.
    EXPECT_EQ(db_->deleteSlideShowsWhere(std::u16string(u"1=1) OR (DELETE FROM Songs")), E_FAIL);
    EXPECT_TRUE(none.empty());
    // Two counts are joined as text: "2" songs and "1" table named Images, not the number
    // twenty-one. Further down, "00" is read the same way.
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs") + one("SELECT COUNT(*) FROM sqlite_schema WHERE "
                                                      "name = 'Images'"),
              "21");

    // The player goes away: its playlists, songs, slideshows and pictures go.
    std::int32_t p = addSong(u"E:\\Music\\p.mp3", u"PA", u"PB", u"PT", u"Rock", 4);
    addPlaylist(u"Player list", {p}, 4);
    // The local playlist and the two CD songs must outlive the removal of everything with source
    // 4.
    std::int32_t local = addPlaylist(u"Local list", {cd1}, 1);
    PCSlideShowRecord show;
    show.setSlideShowFilePath(u"E:\\Photos\\show.xml");
    show.setSlideShowSourceTypeEnum(4);
    std::int32_t showID = 0;
    ASSERT_EQ(db_->addSlideShow(&show, &showID, true), S_OK);
    PCImageRecord pic;
    pic.setFilePath(u"E:\\Photos\\a.jpg");
    pic.setSourceTypeEnum(4);
    std::int32_t picID = 0;
    ASSERT_EQ(db_->addImageRecord(&pic, &picID), S_OK);
    EXPECT_EQ(db_->deletePlaylistsWhere(PCCondition::playlistsOfSource(4)), S_OK);
    EXPECT_EQ(db_->deleteSongsWhere(PCCondition::songsOfSource(4)), S_OK);
    EXPECT_EQ(db_->deleteSlideShowsWhere(PCCondition::slideShowsOfSource(4)), S_OK);
    // A client's own condition selects the keys of what goes.
    EXPECT_EQ(db_->deleteImagesWhere(std::u16string(u"Images.SourceTypeEnum = 4")), S_OK);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Playlists"), "1");
    EXPECT_EQ(one("SELECT PlaylistID FROM Playlists"), n(local));
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM SlideShows") + one("SELECT COUNT(*) FROM Images"), "00");
    // Deleting keys that have no row is no error.
    EXPECT_EQ(db_->deleteImage(picID), S_OK);
    EXPECT_EQ(db_->deleteRecord(u"Artists", u"ArtistID", 424242), S_OK);
    // Names outside the schema never reach the database.
    EXPECT_EQ(db_->deleteRecord(u"Songs; DROP TABLE Songs", u"SongID", 1), E_FAIL);
    // The table name and the column name are both checked against the schema, because names cannot
    // be bound as values in a statement: a known table with an unknown column is refused too.
    EXPECT_EQ(db_->deleteRecord(u"Songs", u"NoSuchColumn", 1), E_FAIL);
    // A lookup row still in use is refused by the database.
    EXPECT_EQ(db_->deleteArtist(std::stoi(one("SELECT ArtistID FROM Songs LIMIT 1"))), E_FAIL);
    expectIntact();
}

// ---- Playlists and slideshows ----------------------------------------------------------------

TEST_F(CatalogOps, PlaylistOrderCases) {
    std::int32_t s7 = addSong(u"C:\\7.mp3", u"A", u"B", u"Seven");
    std::int32_t s9 = addSong(u"C:\\9.mp3", u"A", u"B", u"Nine");
    std::int32_t s5 = addSong(u"C:\\5.mp3", u"A", u"B", u"Five");
    std::int32_t list = addPlaylist(u"Mix", {});
    std::int32_t item = -1;
    // Appending: 1 in an empty playlist, then the largest order plus 1, duplicates allowed.
    ASSERT_EQ(db_->addPlaylistItem(list, s7, &item, true), S_OK);
    EXPECT_GT(item, 0);
    ASSERT_EQ(db_->addPlaylistItem(list, s9, &item, true), S_OK);
    ASSERT_EQ(db_->addPlaylistItem(list, s7, &item, true), S_OK);
    EXPECT_EQ(orders(list), n(s7) + ":1 " + n(s9) + ":2 " + n(s7) + ":3");
    // Missing playlist or song: nothing added, key 0.
    EXPECT_EQ(db_->addPlaylistItem(list, 4242, &item, true), E_FAIL);
    EXPECT_EQ(item, 0);
    EXPECT_EQ(db_->addPlaylistItem(4242, s7, &item, true), E_FAIL);
    // A gap stays, and the next append follows the largest order.
    std::int32_t middle =
        std::stoi(one("SELECT PlaylistItemID FROM PlaylistItems WHERE "
                      "SongOrder = 2"));
    ASSERT_EQ(db_->deletePlaylistItem(middle), S_OK);
    // After the removal the orders are 1 and 3. The new song gets 3 plus 1, which is 4. Counting
    // the two items would have given 3 a second time.
    ASSERT_EQ(db_->addPlaylistItem(list, s5, &item, true), S_OK);
    EXPECT_EQ(orders(list), n(s7) + ":1 " + n(s7) + ":3 " + n(s5) + ":4");
    std::vector<std::u16string> paths;
    ASSERT_EQ(db_->getPlaylistFilePaths(list, paths), S_OK);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\7.mp3", u"C:\\7.mp3", u"C:\\5.mp3"}));

    // Reordering: each item gets a place of its own, also the two items of one song.
    db_->setPlaylistLastUpdated(list, 1000.0);
    auto stamp = [&] { return one("SELECT LastUpdated > 1000 FROM Playlists"); };
    struct Case {
        std::vector<std::int32_t> order;
        HRESULT hr;
        std::string after;
    };
    const std::string before = orders(list);
    // The cases run in turn on one playlist, and the time is not set back between them, so the
    // failing ones have to come first. A failing case placed after a successful one would find the
    // stamp at 1 already.
    Case cases[] = {
        {{s7, s5}, E_FAIL, before},            // the counts differ
        {{s7, s9, s5}, E_INVALIDARG, before},  // a song the playlist does not hold
        {{s5, s7, s7}, S_OK, n(s7) + ":2 " + n(s7) + ":3 " + n(s5) + ":1"},
        {{s7, s5, s7}, S_OK, n(s7) + ":1 " + n(s7) + ":3 " + n(s5) + ":2"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(db_->reorderPlaylist(list, k.order), k.hr);
        EXPECT_EQ(orders(list), k.after);
        // The time of change moves only with a reorder that took place.
        EXPECT_EQ(stamp(), k.hr == S_OK ? "1" : "0");
    }
    paths.clear();
    ASSERT_EQ(db_->getPlaylistFilePaths(list, paths), S_OK);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\7.mp3", u"C:\\5.mp3", u"C:\\7.mp3"}));
    expectIntact();
}

TEST_F(CatalogOps, PlaylistAddedAgainHoldsExactlyTheNewItems) {
    std::int32_t a = addSong(u"C:\\a.mp3", u"A", u"B", u"Ta");
    std::int32_t b = addSong(u"C:\\b.mp3", u"A", u"B", u"Tb");
    std::int32_t c = addSong(u"C:\\c.mp3", u"A", u"B", u"Tc");
    PCPlaylistRecord first;
    first.setPlaylistName(u"Road Trip's Best");
    first.setPlaylistSourceTypeEnum(1);
    first.setSongIDs({a, 4242, b});
    std::int32_t id = 0;
    ASSERT_EQ(db_->addPlaylist(&first, &id, true), S_OK);
    EXPECT_GT(id, 0);
    // The places are counted over the songs that were found, so the second song gets order 2 and
    // no gap is left for the missing one. The add as a whole still succeeds.
    EXPECT_EQ(first.getPlaylistItemIDs().size(), 2u);  // the missing song is skipped
    EXPECT_EQ(orders(id), n(a) + ":1 " + n(b) + ":2");

    // The same name (other letter case) and source type: the same playlist, refilled.
    PCPlaylistRecord again;
    // Name and source type together identify a playlist. Here both match, so the old items are
    // replaced by the new ones, numbered from 1 again, and the location is taken from the new
    // record.
    again.setPlaylistName(u"ROAD TRIP'S BEST");
    again.setPlaylistSourceTypeEnum(1);
    again.setExternalLocation(u"C:\\Lists\\road.m3u");
    again.setSongIDs({c, a});
    std::int32_t id2 = 0;
    ASSERT_EQ(db_->addPlaylist(&again, &id2, true), S_OK);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(orders(id), n(c) + ":1 " + n(a) + ":2");
    EXPECT_EQ(again.getPlaylistItemIDs().size(), 2u);
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || ExternalLocation FROM Playlists"),
              "1 C:\\Lists\\road.m3u");
    // Another source type with the same name is another playlist.
    PCPlaylistRecord player;
    player.setPlaylistName(u"Road Trip's Best");
    player.setPlaylistSourceTypeEnum(4);
    std::int32_t id3 = 0;
    ASSERT_EQ(db_->addPlaylist(&player, &id3, true), S_OK);
    EXPECT_NE(id3, id);
    EXPECT_EQ(db_->addPlaylist(nullptr, &id3, true), E_FAIL);

    // Rename, location and deletion.
    EXPECT_EQ(db_->renamePlaylist(id, u"Renamed"), S_OK);
    // Renaming a key without a row changes nothing and is not an error, in line with deletions of
    // missing keys.
    EXPECT_EQ(db_->renamePlaylist(9999, u"Nobody"), S_OK);
    EXPECT_EQ(db_->setPlaylistExternalLocation(id, u"D:\\x.pls"), S_OK);
    EXPECT_EQ(one("SELECT PlaylistName || ' ' || ExternalLocation FROM Playlists WHERE "
                  "PlaylistID = " +
                  n(id)),
              "Renamed D:\\x.pls");
    // A name longer than the column takes is refused, and the earlier name has to remain.
    EXPECT_TRUE(FAILED(db_->renamePlaylist(id, std::u16string(300, u'n'))));
    EXPECT_EQ(one("SELECT PlaylistName FROM Playlists WHERE PlaylistID = " + n(id)), "Renamed");
    EXPECT_EQ(db_->deletePlaylist(id), S_OK);
    EXPECT_EQ(db_->deletePlaylist(id3), S_OK);  // without items
    EXPECT_EQ(one("SELECT COUNT(*) FROM Playlists") + one("SELECT COUNT(*) FROM PlaylistItems"),
              "00");
}

TEST_F(CatalogOps, SlideShowsAndLocalPaths) {
    PCSlideShowRecord show;
    show.setSlideShowName(u"Holiday");
    show.setSlideShowFilePath(u"C:\\Shows\\holiday.xml");
    show.setSlideShowID(-1);
    std::int32_t id = 0;
    ASSERT_EQ(db_->addSlideShow(&show, &id, true), S_OK);
    EXPECT_GT(id, 0);
    PCSlideShowRecord again;
    again.setSlideShowName(u"Other");
    // A slideshow is recognised by its file path, letter case aside. Unlike a playlist, the stored
    // one is left as it is, so the name stays Holiday until it is renamed.
    again.setSlideShowFilePath(u"c:\\shows\\HOLIDAY.xml");
    again.setSlideShowID(-1);
    std::int32_t id2 = 0;
    ASSERT_EQ(db_->addSlideShow(&again, &id2, true), S_OK);
    EXPECT_EQ(id2, id);  // the stored key, the row unchanged
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || SlideShowName FROM SlideShows"), "1 Holiday");
    EXPECT_EQ(db_->renameSlideShow(id, u"Summer"), S_OK);
    EXPECT_EQ(db_->setSlideShowFilePath(id, u"D:\\summer.xml"), S_OK);
    EXPECT_EQ(one("SELECT SlideShowName || ' ' || SlideShowFilePath FROM SlideShows"),
              "Summer D:\\summer.xml");
    EXPECT_EQ(db_->deleteSlideShow(id), S_OK);
    EXPECT_EQ(one("SELECT COUNT(*) FROM SlideShows"), "0");

    addSong(u"C:\\local.mp3");
    addSong(u"E:\\player.mp3", u"A", u"B", u"T2", u"Rock", 4);
    addSong(u"D:\\cd.cda", u"A", u"B", u"T3", u"Rock", 3);
    // The call appends to the list, so the entry already there stays in front. Of the three songs
    // just the one with source 1 is returned; the player's and the CD's are left out.
    std::vector<std::u16string> paths = {u"kept"};
    ASSERT_EQ(db_->getLocalSongFilePaths(paths), S_OK);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"kept", u"C:\\local.mp3"}));
}

// ---- Equaliser presets -----------------------------------------------------------------------

TEST_F(CatalogOps, PresetCases) {
    std::vector<std::int32_t> ids;
    ASSERT_EQ(db_->getAllEQPresets(ids), S_OK);
    std::vector<std::string> names;
    for (std::int32_t id : ids) {
        std::u16string name;
        ASSERT_EQ(db_->getEQPresetNameByPrimaryKey(id, name), S_OK);
        names.push_back(toUtf8(name));
    }
    // The comparison is of whole lists, so it fixes the order of the presets as well as their
    // names.
    EXPECT_EQ(names, (std::vector<std::string>{"Classical", "Flat", "Jazz", "Pop", "Rock"}));

    std::int32_t mine = 0;
    ASSERT_EQ(db_->addCustomEQPreset(u"bass boost", u"90,80,50,50,50", mine), S_OK);
    EXPECT_GT(mine, 0);
    std::int32_t dup = 7;
    // A name already held (letter case aside) is refused, with key 0.
    EXPECT_EQ(db_->addCustomEQPreset(u"Bass Boost", u"1,2,3", dup),
              HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(db_->addCustomEQPreset(u"flat", u"1", dup), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    std::int32_t found = 0;
    EXPECT_EQ(db_->getEQPresetPrimaryKeyByName(u"BASS BOOST", found), S_OK);
    EXPECT_EQ(found, mine);
    std::int32_t flat = 0, rock = 0;
    ASSERT_EQ(db_->getEQPresetPrimaryKeyByName(u"Flat", flat), S_OK);
    ASSERT_EQ(db_->getEQPresetPrimaryKeyByName(u"Rock", rock), S_OK);

    // Renaming: to its own name in other capitals, to another preset's name, to a new name.
    EXPECT_EQ(db_->renameEQPreset(mine, u"BASS boost"), S_OK);
    EXPECT_EQ(db_->renameEQPreset(mine, u"rock"), E_FAIL);
    EXPECT_EQ(db_->renameEQPreset(mine, u"Bassist's Dream"), S_OK);
    ASSERT_EQ(db_->getEQPresetPrimaryKeyByName(u"Bassist's Dream", found), S_OK);
    EXPECT_EQ(found, mine);

    // Values of any length up to the column's size; longer ones keep the old list.
    EXPECT_EQ(db_->saveEQPresetValues(mine, u"1,2,3,4,5,6,7"), S_OK);
    // The list of 256 characters is over the column's size. The values read back must be the
    // earlier ones, neither cut off nor emptied.
    EXPECT_TRUE(FAILED(db_->saveEQPresetValues(mine, std::u16string(256, u'9'))));
    std::u16string values;
    ASSERT_EQ(db_->getEQPresetValues(mine, values), S_OK);
    EXPECT_EQ(values, u"1,2,3,4,5,6,7");

    // Genre links: Hip-Hop links to Rock as built; moving the link and deleting presets.
    std::int32_t hipHop = std::stoi(one("SELECT GenreID FROM Genres WHERE Genre = 'Hip-Hop'"));
    std::int32_t preset = 0;
    ASSERT_EQ(db_->getAssociatedEQPresetForGenre(hipHop, preset), S_OK);
    EXPECT_EQ(preset, rock);
    std::vector<std::int32_t> linked;
    ASSERT_EQ(db_->getGenresForEQPreset(rock, linked), S_OK);
    EXPECT_EQ(linked, std::vector<std::int32_t>{hipHop});
    EXPECT_EQ(db_->deleteEQPreset(rock), E_FAIL);  // a genre links to it
    // The two missing keys are treated differently. Linking to a preset that does not exist fails,
    // while naming a genre that does not exist updates no row and counts as success.
    EXPECT_EQ(db_->setAssociatedEQPresetForGenre(hipHop, 4242), E_FAIL);
    EXPECT_EQ(db_->setAssociatedEQPresetForGenre(4242, mine), S_OK);
    ASSERT_EQ(db_->setAssociatedEQPresetForGenre(hipHop, mine), S_OK);
    // This is the same call that failed above. It succeeds now because Hip-Hop, the one genre
    // linked to Rock, has been moved to the custom preset.
    EXPECT_EQ(db_->deleteEQPreset(rock), S_OK);
    std::u16string gone;
    EXPECT_EQ(db_->getEQPresetNameByPrimaryKey(rock, gone), E_FAIL);
    EXPECT_EQ(gone, u"");

    // Flat, once its genres have moved, can go; the next open brings it back under a new key.
    std::vector<std::int32_t> flats;
    ASSERT_EQ(db_->getGenresForEQPreset(flat, flats), S_OK);
    // Of the 148 genres the database is built with, 144 link to Flat. They all have to be moved
    // before Flat can be deleted, as a preset in use is refused.
    EXPECT_EQ(flats.size(), 144u);
    for (std::int32_t g : flats)
        ASSERT_EQ(db_->setAssociatedEQPresetForGenre(g, mine), S_OK);
    ASSERT_EQ(db_->deleteEQPreset(flat), S_OK);
    reopen();
    std::int32_t newFlat = 0;
    ASSERT_EQ(db_->getEQPresetPrimaryKeyByName(u"Flat", newFlat), S_OK);
    // Flat is added again as a new row, so a key remembered from before the reopening no longer
    // names it. Look such a preset up by name after each open.
    EXPECT_NE(newFlat, flat);
    std::int32_t count = 0;
    ASSERT_EQ(db_->getGenreCount(count), S_OK);
    EXPECT_EQ(count, 148);
    addSong(u"C:\\x.mp3", u"A", u"B", u"C", u"Brand New Genre");
    std::vector<std::int32_t> genres;
    ASSERT_EQ(db_->getAllGenreIDs(genres), S_OK);
    EXPECT_EQ(genres.size(), 149u);
    ASSERT_EQ(db_->getGenreCount(count), S_OK);
    // The two calls differ once a genre has been added: getAllGenreIDs returns 149 keys, while
    // getGenreCount stays at 148 and does not take in the new genre. Do not use one as the size of
    // the other.
    EXPECT_EQ(count, 148);
    expectIntact();
}

// ---- Bulk adds -------------------------------------------------------------------------------

namespace {

// Keeps the records alive and holds plain pointers to them in the form addSongRecords takes. The
// vector moves the unique_ptrs when it grows but not the records, so the pointers in list and
// those returned by add stay valid as long as the SongList does.
struct SongList {
    std::vector<std::unique_ptr<PCSongRecord>> owned;
    std::vector<PCSongRecord*> list;
    PCSongRecord* add(std::unique_ptr<PCSongRecord> r) {
        owned.push_back(std::move(r));
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

std::u16string num(int i) {
    return toUtf16(std::to_string(i));
}

}  // namespace

TEST_F(CatalogOps, BulkProgressSequence) {
    SongList songs;
    for (int i = 1; i <= 3; ++i)
        songs.add(song(u"C:\\s" + num(i) + u".mp3", u"A", u"B", u"T" + num(i)));
    // The key 99 is there to show that the bulk add replaces the caller's list.
    std::vector<std::int32_t> keys = {99};
    ASSERT_EQ(db_->addSongRecords(songs.list, keys), S_OK);
    ASSERT_EQ(keys.size(), 3u);
    std::vector<std::string> seen;
    for (const Report& r : sink_.reports)
        seen.push_back(std::to_string(r.phase) + " " + toUtf8(r.text) + " " +
                       std::to_string(r.percent));
    // First comes a report without text, then one for each song before it is stored, then a
    // closing one with the last song's path. The percentage is the number of songs already done,
    // rounded down: 0, 1 and 2 of 3 give 0, 33 and 66.
    EXPECT_EQ(seen, (std::vector<std::string>{"3  0", "3 C:\\s1.mp3 0", "3 C:\\s2.mp3 33",
                                              "3 C:\\s3.mp3 66", "3 C:\\s3.mp3 100"}));
    // The keys are also written back into the caller's records, in the same order.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(songs.list[i]->getSongID(), keys[i]);

    sink_.reports.clear();
    SongList single;
    single.add(song(u"C:\\one.mp3"));
    ASSERT_EQ(db_->addSongRecords(single.list, keys), S_OK);
    ASSERT_EQ(sink_.reports.size(), 3u);
    EXPECT_EQ(sink_.reports[1].percent, 0);
    EXPECT_EQ(sink_.reports[2].percent, 100);
    // An empty list reports nothing.
    sink_.reports.clear();
    ASSERT_EQ(db_->addSongRecords({}, keys), S_OK);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(sink_.reports.empty());
}

TEST_F(CatalogOps, BulkCancelAtSecondOfFive) {
    SongList songs;
    for (int i = 1; i <= 5; ++i)
        songs.add(song(u"C:\\c" + num(i) + u".mp3", u"A", u"B", u"T" + num(i)));
    // The cancel comes while the second song is being stored (its report is the third).
    sink_.onReport = [&](std::size_t count) {
        if (count == 3) db_->requestCancel();
    };
    std::vector<std::int32_t> keys;
    EXPECT_EQ(db_->addSongRecords(songs.list, keys), kBulkAddCancelled);
    // The song under way is finished and the cancel takes effect before the next one, so two of
    // the five are stored. The closing report still says 100 and not 40, and it names the last
    // song stored.
    EXPECT_EQ(keys.size(), 2u);
    // The request is cleared when the add ends. Left standing, it would cancel the next one.
    EXPECT_FALSE(db_->cancelRequested());
    ASSERT_FALSE(sink_.reports.empty());
    EXPECT_EQ(sink_.reports.back().percent, 100);
    EXPECT_EQ(toUtf8(sink_.reports.back().text), "C:\\c2.mp3");
    reopen();
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "2");
}

// A list whose paths and titles fill several of the key maps' text blocks: a song repeated
// late in the list (its path in another letter case) is still found under its first key, and
// repeated lookup texts still share their rows.
TEST_F(CatalogOps, BulkAddFindsTextsAcrossItsTextBlocks) {
    SongList songs;
    // The folder part is 3 plus 60 plus 1, so 64 characters, and each title has 40 letters of
    // padding. With 1200 songs this makes the texts long enough in total to need more than one
    // block.
    const std::u16string folder = u"C:\\" + std::u16string(60, u'f') + u"\\";
    for (int i = 0; i < 1200; ++i)
        songs.add(song(folder + u"Song " + num(i) + u".mp3", u"Artist " + num(i % 11), u"Album",
                       u"Title " + num(i) + std::u16string(40, u't')));
    std::u16string again = folder + u"SONG 3.MP3";
    for (char16_t& c : again)
        if (c == u'f') c = u'F';
    auto* repeated =
        songs.add(song(again, u"ARTIST 3", u"Album", u"TITLE 3" + std::u16string(40, u'T')));
    repeated->setYear(2021);
    std::vector<std::int32_t> keys;
    ASSERT_EQ(db_->addSongRecords(songs.list, keys), S_OK);
    ASSERT_EQ(keys.size(), 1201u);
    // The list numbers its songs from 0, so keys[3] belongs to "Song 3". The repeated song gets a
    // key of its own in the list, which gives 1201 keys for 1200 rows, and its year replaces the
    // first one's.
    EXPECT_EQ(keys.back(), keys[3]);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "1200");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "11");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Titles"), "1200");
    EXPECT_EQ(one("SELECT Year FROM Songs WHERE SongID = " + n(keys[3])), "2021");
}

TEST_F(CatalogOps, BulkMatchesRewritesAndSkips) {
    // A library larger than the next lists: their songs are looked up one by one.
    SongList first;
    for (int i = 0; i < 300; ++i)
        first.add(song(u"C:\\lib\\" + num(i) + u".mp3", u"Artist " + num(i % 7), u"Album",
                       u"Title " + num(i)));
    std::vector<std::int32_t> keys;
    ASSERT_EQ(db_->addSongRecords(first.list, keys), S_OK);
    // Kept aside because the next add replaces the contents of keys.
    const std::int32_t key5 = keys[5];

    SongList next;
    auto* locker =
        next.add(song(u"X:\\locker\\a.wma", u"Artist 1", u"Album", u"Locker", u"Rock", 5));
    locker->setExternalSongID(u"EXT-1");
    auto* local = next.add(song(u"C:\\LIB\\5.MP3", u"Artist 5", u"Album", u"Title 5"));
    local->setYear(2020);
    auto* fresh = next.add(song(u"C:\\new.mp3", u"artist 1", u"ALBUM", u"New"));
    ASSERT_EQ(db_->addSongRecords(next.list, keys), S_OK);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1], key5);  // matched by path, other letter case
    EXPECT_EQ(one("SELECT Year FROM Songs WHERE SongID = " + n(key5)), "2020");
    // The second list adds two songs, the locker's and the new one, to the 300; the third entry
    // rewrites an existing row. Its artist and album differ from stored ones just in letter case,
    // so there are still 7 artists.
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "302");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "7");
    EXPECT_EQ(fresh->getSongID(), keys[2]);

    // The locker's song is matched by its external key even under another path; the local song
    // after it by its path again.
    SongList third;
    auto* moved =
        third.add(song(u"X:\\locker\\moved.wma", u"Artist 1", u"Album", u"Locker", u"Rock", 5));
    // The external key is matched without regard to letter case and decides before the path: the
    // row keeps its key and takes over the new path.
    moved->setExternalSongID(u"ext-1");
    third.add(song(u"C:\\new.mp3", u"Artist 1", u"Album", u"New"));
    std::vector<std::int32_t> keys3;
    ASSERT_EQ(db_->addSongRecords(third.list, keys3), S_OK);
    EXPECT_EQ(keys3, (std::vector<std::int32_t>{keys[0], keys[2]}));
    EXPECT_EQ(one("SELECT FilePath FROM Songs WHERE SongID = " + n(keys[0])),
              "X:\\locker\\moved.wma");

    // A song whose genre cannot be added is skipped; a rewrite that the database refuses is
    // reported; the others are stored.
    setMisc(u"GenreEQLink", 1);
    setMisc(u"DefaultGenreEQLink", 99);
    db_->closeDatabase();
    db_.reset();
    // The trigger fires on updates, not on inserts, so it hits the one song that is already in the
    // library and is given the year 13. New songs are not affected.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON Songs WHEN NEW.Year = 13 BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
    open();
    SongList fourth;
    fourth.add(song(u"C:\\g.mp3", u"A", u"B", u"C", u"No Such Genre"));
    auto* refused = fourth.add(song(u"C:\\lib\\6.mp3", u"Artist 6", u"Album", u"Title 6"));
    refused->setYear(13);
    fourth.add(song(u"C:\\h.mp3", u"A", u"B", u"D", u"Rock"));
    std::vector<std::int32_t> keys4;
    // S_FALSE says that some songs were stored and some were not. The skipped and the refused song
    // give no key, so the list is shorter than the input and its positions no longer match the
    // songs.
    EXPECT_EQ(db_->addSongRecords(fourth.list, keys4), S_FALSE);
    EXPECT_EQ(keys4.size(), 1u);
    EXPECT_EQ(one("SELECT Year FROM Songs WHERE FilePath = 'C:\\lib\\6.mp3'"), "1999");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE FilePath IN ('C:\\g.mp3', 'C:\\h.mp3')"), "1");
    EXPECT_EQ(sink_.reports.back().percent, 100);
    expectIntact();
}

TEST_F(CatalogOps, BulkStopsWithoutHostRow) {
    db_->closeDatabase();
    db_.reset();
    sql("DELETE FROM HostDevices WHERE HostDeviceEnum = 2");
    // Opening puts the row back; the bulk add runs on a connection that lost it again.
    open();
    // Songs of source 4 need this host row. The library is open but has no transaction running, so
    // sqlite3 can write to the file in between.
    sql("DELETE FROM HostDevices WHERE HostDeviceEnum = 2");
    SongList songs;
    songs.add(song(u"C:\\ok.mp3"));
    songs.add(song(u"E:\\player.mp3", u"A", u"B", u"T2", u"Rock", 4));
    songs.add(song(u"C:\\after.mp3", u"A", u"B", u"T3"));
    std::vector<std::int32_t> keys;
    // A missing host row ends the add, whereas a genre that cannot be added merely skips its song.
    // The song stored before the failure is kept, and the one after it is not tried although its
    // own host row exists.
    EXPECT_EQ(db_->addSongRecords(songs.list, keys), E_FAIL);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(one("SELECT group_concat(FilePath) FROM Songs"), "C:\\ok.mp3");
}

TEST_F(CatalogOps, MixedAddStoresPicturesAfterSongs) {
    setMisc(u"GenreEQLink", 1);
    setMisc(u"DefaultGenreEQLink", 99);
    SongList songs;
    songs.add(song(u"C:\\m1.mp3"));
    songs.add(song(u"C:\\m2.mp3", u"A", u"B", u"C", u"Unknown Genre"));  // cannot be added
    std::vector<std::unique_ptr<PCImageRecord>> pics;
    std::vector<PCImageRecord*> picList;
    for (int i = 0; i < 2; ++i) {
        pics.push_back(std::make_unique<PCImageRecord>());
        pics.back()->setFilePath((u"C:\\p" + num(i) + u".jpg").c_str());
        pics.back()->setSourceTypeEnum(1);
        picList.push_back(pics.back().get());
    }
    std::vector<std::int32_t> keys;
    EXPECT_EQ(db_->addMediaRecords(songs.list, picList, keys), S_FALSE);
    ASSERT_EQ(keys.size(), 3u);  // one song, then the two pictures
    EXPECT_EQ(keys[0], songs.list[0]->getSongID());
    EXPECT_EQ(keys[1], pics[0]->getImageID());
    EXPECT_EQ(keys[2], pics[1]->getImageID());
    std::vector<LONG> percents;
    for (const Report& r : sink_.reports)
        percents.push_back(r.percent);
    // Two songs and two pictures share one scale of four steps. The song that cannot be added
    // still uses its step, so the pictures start at 50.
    EXPECT_EQ(percents, (std::vector<LONG>{0, 0, 25, 50, 75, 100}));
    EXPECT_EQ(sink_.reports.back().text, u"");

    // A cancel in the song phase ends the songs only; the pictures are still stored.
    SongList more;
    for (int i = 0; i < 3; ++i)
        more.add(song(u"C:\\n" + num(i) + u".mp3", u"A", u"B", u"N" + num(i)));
    PCImageRecord extra;
    extra.setFilePath(u"C:\\extra.jpg");
    std::vector<PCImageRecord*> extraList{&extra, pics[0].get()};
    sink_.reports.clear();
    sink_.onReport = [&](std::size_t count) {
        // The second report is that of the first song, the one before it being the opening report.
        // The first song is therefore stored and the other two are not.
        if (count == 2) db_->requestCancel();
    };
    EXPECT_EQ(db_->addMediaRecords(more.list, extraList, keys), kBulkAddCancelled);
    EXPECT_EQ(keys.size(), 3u);  // one song and both pictures (one of them known already)
    // The pictures' keys follow the song's in the order of the list. The second picture is already
    // in the library, so its stored key is returned and the table grows by one, to 3.
    EXPECT_EQ(keys[2], pics[0]->getImageID());
    EXPECT_EQ(one("SELECT COUNT(*) FROM Images"), "3");
}

// The songs handed over one at a time are stored at once, their reports held until the end,
// which then stores the pictures: the same keys, reports and outcome as the whole list at once.
TEST_F(CatalogOps, MediaAddStoresEachSongAsItComesAndReportsAtTheEnd) {
    setMisc(u"GenreEQLink", 1);
    setMisc(u"DefaultGenreEQLink", 99);
    struct Case {
        const char* name;
        int cancelBefore;  // the song before which a cancel is asked (-1: none)
        HRESULT outcome;
        std::size_t songKeys;
        std::vector<LONG> percents;
    };
    // Three songs and two pictures make five steps of 20. In the cancelled round one song is done,
    // so the pictures are reported at 20 and 40, and the closing report jumps to 100.
    const Case cases[] = {
        // The second song cannot be added (its genre has no preset).
        {"whole", -1, S_FALSE, 2, {0, 0, 20, 40, 60, 80, 100}},
        // A cancel ends the songs only: the pictures are still stored.
        {"cancelled", 1, kBulkAddCancelled, 1, {0, 0, 20, 40, 100}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string tag = num(++round);
        SongList songs;
        songs.add(song(u"C:\\ma" + tag + u".mp3", u"A", u"B", u"T" + tag));
        songs.add(song(u"C:\\mb" + tag + u".mp3", u"A", u"B", u"C", u"Unknown Genre"));
        songs.add(song(u"C:\\mc" + tag + u".mp3", u"A", u"B", u"U" + tag));
        std::vector<std::unique_ptr<PCImageRecord>> pics;
        std::vector<PCImageRecord*> picList;
        for (int i = 0; i < 2; ++i) {
            pics.push_back(std::make_unique<PCImageRecord>());
            pics.back()->setFilePath((u"C:\\q" + tag + num(i) + u".jpg").c_str());
            pics.back()->setSourceTypeEnum(1);
            picList.push_back(pics.back().get());
        }
        sink_.reports.clear();
        std::vector<std::int32_t> keys;
        HRESULT outcome = E_UNEXPECTED;
        {
            // The total is given at the start, since the songs come one at a time and the
            // percentages need the full number of songs and pictures.
            PCDatabaseUtils::MediaAdd add(*db_, songs.list.size() + picList.size());
            for (std::size_t i = 0; i < songs.list.size(); ++i) {
                if (static_cast<int>(i) == c.cancelBefore) db_->requestCancel();
                add.addSong(*songs.list[i]);
                // Stored already, in the add's transaction.
                if (c.cancelBefore < 0 && i != 1) EXPECT_GT(songs.list[i]->getSongID(), 0) << i;
            }
            EXPECT_TRUE(sink_.reports.empty());
            outcome = add.finish(picList, keys);
        }
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(keys.size(), c.songKeys + 2);
        EXPECT_EQ(keys[0], songs.list[0]->getSongID());
        EXPECT_EQ(keys[c.songKeys], pics[0]->getImageID());
        EXPECT_EQ(keys[c.songKeys + 1], pics[1]->getImageID());
        std::vector<LONG> percents;
        for (const Report& r : sink_.reports)
            percents.push_back(r.percent);
        EXPECT_EQ(percents, c.percents);
        EXPECT_FALSE(db_->cancelRequested());
        // In the pattern _ stands for the one letter a, b or c that tells this round's songs
        // apart, and the tag keeps out those of the other round.
        EXPECT_EQ(
            one("SELECT COUNT(*) FROM Songs WHERE FilePath LIKE 'C:\\m_" + toUtf8(tag) + ".mp3'"),
            std::to_string(c.songKeys));
    }
    // Nothing handed over: nothing stored, nothing reported.
    sink_.reports.clear();
    std::vector<std::int32_t> keys{7};
    EXPECT_EQ(PCDatabaseUtils::MediaAdd(*db_, 0).finish({}, keys), S_OK);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(sink_.reports.empty());
}

// The songs handed over one at a time go in short transactions: between them the library is
// free for other threads and what was stored is committed (another connection reads it); what
// another user changed in between is seen, so that no key of a row it deleted is used again.
TEST_F(CatalogOps, MediaAddFreesTheLibraryBetweenItsTransactionsAndSeesOthersChanges) {
    // The lock is tried from a second thread because the thread that may hold it cannot test it
    // itself: depending on the kind of mutex, that would succeed or be undefined. The same thread
    // unlocks it again, and join makes the result ready to read.
    const auto freeForOthers = [&] {
        bool taken = false;
        std::thread([&] {
            if (db_->lock().try_lock()) {
                taken = true;
                db_->lock().unlock();
            }
        }).join();
        return taken;
    };
    // Two ways to end a transaction between songs: the caller asks for it with pause(), or the
    // hold time is 0, so that it has run out when a song has been stored.
    const struct {
        const char* name;
        std::chrono::milliseconds hold;
        bool pause;
    } cases[] = {
        {"paused by the caller", PCDatabaseUtils::MediaAdd::kHold, true},
        {"held for no time", std::chrono::milliseconds(0), false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string tag = num(++round);
        const std::u16string path = u"C:\\stale" + tag + u".mp3";
        const std::string where = "FilePath = 'C:\\stale" + toUtf8(tag) + ".mp3'";
        std::vector<std::int32_t> keys;
        {
            PCDatabaseUtils::MediaAdd add(*db_, 4, c.hold);
            auto first = song(path, u"Solo" + tag, u"Once" + tag, u"First" + tag);
            add.addSong(*first);
            if (c.pause) add.pause();
            EXPECT_TRUE(freeForOthers());
            // sqlite3 reads over its own connection, so it finds the song only if the transaction
            // has been committed.
            EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE " + where), "1");
            // Another user takes the song out, and with it its artist, album and title rows.
            ASSERT_EQ(db_->deleteSong(first->getSongID()), S_OK);
            ASSERT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist = 'Solo" + toUtf8(tag) + "'"),
                      "0");
            auto again = song(path, u"Solo" + tag, u"Once" + tag, u"First" + tag);
            // The same texts as before, whose rows were deleted in the meantime. If the add still
            // used the artist, album or title keys it remembered, the song would point at rows
            // that no longer exist. The joined SELECT below would then find nothing.
            add.addSong(*again);
            if (c.pause) add.pause();
            EXPECT_TRUE(freeForOthers());
            EXPECT_EQ(add.finish({}, keys), S_OK);
            // Both adds give a key, although the first one's row has since been deleted by the
            // other user. The list tells what was stored, not what is still there.
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_EQ(keys[1], again->getSongID());
        }
        EXPECT_EQ(one("SELECT Artist, Album, Title FROM Songs JOIN Artists USING (ArtistID) JOIN "
                      "Albums USING (AlbumID) JOIN Titles USING (TitleID) WHERE " +
                      where),
                  "Solo" + toUtf8(tag) + "|Once" + toUtf8(tag) + "|First" + toUtf8(tag));
        EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE " + where), "1");
        expectIntact();
    }
}

TEST_F(CatalogOps, DeviceContentListSkipsNullAndUnknownEntries) {
    auto a = song(u"E:\\Music\\a.mp3", u"PA", u"PB", u"PT", u"Rock", 4);
    PCImageRecord pic;
    pic.setFilePath(u"E:\\Photos\\p.jpg");
    pic.setSourceTypeEnum(4);
    std::uint32_t strange[2] = {2, 0};
    auto b = song(u"E:\\Music\\b.mp3", u"PA", u"PB", u"PT2", u"Rock", 4);
    const void* entries[] = {a.get(), nullptr, strange, &pic, b.get()};
    void* block = CoTaskMemAlloc(sizeof entries);
    // The block holds pointers to the records, not the records themselves. The VARIANT carries its
    // address and no number of entries, so keep the allocation exactly as large as the array.
    std::memcpy(block, entries, sizeof entries);
    VARIANT list;
    VariantInit(&list);
    list.vt = VT_BYREF | VT_I1;
    list.byref = block;
    std::vector<std::int32_t> keys;
    EXPECT_EQ(db_->addDeviceContentList(list, keys), S_OK);
    // The caller frees the block after the call; addDeviceContentList does not take it over. The
    // records also stay with the case.
    CoTaskMemFree(block);
    ASSERT_EQ(keys.size(), 3u);
    std::vector<LONG> percents;
    for (const Report& r : sink_.reports)
        percents.push_back(r.percent);
    // Five entries make steps of 20. The null entry and the unknown one use up their steps without
    // a report, so the picture, fourth in the list, comes at 60 and the last song at 80. Entries
    // are thus handled in list order, not songs first.
    EXPECT_EQ(percents, (std::vector<LONG>{0, 0, 60, 80, 100}));
    EXPECT_EQ(a->getSongID(), -1);  // the listed records are only read
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || MIN(h.HostDeviceEnum) FROM Songs JOIN HostDevices h "
                  "USING (HostDeviceID)"),
              "2 2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Images"), "1");
}

TEST_F(CatalogOps, EndToEndLeavesTheFileIntact) {
    SongList songs;
    // Even numbers are local songs and odd ones belong to the player, 20 of each. The even numbers
    // still cover all five artists, so no artist may disappear when the player's songs go.
    for (int i = 0; i < 40; ++i) {
        songs.add(song((i % 2 ? u"E:\\" : u"C:\\") + num(i) + u".mp3", u"Artist " + num(i % 5),
                       u"Album " + num(i % 3), u"Title " + num(i), u"Rock", i % 2 ? 4 : 1));
    }
    std::vector<std::int32_t> keys;
    ASSERT_EQ(db_->addSongRecords(songs.list, keys), S_OK);
    addPlaylist(u"Mixed", {keys[0], keys[1], keys[2], keys[3]});
    addPlaylist(u"Player", {keys[1], keys[3]}, 4);
    ASSERT_EQ(db_->deletePlaylistsWhere(PCCondition::playlistsOfSource(4)), S_OK);
    ASSERT_EQ(db_->deleteSongsWhere(PCCondition::songsOfSource(4)), S_OK);
    // The counts are taken after closing, so they show what is in the file once the library has
    // let go of it. The mixed playlist keeps its two local songs, and the player's playlist is
    // gone with its items.
    db_->closeDatabase();
    db_.reset();
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs"), "20");
    EXPECT_EQ(one("SELECT COUNT(*) FROM PlaylistItems"), "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Titles"), "20");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists"), "5");
    expectIntact();
}

// An empty path is stored as NULL and must not serve as a key for matching. Otherwise the second
// song would be taken for the first and rewrite it. Empty lookup texts behave differently: those
// do share one row.
TEST_F(CatalogOps, BulkSongsWithoutPathAreNeverMatched) {
    SongList songs;
    songs.add(song(u"", u"A", u"B", u"First"));
    songs.add(song(u"", u"A", u"B", u"Second"));
    std::vector<std::int32_t> keys;
    ASSERT_EQ(db_->addSongRecords(songs.list, keys), S_OK);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE FilePath IS NULL"), "2");
}

TEST_F(CatalogOps, BulkAddAndDeletionsOnTwoThreadsDoNotInterleave) {
    SongList songs;
    for (int i = 0; i < 400; ++i)
        songs.add(song(u"C:\\t\\" + num(i) + u".mp3", u"Artist " + num(i % 9), u"Album",
                       u"Title " + num(i)));
    std::vector<std::int32_t> keys;
    // Written by the adder thread and read after join, so it needs no lock of its own; the same
    // goes for keys.
    HRESULT bulk = E_FAIL;
    std::thread adder([&] { bulk = db_->addSongRecords(songs.list, keys); });
    std::thread other([&] {
        for (int i = 0; i < 15; ++i) {
            auto r =
                song(u"E:\\p" + num(i) + u".mp3", u"Player " + num(i), u"PB", u"PT", u"Rock", 4);
            std::int32_t id = 0;
            EXPECT_EQ(db_->addSongRecord(r.get(), &id), S_OK);
            // The condition covers the player's songs alone, so however the threads take turns,
            // the 400 bulk songs must all remain. If one thread's statements fell into the other's
            // transaction, a song could be missing or a lookup row left behind.
            EXPECT_EQ(db_->deleteSongsWhere(PCCondition::songsOfSource(4)), S_OK);
        }
    });
    adder.join();
    other.join();
    EXPECT_EQ(bulk, S_OK);
    EXPECT_EQ(keys.size(), 400u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1"), "400");
    EXPECT_EQ(one("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0");
    // Each round adds an artist of its own and has to remove it with its song, also while the bulk
    // add is creating and looking up artists in the same table.
    EXPECT_EQ(one("SELECT COUNT(*) FROM Artists WHERE Artist LIKE 'Player%'"), "0");
    expectIntact();
}
