// Threads, priorities, critical sections and clocks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "testutil.h"
#include "win/sysinfo.h"
#include "win/utf.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

// Tests keep this on their own stack and pass its address to the thread, so they have to wait for
// the thread before returning. `ran` and `tid` are atomic because the thread writes them and the
// test reads them.
struct Shared {
    std::atomic<int> ran{0};
    std::atomic<DWORD> tid{0};
    HANDLE go = nullptr;
};

TEST(Threads, CreateSuspendedRunsOnlyAfterResume) {
    Shared s;
    DWORD tid = 0;
    Handle h(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->tid = GetCurrentThreadId();
            ++s->ran;
            return 17;
        },
        &s, CREATE_SUSPENDED, &tid));
    ASSERT_TRUE(h.h);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(GetThreadId(h), tid);
    // The wait has to time out. A thread that ignored CREATE_SUSPENDED would have 30 ms to run,
    // and `ran` would then show it.
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
    EXPECT_EQ(s.ran.load(), 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // A suspended thread that has not started can be suspended further.
    EXPECT_EQ(SuspendThread(h), 1u);
    // ResumeThread returns the suspend count from before the call. Creation made it 1 and
    // SuspendThread 2, so this call returns 2 and leaves 1, which still holds the thread. The next
    // returns 1 and leaves 0, and only then does the routine run.
    EXPECT_EQ(ResumeThread(h), 2u);
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(s.ran.load(), 1);
    EXPECT_EQ(s.tid.load(), tid);
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 17u);
    // The thread has ended but its handle is still open: the call reports a count of 0 and not the
    // failure value.
    EXPECT_EQ(ResumeThread(h), 0u);
}

TEST(Threads, BeginThreadExGivesHandleAndId) {
    Shared s;
    unsigned tid = 0;
    std::uintptr_t raw = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            static_cast<Shared*>(p)->tid = GetCurrentThreadId();
            return 5;
        },
        &s, CREATE_SUSPENDED, &tid);
    // _beginthreadex reports failure as 0, so the integer is checked before it becomes an owned
    // handle.
    ASSERT_NE(raw, 0u);
    Handle h(reinterpret_cast<HANDLE>(raw));
    EXPECT_EQ(ResumeThread(h), 1u);
    ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(s.tid.load(), tid);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 5u);
    // Without a routine there is nothing to run, and the call must fail with 0.
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
}

TEST(Threads, SuspendIsHonouredOnlyWhereSafe) {
    // A running thread cannot be stopped from outside.
    Handle stop = manualEvent();
    Handle running(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            return 0;
        },
        stop.h, 0, nullptr));
    // Nothing waits for the routine to begin first, so the refusal must hold whether or not the
    // thread has reached its wait. 0xFFFFFFFF is the failure value, not a count.
    EXPECT_EQ(SuspendThread(running), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetEvent(stop);
    // The thread uses `stop` until it ends, so it is waited for while that event is still open.
    WaitForSingleObject(running, 5000);

    // A thread suspends itself and sleeps until resumed.
    std::atomic<DWORD> suspendAnswer{0xDEAD};
    std::atomic<bool> after{false};
    // A lambda that captures nothing converts to a thread routine, so the locals it writes travel
    // through the parameter as pointers.
    struct Ctx {
        std::atomic<DWORD>* answer;
        std::atomic<bool>* after;
    } ctx{&suspendAnswer, &after};
    Handle self(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            *c->answer = SuspendThread(GetCurrentThread());
            *c->after = true;
            return 0;
        },
        &ctx, 0, nullptr));
    DWORD prev;
    // A single ResumeThread could come before the thread has suspended itself, change nothing and
    // leave it asleep for good. Repeating while the answer is 0 closes that gap. A failure value
    // also ends the loop and is caught by the check for 1.
    while ((prev = ResumeThread(self)) == 0)  // 0: not suspended yet
        Sleep(1);
    EXPECT_EQ(prev, 1u);
    ASSERT_EQ(WaitForSingleObject(self, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(after.load());
    // SuspendThread hands back its answer only after the resume: the count before the call, 0. The
    // starting value 0xDEAD would show that the answer was never stored.
    EXPECT_EQ(suspendAnswer.load(), 0u);
}

TEST(Threads, ExitThreadUnwindsAndSetsTheCode) {
    // Static, because the destructor of a local class cannot reach the automatic variables of the
    // function around it.
    static std::atomic<bool> destroyed{false};
    struct Guard {
        ~Guard() { destroyed = true; }
    };
    Handle h(CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // `destroyed` becomes true only if ExitThread unwinds this frame. Ending the thread on
            // the spot would skip the destructor.
            Guard g;
            ExitThread(42);
        },
        nullptr, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(destroyed.load());
}

TEST(Threads, HandleClosedWhileTheThreadRuns) {
    // The thread outlives every handle to it; its object must too (ASan watches).
    Handle go = manualEvent(), done = manualEvent();
    struct Ctx {
        HANDLE go, done;
    };
    // On the heap, since the thread takes ownership and frees it through its unique_ptr. The two
    // handles inside are borrowed: the test's `go` and `done` close them.
    auto* ctx = new Ctx{go, done};
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
            WaitForSingleObject(c->go, INFINITE);
            // Its own object through the pseudo-handle, after the last real handle is gone.
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
            SetEvent(c->done);
            return 0;
        },
        ctx, 0, nullptr);
    ASSERT_TRUE(h);
    // The thread is still blocked on `go`, or has yet to reach it, so the last handle is surely
    // closed while the thread lives. With no handle left to wait on, the test learns of its
    // progress through `done`.
    ASSERT_TRUE(CloseHandle(h));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    Sleep(20);  // let it finish its exit after the signal
}

TEST(Threads, PrioritiesMapToNiceOrAreRecorded) {
    errno = 0;
    // Expected nice values are counted from the caller's own, so the test also holds when it is
    // started under a changed nice level.
    const int base = ::getpriority(PRIO_PROCESS, 0);
    struct Case {
        int level;
        int niceOffset;
        bool lowering;  // always allowed on Linux
    } cases[] = {
        {THREAD_PRIORITY_IDLE, 19, true},
        {THREAD_PRIORITY_LOWEST, 10, true},
        {THREAD_PRIORITY_BELOW_NORMAL, 5, true},
        {THREAD_PRIORITY_NORMAL, 0, true},
        {THREAD_PRIORITY_ABOVE_NORMAL, -5, false},
        {THREAD_PRIORITY_HIGHEST, -10, false},
        {THREAD_PRIORITY_TIME_CRITICAL, -20, false},
    };
    for (const auto& c : cases) {
        DWORD tid = 0;
        // Created suspended so that the thread is still there, and its id valid, when its nice
        // value is read.
        Handle h(CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, &tid));
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
        EXPECT_TRUE(SetThreadPriority(h, c.level)) << c.level;
        EXPECT_EQ(GetThreadPriority(h), c.level);
        // Raising a priority on Linux depends on privileges, so for those levels only the recorded
        // level is checked.
        if (c.lowering) {
            // Nice stops at 19. With a base of 5, LOWEST gives 15, while IDLE would give 24 and is
            // cut to 19. Linux accepts a thread id here and answers for that one thread.
            EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), std::min(19, base + c.niceOffset))
                << c.level;
        }
        ResumeThread(h);
        WaitForSingleObject(h, 5000);
        EXPECT_EQ(GetThreadPriority(h), c.level) << "kept after the end";
    }
    // Back up from a lowered level: Linux may refuse, the level is recorded anyway.
    Handle h(CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr));
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_IDLE));
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
    // The accepted levels are -15, -2 to 2, and 15, so 3, -3 and 14 lie just outside them.
    for (int bad : {3, -3, 14, 100}) {
        EXPECT_FALSE(SetThreadPriority(h, bad)) << bad;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    ResumeThread(h);
    WaitForSingleObject(h, 5000);
}

TEST(Threads, IdsAndWaitingForSeveralThreads) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    std::vector<Handle> hs;
    std::vector<HANDLE> raw;
    // Static, so that the thread routine can use them without a capture. Its one parameter already
    // carries the delay.
    static std::mutex m;
    static std::set<DWORD> seen;
    for (int i = 0; i < 8; ++i) {
        hs.emplace_back(CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                // The pointer is not an address but a number of milliseconds, 0 to 21 in steps of
                // 3, which spreads out the moments at which the threads end.
                Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)));
                std::lock_guard lock(m);
                seen.insert(GetCurrentThreadId());
                return 0;
            },
            reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(i * 3)), 0, nullptr));
        // WaitForMultipleObjects needs a plain array of handles. These copies own nothing and stay
        // valid as long as `hs` does. When `hs` grows, moving a Handle empties the source, so none
        // is closed early.
        raw.push_back(hs.back());
    }
    EXPECT_EQ(WaitForMultipleObjects(8, raw.data(), TRUE, 5000), WAIT_OBJECT_0);
    // All threads have ended by now, so the set is read without the lock. Being a set, it would
    // come out smaller than 8 if two threads had reported the same id.
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_FALSE(seen.count(GetCurrentThreadId()));
}

// The name the system shows for a thread of this process.
std::string shownName(DWORD tid) {
    // A thread that has ended has no such entry. The open then fails and the result is an empty
    // string.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(Threads, DescriptionsNameTheThreadAsTheSystemShowsIt) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    Handle h(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // Keeps the thread alive while its name is set and read back.
            WaitForSingleObject(static_cast<HANDLE>(p), 5000);
            return 0;
        },
        release, 0, &tid));
    // Linux keeps at most 15 bytes of a thread's name, so `shown` is the given name in UTF-8 cut
    // to that length.
    struct Case {
        const char16_t* given;
        const char* shown;
    };
    const Case cases[] = {
        {u"Folder monitor", "Folder monitor"},
        {u"A name longer than fifteen", "A name longer t"},
        // Fifteen bytes would end inside the last "é" (two bytes): it is left out whole.
        {u"abcdefghijklmné", "abcdefghijklmn"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetThreadDescription(h, c.given), S_OK) << c.shown;
        EXPECT_EQ(shownName(tid), c.shown);
    }
    // The calling thread by its pseudo-handle; the name of the other thread stays.
    const std::string before = shownName(GetCurrentThreadId());
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), u"Caller"), S_OK);
    EXPECT_EQ(shownName(GetCurrentThreadId()), "Caller");
    // The test runs on this thread, so its earlier name is put back for whatever runs next.
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), talmo::toUtf16(before).c_str()), S_OK);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // An open handle of the wrong kind is refused just as a null one is.
    EXPECT_EQ(SetThreadDescription(event, u"x"), E_HANDLE);
    EXPECT_EQ(SetThreadDescription(nullptr, u"x"), E_HANDLE);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseHandle(release);
}

TEST(Threads, ThreadMessagesReachAThreadBeforeItRuns) {
    DWORD tid = 0;
    Handle h(CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            MSG m;
            // Each outcome has its own exit code: 1 for no message, 2 for the wrong one, 0 for the
            // expected one.
            if (GetMessageW(&m, nullptr, 0, 0) <= 0) return 1;
            return m.message == WM_APP + 7 && m.wParam == 99 ? 0 : 2;
        },
        nullptr, CREATE_SUSPENDED, &tid));
    // The thread has not run yet and so has made no message call of its own. The message must wait
    // for its first GetMessageW.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_APP + 7, 99, 0));
    ResumeThread(h);
    ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    // Starts at 9 so that a failed query cannot pass for the expected 0.
    DWORD code = 9;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_APP, 0, 0)) << "the thread has ended";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(CriticalSections, RecursiveExclusiveAndOwnedByOneThread) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_EQ(cs.RecursionCount, 2);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cs.OwningThread), GetCurrentThreadId());
    // Tried from another thread because the owner could simply enter again.
    std::thread([&] {
        EXPECT_FALSE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);  // not the owner: must not unlock
    }).join();
    EXPECT_EQ(cs.RecursionCount, 2);
    LeaveCriticalSection(&cs);
    // One of the two entries is still open, so the section remains closed to others.
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();

    long counter = 0;  // plain: the section is the only guard
    std::vector<std::thread> ts;
    // Four threads of 20000 rounds give 80000. Two overlapping increments would lose one and leave
    // the sum short.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(Clocks, TicksSleepAndPerformanceCounter) {
    LARGE_INTEGER f{}, a{}, b{};
    EXPECT_TRUE(QueryPerformanceFrequency(&f));
    // One count is a nanosecond, which is why 50 ms is checked below as 50 * 1000000 counts.
    EXPECT_EQ(f.QuadPart, 1000000000LL);
    ULONGLONG t0 = GetTickCount64();
    DWORD mm0 = timeGetTime();
    QueryPerformanceCounter(&a);
    Sleep(50);
    QueryPerformanceCounter(&b);
    ULONGLONG t1 = GetTickCount64();
    // Milliseconds, not seconds (a Sleep(50) of seconds would take most of a minute); the upper
    // bounds leave a busy machine room many times over.
    EXPECT_GE(t1 - t0, 49u);
    EXPECT_LT(t1 - t0, 20000u);
    EXPECT_GE(b.QuadPart - a.QuadPart, 50LL * 1000000);
    // The cast keeps the difference right when the 32-bit count wraps: from 0xFFFFFFF0 to 0x22 is
    // still 0x32, or 50 ms.
    EXPECT_GE(static_cast<DWORD>(timeGetTime() - mm0), 49u);
    // Both tick counts read the same clock.
    EXPECT_LE(static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(t1)), 10000u);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    Sleep(0);  // yields, returns
}

}  // namespace

// The processors are those the process may run on, as nproc counts them; a narrower affinity
// (taskset) narrows them too.
TEST(SystemInfo, ProcessorsFollowTheAffinity) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // nproc runs as a child process and inherits the affinity, so both counts describe the same
    // set of processors.
    EXPECT_EQ(info.dwNumberOfProcessors,
              static_cast<DWORD>(std::stoul(talmo::testkit::run("nproc"))));
    EXPECT_EQ(info.dwPageSize,
              static_cast<DWORD>(std::stoul(talmo::testkit::run("getconf PAGESIZE"))));
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    // The lowest permitted processor need not be 0: under `taskset -c 2,3` it is 2.
    while (!CPU_ISSET(first, &saved))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    GetSystemInfo(&info);
    // Restored before the checks, so that a failing one cannot leave the thread pinned for later
    // tests.
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(info.dwNumberOfProcessors, 1u);
    // The mask has one bit per processor number, so processor 2 alone gives 4.
    EXPECT_EQ(info.dwActiveProcessorMask, DWORD_PTR{1} << first);
    GetSystemInfo(nullptr);  // nothing to fill: no crash
}
