// The registry section: numbers stored as 4 raw bytes, judged by the store's .reg text export.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/registry_section.h"
#include "win/utf.h"

namespace {

class RegistrySection : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-regsection-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

}  // namespace

TEST_F(RegistrySection, NumbersAreFourRawBytes) {
    CRegistrySection s;
    const std::u16string key = u"Software\\Talmo\\Talmo Hub";
    EXPECT_FALSE(s.SetSubKey(key, FALSE));  // not there, not created
    EXPECT_EQ(s.GetSubKey(), u"");
    ASSERT_TRUE(s.SetSubKey(key, TRUE));
    EXPECT_EQ(s.ReadDWORD(u"lyricdevice", 0), 0u);  // missing: the default
    EXPECT_EQ(s.ReadDWORD(u"lyricdevice", 7), 7u);
    ASSERT_TRUE(s.WriteDWORD(u"lyricdevice", 2));
    ASSERT_TRUE(s.WriteDWORD(u"lyricmodel", 0x01020304));
    EXPECT_EQ(s.ReadDWORD(u"lyricdevice", 0), 2u);
    EXPECT_EQ(s.ReadDWORD(u"lyricmodel", 0), 0x01020304u);
    const std::string text = talmo::toUtf8(
        talmo::registry::exportText(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub"));
    EXPECT_NE(text.find("\"lyricdevice\"=hex:02,00,00,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"lyricmodel\"=hex:04,03,02,01"), std::string::npos) << text;
}

TEST_F(RegistrySection, ReadsOtherTypesAndRefusesOtherRoots) {
    CRegistrySection s;
    ASSERT_TRUE(s.SetSubKey(u"Software\\Talmo\\Talmo Hub", TRUE));
    ASSERT_EQ(talmo::registry::importText(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                          u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n"
                                          u"\"d\"=dword:00000005\r\n\"short\"=hex:09\r\n"
                                          u"\"long\"=hex:01,02,03,04,05\r\n"),
              ERROR_SUCCESS);
    EXPECT_EQ(s.ReadDWORD(u"d", 0), 5u);
    EXPECT_EQ(s.ReadDWORD(u"short", 0), 9u);
    EXPECT_EQ(s.ReadDWORD(u"long", 42), 42u);  // does not fit: the default
    EXPECT_FALSE(s.SetRoot(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234))));
    EXPECT_TRUE(s.SetRoot(HKEY_LOCAL_MACHINE));
    // Writing never creates the key.
    EXPECT_FALSE(s.WriteDWORD(u"x", 1));
}
