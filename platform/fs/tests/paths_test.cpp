#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "fixture.h"
#include "win/file.h"
#include "win/path.h"
#include "win/utf.h"

using fstest::n;
using fstest::u;

namespace {

class PathTranslation : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("player/Music/Song.mp3", "x");
        tree.file("player/Music/\xEC\x9D\x8C\xEC\x95\x85/\xEB\x85\xB8\xEB\x9E\x98.mp3", "k");
        tree.dir("player/System");
        tree.file("disc.cue", "FILE x");
        fstest::useDrives("E=" + tree.path("player") + ":removable;D=" + tree.path("disc.cue") +
                          ":cdrom;F=" + tree.path("absent") + ":removable");
    }
    fstest::TempTree tree;
};

struct Case {
    const char16_t* windows;
    const char* native;  // relative to the fixture root when it does not start with '/';
                         // null when the translation must fail
    DWORD error;
};

TEST_F(PathTranslation, WindowsFormToNative) {
    const std::string longName(255, 'n');
    const std::string tooLong(256, 'n');
    const Case cases[] = {
        {u"C:\\", "/", 0},
        {u"c:\\", "/", 0},
        {u"C:", "/", 0},
        {u"C:\\usr\\bin", "/usr/bin", 0},
        {u"E:\\", "player", 0},
        {u"E:\\Music\\Song.mp3", "player/Music/Song.mp3", 0},
        // Case of letters and names as Windows ignores it; the real case comes back.
        {u"e:\\MUSIC\\song.MP3", "player/Music/Song.mp3", 0},
        {u"E:/Music/Song.mp3", "player/Music/Song.mp3", 0},
        {u"E:\\Music\\\\Song.mp3", "player/Music/Song.mp3", 0},
        // Dots fold lexically; ".." never climbs above the drive's root.
        {u"E:\\Music\\.\\..\\Music\\Song.mp3", "player/Music/Song.mp3", 0},
        {u"E:\\..\\..\\Music", "player/Music", 0},
        // Windows drops trailing dots and blanks of the last name.
        {u"E:\\Music\\Song.mp3. .", "player/Music/Song.mp3", 0},
        {u"E:\\Music\\", "player/Music", 0},
        {u"\\\\?\\E:\\Music\\Song.mp3", "player/Music/Song.mp3", 0},
        // Korean names travel as UTF-8.
        {u"E:\\Music\\\uC74C\uC545\\\uB178\uB798.MP3",
         "player/Music/\xEC\x9D\x8C\xEC\x95\x85/\xEB\x85\xB8\xEB\x9E\x98.mp3", 0},
        // Names that do not exist keep the case given.
        {u"E:\\music\\New Folder\\New.mp3", "player/Music/New Folder/New.mp3", 0},
        {u"E:\\System\\a<b", nullptr, ERROR_INVALID_NAME},
        {u"E:\\System\\a:b", nullptr, ERROR_INVALID_NAME},
        {u"E:\\System\\a|b", nullptr, ERROR_INVALID_NAME},
        {u"E:\\System\\a*", nullptr, ERROR_INVALID_NAME},
        {u"Q:\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {u"D:\\Track01.cda", nullptr, ERROR_NOT_READY},  // a disc image has no folder
        {u"F:\\x", nullptr, ERROR_NOT_READY},            // a drive without its medium
        {u"\\\\server\\share\\x", nullptr, ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share", nullptr, ERROR_BAD_NETPATH},
        {u"", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.windows));
        SetLastError(0);
        auto native = talmo::fs::toNative(c.windows);
        if (!c.native) {
            EXPECT_FALSE(native);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(native) << GetLastError();
        std::string want = c.native[0] == '/' ? c.native : tree.path(c.native);
        EXPECT_EQ(*native, want);
    }

    auto ok = talmo::fs::toNative(u("E:\\System\\" + longName));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, tree.path("player/System/" + longName));
    SetLastError(0);
    EXPECT_FALSE(talmo::fs::toNative(u("E:\\System\\" + tooLong)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(PathTranslation, RelativePathsUseTheCurrentFolder) {
    ASSERT_EQ(chdir(tree.path("player/Music").c_str()), 0);
    EXPECT_EQ(talmo::fs::toNative(u"song.mp3"), tree.path("player/Music/Song.mp3"));
    EXPECT_EQ(talmo::fs::toNative(u"..\\System"), tree.path("player/System"));
    // A path from the root of the current drive.
    EXPECT_EQ(talmo::fs::toNative(u"\\System"), tree.path("player/System"));
    EXPECT_EQ(talmo::fs::fullWindowsPath(u".\\x\\..\\song.mp3"), u"E:\\Music\\song.mp3");
    char16_t buf[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
    EXPECT_EQ(std::u16string(buf), u"E:\\Music");
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    EXPECT_EQ(talmo::fs::toNative(u"tmp"), "/tmp");
}

TEST_F(PathTranslation, NativeToWindowsForm) {
    struct Back {
        std::string native;
        std::optional<std::u16string> windows;
    };
    const Back cases[] = {
        {"/", u"C:\\"},
        {"/usr/share", u"C:\\usr\\share"},
        {"/usr//share/./x/..", u"C:\\usr\\share"},
        // The drive that holds the path most closely wins.
        {tree.path("player"), u"E:\\"},
        {tree.path("player/Music/Song.mp3"), u"E:\\Music\\Song.mp3"},
        {tree.path("player/Music/\xEC\x9D\x8C\xEC\x95\x85"), u"E:\\Music\\\uC74C\uC545"},
        // Names that cannot be represented are refused, never mangled.
        {tree.path("player/a\\b"), std::nullopt},
        {tree.path("player/a:b/c"), std::nullopt},
        {tree.path("player/bad\xFF"), std::nullopt},
        {tree.path("player/dot."), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native);
        EXPECT_EQ(talmo::fs::toWindows(c.native), c.windows);
    }
}

TEST_F(PathTranslation, RepresentableNames) {
    struct Name {
        std::string name;
        bool ok;
    };
    const Name cases[] = {
        {"song.mp3", true},
        {".hidden", true},
        {"\xEB\x85\xB8\xEB\x9E\x98", true},
        {"with space", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"back\\slash", false},
        {"co:lon", false},
        {"star*", false},
        {"q?", false},
        {"quote\"", false},
        {"lt<", false},
        {"pipe|", false},
        {"tab\t", false},
        {"trailing.", false},
        {"trailing ", false},
        {".", false},
        {"..", false},
        {"", false},
        {"latin1-\xE9", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(talmo::fs::isRepresentableName(c.name), c.ok);
    }
}

TEST_F(PathTranslation, UserInterfaceBoundary) {
    EXPECT_EQ(talmo::fs::displayPath(u"E:\\Music\\Song.mp3"),
              u(tree.path("player/Music/Song.mp3")));
    EXPECT_EQ(talmo::fs::internalPath(u(tree.path("player/Music/Song.mp3"))),
              u"E:\\Music\\Song.mp3");
    EXPECT_EQ(talmo::fs::internalPath(u(tree.path("player/x\\y"))), u"");
    // A path that does not translate is shown as it is.
    EXPECT_EQ(talmo::fs::displayPath(u"Q:\\x"), u"Q:\\x");
}

// A folder's name from a prefix that ends in backslashes: they go, one or many, but a drive's
// root keeps its own; nothing else of the text changes, and no disk is asked.
TEST(PathText, TrailingBackslashesGoADrivesRootStays) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"E:\\System\\Data\\", u"E:\\System\\Data"},
        {u"E:\\System\\Data\\\\\\", u"E:\\System\\Data"},
        {u"E:\\System\\Data", u"E:\\System\\Data"},
        {u"Q:\\no such drive\\", u"Q:\\no such drive"},
        {u"E:\\", u"E:\\"},
        {u"E:\\\\\\", u"E:\\"},
        {u"E:", u"E:"},
        {u"\\", u"\\"},
        {u"", u""},
        {u"E:\\a/", u"E:\\a/"},  // only backslashes
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(talmo::toUtf8(given));
        EXPECT_EQ(talmo::fs::withoutTrailingBackslashes(given), expected);
    }
}

}  // namespace

// A big folder's names are kept between look-ups of a name in another case: what other programs
// make, rename and remove there around the file layer (plain system calls here) is found as a
// reading of the folder would find it, and so is what an exchange of two names leaves.
TEST(KeptFolderNames, LookUpsInAnotherCaseFollowEveryChangeToTheFolder) {
    fstest::TempTree tree;
    for (int i = 0; i < 300; ++i)
        tree.file("player/Music/Song " + std::to_string(i) + ".mp3", "x");
    fstest::useDrives("E=" + tree.path("player") + ":removable");
    const std::string music = tree.path("player/Music/");
    auto found = [&](const std::string& name) -> std::string {
        auto native = talmo::fs::toNative(u("E:\\MUSIC\\" + name));
        return native && native->starts_with(music) ? native->substr(music.size()) : "?";
    };
    EXPECT_EQ(found("SONG 7.MP3"), "Song 7.mp3");
    EXPECT_EQ(found("song 299.mp3"), "Song 299.mp3");
    EXPECT_EQ(found("NEW.MP3"), "NEW.MP3");  // none: the name as given

    ASSERT_EQ(::rename((music + "Song 7.mp3").c_str(), (music + "Seven.mp3").c_str()), 0);
    ASSERT_EQ(::unlink((music + "Song 299.mp3").c_str()), 0);
    tree.file("player/Music/New.mp3", "n");
    ASSERT_EQ(::mkdir((music + "Folder").c_str(), 0755), 0);
    EXPECT_EQ(found("SONG 7.MP3"), "SONG 7.MP3");
    EXPECT_EQ(found("SEVEN.MP3"), "Seven.mp3");
    EXPECT_EQ(found("SONG 299.MP3"), "SONG 299.MP3");
    EXPECT_EQ(found("new.mp3"), "New.mp3");
    EXPECT_EQ(found("FOLDER"), "Folder");

    // Names that differ only in case: the smallest, as a reading of the folder answers.
    tree.file("player/Music/new.MP3", "m");
    EXPECT_EQ(found("NEW.mp3"), "New.mp3");
    ASSERT_EQ(::unlink((music + "New.mp3").c_str()), 0);
    EXPECT_EQ(found("NEW.mp3"), "new.MP3");

    // An exchange tells the leaving of each name last: both names still stand.
    ASSERT_EQ(::renameat2(AT_FDCWD, (music + "Seven.mp3").c_str(), AT_FDCWD,
                          (music + "Song 8.mp3").c_str(), RENAME_EXCHANGE),
              0);
    EXPECT_EQ(found("SEVEN.MP3"), "Seven.mp3");
    EXPECT_EQ(found("SONG 8.MP3"), "Song 8.mp3");

    // The folder replaced by another of the same name: the other's names.
    ASSERT_EQ(::rename(music.substr(0, music.size() - 1).c_str(), tree.path("player/Old").c_str()),
              0);
    tree.file("player/Music/Other.mp3", "o");
    EXPECT_EQ(found("SEVEN.MP3"), "SEVEN.MP3");
    EXPECT_EQ(found("OTHER.MP3"), "Other.mp3");
}
