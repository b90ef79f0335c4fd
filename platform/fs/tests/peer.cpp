// A second process for the file-layer tests.
//
//   fs_test_peer hold <mutex name>          takes the mutex, says "held", waits to be killed
//   fs_test_peer hold-for <mutex name> <ms> takes it, says "held", lets go after <ms>, says
//                                           "released" and ends
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/mutex.h"
#include "win/utf.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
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
