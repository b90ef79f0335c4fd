#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "win/file.h"
#include "win/mutex.h"

using fstest::u;

namespace {

std::string uniqueName(const char* what) {
    return std::string("TalmoFsTest-") + what + "-" + std::to_string(getpid());
}

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

class NamedMutexes : public ::testing::Test {
  protected:
    void TearDown() override { talmo::fs::setNamedWaitLimit(INFINITE); }
};

TEST_F(NamedMutexes, AHolderKilledIsAbandonedAndTheWaiterAcquires) {
    const std::string name = uniqueName("killed");
    fstest::Peer holder("fs_test_peer", {"hold", name});
    ASSERT_EQ(holder.readLine(), "held");

    HANDLE m = CreateMutexW(nullptr, TRUE, u(name).c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // bInitialOwner does nothing for a mutex that existed: nothing to release.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(m, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(msSince(start), 190);

    // An endless wait on a holder that never lets go is bounded and reported as a failure.
    talmo::fs::setNamedWaitLimit(300);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(msSince(start), 290);
    EXPECT_LT(msSince(start), 5000);

    holder.kill(SIGKILL);
    holder.wait();
    EXPECT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_ABANDONED_0));
    EXPECT_TRUE(ReleaseMutex(m));
    // Released properly, it is no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

TEST_F(NamedMutexes, AnEndlessWaitEndsWhenTheOtherProcessReleases) {
    const std::string name = uniqueName("released");
    fstest::Peer holder("fs_test_peer", {"hold-for", name, "300"});
    ASSERT_EQ(holder.readLine(), "held");
    HANDLE m = CreateMutexW(nullptr, FALSE, u(name).c_str());
    ASSERT_NE(m, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(holder.readLine(), "released");
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    int status = holder.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a process read under a named mutex is still what stands while no other process held it
// since: the epoch tells, unchanged across this process's own holdings, changed by another's.
TEST_F(NamedMutexes, TheEpochChangesWhenAnotherProcessHeldTheMutex) {
    const std::string name = uniqueName("epoch");
    HANDLE m = CreateMutexW(nullptr, FALSE, u(name).c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(talmo::fs::namedMutexEpoch(m), 0u);  // not held
    ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    const std::uint64_t first = talmo::fs::namedMutexEpoch(m);
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(talmo::fs::namedMutexEpoch(m), 0u);
    // Held again by this process alone, by another of its threads too: the same epoch.
    std::thread([&] {
        ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(talmo::fs::namedMutexEpoch(m), first);
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(talmo::fs::namedMutexEpoch(m), first);
    EXPECT_TRUE(ReleaseMutex(m));
    // Asked without taking it: nobody else took it since, whatever this process did.
    EXPECT_FALSE(talmo::fs::namedMutexTakenElsewhereSince(m, first));
    EXPECT_TRUE(talmo::fs::namedMutexTakenElsewhereSince(m, 0));
    EXPECT_TRUE(talmo::fs::namedMutexTakenElsewhereSince(nullptr, first));
    // Another process takes and lets go of it in between.
    {
        fstest::Peer other("fs_test_peer", {"hold-for", name, "0"});
        EXPECT_EQ(other.readLine(), "held");
        EXPECT_TRUE(talmo::fs::namedMutexTakenElsewhereSince(m, first));  // held there now
        EXPECT_EQ(other.readLine(), "released");
        const int status = other.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(talmo::fs::namedMutexTakenElsewhereSince(m, first));
    ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    const std::uint64_t after = talmo::fs::namedMutexEpoch(m);
    EXPECT_NE(after, first);
    EXPECT_NE(after, 0u);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(talmo::fs::namedMutexTakenElsewhereSince(m, after));
    EXPECT_TRUE(talmo::fs::namedMutexTakenElsewhereSince(m, first));
    // A thread of this process that ended holding it may have left its work half done.
    std::thread([&] {
        ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    }).join();
    ASSERT_EQ(WaitForSingleObject(m, 5000), static_cast<DWORD>(WAIT_ABANDONED_0));
    EXPECT_NE(talmo::fs::namedMutexEpoch(m), after);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

TEST_F(NamedMutexes, OwnershipIsPerThreadAndRecursive) {
    const std::u16string name = u(uniqueName("threads"));
    HANDLE a = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A second handle of the same name in the same process is the same mutex.
    HANDLE b = CreateMutexW(nullptr, FALSE, (u"Local\\" + name).c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // recursion

    std::atomic<DWORD> other{0}, notOwner{0}, got{0};
    std::thread t([&] {
        other = WaitForSingleObject(a, 50);
        notOwner = ReleaseMutex(a) ? 0 : GetLastError();
        got = WaitForSingleObject(b, 5000);
        ReleaseMutex(b);
    });
    while (other == 0 && notOwner == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_TRUE(ReleaseMutex(b));  // the second level: now it is free
    t.join();
    EXPECT_EQ(other.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(notOwner.load(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(got.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(a);
    CloseHandle(b);

    // Once every handle is closed the name is free again.
    HANDLE c = CreateMutexW(nullptr, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(c);
}

TEST_F(NamedMutexes, AThreadEndingAsOwnerAbandonsIt) {
    const std::u16string name = u(uniqueName("thread-end"));
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    HANDLE worker = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 1000); }, m, 0,
        nullptr);
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(WaitForSingleObject(worker, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(worker);
    EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_ABANDONED_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(NamedMutexes, OpeningNamesAndUnnamedMutexes) {
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u(uniqueName("nobody")).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const std::u16string name = u(uniqueName("open") + " with \xEC\x9D\x8C blanks/and:marks");
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(WaitForSingleObject(o, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));  // any handle of the mutex releases it
    CloseHandle(o);
    CloseHandle(m);

    HANDLE local = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(ReleaseMutex(local));
    EXPECT_FALSE(ReleaseMutex(local));
    CloseHandle(local);

    // The lock files live in a folder of the user's own that nobody else may enter.
    const std::string folder = talmo::fs::runtimeFolder();
    ASSERT_FALSE(folder.empty());
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(NamedMutexes, ARuntimeFolderOfSomeoneElseIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to make a folder owned by another user";
    fstest::TempTree tree;
    std::filesystem::create_directories(tree.path("run/talmo"));
    ASSERT_EQ(chown(tree.path("run/talmo").c_str(), 12345, 12345), 0);
    setenv("XDG_RUNTIME_DIR", tree.path("run").c_str(), 1);
    EXPECT_EQ(talmo::fs::runtimeFolder(), "");
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"TalmoFsTest-refused"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
