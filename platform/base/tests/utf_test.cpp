#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "talmo/testkit/command.h"
#include "win/utf.h"

using talmo::toUtf16;
using talmo::toUtf8;

namespace {

// Python's codecs are the judge of the conversions.
std::string python(const std::string& script) {
    return talmo::testkit::run("/usr/bin/python3 -c '" + script + "'");
}

std::string hex(const std::u16string& s) {
    std::string out;
    char b[8];
    for (char16_t c : s) {
        std::snprintf(b, sizeof b, "%04x ", static_cast<unsigned>(c));
        out += b;
    }
    return out;
}

}  // namespace

TEST(Utf, RoundTripsAgreeWithPython) {
    struct Case {
        const char* name;
        std::u16string text;
    } cases[] = {
        {"ascii", u"Hello, world"},
        {"hangul", u"\uD55C\uAD6D\uC5B4 \uB178\uB798"},
        {"kana", u"\u3072\u3089\u304C\u306A \u30AB\u30BF\u30AB\u30CA"},
        {"surrogate pair", u"\U0001F3B5 note"},
        {"latin1", u"Caf\u00E9 \u00FC\u00DF"},
        {"empty", u""},
    };
    for (const auto& c : cases) {
        std::string utf8 = toUtf8(c.text);
        EXPECT_EQ(toUtf16(utf8), c.text) << c.name;
        // Python encodes the same code points to the same bytes.
        std::string script = "import sys; sys.stdout.buffer.write(bytes.fromhex(\"" + [&] {
            std::string h;
            char b[4];
            for (unsigned char ch : utf8) {
                std::snprintf(b, sizeof b, "%02x", ch);
                h += b;
            }
            return h;
        }() + "\").decode(\"utf-8\").encode(\"utf-16-le\").hex().encode())";
        std::string py = python(script);
        std::u16string back;
        for (std::size_t i = 0; i + 3 < py.size(); i += 4) {
            unsigned lo = std::stoul(py.substr(i, 2), nullptr, 16);
            unsigned hi = std::stoul(py.substr(i + 2, 2), nullptr, 16);
            back.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        EXPECT_EQ(hex(back), hex(c.text)) << c.name;
    }
}

TEST(Utf, MalformedUtf8DecodesLikePythonReplace) {
    const char* inputs[] = {"\xff",         "a\xc3",    "\xe2\x82",     "\xed\xa0\x80x",
                            "\xf0\x9f\x8e", "\xc0\xaf", "ok\x80\x80ok", "\xf4\x90\x80\x80"};
    for (const char* in : inputs) {
        std::string bytes(in);
        std::string h;
        char b[4];
        for (unsigned char ch : bytes) {
            std::snprintf(b, sizeof b, "%02x", ch);
            h += b;
        }
        std::string py =
            python("import sys; sys.stdout.write(bytes.fromhex(\"" + h +
                   "\").decode(\"utf-8\", errors=\"replace\").encode(\"utf-16-le\").hex())");
        std::u16string expected;
        for (std::size_t i = 0; i + 3 < py.size(); i += 4) {
            unsigned lo = std::stoul(py.substr(i, 2), nullptr, 16);
            unsigned hi = std::stoul(py.substr(i + 2, 2), nullptr, 16);
            expected.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        EXPECT_EQ(hex(toUtf16(bytes)), hex(expected)) << h;
    }
}

TEST(Utf, LoneSurrogatesBecomeReplacement) {
    std::u16string lone = u"a";
    lone.push_back(0xD800);
    lone += u"b";
    lone.push_back(0xDC00);
    EXPECT_EQ(toUtf8(lone),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

TEST(Utf, CaseInsensitiveComparison) {
    EXPECT_TRUE(talmo::equalNoCase(u"Software\\Classes", u"SOFTWARE\\classes"));
    EXPECT_TRUE(talmo::equalNoCase(u"\u00C9t\u00C9", u"\u00E9t\u00E9"));
    EXPECT_FALSE(talmo::equalNoCase(u"abc", u"abd"));
    EXPECT_LT(talmo::compareNoCase(u"abc", u"ABD"), 0);
    EXPECT_GT(talmo::compareNoCase(u"b", u"A"), 0);
    EXPECT_LT(talmo::compareNoCase(u"ab", u"AB c"), 0);
    EXPECT_EQ(talmo::compareNoCaseAscii(u"TRACK.MP3", u"track.mp3"), 0);
    EXPECT_NE(talmo::compareNoCaseAscii(u"\u00C9", u"\u00E9"), 0);
    EXPECT_EQ(talmo::toUpperCase(u"mp3 \u00e9"), u"MP3 \u00c9");
}
