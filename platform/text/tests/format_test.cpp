#include <climits>

#include "text_fixture.h"

using namespace texttest;
using talmo::text::format;
using talmo::text::formatInto;

TEST_F(TextTest, FormatCases) {
    const char16_t* null = nullptr;
    const char* narrowNull = nullptr;
    struct Case {
        std::u16string got, expected;
    } cases[] = {
        {format(u"plain"), u"plain"},
        {format(u"100%%"), u"100%"},
        {format(u"%d|%i|%u", -5, 42, 4000000000u), u"-5|42|4000000000"},
        {format(u"%ld|%lu", LONG{-7}, DWORD{0xFFFFFFFFu}), u"-7|4294967295"},
        {format(u"hr=x%lx", static_cast<HRESULT>(0x80004005u)), u"hr=x80004005"},
        {format(u"%08lX", DWORD{0xCFF70002u}), u"CFF70002"},
        {format(u"%x %X %#x %o", 255u, 255u, 255u, 8u), u"ff FF 0xff 10"},
        {format(u"%02d:%02d", 3, 7), u"03:07"},
        {format(u"[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42),
         u"[   42][42   ][00042][+42][ 42]"},
        {format(u"%*d|%-*d|%.*d", 4, 1, 4, 2, 3, 3), u"   1|2   |003"},
        {format(u"%5.02f|%.1f|%f", 3.14159, 2.25, 1.5), u" 3.14|2.2|1.500000"},
        {format(u"%e|%g|%G", 12345.678, 0.0001, 1e20), u"1.234568e+04|0.0001|1E+20"},
        {format(u"%I64d|%lld|%I64u", LONGLONG{-9000000000LL}, 1LL << 40, ULONGLONG{1} << 63),
         u"-9000000000|1099511627776|9223372036854775808"},
        {format(u"%zu|%Iu", std::size_t{123456789012}, std::size_t{5}), u"123456789012|5"},
        {format(u"%hd|%hu|%hhd", 70000, 70000, 300), u"4464|4464|44"},
        {format(u"%s|%ls|%ws", u"wide", u"also", u"too"), u"wide|also|too"},
        {format(u"%hs|%S", "narrow", "capital"), u"narrow|capital"},
        {format(u"[%8s][%-8s][%.3s]", u"abc", u"abc", u"abcdef"), u"[     abc][abc     ][abc]"},
        {format(u"%s|%hs", null, narrowNull), u"(null)|(null)"},
        {format(u"%c%c%C%hc", u'한', 'x', 'y', 'z'), u"한xyz"},
        {format(u"[%3c]", u'a'), u"[  a]"},
        {format(u"%p", reinterpret_cast<void*>(0xABCDEF)), u"0000000000ABCDEF"},
        {format(u"%d %s", INT_MIN, u"음악"), u"-2147483648 음악"},
        {format(u"%y|%"), u"%y|%"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].got, cases[i].expected);
    }
}

TEST_F(TextTest, NarrowArgumentsUseTheAnsiPage) {
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), SORT_DEFAULT));
    std::string korean = iconv("음악", "-f UTF-8 -t CP949");
    EXPECT_EQ(format(u"<%hs>", korean.c_str()), u"<음악>");
}

TEST_F(TextTest, FormatIntoCutsAndTerminates) {
    char16_t buf[8];
    EXPECT_EQ(formatInto(buf, 8, u"%d-%d", 12, 34), 5);
    EXPECT_EQ(std::u16string(buf), u"12-34");
    EXPECT_EQ(formatInto(buf, 8, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    EXPECT_EQ(formatInto(buf, 8, u"%s", u"abcdefg"), 7);
    EXPECT_EQ(formatInto(buf, 0, u"x"), -1);
    EXPECT_EQ(formatInto(nullptr, 8, u"x"), -1);
    // The Windows call with its 1024-character limit.
    std::u16string big(2000, u'x');
    std::u16string out(1100, u'\0');
    EXPECT_EQ(wsprintfW(out.data(), u"%s", big.c_str()), 1023);
    EXPECT_EQ(out[1023], u'\0');
}
