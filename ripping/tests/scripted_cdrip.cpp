// A ripping library for the tests (lib/CDRipScript.so, installed as CDRip.so in a test's own
// installation root): the same export, playing the script named by TALMO_CDRIP_SCRIPT and noting
// every call in the file named by TALMO_CDRIP_LOG.
//
// Script lines: "toc N" then N+1 lines "entry START FLAGS NUMBER"; "chunk BYTES"; "openfail";
// "read BYTES STATUS" (in order; afterwards every read answers 4); "slow MS" (each read sleeps).
// The audio is a byte pattern: byte k of the range is k % 251.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdrip_ops.h"

namespace {

// Holds the parsed script and the playback position together, so replacing the whole value in
// load() resets both.
struct Script {
    std::vector<std::uint64_t> entries;
    std::int32_t count = 0;
    std::int32_t chunk = 10000;
    bool openFail = false;
    int slowMs = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> reads;
    std::size_t nextRead = 0;
    // Offset in the byte pattern of the next read. Only reads with status 0 move it.
    std::uint64_t produced = 0;
    std::int64_t total = 0;
};

// Guards `script` and the log file. Each exported call takes it, so lines from different threads
// do not mix.
std::mutex lock;
Script script;

// Opens and closes the log on each call, so a line is in the file when the call returns. Without
// the variable nothing is noted.
void note(const std::string& line) {
    if (const char* log = std::getenv("TALMO_CDRIP_LOG"))
        std::ofstream(log, std::ios::app) << line << "\n";
}

void load() {
    // A repeated init starts from the defaults instead of adding entries and reads to those of the
    // previous script.
    script = Script{};
    const char* file = std::getenv("TALMO_CDRIP_SCRIPT");
    if (!file) return;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "toc") {
            words >> script.count;
        } else if (word == "entry") {
            // Read as wide integers and narrowed below: `>>` into a std::uint8_t would take one
            // character, not a number.
            std::uint64_t start, flags, number;
            words >> start >> flags >> number;
            script.entries.push_back(cdripEntry(static_cast<std::uint32_t>(start),
                                                static_cast<std::uint8_t>(flags),
                                                static_cast<std::uint8_t>(number)));
        } else if (word == "chunk") {
            words >> script.chunk;
        } else if (word == "openfail") {
            script.openFail = true;
        } else if (word == "slow") {
            words >> script.slowMs;
        } else if (word == "read") {
            std::int32_t bytes, status;
            words >> bytes >> status;
            script.reads.emplace_back(bytes, status);
            script.total += bytes;
        }
    }
}

void selectDrive(std::int32_t index) {
    std::lock_guard<std::mutex> hold(lock);
    // Each log line starts with the operation's ordinal in the table, here "4 0" for drive 0.
    note("4 " + std::to_string(index));
}
std::int32_t openRange(std::int32_t* chunk, std::int32_t first, std::int32_t last) {
    std::lock_guard<std::mutex> hold(lock);
    note("9 " + std::to_string(first) + " " + std::to_string(last));
    // The failed open is logged, but leaves `chunk` and the position untouched.
    if (script.openFail) return 1;
    *chunk = script.chunk;
    // Each successful open replays the scripted reads from the first one.
    script.nextRead = 0;
    script.produced = 0;
    return 0;
}
void closeRange() {
    std::lock_guard<std::mutex> hold(lock);
    note("10");
}
std::int32_t percent() {
    std::lock_guard<std::mutex> hold(lock);
    // An empty list would otherwise divide by zero. With four reads, one consumed gives 25,
    // whatever its status was.
    if (script.reads.empty()) return 100;
    return static_cast<std::int32_t>(script.nextRead * 100 / script.reads.size());
}
std::int32_t init(const char* name) {
    std::lock_guard<std::mutex> hold(lock);
    note(std::string("13 ") + (name ? name : ""));
    load();
    return 0;
}
std::int32_t readChunk(std::uint8_t* buffer, std::int32_t* bytes, const std::int32_t*) {
    int slow;
    {
        std::lock_guard<std::mutex> hold(lock);
        slow = script.slowMs;
    }
    // Sleeps with the lock released, so that other calls can run during a slow read.
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    std::lock_guard<std::mutex> hold(lock);
    *bytes = 0;
    if (script.nextRead >= script.reads.size()) return 4;
    // A call consumes one script line even when its status is a failure.
    const auto [n, status] = script.reads[script.nextRead++];
    // The pattern runs on across reads: after a good read of 300 bytes, whose last byte is 299 %
    // 251 = 48, the next one starts at 49.
    for (std::int32_t i = 0; i < n; ++i)
        buffer[i] =
            static_cast<std::uint8_t>((script.produced + static_cast<std::uint64_t>(i)) % 251);
    // After a failing read the next one delivers the same bytes again, as a retry of that
    // position.
    if (status == 0) script.produced += static_cast<std::uint64_t>(n);
    *bytes = n;
    return status;
}
void ended(std::int32_t v) {
    std::lock_guard<std::mutex> hold(lock);
    note("20 " + std::to_string(v));
}
void deinit() {
    std::lock_guard<std::mutex> hold(lock);
    note("23");
}
std::int32_t trackCount() {
    std::lock_guard<std::mutex> hold(lock);
    // Comes from the "toc" line, not from the entries, which number one more: "toc 3" has four.
    return script.count;
}
std::int32_t readToc() {
    std::lock_guard<std::mutex> hold(lock);
    note("101");
    return 0;
}
std::uint64_t tocEntry(std::int32_t i) {
    std::lock_guard<std::mutex> hold(lock);
    note("102 " + std::to_string(i));
    // An index outside the table answers 0 instead of an error.
    return i >= 0 && static_cast<std::size_t>(i) < script.entries.size()
               ? script.entries[static_cast<std::size_t>(i)]
               : 0;
}

// Erases the signature so that all operations fit one slot type. The caller must cast back to the
// exact type before calling.
template <typename F>
CDRipProc proc(F f) {
    return reinterpret_cast<CDRipProc>(f);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const CDRipTable* CDRipOperationTable() {
    // Filled once, on the first call. Being static, it stays valid for as long as the library is
    // loaded.
    static const CDRipTable t = [] {
        CDRipTable x{};
        x.count = kCDRipOrdinals;
        x.ops[4] = proc(&selectDrive);
        x.ops[9] = proc(&openRange);
        x.ops[10] = proc(&closeRange);
        x.ops[11] = proc(&percent);
        x.ops[13] = proc(&init);
        x.ops[15] = proc(&readChunk);
        x.ops[20] = proc(&ended);
        x.ops[23] = proc(&deinit);
        x.ops[100] = proc(&trackCount);
        x.ops[101] = proc(&readToc);
        x.ops[102] = proc(&tocEntry);
        return x;
    }();
    return &t;
}
