#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/shell.h"

using fstest::n;
using fstest::u;

namespace {

class SpecialFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.dir("home");
        tree.dir("config");
        tree.file("config/user-dirs.dirs",
                  "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                  "XDG_DOCUMENTS_DIR=\"" +
                      tree.path("docs") + "\"\n");
        setenv("HOME", tree.path("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", tree.path("config").c_str(), 1);
        setenv("XDG_DATA_HOME", tree.path("data").c_str(), 1);
        setenv("XDG_CACHE_HOME", tree.path("cache").c_str(), 1);
        // The system's own lists and entries stay out of what the desktop's tool answers.
        for (const auto& [name, rel] : kSystemFolders) {
            const char* was = std::getenv(name);
            saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            setenv(name, tree.path(rel).c_str(), 1);
        }
        fstest::useDrives("");
    }
    void TearDown() override {
        for (const auto& [name, was] : saved_)
            was ? setenv(name, was->c_str(), 1) : unsetenv(name);
    }
    static constexpr std::pair<const char*, const char*> kSystemFolders[] = {
        {"XDG_DATA_DIRS", "system-data"}, {"XDG_CONFIG_DIRS", "system-config"}};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::u16string win(const std::string& rel) { return *talmo::fs::toWindows(tree.path(rel)); }
    fstest::TempTree tree;
};

TEST_F(SpecialFolders, MapToTheUsersFolders) {
    struct Case {
        int csidl;
        std::string rel;
    };
    const Case cases[] = {
        {CSIDL_MYMUSIC, "home/Tunes"},
        {CSIDL_PERSONAL, "docs"},
        {CSIDL_MYPICTURES, "home/Pictures"},
        {CSIDL_DESKTOPDIRECTORY, "home/Desktop"},
        {CSIDL_APPDATA, "config"},
        {CSIDL_LOCAL_APPDATA, "data"},
        {CSIDL_COMMON_APPDATA, "data"},
        {CSIDL_INTERNET_CACHE, "cache"},
        {CSIDL_PROFILE, "home"},
    };
    char16_t path[MAX_PATH];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        // Missing folders are an error unless they are to be made.
        if (!std::filesystem::exists(tree.path(c.rel))) {
            EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, path), E_FAIL);
            EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, FALSE));
        }
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
        EXPECT_EQ(std::u16string(path), win(c.rel));
        EXPECT_TRUE(std::filesystem::is_directory(tree.path(c.rel)));
        EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, FALSE));
    }
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAM_FILES, FALSE));
    EXPECT_EQ(std::u16string(path), u"C:\\opt");
    EXPECT_EQ(GetWindowsDirectoryW(path, MAX_PATH), 6u);
    EXPECT_EQ(std::u16string(path), u"C:\\usr");
    // A folder of the caller's choosing stands for the Windows folder.
    setenv("TALMO_WINDOWS_DIR", tree.path("win").c_str(), 1);
    std::filesystem::create_directories(tree.path("win"));
    GetWindowsDirectoryW(path, MAX_PATH);
    EXPECT_EQ(std::u16string(path), win("win"));
    unsetenv("TALMO_WINDOWS_DIR");
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x3f, nullptr, 0, path), E_INVALIDARG);
}

TEST_F(SpecialFolders, ArePublishedWhereComponentsReadThem) {
    setenv("TALMO_REGISTRY", tree.path("registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    talmo::fs::publishShellFolders();
    auto value = [](const char16_t* name) {
        char16_t buf[MAX_PATH] = {};
        DWORD size = sizeof buf;
        RegGetValueW(HKEY_CURRENT_USER,
                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", name,
                     RRF_RT_REG_SZ, nullptr, buf, &size);
        return std::u16string(buf);
    };
    EXPECT_EQ(value(u"Personal"), win("docs"));
    EXPECT_EQ(value(u"My Music"), win("home/Tunes"));
    EXPECT_EQ(value(u"Cache"), win("cache"));
    EXPECT_EQ(value(u"AppData"), win("config"));
}

TEST(PathHelpers, WindowsShellBehaviour) {
    struct Case {
        const char16_t* in;
        const char16_t* removeFileSpec;
        const char16_t* fileName;
        const char16_t* extension;
    };
    const Case cases[] = {
        {u"C:\\a\\b.mp3", u"C:\\a", u"b.mp3", u".mp3"},
        {u"C:\\a", u"C:\\", u"a", u""},
        {u"C:\\", u"C:\\", u"C:\\", u""},
        {u"C:\\a\\", u"C:\\a", u"a\\", u""},
        {u"\\a", u"\\", u"a", u""},
        {u"name.tar.gz", u"", u"name.tar.gz", u".gz"},
        {u"C:\\dir.x\\file", u"C:\\dir.x", u"file", u""},
        {u"C:\\a\\b c.d e", u"C:\\a", u"b c.d e", u""},
        {u"C:b.mp3", u"C:", u"b.mp3", u".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.in));
        char16_t buf[MAX_PATH];
        std::u16string(c.in).copy(buf, MAX_PATH);
        buf[std::u16string(c.in).size()] = 0;
        PathRemoveFileSpecW(buf);
        EXPECT_EQ(std::u16string(buf), c.removeFileSpec);
        EXPECT_EQ(std::u16string(PathFindFileNameW(c.in)), c.fileName);
        EXPECT_EQ(std::u16string(PathFindExtensionW(c.in)), c.extension);
    }

    char16_t buf[MAX_PATH];
    EXPECT_EQ(std::u16string(PathCombineW(buf, u"C:\\a\\b", u"..\\c.mp3")), u"C:\\a\\c.mp3");
    EXPECT_EQ(std::u16string(PathCombineW(buf, u"C:\\a", u"\\x")), u"C:\\x");
    EXPECT_EQ(std::u16string(PathCombineW(buf, u"C:\\a", u"D:\\y")), u"D:\\y");
    std::u16string(u"C:\\a").copy(buf, 5);
    buf[4] = 0;
    EXPECT_TRUE(PathAppendW(buf, u"\\b\\.\\c"));
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b\\c");
    EXPECT_NE(PathAddBackslashW(buf), nullptr);
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b\\c\\");
    PathRemoveBackslashW(buf);
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b\\c");
    EXPECT_TRUE(PathRenameExtensionW(buf, u".wma"));
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b\\c.wma");
    PathRemoveExtensionW(buf);
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b\\c");
    PathStripPathW(buf);
    EXPECT_EQ(std::u16string(buf), u"c");
    EXPECT_TRUE(PathIsRootW(u"C:\\"));
    EXPECT_TRUE(PathIsRootW(u"\\"));
    EXPECT_FALSE(PathIsRootW(u"C:\\a"));
    EXPECT_TRUE(PathIsRelativeW(u"a\\b"));
    EXPECT_FALSE(PathIsRelativeW(u"C:\\a"));
    std::u16string(u"C:\\").copy(buf, 4);
    buf[3] = 0;
    PathRemoveBackslashW(buf);
    EXPECT_EQ(std::u16string(buf), u"C:\\");  // a root keeps it
}

TEST(PathHelpers, SplitAndMakePath) {
    char16_t drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    _wsplitpath(u"C:\\Music\\Album\\song.name.mp3", drive, dir, fname, ext);
    EXPECT_EQ(std::u16string(drive), u"C:");
    EXPECT_EQ(std::u16string(dir), u"\\Music\\Album\\");
    EXPECT_EQ(std::u16string(fname), u"song.name");
    EXPECT_EQ(std::u16string(ext), u".mp3");
    _wsplitpath(u"noext", drive, dir, fname, ext);
    EXPECT_EQ(std::u16string(drive), u"");
    EXPECT_EQ(std::u16string(dir), u"");
    EXPECT_EQ(std::u16string(fname), u"noext");
    EXPECT_EQ(std::u16string(ext), u"");
    _wsplitpath(u"E:/a/b", drive, dir, nullptr, nullptr);
    EXPECT_EQ(std::u16string(dir), u"/a/");

    char16_t small[3];
    EXPECT_EQ(_wsplitpath_s(u"C:\\a\\b.mp3", drive, _MAX_DRIVE, small, 3, fname, _MAX_FNAME, ext,
                            _MAX_EXT),
              ERANGE);
    EXPECT_EQ(std::u16string(fname), u"");
    EXPECT_EQ(_wsplitpath_s(u"C:\\a\\b.mp3", drive, _MAX_DRIVE, dir, _MAX_DIR, fname, _MAX_FNAME,
                            ext, _MAX_EXT),
              0);
    EXPECT_EQ(std::u16string(fname), u"b");

    char16_t path[MAX_PATH];
    _wmakepath(path, u"E", u"\\Music", u"song", u"mp3");
    EXPECT_EQ(std::u16string(path), u"E:\\Music\\song.mp3");
}

}  // namespace

TEST_F(SpecialFolders, AutostartEntryQuotesTheProgramAndPassesTheValidator) {
    // Blanks, dollars, backquotes and percent signs stay part of the one program path.
    tree.file("bin/a b$`%x/prog");
    const std::u16string program = win("bin/a b$`%x/prog");
    ASSERT_TRUE(talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", program, true));
    const std::string entry = tree.read("config/autostart/talmohub.desktop");
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Talmo Hub\nExec=\"" +
                         tree.path("bin") + "/a b\\\\$\\\\`%%x/prog\"\n" + "Terminal=false\n");
    EXPECT_EQ(fstest::run("desktop-file-validate '" +
                          tree.path("config/autostart/talmohub.desktop") + "' 2>&1; echo rc=$?"),
              "rc=0\n");
    // Written again over itself, then removed; removing twice is no failure.
    EXPECT_TRUE(talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", program, true));
    EXPECT_TRUE(talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", program, false));
    EXPECT_FALSE(std::filesystem::exists(tree.path("config/autostart/talmohub.desktop")));
    EXPECT_TRUE(talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", program, false));
    // Names that would leave the folder are refused.
    EXPECT_FALSE(talmo::fs::setAutostartEntry(u"../x.desktop", u"Talmo Hub", program, true));
    EXPECT_FALSE(talmo::fs::setAutostartEntry(u"x.desktop", u"Talmo\nHub", program, true));
}

namespace {

// What the desktop's own tool answers for a type, in the test's folders.
std::string queried(const std::string& mimeType) {
    std::string out = fstest::run("xdg-mime query default " + mimeType + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

// Defaults are set and read through the desktop's tool and judged by it; taking ours out leaves
// another program's default as it stood, and names that are not one plain word are refused.
TEST_F(SpecialFolders, DesktopDefaultApplicationsAreSetReadAndTakenOut) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    for (const char* entry : {"talmo-hub.desktop", "other.desktop"})
        tree.file(std::string("data/applications/") + entry,
                  "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    EXPECT_FALSE(talmo::fs::defaultApplication("audio/x-scpls"));
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "other.desktop"));
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/x-scpls", "talmo-hub.desktop"));
    EXPECT_EQ(queried("audio/mpeg"), "other.desktop");
    EXPECT_EQ(talmo::fs::defaultApplication("audio/mpeg").value_or(""), "other.desktop");
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    EXPECT_EQ(queried("audio/mpeg"), "talmo-hub.desktop");
    EXPECT_EQ(talmo::fs::defaultApplication("audio/x-scpls").value_or(""), "talmo-hub.desktop");
    // Taken out: the type has no default of ours any more; another type's stays.
    EXPECT_TRUE(talmo::fs::removeDefaultApplication("audio/x-scpls", "talmo-hub.desktop"));
    EXPECT_EQ(queried("audio/x-scpls"), "");
    EXPECT_EQ(queried("audio/mpeg"), "talmo-hub.desktop");
    EXPECT_TRUE(talmo::fs::removeDefaultApplication("audio/x-scpls", "talmo-hub.desktop"));
    for (const auto& [type, entry] : std::vector<std::pair<std::string, std::string>>{
             {"audio/mpeg; rm -rf x", "talmo-hub.desktop"},
             {"--help", "talmo-hub.desktop"},
             {"audio/mpeg", "../x.desktop"},
             {"audio/mpeg", "talmo-hub"}}) {
        SCOPED_TRACE(type + " " + entry);
        EXPECT_FALSE(talmo::fs::setDefaultApplication(type, entry));
    }
    EXPECT_EQ(queried("audio/mpeg"), "talmo-hub.desktop");
}

namespace {

// Whether the process is gone (or only a zombie waiting for its parent).
bool gone(const std::string& pidFile) {
    std::ifstream in(pidFile);
    std::string pid;
    if (!(in >> pid)) return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

// A run of the desktop's tool ends within its limit whatever the tool does with its output: one
// that closes it and goes on, or one whose child keeps it open, is killed with that child; the
// caller is not held until the tool would have ended by itself.
TEST_F(SpecialFolders, TheDesktopToolIsNotWaitedForBeyondItsLimit) {
    const std::string gate = tree.path("gate");
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"closes its output and goes on", "exec >&-\n"},
        {"a child keeps its output", "sleep 600 &\necho $! > " + tree.path("child.pid") + "\n"},
    };
    tree.dir("fakebin");
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    setenv("PATH", (tree.path("fakebin") + ":" + savedPath).c_str(), 1);
    const auto limit = talmo::fs::setDesktopToolLimit(std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(gate);
        std::filesystem::remove(tree.path("child.pid"));
        tree.file("fakebin/xdg-mime", "#!/bin/sh\necho $$ > " + tree.path("tool.pid") + "\n" +
                                          c.body + "i=0\nwhile [ ! -e " + gate +
                                          " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); "
                                          "done\necho audio-player.desktop\n");
        ::chmod(tree.path("fakebin/xdg-mime").c_str(), 0755);
        auto asked = std::async(std::launch::async, [] {
            const std::optional<std::string> answer = talmo::fs::defaultApplication("audio/mpeg");
            return std::make_pair(answer.has_value(), GetLastError());
        });
        // The gate opens only once the call has come back (or after half a minute).
        const bool back = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        tree.file("gate");
        const auto [answered, error] = asked.get();
        EXPECT_TRUE(back) << "the call waited for the tool";
        EXPECT_FALSE(answered);
        EXPECT_EQ(error, static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(gone(tree.path("tool.pid"))) << "the tool was left running";
        if (std::filesystem::exists(tree.path("child.pid"))) {
            for (int i = 0; i < 200 && !gone(tree.path("child.pid")); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(gone(tree.path("child.pid"))) << "the tool's child was left running";
        }
    }
    talmo::fs::setDesktopToolLimit(limit);
    setenv("PATH", savedPath.c_str(), 1);
}

// A list of defaults that is a symbolic link (kept among the user's dot files) stays one: the
// defaults set and taken out are written into the file it names, which the desktop's tool reads.
TEST_F(SpecialFolders, ASymlinkedListOfDefaultsStaysALink) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    tree.file("data/applications/talmo-hub.desktop",
              "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    tree.file("dotfiles/mimeapps.list", "[Default Applications]\ntext/plain=vim.desktop\n");
    std::filesystem::create_symlink("../dotfiles/mimeapps.list", tree.path("config/mimeapps.list"));
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("config/mimeapps.list")));
    EXPECT_EQ(queried("audio/mpeg"), "talmo-hub.desktop");
    EXPECT_EQ(tree.read("dotfiles/mimeapps.list"),
              "[Default Applications]\ntext/plain=vim.desktop\naudio/mpeg=talmo-hub.desktop;\n");
    ASSERT_TRUE(talmo::fs::removeDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("config/mimeapps.list")));
    EXPECT_EQ(tree.read("dotfiles/mimeapps.list"),
              "[Default Applications]\ntext/plain=vim.desktop\n");
    EXPECT_EQ(queried("audio/mpeg"), "");
}

// A list written with CRLF line ends (by an editor of another system, or synchronised from one)
// is read as the desktop's tool reads it: a default goes into its one [Default Applications]
// section, is read back and taken out again, and every line keeps its CRLF end.
TEST_F(SpecialFolders, AListWithCrlfEndsKeepsThemAndItsOneSection) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    for (const char* entry : {"talmo-hub.desktop", "vim.desktop"})
        tree.file(std::string("data/applications/") + entry,
                  "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    const std::string before =
        "[Added Associations]\r\naudio/mpeg=vim.desktop;\r\n\r\n"
        "[Default Applications]\r\ntext/plain=vim.desktop\r\naudio/x-wav=vim.desktop;\r\n";
    tree.file("config/mimeapps.list", before);
    // A type the section lacks joins it; one it has is replaced where it stands.
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/x-wav", "talmo-hub.desktop"));
    EXPECT_EQ(tree.read("config/mimeapps.list"),
              "[Added Associations]\r\naudio/mpeg=vim.desktop;\r\n\r\n"
              "[Default Applications]\r\ntext/plain=vim.desktop\r\n"
              "audio/x-wav=talmo-hub.desktop;\r\naudio/mpeg=talmo-hub.desktop;\r\n");
    for (const char* type : {"audio/mpeg", "audio/x-wav"}) {
        EXPECT_EQ(talmo::fs::userDefaultApplication(type).value_or(""), "talmo-hub.desktop")
            << type;
        EXPECT_EQ(queried(type), "talmo-hub.desktop") << type;
    }
    ASSERT_TRUE(talmo::fs::removeDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    ASSERT_TRUE(talmo::fs::removeDefaultApplication("audio/x-wav", "talmo-hub.desktop"));
    EXPECT_EQ(tree.read("config/mimeapps.list"),
              "[Added Associations]\r\naudio/mpeg=vim.desktop;\r\n\r\n"
              "[Default Applications]\r\ntext/plain=vim.desktop\r\n");
    for (const char* type : {"audio/mpeg", "audio/x-wav"}) {
        EXPECT_FALSE(talmo::fs::userDefaultApplication(type)) << type;
        EXPECT_EQ(queried(type), "") << type;
    }
    // A last line without its end gets the list's own end when a line follows it.
    tree.file("config/mimeapps.list", "[Default Applications]\r\ntext/plain=vim.desktop");
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    EXPECT_EQ(tree.read("config/mimeapps.list"),
              "[Default Applications]\r\ntext/plain=vim.desktop\r\n"
              "audio/mpeg=talmo-hub.desktop;\r\n");
}

// Every entry a type's line names is read in order, the last one whether or not a semicolon
// closes it, and a list of entries is written back the same way, the desktop's tool reading the
// first of them. Entries the line cannot hold are refused.
TEST_F(SpecialFolders, ATypesEntriesAreReadAndWrittenInTheirOrder) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    tree.file("data/applications/vim.desktop",
              "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    tree.file("config/mimeapps.list",
              "[Default Applications]\r\naudio/x-wav=gone.desktop;vim.desktop\r\n"
              "audio/mpeg=vim.desktop;\r\n");
    EXPECT_EQ(talmo::fs::userDefaultApplications("audio/x-wav"),
              (std::vector<std::string>{"gone.desktop", "vim.desktop"}));
    EXPECT_EQ(talmo::fs::userDefaultApplications("audio/wav"), std::vector<std::string>{});
    ASSERT_TRUE(talmo::fs::setDefaultApplications("audio/mpeg", {"vim.desktop", "gone.desktop"}));
    EXPECT_EQ(tree.read("config/mimeapps.list"),
              "[Default Applications]\r\naudio/x-wav=gone.desktop;vim.desktop\r\n"
              "audio/mpeg=vim.desktop;gone.desktop;\r\n");
    EXPECT_EQ(queried("audio/mpeg"), "vim.desktop");
    for (const std::vector<std::string>& entries : std::vector<std::vector<std::string>>{
             {}, {""}, {"a;b.desktop"}, {"vim.desktop", "x\r\n[Other]"}}) {
        SCOPED_TRACE(entries.size());
        EXPECT_FALSE(talmo::fs::setDefaultApplications("audio/mpeg", entries));
    }
    EXPECT_EQ(tree.read("config/mimeapps.list"),
              "[Default Applications]\r\naudio/x-wav=gone.desktop;vim.desktop\r\n"
              "audio/mpeg=vim.desktop;gone.desktop;\r\n");
}

// What the user's list names is told apart from what the desktop's tool answers: an entry the
// tool cannot start (its program quoted, as installed entries quote it) is still the user's
// default; an entry is installed when the desktop finds its file.
TEST_F(SpecialFolders, TheUsersOwnDefaultAndTheInstalledEntriesAreKnown) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    tree.file(
        "data/applications/talmo-hub.desktop",
        "[Desktop Entry]\nType=Application\nName=X\nExec=\"" + tree.path("bin/tHub") + "\" %f\n");
    tree.file("bin/tHub", "#!/bin/sh\n");
    ::chmod(tree.path("bin/tHub").c_str(), 0755);
    EXPECT_TRUE(talmo::fs::desktopEntryInstalled("talmo-hub.desktop"));
    EXPECT_FALSE(talmo::fs::desktopEntryInstalled("missing-entry.desktop"));
    EXPECT_FALSE(talmo::fs::userDefaultApplication("audio/x-mpegurl"));
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/x-mpegurl", "talmo-hub.desktop"));
    EXPECT_EQ(talmo::fs::userDefaultApplication("audio/x-mpegurl").value_or(""),
              "talmo-hub.desktop");
    EXPECT_EQ(queried("audio/x-mpegurl"), "") << "the tool's own answer";
}

// The user's lists are read in the order the desktop's tool reads them, whatever desktops the
// session names: with one list per place, each naming its own entry, the tool answers the entry
// of the first list there is, and goes on to the next as each is taken away.
TEST_F(SpecialFolders, TheUsersListsComeInTheOrderTheDesktopReadsThem) {
    if (fstest::run("command -v xdg-mime").empty()) GTEST_SKIP() << "xdg-utils missing";
    const char* was = std::getenv("XDG_CURRENT_DESKTOP");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    const struct {
        const char* desktops;
        std::vector<std::string> lists;  // in the configuration folder
    } cases[] = {
        {"", {"mimeapps.list"}},
        {"GNOME", {"gnome-mimeapps.list", "mimeapps.list"}},
        {"ubuntu:GNOME", {"ubuntu-mimeapps.list", "gnome-mimeapps.list", "mimeapps.list"}},
        {"X-Cinnamon::x-cinnamon", {"x-cinnamon-mimeapps.list", "mimeapps.list"}},
        {"../up:MATE", {"mate-mimeapps.list", "mimeapps.list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktops);
        setenv("XDG_CURRENT_DESKTOP", c.desktops, 1);
        std::vector<std::string> expected;
        for (const std::string& name : c.lists)
            expected.push_back(tree.path("config/" + name));
        const std::vector<std::string> lists = talmo::fs::userDefaultLists();
        EXPECT_EQ(lists, expected);
        for (std::size_t i = 0; i < lists.size(); ++i) {
            const std::string entry = "place" + std::to_string(i) + ".desktop";
            tree.file("data/applications/" + entry,
                      "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
            tree.file(lists[i].substr(tree.path("").size() + 1),
                      "[Default Applications]\naudio/mpeg=" + entry + ";\n");
            EXPECT_EQ(talmo::fs::listDefaultApplications(lists[i], "audio/mpeg"),
                      std::vector<std::string>{entry});
        }
        for (std::size_t i = 0; i < lists.size(); ++i) {
            EXPECT_EQ(queried("audio/mpeg"), "place" + std::to_string(i) + ".desktop");
            std::filesystem::remove(lists[i]);
        }
        EXPECT_EQ(queried("audio/mpeg"), "");
    }
    saved ? setenv("XDG_CURRENT_DESKTOP", saved->c_str(), 1) : unsetenv("XDG_CURRENT_DESKTOP");
}

// A list the user keeps private (or shared with a group) keeps its mode through every rewrite,
// the user's own list and a desktop's list alike; a list made new takes the usual one.
TEST_F(SpecialFolders, ARewrittenListKeepsItsMode) {
    const auto modeOf = [&](const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::stat(tree.path(rel).c_str(), &st), 0) << rel;
        return st.st_mode & 07777;
    };
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
        SCOPED_TRACE(mode);
        for (const char* name : {"mimeapps.list", "gnome-mimeapps.list"}) {
            SCOPED_TRACE(name);
            const std::string rel = std::string("config/") + name;
            const std::string list = tree.path(rel);
            tree.file(rel, "[Default Applications]\ntext/plain=vim.desktop\n");
            ASSERT_EQ(::chmod(list.c_str(), mode), 0);
            ASSERT_TRUE(
                talmo::fs::setListDefaultApplications(list, "audio/mpeg", {"talmo-hub.desktop"}));
            EXPECT_EQ(tree.read(rel),
                      "[Default Applications]\ntext/plain=vim.desktop\n"
                      "audio/mpeg=talmo-hub.desktop;\n");
            EXPECT_EQ(modeOf(rel), mode) << "set";
            ASSERT_TRUE(
                talmo::fs::removeListDefaultApplication(list, "audio/mpeg", "talmo-hub.desktop"));
            EXPECT_EQ(modeOf(rel), mode) << "taken out";
            EXPECT_FALSE(std::filesystem::exists(list + ".talmo-new"));
        }
    }
    std::filesystem::remove(tree.path("config/mimeapps.list"));
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(talmo::fs::setDefaultApplication("audio/mpeg", "talmo-hub.desktop"));
    ::umask(mask);
    EXPECT_EQ(modeOf("config/mimeapps.list"), mode_t{0644});
}

// A value of a list splits at its semicolons, in order, empty entries left out.
TEST(DefaultsValue, SplitsAtSemicolons) {
    const struct {
        const char* value;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {";", {}},
        {"a.desktop", {"a.desktop"}},
        {"a.desktop;", {"a.desktop"}},
        {"a.desktop;;b.desktop", {"a.desktop", "b.desktop"}},
        {";b.desktop;a.desktop;", {"b.desktop", "a.desktop"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(talmo::fs::splitDefaultsValue(c.value), c.entries) << c.value;
}
