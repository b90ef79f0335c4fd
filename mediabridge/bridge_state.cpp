// The provider's process-wide state, DeviceStatusTable and the trace log.
#include <algorithm>

#include "bridge.h"
#include "trace_logger.h"
#include "win/module.h"
#include "win/text.h"

namespace talmo::mediabridge {

// Holds the one BridgeState of the process and the functions that work on it. The object is
// created at the first call and never destroyed, so code that runs late in the process can still
// reach it. The status functions find a table entry by the drive part of a path, and each takes
// tableMutex for its whole search and change, so a lookup and the update after it are one step.
// The trace functions decide once whether tracing is on, then open a logger for each message.
BridgeState& state() {
    static BridgeState* s = new BridgeState;
    return *s;
}

HINSTANCE moduleHandle() {
    // The address of a function compiled into this module identifies the module, which need not be
    // the executable of the process.
    return talmo::fs::moduleOf(reinterpret_cast<const void*>(&state));
}

// ---- DeviceStatusTable -----------------------------------------------------------------------

std::u16string rootOfPath(std::u16string_view path) {
    // Without a backslash find gives npos and substr takes the whole text, so "E:\Music" and "E:"
    // both give "E:".
    const std::size_t cut = path.find(u'\\');
    std::u16string root(path.substr(0, cut));
    if (root.size() > 31) root.resize(31);  // the entry holds 32 characters with the zero
    return root;
}

namespace {
// Ignores case for a to z only, so "e:" matches "E:". The sizes are compared first because
// std::equal reads as many characters of b as a has.
bool sameRoot(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto up = [](char16_t c) {
                   return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
               };
               return up(x) == up(y);
           });
}
}  // namespace

// Registers a root or updates it. The whole table is searched for the root before a free entry is
// taken; a single pass could stop at a free entry ahead of the match and register the root twice.
HRESULT setDeviceStatus(const char16_t* path, DWORD value, bool replace) {
    if (!path) return E_INVALIDARG;
    const std::u16string root = rootOfPath(path);
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    for (StatusEntry& e : s.table) {
        if (e.inUse && sameRoot(e.root, root)) {
            // Without replace the bits are only added, so a value of 0 leaves a known root's
            // status, including a busy mark, as it is.
            e.status = replace ? value : (e.status | value);
            return S_OK;
        }
    }
    for (StatusEntry& e : s.table) {
        if (!e.inUse) {
            e.inUse = true;
            e.root = root;
            e.status = value;
            e.globals = nullptr;
            return S_OK;
        }
    }
    return WMDM_E_BUFFERTOOSMALL;
}

// Succeeds only for a root already in the table; an unknown one gives E_FAIL and is not added. A
// successful call needs endDeletion afterwards, or the drive stays busy.
HRESULT beginDeletion(const char16_t* path) {
    if (!path) return E_INVALIDARG;
    const std::u16string root = rootOfPath(path);
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    for (StatusEntry& e : s.table) {
        if (e.inUse && sameRoot(e.root, root)) {
            // Tested and set at once: two deletions on one drive never both begin.
            if (e.status & WMDM_STATUS_BUSY) return WMDM_E_BUSY;
            e.status |= WMDM_STATUS_BUSY | WMDM_STATUS_STORAGECONTROL_DELETING;
            return S_OK;
        }
    }
    return E_FAIL;
}

void endDeletion(const char16_t* path) {
    const std::u16string root = rootOfPath(path);
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    for (StatusEntry& e : s.table) {
        if (e.inUse && sameRoot(e.root, root)) {
            // Clears just the two bits beginDeletion set; other status bits survive.
            e.status &= ~(WMDM_STATUS_BUSY | WMDM_STATUS_STORAGECONTROL_DELETING);
            return;
        }
    }
}

// Writes status only on success, so the caller's value is untouched when the root is unknown.
HRESULT getDeviceStatus(const char16_t* path, DWORD& status) {
    if (!path) return E_INVALIDARG;
    const std::u16string root = rootOfPath(path);
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    for (const StatusEntry& e : s.table) {
        if (e.inUse && sameRoot(e.root, root)) {
            status = e.status;
            return S_OK;
        }
    }
    return E_FAIL;
}

void renameStatusRoot(std::u16string_view from, std::u16string_view to) {
    BridgeState& s = state();
    // Only the new name is cut to its root; the old one is compared as given. The entry keeps its
    // status and globals pointer under the new name.
    const std::u16string a(from), b = rootOfPath(to);
    std::lock_guard lock(s.tableMutex);
    for (StatusEntry& e : s.table) {
        if (e.inUse && sameRoot(e.root, a)) {
            e.root = b;
            return;
        }
    }
}

// Gives the one globals object of a root, making it on first need. The maker runs with the table
// locked, so two callers for one root cannot both make an object.
HRESULT globalsFor(const std::u16string& root, GlobalsMaker make, IMDSPStorageGlobals** out) {
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    StatusEntry* entry = nullptr;
    for (StatusEntry& e : s.table)
        if (e.inUse && sameRoot(e.root, root)) {
            entry = &e;
            break;
        }
    if (entry && entry->globals) {
        auto* g = static_cast<IMDSPStorageGlobals*>(entry->globals);
        // The reference is added under the lock that releaseGlobals counts down under, so the
        // object cannot reach zero between the test and this call.
        g->AddRef();
        *out = g;
        return S_OK;
    }
    if (!entry) {
        for (StatusEntry& e : s.table)
            if (!e.inUse) {
                entry = &e;
                break;
            }
        if (!entry) return WMDM_E_BUFFERTOOSMALL;
        // A free entry may carry an old status. It is not marked in use until the maker succeeds,
        // so a failure leaves it free.
        entry->status = 0;
    }
    IUnknown* made = nullptr;
    const HRESULT hr = make(root, &made);
    if (FAILED(hr)) return hr;
    // The entry keeps the pointer without a reference: the object clears it when it goes.
    entry->inUse = true;
    entry->root = root;
    entry->globals = made;
    *out = static_cast<IMDSPStorageGlobals*>(made);
    return S_OK;
}

// Counts down under the table lock and, at zero, removes the pointer before anyone else can look
// it up. The pointer must be the same IUnknown value the maker returned, as it is compared by
// address.
ULONG releaseGlobals(std::atomic<ULONG>& refs, IUnknown* globals) {
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    const ULONG left = --refs;
    if (left == 0)
        for (StatusEntry& e : s.table)
            if (e.globals == globals) e.globals = nullptr;
    return left;
}

void clearDeviceStatusTable() {
    BridgeState& s = state();
    std::lock_guard lock(s.tableMutex);
    s.table.fill(StatusEntry{});
}

// ---- Trace log -------------------------------------------------------------------------------

namespace {

constexpr const char* kSource = "QsMediaBridge";

bool tracingOn() {
    BridgeState& s = state();
    // Asked once per process, even when the logger cannot be made (tracing then stays off).
    std::call_once(s.traceOnce, [&] {
        com::ComPtr<ITraceLogger> logger;
        if (FAILED(CoCreateInstance(CLSID_TraceLogger, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITraceLogger, logger.putVoid())) ||
            !logger)
            return;
        logger->setOption(0);
        long enabled = 0;
        if (SUCCEEDED(logger->isEnabled(&enabled))) s.traceEnabled = enabled;
    });
    return s.traceEnabled != 0;
}

com::ComPtr<ITraceLogger> openLog(const char* file) {
    com::ComPtr<ITraceLogger> logger;
    if (FAILED(CoCreateInstance(CLSID_TraceLogger, nullptr, CLSCTX_INPROC_SERVER, IID_ITraceLogger,
                                logger.putVoid())) ||
        !logger)
        return nullptr;
    logger->setOption(0);
    logger->setLogFile(file);
    return logger;
}

// Failure codes are negative as an HRESULT: S_FALSE (1) gives level 1, E_INVALIDARG (0x80070057)
// gives 4.
long levelOf(HRESULT hr) {
    return hr >= 0 ? 1 : 4;
}

}  // namespace

// Returns hr unchanged, so a method can log and return in one statement. The format must take
// exactly one long.
HRESULT traced(const char* format, HRESULT hr) {
    if (!tracingOn()) return hr;
    if (auto logger = openLog("C:\\logi.log"))
        logger->writeFormatted(levelOf(hr), kSource, format, static_cast<long>(hr));
    return hr;
}

void tracePath(std::u16string_view path, HRESULT hr) {
    if (!tracingOn()) return;
    // At most 55 bytes of the converted path, never half of a double-byte character.
    std::string text;
    for (std::size_t i = 0; i < path.size();) {
        // Both halves of a surrogate pair are converted together, since neither is a character
        // alone.
        const bool pair = path[i] >= 0xD800 && path[i] < 0xDC00 && i + 1 < path.size();
        const std::string one = talmo::text::toNarrow(path.substr(i, pair ? 2 : 1));
        // Tested before appending: with 54 bytes held, a two-byte character would make 56, so the
        // text ends at 54.
        if (text.size() + one.size() > 55) break;
        text += one;
        i += pair ? 2 : 1;
    }
    if (auto logger = openLog("C:\\log.log")) logger->writeText(levelOf(hr), kSource, text.c_str());
}

}  // namespace talmo::mediabridge
