/*
 * Runs a table's record cursor against real files in a scratch folder and checks the results
 * through the table API, the raw bytes on disk and an independent peer reader. A fixture builds a
 * fresh three-column table for each test; records go in through appendRecord, and a cursor is then
 * placed with setIndex and loaded with read before values are compared or staged. Appended records
 * may sit in memory for a while, so tests that inspect DB.dat directly flush or destroy the table
 * first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_helpers.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

// The 10 and the 4 are repeated in the peer's dump command in the size cap test, so change them
// together.
constexpr DeviceLimits kLimits{10, kBigCap, 4};

class RecordCursor : public ::testing::Test {
  protected:
    void SetUp() override {
        // COMM is declared wider than 255 on purpose, so that the fixed text limit cuts its values
        // and not the column width.
        table_ =
            createTable(scratch_, kLimits,
                        {{u"TIT2", u'C', 5, true}, {u"TRCK", u'N', 4, true}, {u"COMM", u'C', 300}});
        // A fatal failure here makes gtest skip the test body, which is why the tests dereference
        // table_ without checking it.
        ASSERT_TRUE(table_);
    }
    // Declared before table_ so that it is destroyed after it: the table closes while its folder
    // still exists.
    ScratchFolder scratch_;
    std::unique_ptr<PCDeviceTable> table_;
};

TEST_F(RecordCursor, TextIsCutToTheColumnWidth) {
    ASSERT_TRUE(
        appendRecord(*table_, {{u"TIT2", u"abcdefgh"}, {u"COMM", std::u16string(400, u'x')}}));
    EXPECT_EQ(text(*table_, 0, u"TIT2"), u"abcd");  // width 5: four units and the terminator
    EXPECT_EQ(text(*table_, 0, u"COMM"), std::u16string(255, u'x'));  // never beyond 255
    int length = 0;
    EXPECT_TRUE(table_->getValueLength(u"TIT2", 0, &length));
    // The length is in bytes and counts the terminator: (4 + 1) units of 2 bytes give 10.
    EXPECT_EQ(length, 10);
}

TEST_F(RecordCursor, EmptyAndUnassignedValues) {
    // Nothing staged: every value is four zero bytes.
    ASSERT_TRUE(appendRecord(*table_, {}));
    ASSERT_TRUE(appendRecord(*table_, {{u"TIT2", u""}}));
    ASSERT_TRUE(table_->flushAppends());
    const auto data = readFile(scratch_.local("DB.dat"));
    // The first record is 8 bytes plus three untouched values of 4, so 20. In the second, the
    // assigned empty string takes only its 2-byte terminator, so 18, and the file holds 38.
    ASSERT_EQ(data.size(), (8u + 3 * 4) + (8u + 2 + 4 + 4));
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 20, [](auto b) { return b == 0; }));
    // The two stored forms differ in size but must read back alike.
    EXPECT_EQ(text(*table_, 0, u"TIT2"), u"");
    EXPECT_EQ(number(*table_, 0, u"TRCK"), 0);
    EXPECT_EQ(text(*table_, 1, u"TIT2"), u"");
}

TEST_F(RecordCursor, StagingTheCurrentValueChangesNothing) {
    ASSERT_TRUE(appendRecord(*table_, {{u"TIT2", u"abc"}, {u"TRCK", 3}}));
    PCRecordCursor cursor(kBigCap, table_.get());
    cursor.setIndex(0);
    ASSERT_TRUE(cursor.read());
    ASSERT_TRUE(cursor.setString(u"TIT2", u"abc"));
    ASSERT_TRUE(cursor.setInt(u"TRCK", 3));
    std::vector<std::u16string> changed;
    cursor.getChangedColumns(&changed);
    EXPECT_TRUE(changed.empty());
    // Same length as the stored text, so only a comparison of the contents can notice the change.
    ASSERT_TRUE(cursor.setString(u"TIT2", u"abd"));
    cursor.getChangedColumns(&changed);
    EXPECT_EQ(changed, std::vector<std::u16string>{u"TIT2"});
}

TEST_F(RecordCursor, ValuesOfTheWrongKindAreRefused) {
    ASSERT_TRUE(appendRecord(*table_, {{u"TIT2", u"abc"}, {u"TRCK", 3}}));
    PCRecordCursor cursor(kBigCap, table_.get());
    cursor.setIndex(0);
    ASSERT_TRUE(cursor.read());
    // Both outputs start with non-empty values so that the checks below prove a refused read
    // clears them.
    std::int32_t n = 5;
    std::u16string s = u"x";
    EXPECT_FALSE(cursor.getInt(u"TIT2", &n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(cursor.getString(u"TRCK", &s));
    EXPECT_EQ(s, u"");
    EXPECT_FALSE(cursor.setInt(u"TIT2", 1));
    EXPECT_FALSE(cursor.setString(u"TRCK", u"1"));
    EXPECT_FALSE(cursor.setString(u"TPE1", u"no such column"));
}

TEST_F(RecordCursor, ReadingPastTheLastRecordFails) {
    // With one record, index 0 is the only readable one; 1 is just past the end. The last read
    // shows that earlier failures do not spoil the cursor.
    ASSERT_TRUE(appendRecord(*table_, {{u"TRCK", 1}}));
    PCRecordCursor cursor(kBigCap, table_.get());
    cursor.setIndex(1);
    EXPECT_FALSE(cursor.read());
    cursor.setIndex(-1);
    EXPECT_FALSE(cursor.read());
    cursor.setIndex(0);
    EXPECT_TRUE(cursor.read());
}

TEST_F(RecordCursor, MarkingRewritesTheRecordInPlace) {
    ASSERT_TRUE(appendRecord(*table_, {{u"TIT2", u"a"}, {u"TRCK", 1}}));
    ASSERT_TRUE(appendRecord(*table_, {{u"TIT2", u"b"}, {u"TRCK", 2}}));
    ASSERT_TRUE(table_->flushAppends());  // appended records reach the file in blocks
    const auto before = readFile(scratch_.local("DB.dat"));
    ASSERT_TRUE(markDeleted(*table_, 1, true, true));
    auto after = readFile(scratch_.local("DB.dat"));
    ASSERT_EQ(after.size(), before.size());
    int start = 0;
    ASSERT_TRUE(table_->getRecordStart(1, &start));
    EXPECT_EQ(loadI32(&after[start]), 1);
    // Undoing this single byte must restore the whole file, which proves that marking touched
    // nothing else, neither the values nor the other record.
    after[start] = 0;
    EXPECT_EQ(after, before);
    EXPECT_EQ(table_->getDeletedRecordCount(), 1);
    // Marking again changes nothing; restoring lowers the count.
    EXPECT_TRUE(markDeleted(*table_, 1, true, true));
    EXPECT_EQ(table_->getDeletedRecordCount(), 1);
    EXPECT_TRUE(markDeleted(*table_, 1, false, true));
    EXPECT_EQ(table_->getDeletedRecordCount(), 0);
}

// A record that cannot be written is never counted, indexed or left half on disk.
TEST_F(RecordCursor, AFailedWriteLeavesNoPhantomRecord) {
    ScratchFolder wide("wide");
    // Every text tag at full width: 130 values of 512 bytes do not fit 16-bit value offsets.
    std::vector<ColumnSpec> columns;
    // The counter is an int because a 16-bit one would wrap at 0xFFFF and never end the loop.
    for (int id = 0; id <= 0xFFFF; ++id) {
        std::u16string tag;
        int code = 0;
        if (getTagName(id, &tag) && !tag.empty() && getTagTypeCodeById(id, &code) &&
            code == kTypeText) {
            columns.push_back({tag, u'C', 256, tag == u"FNAM"});
        }
    }
    // The failure below depends on this count: the last value would start 129 * 512 = 66048 bytes
    // after the first, above the 65535 a 16-bit offset can hold. With far fewer columns the record
    // would fit.
    ASSERT_EQ(columns.size(), 130u);
    const DeviceLimits limits{10, kBigCap, static_cast<std::int32_t>(columns.size())};
    auto table = createTable(wide, limits, columns);
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"small.mp3"}}));
    const auto headerBefore = readFile(wide.local("DB.hdr"));

    std::vector<Cell> cells;
    for (const auto& c : columns) {
        // 255 units and the terminator fill the 512 bytes.
        cells.push_back({c.tag, std::u16string(255, u'y')});
    }
    EXPECT_FALSE(appendRecord(*table, cells, 1));
    EXPECT_EQ(table->getUsedRecordCount(), 1);
    int dataSize = 0;
    ASSERT_TRUE(table->getDataSize(&dataSize));
    // Flushed so that the file can be compared with the table's own size; leftovers of the failed
    // record would show up as extra bytes.
    ASSERT_TRUE(table->flushAppends());
    EXPECT_EQ(static_cast<std::uintmax_t>(dataSize),
              std::filesystem::file_size(wide.local("DB.dat")));
    EXPECT_EQ(readFile(wide.local("DB.hdr")), headerBefore);
    PCColumnIndex* index = nullptr;
    ASSERT_TRUE(table->getColumnIndex(u"FNAM", &index));
    EXPECT_EQ(index->size(), 1u);

    // The next record takes the number the failed one would have had.
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"next.mp3"}}, 1));
    EXPECT_EQ(text(*table, 1, u"FNAM"), u"next.mp3");
    std::string out;
    EXPECT_EQ(
        runPeer(wide, "check '" + wide.local() + "' DB 10 " + std::to_string(columns.size()), &out),
        0)
        << out;
}

TEST_F(RecordCursor, OnlyTheNewestRecordIsAppended) {
    ASSERT_TRUE(appendRecord(*table_, {{u"TRCK", 1}}));
    PCRecordCursor cursor(kBigCap, table_.get());
    cursor.setIndex(0);
    ASSERT_TRUE(cursor.read());
    // Staging a change to an existing record is allowed; it is the append that must be refused.
    ASSERT_TRUE(cursor.setInt(u"TRCK", 9));
    EXPECT_FALSE(cursor.writeRecord(0));  // record 0 is already on disk
    EXPECT_EQ(table_->getUsedRecordCount(), 1);
}

// At the size cap nothing is staged or appended; a deletion mark, written in place, still goes
// through (or a full player would keep listing songs deleted from it), and grows nothing.
TEST_F(RecordCursor, TheSizeCapStopsEveryWriteButADeletionMark) {
    ASSERT_TRUE(appendRecord(*table_, {{u"TRCK", 1}}));
    ASSERT_TRUE(appendRecord(*table_, {{u"TRCK", 2}}));
    int dataSize = 0;
    ASSERT_TRUE(table_->getDataSize(&dataSize));
    // The cap equals the present data size, so this cursor is already full, while the table itself
    // was created with the large cap.
    PCRecordCursor cursor(dataSize, table_.get());
    // Index 2 is the slot after the two existing records, where a new one would go.
    cursor.setIndex(2);
    EXPECT_FALSE(cursor.setInt(u"TRCK", 3));
    EXPECT_FALSE(cursor.setString(u"TIT2", u"x"));
    EXPECT_FALSE(cursor.writeRecord(0));
    cursor.setIndex(0);
    EXPECT_TRUE(cursor.read());  // reading still works
    std::int32_t v = 0;
    EXPECT_TRUE(cursor.getInt(u"TRCK", &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(cursor.setDeleted(true, true));
    EXPECT_EQ(table_->getUsedRecordCount(), 2);
    EXPECT_EQ(table_->getDeletedRecordCount(), 1);
    int after = 0;
    ASSERT_TRUE(table_->getDataSize(&after));
    EXPECT_EQ(after, dataSize);
    // The table goes away before the peer opens the files, as nothing in this test flushes the
    // appended records explicitly.
    table_.reset();
    // The independent reader: record 0 marked, record 1 live, the data file no longer.
    std::string out;
    ASSERT_EQ(runPeer(scratch_, "dump '" + scratch_.local() + "' DB 10 4", &out), 0) << out;
    EXPECT_NE(out.find("header used=2 deleted=1 "), std::string::npos) << out;
    // The newline ends the number, so that an expected 40 could not match a reported 400; the
    // trailing spaces in the other patterns do the same.
    EXPECT_NE(out.find("dataSize=" + std::to_string(dataSize) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("record 0 deleted=1 "), std::string::npos) << out;
    EXPECT_NE(out.find("record 1 deleted=0 "), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::file_size(scratch_.local("DB.dat")),
              static_cast<std::uintmax_t>(dataSize));
}

}  // namespace
}  // namespace talmo::devicedb
