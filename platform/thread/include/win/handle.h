// Kernel-object handles and waits.
//
// A HANDLE names a reference-counted kernel object in a process-wide table. Handle values are
// small multiples of 4 that are not reused while the process runs long enough to matter (a
// 32-bit counter), so a stale handle fails with ERROR_INVALID_HANDLE instead of reaching
// another object. CloseHandle drops the table's reference; a thread that is waiting on the
// object (or otherwise holds a Ref) keeps it alive until it lets go, so closing a handle while
// another thread waits on it is safe.
//
// Waits (WaitForSingleObject, WaitForMultipleObjects, MsgWaitForMultipleObjects in
// "win/window.h") treat three kinds of waitable objects alike:
//
//  * Signal: in-process state (events, semaphores, threads, in-process mutexes). The state is
//    guarded by the process-wide wait lock. When an object becomes signalled its owner calls
//    notifyWaitersLocked(), which hands the object to waiting threads in arrival order (an
//    auto-reset event or a semaphore unit goes to exactly one waiter), as Windows does.
//  * Fd: ready while a file descriptor is readable (inotify change notifications, pipes,
//    eventfds). Waiters poll() the descriptor next to their own wake-up descriptor.
//  * Poll: can only be tried, not watched (a lock file taken with flock(LOCK_NB)). Waiters
//    retry tryAcquire() every pollIntervalMs() and at once whenever notifyWaitersLocked() is
//    called on the object (e.g. after an in-process release).
//
// Adding a kind of object in another layer:
//
//   class ChangeNotification : public talmo::thread::Waitable {
//   public:
//       ChangeNotification(int fd) : Waitable(Kind::Fd), fd_(fd) {}
//       ~ChangeNotification() override { close(fd_); }
//       int waitFd() const override { return fd_; }
//       // isReady()/acquire() default to "the descriptor is readable" / "taken".
//   private:
//       int fd_;
//   };
//   HANDLE h = talmo::thread::makeHandle(talmo::thread::makeRef<ChangeNotification>(fd));
//   ...
//   auto n = talmo::thread::handleAs<ChangeNotification>(h);   // null for another kind
//
// Rules for implementers:
//  * isReady() and acquire() run with the wait lock held: no blocking, no calls back into the
//    wait functions, no other lock that may be held while waiting for the wait lock.
//  * Signal kinds change their state only with the wait lock held (lockWaits()) and call
//    notifyWaitersLocked() after any change toward "signalled".
//  * A Poll kind's acquire() is the try (e.g. flock(LOCK_EX|LOCK_NB)); in a wait-all that
//    cannot complete, undoAcquire() gives back what acquire() took.
//  * Mutex-like objects derive from MutexObject so that ownership is recorded per thread and a
//    thread that ends while owning one abandons it (the next acquirer sees WAIT_ABANDONED_0).
//  * Objects that are not waitable (files, mappings, listings) derive from KernelObject only;
//    waiting on them fails with ERROR_INVALID_HANDLE.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "win/base.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u

extern "C" {
// Releases a handle of any kind. FALSE with ERROR_INVALID_HANDLE for an unknown handle.
// The pseudo-handles of the current process and thread need no closing (TRUE).
TALMO_API BOOL CloseHandle(HANDLE hObject);
// Within the current process only (both process handles must be GetCurrentProcess()). A
// pseudo-handle of the current thread becomes a real handle to it.
TALMO_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                               HANDLE hTargetProcessHandle, PHANDLE lpTargetHandle,
                               DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// WAIT_OBJECT_0 (+n), WAIT_ABANDONED_0 (+n), WAIT_TIMEOUT or WAIT_FAILED (GetLastError).
// There are no asynchronous procedure calls: bAlertable is accepted and ignored.
TALMO_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
TALMO_API DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
TALMO_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                       DWORD dwMilliseconds);
TALMO_API DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                         DWORD dwMilliseconds, BOOL bAlertable);

TALMO_API HANDLE GetCurrentProcess();  // pseudo-handle (HANDLE)-1
TALMO_API HANDLE GetCurrentThread();   // pseudo-handle (HANDLE)-2
TALMO_API DWORD GetCurrentProcessId();
TALMO_API DWORD GetCurrentThreadId();  // the Linux thread id (gettid)

// Releases any MutexObject (in-process or named). FALSE with ERROR_NOT_OWNER when the calling
// thread does not own it. CreateMutexW/OpenMutexW belong to the files layer (named mutexes are
// lock files); it uses createLocalMutex() below for unnamed ones.
TALMO_API BOOL ReleaseMutex(HANDLE hMutex);
}

namespace talmo::thread {

// Base of every object behind a HANDLE. Reference-counted; the table holds one reference per
// handle, and every Ref another.
class TALMO_API KernelObject {
  public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject();

    void addRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void releaseRef() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

  private:
    std::atomic<long> refs_{0};
};

// An owning pointer to a kernel object.
template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    explicit Ref(T* p) : p_(p) {
        if (p_) p_->addRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
    ~Ref() {
        if (p_) p_->releaseRef();
    }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const Ref& o) const { return p_ == o.p_; }

  private:
    T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> makeRef(A&&... args) {
    return Ref<T>(new T(std::forward<A>(args)...));
}

// Enters an object into the handle table and returns its new handle.
TALMO_API HANDLE makeHandle(Ref<KernelObject> object);
// The object behind a handle, or null with ERROR_INVALID_HANDLE. The pseudo-handle of the
// current thread answers the current thread's object.
TALMO_API Ref<KernelObject> handleObject(HANDLE h);
// The object behind a handle when it is of type T, else null (ERROR_INVALID_HANDLE).
template <class T>
Ref<T> handleAs(HANDLE h) {
    Ref<KernelObject> o = handleObject(h);
    T* t = dynamic_cast<T*>(o.get());
    if (!t && o) SetLastError(ERROR_INVALID_HANDLE);
    return Ref<T>(t);
}

// How many threads wait on the object now (diagnostics, and tests that must know a thread is
// blocked before they act). 0 for an invalid handle.
TALMO_API std::size_t waitingThreads(HANDLE h);

// The process-wide lock guarding the state of Signal objects and every waiter list.
TALMO_API std::mutex& waitMutex();
inline std::unique_lock<std::mutex> lockWaits() {
    return std::unique_lock<std::mutex>(waitMutex());
}

enum class Acquired { No, Yes, Abandoned };

struct WaitBlock;  // one waiting thread (internal to the wait engine)

class TALMO_API Waitable : public KernelObject {
  public:
    enum class Kind { Signal, Fd, Poll };
    explicit Waitable(Kind kind) : kind_(kind) {}
    ~Waitable() override;
    Kind waitKind() const { return kind_; }

    // Whether `tid` could take the object now, without changing it (wait lock held). Signal
    // kinds must override; Fd kinds default to "waitFd() is readable"; Poll kinds are never
    // asked (their acquire() is the test).
    virtual bool isReady(DWORD tid);
    // Takes the object for `tid` (wait lock held): consumes an auto-reset event or a semaphore
    // unit, records mutex ownership. Signal kinds are asked only right after isReady() said
    // yes; Poll kinds are asked to try. Default: Yes when isReady().
    virtual Acquired acquire(DWORD tid);
    // Gives back what acquire() took, for a wait-all that could not complete (Poll kinds).
    virtual void undoAcquire(DWORD tid);
    // Fd kinds: the descriptor that is readable while the object is ready.
    virtual int waitFd() const { return -1; }
    // Poll kinds: how often waiters retry.
    virtual DWORD pollIntervalMs() const { return 10; }
    // The longest an INFINITE wait on this object lasts (objects another process may hold for
    // ever, such as named mutexes); such a wait then ends with WAIT_TIMEOUT and ERROR_TIMEOUT.
    virtual DWORD waitLimitMs() const { return INFINITE; }

  protected:
    // Call with the wait lock held after the object moved toward signalled (SetEvent,
    // ReleaseSemaphore, a released mutex, a thread that ended). Signal kinds are handed to
    // waiters in arrival order while they stay ready; other kinds wake their waiters to retry.
    void notifyWaitersLocked();

  private:
    friend struct WaitEngine;
    Kind kind_;
    std::vector<WaitBlock*> waiters_;  // guarded by the wait lock
};

// Base of mutex-like objects (in-process mutexes here, named cross-process mutexes in the files
// layer). Ownership belongs to a thread; when that thread ends while it still owns the object,
// threadEnded() is called (wait lock held) so that the next acquirer sees WAIT_ABANDONED_0.
class TALMO_API MutexObject : public Waitable {
  public:
    using Waitable::Waitable;
    // ReleaseMutex: FALSE with ERROR_NOT_OWNER when `tid` does not own it.
    virtual bool release(DWORD tid) = 0;

  protected:
    // Called by an implementation (wait lock held) when `tid` becomes the owner, and when it
    // stops owning it, so that the thread's exit can abandon it.
    void ownerAcquiredLocked(DWORD tid);
    void ownerReleasedLocked(DWORD tid);
    // The owner ended without releasing (wait lock held). Must leave the object free and
    // remember that it was abandoned.
    virtual void threadEndedLocked(DWORD tid) = 0;

  private:
    friend struct ThreadExit;
};

// An in-process mutex (unnamed CreateMutexW): recursive per thread, abandoned when its owner
// ends. The files layer's CreateMutexW/ReleaseMutex use it for unnamed mutexes.
TALMO_API HANDLE createLocalMutex(bool initiallyOwned);

}  // namespace talmo::thread
