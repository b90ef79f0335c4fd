#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "engine_helpers.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

constexpr DeviceLimits kLimits{10, kBigCap, 5};

class DeviceTable : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return scratch_.local(name); }
    ScratchFolder scratch_;
};

TEST_F(DeviceTable, NewSetIsEmptyAndColumnsGrowTheRecordLength) {
    auto table = createTable(scratch_, kLimits, {});
    ASSERT_TRUE(table);
    int length = -5;
    EXPECT_TRUE(table->getRecordLength(&length));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(std::filesystem::file_size(path("DB.hdr")), 2092u + 548 * 5 + 2 * 10 * 5 + 4 * 10);
    EXPECT_EQ(std::filesystem::file_size(path("DB.dat")), 0u);

    ASSERT_TRUE(table->addColumn(u"TIT2", u'C', false, 39, 0, 0, false));
    EXPECT_TRUE(table->getRecordLength(&length));
    EXPECT_EQ(length, 8 + 78);
    ASSERT_TRUE(table->addColumn(u"TRCK", u'N', true, 4, 0, 0, false));
    EXPECT_TRUE(table->getRecordLength(&length));
    EXPECT_EQ(length, 8 + 78 + 4);
    EXPECT_TRUE(std::filesystem::exists(indexFile(scratch_, "TRCK")));
    EXPECT_EQ(std::filesystem::file_size(indexFile(scratch_, "TRCK")), 0u);
    EXPECT_EQ(table->getIndexFileList(), u"System\\Data\\DB_TRCK.idx;");
    EXPECT_EQ(table->getDataFileName(), u"DB.dat");
    EXPECT_EQ(table->getHeaderPath(), scratch_.engine() + u"\\DB.hdr");

    std::string out;
    ASSERT_EQ(runPeer(scratch_, "dump '" + scratch_.local() + "' DB 10 5", &out), 0) << out;
    EXPECT_NE(out.find("header used=0 deleted=0 columns=2 recordLength=90 dataSize=0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dataPath \"System\\\\Data\\\\DB.dat\""), std::string::npos) << out;
    EXPECT_NE(out.find("column 1 TRCK id=67 type=N width=4 param1=0 param2=0 indexed=1 case=0 "
                       "offset=86 indexPath=\"System\\\\Data\\\\DB_TRCK.idx\""),
              std::string::npos)
        << out;
}

TEST_F(DeviceTable, AddColumnAcceptsOnlyKnownTagsOfTheirType) {
    auto table = createTable(scratch_, {10, kBigCap, 4}, {});
    ASSERT_TRUE(table);
    struct Case {
        const char16_t* tag;
        char16_t letter;
        int width;
        bool ok;
    };
    const Case cases[] = {
        {u"TRCK", u'C', 8, false},     // the tag is a number
        {u"TRCK", u'N', 4, true},      //
        {u"TRCK", u'N', 4, false},     // already there
        {u"DELETED", u'U', 4, false},  // not a column tag
        {u"CRC", u'N', 4, false},      //
        {u"ZZZZ", u'C', 8, false},     // unknown tag
        {u"tit2", u'C', 8, false},     // tags are case-sensitive
        {u"TIT2", u'x', 8, false},     // unknown letter
        {u"TIT2", u'C', -1, false},    // negative width
        {u"@DU7", u'B', 4, true},      // a U tag takes any letter
        {u"@DU8", u'C', 8, true},      //
        {u"@DU9", u'U', 4, true},      //
        {u"TPE1", u'C', 8, false},     // no free column position
    };
    for (const auto& k : cases) {
        EXPECT_EQ(table->addColumn(k.tag, k.letter, false, k.width, 0, 0, false), k.ok)
            << talmo::toUtf8(k.tag) << " " << static_cast<char>(k.letter);
    }
    EXPECT_EQ(table->getColumnCount(), 4);
    char16_t letter = 0;
    EXPECT_TRUE(table->getColumnType(u"@DU7", &letter));
    EXPECT_EQ(letter, u'B');
    EXPECT_TRUE(table->getColumnType(u"DELETED", &letter));
    EXPECT_EQ(letter, u'U');
    EXPECT_FALSE(table->getColumnType(u"TIT2", &letter));
    EXPECT_EQ(letter, u'U');
}

// Records appended after the last header write were never committed: open cuts them off. A data
// file shorter than the header says has lost committed records and is not opened.
TEST_F(DeviceTable, OpenCutsBackAnUncommittedTailAndRefusesAShortDataFile) {
    std::vector<std::uint8_t> committed;
    std::vector<std::uint8_t> uncommitted;  // one more whole record, never counted
    {
        auto table = createTable(scratch_, kLimits, {{u"TIT2", u'C', 20, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"one"}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"two"}}));
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
        committed = readFile(path("DB.dat"));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"three"}}));
        ASSERT_TRUE(table->flushAppends());
        const auto all = readFile(path("DB.dat"));
        uncommitted.assign(all.begin() + static_cast<std::ptrdiff_t>(committed.size()), all.end());
    }
    const auto header = readFile(path("DB.hdr"));
    const auto index = readFile(indexFile(scratch_, "TIT2"));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        bool opens;
    };
    auto longer = [&](std::size_t extra) {
        auto d = committed;
        d.insert(d.end(), uncommitted.begin(),
                 uncommitted.begin() + static_cast<std::ptrdiff_t>(extra));
        return d;
    };
    const Case cases[] = {
        {"longer by one record", longer(uncommitted.size()), true},
        {"longer by one byte", longer(1), true},
        {"longer by a partial record", longer(uncommitted.size() / 2), true},
        {"shorter by one byte", {committed.begin(), committed.end() - 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("DB.dat"), c.data);
        PCDeviceTable table(u"Dev0", kLimits);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(table.open(u"DB", scratch_.engine(), u"System\\Data", 0), c.opens);
        const std::string said = ::testing::internal::GetCapturedStderr();
        std::string out;
        if (c.opens) {
            // One line says what was cut, and nothing else needed repair.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("DB.dat: cut back"), std::string::npos) << said;
            EXPECT_EQ(readFile(path("DB.dat")), committed);
            EXPECT_EQ(table.getUsedRecordCount(), 2);
            EXPECT_EQ(text(table, 1, u"TIT2"), u"two");
            EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 5", &out), 0)
                << out;
        } else {
            EXPECT_EQ(table.getColumnCount(), 0);  // closed
            EXPECT_EQ(table.getDataFileName(), u"");
            EXPECT_EQ(readFile(path("DB.dat")), c.data);
            EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 5", &out), 1)
                << out;
        }
        EXPECT_EQ(readFile(path("DB.hdr")), header);
        EXPECT_EQ(readFile(indexFile(scratch_, "TIT2")), index);
    }
    // Another capacity gives another header size: not this database.
    writeFile(path("DB.dat"), committed);
    EXPECT_FALSE(openTable(scratch_, {11, kBigCap, 5}));
}

// Counts in the header that disagree with the data are corrected on disk when the set is opened.
TEST_F(DeviceTable, OpenCorrectsCountsThatDisagreeWithTheData) {
    {
        auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4, true}});
        ASSERT_TRUE(table);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(appendRecord(*table, {{u"TRCK", i}}));
        }
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
        // Marked in the data, not yet counted in the header file: a deletion killed between its
        // two writes.
        ASSERT_TRUE(markDeleted(*table, 2, true, false));
        ASSERT_TRUE(table->flushAppends());
    }
    struct Case {
        const char* what;
        int used;
        int deleted;
    };
    const Case cases[] = {{"deleted count one below the marks", 4, 0},
                          {"deleted count above the marks", 4, 3},
                          {"used count below its record starts", 3, 0},
                          {"used count above its record starts", 6, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto header = readFile(path("DB.hdr"));
        storeI32(&header[kOffUsedRecordCount], c.used);
        storeI32(&header[kOffDeletedRecordCount], c.deleted);
        writeFile(path("DB.hdr"), header);
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->getUsedRecordCount(), 4);
        EXPECT_EQ(table->getDeletedRecordCount(), 1);
        std::string out;
        EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 5", &out), 0) << out;
    }
}

// Every count, offset, width and name read from the player's disk is checked: a damaged set is
// refused, never read out of bounds.
TEST_F(DeviceTable, DamagedHeadersAreNotOpened) {
    {
        auto table =
            createTable(scratch_, kLimits, {{u"TIT2", u'C', 20, true}, {u"TRCK", u'N', 4, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"one"}, {u"TRCK", 1}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"two"}, {u"TRCK", 2}}));
        ASSERT_TRUE(table->saveHeader());
    }
    const auto good = readFile(path("DB.hdr"));
    const int c = kLimits.columnSlots;
    const int n = kLimits.maxRecords;
    const std::size_t starts = 2088 + 548 * c + 2 * n * c;
    const std::size_t offsets = 2088 + 548 * c;
    struct Damage {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    auto i32 = [](std::int32_t v) {
        std::vector<std::uint8_t> b(4);
        storeI32(b.data(), v);
        return b;
    };
    auto u16s = [](std::u16string s) {
        std::vector<std::uint8_t> b;
        for (char16_t u : s) {
            b.push_back(static_cast<std::uint8_t>(u));
            b.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        b.push_back(0);
        b.push_back(0);
        return b;
    };
    const Damage damages[] = {
        {"column count above C", 1048, i32(c + 1)},
        {"negative column count", 1048, i32(-1)},
        {"used count above N", 1040, i32(n + 1)},
        {"deleted count above used", 1044, i32(3)},
        {"negative width", 1052 + 8, i32(-4)},
        {"huge width", 1052 + 8, i32(1 << 30)},
        {"first record start", starts, i32(4)},
        {"record end beyond the data", starts + 4, i32(70000)},
        {"record shorter than its words", starts + 4, i32(2)},
        {"value offset beyond the record", offsets + 2, {0x60, 0xEA}},
        {"value offsets out of order", offsets, {0x20, 0x00}},
        {"data path leaves the folder", 8, u16s(u"..\\..\\evil.dat")},
        {"data path with a drive", 8, u16s(u"C:\\evil.dat")},
        {"index path with a slash", 1052 + 32, u16s(u"System\\Data\\..\\x/y.idx")},
        {"data size beyond the file", 2084 + 548 * c, i32(9999)},
    };
    for (const auto& d : damages) {
        auto bytes = good;
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<long>(d.at));
        writeFile(path("DB.hdr"), bytes);
        PCDeviceTable table(u"Dev0", kLimits);
        EXPECT_FALSE(table.open(u"DB", scratch_.engine(), u"System\\Data", 0)) << d.what;
        EXPECT_EQ(table.getUsedRecordCount(), 0) << d.what;
    }
    writeFile(path("DB.hdr"), good);
    EXPECT_TRUE(openTable(scratch_, kLimits));
}

// The records the header counts are read as records before the set is opened: a data file of
// the right size whose contents are not records (zeroed by an unplug that kept its size) is
// refused like a damaged header, never repaired into a set of empty records.
TEST_F(DeviceTable, DataThatIsNotRecordsIsNotOpened) {
    {
        auto table =
            createTable(scratch_, kLimits, {{u"TIT2", u'C', 20, true}, {u"TRCK", u'N', 4, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"one"}, {u"TRCK", 1}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"two"}, {u"TRCK", 2}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 3}}));  // a text never set
        ASSERT_TRUE(table->saveHeader());
    }
    const auto good = readFile(path("DB.dat"));
    // Records 0 and 1: DELETED, CRC, "one"/"two" with its terminator (8 bytes), TRCK.
    ASSERT_EQ(good.size(), 20u + 20u + 16u);
    struct Damage {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const Damage damages[] = {
        {"every byte zero", 0, std::vector<std::uint8_t>(good.size(), 0)},
        {"a record of zeros", 20, std::vector<std::uint8_t>(20, 0)},
        {"a DELETED word other than 0 or 1", 20, {7, 0, 0, 0}},
        {"a text without its terminator", 14, {'x', 0}},
        {"a text with a zero inside", 10, {0, 0}},
    };
    // A time the clean mark never saw: the mark cannot vouch for the damaged file.
    const auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::hours(100);
    for (const auto& d : damages) {
        auto bytes = good;
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<long>(d.at));
        writeFile(path("DB.dat"), bytes);
        std::filesystem::last_write_time(path("DB.dat"), stale);
        std::string out;
        EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 5", &out), 1)
            << d.what << ": " << out;
        PCDeviceTable table(u"Dev0", kLimits);
        EXPECT_FALSE(table.open(u"DB", scratch_.engine(), u"System\\Data", 0)) << d.what;
        // Refused as it was found: nothing repaired, nothing cut.
        EXPECT_EQ(readFile(path("DB.dat")), bytes) << d.what;
    }
    writeFile(path("DB.dat"), good);
    auto table = openTable(scratch_, kLimits);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getUsedRecordCount(), 3);
}

TEST_F(DeviceTable, DeletedCountStaysWithinItsBounds) {
    auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 1}}));
    PCRecordCursor cursor(kBigCap, table.get());
    cursor.setIndex(0);
    ASSERT_TRUE(cursor.read());
    EXPECT_TRUE(table->onRecordRestored(&cursor, false));
    EXPECT_EQ(table->getDeletedRecordCount(), 0);
    EXPECT_TRUE(table->setRecordCounts(1, 1));
    EXPECT_FALSE(table->onRecordDeleted(&cursor, false));  // not saved: answers false
    EXPECT_EQ(table->getDeletedRecordCount(), 1);
    // Counts outside the capacity are refused.
    EXPECT_FALSE(table->setRecordCounts(11, 0));
    EXPECT_FALSE(table->setRecordCounts(1, 2));
    EXPECT_FALSE(table->setRecordCounts(-1, 0));
}

TEST_F(DeviceTable, RecordNumbersAreCheckedAgainstTheCapacity) {
    auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 7}}));
    int value = -1;
    EXPECT_FALSE(table->setRecordEnd(10, 5));  // record N
    EXPECT_TRUE(table->setRecordEnd(9, 0));
    EXPECT_TRUE(table->getRecordStart(10, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(table->getRecordStart(11, &value));
    EXPECT_FALSE(table->getRecordStart(-1, &value));
    EXPECT_TRUE(table->getRecordSize(0, &value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(table->getRecordSize(11, &value));
    for (int record : {-1, 10, 1 << 30}) {
        EXPECT_FALSE(table->getValueOffset(u"TRCK", record, &value)) << record;
        EXPECT_FALSE(table->getValueLength(u"TRCK", record, &value)) << record;
        EXPECT_FALSE(table->setValueOffsetAt(0, record, 8)) << record;
        EXPECT_FALSE(table->setValueOffset(u"TRCK", record, 8)) << record;
        EXPECT_FALSE(table->setRecordEnd(record, 8)) << record;
    }
    EXPECT_FALSE(table->setValueOffsetAt(1, 0, 8));  // no such column position
    EXPECT_TRUE(table->getValueLength(u"TRCK", 0, &value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(table->getValueLength(u"TIT2", 0, &value));
}

TEST_F(DeviceTable, ReadHeaderCountsWithoutOpening) {
    {
        auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 1}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 2}}));
        ASSERT_TRUE(markDeleted(*table, 0, true, true));
    }
    PCDeviceTable reader(u"Dev0", kLimits);
    int used = -1;
    int deleted = -1;
    EXPECT_TRUE(reader.readHeaderCounts(u"DB.hdr", u"x", scratch_.engine(), 0, &used, &deleted));
    EXPECT_EQ(used, 2);
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(reader.readHeaderCounts(u"DB", u"", scratch_.engine(), 0, &used, &deleted));
    EXPECT_EQ(used, 2);
    PCDeviceTable other(u"Dev0", {20, kBigCap, 5});
    EXPECT_FALSE(other.readHeaderCounts(u"DB", u"", scratch_.engine(), 0, &used, &deleted));
    EXPECT_EQ(used, 0);
    EXPECT_EQ(deleted, 0);
    EXPECT_FALSE(reader.readHeaderCounts(u"Missing", u"", scratch_.engine(), 0, &used, &deleted));
}

TEST_F(DeviceTable, NameWithExtensionNamesTheHeader) {
    auto table = createTable(scratch_, kLimits, {}, u"DB.hdr");
    ASSERT_TRUE(table);
    EXPECT_TRUE(std::filesystem::exists(path("DB.hdr")));
    EXPECT_TRUE(std::filesystem::exists(path("DB.dat")));
    EXPECT_TRUE(openTable(scratch_, kLimits, u"DB"));
}

TEST_F(DeviceTable, StoredPathsUseAll256UnitsButAreNeverCut) {
    // A folder of 249 units, its backslash and "DB.dat" fill the 256 units exactly.
    const std::u16string folder(249, u'f');
    auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4}}, u"DB", folder);
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 3}}));
    ASSERT_TRUE(table->saveHeader());
    table.reset();
    const auto header = readFile(path("DB.hdr"));
    EXPECT_EQ(loadU16(&header[8 + 2 * 255]), u't');  // the last unit of "...\DB.dat"
    EXPECT_EQ(loadU16(&header[520 - 2]), u't');
    auto reopened = openTable(scratch_, kLimits, u"DB", folder);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(number(*reopened, 0, u"TRCK"), 3);
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 5", &out), 0) << out;
    // One unit more would cut the file name: such a set is not made.
    PCDeviceTable longer(u"Dev0", kLimits);
    EXPECT_FALSE(longer.create(u"DB", scratch_.engine(), folder + u"g", 0));
}

TEST_F(DeviceTable, CopyToAnotherFolder) {
    {
        auto table =
            createTable(scratch_, kLimits, {{u"TIT2", u'C', 20, true}, {u"TRCK", u'N', 4, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"one"}, {u"TRCK", 1}}));
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
        EXPECT_TRUE(table->copyTo(u"DB", scratch_.engine(), scratch_.engine("copy/sub")));
        EXPECT_FALSE(table->copyTo(u"Nope", scratch_.engine(), scratch_.engine("copy2")));
    }
    PCDeviceTable copy(u"Dev0", kLimits);
    ASSERT_TRUE(copy.open(u"DB", scratch_.engine("copy/sub"), u"copy\\sub", 0));
    EXPECT_EQ(text(copy, 0, u"TIT2"), u"one");
    EXPECT_EQ(readFile(indexFile(scratch_, "TRCK", "copy/sub")),
              readFile(indexFile(scratch_, "TRCK")));
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local("copy/sub") + "' DB 10 5", &out), 0)
        << out;
}

TEST_F(DeviceTable, HeaderRewriteLeavesNoTemporaryFile) {
    auto table = createTable(scratch_, kLimits, {{u"TRCK", u'N', 4}});
    ASSERT_TRUE(table);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(table->saveHeader());
    }
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.local())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "DB.hdr" || name == "DB.dat") << name;
    }
}

}  // namespace
}  // namespace talmo::devicedb
