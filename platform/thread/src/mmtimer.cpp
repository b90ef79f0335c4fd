// Multimedia timers: one service thread runs every callback, one at a time.
#include <poll.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "internal.h"

namespace talmo::thread {
namespace {

struct MmTimer {
    std::uint64_t due;
    UINT period;  // 0 = one-shot
    LPTIMECALLBACK proc;
    DWORD_PTR user;
    UINT flags;
};

struct MmService {
    std::mutex m;
    std::condition_variable cv;
    std::map<UINT, MmTimer> timers;
    UINT nextId = 1;
    UINT running = 0;  // id whose callback runs now
    std::atomic<DWORD> serviceTid{0};
    bool started = false;
    std::vector<std::shared_ptr<ThreadState>> killers;  // waiting for `running` to finish

    void start() {
        if (started) return;
        started = true;
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        serviceTid = GetCurrentThreadId();
        std::unique_lock lock(m);
        for (;;) {
            if (timers.empty()) {
                cv.wait(lock);
                continue;
            }
            auto first = timers.begin();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due < first->second.due) first = it;
            std::uint64_t now = nowMs();
            if (first->second.due > now) {
                cv.wait_for(lock, std::chrono::milliseconds(first->second.due - now));
                continue;
            }
            UINT id = first->first;
            MmTimer t = first->second;
            if (t.period == 0) {
                timers.erase(first);
            } else {
                first->second.due += t.period;
                if (first->second.due <= now) first->second.due = now + t.period;  // skip ticks
            }
            running = id;
            lock.unlock();
            fire(id, t);
            lock.lock();
            running = 0;
            for (auto& k : killers)
                k->wake();
            killers.clear();
        }
    }

    static void fire(UINT id, const MmTimer& t) {
        if (t.flags & TIME_CALLBACK_EVENT_SET)
            SetEvent(reinterpret_cast<HANDLE>(t.proc));
        else if (t.flags & TIME_CALLBACK_EVENT_PULSE)
            PulseEvent(reinterpret_cast<HANDLE>(t.proc));
        else
            t.proc(id, 0, t.user, 0, 0);
    }
};

MmService& service() {
    static auto* s = new MmService;  // its thread runs as long as the process
    return *s;
}

}  // namespace
}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" {

MMRESULT timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK fptc, DWORD_PTR dwUser, UINT fuEvent) {
    if (uDelay < 1 || uDelay > 1000000 || !fptc) return 0;
    MmService& s = service();
    std::lock_guard lock(s.m);
    s.start();
    UINT id;
    do {
        id = s.nextId++;
        if (s.nextId == 0) s.nextId = 1;
    } while (id == 0 || s.timers.count(id));
    MmTimer t{nowMs() + uDelay, (fuEvent & TIME_PERIODIC) ? uDelay : 0, fptc, dwUser, fuEvent};
    s.timers.emplace(id, t);
    s.cv.notify_all();
    return id;
}

MMRESULT timeKillEvent(UINT uTimerID) {
    MmService& s = service();
    std::unique_lock lock(s.m);
    auto it = s.timers.find(uTimerID);
    bool known = it != s.timers.end();
    if (known) {
        s.timers.erase(it);
        s.cv.notify_all();
    }
    // A callback under way finishes before the caller may free what it uses (unless the caller
    // is that callback). Messages sent to this thread are handled meanwhile.
    if (s.running == uTimerID && uTimerID != 0 && GetCurrentThreadId() != s.serviceTid) {
        std::shared_ptr<ThreadState> self = currentThreadShared();
        while (s.running == uTimerID) {
            self->drainWake();
            s.killers.push_back(self);
            lock.unlock();
            dispatchIncomingSends(*self);
            pollfd p{self->wakeFd, POLLIN, 0};
            ::poll(&p, 1, 50);
            lock.lock();
        }
        return TIMERR_NOERROR;
    }
    return known ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT timeBeginPeriod(UINT) {
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT) {
    return TIMERR_NOERROR;
}

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
    if (!ptc || cbtc < sizeof(TIMECAPS)) return MMSYSERR_INVALPARAM;
    ptc->wPeriodMin = 1;
    ptc->wPeriodMax = 1000000;
    return TIMERR_NOERROR;
}

}  // extern "C"
