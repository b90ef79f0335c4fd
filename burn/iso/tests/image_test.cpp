// Images made by isotool (through the session master alone) and judged by the peers: isoinfo,
// xorriso, python3-pycdlib and the independent ECMA-119 checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
std::string Checker() {
    return test::SourceDir() + "/burn/iso/tests/ecma119_check.py";
}

const std::string kLong100(100, 'n');
const std::string kShare64 = std::string(64, 's');

// The trees of the builder's cases.
void MakeTree(const fs::path& src) {
    auto put = [&](const std::string& rel, const std::string& data) {
        test::WriteFile(src / rel, data);
    };
    put("readme.txt", "lower\n");
    put("README.TXT", "upper\n");
    for (int i = 1; i <= 12; ++i)
        put("longfilename" + std::to_string(i) + ".txt", "long " + std::to_string(i));
    put("longfixed-a.txt", "fa");
    put("longfixed-b.txt", "fb");
    put("\xED\x95\x9C\xEA\xB8\x80/\xE3\x81\x8B\xE3\x81\xAA/\xEC\x9D\x8C\xEC\x95\x85/song.mp3",
        std::string(5000, 'm'));
    put("\xED\x95\x9C\xEA\xB8\x80/\xEC\x9D\x8C\xEC\x95\x85 \xED\x8C\x8C\xEC\x9D\xBC.txt", "hangul");
    put("\xE3\x82\xAB\xE3\x83\x8A/\xE3\x81\x8B.txt", "kana");
    put("odd/a*b:c;d?e.txt", "odd chars");
    put("odd/x?y", "q");
    // Folders whose Joliet identifiers differ from their names: each must be reachable.
    put("odd/q*u:e;s?t dir/inner.txt", "inner");
    put("ctl\x01dir/c.txt", "control");
    put(std::string(100, 'd') + "/in a long folder.txt", "in long");
    put("long/" + kLong100 + ".mp3", "hundred");
    put("long/" + kShare64 + "-first.mp3", "first");
    put("long/" + kShare64 + "-second.mp3", "second");
    put("empty/zero1", "");
    put("empty/zero2", "");
    put("empty/two", "ab");
    fs::create_directories(src / "emptydir/inner");
    for (int i = 0; i < 3000; ++i)
        put("many/file" + std::to_string(i) + ".dat", std::to_string(i * 7));
}

std::string JolietName(const std::string& utf8, bool file) {
    std::u16string u = WideFromNarrow(utf8);
    for (char16_t& c : u)
        if (c < 0x20 || c == u'*' || c == u'/' || c == u':' || c == u';' || c == u'?' || c == u'\\')
            c = u'_';
    if (u.size() > 64) {
        // A file's extension of up to 16 units stays at the end.
        std::u16string ext;
        std::size_t dot = u.rfind(u'.');
        if (file && dot != std::u16string::npos && dot > 0 && u.size() - dot <= 16)
            ext = u.substr(dot);
        std::size_t n = 64 - ext.size();
        if (u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
        u.resize(n);
        u += ext;
    }
    return NarrowFromWide(u);
}

// The source's paths as the Joliet tree shows them: mapped, cut to 64 units keeping a file's
// extension, and the second of two names that share their first 60 characters numbered within
// the 64.
std::map<std::string, fs::path> ExpectedJoliet(const fs::path& src) {
    std::map<std::string, fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(src)) {
        std::string rel;
        const fs::path relative = fs::relative(e.path(), src);
        for (auto& part : relative) {
            const bool file = part == relative.filename() && !e.is_directory();
            std::string name = JolietName(part.string(), file);
            if (part.string() == kShare64 + "-second.mp3") name = std::string(58, 's') + "~1.mp3";
            rel += "/" + name;
        }
        out[rel] = e.path();
    }
    return out;
}

std::size_t CountSource(const fs::path& src) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
         ++it)
        ++n;
    return n;
}

std::vector<std::string> WithoutVersions(std::vector<std::string> lines) {
    for (auto& l : lines)
        if (l.size() > 2 && l.compare(l.size() - 2, 2, ";1") == 0) l.resize(l.size() - 2);
    return lines;
}

struct Image {
    test::ScratchDir dir{"image"};
    fs::path src = dir.path() / "src";
    std::string iso = (dir.path() / "out.iso").string();
};

class IsoImages : public testing::TestWithParam<unsigned> {};

TEST_P(IsoImages, PeersAgree) {
    const unsigned flags = GetParam();
    const bool joliet = flags & 2;
    Image img;
    MakeTree(img.src);
    auto made = test::Run(Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso) +
                              " --flags " + std::to_string(flags) + " --volume-id TALMO",
                          true);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    auto d = test::Run("isoinfo -d -i " + Quote(img.iso));
    ASSERT_EQ(d.exitCode, 0);
    auto pos = d.out.find("Volume size is: ");
    ASSERT_NE(pos, std::string::npos) << d.out;
    EXPECT_EQ(std::stoull(d.out.substr(pos + 16)) * 2048, fs::file_size(img.iso));
    EXPECT_EQ(d.out.find("Joliet with UCS level 1 found") != std::string::npos, joliet) << d.out;
    {
        std::string pvd = test::ReadFile(img.iso).substr(16 * 2048, 2048);
        EXPECT_EQ(pvd.substr(1024, 8) == "CD-XA001", (flags & 8) != 0);
    }

    const std::size_t total = CountSource(img.src);
    auto f = test::Run("isoinfo -f -i " + Quote(img.iso));
    EXPECT_EQ(test::Lines(f.out).size(), total);

    auto check = test::Run("/usr/bin/python3 " + Quote(Checker()) + " " + Quote(img.iso), true);
    EXPECT_EQ(check.exitCode, 0) << check.out;

    test::ScratchDir out("extract");
    auto x = test::Run("xorriso -no_rc -osirrox on -indev " + Quote(img.iso) + " -extract / " +
                           Quote(out.str()) + " 2>&1",
                       true);
    ASSERT_EQ(x.exitCode, 0) << x.out;

    if (joliet) {
        auto jf = test::Run("isoinfo -J -f -i " + Quote(img.iso));
        EXPECT_EQ(test::Lines(jf.out).size(), total);

        auto expected = ExpectedJoliet(img.src);
        auto find = test::Run("xorriso -no_rc -indev " + Quote(img.iso) + " -find / 2>/dev/null");
        std::set<std::string> listed;
        for (auto& line : test::Lines(find.out)) {
            ASSERT_GE(line.size(), 2u);
            std::string p = line.substr(1, line.size() - 2);
            if (p != "/") listed.insert(p);
        }
        std::set<std::string> want;
        for (auto& [p, s] : expected)
            want.insert(p);
        EXPECT_EQ(listed, want);

        // Every file extracts equal to its source.
        for (auto& [p, s] : expected) {
            if (fs::is_directory(s)) {
                EXPECT_TRUE(fs::is_directory(out.path() / p.substr(1))) << p;
                continue;
            }
            EXPECT_EQ(test::ReadFile(out.path() / p.substr(1)), test::ReadFile(s)) << p;
        }

        std::string script =
            "import pycdlib,sys\n"
            "iso=pycdlib.PyCdlib()\n"
            "iso.open(sys.argv[1])\n"
            "n=0\n"
            "for d,dirs,files in iso.walk(joliet_path='/'):\n"
            "    n+=len(dirs)+len(files)\n"
            "print(n)\n"
            "iso.close()\n";
        auto py = test::Run("/usr/bin/python3 -c " + Quote(script) + " " + Quote(img.iso), true);
        ASSERT_EQ(py.exitCode, 0) << py.out;
        EXPECT_EQ(std::stoul(py.out), total);
    } else {
        // The ISO 9660 tree alone: the file data extracts intact.
        std::multiset<std::string> a, b;
        for (auto& e : fs::recursive_directory_iterator(img.src))
            if (e.is_regular_file()) a.insert(test::ReadFile(e.path()));
        for (auto& e : fs::recursive_directory_iterator(out.path()))
            if (e.is_regular_file()) b.insert(test::ReadFile(e.path()));
        EXPECT_EQ(a, b);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, IsoImages, testing::Values(1u, 3u, 11u, 0x22u));

TEST(IsoImageTool, LaterSessionStart) {
    Image img;
    test::WriteFile(img.src / "a/b.txt", std::string(3000, 'b'));
    test::WriteFile(img.src / "c.txt", "c");
    auto made = test::Run(
        Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso) + " --start 1000",
        true);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    auto d = test::Run("isoinfo -N 1000 -d -i " + Quote(img.iso));
    auto pos = d.out.find("Volume size is: ");
    ASSERT_NE(pos, std::string::npos) << d.out;
    EXPECT_EQ(std::stoull(d.out.substr(pos + 16)) * 2048, fs::file_size(img.iso));
    auto jf = test::Run("isoinfo -N 1000 -J -f -i " + Quote(img.iso));
    auto lines = WithoutVersions(test::Lines(jf.out));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"/a", "/a/b.txt", "/c.txt"}));
}

// A name longer than Joliet's 64 characters keeps its extension; every name the Joliet tree
// holds in another form is said with the form a reader finds it under (isoinfo's).
TEST(IsoImageTool, LongJolietNamesKeepTheirExtensionAndAreSaid) {
    Image img;
    const std::string song =
        "Artist Name - A Rather Long Song Title (Extended Live Version "
        "Recorded In The Halls) 2024.txt";
    ASSERT_EQ(song.size(), 93u);
    const std::string sentence =
        "Mr. Smith goes to town, and this name has no extension at all "
        "even though it holds a dot";
    const std::string share = std::string(62, 's');
    const std::string folder(100, 'd');
    for (const std::string& name :
         {song, sentence, share + "-first.mp3", share + "-second.mp3", std::string("a?b.txt"),
          std::string("short.txt"), folder + "/in.txt"})
        test::WriteFile(img.src / name, "x");
    auto made =
        test::Run(Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    const std::string songJ = song.substr(0, 60) + ".txt", sentenceJ = sentence.substr(0, 64),
                      firstJ = std::string(60, 's') + ".mp3",
                      secondJ = std::string(58, 's') + "~1.mp3", folderJ = folder.substr(0, 64);
    auto jf = test::Run("isoinfo -J -f -i " + Quote(img.iso));
    auto listed = WithoutVersions(test::Lines(jf.out));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = {
        "/" + songJ, "/" + sentenceJ, "/" + firstJ,  "/" + secondJ,
        "/a_b.txt",  "/short.txt",    "/" + folderJ, "/" + folderJ + "/in.txt"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);

    auto said = test::Lines(made.out);
    std::sort(said.begin(), said.end());
    const std::string cut = "isotool: shortened in the Joliet tree (64 characters at most): /";
    std::vector<std::string> told = {
        cut + song + " -> " + songJ,
        cut + sentence + " -> " + sentenceJ,
        cut + share + "-first.mp3 -> " + firstJ,
        cut + share + "-second.mp3 -> " + secondJ,
        cut + folder + " -> " + folderJ,
        "isotool: renamed in the Joliet tree: /a?b.txt -> a_b.txt",
    };
    std::sort(told.begin(), told.end());
    EXPECT_EQ(said, told);
}

TEST(IsoImageTool, SkipsWhatTheDiscCannotHold) {
    Image img;
    test::WriteFile(img.src / "ok.txt", "ok");
    test::WriteFile(img.src / "back\\slash.txt", "x");
    fs::create_symlink("ok.txt", img.src / "link.txt");
    auto made =
        test::Run(Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    EXPECT_NE(made.out.find("back\\slash.txt: its name holds '\\'"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("link.txt: symbolic link"), std::string::npos) << made.out;
    auto jf = test::Run("isoinfo -J -f -i " + Quote(img.iso));
    EXPECT_EQ(WithoutVersions(test::Lines(jf.out)), std::vector<std::string>{"/ok.txt"});
}

TEST(IsoImageTool, FileThatChangedSizeFailsTheRun) {
    Image img;
    test::WriteFile(img.src / "a.txt", "a");
    test::WriteFile(img.src / "grows.txt", "small");
    auto made = test::Run("TALMO_ISOTOOL_GROW=" + Quote((img.src / "grows.txt").string()) + " " +
                              Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso),
                          true);
    EXPECT_NE(made.exitCode, 0);
    EXPECT_NE(made.out.find("grows.txt changed size since it was added"), std::string::npos)
        << made.out;
    EXPECT_FALSE(fs::exists(img.iso));
}

// An image that does not fit where it is written (a full disk; here a file-size limit, with the
// limit's signal ignored so that writes fail as on a full disk) fails and leaves no partial image.
TEST(IsoImageTool, AnImageThatCannotBeWrittenWholeIsRemoved) {
    Image img;
    test::WriteFile(img.src / "big.bin", std::string(400 * 1024, 'x'));
    auto made = test::Run("trap '' XFSZ; ulimit -f 200; " + Isotool() + " make " +
                              Quote(img.src.string()) + " " + Quote(img.iso),
                          true);
    EXPECT_NE(made.exitCode, 0) << made.out;
    EXPECT_NE(made.out.find("failed"), std::string::npos) << made.out;
    EXPECT_FALSE(fs::exists(img.iso));
}

// The tool's messages and its listing go through C stdio: what it prints must still reach its
// reader, and a listing that cannot be written is a failure, not a short success.
TEST(IsoImageTool, ListingReachesItsReaderOrFails) {
    Image img;
    test::WriteFile(img.src / "a.txt", "a");
    auto made =
        test::Run(Isotool() + " make " + Quote(img.src.string()) + " " + Quote(img.iso), true);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    auto listed = test::Run(Isotool() + " list " + Quote(img.iso));
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(test::Lines(listed.out).size(), 1u) << listed.out;
    EXPECT_EQ(listed.out.rfind("/a.txt\t1\t", 0), 0u) << listed.out;

    auto full = test::Run(Isotool() + " list " + Quote(img.iso) + " >/dev/full", true);
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.out.find("isotool: writing the listing failed"), std::string::npos) << full.out;

    auto missing = test::Run(Isotool() + " list " + Quote(img.iso + ".none"), true);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.out.find("isotool: cannot open " + img.iso + ".none\n"), std::string::npos)
        << missing.out;

    auto unknown = test::Run(Isotool() + " lsit", true);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.out, "isotool: unknown command lsit\n");
}

}  // namespace
}  // namespace talmo::iso
