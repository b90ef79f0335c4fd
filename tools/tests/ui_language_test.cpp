// The interface language an installation starts with, from the locale a user has.
#include <gtest/gtest.h>

#include <string>

#include "ui_language.h"
#include "win/utf.h"

namespace {

using talmo::install::languageForLocale;
using talmo::install::messagesLocale;

// Region matters only for Chinese here: TW and HK give cht, while CN, SG and a bare zh give chs.
// The last row, "kor", must give eng, so matching on a leading "ko" alone would fail.
TEST(UiLanguage, EachLocaleGivesItsLanguage) {
    const struct {
        const char* locale;
        const char16_t* language;
    } cases[] = {
        {"ko_KR.UTF-8", u"kor"}, {"ko_KR", u"kor"},
        {"ko", u"kor"},          {"ja_JP.UTF-8", u"jpn"},
        {"zh_TW.UTF-8", u"cht"}, {"zh_HK.UTF-8", u"cht"},
        {"zh_CN.UTF-8", u"chs"}, {"zh_SG", u"chs"},
        {"zh", u"chs"},          {"de_DE.UTF-8", u"ger"},
        {"de_AT@euro", u"ger"},  {"fr_FR.UTF-8", u"fre"},
        {"fr_CA", u"fre"},       {"en_US.UTF-8", u"eng"},
        {"en_GB", u"eng"},       {"es_ES.UTF-8", u"eng"},
        {"C", u"eng"},           {"C.UTF-8", u"eng"},
        {"POSIX", u"eng"},       {"", u"eng"},
        {"kor", u"eng"},
    };
    // EXPECT_EQ doesn't stop the loop, so the streamed locale tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(talmo::toUtf8(languageForLocale(c.locale)), talmo::toUtf8(c.language))
            << c.locale;
}

// Arguments run from highest to lowest priority, and an empty string is passed over just like
// null.
TEST(UiLanguage, TheFirstLocaleVariableSetDecides) {
    EXPECT_EQ(messagesLocale("de_DE", "ja_JP", "ko_KR"), "de_DE");
    EXPECT_EQ(messagesLocale("", "ja_JP", "ko_KR"), "ja_JP");
    EXPECT_EQ(messagesLocale(nullptr, nullptr, "ko_KR"), "ko_KR");
    // With nothing set the result is empty, which the table above maps to eng.
    EXPECT_EQ(messagesLocale(nullptr, "", ""), "");
}

}  // namespace
