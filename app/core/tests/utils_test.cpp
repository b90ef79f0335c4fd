/*
 * Exercises the helpers for paths, texts, device file names, copies, resources and user folders,
 * and the duration words of the built language bundles. Text functions run against tables of
 * expected results. File tests use the FileUtils fixture, which maps drive E: to a fresh temporary
 * folder, so that a Windows path for the helper and a Linux path for the shell name the same file.
 * A Strings object supplies the bundle texts, and one created later takes over the lookups from an
 * earlier one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/resource_module.h"
#include "common/time_size_format.h"
#include "support.h"
#include "utils.h"
#include "win/file.h"
#include "win/path.h"

using shelltest::n;
using shelltest::u;

TEST(Utils, PathsAndTexts) {
    struct Split {
        std::u16string path, folder, name, title;
    };
    // Paths without a backslash are the odd rows: "C:a.mp3" has the folder "C" but keeps the whole
    // text as its name, and a bare "a.mp3" is answered as its own folder.
    const Split splits[] = {
        {u"C:\\Music\\a.b.mp3", u"C:\\Music", u"a.b.mp3", u"a.b"},
        {u"C:\\Music\\README", u"C:\\Music", u"README", u"README"},
        {u"C:a.mp3", u"C", u"C:a.mp3", u"C:a"},
        {u"a.mp3", u"a.mp3", u"a.mp3", u"a"},
        {u"C:\\Music\\", u"C:\\Music", u"", u""},
        {u"\\\\srv\\share\\x.wma", u"\\\\srv\\share", u"x.wma", u"x"},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(n(s.path));
        EXPECT_EQ(GetFolderOfPath(s.path), s.folder);
        EXPECT_EQ(GetFileNameFromPath(s.path, TRUE), s.name);
        EXPECT_EQ(GetFileNameFromPath(s.path, FALSE), s.title);
        EXPECT_EQ(ExtractFileTitle(s.path), s.title);
    }
    // Only one backslash comes off, so a path ending in two still ends in one.
    EXPECT_EQ(RemoveTrailingBackslash(u"C:\\a\\\\"), u"C:\\a\\");
    EXPECT_EQ(RemoveTrailingBackslash(u"C:\\a"), u"C:\\a");
    EXPECT_EQ(RemoveTrailingBackslash(u""), u"");
    // Each quote is doubled without regard to its neighbours, so a pair becomes four; escaping a
    // text twice therefore changes it twice.
    EXPECT_EQ(EscapeSQLQuotes(u"O'Brien's ''x''"), u"O''Brien''s ''''x''''");
    EXPECT_EQ(EscapeSQLQuotes(u""), u"");

    // Bit 0 stands for A: 4 is bit 2 and gives C. Of several bits the lowest wins, so 0x30 (bits 4
    // and 5) gives E. An empty mask gives '[', the character after 'Z', which is no drive letter.
    EXPECT_EQ(FirstDriveFromMask(4), u'C');
    EXPECT_EQ(FirstDriveFromMask(0x30), u'E');
    EXPECT_EQ(FirstDriveFromMask(1u << 25), u'Z');
    EXPECT_EQ(FirstDriveFromMask(0), u'[');
    EXPECT_EQ(GetOSVersionCode(), 6);
}

TEST(Utils, SupportedFiles) {
    struct Case {
        const char16_t* path;
        BOOL withPlaylists, withoutPlaylists;
    } cases[] = {
        {u"C:\\a\\b.MP3", TRUE, TRUE},   {u"C:\\a\\b.mp3x", FALSE, FALSE},
        {u"C:\\a\\b.Wma", TRUE, TRUE},   {u"C:\\a\\b.wav", TRUE, TRUE},
        {u"C:\\a\\b.cda", TRUE, TRUE},   {u"C:\\a\\b.m3u", TRUE, FALSE},
        {u"C:\\a\\b.PLS", TRUE, FALSE},  {u"C:\\a\\b.ogg", FALSE, FALSE},
        {u"C:\\a.mp3\\b", FALSE, FALSE}, {u"C:\\a\\mp3", TRUE, TRUE},  // no dot: the whole name
        {u"C:\\a\\b.", FALSE, FALSE},    {u"", FALSE, FALSE},
    };
    // Case does not matter, and a dot in a folder name does not count as the file's extension. The
    // flag decides only about playlists: m3u and pls pass with TRUE and fail with FALSE.
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.path));
        EXPECT_EQ(IsSupportedFile(c.path, TRUE), c.withPlaylists);
        EXPECT_EQ(IsSupportedFile(c.path, FALSE), c.withoutPlaylists);
    }
}

TEST(Utils, BundleTexts) {
    // The font size is the leading number of text 106: blanks are skipped and reading stops at the
    // first other character, so "  12abc" gives 12.
    shelltest::Strings strings({{105, u"Gulim"},
                                {106, u"  12abc"},
                                {148, u"Version %d.%d.%d.%d"},
                                {700, std::u16string(300, u'x')}});
    EXPECT_EQ(LoadResString(105), u"Gulim");
    EXPECT_EQ(LoadResString(9999), u"");
    EXPECT_EQ(GetDefaultFontName(), u"Gulim");
    EXPECT_EQ(GetDefaultFontSize(), 12);
    EXPECT_EQ(GetAppVersionString(), u"Version 6.0.0.0");
    // The buffer is longer than MAX_PATH and filled with '#', so that a write past the limit
    // shows. The 300 characters must be cut to MAX_PATH - 1 and a terminator, leaving
    // buf[MAX_PATH] untouched.
    char16_t buf[MAX_PATH + 8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    LoadStringToBuffer(buf, 700);
    EXPECT_EQ(std::u16string(buf), std::u16string(MAX_PATH - 1, u'x'));
    EXPECT_EQ(buf[MAX_PATH], u'#');

    // A version text asking for more than numbers is shown as it stands.
    shelltest::Strings odd({{148, u"v%s"}, {106, u"99999999999"}});
    EXPECT_EQ(GetAppVersionString(), u"v%s");
    // A number too large for an int stops at the largest int instead of wrapping round.
    EXPECT_EQ(GetDefaultFontSize(), 2147483647);
}

TEST(Utils, PlayerFileNames) {
    shelltest::Strings strings({{684, u"Untitled"}});
    // 0 means a usable name and -1 an empty one or one over 255 characters. A positive code is the
    // refused character itself, such as 58 for ':' or 46 for a name ending in dots. The other
    // negative codes are reserved devices, matched without case and before the first dot: COMn
    // gives -6 - n, so COM9 is -15, and LPTn gives -15 - n, so LPT9 is -24.
    const std::pair<std::u16string, int> validate[] = {
        {u"", -1},
        {std::u16string(255, u'a'), 0},
        {std::u16string(256, u'a'), -1},
        {u"con.mp3", -4},
        {u"CLOCK$", -2},
        {u"aux", -3},
        {u"nul.x.y", -5},
        {u"Prn", -6},
        {u"com0", 0},
        {u"COM1", -7},
        {u"com9.wma", -15},
        {u"LPT1", -16},
        {u"LPT9", -24},
        {u"LPT10", 0},
        {u"a:b", 58},
        {u"a\x01"
         u"b",
         1},
        {u"...", 46},
        {u".hidden", 0},
        {u"it's", 0},
        {u"con a", 0},
    };
    for (const auto& [name, code] : validate)
        EXPECT_EQ(ValidateFileName(name), code) << n(name);

    // The way back from code to device name; -1, the first code past LPT9 and a positive character
    // code all give "Error".
    const std::pair<int, const char16_t*> reserved[] = {
        {-1, u"Error"}, {-2, u"CLOCK$"}, {-4, u"CON"},    {-7, u"COM1"}, {-15, u"COM9"},
        {-16, u"LPT1"}, {-24, u"LPT9"},  {-25, u"Error"}, {3, u"Error"}};
    for (const auto& [code, text] : reserved)
        EXPECT_EQ(GetReservedDeviceName(code), text);

    // The apostrophe is removed as well, although ValidateFileName accepts it; hence "It's"
    // becomes "Its" in the table below.
    EXPECT_EQ(RemoveInvalidNameChars(u"AC/DC: Live"), u"ACDC Live");
    EXPECT_EQ(RemoveInvalidNameChars(u"a\\/:*?'\"<>|b"), u"ab");

    // The row of 254 'c' and "..d" fixes the order of steps: cutting its 257 characters to 255
    // leaves a dot at the end, so trailing dots must come off after the cut, giving 254. A
    // reserved name gets its underscore before the extension, as in "con_.mp3".
    const std::pair<std::u16string, std::u16string> make[] = {
        {u"Title...", u"Title"},
        {u"???", u"Untitled"},
        {u"...", u"Untitled"},
        {u"AUX", u"AUX_"},
        {u"con.mp3", u"con_.mp3"},
        {u"lpt9", u"lpt9_"},
        {u"Song: Part 1", u"Song Part 1"},
        {u"a.?", u"a"},  // the removal exposes a trailing dot
        {u"tab\there", u"tabhere"},
        {std::u16string(300, u'b'), std::u16string(255, u'b')},
        {std::u16string(254, u'c') + u"..d", std::u16string(254, u'c')},
        {u"It's", u"Its"},
    };
    for (const auto& [title, name] : make) {
        EXPECT_EQ(MakeDeviceFileName(title), name) << n(title);
        // Whatever the title was, the name made from it has to pass the validation.
        EXPECT_EQ(ValidateFileName(MakeDeviceFileName(title)), 0) << n(title);
    }
    // Without a bundle the empty name stays empty rather than looping.
    talmo::resources::install(nullptr);
    EXPECT_EQ(MakeDeviceFileName(u"???"), u"");
}

namespace {

// Each test gets its own folder. e() gives the Windows form of a file in it and dir.path() the
// Linux form, and mk() tells whether a shell command succeeded, so that a failed preparation stops
// the test early.
class FileUtils : public ::testing::Test {
  protected:
    void SetUp() override { shelltest::useDrives("E=" + dir.path() + ":fixed"); }
    std::u16string e(const std::string& rel) { return u"E:\\" + u(rel); }
    bool mk(const std::string& cmd) { return shelltest::run(cmd).status == 0; }
    shelltest::TempDir dir;
};

}  // namespace

TEST_F(FileUtils, LengthsAreSixtyFourBit) {
    // truncate makes a sparse file, so the 5 GiB take hardly any disk space; 5 * 2^30 = 5368709120
    // does not fit into 32 bits.
    ASSERT_TRUE(mk("truncate -s 5G " + shelltest::quote(dir.path("big.bin"))));
    EXPECT_EQ(GetFileLength(e("big.bin")), 5368709120ull);
    dir.write("small.bin", "12345");
    EXPECT_EQ(GetFileLength(e("small.bin")), 5u);
    // A missing file answers 0, so the length alone cannot tell it from an empty one.
    EXPECT_EQ(GetFileLength(e("missing.bin")), 0u);
}

TEST_F(FileUtils, CopiesMatchTheSource) {
    // An empty file, one of exactly 1 MiB, and one that ends 7 bytes past a MiB boundary.
    for (long size : {0L, 1048576L, 3L * 1048576 + 7}) {
        SCOPED_TRACE(size);
        const std::string name = "src" + std::to_string(size);
        ASSERT_TRUE(mk("head -c " + std::to_string(size) + " /dev/urandom > " +
                       shelltest::quote(dir.path(name))));
        EXPECT_TRUE(CopyFileRaw(e(name), e(name + ".copy")));
        EXPECT_TRUE(shelltest::same(dir.path(name), dir.path(name + ".copy")));
        // Over an existing, longer file.
        ASSERT_TRUE(mk("head -c 4000000 /dev/urandom > " + shelltest::quote(dir.path("longer"))));
        // The old target's 4000000 bytes exceed even the largest source (3145735), so a tail left
        // uncut would make the comparison fail.
        EXPECT_TRUE(CopyFileRaw(e(name), e("longer")));
        EXPECT_TRUE(shelltest::same(dir.path(name), dir.path("longer")));
    }
}

TEST_F(FileUtils, FailedCopiesLeaveTheOldTarget) {
    ASSERT_TRUE(mk("head -c 3000000 /dev/urandom > " + shelltest::quote(dir.path("big"))));
    dir.write("old", "the old target");
    ASSERT_TRUE(mk("cp " + shelltest::quote(dir.path("old")) + " " +
                   shelltest::quote(dir.path("old.ref"))));

    // The disk fills up on the way.
    const int answer =
        shelltest::inLimitedChild(1 << 20, [&] { return CopyFileRaw(e("big"), e("old")); });
    // The limit of 1048576 bytes stops the 3000000-byte copy on the way. FALSE also shows that the
    // child lived to report the failure, since a dead one would give -1.
    EXPECT_EQ(answer, FALSE);
    EXPECT_TRUE(shelltest::same(dir.path("old"), dir.path("old.ref")));
    // Onto itself, from a missing source, onto a read-only file.
    EXPECT_FALSE(CopyFileRaw(e("old"), e("old")));
    EXPECT_FALSE(CopyFileRaw(e("none"), e("old")));
    // The folder itself stays writable, so replacing the file by a rename would still be possible;
    // the refusal has to come from the target's own read-only state.
    ASSERT_TRUE(mk("chmod a-w " + shelltest::quote(dir.path("old"))));
    EXPECT_FALSE(CopyFileRaw(e("big"), e("old")));
    EXPECT_TRUE(shelltest::same(dir.path("old"), dir.path("old.ref")));
    // A new target that could not be completed is not left behind.
    EXPECT_EQ(shelltest::inLimitedChild(1 << 20, [&] { return CopyFileRaw(e("big"), e("new")); }),
              FALSE);
    // -A lists dot files too, so a hidden temporary file left by a failed copy would show up here.
    EXPECT_EQ(shelltest::run("ls -A " + shelltest::quote(dir.path())).out, "big\nold\nold.ref\n");
}

TEST_F(FileUtils, ResourcesAreSavedWholeOrNotAtAll) {
    // 3 MiB, so that the child limited to 1 MiB below cannot finish writing it.
    const std::string bytes(3 << 20, '\x5a');
    shelltest::Strings strings({}, {{u"FIRMWARE", u"BIN", bytes}, {u"Empty", u"Bin", ""}});
    // Names and types are found without regard to case. An empty resource still counts as found
    // and gives an empty file, whereas a missing one gives FALSE.
    EXPECT_TRUE(SaveResourceToFile(u"firmware", u"bin", e("fw.bin")));
    EXPECT_EQ(dir.read("fw.bin"), bytes);
    EXPECT_TRUE(SaveResourceToFile(u"EMPTY", u"BIN", e("empty.bin")));
    EXPECT_EQ(dir.read("empty.bin"), "");
    EXPECT_FALSE(SaveResourceToFile(u"missing", u"BIN", e("m.bin")));

    dir.write("old.bin", "old");
    EXPECT_EQ(shelltest::inLimitedChild(
                  1 << 20, [&] { return SaveResourceToFile(u"FIRMWARE", u"BIN", e("old.bin")); }),
              FALSE);
    EXPECT_EQ(dir.read("old.bin"), "old");
    ASSERT_TRUE(mk("chmod a-w " + shelltest::quote(dir.path("old.bin"))));
    EXPECT_FALSE(SaveResourceToFile(u"FIRMWARE", u"BIN", e("old.bin")));
    EXPECT_EQ(dir.read("old.bin"), "old");
    EXPECT_EQ(shelltest::run("ls -A " + shelltest::quote(dir.path())).out,
              "empty.bin\nfw.bin\nold.bin\n");
}

TEST_F(FileUtils, DirectoriesByTheirBitAlone) {
    ASSERT_TRUE(mk("mkdir -p " + shelltest::quote(dir.path("ro")) + " " +
                   shelltest::quote(dir.path(".hid")) + " && chmod 555 " +
                   shelltest::quote(dir.path("ro"))));
    dir.write("f.mp3", "x");
    EXPECT_TRUE(IsDirectory(e("ro")));    // read-only and a directory still
    EXPECT_TRUE(IsDirectory(e(".hid")));  // hidden too
    EXPECT_FALSE(IsDirectory(e("f.mp3")));
    EXPECT_FALSE(IsDirectory(e("none")));
}

TEST_F(FileUtils, MusicAndCacheFolders) {
    shelltest::OwnRegistry reg(dir);
    const std::string home = dir.path("home"), config = dir.path("config");
    ASSERT_TRUE(
        mk("mkdir -p " + shelltest::quote(home + "/Music") + " " + shelltest::quote(config)));
    // Home, configuration and cache all point into the temporary folder, so the results do not
    // depend on the account that runs the test.
    shelltest::EnvOverride h("HOME", home), c("XDG_CONFIG_HOME", config),
        k("XDG_CACHE_HOME", dir.path("cache"));
    EXPECT_EQ(GetMyMusicFolder(), e("home\\Music"));
    // Without the XDG folder, the shell-folder values.
    ASSERT_TRUE(mk("rmdir " + shelltest::quote(home + "/Music")));
    // With neither the folder nor a registry value the answer is empty, not a made-up path.
    EXPECT_EQ(GetMyMusicFolder(), u"");
    const char16_t* key =
        u"[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell "
        u"Folders]\r\n";
    reg.import(std::u16string(key) + u"\"Personal\"=\"D:\\\\Docs\"\r\n");
    // "Personal" is the documents folder, so "\My Music" is appended to it.
    EXPECT_EQ(GetMyMusicFolder(), u"D:\\Docs\\My Music");
    reg.import(std::u16string(key) + u"\"My Music\"=\"D:\\\\Tunes\"\r\n");
    // Both values are in the registry by now, and "My Music" wins over the path derived from
    // "Personal".
    EXPECT_EQ(GetMyMusicFolder(), u"D:\\Tunes");

    EXPECT_EQ(GetInternetCacheFolder(), e("cache"));
    reg.import(std::u16string(key) + u"\"Cache\"=\"D:\\\\Web\"\r\n");
    // For the cache the registry value goes before XDG_CACHE_HOME, while an existing music folder
    // in the home was answered first above.
    EXPECT_EQ(GetInternetCacheFolder(), u"D:\\Web");
    EXPECT_FALSE(GetSystemFolder().empty());
}

// The shipped bundles hold the words that the duration texts and the fallback file name need:
// without them the library's summary line read "4 songs, 1.3 , 3.51 MB".
TEST(Utils, TheShippedBundlesHoldTheWordsOfDurationsAndNames) {
    struct Bundle {
        const char* file;
        std::u16string minutes, hours, seconds, untitled;
    };
    const Bundle bundles[] = {
        {"tHubEng.lang", u"1.3 min", u"1.0 hours", u"15 sec", u"Untitled"},
        {"tHubKor.lang", u"1.3 분", u"1.0 시간", u"15 초", u"제목 없음"},
    };
    for (const auto& b : bundles) {
        SCOPED_TRACE(b.file);
        CResourceModule strings;
        // TALMO_BUILD_DIR must be set and the bundles already built into its bin folder before
        // this test runs.
        const std::string path = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/" + b.file;
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(path))) << path;
        // 78 / 60 = 1.3 minutes and 3700 / 3600 = 1.03, shown as 1.0 hours; 15 stays in seconds.
        EXPECT_EQ(FormatPlayTime(78), b.minutes);
        EXPECT_EQ(FormatPlayTime(3700), b.hours);
        EXPECT_EQ(FormatPlayTime(15), b.seconds);
        EXPECT_EQ(MakeDeviceFileName(u"???"), b.untitled);
        // A song without an artist goes into a folder of that name, not into an empty one.
        EXPECT_EQ(MakeDeviceFileName(u""), b.untitled);
        strings.Free();
    }
}
