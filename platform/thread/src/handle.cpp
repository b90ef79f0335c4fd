// The handle table, the wait engine and in-process mutexes.
#include <poll.h>

#include <algorithm>
#include <unordered_map>

#include "internal.h"

namespace talmo::thread {

namespace {

constexpr std::uintptr_t kPseudoProcess = static_cast<std::uintptr_t>(-1);
constexpr std::uintptr_t kPseudoThread = static_cast<std::uintptr_t>(-2);

struct HandleTable {
    std::mutex m;
    std::unordered_map<std::uintptr_t, Ref<KernelObject>> objects;
    std::uint32_t next = 0x10;  // handle = next * 4
};

HandleTable& table() {
    static auto* t = new HandleTable;  // lives as long as the process (threads may outlive main)
    return *t;
}

}  // namespace

KernelObject::~KernelObject() = default;

std::mutex& waitMutex() {
    static auto* m = new std::mutex;
    return *m;
}

HANDLE makeHandle(Ref<KernelObject> object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HandleTable& t = table();
    std::lock_guard lock(t.m);
    for (;;) {
        std::uint32_t n = t.next++;
        if (t.next >= 0x3FFFFFF0u) t.next = 0x10;
        std::uintptr_t value = static_cast<std::uintptr_t>(n) * 4;
        if (t.objects.count(value)) continue;
        t.objects.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }
}

Ref<KernelObject> handleObject(HANDLE h) {
    auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value == kPseudoThread) {
        ThreadState& self = currentThread();
        if (!self.object) {
            self.object = makeRef<ThreadObject>(false);
            self.object->tid = self.tid;
            self.object->started = true;
            self.object->priority = self.priority;
        }
        return self.object;
    }
    HandleTable& t = table();
    {
        std::lock_guard lock(t.m);
        auto it = t.objects.find(value);
        if (it != t.objects.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// ---- the wait engine ---------------------------------------------------------------------------

struct WaitBlock {
    DWORD tid = 0;
    ThreadState* thread = nullptr;
    const std::vector<Ref<Waitable>>* objects = nullptr;
    bool all = false;
    bool handOff = false;  // a signaller may complete the wait for this waiter
    int satisfied = -1;    // index of the object that completed it (0 for wait-all)
    bool abandoned = false;
};

struct WaitEngine {
    // Completes a wait-all when every object can be taken now. Wait lock held.
    static bool takeAll(WaitBlock& wb) {
        const auto& objs = *wb.objects;
        for (const auto& o : objs)
            if (o->kind_ != Waitable::Kind::Poll && !o->isReady(wb.tid)) return false;
        std::size_t taken = 0;
        int abandonedAt = -1;
        for (; taken < objs.size(); ++taken) {
            Waitable& o = *objs[taken];
            if (o.kind_ != Waitable::Kind::Poll) continue;
            Acquired r = o.acquire(wb.tid);
            if (r == Acquired::No) break;
            if (r == Acquired::Abandoned && abandonedAt < 0) abandonedAt = static_cast<int>(taken);
        }
        if (taken < objs.size()) {
            for (std::size_t i = 0; i < taken; ++i)
                if (objs[i]->kind_ == Waitable::Kind::Poll) objs[i]->undoAcquire(wb.tid);
            return false;
        }
        for (std::size_t i = 0; i < objs.size(); ++i) {
            Waitable& o = *objs[i];
            if (o.kind_ == Waitable::Kind::Poll) continue;
            if (o.acquire(wb.tid) == Acquired::Abandoned &&
                (abandonedAt < 0 || static_cast<int>(i) < abandonedAt))
                abandonedAt = static_cast<int>(i);
        }
        wb.satisfied = abandonedAt < 0 ? 0 : abandonedAt;
        wb.abandoned = abandonedAt >= 0;
        return true;
    }

    // Completes a wait-any with the first object that can be taken now. Wait lock held.
    static bool takeAny(WaitBlock& wb) {
        const auto& objs = *wb.objects;
        for (std::size_t i = 0; i < objs.size(); ++i) {
            Waitable& o = *objs[i];
            Acquired r = Acquired::No;
            if (o.kind_ == Waitable::Kind::Poll)
                r = o.acquire(wb.tid);
            else if (o.isReady(wb.tid))
                r = o.acquire(wb.tid);
            if (r != Acquired::No) {
                wb.satisfied = static_cast<int>(i);
                wb.abandoned = r == Acquired::Abandoned;
                return true;
            }
        }
        return false;
    }

    static void notify(Waitable& o) {
        // Arrival order: the earliest waiter that can take the object gets it.
        for (std::size_t k = 0; k < o.waiters_.size(); ++k) {
            WaitBlock* wb = o.waiters_[k];
            if (wb->satisfied >= 0) continue;
            if (o.kind_ != Waitable::Kind::Signal || !wb->handOff) {
                wb->thread->wake();
                continue;
            }
            if (!o.isReady(wb->tid)) continue;
            bool done = false;
            if (!wb->all) {
                const auto& objs = *wb->objects;
                for (std::size_t i = 0; i < objs.size(); ++i) {
                    if (objs[i].get() != &o) continue;
                    Acquired r = o.acquire(wb->tid);
                    wb->satisfied = static_cast<int>(i);
                    wb->abandoned = r == Acquired::Abandoned;
                    done = true;
                    break;
                }
            } else {
                done = takeAll(*wb);
            }
            if (done) wb->thread->wake();
        }
    }

    static std::size_t count(const Waitable& o) {
        std::size_t n = 0;
        for (WaitBlock* wb : o.waiters_)
            if (wb->satisfied < 0) ++n;
        return n;
    }

    static void enlist(WaitBlock& wb) {
        for (const auto& o : *wb.objects) {
            auto& list = o->waiters_;
            if (std::find(list.begin(), list.end(), &wb) == list.end()) list.push_back(&wb);
        }
    }
    static void delist(WaitBlock& wb) {
        for (const auto& o : *wb.objects) {
            auto& list = o->waiters_;
            list.erase(std::remove(list.begin(), list.end(), &wb), list.end());
        }
    }
};

Waitable::~Waitable() = default;

std::size_t waitingThreads(HANDLE h) {
    Ref<KernelObject> o = handleObject(h);
    auto* w = dynamic_cast<Waitable*>(o.get());
    if (!w) return 0;
    auto lock = lockWaits();
    return WaitEngine::count(*w);
}

bool Waitable::isReady(DWORD) {
    int fd = waitFd();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

Acquired Waitable::acquire(DWORD tid) {
    return isReady(tid) ? Acquired::Yes : Acquired::No;
}

void Waitable::undoAcquire(DWORD) {}

void Waitable::notifyWaitersLocked() {
    WaitEngine::notify(*this);
}

DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, DWORD wakeMask,
                  bool msgWait) {
    DWORD limit = msgWait ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
    if (count > limit || (!msgWait && count == 0) || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Ref<Waitable>> objs;
    objs.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        Ref<KernelObject> o = handleObject(handles[i]);
        if (!o) return WAIT_FAILED;
        auto* w = dynamic_cast<Waitable*>(o.get());
        if (!w) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (waitAll)
            for (const auto& prev : objs)
                if (prev.get() == w) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        objs.emplace_back(w);
    }

    std::shared_ptr<ThreadState> keep = currentThreadShared();
    ThreadState& self = *keep;
    // An endless wait on an object another process may hold for ever is bounded.
    DWORD bound = INFINITE;
    if (ms == INFINITE)
        for (const auto& o : objs)
            bound = std::min(bound, o->waitLimitMs());
    const std::uint64_t deadline = deadlineAfter(bound != INFINITE ? bound : ms);

    std::vector<pollfd> fds{{self.wakeFd, POLLIN, 0}};
    long pollEvery = -1;
    bool allSignal = true;
    for (const auto& o : objs) {
        switch (o->waitKind()) {
            case Waitable::Kind::Signal:
                break;
            case Waitable::Kind::Fd:
                allSignal = false;
                if (o->waitFd() >= 0) fds.push_back({o->waitFd(), POLLIN, 0});
                break;
            case Waitable::Kind::Poll: {
                allSignal = false;
                long iv = std::max<DWORD>(1, o->pollIntervalMs());
                pollEvery = pollEvery < 0 ? iv : std::min(pollEvery, iv);
                break;
            }
        }
    }

    WaitBlock wb;
    wb.tid = self.tid;
    wb.thread = &self;
    wb.objects = &objs;
    wb.all = waitAll;
    // With messages in a wait-all, only the waiter can tell whether input is there.
    wb.handOff = !waitAll || (allSignal && !msgWait);

    DWORD result = WAIT_FAILED;
    bool enlisted = false;
    auto lock = lockWaits();
    for (;;) {
        std::uint64_t nextTimer = UINT64_MAX;
        bool input = false;
        if (wb.satisfied < 0) {
            if (msgWait) input = queueHasInput(self, wakeMask, &nextTimer);
            if (!waitAll)
                WaitEngine::takeAny(wb);
            else if (!msgWait || input)  // MWMO_WAITALL: every object and input together
                WaitEngine::takeAll(wb);
        }
        if (wb.satisfied >= 0) {
            result = (wb.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) +
                     static_cast<DWORD>(wb.satisfied);
            break;
        }
        if (input && !waitAll) {
            result = WAIT_OBJECT_0 + count;
            break;
        }
        std::uint64_t now = nowMs();
        if (now >= deadline) {
            result = WAIT_TIMEOUT;
            if (bound != INFINITE) SetLastError(ERROR_TIMEOUT);
            break;
        }
        if (!enlisted) {
            WaitEngine::enlist(wb);
            enlisted = true;
        }
        long cap = pollEvery;
        if (nextTimer != UINT64_MAX) {
            long untilTimer = nextTimer > now ? static_cast<long>(nextTimer - now) : 0;
            cap = cap < 0 ? untilTimer : std::min(cap, untilTimer);
        }
        int timeout = pollTimeout(deadline, cap);
        lock.unlock();
        ::poll(fds.data(), fds.size(), timeout);
        self.drainWake();
        lock.lock();
    }
    if (enlisted) WaitEngine::delist(wb);
    return result;
}

// ---- mutexes -----------------------------------------------------------------------------------

void MutexObject::ownerAcquiredLocked(DWORD tid) {
    if (auto t = findThread(tid)) t->owned.emplace_back(this);
}

void MutexObject::ownerReleasedLocked(DWORD tid) {
    if (auto t = findThread(tid)) {
        auto& v = t->owned;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->get() == this) {
                v.erase(it);
                break;
            }
    }
}

struct ThreadExit {
    static void abandon(ThreadState& t) {
        auto lock = lockWaits();
        std::vector<Ref<MutexObject>> owned;
        owned.swap(t.owned);
        for (auto& m : owned)
            m->threadEndedLocked(t.tid);
    }
};

void abandonOwnedMutexes(ThreadState& t) {
    ThreadExit::abandon(t);
}

namespace {

class LocalMutex : public MutexObject {
  public:
    LocalMutex() : MutexObject(Kind::Signal) {}
    bool isReady(DWORD tid) override { return owner_ == 0 || owner_ == tid; }
    Acquired acquire(DWORD tid) override {
        if (owner_ == tid) {
            ++count_;
            return Acquired::Yes;
        }
        owner_ = tid;
        count_ = 1;
        ownerAcquiredLocked(tid);
        bool was = abandoned_;
        abandoned_ = false;
        return was ? Acquired::Abandoned : Acquired::Yes;
    }
    bool release(DWORD tid) override {
        auto lock = lockWaits();
        if (owner_ != tid || count_ == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--count_ == 0) {
            owner_ = 0;
            ownerReleasedLocked(tid);
            notifyWaitersLocked();
        }
        return true;
    }

  protected:
    void threadEndedLocked(DWORD tid) override {
        if (owner_ != tid) return;
        owner_ = 0;
        count_ = 0;
        abandoned_ = true;
        notifyWaitersLocked();
    }

  private:
    DWORD owner_ = 0;
    int count_ = 0;
    bool abandoned_ = false;
};

}  // namespace

HANDLE createLocalMutex(bool initiallyOwned) {
    auto m = makeRef<LocalMutex>();
    if (initiallyOwned) {
        DWORD tid = currentThread().tid;
        auto lock = lockWaits();
        m->acquire(tid);
    }
    return makeHandle(m);
}

}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" {

BOOL CloseHandle(HANDLE hObject) {
    auto value = reinterpret_cast<std::uintptr_t>(hObject);
    if (value == kPseudoProcess || value == kPseudoThread) return TRUE;
    Ref<KernelObject> doomed;  // released outside the table lock
    HandleTable& t = table();
    {
        std::lock_guard lock(t.m);
        auto it = t.objects.find(value);
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        doomed = std::move(it->second);
        t.objects.erase(it);
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     PHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
    if (reinterpret_cast<std::uintptr_t>(hSourceProcessHandle) != kPseudoProcess ||
        reinterpret_cast<std::uintptr_t>(hTargetProcessHandle) != kPseudoProcess) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Ref<KernelObject> o = handleObject(hSourceHandle);
    if (!o) return FALSE;
    if (lpTargetHandle) {
        *lpTargetHandle = makeHandle(o);
        if (!*lpTargetHandle) return FALSE;
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return waitObjects(1, &hHandle, false, dwMilliseconds, 0, false);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    return waitObjects(1, &hHandle, false, dwMilliseconds, 0, false);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    return waitObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, 0, false);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL) {
    return waitObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, 0, false);
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(kPseudoProcess);
}

HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(kPseudoThread);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    Ref<MutexObject> m = handleAs<MutexObject>(hMutex);
    if (!m) return FALSE;
    return m->release(currentThread().tid) ? TRUE : FALSE;
}

}  // extern "C"
