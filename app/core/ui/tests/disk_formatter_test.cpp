// The player volume format on 64 MiB image files mapped as removable test drives, judged by
// fsck.fat, fatlabel, the boot sector read with Python's struct and cmp.
#include <gtest/gtest.h>

#include <string>

#include "disk_formatter.h"
#include "support.h"

using shelltest::quote;
using shelltest::TempDir;

namespace {

// Formats image files through CDiskFormatter and reads the outcome back with outside tools. SetUp
// maps one fresh image as removable drive E: and another as fixed drive H:. A test then loads the
// layer with LoadFmifs, calls Format on a drive and looks at the image behind it. Where nothing
// may be written, keepCopy takes a snapshot first and unchanged compares with it afterwards.
// Format's result and the static FormatFailed flag are checked separately: they can differ, and
// the flag is shared between formatters.
class DiskFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"player.img", "fixed.img"}) {
            auto r = shelltest::run("truncate -s 64M " + quote(dir.path(name)));
            ASSERT_EQ(r.status, 0) << r.out;
        }
        shelltest::useDrives("E=" + dir.path("player.img") +
                             ":removable;H=" + dir.path("fixed.img") + ":fixed");
    }
    void TearDown() override { shelltest::useDrives(""); }

    // The FAT type written in the boot sector: FAT32 keeps it at 82, FAT12/16 at 54.
    std::string bootSectorType(const std::string& name) {
        // The 16-bit field at offset 22 holds the sectors per FAT on FAT12/16 and is zero on
        // FAT32, so it selects the offset. strip() drops the blanks that pad the 8-byte name and
        // print adds a newline, hence "FAT16\n" in the comparisons.
        auto r = shelltest::run("/usr/bin/python3 -c " +
                                quote("import struct,sys\n"
                                      "d=open(sys.argv[1],'rb').read(512)\n"
                                      "fat16_sectors,=struct.unpack_from('<H',d,22)\n"
                                      "at=54 if fat16_sectors else 82\n"
                                      "print(struct.unpack_from('8s',d,at)[0].decode().strip())") +
                                " " + quote(dir.path(name)));
        return r.out;
    }
    // With -n fsck.fat only reports and writes nothing, so the check leaves the image as Format
    // made it.
    bool fsckClean(const std::string& name) {
        return shelltest::run("/usr/sbin/fsck.fat -n " + quote(dir.path(name))).status == 0;
    }
    std::string label(const std::string& name) {
        return shelltest::run("/usr/sbin/fatlabel " + quote(dir.path(name)) + " 2>/dev/null").out;
    }
    // A failed ASSERT leaves just this helper; the test is marked failed but its body goes on. One
    // snapshot exists at a time, as a second call overwrites "copy".
    void keepCopy(const std::string& name) {
        ASSERT_EQ(
            shelltest::run("cp " + quote(dir.path(name)) + " " + quote(dir.path("copy"))).status,
            0);
    }
    bool unchanged(const std::string& name) {
        return shelltest::same(dir.path(name), dir.path("copy"));
    }
    TempDir dir;
};

TEST_F(DiskFormat, FatAndFat32PassFsckWithTheirTypeInTheBootSector) {
    struct Case {
        int fileSystem;
        const char* type;
    };
    // Both rounds use the same image, so the FAT32 format runs over the FAT16 volume of the first
    // round.
    for (const Case c : {Case{0, "FAT16\n"}, Case{1, "FAT32\n"}}) {
        SCOPED_TRACE(c.type);
        CDiskFormatter formatter;
        ASSERT_TRUE(formatter.LoadFmifs());
        EXPECT_TRUE(formatter.Format(u"E:\\", nullptr, c.fileSystem, TRUE));
        EXPECT_FALSE(CDiskFormatter::FormatFailed());
        EXPECT_TRUE(fsckClean("player.img"));
        EXPECT_EQ(bootSectorType("player.img"), c.type);
        formatter.FreeFmifs();
    }
}

TEST_F(DiskFormat, Labels) {
    CDiskFormatter formatter;
    ASSERT_TRUE(formatter.LoadFmifs());
    ASSERT_TRUE(formatter.Format(u"E:\\", u"Q5", 1, TRUE));
    EXPECT_EQ(label("player.img"), "Q5\n");
    // A null label leaves mkfs's own (none); an empty one clears the label.
    ASSERT_TRUE(formatter.Format(u"E:\\", nullptr, 1, TRUE));
    EXPECT_EQ(label("player.img"), "");
    ASSERT_TRUE(formatter.Format(u"E:\\", u"Q5", 0, TRUE));
    ASSERT_TRUE(formatter.Format(u"E:\\", u"", 0, TRUE));
    EXPECT_EQ(label("player.img"), "");
    EXPECT_TRUE(fsckClean("player.img"));
    // A label FAT cannot hold is a failure, though the volume was formatted.
    EXPECT_FALSE(formatter.Format(u"E:\\", u"TWELVE CHARS", 0, TRUE));
    // "TWELVE CHARS" has 12 characters and a FAT label holds 11. The flag stays clear because the
    // format itself succeeded, so FALSE alone does not mean that the volume is unformatted.
    EXPECT_FALSE(CDiskFormatter::FormatFailed());
    EXPECT_TRUE(fsckClean("player.img"));
}

TEST_F(DiskFormat, AnotherFileSystemFormatsNothingAndFails) {
    CDiskFormatter formatter;
    ASSERT_TRUE(formatter.LoadFmifs());
    ASSERT_TRUE(formatter.Format(u"E:\\", u"Q5", 1, TRUE));
    keepCopy("player.img");
    EXPECT_FALSE(formatter.Format(u"E:\\", u"NEW", 2, TRUE));
    EXPECT_FALSE(formatter.Format(u"E:\\", u"NEW", -1, TRUE));
    EXPECT_TRUE(unchanged("player.img"));
}

TEST_F(DiskFormat, TheSystemDriveAndFixedDrivesAreRefusedUntouched) {
    keepCopy("fixed.img");
    CDiskFormatter formatter;
    ASSERT_TRUE(formatter.LoadFmifs());
    // No image is mapped as C:, so the refusal is judged by the result and the flag.
    EXPECT_FALSE(formatter.Format(u"C:\\", u"Q5", 1, TRUE));
    EXPECT_TRUE(CDiskFormatter::FormatFailed());
    CDiskFormatter again;  // a new formatter clears the shared flag
    EXPECT_FALSE(CDiskFormatter::FormatFailed());
    ASSERT_TRUE(again.LoadFmifs());
    EXPECT_FALSE(again.Format(u"H:\\", u"Q5", 1, TRUE));
    EXPECT_TRUE(unchanged("fixed.img"));
}

TEST_F(DiskFormat, FatBeyondItsSizeFailsAndSetsTheSharedFlag) {
    const std::string big = dir.path("big.img");
    ASSERT_EQ(shelltest::run("truncate -s 5G " + quote(big)).status, 0);  // sparse
    shelltest::useDrives("E=" + big + ":removable");
    CDiskFormatter formatter;
    ASSERT_TRUE(formatter.LoadFmifs());
    // 5 GiB is beyond FAT16 with 64 KiB clusters, which ends just below 4 GiB (about 65,500
    // clusters).
    EXPECT_FALSE(formatter.Format(u"E:\\", u"Q5", 0, TRUE));
    EXPECT_TRUE(CDiskFormatter::FormatFailed());
    // The flag stays set until a formatter is made: this one's later formats answer FALSE.
    EXPECT_FALSE(formatter.Format(u"E:\\", nullptr, 1, TRUE));
}

TEST_F(DiskFormat, NothingIsFormattedWithoutTheLayer) {
    keepCopy("player.img");
    CDiskFormatter formatter;
    EXPECT_FALSE(formatter.Format(u"E:\\", nullptr, 1, TRUE));
    ASSERT_TRUE(formatter.LoadFmifs());
    formatter.FreeFmifs();
    EXPECT_FALSE(formatter.Format(u"E:\\", nullptr, 1, TRUE));
    EXPECT_TRUE(unchanged("player.img"));
}

}  // namespace
