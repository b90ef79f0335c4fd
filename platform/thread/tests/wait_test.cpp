// Waits over every kind of waitable object: in-process signals, descriptors and polled locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

// A descriptor kind, as change notifications are: ready while a pipe holds data.
class PipeObject : public Waitable {
  public:
    // Both ends are non-blocking, which drain() depends on: once the pipe is empty its read fails
    // instead of hanging the test.
    PipeObject() : Waitable(Kind::Fd) { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
    ~PipeObject() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int waitFd() const override { return fds_[0]; }
    void fill() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
    // Reads up to 64 bytes at a time until a read finds nothing and fails, the write end still
    // being open. After that the descriptor is no longer readable, so the object counts as
    // unsignalled again.
    void drain() {
        char buf[64];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

  private:
    int fds_[2];
};

// A polled kind, as the files layer's named mutexes are: a lock file taken with flock. Two
// objects on one file behave like the same mutex opened by two processes.
class LockFileMutex : public MutexObject {
  public:
    // Each object opens the path itself. A flock belongs to the open file description, so two
    // objects on one path exclude each other even inside one process.
    LockFileMutex(const std::string& path, DWORD interval)
        : MutexObject(Kind::Poll), interval_(interval) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
    }
    ~LockFileMutex() override { ::close(fd_); }
    // Tries once and never blocks; a busy file gives No and the retrying is left to the waiting
    // code. A repeated take by the owner only raises count_, without touching the file.
    Acquired acquire(DWORD tid) override {
        ++tries;
        if (owner_ == tid) {
            ++count_;
            return Acquired::Yes;
        }
        // The owner_ test has to come first: flock succeeds again on a descriptor that already
        // holds the lock, so without it a second thread using this object would get the mutex too.
        if (owner_ != 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) return Acquired::No;
        owner_ = tid;
        count_ = 1;
        ownerAcquiredLocked(tid);
        // Reading and clearing the flag together means one acquirer hears of the abandonment; the
        // take after that answers Yes.
        bool was = abandoned_;
        abandoned_ = false;
        return was ? Acquired::Abandoned : Acquired::Yes;
    }
    // Cancels one acquire(), as when a wait-all has to give back what it took. Unlike release() it
    // neither checks the owner nor notifies waiters.
    void undoAcquire(DWORD tid) override { drop(tid); }
    // The owner check, the drop and the notification happen under one wait lock. Waiters are
    // notified even if a recursion level remains; another thread's retry then gets No.
    bool release(DWORD tid) override {
        auto lock = lockWaits();
        if (owner_ != tid) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        drop(tid);
        notifyWaitersLocked();
        return true;
    }
    DWORD pollIntervalMs() const override { return interval_; }
    DWORD waitLimitMs() const override { return limit; }
    int tries = 0;
    // INFINITE sets no bound. A test lowers it to see an endless wait cut short.
    DWORD limit = INFINITE;

  protected:
    // The ended thread cannot unwind its own recursion, so count_ is forced to 1 and a single
    // drop() frees the file from any depth. The flag is set before waiters are notified, so the
    // next taker sees it.
    void threadEndedLocked(DWORD tid) override {
        if (owner_ != tid) return;
        count_ = 1;
        drop(tid);
        abandoned_ = true;
        notifyWaitersLocked();
    }

  private:
    // Undoes one level. After two takes, the first call brings count_ from 2 to 1 and returns with
    // the file still locked; the second reaches 0, clears the owner and unlocks.
    // ownerReleasedLocked() thus runs once per ownership, like ownerAcquiredLocked().
    void drop(DWORD tid) {
        if (--count_ > 0) return;
        owner_ = 0;
        ::flock(fd_, LOCK_UN);
        ownerReleasedLocked(tid);
    }
    int fd_;
    DWORD interval_;
    DWORD owner_ = 0;
    int count_ = 0;
    bool abandoned_ = false;
};

class Waits : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array. A
        // fresh directory per test keeps one test's lock file away from another's.
        char tmpl[] = "/tmp/talmo-wait-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ::unlink((dir_ + "/lock").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string lockPath() const { return dir_ + "/lock"; }
    // A handle to a new object of a test kind; the object stays reachable through `out`.
    template <class T, class... A>
    HANDLE make(T** out, A&&... args) {
        // The pointer left in `out` does not own the object, so the caller keeps the returned
        // handle open for as long as it uses the pointer.
        auto ref = makeRef<T>(std::forward<A>(args)...);
        *out = ref.get();
        return makeHandle(ref);
    }
    std::string dir_;
};

TEST_F(Waits, SingleObjectOutcomes) {
    Handle setManual = manualEvent(true), unset = manualEvent(false);
    Handle sem(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    Handle emptySem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    Handle ended(CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, nullptr));
    // The thread must have ended before the table runs, as its row waits with a time-out of 0.
    ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
    PipeObject* pipe;
    Handle readable(make(&pipe));
    pipe->fill();
    PipeObject* dry;
    Handle empty(make(&dry));
    LockFileMutex* lock;
    Handle freeLock(make(&lock, lockPath(), 10));

    // The rows run in order on shared objects, so their order matters: one row takes the
    // semaphore's single unit and the next finds it gone, and two rows take the lock file to a
    // depth of 2.
    struct Case {
        const char* what;
        HANDLE h;
        DWORD ms;
        DWORD want;
    } cases[] = {
        {"signalled manual event", setManual, 0, WAIT_OBJECT_0},
        {"manual event stays signalled", setManual, 0, WAIT_OBJECT_0},
        {"unsignalled event, no wait", unset, 0, WAIT_TIMEOUT},
        {"unsignalled event, 30 ms", unset, 30, WAIT_TIMEOUT},
        {"semaphore with a unit", sem, 0, WAIT_OBJECT_0},
        {"semaphore used up", sem, 0, WAIT_TIMEOUT},
        {"empty semaphore", emptySem, 20, WAIT_TIMEOUT},
        {"ended thread", ended, 0, WAIT_OBJECT_0},
        {"readable descriptor", readable, 0, WAIT_OBJECT_0},
        {"empty descriptor", empty, 25, WAIT_TIMEOUT},
        {"free lock file", freeLock, 0, WAIT_OBJECT_0},
        {"lock file held by this thread (recursion)", freeLock, 0, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        auto t0 = msNow();
        EXPECT_EQ(WaitForSingleObject(c.h, c.ms), c.want) << c.what;
        if (c.want == WAIT_TIMEOUT) {
            // The added 1 allows for millisecond rounding: a 30 ms wait measured as 29 passes, one
            // measured as 28 fails.
            EXPECT_GE(msNow() - t0 + 1, c.ms) << c.what;
        }
    }
    // Two releases undo the two rows that took the lock; the third finds no owner and fails.
    EXPECT_TRUE(ReleaseMutex(freeLock));
    EXPECT_TRUE(ReleaseMutex(freeLock));
    EXPECT_FALSE(ReleaseMutex(freeLock));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST_F(Waits, BadArgumentsFail) {
    Handle e = manualEvent();
    // Created signalled, so a wait on it can fail only because the handle is closed.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    struct Case {
        const char* what;
        std::vector<HANDLE> hs;
        BOOL all;
        DWORD err;
    } cases[] = {
        {"null handle", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", {closed}, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle among good ones", {e, closed}, FALSE, ERROR_INVALID_HANDLE},
        {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
        {"same object twice in wait-all", {e.h, e.h}, TRUE, ERROR_INVALID_PARAMETER},
        {"65 handles", std::vector<HANDLE>(65, e.h), FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Clearing the last error keeps a code left by an earlier row from satisfying this one.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.hs.size()), c.hs.data(), c.all, 0),
                  WAIT_FAILED)
            << c.what;
        EXPECT_EQ(GetLastError(), c.err) << c.what;
    }
    // The same object twice is fine when any one will do.
    SetEvent(e);
    HANDLE twice[] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    // Closing succeeds for the pseudo-handles and fails for nothing else odd.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST_F(Waits, WaitAnyAnswersTheLowestReadyIndexAcrossKinds) {
    PipeObject* pipe;
    Handle p(make(&pipe));
    LockFileMutex* lock;
    Handle l(make(&lock, lockPath(), 5));
    LockFileMutex* other;  // the same file opened "elsewhere": holds it
    Handle o(make(&other, lockPath(), 5));
    Handle e1 = autoEvent(), e2 = autoEvent();

    Handle held = manualEvent(), letGo = manualEvent();
    // Ownership goes by thread id, so the same thread has to take and release the lock. `held`
    // reports that it is taken, and `letGo` keeps it taken until the test asks.
    std::thread holder([&] {
        EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_OBJECT_0);
        SetEvent(held);
        WaitForSingleObject(letGo, INFINITE);
        ReleaseMutex(o);
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    HANDLE hs[] = {p, l, e1, e2};
    // Nothing is ready yet: the pipe is empty, the file is locked through the other object and
    // both events are unset.
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 20), WAIT_TIMEOUT);

    // An event signalled by another thread: its index.
    std::thread([&] { SetEvent(e2); }).join();
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 1000), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_TIMEOUT) << "auto-reset event consumed";

    // Two ready: the lower index wins and the other stays signalled.
    SetEvent(e1);
    SetEvent(e2);
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    // This also consumes e2, so the waits below cannot be answered by index 3.
    EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_OBJECT_0);

    // The descriptor turning readable from another thread wakes the waiter.
    std::thread([&] {
        Sleep(20);
        pipe->fill();
    }).detach();
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 2000), WAIT_OBJECT_0);
    // Left readable, the descriptor at index 0 would win over the lock at index 1 in the next
    // wait.
    pipe->drain();

    // The polled lock, released by its holder "process", is taken by retrying.
    SetEvent(letGo);
    // The release goes through the other object, so no notification reaches this one; its retry
    // every 5 ms finds the file free.
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 5000), WAIT_OBJECT_0 + 1);
    holder.join();
    EXPECT_TRUE(ReleaseMutex(l));
}

TEST_F(Waits, WaitAllTakesEverythingAtOnceOrNothing) {
    PipeObject* pipe;
    Handle p(make(&pipe));
    LockFileMutex* lock;
    Handle l(make(&lock, lockPath(), 5));
    LockFileMutex* other;
    Handle o(make(&other, lockPath(), 5));
    Handle ev = autoEvent(false);
    Handle sem(CreateSemaphoreW(nullptr, 1, 5, nullptr));
    HANDLE hs[] = {ev, p, l, sem};

    // Everything but the event: nothing may be taken.
    pipe->fill();
    EXPECT_EQ(WaitForMultipleObjects(4, hs, TRUE, 30), WAIT_TIMEOUT);
    // Taking the file through the second object shows that the flock itself is gone, not just the
    // owner recorded in the first object.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_OBJECT_0) << "the lock was given back";
        EXPECT_TRUE(ReleaseMutex(o));
    }).join();
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << "the semaphore unit was kept";
    // Puts back the unit that the check above took; the wait-all below needs it.
    ReleaseSemaphore(sem, 1, nullptr);

    // The last object comes from another thread: all of it is taken together.
    std::thread([&] {
        Sleep(20);
        SetEvent(ev);
    }).detach();
    EXPECT_EQ(WaitForMultipleObjects(4, hs, TRUE, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "auto-reset event consumed";
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT) << "semaphore unit consumed";
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_TIMEOUT) << "lock held"; }).join();
    EXPECT_TRUE(ReleaseMutex(l));

    // Signal objects only: a waiter in wait-all is completed by the last SetEvent.
    Handle a = autoEvent(), b = autoEvent();
    HANDLE ab[] = {a, b};
    // No wait returns 0xDEAD, so it marks a waiter that is still blocked. Zero would not do, being
    // equal to WAIT_OBJECT_0.
    std::atomic<DWORD> got{0xDEAD};
    std::thread waiter([&] { got = WaitForMultipleObjects(2, ab, TRUE, 5000); });
    SetEvent(a);
    Sleep(30);
    EXPECT_EQ(got.load(), 0xDEADu) << "one of two is not enough";
    SetEvent(b);
    waiter.join();
    EXPECT_EQ(got.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST_F(Waits, AutoResetEventReleasesOneWaiterPerSetEvent) {
    Handle ev = autoEvent();
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    constexpr int kWaiters = 4;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0) ++released;
        });
    // All four must be blocked first, so that each SetEvent has a waiter to go to. Setting an
    // event that is already signalled adds nothing, and a wake would be missing.
    ASSERT_TRUE(eventually([&] { return waitingThreads(ev) == kWaiters; }));
    SetEvent(ev);
    ASSERT_TRUE(eventually([&] { return released == 1; }));
    // The pause gives a wrongly released second waiter time to show up in the count.
    Sleep(30);
    EXPECT_EQ(released.load(), 1);
    // Back-to-back signals each hand the event to a waiter: none is lost to coalescing.
    for (int i = 1; i < kWaiters; ++i)
        SetEvent(ev);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST_F(Waits, PulseAndResetEvents) {
    // A pulse frees every current waiter of a manual event but one waiter of an auto-reset event.
    // With nobody waiting it is lost.
    struct Case {
        bool manual;
        int waiters;
        int released;
    } cases[] = {{true, 3, 3}, {false, 3, 1}, {true, 0, 0}};
    for (const auto& c : cases) {
        Handle ev(CreateEventW(nullptr, c.manual, FALSE, nullptr));
        std::atomic<int> released{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < c.waiters; ++i)
            ts.emplace_back([&] {
                if (WaitForSingleObject(ev, 3000) == WAIT_OBJECT_0) ++released;
            });
        // A pulse reaches only threads already waiting, so it must not be sent before all of them
        // are.
        ASSERT_TRUE(
            eventually([&] { return waitingThreads(ev) == static_cast<std::size_t>(c.waiters); }));
        PulseEvent(ev);
        EXPECT_TRUE(eventually([&] { return released == c.released; })) << "manual " << c.manual;
        Sleep(30);
        EXPECT_EQ(released.load(), c.released) << "manual " << c.manual;
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "pulse leaves it unsignalled";
        // In the auto-reset row one of three is free, so i takes the values 1 and 2 and two sets
        // release the rest. In the manual rows the loop does not run.
        for (int i = c.released; i < c.waiters; ++i)
            SetEvent(ev);  // let the others go
        for (auto& t : ts)
            t.join();
    }
    Handle m = manualEvent(true);
    EXPECT_TRUE(ResetEvent(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(SetEvent(nullptr));
    Handle sem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    EXPECT_FALSE(SetEvent(sem)) << "a semaphore is not an event";
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Waits, SemaphoreCounts) {
    Handle sem(CreateSemaphoreW(nullptr, 0, 3, nullptr));
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &prev));
    EXPECT_EQ(prev, 0);
    // The count is 2 and adding 2 would make 4, above the maximum of 3. The call fails as a whole
    // and leaves 2, as the two successful waits and the time-out below show.
    EXPECT_FALSE(ReleaseSemaphore(sem, 2, &prev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    // Refused are an initial count above the maximum and a maximum of zero.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
}

TEST_F(Waits, LocalMutexRecursesAndIsAbandonedWithItsThread) {
    Handle m(createLocalMutex(false));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));

    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // WAIT_ABANDONED_0 still grants the mutex, so this thread now owns it and has to release it.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandoned once only";
    EXPECT_TRUE(ReleaseMutex(m));

    // In a wait-any, the abandoned mutex's index.
    Handle ev = manualEvent();
    HANDLE hs[] = {ev, m};
    std::thread([&] { WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 1000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));

    Handle owned(createLocalMutex(true));
    // A mutex created as owned belongs to the creating thread from the start, so another thread
    // times out and the creator can release it without a wait.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_TIMEOUT); }).join();
    EXPECT_TRUE(ReleaseMutex(owned));
}

TEST_F(Waits, PolledMutexAbandonedByAnEndingThread) {
    LockFileMutex* lock;
    Handle l(make(&lock, lockPath(), 5));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(l, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(l, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(l));
    EXPECT_EQ(WaitForSingleObject(l, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(l));
}

TEST_F(Waits, AnObjectMayBoundEndlessWaits) {
    LockFileMutex* mine;
    Handle l(make(&mine, lockPath(), 5));
    LockFileMutex* theirs;  // the same lock held "elsewhere"
    Handle o(make(&theirs, lockPath(), 5));
    // The limit is set on the object the other thread waits on, not on the one that holds the
    // file.
    theirs->limit = 50;
    ASSERT_EQ(WaitForSingleObject(l, 0), WAIT_OBJECT_0);
    std::thread([&] {
        auto t0 = msNow();
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(o, INFINITE), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
        // 49 instead of 50 allows for millisecond rounding.
        EXPECT_GE(msNow() - t0, 49u);
        // A bounded wait of the caller's own is kept as asked.
        SetLastError(0);
        // 80 ms is more than the object's limit of 50, yet the wait is not cut. The last error
        // stays 0, which tells the caller's own time-out from the object's limit.
        EXPECT_EQ(WaitForSingleObject(o, 80), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(GetLastError(), 0u);
    }).join();
    EXPECT_TRUE(ReleaseMutex(l));
}

TEST_F(Waits, InProcessReleaseWakesPollingWaitersAtOnce) {
    LockFileMutex* lock;
    Handle l(make(&lock, lockPath(), 60000));  // polling alone would take a minute
    ASSERT_EQ(WaitForSingleObject(l, 0), WAIT_OBJECT_0);
    // The waiter's own limit is half the poll: only the release's wake can end its wait with the
    // mutex, and the limit leaves a busy machine room many times over.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        if (WaitForSingleObject(l, 30000) == WAIT_OBJECT_0) {
            got = true;
            ReleaseMutex(l);
        }
    });
    // If the release came before the waiter blocked, the waiter would find the lock free at its
    // first try and the wake would go untested.
    ASSERT_TRUE(eventually([&] { return waitingThreads(l) == 1; }));
    ASSERT_TRUE(ReleaseMutex(l));
    waiter.join();
    EXPECT_TRUE(got) << "the release did not wake the polling waiter";
}

TEST_F(Waits, HandleClosedWhileAnotherThreadWaits) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    // The duplicate is made before the close, because the event can be signalled only through a
    // handle that is still open.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    std::atomic<DWORD> got{0xDEAD};
    std::thread waiter([&] { got = WaitForSingleObject(ev, 5000); });
    ASSERT_TRUE(eventually([&] { return waitingThreads(ev) == 1; }));
    ASSERT_TRUE(CloseHandle(ev));  // the waiter still holds the object
    EXPECT_FALSE(SetEvent(ev));
    EXPECT_TRUE(SetEvent(dup));
    waiter.join();
    EXPECT_EQ(got.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(dup));

    // Closed with no other handle: the waiter runs into its time-out, nothing breaks.
    HANDLE lone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread w2([&] { got = WaitForSingleObject(lone, 300); });
    // Closing earlier could leave the waiter with a dead handle at the start of its wait, which
    // would fail instead of timing out.
    ASSERT_TRUE(eventually([&] { return waitingThreads(lone) == 1; }));
    CloseHandle(lone);
    w2.join();
    EXPECT_EQ(got.load(), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Waits, HandlesAreTypedAndNotReused) {
    Handle ev = manualEvent();
    PipeObject* pipe;
    Handle p(make(&pipe));
    EXPECT_TRUE(handleAs<PipeObject>(p));
    // A live handle to an object of another type is reported just like an invalid handle.
    EXPECT_FALSE(handleAs<PipeObject>(ev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A closed handle value does not come back for the next object.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(first);
    Handle second = manualEvent();
    EXPECT_NE(first, second.h);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second.h) % 4, 0u);
}

}  // namespace
