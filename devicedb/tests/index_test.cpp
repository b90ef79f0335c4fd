#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <optional>

#include "engine_helpers.h"
#include "talmo/testkit/fat_image.h"
#include "talmo/testkit/read_only.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

class ColumnIndex : public ::testing::Test {
  protected:
    ScratchFolder scratch_;
};

struct OrderCase {
    const char* what;
    bool caseSensitive;
    std::vector<std::u16string> texts;
    std::vector<int> deleted;  // records to mark deleted
    std::vector<int> order;    // record numbers in index order
};

// A set of two records on the test FAT volume (or a plain folder), with its TIT2 index file.
// False when it could not be made; `why` says what is missing when FAT is not there.
bool makeTwoRecordSet(const ScratchFolder& scratch, bool onFat,
                      std::optional<talmo::testkit::FatImage>& fat, std::string* sub,
                      std::string* why) {
    sub->clear();
    if (onFat) {
        fat.emplace(scratch.local("fat"));
        if (!fat->mounted()) {
            *why = fat->why();
            return false;
        }
        *sub = "fat";
    }
    PCDeviceTable table(u"Dev0", DeviceLimits{20, kBigCap, 2});
    const bool made = table.create(u"DB", scratch.engine(*sub), u"System\\Data", 0) &&
                      table.addColumn(u"TIT2", u'C', 1, 40, 0, 0, false) &&
                      appendRecord(table, {{u"TIT2", u"b"}}) &&
                      appendRecord(table, {{u"TIT2", u"a"}}) && table.saveHeader() &&
                      table.loadIndexes(false);
    return made;
}

// A new file left beside a live one (an index file, the header) with the same bytes may be the
// live file's own second entry on FAT (an unplug inside its rename leaves both names on one chain
// of clusters), under its long name or, when that never reached the disk, its short name only:
// the next open moves it out of the way and removes nothing, the live file keeps its bytes, and
// the set is only read (its records read back, every write refused with ERROR_DISK_CORRUPT).
// With other bytes, or on a volume that keeps its files' numbers, it is a leftover and goes.
TEST_F(ColumnIndex, ALeftNewFileThatMayShareTheLiveFilesClustersIsKeptAside) {
    const struct {
        const char* what;
        bool onFat;
        const char* live;
        const char* left;  // the new file's name
        bool sameBytes;
        bool kept;
    } cases[] = {
        {"FAT, the same bytes", true, "DB_TIT2.idx", "DB_TIT2.idx.new", true, true},
        {"FAT, other bytes", true, "DB_TIT2.idx", "DB_TIT2.idx.new", false, false},
        {"a volume with file numbers, the same bytes", false, "DB_TIT2.idx", "DB_TIT2.idx.new",
         true, false},
        {"FAT, its short name only, the same bytes", true, "DB_TIT2.idx", "DB_TIT~1.NEW", true,
         true},
        {"FAT, its short name only, other bytes", true, "DB_TIT2.idx", "DB_TIT~1.NEW", false,
         false},
        {"FAT, the header's, the same bytes", true, "DB.hdr", "DB.hdr.new", true, true},
        {"FAT, the header's short name only, the same bytes", true, "DB.hdr", "DBHDR~1.NEW", true,
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch(std::to_string(++n));
        std::string sub, why;
        std::optional<talmo::testkit::FatImage> fat;
        const bool made = makeTwoRecordSet(scratch, c.onFat, fat, &sub, &why);
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(made);
        const std::string folder = scratch.local(sub.empty() ? "" : sub) + "/";
        const std::string live = folder + c.live;
        const auto bytes = readFile(live);
        const auto index = readFile(folder + "DB_TIT2.idx");
        ASSERT_FALSE(bytes.empty());
        auto other = bytes;
        other[0] ^= 1;
        writeFile(folder + c.left, c.sameBytes ? bytes : other);
        PCDeviceTable table(u"Dev0", DeviceLimits{20, kBigCap, 2});
        ASSERT_TRUE(table.open(u"DB", scratch.engine(sub), u"System\\Data", 0));
        EXPECT_EQ(readFile(live), bytes);
        EXPECT_FALSE(std::filesystem::exists(folder + c.left));
        EXPECT_EQ(std::filesystem::exists(live + ".shared"), c.kept);
        if (c.kept) {
            EXPECT_EQ(readFile(live + ".shared"), bytes);
        }
        EXPECT_EQ(table.holdsSecondName(), c.kept);
        EXPECT_EQ(text(table, 0, u"TIT2"), u"b");
        EXPECT_EQ(text(table, 1, u"TIT2"), u"a");
        const bool wrote = appendRecord(table, {{u"TIT2", u"c"}}) && table.saveHeader();
        EXPECT_EQ(wrote, !c.kept);
        if (c.kept) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
            EXPECT_EQ(readFile(live), bytes);
            EXPECT_EQ(readFile(folder + "DB_TIT2.idx"), index);
            EXPECT_EQ(readFile(live + ".shared"), bytes);
        }
    }
}

// What the volume's repair (fsck.fat -a cuts one of two files that share clusters to nothing)
// leaves, at the next open: a second name cut to nothing goes; a live file cut to nothing (or
// gone) takes its bytes back from the second name; two whole files of the same bytes may still
// be one chain and stand; two of other bytes stand too: the second name may lie on clusters a
// removal freed and another file took since, and removing it would free that file's data. The
// set is written again only once no second name stands.
TEST_F(ColumnIndex, AfterTheVolumesRepairASecondNameGoesOnlyWhenItSharesNothing) {
    const struct {
        const char* what;
        const char* live;
        bool liveEmptied;
        bool sharedEmptied;
        bool sharedOther;
        bool stands;
    } cases[] = {
        {"the second name cut to nothing", "DB_TIT2.idx", false, true, false, false},
        {"the live index file cut to nothing", "DB_TIT2.idx", true, false, false, false},
        {"the live header cut to nothing", "DB.hdr", true, false, false, false},
        {"both whole, the same bytes", "DB_TIT2.idx", false, false, false, true},
        {"both whole, other bytes", "DB_TIT2.idx", false, false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch(std::to_string(++n));
        std::string sub, why;
        std::optional<talmo::testkit::FatImage> fat;
        const bool made = makeTwoRecordSet(scratch, true, fat, &sub, &why);
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(made);
        const std::string live = scratch.local(sub) + "/" + c.live;
        const auto bytes = readFile(live);
        auto other = bytes;
        other[0] ^= 1;
        writeFile(live + ".shared", c.sharedEmptied ? std::vector<std::uint8_t>{}
                                    : c.sharedOther ? other
                                                    : bytes);
        if (c.liveEmptied) writeFile(live, {});
        PCDeviceTable table(u"Dev0", DeviceLimits{20, kBigCap, 2});
        ASSERT_TRUE(table.open(u"DB", scratch.engine(sub), u"System\\Data", 0));
        EXPECT_EQ(table.holdsSecondName(), c.stands);
        EXPECT_EQ(std::filesystem::exists(live + ".shared"), c.stands);
        EXPECT_EQ(readFile(live), bytes);
        EXPECT_EQ(text(table, 1, u"TIT2"), u"a");
        EXPECT_EQ(appendRecord(table, {{u"TIT2", u"c"}}) && table.saveHeader(), !c.stands);
    }
}

// The rename of a commit's new file over its live one, cut with the two names on one chain, then
// the volume's repair, which cuts one of them to nothing: the new file cut to nothing goes; a
// live index file cut to nothing is rebuilt and its new file goes; a live header cut to nothing
// takes its bytes back from its new file (forced whole before its rename, the only copy: no other
// file can make the header again). The set opens whole, holds no second name and takes writes.
TEST_F(ColumnIndex, AfterTheVolumesRepairOfARenamesTwoNamesTheSetIsWholeAgain) {
    const struct {
        const char* what;
        const char* live;
        bool liveEmptied;  // else the new file is
    } cases[] = {
        {"the index file's new file cut to nothing", "DB_TIT2.idx", false},
        {"the live index file cut to nothing", "DB_TIT2.idx", true},
        {"the header's new file cut to nothing", "DB.hdr", false},
        {"the live header cut to nothing", "DB.hdr", true},
    };
    int n = 0;
    for (const bool onFat : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (onFat ? ", FAT" : ", a plain folder"));
            ScratchFolder scratch(std::to_string(++n));
            std::string sub, why;
            std::optional<talmo::testkit::FatImage> fat;
            const bool made = makeTwoRecordSet(scratch, onFat, fat, &sub, &why);
            if (!why.empty()) GTEST_SKIP() << why;  // the plain folder's cases have run
            ASSERT_TRUE(made);
            const std::string folder = scratch.local(sub.empty() ? "" : sub) + "/";
            const std::string live = folder + c.live, left = live + ".new";
            const auto bytes = readFile(live);
            ASSERT_FALSE(bytes.empty());
            writeFile(left, c.liveEmptied ? bytes : std::vector<std::uint8_t>{});
            if (c.liveEmptied) writeFile(live, {});
            PCDeviceTable table(u"Dev0", DeviceLimits{20, kBigCap, 2});
            ASSERT_TRUE(table.open(u"DB", scratch.engine(sub), u"System\\Data", 0));
            EXPECT_FALSE(std::filesystem::exists(left));
            EXPECT_FALSE(table.holdsSecondName());
            if (std::string(c.live) == "DB.hdr") EXPECT_EQ(readFile(live), bytes);
            EXPECT_EQ(text(table, 0, u"TIT2"), u"b");
            EXPECT_EQ(text(table, 1, u"TIT2"), u"a");
            EXPECT_TRUE(appendRecord(table, {{u"TIT2", u"c"}}) && table.saveHeader());
        }
    }
}

TEST_F(ColumnIndex, TextOrder) {
    const OrderCase cases[] = {
        {"folded", false, {u"ABD", u"abc"}, {}, {1, 0}},
        {"as written", true, {u"abc", u"ABD"}, {}, {1, 0}},
        {"empty last, in record order", false, {u"", u"b", u"", u"a"}, {}, {3, 1, 0, 2}},
        {"equal keys in record order", false, {u"X", u"x", u"X"}, {}, {0, 1, 2}},
        {"deleted stay in place", false, {u"b", u"a", u"c"}, {1}, {1, 0, 2}},
        {"units compare unsigned", true, {u"\uAC00", u"z", u"Z"}, {}, {2, 1, 0}},
        {"folding between the letters", false, {u"_", u"a"}, {}, {1, 0}},
    };
    int n = 0;
    for (const auto& k : cases) {
        ScratchFolder scratch(std::to_string(++n));
        const DeviceLimits limits{20, kBigCap, 2};
        auto table = createTable(scratch, limits, {{u"TIT2", u'C', 40, true, k.caseSensitive}});
        ASSERT_TRUE(table) << k.what;
        for (const auto& t : k.texts) {
            ASSERT_TRUE(appendRecord(*table, {{u"TIT2", t}})) << k.what;
        }
        for (int r : k.deleted) {
            ASSERT_TRUE(markDeleted(*table, r, true, false)) << k.what;
        }
        ASSERT_TRUE(table->saveHeader()) << k.what;
        ASSERT_TRUE(table->loadIndexes(false)) << k.what;
        const auto entries = readIndexFile(indexFile(scratch, "TIT2"));
        ASSERT_EQ(entries.size(), k.texts.size()) << k.what;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const int r = entries[i].record;
            EXPECT_EQ(r, k.order[i]) << k.what << " position " << i;
            const bool isDeleted =
                std::find(k.deleted.begin(), k.deleted.end(), r) != k.deleted.end();
            EXPECT_EQ(entries[i].deleted, isDeleted ? 1 : 0) << k.what;
            const auto& t = k.texts[static_cast<std::size_t>(r)];
            EXPECT_EQ(entries[i].key, deviceCrc32Text(k.caseSensitive ? t : foldLower(t)))
                << k.what;
        }
        std::string out;
        EXPECT_EQ(runPeer(scratch, "check '" + scratch.local() + "' DB 20 2", &out), 0)
            << k.what << "\n"
            << out;
    }
}

TEST_F(ColumnIndex, KeysOfAbc) {
    const DeviceLimits limits{5, kBigCap, 2};
    auto table =
        createTable(scratch_, limits, {{u"TIT2", u'C', 40, true}, {u"TPE1", u'C', 40, true, true}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"ABC"}, {u"TPE1", u"abc"}}));
    ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"\u00C4bc"}, {u"TPE1", u"ABC"}}));
    ASSERT_TRUE(table->loadIndexes(false));
    const auto folded = readIndexFile(indexFile(scratch_, "TIT2"));
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded[0].key, 0x1C57DB13u);                   // ABC, folded
    EXPECT_EQ(folded[1].key, deviceCrc32Text(u"\u00C4bc"));  // only A to Z fold
    const auto asWritten = readIndexFile(indexFile(scratch_, "TPE1"));
    ASSERT_EQ(asWritten.size(), 2u);
    EXPECT_EQ(asWritten[0], (IndexEntry{0, 1, deviceCrc32Text(u"ABC")}));
    EXPECT_EQ(asWritten[1], (IndexEntry{0, 0, 0x1C57DB13u}));
}

TEST_F(ColumnIndex, NumberOrder) {
    const DeviceLimits limits{10, kBigCap, 1};
    auto table = createTable(scratch_, limits, {{u"TRCK", u'N', 4, true}});
    ASSERT_TRUE(table);
    for (int v : {5, -1, 5, 0, 2147483647, -2147483647 - 1}) {
        ASSERT_TRUE(appendRecord(*table, {{u"TRCK", v}}));
    }
    ASSERT_TRUE(table->loadIndexes(false));
    std::vector<int> order;
    for (const auto& e : readIndexFile(indexFile(scratch_, "TRCK"))) {
        order.push_back(e.record);
    }
    EXPECT_EQ(order, (std::vector<int>{5, 1, 3, 0, 2, 4}));
}

// An index file is checked by its content, not its size: stale entries in a file of the right
// size are rewritten too, while a file that matches the data stays untouched.
TEST_F(ColumnIndex, OpenRewritesEveryIndexFileThatDiffersFromTheData) {
    const DeviceLimits limits{10, kBigCap, 3};
    {
        auto table = createTable(
            scratch_, limits,
            {{u"TIT2", u'C', 40, true}, {u"TRCK", u'N', 4, true}, {u"TPE1", u'C', 40, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"b"}, {u"TRCK", 2}, {u"TPE1", u"x"}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"a"}, {u"TRCK", 1}, {u"TPE1", u"y"}}));
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
    }
    const auto sound = readFile(indexFile(scratch_, "TPE1"));
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(indexFile(scratch_, "TPE1"), old);
    // Right size, other content (a deletion mark that never reached the data).
    auto stale = readFile(indexFile(scratch_, "TIT2"));
    storeI32(stale.data(), 1);
    writeFile(indexFile(scratch_, "TIT2"), stale);
    writeFile(indexFile(scratch_, "TRCK"), std::vector<std::uint8_t>(13, 1));  // wrong size
    writeFile(scratch_.local("DB_TRCK.idx.new"), {1, 2, 3});  // a rewrite killed before its rename
    auto table = openTable(scratch_, limits);
    ASSERT_TRUE(table);
    EXPECT_EQ(
        readIndexFile(indexFile(scratch_, "TIT2")),
        (std::vector<IndexEntry>{{0, 1, deviceCrc32Text(u"a")}, {0, 0, deviceCrc32Text(u"b")}}));
    EXPECT_EQ(readIndexFile(indexFile(scratch_, "TRCK")),
              (std::vector<IndexEntry>{{0, 1, 1}, {0, 0, 2}}));
    EXPECT_EQ(readFile(indexFile(scratch_, "TPE1")), sound);
    EXPECT_EQ(std::filesystem::last_write_time(indexFile(scratch_, "TPE1")), old);
    EXPECT_FALSE(std::filesystem::exists(scratch_.local("DB_TRCK.idx.new")));
    PCColumnIndex* index = nullptr;
    ASSERT_TRUE(table->getColumnIndex(u"TIT2", &index));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->findFirstByKey(deviceCrc32Text(u"a")), 1);
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 3", &out), 0) << out;
}

// An index file that no longer matches the data is told as rewritten only once a save wrote
// it: on a folder that takes no write (a volume refused), the open tells it stale and the file
// stays; once the folder takes writes again, the next open rewrites it and says so.
TEST_F(ColumnIndex, AStaleIndexFileIsToldRewrittenOnlyOnceItWasWritten) {
    const DeviceLimits limits{10, kBigCap, 1};
    {
        auto table = createTable(scratch_, limits, {{u"TIT2", u'C', 40, true}});
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"b"}}));
        ASSERT_TRUE(appendRecord(*table, {{u"TIT2", u"a"}}));
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
    }
    auto stale = readFile(indexFile(scratch_, "TIT2"));
    storeI32(stale.data(), 1);
    writeFile(indexFile(scratch_, "TIT2"), stale);
    {
        talmo::testkit::ReadOnlyFolder refused(scratch_.local());
        if (!refused.holds()) GTEST_SKIP() << refused.why();
        ::testing::internal::CaptureStderr();
        openTable(scratch_, limits);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("rewritten"), std::string::npos) << said;
        EXPECT_NE(said.find("DB_TIT2.idx: no longer matches the data"), std::string::npos) << said;
        EXPECT_EQ(readFile(indexFile(scratch_, "TIT2")), stale);
    }
    ::testing::internal::CaptureStderr();
    auto table = openTable(scratch_, limits);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(table) << said;
    EXPECT_NE(said.find("DB_TIT2.idx: rewritten from the data"), std::string::npos) << said;
    EXPECT_NE(readFile(indexFile(scratch_, "TIT2")), stale);
}

// Every way an index file of the right size can disagree with the data is found by the check
// of an open, for text and number columns alike.
TEST_F(ColumnIndex, OpenFindsEveryStaleEntryInAFileOfTheRightSize) {
    const DeviceLimits limits{10, kBigCap, 2};
    {
        auto table =
            createTable(scratch_, limits, {{u"TIT2", u'C', 40, true}, {u"TRCK", u'N', 4, true}});
        ASSERT_TRUE(table);
        const std::u16string titles[] = {u"b", u"A", u"", u"a", u"c"};
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(appendRecord(*table, {{u"TIT2", titles[i]}, {u"TRCK", 3 - i}}));
        }
        ASSERT_TRUE(markDeleted(*table, 3, true, false));
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
    }
    using Mutation = void (*)(std::vector<std::uint8_t>&);
    const std::pair<const char*, Mutation> mutations[] = {
        {"two entries swapped",
         [](std::vector<std::uint8_t>& b) {
             std::swap_ranges(b.begin() + 12, b.begin() + 24, b.begin() + 24);
         }},
        {"equal keys out of record order",
         [](std::vector<std::uint8_t>& b) {
             // In the text index, "A" (1) and "a" (3) tie and must stay in record order.
             std::swap_ranges(b.begin(), b.begin() + 12, b.begin() + 12);
         }},
        {"a key changed", [](std::vector<std::uint8_t>& b) { b[8] ^= 1; }},
        {"a record twice", [](std::vector<std::uint8_t>& b) { storeI32(&b[16], loadI32(&b[4])); }},
        {"a record out of range", [](std::vector<std::uint8_t>& b) { storeI32(&b[4], 5); }},
        {"a deleted flag lost",
         [](std::vector<std::uint8_t>& b) {
             for (std::size_t i = 0; i < b.size(); i += 12) {
                 storeI32(&b[i], 0);
             }
         }},
    };
    for (const char* file : {"TIT2", "TRCK"}) {
        const auto sound = readFile(indexFile(scratch_, file));
        ASSERT_EQ(sound.size(), 60u);
        for (const auto& [what, mutate] : mutations) {
            SCOPED_TRACE(std::string(file) + ": " + what);
            auto stale = sound;
            mutate(stale);
            ASSERT_NE(stale, sound);
            writeFile(indexFile(scratch_, file), stale);
            ASSERT_TRUE(openTable(scratch_, limits));
            EXPECT_EQ(readFile(indexFile(scratch_, file)), sound);
        }
    }
}

// Long texts that share their first units are ordered by the units after them; identical ones
// by record number. A file that gets either wrong is rewritten, a sound one is kept.
TEST_F(ColumnIndex, OpenChecksTheOrderOfLongTextsBeyondTheirBeginnings) {
    const DeviceLimits limits{10, kBigCap, 1};
    const std::u16string common = u"The Very Long Name Of An Artist, ";
    {
        auto table = createTable(scratch_, limits, {{u"TPE1", u'C', 80, true}});
        ASSERT_TRUE(table);
        for (const std::u16string tail : {u"b", u"A", u"a", u"B", u""}) {
            ASSERT_TRUE(appendRecord(*table, {{u"TPE1", common + tail}}));
        }
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
    }
    const auto sound = readFile(indexFile(scratch_, "TPE1"));
    // Folded: "...", "...A" (1), "...A" (2), "...B" (0), "...B" (3).
    std::vector<std::int32_t> order;
    for (std::size_t i = 0; i < sound.size(); i += 12) {
        order.push_back(loadI32(&sound[i + 4]));
    }
    EXPECT_EQ(order, (std::vector<std::int32_t>{4, 1, 2, 0, 3}));
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(indexFile(scratch_, "TPE1"), old);
    ASSERT_TRUE(openTable(scratch_, limits));
    EXPECT_EQ(std::filesystem::last_write_time(indexFile(scratch_, "TPE1")), old);
    for (std::size_t swap : {std::size_t{1}, std::size_t{2}}) {  // a tie, then "A" after "B"
        SCOPED_TRACE(swap);
        auto stale = sound;
        std::swap_ranges(stale.begin() + static_cast<std::ptrdiff_t>(12 * swap),
                         stale.begin() + static_cast<std::ptrdiff_t>(12 * swap + 12),
                         stale.begin() + static_cast<std::ptrdiff_t>(12 * swap + 12));
        writeFile(indexFile(scratch_, "TPE1"), stale);
        ASSERT_TRUE(openTable(scratch_, limits));
        EXPECT_EQ(readFile(indexFile(scratch_, "TPE1")), sound);
    }
}

TEST_F(ColumnIndex, NoRecordsWritesNoContent) {
    const DeviceLimits limits{10, kBigCap, 1};
    auto table = createTable(scratch_, limits, {{u"TRCK", u'N', 4, true}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->loadIndexes(false));
    EXPECT_EQ(std::filesystem::file_size(indexFile(scratch_, "TRCK")), 0u);
}

TEST_F(ColumnIndex, KeySearchSkipsDeletedRecords) {
    const DeviceLimits limits{10, kBigCap, 1};
    auto table = createTable(scratch_, limits, {{u"FNAM", u'C', 64, true}});
    ASSERT_TRUE(table);
    for (const char16_t* name : {u"A.mp3", u"b.mp3", u"a.MP3", u"a.mp3"}) {
        ASSERT_TRUE(appendRecord(*table, {{u"FNAM", name}}));
    }
    ASSERT_TRUE(markDeleted(*table, 0, true, true));
    // Looked up by file name: folder and drive are dropped, case folded.
    EXPECT_EQ(table->findFirstByFileName(u"E:\\Music\\a.mp3"), 2);
    EXPECT_EQ(table->findNextByFileName(), 3);
    EXPECT_EQ(table->findNextByFileName(), -1);
    EXPECT_EQ(table->findNextByFileName(), -1);
    EXPECT_EQ(table->findFirstByFileName(u"c.mp3"), -1);
}

TEST_F(ColumnIndex, FileNameSearchNeedsAnIndexedFnam) {
    const DeviceLimits limits{10, kBigCap, 1};
    auto table = createTable(scratch_, limits, {{u"FNAM", u'C', 64, false}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"a.mp3"}}));
    EXPECT_EQ(table->findFirstByFileName(u"a.mp3"), -1);
    EXPECT_EQ(table->findNextByFileName(), -1);
}

// The index file is sized from its entries: more than the 6 826 entries of a fixed buffer.
TEST_F(ColumnIndex, LargeIndexes) {
    const DeviceLimits limits{8000, kBigCap, 2};
    auto table = createTable(scratch_, limits, {{u"TRCK", u'N', 4, true}, {u"TIT2", u'C', 8}});
    ASSERT_TRUE(table);
    for (int i = 0; i < 7000; ++i) {
        ASSERT_TRUE(appendRecord(*table, {{u"TRCK", 7000 - i}}));
    }
    ASSERT_TRUE(table->saveHeader());
    ASSERT_TRUE(table->loadIndexes(false));
    const auto entries = readIndexFile(indexFile(scratch_, "TRCK"));
    ASSERT_EQ(entries.size(), 7000u);
    EXPECT_EQ(entries.front().record, 6999);
    EXPECT_EQ(entries.back().record, 0);
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 8000 2", &out), 0) << out;
}

TEST_F(ColumnIndex, WritingWithApplyKeepsTheIndexFileCurrent) {
    const DeviceLimits limits{10, kBigCap, 2};
    auto table = createTable(scratch_, limits, {{u"FNAM", u'C', 64, true}, {u"TRCK", u'N', 4}});
    ASSERT_TRUE(table);
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"b.mp3"}}, 1));
    ASSERT_TRUE(appendRecord(*table, {{u"FNAM", u"a.mp3"}}, 1));
    EXPECT_EQ(readIndexFile(indexFile(scratch_, "FNAM")),
              (std::vector<IndexEntry>{{0, 1, deviceCrc32Text(u"a.mp3")},
                                       {0, 0, deviceCrc32Text(u"b.mp3")}}));
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 10 2", &out), 0) << out;
}

// A few changes to a large set whose index files its clean mark vouches for read the keys of a
// few records, not of every one, and leave the index files a rebuild from the data gives.
TEST_F(ColumnIndex, AFewChangesToAVouchedSetReadAFewKeysAndLeaveWhatARebuildGives) {
    constexpr int kRecords = 2000;
    const DeviceLimits limits{kRecords + 10, kBigCap, 2};
    // Titles with ties (folded and not), long shared beginnings and empty ones among them.
    const auto title = [](int i) -> std::u16string {
        if (i % 11 == 0) {
            return u"";
        }
        std::u16string t = i % 3 == 0 ? u"The Very Long Name Of A Song Of Its Own, " : u"";
        t += static_cast<char16_t>((i % 2 ? u'a' : u'A') + (i * 7) % 26);
        t += talmo::toUtf16(std::to_string(i % 97));
        return t;
    };
    struct Change {
        const char* what;
        bool (*apply)(PCDeviceTable&);
    };
    const Change changes[] = {
        {"a record added first in the order",
         [](PCDeviceTable& t) {
             return appendRecord(t, {{u"TIT2", u"!"}, {u"TRCK", -5}}) && t.saveIndexes();
         }},
        {"a record added last (an empty title)",
         [](PCDeviceTable& t) {
             return appendRecord(t, {{u"TIT2", u""}, {u"TRCK", 1 << 30}}) && t.saveIndexes();
         }},
        {"a record added among equal keys",
         [](PCDeviceTable& t) {
             return appendRecord(t, {{u"TIT2", text(t, 10, u"TIT2")}, {u"TRCK", 10}}) &&
                    t.saveIndexes();
         }},
        {"a record deleted",
         [](PCDeviceTable& t) { return markDeleted(t, 777, true, true) && t.saveIndexes(); }},
        {"two records added, one deleted",
         [](PCDeviceTable& t) {
             return appendRecord(t, {{u"TIT2", u"m"}, {u"TRCK", 3}}) &&
                    appendRecord(t, {{u"TIT2", u"M"}, {u"TRCK", 3}}) &&
                    markDeleted(t, 5, true, true) && t.saveIndexes();
         }},
    };
    int n = 0;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        ScratchFolder scratch(std::to_string(++n));
        {
            auto table =
                createTable(scratch, limits, {{u"TIT2", u'C', 80, true}, {u"TRCK", u'N', 4, true}});
            ASSERT_TRUE(table);
            for (int i = 0; i < kRecords; ++i) {
                ASSERT_TRUE(appendRecord(*table, {{u"TIT2", title(i)}, {u"TRCK", (i * 37) % 101}}));
            }
            ASSERT_TRUE(table->saveHeader());
            ASSERT_TRUE(table->loadIndexes(false));
        }
        auto table = openTable(scratch, limits);
        ASSERT_TRUE(table);
        ASSERT_TRUE(change.apply(*table));
        for (const char16_t* tag : {u"TIT2", u"TRCK"}) {
            PCColumnIndex* index = nullptr;
            ASSERT_TRUE(table->getColumnIndex(tag, &index));
            ASSERT_TRUE(index);
            // A binary search a change: about 11 comparisons at 2,000 records.
            EXPECT_LT(index->keysBuilt(), 80u) << talmo::toUtf8(tag);
        }
        table.reset();
        std::string out;
        EXPECT_EQ(
            runPeer(scratch,
                    "check '" + scratch.local() + "' DB " + std::to_string(kRecords + 10) + " 2",
                    &out),
            0)
            << out;
        // The open of a set its mark no longer vouches for checks every index file against the data
        // and rewrites one that differs: each stays as the change left it.
        const auto titles = readFile(indexFile(scratch, "TIT2"));
        const auto tracks = readFile(indexFile(scratch, "TRCK"));
        for (const auto& entry : std::filesystem::directory_iterator(scratch.local())) {
            if (entry.path().extension() == ".dat") {  // a stamp the mark no longer vouches for
                std::filesystem::last_write_time(entry.path(),
                                                 entry.last_write_time() - std::chrono::hours(1));
            }
        }
        ASSERT_TRUE(openTable(scratch, limits));
        EXPECT_EQ(readFile(indexFile(scratch, "TIT2")), titles);
        EXPECT_EQ(readFile(indexFile(scratch, "TRCK")), tracks);
    }
}

}  // namespace
}  // namespace talmo::devicedb
