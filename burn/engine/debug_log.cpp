/*
 * Debug lines are stamped with the time and queued in memory, and a background thread writes them
 * to the file in batches, so a thread that logs does not wait for the disk. The command, result
 * and hex dump helpers format their text and pass it on to COMS_DebugPrintf, which queues it. One
 * lock guards the queue and its counts, a second keeps start and stop from overlapping. Start
 * prepares the file and clock before it lets lines in; stop shuts lines out first, waits until the
 * queue is drained and only then frees it.
 */
#include "debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "system_helpers.h"
#include "win/file.h"
#include "win/thread.h"
#include "win/utf.h"

namespace talmo::burn {
namespace {

// The text fills columns 9 to 78, after an 8-character stamp and a blank. A line must therefore
// have at least 80 bytes, or the newline would overwrite text.
constexpr std::size_t kMessageMax = 70;
constexpr std::size_t kMessageAt = 9;

std::uint64_t PlatformCounter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return static_cast<std::uint64_t>(v.QuadPart);
}

double PlatformFrequency() {
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return static_cast<double>(v.QuadPart);
}

// Null selects the platform counter. Atomic because threads that log read it while SetDebugClock
// may change it.
std::atomic<std::uint64_t (*)()> g_counter{nullptr};
std::atomic<double> g_injectedFrequency{0};

std::uint64_t Counter() {
    auto f = g_counter.load();
    return f ? f() : PlatformCounter();
}

// The ring pointer and the two counts change only under the lock. File, frequency and start time
// are set before running becomes true, and stopRequest and flushAlive carry the handshake between
// stop and the flush thread.
struct LogState {
    // Created once and kept: a thread may be waiting for the lock while another stops the log.
    EngineLock* lock = nullptr;
    EngineLock* control = nullptr;  // serialises start and stop
    std::uint8_t* ring = nullptr;
    // Lines lie in order from the front of the ring, so this is both their number and the index of
    // the next free slot.
    std::size_t pending = 0;
    std::size_t missed = 0;
    std::FILE* file = nullptr;
    double frequency = 1;
    double ticksPerMs = 1;
    std::uint64_t start = 0;
    std::atomic<std::uint64_t> lastLine{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> flushAlive{false};
    std::atomic<bool> hold{false};
};

// The state is never deleted, so a thread that logs late in the process still finds it. The static
// initialiser runs once, even when threads race to it.
LogState& State() {
    static LogState* state = [] {
        auto* s = new LogState;
        s->lock = CreateLock();
        s->control = CreateLock();
        return s;
    }();
    return *state;
}

void BuildLine(std::uint8_t* line, std::uint64_t now, const char* text) {
    LogState& st = State();
    std::memset(line, ' ', kLogLineSize);
    char stamp[64];
    double seconds = static_cast<double>(now - st.start) / st.frequency;
    // 12.3456 seconds become "0012.346". From 10000 seconds on the stamp is nine characters long
    // and takes the blank before the text as well.
    int n = std::snprintf(stamp, sizeof stamp, "%08.3f", seconds);
    std::memcpy(line, stamp, std::min<std::size_t>(n > 0 ? n : 0, kLogLineSize - 1));
    std::size_t len = std::strlen(text);
    if (len > kMessageMax) len = kMessageMax;
    std::memcpy(line + kMessageAt, text, len);
    line[kLogLineSize - 1] = '\n';
}

// Caller holds the lock; the ring exists.
void AppendLocked(std::uint64_t now, const char* text) {
    LogState& st = State();
    // When the ring is full the new line is dropped and counted; those already queued stay.
    if (st.pending >= kLogRingLines) {
        ++st.missed;
        return;
    }
    BuildLine(st.ring + st.pending * kLogLineSize, now, text);
    ++st.pending;
}

// Moves up to one batch from the front of the ring; returns the lines taken.
std::size_t TakeBatch(std::uint8_t* buffer, std::size_t& missed) {
    LogState& st = State();
    EnterLock(st.lock);
    std::size_t n = std::min(st.pending, kLogBatchLines);
    if (n) {
        std::memcpy(buffer, st.ring, n * kLogLineSize);
        // Closes the gap so that the remaining lines start at slot 0 again; the areas may overlap,
        // hence memmove.
        std::memmove(st.ring, st.ring + n * kLogLineSize, (st.pending - n) * kLogLineSize);
        st.pending -= n;
    }
    missed = st.missed;
    st.missed = 0;
    LeaveLock(st.lock);
    return n;
}

// One batch to the file; returns the lines written. The last line of each batch is marked "F"
// so the batches can be told apart in the file.
std::size_t FlushOneBatch(std::uint8_t* buffer) {
    LogState& st = State();
    std::size_t missed = 0;
    std::size_t n = TakeBatch(buffer, missed);
    // The notice is queued after the batch has made room, so it appears behind the lines that
    // filled the ring. Lines are missed only when the ring is full, so the batch is not empty then
    // and a drain makes another pass that writes the notice.
    if (missed) {
        char text[64];
        std::snprintf(text, sizeof text, "Flush missed %04ld lines of data",
                      static_cast<long>(missed));
        std::uint64_t now = Counter();
        st.lastLine = now;
        EnterLock(st.lock);
        AppendLocked(now, text);
        LeaveLock(st.lock);
    }
    if (n) {
        // The mark replaces the first digit of the stamp: "0012.346" becomes "F012.346". The write
        // happens outside the lock, on a private copy of the lines.
        buffer[(n - 1) * kLogLineSize] = 'F';
        std::fwrite(buffer, kLogLineSize, n, st.file);
        std::fflush(st.file);
    }
    return n;
}

void WriteText(const char* text) {
    LogState& st = State();
    std::fwrite(text, 1, std::strlen(text), st.file);
    std::fflush(st.file);
}

std::size_t PendingLines() {
    LogState& st = State();
    EnterLock(st.lock);
    std::size_t n = st.pending;
    LeaveLock(st.lock);
    return n;
}

// At a stop every pending line is written, batch by batch, before the closing line.
void DrainAndClose(std::uint8_t* buffer) {
    while (FlushOneBatch(buffer) > 0) {
    }
    WriteText("Debug log stopped.\n");
}

void FlushThread(void*) {
    LogState& st = State();
    auto* buffer = static_cast<std::uint8_t*>(TaggedAlloc(kLogBatchLines * kLogLineSize, "FBUF"));
    if (!buffer) {
        st.flushAlive = false;  // Stop then drains the ring itself
        return;
    }
    const auto fiveSeconds = static_cast<std::uint64_t>(5 * st.frequency);
    // Counted from the start, not from when this thread first runs: a late
    // thread start must not push the first timeout further out.
    std::uint64_t deadline = st.start + fiveSeconds;
    for (;;) {
        SleepMs(50);
        std::uint64_t now = Counter();
        std::uint64_t last = st.lastLine;
        // Each new line moves the deadline to five seconds after itself, so the timeout means five
        // quiet seconds with lines waiting. A line at 12 s sets it to 17 s, another at 15 s to 20
        // s.
        if (last + fiveSeconds > deadline) deadline = last + fiveSeconds;
        bool stop = st.stopRequest;
        std::size_t pending = PendingLines();
        bool timeout = pending > 0 && now > deadline;
        if (stop) {
            DrainAndClose(buffer);
            break;
        }
        // Tested after the stop request, so a held log can still be stopped and drained. While
        // held, the ring fills up and further lines are counted as missed.
        if (st.hold) continue;
        if (pending >= kLogBatchLines || timeout) {
            deadline = now + fiveSeconds;
            FlushOneBatch(buffer);
            if (timeout) WriteText("Log flushed by timeout.\n");
        }
    }
    TaggedFree(buffer);
    // This order matters: stop waits for flushAlive and then looks at stopRequest. Were the
    // request still set at that point, stop would drain again and write a second closing line.
    st.stopRequest = false;
    st.flushAlive = false;
}

}  // namespace

// Returns nothing, so a failure to get the ring or the file just leaves the log off. A start while
// the log is running is ignored, and the first file stays in use.
extern "C" void COMS_DebugStart(const char* fileName, std::uint32_t append) {
    LogState& st = State();
    if (!st.lock || !st.control || !fileName) return;
    EnterLock(st.control);
    if (st.running) {
        LeaveLock(st.control);
        return;
    }
    auto* ring = static_cast<std::uint8_t*>(TaggedAlloc(kLogRingLines * kLogLineSize, "CDBG"));
    std::u16string wide = talmo::toUtf16(fileName);
    std::FILE* file = ring ? _wfopen(wide.c_str(), append ? u"a+b" : u"wb") : nullptr;
    if (!file) {
        TaggedFree(ring);
        LeaveLock(st.control);
        return;
    }
    double injected = g_injectedFrequency;
    // An injected frequency counts only together with an injected counter. It is read here once,
    // so the clock has to be set before the log starts.
    st.frequency = g_counter.load() && injected > 0 ? injected : PlatformFrequency();
    st.ticksPerMs = 0.001 * st.frequency;
    st.start = Counter();
    st.lastLine = st.start;
    st.file = file;
    // The ring and the running flag change under one lock, so a thread that finds the log running
    // there also finds a ring.
    EnterLock(st.lock);
    st.ring = ring;
    st.pending = 0;
    st.missed = 0;
    st.running = true;
    LeaveLock(st.lock);
    st.stopRequest = false;
    // Set before the thread exists, so that a quick stop waits for it instead of freeing the ring
    // under it. If the thread cannot start, lines gather in the ring until stop writes them.
    st.flushAlive = true;
    if (!StartThread(FlushThread, nullptr)) st.flushAlive = false;
    LeaveLock(st.control);
}

extern "C" void COMS_DebugStop() {
    LogState& st = State();
    if (!st.lock || !st.control) return;
    EnterLock(st.control);
    if (!st.running) {
        LeaveLock(st.control);
        return;
    }
    // No new lines from here on: everything pending is what the file receives.
    EnterLock(st.lock);
    st.running = false;
    LeaveLock(st.lock);
    st.stopRequest = true;
    // Sleeps 10 ms at a time while the request is open; after that only the short gap before
    // flushAlive clears is left, so it merely yields.
    while (st.flushAlive)
        SleepMs(st.stopRequest ? 10 : 0);
    if (st.stopRequest) {
        // The flush thread never ran or had no buffer: drain here.
        auto* buffer =
            static_cast<std::uint8_t*>(TaggedAlloc(kLogBatchLines * kLogLineSize, "FBUF"));
        if (buffer) DrainAndClose(buffer);
        TaggedFree(buffer);
        st.stopRequest = false;
    }
    // A thread may have seen the log running before the flag was cleared and still be waiting for
    // this lock; it checks again once inside and adds nothing.
    EnterLock(st.lock);
    TaggedFree(st.ring);
    st.ring = nullptr;
    st.pending = 0;
    st.missed = 0;
    LeaveLock(st.lock);
    std::fclose(st.file);
    st.file = nullptr;
    LeaveLock(st.control);
}

// Takes the text as it is, not as a format, and cuts it at 70 characters. The counter is read
// before waiting for the lock, so the stamp tells when the call was made, and it is returned even
// with the log off.
extern "C" std::uint64_t COMS_DebugPrintf(const char* text) {
    std::uint64_t now = Counter();
    LogState& st = State();
    if (!st.running || !st.lock) return now;
    EnterLock(st.lock);
    if (st.running && st.ring) {
        st.lastLine = now;
        AppendLocked(now, text ? text : "");
    }
    LeaveLock(st.lock);
    return now;
}

std::uint64_t DebugLog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return COMS_DebugPrintf(text);
}

bool DebugLogRunning() {
    return State().running;
}

// The result is the start time to hand to DebugCommandResult. Block lengths other than 6, 10 and
// 12 are not logged but still get a time.
std::uint64_t DebugCommandStart(std::uint32_t device, const CommandBlock& block,
                                std::uint32_t length, const char* direction) {
    if (!State().running) return 0;
    const std::uint8_t* c = block.cdb;
    const long dev = device;
    const unsigned long t = block.word;
    const unsigned long b = length;
    switch (block.length) {
        case 6:
            return DebugLog(
                "%02ld %s06[%02x\\%02x\\%02x\\%02x\\%02x\\%02x]                   "
                "T%04lx B%04lx START",
                dev, direction, c[0], c[1], c[2], c[3], c[4], c[5], t, b);
        case 10:
            // Each byte takes three columns, so the two that are missing against the 12-byte form
            // are made up by six extra blanks and the T fields line up.
            return DebugLog(
                "%02ld %s10[%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x]"
                "       T%04lx B%04lx START",
                dev, direction, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], t, b);
        case 12:
            return DebugLog(
                "%02ld %s12[%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x\\%02x"
                "\\%02x\\%02x] T%04lx B%04lx START",
                dev, direction, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                c[11], t, b);
        default:
            return Counter();
    }
}

void DebugCommandResult(std::uint32_t device, const CommandBlock& block, bool success,
                        std::uint64_t start, const std::uint8_t* sense, std::uint8_t status,
                        std::uint8_t status2) {
    LogState& st = State();
    if (!st.running) return;
    // At 10000000 ticks a second a millisecond is 10000 ticks, so a difference of 25000 prints as
    // 2.5ms.
    double elapsed = static_cast<double>(Counter() - start) / st.ticksPerMs;
    const long dev = device;
    const unsigned op = block.cdb[0];
    if (success) {
        DebugLog("%02ld %02x SUCCESS %.1fms elapsed", dev, op, elapsed);
    } else if (sense) {
        // Bytes 0 to 13 are read, so the caller's sense data must have at least 14; the angle
        // brackets set off the key byte and the ASC and ASCQ pair.
        const std::uint8_t* s = sense;
        DebugLog(
            "%02ld %02x FAILED %.1fms elap %02x%02x<%02x>%02x%02x%02x%02x%02x%02x%02x%02x"
            "%02x<%02x%02x> %02x %02x",
            dev, op, elapsed, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
            s[11], s[12], s[13], status, status2);
    } else {
        DebugLog("%02ld %02x FAILED %.1fms elapsed NO SENSE AVAILABLE", dev, op, elapsed);
    }
}

void DebugHexDump(const char* prefix, const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text = std::string(prefix) + "<";
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        // A line ends once it passes 66 characters, so with a short prefix it is at most 69 with
        // the bracket and escapes the cut at 70. A 4-character prefix leaves room for 31 bytes: 5
        // + 62 = 67.
        if (text.size() > 66) {
            text += ">";
            COMS_DebugPrintf(text.c_str());
            text = std::string(prefix) + "<";
        }
    }
    text += ">";
    COMS_DebugPrintf(text.c_str());
}

void SetDebugClock(std::uint64_t (*counter)(), double frequency) {
    // Stored before the counter, so a start that sees the new counter also finds its frequency. A
    // null counter goes back to the platform clock.
    g_injectedFrequency = frequency;
    g_counter = counter;
}

void HoldDebugFlush(bool hold) {
    State().hold = hold;
}

}  // namespace talmo::burn
