// The event-loop hook: a descriptor to watch and a pump that never blocks, driven here by a
// plain poll() loop as a Qt event loop would drive it.
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// Runs the loop until `done` or `ms` pass; answers the pump results seen.
template <class F>
std::vector<PumpResult> runLoop(int fd, F done, int ms = 5000) {
    std::vector<PumpResult> results;
    auto end = msNow() + static_cast<std::uint64_t>(ms);
    while (!done() && msNow() < end) {
        if (readable(fd, 50)) results.push_back(pumpPendingMessages());
    }
    return results;
}

TEST(EventLoopHook, PostsAndSendsMakeTheDescriptorReadable) {
    std::vector<std::pair<UINT, DWORD>> handled;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m >= WM_APP) {
            handled.emplace_back(m, GetCurrentThreadId());
            return 5;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    int fd = messageQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(messageQueueFd(), fd) << "one descriptor per thread";
    EXPECT_FALSE(readable(fd, 0));

    std::thread poster([&] { PostMessageW(w, WM_APP, 0, 0); });
    poster.join();
    ASSERT_TRUE(readable(fd, 2000));
    PumpResult r = pumpPendingMessages();
    EXPECT_EQ(r.handled, 1);
    EXPECT_FALSE(r.quit);
    EXPECT_FALSE(readable(fd, 0)) << "quiet again once pumped";

    std::atomic<LRESULT> answer{0};
    std::thread sender([&] { answer = SendMessageW(w, WM_APP + 1, 0, 0); });
    runLoop(fd, [&] { return answer.load() != 0; });
    sender.join();
    EXPECT_EQ(answer.load(), 5);
    ASSERT_EQ(handled.size(), 2u);
    for (auto& [msg, tid] : handled)
        EXPECT_EQ(tid, GetCurrentThreadId()) << "handled on the loop's thread";
    DestroyWindow(w);
}

TEST(EventLoopHook, TimersMakeTheDescriptorReadableWhenDue) {
    int ticks = 0;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_TIMER) ++ticks;
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    int fd = messageQueueFd();
    EXPECT_EQ(msUntilNextTimer(), -1);
    auto t0 = msNow();
    SetTimer(w, 1, 40, nullptr);
    long until = msUntilNextTimer();
    EXPECT_GT(until, 20);
    EXPECT_LE(until, 40);
    EXPECT_FALSE(readable(fd, 10)) << "not before it is due";
    ASSERT_TRUE(readable(fd, 2000));
    EXPECT_GE(msNow() - t0, 35u);
    pumpPendingMessages();
    EXPECT_EQ(ticks, 1);
    runLoop(fd, [&] { return ticks >= 4; });
    EXPECT_GE(ticks, 4);
    KillTimer(w, 1);
    EXPECT_EQ(msUntilNextTimer(), -1);
    pumpPendingMessages();
    EXPECT_FALSE(readable(fd, 100)) << "a killed timer leaves the descriptor quiet";
    DestroyWindow(w);
}

TEST(EventLoopHook, QuitAndFairness) {
    int fd = messageQueueFd();
    // A handler that posts to itself each time does not keep one pump call going forever.
    int spins = 0;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) {
            ++spins;
            PostMessageW(w, WM_APP, 0, 0);
            return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    PostMessageW(w, WM_APP, 0, 0);
    PumpResult r = pumpPendingMessages();
    EXPECT_EQ(r.handled, 1);
    EXPECT_TRUE(readable(fd, 0)) << "the repost waits for the next round";
    pumpPendingMessages();
    EXPECT_EQ(spins, 2);
    DestroyWindow(w);  // ends the chain: its queued message goes with it
    pumpPendingMessages();
    EXPECT_FALSE(readable(fd, 0));

    std::thread([&, me = GetCurrentThreadId()] {
        PostThreadMessageW(me, WM_APP + 9, 0, 0);
    }).join();
    PostQuitMessage(3);
    ASSERT_TRUE(readable(fd, 1000));
    r = pumpPendingMessages();
    EXPECT_TRUE(r.quit);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.handled, 1) << "the thread message before the quit";
}

TEST(EventLoopHook, ThreadsDriveAnEventLoopTogether) {
    std::atomic<int> posted{0};
    int got = 0, timers = 0;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) ++got;
        if (m == WM_TIMER) ++timers;
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    int fd = messageQueueFd();
    SetTimer(w, 2, 15, nullptr);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (i % 50 == 0)
                    SendMessageW(w, WM_APP, 0, 0);
                else
                    PostMessageW(w, WM_APP, 0, 0);
                ++posted;
            }
        });
    runLoop(fd, [&] { return got == 600 && timers >= 3; });
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(got, 600);
    EXPECT_GE(timers, 3);
    DestroyWindow(w);
}

}  // namespace
