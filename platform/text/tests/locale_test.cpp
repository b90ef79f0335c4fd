#include <thread>

#include "text_fixture.h"

using namespace texttest;

TEST_F(TextTest, LocaleNamesMapToIdentifiers) {
    struct {
        const char* name;
        LCID lcid;
    } cases[] = {
        {"ko_KR.UTF-8", 0x0412},
        {"ja_JP.eucJP", 0x0411},
        {"zh_CN.GB18030", 0x0804},
        {"zh_TW.Big5", 0x0404},
        {"zh_HK", 0x0C04},
        {"zh-Hant-TW", 0x0404},
        {"zh_Hant", 0x0404},
        {"zh_Hans", 0x0804},
        {"zh", 0x0804},
        {"en_GB", 0x0809},
        {"en", 0x0409},
        {"de_AT.UTF-8@euro", 0x0C07},
        {"fr-CA", 0x0C0C},
        {"pt_BR", 0x0416},
        {"pt_PT", 0x0816},
        {"C", 0},
        {"POSIX", 0},
        {"", 0},
        {"xx_YY", 0},
        {"ko", 0x0412},
        {"KO_kr", 0x0412},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(talmo::text::lcidFromLocaleName(c.name), c.lcid);
    }
    EXPECT_EQ(talmo::text::localeName(0x0412), "ko-KR");
    EXPECT_EQ(talmo::text::localeName(0x0404), "zh-TW");
    EXPECT_EQ(talmo::text::localeName(0x7777), "");
}

TEST_F(TextTest, UserDefaultComesFromTheEnvironment) {
    setenv("LANG", "ko_KR.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    talmo::text::refreshSettings();
    EXPECT_EQ(GetUserDefaultLCID(), 0x0412u);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0412);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0412);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0412);
    // LC_ALL overrides LANG; an unknown language falls back to US English.
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    talmo::text::refreshSettings();
    EXPECT_EQ(GetUserDefaultLCID(), 0x0411u);
    setenv("LC_ALL", "C.UTF-8", 1);
    talmo::text::refreshSettings();
    EXPECT_EQ(GetUserDefaultLCID(), 0x0409u);
    unsetenv("LC_ALL");
    unsetenv("LANG");
}

TEST_F(TextTest, ThreadLocaleIsPerThread) {
    const LCID korean = MAKELCID(MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), SORT_DEFAULT);
    setenv("LANG", "en_US.UTF-8", 1);
    talmo::text::refreshSettings();
    ASSERT_TRUE(SetThreadLocale(korean));
    EXPECT_EQ(GetThreadLocale(), korean);
    LCID seen = 0;
    std::thread([&] { seen = GetThreadLocale(); }).join();
    EXPECT_EQ(seen, 0x0409u);
    // Unknown locales are refused and change nothing; the defaults stand for the user's.
    SetLastError(0);
    EXPECT_FALSE(SetThreadLocale(0x7777));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadLocale(), korean);
    EXPECT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
    unsetenv("LANG");
}

TEST_F(TextTest, CaseMappingInPlace) {
    char16_t s[] = u"Mixed Ärger ǅ i 한글 😀";
    EXPECT_EQ(CharUpperW(s), s);
    EXPECT_EQ(std::u16string(s), u"MIXED ÄRGER Ǆ I 한글 😀");
    EXPECT_EQ(CharLowerW(s), s);
    EXPECT_EQ(std::u16string(s), u"mixed ärger ǆ i 한글 😀");
    // A character passed as the pointer value comes back mapped.
    auto one = reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(ULONG_PTR{u'é'})));
    EXPECT_EQ(one, ULONG_PTR{u'É'});
    char16_t part[] = u"abcdef";
    EXPECT_EQ(CharUpperBuffW(part, 3), 3u);
    EXPECT_EQ(std::u16string(part), u"ABCdef");
    EXPECT_EQ(CharLowerBuffW(part, 6), 6u);
    EXPECT_EQ(std::u16string(part), u"abcdef");
}

TEST_F(TextTest, StringFunctions) {
    EXPECT_EQ(lstrlenW(u"abc"), 3);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    struct {
        const char16_t *a, *b;
        int cmp, cmpi;
    } cases[] = {
        {u"abc", u"abc", 0, 0},   {u"abc", u"ABC", -1, 0},    {u"ABC", u"abc", 1, 0},
        {u"abc", u"abd", -1, -1}, {u"Abd", u"abc", 1, 1},     {u"ab", u"abc", -1, -1},
        {u"", u"a", -1, -1},      {nullptr, u"a", -1, -1},    {nullptr, nullptr, 0, 0},
        {u"ä", u"Ä", -1, 0},      {u"Zebra", u"apple", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a ? talmo::toUtf8(c.a) : "null");
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp);
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.cmpi);
        EXPECT_EQ(lstrcmpW(c.b, c.a), -c.cmp);
    }
    char16_t buf[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(lstrcpynW(buf, u"abcdef", 4), buf);
    EXPECT_EQ(std::u16string(buf), u"abc");
    lstrcpynW(buf, u"z", 4);
    EXPECT_EQ(std::u16string(buf), u"z");
    lstrcpynW(buf, u"q", 0);
    EXPECT_EQ(std::u16string(buf), u"z");
}
