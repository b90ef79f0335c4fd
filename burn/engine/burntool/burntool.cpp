// burntool: the disc recording engine from the command line, through BurnCore's tables only.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_frame.h"
#include "win/path.h"
#include "win/utf.h"

using talmo::burn::Cdr4ComsTable;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: burntool drives [--log FILE]\n");
    return 2;
}

// The engine takes drive-letter paths; the command line gives native ones.
bool ToEnginePath(const std::string& native, std::string& out) {
    auto win = talmo::fs::toWindows(native);
    if (!win) {
        std::fprintf(stderr, "burntool: %s has no drive-letter form\n", native.c_str());
        return false;
    }
    out = talmo::toUtf8(*win);
    return true;
}

// The CDR4COMS table; with a log, the transport is opened again once the log runs, so that the
// open is traced too.
Cdr4ComsTable* OpenComs(const std::string& log) {
    auto* coms = static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
    if (!coms || log.empty()) return coms;
    coms->DebugStart(log.c_str(), 0);
    coms->Close();
    DLL_LL_ReleaseObject(coms);
    return static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
}

int Drives(const std::vector<std::string>& args) {
    std::string log;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--log" && i + 1 < args.size())
            log = args[++i];
        else
            return Usage();
    }
    std::string enginePath;
    if (!log.empty() && !ToEnginePath(log, enginePath)) return 1;
    Cdr4ComsTable* coms = OpenComs(enginePath);
    int found = 0;
    for (std::uint32_t i = 0; coms; ++i) {
        std::uint32_t type = coms->GetDeviceType(i);
        if (type == 255) break;
        ++found;
        char inquiry[29] = {};
        if (!coms->Inquiry(i, inquiry)) std::strcpy(inquiry, "(no answer)");
        std::uint32_t letter = coms->GetDriveLetter(i);
        const talmo::burn::BusInfo* bus = coms->GetBusInfo(i);
        std::printf("%u %c: type %u <%s> %s\n", i, letter ? static_cast<char>(letter) : '-', type,
                    inquiry, bus ? bus->busName : "?");
    }
    if (!found) std::printf("no drives\n");
    if (coms) {
        coms->Close();
        if (!log.empty()) coms->DebugStop();
        DLL_LL_ReleaseObject(coms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "drives") return Drives(args);
    return Usage();
}
