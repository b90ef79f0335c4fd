// The simulated MMC drive: answers command blocks from its profile and its medium folder.
// Written from the MMC command descriptions; sense codes follow MMC (anything it does not know
// answers 05/20/00).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "../src/internal.h"
#include "medium.h"
#include "profile.h"

namespace talmo::scsi::detail {

namespace {

namespace fsys = std::filesystem;
using sim::DriveProfile;
using sim::Fault;
using sim::Medium;
using sim::Track;
using sim::TrackMode;

// The first byte is widened to an unsigned type before its shift, since a promoted int would
// overflow for a byte of 80h or more. The bytes 00 00 01 2C give 300.
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// Each assignment keeps the low eight bits of the shifted value, so 0x00012345 is stored as 00 01
// 23 45.
void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = v >> 8;
    p[1] = v & 0xFF;
}
// Addresses below -150 lie in the lead-in and are counted back from 100 minutes: 450150 is 100 x
// 4500 frames plus the usual offset of 150. Address 0 becomes 00:02:00, and -11634 becomes 438516
// frames, which is 97:26:66. BcdMsfLba maps the other way.
void PutMsf(std::uint8_t* p, std::int32_t lba) {  // M S F in binary
    std::int32_t x = lba < -150 ? lba + 450150 : lba + 150;
    p[0] = static_cast<std::uint8_t>(x / 4500);
    p[1] = static_cast<std::uint8_t>((x % 4500) / 75);
    p[2] = static_cast<std::uint8_t>(x % 75);
}

// The reason a handler gives when it returns false; execute turns it into a check condition with
// fixed-format sense data.
struct Check {
    std::uint8_t key, asc, ascq;
};

// The count lives beside the fault and not in it, so opening the drive afresh can reset it while
// the fault itself stays programmed.
struct ActiveFault {
    Fault fault;
    std::uint32_t hits = 0;  // occurrences seen so far
};

// Process-wide state of one simulated drive (keyed by its medium folder).
struct DriveState {
    // SimDevice::execute holds this for the whole command, throttle waits included, so handlers
    // and helpers use the state without locking. The functions in namespace sim that read or
    // change faults and records take it too and therefore wait for a running command.
    std::mutex lock;
    std::string folder;
    DriveProfile profile;
    Medium medium;
    bool hasMedium = false;
    // Set when the medium's description in memory differs from the saved one; Flush saves it and
    // clears the mark.
    bool dirty = false;
    // The first open loads the profile and the medium, and the last close flushes them and closes
    // the track files. Devices opened in between share this one state.
    int openCount = 0;
    std::vector<ActiveFault> programmed;  // addFault
    std::vector<ActiveFault> fromFile;    // the folder's "faults" file
    bool dead = false;                    // after a power loss
    std::vector<sim::Record> records;
    // The sense data of the last failed command, kept for REQUEST SENSE, which hands it out once
    // and clears it.
    std::uint8_t lastSense[32] = {};
    bool prevent = false, trayOpen = false;
    // Zero means that the host has set no speed; the profile's fastest one is then taken as
    // current.
    int readSpeed = 0, writeSpeed = 0;  // CD multiples in use
    std::int64_t testNext = -1;         // where a test write goes on (nothing is stored)
    std::uint8_t speedCode = 0;         // the vendor speed page (31h) byte 2
    // Write parameters page 05h with its two header bytes, so an index here is the offset within
    // the page. The write handlers take the write type, test bit, block type, packet size and
    // multi-session field from it.
    std::uint8_t page05[52] = {};
    // Whoever closes one of these must also drop its entry from `unsent`: the system gives
    // descriptor numbers out again, and an old range would then be charged to a new file.
    std::map<int, int> fds;  // open track files by number
    // Bytes of each open track file (by descriptor) stored but not yet handed to the disk.
    std::map<int, std::pair<off_t, off_t>> unsent;
    int formatPollsLeft = 0;  // TEST UNIT READY answers "format in progress" this often
    int formatPoll = 0;
    // `:speed=` throttle: writes take real time at this CD multiple through a buffer of the
    // profile's size; a buffer run dry while a track is written is an underrun.
    int throttle = 0;
    // A fraction is kept, since the time between two commands rarely drains a whole number of
    // blocks.
    double buffered = 0;  // blocks in the drive's buffer
    std::chrono::steady_clock::time_point drained;
    bool burning = false;  // a track is being written (from its first WRITE to SYNCHRONIZE CACHE)
    // Session-at-once: the accepted cue sheet, the next address a WRITE must start at, and the
    // lead-in's R-W symbols (96 bytes a sector from the ATIP lead-in start).
    struct CueLine {
        std::uint8_t ctl, track, index, form;
        std::int32_t lba;
    };
    // Empty means that no session-at-once write is prepared, and a WRITE in that mode is then
    // refused. SYNCHRONIZE CACHE empties it again.
    std::vector<CueLine> cue;
    std::int64_t saoNext = 0, rwNext = 0;
    std::vector<std::uint8_t> leadInRw;
    std::vector<std::uint8_t> saoRun;  // a WRITE's blocks gathered for one store (kept for reuse)
    // Raw writing: the next address, the table of contents read from the lead-in's Q, the
    // sub-channel of every sector written (folder/"raw-sub.bin").
    struct TocPoint {
        std::uint8_t control;
        std::int32_t lba;
    };
    // True from the first raw WRITE at the lead-in start until SYNCHRONIZE CACHE finishes the
    // session.
    bool raw = false;
    std::int64_t rawNext = 0;
    std::map<int, TocPoint> toc;  // by track number; 0xA2 the lead-out
    // The track number last met in the Q channel, 0 before the first track. The next one must be
    // exactly one higher.
    int rawTrack = 0;
    std::vector<std::uint8_t> rawSub;
};

// Guards the map alone. StateFor lets it go before its caller takes a drive's own lock, so the two
// are not held together.
std::mutex g_registryLock;
// Kept for the whole process: a device closed during exit still finds its state.
std::map<std::string, std::unique_ptr<DriveState>>& Registry() {
    static auto* r = new std::map<std::string, std::unique_ptr<DriveState>>;
    return *r;
}

// Different spellings of one folder, such as "a/./b" and "a/b", must lead to one state, or two
// devices would write the same files without knowing of each other. A path that cannot be resolved
// is used as it was given.
std::string Key(const std::string& folder) {
    std::error_code ec;
    auto p = fsys::weakly_canonical(folder, ec);
    return ec ? folder : p.string();
}

// The state is made when a folder is first named, so a test can program faults before it opens the
// drive. The map holds pointers and entries are not removed, so the returned reference stays valid
// while other drives are added.
DriveState& StateFor(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_registryLock);
    auto& slot = Registry()[Key(folder)];
    if (!slot) {
        slot = std::make_unique<DriveState>();
        slot->folder = Key(folder);
    }
    return *slot;
}

void DefaultPage05(std::uint8_t* p) {
    // Byte 1 says 32h, or 50 bytes, and the two header bytes bring the page to 52.
    std::memset(p, 0, 52);
    p[0] = 0x05;
    p[1] = 0x32;
    p[2] = 0x01;  // track-at-once
    p[3] = 0x04;  // data track, uninterrupted
    p[4] = 0x08;  // mode 1, 2048 bytes
    p[8] = 0x00;  // session format CD-DA / CD-ROM
    p[13] = 150;  // audio pause length
}

// Reads one line of the "faults" file. "sense 2a 3 c 0 from=100 to=199 after=2" lets two WRITE(10)
// commands that touch blocks 100 to 199 pass and answers the third with 03/0C/00. False means the
// line is unusable, and the caller then leaves it out.
bool ParseFaultLine(const std::string& line, Fault& f) {
    std::istringstream ls(line);
    std::string kind, op;
    if (!(ls >> kind)) return false;
    // Operation codes and sense bytes are hexadecimal, with "*" for any command. std::stoi throws
    // on text that is no number, and the catch below turns that into a refused line.
    auto opcode = [&](const std::string& s) { return s == "*" ? -1 : std::stoi(s, nullptr, 16); };
    try {
        if (kind == "sense") {
            std::string k, a, q;
            if (!(ls >> op >> k >> a >> q)) return false;
            f.kind = Fault::Sense;
            f.operationCode = opcode(op);
            f.key = static_cast<std::uint8_t>(std::stoi(k, nullptr, 16));
            f.asc = static_cast<std::uint8_t>(std::stoi(a, nullptr, 16));
            f.ascq = static_cast<std::uint8_t>(std::stoi(q, nullptr, 16));
        } else if (kind == "busy") {
            f.kind = Fault::Busy;
            if (!(ls >> f.times)) return false;
        } else if (kind == "powerloss") {
            f.kind = Fault::PowerLoss;
            if (!(ls >> f.first)) return false;
            // Zero stands for no limit. The write handlers compare a power loss by its address
            // alone and do not count its occurrences.
            f.times = 0;
        } else if (kind == "c2") {
            f.kind = Fault::C2;
            f.times = 0;
            if (!(ls >> f.c2Bits)) return false;
        } else if (kind == "hang") {
            f.kind = Fault::Hang;
            if (!(ls >> op)) return false;
            f.operationCode = opcode(op);
        } else {
            return false;
        }
        std::string opt;
        // Option values are decimal, unlike the codes before them. One unknown option, or a word
        // without "=", refuses the whole line.
        while (ls >> opt) {
            auto eq = opt.find('=');
            if (eq == std::string::npos) return false;
            std::string k = opt.substr(0, eq), v = opt.substr(eq + 1);
            if (k == "from")
                f.first = std::stoll(v);
            else if (k == "to")
                f.last = std::stoll(v);
            else if (k == "after")
                f.after = static_cast<std::uint32_t>(std::stoul(v));
            else if (k == "times")
                f.times = static_cast<std::uint32_t>(std::stoul(v));
            else
                return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Blocks a command addresses (for address-ranged faults): [lba, lba + count).
bool CommandRange(const std::uint8_t* c, std::int64_t& lba, std::int64_t& count) {
    switch (c[0]) {
        case 0x28:
        case 0x2A:
            // The address is signed because pause and lead-in addresses are negative: FFFFFF6Ah is
            // -150.
            lba = static_cast<std::int32_t>(Be32(c + 2));
            count = Be16(c + 7);
            return true;
        case 0xA8:
        case 0xAA:
            lba = static_cast<std::int32_t>(Be32(c + 2));
            count = Be32(c + 6);
            return true;
        case 0xBE:
            lba = static_cast<std::int32_t>(Be32(c + 2));
            count = (c[6] << 16) | (c[7] << 8) | c[8];
            return true;
        default:
            // The two results stay untouched here. Handlers that read them without testing the
            // return value are bound in kCommands to operation codes this switch knows.
            return false;
    }
}

class SimDevice;

// What a handler works on for one command. It appends its answer to `out`, which execute cuts to
// the host's buffer, and it fills `reply` itself only when the outcome is more than good or a
// plain check condition.
struct Context {
    DriveState& st;
    const Request& req;
    const std::uint8_t* cdb;
    std::vector<std::uint8_t> out;  // data to the host
    Reply reply;
};

// A light handle on a DriveState. Several handles can stand on the same drive, each command
// running alone under the state's lock.
class SimDevice final : public Device {
  public:
    explicit SimDevice(DriveState& st) : st_(st) {}
    ~SimDevice() override {
        std::lock_guard<std::mutex> g(st_.lock);
        // Only the last handle to go saves the medium and closes the files; an earlier one would
        // pull the descriptors from under those still open.
        if (--st_.openCount == 0) {
            Flush(st_);
            for (auto& [n, fd] : st_.fds)
                ::close(fd);
            st_.fds.clear();
            st_.unsent.clear();
        }
    }
    Reply execute(const Request& r) override;
    bool setExclusive(bool, std::string*) override { return true; }

    // The open track files are synced before the medium's description is saved, so that the
    // description on disk does not tell of blocks still on their way there. The caller holds the
    // state's lock.
    static void Flush(DriveState& st) {
        if (st.dirty && st.hasMedium) {
            for (auto& [n, fd] : st.fds)
                ::fdatasync(fd);
            sim::saveMedium(st.folder, st.medium, nullptr);
        }
        st.dirty = false;
    }

  private:
    DriveState& st_;
};

// ---- helpers for handlers ----

Check kInvalidOpcode{0x05, 0x20, 0x00};
Check kInvalidField{0x05, 0x24, 0x00};
Check kInvalidParam{0x05, 0x26, 0x00};
Check kOutOfRange{0x05, 0x21, 0x00};
Check kBadWriteAddress{0x05, 0x21, 0x02};
Check kIllegalMode{0x05, 0x64, 0x00};
Check kCannotWrite{0x05, 0x30, 0x05};
Check kWriteProtected{0x07, 0x27, 0x00};
Check kRemovalPrevented{0x05, 0x53, 0x02};
Check kSavingUnsupported{0x05, 0x39, 0x00};

using Handler = bool (*)(Context&, Check&);

// Opens a track's file at first use, creating it if needed, and keeps the descriptor by track
// number for later reads and writes. The descriptors are closed when the last handle goes, when a
// track of the same number is started, or when the disc is blanked.
int FdFor(DriveState& st, int number, bool write) {
    auto it = st.fds.find(number);
    if (it != st.fds.end()) return it->second;
    int fd = ::open(sim::trackFile(st.folder, number).c_str(),
                    write ? O_RDWR | O_CREAT : O_RDWR | O_CREAT, 0644);
    if (fd >= 0) st.fds[number] = fd;
    return fd;
}

// Stores bytes in a track file. A drive burns what it receives as it goes: every 8 MB stored are
// handed to the disk at once (without waiting), so that closing the track waits for its tail only
// instead of the whole track, and the page cache never holds a whole disc of unwritten data.
bool StoreBytes(DriveState& st, int fd, const void* data, std::size_t bytes, off_t at) {
    // A short write counts as a failure as well; the write handlers answer it with 03/0C/00.
    if (fd < 0 || ::pwrite(fd, data, bytes, at) != static_cast<ssize_t>(bytes)) return false;
    constexpr off_t kWriteBack = 8 << 20;
    // One range per descriptor covers what was stored since the last hand-over, and equal ends
    // mean an empty range. Storing 0-4 MB and then 4-8 MB widens it to 8 MB, which hands it over
    // and empties it again.
    auto& [from, to] = st.unsent[fd];
    const off_t end = at + static_cast<off_t>(bytes);
    if (from == to) {
        from = at;
        to = end;
    } else {
        from = std::min(from, at);
        to = std::max(to, end);
    }
    if (to - from >= kWriteBack) {
        ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
        from = to = 0;
    }
    return true;
}

// Gives zeros for a block at or beyond `written`, or when the file cannot be opened, and reports
// no error. The caller has checked the address, and `out` must have room for the track's block
// size.
void ReadBlock(DriveState& st, const Track& t, std::uint32_t index, std::uint8_t* out) {
    std::memset(out, 0, t.block);
    if (index >= t.written) return;
    int fd = FdFor(st, t.number, false);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::pread(fd, out, t.block, static_cast<off_t>(index) * t.block);
}

// The tray is tested first because the medium stays loaded in the state while the tray is out. The
// last sense byte tells the two cases apart: 02 for an open tray, 01 for a closed but empty drive.
bool NeedMedium(Context& c, Check& chk) {
    if (c.st.trayOpen) {
        chk = {0x02, 0x3A, 0x02};
        return false;
    }
    if (!c.st.hasMedium) {
        chk = {0x02, 0x3A, 0x01};
        return false;
    }
    return true;
}

// ---- commands ----

bool TestUnitReady(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    DriveState& st = c.st;
    if (st.formatPollsLeft > 0) {
        // Format in progress, with the progress indication in the sense-key specific bytes.
        --st.formatPollsLeft;
        ++st.formatPoll;
        // The progress is a fraction of 65536. With three polls configured the answers are 4000h,
        // 8000h and C000h; the added one keeps the last of them below the full 65536, which would
        // not fit in 16 bits.
        auto progress =
            static_cast<std::uint16_t>(st.formatPoll * 65536 / (st.profile.formatPolls + 1));
        // The reply is completed here and the handler still returns true. Returning false would
        // make execute write plain sense data over the progress bytes.
        c.reply.status = 2;
        fixedSense(c.reply.sense, 0x02, 0x04, 0x04);
        c.reply.sense[15] = 0x80;
        Put16(c.reply.sense + 16, progress);
        c.reply.senseLength = 18;
        std::memcpy(st.lastSense, c.reply.sense, sizeof st.lastSense);
    }
    return true;
}

bool RequestSense(Context& c, Check&) {
    // The stored sense is handed out once: it is cleared below, so a second REQUEST SENSE without
    // a new error reports none.
    c.out.assign(c.st.lastSense, c.st.lastSense + 18);
    // With nothing pending the answer still has to be well-formed: response code 70h, ten more
    // bytes to follow, and sense key 0.
    if (c.out[0] == 0) c.out[0] = 0x70, c.out[7] = 10;
    std::memset(c.st.lastSense, 0, sizeof c.st.lastSense);
    return true;
}

bool Inquiry(Context& c, Check& chk) {
    if (c.cdb[1] & 1) {  // vital product data pages are not offered
        chk = kInvalidField;
        return false;
    }
    const auto& p = c.st.profile;
    c.out.assign(36, 0);
    c.out[0] = 0x05;
    c.out[1] = 0x80;
    c.out[2] = p.mmc >= 3 ? 0x05 : 0x02;
    c.out[3] = 0x02;
    // Additional length: the 36 bytes of the answer less the five up to and including this one.
    c.out[4] = 31;
    // Writes a fixed-width text field, padded with spaces when the profile's text is short and cut
    // when it is long.
    auto field = [&](std::size_t at, std::size_t len, const std::string& s) {
        for (std::size_t i = 0; i < len; ++i)
            c.out[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
    };
    field(8, 8, p.vendor);
    field(16, 16, p.product);
    field(32, 4, p.revision);
    return true;
}

// Builds the capabilities page, whose length grows with the MMC level: 22 or 26 bytes, or from
// level 3 on 32 bytes plus four for each write speed. Four write speeds make 48 bytes, and byte 1
// then says 46. A page that the profile spells out is returned as it stands, without the speeds in
// use.
std::vector<std::uint8_t> Page2A(DriveState& st) {
    const auto& p = st.profile;
    if (!p.page2a.empty()) return p.page2a;
    std::size_t base = p.mmc >= 3 ? 32 : p.mmc == 2 ? 26 : 22;
    std::size_t n = p.mmc >= 3 ? p.writeSpeeds.size() : 0;
    std::vector<std::uint8_t> g(base + 4 * n, 0);
    g[0] = 0x2A;
    g[1] = static_cast<std::uint8_t>(g.size() - 2);
    g[2] = p.readFlags;
    g[3] = p.writeFlags;
    std::memcpy(&g[4], p.flags4, 4);
    // Speed lists run from fastest to slowest, so the front is the maximum. A drive without write
    // speeds reports 0.
    int maxRead = p.readSpeeds.empty() ? 1 : p.readSpeeds.front();
    int maxWrite = p.writeSpeeds.empty() ? 0 : p.writeSpeeds.front();
    int curRead = st.readSpeed ? st.readSpeed : maxRead;
    int curWrite = st.writeSpeed ? st.writeSpeed : maxWrite;
    Put16(&g[8], sim::CdSpeedKb(maxRead));
    Put16(&g[10], 256);  // volume levels
    Put16(&g[12], p.bufferKb);
    Put16(&g[14], sim::CdSpeedKb(curRead));
    Put16(&g[18], sim::CdSpeedKb(maxWrite));
    Put16(&g[20], sim::CdSpeedKb(curWrite));
    // The write speed table: its entry count, then four bytes an entry with the speed in the last
    // two.
    if (p.mmc >= 3) {
        Put16(&g[28], sim::CdSpeedKb(curWrite));
        Put16(&g[30], static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            Put16(&g[32 + 4 * i + 2], sim::CdSpeedKb(p.writeSpeeds[i]));
    }
    return g;
}

bool ModeSense(Context& c, Check& chk) {
    bool ten = c.cdb[0] == 0x5A;
    // The top two bits choose which values are asked for: 1 the changeable mask, 3 the saved
    // values, which this drive does not keep. The other two choices both give the current values.
    int pc = c.cdb[2] >> 6, page = c.cdb[2] & 0x3F;
    if (pc == 3) {
        chk = kSavingUnsupported;
        return false;
    }
    std::vector<std::uint8_t> pages;
    auto add = [&](std::vector<std::uint8_t> pg) {
        // The page code and length stay, and the zeros after them are the mask.
        if (pc == 1) std::fill(pg.begin() + 2, pg.end(), 0);  // nothing is changeable
        pages.insert(pages.end(), pg.begin(), pg.end());
    };
    bool writer = !c.st.profile.writeTypes.empty();
    // Code 3Fh asks for all pages and yields 2Ah and, on a writer, 05h. The speed page 31h must be
    // asked for by its own number.
    if (page == 0x2A || page == 0x3F) add(Page2A(c.st));
    if (page == 0x31) add({0x31, 0x02, c.st.speedCode, 0x00});
    if ((page == 0x05 || page == 0x3F) && writer)
        add(std::vector<std::uint8_t>(c.st.page05, c.st.page05 + 52));
    if (pages.empty()) {
        chk = kInvalidField;
        return false;
    }
    // A profile with the short header answers even the ten-byte command with four header bytes, so
    // a host that expects eight looks for the pages in the wrong place.
    std::size_t header = ten ? (c.st.profile.shortHeader ? 4 : 8) : 4;
    c.out.assign(header, 0);
    std::size_t total = header + pages.size();
    // The length field does not count itself: total - 2 for the two-byte field, total - 1 for the
    // one-byte field, where a larger answer is capped at 255.
    if (ten)
        Put16(&c.out[0], static_cast<std::uint16_t>(total - 2));
    else
        c.out[0] = static_cast<std::uint8_t>(std::min<std::size_t>(total - 1, 255));
    c.out.insert(c.out.end(), pages.begin(), pages.end());
    return true;
}

bool ModeSelect(Context& c, Check& chk) {
    bool ten = c.cdb[0] == 0x55;
    const auto* d = static_cast<const std::uint8_t*>(c.req.data);
    std::size_t len = c.req.direction == Direction::ToDevice ? c.req.length : 0;
    std::size_t header = ten ? 8 : 4;
    // A list of no bytes changes nothing and is accepted; one too short to hold its header is an
    // error in the parameter list.
    if (len < header) {
        chk = len == 0 ? Check{0, 0, 0} : kInvalidParam;
        return len == 0;
    }
    // Block descriptors may stand between the header and the pages. They are skipped by their
    // length and not looked at.
    std::size_t bdl = ten ? Be16(d + 6) : d[3];
    std::size_t at = header + bdl;
    while (at + 2 <= len) {
        std::uint8_t page = d[at] & 0x3F;
        // The page's length byte leaves out the two bytes before its data.
        std::size_t plen = d[at + 1] + 2u;
        if (at + plen > len) {
            chk = kInvalidParam;
            return false;
        }
        if (page == 0x05) {
            const auto& p = c.st.profile;
            int writeType = d[at + 2] & 0x0F, blockType = d[at + 4] & 0x0F;
            bool typeOk = std::find(p.writeTypes.begin(), p.writeTypes.end(), writeType) !=
                          p.writeTypes.end();
            bool blockOk = std::find(p.blockTypes.begin(), p.blockTypes.end(), blockType) !=
                           p.blockTypes.end();
            // Both types are checked against the profile before anything is copied, so the
            // parameters in force survive a refused page.
            if (!typeOk || !blockOk) {
                chk = kInvalidParam;
                return false;
            }
            // The page's own two header bytes are kept. A page shorter than 52 bytes changes just
            // the part it brings, and a longer one is cut.
            std::memcpy(c.st.page05 + 2, d + at + 2, std::min<std::size_t>(plen, 52) - 2);
            c.st.testNext = -1;  // new parameters start the next write afresh
        } else if (page == 0x31 && plen >= 3) {
            c.st.speedCode = d[at + 2];
        } else if (page != 0x2A) {
            chk = kInvalidParam;
            return false;
        }
        at += plen;
    }
    return true;
}

// Maps the medium's kind to its MMC profile number. 0, the answer for no medium, an open tray or
// an unknown kind, also makes GetConfiguration mark the features of the drive's profile as not
// current.
std::uint16_t CurrentProfile(const DriveState& st) {
    if (!st.hasMedium || st.trayOpen) return 0;
    const std::string& k = st.medium.kind;
    if (k == "cdrom") return 0x0008;
    if (k == "cdr74" || k == "cdr80") return 0x0009;
    if (k == "cdrw") return 0x000A;
    if (k == "dvdr") return 0x0011;
    if (k == "dvdrw") return 0x0013;
    if (k == "dvd+r") return 0x001B;
    if (k == "dvd+rw") return 0x001A;
    return 0;
}

bool GetConfiguration(Context& c, Check& chk) {
    const auto& p = c.st.profile;
    if (p.mmc < 3) {
        chk = kInvalidOpcode;
        return false;
    }
    int rt = c.cdb[1] & 3;
    std::uint16_t startAt = Be16(c.cdb + 2);
    std::uint16_t current = CurrentProfile(c.st);
    c.out.assign(8, 0);
    Put16(&c.out[6], current);
    // Appends one feature if the request wants it. Request type 2 asks for the one feature with
    // the starting number; the others begin at that number, and type 1 leaves out features that
    // are not current.
    auto feature = [&](std::uint16_t code, const std::vector<std::uint8_t>& data, bool cur) {
        if (rt == 2 ? code != startAt : code < startAt) return;
        if (rt == 1 && !cur) return;
        std::uint8_t h[4] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
                             static_cast<std::uint8_t>((cur ? 1 : 0) | 0x02 | (code == 0 ? 0 : 0)),
                             static_cast<std::uint8_t>(data.size())};
        c.out.insert(c.out.end(), h, h + 4);
        c.out.insert(c.out.end(), data.begin(), data.end());
    };
    std::vector<std::uint8_t> list;
    // Four bytes for each profile: its number, a mark on the one that matches the loaded medium,
    // and a reserved byte.
    for (auto prof : p.profiles) {
        list.push_back(prof >> 8);
        list.push_back(prof & 0xFF);
        list.push_back(prof == current ? 1 : 0);
        list.push_back(0);
    }
    feature(0x0000, list, true);
    feature(0x0001, {0, 0, 0, 2, 1, 0, 0, 0}, true);  // core: ATAPI, DBE
    // Features 0 and 1 were made above, so entries with these numbers in the profile are left out
    // and the list has no duplicates.
    for (const auto& [code, data] : p.features)
        if (code > 1) feature(code, data, current != 0);
    // The length counts what follows its own four bytes: with nothing but the 8-byte header it is
    // 4.
    Put32(&c.out[0], static_cast<std::uint32_t>(c.out.size() - 4));
    return true;
}

bool GetPerformance(Context& c, Check& chk) {
    const auto& p = c.st.profile;
    if (p.mmc < 3) {
        chk = kInvalidOpcode;
        return false;
    }
    std::uint16_t max = Be16(c.cdb + 8);
    int type = c.cdb[10];
    c.out.assign(8, 0);
    if (type == 0x03) {  // write speed descriptors
        // One descriptor of 16 bytes for each write speed, at most as many as the host allows in
        // bytes 8 and 9.
        for (std::size_t i = 0; i < p.writeSpeeds.size() && i < max; ++i) {
            std::uint8_t d[16] = {};
            Put32(d + 4, c.st.hasMedium ? c.st.medium.capacity : 0);
            Put32(d + 8, sim::CdSpeedKb(p.readSpeeds.empty() ? 1 : p.readSpeeds.front()));
            Put32(d + 12, sim::CdSpeedKb(p.writeSpeeds[i]));
            c.out.insert(c.out.end(), d, d + 16);
        }
    } else if (type == 0x00) {
        bool write = c.cdb[1] & 0x04;
        // One descriptor spans the whole medium, from the slowest speed at block 0 to the fastest
        // at its end. Bit 2 of byte 1 chooses between write and read speeds.
        const auto& speeds = write ? p.writeSpeeds : p.readSpeeds;
        if (max > 0 && !speeds.empty()) {
            std::uint8_t d[16] = {};
            std::uint32_t end = c.st.hasMedium ? c.st.medium.capacity : 0;
            Put32(d + 4, sim::CdSpeedKb(speeds.back()));
            Put32(d + 8, end);
            Put32(d + 12, sim::CdSpeedKb(speeds.front()));
            c.out.insert(c.out.end(), d, d + 16);
        }
        // Tells the host that the figures are write speeds. It is set even when no descriptor
        // follows.
        if (write) c.out[4] = 0x02;
    } else {
        chk = kInvalidField;
        return false;
    }
    Put32(&c.out[0], static_cast<std::uint32_t>(c.out.size() - 4));
    return true;
}

// The address a track's index 1 lies at (after its pause).
std::int32_t Index1(const Track& t) {
    return t.start + static_cast<std::int32_t>(t.pregap);
}

std::uint8_t Control(const Track& t) {
    return t.mode == TrackMode::Audio ? 0x00 : 0x04;
}

void PutAddress(std::uint8_t* p, std::int32_t lba, bool msf) {
    if (msf) {
        p[0] = 0;
        PutMsf(p + 1, lba);
    } else {
        Put32(p, static_cast<std::uint32_t>(lba));
    }
}

// Tracks that a TOC shows: those of closed sessions, and finished tracks of an open one.
std::vector<const Track*> TocTracks(const Medium& m) {
    std::vector<const Track*> out;
    for (const auto& t : m.tracks)
        if (!t.open && t.written) out.push_back(&t);
    return out;
}

bool ReadToc(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    const Medium& m = c.st.medium;
    int format = c.cdb[2] & 0x0F;
    // When byte 2 asks for format 0, the top two bits of byte 9 may name the format instead.
    if (format == 0 && (c.cdb[9] >> 6)) format = c.cdb[9] >> 6;
    bool msf = c.cdb[1] & 0x02;
    auto tracks = TocTracks(m);
    // Formats 4 and 5 describe the medium and its CD-TEXT and need no finished track. The rest
    // would have nothing to list.
    if (tracks.empty() && format != 4 && format != 5) {
        chk = {0x05, 0x24, 0x00};
        return false;
    }
    c.out.assign(4, 0);
    if (format == 0) {
        int from = c.cdb[6];
        c.out[2] = static_cast<std::uint8_t>(tracks.front()->number);
        c.out[3] = static_cast<std::uint8_t>(tracks.back()->number);
        // A starting number beyond the last track is an error, except AAh, which skips the tracks
        // and gives the lead-out alone.
        if (from > tracks.back()->number && from != 0xAA) {
            chk = kInvalidField;
            return false;
        }
        // The address is that of index 1, after the pause: a track starting at 1000 with a pause
        // of 150 is listed at 1150.
        for (const Track* t : tracks) {
            if (t->number < from) continue;
            std::uint8_t d[8] = {0, static_cast<std::uint8_t>(0x10 | Control(*t)),
                                 static_cast<std::uint8_t>(t->number)};
            PutAddress(d + 4, Index1(*t), msf);
            c.out.insert(c.out.end(), d, d + 8);
        }
        std::uint8_t d[8] = {0, static_cast<std::uint8_t>(0x10 | Control(*tracks.back())), 0xAA};
        PutAddress(d + 4, m.leadOut(tracks.back()->session), msf);
        c.out.insert(c.out.end(), d, d + 8);
    } else if (format == 1) {
        // Format 1 gives the first track of the last closed session, which is where a host looks
        // for the newest file system. While no session is closed, session 1 stands in.
        int lastClosed = 0;
        for (const auto& s : m.sessions)
            if (s.closed) lastClosed = s.number;
        const Track* first = nullptr;
        for (const Track* t : tracks)
            if (t->session == (lastClosed ? lastClosed : 1) && !first) first = t;
        if (!first) first = tracks.front();
        c.out[2] = 1;
        c.out[3] = static_cast<std::uint8_t>(lastClosed ? lastClosed : 1);
        std::uint8_t d[8] = {0, static_cast<std::uint8_t>(0x10 | Control(*first)),
                             static_cast<std::uint8_t>(first->number)};
        PutAddress(d + 4, Index1(*first), msf);
        c.out.insert(c.out.end(), d, d + 8);
    } else if (format == 2) {
        c.out[2] = 1;
        c.out[3] = static_cast<std::uint8_t>(tracks.back()->session);
        for (int s = 1; s <= tracks.back()->session; ++s) {
            std::vector<const Track*> st;
            for (const Track* t : tracks)
                if (t->session == s) st.push_back(t);
            if (st.empty()) continue;
            // One entry of 11 bytes: session, control, point and the address of that point in the
            // last three. A0h and A1h put the first and the last track number where the minutes
            // go.
            auto entry = [&](std::uint8_t point, std::uint8_t ctl, std::uint8_t pm, std::uint8_t ps,
                             std::uint8_t pf) {
                std::uint8_t d[11] = {static_cast<std::uint8_t>(s),
                                      static_cast<std::uint8_t>(0x10 | ctl),
                                      0,
                                      point,
                                      0,
                                      0,
                                      0,
                                      0,
                                      pm,
                                      ps,
                                      pf};
                c.out.insert(c.out.end(), d, d + 11);
            };
            std::uint8_t msfOut[3];
            // The second byte is the disc type, 20h when the session begins with a mode 2 track.
            entry(0xA0, Control(*st.front()), static_cast<std::uint8_t>(st.front()->number),
                  st.front()->mode == TrackMode::Mode2 ? 0x20 : 0x00, 0);
            entry(0xA1, Control(*st.back()), static_cast<std::uint8_t>(st.back()->number), 0, 0);
            PutMsf(msfOut, m.leadOut(s));
            entry(0xA2, Control(*st.back()), msfOut[0], msfOut[1], msfOut[2]);
            for (const Track* t : st) {
                PutMsf(msfOut, Index1(*t));
                entry(static_cast<std::uint8_t>(t->number), Control(*t), msfOut[0], msfOut[1],
                      msfOut[2]);
            }
        }
    } else if (format == 5) {
        // CD-TEXT packs as the lead-in holds them; a disc without them answers the header only.
        std::ifstream in(sim::cdTextFile(c.st.folder), std::ios::binary);
        std::vector<std::uint8_t> packs((std::istreambuf_iterator<char>(in)), {});
        // A pack is 18 bytes, and a broken one at the end of the file is dropped: 40 bytes give
        // two packs.
        packs.resize(packs.size() / 18 * 18);
        c.out.insert(c.out.end(), packs.begin(), packs.end());
    } else if (format == 4) {
        // ATIP is pressed into recordable blanks, so a DVD or a pressed CD has none to show.
        if (!m.isCd() || m.kind == "cdrom") {
            chk = {0x05, 0x24, 0x00};
            return false;
        }
        c.out.resize(28, 0);
        c.out[4] = 0x80 | 0x04;  // indicative writing power, reference speed
        c.out[6] = 0x80 | (m.erasable() ? 0x40 : 0);
        PutMsf(&c.out[8], m.leadIn);
        PutMsf(&c.out[12], static_cast<std::int32_t>(m.capacity));
    } else {
        chk = kInvalidField;
        return false;
    }
    // Every format leaves the first two bytes for this length, which does not count itself.
    Put16(&c.out[0], static_cast<std::uint16_t>(c.out.size() - 2));
    return true;
}

bool ReadDiscInfo(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    const Medium& m = c.st.medium;
    c.out.assign(34, 0);
    // Two less than the 34 bytes of the answer.
    Put16(&c.out[0], 32);
    c.out[2] = static_cast<std::uint8_t>((m.erasable() ? 0x10 : 0) | (m.lastSessionState() << 2) |
                                         m.discStatus());
    int firstTrack = m.tracks.empty() ? 1 : m.tracks.front().number;
    // When the last session is complete and the disc can go on, the empty session that would come
    // next is counted too. A disc with one closed session then reports two.
    int sessions =
        std::max(1, m.sessionCount() + (m.lastSessionState() == 3 && m.canAppend() ? 1 : 0));
    int lastSession = sessions;
    int firstInLast = 0, lastInLast = 0;
    for (const auto& t : m.tracks)
        if (t.session == lastSession) {
            // Collects the first and last track number of the session reported as the last one.
            if (!firstInLast) firstInLast = t.number;
            lastInLast = t.number;
        }
    int next = m.tracks.empty() ? 1 : m.tracks.back().number + 1;
    // An empty last session is described by the track that would be written next. After tracks 1
    // and 2 in a closed session, first and last are both 3. In an unfinished session without an
    // open track the last number is likewise that next track.
    if (!firstInLast)
        firstInLast = lastInLast = next;
    else if (m.canAppend() && m.lastSessionState() != 3)
        lastInLast = m.openTrack() ? lastInLast : next;
    c.out[3] = static_cast<std::uint8_t>(firstTrack);
    c.out[4] = static_cast<std::uint8_t>(sessions);
    c.out[5] = static_cast<std::uint8_t>(firstInLast);
    c.out[6] = static_cast<std::uint8_t>(lastInLast);
    c.out[7] = 0x20;  // unrestricted use
    c.out[8] = m.tracks.empty() || m.tracks.front().mode != TrackMode::Mode2 ? 0x00 : 0x20;
    if (m.canAppend()) {
        std::int32_t leadIn =
            m.tracks.empty() ? m.leadIn
                             : m.nextTrackStart() - (m.sessionCount() == 1 ? 11400 : 6900) + 6750;
        if (m.isCd()) {
            PutMsf(&c.out[17], m.lastSessionState() == 3 || m.tracks.empty() ? leadIn : m.leadIn);
            PutMsf(&c.out[21], static_cast<std::int32_t>(m.capacity));
        }
    } else {
        // A disc that takes no more sessions has no next lead-in and no last lead-out, which is
        // shown as FFh bytes.
        std::memset(&c.out[16], 0xFF, 8);
    }
    return true;
}

// Fills the 36-byte answer for track `t`, or with null for the invisible track: the free space
// behind the last track, where the next one would begin.
void TrackInfo(const Medium& m, const Track* t, int invisibleNumber, std::vector<std::uint8_t>& o) {
    o.assign(36, 0);
    Put16(&o[0], 34);
    if (t) {
        o[2] = static_cast<std::uint8_t>(t->number);
        o[3] = static_cast<std::uint8_t>(t->session);
        o[5] = t->mode == TrackMode::Audio ? 0x00 : 0x04;
        if (m.isDvd()) o[5] = 0x07 & (m.randomWritable() ? 0x07 : 0x05);
        o[6] = static_cast<std::uint8_t>((t->packet ? 0x20 : 0) | (t->fixedPacket ? 0x10 : 0) |
                                         (t->mode == TrackMode::Mode2   ? 0x02
                                          : t->mode == TrackMode::Audio ? 0x0F
                                                                        : 0x01));
        if (m.randomWritable()) o[6] |= 0x80;
        Put32(&o[8], static_cast<std::uint32_t>(t->start));
        // Says whether the track can still take data, as an open track and a reserved one with
        // room left can.
        bool writing = t->open || (t->reserved && t->written < t->size) || m.randomWritable();
        // Bit 0 of byte 7 marks the next writable address as valid. A track at 0 with 100 of 1000
        // blocks written gives 100 as that address, 900 free blocks and, below, 99 as the last
        // recorded address.
        if (writing && !m.randomWritable()) {
            o[7] = 0x01;
            Put32(&o[12], static_cast<std::uint32_t>(t->start + t->written));
            Put32(&o[16], t->size - t->written);
        }
        Put32(&o[20], t->packetSize);
        // An open track without a reservation was given the rest of the disc as its size, so what
        // has been written is reported instead.
        Put32(&o[24], t->open && !t->reserved ? t->written : t->size);
        if (t->written) {
            o[7] |= 0x02;
            Put32(&o[28], static_cast<std::uint32_t>(t->start + t->written - 1));
        }
    } else {
        std::int32_t start = m.nextTrackStart();
        o[2] = static_cast<std::uint8_t>(invisibleNumber);
        // State 1 is a session still being written, which the next track joins. Otherwise the
        // track opens a new session.
        o[3] = static_cast<std::uint8_t>(m.lastSessionState() == 1 ? m.sessionCount()
                                                                   : m.sessionCount() + 1);
        o[5] = 0x04;
        o[6] = 0x40 | 0x0F;  // blank, data mode unknown
        o[7] = 0x01;
        Put32(&o[8], static_cast<std::uint32_t>(start));
        Put32(&o[12], static_cast<std::uint32_t>(start));
        // The test before the subtraction keeps an overfull disc from wrapping to a huge unsigned
        // number.
        std::uint32_t free = static_cast<std::int32_t>(m.capacity) > start ? m.capacity - start : 0;
        Put32(&o[16], free);
        Put32(&o[24], free);
    }
}

bool ReadTrackInfo(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    const Medium& m = c.st.medium;
    int type = c.cdb[1] & 3;
    std::uint32_t value = Be32(c.cdb + 2);
    // The number the next track would get. `t` stays null for it while `found` is true, which
    // makes TrackInfo describe the free space.
    int invisible = m.tracks.empty() ? 1 : m.tracks.back().number + 1;
    const Track* t = nullptr;
    bool found = false;
    if (type == 0) {
        t = m.trackAt(static_cast<std::int32_t>(value));
        // An address past the tracks but below the capacity belongs to the invisible track, as
        // long as the disc can be appended to.
        found = t || (m.canAppend() && static_cast<std::int32_t>(value) >= m.nextTrackStart() &&
                      value < m.capacity);
    } else if (type == 1) {
        // FFh asks for the track being written or, without one, the invisible track.
        if (value == 0xFF) {
            t = nullptr;
            if (const Track* open = m.openTrack()) t = open;
            found = t || m.canAppend();
        } else {
            for (const auto& tr : m.tracks)
                if (tr.number == static_cast<int>(value)) t = &tr;
            found = t || (static_cast<int>(value) == invisible && m.canAppend());
        }
    } else if (type == 2) {
        // The first track of the session wins. A session without tracks is an error here.
        for (const auto& tr : m.tracks)
            if (tr.session == static_cast<int>(value) && !t) t = &tr;
        found = t != nullptr;
    }
    if (!found) {
        chk = kInvalidField;
        return false;
    }
    TrackInfo(m, t, invisible, c.out);
    return true;
}

// Block size a WRITE carries under the current write parameters.
std::uint32_t WriteBlockSize(const DriveState& st, TrackMode& mode) {
    // The block type is the low half of byte 4 of page 05h. Types 1 to 3 are raw blocks with
    // sub-channel data behind the 2352 main bytes: 16 more for type 1, 96 more for types 2 and 3.
    switch (st.page05[4] & 0x0F) {
        case 0:
            mode = TrackMode::Audio;
            return 2352;
        case 1:
            mode = TrackMode::Mode1;
            return 2368;
        case 2:
        case 3:
            mode = TrackMode::Mode1;
            return 2448;
        case 8:
            mode = TrackMode::Mode1;
            return 2048;
        case 10:
            mode = TrackMode::Mode2;
            return 2048;
        case 11:
            mode = TrackMode::Mode2;
            return 2056;
        case 12:
            mode = TrackMode::Mode2;
            return 2324;
        case 13:
            mode = TrackMode::Mode2;
            return 2332;
    }
    mode = TrackMode::Mode1;
    return 2048;
}

bool TestWrite(const DriveState& st) {
    // Bit 4 of byte 2 in page 05h: the host wants the write rehearsed and nothing stored.
    return st.page05[2] & 0x10;
}

// Appends an open track at the next free address, together with a session if the last one is
// closed or there is none. The returned pointer and any older pointer into the track list become
// invalid at the next call, since the list may move as it grows.
Track* StartTrack(DriveState& st, std::uint32_t block, TrackMode mode, std::uint32_t size,
                  bool reserved) {
    Medium& m = st.medium;
    std::int32_t start = m.nextTrackStart();
    int session = m.sessions.empty() || m.sessions.back().closed
                      ? static_cast<int>(m.sessions.size()) + 1
                      : m.sessions.back().number;
    if (m.sessions.empty() || m.sessions.back().closed) m.sessions.push_back({session, false});
    Track t;
    t.number = m.tracks.empty() ? 1 : m.tracks.back().number + 1;
    t.session = session;
    t.start = start;
    t.block = block;
    t.mode = mode;
    t.size = size;
    t.open = true;
    t.reserved = reserved;
    // Packet write type with the FP bit: a fixed-packet track of the page's packet size.
    if ((st.page05[2] & 0x0F) == 0 && (st.page05[3] & 0x20)) {
        t.packet = t.fixedPacket = true;
        t.packetSize = Be32(st.page05 + 10);
    }
    // A track file left from an earlier life of the folder must not show through.
    ::unlink(sim::trackFile(st.folder, t.number).c_str());
    // A descriptor still cached for this number points to the file just unlinked, and writes
    // through it would be lost. It is closed and forgotten together with its unsent range.
    auto it = st.fds.find(t.number);
    if (it != st.fds.end()) {
        st.unsent.erase(it->second);
        ::close(it->second);
        st.fds.erase(it);
    }
    m.tracks.push_back(t);
    st.dirty = true;
    return &m.tracks.back();
}

bool ReserveTrack(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    Medium& m = c.st.medium;
    std::uint32_t size = Be32(c.cdb + 5);
    // A reservation needs a disc that takes more data and no track in progress, because the new
    // track is laid at the next free address.
    if (!m.canAppend() || m.openTrack()) {
        chk = {0x05, 0x2C, 0x00};  // command sequence error
        return false;
    }
    // The sum is made in 64 bits, so a huge requested size cannot wrap round and pass the test.
    if (size == 0 || m.nextTrackStart() + static_cast<std::int64_t>(size) > m.capacity) {
        chk = kInvalidField;
        return false;
    }
    TrackMode mode;
    std::uint32_t block = WriteBlockSize(c.st, mode);
    StartTrack(c.st, block, mode, size, true);
    // The reservation is saved at once and does not wait for a flush.
    sim::saveMedium(c.st.folder, m, nullptr);
    return true;
}

// Blocks a second at the throttle speed.
double ThrottleRate(const DriveState& st) {
    // 75 blocks a second is CD speed 1, so a throttle of 4 drains 300 CD blocks a second. A DVD
    // uses its own base rate of 676.5.
    return st.throttle * (st.medium.isDvd() ? 676.5 : 75.0);
}

// The throttle's clock: the machine's steady clock, or one a test moves by hand (sim::holdClock).
// A wait on a held clock moves it by the wait at once, as the drive would have waited.
struct ThrottleClock {
    // A lock of its own, because drives with different state locks, and a test that moves the
    // time, share this clock.
    std::mutex lock;
    bool held = false;
    std::chrono::steady_clock::time_point at;
};
ThrottleClock& Clock() {
    // Allocated once and not destroyed, so a drive closed while the process exits can still ask
    // for the time.
    static auto* c = new ThrottleClock;
    return *c;
}
std::chrono::steady_clock::time_point ClockNow() {
    ThrottleClock& c = Clock();
    std::lock_guard<std::mutex> g(c.lock);
    return c.held ? c.at : std::chrono::steady_clock::now();
}
void ClockWait(std::chrono::duration<double> span) {
    ThrottleClock& c = Clock();
    {
        std::lock_guard<std::mutex> g(c.lock);
        // The lock is held while a held clock moves but is released before a real sleep; otherwise
        // a waiting drive would keep others from reading the time.
        if (c.held) {
            c.at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
            return;
        }
    }
    std::this_thread::sleep_for(span);
}

// Lets the drive's buffer drain at the throttle speed since the last look; a buffer run dry
// before the next block of a track being written came is logged as an underrun before that block
// (folder/"underruns", one line each). Without a next block (the track's end is asked for) the
// drive has written all it got: an empty buffer then loses nothing.
void DrainBuffer(DriveState& st, std::optional<std::int64_t> next) {
    auto now = ClockNow();
    // A clock handed back from a test to the machine may stand behind the last look.
    double gone =
        std::max(0.0, std::chrono::duration<double>(now - st.drained).count() * ThrottleRate(st));
    // Moved on even when nothing is being written, so that idle time before a track is not charged
    // to its first block.
    st.drained = now;
    if (!st.burning) return;
    st.buffered -= gone;
    if (st.buffered < 0) {
        // The file is opened for appending at each underrun, so the entries pile up in order and
        // reach the folder at once.
        if (next)
            std::ofstream(fsys::path(st.folder) / "underruns", std::ios::app)
                << "buffer underrun before block " << *next << "\n";
        // The buffer cannot owe blocks: the drain starts again from empty with the data now
        // arriving.
        st.buffered = 0;
    }
}

// A WRITE of `count` blocks of `block` bytes waits while the buffer has no room for them.
void ThrottleWrite(DriveState& st, std::int64_t lba, std::int64_t count, std::uint32_t block) {
    if (!st.throttle) return;
    // The drain comes before the new blocks are added. The other way round, the arriving data
    // would hide a gap that came before it.
    DrainBuffer(st, lba);
    // A buffer of 2048 KB holds 1024 blocks of 2048 bytes. With 1010 blocks in it, a WRITE of 32
    // makes 1042, and at 300 blocks a second the host waits 18 / 300 = 0.06 seconds.
    double room = std::max(1.0, st.profile.bufferKb * 1024.0 / block);
    st.buffered += static_cast<double>(count);
    st.burning = true;
    if (st.buffered > room) {
        ClockWait(std::chrono::duration<double>((st.buffered - room) / ThrottleRate(st)));
        // The wait has just drained the surplus, so the clock is read again; the next look would
        // otherwise count that time twice.
        st.drained = ClockNow();
        st.buffered = room;
    }
}

// SYNCHRONIZE CACHE and CLOSE write out what the buffer holds; the track is then at rest.
void ThrottleSettle(DriveState& st) {
    if (!st.throttle || !st.burning) return;
    DrainBuffer(st, std::nullopt);
    // A real drive answers after the last block is on the disc, so the host waits here for
    // whatever is left in the buffer.
    if (st.buffered > 0) ClockWait(std::chrono::duration<double>(st.buffered / ThrottleRate(st)));
    st.buffered = 0;
    st.burning = false;
}

bool WriteBlocks(Context& c, Check& chk);
bool SaoMode(const DriveState& st);
bool RawMode(const DriveState& st);
bool RawWriteBlocks(Context& c, Check& chk, std::int64_t lba, std::int64_t count);
bool SaoWriteBlocks(Context& c, Check& chk, std::int64_t lba, std::int64_t count);

bool Write10(Context& c, Check& chk) {
    // Throttling follows the checks and the storing, so a refused WRITE neither fills the buffer
    // nor marks a track as being written. A power loss returns true with `completed` cleared and
    // is left out as well.
    if (!WriteBlocks(c, chk)) return false;
    if (c.reply.completed && c.st.throttle) {
        std::int64_t lba, count;
        CommandRange(c.cdb, lba, count);
        TrackMode mode;
        ThrottleWrite(c.st, lba, count, c.st.medium.isDvd() ? 2048 : WriteBlockSize(c.st, mode));
    }
    return true;
}

bool WriteBlocks(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    DriveState& st = c.st;
    Medium& m = st.medium;
    std::int64_t lba, count;
    CommandRange(c.cdb, lba, count);
    if (!m.writable()) {
        chk = kWriteProtected;
        return false;
    }
    // The write type in page 05h leads a CD to its own rules before the general checks, which
    // would refuse the negative addresses used by the session-at-once and raw modes.
    if (SaoMode(st) && m.isCd()) return SaoWriteBlocks(c, chk, lba, count);
    if (RawMode(st) && m.isCd()) return RawWriteBlocks(c, chk, lba, count);
    TrackMode mode = TrackMode::Mode1;
    std::uint32_t block = m.isDvd() ? 2048 : WriteBlockSize(st, mode);
    // The data must cover the whole count at the block size of the current parameters: 16 blocks
    // of 2352 bytes need 37632.
    if (c.req.direction != Direction::ToDevice || c.req.length < count * block) {
        chk = kInvalidField;
        return false;
    }
    if (lba < 0 || lba + count > m.capacity) {
        chk = kOutOfRange;
        return false;
    }
    Track* t = nullptr;
    Track* packets = nullptr;
    for (auto& x : m.tracks)
        if (x.fixedPacket && !x.open && lba >= x.start && lba < x.start + std::int64_t(x.size))
            packets = &x;
    // A medium written at random takes each WRITE in its first track, with no demand on the order.
    if (m.randomWritable()) {
        t = &m.tracks.front();
    } else if (packets && m.erasable()) {
        // A formatted fixed-packet track takes whole packets anywhere inside it, again and again.
        t = packets;
        std::int64_t at = lba - t->start;
        // Both the offset and the count must be multiples of the packet size. With packets of 32
        // blocks, a write of 64 at offset 96 passes and one at offset 100 does not.
        if (!t->packetSize || at % t->packetSize || count % t->packetSize ||
            lba + count > t->start + std::int64_t(t->size) || block != 2048) {
            chk = kBadWriteAddress;
            return false;
        }
    } else {
        t = m.openTrack();
        if (TestWrite(st)) {
            // A test write moves the drive's write position as a real one would.
            std::int64_t expected = st.testNext >= 0 ? st.testNext
                                    : t ? t->start + static_cast<std::int64_t>(t->written)
                                        : m.nextTrackStart();
            // The expected address is where the last test write ended or, for the first one, the
            // drive's real write position. The rehearsal thus meets the same ordering rule without
            // touching a track.
            if ((!t && !m.canAppend()) || lba != expected) {
                chk = kBadWriteAddress;
                return false;
            }
            st.testNext = lba + count;
            return true;
        }
        // A real write forgets the rehearsed position, so a later test begins from what is truly
        // on the disc.
        st.testNext = -1;
        if (!t) {
            if (!m.canAppend() || lba != m.nextTrackStart()) {
                chk = kBadWriteAddress;
                return false;
            }
            // The final length is not known yet, so the track gets the rest of the disc as its
            // size; closing it cuts the size to what was written.
            t = StartTrack(st, block, mode, m.capacity - static_cast<std::uint32_t>(lba), false);
        }
        // Data must go on exactly where the track ends, in the block size the track was begun
        // with, and stay inside it. A fixed-packet track also takes whole packets only.
        if (lba != t->start + static_cast<std::int64_t>(t->written) || block != t->block ||
            lba + count > t->start + static_cast<std::int64_t>(t->size) ||
            (t->fixedPacket && t->packetSize && count % t->packetSize)) {
            chk = kBadWriteAddress;
            return false;
        }
    }
    if (TestWrite(st)) return true;
    // A power loss ends the data at its address: what lies before it is kept.
    std::int64_t stored = count;
    bool lost = false;
    for (const auto* list : {&st.programmed, &st.fromFile})
        for (const auto& [f, hits] : *list)
            if (f.kind == Fault::PowerLoss && f.first >= lba && f.first < lba + count) {
                // A WRITE of 32 blocks at 100 with the loss set at 110 stores ten blocks, 100 to
                // 109. If the loss lies before the whole command, nothing is stored.
                stored = std::min<std::int64_t>(stored, f.first - lba);
                lost = true;
            } else if (f.kind == Fault::PowerLoss && f.first < lba) {
                stored = 0;
                lost = true;
            }
    int fd = FdFor(st, t->number, true);
    std::uint32_t index = static_cast<std::uint32_t>(lba - t->start);
    if (stored > 0) {
        auto bytes = static_cast<std::size_t>(stored * block);
        if (!StoreBytes(st, fd, c.req.data, bytes, static_cast<off_t>(index) * block)) {
            chk = {0x03, 0x0C, 0x00};
            return false;
        }
        // The larger value is kept, since rewriting inside a packet track must not shorten it.
        t->written =
            std::max<std::uint32_t>(t->written, index + static_cast<std::uint32_t>(stored));
        st.dirty = true;
    }
    if (lost) {
        // The blocks before the loss are saved before the drive dies. From then on execute refuses
        // each command, until clearFaults or a fresh first open revives the drive.
        SimDevice::Flush(st);
        st.dead = true;
        c.reply.completed = false;
        c.reply.cause = "the drive lost power";
        return true;
    }
    return true;
}

// ---- session-at-once ----

bool SaoMode(const DriveState& st) {
    return (st.page05[2] & 0x0F) == 2;
}

// Bytes a WRITE carries per block under a cue sheet data form; 0 when the drive makes the data.
std::uint32_t FormBlock(std::uint8_t form) {
    switch (form) {
        case 0x00:
        case 0x11:
        case 0x21:
            return 2352;
        case 0x40:
        case 0xC0:
            return 2448;
        case 0x10:
            return 2048;
        case 0x20:
            return 2336;
        default:
            return 0;  // 01h, 41h, 14h, 24h, 34h: generated by the drive
    }
}

std::int32_t LineLba(const std::uint8_t* l) {
    // The time is in binary, 75 frames to a second, less the 150 frames before address 0: 00:02:00
    // is address 0, and 00:00:00 is -150.
    return (l[5] * 60 + l[6]) * 75 + l[7] - 150;
}

// SEND CUE SHEET: lines of 8 bytes, checked as MMC lays them out.
bool SendCueSheet(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    DriveState& st = c.st;
    Medium& m = st.medium;
    const auto* d = static_cast<const std::uint8_t*>(c.req.data);
    std::uint32_t size = (c.cdb[6] << 16) | (c.cdb[7] << 8) | c.cdb[8];
    // The sheet needs session-at-once mode and an appendable CD without an open track, because its
    // track numbers go on from the last one present.
    if (!SaoMode(st) || !m.isCd() || !m.canAppend() || m.openTrack()) {
        chk = {0x05, 0x2C, 0x00};  // command sequence error
        return false;
    }
    // Three lines are the least a sheet can have: the lead-in, one track and the lead-out.
    if (c.req.direction != Direction::ToDevice || c.req.length < size || size % 8 || size < 24) {
        chk = kInvalidField;
        return false;
    }
    const auto& p = st.profile;
    std::vector<DriveState::CueLine> lines;
    auto bad = [&] {
        chk = kInvalidParam;
        return false;
    };
    std::uint8_t firstDataForm = 0, lastDataForm = 0;
    int firstTrack = m.tracks.empty() ? 1 : m.tracks.back().number + 1;
    // The lines are checked against the one before and gathered in a local list, so a sheet
    // refused anywhere leaves the one already accepted in place.
    for (std::uint32_t at = 0; at < size; at += 8) {
        const std::uint8_t* l = d + at;
        DriveState::CueLine line{l[0], l[1], l[2], l[3], LineLba(l)};
        if (l[5] > 99 || l[6] > 59 || l[7] > 74) return bad();
        bool first = at == 0, last = at + 8 == size;
        bool data = (l[0] & 0x40) != 0;
        if (first) {
            // The lead-in: track 0, index 0, time 00:00:00.
            if (l[1] != 0 || l[2] != 0 || line.lba != -150) return bad();
            bool edge = l[3] == 0x14 || l[3] == 0x24;
            if (l[3] != 0x01 && l[3] != 0x41 && !edge) return bad();
        } else if (last) {
            // The lead-out is track AAh, index 1. It must lie behind the last line and carry the
            // same control byte.
            if (l[1] != 0xAA || l[2] != 1 || line.lba <= lines.back().lba) return bad();
            if (l[3] != 0x01 && l[3] != 0x14 && l[3] != 0x24 && l[3] != 0x34) return bad();
            if (l[0] != lines.back().ctl) return bad();
        } else {
            const auto& prev = lines.back();
            bool newTrack = l[1] != prev.track;
            if (newTrack) {
                // Tracks must follow one another without a gap in their numbers, starting after
                // the last track on the disc, and each begins at index 0 or 1.
                int expect = prev.track == 0 ? firstTrack : prev.track + 1;
                if (l[1] != expect || l[2] > 1) return bad();
                if (prev.track == 0 && line.lba != -150) return bad();  // the first pause
                if (prev.track != 0 && prev.index == 0) return bad();   // a track without index 1
            } else if (l[2] != prev.index + 1) {
                return bad();
            }
            // Addresses must rise from line to line. The first track is exempt, since it starts at
            // -150, the very time the lead-in line shows.
            if (line.lba <= prev.lba && prev.track != 0) return bad();
            bool audioForm = l[3] == 0x00 || l[3] == 0x40 || l[3] == 0xC0;
            bool dataForm = l[3] == 0x10 || l[3] == 0x11 || l[3] == 0x20 || l[3] == 0x21;
            // The control bit for data and the data form must agree, so a data track cannot be
            // announced with an audio form or the reverse.
            if (data ? !dataForm : !audioForm) return bad();
            if ((l[0] & 0x0F) != 1 || l[1] < 1 || l[1] > 99) return bad();
            if (p.cueNeedsSimple && (l[3] == 0x11 || l[3] == 0x21)) return bad();
            // Such a drive wants at least 150 frames, two seconds, between index 0 and index 1 of
            // a track.
            if (p.cueNeedsGap150 && prev.index == 0 && prev.track != 0 && line.lba - prev.lba < 150)
                return bad();
            if (data && !firstDataForm) firstDataForm = l[3];
            if (data) lastDataForm = l[3];
        }
        lines.push_back(line);
    }
    // A last track that ends on its index 0 has a pause and no content.
    if (lines.back().track != 0xAA || lines[lines.size() - 2].index == 0) return bad();
    if (p.cueNeedsGap150 && lines[lines.size() - 2].track != 0 &&
        lines[lines.size() - 2].index == 0)
        return bad();
    if (p.cueNeedsEdgeForms) {
        // This drive wants the lead-in and lead-out forms of the data tracks' mode.
        auto edge = [](std::uint8_t form) -> std::uint8_t {
            // The edge form keeps the mode half of the data form and puts 4 in the other half: 10h
            // and 11h give 14h, 20h and 21h give 24h. With no data form it is the audio form 01h.
            return form ? static_cast<std::uint8_t>((form & 0xF0) | 0x04) : 0x01;
        };
        std::uint8_t in = lines.front().form, out = lines.back().form;
        bool firstData = (lines[1].ctl & 0x40) != 0;
        bool lastData = (lines[lines.size() - 2].ctl & 0x40) != 0;
        if ((firstData ? in != edge(firstDataForm) : in != 0x01 && in != 0x41) ||
            (lastData ? out != edge(lastDataForm) : out != 0x01))
            return bad();
    }
    if (lines.back().lba > static_cast<std::int32_t>(m.capacity)) return bad();
    st.cue = lines;
    // The host writes from the start of the first pause. With a CD-TEXT lead-in line, form 41h,
    // the R-W symbols come first and begin at the medium's lead-in start.
    st.saoNext = -150;
    st.rwNext = lines.front().form == 0x41 ? m.leadIn : -150;
    st.leadInRw.clear();
    return true;
}

// The cue line an address falls under.
const DriveState::CueLine* LineAt(const DriveState& st, std::int64_t lba) {
    const DriveState::CueLine* found = nullptr;
    // Skips the lead-in and lead-out lines. As addresses rise, the last line that begins at or
    // before the address is the right one. Null means that it lies before the first line or in the
    // lead-out. The cue sheet must not be empty.
    for (std::size_t i = 1; i + 1 < st.cue.size(); ++i)
        if (st.cue[i].lba <= lba) found = &st.cue[i];
    return lba < st.cue.back().lba ? found : nullptr;
}

// The EDC of ECMA-130 (the drive's own check of host-made sectors), a byte at a time through a
// table made bit by bit from the polynomial.
std::uint32_t SectorEdc(const std::uint8_t* p, std::size_t n) {
    // Made once at the first call. Each entry holds the effect of eight shifts on one byte value,
    // which replaces eight steps for every byte of a sector by one look-up.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t e = i;
            for (int b = 0; b < 8; ++b)
                e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0u);
            t[i] = e;
        }
        return t;
    }();
    std::uint32_t e = 0;
    for (std::size_t i = 0; i < n; ++i)
        e = (e >> 8) ^ table[(e ^ p[i]) & 0xFF];
    return e;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// Two decimal digits in one byte: 42 becomes 42h. Sector headers hold their time in this form.
std::uint8_t Bcd(int v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

// Writes the first 16 bytes of a data sector: the sync pattern of 00, ten FFh and 00, then minute,
// second and frame in BCD, then the mode. Address 0 gives 00 02 00.
void PutHeader(std::uint8_t* s, std::int64_t lba, std::uint8_t mode) {
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    std::uint8_t msf[3];
    PutMsf(msf, static_cast<std::int32_t>(lba));
    s[12] = Bcd(msf[0]);
    s[13] = Bcd(msf[1]);
    s[14] = Bcd(msf[2]);
    s[15] = mode;
}

// A whole sector from the host (forms 11h, 21h) must carry its sync, its address and its EDC.
bool HostSectorValid(const std::uint8_t* s, std::int64_t lba, std::uint8_t mode) {
    std::uint8_t want[16];
    PutHeader(want, lba, mode);
    if (std::memcmp(s, want, 16) != 0) return false;
    // In mode 1 the EDC covers everything before it, sync and header included, and lies at byte
    // 2064.
    if (mode == 1) return SectorEdc(s, 2064) == Le32(s + 2064);
    // In mode 2 the EDC starts at the subheader, byte 16, and its place depends on the form bit
    // there: at 2072 after 2048 user bytes, or at 2348 after 2324. For form 2 a zero field means
    // that no EDC was given.
    bool form2 = s[18] & 0x20;
    if (form2) return Le32(s + 2348) == 0 || SectorEdc(s + 16, 2332) == Le32(s + 2348);
    return SectorEdc(s + 16, 2056) == Le32(s + 2072);
}

// The track a cue line begins, made when its first block arrives.
Track* SaoTrack(DriveState& st, const DriveState::CueLine& line) {
    Medium& m = st.medium;
    // While a track is still the newest one, its later blocks and index lines find it here and do
    // not start it again.
    if (!m.tracks.empty() && m.tracks.back().number == line.track && m.tracks.back().open)
        return &m.tracks.back();
    // Finds the track's extent in the cue sheet, from its own first line to the first line of the
    // next track or the lead-out. With index 0 at 1000, index 1 at 1150 and the next track at
    // 5000, the start is 1000, the size 4000 and the pause 150.
    std::int32_t start = -1, index1 = 0, end = st.cue.back().lba;
    for (std::size_t i = 1; i + 1 < st.cue.size(); ++i) {
        const auto& l = st.cue[i];
        if (l.track == line.track) {
            if (start < 0) start = l.lba;
            if (l.index == 1) index1 = l.lba;
        } else if (l.track == line.track + 1 && start >= 0) {
            end = std::min(end, l.lba);
        }
    }
    // The first track's pause lies before address 0 and is not kept.
    start = std::max(start, m.nextTrackStart());
    TrackMode mode = line.form == 0x10 || line.form == 0x11   ? TrackMode::Mode1
                     : line.form == 0x20 || line.form == 0x21 ? TrackMode::Mode2
                                                              : TrackMode::Audio;
    // Forms 10h keep their 2048 user bytes; the others are stored as whole sectors of 2352 bytes,
    // which form 20h needs the drive to complete.
    std::uint32_t block = line.form == 0x10 ? 2048 : 2352;
    Track* t = StartTrack(st, block, mode, static_cast<std::uint32_t>(end - start), true);
    // StartTrack works out number and start by itself; the cue sheet's values replace them.
    t->number = line.track;
    t->start = start;
    t->pregap = static_cast<std::uint32_t>(std::max(0, index1 - start));
    return t;
}

// WRITE under a cue sheet: R-W symbols in the lead-in, then every block from -150 in order.
bool SaoWriteBlocks(Context& c, Check& chk, std::int64_t lba, std::int64_t count) {
    DriveState& st = c.st;
    const auto* data = static_cast<const std::uint8_t*>(c.req.data);
    if (st.cue.empty()) {
        chk = {0x05, 0x2C, 0x00};
        return false;
    }
    if (lba < -150) {
        // 96-byte blocks of the lead-in's R-W sub-channel, only under a CD-TEXT lead-in line.
        if (st.cue.front().form != 0x41 || lba != st.rwNext || lba + count > -150 ||
            c.req.length < count * 96) {
            chk = kBadWriteAddress;
            return false;
        }
        if (!TestWrite(st)) st.leadInRw.insert(st.leadInRw.end(), data, data + count * 96);
        st.rwNext = lba + count;
        return true;
    }
    // A session-at-once write has no gaps and no repeats: each WRITE starts where the last one
    // ended, with the first at -150.
    if (lba != st.saoNext) {
        chk = kBadWriteAddress;
        return false;
    }
    std::uint32_t block = 0;
    // All blocks of one command must have the same size on the bus, since the host's data is cut
    // at a fixed step. A command that runs into a track of another size is refused before anything
    // is stored.
    for (std::int64_t i = 0; i < count; ++i) {
        const auto* line = LineAt(st, lba + i);
        std::uint32_t b = line ? FormBlock(line->form) : 0;
        if (!b || (block && b != block)) {
            chk = kBadWriteAddress;
            return false;
        }
        block = b;
    }
    if (c.req.length < count * block) {
        chk = kInvalidField;
        return false;
    }
    std::uint8_t sector[2352];
    // Blocks of one track go to its file in one write. The track is held by number: starting
    // the next track may move the medium's track list. A run of blocks stored as they came lies
    // in the command's data already (`direct`); a run with blocks the drive made is gathered in
    // `run`.
    int runNumber = 0;
    std::uint32_t runIndex = 0, runBlock = 0;
    const std::uint8_t* direct = nullptr;
    std::size_t runBytes = 0;
    std::vector<std::uint8_t>& run = st.saoRun;
    run.clear();
    // Adds one stored block to the run. As long as the host's blocks lie end to end, a pointer and
    // a length are enough. With 2448-byte blocks the second one starts 2448 bytes on and not 2352,
    // so the run is copied to the buffer and the 96 sub-channel bytes between the sectors are left
    // out.
    auto append = [&](const std::uint8_t* out) {
        const bool given = out != sector;
        if (given && !runBytes) {
            direct = out;
        } else if (!given || !direct || out != direct + runBytes) {
            // What had been covered by the pointer is copied first, so the order of the blocks is
            // kept when the run changes over to the buffer.
            if (direct) run.assign(direct, direct + runBytes);
            direct = nullptr;
            run.insert(run.end(), out, out + runBlock);
        }
        runBytes += runBlock;
    };
    auto flush = [&]() -> bool {
        if (!runNumber || !runBytes) return true;
        Track* t = nullptr;
        // Looks the track up again by its number, because a pointer taken before StartTrack may no
        // longer be valid.
        for (auto& x : st.medium.tracks)
            if (x.number == runNumber) t = &x;
        int fd = t ? FdFor(st, runNumber, true) : -1;
        if (!StoreBytes(st, fd, direct ? direct : run.data(), runBytes,
                        static_cast<off_t>(runIndex) * runBlock))
            return false;
        t->written = std::max<std::uint32_t>(
            t->written, runIndex + static_cast<std::uint32_t>(runBytes / runBlock));
        st.dirty = true;
        run.clear();
        direct = nullptr;
        runBytes = 0;
        return true;
    };
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t at = lba + i;
        const auto& line = *LineAt(st, at);
        const std::uint8_t* in = data + i * block;
        if (line.form == 0x11 || line.form == 0x21) {
            // The sector is checked against the address it is written to, so a right sector in the
            // wrong place fails too. The blocks gathered before it are stored before the error is
            // answered.
            if (!HostSectorValid(in, at, line.form == 0x11 ? 1 : 2)) {
                chk = kIllegalMode;
                flush();
                return false;
            }
        }
        // A test write checks each block but must not create tracks, so it leaves the loop before
        // SaoTrack.
        if (TestWrite(st)) continue;
        Track* t = SaoTrack(st, line);
        if (at < t->start) continue;  // the first pause
        // Whatever lies before a power loss's address is kept; the drive dies there.
        for (const auto* list : {&st.programmed, &st.fromFile})
            for (const auto& [f, hits] : *list)
                if (f.kind == Fault::PowerLoss && f.first <= at) {
                    // The gathered run has to reach the file before Flush saves the medium, or the
                    // blocks before the loss would be missing.
                    flush();
                    SimDevice::Flush(st);
                    st.dead = true;
                    c.reply.completed = false;
                    c.reply.cause = "the drive lost power";
                    return true;
                }
        const std::uint8_t* out = in;
        // The 2336 bytes from the host start at the subheader; 16 bytes of sync and header in
        // front make the full 2352.
        if (line.form == 0x20) {  // the drive adds sync and header to 2336 bytes
            PutHeader(sector, at, 2);
            std::memcpy(sector + 16, in, 2336);
            out = sector;
        }
        std::uint32_t index = static_cast<std::uint32_t>(at - t->start);
        // A new track, or a block that does not follow the last one, ends the run. The first block
        // of a command comes here too, as the run's number starts at 0, and flush then has nothing
        // to do.
        if (t->number != runNumber || index != runIndex + runBytes / t->block) {
            const int number = t->number;
            const std::uint32_t blockSize = t->block;
            if (!flush()) {
                chk = {0x03, 0x0C, 0x00};
                return false;
            }
            runNumber = number;
            runIndex = index;
            runBlock = blockSize;
        }
        append(out);
    }
    if (!flush()) {
        chk = {0x03, 0x0C, 0x00};
        return false;
    }
    st.saoNext = lba + count;
    return true;
}

// The CD-TEXT packs a lead-in's R-W symbols carry: 4 six-bit symbols make 3 bytes; the packs
// repeat, so one cycle is kept (up to the first pack seen again).
std::vector<std::uint8_t> PacksFromRw(const std::vector<std::uint8_t>& rw) {
    std::vector<std::uint8_t> bytes;
    // The symbols 20h, 00h, 04h, 01h make the bytes 80h, 01h, 01h. The 96 symbols of one sector
    // give 72 bytes, which is four packs of 18.
    for (std::size_t i = 0; i + 3 < rw.size(); i += 4) {
        std::uint8_t a = rw[i] & 0x3F, b = rw[i + 1] & 0x3F, c = rw[i + 2] & 0x3F,
                     d = rw[i + 3] & 0x3F;
        bytes.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        bytes.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
        bytes.push_back(static_cast<std::uint8_t>(((c & 3) << 6) | d));
    }
    std::size_t packs = bytes.size() / 18;
    // Compares each later pack with the first. The first match marks the end of one cycle; without
    // a match all whole packs are kept.
    for (std::size_t n = 1; n < packs; ++n)
        if (std::equal(bytes.begin(), bytes.begin() + 18, bytes.begin() + n * 18)) {
            packs = n;
            break;
        }
    bytes.resize(packs * 18);
    return bytes;
}

// ---- raw writing (write type 3) ----

bool RawMode(const DriveState& st) {
    return (st.page05[2] & 0x0F) == 3;
}

std::uint8_t FromBcd(std::uint8_t b) {
    return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 15));
}

// A minute of 90 or more belongs to the lead-in and gives a negative address: 97:26:66 is 438516
// frames, and less 450150 that is -11634.
std::int32_t BcdMsfLba(const std::uint8_t* p) {
    std::int32_t x = (FromBcd(p[0]) * 60 + FromBcd(p[1])) * 75 + FromBcd(p[2]);
    return FromBcd(p[0]) >= 90 ? x - 450150 : x - 150;
}

// CRC-16 with polynomial 1021h over the ten bytes of Q, starting from zero. The disc holds it
// inverted with the high byte first, hence the complement before the comparison.
bool QCrcValid(const std::uint8_t* q) {
    std::uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (q[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    crc = static_cast<std::uint16_t>(~crc);
    return q[10] == (crc >> 8) && q[11] == (crc & 0xFF);
}

// The drive's descrambler (ECMA-130): bytes 12-2351 of a data sector.
void Descramble(std::uint8_t* s) {
    // A 15-bit shift register that starts at 1 makes the pattern, lowest bit first, and bits 0 and
    // 1 feed bit 14. The pattern is fixed, so it is made once. XOR undoes itself, so the same step
    // would scramble a plain sector again.
    static const auto table = [] {
        std::vector<std::uint8_t> t(2340);
        std::uint32_t reg = 1;
        for (auto& byte : t) {
            std::uint8_t v = 0;
            for (int b = 0; b < 8; ++b) {
                v = static_cast<std::uint8_t>(v | ((reg & 1) << b));
                std::uint32_t feedback = (reg ^ (reg >> 1)) & 1;
                reg = (reg >> 1) | (feedback << 14);
            }
            byte = v;
        }
        return t;
    }();
    for (std::size_t i = 0; i < 2340; ++i)
        s[12 + i] ^= table[i];
}

// WRITE under write type 3: 2368-byte (main data and P-Q) or 2448-byte (main data and P-W)
// blocks from the lead-in start to the end of the lead-out, in order.
bool RawWriteBlocks(Context& c, Check& chk, std::int64_t lba, std::int64_t count) {
    DriveState& st = c.st;
    Medium& m = st.medium;
    const int type = st.page05[4] & 0x0F;
    // Block types 1 and 3 are taken here. Type 2 gets size 0 and is refused.
    const std::uint32_t block = type == 1 ? 2368 : type == 3 ? 2448 : 0;
    const auto* data = static_cast<const std::uint8_t*>(c.req.data);
    if (!block || !m.isCd() || c.req.length < count * block) {
        chk = kInvalidField;
        return false;
    }
    if (!st.raw) {
        // A raw session describes the whole disc, so it has to begin on an empty medium and
        // exactly at its lead-in start.
        if (!m.tracks.empty() || lba != m.leadIn) {
            chk = kBadWriteAddress;
            return false;
        }
        st.raw = true;
        st.rawNext = lba;
        st.toc.clear();
        st.rawTrack = 0;
        st.rawSub.clear();
        st.leadInRw.clear();
    }
    if (lba != st.rawNext) {
        chk = kBadWriteAddress;
        return false;
    }
    std::vector<std::uint8_t> main(2352);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t at = lba + i;
        const std::uint8_t* in = data + i * block;
        std::uint8_t q[12] = {};
        if (type == 1) {
            // In this block type the Q channel lies packed in the 12 bytes right after the main
            // data.
            std::memcpy(q, in + 2352, 12);
        } else {
            // Here each of the 96 sub-channel bytes holds one bit of each channel, with Q in bit
            // 6. Eight bytes give one byte of Q, highest bit first: byte 0 supplies bit 7 of q[0],
            // and byte 8 supplies bit 7 of q[1].
            for (int b = 0; b < 96; ++b)
                q[b >> 3] = static_cast<std::uint8_t>(q[b >> 3] |
                                                      (((in[2352 + b] >> 6) & 1) << (7 - (b & 7))));
            if (!QCrcValid(q)) {
                chk = kInvalidParam;  // a Q the drive could never read back
                return false;
            }
        }
        st.rawSub.insert(st.rawSub.end(), in + 2352, in + block);
        // The low six bits are the R-W symbols, kept from the lead-in alone since that is where
        // CD-TEXT lies.
        if (type == 3 && at < -150)
            for (int b = 0; b < 96; ++b)
                st.leadInRw.push_back(in[2352 + b] & 0x3F);
        const std::uint8_t control = q[0] >> 4;
        if (at < -150) {
            // The lead-in: the table of contents, mode 1 Q with TNO 0.
            if ((q[0] & 0x0F) == 1 && q[1] == 0) {
                // Points from A0h up are special entries and are kept as they are; below that they
                // are track numbers in BCD. The lead-in repeats its table, and a repeat overwrites
                // the same entry.
                int point = q[2] >= 0xA0 ? q[2] : FromBcd(q[2]);
                st.toc[point] = {control, BcdMsfLba(q + 7)};
            }
            continue;
        }
        auto leadOut = st.toc.find(0xA2);
        // The lead-out is known from the table. Its sectors have been added to the sub-channel
        // record but belong to no track.
        if (leadOut != st.toc.end() && at >= leadOut->second.lba) continue;  // the lead-out
        const int tno = FromBcd(q[1]);
        // A new number in the Q channel starts a track. It must be the next in line and stand in
        // the table read from the lead-in.
        if (tno != st.rawTrack) {
            auto point = st.toc.find(tno);
            if (point == st.toc.end() || tno != st.rawTrack + 1) {
                chk = kInvalidParam;  // a track the lead-in did not announce
                return false;
            }
            // No command closes a track in raw mode; the beginning of the next one does, and its
            // size becomes what was written.
            if (Track* open = m.openTrack()) {
                open->open = false;
                open->size = open->written;
            }
            std::int32_t start =
                std::max<std::int32_t>(static_cast<std::int32_t>(at), m.nextTrackStart());
            bool dataTrack = control & 0x04;
            // The host's sector is scrambled, so it has to be descrambled before byte 15 can tell
            // mode 1 from mode 2.
            std::memcpy(main.data(), in, 2352);
            if (dataTrack) Descramble(main.data());
            TrackMode mode = !dataTrack      ? TrackMode::Audio
                             : main[15] == 2 ? TrackMode::Mode2
                                             : TrackMode::Mode1;
            Track* t =
                StartTrack(st, 2352, mode, m.capacity - static_cast<std::uint32_t>(start), false);
            t->number = tno;
            t->start = start;
            // The track starts where its number first appears, in the pause, while the table gives
            // index 1. A start at 1000 with 1150 in the table makes a pause of 150.
            t->pregap = static_cast<std::uint32_t>(std::max(0, point->second.lba - start));
            st.rawTrack = tno;
        }
        // Fetched anew for each block, since StartTrack above may have moved the track list.
        Track* t = m.openTrack();
        if (!t || at < t->start) continue;  // the first track's pause
        for (const auto* list : {&st.programmed, &st.fromFile})
            for (const auto& [f, hits] : *list)
                if (f.kind == Fault::PowerLoss && f.first <= at) {
                    SimDevice::Flush(st);
                    st.dead = true;
                    c.reply.completed = false;
                    c.reply.cause = "the drive lost power";
                    return true;
                }
        std::memcpy(main.data(), in, 2352);
        // Data tracks are stored descrambled, so the read commands find plain sync, header and
        // user data in the file.
        if (t->mode != TrackMode::Audio) Descramble(main.data());
        if (TestWrite(st)) continue;
        int fd = FdFor(st, t->number, true);
        std::uint32_t index = static_cast<std::uint32_t>(at - t->start);
        if (!StoreBytes(st, fd, main.data(), 2352, static_cast<off_t>(index) * 2352)) {
            chk = {0x03, 0x0C, 0x00};
            return false;
        }
        t->written = std::max(t->written, index + 1);
        st.dirty = true;
    }
    st.rawNext = lba + count;
    return true;
}

// SYNCHRONIZE CACHE after a raw write: the session as the lead-in announced it.
void FinishRaw(DriveState& st) {
    if (!st.raw) return;
    Medium& m = st.medium;
    if (Track* t = m.openTrack()) {
        t->open = false;
        // The last track has no follower to close it, so its size is cut to what was written here.
        t->size = t->written;
    }
    if (!TestWrite(st) && !m.tracks.empty() && !m.sessions.empty()) {
        m.sessions.back().closed = true;
        // A multi-session field of 11b in page 05h leaves the disc open for another session;
        // anything else closes it for good.
        if ((st.page05[3] >> 6) != 3) m.final = true;
        std::ofstream(fsys::path(st.folder) / "raw-sub.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(st.rawSub.data()),
                   static_cast<std::streamsize>(st.rawSub.size()));
        // The symbols are kept twice, as the host sent them and decoded to packs. ReadToc answers
        // format 5 from the decoded file.
        if (!st.leadInRw.empty()) {
            std::ofstream(fsys::path(st.folder) / "leadin-rw.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(st.leadInRw.data()),
                       static_cast<std::streamsize>(st.leadInRw.size()));
            auto packs = PacksFromRw(st.leadInRw);
            std::ofstream(sim::cdTextFile(st.folder), std::ios::binary)
                .write(reinterpret_cast<const char*>(packs.data()),
                       static_cast<std::streamsize>(packs.size()));
        }
    }
    st.raw = false;
    st.rawSub.clear();
    st.leadInRw.clear();
    st.dirty = true;
}

// SYNCHRONIZE CACHE ends a session-at-once write: the drive writes the lead-out and closes the
// session (open for another one when page 05h asks for it).
void FinishSao(DriveState& st) {
    if (st.cue.empty()) return;
    Medium& m = st.medium;
    bool wrote = false;
    // Tracks begun under a cue sheet stay open until now, so there can be several. After a test
    // write there is none, and the session then stays as it was.
    for (auto& t : m.tracks)
        if (t.open) {
            t.open = false;
            wrote = true;
        }
    if (wrote && !m.sessions.empty() && !m.sessions.back().closed) {
        m.sessions.back().closed = true;
        if ((st.page05[3] >> 6) != 3) m.final = true;
        if (!st.leadInRw.empty()) {
            std::ofstream(fsys::path(st.folder) / "leadin-rw.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(st.leadInRw.data()),
                       static_cast<std::streamsize>(st.leadInRw.size()));
            auto packs = PacksFromRw(st.leadInRw);
            std::ofstream(sim::cdTextFile(st.folder), std::ios::binary)
                .write(reinterpret_cast<const char*>(packs.data()),
                       static_cast<std::streamsize>(packs.size()));
        }
    }
    // The sheet counts for one write. The next session needs a new one.
    st.cue.clear();
    st.leadInRw.clear();
    st.dirty = true;
}

bool SyncCache(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    // The order matters: the buffer drains first, then the open session is finished, and the flush
    // at the end saves the finished state. Each of the two finishing steps returns at once when
    // its mode is not in use.
    ThrottleSettle(c.st);
    FinishSao(c.st);
    FinishRaw(c.st);
    c.st.dirty = true;
    SimDevice::Flush(c.st);
    return true;
}

bool CloseTrackSession(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    Medium& m = c.st.medium;
    int function = c.cdb[2] & 0x07;
    // The buffer is written out before the function code is looked at, and also on a medium
    // written at random, for which there is nothing else to close.
    ThrottleSettle(c.st);
    if (m.randomWritable()) return true;
    if (function == 1) {
        Track* t = m.openTrack();
        if (!t) {
            chk = {0x05, 0x2C, 0x00};
            return false;
        }
        t->open = false;
        // A reserved track keeps the size it was promised, even when less was written.
        if (!t->reserved) t->size = t->written;
        if (t->written == 0) m.tracks.pop_back();  // an empty track leaves nothing behind
    } else if (function == 2 || function == 3) {
        if (m.sessions.empty() || m.sessions.back().closed) {
            chk = {0x05, 0x2C, 0x00};
            return false;
        }
        for (auto& t : m.tracks)
            if (t.open) {
                t.open = false;
                if (!t.reserved) t.size = t.written;
            }
        // Empty tracks at the end are dropped. If that leaves the session without a track, the
        // session goes too, so no empty session stays on the disc.
        while (!m.tracks.empty() && m.tracks.back().written == 0)
            m.tracks.pop_back();
        m.sessions.back().closed = true;
        if (m.tracks.empty() || m.tracks.back().session != m.sessions.back().number)
            m.sessions.pop_back();
        // Multi-session field 11b asks for a next session; anything else closes the disc.
        if ((c.st.page05[3] >> 6) != 3) m.final = true;
    } else {
        chk = kInvalidField;
        return false;
    }
    c.st.dirty = true;
    SimDevice::Flush(c.st);
    return true;
}

bool Blank(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    Medium& m = c.st.medium;
    if (!m.erasable() || m.randomWritable()) {
        chk = kCannotWrite;
        return false;
    }
    int type = c.cdb[1] & 7;
    // Types 0 and 1 are accepted and do the same thing here: the whole disc becomes blank.
    if (type > 1) {
        chk = kInvalidField;
        return false;
    }
    // The descriptors are closed and forgotten before the files are unlinked; a kept one would go
    // on pointing to a deleted file.
    for (auto& [n, fd] : c.st.fds)
        ::close(fd);
    c.st.fds.clear();
    c.st.unsent.clear();
    for (const auto& t : m.tracks)
        ::unlink(sim::trackFile(c.st.folder, t.number).c_str());
    ::unlink(sim::cdTextFile(c.st.folder).c_str());
    ::unlink((fsys::path(c.st.folder) / "leadin-rw.bin").c_str());
    ::unlink((fsys::path(c.st.folder) / "raw-sub.bin").c_str());
    // The kind is copied first because newMedium writes to the medium that holds it.
    std::string kind = m.kind;
    sim::newMedium(kind, m);
    c.st.dirty = true;
    SimDevice::Flush(c.st);
    return true;
}

bool StartStop(Context& c, Check& chk) {
    bool loej = c.cdb[4] & 2, start = c.cdb[4] & 1;
    // Without the load/eject bit the command just starts or stops the motor, which has no effect
    // here.
    if (!loej) return true;
    if (!start) {
        if (c.st.prevent) {
            chk = kRemovalPrevented;
            return false;
        }
        // The medium is saved before the tray opens. Its state stays in memory, and NeedMedium
        // refuses access until the tray is back in.
        SimDevice::Flush(c.st);
        c.st.trayOpen = true;
    } else {
        c.st.trayOpen = false;
    }
    return true;
}

bool PreventAllow(Context& c, Check&) {
    c.st.prevent = c.cdb[4] & 1;
    return true;
}

// Picks the supported speed nearest to the one asked for in KB/s. FFFFh asks for the maximum, the
// front of the list. On a tie the earlier, faster entry stays, because a later one must be
// strictly nearer.
int Nearest(const std::vector<int>& speeds, std::uint16_t kb) {
    if (speeds.empty()) return 0;
    if (kb == 0xFFFF) return speeds.front();
    int best = speeds.front();
    int bestDiff = 1 << 30;
    for (int s : speeds) {
        int d = std::abs(sim::CdSpeedKb(s) - kb);
        if (d < bestDiff) best = s, bestDiff = d;
    }
    return best;
}

bool SetCdSpeed(Context& c, Check&) {
    c.st.readSpeed = Nearest(c.st.profile.readSpeeds, Be16(c.cdb + 2));
    c.st.writeSpeed = Nearest(c.st.profile.writeSpeeds, Be16(c.cdb + 4));
    return true;
}

// The vendor write level (E9h): byte 2 bit 0 of the answer tells the level was taken; the state
// query (EBh) answers 8 bytes.
bool VendorLevel(Context& c, Check& chk) {
    if (!c.st.profile.vendorLevel) {
        chk = kInvalidOpcode;
        return false;
    }
    c.out.assign(8, 0);
    if (c.cdb[0] == 0xE9) {
        std::uint8_t code = c.cdb[4];
        bool known = code <= 2 || code == 0x81 || code == 0x82;
        // Both conditions count: byte 3 of the command must be nonzero and the code must be one
        // the drive takes. An unknown code is still answered without an error, with the bit clear.
        c.out[2] = c.cdb[3] && known ? 1 : 0;
        c.out[3] = code;
    }
    return true;
}

// FORMAT UNIT of a DVD+RW (format type 26h): writes are taken while it runs.
bool FormatUnit(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    const auto* d = static_cast<const std::uint8_t*>(c.req.data);
    // Byte 1 must announce parameter data, and the format type sits in the upper six bits of byte
    // 8, behind a four-byte header and two four-byte numbers.
    if (!c.st.medium.randomWritable() || !(c.cdb[1] & 0x10) ||
        c.req.direction != Direction::ToDevice || c.req.length < 12 || (d[8] >> 2) != 0x26) {
        chk = kInvalidField;
        return false;
    }
    // Nothing is erased. TEST UNIT READY counts these polls down and reports the format as running
    // until they are used up.
    c.st.formatPollsLeft = c.st.profile.formatPolls;
    c.st.formatPoll = 0;
    return true;
}

// Formats 2 (media catalogue number) and 3 (a track's ISRC) from the medium's state.
bool ReadSubChannel(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    const Medium& m = c.st.medium;
    int format = c.cdb[3];
    c.out.assign(24, 0);
    c.out[1] = 0x15;  // no audio status
    c.out[4] = static_cast<std::uint8_t>(format);
    if (format == 2) {
        if (!m.mcn.empty()) {
            // The top bit says that the number is valid. On a disc without one it stays clear, and
            // the command still succeeds.
            c.out[8] = 0x80;
            std::memcpy(&c.out[9], m.mcn.data(), 13);
        }
    } else if (format == 3) {
        const Track* t = nullptr;
        for (const auto& x : m.tracks)
            if (x.number == c.cdb[6]) t = &x;
        if (!t) {
            chk = kInvalidField;
            return false;
        }
        c.out[5] = static_cast<std::uint8_t>(0x10 | Control(*t));
        c.out[6] = static_cast<std::uint8_t>(t->number);
        if (!t->isrc.empty()) {
            c.out[8] = 0x80;
            std::memcpy(&c.out[9], t->isrc.data(), 12);
        }
    } else {
        chk = kInvalidField;
        return false;
    }
    // The 24 bytes of the answer less the four-byte header.
    Put16(&c.out[2], 20);
    return true;
}

// Where the 2048 user bytes of a stored block begin; -1 when the block has none.
int UserDataOffset(const Track& t) {
    // The read commands take -1 as a refusal for audio. A block of 2048 bytes is user data alone;
    // in a longer one the data follows 16 bytes of sync and header, and in mode 2 another eight of
    // subheader.
    if (t.mode == TrackMode::Audio) return -1;
    if (t.block == 2048) return 0;
    return t.mode == TrackMode::Mode2 ? 24 : 16;
}

bool Read10(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    std::int64_t lba, count;
    CommandRange(c.cdb, lba, count);
    const Medium& m = c.st.medium;
    // The answer must fit the host's buffer as a whole; a longer request is refused and not cut.
    if (count * 2048 > c.req.length) {
        chk = kInvalidField;
        return false;
    }
    c.out.resize(static_cast<std::size_t>(count) * 2048);
    std::vector<std::uint8_t> block(2448);
    for (std::int64_t i = 0; i < count; ++i) {
        const Track* t = m.trackAt(static_cast<std::int32_t>(lba + i));
        if (!t) {
            chk = kOutOfRange;
            return false;
        }
        int at = UserDataOffset(*t);
        if (at < 0) {
            chk = kIllegalMode;
            return false;
        }
        std::uint32_t index = static_cast<std::uint32_t>(lba + i - t->start);
        if (t->block == 2048) {
            std::memset(&c.out[i * 2048], 0, 2048);
            // Blocks not yet written stay zero. Otherwise everything up to the written end is read
            // at once and `i` skips it: of 32 blocks with ten written ones left, one read takes
            // ten and the loop goes on at the eleventh.
            if (index < t->written) {
                int fd = FdFor(c.st, t->number, false);
                // Whole runs of one track come in one read.
                std::int64_t run = std::min<std::int64_t>(count - i, t->written - index);
                if (fd >= 0) {
                    [[maybe_unused]] auto n =
                        ::pread(fd, &c.out[i * 2048], run * 2048, static_cast<off_t>(index) * 2048);
                }
                i += run - 1;
            }
            continue;
        }
        ReadBlock(c.st, *t, index, block.data());
        std::memcpy(&c.out[i * 2048], &block[at], 2048);
    }
    return true;
}

// C2 error bits of a sector read now: the scripted count at the fastest read speed, falling in
// proportion with the speed in use.
std::uint32_t C2Bits(const DriveState& st, std::int64_t lba) {
    const auto& speeds = st.profile.readSpeeds;
    int fastest = speeds.empty() ? 1 : speeds.front();
    int now = st.readSpeed ? st.readSpeed : fastest;
    std::uint64_t bits = 0;
    for (const auto* list : {&st.programmed, &st.fromFile})
        for (const auto& a : *list) {
            const Fault& f = a.fault;
            if (f.kind != Fault::C2) continue;
            // A fault with a start and no end covers the one block it starts at; without a start
            // it covers the whole disc.
            std::int64_t last = f.last >= 0 ? f.last : f.first;
            if (f.first >= 0 && (lba < f.first || lba > last)) continue;
            // With 100 bits scripted and 48 the fastest speed, reading at 24 gives 50. Faults that
            // overlap add up.
            bits += std::uint64_t(f.c2Bits) * now / std::max(1, fastest);
        }
    return static_cast<std::uint32_t>(bits);
}

bool ReadCd(Context& c, Check& chk) {
    if (!NeedMedium(c, chk)) return false;
    std::int64_t lba, count;
    CommandRange(c.cdb, lba, count);
    // The host may name the sector type it expects: 0 takes any, 1 audio, and higher values data.
    // A track of the other sort answers 05/64/00.
    int expected = (c.cdb[1] >> 2) & 7;
    std::uint8_t flags = c.cdb[9];
    const Medium& m = c.st.medium;
    std::vector<std::uint8_t> block(2448);
    for (std::int64_t i = 0; i < count; ++i) {
        const Track* t = m.trackAt(static_cast<std::int32_t>(lba + i));
        if (!t) {
            chk = kOutOfRange;
            return false;
        }
        bool audio = t->mode == TrackMode::Audio;
        if ((expected == 1 && !audio) || (expected >= 2 && audio)) {
            chk = kIllegalMode;
            return false;
        }
        ReadBlock(c.st, *t, static_cast<std::uint32_t>(lba + i - t->start), block.data());
        if (audio) {
            // For audio the user data and the whole sector are the same 2352 bytes, so both
            // selections are accepted.
            if ((flags & 0xF8) != 0x10 && (flags & 0xF8) != 0xF8) {
                chk = kInvalidField;
                return false;
            }
            c.out.insert(c.out.end(), block.begin(), block.begin() + 2352);
            if ((flags & 0x06) == 0x02) {
                // C2 error pointers: one bit per audio byte, as the scripted faults give them.
                std::uint32_t bits = std::min<std::uint32_t>(2352, C2Bits(c.st, lba + i));
                std::uint8_t c2[294] = {};
                for (std::uint32_t b = 0; b < bits; ++b)
                    c2[b / 8] = static_cast<std::uint8_t>(c2[b / 8] | (0x80 >> (b % 8)));
                c.out.insert(c.out.end(), c2, c2 + 294);
            }
        } else if ((flags & 0xF8) == 0x10) {
            int at = UserDataOffset(*t);
            c.out.insert(c.out.end(), block.begin() + at, block.begin() + at + 2048);
        } else if ((flags & 0xF8) == 0xF8 && t->block >= 2352) {
            c.out.insert(c.out.end(), block.begin(), block.begin() + 2352);
        } else {
            chk = kInvalidField;  // a selection the stored block cannot give
            return false;
        }
    }
    // The size depends on the track and the selection, so it is checked once the answer is built.
    if (c.out.size() > c.req.length) {
        chk = kInvalidField;
        c.out.clear();
        return false;
    }
    return true;
}

struct Command {
    std::uint8_t op;
    Handler handler;
};

// Binds operation codes to handlers. Handlers bound to several codes look at byte 0 of the command
// where the forms differ, as ModeSense does. A code that is not in the table gets 05/20/00 from
// execute.
const Command kCommands[] = {
    {0x00, TestUnitReady},  {0x03, RequestSense}, {0x12, Inquiry},      {0x1A, ModeSense},
    {0x5A, ModeSense},      {0x15, ModeSelect},   {0x55, ModeSelect},   {0x46, GetConfiguration},
    {0xAC, GetPerformance}, {0x43, ReadToc},      {0x51, ReadDiscInfo}, {0x52, ReadTrackInfo},
    {0x53, ReserveTrack},   {0x2A, Write10},      {0x35, SyncCache},    {0x5B, CloseTrackSession},
    {0xA1, Blank},          {0x1B, StartStop},    {0x1E, PreventAllow}, {0xBB, SetCdSpeed},
    {0xBE, ReadCd},         {0x28, Read10},       {0xA8, Read10},       {0x42, ReadSubChannel},
    {0x04, FormatUnit},     {0xE9, VendorLevel},  {0xEB, VendorLevel},  {0x5D, SendCueSheet},
};

// Scripted faults that apply to this command; counts occurrences.
bool ApplyFaults(DriveState& st, const std::uint8_t* cdb, Reply& reply) {
    std::int64_t lba = -1, count = 0;
    bool ranged = CommandRange(cdb, lba, count);
    for (auto* list : {&st.programmed, &st.fromFile}) {
        for (auto& active : *list) {
            const Fault& f = active.fault;
            // These two do not replace the command's answer: the write handlers look for power
            // losses, and C2Bits for C2 errors.
            if (f.kind == Fault::PowerLoss || f.kind == Fault::C2) continue;
            if (f.kind == Fault::Busy) {
                // TEST UNIT READY, READ(10), READ CD and READ DISC INFORMATION meet the busy
                // answer; other commands pass and are not counted.
                bool poll = cdb[0] == 0x00 || cdb[0] == 0x28 || cdb[0] == 0xBE || cdb[0] == 0x51;
                if (!poll) continue;
            } else if (f.operationCode >= 0 && f.operationCode != cdb[0]) {
                continue;
            }
            if (f.first >= 0) {
                if (!ranged) continue;
                std::int64_t last = f.last >= 0 ? f.last : f.first;
                // The command's blocks and the fault's range must overlap. With a fault on 100 to
                // 199, a read of 10 blocks at 90 ends at 99 and passes, while one at 91 is hit.
                if (lba + count <= f.first || lba > last) continue;
            }
            // With after = 2 and times = 1 the first two matching commands pass, the third is
            // answered with the fault, and later ones pass again. Zero times sets no end. The
            // first fault that applies ends the search, so those after it do not count this
            // command.
            std::uint32_t hits = ++active.hits;
            if (hits <= f.after) continue;
            if (f.times && hits > f.after + f.times) continue;
            if (f.kind == Fault::Hang) {
                reply.completed = false;
                reply.cause = "time-out: the drive did not answer";
                return true;
            }
            reply.completed = true;
            reply.status = 2;
            if (f.kind == Fault::Busy)
                fixedSense(reply.sense, 0x02, 0x04, 0x07);
            else
                fixedSense(reply.sense, f.key, f.asc, f.ascq);
            reply.senseLength = 18;
            std::memcpy(st.lastSense, reply.sense, sizeof st.lastSense);
            return true;
        }
    }
    return false;
}

Reply SimDevice::execute(const Request& r) {
    std::lock_guard<std::mutex> g(st_.lock);
    // The command is recorded before anything can refuse it, so commands to a dead drive or those
    // met by a fault are in the list too. The data of WRITE commands is left out, as it would make
    // the record as large as the disc.
    sim::Record rec;
    rec.cdb.assign(r.cdb, r.cdb + r.cdbLength);
    bool isWrite = r.cdb[0] == 0x2A || r.cdb[0] == 0xAA;
    if (r.direction == Direction::ToDevice && !isWrite && r.data)
        rec.parameters.assign(static_cast<const std::uint8_t*>(r.data),
                              static_cast<const std::uint8_t*>(r.data) + r.length);
    st_.records.push_back(std::move(rec));

    Reply reply;
    if (st_.dead) {
        reply.cause = "the drive does not answer (power lost)";
        return reply;
    }
    // A scripted fault answers in place of the handler, so the command then has no effect on the
    // medium.
    if (ApplyFaults(st_, r.cdb, reply)) return reply;

    Context c{st_, r, r.cdb, {}, {}};
    c.reply.completed = true;
    // Preset to "invalid command operation code", which is what stays when no table entry matches.
    Check chk{0x05, 0x20, 0x00};
    bool ok = false;
    bool known = false;
    for (const auto& cmd : kCommands) {
        if (cmd.op != r.cdb[0]) continue;
        known = true;
        ok = cmd.handler(c, chk);
        break;
    }
    if (!known) ok = false;
    reply = c.reply;
    // A handler that lost the drive has put the cause in its reply, which goes back without sense
    // data or a byte count.
    if (!reply.completed) return reply;
    if (!ok) {
        reply.status = 2;
        fixedSense(reply.sense, chk.key, chk.asc, chk.ascq);
        reply.senseLength = 18;
        std::memcpy(st_.lastSense, reply.sense, sizeof st_.lastSense);
        return reply;
    }
    if (r.direction == Direction::FromDevice && r.data) {
        std::size_t n = std::min<std::size_t>(c.out.size(), r.length);
        // INQUIRY and REQUEST SENSE carry their own allocation length in byte 4, which may be
        // smaller than the host's buffer.
        if (r.cdb[0] == 0x12 || r.cdb[0] == 0x03) n = std::min<std::size_t>(n, r.cdb[4]);
        std::memcpy(r.data, c.out.data(), n);
        reply.transferred = static_cast<std::uint32_t>(n);
    } else if (r.direction == Direction::ToDevice) {
        reply.transferred = r.length;
    }
    return reply;
}

// TALMO_MMCSIM entries: FOLDER[:key=value...]
struct SimEntry {
    std::string folder, profile, bus;
    char16_t letter = 0;
    int speed = 0;  // write throttle, CD multiples; 0 none
    int type = 5;   // peripheral device type
};

// Splits the variable at ";" into drives and each drive at ":". "/tmp/a:b:drive=mmc3;" gives one
// entry with the folder "/tmp/a:b" and the profile "mmc3"; the empty piece after the last ";" is
// skipped.
std::vector<SimEntry> ParseSimList(const char* text) {
    std::vector<SimEntry> out;
    std::string all = text;
    std::size_t pos = 0;
    while (pos <= all.size()) {
        auto end = all.find(';', pos);
        std::string item =
            all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? all.size() + 1 : end + 1;
        if (item.empty()) continue;
        SimEntry e;
        // Options follow the folder as ":key=value"; any other ':' belongs to the folder name.
        std::vector<std::string> parts;
        std::size_t p = 0;
        while (true) {
            auto colon = item.find(':', p);
            parts.push_back(
                item.substr(p, colon == std::string::npos ? std::string::npos : colon - p));
            if (colon == std::string::npos) break;
            p = colon + 1;
        }
        auto isOption = [](const std::string& part) {
            return part.rfind("drive=", 0) == 0 || part.rfind("letter=", 0) == 0 ||
                   part.rfind("bus=", 0) == 0 || part.rfind("speed=", 0) == 0 ||
                   part.rfind("type=", 0) == 0;
        };
        std::string folder = parts[0];
        std::size_t first = 1;
        // Pieces are joined back to the folder until the first known option appears. After that, a
        // piece that is no known option is ignored.
        while (first < parts.size() && !isOption(parts[first]))
            folder += ":" + parts[first++];
        parts.erase(parts.begin() + 1, parts.begin() + static_cast<long>(first));
        parts[0] = folder;
        e.folder = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) {
            auto eq = parts[i].find('=');
            std::string k = parts[i].substr(0, eq), v = parts[i].substr(eq + 1);
            if (k == "drive")
                e.profile = v;
            else if (k == "letter" && !v.empty())
                e.letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(v[0])));
            else if (k == "bus")
                e.bus = v;
            else if (k == "speed")
                e.speed = std::atoi(v.c_str());
            else if (k == "type")
                e.type = std::atoi(v.c_str());
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace

std::vector<DeviceInfo> listSimDevices(bool& set) {
    const char* env = std::getenv("TALMO_MMCSIM");
    // Set even when the variable is empty, which means a machine without drives and not the
    // machine's own.
    set = env != nullptr;
    std::vector<DeviceInfo> out;
    if (!env) return out;
    char16_t nextLetter = u'R';
    int index = 0;
    for (const auto& e : ParseSimList(env)) {
        DeviceInfo d;
        d.path = e.folder;
        d.simulated = true;
        d.bus = e.bus;
        // The running letter moves on only when it is used, so a drive with a letter of its own
        // does not leave a hole in the sequence.
        d.letter = e.letter ? e.letter : nextLetter++;
        // The simulated drives sit on one SCSI host as targets 0, 1, 2 and so on, in the order of
        // the list.
        d.address = {1, 0, index++, 0};
        DriveProfile p;
        std::string err;
        // A profile that cannot be loaded does not hide the drive: it is listed with the reason
        // why it cannot be opened.
        if (!sim::loadProfile(e.profile, p, &err)) d.openError = err;
        d.type = e.type;
        d.hostName = "mmcsim";
        out.push_back(d);
    }
    return out;
}

// Opens a handle on the drive of a folder. The variable is read again for profile and speed, and
// folders are compared in resolved form; if one appears twice, the later entry counts.
std::unique_ptr<Device> openSimDevice(const DeviceInfo& info, std::string* error) {
    std::string profileName;
    int speed = 0;
    const char* env = std::getenv("TALMO_MMCSIM");
    if (env)
        for (const auto& e : ParseSimList(env))
            if (Key(e.folder) == Key(info.path)) profileName = e.profile, speed = e.speed;
    DriveState& st = StateFor(info.path);
    std::lock_guard<std::mutex> g(st.lock);
    // Only the first handle loads the drive. Later ones join it as it stands, with its speeds,
    // write parameters and unfinished tracks.
    if (st.openCount == 0) {
        DriveProfile p;
        if (!sim::loadProfile(profileName, p, error)) return nullptr;
        st.profile = p;
        std::string why;
        // A folder without a usable medium is no error: the drive opens empty, and commands that
        // need a disc answer that none is present.
        st.hasMedium = sim::loadMedium(st.folder, st.medium, &why);
        st.dirty = false;
        st.dead = false;
        st.fromFile.clear();
        // Faults programmed by a test survive the reopening, but their counting starts again.
        // Those from the folder's file are read anew.
        for (auto& a : st.programmed)
            a.hits = 0;
        std::ifstream faults(fsys::path(st.folder) / "faults");
        std::string line;
        while (std::getline(faults, line)) {
            if (line.empty() || line[0] == '#') continue;
            Fault f;
            if (ParseFaultLine(line, f)) st.fromFile.push_back({f, 0});
        }
        // Opened afresh, the drive starts from its power-on state: nothing a process set earlier
        // (write parameters, speeds, the tray) carries into the next.
        DefaultPage05(st.page05);
        st.readSpeed = st.writeSpeed = 0;
        st.testNext = -1;
        st.speedCode = 0;
        st.prevent = st.trayOpen = false;
        st.formatPollsLeft = st.formatPoll = 0;
        st.raw = false;
        st.cue.clear();
        st.throttle = std::max(0, speed);
        st.buffered = 0;
        st.burning = false;
        st.drained = ClockNow();
    }
    ++st.openCount;
    return std::make_unique<SimDevice>(st);
}

}  // namespace talmo::scsi::detail

namespace talmo::scsi::sim {

void holdClock(bool held) {
    detail::ThrottleClock& c = detail::Clock();
    std::lock_guard<std::mutex> g(c.lock);
    // The held clock starts at the present time, so blocks already in a buffer do not drain by a
    // jump. Holding it a second time keeps the time it shows.
    if (held && !c.held) c.at = std::chrono::steady_clock::now();
    c.held = held;
}

void advanceClock(std::chrono::nanoseconds by) {
    detail::ThrottleClock& c = detail::Clock();
    std::lock_guard<std::mutex> g(c.lock);
    // Without a held clock the call does nothing, since the machine's clock cannot be moved.
    if (c.held) c.at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

std::chrono::steady_clock::time_point clockNow() {
    return detail::ClockNow();
}

// The folder need not have been opened yet: its state is made here if necessary, and the fault
// waits for the first open.
void addFault(const std::string& folder, const Fault& fault) {
    auto& st = detail::StateFor(folder);
    std::lock_guard<std::mutex> g(st.lock);
    st.programmed.push_back({fault, 0});
}

void clearFaults(const std::string& folder) {
    auto& st = detail::StateFor(folder);
    std::lock_guard<std::mutex> g(st.lock);
    st.programmed.clear();
    // Clearing also revives a drive that a power loss has stopped. Faults read from the folder's
    // file stay in force.
    st.dead = false;
}

std::vector<Record> records(const std::string& folder) {
    auto& st = detail::StateFor(folder);
    std::lock_guard<std::mutex> g(st.lock);
    // A copy made under the lock, so the caller can go through it while the drive takes more
    // commands.
    return st.records;
}

void clearRecords(const std::string& folder) {
    auto& st = detail::StateFor(folder);
    std::lock_guard<std::mutex> g(st.lock);
    st.records.clear();
}

}  // namespace talmo::scsi::sim
