// The writer's opt-in for tag editors: the plain comment and one owner's UFID frame replaced,
// only the named text frames replaced, texts written as given; the tag server's own writes keep
// those frames. mutagen judges.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "id3.h"

namespace talmo::tags {
namespace {

class Id3EditorWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        folder =
            test::scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "/song.mp3";
        test::copyFile(test::fixture("write_ufid.mp3"), path);
    }
    std::string folder, path;
};

constexpr const char* kOurs = "UFID:http://musicbrainz.org";
constexpr const char* kTheirs = "UFID:http://example.org/";

TEST_F(Id3EditorWrite, TheTagServersWriteKeepsCommentAndUniqueIds) {
    TagRecord r;
    r.title = u"New";
    r.comments = u"v1 comment";
    ASSERT_EQ(writeTags(platformFileSystem(), test::windowsPath(path), r), kTagOk);
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["TIT2"].substr(0, 3), "New");
    EXPECT_EQ(t["COMM::eng"].substr(0, 11), "Old comment");
    EXPECT_NE(t[kOurs].find("old-id"), std::string::npos);
    EXPECT_NE(t[kTheirs].find("other-id"), std::string::npos);
}

TEST_F(Id3EditorWrite, TheOptInReplacesCommentAndOurUniqueIdOnly) {
    TagRecord r;
    r.title = u"Kept title is not replaced";
    r.comments = u"New comment";
    r.uniqueFileId = u"new-id";
    r.trackText = u"07";
    r.yearText = u"";
    WriteOptions o;
    o.comment = true;
    o.frameTexts = true;
    o.uniqueIdOwner = "http://musicbrainz.org";
    o.replace = kFrameComment | kFrameTrack | kFrameYear;
    ASSERT_EQ(writeTags(platformFileSystem(), test::windowsPath(path), r, o), kTagOk);
    auto t = test::mutagenTags(path);
    EXPECT_EQ(t["TIT2"].substr(0, 9), "Old Title");
    EXPECT_EQ(t["COMM::eng"].substr(0, 11), "New comment");
    EXPECT_NE(t[kOurs].find("new-id"), std::string::npos) << t[kOurs];
    EXPECT_NE(t[kTheirs].find("other-id"), std::string::npos);
    EXPECT_EQ(t["TRCK"].substr(0, 2), "07");
    EXPECT_EQ(t["v1.year"], "");
    EXPECT_EQ(t["v1.track"], "7");

    // An empty identifier removes our frame and leaves theirs.
    r.uniqueFileId.clear();
    ASSERT_EQ(writeTags(platformFileSystem(), test::windowsPath(path), r, o), kTagOk);
    t = test::mutagenTags(path);
    EXPECT_EQ(t.count(kOurs), 0u);
    EXPECT_NE(t[kTheirs].find("other-id"), std::string::npos);

    // What was written reads back.
    auto source = platformFileSystem().openRead(test::windowsPath(path));
    ASSERT_TRUE(source);
    TagRecord back;
    ASSERT_EQ(readId3v2(*source, back, "http://example.org/"), kTagOk);
    EXPECT_EQ(back.uniqueFileId, u"other-id");
    EXPECT_EQ(back.trackText, u"07");
}

}  // namespace
}  // namespace talmo::tags
