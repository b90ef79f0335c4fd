// The reader against images made by genisoimage, xorriso and isotool, judged by isoinfo and
// xorriso; multisession discs; carrying a session over with isotool append.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Errors.h"
#include "peer.h"

namespace talmo::iso {
namespace {

namespace fs = std::filesystem;
using test::Quote;

std::string Isotool() {
    return std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/isotool";
}
std::string Tests() {
    return test::SourceDir() + "/burn/iso/tests/";
}

// ASCII names, so that isoinfo can print the Joliet tree.
void AsciiTree(const fs::path& src) {
    auto put = [&](const std::string& rel, const std::string& data) {
        test::WriteFile(src / rel, data);
    };
    put("readme.txt", "lower");
    put("Mixed Case Folder/Some Song.mp3", std::string(7000, 's'));
    put("Mixed Case Folder/deeper/deepest/x.txt", "x");
    put("empty/zero1", "");
    put("empty/zero2", "");
    put("empty/two", "ab");
    put("long/a rather long file name for a disc.txt", "long");
    fs::create_directories(src / "nothing/inside");
    for (int i = 0; i < 300; ++i)
        put("many/file" + std::to_string(i) + ".dat", std::to_string(i));
}

void HangulTree(const fs::path& src) {
    test::WriteFile(src / "\xED\x95\x9C\xEA\xB8\x80/\xEC\x9D\x8C\xEC\x95\x85.mp3", "h");
    test::WriteFile(src / "\xE3\x81\x8B\xE3\x81\xAA/\xE3\x82\xAB.txt", "k");
    test::WriteFile(src / "plain.txt", "p");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> Paths(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows)
        out.push_back(r.substr(0, r.find('\t')));
    return Sorted(out);
}

std::vector<std::string> List(const std::string& img, const std::string& opts = "") {
    auto r = test::Run(Isotool() + " list " + Quote(img) + " " + opts, true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return Sorted(test::Lines(r.out));
}

std::vector<std::string> IsoinfoList(const std::string& img, const std::string& opts = "") {
    auto r = test::Run("/usr/bin/python3 " + Quote(Tests() + "isoinfo_list.py") + " " + Quote(img) +
                       " " + opts);
    EXPECT_EQ(r.exitCode, 0);
    return Sorted(test::Lines(r.out));
}

std::vector<std::string> XorrisoFind(const std::string& img, const std::string& load = "") {
    auto r = test::Run("xorriso -no_rc " + load + " -indev " + Quote(img) + " -find / 2>/dev/null");
    std::vector<std::string> out;
    for (auto& l : test::Lines(r.out)) {
        std::string p = l.substr(1, l.size() - 2);
        if (p != "/") out.push_back(p);
    }
    return Sorted(out);
}

void ExpectExtracted(const std::string& img, const fs::path& src, const std::string& opts = "") {
    test::ScratchDir out("extract");
    auto r =
        test::Run(Isotool() + " extract " + Quote(img) + " " + Quote(out.str()) + " " + opts, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(src)) {
        fs::path got = out.path() / fs::relative(e.path(), src);
        if (e.is_directory()) {
            EXPECT_TRUE(fs::is_directory(got)) << got;
        } else {
            ++files;
            EXPECT_EQ(test::ReadFile(got), test::ReadFile(e.path())) << got;
        }
    }
    EXPECT_GT(files, 0u);
}

struct Maker {
    const char* name;
    std::string command;  // SRC and OUT are replaced
};

void PrintTo(const Maker& m, std::ostream* os) {
    *os << m.name;
}

class IsoReadPeers : public testing::TestWithParam<Maker> {};

std::string Fill(std::string cmd, const std::string& src, const std::string& out) {
    if (cmd.rfind("ISOTOOL", 0) == 0) cmd.replace(0, 7, Isotool());
    cmd.replace(cmd.find("SRC"), 3, Quote(src));
    cmd.replace(cmd.find("OUT"), 3, Quote(out));
    return cmd;
}

TEST_P(IsoReadPeers, ListsAndExtractsAsThePeersDo) {
    test::ScratchDir dir("read");
    fs::path ascii = dir.path() / "ascii", hangul = dir.path() / "hangul";
    AsciiTree(ascii);
    HangulTree(hangul);
    std::string a = (dir.path() / "a.iso").string(), h = (dir.path() / "h.iso").string();
    auto made = test::Run(Fill(GetParam().command, ascii.string(), a), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    made = test::Run(Fill(GetParam().command, hangul.string(), h), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    EXPECT_EQ(List(a, "--iso"), IsoinfoList(a));  // ISO 9660 names, sizes and extents
    EXPECT_EQ(List(a), IsoinfoList(a, "-J"));     // Joliet names, sizes and extents
    EXPECT_EQ(Paths(List(h)), XorrisoFind(h));    // Hangul and kana names
    ExpectExtracted(a, ascii);
    ExpectExtracted(h, hangul);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, IsoReadPeers,
    testing::Values(Maker{"genisoimage_J", "genisoimage -quiet -J -o OUT SRC"},
                    Maker{"genisoimage_JR", "genisoimage -quiet -J -R -o OUT SRC"},
                    Maker{"genisoimage_JXA", "genisoimage -quiet -J -XA -o OUT SRC"},
                    Maker{"genisoimage_hidden",
                          "genisoimage -quiet -J -hidden readme.txt -hidden '*.dat' -o OUT SRC"},
                    Maker{"xorriso_JR",
                          "xorriso -no_rc -as mkisofs -quiet -J -R -o OUT SRC 2>/dev/null"},
                    Maker{"isotool", std::string("ISOTOOL make SRC OUT")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsoReadDiscs, DeepChainWithSiblingsKeepsThePinsFree) {
    // 30 nested levels, 40 sibling folders on each: genisoimage -D puts the levels far apart.
    test::ScratchDir dir("chain");
    fs::path src = dir.path() / "src", level = src;
    for (int l = 0; l < 30; ++l) {
        for (int s = 0; s < 40; ++s)
            fs::create_directories(level / ("s" + std::to_string(s)));
        level /= "level";
        fs::create_directories(level);
    }
    test::WriteFile(level / "bottom.txt", "bottom");
    std::string img = (dir.path() / "chain.iso").string();
    auto made =
        test::Run("genisoimage -quiet -J -D -o " + Quote(img) + " " + Quote(src.string()), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    auto rows = List(img);
    EXPECT_EQ(rows.size(), 30u * 41 + 1);
    EXPECT_EQ(List(img), IsoinfoList(img, "-J"));
    ExpectExtracted(img, src);
}

TEST(IsoReadDiscs, MultisessionDiscs) {
    for (std::string maker : {"genisoimage -quiet", "xorriso -no_rc -as mkisofs -quiet"}) {
        test::ScratchDir dir("multi");
        fs::path one = dir.path() / "one", two = dir.path() / "two";
        test::WriteFile(one / "old/first.txt", "first session");
        test::WriteFile(one / "kept.txt", "kept");
        test::WriteFile(two / "new/second.txt", "second session");
        std::string first = (dir.path() / "first.iso").string(),
                    second = (dir.path() / "second.iso").string();
        auto r = test::Run(
            maker + " -J -R -o " + Quote(first) + " " + Quote(one.string()) + " 2>&1", true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        const auto n = fs::file_size(first) / 2048;
        r = test::Run(maker + " -J -R -C 0," + std::to_string(n) + " -M " + Quote(first) + " -o " +
                          Quote(second) + " " + Quote(two.string()) + " 2>&1",
                      true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        std::string disc = (dir.path() / "disc.iso").string();
        test::WriteFile(disc, test::ReadFile(first) + test::ReadFile(second));
        const std::string at = "--start " + std::to_string(n);

        auto jf = test::Run("isoinfo -T " + std::to_string(n) + " -J -f -i " + Quote(disc));
        std::vector<std::string> want;
        for (auto l : test::Lines(jf.out)) {
            if (l.size() > 2 && l.compare(l.size() - 2, 2, ";1") == 0) l.resize(l.size() - 2);
            want.push_back(l);
        }
        EXPECT_EQ(Paths(List(disc, at)), Sorted(want)) << maker;
        EXPECT_EQ(Paths(List(disc, at)), XorrisoFind(disc, "-load sbsector " + std::to_string(n)))
            << maker;
        EXPECT_NE(std::find(want.begin(), want.end(), "/old/first.txt"), want.end()) << maker;
    }
}

TEST(IsoReadDiscs, AppendCarriesTheEarlierSessionOver) {
    test::ScratchDir dir("append");
    fs::path one = dir.path() / "one", two = dir.path() / "two";
    test::WriteFile(one / "old/first.txt", std::string(5000, '1'));
    test::WriteFile(one / "replaced.txt", "old version");
    test::WriteFile(one / "\xED\x95\x9C\xEA\xB8\x80.txt", "hangul");
    test::WriteFile(two / "new/second.txt", "second session");
    test::WriteFile(two / "replaced.txt", "new version");
    std::string disc = (dir.path() / "disc.iso").string();
    auto r = test::Run("genisoimage -quiet -J -o " + Quote(disc) + " " + Quote(one.string()), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto n = fs::file_size(disc) / 2048;
    r = test::Run(Isotool() + " append " + Quote(disc) + " " + Quote(two.string()), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "session at " + std::to_string(n) + "\n");
    const std::string at = "--start " + std::to_string(n);

    std::vector<std::string> want = {"/new",          "/new/second.txt",
                                     "/old",          "/old/first.txt",
                                     "/replaced.txt", "/\xED\x95\x9C\xEA\xB8\x80.txt"};
    EXPECT_EQ(Paths(List(disc, at)), Sorted(want));
    EXPECT_EQ(XorrisoFind(disc, "-load sbsector " + std::to_string(n)), Sorted(want));
    auto jf = test::Run("isoinfo -T " + std::to_string(n) + " -J -f -i " + Quote(disc));
    EXPECT_EQ(test::Lines(jf.out).size(), want.size());
    auto check = test::Run(
        "/usr/bin/python3 " + Quote(Tests() + "ecma119_check.py") + " " + Quote(disc) + " " + at,
        true);
    EXPECT_EQ(check.exitCode, 0) << check.out;

    // The files of both sessions extract equal to their sources, through isotool and through
    // xorriso reading the second session.
    test::ScratchDir out("append-out"), peer("append-peer");
    r = test::Run(Isotool() + " extract " + Quote(disc) + " " + Quote(out.str()) + " " + at, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = test::Run("xorriso -no_rc -load sbsector " + std::to_string(n) + " -indev " + Quote(disc) +
                      " -osirrox on -extract / " + Quote(peer.str()),
                  true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const fs::path& p : {out.path(), peer.path()}) {
        EXPECT_EQ(test::ReadFile(p / "old/first.txt"), std::string(5000, '1')) << p;
        EXPECT_EQ(test::ReadFile(p / "\xED\x95\x9C\xEA\xB8\x80.txt"), "hangul") << p;
        EXPECT_EQ(test::ReadFile(p / "replaced.txt"), "new version") << p;
        EXPECT_EQ(test::ReadFile(p / "new/second.txt"), "second session") << p;
    }
}

// ISO 9660:1999 (genisoimage -iso-level 4) puts an enhanced descriptor, a supplementary one
// with 8-bit names and no Joliet escape sequence, right after the primary: the reader must not
// take it for the Joliet tree.
TEST(IsoReadDiscs, EnhancedDescriptorIsNotJoliet) {
    test::ScratchDir dir("level4");
    fs::path src = dir.path() / "src";
    AsciiTree(src);
    std::string img = (dir.path() / "level4.iso").string();
    auto r = test::Run(
        "genisoimage -quiet -iso-level 4 -J -o " + Quote(img) + " " + Quote(src.string()), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto jf = test::Run("isoinfo -J -f -i " + Quote(img));
    ASSERT_EQ(jf.exitCode, 0);
    EXPECT_EQ(Paths(List(img)), Sorted(test::Lines(jf.out)));
    EXPECT_EQ(List(img, "--iso"), IsoinfoList(img));
    ExpectExtracted(img, src);
}

TEST(IsoReadDiscs, DamagedAndDeepImagesFailCleanly) {
    test::ScratchDir dir("deep");
    fs::path src = dir.path() / "src", p = src;
    for (int i = 0; i < 300; ++i)
        p /= "d";
    test::WriteFile(p / "f.txt", "deep");
    std::string img = (dir.path() / "deep.iso").string();
    auto r = test::Run(Isotool() + " make " + Quote(src.string()) + " " + Quote(img), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = test::Run(Isotool() + " list " + Quote(img), true);
    EXPECT_EQ(r.exitCode, 1) << r.out;  // exit status 1: a library error, not a crash
    EXPECT_NE(r.out.find("E_IO"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("deeper than 255"), std::string::npos) << r.out;
}

// A newline or tab in a name cannot forge a line or a column of the listing.
TEST(IsotoolListing, ControlCharactersInNamesAreEscaped) {
    test::ScratchDir dir("controls");
    test::WriteFile(dir.path() / "src/a_b.txt", "x");
    test::WriteFile(dir.path() / "src/t_c", "y");
    std::string img = (dir.path() / "names.iso").string();
    auto r = test::Run(
        Isotool() + " make " + Quote((dir.path() / "src").string()) + " " + Quote(img), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Our maker writes no control characters: the Joliet names are patched in place.
    std::string bytes = test::ReadFile(img);
    struct Patch {
        std::string from;
        char to;
    };
    for (const Patch& p : {Patch{"a_b.txt", '\n'}, Patch{"t_c", '\t'}}) {
        std::string wide;
        for (char c : p.from)
            wide += std::string{'\0', c};
        std::size_t at = bytes.find(wide);
        ASSERT_NE(at, std::string::npos) << p.from;
        bytes[at + 3] = p.to;
    }
    test::WriteFile(img, bytes);
    r = test::Run(Isotool() + " list " + Quote(img));
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = test::Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), "/a\\x0Ab.txt");
    EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), "/t\\x09c");
    for (const std::string& l : lines)
        EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 2) << l;
}

// A file whose extent runs past the image's end fails, and leaves nothing of itself behind: no
// partial file, no temporary one, and an older file of that name as it was.
TEST(IsotoolExtract, AFileThatCannotBeReadWholeLeavesNothingBehind) {
    test::ScratchDir dir("cut");
    test::WriteFile(dir.path() / "src/a.txt", "a");
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    test::WriteFile(dir.path() / "src/zz.bin", big);
    std::string img = (dir.path() / "cut.iso").string();
    auto r = test::Run(
        Isotool() + " make " + Quote((dir.path() / "src").string()) + " " + Quote(img), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    unsigned location = 0;
    for (const std::string& l : test::Lines(test::Run(Isotool() + " list " + Quote(img)).out)) {
        if (l.rfind("/zz.bin\t", 0) == 0) location = std::stoul(l.substr(l.rfind('\t') + 1));
    }
    ASSERT_GT(location, 0u);
    fs::resize_file(img, (location + 10) * 2048ull);

    struct Case {
        const char* name;
        bool older;
    };
    for (const Case& c : {Case{"fresh", false}, Case{"older", true}}) {
        SCOPED_TRACE(c.name);
        fs::path out = dir.path() / c.name;
        if (c.older) test::WriteFile(out / "zz.bin", "older");
        r = test::Run(Isotool() + " extract " + Quote(img) + " " + Quote(out.string()), true);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(fs::exists(out / "zz.bin"), c.older);
        if (c.older) {
            EXPECT_EQ(test::ReadFile(out / "zz.bin"), "older");
        }
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n == "a.txt" || n == "zz.bin") << n;
        }
    }
}

}  // namespace
}  // namespace talmo::iso
