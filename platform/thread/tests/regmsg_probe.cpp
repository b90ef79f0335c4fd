// Prints the registered message number of each name on the command line, one per line, in the
// order given: the other process of the registered-message tests.
#include <cstdio>

#include "win/utf.h"
#include "win/window.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::u16string name = talmo::toUtf16(argv[i]);
        std::printf("%u\n", RegisterWindowMessageW(name.c_str()));
    }
    return 0;
}
