// The drive database over the registry; records written by a Python writer of the layout.
#include <cstring>

#include "drive_db.h"
#include "engine_fixture.h"
#include "win/registry.h"

namespace talmo::burn {
namespace {

using talmo::iso::test::Quote;
using test::EngineTest;
using test::Sh;

// Checks how a drive's identification finds its record in the registry and how the record's lists,
// flags and codes read back. Each test works on a private registry store: Import has a Python
// script build the records, loads them as .reg text, and a Cdr4DriveDBRegistry is then made for an
// identification such as this one. Its first 24 characters serve as the record's name and the last
// four are the revision. Absent, cut or oversized data must give defined answers.
const std::string kId = "TALMOSIMSIM CD/DVD-RW   3.10";  // 24 + revision

// Points the registry at a store inside the test's own folder, so that imported records neither
// reach the usual store nor pass from one test to the next.
class DriveDb : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The store has to be reopened after the variable changes, here and in TearDown. The base
        // class's SetUp runs first because root_ is needed for the new path.
        setenv("TALMO_REGISTRY", (root_ / "registry.db").c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        // The earlier store is back in use before the base class tears down, so the registry no
        // longer works on the private file by then.
        setenv("TALMO_REGISTRY", saved_.c_str(), 1);
        talmo::registry::reopenStore();
        EngineTest::TearDown();
    }
    // One .reg value line per record: {name, writer arguments}.
    void Import(const std::vector<std::pair<std::string, std::string>>& records) {
        std::string text =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dravel Technology\\KVRT\\DriveDB]\r\n";
        for (const auto& [name, args] : records) {
            auto r = Sh("/usr/bin/python3 " +
                            Quote(std::string(TALMO_ENGINE_TESTS) + "/drivedb_record.py") + " " +
                            Quote(name) + " " + args,
                        true);
            ASSERT_EQ(r.exitCode, 0) << r.out;
            text += r.out;
        }
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text)), ERROR_SUCCESS);
    }
    // Read when the fixture is constructed, before SetUp overwrites the variable.
    std::string saved_ = std::getenv("TALMO_REGISTRY") ? std::getenv("TALMO_REGISTRY") : "";
};

TEST_F(DriveDb, Getters) {
    Import({{kId.substr(0, 24),
             "'list1=1,48,7,fortyeight;2,24,5,twentyfour' "
             "'list2=0,16,1,a;0,8,2,b;0,4,3,sixteen-chars-xx' list3=9,9,9,x "
             "flags=0x1001:0x44,0x1002:0x1234,5:0 code=ABCDEFGHIJ"}});
    Cdr4DriveDBRegistry db(kId);
    EXPECT_EQ(db.IsInRegistry(), 1);
    EXPECT_EQ(db.Revision(), "3.10");
    EXPECT_EQ(db.GetList1Count(), 2);
    EXPECT_EQ(db.GetList2Count(), 3);
    EXPECT_EQ(db.GetList3Count(), 1);
    // Ten characters make two whole items, ABCD and EFGH; the remaining "IJ" is not counted.
    EXPECT_EQ(db.GetCodeCount(), 2);  // whole four-character items
    EXPECT_EQ(db.GetReservedValue(), 1);
    EXPECT_EQ(db.GetCode(1, 2, nullptr), 0);

    struct Case {
        int list;
        std::uint32_t index, nameSize;
        int result;
        std::uint32_t first, second, third;
        const char* name;
    };
    // 77 and "untouched" are preset before each call, so a failed lookup must leave the outputs
    // alone. A size of 4 leaves room for three letters and the end: "twentyfour" becomes "twe".
    const Case cases[] = {
        {1, 0, 32, 1, 1, 48, 7, "fortyeight"},
        {1, 1, 4, 1, 2, 24, 5, "twe"},               // cut to the buffer
        {2, 2, 32, 1, 0, 4, 3, "sixteen-chars-xx"},  // a full 16-byte name without its end
        {2, 3, 32, 0, 77, 77, 77, "untouched"},      // past the list's own count
        {3, 0, 0, 1, 9, 9, 9, "untouched"},          // a name buffer of 0 copies no name
        {1, 2, 32, 0, 77, 77, 77, "untouched"},
    };
    for (const auto& c : cases) {
        std::uint32_t a = 77, b = 77, d = 77;
        char name[32];
        std::strcpy(name, "untouched");
        int r = c.list == 1   ? db.GetList1Entry(c.index, c.nameSize, name, &a, &b, &d)
                : c.list == 2 ? db.GetList2Entry(c.index, c.nameSize, name, &a, &b, &d)
                              : db.GetList3Entry(c.index, c.nameSize, name, &a, &b, &d);
        EXPECT_EQ(r, c.result) << c.list << "/" << c.index;
        EXPECT_EQ(a, c.first) << c.list << "/" << c.index;
        EXPECT_EQ(b, c.second) << c.list << "/" << c.index;
        EXPECT_EQ(d, c.third) << c.list << "/" << c.index;
        EXPECT_STREQ(name, c.name) << c.list << "/" << c.index;
    }
    // The outputs are optional: with null pointers the call still reports that the entry exists.
    EXPECT_EQ(db.GetList1Entry(0, 0, nullptr, nullptr, nullptr, nullptr), 1);

    EXPECT_EQ(db.HasFlag(0x1001), 1);
    EXPECT_EQ(db.GetFlag(0x1001), 0x44u);
    EXPECT_EQ(db.GetFlag(0x1002), 0x1234u);
    EXPECT_EQ(db.HasFlag(5), 1);
    EXPECT_EQ(db.GetFlag(5), 0u);  // the same as a key that is not there
    EXPECT_EQ(db.HasFlag(6), 0);
    EXPECT_EQ(db.GetFlag(6), 0u);
    // The buffer starts filled, so the empty result shows that the call really wrote to it.
    char text[4] = "abc";
    db.GetEmptyText(3, text);
    EXPECT_STREQ(text, "");
}

TEST_F(DriveDb, NoRecord) {
    // Looked up before the first import, so the missing key is covered as well as a key that holds
    // only another drive's record.
    Cdr4DriveDBRegistry none(kId);  // no key at all
    EXPECT_EQ(none.IsInRegistry(), 0);
    Import({{"SOMEONE ELSE", "flags=0x1001:1"}});
    Cdr4DriveDBRegistry db(kId);
    EXPECT_EQ(db.IsInRegistry(), 0);
    // Without a record a count is -1, which a caller can tell from the 0 of a record with an empty
    // list. Flags and entries simply read as absent.
    EXPECT_EQ(db.GetList1Count(), -1);
    EXPECT_EQ(db.GetList2Count(), -1);
    EXPECT_EQ(db.GetList3Count(), -1);
    EXPECT_EQ(db.GetCodeCount(), -1);
    EXPECT_EQ(db.GetReservedValue(), 1);
    EXPECT_EQ(db.HasFlag(0x1001), 0);
    EXPECT_EQ(db.GetList1Entry(0, 8, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(DriveDb, FirstMatchInEnumerationOrderAndLongNamesSkipped) {
    // A 25-character name never fits the 25-unit buffer: skipped, even though it starts with the
    // identification.
    Import({{kId.substr(0, 24) + "X", "flags=0x1001:1"}});
    EXPECT_EQ(Cdr4DriveDBRegistry(kId).IsInRegistry(), 0);
    // A short identification matches every name it begins: the first enumerated wins.
    Import({{"ACME2", "flags=0x1001:2"}, {"ACME1", "flags=0x1001:1"}});
    // ACME1 is imported second but enumerated first, so its flag value 1 is the answer: import
    // order does not decide.
    Cdr4DriveDBRegistry db("ACME");
    EXPECT_EQ(db.GetFlag(0x1001), 1u);
}

TEST_F(DriveDb, StoredCountsAreClampedAndShortRecordsReadZeros) {
    // A full record enumerated before ours, then ours cut short after list 1.
    Import({{"AAAA FULL RECORD", "list1=1,1,1,a list2=2,2,2,b flags=0x1001:0xFFFF,0x1002:0xFFFF"},
            {kId.substr(0, 24), "list1=1,32,0,x count1=9 count2=9 size=100"}});
    Cdr4DriveDBRegistry db(kId);
    ASSERT_EQ(db.IsInRegistry(), 1);
    EXPECT_EQ(db.GetList1Count(), 8);  // 9 stored: the layout holds 8
    EXPECT_EQ(db.GetList1Entry(8, 0, nullptr, nullptr, nullptr, nullptr), 0);
    std::uint32_t second = 0;
    EXPECT_EQ(db.GetList1Entry(0, 0, nullptr, nullptr, &second, nullptr), 1);
    EXPECT_EQ(second, 32u);
    // List 2 claims 9 entries, but the record is cut off before it, so the count reads 0, and so
    // do the flags and the codes.
    EXPECT_EQ(db.GetList2Count(), 0);
    EXPECT_EQ(db.HasFlag(0x1001), 0);
    EXPECT_EQ(db.GetFlag(0x1002), 0u);
    EXPECT_EQ(db.GetCodeCount(), 0);
}

// The size includes the terminating zero: 8 keeps seven characters and 1 leaves an empty string.
// With size 0 there is no room even for the zero, so the buffer must stay as it was.
TEST_F(DriveDb, CopyBounded) {
    char out[8];
    CopyBounded(out, "abc", 8);
    EXPECT_STREQ(out, "abc");
    CopyBounded(out, "abcdefgh", 8);
    EXPECT_STREQ(out, "abcdefg");
    std::strcpy(out, "keep");
    CopyBounded(out, "abc", 0);
    EXPECT_STREQ(out, "keep");
    CopyBounded(out, "abc", 1);
    EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace talmo::burn
