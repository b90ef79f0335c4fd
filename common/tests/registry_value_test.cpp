#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/registry_value.h"
#include "win/utf.h"

using talmo::registry::exportText;
using talmo::registry::importText;

namespace {

const char16_t* kKey = u"Software\\Talmo\\Talmo Hub";

class RegistryClasses : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-regvalue-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Lays values under the product key from .reg lines.
    void import(const std::u16string& lines) {
        ASSERT_EQ(importText(u"Windows Registry Editor Version 5.00\r\n\r\n"
                             u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n" +
                             lines),
                  ERROR_SUCCESS);
    }
    std::u16string exported() { return exportText(HKEY_CURRENT_USER, kKey); }
    bool exportHas(const std::u16string& line) {
        return exported().find(line + u"\r\n") != std::u16string::npos;
    }

    std::string dir_;
};

}  // namespace

TEST_F(RegistryClasses, NumbersPointsAndRectsAreLittleEndianBinary) {
    CRegistrySettings s;
    ASSERT_TRUE(s.OpenKey(kKey, TRUE));
    EXPECT_TRUE(s.WriteInt(u"int", -2));
    EXPECT_TRUE(s.WriteBool(u"bool", TRUE));
    EXPECT_TRUE(s.WriteDWORD(u"dword", 0x01020304));
    EXPECT_TRUE(s.WritePoint(u"pt", POINT{1, -1}));
    EXPECT_TRUE(s.WriteRect(u"rc", RECT{1, 2, 3, 4}));
    EXPECT_TRUE(exportHas(u"\"int\"=hex:fe,ff,ff,ff"));
    EXPECT_TRUE(exportHas(u"\"bool\"=hex:01,00,00,00"));
    EXPECT_TRUE(exportHas(u"\"dword\"=hex:04,03,02,01"));
    EXPECT_TRUE(exportHas(u"\"pt\"=hex:01,00,00,00,ff,ff,ff,ff"));
    EXPECT_TRUE(exportHas(u"\"rc\"=hex:01,00,00,00,02,00,00,00,03,00,00,00,04,00,00,00"));
    EXPECT_EQ(s.ReadInt(u"int", 0), -2);
    POINT p{};
    ASSERT_TRUE(s.ReadPoint(u"pt", p));
    EXPECT_EQ(p.y, -1);
    RECT r{};
    ASSERT_TRUE(s.ReadRect(u"rc", r));
    EXPECT_EQ(r.bottom, 4);
}

TEST_F(RegistryClasses, NumberReadersTakeAnyTypeOfFourBytesOrLess) {
    import(
        u"\"dw\"=dword:00000007\r\n"
        u"\"short\"=hex:01,02\r\n"
        u"\"empty\"=hex:\r\n"
        u"\"eight\"=hex:01,00,00,00,00,00,00,00\r\n"
        u"\"text\"=\"ab\"\r\n");
    CRegistrySettings s;
    ASSERT_TRUE(s.OpenKey(kKey, FALSE));
    struct Case {
        const char16_t* name;
        LONG expected;
    } cases[] = {
        {u"dw", 7},        {u"short", 0x201},
        {u"empty", 0},     {u"eight", -99},  // longer than four bytes: the default
        {u"missing", -99}, {u"text", -99},   // "ab" with its terminator is 6 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.name));
        EXPECT_EQ(s.ReadInt(c.name, -99), c.expected);
        EXPECT_EQ(static_cast<LONG>(s.ReadDWORD(c.name, static_cast<DWORD>(-99))), c.expected);
        EXPECT_EQ(s.ReadBool(c.name, -99), c.expected);
        // The other programs' reader of the same values answers alike.
        DWORD n = 0;
        EXPECT_EQ(
            ReadRegistryNumber(HKEY_CURRENT_USER, kKey, c.name, n) ? static_cast<LONG>(n) : -99,
            c.expected);
    }
    // Points and rectangles need their exact size; the output stays as it was otherwise.
    POINT p{5, 5};
    RECT r{9, 9, 9, 9};
    EXPECT_FALSE(s.ReadRect(u"eight", r));
    EXPECT_EQ(r.left, 9);
    EXPECT_FALSE(s.ReadPoint(u"dw", p));
    EXPECT_EQ(p.x, 5);
    EXPECT_TRUE(s.ReadPoint(u"eight", p));
    EXPECT_EQ(p.x, 1);
}

TEST_F(RegistryClasses, TextsHoldAtMost255Characters) {
    const std::u16string t255(255, u'x'), t256(256, u'y');
    CRegistryKey key;
    ASSERT_TRUE(key.WriteString(kKey, u"t255", t255.c_str()));
    ASSERT_TRUE(key.WriteString(kKey, u"t256", t256.c_str()));
    import(u"\"bin\"=hex:41,00,00,00\r\n\"exp\"=hex(2):25,00,41,00,25,00,00,00\r\n");
    CRegistrySettings s;
    ASSERT_TRUE(s.OpenKey(kKey, FALSE));
    EXPECT_EQ(s.ReadString(u"t255", u"d"), t255);
    EXPECT_EQ(s.ReadString(u"t256", u"d"), u"d");
    EXPECT_EQ(s.ReadString(u"bin", u"d"), u"d");
    EXPECT_EQ(s.ReadString(u"exp", u"d"), u"%A%");
    EXPECT_EQ(s.ReadString(u"missing", u"d"), u"d");

    // 254 characters are written, 255 refused with the old value kept.
    EXPECT_TRUE(s.WriteString(u"w", std::u16string(254, u'a').c_str()));
    EXPECT_FALSE(s.WriteString(u"w", t255.c_str()));
    EXPECT_EQ(s.ReadString(u"w", u""), std::u16string(254, u'a'));
}

TEST_F(RegistryClasses, WritesNeedAnOpenedKeyAndAKnownRoot) {
    CRegistrySettings s;
    s.m_strSubKey = u"Software\\Talmo\\Nowhere";
    EXPECT_FALSE(s.WriteInt(u"x", 1));
    EXPECT_FALSE(s.OpenKey(u"Software\\Talmo\\Nowhere", FALSE));
    EXPECT_TRUE(s.OpenKey(u"Software\\Talmo\\Nowhere", TRUE));
    EXPECT_TRUE(s.WriteInt(u"x", 1));
    EXPECT_EQ(s.GetValueType(u"x"), REG_BINARY);
    EXPECT_EQ(s.GetValueType(u"y"), 0u);

    EXPECT_FALSE(s.SetRootKey(HKEY_CURRENT_CONFIG));
    EXPECT_FALSE(s.SetRootKey(reinterpret_cast<HKEY>(0x1234)));
    EXPECT_EQ(s.m_hRootKey, HKEY_CURRENT_USER);
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER})
        EXPECT_TRUE(s.SetRootKey(root));
}

TEST_F(RegistryClasses, DeleteWithoutNameRemovesTheWholeTree) {
    ASSERT_EQ(importText(u"Windows Registry Editor Version 5.00\r\n"
                         u"[HKEY_CURRENT_USER\\Software\\T\\A\\B\\C]\r\n\"v\"=\"1\"\r\n"
                         u"[HKEY_CURRENT_USER\\Software\\T\\A\\D]\r\n"
                         u"[HKEY_CURRENT_USER\\Software\\T\\Keep]\r\n\"k\"=\"1\"\r\n"),
              ERROR_SUCCESS);
    CRegistryKey key;
    EXPECT_TRUE(key.DeleteValue(u"Software\\T\\Keep", u"k"));
    EXPECT_FALSE(key.DeleteValue(u"Software\\T\\Keep", u"k"));
    EXPECT_TRUE(key.DeleteValue(u"Software\\T\\A", nullptr));
    EXPECT_EQ(exportText(HKEY_CURRENT_USER, u"Software\\T"),
              u"Windows Registry Editor Version 5.00\r\n\r\n"
              u"[HKEY_CURRENT_USER\\Software\\T]\r\n\r\n"
              u"[HKEY_CURRENT_USER\\Software\\T\\Keep]\r\n");
    EXPECT_FALSE(key.DeleteValue(u"Software\\T\\A", nullptr));
}

TEST_F(RegistryClasses, ValueBufferReadsStoredTextsWithoutOverrun) {
    // Stored bytes without a terminator, without the list's final empty string, or odd in count.
    import(
        u"\"sz\"=hex(1):61,00,62,00\r\n"
        u"\"odd\"=hex(1):61,00,62\r\n"
        u"\"multi\"=hex(7):61,00,00,00,62,00,63,00\r\n"
        u"\"multiodd\"=hex(7):61,00,00,00,62\r\n"
        u"\"dw\"=dword:00000102\r\n");
    CRegistryKey key;
    struct Case {
        const char16_t* name;
        const char16_t* text;
        std::vector<std::u16string> multi;
        bool isMulti;
    } cases[] = {
        {u"sz", u"ab", {}, false},
        {u"odd", u"a", {}, false},
        {u"multi", u"a", {u"a", u"bc"}, true},
        {u"multiodd", u"a", {u"a"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.name));
        CRegistryValue v;
        ASSERT_TRUE(key.ReadValue(kKey, c.name, v));
        const char16_t* p = nullptr;
        ASSERT_TRUE(v.GetString(p));
        EXPECT_EQ(std::u16string(p), c.text);
        std::vector<std::u16string> list{u"stale"};
        EXPECT_EQ(v.GetMultiString(list), c.isMulti ? TRUE : FALSE);
        if (c.isMulti) {
            EXPECT_EQ(list, c.multi);
        }
        DWORD n = 0;
        EXPECT_FALSE(v.GetDWORD(n));
    }
    CRegistryValue dw;
    ASSERT_TRUE(key.ReadValue(kKey, u"dw", dw));
    DWORD n = 0;
    EXPECT_TRUE(dw.GetDWORD(n));
    EXPECT_EQ(n, 0x102u);
    const char16_t* p = nullptr;
    EXPECT_FALSE(dw.GetString(p));
    EXPECT_FALSE(key.ReadValue(kKey, u"missing", dw));
    EXPECT_FALSE(key.ReadValue(u"Software\\Missing", u"dw", dw));
}

TEST_F(RegistryClasses, MultiStringsRoundTripThroughTheStore) {
    CRegistryKey key;
    for (const auto& list : {std::vector<std::u16string>{}, std::vector<std::u16string>{u"A"},
                             std::vector<std::u16string>{u"A", u"B", u"음악"}}) {
        CRegistryValue v;
        v.SetMultiString(list);
        ASSERT_TRUE(key.WriteValue(kKey, u"m", v));
        CRegistryValue back;
        ASSERT_TRUE(key.ReadValue(kKey, u"m", back));
        EXPECT_EQ(back.GetType(), REG_MULTI_SZ);
        std::vector<std::u16string> out{u"stale"};
        ASSERT_TRUE(back.GetMultiString(out));
        EXPECT_EQ(out, list);
    }
    EXPECT_TRUE(exportHas(u"\"m\"=hex(7):41,00,00,00,42,00,00,00,4c,c7,45,c5,00,00,00,00"));
    CRegistryValue empty;
    empty.SetMultiString({});
    EXPECT_EQ(empty.GetSize(), 4u);
    // A null or empty value name is the key's default value.
    EXPECT_TRUE(key.WriteString(kKey, nullptr, u"def"));
    CRegistryValue def;
    ASSERT_TRUE(key.ReadValue(kKey, u"", def));
    const char16_t* p = nullptr;
    ASSERT_TRUE(def.GetString(p));
    EXPECT_EQ(std::u16string(p), u"def");
    EXPECT_TRUE(exportHas(u"@=\"def\""));
}
