// A second process for the file-layer tests.
//
//   fs_test_peer hold <mutex name>          takes the mutex, says "held", waits to be killed
//   fs_test_peer hold-for <mutex name> <ms> takes it, says "held", lets go after <ms>, says
//                                           "released" and ends
//   fs_test_peer own-file <Linux path>      opens the file, takes its owner lock, says "owned"
//                                           (or "refused"), waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/file.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/utf.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (cmd == "own-file") {
        const auto path = talmo::fs::toWindows(argv[2]);
        if (!path) return 3;
        HANDLE f = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 4;
        std::printf(talmo::fs::lockFileOwner(f) ? "owned\n" : "refused\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    const std::u16string name = talmo::toUtf16(argv[2]);
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return 3;
    DWORD r = WaitForSingleObject(m, 10000);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    if (cmd == "hold") {
        for (;;)
            pause();
    }
    if (cmd == "hold-for" && argc >= 4) {
        usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
        if (!ReleaseMutex(m)) return 5;
        std::printf("released\n");
        std::fflush(stdout);
        CloseHandle(m);
        return 0;
    }
    return 2;
}
