// Errors, the string class, text conversions and the object registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Errors.h"
#include "SimpleORB.h"
#include "peer.h"

namespace talmo::iso {
namespace {

TEST(IsoErrors, LocationNameAndComment) {
    SimpleORB orb;
    int x = 0;
    orb.AddObject("a", "T", &x);
    try {
        orb.AddObject("a", "U", &x);
        FAIL();
    } catch (const E_DuplicateObject& e) {
        EXPECT_STREQ(e.GetName(), "E_DuplicateObject");
        EXPECT_STREQ(e.GetRaisedAt(), "SimpleORB::AddObject:[Interface.cpp:52]");
        EXPECT_STREQ(e.GetComment(), "a already present (type: T, new type: U)");
    }
    EXPECT_EQ(orb.GetObject("a", "T"), &x);  // the first registration stays
}

TEST(IsoErrors, PrintWritesBothLinesEvenWithEmptyComment) {
    E_IO e(cstring("X::Y:[Z.cpp:1]"), cstring(""));
    EXPECT_EQ(e.Text(), "Exception: E_IO, in: X::Y:[Z.cpp:1].\nComment: .\n");
    testing::internal::CaptureStderr();
    e.Print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), e.Text());
}

template <class Thrown, class Caught>
bool Catches() {
    try {
        throw Thrown(cstring("l"), cstring("c"));
    } catch (const Caught&) {
        return true;
    } catch (const KVRT_Exception&) {
        return false;
    }
}

TEST(IsoErrors, ClassTree) {
    EXPECT_TRUE((Catches<E_NoSuchPath, E_InvalidPath>()));
    EXPECT_TRUE((Catches<E_NoSuchDirEntry, E_InvalidPath>()));
    EXPECT_TRUE((Catches<E_InvalidPath, E_IO>()));
    EXPECT_TRUE((Catches<E_NoSuchPath, E_IO>()));
    EXPECT_TRUE((Catches<E_NoSuchDirEntry, E_IO>()));
    EXPECT_TRUE((Catches<E_DuplicateObject, E_ORB>()));
    EXPECT_TRUE((Catches<E_NoSuchObject, E_ORB>()));
    EXPECT_FALSE((Catches<E_InvalidRequest, E_ORB>()));
    EXPECT_FALSE((Catches<E_IO, E_InvalidPath>()));
}

TEST(IsoErrors, CstringNumbersAndCopies) {
    EXPECT_STREQ(cstring(4294967295u).c_str(), "4294967295");
    EXPECT_STREQ(cstring(-1).c_str(), "-1");
    cstring a("ab");
    EXPECT_STREQ((a + 5 + "x" + u"\u0141y").c_str(), "ab5xAy");  // wide: low bytes
    cstring b;
    b = a;
    EXPECT_EQ(b.length(), 2u);
    std::ostringstream os;
    os << b;
    EXPECT_EQ(os.str(), "ab");
}

TEST(IsoText, Ucs2AndSeparatorsAndJoliet) {
    u8 buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(ToUcs2BigEndian(buf, 4, u"AB"), 2u);
    EXPECT_EQ(std::vector<u8>(buf, buf + 4), (std::vector<u8>{0, 0x41, 0, 0x42}));
    u8 buf3[3] = {9, 9, 9};
    ToUcs2BigEndian(buf3, 3, u"AB");
    EXPECT_EQ(std::vector<u8>(buf3, buf3 + 3), (std::vector<u8>{0, 0x41, 9}));
    EXPECT_FALSE(IsPathSeparator(char16_t(0x015C)));
    EXPECT_TRUE(IsPathSeparator(u'\\'));
    EXPECT_TRUE(IsPathSeparator('/'));
    EXPECT_EQ(ISO_Swap16(0x1234), 0x3412);
    EXPECT_STREQ(CharTypeName<char>(), "char");
    EXPECT_STREQ(CharTypeName<char16_t>(), "Wchar");
    u8 field[8];
    ToJolietText(field, 8, nullptr);
    EXPECT_EQ(std::vector<u8>(field, field + 8), (std::vector<u8>{0, '$', 0, '$', 0, '$', 0, '$'}));
    ToJolietText(field, 8, "a:b");
    EXPECT_EQ(std::vector<u8>(field, field + 8), (std::vector<u8>{0, 'a', 0, '_', 0, 'b', 0, '$'}));
}

TEST(IsoText, BoundedConversionsNeverTruncate) {
    char out[4];
    EXPECT_EQ(NarrowFromWide(out, 4, u"abc"), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(NarrowFromWide(out, 4, u"abcd"), 0u);  // needs the whole capacity: empty
    EXPECT_STREQ(out, "");
    char16_t w[3];
    EXPECT_EQ(WideFromNarrow(w, 3, "\xED\x95\x9C"), 1u);
    EXPECT_EQ(w[0], 0xD55C);
}

TEST(IsoText, TraceStreamStaysSilent) {
    testing::internal::CaptureStdout();
    SystemLog::Instance() << "x\n" << 5 << hex << 255 << '\n' << flush;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(SystemLog::Instance().Enabled());
}

std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}
std::string Hex16(const std::u16string& s) {
    std::string b;
    for (char16_t c : s) {
        b += static_cast<char>(c & 0xFF);
        b += static_cast<char>(c >> 8);
    }
    return Hex(b);
}

// Python's codecs are the judge: UTF-8 decoding with errors="replace" and UTF-16 encoding.
TEST(IsoText, ConversionsMatchPythonCodecs) {
    const std::vector<std::string> narrow = {
        "plain ascii",
        "\xED\x95\x9C\xEA\xB8\x80 \xEC\x9D\x8C\xEC\x95\x85",  // Hangul
        "\xE3\x81\x8B\xE3\x81\xAA \xE3\x82\xAB\xE3\x83\x8A",  // kana
        "\xF0\x9F\x8E\xB5 note",                              // a surrogate pair
        "bad \xC0\xAF overlong",
        "cut \xE3\x81",
        "\xED\xA0\x80 encoded surrogate",
        "\xF4\x90\x80\x80 past U+10FFFF",
        "\x80\xBF stray",
        "\xF0\x9F\x8E",
        "\xE0\x80\xAF",
        "\xFF\xFE",
    };
    std::string script =
        "import sys\nfor h in sys.argv[1:]:\n"
        "    print(bytes.fromhex(h).decode('utf-8', errors='replace').encode('utf-16-le').hex())\n";
    std::string cmd = "/usr/bin/python3 -c " + test::Quote(script);
    for (const auto& s : narrow)
        cmd += " " + Hex(s);
    auto r = test::Run(cmd);
    ASSERT_EQ(r.exitCode, 0);
    auto lines = test::Lines(r.out);
    ASSERT_EQ(lines.size(), narrow.size());
    for (std::size_t i = 0; i < narrow.size(); ++i)
        EXPECT_EQ(Hex16(WideFromNarrow(narrow[i])), lines[i]) << "input " << Hex(narrow[i]);

    // UTF-16 to UTF-8 for well-formed text, and a lone surrogate becomes U+FFFD.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(NarrowFromWide(WideFromNarrow(narrow[i])), narrow[i]);
    EXPECT_EQ(NarrowFromWide(u"a\xD800"
                             u"b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(NarrowFromWide(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

// ---- Object registry ----------------------------------------------------------------------------

TEST(IsoRegistry, IdentifiersComeFromOneCounter) {
    SimpleORB a, b;
    int x = 0;
    s32 first = a.AddObject("x", "T", &x);
    s32 second = b.AddObject("x", "T", &x);
    EXPECT_GE(first, 65536);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(a.AddObject("y", "T", &x, 7), 7);
    EXPECT_EQ(a.AddObject("z", "T", &x), second + 1);  // the explicit one did not advance it
}

TEST(IsoRegistry, CounterIsSharedSafelyByThreads) {
    std::vector<s32> ids[2];
    auto work = [&](int t) {
        SimpleORB orb;
        int x = 0;
        for (int i = 0; i < 2000; ++i)
            ids[t].push_back(orb.AddObject(std::to_string(i), "T", &x));
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    std::vector<s32> all(ids[0]);
    all.insert(all.end(), ids[1].begin(), ids[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(IsoRegistry, LookupsAndFailures) {
    SimpleORB orb;
    int x = 1, y = 2, z = 3;
    orb.AddObject("b", "T", &x, 5);
    orb.AddObject("B", "T", &y, 5);  // case-sensitive names; repeated identifier
    orb.AddObject("c", "I_Thing", &z);
    EXPECT_EQ(orb.GetObject(5), &y);  // "B" sorts first
    EXPECT_EQ(orb.GetObject("b", "T"), &x);

    struct Case {
        std::function<void()> call;
        const char* name;
        const char* location;
        const char* comment;
    } cases[] = {
        {[&] { orb.GetObject("c", "i_thing"); }, "E_InvalidRequest",
         "SimpleORB::GetObjectA:[Interface.cpp:88]",
         "Found: c(I_Thing) while requested type was i_thing"},
        {[&] { orb.GetObject("q", "T"); }, "E_NoSuchObject",
         "SimpleORB::GetObjectA:[Interface.cpp:82]", "q of type: T"},
        {[&] { orb.GetID("q", "T"); }, "E_NoSuchObject", "SimpleORB::GetID:[Interface.cpp:116]",
         "q of type: T"},
        {[&] { orb.GetID("c", "T"); }, "E_InvalidRequest", "SimpleORB::GetID:[Interface.cpp:122]",
         "Found: c(I_Thing) while requested type was T"},
        {[&] { orb.GetObject(99); }, "E_NoSuchObject", "SimpleORB::GetObjectA:[Interface.cpp:154]",
         "Id: 99"},
        {[&] { orb.DeleteObject("q", "T"); }, "E_NoSuchObject",
         "SimpleORB::DeleteObject:[Interface.cpp:184]", "q of type: T"},
        {[&] { orb.DeleteObject("c", "T"); }, "E_InvalidRequest",
         "SimpleORB::DeleteObject:[Interface.cpp:190]",
         "Found: c(I_Thing) while requested type was T"},
        {[&] { orb.DeleteObject(99); }, "E_NoSuchObject",
         "SimpleORB::DeleteObject:[Interface.cpp:222]", "Id: 99"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.location;
        } catch (const KVRT_Exception& e) {
            EXPECT_STREQ(e.GetName(), c.name);
            EXPECT_STREQ(e.GetRaisedAt(), c.location);
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
    }
    EXPECT_EQ(orb.GetObject("c", "I_Thing"), &z);  // unchanged after the failures
    orb.DeleteObject("c", "I_Thing");
    EXPECT_EQ(z, 3);  // the object lives on
    EXPECT_THROW(orb.DeleteObject("c", "I_Thing"), E_NoSuchObject);
}

// An error's location names a unit a reader can open: the file of that name, or, for the units
// listed in Errors.h, the files listed there.
TEST(IsoErrors, EveryUnitInALocationIsAFileOrListed) {
    namespace fs = std::filesystem;
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path folder = fs::path(source) / "burn" / "iso";
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Table rows: "//   <unit>.cpp   <file>[, <file>...]".
    std::map<std::string, std::set<std::string>> listed;
    std::istringstream errorsH(read(folder / "Errors.h"));
    for (std::string line; std::getline(errorsH, line);) {
        std::istringstream words(line);
        std::string slashes, u;
        if (!(words >> slashes >> u) || slashes != "//" || !u.ends_with(".cpp") ||
            line.rfind("//   ", 0) != 0)
            continue;
        for (std::string f; words >> f;) {
            if (f.ends_with(",")) f.pop_back();
            EXPECT_TRUE(fs::exists(folder / f)) << u << " is said to be in " << f;
            listed[u].insert(f);
        }
    }
    // Units: quoted "<name>.cpp" texts of the sources.
    auto isUnitChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    int sites = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() ||
            (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        const std::string text = read(entry.path());
        for (std::size_t end = text.find(".cpp\""); end != std::string::npos;
             end = text.find(".cpp\"", end + 1)) {
            std::size_t begin = end;
            while (begin > 0 && isUnitChar(text[begin - 1]))
                --begin;
            if (begin == end || begin == 0 || text[begin - 1] != '"') continue;
            const std::string u = text.substr(begin, end + 4 - begin);
            ++sites;
            if (fs::exists(folder / u)) {
                EXPECT_EQ(name, u) << "code of unit " << u << " stands in " << name;
            } else {
                EXPECT_TRUE(listed[u].count(name)) << u << " (in " << name << ") is not listed";
            }
        }
    }
    EXPECT_GT(sites, 0);
}

}  // namespace
}  // namespace talmo::iso
