// Per-thread state, thread creation and priorities, clocks.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "internal.h"
#include "win/sysinfo.h"
#include "win/utf.h"

namespace talmo::thread {

void abandonOwnedMutexes(ThreadState& t);  // handle.cpp

// ---- clocks ------------------------------------------------------------------------------------

namespace {
std::uint64_t clockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

std::uint64_t nowMs() {
    return clockMs(CLOCK_MONOTONIC);
}

int pollTimeout(std::uint64_t deadline, long cap) {
    long t = -1;
    if (deadline != UINT64_MAX) {
        std::uint64_t now = nowMs();
        std::uint64_t left = deadline > now ? deadline - now : 0;
        t = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<long>(left);
    }
    if (cap >= 0 && (t < 0 || cap < t)) t = cap;
    return static_cast<int>(t);
}

// ---- per-thread state --------------------------------------------------------------------------

namespace {

struct Registry {
    std::mutex m;
    std::unordered_map<DWORD, std::shared_ptr<ThreadState>> live;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

DWORD systemThreadId() {
    return static_cast<DWORD>(::gettid());
}

struct Holder {
    std::shared_ptr<ThreadState> state;
    ~Holder() {
        if (state) {
            // A thread not made by CreateThread: its windows go without messages (other
            // thread-local objects a window procedure may use are being destroyed now).
            endCurrentThread(false);
            if (state->object)
                state->object->markEnded(state->object->exitCode.load() == STILL_ACTIVE
                                             ? 0
                                             : state->object->exitCode.load());
        }
    }
};

thread_local Holder t_holder;

}  // namespace

ThreadState::ThreadState(DWORD id) : tid(id) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ThreadState::~ThreadState() {
    for (int fd : {wakeFd, qtEpoll, qtEvent, qtTimer})
        if (fd >= 0) ::close(fd);
}

void ThreadState::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void ThreadState::drainWake() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wakeFd, &v, sizeof v);
}

void ThreadState::queueChanged() {
    wake();
    int fd = __atomic_load_n(&qtEvent, __ATOMIC_ACQUIRE);
    if (fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
}

void ThreadState::armQtTimerLocked() {
    if (qtTimer < 0) return;
    std::uint64_t next = UINT64_MAX;
    for (const auto& t : timers)
        next = std::min(next, t.ready ? 0 : t.due);
    itimerspec its{};
    if (next != UINT64_MAX) {
        if (next == 0) next = 1;  // due now: the earliest absolute time fires at once
        its.it_value.tv_sec = static_cast<time_t>(next / 1000);
        its.it_value.tv_nsec = static_cast<long>((next % 1000) * 1000000);
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(qtTimer, TFD_TIMER_ABSTIME, &its, nullptr);
}

std::shared_ptr<ThreadState> currentThreadShared() {
    if (!t_holder.state) {
        auto s = std::make_shared<ThreadState>(systemThreadId());
        {
            Registry& r = registry();
            std::lock_guard lock(r.m);
            r.live[s->tid] = s;
        }
        t_holder.state = s;
    }
    return t_holder.state;
}

ThreadState& currentThread() {
    if (!t_holder.state) currentThreadShared();
    return *t_holder.state;
}

std::shared_ptr<ThreadState> findThread(DWORD tid) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.live.find(tid);
    return it == r.live.end() ? nullptr : it->second;
}

void endCurrentThread(bool messages) {
    std::shared_ptr<ThreadState> self = t_holder.state;
    if (!self) return;
    {
        std::lock_guard lock(self->qm);
        if (self->dead) return;
    }
    // Windows first (their WM_DESTROY may still post, send or kill timers), parents before
    // children so that every child is reached through its parent.
    for (int round = 0; round < 4; ++round) {
        auto mine = windowsOfThread(self->tid);
        if (mine.empty()) break;
        for (auto& w : mine) {
            std::shared_ptr<Window> top = w;
            while (true) {
                auto p = findWindow(top->parent);
                if (!p || p->tid != self->tid || p->remote) break;
                top = p;
            }
            destroyWindow(top, messages);
        }
    }
    std::deque<std::shared_ptr<SendRecord>> sends;
    {
        std::lock_guard lock(self->qm);
        self->dead = true;
        sends.swap(self->sent);
        self->posted.clear();
        self->timers.clear();
    }
    for (auto& rec : sends) {
        rec->error = ERROR_INVALID_WINDOW_HANDLE;
        rec->result = 0;
        rec->state.store(SendRecord::Done, std::memory_order_release);
        rec->sender->wake();
    }
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        auto it = r.live.find(self->tid);
        if (it != r.live.end() && it->second == self) r.live.erase(it);
    }
    abandonOwnedMutexes(*self);
}

void ThreadObject::markEnded(DWORD code) {
    auto lock = lockWaits();
    if (ended) return;
    exitCode.store(code);
    ended = true;
    notifyWaitersLocked();
}

// ---- thread creation ---------------------------------------------------------------------------

namespace {

struct StartBlock {
    Ref<ThreadObject> object;
    LPTHREAD_START_ROUTINE win = nullptr;
    unsigned (*crt)(void*) = nullptr;
    void* arg = nullptr;
};

thread_local DWORD t_exitCode = 0;  // ExitThread's code while the stack unwinds

bool niceOffset(int priority, int* offset);
int processNice();

void finishThread(ThreadObject& obj, DWORD code) {
    endCurrentThread(true);
    obj.markEnded(code);
    t_holder.state.reset();  // nothing left to do at thread exit
}

void* threadMain(void* p) {
    std::unique_ptr<StartBlock> sb(static_cast<StartBlock*>(p));
    Ref<ThreadObject> obj = sb->object;
    {
        auto self = currentThreadShared();
        self->object = obj;
        std::unique_lock lock(obj->gm);
        self->priority = obj->priority;
        obj->tid.store(self->tid);
        // A level set before the thread had its id is taken up now.
        int offset = 0;
        if (obj->priority != THREAD_PRIORITY_NORMAL && niceOffset(obj->priority, &offset))
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(self->tid),
                          std::clamp(processNice() + offset, -20, 19));
        obj->gcv.notify_all();
        obj->gcv.wait(lock, [&] { return obj->suspendCount == 0; });
        obj->started = true;
    }
    DWORD code = 0;
    try {
        code = sb->win ? sb->win(sb->arg) : static_cast<DWORD>(sb->crt(sb->arg));
    } catch (...) {
        // ExitThread unwinds the stack (pthread_exit's forced unwind); anything else escaping a
        // thread ends the process, as on Windows.
        finishThread(*obj, t_exitCode);
        throw;
    }
    finishThread(*obj, code);
    return nullptr;
}

// The id of a thread made here, once it has run far enough to have one.
DWORD threadIdOf(ThreadObject& obj) {
    std::unique_lock lock(obj.gm);
    obj.gcv.wait(lock, [&] { return obj.tid.load() != 0; });
    return obj.tid.load();
}

HANDLE startThread(SIZE_T stack, LPTHREAD_START_ROUTINE win, unsigned (*crt)(void*), void* arg,
                   DWORD flags, DWORD* tidOut) {
    if (!win && !crt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = makeRef<ThreadObject>(true);
    obj->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    obj->priority = THREAD_PRIORITY_NORMAL;
    auto* sb = new StartBlock{obj, win, crt, arg};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack >= 64 * 1024) pthread_attr_setstacksize(&attr, stack);
    pthread_t th;
    int rc = pthread_create(&th, &attr, threadMain, sb);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete sb;
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only a caller that asks for the id waits for the thread to have it: on a busy machine a
    // new thread may wait long for a processor, and its creator (a window thread) must not.
    if (tidOut) *tidOut = threadIdOf(*obj);
    return makeHandle(obj);
}

// Nice value offsets of the Windows priority levels.
bool niceOffset(int priority, int* offset) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
            *offset = 19;
            return true;
        case THREAD_PRIORITY_LOWEST:
            *offset = 10;
            return true;
        case THREAD_PRIORITY_BELOW_NORMAL:
            *offset = 5;
            return true;
        case THREAD_PRIORITY_NORMAL:
            *offset = 0;
            return true;
        case THREAD_PRIORITY_ABOVE_NORMAL:
            *offset = -5;
            return true;
        case THREAD_PRIORITY_HIGHEST:
            *offset = -10;
            return true;
        case THREAD_PRIORITY_TIME_CRITICAL:
            *offset = -20;
            return true;
        default:
            return false;
    }
}

int processNice() {
    static const int base = [] {
        errno = 0;
        int n = ::getpriority(PRIO_PROCESS, 0);
        return errno ? 0 : n;
    }();
    return base;
}

}  // namespace

}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    return startThread(dwStackSize, lpStartAddress, nullptr, lpParameter, dwCreationFlags,
                       lpThreadId);
}

std::uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start_address)(void*),
                              void* arglist, unsigned initflag, unsigned* thrdaddr) {
    DWORD tid = 0;
    HANDLE h = startThread(stack_size, nullptr, start_address, arglist, initflag,
                           thrdaddr ? &tid : nullptr);
    if (!h) {
        errno = start_address ? EAGAIN : EINVAL;
        return 0;
    }
    if (thrdaddr) *thrdaddr = tid;
    return reinterpret_cast<std::uintptr_t>(h);
}

void ExitThread(DWORD dwExitCode) {
    t_exitCode = dwExitCode;
    ThreadState& self = currentThread();
    if (self.object) self.object->exitCode.store(dwExitCode);
    pthread_exit(nullptr);
}

void _endthreadex(unsigned retval) {
    ExitThread(retval);
}

DWORD ResumeThread(HANDLE hThread) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return 0xFFFFFFFFu;
    std::lock_guard lock(t->gm);
    DWORD prev = static_cast<DWORD>(t->suspendCount);
    if (t->suspendCount > 0 && --t->suspendCount == 0) t->gcv.notify_all();
    return prev;
}

DWORD SuspendThread(HANDLE hThread) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return 0xFFFFFFFFu;
    std::unique_lock lock(t->gm);
    if (t->tid.load() == GetCurrentThreadId()) {
        DWORD prev = static_cast<DWORD>(t->suspendCount++);
        t->gcv.wait(lock, [&] { return t->suspendCount == 0; });
        return prev;
    }
    // Only a thread still held at its start; one let go runs as soon as it gets a processor.
    if (!t->started && t->suspendCount > 0) {
        return static_cast<DWORD>(t->suspendCount++);
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0xFFFFFFFFu;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto lock = lockWaits();
    *lpExitCode = t->ended ? t->exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

DWORD GetThreadId(HANDLE hThread) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    return t ? threadIdOf(*t) : 0;
}

HRESULT SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return E_HANDLE;
    const DWORD tid = threadIdOf(*t);
    if (!tid) return E_HANDLE;
    std::string name =
        talmo::toUtf8(std::u16string(lpThreadDescription ? lpThreadDescription : u""));
    // Linux keeps 15 bytes; a cut never splits a character.
    if (name.size() > 15) {
        std::size_t end = 15;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
        name.resize(end);
    }
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    const ssize_t written = ::write(fd, name.data(), name.size());
    ::close(fd);
    return written == static_cast<ssize_t>(name.size()) ? S_OK
                                                        : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    int offset = 0;
    if (!niceOffset(nPriority, &offset)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return FALSE;
    std::lock_guard lock(t->gm);
    t->priority = nPriority;
    bool ended;
    {
        auto wl = lockWaits();
        ended = t->ended;
    }
    // A thread without its id yet takes the level up itself when it starts.
    if (!ended && t->tid.load() != 0) {
        int nice = std::clamp(processNice() + offset, -20, 19);
        // Refused without the privilege to raise priority: the level stays recorded.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(t->tid.load()), nice);
    }
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    Ref<ThreadObject> t = handleAs<ThreadObject>(hThread);
    if (!t) return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard lock(t->gm);
    return t->priority;
}

DWORD GetCurrentThreadId() {
    static thread_local DWORD tid = systemThreadId();
    return tid;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            ::pause();
    }
    timespec req{static_cast<time_t>(dwMilliseconds / 1000),
                 static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (::nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
    Sleep(dwMilliseconds);
    return 0;
}

BOOL SwitchToThread() {
    sched_yield();
    return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    *info = SYSTEM_INFO{};
    const long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(65536));
    info->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x7FFFFFFEFFFFull));
#if defined(__x86_64__)
    info->wProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
    info->dwProcessorType = 8664;
#elif defined(__aarch64__)
    info->wProcessorArchitecture = 12;  // PROCESSOR_ARCHITECTURE_ARM64
#endif
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = CPU_COUNT(&set);
        for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) info->dwActiveProcessorMask |= DWORD_PTR{1} << cpu;
    }
    if (count <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<int>(online) : 1;
    }
    info->dwNumberOfProcessors = static_cast<DWORD>(count);
}

DWORD GetTickCount() {
    return static_cast<DWORD>(clockMs(CLOCK_BOOTTIME));
}

ULONGLONG GetTickCount64() {
    return clockMs(CLOCK_BOOTTIME);
}

DWORD timeGetTime() {
    return static_cast<DWORD>(clockMs(CLOCK_BOOTTIME));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFrequency->QuadPart = 1000000000LL;
    return TRUE;
}

}  // extern "C"
