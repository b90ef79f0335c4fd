// The files a run of sends writes at every step, held open for the run (see held_file.h).
#include "held_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "safe_copy.h"
#include "send_notes.h"
#include "win/base.h"
#include "win/file_space.h"
#include "win/mutex.h"
#include "win/utf.h"

namespace talmo::mediabridge {

namespace {

bool toStart(HANDLE h) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(h, start, nullptr, FILE_BEGIN) != FALSE;
}

// The caller's last error, as it was before a look at the copy of a list.
class KeptError {
  public:
    KeptError() : error_(GetLastError()) {}
    ~KeptError() { SetLastError(error_); }

  private:
    DWORD error_;
};

// A read-only handle of the file under `path` (its own entry, never what a link there leads
// to), for every reader's sharing; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE openForReading(const std::u16string& path) {
    return CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The whole of the file under `path` in `bytes`, read through a handle of its own (see
// HeldFile::writeKnown); false, `bytes` empty, when it cannot be read or is longer than a list.
bool readWholeFresh(const std::u16string& path, std::string& bytes) {
    const KeptError kept;
    bytes.clear();
    HANDLE h = openForReading(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart <= (64 << 20);
    if (ok && size.QuadPart > 0) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        ok = ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
             got == bytes.size();
    }
    CloseHandle(h);
    if (!ok) bytes.clear();
    return ok;
}

std::mutex g_runMutex;
int g_runs = 0;
// The number of the run under way (0: none), each run a new one.
std::uint64_t g_runId = 0, g_lastRunId = 0;

// A close off the path: its thread, and whether it has closed (a done one is joined at the next).
struct Close {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex g_closesMutex;
std::vector<Close> g_closes;
std::vector<std::u16string> g_unflushed;  // names written out, no disk flush since
// The notes of ended sends whose names wait in g_unflushed: the new file and the name it took.
struct NoteAwaiting {
    std::u16string aside, name;
};
std::vector<NoteAwaiting> g_notesAwaiting;

// The volume a path lies on, as the system names it ("E:").
std::u16string volumeOf(const std::u16string& path) {
    return path.size() >= 2 && path[1] == u':' ? path.substr(0, 2) : path;
}

bool sameVolume(const std::u16string& a, const std::u16string& b) {
    const std::u16string x = volumeOf(a), y = volumeOf(b);
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](char16_t l, char16_t r) {
               auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; };
               return up(l) == up(r);
           });
}

// The notes awaiting a flush of the volume of `pathOnVolume`, taken out (g_closesMutex held).
std::vector<std::u16string> takeNotesFlushedLocked(const std::u16string& pathOnVolume) {
    std::vector<std::u16string> asides;
    std::erase_if(g_notesAwaiting, [&](const NoteAwaiting& n) {
        if (!sameVolume(n.name, pathOnVolume)) return false;
        asides.push_back(n.aside);
        return true;
    });
    return asides;
}

// Flushes the volumes of the names written out since the last disk flush. False (last error set)
// when a flush failed: its names keep waiting, each told to the debug trace.
bool flushNamesAwaiting() {
    std::vector<std::u16string> unflushed;
    {
        std::lock_guard lock(g_closesMutex);
        unflushed.swap(g_unflushed);
    }
    std::vector<std::u16string> flushed, failed;
    DWORD cause = 0;
    for (const std::u16string& name : unflushed) {
        const auto on = [&](const std::u16string& f) { return sameVolume(f, name); };
        if (std::any_of(flushed.begin(), flushed.end(), on)) continue;
        if (!std::any_of(failed.begin(), failed.end(), on) &&
            talmo::fs::flushVolume(volumeOf(name) + u"\\")) {
            flushed.push_back(name);
            std::vector<std::u16string> asides;
            {
                std::lock_guard lock(g_closesMutex);
                asides = takeNotesFlushedLocked(name);
            }
            forgetSendsNamed(asides);
            continue;
        }
        if (failed.empty()) cause = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        failed.push_back(name);
        OutputDebugStringW((u"The player's disk could not be flushed after the last send (error " +
                            talmo::toUtf16(std::to_string(cause)) + u"): " + name +
                            u" may be lost if the player is unplugged now; use the system's "
                            u"safe removal before unplugging it")
                               .c_str());
    }
    if (failed.empty()) return true;
    {
        std::lock_guard lock(g_closesMutex);
        g_unflushed.insert(g_unflushed.begin(), failed.begin(), failed.end());
    }
    SetLastError(cause);
    return false;
}

// The run's end: the closes off the path waited for, the lists' closes made together (each may
// sleep as a written file's close does), and a name still off the disk flushed. Its caller is a
// release, which tells nothing: a run that ends at the close of its only send flushed there.
void endRun() {
    std::vector<Close> closes;
    {
        std::lock_guard lock(g_closesMutex);
        closes.swap(g_closes);
    }
    for (Close& c : closes)
        c.thread.join();
    {
        std::jthread sends([] { heldSendsList().close(); });
        heldAddedList().close();
    }
    // A failure is told to the trace; its names wait for the next flush of their volume.
    flushNamesAwaiting();
    // The notes of the sends whose names that flush carried go now.
    settleForgottenSends();
}

}  // namespace

bool HeldFile::currentLocked(const std::u16string& path, talmo::fs::FileIdentity* named) {
    if (!handle_) return false;
    // The same file under the same name: its identity through the handle and through the name,
    // read at one moment under the writers' lock, agree in every field (a file put in its place
    // differs at least in its number, which no other file takes while this one is open).
    talmo::fs::FileIdentity held, byName;
    if (path == path_ && talmo::fs::fileIdentityOf(handle_, held) &&
        talmo::fs::fileIdentity(path, byName) && held == byName) {
        if (named) *named = byName;
        return true;
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
    return false;
}

bool HeldFile::copyOfLocked(std::uint64_t epoch, const std::u16string& path,
                            const talmo::fs::FileIdentity& now, std::string& bytes) const {
    if (epoch == 0 || copy_.empty() || epoch != copyEpoch_ || path != copyPath_ ||
        !(now == copyIdentity_) || now.size != copy_.size())
        return false;
    bytes = copy_;
    return true;
}

bool HeldFile::write(const std::u16string& path, const std::function<bool(HANDLE)>& use) {
    // No lock named: no copy is kept, and the one there was is no longer the file's.
    return writeKnown(nullptr, path, [&](HANDLE h, std::string&) { return use(h); });
}

bool HeldFile::writeKnown(HANDLE lock, const std::u16string& path,
                          const std::function<bool(HANDLE, std::string&)>& use) {
    std::uint64_t epoch = 0;
    if (lock) {
        const KeptError kept;
        epoch = talmo::fs::namedMutexEpoch(lock);
    }
    std::lock_guard guard(mutex_);
    talmo::fs::FileIdentity now;
    bool known = currentLocked(path, &now);
    if (!known) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const KeptError kept;
            std::lock_guard copyGuard(copyMutex_);
            copy_.clear();
            return false;
        }
        handle_ = h;
        path_ = path;
        // Opened by its name just now: the handle's file is the one under the name.
        const KeptError kept;
        known = epoch != 0 && talmo::fs::fileIdentityOf(handle_, now) != FALSE;
    } else if (!toStart(handle_)) {
        return false;
    }
    std::string bytes;
    {
        std::lock_guard copyGuard(copyMutex_);
        if (known) copyOfLocked(epoch, path, now, bytes);
        copy_.clear();
    }
    // No copy holds: the file's bytes are read through a handle of their own, never through the
    // one that writes. A FUSE server may answer a read through a handle that wrote from where
    // that write ended instead of from the offset asked (fusefat does, for a page the kernel does
    // not hold): the next line would then go over an earlier one. Read-only, its close waits
    // for nothing on a volume mounted with "flush".
    if (bytes.empty()) readWholeFresh(path, bytes);
    const bool ok = use(handle_, bytes);
    const DWORD cause = GetLastError();
    // What the write left, as the file's bytes: the handle's file is the one under the name
    // (looked at above under the writers' lock), its identity read now that it changed.
    if (ok && epoch != 0 && !bytes.empty() && talmo::fs::fileIdentityOf(handle_, now) &&
        now.size == bytes.size()) {
        std::lock_guard copyGuard(copyMutex_);
        copy_ = std::move(bytes);
        copyPath_ = path;
        copyEpoch_ = epoch;
        copyIdentity_ = now;
    }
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
    if (!currentLocked(path)) return false;
    // Through a read-only handle of its own, never the one that writes (see writeKnown).
    HANDLE h = openForReading(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    use(h);
    CloseHandle(h);
    return true;
}

void HeldFile::close() {
    std::lock_guard lock(mutex_);
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
}

bool HeldFile::copy(HANDLE lock, const std::u16string& path, std::string& bytes) {
    const KeptError kept;
    const std::uint64_t epoch = talmo::fs::namedMutexEpoch(lock);
    std::lock_guard guard(copyMutex_);
    talmo::fs::FileIdentity now;
    return epoch != 0 && !copy_.empty() && talmo::fs::fileIdentity(path, now) &&
           copyOfLocked(epoch, path, now, bytes);
}

void HeldFile::keep(HANDLE lock, const std::u16string& path, std::string bytes) {
    const KeptError kept;
    const std::uint64_t epoch = talmo::fs::namedMutexEpoch(lock);
    std::lock_guard guard(copyMutex_);
    copy_.clear();
    if (epoch == 0 || bytes.empty() || !talmo::fs::fileIdentity(path, copyIdentity_) ||
        copyIdentity_.size != bytes.size())
        return;
    copy_ = std::move(bytes);
    copyPath_ = path;
    copyEpoch_ = epoch;
}

void HeldFile::forget() {
    std::lock_guard guard(copyMutex_);
    copy_.clear();
}

bool HeldFile::make(HANDLE lock, const std::u16string& path, std::string_view text, bool force) {
    const std::size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos ||
        !talmo::fs::makeRoomForNames(path.substr(0, cut), {path.substr(cut + 1)}))
        return false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    std::string padded = talmo::devices::paddedListText(text);
    const bool ok = writeKnown(lock, path, [&](HANDLE w, std::string& known) {
        DWORD written = 0;
        if (!talmo::devices::reserveClusters(w, padded.size()) ||
            !WriteFile(w, padded.data(), static_cast<DWORD>(padded.size()), &written, nullptr) ||
            written != padded.size() || (force && !FlushFileBuffers(w)))
            return false;
        known = std::move(padded);
        return true;
    });
    if (!ok) {
        const DWORD e = GetLastError();
        close();
        DeleteFileW(path.c_str());  // made by this call (CREATE_NEW)
        SetLastError(e);
    }
    return ok;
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
    if (g_runs++ == 0) g_runId = ++g_lastRunId;
}

SendRun::~SendRun() {
    {
        std::lock_guard lock(g_runMutex);
        if (--g_runs > 0) return;
        g_runId = 0;
    }
    endRun();
}

std::uint64_t sendRunUnderWayId() {
    std::lock_guard lock(g_runMutex);
    return g_runId;
}

bool sendRunUnderWay() {
    std::lock_guard lock(g_runMutex);
    return g_runs > 0;
}

bool flushIfRunOfOneSend() {
    {
        std::lock_guard lock(g_runMutex);
        if (g_runs > 1) return true;
    }
    return flushNamesAwaiting();
}

void closeOffThePath(HANDLE file) {
    if (sendRunUnderWay()) {
        std::lock_guard lock(g_closesMutex);
        // The closes done since the last one are joined (at once: they ended).
        std::erase_if(g_closes, [](Close& c) {
            if (!c.done->load()) return false;
            c.thread.join();
            return true;
        });
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            g_closes.push_back({std::thread([file, done] {
                                    CloseHandle(file);
                                    done->store(true);
                                }),
                                done});
            return;
        } catch (const std::system_error&) {
        }
    }
    CloseHandle(file);
}

void renameAwaitsFlush(const std::u16string& path) {
    std::lock_guard lock(g_closesMutex);
    g_unflushed.push_back(path);
}

void diskFlushed(const std::u16string& pathOnVolume) {
    std::vector<std::u16string> asides;
    {
        std::lock_guard lock(g_closesMutex);
        std::erase_if(g_unflushed,
                      [&](const std::u16string& name) { return sameVolume(name, pathOnVolume); });
        asides = takeNotesFlushedLocked(pathOnVolume);
    }
    // Dropped at the next settling under the sends lock (the caller may be noting a send).
    forgetSendsNamed(asides);
}

void forgetSendOnceNamed(const std::u16string& aside, const std::u16string& name) {
    {
        std::lock_guard lock(g_closesMutex);
        if (std::any_of(g_unflushed.begin(), g_unflushed.end(),
                        [&](const std::u16string& n) { return n == name; })) {
            g_notesAwaiting.push_back({aside, name});
            return;
        }
    }
    forgetSend(aside);
}

bool sendNoteAwaitsFlush(const std::u16string& aside) {
    std::lock_guard lock(g_closesMutex);
    return std::any_of(g_notesAwaiting.begin(), g_notesAwaiting.end(),
                       [&](const NoteAwaiting& n) { return n.aside == aside; });
}

}  // namespace talmo::mediabridge
