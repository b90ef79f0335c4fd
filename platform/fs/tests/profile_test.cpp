// Profile reading with the Windows rules, narrow and wide, over one file.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "win/file.h"

namespace {

// Checks how Windows profile calls read INI text, through both the narrow and the wide entry
// points. The fixture writes this text to a temporary folder mapped as drive E:, and the tests
// look up strings, lists and integers in it by Windows path. The text carries the edge cases
// itself: a key before any section, a repeated key, a repeated section that differs in case and
// blanks, quotes and an empty value.
constexpr const char* kProfile =
    "; a comment = not a key\r\n"
    "top = outside any section\r\n"
    "[Player]\r\n"
    "  Name  =  q player  \r\n"
    "Width=320\r\n"
    "Quoted = \"  spaced  \"\r\n"
    "Hex=0x1F\r\n"
    "Negative= -12abc\r\n"
    "Empty=\r\n"
    "NAME=second of the name\r\n"
    "[ player ]\r\n"
    "Name=from the second section\r\n"
    "Other=only here\r\n"
    "[Long]\r\n"
    "Value=0123456789\r\n";

class Profile : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("ini/PlayerInfos.ini", kProfile);
        fstest::useDrives("E=" + tree.path("ini") + ":removable");
    }
    // Returns exactly the characters the call reports, so NULs inside a list survive, which
    // reading up to the first NUL would lose.
    std::string narrow(const char* app, const char* key, const char* def, DWORD size,
                       DWORD* result = nullptr) {
        std::string buf(size + 1, '#');
        DWORD n = GetPrivateProfileStringA(app, key, def, buf.data(), size, "E:\\PlayerInfos.ini");
        if (result) *result = n;
        return buf.substr(0, n);
    }
    fstest::TempTree tree;
};

TEST_F(Profile, StringsFollowTheWindowsRules) {
    struct Case {
        const char* app;
        const char* key;
        const char* def;
        DWORD size;
        std::string value;
    };
    // Other stands only in the second player section, so the lookup falls to the default, which
    // loses its trailing blanks. A buffer of 5 holds 0123 and the terminator; a buffer of 1 holds
    // the terminator alone.
    const Case cases[] = {
        {"player", "name", "", 511, "q player"},      // names ignore case, blanks trimmed
        {"Player", "Quoted", "", 511, "  spaced  "},  // matching quotes go
        {"Player", "Other", "dflt  ", 511, "dflt"},   // the first section of a name wins
        {"Player", "Missing", "fallback", 511, "fallback"},
        {"Player", "Missing", nullptr, 511, ""},
        {"Nowhere", "Name", "d", 511, "d"},
        {"", "top", "d", 511, "d"},  // keys before any section belong nowhere
        {"Player", "Empty", "d", 511, ""},
        {"Long", "Value", "", 5, "0123"},  // cut at the buffer
        {"Long", "Value", "", 1, ""},
    };
    for (const Case& c : cases) {
        DWORD n = 0;
        EXPECT_EQ(narrow(c.app, c.key, c.def, c.size, &n), c.value) << c.app << "/" << c.key;
        EXPECT_EQ(n, c.value.size());
    }
    char16_t wide[64];
    EXPECT_EQ(GetPrivateProfileStringW(u"PLAYER", u"Name", u"", wide, 64, u"E:\\PlayerInfos.ini"),
              8u);
    EXPECT_EQ(std::u16string(wide), u"q player");
    // A missing file gives the default.
    EXPECT_EQ(GetPrivateProfileStringW(u"Player", u"Name", u"none", wide, 64, u"E:\\absent.ini"),
              4u);
}

TEST_F(Profile, ListsSectionsAndKeys) {
    DWORD n = 0;
    std::string sections = narrow(nullptr, nullptr, "", 200, &n);
    // The explicit length keeps the embedded NULs: 7 + 7 + 5 = 19. A repeated section is listed
    // again, in its own spelling.
    EXPECT_EQ(sections, std::string("Player\0player\0Long\0", 19));
    std::string keys = narrow("long", nullptr, "", 200, &n);
    EXPECT_EQ(keys, std::string("Value\0", 6));
}

TEST_F(Profile, IntegersUseTheWindowsConversion) {
    struct Case {
        const char16_t* key;
        INT def;
        INT value;
    };
    // Conversion stops at the first character that is no digit, so -12abc gives -12. Text without
    // a leading number gives 0, while a missing or empty value gives the default.
    const Case cases[] = {
        {u"Width", 0, 320}, {u"Hex", 0, 31},      {u"Negative", 0, -12},
        {u"Name", 7, 0},    {u"Missing", -1, -1}, {u"Empty", 5, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<INT>(
                      GetPrivateProfileIntW(u"Player", c.key, c.def, u"E:\\PlayerInfos.ini")),
                  c.value)
            << fstest::n(c.key);
    EXPECT_EQ(GetPrivateProfileIntA("Player", "Width", 0, "E:\\PlayerInfos.ini"), 320u);
}

TEST_F(Profile, HostileFilesStayBounded) {
    std::string big = "[A]\nKey=" + std::string(1 << 20, 'x') + "\n";
    for (int i = 0; i < 5000; ++i)
        big += "[S" + std::to_string(i) + "\nK=" + std::string(3, '\0') + "v\n";
    tree.file("ini/big.ini", big);
    char buf[512];
    EXPECT_EQ(GetPrivateProfileStringA("A", "Key", "", buf, 512, "E:\\big.ini"), 511u);
    // An unclosed bracket names the section up to the line's end; NUL bytes stay bytes.
    EXPECT_EQ(GetPrivateProfileStringA("S4999", "K", "", buf, 512, "E:\\big.ini"), 4u);
    // The value is three NULs and then v, so a string comparison would end before reaching it.
    EXPECT_EQ(buf[3], 'v');
}

}  // namespace
