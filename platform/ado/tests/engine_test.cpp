// The SQLite engine under the ADO objects: dialect translation, filters, stores and cursors,
// transactions, persistence and compaction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <thread>

#include "engine/database.h"
#include "engine/filter.h"
#include "engine/persist.h"
#include "engine/rowset.h"
#include "engine/sqltext.h"
#include "talmo/testkit/command.h"
#include "win/utf.h"

using namespace talmo::ado::engine;
using talmo::toUtf16;
using talmo::toUtf8;

namespace {

// Works only inside a running test, because current_test_info() gives null elsewhere and info is
// read at once. Calls within one test return paths in the same folder, so a test can name a
// database and its compacted copy separately and find them side by side. Subfolders inside name
// are not created.
std::string tempPath(const std::string& name) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // One fresh folder per test: a left-over one of an earlier run whose process number came
    // round again would hold the databases a test expects to create.
    static const testing::TestInfo* owner = nullptr;
    // Outlives the call together with owner: both change only when another test asks, which is how
    // later calls in a test find the first call's folder again.
    static std::string dir;
    if (owner != info) {
        std::string pattern = testing::TempDir() + "ado_engine_" + info->test_suite_name() + "_" +
                              info->name() + "_XXXXXX";
        // mkdtemp replaces the six X characters inside the string itself, so pattern holds the
        // real folder name afterwards. ADD_FAILURE marks the test as failed but lets it run on.
        if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp " << pattern;
        owner = info;
        dir = pattern;
    }
    return dir + "/" + name;
}

// The flag true asks for a new database: an existing file or a missing parent folder makes it
// throw. The blanks around the equals sign are deliberate input for the connection string parser;
// openOld writes the same key without them.
std::shared_ptr<Database> openNew(const std::string& path) {
    ConnectionString cs =
        parseConnectionString(u"Provider=Microsoft.JET.OLEDB.4.0;Data source = " + toUtf16(path));
    return Database::open(cs, true);
}

// The flag false opens what is there. A missing path or a file in another format throws instead of
// creating a database.
std::shared_ptr<Database> openOld(const std::string& path) {
    ConnectionString cs =
        parseConnectionString(u"Provider=Microsoft.JET.OLEDB.4.0;Data source=" + toUtf16(path));
    return Database::open(cs, false);
}

// Column 0 is the key and column 1 the name, the positions the cursor tests pass to get and set.
// NOCASE makes comparisons on Artist ignore case, the CHECK holds the 255 character limit in the
// table itself, and AUTOINCREMENT numbers the rows from 1. The double quotes mark SQLite
// identifiers here, while translateJet reads a double-quoted word as text.
void makeArtists(Database& db) {
    db.exec(
        u"CREATE TABLE \"Artists\" (\"ArtistID\" INTEGER NOT NULL CONSTRAINT \"ArtistID\" "
        u"PRIMARY KEY AUTOINCREMENT, \"Artist\" TEXT(255) COLLATE NOCASE CHECK "
        u"(length(\"Artist\") <= 255))");
    db.exec(u"CREATE INDEX \"Artists.ArtistIndex\" ON \"Artists\" (\"Artist\")");
}

// Numbers are put in angle brackets so that an expected list can tell the integer 12, written
// <12>, from the text 12.
std::u16string text(const Value& v) {
    if (v.isText()) return v.asText();
    std::u16string out = u"<";
    out += numberText(v);
    out += u'>';
    return out;
}

}  // namespace

// ---- Dialect
// -------------------------------------------------------------------------------------

TEST(JetDialect, LiteralsBecomeParameters) {
    // Literals leave the SQL and are listed in the order of their question marks. Taking out TOP 1
    // leaves the blanks on both sides of it, hence the double space, and LIMIT goes before a
    // closing semicolon. The 1 in ORDER BY 1 must stay, since a parameter there would no longer
    // name a column. A minus sign belongs to its number, and a DEFAULT keeps its value because
    // SQLite takes no parameters in a CREATE TABLE.
    struct Case {
        std::u16string jet, sql;
        std::vector<std::u16string> literals;
    } cases[] = {
        {u"SELECT DISTINCT ArtistID FROM Artists WHERE Artists.Artist = 'Guns N'' Roses'",
         u"SELECT DISTINCT ArtistID FROM Artists WHERE Artists.Artist = ?",
         {u"Guns N' Roses"}},
        {u"SELECT SongID FROM Songs WHERE Songs.FileVolume=\"E:\"",
         u"SELECT SongID FROM Songs WHERE Songs.FileVolume=?",
         {u"E:"}},
        {u"SELECT SongID FROM Songs WHERE  FilePath LIKE \"C:\\Music\\%\"",
         u"SELECT SongID FROM Songs WHERE  FilePath LIKE ?",
         {u"C:\\Music\\%"}},
        {u"SELECT COUNT(*) FROM Songs WHERE ((([Songs].[SongID]) = 12))",
         u"SELECT COUNT(*) FROM Songs WHERE ((([Songs].[SongID]) = ?))",
         {u"<12>"}},
        {u"SELECT TOP 1 Songs.SourceTypeEnum FROM Songs where Songs.SourceTypeEnum=4;",
         u"SELECT  Songs.SourceTypeEnum FROM Songs where Songs.SourceTypeEnum=? LIMIT 1;",
         {u"<4>"}},
        {u"SELECT TOP 5 SongID FROM Songs ORDER BY 1",
         u"SELECT  SongID FROM Songs ORDER BY 1 LIMIT 5",
         {}},
        {u"SELECT SongID FROM Songs WHERE SongID IN (3,-4, 5)",
         u"SELECT SongID FROM Songs WHERE SongID IN (?,?, ?)",
         {u"<3>", u"<-4>", u"<5>"}},
        {u"TABLE Songs", u"SELECT * FROM Songs", {}},
        {u"SELECT x FROM t WHERE a = 'it''s' AND b = \"say \"\"hi\"\"\"",
         u"SELECT x FROM t WHERE a = ? AND b = ?",
         {u"it's", u"say \"hi\""}},
        {u"CREATE TABLE t (a TEXT(40) DEFAULT \"x\")",
         u"CREATE TABLE t (a TEXT(40) DEFAULT 'x')",
         {}},
    };
    for (const Case& c : cases) {
        SqlText t = translateJet(c.jet);
        EXPECT_EQ(toUtf8(t.sql), toUtf8(c.sql)) << toUtf8(c.jet);
        // Stops the test on a wrong count, because the loop below indexes t.literals by the
        // expected size.
        ASSERT_EQ(t.literals.size(), c.literals.size()) << toUtf8(c.jet);
        for (std::size_t i = 0; i < c.literals.size(); ++i) {
            EXPECT_EQ(toUtf8(text(t.literals[i])), toUtf8(c.literals[i]));
        }
    }
}

// SQLite has no ALTER COLUMN, so the translation hands back the table, column and new type as
// separate parts instead of a statement to run.
TEST(JetDialect, AlterColumnIsRecognised) {
    SqlText t = translateJet(u"ALTER TABLE Songs ALTER COLUMN ExternalSongID TEXT(40)");
    EXPECT_TRUE(t.alterColumn);
    EXPECT_EQ(toUtf8(t.alterTable), "Songs");
    EXPECT_EQ(toUtf8(t.alterColumnName), "ExternalSongID");
    EXPECT_EQ(toUtf8(t.alterType), "TEXT(40)");
}

TEST(JetDialect, BadTextIsRefused) {
    // A text literal without its closing quote has no end to translate up to.
    EXPECT_THROW(translateJet(u"SELECT * FROM t WHERE a = 'open"), Error);
    // LIMIT takes a number of rows and cannot express a share of them, so PERCENT is refused
    // rather than read as TOP 10.
    EXPECT_THROW(translateJet(u"SELECT TOP 10 PERCENT a FROM t"), Error);
}

// ---- Filters
// -------------------------------------------------------------------------------------

TEST(Filters, ParseEvaluateAndWriteSql) {
    // Runs parallel to names: the value at an index belongs to the name at that index. The null
    // Year is there for the null comparisons below.
    std::vector<Value> row = {Value::integer(5), Value::text(u"C:\\A.mp3"), Value::null()};
    std::vector<std::u16string> names = {u"SongID", u"FilePath", u"Year"};
    // Finds a column by name without regard to case, reports its type through t and returns a
    // pointer into row, or null for an unknown name. Row must therefore outlive each call to
    // matches.
    auto lookup = [&](std::u16string_view n, DataTypeEnum& t) -> const Value* {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (talmo::equalNoCase(names[i], n)) {
                t = i == 1 ? adVarWChar : adInteger;
                return &row[i];
            }
        }
        return nullptr;
    };
    struct Case {
        std::u16string filter;
        bool match;
    } cases[] = {
        {u"SongID = 5", true},
        {u"SongID = 6", false},
        {u"FilePath='c:\\a.mp3' ", true},
        {u"FilePath LIKE 'C:\\*'", true},
        {u"SongID > 3 AND (Year = Null OR Year > 1990)", true},
        {u"Songs.SongID <> 5", false},
        {u"SongID = '5'", true},
        {u"Year IS NOT NULL", false},
    };
    // The grouped filter shows the null rule: SongID 5 is above 3, and Year = Null counts as a
    // test for null, where plain SQL would give no match. Text is compared without case, a star is
    // the wildcard of LIKE, and the text '5' equals the integer 5.
    for (const Case& c : cases) {
        Filter f = Filter::parse(c.filter);
        EXPECT_EQ(f.matches(lookup), c.match) << toUtf8(c.filter);
    }
    std::vector<Value> params;
    // The callback maps a filter's column name to the one to use in SQL; here it returns it
    // unchanged and toSql adds the quotes. Values go to params in the order of their question
    // marks, with the doubled quote of O''Brien already reduced to one.
    std::u16string sql =
        Filter::parse(u"FilePath='O''Brien' AND SongID >= 2")
            .toSql([](std::u16string_view n) { return std::u16string(n); }, params);
    EXPECT_EQ(toUtf8(sql), "(\"FilePath\" = ? AND \"SongID\" >= ?)");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(toUtf8(params[0].asText()), "O'Brien");
    EXPECT_THROW(Filter::parse(u"SongID == = 5"), Error);
    EXPECT_THROW(Filter::parse(u"FilePath = 'open"), Error);
}

// ---- Database, stores and cursors
// ----------------------------------------------------------------

TEST(Database, OpensWithWalForeignKeysAndRefusesJunk) {
    std::string path = tempPath("lib.db");
    auto db = openNew(path);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db->handle(), "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The text belongs to the statement, so it has to be compared before sqlite3_finalize frees
    // it.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db->handle(), "PRAGMA foreign_keys", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // SQLite leaves foreign key checks off unless a connection or the build turns them on, so a 1
    // has to be set at each open.
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
    EXPECT_THROW(openNew(path), Error);  // exists already

    std::string junk = tempPath("junk.mdb");
    // The file must have content: SQLite takes an empty file for a new, empty database. The
    // temporary stream closes at the end of this statement, so the text is on disk before openOld
    // reads it.
    std::ofstream(junk) << "Standard Jet DB, but not really a database file at all.........";
    try {
        openOld(junk);
        FAIL() << "opened a file that is no database";
    } catch (const Error& e) {
        EXPECT_NE(toUtf8(e.description).find("Unrecognized database format"), std::string::npos);
    }
    EXPECT_THROW(openOld(tempPath("missing.mdb")), Error);
    EXPECT_THROW(openNew(tempPath("no/such/folder/x.mdb")), Error);
}

TEST(Database, SecondStatementIsRefused) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    EXPECT_THROW(db->execute(u"DELETE FROM Artists; DROP TABLE Artists"), Error);
    // The table survives because the DROP after the semicolon is not run. The lookup also finds it
    // under a name in another case.
    EXPECT_NE(db->table(u"artists"), nullptr);
    // A closing semicolon followed by blanks is not a second statement. The result is the number
    // of rows changed, here 1.
    EXPECT_EQ(db->execute(u"INSERT INTO Artists (Artist) VALUES ('A');  "), 1);
}

TEST(Rowset, QueryStoreTypesAndCount) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('O''Brien')");
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('Guns N'' Roses')");
    auto st = RecordStore::query(db,
                                 u"SELECT ArtistID, Artist, COUNT(*) AS n FROM Artists "
                                 u"GROUP BY ArtistID, Artist ORDER BY ArtistID",
                                 {}, adLockOptimistic, adOpenKeyset);
    // A new cursor over a filled store already stands on the first row, so get works without a
    // moveFirst.
    Cursor c(st);
    EXPECT_EQ(c.recordCount(), 2);
    EXPECT_EQ(c.field(0).type, adInteger);
    EXPECT_EQ(c.field(1).type, adVarWChar);
    EXPECT_EQ(c.field(1).definedSize, 255);
    // A COUNT has no declared column type to go by, yet the field must still come out as an
    // integer.
    EXPECT_EQ(c.field(2).type, adInteger);
    EXPECT_EQ(c.get(0).asInt(), 1);
    EXPECT_EQ(toUtf8(c.get(1).asText()), "O'Brien");
    c.moveNext();
    EXPECT_EQ(toUtf8(c.get(1).asText()), "Guns N' Roses");
    c.moveNext();
    // With two rows the second moveNext lands on the end, which is allowed. Only moving on from
    // there, or reading a field there, throws.
    EXPECT_TRUE(c.eof());
    EXPECT_THROW(c.moveNext(), Error);
    EXPECT_THROW(c.get(0), Error);
    // Text lookups ignore case, as Jet's did.
    auto q = RecordStore::query(db, u"SELECT ArtistID FROM Artists WHERE Artist = 'o''brien'", {},
                                adLockReadOnly, adOpenStatic);
    Cursor qc(q);
    EXPECT_EQ(qc.recordCount(), 1);
}

TEST(Rowset, QueriesMustReadOnly) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    // Changes go through execute; query accepts reading statements only, whatever lock type is
    // asked for. The second case hides the DELETE behind a harmless SELECT, and the third changes
    // a connection setting rather than rows.
    EXPECT_THROW(RecordStore::query(db, u"DELETE FROM Artists", {}, adLockOptimistic, adOpenKeyset),
                 Error);
    EXPECT_THROW(RecordStore::query(db, u"SELECT 1; DELETE FROM Artists", {}, adLockOptimistic,
                                    adOpenKeyset),
                 Error);
    EXPECT_THROW(
        RecordStore::query(db, u"PRAGMA writable_schema = 1", {}, adLockOptimistic, adOpenKeyset),
        Error);
}

TEST(Rowset, TableAppendsWithoutReadingAndFilterFetchesMatches) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    // Opening a table reads no rows yet. The store fetches them when a filter or a count needs
    // them, which the checks on loaded and rows below follow.
    auto st = RecordStore::openTable(db, u"Artists", adLockOptimistic, adOpenKeyset);
    Cursor c(st);
    for (int i = 0; i < 3; ++i) {
        c.addNew();
        c.set(1, Value::text(u"Artist " + toUtf16(std::to_string(i))));
        c.update();
        EXPECT_EQ(c.get(0).asInt(), i + 1);  // the new key, as the database gave it
    }
    EXPECT_FALSE(st->loaded);  // nothing was read for the appends
    c.setFilter(u"Artist = 'artist 1'");
    EXPECT_EQ(c.recordCount(), 1);
    EXPECT_EQ(st->rows.size(), 1u);  // only the match was fetched
    // The cursor stands on the one match, key 2, as the names count from 0 and the keys from 1.
    // The edit has to reach that row although its neighbours were never loaded.
    c.set(1, Value::text(u"Renamed"));
    c.update();
    // Clearing the filter must bring back the whole table: all three rows count again, not just
    // the one fetched for the match.
    c.setFilter(u"");
    EXPECT_EQ(c.recordCount(), 3);
    auto q = RecordStore::query(db, u"SELECT Artist FROM Artists WHERE ArtistID = 2", {},
                                adLockReadOnly, adOpenStatic);
    Cursor qc(q);
    EXPECT_EQ(toUtf8(qc.get(0).asText()), "Renamed");
}

TEST(Rowset, TooLongTextIsRefused) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    auto st = RecordStore::openTable(db, u"Artists", adLockOptimistic, adOpenKeyset);
    Cursor c(st);
    c.addNew();
    // The refused value leaves the new row open for editing, so the next set can supply 255
    // characters and update can store it.
    EXPECT_THROW(c.set(1, Value::text(std::u16string(256, u'x'))), Error);
    c.set(1, Value::text(std::u16string(255, u'x')));
    c.update();
    // The table refuses it as well, whoever writes.
    EXPECT_THROW(db->execute(u"INSERT INTO Artists (Artist) VALUES (?)",
                             {Value::text(std::u16string(256, u'y'))}),
                 Error);
}

TEST(Rowset, DeleteThroughQueryAndBatch) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    for (auto n : {u"a", u"b", u"c", u"d"})
        db->execute(u"INSERT INTO Artists (Artist) VALUES (?)", {Value::text(n)});
    {
        auto st = RecordStore::query(db, u"SELECT ArtistID, Artist FROM Artists WHERE ArtistID < 3",
                                     {}, adLockOptimistic, adOpenKeyset);
        Cursor c(st);
        // A removed row stays the current one until moveNext. If remove moved on by itself, this
        // loop would skip key 2, and the next block would count three rows instead of two.
        while (!c.eof()) {
            c.remove(adAffectCurrent);
            c.moveNext();
        }
        c.updateBatch(adAffectAll);
    }
    {
        auto st = RecordStore::query(db, u"SELECT ArtistID, Artist FROM Artists", {},
                                     adLockBatchOptimistic, adOpenKeyset);
        Cursor c(st);
        EXPECT_EQ(c.recordCount(), 2);
        // No update follows: moving to the next row is enough to keep the edit as a pending change
        // of the batch.
        c.set(1, Value::text(u"C2"));
        c.moveNext();
        c.remove(adAffectCurrent);
        // Nothing is written before UpdateBatch.
        auto check = RecordStore::query(db, u"SELECT Artist FROM Artists ORDER BY ArtistID", {},
                                        adLockReadOnly, adOpenStatic);
        // The check reads through the same Database, so it would see the rename or the removal if
        // either had already been written.
        Cursor cc(check);
        EXPECT_EQ(cc.recordCount(), 2);
        EXPECT_EQ(toUtf8(cc.get(0).asText()), "c");
        // Writes both pending changes, the rename of c and the removal of d, which leaves the
        // single row C2.
        c.updateBatch(adAffectAll);
    }
    auto check =
        RecordStore::query(db, u"SELECT Artist FROM Artists", {}, adLockReadOnly, adOpenStatic);
    Cursor cc(check);
    EXPECT_EQ(cc.recordCount(), 1);
    EXPECT_EQ(toUtf8(cc.get(0).asText()), "C2");
}

TEST(Rowset, JoinsAreReadOnly) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('a')");
    // One artist joined with itself without a condition gives exactly one row. The lock type would
    // permit edits, but set still throws because the result comes from a join.
    auto st = RecordStore::query(db, u"SELECT a.Artist, b.ArtistID FROM Artists a, Artists b", {},
                                 adLockOptimistic, adOpenKeyset);
    Cursor c(st);
    EXPECT_EQ(c.recordCount(), 1);
    EXPECT_THROW(c.set(0, Value::text(u"x")), Error);
}

TEST(Rowset, DisconnectedSortFindCloneAndXml) {
    std::vector<FieldMeta> fields(3);
    fields[0].name = u"PlaylistName";
    fields[0].type = adVarWChar;
    fields[0].definedSize = 255;
    fields[0].attributes = adFldIsNullable | adFldMayBeNull | adFldUpdatable;
    fields[1].name = u"SongOrder";
    fields[1].type = adInteger;
    fields[1].definedSize = 4;
    fields[1].attributes = adFldFixed | adFldIsNullable | adFldMayBeNull;
    fields[2].name = u"Date Created";
    fields[2].type = adDate;
    fields[2].definedSize = 8;
    auto st = RecordStore::disconnected(fields);
    Cursor c(st);
    // An empty recordset is at its beginning and its end at once.
    EXPECT_TRUE(c.bof());
    EXPECT_TRUE(c.eof());
    // The two equal names make the second sort key decide, and their & and < characters have to be
    // escaped in XML.
    struct R {
        const char16_t* name;
        int order;
    } rows[] = {{u"b & <c>", 2}, {u"a", 1}, {u"b & <c>", 1}};
    for (const R& r : rows) {
        c.addNew();
        c.set(0, Value::text(r.name));
        c.set(1, Value::integer(r.order));
        // A date is a count of days from 30 December 1899 with the time as a fraction: 38412 is 1
        // March 2005 and .5 is noon, the value the XML check expects.
        c.set(2, Value::real(38412.5));
        c.update();
    }
    std::unique_ptr<Cursor> clone = c.clone();
    // The sort belongs to the clone alone. It sees a/1, b/2, b/1, while c keeps the order of
    // adding: b/2, a/1, b/1.
    clone->setSort(u"PlaylistName, SongOrder DESC");
    clone->moveFirst();
    EXPECT_EQ(toUtf8(clone->get(0).asText()), "a");
    clone->moveNext();
    EXPECT_EQ(clone->get(1).asInt(), 2);
    c.moveFirst();
    // With 0 rows to skip the search includes the current row. The first row has order 2, so the
    // match is the second one, a.
    c.find(u"SongOrder = 1", 0, adSearchForward, false, 0);
    EXPECT_EQ(toUtf8(c.get(0).asText()), "a");
    // Skipping 1 starts behind the current row. A search without a match leaves the cursor at the
    // end, from where addNew still works.
    c.find(u"PlaylistName = 'zz'", 1, adSearchForward, false, 0);
    EXPECT_TRUE(c.eof());
    // Rows added through one recordset are seen through its clones.
    c.addNew();
    c.set(0, Value::text(u"z"));
    c.update();
    EXPECT_EQ(clone->recordCount(), 4);

    std::string path = tempPath("rows.xml");
    // Saved through the clone, so the rows come out in its sort order, with the new z last.
    saveXml(*clone, path);
    EXPECT_THROW(saveXml(*clone, path), Error);  // never over an existing file
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    auto attrs = doc.select_nodes("/xml/s:Schema/s:ElementType/s:AttributeType");
    ASSERT_EQ(attrs.size(), 3u);
    // An XML attribute name cannot contain a blank, so Date Created is written as c2, from its
    // index 2, and keeps its real name in rs:name.
    EXPECT_STREQ(attrs[2].node().attribute("name").value(), "c2");
    EXPECT_STREQ(attrs[2].node().attribute("rs:name").value(), "Date Created");
    auto data = doc.select_nodes("/xml/rs:data/z:row");
    ASSERT_EQ(data.size(), 4u);
    EXPECT_STREQ(data[0].node().attribute("PlaylistName").value(), "a");
    EXPECT_STREQ(data[1].node().attribute("PlaylistName").value(), "b & <c>");
    EXPECT_STREQ(data[1].node().attribute("c2").value(), "2005-03-01T12:00:00");
    EXPECT_TRUE(data[3].node().attribute("SongOrder").empty());  // nulls are left out
}

// ---- Transactions
// --------------------------------------------------------------------------------

TEST(Transactions, NestLikeJet) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    // begin returns the new nesting depth, and commit and rollback each end the innermost level
    // only. After the inner rollback the outer level is still open, so the next begin gives 2
    // again.
    EXPECT_EQ(db->begin(), 1);
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('outer')");
    EXPECT_EQ(db->begin(), 2);
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('inner rolled back')");
    db->rollback();
    EXPECT_EQ(db->begin(), 2);
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('inner committed')");
    db->commit();
    db->commit();
    EXPECT_EQ(db->level(), 0);
    // With no level open there is nothing to commit, which is an error and not a silent success.
    EXPECT_THROW(db->commit(), Error);
    auto q = RecordStore::query(db, u"SELECT Artist FROM Artists ORDER BY ArtistID", {},
                                adLockReadOnly, adOpenStatic);
    Cursor c(q);
    ASSERT_EQ(c.recordCount(), 2);
    EXPECT_EQ(toUtf8(c.get(0).asText()), "outer");
    c.moveNext();
    EXPECT_EQ(toUtf8(c.get(0).asText()), "inner committed");
    // A rollback of the outer level undoes what inner levels committed.
    db->begin();
    db->begin();
    db->execute(u"DELETE FROM Artists");
    db->commit();
    // The inner commit only handed the DELETE to the outer level, so undoing that level brings
    // both rows back.
    db->rollback();
    auto q2 =
        RecordStore::query(db, u"SELECT COUNT(*) FROM Artists", {}, adLockReadOnly, adOpenStatic);
    Cursor c2(q2);
    EXPECT_EQ(c2.get(0).asInt(), 2);
}

TEST(Transactions, AnotherThreadWaitsForTheTransaction) {
    auto db = openNew(tempPath("lib.db"));
    makeArtists(*db);
    db->begin();
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('bulk')");
    // Both threads use the same Database, so without the wait this insert would run inside the
    // open transaction.
    std::thread other([&] { db->execute(u"INSERT INTO Artists (Artist) VALUES ('single')"); });
    // The other thread's insert cannot land inside this transaction: it waits for its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // If the insert had slipped into the transaction, this would undo it too and the table would
    // end up empty. A thread that starts late only inserts after the rollback, so slow scheduling
    // cannot fail the test.
    db->rollback();
    // The insert is certain to be finished only after the join, so the query has to come later.
    other.join();
    auto q =
        RecordStore::query(db, u"SELECT Artist FROM Artists", {}, adLockReadOnly, adOpenStatic);
    Cursor c(q);
    ASSERT_EQ(c.recordCount(), 1);
    EXPECT_EQ(toUtf8(c.get(0).asText()), "single");
}

// ---- Schema changes and compaction
// ----------------------------------------------------------------

TEST(Schema, AlterColumnWidensAndKeepsRowsKeysAndIndexes) {
    std::string path = tempPath("lib.db");
    auto db = openNew(path);
    makeArtists(*db);
    db->exec(
        u"CREATE TABLE \"Songs\" (\"SongID\" INTEGER NOT NULL CONSTRAINT \"SongID\" PRIMARY KEY "
        u"AUTOINCREMENT, \"ArtistID\" INTEGER NOT NULL, \"ExternalSongID\" TEXT(20) COLLATE "
        u"NOCASE CHECK (length(\"ExternalSongID\") <= 20), CONSTRAINT \"ArtistID\" FOREIGN KEY "
        u"(\"ArtistID\") REFERENCES \"Artists\" (\"ArtistID\"))");
    // Makes Songs a parent as well as a child, so changing its column must keep the references in
    // both directions.
    db->exec(
        u"CREATE TABLE \"Items\" (\"ItemID\" INTEGER PRIMARY KEY, \"SongID\" INTEGER "
        u"REFERENCES \"Songs\" (\"SongID\"))");
    db->exec(u"CREATE INDEX \"Songs.ExternalSongID\" ON \"Songs\" (\"ExternalSongID\")");
    db->execute(u"INSERT INTO Artists (Artist) VALUES ('a')");
    db->execute(u"INSERT INTO Songs (ArtistID, ExternalSongID) VALUES (1, 'abc')");
    db->execute(u"INSERT INTO Songs (ArtistID, ExternalSongID) VALUES (1, 'def')");
    // Leaves 1 as the highest key while the counter stands at 2, which later tells a kept counter
    // from one restarted at the highest row.
    db->execute(u"DELETE FROM Songs WHERE SongID = 2");
    db->execute(u"INSERT INTO Items (SongID) VALUES (1)");
    EXPECT_THROW(db->execute(u"UPDATE Songs SET ExternalSongID = ?",
                             {Value::text(std::u16string(30, u'z'))}),
                 Error);
    db->begin();
    try {
        db->execute(u"ALTER TABLE Songs ALTER COLUMN ExternalSongID TEXT(40)");
    } catch (const Error& e) {
        FAIL() << toUtf8(e.description);
    }
    db->commit();
    // Fetched after the change, so that it describes the new column. The size must read 40, and
    // the table must enforce it: 30 characters now fit and 41 do not.
    const TableInfo* ti = db->table(u"Songs");
    ASSERT_NE(ti, nullptr);
    EXPECT_EQ(ti->columns[static_cast<std::size_t>(ti->column(u"ExternalSongID"))].definedSize, 40);
    db->execute(u"UPDATE Songs SET ExternalSongID = ?", {Value::text(std::u16string(30, u'z'))});
    EXPECT_THROW(db->execute(u"UPDATE Songs SET ExternalSongID = ?",
                             {Value::text(std::u16string(41, u'z'))}),
                 Error);
    // AUTOINCREMENT keeps counting past the deleted key; the index and the references remain.
    db->execute(u"INSERT INTO Songs (ArtistID) VALUES (1)");
    auto q =
        RecordStore::query(db, u"SELECT MAX(SongID) FROM Songs", {}, adLockReadOnly, adOpenStatic);
    // The new song gets key 3; had the counter been lost, it would have reused 2.
    EXPECT_EQ(Cursor(q).get(0).asInt(), 3);
    // Artist 99 does not exist, and song 1 is still used by a row of Items, so both directions of
    // the foreign keys are exercised.
    EXPECT_THROW(db->execute(u"INSERT INTO Songs (ArtistID) VALUES (99)"), Error);
    EXPECT_THROW(db->execute(u"DELETE FROM Songs WHERE SongID = 1"), Error);
    auto ix = RecordStore::query(
        db, u"SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'Songs'", {},
        adLockReadOnly, adOpenStatic);
    EXPECT_EQ(toUtf8(Cursor(ix).get(0).asText()), "Songs.ExternalSongID");
}

TEST(Compaction, RefusedWhileOpenThenCompacts) {
    std::string path = tempPath("lib.db");
    std::string dest = tempPath("compact.mdb");
    auto db = openNew(path);
    makeArtists(*db);
    for (int i = 0; i < 200; ++i)
        db->execute(u"INSERT INTO Artists (Artist) VALUES (?)",
                    {Value::text(std::u16string(200, u'a'))});
    // Deleted rows leave their pages in the file as free space, which gives the compaction
    // something to drop.
    db->execute(u"DELETE FROM Artists WHERE ArtistID > 1");
    EXPECT_THROW(compactDatabase(path, dest), Error);
    struct stat st {};
    EXPECT_NE(::stat(dest.c_str(), &st), 0);
    db->close();
    // Lets go of the database, so that the next refusal can come only from the other process.
    db.reset();
    // Another process holding the file is refused as well.
    auto other = std::make_unique<talmo::testkit::RunningCommand>(
        "sqlite3 " + talmo::testkit::shellQuote(path) + " > /dev/null",
        talmo::testkit::RunningCommand::Pipe::input);
    ASSERT_TRUE(other->started());
    // The other process tells when it has read the file (and so holds it); a busy machine may
    // take a while to start it.
    std::string ready = tempPath("ready");
    // The shell opens the file for real only when a statement needs it, hence the SELECT. It runs
    // its input in order, so the ready file appears after the read, and the open pipe keeps the
    // process waiting with the database held.
    ASSERT_TRUE(other->write("SELECT count(*) FROM Artists;\n.system touch " +
                             talmo::testkit::shellQuote(ready) + "\n"));
    // Waits up to 600 times 50 ms, about 30 seconds. The check after the loop fails the test if
    // the file never came.
    for (int i = 0; i < 600 && ::stat(ready.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::stat(ready.c_str(), &st), 0);
    EXPECT_THROW(compactDatabase(path, dest), Error);
    other.reset();
    EXPECT_NE(::stat(dest.c_str(), &st), 0);
    // Succeeds only if the other process has let go of the file by the time other.reset() returns.
    compactDatabase(path, dest);
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    struct stat src {};
    ::stat(path.c_str(), &src);
    EXPECT_LT(st.st_size, src.st_size);
    EXPECT_THROW(compactDatabase(path, dest), Error);  // the destination exists now
    auto again = openOld(dest);
    auto q = RecordStore::query(again, u"SELECT COUNT(*) FROM Artists", {}, adLockReadOnly,
                                adOpenStatic);
    EXPECT_EQ(Cursor(q).get(0).asInt(), 1);
}

TEST(Compaction, ACopyReplacesTheDatabaseOnlyWhenWholeAndUnheld) {
    std::string path = tempPath("swap.db");
    // Lies in the same folder as the database it is meant to replace.
    std::string copy = path + ".compact";
    auto db = openNew(path);
    makeArtists(*db);
    for (int i = 0; i < 100; ++i)
        db->execute(u"INSERT INTO Artists (Artist) VALUES (?)",
                    {Value::text(std::u16string(250, u'b'))});
    db->execute(u"DELETE FROM Artists WHERE ArtistID > 1");
    auto exists = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    };
    auto bytes = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // An open connection of this process holds the file.
    db->close();
    db.reset();
    compactDatabase(path, copy);
    db = openOld(path);
    // The copy itself is whole here, so the refusal is about the open connection on the target.
    EXPECT_THROW(replaceDatabase(copy, path), Error);
    db->close();
    db.reset();
    // A damaged copy is refused, and both files stay as they were.
    const std::string good = bytes(copy);
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        // Keeps the size and the first 4096 bytes, which include the SQLite header, so a look at
        // the header alone would not show the damage. The copy must be at least 4096 bytes long,
        // or the subtraction wraps round. The inner scope closes the stream before the file is
        // read.
        out << good.substr(0, 4096) << std::string(good.size() - 4096, '\x5a');
    }
    const std::string before = bytes(path);
    EXPECT_THROW(replaceDatabase(copy, path), Error);
    EXPECT_EQ(bytes(path), before);
    EXPECT_TRUE(exists(copy));
    // A whole copy takes the database's place; nothing of the old file is left beside it.
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << good;
    }
    replaceDatabase(copy, path);
    EXPECT_FALSE(exists(copy));
    // A log left from the old database would not belong to the new file, so neither side file may
    // remain under its name.
    EXPECT_FALSE(exists(path + "-wal"));
    EXPECT_FALSE(exists(path + "-shm"));
    // Compared before the database is opened again, since an open connection may write to the
    // file.
    EXPECT_EQ(bytes(path), good);
    auto again = openOld(path);
    auto q = RecordStore::query(again, u"SELECT COUNT(*) FROM Artists", {}, adLockReadOnly,
                                adOpenStatic);
    EXPECT_EQ(Cursor(q).get(0).asInt(), 1);
    // Nothing to put in place.
    again.reset();
    // The first replacement used up the copy, so a second call has no source and must throw.
    EXPECT_THROW(replaceDatabase(copy, path), Error);
}
