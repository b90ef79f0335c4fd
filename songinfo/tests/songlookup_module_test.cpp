// SongLookup as the host reaches it: loaded by name, exports bound by name, a host message
// window that logs what it is sent.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/resource_module.h"
#include "common/resources.h"
#include "song_item.h"
#include "talmo/testkit/address_hold.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;

// The module must post exactly these two numbers. hostProc passes other messages to
// DefWindowProcW, so a mismatch would leave g_log empty rather than show a wrong entry.
constexpr UINT kEnable = WM_USER + 20055;
constexpr UINT kItemChanged = WM_USER + 30006;

// The LPARAM is kept because kItemChanged carries the address of the item concerned, which the
// song-list test compares with its own object.
struct Logged {
    UINT message;
    WPARAM w;
    LPARAM l;
};
// A window procedure is a plain function with no access to the fixture, so the log is a global.
// SetUp empties it, and counts then add up over a whole test.
std::vector<Logged> g_log;

// The two host messages are recorded and answered with 0. The rest, including those sent while the
// window is created, need the default handling.
LRESULT CALLBACK hostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kEnable || m == kItemChanged) {
        g_log.push_back({m, w, l});
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

using OpenFn = int (*)(HWND, IUnknown*, const char16_t*, const char16_t*);
using AddFn = int (*)(HWND, CSongItem*);
using ClearFn = void (*)();
using SheetFn = int (*)(HWND, IUnknown*, const char16_t*, const char16_t*, int, CSongItem*, int);

// Any object serves as the host's control where the call never reaches the service.
class Control : public IUnknown {
  public:
    // Refusing all interfaces means a caller that asks this control for the service gets
    // E_NOINTERFACE and a null pointer.
    HRESULT QueryInterface(REFIID, void** p) override {
        *p = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the object is a member of the fixture. The count starts
    // at 1, so a test that finds 1 afterwards knows that the calls were balanced.
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

// Null removes the value, which is how a test gets the "no value" case. The size is in bytes and
// includes the terminator: "eng" is (3 + 1) * 2 = 8.
void setLanguage(const char16_t* value) {
    if (value) {
        RegSetKeyValueW(
            HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"language", REG_SZ, value,
            static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * sizeof(char16_t)));
    } else {
        HKEY key = nullptr;
        // If the key cannot be opened, there is nothing to delete and the failure is passed over.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", 0, KEY_ALL_ACCESS,
                          &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, u"language");
            RegCloseKey(key);
        }
    }
}

// A file that does not exist reads as an empty string, so a search for absent text still holds
// when no trace was written.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SongLookupModule : public ::testing::Test {
  protected:
    // The environment is set before the registry store is reopened, and the store before the
    // language is cleared, so that the clearing already works on this test's own registry file. A
    // skip leaves the handles null, which TearDown allows for.
    void SetUp() override {
        const char* b = std::getenv("TALMO_BUILD_DIR");
        if (!b) GTEST_SKIP() << "TALMO_BUILD_DIR not set";
        build = b;
        unsetenv("TALMO_HOME");
        unsetenv("TALMO_MESSAGE_ANSWER");
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        tmp = fs::temp_directory_path() / ("songlookup-" + std::to_string(getpid()));
        fs::create_directories(tmp);
        trace = tmp / "trace.log";
        setenv("TALMO_TRACE", trace.c_str(), 1);
        // A registry of its own: other tests running at the same time set the language too.
        setenv("TALMO_REGISTRY", (tmp / "registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        setLanguage(nullptr);
        // The window class outlives a single test, and registering the same name again would fail,
        // so the static runs the registration once per process.
        static const bool once = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = hostProc;
            wc.lpszClassName = u"SongLookupTestHost";
            RegisterClassW(&wc);
            return true;
        }();
        (void)once;
        // A message-only window receives sent messages without appearing on screen.
        host = CreateWindowExW(0, u"SongLookupTestHost", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
        g_log.clear();
    }
    // This also runs after a skipped or failed SetUp, hence the null checks. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        if (module) FreeLibrary(module);
        if (host) DestroyWindow(host);
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_HOME");
        setLanguage(nullptr);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // Overwrites module and the five pointers without freeing an earlier load. A test that loads
    // twice must keep the first handle itself, because TearDown frees just the latest one.
    void load() {
        module = LoadLibraryW(u"SongLookup.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        open = reinterpret_cast<OpenFn>(GetProcAddress(module, "tHub_FindMusicID_Open"));
        album = reinterpret_cast<OpenFn>(GetProcAddress(module, "tHub_FindAlbumID_Open"));
        add = reinterpret_cast<AddFn>(GetProcAddress(module, "tHub_FindMusicID_AddItem"));
        clear = reinterpret_cast<ClearFn>(GetProcAddress(module, "tHub_FindMusicID_Clear"));
        sheet = reinterpret_cast<SheetFn>(GetProcAddress(module, "tHub_MusicSheet_Open"));
        ASSERT_TRUE(open && album && add && clear && sheet);
    }

    // An installation of its own: SongLookup in lib/, the named bundles in bin/.
    void installWith(std::initializer_list<const char*> bundles) {
        // Existing files are overwritten, but bundles from an earlier call stay in place, so a
        // test that needs an exact set removes the installation first. Call this before the load,
        // because TALMO_HOME directs it to the copy.
        fs::create_directories(tmp / "inst/lib");
        fs::create_directories(tmp / "inst/bin");
        fs::copy_file(build + "/lib/SongLookup.so", tmp / "inst/lib/SongLookup.so",
                      fs::copy_options::overwrite_existing);
        for (const char* b : bundles)
            fs::copy_file(build + "/bin/" + b, tmp / "inst/bin" / b,
                          fs::copy_options::overwrite_existing);
        setenv("TALMO_HOME", (tmp / "inst").c_str(), 1);
    }

    std::string build;
    fs::path tmp, trace;
    HWND host = nullptr;
    HMODULE module = nullptr;
    OpenFn open = nullptr, album = nullptr;
    AddFn add = nullptr;
    ClearFn clear = nullptr;
    SheetFn sheet = nullptr;
    Control control;
};

// Argument checks come first, then the empty list, then adding and clearing. g_log is not reset in
// between, so each expected size covers all the steps before it.
TEST_F(SongLookupModule, MissingArgumentsAndTheSongList) {
    load();
    const fs::path song = tmp / "a.mp3";
    // The file has to exist on disk, otherwise add would treat it like the missing one below.
    std::ofstream(song) << "x";
    CSongItem a, dup, gone;
    // Two separate objects share one path, so the test shows that entries are told apart by path
    // and not by object address.
    a.m_strPath = dup.m_strPath = *talmo::fs::toWindows(song.string());
    gone.m_strPath = *talmo::fs::toWindows((tmp / "gone.mp3").string());

    EXPECT_EQ(open(nullptr, &control, u"c", u"t"), -1);
    EXPECT_EQ(open(host, nullptr, u"c", u"t"), -1);
    EXPECT_EQ(album(nullptr, &control, u"c", u"t"), -1);
    EXPECT_EQ(album(host, nullptr, u"c", u"t"), -1);
    EXPECT_EQ(add(host, nullptr), -1);
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, nullptr, 1), -1);
    EXPECT_EQ(sheet(nullptr, &control, u"c", u"t", 0, &a, 1), -1);
    EXPECT_EQ(sheet(host, nullptr, u"c", u"t", 0, &a, 1), -1);
    // A count still at 1 shows that the refused calls left no reference behind.
    EXPECT_EQ(control.refs, 1u);
    EXPECT_TRUE(g_log.empty());

    // An empty list: nothing starts, the host's windows are never disabled.
    EXPECT_EQ(open(host, &control, u"c", u"t"), 0);
    EXPECT_EQ(album(host, &control, u"c", u"t"), 0);
    EXPECT_TRUE(g_log.empty());

    // The result is the length of the list: the first file makes it 1, the duplicate path leaves
    // it at 1, and so does the missing file, which is not taken in.
    EXPECT_EQ(add(host, &a), 1);
    EXPECT_EQ(add(host, &dup), 1);
    EXPECT_EQ(add(host, &gone), 1);
    EXPECT_EQ(gone.m_bFileExists, 0u);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].message, kItemChanged);
    EXPECT_EQ(g_log[0].l, reinterpret_cast<LPARAM>(&gone));
    // The flag is already 0 from the first attempt, so nothing changed and no second message is
    // sent.
    EXPECT_EQ(add(host, &gone), 1);
    EXPECT_EQ(g_log.size(), 1u);

    clear();
    EXPECT_EQ(add(host, &a), 1);  // the list started again
    clear();
    // With a file still listed, this would have logged kEnable messages. The size staying at 1
    // shows that clear really emptied the list.
    EXPECT_EQ(open(host, &control, u"c", u"t"), 0);
    EXPECT_EQ(g_log.size(), 1u);
}

// The bundle is picked while the library loads, so each case prepares the installation and the
// language first and then judges the load result and the trace text.
TEST_F(SongLookupModule, LanguageBundleChoice) {
    struct Case {
        const char* name;
        const char16_t* language;
        std::initializer_list<const char*> bundles;
        bool loads;
        const char* traced;  // a line the trace holds, or null
        const char* absent;  // a text the trace must not hold, or null
    } cases[] = {
        {"no value: Korean",
         nullptr,
         {"tHubKor.lang", "tHubEng.lang"},
         true,
         "bundle: tHubKor.lang",
         nullptr},
        {"upper case is compared lower-cased",
         u"JPN",
         {"tHubKor.lang", "tHubJpn.lang"},
         true,
         "bundle: tHubJpn.lang",
         nullptr},
        {"unknown value: Korean", u"xyz", {"tHubKor.lang"}, true, "bundle: tHubKor.lang", nullptr},
        {"Korean missing: string 587, load refused",
         nullptr,
         {"tHubEng.lang"},
         false,
         "AppMessageBox: \xED\x95\x84\xEC\x9A\x94\xED\x95\x9C",
         nullptr},
        {"English missing: string 587 in English",
         u"eng",
         {"tHubKor.lang"},
         false,
         "AppMessageBox: Required resource file",
         nullptr},
        {"no bundle at all: silent", u"eng", {}, false, nullptr, "AppMessageBox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the installation and the trace are removed, so neither a bundle nor a traced line
        // from the previous case can decide this one.
        fs::remove_all(tmp / "inst");
        fs::remove(trace);
        installWith(c.bundles);
        setLanguage(c.language);
        // A local handle is used instead of load(), because that helper treats a refused load as a
        // failure and some cases expect one.
        HMODULE h = LoadLibraryW(u"SongLookup.dll");
        if (c.loads) {
            ASSERT_NE(h, nullptr) << GetLastError();
            // The library must be out of the process before the next case, otherwise that case
            // would not run the start-up choice again.
            FreeLibrary(h);
        } else {
            EXPECT_EQ(h, nullptr);
            // A refusal must reach the caller as a failed initialisation, and the module must not
            // stay behind in the list of loaded modules.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
            EXPECT_EQ(GetModuleHandleW(u"SongLookup.dll"), nullptr);
        }
        const std::string log = readAll(trace);
        if (c.traced) {
            EXPECT_NE(log.find(c.traced), std::string::npos) << log;
        }
        if (c.absent) {
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
        }
    }
}

// The host holds the Korean strings while the module loads with English ones. The missing-bundle
// cases show that string 587 exists in both languages, so a replaced host table would change the
// text read at the end.
TEST_F(SongLookupModule, TheHostsStringsStayItsOwn) {
    CResourceModule own;
    ASSERT_TRUE(own.Load(*talmo::fs::toWindows(build + "/bin/tHubKor.lang")));
    const std::u16string before = talmo::resources::loadString(587);
    ASSERT_FALSE(before.empty());
    setLanguage(u"eng");
    load();
    FreeLibrary(module);
    // Cleared so that TearDown does not free the same handle twice.
    module = nullptr;
    EXPECT_EQ(talmo::resources::loadString(587), before);
}

// The sheet's hidden window is of the loaded library's own class: after a free, a load of the
// library at another address opens the sheet through its own code, not the freed load's.
TEST_F(SongLookupModule, TheSheetOpensAgainAfterALoadAtAnotherAddress) {
    // QApplication keeps references to argc and argv, so they must live as long as it does. The
    // object is made once and shared by the tests that need it.
    static int argc = 1;
    static char name[] = "songlookup_module_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    constexpr char16_t kSheetClass[] = u"TalmoSongLookupSheet";
    const fs::path song = tmp / "a.mp3";
    std::ofstream(song) << "x";
    CSongItem a;
    a.m_strPath = *talmo::fs::toWindows(song.string());

    // No identification service is registered here: the sheet is made, then the call ends.
    load();
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, &a, 1), 0);
    WNDCLASSW info{};
    ASSERT_TRUE(GetClassInfoW(nullptr, kSheetClass, &info));
    // The window procedure's address tells which load registered the class, since moduleOf maps a
    // code address back to its module.
    const WNDPROC first = info.lpfnWndProc;
    EXPECT_EQ(talmo::fs::moduleOf(reinterpret_cast<const void*>(first)), module);
    FreeLibrary(module);
    module = nullptr;
    // The rest of the test depends on a real unload, so it stops here if the library is still
    // present.
    ASSERT_EQ(GetModuleHandleW(u"SongLookup.dll"), nullptr) << "the free unloads it";
    EXPECT_FALSE(GetClassInfoW(nullptr, kSheetClass, &info));

    // The freed code's place stays taken, and the next load is a copy of its own.
    talmo::testkit::AddressHold hold(reinterpret_cast<const void*>(first));
    ASSERT_TRUE(hold.holds());
    // Korean alone is enough, because SetUp removed the language value and Korean is then the
    // choice.
    installWith({"tHubKor.lang"});
    load();
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, &a, 1), 0);
    ASSERT_TRUE(GetClassInfoW(nullptr, kSheetClass, &info));
    EXPECT_NE(info.lpfnWndProc, first);
    EXPECT_EQ(talmo::fs::moduleOf(reinterpret_cast<const void*>(info.lpfnWndProc)), module);
    // Two sheet calls over two loads leave the count where it began, so references taken were
    // given back.
    EXPECT_EQ(control.refs, 1u);
}

// Two loads of the library at once (two files): the one that stays registers the sheet's class
// of its own when the other, whose class held the name, is freed.
TEST_F(SongLookupModule, TheLoadThatStaysRegistersItsOwnClass) {
    static int argc = 1;
    static char name[] = "songlookup_module_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    constexpr char16_t kSheetClass[] = u"TalmoSongLookupSheet";
    const fs::path song = tmp / "a.mp3";
    std::ofstream(song) << "x";
    CSongItem a;
    a.m_strPath = *talmo::fs::toWindows(song.string());

    load();
    // load() is about to overwrite module, so this test has to keep the first handle and free it
    // itself.
    const HMODULE first = module;
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, &a, 1), 0);
    installWith({"tHubKor.lang"});
    load();
    // The copy under tmp is a different file, so it gets a handle of its own instead of another
    // reference to the first load.
    ASSERT_NE(module, first);
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, &a, 1), 0);
    WNDCLASSW info{};
    ASSERT_TRUE(GetClassInfoW(nullptr, kSheetClass, &info));
    // While both are loaded the name still belongs to the first one, yet the second load's sheet
    // call above succeeded.
    EXPECT_EQ(talmo::fs::moduleOf(reinterpret_cast<const void*>(info.lpfnWndProc)), first);

    FreeLibrary(first);
    // Freeing the first load takes its class away, and the remaining load registers its own at the
    // next sheet call, not at this point.
    EXPECT_FALSE(GetClassInfoW(nullptr, kSheetClass, &info));
    EXPECT_EQ(sheet(host, &control, u"c", u"t", 0, &a, 1), 0);
    ASSERT_TRUE(GetClassInfoW(nullptr, kSheetClass, &info));
    EXPECT_EQ(talmo::fs::moduleOf(reinterpret_cast<const void*>(info.lpfnWndProc)), module);
}

}  // namespace
