// The format layer: which drives it touches, the callback's protocol and the label tool's
// arguments. The formats themselves are judged by fsck.fat and fatlabel in the main program's tests
// of the disk formatter; here only image files of test drives are used.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/volume.h"

using talmo::testkit::run;
using talmo::testkit::shellQuote;
using namespace talmo::volume::detail;

namespace {

class Volume : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-volume-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        image = dir + "/player.img";
        ASSERT_EQ(run("truncate -s 16M " + shellQuote(image) + " && /usr/sbin/mkfs.fat -F 16 " +
                      shellQuote(image) + " >/dev/null && cp " + shellQuote(image) + " " +
                      shellQuote(dir + "/before.img") + " && echo ok"),
                  "ok\n");
        std::filesystem::create_directories(dir + "/folder");
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES",
               ("E=" + image + ":removable;F=" + dir + "/folder:removable;H=" + image +
                ":fixed;D=" + image + ":cdrom;N=" + dir + "/folder:remote")
                   .c_str(),
               1);
        talmo::fs::refreshDrives();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool unchanged() const {
        int rc = -1;
        run("cmp -s " + shellQuote(image) + " " + shellQuote(dir + "/before.img"), &rc);
        return rc == 0;
    }
    std::string dir, image;
};

// What the callback heard, in order.
std::vector<std::pair<DWORD, DWORD>> g_heard;
bool g_cancel = false;
BOOLEAN record(DWORD command, DWORD, PVOID info) {
    DWORD value = command == FMIFS_DONE ? *static_cast<BOOLEAN*>(info) : *static_cast<DWORD*>(info);
    g_heard.emplace_back(command, value);
    return g_cancel && command == FMIFS_PROGRESS ? 0 : 1;
}

TEST_F(Volume, OnlyRemovableVolumesOfTheirOwnAreFormatted) {
    struct Case {
        const char16_t* root;
        const char16_t* format;
        DWORD error;
    };
    const Case refused[] = {
        {u"C:\\", u"FAT32", ERROR_ACCESS_DENIED},      // the system drive
        {u"H:\\", u"FAT32", ERROR_ACCESS_DENIED},      // fixed, though it names the image
        {u"D:\\", u"FAT32", ERROR_ACCESS_DENIED},      // optical
        {u"N:\\", u"FAT32", ERROR_ACCESS_DENIED},      // remote
        {u"F:\\", u"FAT32", ERROR_NOT_SUPPORTED},      // a folder has no volume to format
        {u"Q:\\", u"FAT32", ERROR_PATH_NOT_FOUND},     // no such drive
        {u"E:\\Music", u"FAT32", ERROR_INVALID_NAME},  // not a root
        {u"", u"FAT32", ERROR_INVALID_NAME},          {u"E:\\", u"NTFS", ERROR_NOT_SUPPORTED},
        {u"E:\\", u"", ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.root, c.root + std::char_traits<char16_t>::length(c.root)));
        g_heard.clear();
        FormatEx(c.root, FMIFS_REMOVABLE, c.format, u"", TRUE, 0, record);
        EXPECT_EQ(GetLastError(), c.error);
        ASSERT_EQ(g_heard.size(), 1u);  // no progress: nothing was started
        EXPECT_EQ(g_heard[0], std::make_pair(DWORD{FMIFS_DONE}, DWORD{0}));
        EXPECT_TRUE(unchanged());
    }
    EXPECT_FALSE(SetVolumeLabelW(u"C:\\", u"Q5"));
    EXPECT_FALSE(SetVolumeLabelW(u"H:\\", u"Q5"));
    EXPECT_TRUE(unchanged());
}

TEST_F(Volume, TheCallbackHearsProgressThenTheResult) {
    g_heard.clear();
    g_cancel = false;
    FormatEx(u"e:", FMIFS_REMOVABLE, u"FAT32", u"", TRUE, 0, record);
    const std::vector<std::pair<DWORD, DWORD>> want = {
        {FMIFS_PROGRESS, 0}, {FMIFS_PROGRESS, 100}, {FMIFS_DONE, 1}};
    EXPECT_EQ(g_heard, want);
    EXPECT_FALSE(unchanged());
    EXPECT_EQ(run("/usr/sbin/fsck.fat -n " + shellQuote(image) + " >/dev/null && echo ok"), "ok\n");
}

TEST_F(Volume, ACallbackThatSaysStopCancelsBeforeAnythingIsWritten) {
    g_heard.clear();
    g_cancel = true;
    FormatEx(u"E:\\", FMIFS_REMOVABLE, u"FAT32", u"", TRUE, 0, record);
    g_cancel = false;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    ASSERT_EQ(g_heard.size(), 2u);
    EXPECT_EQ(g_heard[1], std::make_pair(DWORD{FMIFS_DONE}, DWORD{0}));
    EXPECT_TRUE(unchanged());
}

TEST_F(Volume, BadParametersTouchNothing) {
    g_heard.clear();
    FormatEx(u"E:\\", FMIFS_REMOVABLE, u"FAT", u"TWELVE CHARS", TRUE, 0, record);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    FormatEx(u"E:\\", FMIFS_REMOVABLE, u"FAT", u"", TRUE, 3000, record);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(SetVolumeLabelW(u"E:\\", u"TWELVE CHARS"));
    EXPECT_TRUE(unchanged());
}

TEST_F(Volume, LabelsAreArgumentsNeverOptionsOrCommands) {
    // A label that looks like an option or a shell command is only a label.
    for (const char16_t* label : {u"-r", u"$(touch X)", u"A&B"}) {
        ASSERT_TRUE(SetVolumeLabelW(u"E:\\", label));
        std::string want(label, label + std::char_traits<char16_t>::length(label));
        EXPECT_EQ(run("/usr/sbin/fatlabel " + shellQuote(image)), want + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists("X"));
    // A label FAT does not allow is the tool's failure, reported.
    EXPECT_FALSE(SetVolumeLabelW(u"E:\\", u"A;B"));
    EXPECT_EQ(run("/usr/sbin/fatlabel " + shellQuote(image)), "A&B\n");
    ASSERT_TRUE(SetVolumeLabelW(u"E:\\", nullptr));  // removes it
    EXPECT_EQ(run("/usr/sbin/fatlabel " + shellQuote(image)), "");
}

TEST_F(Volume, ImagesMustBePlainFiles) {
    // A link standing for the image may lead to a device: only regular files are formatted.
    ASSERT_EQ(symlink("/dev/null", (dir + "/null.img").c_str()), 0);
    setenv("TALMO_DRIVES", ("E=" + dir + "/null.img:removable").c_str(), 1);
    talmo::fs::refreshDrives();
    EXPECT_EQ(targetOfRoot(u"E:\\").route, Route::Refused);
}

TEST(VolumeTargets, VolumesHoldingHomeOrTheSystemAreRefused) {
    talmo::fs::DriveInfo d;
    d.letter = u'G';
    d.type = DRIVE_REMOVABLE;
    d.media = true;
    d.device = "/dev/sdz9";
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    for (const std::string& root : {std::string(home), std::string("/"), std::string("/usr")}) {
        SCOPED_TRACE(root);
        d.root = root;
        EXPECT_EQ(targetOf(d).route, Route::Refused);
    }
    d.root.clear();
    d.device = "/dev/null";  // not a block device
    EXPECT_EQ(targetOf(d).route, Route::Refused);
    d.media = false;
    EXPECT_EQ(targetOf(d).error, static_cast<DWORD>(ERROR_NOT_READY));
}

TEST(VolumeTools, RunWithAnArgumentVector) {
    const std::string echo = findTool("echo");
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(runTool(echo, {"$(false)", ";", "exit 3"}), 0);
    EXPECT_EQ(runTool(findTool("false"), {}), 1);
    EXPECT_EQ(runTool("/nonexistent/tool", {}), -1);
    EXPECT_TRUE(findTool("no-such-tool-anywhere").empty());
}

}  // namespace

// A KEY="value" field of lsblk's pairs output; empty when absent.
static std::string lsblkField(const std::string& line, const std::string& key) {
    const std::string open = key + "=\"";
    std::size_t at = line.find(open);
    // The key must start a field: KNAME is also the end of PKNAME.
    while (at != std::string::npos && at != 0 && line[at - 1] != ' ')
        at = line.find(open, at + 1);
    if (at == std::string::npos) return {};
    at += open.size();
    return line.substr(at, line.find('"', at) - at);
}

// Without the daemon, sysfs names a real node's whole disk as lsblk does: its parent for a
// partition, itself for a disk; anything that is no block device names nothing. Mapped devices
// (LVM, dm-crypt) are left out, since lsblk names what lies beneath them.
TEST(VolumeTargets, SysfsNamesTheWholeDiskAsLsblkDoes) {
    std::istringstream lines(talmo::testkit::run("lsblk -Pno KNAME,PKNAME,TYPE 2>/dev/null"));
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string node = "/dev/" + lsblkField(line, "KNAME");
        const std::string type = lsblkField(line, "TYPE");
        std::string want;
        if (type == "disk" || type == "loop")
            want = node;
        else if (type == "part")
            want = "/dev/" + lsblkField(line, "PKNAME");
        else
            continue;
        if (!std::filesystem::is_block_file(node)) continue;
        SCOPED_TRACE(node);
        EXPECT_EQ(sysfsWholeDisk(node), want);
        ++checked;
    }
    for (const char* none : {"/dev/null", "/etc/hostname", "/dev/sdq-none"})
        EXPECT_EQ(sysfsWholeDisk(none), "") << none;
    if (checked == 0) GTEST_SKIP() << "no block devices here";
}
