// Writing many files below one folder: case resolution like the rest of the layer, replacement
// only at commit, and nothing ever written outside the root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "fixture.h"
#include "win/file.h"
#include "win/tree_writer.h"

namespace {

namespace sfs = std::filesystem;
using talmo::fs::TreeWriter;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class TreeWriting : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("skin/Images/Old.bmp", "old");
        tree.file("outside/keep.txt", "keep");
        fstest::useDrives("E=" + tree.path("") + ":removable");
    }

    // Every path below the tree's root, links not followed.
    std::set<std::string> listing() const {
        std::set<std::string> out;
        for (auto it = sfs::recursive_directory_iterator(tree.root());
             it != sfs::recursive_directory_iterator(); ++it)
            out.insert(it->path().lexically_relative(tree.root()).string());
        return out;
    }

    DWORD write(TreeWriter& writer, std::u16string_view path, std::string_view data,
                DWORD attributes = 0, const FILETIME* time = nullptr) {
        DWORD err = 0;
        auto file = writer.createFile(path, err);
        if (!file) return err;
        if ((err = file->write(bytes(data)))) return err;
        return file->commit(time, attributes);
    }

    fstest::TempTree tree;
};

TEST_F(TreeWriting, NamesResolveIgnoringCaseAndOlderCopiesAreReplaced) {
    chmod(tree.path("skin/Images/Old.bmp").c_str(), 0444);
    TreeWriter writer(u"E:\\skin");
    EXPECT_EQ(write(writer, u"images\\old.bmp", "new"), 0u);  // read-only older copy
    EXPECT_EQ(write(writer, u"IMAGES\\sub\\a.bmp", "a"), 0u);
    EXPECT_EQ(write(writer, u"images\\SUB\\A.BMP", "a2"), 0u);  // made by this writer
    EXPECT_EQ(write(writer, u"top.ini.", "top"), 0u);           // trailing dot dropped
    EXPECT_EQ(writer.createFolder(u"empty\\deeper"), 0u);
    EXPECT_EQ(tree.read("skin/Images/Old.bmp"), "new");
    EXPECT_EQ(tree.read("skin/Images/sub/a.bmp"), "a2");
    EXPECT_EQ(tree.read("skin/top.ini"), "top");
    EXPECT_TRUE(sfs::is_directory(tree.path("skin/empty/deeper")));
    EXPECT_EQ(listing(), (std::set<std::string>{
                             "outside", "outside/keep.txt", "skin", "skin/Images",
                             "skin/Images/Old.bmp", "skin/Images/sub", "skin/Images/sub/a.bmp",
                             "skin/empty", "skin/empty/deeper", "skin/top.ini"}));
}

TEST_F(TreeWriting, TimeAndReadOnlyAreSetAndTheRootIsMadeOnFirstUse) {
    TreeWriter writer(u"E:\\fresh\\skin");
    EXPECT_FALSE(sfs::exists(tree.path("fresh")));
    const FILETIME time = talmo::fs::fileTimeFromUnix(1'000'000'000, 0);
    EXPECT_EQ(write(writer, u"a.bmp", "a", FILE_ATTRIBUTE_READONLY, &time), 0u);
    struct stat st {};
    ASSERT_EQ(stat(tree.path("fresh/skin/a.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(GetFileAttributesW(u"E:\\fresh\\skin\\a.bmp") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

TEST_F(TreeWriting, AFileDroppedBeforeItsCommitLeavesNothing) {
    TreeWriter writer(u"E:\\skin");
    const auto before = listing();
    {
        DWORD err = 0;
        auto file = writer.createFile(u"images\\old.bmp", err);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->write(bytes("half")), 0u);
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(tree.read("skin/Images/Old.bmp"), "old");
}

// What a killed writer leaves ("<name>.~tkN" beside the file, any case of the name) goes; other
// names, other files' temporaries and this writer's own file on its way stay; nothing is made.
TEST_F(TreeWriting, StaleTemporariesOfAFileAreRemoved) {
    for (const char* stale : {"skin/Images/Old.bmp.~tk0", "skin/Images/OLD.BMP.~tk7"})
        tree.file(stale, "half");
    for (const char* kept : {"skin/Images/Other.bmp.~tk0", "skin/Images/Old.bmp.~tkx",
                             "skin/Images/Old.bmp.~tk", "skin/Images/Old.bmp.bak"})
        tree.file(kept, "keep");
    TreeWriter writer(u"E:\\skin");
    DWORD err = 0;
    auto own = writer.createFile(u"images\\old.bmp", err);
    ASSERT_TRUE(own);
    EXPECT_EQ(writer.removeStaleTemporaries(u"images\\old.bmp", err), 2u);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(own->write(bytes("new")), 0u);
    EXPECT_EQ(own->commit(nullptr, 0), 0u);
    EXPECT_EQ(tree.read("skin/Images/Old.bmp"), "new");
    EXPECT_EQ(listing(),
              (std::set<std::string>{"outside", "outside/keep.txt", "skin", "skin/Images",
                                     "skin/Images/Old.bmp", "skin/Images/Other.bmp.~tk0",
                                     "skin/Images/Old.bmp.~tkx", "skin/Images/Old.bmp.~tk",
                                     "skin/Images/Old.bmp.bak"}));
    // A folder or root that does not exist is nothing to clean, and is not made.
    EXPECT_EQ(writer.removeStaleTemporaries(u"absent\\a.bmp", err), 0u);
    TreeWriter fresh(u"E:\\fresh");
    EXPECT_EQ(fresh.removeStaleTemporaries(u"a.bmp", err), 0u);
    EXPECT_EQ(err, 0u);
    EXPECT_FALSE(sfs::exists(tree.path("skin/absent")));
    EXPECT_FALSE(sfs::exists(tree.path("fresh")));
}

TEST_F(TreeWriting, NothingIsWrittenOutsideTheRoot) {
    sfs::create_directory_symlink(tree.path("outside"), tree.path("skin/out"));
    sfs::create_symlink(tree.path("outside/keep.txt"), tree.path("skin/keep.txt"));
    sfs::create_directory(tree.path("skin/Images/inner"));
    sfs::create_directory_symlink(tree.path("skin/Images/inner"), tree.path("skin/in"));
    TreeWriter writer(u"E:\\skin");
    const auto before = listing();
    struct Case {
        const char16_t* path;
        DWORD error;
    };
    const Case refused[] = {
        {u"out\\x.bmp", ERROR_ACCESS_DENIED},       // a folder leading outside
        {u"out\\new\\x.bmp", ERROR_ACCESS_DENIED},  // and below it
        {u"keep.txt", ERROR_ACCESS_DENIED},         // a link to a file outside
        {u"images", ERROR_ACCESS_DENIED},           // a folder is no file
        {u"..\\evil", ERROR_INVALID_NAME},         {u"a\\..\\..\\evil", ERROR_INVALID_NAME},
        {u"bad|name", ERROR_INVALID_NAME},
    };
    for (const Case& c : refused) {
        DWORD err = 0;
        EXPECT_FALSE(writer.createFile(c.path, err)) << fstest::n(c.path);
        EXPECT_EQ(err, c.error) << fstest::n(c.path);
    }
    EXPECT_EQ(writer.createFolder(u"out\\sub"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(tree.read("outside/keep.txt"), "keep");
    // A link that stays inside is followed.
    EXPECT_EQ(write(writer, u"in\\x.bmp", "x"), 0u);
    EXPECT_EQ(tree.read("skin/Images/inner/x.bmp"), "x");
}

}  // namespace
