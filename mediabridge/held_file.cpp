// The files a run of sends writes at every step, held open for the run (see held_file.h).
#include "held_file.h"

#include <mutex>

namespace talmo::mediabridge {

namespace {

bool toStart(HANDLE h) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(h, start, nullptr, FILE_BEGIN) != FALSE;
}

std::mutex g_runMutex;
int g_runs = 0;

}  // namespace

bool HeldFile::currentLocked(const std::u16string& path) {
    if (!handle_) return false;
    // The same file under the same name: its identity through the handle and through the name,
    // read at one moment under the writers' lock, agree in every field (a file put in its place
    // differs at least in its number, which no other file takes while this one is open).
    talmo::fs::FileIdentity held, named;
    if (path == path_ && talmo::fs::fileIdentityOf(handle_, held) &&
        talmo::fs::fileIdentity(path, named) && held == named)
        return true;
    CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
    return false;
}

bool HeldFile::write(const std::u16string& path, const std::function<bool(HANDLE)>& use) {
    std::lock_guard lock(mutex_);
    if (!currentLocked(path)) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        handle_ = h;
        path_ = path;
    } else if (!toStart(handle_)) {
        return false;
    }
    const bool ok = use(handle_);
    const DWORD cause = GetLastError();
    // Outside a run nothing follows soon: the file goes at once, as a step alone closes it.
    if (!sendRunUnderWay()) {
        CloseHandle(handle_);
        handle_ = nullptr;
        path_.clear();
    }
    SetLastError(cause);
    return ok;
}

bool HeldFile::readHeld(const std::u16string& path, const std::function<void(HANDLE)>& use) {
    std::lock_guard lock(mutex_);
    if (!currentLocked(path) || !toStart(handle_)) return false;
    use(handle_);
    return true;
}

void HeldFile::close() {
    std::lock_guard lock(mutex_);
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
}

HeldFile& heldSendsList() {
    static HeldFile* held = new HeldFile;  // objects still held at exit may reach it
    return *held;
}

HeldFile& heldAddedList() {
    static HeldFile* held = new HeldFile;
    return *held;
}

SendRun::SendRun() {
    std::lock_guard lock(g_runMutex);
    ++g_runs;
}

SendRun::~SendRun() {
    {
        std::lock_guard lock(g_runMutex);
        if (--g_runs > 0) return;
    }
    heldSendsList().close();
    heldAddedList().close();
}

bool sendRunUnderWay() {
    std::lock_guard lock(g_runMutex);
    return g_runs > 0;
}

}  // namespace talmo::mediabridge
