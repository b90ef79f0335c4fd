// Primary and Joliet volume descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "VolumeDescriptors.h"

namespace talmo::iso {
namespace {

std::string Field(const u8* img, u32 off, u32 len) {
    return std::string(reinterpret_cast<const char*>(img) + off, len);
}
std::string Ucs2(const std::u16string& s, std::size_t width) {
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    while (out.size() + 2 <= width)
        out += std::string("\0 ", 2);
    if (out.size() < width) out += '\0';
    return out;
}

TEST(IsoDescriptors, FreshPrimary) {
    PrimaryVolumeDescriptor p;
    const u8* img = p.Image();
    EXPECT_EQ(Field(img, 0, 8), std::string("\x01"
                                            "CD001\x01\x00",
                                            8));
    EXPECT_EQ(ISO_GetLE32(img + 80), 406000u);
    EXPECT_EQ(ISO_GetBE32(img + 84), 406000u);
    EXPECT_EQ(img[128], 0x00);
    EXPECT_EQ(img[129], 0x08);
    EXPECT_EQ(img[156], 34);
    EXPECT_EQ(img[156 + 25], 2);
    EXPECT_EQ(img[156 + 33], 0);
    struct {
        u32 off, len;
    } ids[] = {{8, 32},    {40, 32},  {190, 128}, {318, 128}, {446, 128},
               {574, 128}, {702, 37}, {739, 37},  {776, 37}};
    for (auto& f : ids)
        EXPECT_EQ(Field(img, f.off, f.len), std::string(f.len, ' ')) << f.off;
    for (u32 off : {813u, 830u, 847u, 864u}) {
        EXPECT_EQ(Field(img, off, 16), std::string(16, '0'));
        EXPECT_EQ(img[off + 16], 0);
    }
    EXPECT_EQ(img[881], 1);
    SystemTime t;
    p.GetVolumeCreationDT(&t);
    EXPECT_EQ(t.wYear, 0);
}

TEST(IsoDescriptors, FreshSupplementary) {
    SupplementaryVolumeDescriptor s;
    const u8* img = s.Image();
    EXPECT_EQ(img[0], 2);
    EXPECT_EQ(Field(img, 88, 4), std::string("%/@\0", 4));
    EXPECT_EQ(Field(img, 40, 32), Ucs2(u"", 32));
    EXPECT_EQ(Field(img, 702, 37), Ucs2(u"", 37));
    EXPECT_EQ(img[738], 0);
    EXPECT_EQ(Field(img, 1, 5), "CD001");
}

TEST(IsoDescriptors, IdentifierSettersBlankTheRest) {
    PrimaryVolumeDescriptor p;
    std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";
    p.SetVolumeIdentifier(forty.c_str());
    EXPECT_EQ(Field(p.Image(), 40, 32), forty.substr(0, 32));
    p.SetVolumeIdentifier("CD");
    EXPECT_EQ(Field(p.Image(), 40, 32), "CD" + std::string(30, ' '));
    p.SetVolumeIdentifier(nullptr);
    EXPECT_EQ(Field(p.Image(), 40, 32), std::string(32, ' '));
    p.SetPublisherIdentifier("mixed Case");  // no mapping, no case change
    EXPECT_EQ(Field(p.Image(), 318, 10), "mixed Case");

    SupplementaryVolumeDescriptor s;
    s.SetVolumeIdentifier("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(Field(s.Image(), 40, 32), Ucs2(u"ABCDEFGHIJKLMNOP", 32));
    s.SetVolumeIdentifier("a:b");
    EXPECT_EQ(Field(s.Image(), 40, 32), Ucs2(u"a_b", 32));
    s.SetVolumeIdentifier("\xED\x95\x9C\xEA\xB8\x80");  // narrow text is UTF-8
    EXPECT_EQ(Field(s.Image(), 40, 32), Ucs2(u"\uD55C\uAE00", 32));
    s.SetVolumeIdentifierW(u"\uC74C\uC545:");  // wide text is stored unmapped
    EXPECT_EQ(Field(s.Image(), 40, 32), Ucs2(u"\uC74C\uC545:", 32));
    s.SetCopyrightFileIdentifierW(u"c");
    EXPECT_EQ(Field(s.Image(), 702, 37), Ucs2(u"c", 37));
}

TEST(IsoDescriptors, XaMark) {
    PrimaryVolumeDescriptor p;
    p.SetXA_Signature();
    EXPECT_EQ(Field(p.Image(), 1024, 8), "CD-XA001");
    EXPECT_EQ(Field(p.Image(), 1032, 2), std::string(2, '\0'));
    EXPECT_EQ(Field(p.Image(), 1034, 8), std::string(8, ' '));
    p.SetXA_StartupDirectory("STARTUPDIR");
    EXPECT_EQ(Field(p.Image(), 1034, 8), "STARTUPD");
    p.SetXA_StartupDirectory("AB");
    EXPECT_EQ(Field(p.Image(), 1034, 8), "AB      ");
    EXPECT_EQ(Field(p.Image(), 1042, 8), std::string(8, '\0'));
}

TEST(IsoDescriptors, FieldsAndDates) {
    PrimaryVolumeDescriptor p;
    p.SetVolumeSpaceSize(25);
    p.SetL_PathTableLocation(19);
    p.SetM_PathTableLocation(ISO_Swap32(20));
    p.SetPathTableSize(10);
    p.SetRootDirectoryData(23, 2048);
    const u8* img = p.Image();
    EXPECT_EQ(ISO_GetLE32(img + 80), 25u);
    EXPECT_EQ(ISO_GetLE32(img + 140), 19u);
    EXPECT_EQ(ISO_GetBE32(img + 148), 20u);
    EXPECT_EQ(ISO_GetBE32(img + 136), 10u);
    EXPECT_EQ(ISO_GetLE32(img + 156 + 2), 23u);
    EXPECT_EQ(ISO_GetLE32(img + 156 + 10), 2048u);
    SystemTime t{2004, 5, 3, 5, 9, 7, 3, 250};
    p.SetVolumeCreationDT(t);
    EXPECT_EQ(Field(img, 813, 16), "2004050509070300");
    SystemTime back;
    p.GetVolumeCreationDT(&back);
    EXPECT_EQ(back.wYear, 2004);
    EXPECT_EQ(back.wMonth, 5);
    EXPECT_EQ(back.wDay, 5);
    EXPECT_EQ(back.wSecond, 3);
    EXPECT_EQ(back.wMilliseconds, 0);

    u8 raw[4] = {1, 2, 3, 4};
    p.SetRawData(883, raw, 4);
    EXPECT_EQ(img[886], 4);
    std::vector<char> out(4096);
    char* cur = out.data();
    u32 remaining = 4096;
    EXPECT_EQ(p.GetData(&cur, &remaining, 2000), 48u);
    EXPECT_EQ(remaining, 4048u);
}

}  // namespace
}  // namespace talmo::iso
