// Window timers and multimedia timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

// Collects the ids of WM_TIMER messages for `window` until `count` arrived or `ms` passed.
std::vector<UINT_PTR> collectTimers(HWND window, std::size_t count, int ms) {
    std::vector<UINT_PTR> ids;
    auto end = msNow() + static_cast<std::uint64_t>(ms);
    MSG m;
    while (ids.size() < count && msNow() < end) {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_TIMER && m.hwnd == window) ids.push_back(m.wParam);
            DispatchMessageW(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return ids;
}

TEST(WindowTimers, FireInOrderOfTheirTimeAndStopWhenKilled) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND w = makeWindow(&h);
    // Set in the reverse of their order of time. 200 falls due before 1050 only while the three
    // calls take under 30 ms; a loaded machine can stall this thread longer than that, and then
    // the true order of time is another one. Such a set-up is taken down and made again.
    std::uint64_t t0 = 0;
    bool quick = false;
    for (int attempt = 0; attempt < 50 && !quick; ++attempt) {
        t0 = msNow();
        EXPECT_EQ(SetTimer(w, 1050, 90, nullptr), 1050u);
        EXPECT_EQ(SetTimer(w, 103, 30, nullptr), 103u);
        EXPECT_EQ(SetTimer(w, 200, 60, nullptr), 200u);
        quick = msNow() - t0 < 20;
        if (!quick) {
            for (UINT_PTR id : {103, 200, 1050})
                KillTimer(w, id);
            MSG m;
            while (PeekMessageW(&m, w, WM_TIMER, WM_TIMER, PM_REMOVE)) {
            }
        }
    }
    ASSERT_TRUE(quick) << "the machine never let three SetTimer calls run within 20 ms";
    // Timers repeat: the order in which each one first fires is their order of time.
    std::vector<UINT_PTR> first;
    while (first.size() < 3 && msNow() - t0 < 3000)
        for (UINT_PTR id : collectTimers(w, 1, 3000))
            if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
    EXPECT_GE(msNow() - t0, 89u);  // 1050 cannot fire before its 90 ms
    EXPECT_EQ(first, (std::vector<UINT_PTR>{103, 200, 1050}));
    for (UINT_PTR id : {103, 200, 1050})
        EXPECT_TRUE(KillTimer(w, id));
    EXPECT_FALSE(KillTimer(w, 103));
    EXPECT_TRUE(collectTimers(w, 1, 150).empty());
    DestroyWindow(w);
}

TEST(WindowTimers, PeriodicOneAtATimeAndReplaced) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND w = makeWindow(&h);
    SetTimer(w, 7, 15, nullptr);
    EXPECT_EQ(collectTimers(w, 3, 3000).size(), 3u);
    // Not pumped for a while: still one WM_TIMER waiting, not a backlog.
    Sleep(100);
    MSG m;
    int waiting = 0;
    while (PeekMessageW(&m, w, WM_TIMER, WM_TIMER, PM_REMOVE))
        ++waiting;
    EXPECT_EQ(waiting, 1);
    // Setting the same id again replaces it (here with a long period).
    SetTimer(w, 7, 100000, nullptr);
    EXPECT_TRUE(collectTimers(w, 1, 100).empty());
    // The window's end takes its timers.
    SetTimer(w, 8, 10, nullptr);
    DestroyWindow(w);
    EXPECT_FALSE(KillTimer(w, 8));
    Sleep(30);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

std::vector<std::pair<HWND, UINT_PTR>> g_procCalls;
void CALLBACK timerProc(HWND h, UINT msg, UINT_PTR id, DWORD) {
    EXPECT_EQ(msg, static_cast<UINT>(WM_TIMER));
    g_procCalls.emplace_back(h, id);
}

TEST(WindowTimers, ThreadTimersAndTimerProcedures) {
    UINT_PTR a = SetTimer(nullptr, 0, 10, timerProc);
    UINT_PTR b = SetTimer(nullptr, 0, 10, timerProc);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(SetTimer(nullptr, a, 20, timerProc), a) << "an existing thread timer is replaced";
    MSG m;
    while (g_procCalls.size() < 2) {
        ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
        EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
        EXPECT_EQ(m.hwnd, nullptr);
        DispatchMessageW(&m);
    }
    EXPECT_TRUE(KillTimer(nullptr, a));
    EXPECT_TRUE(KillTimer(nullptr, b));

    // A procedure on a window timer runs instead of the window's procedure.
    int windowSaw = 0;
    Handler h = [&](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_TIMER) ++windowSaw;
        return DefWindowProcW(w, msg, wp, lp);
    };
    HWND w = makeWindow(&h);
    g_procCalls.clear();
    SetTimer(w, 601, 10, timerProc);
    while (g_procCalls.empty()) {
        ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
        DispatchMessageW(&m);
    }
    EXPECT_EQ(g_procCalls[0], (std::pair<HWND, UINT_PTR>{w, 601}));
    EXPECT_EQ(windowSaw, 0);
    KillTimer(w, 601);

    // A forged WM_TIMER naming a procedure is not a call into that address.
    g_procCalls.clear();
    PostMessageW(w, WM_TIMER, 5, reinterpret_cast<LPARAM>(&timerProc));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&m);
    EXPECT_TRUE(g_procCalls.empty());
    DestroyWindow(w);
}

TEST(WindowTimers, OnlyTheOwningThreadSetsATimer) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND w = makeWindow(&h);
    std::thread([&] {
        EXPECT_EQ(SetTimer(w, 1, 10, nullptr), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }).join();
    DestroyWindow(w);
}

struct MmCount {
    std::atomic<int> ticks{0};
    std::atomic<DWORD> tid{0};
};

void CALLBACK countTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* c = reinterpret_cast<MmCount*>(user);
    c->tid = GetCurrentThreadId();
    ++c->ticks;
}

TEST(MultimediaTimers, PeriodicAndOneShot) {
    MmCount periodic, once;
    UINT p = timeSetEvent(20, 0, countTick, reinterpret_cast<DWORD_PTR>(&periodic), TIME_PERIODIC);
    UINT o = timeSetEvent(30, 0, countTick, reinterpret_cast<DWORD_PTR>(&once), TIME_ONESHOT);
    ASSERT_NE(p, 0u);
    ASSERT_NE(o, 0u);
    EXPECT_NE(p, o);
    ASSERT_TRUE(eventually([&] { return periodic.ticks >= 5; }, 5000));
    EXPECT_EQ(once.ticks.load(), 1);
    EXPECT_NE(periodic.tid.load(), GetCurrentThreadId()) << "callbacks run on the timer thread";
    EXPECT_EQ(timeKillEvent(p), TIMERR_NOERROR);
    int after = periodic.ticks;
    Sleep(80);
    EXPECT_EQ(periodic.ticks.load(), after) << "no tick after timeKillEvent returned";
    EXPECT_EQ(timeKillEvent(p), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timeKillEvent(o), MMSYSERR_INVALPARAM) << "a one-shot timer is gone once it fired";
    EXPECT_EQ(once.ticks.load(), 1);

    EXPECT_EQ(timeSetEvent(0, 0, countTick, 0, TIME_ONESHOT), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_ONESHOT), 0u);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    TIMECAPS caps{};
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, 1u);
}

TEST(MultimediaTimers, PeriodicRateHoldsOverTime) {
    MmCount c;
    auto t0 = msNow();
    UINT id = timeSetEvent(10, 0, countTick, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    // It keeps ticking (however late a busy machine lets it) ...
    EXPECT_TRUE(eventually([&] { return c.ticks.load() >= 10; }));
    timeKillEvent(id);
    auto elapsed = msNow() - t0;
    // ... at a fixed rate: at most elapsed / 10 ticks, never a burst above it.
    EXPECT_LE(c.ticks.load(), static_cast<int>(elapsed / 10) + 1);
}

struct SlowTick {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
};

void CALLBACK slowTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<SlowTick*>(user);
    ++s->calls;
    s->inside = true;
    Sleep(100);
    s->finished = true;
}

TEST(MultimediaTimers, KillWaitsForACallbackUnderWay) {
    auto* s = new SlowTick;
    UINT id = timeSetEvent(5, 0, slowTick, reinterpret_cast<DWORD_PTR>(s), TIME_PERIODIC);
    ASSERT_TRUE(eventually([&] { return s->inside.load(); }));
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_TRUE(s->finished.load()) << "timeKillEvent returned while the callback ran";
    int calls = s->calls;
    delete s;  // safe now: the callback neither runs nor will run again
    Sleep(30);
    (void)calls;
}

struct SelfKill {
    std::atomic<UINT> id{0};
    std::atomic<MMRESULT> result{0xFFFF};
    std::atomic<int> calls{0};
};

void CALLBACK killSelf(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<SelfKill*>(user);
    ++s->calls;
    s->result = timeKillEvent(id);
}

TEST(MultimediaTimers, ACallbackMayKillItsOwnTimer) {
    SelfKill s;
    s.id = timeSetEvent(5, 0, killSelf, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_TRUE(eventually([&] { return s.result.load() != 0xFFFF; }));
    EXPECT_EQ(s.result.load(), TIMERR_NOERROR);
    Sleep(40);
    EXPECT_EQ(s.calls.load(), 1);
}

struct Sender {
    HWND target;
    std::atomic<bool> inside{false};
    std::atomic<LRESULT> answer{0};
};

void CALLBACK sendingTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<Sender*>(user);
    s->inside = true;
    Sleep(30);  // the owner is in timeKillEvent by now
    s->answer = SendMessageW(s->target, WM_APP, 0, 0);
}

TEST(MultimediaTimers, KillingWhileTheCallbackSendsToTheKillerDoesNotDeadlock) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) return 77;
        return DefWindowProcW(w, m, wp, lp);
    };
    Sender s;
    s.target = makeWindow(&h);
    UINT id = timeSetEvent(5, 0, sendingTick, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_TRUE(eventually([&] { return s.inside.load(); }));
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_EQ(s.answer.load(), 77);
    DestroyWindow(s.target);
}

TEST(MultimediaTimers, EventCallbacks) {
    Handle ev = autoEvent();
    UINT id = timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(ev.h), 0,
                           TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
}

}  // namespace
