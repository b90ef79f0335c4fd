// Posting, sending and retrieving messages between threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

// Checks message delivery with real threads: order, filters, sends across threads, timeouts,
// waits, broadcast and the queue limit. The tests create windows whose handlers count or record
// what arrives, drive them from one or more threads and compare the record with the expected one.
// Handlers are passed by address, so they have to outlive their windows. Tests on the main thread
// share its message queue, so a message left behind could turn up in a later test.
struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    bool operator==(const Seen&) const = default;
};

// Messages to two windows and to the thread itself must come out as one sequence, not window by
// window, with WM_QUIT last.
TEST(Messages, PostedMessagesComeOutInOrderThenQuit) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND a = makeWindow(&h), b = makeWindow(&h);
    std::vector<Seen> want;
    const DWORD me = GetCurrentThreadId();
    std::thread poster([&] {
        for (WPARAM i = 0; i < 300; ++i) {
            // The targets rotate: 0 goes to a, 1 to b, 2 to the thread with no window, 3 to a
            // again. The expected list below repeats this pattern.
            if (i % 3 == 2)
                PostThreadMessageW(me, WM_APP, i, 0);
            else
                PostMessageW(i % 3 == 0 ? a : b, WM_APP, i, 0);
        }
    });
    // Joining first puts all 300 messages in the queue before this thread posts its own, which
    // makes the total order predictable.
    poster.join();
    for (WPARAM i = 0; i < 300; ++i)
        want.push_back({i % 3 == 0 ? a : i % 3 == 1 ? b : nullptr, WM_APP, i});
    PostMessageW(nullptr, WM_USER, 1, 0);  // a thread message to ourselves
    want.push_back({nullptr, WM_USER, 1});
    PostQuitMessage(7);
    PostMessageW(a, WM_APP + 1, 0, 0);  // posted after the quit, still retrieved before it
    want.push_back({a, WM_APP + 1, 0});

    std::vector<Seen> got;
    MSG m;
    BOOL r;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error. Both end the loop, so r is checked
    // afterwards to tell them apart.
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0)
        got.push_back({m.hwnd, m.message, m.wParam});
    EXPECT_EQ(r, FALSE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "WM_QUIT comes once";
    DestroyWindow(a);
    DestroyWindow(b);
}

// The cases share one queue and depend on their order, as each sees what earlier ones left there.
TEST(Messages, PeekFiltersAndRemoval) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND a = makeWindow(&h), b = makeWindow(&h);
    PostMessageW(a, WM_USER + 1, 1, 0);
    PostMessageW(b, WM_USER + 2, 2, 0);
    PostMessageW(nullptr, WM_USER + 3, 3, 0);
    PostMessageW(a, WM_APP, 4, 0);
    MSG m;
    struct Case {
        const char* what;
        HWND filter;
        UINT lo, hi, flags;
        bool found;
        WPARAM wp;
    } cases[] = {
        {"peek without removing", nullptr, 0, 0, PM_NOREMOVE, true, 1},
        {"still there", nullptr, 0, 0, PM_NOREMOVE, true, 1},
        {"window b only", b, 0, 0, PM_REMOVE, true, 2},
        {"thread messages only", reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE, true, 3},
        {"range WM_APP", nullptr, WM_APP, WM_APP + 10, PM_REMOVE, true, 4},
        {"range with nothing", nullptr, WM_USER + 50, WM_USER + 60, PM_REMOVE, false, 0},
        {"window b again", b, 0, 0, PM_REMOVE, false, 0},
        {"the rest", nullptr, 0, 0, PM_REMOVE, true, 1},
        {"empty", nullptr, 0, 0, PM_REMOVE, false, 0},
    };
    // The queue starts as 1, 2, 3, 4. The filters take out 2, 3 and 4 in turn, so "the rest" finds
    // 1 and the last case finds nothing.
    for (const auto& c : cases) {
        BOOL r = PeekMessageW(&m, c.filter, c.lo, c.hi, c.flags);
        EXPECT_EQ(r != FALSE, c.found) << c.what;
        // Without a message, m still holds the previous one, so its value is compared only after a
        // hit.
        if (r && c.found) {
            EXPECT_EQ(m.wParam, c.wp) << c.what;
        }
    }
    // 0x7777 lies below the first handle the window table issues, so it can never name a window.
    // The answer must be -1 and not the 0 of WM_QUIT.
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x7777), 0, 0), -1) << "not a window";
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(Messages, SendRunsOnTheTargetThreadAndWaits) {
    std::atomic<DWORD> ranOn{0};
    WindowThread t([&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) {
            ranOn = GetCurrentThreadId();
            // The delay exposes a send that does not wait: it would return before the doubled
            // value exists.
            Sleep(20);
            return static_cast<LRESULT>(wp * 2);
        }
        return DefWindowProcW(w, m, wp, lp);
    });
    // 21 comes back doubled, which shows that the handler's result travels to the sender.
    EXPECT_EQ(SendMessageW(t.hwnd, WM_APP, 21, 0), 42);
    EXPECT_EQ(ranOn.load(), t.tid);
    EXPECT_NE(ranOn.load(), GetCurrentThreadId());
    DWORD_PTR result = 0;
    // The return value only reports success; the handler's answer, 5 doubled, arrives through the
    // pointer.
    EXPECT_EQ(SendMessageTimeoutW(t.hwnd, WM_APP, 5, 0, SMTO_NORMAL, 5000, &result), 1);
    EXPECT_EQ(result, 10u);

    // To a window of the calling thread: a direct call.
    std::atomic<DWORD> local{0};
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) local = GetCurrentThreadId();
        return DefWindowProcW(w, m, wp, lp);
    };
    // This thread never pumps here, so the handler can only run if the send calls it directly.
    HWND mine = makeWindow(&h);
    SendMessageW(mine, WM_APP, 0, 0);
    EXPECT_EQ(local.load(), GetCurrentThreadId());
    DestroyWindow(mine);
}

TEST(Messages, SendsBetweenTwoThreadsDoNotDeadlock) {
    // Main owns A and does not pump; B's handler sends back to A while main waits in its own
    // send, and A's handler sends to B once more, which is itself waiting.
    std::vector<std::string> trail;
    std::mutex m;
    auto note = [&](std::string s) {
        // The handlers run on two threads, so the list needs a lock.
        std::lock_guard lock(m);
        trail.push_back(std::move(s));
    };
    HWND a = nullptr;
    // Filled in only after B's thread has made its window; A's handler captures it by reference
    // and reads it later.
    HWND bHwnd = nullptr;
    DWORD mainTid = GetCurrentThreadId();
    Handler ha = [&](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_APP) {
            note(GetCurrentThreadId() == mainTid ? "A on main" : "A elsewhere");
            return 10 + SendMessageW(bHwnd, WM_APP + 1, 0, 0);
        }
        return DefWindowProcW(w, msg, wp, lp);
    };
    a = makeWindow(&ha);
    WindowThread b([&](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_APP) {
            note("B first");
            return 100 + SendMessageW(a, WM_APP, 0, 0);
        }
        if (msg == WM_APP + 1) {
            note("B nested");
            return 1;
        }
        return DefWindowProcW(w, msg, wp, lp);
    });
    bHwnd = b.hwnd;
    // Unwinds from the inside: B nested returns 1, A adds 10 for 11, B first adds 100 for 111.
    // Each thread must therefore serve incoming sends while it waits in its own.
    EXPECT_EQ(SendMessageW(b.hwnd, WM_APP, 0, 0), 111);
    EXPECT_EQ(trail, (std::vector<std::string>{"B first", "A on main", "B nested"}));
    DestroyWindow(a);
}

// After a timeout the message must be taken back, or the worker would later handle a pointer into
// a stack frame that may be gone.
TEST(Messages, SendTimeoutWithdrawsAnUndeliveredMessage) {
    Handle busy = manualEvent();
    std::atomic<int> handled{0};
    std::atomic<HWND> hwnd{nullptr};
    Handle pumped = manualEvent();
    std::thread worker([&] {
        Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_APP) ++handled;
            return DefWindowProcW(w, m, wp, lp);
        };
        hwnd = makeWindow(&h);
        // Keeps the worker from looking at its queue until the sender has given up.
        WaitForSingleObject(busy, INFINITE);  // not pumping
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        SetEvent(pumped);
        DestroyWindow(hwnd);
    });
    ASSERT_TRUE(eventually([&] { return hwnd.load() != nullptr; }));
    int onStack = 5;  // a pointer to the sender's stack is safe: the message is withdrawn
    // Starts at 1, so the check for 0 below proves that the call resets it on timeout.
    DWORD_PTR result = 1;
    auto t0 = msNow();
    EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_APP, 0, reinterpret_cast<LPARAM>(&onStack), SMTO_NORMAL,
                                  60, &result),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // One millisecond less than the timeout allows for rounding of the clock.
    EXPECT_GE(msNow() - t0, 59u);
    EXPECT_EQ(result, 0u);
    SetEvent(busy);
    // By then the worker has emptied its queue, so a message not withdrawn would have raised
    // `handled`.
    WaitForSingleObject(pumped, 5000);
    worker.join();
    EXPECT_EQ(handled.load(), 0);
}

TEST(Messages, CopyDataAndDeviceRecordsAreCopiedForOtherThreads) {
    std::string received;
    // Plain variables are enough for these records: the sender reads them only after SendMessageW
    // has returned, when the handler is done.
    ULONG_PTR code = 0;
    const void* receivedPtr = nullptr;
    DWORD unitmask = 0;
    WORD flags = 0;
    WindowThread t([&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_COPYDATA) {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
            code = cds->dwData;
            receivedPtr = cds->lpData;
            // The data has no terminator, so its length comes from cbData. A null pointer is
            // swapped for an empty literal, since assign needs a valid one.
            received.assign(static_cast<const char*>(cds->lpData ? cds->lpData : ""), cds->cbData);
            return TRUE;
        }
        if (m == WM_DEVICECHANGE && wp == DBT_DEVICEARRIVAL) {
            auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
            if (hdr->dbch_devicetype == DBT_DEVTYP_VOLUME) {
                auto* v = reinterpret_cast<DEV_BROADCAST_VOLUME*>(lp);
                unitmask = v->dbcv_unitmask;
                flags = v->dbcv_flags;
            }
            return TRUE;
        }
        return DefWindowProcW(w, m, wp, lp);
    });
    char path[] = "E:\\a";  // odd length, no terminator sent
    // The array holds four characters, but only three are announced, so the receiver must see
    // "E:\" without the "a".
    COPYDATASTRUCT cds{0x5220, 3, path};
    EXPECT_EQ(SendMessageW(t.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), TRUE);
    EXPECT_EQ(code, 0x5220u);
    EXPECT_EQ(received, "E:\\");
    EXPECT_NE(receivedPtr, static_cast<const void*>(path)) << "the receiver reads a copy";

    COPYDATASTRUCT empty{7, 0, nullptr};
    EXPECT_EQ(SendMessageW(t.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), TRUE);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(received, "");

    // In a volume mask bit 0 is drive A, so bit 4 stands for E.
    DEV_BROADCAST_VOLUME vol{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << 4,
                             DBTF_MEDIA};
    EXPECT_EQ(
        SendMessageW(t.hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&vol)),
        TRUE);
    EXPECT_EQ(unitmask, 1u << 4);
    EXPECT_EQ(flags, DBTF_MEDIA);

    // Posting returns at once, so the sender's buffer could not be relied on by the time the
    // message is handled; the call must refuse it.
    EXPECT_FALSE(PostMessageW(t.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
}

TEST(Messages, DestroyedWindowsAndEndedThreadsFailCleanly) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND w = makeWindow(&h);
    PostMessageW(w, WM_APP, 1, 0);
    PostMessageW(w, WM_APP, 2, 0);
    ASSERT_TRUE(DestroyWindow(w));
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "its waiting messages went too";

    HWND ended = nullptr;
    // The thread ends without destroying its window, so the handle must go invalid through the end
    // of the thread.
    std::thread([&] { ended = makeWindow(&h); }).join();

    for (HWND gone : {w, ended}) {
        // Clears the error of the previous call, so each check sees the one set by its own call.
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(gone, WM_APP, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        SetLastError(0);
        // 0 is also a normal answer of a handler, so only the last error shows that the send
        // failed.
        EXPECT_EQ(SendMessageW(gone, WM_APP, 0, 0), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        DWORD_PTR r = 5;
        EXPECT_EQ(SendMessageTimeoutW(gone, WM_APP, 0, 0, 0, 100, &r), 0);
        EXPECT_EQ(SetTimer(gone, 1, 10, nullptr), 0u);
        EXPECT_FALSE(IsWindow(gone));
    }
}

TEST(Messages, SendToAThreadThatEndsWithoutAnsweringFails) {
    Handle letGo = manualEvent();
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<int> handled{0};
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) ++handled;
        return DefWindowProcW(w, m, wp, lp);
    };
    // A lambda converts to a thread function only without captures, so its state travels through
    // this structure.
    struct Ctx {
        Handler* handler;
        std::atomic<HWND>* hwnd;
        HANDLE letGo;
    } ctx{&h, &hwnd, letGo};
    Handle owner(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            *c->hwnd = makeWindow(c->handler);
            WaitForSingleObject(c->letGo, INFINITE);  // never pumps
            return 0;
        },
        &ctx, 0, nullptr));
    ASSERT_TRUE(eventually([&] { return hwnd.load() != nullptr; }));
    // Starts at -1, so that the 0 checked below must come from the send itself.
    std::atomic<LRESULT> r{-1};
    std::atomic<DWORD> err{0};
    std::atomic<bool> sending{false};
    std::thread sender([&] {
        sending = true;
        r = SendMessageW(hwnd, WM_APP, 0, 0);
        err = GetLastError();
    });
    ASSERT_TRUE(eventually([&] { return sending.load(); }));
    Sleep(50);  // queued by now (were it not, the send fails all the same)
    // Lets the owner finish with the message still waiting; its end has to release the sender.
    SetEvent(letGo);
    sender.join();  // must not hang
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(err.load(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(handled.load(), 0);
    // The owner uses ctx and the handler on this stack, so the test waits for it before they go
    // out of scope.
    WaitForSingleObject(owner, 5000);
}

// The owner destroys its window and then joins the sender without pumping again: a send waiting on
// the window fails at once, and so does one that reaches the queue just after the window went.
TEST(Messages, SendToAWindowDestroyedBeforeItsThreadPumpsFails) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    // With 50 ms the send is normally waiting before the window goes; with 0 the two race, and
    // either order must give the same failure.
    for (const int delayMs : {50, 0}) {
        SCOPED_TRACE(delayMs);
        HWND w = makeWindow(&h);
        std::atomic<bool> sending{false};
        std::atomic<LRESULT> r{-1};
        std::atomic<DWORD> err{0};
        std::thread sender([&] {
            sending = true;
            r = SendMessageW(w, WM_APP, 0, 0);
            err = GetLastError();
        });
        // Shows only that the sender is about to call, not that its message is queued; the delay
        // below covers the rest.
        ASSERT_TRUE(eventually([&] { return sending.load(); }));
        Sleep(delayMs);
        const auto t0 = msNow();
        ASSERT_TRUE(DestroyWindow(w));
        sender.join();  // must not hang
        EXPECT_LT(msNow() - t0, 5000u);
        EXPECT_EQ(r.load(), 0);
        EXPECT_EQ(err.load(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    }
}

TEST(Messages, MsgWaitReportsObjectsMessagesAndTimers) {
    Handler h = [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); };
    HWND w = makeWindow(&h);
    Handle ev = autoEvent();
    HANDLE hs[] = {ev};

    // Neither the event nor a message is there yet, so the wait has to run out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
    std::thread([&] {
        Sleep(10);
        PostMessageW(w, WM_APP, 0, 0);
    }).detach();
    // The index after the last handle stands for messages: with one handle that is WAIT_OBJECT_0 +
    // 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // Waiting input counts until it is taken.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // Not the kind asked for: no wake-up, and no busy loop either.
    auto t0 = msNow();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 40, QS_SENDMESSAGE), WAIT_TIMEOUT);
    // The posted message is still waiting, so finishing early would mean that the wake mask was
    // ignored.
    EXPECT_GE(msNow() - t0, 39u);
    MSG m;
    // Empties the queue, so the next wait can only be ended by the event.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    std::thread([&] { SetEvent(ev); }).join();
    // A satisfied wait resets an auto-reset event, so it cannot end the timer wait that follows.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    // A timer due is input of QS_TIMER.
    SetTimer(w, 1, 30, nullptr);
    t0 = msNow();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0 + 1);
    // Slightly less than the 30 ms period, to allow for timer granularity.
    EXPECT_GE(msNow() - t0, 25u);
    KillTimer(w, 1);
    // No objects at all: a pure message wait.
    PostMessageW(w, WM_APP, 0, 0);
    // Without handles the message index is 0, so input is reported as plain WAIT_OBJECT_0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_POSTMESSAGE), WAIT_OBJECT_0);
    DestroyWindow(w);
}

// The wait-with-message-pump loop the device side uses while a transfer runs.
bool waitWithMessagePump(HANDLE event) {
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, 0xFF);
        if (r == WAIT_OBJECT_0) return true;
        // Anything but the event or a message, such as a failed wait, ends the loop with false
        // instead of spinning.
        if (r != WAIT_OBJECT_0 + 1) return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
            // The event is tested after each message, so a long queue does not delay the return.
            // This test also consumes an auto-reset event, so the result must be returned at once.
            if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
        }
    }
}

TEST(Messages, WaitWithMessagePumpHandlesProgressUntilTheEvent) {
    Handle done = autoEvent();
    std::vector<WPARAM> posted;
    bool sentSeen = false;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP + 5029) {
            posted.push_back(wp);
            return 0;
        }
        if (m == WM_APP + 5030) {
            sentSeen = true;
            return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    std::thread copier([&] {
        for (int i = 0; i < 50; ++i)
            PostMessageW(w, WM_APP + 5029, static_cast<WPARAM>(i), 0);
        // Blocks the copier until the owner has handled it, so the event can be set only after
        // sentSeen is true.
        SendMessageW(w, WM_APP + 5030, 0, 0);  // handled while the owner waits
        SetEvent(done);
    });
    EXPECT_TRUE(waitWithMessagePump(done));
    copier.join();
    EXPECT_TRUE(sentSeen);
    // The loop ends as soon as the event is seen; what is left stays queued, in order.
    MSG m;
    // Sent messages may overtake posted ones, so some of the 50 can still be queued when the event
    // is seen. They are dispatched here before counting.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    ASSERT_EQ(posted.size(), 50u);
    for (WPARAM i = 0; i < 50; ++i)
        EXPECT_EQ(posted[i], i);
    DestroyWindow(w);
}

// A broadcast must reach top-level windows of both threads and leave out the message-only one.
TEST(Messages, BroadcastReachesTopLevelWindowsOnly) {
    std::atomic<int> topLevel{0}, messageOnly{0};
    // Builds a handler that counts device changes into the given counter, so windows of one kind
    // share a total.
    auto counting = [](std::atomic<int>* n) {
        return [n](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_DEVICECHANGE) ++*n;
            return DefWindowProcW(w, m, wp, lp);
        };
    };
    Handler here = counting(&topLevel), hidden = counting(&messageOnly);
    HWND a = makeWindow(&here, u"", nullptr);
    HWND mo = makeWindow(&hidden, u"", HWND_MESSAGE);
    std::atomic<bool> stop{false};
    Handle ready = manualEvent();
    std::thread other([&] {
        Handler there = counting(&topLevel);
        HWND b = makeWindow(&there, u"", nullptr);
        // Signalled only once the second window exists; otherwise the broadcast could go out
        // before it.
        SetEvent(ready);
        MSG m;
        while (!stop) {
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            // The short wait lets the thread notice `stop` within about 10 ms while still
            // answering sends promptly.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        DestroyWindow(b);
    });
    WaitForSingleObject(ready, 5000);
    SendMessageW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    // One count each from window a and the other thread's window b.
    EXPECT_EQ(topLevel.load(), 2);
    EXPECT_EQ(messageOnly.load(), 0);
    stop = true;
    // The window belongs to that thread and is destroyed there, so the test waits for it to end.
    other.join();
    DestroyWindow(a);
    DestroyWindow(mo);
}

TEST(Messages, QueueStatusAndQuota) {
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // clears "new"
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
    PostMessageW(nullptr, WM_APP, 0, 0);
    DWORD s = GetQueueStatus(QS_ALLINPUT);
    EXPECT_EQ(LOWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);
    // The low word tells what is waiting, the high word what arrived since the last look. Right
    // after a post both carry the bit.
    EXPECT_EQ(HIWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);
    s = GetQueueStatus(QS_ALLINPUT);
    EXPECT_EQ(HIWORD(s), 0) << "nothing new since the last look";
    EXPECT_EQ(LOWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);

    // One message is already queued from above, so the loop adds 9999 before the post that fails,
    // giving 10000.
    int posted = 1;
    while (PostMessageW(nullptr, WM_APP, 0, 0))
        ++posted;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_EQ(posted, 10000);
    // Taking a single message out frees one place, so the next post must succeed again.
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 0, 0));
}

}  // namespace
