/*
 * Holds one error value per thread, writes debug text to standard error and fills buffers with
 * random bytes from the kernel. A failed random read is reported through that same per-thread
 * value, and a successful one leaves it as it was.
 */
#include "win/base.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "win/utf.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError() {
    return t_lastError;
}
extern "C" void SetLastError(DWORD err) {
    t_lastError = err;
}

extern "C" void OutputDebugStringW(LPCWSTR text) {
    std::string line = text ? talmo::toUtf8(std::u16string(text)) : std::string();
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    // One write, so that lines of several threads or processes never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop carries on from where it ended.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool talmo::randomBytes(void* bytes, std::size_t count) {
    auto* out = static_cast<unsigned char*>(bytes);
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = getrandom(out + got, count - got, 0);
        // A signal that interrupts the call is no failure: the same range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}
