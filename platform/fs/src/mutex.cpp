// Named mutexes shared between processes: lock files in the user's runtime folder.
//
// Each name has one lock file. Byte 0 is the mutex itself (an exclusive open-file-description
// lock, which the kernel drops when its holder dies); byte 1 is held shared by every process
// that has the mutex open, so that CreateMutexW can tell a new mutex from an existing one;
// byte 8 is 1 while the mutex is held, so that the next owner learns that a dead holder
// abandoned it; bytes 16-23 count the holdings of every process (each owner adds one as it takes
// the mutex), so that a process learns whether another held it since its own last holding. Inside a
// process all handles of one name share one state, owned per thread and recursive, as on Windows.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/mutex.h"
#include "win/utf.h"

namespace talmo::fs {

namespace {

std::atomic<DWORD> g_waitLimit{0};  // 0: not set, read TALMO_NAMED_WAIT_MS or 30 s

DWORD waitLimit() {
    DWORD v = g_waitLimit.load();
    if (v) return v;
    if (const char* env = std::getenv("TALMO_NAMED_WAIT_MS"); env && *env) {
        long ms = std::strtol(env, nullptr, 10);
        if (ms > 0) return static_cast<DWORD>(ms);
    }
    return 30000;
}

}  // namespace

void setNamedWaitLimit(DWORD milliseconds) {
    g_waitLimit.store(milliseconds == INFINITE ? 0 : milliseconds);
}

DWORD namedWaitLimit() {
    return waitLimit();
}

}  // namespace talmo::fs

namespace talmo::fs::detail {

namespace {

using talmo::thread::Acquired;
using talmo::thread::Ref;

bool lockByte(int fd, short type, off_t byte, bool wait) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = byte;
    lk.l_len = 1;
    int rc;
    do
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk);
    while (rc != 0 && errno == EINTR && wait);
    return rc == 0;
}

class NamedMutex;

// The state of one name in this process (guarded by the thread layer's wait lock).
struct Core {
    std::string key;
    int fd = -1;
    DWORD owner = 0;
    int count = 0;
    bool abandoned = false;       // its last owner here was a thread that ended
    std::uint64_t lastCount = 0;  // the holdings' count this process wrote at its last taking
    std::uint64_t epoch = 0;      // changes when another process held the mutex meanwhile
    // The lock file mapped to be read, for its holdings' count without a call (null: not yet).
    void* mapped = nullptr;
    Ref<NamedMutex> acquiredVia;
    ~Core();
};

// The size mapped of a lock file: its byte 0 to its holdings' count.
constexpr std::size_t kMappedBytes = 24;

std::mutex g_coresMu;
std::map<std::string, std::weak_ptr<Core>>& cores() {
    static auto* m = new std::map<std::string, std::weak_ptr<Core>>;
    return *m;
}

Core::~Core() {
    if (mapped) munmap(mapped, kMappedBytes);
    if (fd >= 0) close(fd);  // drops the presence lock of this process
    std::lock_guard lock(g_coresMu);
    auto it = cores().find(key);
    if (it != cores().end() && it->second.expired()) cores().erase(it);
}

class NamedMutex : public talmo::thread::MutexObject {
  public:
    explicit NamedMutex(std::shared_ptr<Core> core)
        : MutexObject(Kind::Poll), core_(std::move(core)) {}

    Acquired acquire(DWORD tid) override {
        Core& c = *core_;
        if (c.owner == tid) {
            ++c.count;
            return Acquired::Yes;
        }
        if (c.owner != 0) return Acquired::No;  // another thread of this process holds it
        if (!lockByte(c.fd, F_WRLCK, 0, false)) return Acquired::No;
        // The held mark (byte 8) and the holdings' count (bytes 16-23) are read in one call and
        // written in one: two calls a taking, whatever else it does.
        unsigned char state[16] = {};
        const ssize_t got = pread(c.fd, state, sizeof state, 8);
        const bool wasHeld = got >= 1 && state[0] == 1;
        // A count other than the one this process left: another process took the mutex since
        // (or this is this process's first holding).
        std::uint64_t count = 0;
        if (got == static_cast<ssize_t>(sizeof state)) std::memcpy(&count, state + 8, sizeof count);
        if (c.epoch == 0 || count != c.lastCount) ++c.epoch;
        c.lastCount = count + 1;
        state[0] = 1;
        std::memcpy(state + 8, &c.lastCount, sizeof c.lastCount);
        if (pwrite(c.fd, state, sizeof state, 8) != static_cast<ssize_t>(sizeof state)) {
            ++c.epoch, c.lastCount = 0;        // not counted: the next taking cannot vouch for it
            (void)!pwrite(c.fd, state, 1, 8);  // the mark at least, for an abandonment
        }
        const bool abandoned = wasHeld || c.abandoned;
        c.owner = tid;
        c.count = 1;
        c.abandoned = false;
        c.acquiredVia = Ref<NamedMutex>(this);
        ownerAcquiredLocked(tid);
        return abandoned ? Acquired::Abandoned : Acquired::Yes;
    }

    void undoAcquire(DWORD tid) override {
        if (core_->owner == tid) releaseLocked(tid);
    }

    bool release(DWORD tid) override {
        auto lock = talmo::thread::lockWaits();
        if (core_->owner != tid || core_->count == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        releaseLocked(tid);
        return true;
    }

    DWORD waitLimitMs() const override { return talmo::fs::namedWaitLimit(); }
    DWORD pollIntervalMs() const override { return 5; }

    void noteReleased(DWORD tid) { ownerReleasedLocked(tid); }

    std::uint64_t epochHeldBy(DWORD tid) const {
        return core_->owner == tid && core_->count > 0 ? core_->epoch : 0;
    }

    // See namedMutexTakenElsewhereSince. Every taking adds one to the count as it takes the
    // mutex: a count other than the one this process's last taking left is another's taking.
    // The count is read through a mapping of the lock file, made at the first ask: asked once a
    // song by a listing, it costs no call.
    bool takenElsewhereSince(std::uint64_t epoch) const {
        Core& c = *core_;
        if (epoch == 0 || c.epoch != epoch || c.lastCount == 0) return true;
        if (!c.mapped) {
            // Counted once already (lastCount): the file holds the count, and a mapping past its
            // end is never read.
            struct stat st {};
            if (fstat(c.fd, &st) != 0 || st.st_size < static_cast<off_t>(kMappedBytes)) return true;
            void* m = mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, c.fd, 0);
            if (m == MAP_FAILED) return true;
            c.mapped = m;
        }
        const auto* count =
            reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(c.mapped) + 16);
        return __atomic_load_n(count, __ATOMIC_ACQUIRE) != c.lastCount;
    }

  protected:
    void threadEndedLocked(DWORD tid) override {
        Core& c = *core_;
        if (c.owner != tid) return;
        // The mark stays: other processes learn of the abandonment too.
        lockByte(c.fd, F_UNLCK, 0, false);
        c.owner = 0;
        c.count = 0;
        c.abandoned = true;
        ++c.epoch;  // what the thread was writing under it may be half done
        Ref<NamedMutex> via = std::move(c.acquiredVia);
        notifyWaitersLocked();
    }

  private:
    void releaseLocked(DWORD tid) {
        Core& c = *core_;
        if (--c.count > 0) return;
        const char zero = 0;
        (void)!pwrite(c.fd, &zero, 1, 8);
        lockByte(c.fd, F_UNLCK, 0, false);
        c.owner = 0;
        Ref<NamedMutex> via = std::move(c.acquiredVia);
        if (via) via->noteReleased(tid);
        notifyWaitersLocked();
    }

    std::shared_ptr<Core> core_;
};

// "Local\" and "Global\" only choose a session's namespace on Windows; one user, one namespace.
std::string lockFileName(std::u16string_view name) {
    for (std::u16string_view prefix : {u"Local\\", u"Global\\"})
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    const std::string utf8 = toUtf8(name);
    std::string out = "mutex-";
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > 200) {
        // Long names: a prefix and a hash of the whole (FNV-1a, 64 bits).
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : utf8)
            h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 180) + tail;
    }
    return out + ".lock";
}

// The process's state for a name, opened (and created) when needed. `created` tells whether no
// other handle of it existed anywhere. Null with the last error set.
std::shared_ptr<Core> openCore(std::u16string_view name, bool create, bool& created) {
    created = false;
    const std::string folder = talmo::fs::runtimeFolder();
    if (folder.empty()) return nullptr;
    const std::string key = lockFileName(name);
    std::lock_guard lock(g_coresMu);
    if (auto existing = cores()[key].lock()) return existing;

    const std::string path = folder + "/" + key;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : talmo::fs::win32FromErrno(errno));
        return nullptr;
    }
    // Nobody else has it open when the presence byte can be taken exclusively; then it is kept
    // shared for as long as this process has the name open.
    if (lockByte(fd, F_WRLCK, 1, false)) {
        if (!create) {
            close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        created = true;
        lockByte(fd, F_RDLCK, 1, false);  // turns the lock into a shared one at once
    } else if (!lockByte(fd, F_RDLCK, 1, true)) {
        const int err = errno;
        close(fd);
        SetLastError(talmo::fs::win32FromErrno(err));
        return nullptr;
    }
    auto core = std::make_shared<Core>();
    core->key = key;
    core->fd = fd;
    cores()[key] = core;
    return core;
}

}  // namespace

}  // namespace talmo::fs::detail

using namespace talmo::fs::detail;

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (!lpName || !*lpName) {
        HANDLE h = talmo::thread::createLocalMutex(bInitialOwner != FALSE);
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    if (talmo::u16len(lpName) > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    bool created = false;
    auto core = openCore(talmo::u16view(lpName), true, created);
    if (!core) return nullptr;
    auto m = talmo::thread::makeRef<NamedMutex>(core);
    if (created && bInitialOwner) {
        const DWORD tid = GetCurrentThreadId();
        auto lock = talmo::thread::lockWaits();
        m->acquire(tid);
    }
    HANDLE h = talmo::thread::makeHandle(m);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

std::uint64_t talmo::fs::namedMutexEpoch(HANDLE mutex) {
    Ref<NamedMutex> m = talmo::thread::handleAs<NamedMutex>(mutex);
    if (!m) return 0;
    auto lock = talmo::thread::lockWaits();
    return m->epochHeldBy(GetCurrentThreadId());
}

bool talmo::fs::namedMutexTakenElsewhereSince(HANDLE mutex, std::uint64_t epoch) {
    Ref<NamedMutex> m = talmo::thread::handleAs<NamedMutex>(mutex);
    if (!m) return true;
    auto lock = talmo::thread::lockWaits();
    return m->takenElsewhereSince(epoch);
}

extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool created = false;
    auto core = openCore(talmo::u16view(lpName), false, created);
    if (!core) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return talmo::thread::makeHandle(talmo::thread::makeRef<NamedMutex>(core));
}
