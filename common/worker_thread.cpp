#include "common/worker_thread.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "win/file.h"
#include "win/text.h"
#include "win/thread.h"
#if TALMO_HAVE_COM
#include "win/objbase.h"
#endif

struct PCWorkerThread::Run {
    PCThreadRoutine routine = nullptr;
    void* argument = nullptr;
    std::atomic<bool> stop{false};
    // Created suspended and not resumed by its owner yet; cancelled: let go only to end, the
    // routine is skipped.
    std::atomic<bool> heldAtStart{false};
    std::atomic<bool> cancelled{false};
    HANDLE stopEvent = nullptr;

    Run() { stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Run() {
        if (stopEvent) CloseHandle(stopEvent);
    }
    void requestStop() {
        stop = true;
        if (stopEvent) SetEvent(stopEvent);
    }
};

namespace {

thread_local PCWorkerThread::Run* t_currentRun = nullptr;

DWORD systemStatus(DWORD error) {
    return PCWT_SYSTEM_BASE |
           (static_cast<DWORD>(static_cast<std::int32_t>(static_cast<std::int16_t>(error))) &
            0xFFFFu);
}

DWORD runtimeStatus(int error) {
    return PCWT_RUNTIME_BASE |
           (static_cast<DWORD>(static_cast<std::int32_t>(static_cast<std::int16_t>(error))) &
            0xFFFFu);
}

// The thread's entry: its parameter is the run record (shared with the object), held here for
// as long as the routine runs.
unsigned threadEntry(void* parameter) {
    if (!parameter) return 0;
    auto* holder = static_cast<std::shared_ptr<PCWorkerThread::Run>*>(parameter);
    std::shared_ptr<PCWorkerThread::Run> run = std::move(*holder);
    delete holder;
    // A thread held at its start and never let go by its owner does not run the routine.
    if (run->cancelled) return 0;
    t_currentRun = run.get();
#if TALMO_HAVE_COM
    CoInitialize(nullptr);
#endif
    run->routine(run->argument);
#if TALMO_HAVE_COM
    CoUninitialize();
#endif
    t_currentRun = nullptr;
    return 0;
}

bool ended(HANDLE h) {
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

bool isCallingThread(HANDLE h) {
    return GetThreadId(h) == GetCurrentThreadId();
}

// Ends the wait for a run: asks it to stop, lets a thread held before its routine go (it then
// skips the routine), and waits for it unless it is the calling thread itself.
// Lets a thread that its owner never resumed go, without its routine.
void cancelHeld(HANDLE h, const std::shared_ptr<PCWorkerThread::Run>& run) {
    if (!run || !run->heldAtStart) return;
    run->cancelled = true;
    // Resume until the thread is no longer held (a suspend count may be above one).
    for (int i = 0; i < 64; ++i) {
        DWORD previous = ResumeThread(h);
        if (previous == 0 || previous == 0xFFFFFFFFu) break;
    }
}

void stopAndJoin(HANDLE h, const std::shared_ptr<PCWorkerThread::Run>& run) {
    if (!h) return;
    if (run) run->requestStop();
    if (!isCallingThread(h)) {
        cancelHeld(h, run);
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
}

}  // namespace

int PCWorkerThread::priorityForLevel(DWORD level) {
    if (level <= 9) return THREAD_PRIORITY_IDLE;
    if (level <= 19) return THREAD_PRIORITY_LOWEST;
    if (level <= 39) return THREAD_PRIORITY_BELOW_NORMAL;
    if (level <= 49) return THREAD_PRIORITY_NORMAL;
    if (level <= 59) return THREAD_PRIORITY_ABOVE_NORMAL;
    if (level <= 69) return THREAD_PRIORITY_HIGHEST;
    if (level <= 100) return THREAD_PRIORITY_TIME_CRITICAL;
    return INT_MIN;
}

PCWorkerThread::~PCWorkerThread() {
    stopAndJoin(handle_, run_);
    for (auto& [h, run] : earlier_)
        stopAndJoin(h, run);
}

void PCWorkerThread::reapEarlier() {
    for (auto it = earlier_.begin(); it != earlier_.end();) {
        if (ended(it->first)) {
            CloseHandle(it->first);
            it = earlier_.erase(it);
        } else {
            ++it;
        }
    }
}

DWORD PCWorkerThread::create(PCThreadRoutine routine, void* argument, BOOL startSuspended) {
    routine_ = routine;
    argument_ = argument;
    if (handle_) {
        if (ended(handle_)) {
            CloseHandle(handle_);
        } else {
            earlier_.emplace_back(handle_, run_);
        }
        handle_ = nullptr;
    }
    reapEarlier();
    run_.reset();
    if (!routine) return runtimeStatus(EINVAL);

    auto run = std::make_shared<Run>();
    run->routine = routine;
    run->argument = argument;
    run->heldAtStart = startSuspended != FALSE;
    auto* holder = new std::shared_ptr<Run>(run);
    errno = 0;
    // No id asked for: the caller does not wait for the new thread to get a processor.
    std::uintptr_t h = _beginthreadex(nullptr, 0, threadEntry, holder,
                                      startSuspended ? CREATE_SUSPENDED : 0, nullptr);
    if (h == 0 || h == static_cast<std::uintptr_t>(-1)) {
        int error = errno ? errno : EAGAIN;
        delete holder;
        return runtimeStatus(error);
    }
    handle_ = reinterpret_cast<HANDLE>(h);
    run_ = std::move(run);
    return PCWT_OK;
}

DWORD PCWorkerThread::threadId() const {
    return handle_ ? GetThreadId(handle_) : 0;
}

DWORD PCWorkerThread::setPriority(const DWORD* level) {
    if (!handle_) return PCWT_NO_THREAD;
    if (!level || *level > 100) return PCWT_BAD_PRIORITY;
    if (!SetThreadPriority(handle_, priorityForLevel(*level))) return systemStatus(GetLastError());
    return PCWT_OK;
}

std::vector<HANDLE> PCWorkerThread::handles() const {
    std::vector<HANDLE> all;
    if (handle_) all.push_back(handle_);
    for (const auto& [h, run] : earlier_)
        all.push_back(h);
    return all;
}

DWORD PCWorkerThread::wait(DWORD milliseconds) {
    if (!handle_) return PCWT_NO_THREAD;
    switch (WaitForSingleObject(handle_, milliseconds)) {
        case WAIT_OBJECT_0:
            return PCWT_OK;
        case WAIT_TIMEOUT:
            return PCWT_TIMEOUT;
        default:
            return systemStatus(GetLastError());
    }
}

DWORD PCWorkerThread::terminate() {
    if (!handle_) return PCWT_NO_THREAD;
    if (run_) run_->requestStop();
    if (isCallingThread(handle_)) return PCWT_OK;
    cancelHeld(handle_, run_);
    return wait(kTerminateWaitMs);
}

DWORD PCWorkerThread::suspend() {
    if (!handle_) return PCWT_NO_THREAD;
    if (SuspendThread(handle_) == 0xFFFFFFFFu) return systemStatus(GetLastError());
    return PCWT_OK;
}

DWORD PCWorkerThread::resume() {
    if (!handle_) return PCWT_NO_THREAD;
    if (run_) run_->heldAtStart = false;
    if (ResumeThread(handle_) == 0xFFFFFFFFu) return systemStatus(GetLastError());
    return PCWT_OK;
}

bool PCWorkerThread::stopRequested() const {
    return run_ && run_->stop;
}

HANDLE PCWorkerThread::stopEvent() const {
    return run_ ? run_->stopEvent : nullptr;
}

bool PCWorkerThread::currentStopRequested() {
    return t_currentRun && t_currentRun->stop;
}

HANDLE PCWorkerThread::currentStopEvent() {
    return t_currentRun ? t_currentRun->stopEvent : nullptr;
}

// ---- Helpers ----------------------------------------------------------------------------------

void toWide(const char* text, std::u16string& out) {
    out.clear();
    if (!text) return;
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return;
    out.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n) - 1);  // the terminator is the string's own
}

void toAnsi(const char16_t* text, std::string& out) {
    out.clear();
    if (!text) return;
    out = talmo::text::toNarrow(talmo::u16view(text), CP_ACP);
}

bool isWindows9x() {
    return false;
}

FILE* openFile(const char16_t* path, const char16_t* mode) {
    if (!path || !mode) return nullptr;
    return _wfopen(path, mode);
}

bool removeLeadingBlanks(const std::u16string& path, std::u16string& out) {
    auto slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return false;
    std::u16string folder = path.substr(0, slash + 1);
    std::u16string name = path.substr(slash + 1);
    out = folder;
    if (name.empty() || name.front() != u' ') {
        out = path;
        return true;
    }
    auto first = name.find_first_not_of(u' ');
    if (first == std::u16string::npos) return false;  // nothing but blanks: the name stays
    out += name.substr(first);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes != FILE_ATTRIBUTE_NORMAL &&
        !SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL))
        return false;
    const bool renamed = MoveFileW(path.c_str(), out.c_str()) != FALSE;
    // The user's marks (read-only among them) come back, whether or not the rename worked.
    if (attributes != FILE_ATTRIBUTE_NORMAL)
        SetFileAttributesW((renamed ? out : path).c_str(), attributes & ~FILE_ATTRIBUTE_DIRECTORY);
    return renamed;
}
