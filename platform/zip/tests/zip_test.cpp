// The ZIP layer against archives made by Info-ZIP zip and python's zipfile: the listing agrees
// with zipfile's, the data with the files that went in, and damaged archives give their errors.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "win/zip.h"
#include "zip_test_support.h"

namespace talmo::zip {
namespace {

using ziptest::peer;
using ziptest::quote;
using ziptest::run;

// Two digits a byte, high half first: 0xED gives "ed". The loop variable must be unsigned, since a
// negative char would index before the table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::unique_ptr<Archive> openNative(const std::string& native, Error& error,
                                    const Limits& limits = {}) {
    return Archive::open(ziptest::windows(native), error, limits);
}

// Collects what the sink is handed; the constant true keeps the read going. `error` is overwritten
// with the result of this read, and bytes delivered before a failure are still returned, so
// callers check both.
std::string readAll(Archive& a, std::size_t i, Error& error) {
    std::string out;
    error = a.read(i, [&](std::span<const std::uint8_t> d) {
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
        return true;
    });
    return out;
}

// A tree of stored, deflated, bzip2 and encrypted entries made by Info-ZIP zip.
class InfoZipArchive : public ::testing::Test {
  protected:
    // Builds the tree and zips it anew for each test, in a folder named after the test so that no
    // two share files. The random file gives deflate nothing to gain, while the repeated lines
    // compress well.
    void SetUp() override {
        root = ziptest::scratch(
            "zip-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        const std::string tree = root + "/tree";
        run("mkdir -p " + quote(tree + "/images/sub") + " " + quote(tree + "/empty") +
            " && head -c 70000 /dev/urandom > " + quote(tree + "/images/noise.bmp") +
            " && yes skin | head -c 90000 > " + quote(tree + "/images/sub/plain.bmp") +
            " && printf '[skin]\\n' > " + quote(tree + "/skin.ini") + " && printf x > " +
            quote(tree + "/한글 이름.txt") + " && printf s > " + quote(tree + "/secret.txt") +
            " && yes packed | head -c 5000 > " + quote(tree + "/packed.txt"));
        archive = root + "/skin.zip";
        int status = 0;
        // Four zip runs work on one archive. The second names a file already in it, so that entry
        // is replaced by a stored one; the third adds an encrypted entry and the fourth a bzip2
        // one. The cd makes the names relative to the tree, which lets the tests find the source
        // file from the entry name.
        run("cd " + quote(tree) + " && zip -qr -9 " + quote(archive) +
                " skin.ini images empty '한글 이름.txt' && zip -q -0 " + quote(archive) +
                " images/sub/plain.bmp && zip -q -P secret " + quote(archive) +
                " secret.txt && zip -q -Z bzip2 " + quote(archive) + " packed.txt",
            &status);
        ASSERT_EQ(status, 0);
    }
    std::string root, archive;
};

TEST_F(InfoZipArchive, ListingAgreesWithZipfile) {
    Error error;
    auto a = openNative(archive, error);
    ASSERT_TRUE(a) << describe(error);
    std::istringstream lines(peer("list " + quote(archive)));
    std::string line;
    std::size_t i = 0;
    // Line i is compared with entry i, so the order must agree too, not just the set of names.
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, a->entries().size());
        const Entry& e = a->entries()[i];
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');)
            f.push_back(v);
        ASSERT_GE(f.size(), 9u) << line;
        SCOPED_TRACE(f[9]);
        // The peer sends the name in hex, which keeps raw bytes, tabs and line ends in it from
        // breaking the line format.
        EXPECT_EQ(hex(e.rawName), f[0]);
        // Field 1 is the general purpose flag word: bit 11 (0x800) marks a UTF-8 name, bit 0 an
        // encrypted entry. A value of 2049 would set both.
        EXPECT_EQ(e.utf8, (std::stoul(f[1]) & 0x800) != 0);
        EXPECT_EQ(e.encrypted, (std::stoul(f[1]) & 1) != 0);
        EXPECT_EQ(e.method, std::stoul(f[2]));
        EXPECT_EQ(e.compressedSize, std::stoull(f[3]));
        EXPECT_EQ(e.size, std::stoull(f[4]));
        EXPECT_EQ(e.crc, std::stoul(f[5]));
        EXPECT_EQ(e.dosDateTime, std::stoul(f[6]));
        EXPECT_EQ(e.externalAttributes, std::stoul(f[7]));
        EXPECT_EQ(e.hostSystem, std::stoul(f[8]));
        EXPECT_EQ(e.isFolder(), f[9].back() == '/');
    }
    EXPECT_EQ(i, a->entries().size());
    // Nine: four readable files, the folders images/, images/sub/ and empty/, and the encrypted
    // and bzip2 entries. Without a lower limit, two empty lists would agree.
    EXPECT_GE(i, 9u);
}

TEST_F(InfoZipArchive, ReadsEveryStoredAndDeflatedEntry) {
    Error error;
    auto a = openNative(archive, error);
    ASSERT_TRUE(a);
    std::map<std::string, Error> expected = {{"secret.txt", Error::encrypted},
                                             {"packed.txt", Error::unsupportedMethod}};
    int files = 0;
    for (std::size_t i = 0; i < a->entries().size(); ++i) {
        const Entry& e = a->entries()[i];
        SCOPED_TRACE(e.rawName);
        std::string data = readAll(*a, i, error);
        auto it = expected.find(e.rawName);
        if (it != expected.end()) {
            EXPECT_EQ(error, it->second);
            continue;
        }
        EXPECT_EQ(error, Error::none);
        if (e.isFolder()) continue;
        EXPECT_EQ(data, ziptest::readText(root + "/tree/" + e.rawName));
        ++files;
    }
    // skin.ini, noise.bmp, plain.bmp and the text file with the Korean name; the count shows that
    // none of the comparisons was skipped.
    EXPECT_EQ(files, 4);
}

TEST_F(InfoZipArchive, SinkRefusalStopsTheRead) {
    Error error;
    auto a = openNative(archive, error);
    ASSERT_TRUE(a);
    for (std::size_t i = 0; i < a->entries().size(); ++i) {
        if (a->entries()[i].rawName != "images/noise.bmp") continue;
        int calls = 0;
        // ++calls < 1 is already false at the first call (1 < 1), so the sink refuses the first
        // piece; a count of 1 shows that it isn't called again.
        EXPECT_EQ(a->read(i, [&](std::span<const std::uint8_t>) { return ++calls < 1; }),
                  Error::stopped);
        EXPECT_EQ(calls, 1);
        // The archive stays usable.
        readAll(*a, i, error);
        EXPECT_EQ(error, Error::none);
    }
}

struct BadArchive {
    const char* name;
    std::string make;  // zip_peer.py arguments before the archive path; empty: raw bytes below
    std::string bytes;
    Error error;
};

TEST(ZipArchive, DamagedArchivesAreRefusedAtOpen) {
    const std::string root = ziptest::scratch("zip-damaged");
    const std::vector<BadArchive> cases = {
        {"not-zip", "", "this is not an archive at all", Error::notZip},
        {"empty", "", "", Error::notZip},
        {"lying-size", "lying", "", Error::damaged},
        {"overlap", "overlap", "", Error::damaged},
    };
    for (const BadArchive& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name + ".zip";
        // With neither a peer command nor bytes, as in "empty", this writes a file of length zero.
        if (c.make.empty())
            ziptest::writeText(path, c.bytes);
        else
            peer(c.make + " " + quote(path));
        Error error = Error::none;
        EXPECT_FALSE(openNative(path, error));
        EXPECT_EQ(error, c.error);
    }
    Error error = Error::none;
    EXPECT_FALSE(openNative(root + "/absent.zip", error));
    EXPECT_EQ(error, Error::missing);
    EXPECT_FALSE(openNative(root, error));
    EXPECT_EQ(error, Error::unreadable);
}

TEST(ZipArchive, TruncatedArchivesNeverOpenOrOverRead) {
    const std::string root = ziptest::scratch("zip-truncated");
    const std::string whole = root + "/whole.zip";
    peer("plain " + quote(whole) + " a.bmp=" + std::string(300, 'a') +
         " b.bmp=" + std::string(300, 'b'));
    const std::string bytes = ziptest::readText(whole);
    // Every cut that loses part of the directory or an entry's data is refused.
    for (std::size_t keep = 0; keep + 1 < bytes.size(); keep += 7) {
        const std::string path = root + "/cut.zip";
        ziptest::writeText(path, bytes.substr(0, keep));
        Error error = Error::none;
        // The temporary archive is destroyed with this statement, before the next pass rewrites
        // the same path.
        EXPECT_FALSE(openNative(path, error)) << keep;
        EXPECT_NE(error, Error::none);
    }
    // The directory kept but the data before it cut out.
    const std::size_t cd = bytes.rfind(std::string("PK\x01\x02", 4), bytes.rfind("a.bmp"));
    ziptest::writeText(root + "/hole.zip", bytes.substr(cd));
    Error error = Error::none;
    EXPECT_FALSE(openNative(root + "/hole.zip", error));
    EXPECT_EQ(error, Error::damaged);
}

TEST(ZipArchive, LimitsOnEntriesAndDeclaredSize) {
    const std::string root = ziptest::scratch("zip-limits");
    peer("many " + quote(root + "/many.zip") + " 12");
    Error error;
    // The limit is inclusive: 12 entries pass a limit of 12 and fail one of 11.
    EXPECT_TRUE(openNative(root + "/many.zip", error, Limits{12, 1 << 20}));
    EXPECT_FALSE(openNative(root + "/many.zip", error, Limits{11, 1 << 20}));
    EXPECT_EQ(error, Error::tooLarge);
    peer("plain " + quote(root + "/big.zip") + " a=" + std::string(600, 'a') +
         " b=" + std::string(600, 'b'));
    // The second limit is on the sum, 600 + 600 = 1200, not on one entry: each is far below 1199.
    EXPECT_TRUE(openNative(root + "/big.zip", error, Limits{10, 1200}));
    EXPECT_FALSE(openNative(root + "/big.zip", error, Limits{10, 1199}));
    EXPECT_EQ(error, Error::tooLarge);
}

TEST(ZipArchive, CorruptedDataMissesItsChecksum) {
    const std::string root = ziptest::scratch("zip-crc");
    peer("crc " + quote(root + "/crc.zip"));
    Error error;
    auto a = openNative(root + "/crc.zip", error);
    ASSERT_TRUE(a);
    // Entry 0 fails only when it is read, as the archive opened; entry 1 then reads normally, so
    // the failure doesn't stick to the archive.
    readAll(*a, 0, error);
    EXPECT_EQ(error, Error::checksum);
    EXPECT_EQ(readAll(*a, 1, error), "fine");
    EXPECT_EQ(error, Error::none);
}

// Headers that declare less than the data inflates to (with the CRC-32 of the part declared):
// never more than the declared size reaches the sink, and the entry fails. The same data
// declared honestly reads whole.
TEST(ZipArchive, DataRunningPastItsStoredSizeIsRefused) {
    const std::string root = ziptest::scratch("zip-liar");
    struct Case {
        const char* name;
        const char* command;  // zip_peer.py's, with its arguments after the archive
        const char* file;
        const char* arguments;
        std::size_t size;
        Error error;
    };
    // The arguments of "liar" are the declared and the real size. The second case runs over by a
    // single byte. The last one shows that 2000000 bytes alone are no reason to refuse.
    const Case cases[] = {
        {"declares 1000 of 2000000", "liar", "liar.zip", "1000 2000000", 1000, Error::size},
        {"declares 65536 of 65537", "liar", "edge.zip", "65536 65537", 65536, Error::size},
        {"declares all", "bomb", "honest.zip", "2000000", 2000000, Error::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.file;
        peer(std::string(c.command) + " " + quote(path) + " " + c.arguments);
        Error error;
        auto a = openNative(path, error);
        ASSERT_TRUE(a) << path;
        ASSERT_EQ(a->entries().size(), 2u);
        ASSERT_EQ(a->entries()[1].size, c.size);
        std::size_t received = 0;
        error = a->read(1, [&](std::span<const std::uint8_t> d) {
            received += d.size();
            return true;
        });
        EXPECT_EQ(error, c.error);
        // How much arrives before the failure is left open, so only the upper bound is checked;
        // honest data must arrive in full.
        EXPECT_LE(received, c.size);
        if (c.error == Error::none) EXPECT_EQ(received, c.size);
        EXPECT_EQ(readAll(*a, 0, error), "[MAIN]\nname=Bomb\n") << "the other entry reads";
        EXPECT_EQ(error, Error::none);
    }
}

TEST(ZipArchive, SymbolicLinkEntriesAreRecognised) {
    const std::string root = ziptest::scratch("zip-link");
    peer("hostile " + quote(root + "/h.zip") + " /tmp");
    Error error;
    auto a = openNative(root + "/h.zip", error);
    ASSERT_TRUE(a);
    int links = 0;
    // The archive opens although it holds a link: entries are only marked as such. Exactly one
    // shows that the others aren't taken for links.
    for (const Entry& e : a->entries())
        links += e.isSymbolicLink() ? 1 : 0;
    EXPECT_EQ(links, 1);
}

}  // namespace
}  // namespace talmo::zip
