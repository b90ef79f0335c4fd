#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"
#include "talmo/testkit/address_hold.h"
#include "win/module.h"
#include "win/path.h"
#include "win/window.h"

using fstest::n;
using fstest::u;

namespace {

class Modules : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TALMO_HOME");
        fstest::useDrives("");
        build = std::getenv("TALMO_BUILD_DIR") ? std::getenv("TALMO_BUILD_DIR") : "";
        if (build.empty()) GTEST_SKIP() << "TALMO_BUILD_DIR not set";
    }
    std::string build;
};

using AnswerFn = int (*)();

TEST_F(Modules, BareNamesLoadFromTheLibraryFolder) {
    EXPECT_EQ(talmo::fs::installRoot(), std::filesystem::canonical(build).string());
    for (const char16_t* name : {u"talmo_fs_testmod.dll", u"TALMO_FS_TESTMOD",
                                 u"talmo_fs_testmod.so", u"Talmo_Fs_TestMod.DLL"}) {
        SCOPED_TRACE(n(name));
        HMODULE h = LoadLibraryW(name);
        ASSERT_NE(h, nullptr) << GetLastError();
        auto fn = reinterpret_cast<AnswerFn>(GetProcAddress(h, "talmo_fs_testmod_answer"));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(GetProcAddress(h, "missing"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(1)), nullptr);

        char16_t file[MAX_PATH];
        DWORD len = GetModuleFileNameW(h, file, MAX_PATH);
        ASSERT_GT(len, 0u);
        EXPECT_TRUE(std::u16string(file).ends_with(u"\\lib\\talmo_fs_testmod.so"));
        EXPECT_EQ(talmo::fs::toNative(file),
                  std::filesystem::canonical(build + "/lib/talmo_fs_testmod.so").string());
        EXPECT_EQ(talmo::fs::moduleOf(reinterpret_cast<const void*>(fn)), h);
        EXPECT_EQ(GetModuleHandleW(u"talmo_fs_testmod.dll"), h);
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST_F(Modules, NothingOutsideTheInstallationLoads) {
    // A copy of the module outside the installation, and a link in lib/ that leads out.
    fstest::TempTree tree;
    std::filesystem::copy_file(build + "/lib/talmo_fs_testmod.so", tree.path("evil.so"));
    SetLastError(0);
    auto outside = talmo::fs::toWindows(tree.path("evil.so"));
    ASSERT_TRUE(outside);
    EXPECT_EQ(LoadLibraryW(outside->c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(LoadLibraryW(u(tree.path("evil.so")).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(LoadLibraryW(u"..\\..\\..\\evil"), nullptr);

    const std::string link = build + "/lib/talmo_fs_test_link_" + std::to_string(getpid()) + ".so";
    std::filesystem::create_symlink(tree.path("evil.so"), link);
    HMODULE h = LoadLibraryW(u(std::filesystem::path(link).filename().string()).c_str());
    DWORD err = GetLastError();
    std::filesystem::remove(link);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(LoadLibraryW(u"no_such_module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Missing files in folders shorter than the installation's own: refused, not a crash.
    for (const char16_t* name : {u"/x.so", u"/tmp/no_such_module.so", u"C:\\x.dll"}) {
        SCOPED_TRACE(n(name));
        EXPECT_EQ(LoadLibraryW(name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }

    // TALMO_HOME names another installation.
    std::filesystem::create_directories(tree.path("inst/lib"));
    std::filesystem::copy_file(build + "/lib/talmo_fs_testmod.so", tree.path("inst/lib/other.so"));
    setenv("TALMO_HOME", tree.path("inst").c_str(), 1);
    HMODULE other = LoadLibraryW(u"other.dll");
    ASSERT_NE(other, nullptr);
    FreeLibrary(other);
    EXPECT_EQ(LoadLibraryW(u"talmo_fs_testmod.dll"), nullptr);
    unsetenv("TALMO_HOME");
}

TEST_F(Modules, ModulesNamedInTheProgramFolderLoadFromTheSamePlaceUnderLib) {
    // An installation whose bin/Plugins is empty and whose lib/Plugins holds the module.
    fstest::TempTree tree;
    std::filesystem::create_directories(tree.path("inst/bin/Plugins"));
    std::filesystem::create_directories(tree.path("inst/lib/Plugins"));
    std::filesystem::copy_file(build + "/lib/talmo_fs_testmod.so",
                               tree.path("inst/lib/Plugins/Lyrics.so"));
    setenv("TALMO_HOME", tree.path("inst").c_str(), 1);
    auto inBin = talmo::fs::toWindows(tree.path("inst/bin"));
    ASSERT_TRUE(inBin);
    HMODULE h = LoadLibraryW((*inBin + u"\\Plugins\\LYRICS.dll").c_str());
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h) FreeLibrary(h);
    // Only the program folder maps: another folder of the installation does not.
    std::filesystem::create_directories(tree.path("inst/share/Plugins"));
    auto inShare = talmo::fs::toWindows(tree.path("inst/share"));
    EXPECT_EQ(LoadLibraryW((*inShare + u"\\Plugins\\Lyrics.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    unsetenv("TALMO_HOME");
}

// An installation whose lib/ is a link into another installation's lib/ loads the modules the
// folder holds, by every form of their name; a module file linked out of that folder still does
// not load.
TEST_F(Modules, ALibFolderThatLeadsIntoAnotherInstallationLoadsItsModules) {
    fstest::TempTree tree;
    std::filesystem::create_directories(tree.path("other/lib"));
    std::filesystem::create_directories(tree.path("inst/bin"));
    std::filesystem::create_directories(tree.path("elsewhere"));
    std::filesystem::copy_file(build + "/lib/talmo_fs_testmod.so", tree.path("other/lib/mod.so"));
    std::filesystem::copy_file(build + "/lib/talmo_fs_testmod.so", tree.path("elsewhere/out.so"));
    std::filesystem::create_symlink(tree.path("elsewhere/out.so"), tree.path("other/lib/out.so"));
    std::filesystem::create_directory_symlink(tree.path("other/lib"), tree.path("inst/lib"));
    setenv("TALMO_HOME", tree.path("inst").c_str(), 1);
    auto throughLink = talmo::fs::toWindows(tree.path("inst/lib/mod.so"));
    auto itsFolder = talmo::fs::toWindows(tree.path("other/lib/mod.so"));
    ASSERT_TRUE(throughLink && itsFolder);
    for (const std::u16string& name :
         {std::u16string(u"mod.dll"), *throughLink, *itsFolder, u(tree.path("inst/lib/mod.so"))}) {
        SCOPED_TRACE(n(name));
        HMODULE h = LoadLibraryW(name.c_str());
        EXPECT_NE(h, nullptr) << GetLastError();
        if (h) FreeLibrary(h);
    }
    EXPECT_EQ(LoadLibraryW(u"out.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    unsetenv("TALMO_HOME");
}

TEST_F(Modules, ProgramFileName) {
    char16_t file[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, file, MAX_PATH);
    ASSERT_GT(len, 0u);
    EXPECT_TRUE(std::u16string(file).ends_with(u"\\bin\\fs_tests"));
    char16_t small[5];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[4], 0);
    EXPECT_EQ(std::u16string(small), std::u16string(file, 4));
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

// A module's DllMain runs on its first load and its last free only; a refused start unloads it
// and fails the load.
TEST_F(Modules, DllMainRunsOnFirstLoadAndLastFree) {
    fstest::TempTree tree;
    const std::string log = tree.path("main.log");
    setenv("TALMO_TESTMOD_LOG", log.c_str(), 1);
    unsetenv("TALMO_TESTMOD_REFUSE");
    auto calls = [&] {
        std::ifstream in(log);
        std::string all, line;
        while (std::getline(in, line))
            all += line + ";";
        std::filesystem::remove(log);
        return all;
    };
    HMODULE a = LoadLibraryW(u"talmo_fs_testmain.dll");
    ASSERT_NE(a, nullptr) << GetLastError();
    HMODULE b = LoadLibraryW(u"talmo_fs_testmain.dll");
    EXPECT_EQ(a, b);
    EXPECT_EQ(calls(), "attach;");
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(calls(), "");
    EXPECT_NE(GetModuleHandleW(u"talmo_fs_testmain.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(calls(), "detach;");
    EXPECT_EQ(GetModuleHandleW(u"talmo_fs_testmain.dll"), nullptr);

    // A module without the export loads as before.
    HMODULE plain = LoadLibraryW(u"talmo_fs_testmod.dll");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(FreeLibrary(plain));
    EXPECT_EQ(calls(), "");

    setenv("TALMO_TESTMOD_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibraryW(u"talmo_fs_testmain.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleW(u"talmo_fs_testmain.dll"), nullptr);
    EXPECT_EQ(calls(), "attach;");
    // Once refused, the next load starts it again.
    unsetenv("TALMO_TESTMOD_REFUSE");
    HMODULE again = LoadLibraryW(u"talmo_fs_testmain.dll");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(calls(), "attach;detach;");
    unsetenv("TALMO_TESTMOD_LOG");
}

// The line of /proc/self/maps that holds `address` ("" when none does).
std::string mappingAt(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2 && from <= at && at < to)
            return line;
    }
    return "";
}

using OpenWindowFn = HWND (*)();
using ProcedureFn = WNDPROC (*)();

// A library's window class goes with the library: after the free that unloads it, a load of the
// library at another address registers its own class again and its windows run the new load's
// code. Also when a window of the old load was left standing (its caller's fault): that window
// no longer calls the code that went.
TEST_F(Modules, AFreedLibrarysWindowClassGoesWithIt) {
    constexpr char16_t kClass[] = u"TalmoFsTestModuleWindow";
    for (bool leaveWindow : {false, true}) {
        SCOPED_TRACE(leaveWindow ? "a window left standing" : "its windows destroyed");
        // Two copies of the module: each load maps a file of its own.
        fstest::TempTree tree;
        std::filesystem::create_directories(tree.path("inst/lib"));
        for (const char* copy : {"first.so", "second.so"})
            std::filesystem::copy_file(build + "/lib/talmo_fs_testwnd.so",
                                       tree.path(std::string("inst/lib/") + copy));
        setenv("TALMO_HOME", tree.path("inst").c_str(), 1);

        HMODULE first = LoadLibraryW(u"first.dll");
        ASSERT_NE(first, nullptr) << GetLastError();
        auto open = reinterpret_cast<OpenWindowFn>(GetProcAddress(first, "talmo_fs_testwnd_open"));
        auto proc =
            reinterpret_cast<ProcedureFn>(GetProcAddress(first, "talmo_fs_testwnd_procedure"));
        ASSERT_TRUE(open && proc);
        const WNDPROC old = proc();
        HWND w = open();
        ASSERT_NE(w, nullptr) << GetLastError();
        EXPECT_EQ(SendMessageW(w, WM_APP, 0, 0), reinterpret_cast<LRESULT>(old));
        if (!leaveWindow) {
            EXPECT_TRUE(DestroyWindow(w));
        }
        EXPECT_TRUE(FreeLibrary(first));
        ASSERT_EQ(GetModuleHandleW(u"first.dll"), nullptr) << "the free unloads it";

        WNDCLASSW info{};
        EXPECT_FALSE(GetClassInfoW(nullptr, kClass, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
        if (leaveWindow) {
            EXPECT_TRUE(IsWindow(w));
            EXPECT_EQ(SendMessageW(w, WM_APP, 0, 0), 0) << "the code that went is not called";
        }

        // The old code's place stays taken: the next load lands elsewhere, and a call to the old
        // address faults instead of finding the same code there again.
        talmo::testkit::AddressHold hold(reinterpret_cast<const void*>(old));
        // Another mapping may have taken the place meanwhile (the sanitizer's allocator maps
        // into the gap an unload leaves): no load lands there either, as long as it is no
        // loaded library's.
        Dl_info where{};
        ASSERT_TRUE(hold.holds() || dladdr(reinterpret_cast<const void*>(old), &where) == 0)
            << mappingAt(reinterpret_cast<const void*>(old));
        HMODULE second = LoadLibraryW(u"second.dll");
        ASSERT_NE(second, nullptr) << GetLastError();
        open = reinterpret_cast<OpenWindowFn>(GetProcAddress(second, "talmo_fs_testwnd_open"));
        proc = reinterpret_cast<ProcedureFn>(GetProcAddress(second, "talmo_fs_testwnd_procedure"));
        ASSERT_TRUE(open && proc);
        ASSERT_NE(proc(), old);
        HWND again = open();
        ASSERT_NE(again, nullptr) << GetLastError();
        EXPECT_EQ(SendMessageW(again, WM_APP, 0, 0), reinterpret_cast<LRESULT>(proc()));
        ASSERT_TRUE(GetClassInfoW(nullptr, kClass, &info));
        EXPECT_EQ(info.lpfnWndProc, proc());

        EXPECT_TRUE(DestroyWindow(again));
        if (leaveWindow) {
            EXPECT_TRUE(DestroyWindow(w));
        }
        EXPECT_TRUE(FreeLibrary(second));
        EXPECT_FALSE(GetClassInfoW(nullptr, kClass, &info));
        unsetenv("TALMO_HOME");
    }
}

}  // namespace
