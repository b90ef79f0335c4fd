// Events, semaphores and critical sections.
#include <new>

#include "internal.h"

namespace talmo::thread {
namespace {

class Event : public Waitable {
  public:
    Event(bool manual, bool initial) : Waitable(Kind::Signal), manual_(manual), set_(initial) {}
    bool isReady(DWORD) override { return set_; }
    Acquired acquire(DWORD) override {
        if (!manual_) set_ = false;
        return Acquired::Yes;
    }
    void set() {
        auto lock = lockWaits();
        set_ = true;
        notifyWaitersLocked();
    }
    void reset() {
        auto lock = lockWaits();
        set_ = false;
    }
    void pulse() {
        auto lock = lockWaits();
        set_ = true;
        notifyWaitersLocked();
        set_ = false;
    }

  private:
    bool manual_;
    bool set_;
};

class Semaphore : public Waitable {
  public:
    Semaphore(LONG initial, LONG maximum)
        : Waitable(Kind::Signal), count_(initial), max_(maximum) {}
    bool isReady(DWORD) override { return count_ > 0; }
    Acquired acquire(DWORD) override {
        --count_;
        return Acquired::Yes;
    }
    bool release(LONG n, LONG* previous) {
        auto lock = lockWaits();
        if (n <= 0 || n > max_ - count_) {
            SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous) *previous = count_;
        count_ += n;
        notifyWaitersLocked();
        return true;
    }

  private:
    LONG count_;
    LONG max_;
};

bool refuseName(LPCWSTR name) {
    if (name && *name) {
        // Named events and semaphores would have to be shared between processes; nothing
        // here needs them, so a name is an error rather than a silently private object.
        SetLastError(ERROR_NOT_SUPPORTED);
        return true;
    }
    return false;
}

// The lock inside CRITICAL_SECTION::Lock.
struct CsLock {
    std::mutex m;
};
static_assert(sizeof(CsLock) <= sizeof(CRITICAL_SECTION::Lock));
static_assert(alignof(CsLock) <= 16);

CsLock* csLock(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<CsLock*>(cs->Lock));
}

DWORD csOwner(LPCRITICAL_SECTION cs) {
    return static_cast<DWORD>(
        reinterpret_cast<std::uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED)));
}

void csSetOwner(LPCRITICAL_SECTION cs, DWORD tid) {
    __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(tid)),
                     __ATOMIC_RELAXED);
}

}  // namespace
}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (refuseName(lpName)) return nullptr;
    return makeHandle(makeRef<Event>(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD) {
    if (refuseName(lpName)) return nullptr;
    return makeHandle(makeRef<Event>((dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                                     (dwFlags & CREATE_EVENT_INITIAL_SET) != 0));
}

BOOL SetEvent(HANDLE hEvent) {
    Ref<Event> e = handleAs<Event>(hEvent);
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    Ref<Event> e = handleAs<Event>(hEvent);
    if (!e) return FALSE;
    e->reset();
    return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
    Ref<Event> e = handleAs<Event>(hEvent);
    if (!e) return FALSE;
    e->pulse();
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (refuseName(lpName)) return nullptr;
    return makeHandle(makeRef<Semaphore>(lInitialCount, lMaximumCount));
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    Ref<Semaphore> s = handleAs<Semaphore>(hSemaphore);
    if (!s) return FALSE;
    return s->release(lReleaseCount, lpPreviousCount) ? TRUE : FALSE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->DebugInfo = nullptr;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    cs->LockSemaphore = nullptr;
    cs->SpinCount = 0;
    new (cs->Lock) CsLock;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
    InitializeCriticalSection(cs);
    cs->SpinCount = dwSpinCount;
    return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
    return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    DWORD me = GetCurrentThreadId();
    if (csOwner(cs) == me) {
        ++cs->RecursionCount;
        return;
    }
    csLock(cs)->m.lock();
    csSetOwner(cs, me);
    cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    DWORD me = GetCurrentThreadId();
    if (csOwner(cs) == me) {
        ++cs->RecursionCount;
        return TRUE;
    }
    if (!csLock(cs)->m.try_lock()) return FALSE;
    csSetOwner(cs, me);
    cs->RecursionCount = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    // Leaving a section the thread does not hold is a caller's fault; it must not unlock
    // another thread's hold.
    if (csOwner(cs) != GetCurrentThreadId() || cs->RecursionCount <= 0) return;
    if (--cs->RecursionCount == 0) {
        csSetOwner(cs, 0);
        csLock(cs)->m.unlock();
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    csLock(cs)->~CsLock();
    cs->OwningThread = nullptr;
    cs->RecursionCount = 0;
}

}  // extern "C"
