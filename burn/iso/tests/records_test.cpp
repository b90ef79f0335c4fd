// Record fields, dates, format bundles and chunk items.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "Chunk.h"
#include "FormatBundles.h"
#include "Utils.h"

namespace talmo::iso {
namespace {

std::vector<u8> Bytes(const void* p, std::size_t n) {
    const u8* b = static_cast<const u8*>(p);
    return std::vector<u8>(b, b + n);
}

TEST(IsoRecords, DirectoryRecordNames) {
    alignas(4) u8 buf[256];
    auto* r = reinterpret_cast<_ISO_Directory*>(buf);
    std::memset(buf, 0xEE, sizeof buf);
    ISO_Dir_InitDir(r);
    ISO_Dir_SetName(r, "A", 0);
    EXPECT_EQ(buf[0], 36);
    EXPECT_EQ(buf[32], 1);
    EXPECT_EQ(buf[33], 'A');
    EXPECT_EQ(buf[34], 0);
    EXPECT_EQ(buf[35], 0);
    ISO_Dir_SetName(r, "AB", 2);
    EXPECT_EQ(buf[0], 38);
    EXPECT_EQ(buf[25], 2);
    EXPECT_EQ(Bytes(buf + 35, 3), (std::vector<u8>{0, 0, 0}));
    EXPECT_STREQ(ISO_Dir_GetIdentifier(r), "AB");

    for (auto init : {ISO_Dir_InitThisDir, ISO_Dir_InitParentDir}) {
        std::memset(buf, 0xEE, sizeof buf);
        init(r);
        EXPECT_EQ(buf[0], 34);
        EXPECT_EQ(buf[25], 2);
        EXPECT_EQ(buf[32], 1);
        EXPECT_EQ(buf[33], init == ISO_Dir_InitThisDir ? 0 : 1);
        EXPECT_EQ(Bytes(buf + 28, 4), (std::vector<u8>{1, 0, 0, 1}));
        EXPECT_EQ(Bytes(buf + 18, 7), std::vector<u8>(7, 0));
    }
    ISO_Dir_SetData(r, 0x12345678, 2048);
    EXPECT_EQ(Bytes(buf + 2, 8), (std::vector<u8>{0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(Bytes(buf + 10, 8), (std::vector<u8>{0, 8, 0, 0, 0, 0, 8, 0}));
}

TEST(IsoRecords, PathTableRecords) {
    alignas(4) u8 buf[64];
    auto* p = reinterpret_cast<_ISO_PathTable*>(buf);
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(ISO_Path_InitRoot(p), 10);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(Bytes(buf + 6, 4), (std::vector<u8>{1, 0, 0, 0}));
    EXPECT_EQ(ISO_Path_SetName(p, "ABC"), 12);
    EXPECT_EQ(buf[11], 0);
    EXPECT_EQ(ISO_Path_RecordLengthForName("AB"), 10);
    ISO_Path_SetLocation(p, 0x01020304);
    EXPECT_EQ(Bytes(buf + 2, 4), (std::vector<u8>{4, 3, 2, 1}));
}

TEST(IsoRecords, NullRecordsAreRefused) {
    struct Case {
        std::function<void()> call;
        const char* method;
        const char* comment;
    } cases[] = {
        {[] { ISO_Dir_SetName(nullptr, "A", 0); }, "ISO_Dir_SetName",
         "Null pointer to target directory structure"},
        {[] { ISO_Dir_InitThisDir(nullptr); }, "ISO_Dir_InitThisDir",
         "Null pointer to target directory structure"},
        {[] { ISO_Path_InitRoot(nullptr); }, "ISO_Path_InitRoot",
         "Null pointer to target path table structure"},
        {[] { ISO_Path_SetParent(nullptr, 1); }, "ISO_Path_SetParent",
         "Null pointer to target path table structure"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.method;
        } catch (const E_NullPointer& e) {
            EXPECT_EQ(std::string(e.GetRaisedAt()).rfind(std::string(c.method) + ":[Utils.cpp:", 0),
                      0u)
                << e.GetRaisedAt();
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
    }
}

TEST(IsoRecords, VolumeDates) {
    u8 f[17];
    std::memset(f, 0x7F, sizeof f);
    ISO_VolDate_SetUnspecified(f);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 16), std::string(16, '0'));
    EXPECT_EQ(f[16], 0);
    f[16] = 0x33;
    ISO_VolDate_Set(f, 2004, 5, 5, 9, 7, 3, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 16), "2004050509070300");
    EXPECT_EQ(f[16], 0x33);  // the offset byte is left alone
    ISO_VolDate_Set(f, 12345, 13, 32, 25, 60, 60, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 16), "9999999999999999");
}

class ZoneGuard {
  public:
    explicit ZoneGuard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

TEST(IsoRecords, RecordingDateCarriesTheOffsetInForceThatDay) {
    struct Case {
        const char* tz;
        int month;
        int offset;
    } cases[] = {
        {"Europe/Berlin", 1, 4},      {"Europe/Berlin", 7, 8},
        {"Asia/Seoul", 1, 36},        {"Asia/Seoul", 7, 36},
        {"America/New_York", 1, -20}, {"America/New_York", 7, -16},
        {"America/St_Johns", 7, -10}, {"UTC", 7, 0},
    };
    for (auto& c : cases) {
        ZoneGuard zone(c.tz);
        u8 f[7];
        ISO_Dir_SetRecordingDate(f, 2004, c.month, 15, 12, 30, 0);
        EXPECT_EQ(static_cast<int>(static_cast<signed char>(f[6])), c.offset)
            << c.tz << " " << c.month;
        EXPECT_EQ(f[0], 104);
        EXPECT_EQ(f[1], c.month);
    }
    u8 f[7];
    ISO_Dir_SetRecordingDate(f, 2004, 13, 40, 25, 61, 61);
    EXPECT_EQ(Bytes(f + 1, 5), (std::vector<u8>{255, 255, 255, 255, 255}));
}

TEST(IsoBundles, IsoRecords) {
    ISO9660_Std iso;
    alignas(4) u8 buf[256] = {};
    auto* r = reinterpret_cast<_ISO_Directory*>(buf);
    PlainFile plain("readme.txt", 0, 0, 0, nullptr, "");
    XA_File xa("readme.txt", 0, 0, 0, nullptr, "", 0x0D55, 1, 7, 9);
    iso.Dir_SetName(r, "README.TXT;1", 0, &plain);
    EXPECT_EQ(buf[0], 48);
    EXPECT_EQ(buf[32], 12);
    EXPECT_EQ(iso.Dir_GetSize("README.TXT;1", &plain), 48);
    EXPECT_EQ(iso.Dir_GetSize("README.TXT;1", nullptr), 48);
    std::memset(buf, 0, sizeof buf);
    iso.Dir_SetName(r, "README.TXT;1", 0, &xa);
    EXPECT_EQ(buf[0], 60);
    EXPECT_EQ(iso.Dir_GetSize("README.TXT;1", &xa), 60);
    EXPECT_EQ(Bytes(buf + 46, 14),
              (std::vector<u8>{0, 7, 0, 9, 0x0D, 0x55, 'X', 'A', 1, 0, 0, 0, 0, 0}));
    iso.Dir_SetName(r, "ABCDEFGHIJK", 0, nullptr);
    EXPECT_EQ(buf[0], 46);

    char name[16];
    iso.Dir_SetName(r, "README.TXT;1", 0, &plain);
    iso.Dir_GetName(r, name, 13);
    EXPECT_STREQ(name, "README.TXT;1");
    try {
        iso.Dir_GetName(r, name, 12);
        FAIL();
    } catch (const E_InvalidParameter& e) {
        EXPECT_STREQ(e.GetComment(), "Length of the filename larger than the buffer");
    }
    EXPECT_EQ(iso.IncludesFile(&plain), 1u);
    EXPECT_EQ(iso.FormatId(), 1);
}

TEST(IsoBundles, JolietRecords) {
    ISO9660_Joliet j;
    alignas(4) u8 buf[256] = {};
    auto* r = reinterpret_cast<_ISO_Directory*>(buf);
    PlainFile f(u"a;b", 0, 0, 0, nullptr, "");
    j.Dir_SetName(r, "ignored", 0, &f);
    EXPECT_EQ(buf[32], 10);
    EXPECT_EQ(buf[0], 44);
    EXPECT_EQ(Bytes(buf + 33, 10), (std::vector<u8>{0, 'a', 0, '_', 0, 'b', 0, ';', 0, '1'}));
    EXPECT_STREQ(j.Dir_GetPlainName(r), "a_b");

    Directory music(u"Music", nullptr, "");
    j.Dir_SetName(r, "Music", 2, &music);
    EXPECT_EQ(buf[32], 10);
    EXPECT_EQ(buf[0], 48);
    EXPECT_EQ(Bytes(buf + 43, 5), std::vector<u8>(5, 0));

    Directory ab(u"a;b", nullptr, "");
    alignas(4) u8 pt[256] = {};
    auto* p = reinterpret_cast<_ISO_PathTable*>(pt);
    EXPECT_EQ(j.PTable_SetName(p, "a;b", &ab), 14);
    EXPECT_EQ(Bytes(pt + 8, 6), (std::vector<u8>{0, 'a', 0, '_', 0, 'b'}));
    EXPECT_EQ(j.PTable_GetSize("a;b", &ab), 14);

    std::u16string hundred(100, u'x');
    PlainFile longName(hundred.c_str(), 0, 0, 0, nullptr, "");
    EXPECT_EQ(j.Dir_GetSize("", &longName), 166);
    Directory longDir(hundred.c_str(), nullptr, "");
    EXPECT_EQ(j.PTable_GetSize("", &longDir), 136);

    // The 64-unit cut never splits a surrogate pair.
    std::u16string pairs(63, u'x');
    pairs += u"\U0001F3B5\U0001F3B5";
    EXPECT_EQ(ISO9660_Joliet::Units(
                  "", &*std::make_unique<PlainFile>(pairs.c_str(), 0, 0, 0, nullptr, ""))
                  .size(),
              63u);

    // The narrow fallback decodes UTF-8 and maps the characters Joliet forbids.
    File narrowOnly("", nullptr, "");
    EXPECT_EQ(ISO9660_Joliet::Units("x?y", &narrowOnly), u"x_y");
    EXPECT_EQ(ISO9660_Joliet::Units("\xED\x95\x9C:", &narrowOnly), u"\uD55C_");

    PlainFile hangul(u"\uD55C\u30AB", 0, 0, 0, nullptr, "");
    j.Dir_SetName(r, "", 0, &hangul);
    EXPECT_EQ(Bytes(buf + 33, 4), (std::vector<u8>{0xD5, 0x5C, 0x30, 0xAB}));
    char name[8];
    j.Dir_GetName(r, name, 5);
    EXPECT_EQ(std::string(name, 4), std::string("\x5C\xAB;1"));
    EXPECT_THROW(j.Dir_GetName(r, name, 4), E_InvalidParameter);

    try {
        j.Dir_GetSize("x", nullptr);
        FAIL();
    } catch (const E_NullPointer& e) {
        EXPECT_STREQ(e.GetComment(), "I_File interface must be provided for this call");
    }
    EXPECT_THROW(j.Dir_SetName(r, "x", 0, nullptr), E_NullPointer);
    EXPECT_THROW(j.PTable_GetSize("x", nullptr), E_NullPointer);
    EXPECT_THROW(j.PTable_SetName(p, "x", nullptr), E_NullPointer);

    PlainFile isoOnly("a", 0, 0, 0, nullptr, "");
    isoOnly.Set_FS_Flags(0x20);
    EXPECT_NE(ISO9660_Std().IncludesFile(&isoOnly), 0u);
    EXPECT_EQ(j.IncludesFile(&isoOnly), 0u);
    isoOnly.Set_FS_Flags(0x02);
    EXPECT_EQ(ISO9660_Std().IncludesFile(&isoOnly), 0u);
    EXPECT_NE(j.IncludesFile(&isoOnly), 0u);
}

TEST(IsoChunks, SectorsAndDescriptors) {
    SectorBuffer s;
    s.Allocate(3);
    EXPECT_EQ(s.GetSize(), 6144u);
    EXPECT_EQ(s.GetSectorCount(), 3u);
    std::vector<char> out(6144, 'x');
    char* cur = out.data();
    u32 remaining = 6144;
    EXPECT_EQ(s.GetData(&cur, &remaining, 0), 6144u);
    EXPECT_EQ(out, std::vector<char>(6144, 0));
    s.Allocate(1);  // the earlier block is released (ASan watches)
    EXPECT_EQ(s.GetSectorCount(), 1u);

    VolumeDescriptor d;
    cur = out.data();
    remaining = 4096;
    EXPECT_EQ(d.GetData(&cur, &remaining, 1024), 1024u);
    EXPECT_EQ(remaining, 3072u);
    EXPECT_EQ(d.GetData(&cur, &remaining, 2048), 0u);
}

}  // namespace
}  // namespace talmo::iso
