/*
 * Pins down how CIniFile reads, edits and writes ini files as a plain list of lines, m_arLines.
 * The fixture sets the ANSI code page to 949 in a private registry and builds its input files with
 * printf and iconv, so the expected bytes don't come from the class under test. The first test
 * goes from Load to Save and compares files byte for byte. The next two work mostly on lines set
 * directly in memory, to fix the rules for entries and headers. The last makes Save fail in
 * several ways and checks that the old file survives with nothing left beside it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "ini_file.h"
#include "support.h"
#include "win/text.h"

using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

// Text files in the Korean code page, made by printf and iconv.
class IniFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::useDrives("E=" + dir.path() + ":fixed");
        reg.import(
            u"[HKEY_CURRENT_USER\\Software\\Talmo\\Platform]\r\n"
            u"\"AnsiCodePage\"=dword:000003b5\r\n");
        // The settings are read again here, after the import, so that the new code page takes
        // effect.
        talmo::text::refreshSettings();
    }
    void TearDown() override { talmo::text::refreshSettings(); }
    // printf's format (UTF-8) in CP949 into the file.
    void make(const std::string& name, const std::string& printfFormat) {
        ASSERT_EQ(run("printf " + quote(printfFormat) + " | iconv -f UTF-8 -t CP949 > " +
                      quote(dir.path(name)))
                      .status,
                  0);
    }
    std::u16string e(const std::string& name) { return u"E:\\" + u(name); }

    shelltest::TempDir dir;
    // Declared after dir because it is built from it; members are destroyed in reverse order, so
    // it also goes first.
    shelltest::OwnRegistry reg{dir};
};

}  // namespace

TEST_F(IniFiles, LoadThenSaveKeepsEveryLine) {
    const std::string longLine = [] {
        std::string s = "long = ";
        while (s.size() < 7600)
            s += "가나다라마바사";  // 21 UTF-8 bytes, 14 in CP949: over 5,000
        return s;
    }();
    // Only a line feed, with or without a carriage return before it, ends a line: the lone \r
    // stays inside its line. Save ends every line with \r\n, so lf-only and no-final-end come out
    // longer than they went in, while an empty file stays empty.
    struct Case {
        const char* name;
        std::string input, expected;  // printf formats
        std::size_t lines;
    } cases[] = {
        {"mixed", "; 주석\\r\\n\\r\\n[MAIN]\\r\\nname = 파랑\\r\\nforeign line\\r\\nx=1\\r\\n",
         "; 주석\\r\\n\\r\\n[MAIN]\\r\\nname = 파랑\\r\\nforeign line\\r\\nx=1\\r\\n", 6},
        {"lf-only", "[A]\\nk = v\\n\\n", "[A]\\r\\nk = v\\r\\n\\r\\n", 3},
        {"no-final-end", "[A]\\r\\nk = v", "[A]\\r\\nk = v\\r\\n", 2},
        {"lone-cr", "a\\rb\\r\\n", "a\\rb\\r\\n", 1},
        {"empty", "", "", 0},
        {"long", "[L]\\r\\n" + longLine + "\\n", "[L]\\r\\n" + longLine + "\\r\\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = std::string(c.name) + ".in", out = std::string(c.name) + ".out",
                          exp = std::string(c.name) + ".exp";
        make(in, c.input);
        make(exp, c.expected);
        CIniFile ini;
        ASSERT_TRUE(ini.Load(e(in)));
        EXPECT_EQ(ini.m_arLines.size(), c.lines);
        ASSERT_TRUE(ini.Save(e(out)));
        EXPECT_TRUE(shelltest::same(dir.path(out), dir.path(exp)));
    }
    CIniFile ini;
    ASSERT_TRUE(ini.Load(e("long.in")));
    // The loop stops at 7,609 bytes: 7 for the ASCII start and 7,602 of hangul, which makes 7 +
    // 2,534 = 2,541 UTF-16 units.
    EXPECT_EQ(ini.m_arLines[1].size(), 7 + (longLine.size() - 7) / 3);  // hangul: 3 bytes in UTF-8
    std::u16string v;
    EXPECT_TRUE(ini.GetString(u"L", u"long", v));
    EXPECT_EQ(v.substr(0, 2), u"가나");
    // A failed Load also drops the lines held from the file before.
    EXPECT_FALSE(ini.Load(e("missing.ini")));
    EXPECT_TRUE(ini.m_arLines.empty());
}

TEST_F(IniFiles, EditsFollowTheLineRules) {
    CIniFile ini;
    // Two new keys in a new section: header, B, A; setting one twice leaves one line.
    EXPECT_TRUE(ini.SetString(u"S", u"A", u"1"));
    // A new key goes directly below its header, which puts B above the older A; the second set of
    // A then changes its line in place.
    EXPECT_TRUE(ini.SetInt(u"S", u"B", -2));
    EXPECT_TRUE(ini.SetString(u"S", u"A", u"3"));
    EXPECT_EQ(ini.m_arLines, (std::vector<std::u16string>{u"[S]", u"B = -2", u"A = 3"}));
    EXPECT_FALSE(ini.SetString(nullptr, u"A", u"x"));
    EXPECT_EQ(ini.AddSection(nullptr), -1);

    // "key=value" is no entry: a set inserts a second one.
    ini.m_arLines = {u"[S]", u"key=value"};
    // A preset value shows that a failed get leaves the output alone.
    std::u16string v = u"untouched";
    EXPECT_FALSE(ini.GetString(u"S", u"key", v));
    EXPECT_EQ(v, u"untouched");
    // An entry needs a blank on both sides of the equals sign, so the old line is neither found
    // nor replaced.
    ini.SetString(u"S", u"key", u"new");
    EXPECT_EQ(ini.m_arLines, (std::vector<std::u16string>{u"[S]", u"key = new", u"key=value"}));

    // GetRect on a missing section answers FALSE and leaves its empty header at the end.
    RECT r{9, 9, 9, 9};
    EXPECT_FALSE(ini.GetRect(u"R", u"x", r));
    EXPECT_EQ(r.left, 9);
    EXPECT_EQ(ini.m_arLines.back(), u"[R]");
    ASSERT_TRUE(ini.Save(e("edited.ini")));
    EXPECT_EQ(dir.read("edited.ini"), "[S]\r\nkey = new\r\nkey=value\r\n[R]\r\n");

    // Rectangles and points: missing fields read 0.
    ini.m_arLines = {u"[S]",          u"r2 = RECT(1,2)",  u"r4 = RECT(1,-2,3,4)",
                     u"rx = RECT(x)", u"p = POINT(5, 6)", u"q = POINT(7)",
                     u"n = 12abc",    u"b =  padded  ",   u"e = "};
    struct RectCase {
        const char16_t* key;
        RECT rect;
    } rects[] = {{u"r2", {1, 2, 0, 0}}, {u"r4", {1, -2, 3, 4}}, {u"rx", {0, 0, 0, 0}}};
    for (const auto& c : rects) {
        // The sevens prove that fields missing from the text are written as 0, not skipped. Even
        // RECT(x), with no number at all, succeeds with four zeros.
        RECT got{7, 7, 7, 7};
        EXPECT_TRUE(ini.GetRect(u"S", c.key, got));
        EXPECT_EQ(std::vector<LONG>({got.left, got.top, got.right, got.bottom}),
                  std::vector<LONG>({c.rect.left, c.rect.top, c.rect.right, c.rect.bottom}));
    }
    POINT p{};
    EXPECT_TRUE(ini.GetPoint(u"S", u"p", p));
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 6);  // %d skips the blank before the number
    // p still holds 5 and 6 here, so the y of 0 below was written by this call.
    EXPECT_TRUE(ini.GetPoint(u"S", u"q", p));
    EXPECT_EQ(p.x, 7);
    EXPECT_EQ(p.y, 0);
    int n = 0;
    EXPECT_TRUE(ini.GetInt(u"S", u"n", n));
    // Reading stops at the first character that is no digit.
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(ini.GetString(u"S", u"b", v));
    // The separator takes just one blank after the equals sign; the second blank and the two at
    // the end belong to the value.
    EXPECT_EQ(v, u" padded  ");
    EXPECT_TRUE(ini.GetString(u"S", u"e", v));
    EXPECT_EQ(v, u"");
    LONG l = 5;
    EXPECT_FALSE(ini.GetLong(u"Missing", u"n", l));
    EXPECT_EQ(l, 5);
}

TEST_F(IniFiles, HeadersAreExactAndTheFirstMatchWins) {
    CIniFile ini;
    ini.m_arLines = {u"[A]", u"k = 1",  u"[A] ", u"k2 = 2",     u"[]",    u"k3 = 3",
                     u"[a]", u"k4 = 4", u"[A]",  u"k = second", u"k5 = 5"};
    EXPECT_FALSE(ini.IsSectionLine(2));  // a blank after the bracket
    EXPECT_FALSE(ini.IsSectionLine(4));  // too short
    EXPECT_TRUE(ini.IsSectionLine(6));
    EXPECT_FALSE(ini.IsSectionLine(-1));
    // There are eleven lines, so 11 is the first index past the end.
    EXPECT_FALSE(ini.IsSectionLine(11));
    EXPECT_EQ(ini.FindSection(u"A"), 0);
    EXPECT_EQ(ini.FindSection(u"A "), -1);
    std::u16string v;
    EXPECT_TRUE(ini.GetString(u"A", u"k", v));
    EXPECT_EQ(v, u"1");
    // "[A] " and "[]" do not end the section; "[a]" does.
    EXPECT_TRUE(ini.GetString(u"A", u"k2", v));
    EXPECT_TRUE(ini.GetString(u"A", u"k3", v));
    // The first [A] reaches from index 1 to 5, as [a] at index 6 is a section of its own.
    EXPECT_FALSE(ini.GetString(u"A", u"k4", v));
    // k5 stands under the second [A], which is not searched once the first has matched.
    EXPECT_FALSE(ini.GetString(u"A", u"k5", v));
    EXPECT_TRUE(ini.GetString(u"a", u"k4", v));
}

TEST_F(IniFiles, AFailedSaveKeepsTheOldFile) {
    make("old.ini", "[OLD]\\r\\nk = v\\r\\n");
    ASSERT_EQ(run("cp " + quote(dir.path("old.ini")) + " " + quote(dir.path("ref"))).status, 0);
    CIniFile big;
    // Each line is 37 characters and a two-byte end, so the whole comes to 1,950,000 bytes, well
    // over the limit of 1 << 20 (1,048,576) used below.
    for (int i = 0; i < 50000; ++i)
        big.m_arLines.push_back(u"key = 0123456789012345678901234567890");
    // The disk fills up.
    EXPECT_EQ(shelltest::inLimitedChild(1 << 20, [&] { return big.Save(e("old.ini")); }), FALSE);
    // There was no such file before, and the listing at the end shows that the failed save leaves
    // none behind.
    EXPECT_EQ(shelltest::inLimitedChild(1 << 20, [&] { return big.Save(e("new.ini")); }), FALSE);
    // A read-only file, then a read-only folder.
    ASSERT_EQ(run("chmod a-w " + quote(dir.path("old.ini"))).status, 0);
    // This is expected for the superuser too, whom the permission bits alone would not stop.
    EXPECT_FALSE(big.Save(e("old.ini")));
    // Write permission comes back before the copy, so that in ro only the folder is read-only and
    // not the file. The folder is locked last, or cp could not create the copy in it.
    ASSERT_EQ(run("chmod u+w " + quote(dir.path("old.ini")) + " && mkdir " + quote(dir.path("ro")) +
                  " && cp " + quote(dir.path("old.ini")) + " " + quote(dir.path("ro/old.ini")) +
                  " && chmod a-w " + quote(dir.path("ro")))
                  .status,
              0);
    // (The superuser writes into any folder: that case needs an ordinary user.)
    if (geteuid() != 0) {
        EXPECT_FALSE(big.Save(e("ro\\old.ini")));
    }
    EXPECT_TRUE(shelltest::same(dir.path("old.ini"), dir.path("ref")));
    EXPECT_TRUE(shelltest::same(dir.path("ro/old.ini"), dir.path("ref")));
    // The exact listing also catches a half-written temporary file; names starting with registry
    // are left out of the comparison.
    EXPECT_EQ(run("ls -A " + quote(dir.path()) + " | grep -v '^registry'").out,
              "old.ini\nref\nro\n");
    EXPECT_EQ(run("ls -A " + quote(dir.path("ro"))).out, "old.ini\n");
}
