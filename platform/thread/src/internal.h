// Internal state of the thread layer: per-thread state, queues, windows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/thread.h"
#include "win/window.h"

namespace talmo::thread {

// Monotonic milliseconds for deadlines (not the tick count, which includes suspend).
std::uint64_t nowMs();
// A deadline for a time-out (INFINITE = UINT64_MAX).
inline std::uint64_t deadlineAfter(DWORD ms) {
    return ms == INFINITE ? UINT64_MAX : nowMs() + ms;
}
// poll() time-out until a deadline (-1 = none), capped at `cap` ms when cap >= 0.
int pollTimeout(std::uint64_t deadline, long cap = -1);

struct Window;
struct ThreadState;
class ThreadObject;

// A message sent from another thread, waiting for the receiver.
struct SendRecord {
    enum State { Pending, Running, Done, Cancelled };
    std::shared_ptr<Window> window;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // Copies of what lParam points to (WM_COPYDATA, WM_DEVICECHANGE records).
    COPYDATASTRUCT copyData{};
    std::vector<unsigned char> payload;
    std::shared_ptr<ThreadState> sender;
    std::atomic<int> state{Pending};
    LRESULT result = 0;
    DWORD error = 0;
};

struct PostedMessage {
    MSG msg;
    std::shared_ptr<Window> window;  // null for thread messages
    std::uint64_t seq = 0;           // order of posting
};

struct WindowTimer {
    HWND hwnd;
    std::shared_ptr<Window> window;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC proc;
    std::uint64_t due;
    std::uint64_t readySince = 0;
    bool ready = false;
    std::uint64_t order;  // creation order breaks ties
};

struct ThreadState : std::enable_shared_from_this<ThreadState> {
    explicit ThreadState(DWORD tid);
    ~ThreadState();

    const DWORD tid;
    int wakeFd = -1;  // eventfd: "something changed, look again"

    void wake();          // pokes wakeFd
    void drainWake();     // empties it
    void queueChanged();  // wake() and the Qt descriptor

    // ---- the message queue (guarded by qm) ----
    std::mutex qm;
    std::deque<PostedMessage> posted;
    std::uint64_t postSeq = 0;
    std::deque<std::shared_ptr<SendRecord>> sent;
    std::vector<WindowTimer> timers;
    std::uint64_t timerOrder = 0;
    UINT_PTR nextThreadTimerId = 1;
    bool quitPending = false;
    int quitCode = 0;
    bool dead = false;
    DWORD newBits = 0;  // QS_* added since the last look (GetQueueStatus)

    // The Qt descriptor: an epoll set of an eventfd (messages) and a timerfd (next timer).
    int qtEpoll = -1, qtEvent = -1, qtTimer = -1;
    void armQtTimerLocked();

    // Owned mutexes (guarded by the wait lock), abandoned at exit.
    std::vector<Ref<MutexObject>> owned;

    // This thread's object (for handles), created at start for our threads, on demand else.
    Ref<ThreadObject> object;

    // Depth of incoming-send dispatch (InSendMessage) and the start gate.
    int priority = THREAD_PRIORITY_NORMAL;
};

// The calling thread's state (created on first use).
ThreadState& currentThread();
std::shared_ptr<ThreadState> currentThreadShared();
// The live state of a thread by id, or null.
std::shared_ptr<ThreadState> findThread(DWORD tid);
// Tears down the calling thread's windows and queue; `messages` sends WM_DESTROY/WM_NCDESTROY.
void endCurrentThread(bool messages);

// ---- thread objects ----
class ThreadObject : public Waitable {
  public:
    explicit ThreadObject(bool startGate) : Waitable(Kind::Signal), gated_(startGate) {}
    bool isReady(DWORD) override { return ended; }
    Acquired acquire(DWORD) override { return Acquired::Yes; }

    void markEnded(DWORD code);  // takes the wait lock

    std::atomic<DWORD> tid{0};
    bool ended = false;  // guarded by the wait lock
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    int priority = THREAD_PRIORITY_NORMAL;  // guarded by gm

    // Start gate and self-suspension.
    std::mutex gm;
    std::condition_variable gcv;
    int suspendCount = 0;
    bool started = false;  // the routine has begun (past the gate)
    bool gated_;
};

// ---- windows ----
struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    WNDCLASSEXW wc{};
    std::u16string menuName;
    int windows = 0;  // live windows of the class (guarded by the window lock)
};

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<ThreadState> owner;
    DWORD tid = 0;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<RemoteWindow> remote;  // a window of another process
    std::u16string remoteKey;
    // Guarded by the window lock:
    std::u16string title;
    WNDPROC proc = nullptr;
    DWORD style = 0, exStyle = 0;
    HWND parent = nullptr;  // null, HWND_MESSAGE or a window
    LONG_PTR id = 0, userData = 0;
    HINSTANCE instance = nullptr;
    std::vector<unsigned char> extra;
    std::uint64_t order = 0;
    bool destroying = false;
    bool announced = false;  // observers were told of its creation
    std::atomic<bool> alive{true};
};

std::shared_ptr<Window> findWindow(HWND hwnd);
// Calls the window's current procedure on the calling thread.
LRESULT callWindowProc(const std::shared_ptr<Window>& w, UINT msg, WPARAM wp, LPARAM lp);
// Destroys a window of the calling thread (with messages or quietly).
bool destroyWindow(const std::shared_ptr<Window>& w, bool messages);
// Drops a window's timers and waiting posted messages.
void purgeWindow(const std::shared_ptr<Window>& w);
// Windows owned by a thread.
std::vector<std::shared_ptr<Window>> windowsOfThread(DWORD tid);

// ---- queue operations ----
// Handles every message sent to the calling thread (answers how many).
int dispatchIncomingSends(ThreadState& self);
// Whether input of `mask` waits in the queue (timers due count); `nextTimer` gets the next
// timer's due time (UINT64_MAX for none).
bool queueHasInput(ThreadState& self, DWORD mask, std::uint64_t* nextTimer);
// The wait engine's core, shared by the Wait* and MsgWait* functions.
DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, DWORD wakeMask,
                  bool msgWait);

}  // namespace talmo::thread
