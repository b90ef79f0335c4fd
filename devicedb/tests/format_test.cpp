/*
 * Pins down the building blocks of the on-disk format with literal values: sizes, checksum, case
 * folding, tag ids, type codes and path rules. Each test calls the functions directly, opens no
 * file and passes no state to another, so they can run in any order. A changed expectation here
 * means a changed file format: the index files, for one, store this checksum as the key of a text
 * column. The checksum is checked both against fixed results and against a slow bitwise version
 * written out in the test.
 */
#include <gtest/gtest.h>

#include "format.h"
#include "win/utf.h"

namespace talmo::devicedb {
namespace {

TEST(DeviceFormat, HeaderSizes) {
    struct Case {
        std::int64_t n, c, size;
    };
    // The size is 2092 bytes, plus 548 a column, 4 a record and 2 for each record in each column.
    // For 5000 records and 20 columns: 2092 + 10960 + 20000 + 200000 = 233052.
    for (const auto& k : {Case{0, 1, 2640}, Case{5000, 20, 233052}, Case{0, 0, 2092},
                          Case{7, 3, 2092 + 548 * 3 + 2 * 7 * 3 + 4 * 7}}) {
        EXPECT_EQ(headerSize(k.n, k.c), k.size) << k.n << "x" << k.c;
    }
    EXPECT_EQ(headerSize(-1, 3), -1);
    EXPECT_TRUE(capacityUsable(20000, 30));
    EXPECT_FALSE(capacityUsable(-1, 3));
    // At 30 columns a record takes 2 * 30 + 4 = 64 bytes, so this count would need over 137
    // billion bytes, far beyond 32 bits.
    EXPECT_FALSE(capacityUsable(0x7fffffff, 30));
    EXPECT_FALSE(capacityUsable(10, kMaxColumns + 1));
}

TEST(DeviceFormat, ChecksumIsNotTheCommonCrc32) {
    EXPECT_EQ(deviceCrc32Text(u"abc"), 0x1C57DB13u);
    EXPECT_EQ(deviceCrc32Text(foldLower(u"ABC")), 0x1C57DB13u);
    // No bytes give 0: unlike the common CRC-32, the register starts at 0 and isn't inverted at
    // the end.
    EXPECT_EQ(deviceCrc32Text(u""), 0u);
    // Text is summed as its UTF-16 units, low byte first, so the zero high bytes count too.
    const unsigned char bytes[] = {'a', 0, 'b', 0, 'c', 0};
    EXPECT_EQ(deviceCrc32(bytes, sizeof bytes), 0x1C57DB13u);
    // Chained over pieces it gives the same value.
    EXPECT_EQ(deviceCrc32(bytes + 2, 4, deviceCrc32(bytes, 2)), 0x1C57DB13u);
}

// The checksum taken several bytes at a time agrees with the bit-by-bit definition at every
// length and starting value.
TEST(DeviceFormat, ChecksumAgreesWithItsBitwiseDefinitionAtEveryLength) {
    // Takes the lowest bit first with the reflected polynomial; crc goes in and comes out without
    // inversion, which is what lets a result serve as the next piece's start.
    auto bitwise = [](const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        }
        return crc;
    };
    std::uint8_t bytes[41];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // The cast keeps the low 8 bits: at i = 7, 270 becomes 14.
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x1C57DB13u}) {
        for (std::size_t n = 0; n <= sizeof bytes; ++n) {
            // Starting one byte in shifts the data's alignment, which matters to code that reads
            // several bytes at once.
            for (std::size_t from : {std::size_t{0}, std::size_t{1}}) {
                if (from + n <= sizeof bytes) {
                    EXPECT_EQ(deviceCrc32(bytes + from, n, start), bitwise(bytes + from, n, start))
                        << n << " bytes from " << from;
                }
            }
        }
    }
}

TEST(DeviceFormat, FoldingTouchesOnlyAsciiLetters) {
    // The characters next to the letter ranges show an off-by-one bound: [ follows Z, while ` and
    // { enclose a to z.
    EXPECT_EQ(foldLower(u"AbZ[\u00C4"), u"abz[\u00C4");
    EXPECT_EQ(foldUpper(u"az{\u00E4`"), u"AZ{\u00E4`");
}

TEST(DeviceFormat, TagTable) {
    struct Case {
        const char16_t* tag;
        int id;
        int code;
    };
    for (const auto& k :
         {Case{u"AENC", 0, kTypeText}, Case{u"TIT2", 46, kTypeText}, Case{u"TRCK", 67, kTypeNumber},
          Case{u"TYER", 78, kTypeNumber}, Case{u"WXXX", 91, kTypeText},
          Case{u"XSRC", 97, kTypeNumber}, Case{u"NMCH", 139, kTypeText},
          Case{u"@DU1", 0xE000, kTypeNumber}, Case{u"@DU2", 0xE001, kTypeText},
          Case{u"@DU7", 0xE006, kTypeAny}, Case{u"DBTIMESTAMP", 0xF000, kTypeNumber},
          Case{u"FPTH", 0xF002, kTypeText}, Case{u"FNAM", 0xF003, kTypeText},
          Case{u"SMARTTAG", 0xF00B, kTypeNumber}, Case{u"ENDMARKER", 0xFFFF, kTypeText},
          Case{u"", 96, kTypeNumber}}) {
        int id = 0;
        // ASSERT, because the lookups by id below mean nothing without a valid id.
        ASSERT_TRUE(getTagId(k.tag, &id)) << talmo::toUtf8(k.tag);
        EXPECT_EQ(id, k.id);
        int code = 0;
        EXPECT_TRUE(getTagTypeCodeById(id, &code));
        EXPECT_EQ(code, k.code) << talmo::toUtf8(k.tag);
        std::u16string back;
        EXPECT_TRUE(getTagName(id, &back));
        EXPECT_EQ(back, k.tag);
    }
    int id = 0;
    EXPECT_FALSE(getTagId(u"tit2", &id));  // matched case-sensitively
    // A failed lookup overwrites the id with -1 instead of leaving the earlier value.
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(getTagId(u"DELETED", &id));
    // Starts non-empty so that the check below proves a failed lookup clears it.
    std::u16string tag = u"x";
    EXPECT_FALSE(getTagName(140, &tag));
    EXPECT_TRUE(tag.empty());
    // Id 92 is known but has an empty name, as 96 has. The empty tag looks up as 96, so going from
    // id to name and back doesn't hold for 92.
    EXPECT_TRUE(getTagName(92, &tag));
    EXPECT_TRUE(tag.empty());
}

TEST(DeviceFormat, TypeLetters) {
    EXPECT_EQ(getTagTypeCode(u'C'), 1);
    EXPECT_EQ(getTagTypeCode(u'N'), 2);
    EXPECT_EQ(getTagTypeCode(u'D'), 3);
    EXPECT_EQ(getTagTypeCode(u'B'), 4);
    EXPECT_EQ(getTagTypeCode(u'U'), -1);
    EXPECT_EQ(getTagTypeCode(u'c'), -1);
    EXPECT_EQ(getTagTypeLetter(3), u'D');
    // U stands for a code without a letter and isn't accepted as input above, so the two functions
    // aren't full inverses.
    EXPECT_EQ(getTagTypeLetter(0), u'U');
    // A text width counts UTF-16 units of two bytes, 39 giving 78; a number's width is already in
    // bytes.
    EXPECT_EQ(columnByteWidth(kTypeText, 39), 78);
    EXPECT_EQ(columnByteWidth(kTypeNumber, 4), 4);
}

TEST(DeviceFormat, PathFieldsStopAtTheirLength) {
    PathField f;
    f.assign(std::u16string(300, u'a'));
    EXPECT_EQ(f.text().size(), 256u);  // no terminator, read within its 256 units
    // A shorter path after a longer one must end at its own length, with none of the earlier a's
    // behind it.
    f.assign(u"System\\DB\\DB.dat");
    EXPECT_EQ(f.text(), u"System\\DB\\DB.dat");
}

TEST(DeviceFormat, NamesAndPaths) {
    std::u16string header;
    std::u16string base;
    databaseFileNames(u"DB", &header, &base);
    EXPECT_EQ(header, u"DB.hdr");
    EXPECT_EQ(base, u"DB");
    databaseFileNames(u"DB.hdr", &header, &base);
    EXPECT_EQ(header, u"DB.hdr");
    EXPECT_EQ(base, u"DB");
    // A name with a dot is taken as the header's full name, and the base loses only what follows
    // the last dot.
    databaseFileNames(u"a.b.c", &header, &base);
    EXPECT_EQ(header, u"a.b.c");
    EXPECT_EQ(base, u"a.b");

    std::u16string folder;
    std::u16string name;
    splitPath(u"E:\\Music\\a.mp3", &folder, &name);
    EXPECT_EQ(folder, u"E:\\Music");
    EXPECT_EQ(name, u"a.mp3");
    splitPath(u"a.mp3", &folder, &name);
    EXPECT_EQ(folder, u"");
    EXPECT_EQ(name, u"a.mp3");
    EXPECT_EQ(withBackslash(u"System\\DB"), u"System\\DB\\");
    EXPECT_EQ(withBackslash(u"System\\DB\\"), u"System\\DB\\");

    // A plain name is a single path component: empty and dot names, both slashes, the drive colon
    // and control characters are refused.
    for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"c:x", u"a\\b", u"a\tb"}) {
        EXPECT_FALSE(isPlainFileName(bad)) << talmo::toUtf8(bad);
    }
    EXPECT_TRUE(isPlainFileName(u"DB_TRCK.idx"));
    for (const char16_t* bad : {u"..\\x.idx", u"a\\..\\x", u"E:\\x", u"a/../x"}) {
        EXPECT_FALSE(isPlainRelativePath(bad)) << talmo::toUtf8(bad);
    }
    EXPECT_TRUE(isPlainRelativePath(u"System\\DB\\DB.dat"));
    // One leading backslash is accepted, whereas a drive or a parent step under either slash is
    // refused.
    EXPECT_TRUE(isPlainRelativePath(u"\\DB.dat"));
}

}  // namespace
}  // namespace talmo::devicedb
