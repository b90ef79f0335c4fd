// The disc images of the CD tests and their judge: images made by make_disc.py, read back by
// cd-info.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "talmo/testkit/command.h"

namespace cdtest {

// Runs make_disc.py with the arguments (already quoted); true when it made the image.
inline bool makeDisc(const std::string& arguments) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    return talmo::testkit::runCommand(
               "/usr/bin/python3 " +
               talmo::testkit::shellQuote(std::string(source ? source : ".") +
                                          "/platform/cdrip/tests/make_disc.py") +
               " " + arguments)
        .ok();
}

// cd-info's track list: number -> LSN (the lead-out as 170).
inline std::map<int, long> cdInfo(const std::string& cue) {
    std::string text = talmo::testkit::runCommand(
                           "cd-info --no-header --no-device-info --no-disc-mode -q --cue-file " +
                               talmo::testkit::shellQuote(cue),
                           {.quietStderr = true})
                           .out;
    std::map<int, long> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(pos, end - pos);
        int number = 0, minutes = 0, seconds = 0, frames = 0;
        long lsn = 0;
        if (std::sscanf(l.c_str(), " %d: %d:%d:%d %ld", &number, &minutes, &seconds, &frames,
                        &lsn) == 5)
            out[number] = lsn;
        pos = end + 1;
    }
    return out;
}

}  // namespace cdtest
