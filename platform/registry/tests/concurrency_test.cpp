#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "reg_helpers.h"

extern char** environ;

// The sanitizer's allocator calls these on every allocation and release (absent without it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          std::size_t),
                                                         void (*onFree)(const volatile void*))
    __attribute__((weak));

using namespace regtest;

namespace {

pid_t startWriter(const std::string& store, const std::string& key, const std::string& prefix,
                  int count) {
    std::string n = std::to_string(count);
    const char* argv[] = {REGISTRY_TEST_WRITER, store.c_str(), key.c_str(),
                          prefix.c_str(),       n.c_str(),     nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, REGISTRY_TEST_WRITER, nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0)
        return -1;
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::atomic<bool> g_counting{false};
std::atomic<int> g_memoryCalls{0};
void countMalloc(const volatile void*, std::size_t) {
    if (g_counting) ++g_memoryCalls;
}
void countFree(const volatile void*) {
    if (g_counting) ++g_memoryCalls;
}

DWORD valueCount(HKEY h) {
    DWORD count = 0;
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    return count;
}

}  // namespace

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    // This process holds a handle on the key all along, as a running component would.
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Stress", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(valueCount(h), 0u);

    pid_t a = startWriter(path_, "Software\\Stress", "a", 1000);
    pid_t b = startWriter(path_, "Software\\Stress", "b", 1000);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(waitFor(a), 0);
    EXPECT_EQ(waitFor(b), 0);

    // The open handle sees the other processes' writes.
    EXPECT_EQ(valueCount(h), 2000u);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < 1000; ++i) {
            std::u16string name = talmo::toUtf16(prefix + std::to_string(i));
            char16_t buf[32];
            DWORD size = sizeof buf;
            ASSERT_EQ(RegQueryValueExW(h, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(buf), &size),
                      ERROR_SUCCESS)
                << talmo::toUtf8(name);
            EXPECT_EQ(std::u16string(buf), name + u"-value");
        }
    }
    RegCloseKey(h);
    // The independent reader agrees.
    EXPECT_EQ(run("sqlite3 '" + path_ + "' \"SELECT count(*) FROM vals\""), "2000");
}

// The stamp stays while nothing changes and moves with a write of this process, of another
// process and with another store put in use.
TEST_F(RegistryTest, TheChangeStampMovesWithEveryChangeOfTheStoreInUse) {
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Stamp", u"v", 1), ERROR_SUCCESS);
    auto stamp = talmo::registry::changeStamp();
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Stamp"));  // a read changes nothing
    EXPECT_EQ(talmo::registry::changeStamp(), stamp);

    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Stamp", u"v", 2), ERROR_SUCCESS);
    EXPECT_NE(talmo::registry::changeStamp(), stamp);
    stamp = talmo::registry::changeStamp();

    pid_t p = startWriter(path_, "Software\\Other", "x", 1);
    ASSERT_GT(p, 0);
    EXPECT_EQ(waitFor(p), 0);
    EXPECT_NE(talmo::registry::changeStamp(), stamp);
    stamp = talmo::registry::changeStamp();

    setenv("TALMO_REGISTRY", (dir_ + "/other.db").c_str(), 1);
    talmo::registry::reopenStore();
    EXPECT_NE(talmo::registry::changeStamp(), stamp);
    setenv("TALMO_REGISTRY", path_.c_str(), 1);
    talmo::registry::reopenStore();
    EXPECT_EQ(talmo::registry::changeStamp(), stamp);
}

TEST_F(RegistryTest, ThreadsOfOneProcessShareTheStore) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 250; ++i) {
                std::u16string key = u"Software\\Threads\\T" + talmo::toUtf16(std::to_string(t));
                if (setDword(HKEY_CURRENT_USER, key, talmo::toUtf16(std::to_string(i)),
                             static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    ++failures;
                // Reads interleave with the other threads' writes.
                if (!keyExists(HKEY_CURRENT_USER, key)) ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < 4; ++t) {
        HKEY h = nullptr;
        std::u16string key = u"Software\\Threads\\T" + talmo::toUtf16(std::to_string(t));
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
        EXPECT_EQ(valueCount(h), 250u);
        RegCloseKey(h);
    }
}

TEST_F(RegistryTest, VolatileKeysEndWithTheBoot) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Session", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Durable", u"v", 1), ERROR_SUCCESS);
    // The store last saw another boot: the next process to open it drops the volatile keys.
    run("sqlite3 '" + path_ + "' \"UPDATE meta SET v = 'an earlier boot' WHERE k = 'boot'\"");
    pid_t p = startWriter(path_, "Software\\Other", "x", 1);
    ASSERT_GT(p, 0);
    EXPECT_EQ(waitFor(p), 0);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Session"));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Durable"));
}

TEST_F(RegistryTest, AForkedChildUsesAConnectionOfItsOwn) {
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Fork", u"parent", 1), ERROR_SUCCESS);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fork", 0, KEY_ALL_ACCESS, &h),
              ERROR_SUCCESS);
    pid_t pid = fork();
    if (pid == 0) {
        // The inherited handle still works, through the child's own connection.
        DWORD n = 2;
        LSTATUS st = RegSetValueExW(h, u"child", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
        _exit(st == ERROR_SUCCESS && keyExists(HKEY_CURRENT_USER, u"Software\\Fork") ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitFor(pid), 0);
    EXPECT_EQ(valueCount(h), 2u);
    RegCloseKey(h);
}

// fork() in a threaded process: another thread may hold the allocator's lock at that moment, so a
// child that takes or frees memory before it execs can wait forever (a library starting a helper
// program from its own thread hung that way). What the registry runs in the child uses none.
TEST_F(RegistryTest, WhatRunsInAForkedChildTakesAndFreesNoMemory) {
    if (!__sanitizer_install_malloc_and_free_hooks)
        GTEST_SKIP() << "only the sanitizer's allocator reports its calls";
    static const bool hooked =
        __sanitizer_install_malloc_and_free_hooks(&countMalloc, &countFree) != 0;
    ASSERT_TRUE(hooked);
    // Two stores open in this process.
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Fork", u"first", 1), ERROR_SUCCESS);
    setenv("TALMO_REGISTRY", (dir_ + "/second.db").c_str(), 1);
    talmo::registry::reopenStore();
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Fork", u"second", 2), ERROR_SUCCESS);
    g_memoryCalls = 0;
    g_counting = true;
    const pid_t pid = fork();
    if (pid == 0) _exit(std::min(g_memoryCalls.load(), 100));
    g_counting = false;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitFor(pid), 0) << "allocations and releases in the child";
    // The child that goes on to use the registry still gets a connection of its own.
    const pid_t user = fork();
    if (user == 0)
        _exit(setDword(HKEY_CURRENT_USER, u"Software\\Fork", u"child", 3) == ERROR_SUCCESS ? 0 : 1);
    ASSERT_GT(user, 0);
    EXPECT_EQ(waitFor(user), 0);
    EXPECT_EQ(run("sqlite3 '" + dir_ + "/second.db' \"SELECT count(*) FROM vals\""), "2");
}

// Each command of the program is a process of its own that writes a few settings and ends. The
// log of the writes is folded into the store as they end: a process that opens the store does
// not first read megabytes of it back.
TEST_F(RegistryTest, TheWriteLogStaysSmallAcrossProcesses) {
    constexpr int kWriters = 8;
    constexpr int kValuesEach = 40;
    constexpr std::uintmax_t kLogBound = 64 * 1024;  // a few pages
    struct Case {
        const char* what;
        std::string store;
    } cases[] = {
        {"each process alone", dir_ + "/alone.db"},
        {"beside a process that keeps the store open", path_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int w = 0; w < kWriters; ++w) {
            const pid_t p =
                startWriter(c.store, "Software\\Commands", "w" + std::to_string(w), kValuesEach);
            ASSERT_GT(p, 0);
            ASSERT_EQ(waitFor(p), 0);
        }
        std::error_code ec;
        const std::uintmax_t log = std::filesystem::file_size(c.store + "-wal", ec);
        EXPECT_LE(ec ? 0 : log, kLogBound);
        // Nothing written is lost on the way: an independent reader finds every value.
        EXPECT_EQ(run("sqlite3 '" + c.store + "' \"SELECT count(*) FROM vals\""),
                  std::to_string(kWriters * kValuesEach));
    }
}
