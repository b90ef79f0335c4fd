/*
 * Gives two hooks controlled by environment variables: appending lines to a trace file, and
 * answering message boxes from a list. Without its variable, tracing writes nothing and the answer
 * is 0.
 */
#include "common/message_script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "win/utf.h"

namespace talmo {

namespace {
// The message-box answers.
constexpr int kOk = 1, kCancel = 2, kYes = 6, kNo = 7;
}  // namespace

void TraceLine(std::string_view line) {
    static std::mutex mu;
    const char* file = std::getenv("TALMO_TRACE");
    if (!file || !*file) return;
    // Keeps lines from different threads of this process apart; closing the file after each line
    // writes it out at once.
    std::lock_guard lock(mu);
    if (FILE* f = std::fopen(file, "a")) {
        // Each line starts with the wall-clock milliseconds, so that two processes' lines and
        // the delays between steps can be compared.
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        std::fprintf(f, "%lld ", ms);
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

void TraceLine(std::u16string_view line) {
    TraceLine(talmo::toUtf8(line));
}

// Each call takes the next answer and the last one repeats: "yes,no" gives 6, then 7 from there
// on. Other text goes through atoi, so an unknown word gives 0, the same as no script.
int ScriptedMessageAnswer() {
    static std::size_t next = 0;
    static std::string last;
    const char* env = std::getenv("TALMO_MESSAGE_ANSWER");
    if (!env || !*env) return 0;
    std::string all = env;
    // A new list starts from its first answer.
    if (all != last) {
        last = all;
        next = 0;
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t comma = all.find(',', start);
        // Without a comma the length is still larger than what remains, so substr takes the rest.
        parts.push_back(all.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::string& a = parts[std::min(next, parts.size() - 1)];
    ++next;
    if (a == "yes") return kYes;
    if (a == "no") return kNo;
    if (a == "ok") return kOk;
    if (a == "cancel") return kCancel;
    return std::atoi(a.c_str());
}

}  // namespace talmo
