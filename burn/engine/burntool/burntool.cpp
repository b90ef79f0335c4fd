// burntool: the disc recording engine from the command line, through BurnCore's tables only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drive_flags.h"
#include "tool_session.h"

namespace burntool {

// Returns the status it was given, so a command can print the text and end in one return
// statement.
int Usage(FILE* to, int status) {
    std::fprintf(to,
                 "usage: burntool drives [--log FILE]\n"
                 "       burntool info [--drive N] [--log FILE]\n"
                 "       burntool read START COUNT OUT [--kind K] [--size B] [--drive N] "
                 "[--log FILE]\n"
                 "       burntool blank [--minimal] [--drive N] [--log FILE]\n"
                 "       burntool eject|load [--drive N] [--log FILE]\n"
                 "       burntool burn IMG.iso|FOLDER|DISC.cue [--drive N] [--speed S] [--test] "
                 "[--burnproof] [--verify] [--log FILE]\n"
                 "       burntool format-packets [--packet N] [--drive N] [--log FILE]\n"
                 "       burntool rip (--track T | --start S --count C) [--rate 44100|22050|11025] "
                 "[--mono] [--8bit] [--c2 LIMIT] [--drive N] [--log FILE] OUT.wav\n");
    return status;
}

namespace {

// Works from the transport table alone and opens no drive object, so drives can be listed that a
// Session could not open. Without a table the loop is skipped, "no drives" is printed and the
// status is still 0.
int Drives(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, o) || !o.rest.empty()) return Usage();
    Cdr4ComsTable* coms = OpenComs(o.log);
    int found = 0;
    for (std::uint32_t i = 0; coms; ++i) {
        std::uint32_t type = coms->GetDeviceType(i);
        // Type 255 is the end of the list: indexes run up from 0 without gaps until it appears.
        if (type == 255) break;
        ++found;
        // Holds 28 characters and the terminator; the fallback text must fit in it too.
        char inquiry[29] = {};
        if (!coms->Inquiry(i, inquiry)) std::strcpy(inquiry, "(no answer)");
        std::uint32_t letter = coms->GetDriveLetter(i);
        const talmo::burn::BusInfo* bus = coms->GetBusInfo(i);
        std::printf("%u %c: type %u <%s> %s\n", i, letter ? static_cast<char>(letter) : '-', type,
                    inquiry, bus ? bus->busName : "?");
    }
    if (!found) std::printf("no drives\n");
    if (coms) {
        // The transport is closed while the log still runs, and the table is released last because
        // both calls go through it.
        coms->Close();
        if (!o.log.empty()) coms->DebugStop();
        DLL_LL_ReleaseObject(coms);
    }
    return 0;
}

// Indexed by bit number of the word from GetFeatures; a null entry prints as "?". Flags of
// 00000041h have bits 0 and 6 set and so print READCDDA and CDR.
const char* const kFeatureNames[32] = {
    "READCDDA",  "CDDAACCURATE", "SUBCODE",     "RAWSUBCODE", "READC2",      "CDTEXT",
    "CDR",       "CDRW",         "WRITETAO",    "WRITESAO",   "WRITECDTEXT", "WRITERAW",
    "BURNPROOF", nullptr,        "METHOD2",     "ISRC",       "UPC",         "WRITEDAO",
    "OVERBURN",  "WRITERSCODE",  "WRITECSCODE", "ROUNDROCK",  "MMC3",        "DVDR",
    "DVDRW",     "DVDPRW",       nullptr,       nullptr,      nullptr,       nullptr,
    nullptr,     nullptr,
};

void PrintConfiguration(Session& s, int drive) {
    std::string features;
    int profile = CurrentProfile(s, drive, &features);
    if (profile < 0) {
        std::printf("current profile: unknown\n");
        return;
    }
    std::printf("current profile: %04x\n", profile);
    // CurrentProfile puts a blank before each code it adds, so the format needs none after the
    // colon.
    std::printf("features:%s\n", features.c_str());
}

// Each query stands alone: one that fails prints a line saying so, or is passed over, and the
// report goes on. Only bad arguments or an unusable drive change the exit status. The Session
// closes the drive and the log on each way out.
int Info(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, o) || !o.rest.empty()) return Usage();
    Session s(o);
    if (!s.ok(o.drive)) return 1;
    const Qsi4BaseTable* t = s.base_;
    I_CDRClass* d = s.drive_;
    char inquiry[29] = {};
    t->GetInquiry(d, inquiry);
    char letter = t->GetDriveLetter(d);
    std::printf("drive %d %c: <%s>\n", o.drive, letter ? letter : '-', inquiry);
    std::printf("class: MMC\n");
    std::uint32_t f = t->GetFeatures(d);
    std::printf("flags %08x:", f);
    for (int bit = 0; bit < 32; ++bit)
        if ((f >> bit) & 1) std::printf(" %s", kFeatureNames[bit] ? kFeatureNames[bit] : "?");
    std::printf("\n");
    PrintConfiguration(s, o.drive);
    static const char* const kStates[] = {"ready",          "?",          "?",
                                          "becoming ready", "formatting", "not ready"};
    // The table covers states 0 to 5, so the value is checked against both ends before it is used
    // as an index.
    int state = t->GetUnitState(d);
    std::printf("unit: %s\n", state >= 0 && state <= 5 ? kStates[state] : "?");
    std::printf("speeds: read %d write %d\n", t->SetReadSpeed(d, 0x800),
                t->SetWriteSpeed(d, 0x800));

    std::uint8_t disc[32];
    if (t->ReadDiscInfo(d, disc) == 0) {
        static const char* const kStatus[] = {"empty", "incomplete", "complete", "other"};
        static const char* const kLast[] = {"empty", "incomplete", "damaged", "complete"};
        // Byte 2 packs three fields: disc status in bits 0-1, state of the last session in bits
        // 2-3, erasable in bit 4. A value of 1Eh gives 2, 3 and 1: complete, last session
        // complete, erasable. The session count and last track number are each split into a low
        // and a high byte, hence the shifts by 8.
        std::printf("disc: %s, last session %s, %serasable, sessions %d, tracks %d..%d\n",
                    kStatus[disc[2] & 3], kLast[(disc[2] >> 2) & 3], (disc[2] & 0x10) ? "" : "not ",
                    disc[4] | (disc[9] << 8), disc[3], disc[6] | (disc[11] << 8));
        int last = disc[6] | (disc[11] << 8);
        // The last track is a 16-bit value from the drive, so the loop is also held to 99, the
        // highest track number a CD can have. A track that gives no information is skipped, not
        // taken as the end.
        for (int n = disc[3]; n <= last && n < 100; ++n) {
            std::uint8_t ti[36];
            if (t->ReadTrackInfo(d, n, ti) != 0) continue;
            std::uint32_t v[6];
            // Copies bytes 8 to 31 as six words, which avoids unaligned access: v[0] is the start,
            // v[1] the next writable address, v[2] the free space and v[4] the size. The address
            // in v[1] only counts when bit 0 of byte 7 is set.
            std::memcpy(v, ti + 8, sizeof v);  // host order
            std::printf("track %d: session %d start %u size %u nwa %u%s free %u data mode %d%s%s\n",
                        n, ti[3], v[0], v[4], v[1], (ti[7] & 1) ? "" : "(invalid)", v[2],
                        ti[6] & 15, (ti[6] & 0x40) ? " blank" : "",
                        (ti[6] & 0x20) ? " packet" : "");
        }
    } else {
        std::printf("disc: no information\n");
    }
    // Room for the 4-byte header and 100 descriptors of 8 bytes: 99 tracks and the lead-out.
    std::uint8_t toc[804];
    std::uint32_t size = sizeof toc;
    if (t->QueryDisc(d, 0, &size, toc) == 0) {
        std::uint16_t length;
        std::memcpy(&length, toc, 2);
        std::printf("toc: tracks %d..%d\n", toc[2], toc[3]);
        // The length field does not count its own two bytes, hence the 2 added; the cap keeps a
        // false length inside the buffer. A disc with one track reports 18, so the end is 20 and
        // the descriptors are at 4 and 12.
        for (std::uint32_t at = 4; at + 8 <= std::min<std::uint32_t>(length + 2u, 804); at += 8) {
            std::uint32_t address;
            std::memcpy(&address, toc + at + 4, 4);
            std::printf("  %s %02x control %x lba %u\n", toc[at + 2] == 0xAA ? "lead-out" : "track",
                        toc[at + 2], toc[at + 1] & 15, address);
        }
    } else {
        std::printf("toc: none\n");
    }
    std::uint8_t atip[32];
    size = sizeof atip;
    // The size goes in as the buffer's capacity and is read again as the length of the answer; 16
    // bytes are enough to cover both times, the later of which ends at byte 14.
    if (t->QueryDisc(d, 2, &size, atip) == 0 && size >= 16)
        std::printf("atip: lead-in %02d:%02d:%02d, last lead-out start %02d:%02d:%02d\n", atip[8],
                    atip[9], atip[10], atip[12], atip[13], atip[14]);
    else
        std::printf("atip: none\n");
    return 0;
}

// Base 0 lets the user give hexadecimal or octal as well: "0x10" is 16 and "010" is 8. Empty text,
// trailing characters and negative values are refused, but the output is written even then, so use
// it only after true.
bool Number(const std::string& text, long long& out) {
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 0);
    return !text.empty() && !*end && out >= 0;
}

// Copies sectors to the file in commands of at most 32, so a count of 70 is read as 32, 32 and 6.
// A count of 0 sends no read and leaves an empty file with status 0.
int Read(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, o)) return Usage();
    long long kind = 2, size = 2048, start = 0, count = 0;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < o.rest.size(); ++i) {
        if (o.rest[i] == "--kind" && i + 1 < o.rest.size()) {
            if (!Number(o.rest[++i], kind)) return Usage();
        } else if (o.rest[i] == "--size" && i + 1 < o.rest.size()) {
            // The upper bound keeps the buffer at or below 32 * 2646 = 84672 bytes. Zero must be
            // refused because fwrite returns 0 for empty items, which the loop would take for a
            // write error.
            if (!Number(o.rest[++i], size) || size == 0 || size > 2646) return Usage();
        } else {
            positional.push_back(o.rest[i]);
        }
    }
    if (positional.size() != 3 || !Number(positional[0], start) || !Number(positional[1], count))
        return Usage();
    Session s(o);
    if (!s.ok(o.drive)) return 1;
    // Opened only after the drive has proved usable, because "wb" empties an existing file.
    std::FILE* out = std::fopen(positional[2].c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "burntool: cannot write %s\n", positional[2].c_str());
        return 1;
    }
    constexpr long long kPerCommand = 32;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kPerCommand * size));
    int status = 0;
    for (long long done = 0; done < count;) {
        long long n = std::min(kPerCommand, count - done);
        // Only the first command carries the address, kind and sector size. ReadCdNext is given
        // just a count and a buffer, so it depends on the ReadCd before it.
        int r = done == 0 ? s.base_->ReadCd(s.drive_, static_cast<std::uint32_t>(start),
                                            static_cast<std::uint32_t>(n), buffer.data(),
                                            static_cast<int>(kind), static_cast<int>(size))
                          : s.base_->ReadCdNext(s.drive_, static_cast<std::uint32_t>(n),
                                                buffer.data(), nullptr);
        if (r != 0) {
            std::fprintf(stderr, "burntool: read of %lld sectors at %lld %s\n", n, start + done,
                         r == 6 ? "not supported for this kind and size" : "failed");
            status = 1;
            break;
        }
        if (std::fwrite(buffer.data(), static_cast<std::size_t>(size), static_cast<std::size_t>(n),
                        out) != static_cast<std::size_t>(n)) {
            std::fprintf(stderr, "burntool: cannot write %s\n", positional[2].c_str());
            status = 1;
            break;
        }
        done += n;
    }
    // Buffered data may reach the disk only here, so a failed close counts as a failed write and
    // the file is removed below.
    if (std::fclose(out) != 0) status = 1;
    // A read that ended early leaves no partial file to be taken for the sectors asked for.
    if (status != 0) std::remove(positional[2].c_str());
    return status;
}

// Starts the blanking and then polls, since BlankDisc returning 0 means only that the drive took
// the command. Result 6 is reported apart from other failures, as a drive that has no such
// function.
int Blank(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, o)) return Usage();
    bool minimal = false;
    for (const auto& a : o.rest) {
        if (a != "--minimal") return Usage();
        minimal = true;
    }
    Session s(o);
    if (!s.ok(o.drive)) return 1;
    int r = s.base_->BlankDisc(s.drive_, minimal ? 0 : 1);
    if (r == 6) {
        std::fprintf(stderr, "burntool: the drive cannot blank discs\n");
        return 1;
    }
    if (r != 0) {
        std::fprintf(stderr, "burntool: the drive refused to blank the disc\n");
        return 1;
    }
    // A whole CD-RW takes up to about an hour and a half at 1x.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(100);
    // The deadline is looked at only while the drive is busy, so a drive that has just become idle
    // counts as finished even at the limit. The steady clock keeps the wait unaffected by changes
    // to the system time.
    while (!s.base_->IsDriveIdle(s.drive_)) {
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "burntool: the drive did not finish blanking\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("blanked (%s)\n", minimal ? "minimal" : "whole disc");
    return 0;
}

int Tray(const std::vector<std::string>& args, bool eject) {
    Options o;
    if (!ParseOptions(args, o) || !o.rest.empty()) return Usage();
    Session s(o);
    if (!s.ok(o.drive)) return 1;
    // Eject and Load return nonzero for success, the reverse of BlankDisc and ReadCd, where 0 is
    // success.
    int r = eject ? s.base_->Eject(s.drive_) : s.base_->Load(s.drive_);
    if (!r) {
        std::fprintf(stderr, "burntool: the drive refused to %s\n", eject ? "eject" : "load");
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace burntool

int main(int argc, char** argv) {
    using namespace burntool;
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    // The argument count was checked above, so argv + 2 is at most the end of the array; a command
    // alone gives an empty list.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return Usage(stdout, 0);
    if (cmd == "drives") return Drives(args);
    if (cmd == "info") return Info(args);
    if (cmd == "read") return Read(args);
    if (cmd == "blank") return Blank(args);
    if (cmd == "eject") return Tray(args, true);
    if (cmd == "load") return Tray(args, false);
    if (cmd == "burn") return Burn(args);
    if (cmd == "format-packets") return FormatPacketsCommand(args);
    if (cmd == "rip") return Rip(args);
    return Usage();
}
