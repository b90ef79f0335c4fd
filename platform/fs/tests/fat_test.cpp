#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "talmo/testkit/fat_image.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/utf.h"

namespace {

// A real FAT volume: an image made with mkfs.fat and mounted through a loop device. Mounting
// needs privileges (and vfat in the kernel); where that is impossible the tests are skipped.
class FatVolume : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
        image = tree.path("player.img");
        mount = tree.path("mnt");
        std::filesystem::create_directories(mount);
        if (std::system(("mkfs.fat -C -i 1234ABCD -n TALMOQ5 '" + image + "' 8192 >/dev/null 2>&1")
                            .c_str()) != 0)
            GTEST_SKIP() << "mkfs.fat is not there";
        if (std::system(("mount -o loop,uid=" + std::to_string(geteuid()) + " '" + image + "' '" +
                         mount + "' >/dev/null 2>&1")
                            .c_str()) != 0)
            GTEST_SKIP() << "the image cannot be mounted here";
        mounted = true;
        fstest::useDrives("E=" + mount + ":removable");
    }
    void TearDown() override {
        if (mounted) unmount();
    }
    bool unmount() {
        mounted = false;
        return std::system(("umount '" + mount + "'").c_str()) == 0;
    }
    fstest::TempTree tree;
    std::string image, mount;
    bool mounted = false;
};

TEST_F(FatVolume, AttributeBitsVolumeAndCaseFollowFat) {
    char16_t fsName[16];
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationW(u"E:\\", nullptr, 0, &serial, nullptr, nullptr, fsName, 16));
    EXPECT_EQ(serial, 0x1234ABCDu);
    EXPECT_EQ(std::u16string(fsName), u"FAT");  // 8 MiB: too few clusters for FAT32

    ASSERT_TRUE(CreateDirectoryW(u"E:\\System", nullptr));
    ASSERT_TRUE(SetFileAttributesW(u"E:\\System", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(u"E:\\SYSTEM"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);

    HANDLE h = CreateFileW(u"E:\\System\\Song.MP3", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done;
    WriteFile(h, "data", 4, &done, nullptr);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"E:\\system\\song.mp3"),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

    ASSERT_TRUE(SetFileAttributesW(u"E:\\System\\Song.MP3", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"E:\\System\\Song.MP3"), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFileW(u"E:\\System\\Song.MP3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(SetFileAttributesW(u"E:\\System\\Song.MP3", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"E:\\System\\Song.MP3"), FILE_ATTRIBUTE_NORMAL);

    // A file replaced through CopyFileW keeps what the volume says of the source.
    ASSERT_TRUE(CopyFileW(u"E:\\System\\Song.MP3", u"E:\\Copy.mp3", TRUE));
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"E:\\*.mp3", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fd.cFileName), u"Copy.mp3");
    FindClose(f);

    // The judge: the file system is sound afterwards.
    ASSERT_TRUE(unmount());
    EXPECT_EQ(std::system(("fsck.fat -n '" + image + "' >/dev/null 2>&1").c_str()), 0);
}

}  // namespace

namespace {

// Whether a file's number outlives a mount: kept on the test tree's own volume, made up on a FAT
// image through FUSE (where a file's number after a re-mount is another's).
TEST(VolumeFileNumbers, KeptOnADiskFileSystemMadeUpOnFatThroughFuse) {
    fstest::TempTree tree;
    tree.file("here.txt", "here");
    talmo::testkit::FatImage fat(tree.path("fat"));
    struct Case {
        const char* name;
        std::string file;
        bool keeps;
    };
    std::vector<Case> cases = {{"the test tree", tree.path("here.txt"), true}};
    if (fat.mounted()) cases.push_back({"FAT through FUSE", tree.path("fat") + "/song.mp3", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(c.file.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        fstest::useDrives("E=" + std::filesystem::path(c.file).parent_path().string() +
                          ":removable");
        const std::u16string name =
            u"E:\\" + talmo::toUtf16(std::filesystem::path(c.file).filename().string());
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        bool keeps = !c.keeps;
        EXPECT_TRUE(talmo::fs::volumeKeepsFileNumbers(h, keeps));
        EXPECT_EQ(keeps, c.keeps);
        CloseHandle(h);
        // Neither is the kernel's FAT, whose closes of written files may wait for the disk.
        bool waits = true;
        EXPECT_TRUE(talmo::fs::writtenCloseMayWait(name, waits));
        EXPECT_FALSE(waits);
    }
    bool waits = false;
    EXPECT_FALSE(talmo::fs::writtenCloseMayWait(u"E:\\no such file", waits));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(0);
    bool keeps = false;
    EXPECT_FALSE(talmo::fs::volumeKeepsFileNumbers(INVALID_HANDLE_VALUE, keeps));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (!fat.mounted()) GTEST_SKIP() << fat.why();
}

}  // namespace
