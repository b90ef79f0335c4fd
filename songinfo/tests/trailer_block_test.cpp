// The trailer picture block, from fixtures laid out as the block is: records of a few kinds, and
// damaged lengths, counts, versions and markers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "songinfo/trailer_tag_block.h"
#include "win/file.h"
#include "zip_test_support.h"

namespace {

using talmo::songinfo::CTrailerTagBlock;
namespace ziptest = talmo::ziptest;

// Writes the low byte first whatever the machine's own byte order: 0x01020304 goes out as 04 03 02
// 01.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A negative statedSize means the data's real size. The field is wider than the 32 bits it fills,
// so every possible size, 0 included, can still be stated.
struct RecordSpec {
    std::uint32_t kind;
    std::string data;
    std::int64_t statedSize = -1;  // the size field when it differs from the data's
};

// The defaults give an intact block, and a test spoils one field at a time. The tests fill the
// members by position, so their order matters and a new member belongs at the end.
struct BlockSpec {
    std::vector<RecordSpec> records;
    std::int64_t statedLength = -1;  // L when it differs from the block's
    std::int64_t statedCount = -1;
    std::uint32_t version = 1;
    bool opening = true;
};

// Some media bytes, then the block.
std::string fileWith(const BlockSpec& spec) {
    std::string block = spec.opening ? "<VELKAN TAG>" : "<VELKAN TXG>";
    for (const RecordSpec& r : spec.records) {
        // The fixed part of a record takes 16 bytes of numbers, 256 of text and 12 of zeros, so
        // its data starts 284 bytes in.
        put32(block, 0);
        put32(block, r.kind);
        put32(block, r.statedSize >= 0 ? static_cast<std::uint32_t>(r.statedSize)
                                       : static_cast<std::uint32_t>(r.data.size()));
        put32(block, 0);
        block += std::string(256, 'n');  // the record's own text
        block += std::string(12, '\0');
        block += r.data;
    }
    // What follows the records takes 281 bytes: 4 + 4 + 256 + 4 and the closing marker's 13. L
    // therefore counts the whole block with both markers: one record of 3 bytes gives 12 + 287 +
    // 281 = 580.
    const std::uint32_t length = static_cast<std::uint32_t>(block.size() + 281);
    put32(block, spec.statedLength >= 0 ? static_cast<std::uint32_t>(spec.statedLength) : length);
    put32(block, spec.statedCount >= 0 ? static_cast<std::uint32_t>(spec.statedCount)
                                       : static_cast<std::uint32_t>(spec.records.size()));
    block += std::string(256, '\0');
    put32(block, spec.version);
    block += "</VELKAN TAG>";
    // With 1000 bytes in front, the block does not start at offset 0 and has to be located from
    // the end of the file.
    return std::string(1000, 'M') + block;
}

class Trailer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's own name goes into the folder name, so tests do not meet each other's thub
        // files.
        folder = ziptest::scratch(std::string("songinfo-trailer-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directory(folder + "/cache");
        cache = ziptest::windows(folder + "/cache");
    }
    std::u16string write(const std::string& name, const std::string& bytes) {
        ziptest::writeText(folder + "/" + name, bytes);
        return ziptest::windows(folder + "/" + name);
    }
    std::string folder;
    std::u16string cache;
};

TEST_F(Trailer, PictureRecordsAndTheirFiles) {
    // Kinds 0 and 2 count as pictures and kind 5 does not, yet all three records get a file. The
    // 70000 bytes need a size field of more than 16 bits.
    const std::u16string path =
        write("song.wma", fileWith({{{5, "other"}, {0, "PNG-ONE"}, {2, std::string(70000, 'j')}}}));
    CTrailerTagBlock block(cache + u"\\");  // a trailing separator is dropped
    ASSERT_EQ(block.Open(path), 1);
    EXPECT_EQ(block.HasPictures(), 1);
    // The 99 shows that indexes are appended to what the caller already holds, while the answer
    // counts only the two added.
    std::vector<std::uint32_t> pictures{99};
    EXPECT_EQ(block.GetPictureRecords(pictures), 2);
    EXPECT_EQ(pictures, (std::vector<std::uint32_t>{99, 1, 2}));
    EXPECT_EQ(block.GetRecordFile(1), cache + u"\\thub1.tmp");
    EXPECT_FALSE(block.GetRecordFile(3).has_value());
    EXPECT_EQ(ziptest::readText(folder + "/cache/thub0.tmp"), "other");
    EXPECT_EQ(ziptest::readText(folder + "/cache/thub1.tmp"), "PNG-ONE");
    EXPECT_EQ(ziptest::readText(folder + "/cache/thub2.tmp"), std::string(70000, 'j'));
    struct stat st {};
    ASSERT_EQ(stat((folder + "/cache/thub1.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second file reuses the names; a link left at one is replaced, never written through.
    ziptest::writeText(folder + "/victim", "untouched");
    // symlink() fails when the name exists, so the file of the first Open has to go before the
    // link can take its place.
    unlink((folder + "/cache/thub0.tmp").c_str());
    ASSERT_EQ(symlink((folder + "/victim").c_str(), (folder + "/cache/thub0.tmp").c_str()), 0);
    ASSERT_EQ(block.Open(write("other.wma", fileWith({{{1, "SECOND"}}}))), 1);
    EXPECT_EQ(ziptest::readText(folder + "/cache/thub0.tmp"), "SECOND");
    EXPECT_EQ(ziptest::readText(folder + "/victim"), "untouched");
    // The three records of the first file are gone: a new Open replaces the list instead of adding
    // to it.
    EXPECT_EQ(block.records().size(), 1u);
}

TEST_F(Trailer, DamagedBlocksAreNotRead) {
    const std::string good = fileWith({{{0, "pic"}}});
    // The brace lists run records, L, count, version, opening marker. An L of 200 is less than the
    // 281 bytes that follow the records, and 1u << 20 is far more than the file's 1580.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 2", fileWith({{{0, "pic"}}, -1, -1, 2})},
        {"version 0", fileWith({{{0, "pic"}}, -1, -1, 0})},
        {"L beyond the file", fileWith({{{0, "pic"}}, 1u << 20})},
        {"L inside the header", fileWith({{{0, "pic"}}, 200})},
        {"no opening marker", fileWith({{{0, "pic"}}, -1, -1, 1, false})},
        {"no closing marker", good.substr(0, good.size() - 1) + "x"},
        {"only the closing marker", "</VELKAN TAG>"},
        {"shorter than the marker", "TAG>"},
    };
    for (const auto& c : cases) {
        CTrailerTagBlock block(cache);
        EXPECT_EQ(block.Open(write("bad.wma", c.bytes)), 0) << c.name;
        EXPECT_EQ(block.HasPictures(), 0) << c.name;
        EXPECT_FALSE(block.GetRecordFile(0).has_value()) << c.name;
    }
    CTrailerTagBlock block(cache);
    EXPECT_EQ(block.Open(ziptest::windows(folder + "/missing.wma")), 0);
}

// Only the second record's size field is false; L still matches the real bytes, so Open succeeds.
// The third record is intact but lies behind the damage and is not reached.
TEST_F(Trailer, ARecordRunningPastTheHeaderEndsTheWalk) {
    // The second record states more data than the block holds; the first stays.
    const std::u16string path =
        write("song.wma", fileWith({{{0, "first"}, {1, "second", 1000000}, {2, "third"}}}));
    CTrailerTagBlock block(cache);
    ASSERT_EQ(block.Open(path), 1);
    ASSERT_EQ(block.records().size(), 1u);
    EXPECT_EQ(ziptest::readText(folder + "/cache/thub0.tmp"), "first");
    EXPECT_FALSE(std::filesystem::exists(folder + "/cache/thub1.tmp"));
}

TEST_F(Trailer, AHugeCountInASmallFileAllocatesNothingBeyondIt) {
    // Ten million records claimed, one present: the walk ends where the records end.
    const std::u16string path = write("song.wma", fileWith({{{3, "pic"}}, -1, 10000000}));
    CTrailerTagBlock block(cache);
    ASSERT_EQ(block.Open(path), 1);
    EXPECT_EQ(block.records().size(), 1u);
    // The header keeps the count as the file states it, so loops have to go by records().size().
    EXPECT_EQ(block.header().recordCount, 10000000u);
}

TEST_F(Trailer, PrivateFoldersForTheRecordFiles) {
    const std::u16string a = talmo::songinfo::createTrailerFolder(cache);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, talmo::songinfo::createTrailerFolder(cache));
    CTrailerTagBlock block(a);
    ASSERT_EQ(block.Open(write("song.wma", fileWith({{{0, "pic"}}}))), 1);
    EXPECT_EQ(block.GetRecordFile(0), a + u"\\thub0.tmp");
    EXPECT_TRUE(talmo::fs::removeTree(a));

    // The owner removes its folder with the record files in it.
    std::u16string owned;
    {
        // This local hides the fixture's folder string inside the block; write() is a member and
        // still uses the fixture's.
        talmo::songinfo::CTrailerFolder folder(cache);
        owned = folder.path();
        ASSERT_FALSE(owned.empty());
        // Declared after the folder's owner, so it is destroyed first and the folder is removed
        // last.
        CTrailerTagBlock again(owned);
        ASSERT_EQ(again.Open(write("song2.wma", fileWith({{{0, "pic"}, {2, "more"}}}))), 1);
        EXPECT_NE(GetFileAttributesW(again.GetRecordFile(1)->c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(GetFileAttributesW(owned.c_str()), INVALID_FILE_ATTRIBUTES);
    // A cache folder that is not there: no folder, nothing to remove.
    talmo::songinfo::CTrailerFolder none(cache + u"\\missing\\deeper");
    EXPECT_TRUE(none.path().empty());
}

}  // namespace
