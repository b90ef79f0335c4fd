// A module with a start and an end: DllMain writes each call to the file named by
// TALMO_TESTMOD_LOG and refuses the start when TALMO_TESTMOD_REFUSE is set.
#include <cstdio>
#include <cstdlib>

#include "win/base.h"

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HMODULE, DWORD reason, void*) {
    if (const char* log = std::getenv("TALMO_TESTMOD_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", reason == 1 ? "attach" : reason == 0 ? "detach" : "other");
            std::fclose(f);
        }
    }
    if (reason == 1 && std::getenv("TALMO_TESTMOD_REFUSE")) return FALSE;
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) int talmo_fs_testmain_answer() {
    return 7;
}
