// Making a thread does not wait for the new thread to get a processor: this process's own gettid
// holds every thread the test has not let through before the new thread learns its id, as a
// machine too busy to run it would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "testutil.h"

namespace {

struct StartHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    std::set<pid_t> free;  // threads never held
    int held = 0;
};
StartHold g_hold;

}  // namespace

extern "C" pid_t gettid(void) {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(g_hold.mutex);
    if (g_hold.holding && !g_hold.free.contains(self)) {
        ++g_hold.held;
        g_hold.changed.notify_all();
        // Bounded: a test that fails midway still ends.
        g_hold.changed.wait_for(lock, std::chrono::seconds(60), [] { return !g_hold.holding; });
    }
    return self;
}

namespace {

using namespace talmo::thread::test;

struct Seen {
    std::atomic<DWORD> tid{0};
    std::atomic<int> nice{-100};
};

DWORD WINAPI report(LPVOID p) {
    auto* seen = static_cast<Seen*>(p);
    errno = 0;
    seen->nice = ::getpriority(PRIO_PROCESS, 0);
    seen->tid = GetCurrentThreadId();
    return 0;
}

unsigned reportCrt(void* p) {
    return report(p);
}

void hold() {
    std::lock_guard lock(g_hold.mutex);
    g_hold.holding = true;
    g_hold.held = 0;
    g_hold.free = {static_cast<pid_t>(::syscall(SYS_gettid))};
}

void release() {
    {
        std::lock_guard lock(g_hold.mutex);
        g_hold.holding = false;
    }
    g_hold.changed.notify_all();
}

TEST(ThreadStart, ACreatorThatAsksNoIdDoesNotWaitForTheThreadToRun) {
    struct Case {
        const char* name;
        HANDLE (*start)(Seen*);
    };
    const Case cases[] = {
        {"CreateThread", [](Seen* s) { return CreateThread(nullptr, 0, report, s, 0, nullptr); }},
        {"_beginthreadex",
         [](Seen* s) {
             return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, reportCrt, s, 0, nullptr));
         }},
    };
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        hold();
        auto made = std::async(std::launch::async, [&] {
            {
                std::lock_guard lock(g_hold.mutex);
                g_hold.free.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
            }
            HANDLE h = c.start(&seen);
            // A level set before the thread runs is its level once it does.
            const BOOL set = h && SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL);
            return std::make_pair(h, set);
        });
        // Generous: the calls' own work is a system call or two.
        const bool returned = made.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the creator waited for the new thread to run";
        EXPECT_EQ(seen.tid.load(), 0u);  // held before its routine
        release();
        const auto [h, set] = made.get();
        ASSERT_NE(h, nullptr);
        Handle owned(h);
        EXPECT_TRUE(set);
        // Its id is had once it runs.
        const DWORD id = GetThreadId(h);
        ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        EXPECT_EQ(id, seen.tid.load());
        EXPECT_EQ(seen.nice.load(), std::min(19, base + 5));
    }
}

}  // namespace
