/*
 * Runs the database wrapper against a real SQLite file and uses the sqlite3 command line tool as
 * an independent judge of what was stored. The fixture builds a fresh table T for each test in a
 * temporary directory mapped as drive E, so the wrapper's Windows path and the shell's own path
 * lead to the same file. A recordset works through the database object it was made with and is
 * expected to open only while that object is open. The tests cover field conversion, the ways of
 * opening, repeated statements with bound values, and compaction into a second file.
 */
#include <gtest/gtest.h>

#include "ado_database.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include "support.h"
#include "win/utf.h"

using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

class AdoWrapper : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::useDrives("E=" + dir.path() + ":fixed");
        // Row 1 gives each column a value, row 2 mixes a negative number and a non-numeric text
        // with NULLs, and row 3 has only its key. Later expectations depend on these values: k > 1
        // must give exactly rows 2 and 3.
        sql("CREATE TABLE T (k INTEGER PRIMARY KEY, b BIT, s SMALLINT, i INTEGER, g BIGINT, "
            "f SINGLE, d DOUBLE, c CURRENCY, m DECIMAL, t DATETIME, x TEXT(20), "
            "ExternalSongID TEXT(40));"
            "INSERT INTO T VALUES (1, 1, -5, 70000, 5000000000, 1.5, 2.25, 3.5, 12.75, "
            "'2024-02-29 13:04:05', '12', 'ext');"
            "INSERT INTO T VALUES (2, 0, NULL, -70000, NULL, NULL, NULL, NULL, NULL, NULL, 'abc', "
            "NULL);"
            "INSERT INTO T (k) VALUES (3);");
    }
    // Runs in a separate sqlite3 process, so it sees only what the wrapper has really written to
    // the file. Each output row ends with a newline, which the expected strings must include.
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir.path("lib.mdb")) + " " + quote(statement)).out;
    }
    std::u16string connection() {
        return u"Provider=Microsoft.JET.OLEDB.4.0;Data source=E:\\lib.mdb";
    }

    shelltest::TempDir dir;
    shelltest::RecordingHost host;
};

}  // namespace

TEST_F(AdoWrapper, ValuesConvertByValue) {
    CADODatabase db;
    ASSERT_TRUE(db.Open(connection()));
    CADORecordset rs(&db);
    ASSERT_TRUE(rs.Open(u"SELECT * FROM T ORDER BY k"));
    // Row 1.
    std::int32_t n = 99;
    std::uint32_t un = 99;
    std::u16string text = u"unchanged";
    const std::string py =
        "/usr/bin/python3 -c 'print(\"%.10g|%.20g|%.20g\" % (1.5, 2.25, 12.75))'";
    const std::string expectedFloats = run(py).out;
    struct TextCase {
        const char16_t* column;
        bool ok;
        std::u16string value;
    };
    std::u16string floats[3];
    {
        // Drops the final newline, then cuts at each bar. The last part has no bar, so substr
        // takes the whole rest and f becomes empty.
        std::string f = expectedFloats.substr(0, expectedFloats.size() - 1);
        for (auto& part : floats) {
            const std::size_t bar = f.find('|');
            part = u(f.substr(0, bar));
            f = bar == std::string::npos ? "" : f.substr(bar + 1);
        }
    }
    EXPECT_TRUE(rs.GetFieldValue(u"i", n));
    EXPECT_EQ(n, 70000);  // every 32 bits
    EXPECT_TRUE(rs.GetFieldValue(u"s", n));
    EXPECT_EQ(n, -5);
    EXPECT_TRUE(rs.GetFieldValue(u"x", n));  // "12" in a text column: its value
    EXPECT_EQ(n, 12);
    // Reset to a marker, because a failed read must leave the caller's variable as it was. The
    // limit here is 2147483647.
    n = 99;
    EXPECT_FALSE(rs.GetFieldValue(u"g", n));  // 5000000000 does not fit
    EXPECT_EQ(n, 99);
    EXPECT_TRUE(rs.GetFieldValue(u"x", text));
    EXPECT_EQ(text, u"12");
    EXPECT_TRUE(rs.GetFieldValue(u"t", text));
    EXPECT_EQ(text, u"2024-02-29 13:04:05");
    EXPECT_TRUE(rs.GetFieldValue(u"d", text));
    EXPECT_EQ(text, floats[1]);
    EXPECT_TRUE(rs.GetFieldValue(0, n));
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(rs.GetFieldValue(u"missing", n));
    FIELD_INFO info;
    // The size 40 comes from the declared column type TEXT(40), not from the stored text, which
    // has three characters.
    ASSERT_TRUE(rs.GetFieldInfo(u"ExternalSongID", &info));
    EXPECT_EQ(std::u16string(info.m_strName), u"ExternalSongID");
    EXPECT_EQ(info.m_lDefinedSize, 40);
    EXPECT_EQ(info.m_nType, 202);  // adVarWChar
    rs.MoveNext();
    // Row 2: NULL reads 0 or "".
    n = 99;
    text = u"x";
    // The marker 99 shows that NULL really writes 0 and counts as success, unlike a failed
    // conversion, which leaves the variable alone.
    EXPECT_TRUE(rs.GetFieldValue(u"s", n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(rs.GetFieldValue(u"s", text));
    EXPECT_EQ(text, u"");
    // An unsigned target takes the same 32 bits, so -70000 reads as 4294897296 instead of failing.
    EXPECT_TRUE(rs.GetFieldValue(u"i", un));
    EXPECT_EQ(un, static_cast<std::uint32_t>(-70000));
    n = 99;
    EXPECT_FALSE(rs.GetFieldValue(u"x", n));  // "abc"
    EXPECT_EQ(n, 99);
    // The first move reaches row 3, the second passes the last row.
    rs.MoveNext();
    rs.MoveNext();
    EXPECT_TRUE(rs.IsEOF());
}

TEST_F(AdoWrapper, ConversionTable) {
    // The conversions by themselves, for the types a column can give.
    using talmo::com::Variant;
    // One input with the expected result of both conversions. Where a flag is false, the value
    // beside it is not compared; the loop expects the marker instead.
    struct Case {
        Variant v;
        bool intOk;
        std::int32_t i;
        bool textOk;
        std::u16string text;
    };
    CY cy{};
    // CY counts ten-thousandths, so 35000 is 3.5.
    cy.int64 = 35000;
    DECIMAL dec{};
    // The scale gives the number of decimal places: 1275 with scale 2 is 12.75.
    dec.Lo64 = 1275;
    dec.scale = 2;
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    // Whole days count from 30 December 1899 and the fraction is the time of day: 0.5445023 of
    // 86400 seconds is 47045 seconds, or 13:04:05.
    date.date = 45351.544502314815;  // 2024-02-29 13:04:05
    Variant nul;
    nul.vt = VT_NULL;
    // Fractions are cut, not rounded (12.75 gives 12), and true gives -1, as VARIANT_TRUE does.
    // The two conversions succeed independently: 1e12 is too large for 32 bits but has a text,
    // while the LONGLONG 5 has a number but no text.
    const Case cases[] = {
        {nul, true, 0, true, u""},
        {Variant(true), true, -1, true, u"T"},
        {Variant(false), true, 0, true, u"F"},
        {Variant(SHORT(-5)), true, -5, true, u"-5"},
        {Variant(LONG(70000)), true, 70000, true, u"70000"},
        {Variant(FLOAT(1.5f)), true, 1, true, u"1.5"},
        {Variant(DOUBLE(0.1)), true, 0, true, u"0.10000000000000000555"},
        {Variant(DOUBLE(1e12)), false, 0, true, u"1000000000000"},
        {Variant(cy), false, 0, false, u""},
        {Variant(dec), true, 12, true, u"12.75"},
        {Variant(date), false, 0, true, u"2024-02-29 13:04:05"},
        {Variant(u"12"), true, 12, true, u"12"},
        {Variant(u"abc"), false, 0, true, u"abc"},
        {Variant(LONGLONG(5)), true, 5, false, u""},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        const Case& c = cases[k];
        std::int32_t i = 77;
        EXPECT_EQ(adovalue::toInt32(c.v, i), c.intOk);
        EXPECT_EQ(i, c.intOk ? c.i : 77);
        std::u16string t = u"kept";
        EXPECT_EQ(adovalue::toText(c.v, t, {}), c.textOk);
        EXPECT_EQ(t, c.textOk ? c.text : u"kept");
    }
}

TEST_F(AdoWrapper, OpenOptionsAndClosedConnections) {
    CADODatabase db;
    CADORecordset early(&db);
    EXPECT_FALSE(early.Open(u"SELECT * FROM T"));  // the connection is closed
    EXPECT_FALSE(db.Open(u""));                    // nothing stored yet: the error box
    // One error in total also shows that the recordset's failure on the closed connection raised
    // no box.
    EXPECT_EQ(host.errors.size(), 1u);
    ASSERT_TRUE(db.Open(connection()));
    EXPECT_TRUE(db.IsOpen());
    CADORecordset rs(&db);
    // An open type of 5 is refused and must leave the recordset closed.
    EXPECT_FALSE(rs.Open(u"SELECT * FROM T", 5));
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_TRUE(rs.Open(u"T", CADORecordset::openTable));
    // Leading blanks and a lower-case select must still be recognised as a query, although a table
    // is asked for.
    EXPECT_TRUE(rs.Open(u"  select k FROM T", CADORecordset::openTable));
    EXPECT_TRUE(rs.Open(u"SELECT k FROM T WHERE x = ?", {talmo::com::Variant(u"abc")}));
    std::int32_t k = 0;
    EXPECT_TRUE(rs.GetFieldValue(u"k", k));
    EXPECT_EQ(k, 2);
    // Read forward once, then the same recordset opened as a static query again.
    ASSERT_TRUE(
        rs.OpenForward(u"SELECT k FROM T WHERE k > ? ORDER BY k", {talmo::com::Variant(LONG(1))}));
    std::vector<std::int32_t> keys;
    // Collects column 0 of all rows the forward read gives; the bound 1 excludes the first row.
    EXPECT_TRUE(rs.GetColumnValues(0, keys));
    EXPECT_EQ(keys, (std::vector<std::int32_t>{2, 3}));
    // A forward read must refuse a statement that writes. The count from outside proves that no
    // row was changed before the refusal.
    EXPECT_FALSE(rs.OpenForward(u"UPDATE T SET x = 'y'"));
    EXPECT_EQ(sql("SELECT count(*) FROM T WHERE x = 'y'"), "0\n");
    ASSERT_TRUE(rs.Open(u"SELECT k FROM T ORDER BY k"));
    EXPECT_TRUE(rs.GetFieldValue(u"k", k));
    EXPECT_EQ(k, 1);
    // Statements that write go through Execute with bound values.
    EXPECT_TRUE(db.Execute(u"UPDATE T SET x = ? WHERE k = ?",
                           {talmo::com::Variant(u"O'Brien"), talmo::com::Variant(LONG(3))}));
    EXPECT_EQ(sql("SELECT x FROM T WHERE k = 3"), "O'Brien\n");
    EXPECT_FALSE(db.Execute(u"UPDATE Missing SET x = 1"));
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(rs.Open(u"SELECT * FROM T"));
    EXPECT_FALSE(rs.OpenForward(u"SELECT * FROM T"));
    // An empty text reopens the stored one.
    EXPECT_TRUE(db.Open(u""));
    db.Close();
    // Closing an already closed database must do no harm.
    db.Close();
}

TEST_F(AdoWrapper, KeptCommandsRunTheirOwnStatements) {
    using talmo::com::Variant;
    CADODatabase db;
    ASSERT_TRUE(db.Open(connection()));
    // Both texts are used again and again below, so a command kept for one text must not pick up
    // the values or the statement of the other.
    const std::u16string setText = u"UPDATE T SET x = ? WHERE k = ?";
    const std::u16string setNumber = u"UPDATE T SET i = ? WHERE k = ?";
    // Two statements taking turns, each with its own values.
    for (LONG k = 1; k <= 3; ++k) {
        EXPECT_TRUE(
            db.Execute(setText, {Variant(u"t" + talmo::toUtf16(std::to_string(k))), Variant(k)}));
        EXPECT_TRUE(db.Execute(setNumber, {Variant(k * 10), Variant(k)}));
    }
    EXPECT_EQ(sql("SELECT k, x, i FROM T ORDER BY k"), "1|t1|10\n2|t2|20\n3|t3|30\n");
    // The same text with too few values fails and leaves the rows; with all of them it runs.
    EXPECT_FALSE(db.Execute(setNumber, {Variant(LONG(99))}));
    // The earlier failure with one value must not spoil the same text for later calls.
    EXPECT_TRUE(db.Execute(setNumber, {Variant(LONG(7)), Variant(LONG(2))}));
    // Reopened, the statements run on the new connection.
    db.Close();
    EXPECT_FALSE(db.Execute(setNumber, {Variant(LONG(8)), Variant(LONG(3))}));
    ASSERT_TRUE(db.Open(connection()));
    EXPECT_TRUE(db.Execute(setNumber, {Variant(LONG(9)), Variant(LONG(3))}));
    // Row 1 keeps 10 from the loop, row 2 has the 7, and row 3 has 9; an 8 would mean that the
    // call on the closed connection had reached the file.
    EXPECT_EQ(sql("SELECT k, x, i FROM T ORDER BY k"), "1|t1|10\n2|t2|7\n3|t3|9\n");
}

TEST_F(AdoWrapper, CompactionCopiesTheDatabase) {
    // Writes about a megabyte (2000 texts of 500 characters) and deletes it again. SQLite keeps
    // the freed pages in the file, so lib.mdb stays large and a compacted copy must come out
    // smaller.
    sql("CREATE TABLE Big (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
        "WHERE i < 2000) INSERT INTO Big SELECT printf('%0500d', i) FROM n; DELETE FROM Big;");
    const std::string before = sql(".dump T");
    EXPECT_TRUE(CompactJetDatabase(connection(),
                                   u"Provider=Microsoft.JET.OLEDB.4.0;Data source=E:\\copy.mdb"));
    EXPECT_EQ(run("sqlite3 " + quote(dir.path("copy.mdb")) + " 'PRAGMA integrity_check'").out,
              "ok\n");
    EXPECT_EQ(run("sqlite3 " + quote(dir.path("copy.mdb")) + " '.dump T'").out, before);
    EXPECT_LT(std::filesystem::file_size(dir.path("copy.mdb")),
              std::filesystem::file_size(dir.path("lib.mdb")));
    // While another process holds the file, nothing is written. The holder says when it holds
    // the file and holds it until told to stop.
    const std::string ready = dir.path("holder.ready"), stop = dir.path("holder.stop");
    // The ready file is made only after BEGIN IMMEDIATE has the write lock, so its presence proves
    // the file is held. The holder runs in the background with its output redirected, so that run
    // need not wait for it, and it gives up after 120 seconds if no stop file appears.
    run("/usr/bin/python3 -c " +
        quote("import sqlite3,sys,time,os\n"
              "c=sqlite3.connect(sys.argv[1])\n"
              "c.execute('BEGIN IMMEDIATE')\n"
              "open(sys.argv[2],'w').close()\n"
              "t=time.time()\n"
              "while not os.path.exists(sys.argv[3]) and time.time()-t<120: time.sleep(0.02)\n") +
        " " + quote(dir.path("lib.mdb")) + " " + quote(ready) + " " + quote(stop) +
        " >/dev/null 2>&1 &");
    // Waits up to 60 seconds (6000 times 10 ms), well within the holder's own limit.
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the holder did not start";
    EXPECT_FALSE(CompactJetDatabase(connection(),
                                    u"Provider=Microsoft.JET.OLEDB.4.0;Data source=E:\\copy2.mdb"));
    // Creating the stop file ends the holder's loop, and its lock goes with the process.
    if (std::FILE* f = std::fopen(stop.c_str(), "w")) std::fclose(f);
    EXPECT_FALSE(std::filesystem::exists(dir.path("copy2.mdb")));
}
