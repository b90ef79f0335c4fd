// Message queues: posting, sending, retrieval, window timers and the event-loop hook.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

namespace talmo::thread {

namespace {

constexpr std::size_t kMaxPosted = 10000;
const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

bool inRange(UINT msg, UINT lo, UINT hi) {
    if (msg == WM_QUIT || (lo == 0 && hi == 0)) return true;
    return msg >= lo && msg <= hi;
}

bool windowMatches(HWND filter, HWND hwnd) {
    if (!filter) return true;
    if (filter == kThreadOnly) return hwnd == nullptr;
    return hwnd == filter || (hwnd && IsChild(filter, hwnd));
}

MSG makeMsg(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wp;
    m.lParam = lp;
    m.time = GetTickCount();
    return m;
}

// Timers whose time has come become ready (one pending WM_TIMER each); the next due time moves
// on by the period, or restarts from now when the thread was too busy to keep up.
void updateTimersLocked(ThreadState& t, std::uint64_t now) {
    for (auto& tm : t.timers) {
        if (tm.due > now) continue;
        if (!tm.ready) {
            tm.ready = true;
            tm.readySince = tm.due;
            t.newBits |= QS_TIMER;
        }
        tm.due += tm.elapse;
        if (tm.due <= now) tm.due = now + tm.elapse;
    }
}

std::uint64_t nextTimerLocked(const ThreadState& t) {
    std::uint64_t next = UINT64_MAX;
    for (const auto& tm : t.timers)
        if (!tm.ready) next = std::min(next, tm.due);
    return next;
}

DWORD queueBitsLocked(ThreadState& t, std::uint64_t now) {
    DWORD bits = 0;
    for (const auto& pm : t.posted)
        if (!pm.window || pm.window->alive.load()) {
            bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
            break;
        }
    if (t.quitPending) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!t.sent.empty()) bits |= QS_SENDMESSAGE;
    updateTimersLocked(t, now);
    for (const auto& tm : t.timers)
        if (tm.ready) {
            bits |= QS_TIMER;
            break;
        }
    return bits;
}

// Retrieves the first message matching the filter. Sent messages are handled first. Posted
// messages from `beforeSeq` on are left alone, and timers too unless `timers`.
bool retrieve(ThreadState& self, MSG* out, HWND filter, UINT lo, UINT hi, UINT flags,
              std::uint64_t beforeSeq = UINT64_MAX, bool timers = true) {
    dispatchIncomingSends(self);
    const bool remove = (flags & PM_REMOVE) != 0;
    const DWORD qs = flags >> 16;  // PM_QS_*: 0 = everything
    const bool wantPosted = qs == 0 || (qs & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE));
    const bool wantTimers = timers && (qs == 0 || (qs & QS_TIMER));

    std::lock_guard lock(self.qm);
    self.newBits = 0;
    if (wantPosted) {
        bool newer = false;
        for (auto it = self.posted.begin(); it != self.posted.end();) {
            if (it->window && !it->window->alive.load()) {
                it = self.posted.erase(it);  // its window went away after the post
                continue;
            }
            if (it->seq >= beforeSeq) {
                newer = true;
                break;
            }
            if (inRange(it->msg.message, lo, hi) && windowMatches(filter, it->msg.hwnd)) {
                *out = it->msg;
                if (remove) self.posted.erase(it);
                return true;
            }
            ++it;
        }
        if (self.quitPending && !newer) {  // WM_QUIT comes after everything posted
            *out = makeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(self.quitCode), 0);
            if (remove) self.quitPending = false;
            return true;
        }
    }
    if (wantTimers && inRange(WM_TIMER, lo, hi)) {
        updateTimersLocked(self, nowMs());
        WindowTimer* best = nullptr;
        for (auto& tm : self.timers) {
            if (!tm.ready || !windowMatches(filter, tm.hwnd)) continue;
            if (!best || tm.readySince < best->readySince ||
                (tm.readySince == best->readySince && tm.order < best->order))
                best = &tm;
        }
        if (best) {
            *out = makeMsg(best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc));
            if (remove) {
                best->ready = false;
                self.armQtTimerLocked();
            }
            return true;
        }
    }
    return false;
}

// Blocks until something may have arrived for the calling thread, or the next timer is due.
void waitForQueue(ThreadState& self, std::uint64_t deadline = UINT64_MAX) {
    std::uint64_t next;
    {
        std::lock_guard lock(self.qm);
        next = nextTimerLocked(self);
    }
    std::uint64_t until = std::min(next, deadline);
    pollfd p{self.wakeFd, POLLIN, 0};
    ::poll(&p, 1, pollTimeout(until));
}

bool postTo(const std::shared_ptr<ThreadState>& t, const MSG& m, std::shared_ptr<Window> w,
            DWORD deadError) {
    {
        std::lock_guard lock(t->qm);
        if (t->dead) {
            SetLastError(deadError);
            return false;
        }
        if (t->posted.size() >= kMaxPosted) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        t->posted.push_back({m, std::move(w), t->postSeq++});
        t->newBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    }
    t->queueChanged();
    return true;
}

bool carriesBroadcastRecord(WPARAM event) {
    switch (event) {
        case DBT_DEVICEARRIVAL:
        case DBT_DEVICEQUERYREMOVE:
        case DBT_DEVICEQUERYREMOVEFAILED:
        case DBT_DEVICEREMOVEPENDING:
        case DBT_DEVICEREMOVECOMPLETE:
        case DBT_DEVICETYPESPECIFIC:
        case DBT_CUSTOMEVENT:
        case DBT_DEVNODES_CHANGED:
            return true;
        default:
            return false;
    }
}

// Copies what a message's lParam points to, for a receiver on another thread.
void marshal(SendRecord& rec) {
    if (rec.msg == WM_COPYDATA && rec.lParam) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(rec.lParam);
        rec.copyData = *cds;
        if (cds->lpData && cds->cbData) {
            const auto* p = static_cast<const unsigned char*>(cds->lpData);
            rec.payload.assign(p, p + cds->cbData);
            rec.copyData.lpData = rec.payload.data();
        } else {
            rec.copyData.lpData = nullptr;
            rec.copyData.cbData = 0;
        }
        rec.lParam = reinterpret_cast<LPARAM>(&rec.copyData);
    } else if (rec.msg == WM_DEVICECHANGE && rec.lParam && carriesBroadcastRecord(rec.wParam)) {
        const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(rec.lParam);
        std::size_t size = hdr->dbch_size;
        if (size < sizeof(DEV_BROADCAST_HDR) || size > 64 * 1024) size = sizeof(DEV_BROADCAST_HDR);
        const auto* p = reinterpret_cast<const unsigned char*>(hdr);
        rec.payload.assign(p, p + size);
        rec.lParam = reinterpret_cast<LPARAM>(rec.payload.data());
    }
}

// Sends to a window of this process; `ok` false when it could not be delivered.
LRESULT sendTo(const std::shared_ptr<Window>& w, UINT msg, WPARAM wp, LPARAM lp, DWORD timeout,
               bool* ok) {
    *ok = false;
    if (w->remote) {
        LRESULT r = 0;
        *ok = w->remote->send(msg, wp, lp, timeout, &r);
        return r;
    }
    if (!w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::shared_ptr<ThreadState> self = currentThreadShared();
    if (w->tid == self->tid) {
        *ok = true;
        return callWindowProc(w, msg, wp, lp);
    }
    auto rec = std::make_shared<SendRecord>();
    rec->window = w;
    rec->msg = msg;
    rec->wParam = wp;
    rec->lParam = lp;
    rec->sender = self;
    marshal(*rec);
    const std::shared_ptr<ThreadState>& target = w->owner;
    {
        std::lock_guard lock(target->qm);
        // Checked again under the queue's lock: a window destroyed since the check above has had
        // its waiting sends failed already, and this one would never be answered.
        if (target->dead || !w->alive.load()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target->sent.push_back(rec);
        target->newBits |= QS_SENDMESSAGE;
    }
    target->queueChanged();

    const std::uint64_t deadline = deadlineAfter(timeout);
    for (;;) {
        self->drainWake();
        dispatchIncomingSends(*self);  // sends to us while we wait: no deadlock
        if (rec->state.load(std::memory_order_acquire) == SendRecord::Done) break;
        if (nowMs() >= deadline) {
            std::lock_guard lock(target->qm);
            if (rec->state.load() == SendRecord::Pending) {
                auto& q = target->sent;
                q.erase(std::remove(q.begin(), q.end(), rec), q.end());
                rec->state.store(SendRecord::Cancelled);
            }
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        pollfd p{self->wakeFd, POLLIN, 0};
        ::poll(&p, 1, pollTimeout(deadline));
    }
    if (rec->error) {
        SetLastError(rec->error);
        return 0;
    }
    *ok = true;
    return rec->result;
}

std::vector<std::shared_ptr<Window>> broadcastTargets() {
    std::vector<std::shared_ptr<Window>> out;
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
            auto* v = reinterpret_cast<std::vector<std::shared_ptr<Window>>*>(lp);
            if (auto w = findWindow(h)) v->push_back(std::move(w));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

bool validTimerProc(ThreadState& self, const MSG& m) {
    std::lock_guard lock(self.qm);
    for (const auto& tm : self.timers)
        if (tm.hwnd == m.hwnd && tm.id == m.wParam && reinterpret_cast<LPARAM>(tm.proc) == m.lParam)
            return true;
    return false;
}

}  // namespace

int dispatchIncomingSends(ThreadState& self) {
    int n = 0;
    for (;;) {
        std::shared_ptr<SendRecord> rec;
        {
            std::lock_guard lock(self.qm);
            if (self.sent.empty()) break;
            rec = std::move(self.sent.front());
            self.sent.pop_front();
            rec->state.store(SendRecord::Running);
        }
        if (rec->window->alive.load()) {
            rec->result = callWindowProc(rec->window, rec->msg, rec->wParam, rec->lParam);
        } else {
            rec->error = ERROR_INVALID_WINDOW_HANDLE;
        }
        rec->state.store(SendRecord::Done, std::memory_order_release);
        rec->sender->wake();
        ++n;
    }
    return n;
}

bool queueHasInput(ThreadState& self, DWORD mask, std::uint64_t* nextTimer) {
    std::lock_guard lock(self.qm);
    DWORD bits = queueBitsLocked(self, nowMs());
    if (nextTimer && (mask & QS_TIMER)) *nextTimer = nextTimerLocked(self);
    return (bits & mask) != 0;
}

int messageQueueFd() {
    ThreadState& self = currentThread();
    std::lock_guard lock(self.qm);
    if (self.qtEpoll >= 0) return self.qtEpoll;
    int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int tm = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ev < 0 || tm < 0 || ep < 0) {
        for (int fd : {ev, tm, ep})
            if (fd >= 0) ::close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = ev;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e);
    e.data.fd = tm;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, tm, &e);
    self.qtTimer = tm;
    self.qtEpoll = ep;
    __atomic_store_n(&self.qtEvent, ev, __ATOMIC_RELEASE);
    self.armQtTimerLocked();
    if (!self.posted.empty() || !self.sent.empty() || self.quitPending) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(ev, &one, sizeof one);
    }
    return ep;
}

PumpResult pumpPendingMessages() {
    ThreadState& self = currentThread();
    PumpResult result;
    std::uint64_t postedBefore;
    std::size_t timerBudget;
    {
        std::lock_guard lock(self.qm);
        std::uint64_t v;
        for (int fd : {self.qtEvent, self.qtTimer})
            if (fd >= 0 && ::read(fd, &v, sizeof v) < 0) {
                // nothing waiting on that descriptor
            }
        // What was posted until now, and each timer at most once: a handler that posts to
        // itself, or a timer faster than its handler, cannot hold the event loop.
        postedBefore = self.postSeq;
        timerBudget = self.timers.size();
    }
    result.handled += dispatchIncomingSends(self);
    MSG m;
    bool signalled = false;
    while (retrieve(self, &m, nullptr, 0, 0, PM_REMOVE, postedBefore, timerBudget > 0)) {
        if (m.message == WM_TIMER) --timerBudget;
        if (m.message == WM_QUIT) {
            result.quit = true;
            result.exitCode = static_cast<int>(m.wParam);
            break;
        }
        // A handler may run an event loop of its own (a message box): what still waits behind
        // its message must wake that loop, since this pass only goes on once the handler returns.
        if (!signalled) {
            std::lock_guard lock(self.qm);
            if (self.qtEvent >= 0 &&
                (!self.posted.empty() || !self.sent.empty() || self.quitPending)) {
                std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(self.qtEvent, &one, sizeof one);
                signalled = true;
            }
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
        ++result.handled;
    }
    std::lock_guard lock(self.qm);
    self.armQtTimerLocked();
    bool more = !self.sent.empty() || self.quitPending;
    for (const auto& pm : self.posted)
        if (!pm.window || pm.window->alive.load()) more = true;
    if (more && self.qtEvent >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(self.qtEvent, &one, sizeof one);
    }
    return result;
}

long msUntilNextTimer() {
    ThreadState& self = currentThread();
    std::lock_guard lock(self.qm);
    std::uint64_t now = nowMs();
    updateTimersLocked(self, now);
    std::uint64_t next = UINT64_MAX;
    for (const auto& tm : self.timers)
        next = std::min(next, tm.ready ? now : tm.due);
    if (next == UINT64_MAX) return -1;
    return next > now ? static_cast<long>(next - now) : 0;
}

// Drops a window's timers and waiting posted messages, and fails the sends waiting on it (its
// thread's queue).
void purgeWindow(const std::shared_ptr<Window>& w) {
    ThreadState& t = *w->owner;
    // A sender waiting on a window that is gone would otherwise wait until its thread pumps again,
    // which may be never (that thread may be about to join the sender).
    std::vector<std::shared_ptr<SendRecord>> failed;
    {
        std::lock_guard lock(t.qm);
        for (auto it = t.sent.begin(); it != t.sent.end();) {
            if ((*it)->window == w) {
                failed.push_back(std::move(*it));
                it = t.sent.erase(it);
            } else {
                ++it;
            }
        }
        t.posted.erase(std::remove_if(t.posted.begin(), t.posted.end(),
                                      [&](const PostedMessage& pm) { return pm.window == w; }),
                       t.posted.end());
        t.timers.erase(std::remove_if(t.timers.begin(), t.timers.end(),
                                      [&](const WindowTimer& tm) { return tm.window == w; }),
                       t.timers.end());
        t.armQtTimerLocked();
    }
    for (auto& rec : failed) {
        rec->error = ERROR_INVALID_WINDOW_HANDLE;
        rec->result = 0;
        rec->state.store(SendRecord::Done, std::memory_order_release);
        rec->sender->wake();
    }
}

}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" {

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_COPYDATA) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    if (hWnd == HWND_BROADCAST) {
        for (auto& w : broadcastTargets())
            if (w->owner)
                postTo(w->owner, makeMsg(w->hwnd, Msg, wParam, lParam), w,
                       ERROR_INVALID_WINDOW_HANDLE);
        return TRUE;
    }
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->remote) return w->remote->post(Msg, wParam, lParam) ? TRUE : FALSE;
    return postTo(w->owner, makeMsg(hWnd, Msg, wParam, lParam), w, ERROR_INVALID_WINDOW_HANDLE)
               ? TRUE
               : FALSE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_COPYDATA) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    std::shared_ptr<ThreadState> t =
        idThread == GetCurrentThreadId() ? currentThreadShared() : findThread(idThread);
    if (!t) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return postTo(t, makeMsg(nullptr, Msg, wParam, lParam), nullptr, ERROR_INVALID_THREAD_ID)
               ? TRUE
               : FALSE;
}

void PostQuitMessage(int nExitCode) {
    ThreadState& self = currentThread();
    {
        std::lock_guard lock(self.qm);
        self.quitPending = true;
        self.quitCode = nExitCode;
        self.newBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    }
    self.queueChanged();
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == HWND_BROADCAST) {
        bool ok;
        for (auto& w : broadcastTargets())
            sendTo(w, Msg, wParam, lParam, INFINITE, &ok);
        return 0;
    }
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    bool ok;
    return sendTo(w, Msg, wParam, lParam, INFINITE, &ok);
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
    if (lpdwResult) *lpdwResult = 0;
    if (hWnd == HWND_BROADCAST) {
        bool ok;
        for (auto& w : broadcastTargets())
            sendTo(w, Msg, wParam, lParam, uTimeout, &ok);
        return 1;
    }
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    bool ok;
    LRESULT r = sendTo(w, Msg, wParam, lParam, uTimeout, &ok);
    if (!ok) return 0;
    if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(r);
    return 1;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd && hWnd != kThreadOnly && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    ThreadState& self = currentThread();
    for (;;) {
        self.drainWake();
        if (retrieve(self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        waitForQueue(self);
    }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadState& self = currentThread();
    return retrieve(self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ThreadState& self = currentThread();
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        // Only a procedure of a live timer of this thread is called: a WM_TIMER posted with an
        // arbitrary lParam must not become a call to an arbitrary address.
        if (validTimerProc(self, *lpMsg)) {
            reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam,
                                                       GetTickCount());
        }
        return 0;
    }
    if (!lpMsg->hwnd) return 0;
    std::shared_ptr<Window> w = findWindow(lpMsg->hwnd);
    if (!w || !w->alive.load() || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->tid != self.tid) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return callWindowProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WaitMessage() {
    ThreadState& self = currentThread();
    for (;;) {
        self.drainWake();
        if (dispatchIncomingSends(self) > 0) return TRUE;
        if (queueHasInput(self, QS_ALLINPUT, nullptr)) return TRUE;
        waitForQueue(self);
    }
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
    return waitObjects(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds, dwWakeMask, true);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
    return waitObjects(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, dwWakeMask,
                       true);
}

DWORD GetQueueStatus(UINT flags) {
    ThreadState& self = currentThread();
    std::lock_guard lock(self.qm);
    DWORD now = queueBitsLocked(self, nowMs()) & flags;
    DWORD added = self.newBits & flags;
    self.newBits = 0;
    return (added << 16) | now;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    ThreadState& self = currentThread();
    std::shared_ptr<Window> w;
    if (hWnd) {
        w = findWindow(hWnd);
        if (!w || !w->alive.load() || w->remote) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->tid != self.tid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    uElapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    UINT_PTR id = nIDEvent;
    {
        std::lock_guard lock(self.qm);
        WindowTimer* existing = nullptr;
        if (hWnd || nIDEvent) {
            for (auto& tm : self.timers)
                if (tm.hwnd == hWnd && tm.id == nIDEvent) existing = &tm;
        }
        if (!hWnd && !existing) {
            // A new thread timer: an id that no thread timer uses.
            for (;;) {
                id = self.nextThreadTimerId++;
                if (self.nextThreadTimerId == 0) self.nextThreadTimerId = 1;
                bool used = false;
                for (const auto& tm : self.timers)
                    if (!tm.hwnd && tm.id == id) used = true;
                if (!used && id) break;
            }
        }
        std::uint64_t due = nowMs() + uElapse;
        if (existing) {
            existing->elapse = uElapse;
            existing->proc = lpTimerFunc;
            existing->due = due;
            existing->ready = false;
        } else {
            self.timers.push_back(
                {hWnd, w, id, uElapse, lpTimerFunc, due, 0, false, self.timerOrder++});
        }
        self.armQtTimerLocked();
    }
    self.wake();
    return hWnd && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    std::shared_ptr<ThreadState> t = currentThreadShared();
    if (hWnd) {
        std::shared_ptr<Window> w = findWindow(hWnd);
        if (!w || !w->alive.load() || w->remote) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        t = w->owner;
    }
    std::lock_guard lock(t->qm);
    for (auto it = t->timers.begin(); it != t->timers.end(); ++it) {
        if (it->hwnd == hWnd && it->id == uIDEvent) {
            t->timers.erase(it);
            t->armQtTimerLocked();
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // extern "C"
