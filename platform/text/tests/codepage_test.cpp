#include <thread>

#include "text_fixture.h"
#include "win/utf.h"

using namespace texttest;
using talmo::toUtf16;

namespace {

std::string narrow(UINT cp, const std::u16string& s, BOOL* used = nullptr, DWORD flags = 0) {
    int n = WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n)
        WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                            used);
    return out;
}

std::u16string wide(UINT cp, const std::string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    if (n) MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(s.substr(start, nl - start));
    return lines;
}

struct Page {
    UINT cp;
    const char* name;
    const char* sample;  // UTF-8 text that the page can hold
};

const Page kPages[] = {
    {949, "CP949", "한국어 음악 파일 · 똠방각하, 뷁"},
    {932, "CP932", "日本語の音楽ファイル ｶﾀｶﾅ ① ～"},
    {1252, "CP1252", "Café déjà vu – “quotes” €5 ™ Œ"},
    {936, "CP936", "中文音乐文件，歌曲"},
    {950, "CP950", "中文音樂檔案，歌曲"},
    {437, "CP437", "Ç ü é ░▒▓ ╔═╗ ± ß"},
};

void PrintTo(const Page& p, std::ostream* os) {
    *os << p.name;
}

class CodePages : public TextTest, public ::testing::WithParamInterface<Page> {};

}  // namespace

// A sample text each way, judged by the iconv command.
TEST_P(CodePages, SampleRoundTripMatchesIconv) {
    const Page& page = GetParam();
    std::u16string text = toUtf16(page.sample);
    std::string expected = iconv(page.sample, std::string("-f UTF-8 -t ") + page.name);
    ASSERT_FALSE(expected.empty());
    BOOL used = TRUE;
    EXPECT_EQ(narrow(page.cp, text, &used), expected);
    EXPECT_FALSE(used);
    EXPECT_EQ(wide(page.cp, expected, MB_ERR_INVALID_CHARS), text);
    EXPECT_TRUE(talmo::text::representable(text, page.cp));
    EXPECT_EQ(talmo::text::toNarrow(text, page.cp), expected);
    EXPECT_EQ(talmo::text::toWide(expected, page.cp), text);
}

// Every character of the Basic Multilingual Plane, one per line: what the page holds converts as
// iconv converts it, what it does not hold becomes "?"; every byte sequence iconv produced reads
// back as iconv reads it.
TEST_P(CodePages, WholePlaneMatchesIconv) {
    const Page& page = GetParam();
    std::u16string all;
    for (char32_t c = 0x20; c <= 0xFFFD; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        all.push_back(static_cast<char16_t>(c));
        all.push_back(u'\n');
    }
    std::string reference = iconv(bytesOf(all), std::string("-c -f UTF-16LE -t ") + page.name);
    std::string ours = narrow(page.cp, all);
    auto refLines = splitLines(reference);
    auto ourLines = splitLines(ours);
    ASSERT_EQ(refLines.size(), all.size() / 2);
    ASSERT_EQ(ourLines.size(), refLines.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < refLines.size() && mismatches < 10; ++i) {
        char16_t c = all[i * 2];
        std::string expected = refLines[i];
        if (expected.empty()) {
            // The 1252 page's five holes keep their byte value.
            bool hole =
                page.cp == 1252 && (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D);
            expected = hole ? std::string(1, static_cast<char>(c)) : "?";
        }
        if (ourLines[i] != expected) {
            ++mismatches;
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
        }
    }
    std::u16string back = wideOf(iconv(reference, std::string("-f ") + page.name + " -t UTF-16LE"));
    EXPECT_EQ(wide(page.cp, reference, MB_ERR_INVALID_CHARS), back);
}

INSTANTIATE_TEST_SUITE_P(Pages, CodePages, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextTest, Cp1252KeepsEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::u16string w = wide(1252, all, MB_ERR_INVALID_CHARS);
    ASSERT_EQ(w.size(), 255u);
    EXPECT_EQ(w[0x80 - 1], u'€');
    EXPECT_EQ(w[0x81 - 1], 0x81);
    EXPECT_EQ(narrow(1252, w), all);
}

TEST_F(TextTest, BadBytesAndMissingCharacters) {
    // A lead byte with an impossible trail byte, and one cut off at the end.
    const std::string bad(
        "\xB0\x20"
        "A\xB0",
        4);
    EXPECT_EQ(wide(949, bad), u"\xFFFD A\xFFFD");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bad.data(), 4, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

    // Characters the page cannot hold take the default character.
    BOOL used = FALSE;
    EXPECT_EQ(narrow(1252, u"a한b😀c", &used), "a?b?c");
    EXPECT_TRUE(used);
    char out[16];
    int n = WideCharToMultiByte(949, 0, u"x日本", 3, out, sizeof out, "#", &used);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
              std::string("x") + iconv("日本", "-f UTF-8 -t CP949"));
    n = WideCharToMultiByte(949, 0, u"xกy", 3, out, sizeof out, "#", &used);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "x#y");
    EXPECT_FALSE(talmo::text::representable(u"ก", 949));
    EXPECT_TRUE(talmo::text::representable(u"ð", 1252));
}

TEST_F(TextTest, Utf8FollowsTheWindowsRules) {
    EXPECT_EQ(wide(CP_UTF8, "caf\xC3\xA9"), u"café");
    EXPECT_EQ(wide(CP_UTF8,
                   "a\xFF"
                   "b"),
              u"a\xFFFD"
              "b");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // A genuine U+FFFD is valid input.
    EXPECT_EQ(wide(CP_UTF8, "\xEF\xBF\xBD", MB_ERR_INVALID_CHARS), u"\xFFFD");
    const std::u16string lone =
        u"a\xD800"
        "b";
    EXPECT_EQ(narrow(CP_UTF8, lone),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 3, nullptr, 0,
                                  nullptr, nullptr),
              0);
    // UTF-8 has no default character.
    BOOL used;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(TextTest, BufferSizesAndTerminators) {
    // -1: the terminator is converted and counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    char16_t buf[8];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 8), 4);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, buf, 8), 3);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, buf, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char nb[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"héllo", -1, nb, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(nb, "h\xE9llo");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"héllo", -1, nb, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Bad arguments.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 3, buf, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, buf, 8), 0);
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, buf, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(TextTest, AnsiPageFollowsLanguageAndSetting) {
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_FALSE(IsDBCSLeadByte(0xB0));
    struct {
        WORD lang, sub;
        UINT acp;
    } cases[] = {
        {LANG_KOREAN, SUBLANG_KOREAN, 949},
        {LANG_JAPANESE, SUBLANG_DEFAULT, 932},
        {LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED, 936},
        {LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL, 950},
        {LANG_GERMAN, SUBLANG_DEFAULT, 1252},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetThreadLocale(MAKELCID(MAKELANGID(c.lang, c.sub), SORT_DEFAULT)));
        EXPECT_EQ(GetACP(), c.acp);
        EXPECT_EQ(GetOEMCP(), c.acp == 1252 ? 437u : c.acp);
    }
    // Korean: the ANSI page reads Korean text and knows its lead bytes.
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), SORT_DEFAULT));
    EXPECT_TRUE(IsDBCSLeadByte(0xB0));
    EXPECT_FALSE(IsDBCSLeadByte('A'));
    EXPECT_EQ(wide(CP_ACP, iconv("음악", "-f UTF-8 -t CP949")), u"음악");
    // Another thread keeps its own locale.
    UINT other = 0;
    std::thread([&] { other = GetACP(); }).join();
    EXPECT_EQ(other, 1252u);

    // The configured pages win over the language.
    DWORD ansi = 932, oem = 850;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"AnsiCodePage",
                              REG_DWORD, &ansi, 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"OemCodePage",
                              REG_DWORD, &oem, 4),
              ERROR_SUCCESS);
    talmo::text::refreshSettings();
    EXPECT_EQ(GetACP(), 932u);
    EXPECT_EQ(GetOEMCP(), 850u);
    EXPECT_TRUE(IsDBCSLeadByte(0x81));
    EXPECT_FALSE(IsDBCSLeadByte(0xA1));  // half-width katakana is one byte
    // A page that cannot be used is ignored.
    ansi = 99999;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"AnsiCodePage", REG_DWORD,
                    &ansi, 4);
    talmo::text::refreshSettings();
    EXPECT_EQ(GetACP(), 949u);
}
