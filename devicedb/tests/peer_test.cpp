// The independent Python reader and writer of the file set judges the engine both ways.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_helpers.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

// GoogleTest builds a new fixture object for each test, so each test works in a scratch_ of its
// own, and the fixed database name DB never meets another test's files.
class PeerFileSet : public ::testing::Test {
  protected:
    ScratchFolder scratch_;
};

TEST_F(PeerFileSet, PeerReadsWhatTheEngineWrote) {
    // The 50 and the 6 come back as the last two arguments of the dump command below; change them
    // together. The third limit may exceed the number of columns, here 6 against 5.
    const DeviceLimits limits{50, kBigCap, 6};
    auto table = createTable(scratch_, limits,
                             {{u"FPTH", u'C', 128},
                              {u"FNAM", u'C', 64, true},
                              {u"TIT2", u'C', 40, true},
                              {u"TRCK", u'N', 4, true},
                              {u"TYER", u'N', 4}},
                             u"DB", u"System\\Data");
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"FPTH", u"Music\\"},
                                      {u"FNAM", u"B.mp3"},
                                      {u"TIT2", u"Zebra"},
                                      {u"TRCK", 2},
                                      {u"TYER", 1999}}));
    ASSERT_TRUE(appendRecord(*table, {{u"FPTH", u"Music\\"},
                                      {u"FNAM", u"a.mp3"},
                                      {u"TIT2", u"\uC548\uB155 \u00E9t\u00E9"},
                                      {u"TRCK", -3}}));
    // FPTH, TRCK and TYER are left out on purpose: the dump must show them as an empty string and
    // zeros.
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"gone.wma"}, {u"TIT2", u"abc"}}));
    ASSERT_TRUE(markDeleted(*table, 2, true, false));
    // With no values at all, record 3 shares TRCK 0 with record 2, which puts a tie into the TRCK
    // index.
    ASSERT_TRUE(appendRecord(*table, {}));
    // The peer works from the files on disk, not from this table, so the header and the indexes
    // have to be brought up to date before the dump.
    ASSERT_TRUE(table->saveHeader());
    ASSERT_TRUE(table->loadIndexes(false));

    std::string out;
    ASSERT_EQ(runPeer(scratch_, "dump '" + scratch_.local() + "' DB 50 6", &out), 0) << out;
    // The peer prints paths and text escaped, so one backslash in a value takes four in these
    // literals. TRCK's offset is 8 + 2 * (128 + 64 + 40) = 472, as text widths count two-byte
    // characters. Record 1 starts at 54: 8 bytes, then 14 + 12 + 12 for the terminated strings and
    // 4 + 4 for the numbers. Index entries read deleted flag, record, key; -3 appears as fffffffd
    // yet sorts before 0, and equal keys keep record order.
    const char* expected[] = {
        "header used=4 deleted=1 columns=5 recordLength=",
        "dataPath \"System\\\\Data\\\\DB.dat\"",
        "headerPath \"System\\\\Data\\\\DB.hdr\"",
        "column 0 FPTH id=61442 type=C width=128 param1=0 param2=0 indexed=0 case=0 offset=8 "
        "indexPath=\"\"",
        "column 3 TRCK id=67 type=N width=4 param1=0 param2=0 indexed=1 case=0 offset=472",
        "record 0 deleted=0 crc=0 start=0 FPTH=\"Music\\\\\" FNAM=\"B.mp3\" TIT2=\"Zebra\" "
        "TRCK=2 TYER=1999\n",
        "record 1 deleted=0 crc=0 start=54 FPTH=\"Music\\\\\" FNAM=\"a.mp3\" "
        "TIT2=\"\\uc548\\ub155 \\u00e9t\\u00e9\" TRCK=-3 TYER=0\n",
        "record 2 deleted=1 crc=0 start=110 FPTH=\"\" FNAM=\"gone.wma\" TIT2=\"abc\" TRCK=0 "
        "TYER=0\n",
        "record 3 deleted=0 crc=0 start=156 FPTH=\"\" FNAM=\"\" TIT2=\"\" TRCK=0 TYER=0\n",
        "index FNAM 0:1:",  // a.mp3 before B.mp3 (folded), gone.wma, then the empty one
        "index TRCK 0:1:fffffffd 1:2:00000000 0:3:00000000 0:0:00000002\n",
        "index TIT2 1:2:1c57db13 0:0:",
    };
    // Each entry is searched for anywhere in the output, so their order is not checked. An entry
    // ending in a newline also pins the end of its line, which rules out extra index entries
    // there.
    for (const char* line : expected) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    }
    EXPECT_EQ(out.find("problem"), std::string::npos) << out;
}

TEST_F(PeerFileSet, EngineReadsWhatThePeerWrote) {
    // The raw literal is closed and reopened around the folder, which goes in unescaped and so
    // must hold no quote or backslash. Records 0 and 1 have names that differ only in case, and
    // record 1 is deleted with a CRC of 99; the lookups and the last dump rely on both.
    writeText(scratch_.local("set.json"), R"({
        "folder": ")" + scratch_.local() + R"(", "name": "DB", "deviceFolder": "System\\DB",
        "N": 30, "C": 5,
        "columns": [{"tag": "FPTH", "type": "C", "width": 100},
                    {"tag": "FNAM", "type": "C", "width": 60, "indexed": true},
                    {"tag": "TIT2", "type": "C", "width": 20, "indexed": true},
                    {"tag": "@DU7", "type": "D", "width": 4, "indexed": true}],
        "records": [{"values": {"FPTH": "Music\\", "FNAM": "One.mp3", "TIT2": "one", "@DU7": 7}},
                    {"deleted": true, "crc": 99,
                     "values": {"FPTH": "Music\\", "FNAM": "one.mp3", "TIT2": "old"}},
                    {"values": {"FNAM": "two.mp3", "TIT2": "\u00e9"}}]
    })");
    std::string out;
    ASSERT_EQ(runPeer(scratch_, "write '" + scratch_.local("set.json") + "'", &out), 0) << out;
    // Taken before the engine opens the set, as the later comparison needs the peer's own bytes.
    const auto indexBefore = readFile(indexFile(scratch_, "FNAM"));

    const DeviceLimits limits{30, kBigCap, 5};
    auto table = openTable(scratch_, limits, u"DB", u"System\\DB");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getUsedRecordCount(), 3);
    EXPECT_EQ(table->getDeletedRecordCount(), 1);
    EXPECT_EQ(text(*table, 0, u"FNAM"), u"One.mp3");
    EXPECT_EQ(text(*table, 1, u"TIT2"), u"old");
    EXPECT_EQ(text(*table, 2, u"TIT2"), u"\u00E9");
    EXPECT_EQ(text(*table, 2, u"FPTH"), u"");  // never assigned
    EXPECT_EQ(number(*table, 0, u"@DU7"), 7);
    char16_t letter = 0;
    EXPECT_TRUE(table->getColumnType(u"@DU7", &letter));
    EXPECT_EQ(letter, u'D');
    EXPECT_EQ(readFile(indexFile(scratch_, "FNAM")), indexBefore);  // kept on open
    EXPECT_EQ(table->findFirstByFileName(u"one.MP3"), 0);           // record 1 is deleted
    // Continues the search begun by the line above, so the two must stay in this order.
    EXPECT_EQ(table->findNextByFileName(), -1);

    // The engine's own additions keep the set readable for the peer.
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"three.mp3"}, {u"@DU7", -2}}));
    ASSERT_TRUE(markDeleted(*table, 0, true, true));
    ASSERT_TRUE(table->saveHeader());
    ASSERT_TRUE(table->loadIndexes(false));
    ASSERT_EQ(runPeer(scratch_, "dump '" + scratch_.local() + "' DB 30 5", &out), 0) << out;
    EXPECT_NE(out.find("record 1 deleted=1 crc=99"), std::string::npos) << out;  // CRC kept
    EXPECT_NE(out.find("record 3 deleted=0 crc=0 start="), std::string::npos) << out;
    EXPECT_NE(out.find("FNAM=\"three.mp3\" TIT2=\"\" @DU7=-2"), std::string::npos) << out;
    // Record 3 leads the index because its -2, printed as fffffffe, sorts below the 7 and the
    // unassigned zeros.
    EXPECT_NE(out.find("index @DU7 0:3:fffffffe"), std::string::npos) << out;
}

// The peer holds the layout's rule (the data file is exactly dataSize bytes); the engine's open
// brings a set with an uncommitted tail back to it.
TEST_F(PeerFileSet, PeerRefusesADataFileOneByteLongerUntilTheEngineOpensIt) {
    const DeviceLimits limits{5, kBigCap, 1};
    auto table = createTable(scratch_, limits, {{u"TRCK", u'N', 4}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 1}}));
    ASSERT_TRUE(table->saveHeader());
    // Lets go of the table first, so that the extra byte is added to files no open table is using.
    table.reset();
    auto data = readFile(scratch_.local("DB.dat"));
    data.push_back(0);
    writeFile(scratch_.local("DB.dat"), data);
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 5 1", &out), 1) << out;
    // The opened table is a temporary, gone at the end of this statement, before the peer repeats
    // the same check.
    EXPECT_TRUE(openTable(scratch_, limits));
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 5 1", &out), 0) << out;
}

}  // namespace
}  // namespace talmo::devicedb
