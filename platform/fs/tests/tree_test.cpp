// Whole-tree removal and the containment test used before writing below a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "fixture.h"
#include "win/file.h"
#include "win/volume_state.h"

namespace {

namespace sfs = std::filesystem;

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("skin/a.bmp", "a");
        tree.file("skin/images/sub/b.bmp", "b");
        tree.dir("skin/empty");
        tree.file("outside/keep.txt", "keep");
        fstest::useDrives("E=" + tree.path("") + ":removable");
    }
    fstest::TempTree tree;
};

TEST_F(Tree, RemovesNestedFoldersReadOnlyEntriesAndLinksWithoutFollowingThem) {
    chmod(tree.path("skin/a.bmp").c_str(), 0444);
    chmod(tree.path("skin/images/sub").c_str(), 0555);
    sfs::create_symlink(tree.path("outside"), tree.path("skin/images/to-outside"));
    sfs::create_symlink(tree.path("outside/keep.txt"), tree.path("skin/file-link"));
    sfs::create_symlink(tree.path("nowhere"), tree.path("skin/dangling"));
    EXPECT_TRUE(talmo::fs::removeTree(u"E:\\skin"));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(tree.path("skin"))));
    EXPECT_EQ(tree.read("outside/keep.txt"), "keep");
}

TEST_F(Tree, AbsentFolderCountsAsRemovedAndRootsAreRefused) {
    EXPECT_TRUE(talmo::fs::removeTree(u"E:\\no-such-skin"));
    EXPECT_TRUE(talmo::fs::removeTree(u"E:\\no-such\\deeper"));
    EXPECT_FALSE(talmo::fs::removeTree(u"E:\\"));
    EXPECT_FALSE(talmo::fs::removeTree(u"E:\\skin\\a.bmp"));  // not a folder
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(sfs::exists(tree.path("skin/a.bmp")));
}

// The volume flush is the one syscall a batch of writes is made durable with: checked under
// strace by the provider's write-order test; here its answers.
TEST_F(Tree, AVolumeFlushReachesTheDriveOrSaysWhyNot) {
    struct Case {
        const char16_t* path;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {u"E:\\", TRUE, ERROR_SUCCESS},
        {u"E:\\skin\\a.bmp", TRUE, ERROR_SUCCESS},
        {u"E:\\skin\\images", TRUE, ERROR_SUCCESS},
        {u"E:\\no-such", FALSE, ERROR_FILE_NOT_FOUND},
        {u"Q:\\", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        SetLastError(12345);
        EXPECT_EQ(talmo::fs::flushVolume(c.path), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// A file's identity stays while nothing happens to it and changes when it is replaced by a
// rename or written to: what a reader that keeps a file set open checks before it trusts it.
TEST_F(Tree, AFileIdentityChangesWithAReplacementOrAWrite) {
    talmo::fs::FileIdentity first, again, later;
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\a.bmp", first));
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\SKIN\\A.BMP", again));  // case as Windows would
    EXPECT_EQ(first, again);
    EXPECT_EQ(first.size, 1u);
    tree.file("skin/a.bmp.new", "b");
    sfs::rename(tree.path("skin/a.bmp.new"), tree.path("skin/a.bmp"));
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\a.bmp", later));
    EXPECT_NE(later.inode, first.inode);
    { std::ofstream(tree.path("skin/a.bmp"), std::ios::app) << "c"; }
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\a.bmp", again));
    EXPECT_EQ(again.size, 2u);
    EXPECT_NE(again, later);
    EXPECT_FALSE(talmo::fs::fileIdentity(u"E:\\skin\\none.bmp", again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The identity of an open handle's file is the one its name shows; the birth stays through
// writes and a rename (stat's %W, the seconds of the birth, judges), and another file made under
// the old name is told apart.
TEST_F(Tree, AnOpenFilesIdentityKeepsItsBirthThroughWritesAndRenames) {
    HANDLE h = CreateFileW(u"E:\\skin\\made.mp3.new", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    talmo::fs::FileIdentity made, named, later;
    ASSERT_TRUE(talmo::fs::fileIdentityOf(h, made));
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\made.mp3.new", named));
    EXPECT_EQ(made, named);
    const std::string path = tree.path("skin/made.mp3.new");
    FILE* stat = popen(("stat -c %W '" + path + "'").c_str(), "r");
    ASSERT_NE(stat, nullptr);
    long long bornSeconds = -1;
    const bool read = fscanf(stat, "%lld", &bornSeconds) == 1;
    pclose(stat);
    if (read && bornSeconds > 0)
        EXPECT_EQ(made.bornNanos / 1000000000, bornSeconds);
    else
        EXPECT_EQ(made.bornNanos, 0);  // the file system keeps no birth time

    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, "data", 4, &put, nullptr));
    sfs::rename(path, tree.path("skin/made.mp3"));
    ASSERT_TRUE(talmo::fs::fileIdentityOf(h, later));
    EXPECT_EQ(std::tie(later.device, later.inode, later.bornNanos),
              std::tie(made.device, made.inode, made.bornNanos));
    EXPECT_EQ(later.size, 4u);
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\made.mp3", named));
    EXPECT_EQ(named, later);
    tree.file("skin/made.mp3.new", "the user's");
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\skin\\made.mp3.new", named));
    EXPECT_NE(std::tie(named.device, named.inode, named.bornNanos),
              std::tie(made.device, made.inode, made.bornNanos));
    CloseHandle(h);
    SetLastError(0);
    EXPECT_FALSE(talmo::fs::fileIdentityOf(INVALID_HANDLE_VALUE, later));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Tree, ALinkNamedAsTheFolderIsRemovedAlone) {
    sfs::create_directory_symlink(tree.path("outside"), tree.path("linked-skin"));
    EXPECT_TRUE(talmo::fs::removeTree(u"E:\\linked-skin"));
    EXPECT_EQ(tree.read("outside/keep.txt"), "keep");
}

TEST_F(Tree, StaysInsideFollowsLinksOnTheExistingPart) {
    sfs::create_directory_symlink(tree.path("outside"), tree.path("skin/out"));
    sfs::create_symlink(tree.path("nowhere"), tree.path("skin/dangling"));
    struct Case {
        const char16_t* path;
        bool inside;
    };
    const Case cases[] = {
        {u"E:\\skin\\a.bmp", true},
        {u"E:\\skin\\new\\deeper\\c.bmp", true},
        {u"E:\\skin", true},
        {u"E:\\skin\\out\\x.bmp", false},
        {u"E:\\skin\\out\\new\\x.bmp", false},
        {u"E:\\skin\\dangling", false},
        {u"E:\\skin\\..\\outside\\keep.txt", false},
        {u"E:\\skinny\\a.bmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(talmo::fs::staysInside(c.path, u"E:\\skin"), c.inside) << fstest::n(c.path);
    // A destination that does not exist yet.
    EXPECT_TRUE(talmo::fs::staysInside(u"E:\\fresh\\a\\b", u"E:\\fresh"));
}

// Two names of one folder are told from two folders: the same folder by any name is one, and a
// copy of it with the same entries, sizes and times is another where the volume keeps its files'
// numbers (on the kernel's FAT the player's tests judge it). A folder that is not there is none.
TEST_F(Tree, TwoNamesOfOneFolderAreToldFromACopyOfIt) {
    sfs::copy(tree.path("skin"), tree.path("copy"), sfs::copy_options::recursive);
    for (const char* file : {"a.bmp", "images/sub/b.bmp"})
        sfs::last_write_time(tree.path(std::string("copy/") + file),
                             sfs::last_write_time(tree.path(std::string("skin/") + file)));
    sfs::create_directory_symlink(tree.path("skin"), tree.path("link"));
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool one;
    } cases[] = {
        {u"E:\\skin", u"E:\\skin", true},         {u"E:\\skin", u"E:\\SKIN\\", true},
        {u"E:\\skin", u"E:\\link", true},         {u"E:\\skin", u"E:\\copy", false},
        {u"E:\\skin", u"E:\\skin\\empty", false}, {u"E:\\skin", u"E:\\no-such", false},
        {u"E:\\no-such", u"E:\\skin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.b, c.b + std::char_traits<char16_t>::length(c.b)));
        EXPECT_EQ(talmo::fs::mayBeNamesOfOneFolder(c.a, c.b), c.one);
    }
}

}  // namespace
