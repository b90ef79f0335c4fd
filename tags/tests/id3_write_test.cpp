// The ID3 tag writer: mutagen reads back what we write; failures leave the old file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "id3.h"
#include "talmo/testkit/process.h"
#include "win/drives.h"
#include "win/utf.h"
#include "win/volume_guard.h"

namespace talmo::tags {
namespace {

// Writes that also put the comment frame, beside the old file or in place.
WriteOptions commentOptions(bool replaceFile) {
    WriteOptions options;
    options.comment = true;
    options.replaceFile = replaceFile;
    return options;
}

using test::fixture;
using test::readFile;
using test::windowsPath;

// Delegates to the platform's files; counts what is written and fails on request.
class FaultyFiles final : public FileSystem {
  public:
    std::int64_t failAfterBytes = -1;  // temp-file writes beyond this many bytes fail
    bool failCreate = false;
    bool failReplace = false;
    int created = 0;
    std::int64_t written = 0;
    std::vector<std::u16string> temps;

    class File final : public WritableFile {
      public:
        File(std::unique_ptr<WritableFile> inner, FaultyFiles& owner, bool temp)
            : inner_(std::move(inner)), owner_(owner), temp_(temp) {}
        std::int64_t size() override { return inner_->size(); }
        std::size_t read(std::int64_t o, void* b, std::size_t n) override {
            return inner_->read(o, b, n);
        }
        bool write(std::int64_t o, const void* d, std::size_t n) override {
            owner_.written += static_cast<std::int64_t>(n);
            if (temp_ && owner_.failAfterBytes >= 0 && owner_.written > owner_.failAfterBytes)
                return false;
            return inner_->write(o, d, n);
        }
        bool truncate(std::int64_t s) override { return inner_->truncate(s); }
        bool flush() override { return inner_->flush(); }

      private:
        std::unique_ptr<WritableFile> inner_;
        FaultyFiles& owner_;
        bool temp_;
    };

    std::unique_ptr<ByteSource> openRead(const std::u16string& p) override {
        return platformFileSystem().openRead(p);
    }
    std::unique_ptr<WritableFile> openReadWrite(const std::u16string& p) override {
        auto f = platformFileSystem().openReadWrite(p);
        if (f && onOpened) onOpened();
        return f ? std::make_unique<File>(std::move(f), *this, false) : nullptr;
    }
    std::function<void()> onOpened;  // after the song is opened to be rewritten
    std::unique_ptr<WritableFile> createBeside(const std::u16string& p,
                                               std::u16string& t) override {
        ++created;
        if (failCreate) return nullptr;
        auto f = platformFileSystem().createBeside(p, t);
        temps.push_back(t);
        return f ? std::make_unique<File>(std::move(f), *this, true) : nullptr;
    }
    bool replace(const std::u16string& from, const std::u16string& to) override {
        return !failReplace && platformFileSystem().replace(from, to);
    }
    void remove(const std::u16string& p) override { platformFileSystem().remove(p); }
};

class Id3Writer : public ::testing::Test {
  protected:
    std::string folder;
    void SetUp() override {
        folder =
            test::scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // A copy of a fixture in the test's folder.
    std::string copy(const std::string& name) {
        std::string path = folder + "/" + name;
        test::copyFile(fixture(name), path);
        return path;
    }
    int write(const std::string& path, const TagRecord& r) {
        return writeTags(platformFileSystem(), windowsPath(path), r);
    }
    std::size_t filesInFolder() { return std::stoul(test::run("ls -A '" + folder + "' | wc -l")); }
};

TagRecord sampleRecord() {
    TagRecord r;
    r.title = u"New Title";
    r.artist = u"가수";  // not Latin-1: UTF-16
    r.album = u"Café";   // Latin-1: encoding 0
    r.genre = u"rock";
    r.year = 2020;
    r.track = 5;
    r.comments = u"New comment";
    return r;
}

TEST_F(Id3Writer, FramesThatFitAreWrittenInPlaceAndForeignFramesSurvive) {
    std::string path = copy("write_v23.mp3");
    std::vector<std::uint8_t> before = readFile(path);
    FaultyFiles files;
    ASSERT_EQ(writeTags(files, windowsPath(path), sampleRecord()), kTagOk);
    EXPECT_EQ(files.created, 0);
    // Only the tag and the ID3v1 block were written, never the audio.
    EXPECT_LT(files.written, 8000);
    std::vector<std::uint8_t> after = readFile(path);
    EXPECT_EQ(after.size(), before.size());

    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["version"], "2.3.0");
    EXPECT_EQ(t["TIT2"], "New Title");
    EXPECT_EQ(t["TIT2.enc"], "0");
    EXPECT_EQ(t["TPE1"], "가수");
    EXPECT_EQ(t["TPE1.enc"], "1");
    EXPECT_EQ(t["TALB"], "Café");
    EXPECT_EQ(t["TALB.enc"], "0");
    EXPECT_EQ(t["TCON"], "rock");
    EXPECT_EQ(t["TYER"], "2020");
    EXPECT_EQ(t["TRCK"], "5");
    EXPECT_EQ(t["COMM::eng"], "Keep this comment");
    EXPECT_EQ(t["TXXX:Custom"], "Custom value");
    EXPECT_EQ(t["APIC:c"], "<1200 bytes image/png>");
    EXPECT_EQ(t["v1.title"], "New Title");
    EXPECT_EQ(t["v1.album"], "Caf\xc3\xa9");
    EXPECT_EQ(t["v1.year"], "2020");
    EXPECT_EQ(t["v1.comment"], "New comment");
    EXPECT_EQ(t["v1.track"], "5");
    EXPECT_EQ(t["v1.genre"], "17");
    // The audio is untouched.
    std::vector<std::uint8_t> tail(after.end() - 2000, after.end() - 128);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), before.end() - 2000));
}

TEST_F(Id3Writer, TheCommentOptionReplacesThePlainCommentThroughANewFile) {
    std::string path = copy("write_v23.mp3");
    FaultyFiles files;
    TagRecord r = sampleRecord();
    r.comments = u"Nouveau été 가";  // not Latin-1: UTF-16
    ASSERT_EQ(writeTags(files, windowsPath(path), r, commentOptions(true)), kTagOk);
    EXPECT_EQ(files.created, 1) << "the frames fit, yet a new file replaces the old one";
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["COMM::eng"], toUtf8(r.comments));
    EXPECT_EQ(t["TXXX:Custom"], "Custom value");
    EXPECT_EQ(t["TRCK"], "5");

    // The reader gives the frame's text back; the merged record keeps ID3v1's comment.
    auto source = platformFileSystem().openRead(windowsPath(path));
    ASSERT_TRUE(source);
    TagRecord back;
    ASSERT_EQ(readId3v2(*source, back), kTagOk);
    EXPECT_EQ(back.frameComment, r.comments);

    // An empty comment removes the plain comment frame.
    r.comments.clear();
    ASSERT_EQ(writeTags(platformFileSystem(), windowsPath(path), r, commentOptions(false)), kTagOk);
    t = test::mutagenTags(path);
    EXPECT_EQ(t.count("COMM::eng"), 0u);
}

TEST_F(Id3Writer, AFileWithoutTagsGetsA1024ByteTagAndAnId3v1Block) {
    std::string path = copy("plain.mp3");
    std::vector<std::uint8_t> before = readFile(path);
    TagRecord r;
    r.artist = u"Abcde";
    ASSERT_EQ(write(path, r), kTagOk);
    std::vector<std::uint8_t> after = readFile(path);
    ASSERT_EQ(after.size(), 10 + 1024 + before.size() + 128);
    const std::uint8_t header[] = {'I', 'D', '3', 3, 0, 0, 0, 0, 8, 0};
    EXPECT_TRUE(std::equal(header, header + 10, after.begin()));
    const std::uint8_t frame[] = {'T', 'P', 'E', '1', 0, 0, 0, 6, 0, 0, 0, 'A', 'b', 'c', 'd', 'e'};
    EXPECT_TRUE(std::equal(frame, frame + 16, after.begin() + 10));
    EXPECT_TRUE(std::all_of(after.begin() + 26, after.begin() + 1034,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + 1034));
    EXPECT_EQ(after[after.size() - 128], 'T');
    EXPECT_EQ(filesInFolder(), 1u);  // no temporary file left
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["TPE1"], "Abcde");
    EXPECT_EQ(t["v1.artist"], "Abcde");
    EXPECT_EQ(t["v1.year"], "0");
    EXPECT_EQ(t["v1.genre"], "255");
}

TEST_F(Id3Writer, ARewrittenFileKeepsItsPermissions) {
    std::string path = copy("plain.mp3");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    TagRecord r;
    r.title = u"Grown";
    ASSERT_EQ(write(path, r), kTagOk);  // no tag yet: the file is written anew
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::mutagenTags(path)["TIT2"], "Grown");
}

TEST_F(Id3Writer, AFrameTotalOf1024BytesGivesATagOf2048) {
    std::string path = copy("plain.mp3");
    TagRecord r;
    r.artist = r.album = r.genre = r.title = std::u16string(245, u'x');  // 4 * (10 + 1 + 245)
    ASSERT_EQ(write(path, r), kTagOk);
    std::vector<std::uint8_t> after = readFile(path);
    EXPECT_EQ(after[7], 0x00);  // 2048 as a syncsafe number: 00 00 10 00
    EXPECT_EQ(after[8], 0x10);
}

TEST_F(Id3Writer, AnOldV24TagIsConvertedIntoOneV23Tag) {
    std::string path = copy("write_v24.mp3");
    TagRecord r;
    r.title = u"Converted";
    ASSERT_EQ(write(path, r), kTagOk);
    std::vector<std::uint8_t> after = readFile(path);
    // One tag: the audio follows the new tag directly.
    std::uint32_t size = (after[6] << 21) | (after[7] << 14) | (after[8] << 7) | after[9];
    EXPECT_EQ(after[10 + size], 0xFF);
    const std::string id3 = "ID3";
    EXPECT_EQ(std::search(after.begin() + 3, after.end(), id3.begin(), id3.end()), after.end());
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["version"], "2.3.0");
    EXPECT_EQ(t["TIT2"], "Converted");
    EXPECT_EQ(t["TXXX:Mood"], "Héllo 가");
    EXPECT_EQ(t["TXXX:Mood.enc"], "1");
    EXPECT_EQ(t["COMM::eng"], "Comment 2.4 가");
    EXPECT_EQ(t["APIC:가"], "<1000 bytes image/jpeg>");
    EXPECT_EQ(t.count("TDRC"), 0u);  // the old year went with the record's (absent) year
}

TEST_F(Id3Writer, AnOldV22TagIsConverted) {
    std::string path = copy("v22.mp3");
    TagRecord r;
    r.title = u"From 2.2";
    ASSERT_EQ(write(path, r), kTagOk);
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["version"], "2.3.0");
    EXPECT_EQ(t["TIT2"], "From 2.2");
    EXPECT_EQ(t.count("TPE1"), 0u);  // replaced (and absent in the record)
    EXPECT_EQ(t["COMM::eng"], "v2.2 comment");
    EXPECT_EQ(t["APIC:"], "<9 bytes image/jpeg>");
}

TEST_F(Id3Writer, AnUnsynchronisedTagIsRewrittenPlain) {
    std::string path = copy("v23_unsync.mp3");
    TagRecord r;
    r.title = u"Now plain";
    ASSERT_EQ(write(path, r), kTagOk);
    std::vector<std::uint8_t> after = readFile(path);
    EXPECT_EQ(after[5] & 0x80, 0);
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["TIT2"], "Now plain");
    EXPECT_EQ(t.count("TALB"), 0u);
}

TEST_F(Id3Writer, AbsentValuesRemoveTheirFramesAndClearTheId3v1Fields) {
    std::string path = copy("write_v23.mp3");
    TagRecord r;
    r.track = 300;
    r.year = 12345;
    r.genre = u"Nu Metal";
    ASSERT_EQ(write(path, r), kTagOk);
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t.count("TIT2"), 0u);
    EXPECT_EQ(t.count("TPE1"), 0u);
    EXPECT_EQ(t["TYER"], "12345");
    EXPECT_EQ(t["TRCK"], "300");
    EXPECT_EQ(t["v1.title"], "");
    EXPECT_EQ(t["v1.comment"], "");
    EXPECT_EQ(t["v1.year"], "1234");
    EXPECT_EQ(t["v1.track"], "0");
    EXPECT_EQ(t["v1.genre"], "255");
    EXPECT_EQ(t["COMM::eng"], "Keep this comment");
}

TEST_F(Id3Writer, LongId3v1FieldsAreCutOnCharacterBoundaries) {
    std::string path = copy("plain.mp3");
    TagRecord r;
    r.title = std::u16string(40, u'T');
    r.comments = std::u16string(40, u'C');
    ASSERT_EQ(write(path, r), kTagOk);
    std::vector<std::uint8_t> after = readFile(path);
    const std::uint8_t* v1 = after.data() + after.size() - 128;
    EXPECT_EQ(std::count(v1 + 3, v1 + 33, 'T'), 29);
    EXPECT_EQ(v1[32], 0);
    EXPECT_EQ(std::count(v1 + 97, v1 + 125, 'C'), 27);
    EXPECT_EQ(v1[124], 0);
}

// ---- failures leave the old file intact
// ----------------------------------------------------------

TEST_F(Id3Writer, FailuresOfTheNewFileLeaveTheOriginalAndNoTemporaryFile) {
    for (int round = 0; round < 3; ++round) {
        std::string path = copy("write_v24.mp3");
        std::vector<std::uint8_t> before = readFile(path);
        FaultyFiles files;
        if (round == 0) files.failCreate = true;
        if (round == 1) files.failAfterBytes = 5000;  // the disk fills up during the copy
        if (round == 2) files.failReplace = true;
        EXPECT_EQ(writeTags(files, windowsPath(path), sampleRecord()), kTagFailed) << round;
        EXPECT_EQ(readFile(path), before) << round;
        EXPECT_EQ(filesInFolder(), 1u) << round;
    }
}

// Read-only is the lack of write permission, also for root: neither the in-place path nor the
// new-file path writes the file.
// A tag that outgrows its room on a player's volume that must be checked by the time its new
// file would be made (a read of the player failed since the song was opened): nothing is made
// beside the song, whose bytes stay as they were, and the failure says the volume must be checked.
TEST_F(Id3Writer, ATagOutgrowingItsRoomOnAVolumeThatMustBeCheckedMakesNothingBesideTheSong) {
    const std::string player = folder + "/Music";
    const std::string path = player + "/plain.mp3";
    test::run("mkdir -p '" + player + "'");
    test::copyFile(fixture("plain.mp3"), path);
    const auto before = readFile(path);
    setenv("TALMO_DRIVES", ("P=" + folder + ":removable").c_str(), 1);
    talmo::fs::refreshDrives();
    struct Unplug {
        ~Unplug() {
            talmo::fs::unguardVolume(u"P:\\");
            unsetenv("TALMO_DRIVES");
            talmo::fs::refreshDrives();
        }
    } unplug;
    talmo::fs::guardVolume(
        u"P:\\", [] { return talmo::fs::VolumeRead(true); }, true);
    FaultyFiles files;
    files.onOpened = [] { talmo::fs::markVolumeDamaged(u"P:\\"); };
    EXPECT_EQ(writeTags(files, u"P:\\Music\\plain.mp3", sampleRecord()), kTagFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(test::run("ls -A '" + player + "'"), "plain.mp3\n");
}

TEST_F(Id3Writer, AReadOnlyFileIsNotWritten) {
    for (const char* name : {"write_v23.mp3", "plain.mp3"}) {
        for (mode_t mode : {0444, 0400, 0555}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
            std::string path = copy(name);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            const std::vector<std::uint8_t> before = readFile(path);
            EXPECT_EQ(write(path, sampleRecord()), kTagFailed);
            if (geteuid() == 0) {
                EXPECT_EQ(talmo::testkit::runAsUnprivileged(
                              [&] { return write(path, sampleRecord()) == kTagFailed ? 0 : 1; }),
                          0);
            }
            EXPECT_EQ(readFile(path), before);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(filesInFolder(), 1u);
            chmod(path.c_str(), 0644);
            std::remove(path.c_str());
        }
    }
}

TEST_F(Id3Writer, MissingShortAndDamagedFilesFail) {
    EXPECT_EQ(write(folder + "/missing.mp3", sampleRecord()), kTagFailed);
    std::string shortFile = folder + "/short.mp3";
    test::writeFile(shortFile, {'I', 'D', '3'});
    EXPECT_EQ(write(shortFile, sampleRecord()), kTagFailed);
    std::string damaged = copy("damaged_frame.mp3");
    std::vector<std::uint8_t> before = readFile(damaged);
    EXPECT_EQ(write(damaged, sampleRecord()), kTagFailed);
    EXPECT_EQ(readFile(damaged), before);
}

// A full disk for real: a small tmpfs (needs the right to mount; skipped where it is missing).
TEST_F(Id3Writer, AFullDiskLeavesTheOriginalIntact) {
    std::string mount = folder + "/small";
    int status = 0;
    test::run(
        "mkdir -p '" + mount + "' && mount -t tmpfs -o size=160k tmpfs '" + mount + "' 2>/dev/null",
        &status);
    if (status != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string path = mount + "/song.mp3";
    test::copyFile(fixture("write_v24.mp3"), path);
    // Fill the rest of the volume.
    test::run("dd if=/dev/zero of='" + mount + "/fill' bs=1k 2>/dev/null; true");
    std::vector<std::uint8_t> before = readFile(path);
    EXPECT_EQ(write(path, sampleRecord()), kTagFailed);
    EXPECT_EQ(readFile(path), before);
    std::string left = test::run("ls -A '" + mount + "'");
    test::run("umount '" + mount + "'");
    EXPECT_EQ(left, "fill\nsong.mp3\n");
}

// A read-only folder: no new file can be made beside the old one. Root ignores permissions, so
// there the folder becomes a read-only mount instead (skipped where mounting is not allowed).
TEST_F(Id3Writer, AReadOnlyFolderLeavesTheOriginalIntact) {
    std::string sub = folder + "/ro";
    test::run("mkdir -p '" + sub + "'");
    std::string path = sub + "/song.mp3";
    test::copyFile(fixture("write_v24.mp3"), path);
    test::run("chmod a-w '" + sub + "'");
    int status = 0;
    test::run("touch '" + sub + "/probe' 2>/dev/null && rm -f '" + sub + "/probe'", &status);
    bool mounted = false;
    if (status == 0) {
        test::run("mount --bind '" + sub + "' '" + sub +
                      "' 2>/dev/null && mount -o remount,ro,bind '" + sub + "' '" + sub +
                      "' 2>/dev/null",
                  &status);
        mounted = status == 0;
        if (!mounted) {
            test::run("umount '" + sub + "' 2>/dev/null; chmod u+w '" + sub + "'");
            GTEST_SKIP() << "permissions do not apply to this user and mounting is not allowed";
        }
    }
    std::vector<std::uint8_t> before = readFile(path);
    EXPECT_EQ(write(path, sampleRecord()), kTagFailed);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(test::run("ls -A '" + sub + "'"), "song.mp3\n");
    if (mounted) test::run("umount '" + sub + "'");
    test::run("chmod u+w '" + sub + "'");
}

}  // namespace
}  // namespace talmo::tags
