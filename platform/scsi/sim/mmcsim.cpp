// mmcsim: makes, shows and exports the medium folders of simulated drives.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "medium.h"

namespace sim = talmo::scsi::sim;

namespace {

// The defaults serve the error paths: text on stderr and status 2, distinct from the 1 that Fail
// returns. Asking for help passes stdout and 0 instead, so the same text can be piped and counts
// as success.
int Usage(FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: mmcsim new DIR --medium cdr74|cdr80|cdrw|dvdr|dvdrw|dvd+r|dvd+rw\n"
                 "       mmcsim new DIR --from IMAGE.iso|SHEET.cue\n"
                 "       mmcsim show DIR\n"
                 "       mmcsim export DIR --flat OUT | --cue OUT.cue | --leadin-rw OUT"
                 " | --subchannel OUT\n");
    return status;
}

int Fail(const std::string& error) {
    std::fprintf(stderr, "mmcsim: %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the argument count below, which would otherwise turn a lone --help into a
    // usage error.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return Usage(stdout, 0);
    if (argc < 3) return Usage();
    std::string cmd = argv[1], dir = argv[2];
    std::string error;
    // Each command checks its exact argument count, so a known command with too many or too few
    // arguments falls through to the usage text at the end.
    if (cmd == "new" && argc == 5) {
        std::string opt = argv[3], value = argv[4];
        // Checked before either way of making a disc, so neither branch can write over an existing
        // medium; a folder without a state file is accepted.
        if (std::filesystem::exists(std::filesystem::path(dir) / "state"))
            return Fail(dir + " already holds a medium");
        if (opt == "--medium") {
            sim::Medium m;
            if (!sim::newMedium(value, m)) return Fail("unknown medium " + value);
            return sim::saveMedium(dir, m, &error) ? 0 : Fail(error);
        }
        if (opt == "--from") {
            // The suffix match is case-sensitive and needs a name before it: "a.cue" is pressed as
            // a sheet, whereas "a.CUE" or a bare ".cue" is read as an image.
            bool cue = value.size() > 4 && value.compare(value.size() - 4, 4, ".cue") == 0;
            bool ok = cue ? sim::pressFromCue(value, dir, &error)
                          : sim::pressFromImage(value, dir, &error);
            return ok ? 0 : Fail(error);
        }
        return Usage();
    }
    if (cmd == "show" && argc == 3) {
        sim::Medium m;
        if (!sim::loadMedium(dir, m, &error)) return Fail(error);
        std::fputs(sim::describe(m).c_str(), stdout);
        return 0;
    }
    if (cmd == "export" && argc == 5) {
        std::string opt = argv[3], out = argv[4];
        // Left without a value because each branch below either assigns it or returns the usage
        // text before it is read.
        bool ok;
        if (opt == "--flat")
            ok = sim::exportFlat(dir, out, &error);
        else if (opt == "--cue")
            ok = sim::exportCue(dir, out, &error);
        else if (opt == "--leadin-rw")
            ok = sim::exportLeadInRw(dir, out, &error);
        else if (opt == "--subchannel")
            ok = sim::exportSubChannel(dir, out, &error);
        else
            return Usage();
        return ok ? 0 : Fail(error);
    }
    return Usage();
}
