// What every burntool command shares: the engine's tables, the options and one drive object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_frame.h"
#include "qsi4base.h"
#include "win/path.h"
#include "win/utf.h"

namespace burntool {

using talmo::burn::Cdr4ComsTable;
using talmo::burn::CommandBlock;
using talmo::burn::CommandResult;
using talmo::burn::I_CDRClass;
using talmo::burn::Qsi4BaseTable;

// The usage text, to standard error with status 2 unless asked for (--help).
int Usage(FILE* to = stderr, int status = 2);

// The engine takes drive-letter paths; the command line gives native ones.
inline bool ToEnginePath(const std::string& native, std::string& out) {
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
inline Cdr4ComsTable* OpenComs(const std::string& log) {
    auto* coms = static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
    if (!coms || log.empty()) return coms;
    coms->DebugStart(log.c_str(), 0);
    coms->Close();
    DLL_LL_ReleaseObject(coms);
    return static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
}

// Options every drive command takes; the rest are left in `rest`.
struct Options {
    int drive = 0;
    std::string log;  // drive-letter form
    std::vector<std::string> rest;
};

inline bool ParseOptions(const std::vector<std::string>& args, Options& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--log" && i + 1 < args.size()) {
            if (!ToEnginePath(args[++i], o.log)) return false;
        } else if (args[i] == "--drive" && i + 1 < args.size()) {
            char* end = nullptr;
            long n = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || n < 0 || n > 255) return false;
            o.drive = static_cast<int>(n);
        } else {
            o.rest.push_back(args[i]);
        }
    }
    return true;
}

// One drive object for the run, through the engine's tables.
class Session {
  public:
    explicit Session(const Options& o) : log_(!o.log.empty()) {
        coms_ = OpenComs(o.log);
        base_ = static_cast<Qsi4BaseTable*>(DLL_LL_GetLibObject("QSI4BASE"));
        if (base_) drive_ = base_->CreateDevice(static_cast<std::uint8_t>(o.drive));
    }
    ~Session() {
        if (base_) {
            base_->Destroy(drive_);
            DLL_LL_ReleaseObject(base_);
        }
        if (coms_) {
            coms_->Close();
            if (log_) coms_->DebugStop();
            DLL_LL_ReleaseObject(coms_);
        }
    }
    bool ok(int drive) const {
        if (!drive_) std::fprintf(stderr, "burntool: no usable drive %d\n", drive);
        return drive_ != nullptr;
    }
    // The drive's recorded error, or the fallback text.
    std::string error(const char* fallback) const {
        const char* e = base_->GetError(drive_, nullptr);
        return e ? e : fallback;
    }
    Cdr4ComsTable* coms_ = nullptr;
    Qsi4BaseTable* base_ = nullptr;
    I_CDRClass* drive_ = nullptr;
    bool log_;
};

// A closed (finalised) disc takes no more sessions: said before anything is sent to it, since
// the steps that would follow fail without a drive error to tell why. A disc whose status
// cannot be read is left to the write itself.
inline bool DiscTakesMore(Session& s) {
    std::uint8_t disc[32];
    if (s.base_->ReadDiscInfo(s.drive_, disc) != 0 || (disc[2] & 3) != 2) return true;
    std::fprintf(stderr,
                 "burntool: the disc in the drive is closed (finalised) and takes no more: %s\n",
                 (disc[2] & 0x10) ? "blank it first (burntool blank) or put in a blank disc"
                                  : "put in a blank disc, or one left open for more sessions");
    return false;
}

// The drive's current profile by GET CONFIGURATION through the transport table; -1 unknown.
// With `features`, the feature codes listed (a trailing '*' marks a current one).
inline int CurrentProfile(Session& s, int drive, std::string* features = nullptr) {
    CommandBlock b{};
    b.length = 10;
    b.cdb[0] = 0x46;
    b.cdb[7] = 0x08;  // 2048 bytes
    std::vector<std::uint8_t> reply(2048, 0);
    std::uint32_t length = static_cast<std::uint32_t>(reply.size());
    if (!s.coms_->CmdIn(static_cast<std::uint32_t>(drive), &b, nullptr, nullptr, reply.data(),
                        &length) ||
        length < 8)
        return -1;
    if (features) {
        std::uint32_t total =
            (std::uint32_t(reply[0]) << 24) | (reply[1] << 16) | (reply[2] << 8) | reply[3];
        std::uint32_t end = std::min<std::uint32_t>(total + 4, length);
        char code[16];
        for (std::uint32_t at = 8; at + 4 <= end; at += 4u + reply[at + 3]) {
            std::snprintf(code, sizeof code, " %04x%s", (reply[at] << 8) | reply[at + 1],
                          (reply[at + 2] & 1) ? "*" : "");
            *features += code;
        }
    }
    return (reply[6] << 8) | reply[7];
}

// Commands that burn.
int Burn(const std::vector<std::string>& args);
int FormatPacketsCommand(const std::vector<std::string>& args);
int BurnFolder(const Options& common, const std::string& folder, int speed, bool test,
               bool burnproof, bool verify);
int Rip(const std::vector<std::string>& args);
int BurnCue(const Options& common, const std::string& cue, int speed, bool test, bool burnproof,
            bool verify, bool raw);

}  // namespace burntool
