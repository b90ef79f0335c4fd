#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "win/file.h"
#include "win/handle.h"

namespace {

class ChangeNotifications : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.dir("player/Music");
        tree.file("player/Music/a.mp3", "a");
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }
    DWORD poll(HANDLE h, DWORD ms = 0) { return WaitForSingleObject(h, ms); }
    fstest::TempTree tree;
};

constexpr DWORD kNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

TEST_F(ChangeNotifications, ASubtreeWatchSeesNamesAnywhereBelow) {
    HANDLE h = FindFirstChangeNotificationW(u"E:\\music", TRUE, kNames);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(poll(h), static_cast<DWORD>(WAIT_TIMEOUT));

    tree.file("player/Music/b.mp3", "b");
    EXPECT_EQ(poll(h, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(poll(h), static_cast<DWORD>(WAIT_OBJECT_0));  // signalled until asked again
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(poll(h), static_cast<DWORD>(WAIT_TIMEOUT));

    // A folder made now is followed too, also what was put into it at once.
    tree.file("player/Music/Album/Disc 1/t1.mp3", "1");
    EXPECT_EQ(poll(h, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(poll(h), static_cast<DWORD>(WAIT_TIMEOUT));
    tree.file("player/Music/Album/Disc 1/t2.mp3", "2");
    EXPECT_EQ(poll(h, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(FindNextChangeNotification(h));

    // Writing into a file changes no name.
    { std::ofstream(tree.path("player/Music/a.mp3"), std::ios::app) << "more"; }
    EXPECT_EQ(poll(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    std::filesystem::rename(tree.path("player/Music/a.mp3"), tree.path("player/Music/c.mp3"));
    EXPECT_EQ(poll(h, 2000), static_cast<DWORD>(WAIT_OBJECT_0));

    // A change between the wake-up and the re-arming is kept for the next wait.
    std::filesystem::remove(tree.path("player/Music/c.mp3"));
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(poll(h), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(FindCloseChangeNotification(h));
    EXPECT_FALSE(FindNextChangeNotification(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ChangeNotifications, FiltersAndDepthAreHonoured) {
    tree.dir("player/Music/Sub");
    HANDLE flat = FindFirstChangeNotificationW(u"E:\\Music", FALSE, kNames);
    HANDLE files = FindFirstChangeNotificationW(u"E:\\Music", TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
    HANDLE writes = FindFirstChangeNotificationW(u"E:\\Music", TRUE, FILE_NOTIFY_CHANGE_LAST_WRITE);
    ASSERT_NE(flat, INVALID_HANDLE_VALUE);
    ASSERT_NE(files, INVALID_HANDLE_VALUE);
    ASSERT_NE(writes, INVALID_HANDLE_VALUE);

    tree.file("player/Music/Sub/deep.mp3", "d");  // below the flat watch's folder
    EXPECT_EQ(poll(files, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(poll(flat, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    // Writing the new file's contents was a change too, still recorded for `writes`.
    EXPECT_EQ(poll(writes), static_cast<DWORD>(WAIT_OBJECT_0));
    FindNextChangeNotification(files);
    FindNextChangeNotification(writes);

    tree.dir("player/Music/Folder");  // a folder is no file name
    EXPECT_EQ(poll(flat, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(poll(files, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(poll(writes), static_cast<DWORD>(WAIT_TIMEOUT));

    { std::ofstream(tree.path("player/Music/Sub/deep.mp3"), std::ios::app) << "x"; }
    EXPECT_EQ(poll(writes, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(poll(files, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    FindCloseChangeNotification(flat);
    FindCloseChangeNotification(files);
    FindCloseChangeNotification(writes);
}

TEST_F(ChangeNotifications, AWorkerWaitsForAChangeOrItsStopEvent) {
    // The monitor worker's loop: a change or the owner's stop request, whichever comes first.
    HANDLE change = FindFirstChangeNotificationW(u"E:\\Music", TRUE, kNames);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(change, INVALID_HANDLE_VALUE);
    ASSERT_NE(stop, nullptr);
    HANDLE both[2] = {stop, change};
    tree.file("player/Music/new.mp3", "n");
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), WAIT_OBJECT_0 + 1);
    FindNextChangeNotification(change);
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), WAIT_OBJECT_0);
    CloseHandle(stop);
    FindCloseChangeNotification(change);
}

TEST_F(ChangeNotifications, BadRequestsAreRefused) {
    EXPECT_EQ(FindFirstChangeNotificationW(u"E:\\None", TRUE, kNames), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstChangeNotificationW(u"E:\\Music\\a.mp3", TRUE, kNames),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(FindFirstChangeNotificationW(u"E:\\Music", TRUE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(FindCloseChangeNotification(e));
    CloseHandle(e);
}

}  // namespace
