// MmcClass operations: disc queries, sector reads, speeds, disc and track information, closing,
// the write primitives, the tray, blanking and the error record.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "debug_log.h"
#include "disc_reads.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"
#include "system_helpers.h"

namespace talmo::burn {

namespace {

// Both limits live at file scope, so one SetBusyLimits call changes them for every MmcClass
// object. WaitForLongWrite and Write turn them into a deadline when they start, so a new value
// reaches the next call and not one already waiting.
std::chrono::milliseconds g_waitLimit = std::chrono::minutes(10);
std::chrono::milliseconds g_retryLimit = std::chrono::minutes(2);

// Callers fill in only the CDB bytes they need, so the zeroing here is what sends reserved and
// unused fields as zero.
CommandBlock Block(std::uint8_t length, std::uint8_t op) {
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    b.length = length;
    b.cdb[0] = op;
    return b;
}

// Data in; *received becomes the bytes the drive sent.
int CmdIn(std::uint32_t device, const CommandBlock& b, CommandResult* result, void* data,
          std::uint32_t length, std::uint32_t* received = nullptr) {
    // n goes in as the buffer size and may come back changed. The reported count is therefore
    // clamped to length, and it is 0 after a failed command even if some bytes arrived.
    std::uint32_t n = length;
    int ok = static_cast<int>(COMS_CmdIn(device, &b, result, nullptr, data, &n));
    if (received) *received = ok ? std::min(n, length) : 0;
    return ok;
}

// Converts in place and must run once per field: on a little-endian host 00 12 becomes 12 00, and
// a second call would swap it back.
void ToHost16(std::uint8_t* p) {
    std::uint16_t v = ReadBe16(p);
    std::memcpy(p, &v, 2);
}

void ToHost32(std::uint8_t* p) {
    std::uint32_t v = ReadBe32(p);
    std::memcpy(p, &v, 4);
}

// Callers think in multiples of the audio rate, 44100 samples of 4 bytes or 176.4 kB per second,
// while the drive takes kB/s. Rounding in both directions makes the trip reversible: 8 gives
// 1411.2 and is sent as 1411, and 1411 / 176.4 is just under 8 and rounds back to 8.
int KbOf(int multiple) {
    return static_cast<int>(std::lround(multiple * 176.4));
}

int MultipleOf(unsigned kb) {
    return static_cast<int>(std::lround(kb / 176.4));
}

// READ CD selection byte 9 (and byte 10 for sub-channel) of an accepted (kind, size) pair.
bool ReadCdSelection(int kind, int size, std::uint32_t features, std::uint8_t& b9,
                     std::uint8_t& b10) {
    // Each size is the sum of the parts that byte 9 asks for: 0x80 sync, 0x20 the 4-byte header,
    // 0x40 the 8-byte subheader, 0x10 user data, 0x08 EDC/ECC. For kind 4, 2056 is 8 + 2048 and so
    // 0x50. Other sizes are refused because ReadCd computes its buffer length from size, which has
    // to match what the selection makes the drive send. On false b9 is left unset.
    b10 = 0;
    switch (kind) {
        case 0:
        case 2:
            switch (size) {
                case 2052:
                    b9 = 0x30;
                    return true;
                case 4:
                    b9 = 0x20;
                    return true;
                case 2048:
                    b9 = 0x10;
                    return true;
                case 2336:
                    b9 = 0x18;
                    return true;
                case 2352:
                    b9 = 0xF8;
                    return true;
            }
            return false;
        case 1:
            switch (size) {
                case 2352:
                    b9 = 0xF8;
                    return true;
                case 2368:
                    // The 16 bytes beyond 2352 are the formatted Q sub-channel, which 2 in byte 10
                    // requests.
                    b9 = 0xF8, b10 = 2;
                    return true;
                case 2448:
                    // 2448 is 2352 plus 96 sub-channel bytes. Drives with CDRF_RAWSUBCODE are
                    // asked for raw P-W (1), the others for corrected R-W (4).
                    b9 = 0xF8, b10 = (features & CDRF_RAWSUBCODE) ? 1 : 4;
                    return true;
                case 2646:
                    // 0xFA adds the C2 error flags, one bit for each of the 2352 bytes: 2352 / 8 =
                    // 294, and 2352 + 294 = 2646.
                    b9 = 0xFA;
                    return true;
            }
            return false;
        case 3:
            switch (size) {
                case 4:
                    b9 = 0x20;
                    return true;
                // The same size needs a different selection per kind. A plain mode 2 sector has
                // 2336 bytes of user data, so 0x10 is enough, while kind 2 needs 0x18 to add 288
                // bytes of EDC/ECC to its 2048.
                case 2336:
                    b9 = 0x10;
                    return true;
                case 2340:
                    b9 = 0x30;
                    return true;
                case 2352:
                    b9 = 0xF8;
                    return true;
            }
            return false;
        case 4:
            switch (size) {
                case 2336:
                    b9 = 0x58;
                    return true;
                case 4:
                    b9 = 0x20;
                    return true;
                case 2048:
                    b9 = 0x10;
                    return true;
                case 2056:
                    b9 = 0x50;
                    return true;
                case 2340:
                    b9 = 0x78;
                    return true;
                case 2352:
                    b9 = 0xF8;
                    return true;
            }
            return false;
        case 5:
            switch (size) {
                case 2336:
                    b9 = 0x50;
                    return true;
                case 4:
                    b9 = 0x20;
                    return true;
                case 2328:
                    b9 = 0x10;
                    return true;
                case 2340:
                    b9 = 0x70;
                    return true;
                case 2352:
                    b9 = 0xF8;
                    return true;
            }
            return false;
        default:
            return false;
    }
}

// Q sub-channel bytes 1-5 and 7-9 of every 2368-byte sector from BCD to binary.
void QFromBcd(std::uint8_t* sectors, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* q = sectors + std::size_t(i) * 2368 + 2352;
        // Byte 0 is left out because it packs the control and ADR nibbles and is not BCD: 0x41
        // would turn into 41, which is 0x29. Byte 6 is the zero byte between the relative and
        // absolute times.
        for (int at : {1, 2, 3, 4, 5, 7, 8, 9})
            q[at] = BcdToBin(q[at]);
    }
}

// Whether one of the drive database's speed lists (read or write) names this speed.
bool SpeedListed(I_CDR4DriveDB* db, std::int32_t (I_CDR4DriveDB::*count)(),
                 int (I_CDR4DriveDB::*entry)(std::uint32_t, std::uint32_t, char*, std::uint32_t*,
                                             std::uint32_t*, std::uint32_t*),
                 int speed) {
    // count and entry have to be taken from the same list, since the index runs up to that count.
    // Only the second number of an entry is compared with speed, and an entry the database fails
    // to deliver is skipped without ending the search.
    const std::int32_t entries = (db->*count)();
    for (std::int32_t i = 0; i < entries; ++i) {
        char name[128];
        std::uint32_t first = 0, second = 0, third = 0;
        if ((db->*entry)(static_cast<std::uint32_t>(i), sizeof name, name, &first, &second,
                         &third) &&
            second == static_cast<std::uint32_t>(speed))
            return true;
    }
    return false;
}

}  // namespace

void MmcClass::SetBusyLimits(std::chrono::milliseconds wait, std::chrono::milliseconds retry) {
    g_waitLimit = wait;
    g_retryLimit = retry;
}

// Reduces the sense code to a small state: 0 ready, 3 becoming ready, 4 format in progress, and 5
// for a missing medium as well as for any error not singled out here.
int UnitState(std::uint32_t device) {
    CommandResult r{};
    if (TestUnitReady(device, &r)) return 0;
    std::uint32_t code = ErrorCode(r);
    if (code == 0x020401) return 3;
    if (code == 0x020404) return 4;
    if ((code >> 8) == 0x023A) return 5;
    // These are unit attentions, for a possible medium change and for a reset. A drive reports one
    // and then drops it, so a second test shows the real state; without it a freshly loaded disc
    // would read as 5.
    if ((code >> 8) == 0x0628 || (code >> 8) == 0x0629)
        return TestUnitReady(device, nullptr) ? 0 : 5;
    return 5;
}

int MmcClass::GetUnitState() {
    return UnitState(device_);
}

int QueryDiscBy(I_CDRClass& drive, int kind, std::uint32_t* size, void* buffer) {
    DebugLog("QueryDisc %ld", static_cast<long>(kind));
    if (kind == 3) DebugLog("CDRQ_CDTEXT");
    // Indexed by kind, and each entry must cover what the matching Read method clears and fills:
    // 804 is a 4-byte header plus 100 descriptors of 8 bytes, 2204 is 4 plus 200 of 11. Reading
    // into a scratch block of full size lets the caller's own buffer be shorter.
    static constexpr std::uint32_t kSizes[] = {804, 12, 32, 8196, 16, 2204};
    if (kind < 0 || kind > 5) return 6;
    std::vector<std::uint8_t> block(kSizes[kind], 0);
    int answer = 1;
    switch (kind) {
        case 0:
            answer = drive.ReadToc(block.data());
            break;
        case 1:
            answer = drive.ReadSessionInfo(block.data());
            break;
        case 2:
            answer = drive.ReadAtip(block.data());
            break;
        case 3:
            answer = drive.ReadCdText(block.data());
            break;
        case 4:
            answer = drive.ReadMcn(block.data());
            break;
        case 5:
            answer = drive.ReadFullToc(block.data());
            break;
    }
    if (answer == 0) {
        // *size is the caller's capacity on entry and the bytes copied on return. For kind 1 a
        // capacity of 100 copies 12 and returns 12; a capacity of 4 copies just the header. A
        // failed query sets it to 0, but an invalid kind returns 6 with *size untouched.
        std::uint32_t n = std::min<std::uint32_t>(*size, kSizes[kind]);
        std::memcpy(buffer, block.data(), n);
        *size = n;
    } else {
        *size = 0;
    }
    return answer;
}

int MmcClass::QueryDisc(int kind, std::uint32_t* size, void* buffer) {
    return QueryDiscBy(*this, kind, size, buffer);
}

int ReadTocOf(std::uint32_t device, std::uint8_t* out) {
    std::memset(out, 0, 804);
    if (!ReadTocPmaAtip(device, 0, 804, out)) return 1;
    ToHost16(out);
    // All 100 descriptors are converted without looking at how many the drive sent, which works
    // because the unfilled ones were zeroed above. The address is the second half of each 8-byte
    // descriptor, so the fields run from byte 8 to byte 800.
    for (int i = 0; i < 100; ++i)
        ToHost32(out + 4 + 8 * i + 4);
    return 0;
}

int MmcClass::ReadToc(std::uint8_t* out) {
    return ReadTocOf(device_, out);
}

// With address false, bytes 8 to 11 stay big-endian as the drive sent them; the length field is
// converted either way.
int ReadSessionInfoOf(std::uint32_t device, std::uint8_t* out, bool address) {
    std::memset(out, 0, 12);
    if (!ReadTocPmaAtip(device, 1, 12, out)) return 1;
    ToHost16(out);
    if (address) ToHost32(out + 8);
    return 0;
}

int MmcClass::ReadSessionInfo(std::uint8_t* out) {
    return ReadSessionInfoOf(device_, out, true);
}

int ReadAtipOf(std::uint32_t device, std::uint8_t* out) {
    std::memset(out, 0, 32);
    if (!ReadTocPmaAtip(device, 4, 32, out)) return 1;
    ToHost16(out);
    return 0;
}

int MmcClass::ReadAtip(std::uint8_t* out) {
    return ReadAtipOf(device_, out);
}

int ReadCdTextOf(std::uint32_t device, std::uint8_t* out) {
    DebugLog("QueryDisc::tCDCDTEXT");
    std::memset(out, 0, 8196);
    std::uint8_t head[4] = {};
    // The first call fetches just the 2-byte length, so that the second can ask for exactly what
    // exists.
    if (!ReadTocPmaAtip(device, 5, 2, head)) return 1;
    std::uint32_t length = ReadBe16(head);
    // The length field does not count its own two bytes, so a value of 362 means a request for
    // 364. Capping at 8194 keeps the request within the 8196 bytes of out.
    if (length + 2 > 8196) length = 8194;
    CommandBlock b = Block(10, 0x43);
    b.cdb[2] = 5;
    WriteBe16(b.cdb + 7, length + 2);
    std::uint32_t received = 0;
    if (!CmdIn(device, b, nullptr, out, length + 2, &received)) return 1;
    ToHost16(out);
    // The packs the drive claims are dumped only as far as it sent them.
    std::uint32_t packs = std::min<std::uint32_t>(length, received > 4 ? received - 4 : 0);
    DebugHexDump("CDT", out + 4, std::min<std::uint32_t>(packs, 8192));
    return 0;
}

int MmcClass::ReadCdText(std::uint8_t* out) {
    return ReadCdTextOf(device_, out);
}

int ReadMcnOf(std::uint32_t device, std::uint8_t* out) {
    std::memset(out, 0, 16);
    std::uint8_t reply[20] = {};
    if (!ReadSubChannel(device, 0, 2, sizeof reply, reply)) return 1;
    std::memcpy(out, reply + 4, 16);
    return 0;
}

int MmcClass::ReadMcn(std::uint8_t* out) {
    return ReadMcnOf(device_, out);
}

int VendorAudioSelect(int size) {
    switch (size) {
        case 2352:
            return 0;
        case 2368:
            return 1;
        case 2448:
            return 2;
        case 96:
            return 3;
        case 2646:
            return 4;
        default:
            return -1;
    }
}

// Skips the first 8 bytes of the 24-byte reply, so out must hold 16 bytes. It receives raw bytes,
// with no length and no conversion.
int ReadIsrcOf(std::uint32_t device, std::uint32_t track, void* out) {
    std::uint8_t reply[24] = {};
    if (!ReadSubChannel(device, static_cast<int>(track), 3, sizeof reply, reply)) return 1;
    std::memcpy(out, reply + 8, 16);
    return 0;
}

int MmcClass::ReadFullToc(std::uint8_t* out) {
    std::memset(out, 0, 2204);
    if (!ReadTocPmaAtip(device_, 2, 2204, out)) return 1;
    ToHost16(out);
    return 0;
}

int MmcClass::ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind, int size,
                     CommandResult* result) {
    // For kind 9 start is a track number, and count and size are ignored. Returning before the
    // position is stored keeps an ISRC query from disturbing a sequence of ReadCdNext calls.
    if (kind == 9) return ReadIsrcOf(device_, start, buffer);
    // Stored before the command is checked or sent, so ReadCdNext continues after this range even
    // when the read is refused or fails.
    nextRead_ = start + count;
    lastKind_ = kind;
    lastSize_ = size;
    if (kind == 1 && (quirks_ & MMCF_ALTREAD)) {
        const int select = VendorAudioSelect(size);
        if (select < 0) return 6;
        CommandBlock b = Block(12, 0xD8);
        WriteBe32(b.cdb + 2, start);
        WriteBe16(b.cdb + 8, count);
        b.cdb[10] = static_cast<std::uint8_t>(select);
        if (!CmdIn(device_, b, result, buffer, count * static_cast<std::uint32_t>(size))) return 1;
        // This command's Q data is converted for every drive, whereas the READ CD path below
        // converts only where MMCF_BCD2368 is set. Converting data that is already binary would
        // corrupt it.
        if (size == 2368) QFromBcd(static_cast<std::uint8_t*>(buffer), count);
        return 0;
    }
    std::uint8_t b9, b10;
    if (!ReadCdSelection(kind, size, features_, b9, b10)) return 6;
    CommandBlock b = Block(12, 0xBE);
    // The expected sector type sits in bits 2 to 4 of this byte, hence the multiplication: kind 1,
    // audio, becomes 4 and kind 5 becomes 20.
    b.cdb[1] = static_cast<std::uint8_t>(kind * 4);
    WriteBe32(b.cdb + 2, start);
    b.cdb[6] = static_cast<std::uint8_t>(count >> 16);
    b.cdb[7] = static_cast<std::uint8_t>(count >> 8);
    b.cdb[8] = static_cast<std::uint8_t>(count);
    b.cdb[9] = b9;
    b.cdb[10] = b10;
    if (!CmdIn(device_, b, result, buffer, count * static_cast<std::uint32_t>(size))) return 1;
    if (kind == 1 && size == 2368 && (quirks_ & MMCF_BCD2368))
        QFromBcd(static_cast<std::uint8_t*>(buffer), count);
    return 0;
}

// Needs an earlier ReadCd of a kind other than 9 to set the position, kind and size. Each call
// moves the position on by count.
int MmcClass::ReadCdNext(std::uint32_t count, void* buffer, CommandResult* result) {
    return ReadCd(nextRead_, count, buffer, lastKind_, lastSize_, result);
}

bool MmcClass::CurrentSpeeds(int& read, int& write) {
    std::uint8_t page[32] = {};
    // Both speeds are cleared first, so a caller that ignores the return value sees 0 for unknown.
    // SetReadSpeed and SetWriteSpeed depend on that.
    read = write = 0;
    if (!ModeSense10(device_, 0x2A, sizeof page, page) &&
        !ModeSense10(device_, 0x2A, sizeof page, page))
        return false;
    read = MultipleOf(ReadBe16(page + 14));
    write = MultipleOf(ReadBe16(page + 20));
    return true;
}

// One command carries both speeds, so a caller changing one has to pass the current value of the
// other. The result is nonzero for success, unlike the methods here that return 0 for it.
int MmcClass::SetCdSpeed(int read, int write) {
    CommandBlock b = Block(12, 0xBB);
    WriteBe16(b.cdb + 2, static_cast<std::uint32_t>(KbOf(read)));
    WriteBe16(b.cdb + 4, static_cast<std::uint32_t>(KbOf(write)));
    return static_cast<int>(COMS_Cmd(device_, &b, nullptr, nullptr));
}

int MmcClass::SetReadSpeed(int code) {
    int r, w;
    CurrentSpeeds(r, w);
    // The drive may settle on another speed than the one requested, so the answer is read back
    // from it; 0, a failed read, becomes kSpeedUnknown.
    auto readBack = [&] {
        int r2, w2;
        CurrentSpeeds(r2, w2);
        return r2 ? r2 : kSpeedUnknown;
    };
    if (code == kSpeedCurrent) return r ? r : kSpeedUnknown;
    if (code == kSpeedFaster || code == kSpeedSlower) {
        if (!r) return kSpeedUnknown;
        SetCdSpeed(code == kSpeedFaster ? r + 1 : r - 1, w);
        return readBack();
    }
    if (code >= kSpeedQuery) {
        // Query codes carry the speed as an offset: kSpeedQuery + 8 asks whether 8x is available.
        // With no drive database the speed is tried on the drive, read back and then replaced by
        // the old one, so a query briefly changes the drive's setting.
        int n = code - kSpeedQuery;
        if (!db_) {
            SetCdSpeed(n, w);
            int r2, w2;
            CurrentSpeeds(r2, w2);
            SetCdSpeed(r, w2);
            return r2 == n ? n : kSpeedUnknown;
        }
        return SpeedListed(db_, &I_CDR4DriveDB::GetList1Count, &I_CDR4DriveDB::GetList1Entry, n)
                   ? n
                   : kSpeedUnknown;
    }
    SetCdSpeed(code, w);
    return readBack();
}

int MmcClass::SetWriteSpeed(int code) {
    int r, w;
    CurrentSpeeds(r, w);
    auto readBack = [&] {
        int r2, w2;
        CurrentSpeeds(r2, w2);
        return w2 ? w2 : kSpeedUnknown;
    };
    if (code == kSpeedCurrent) return w ? w : kSpeedUnknown;
    if (code == kSpeedFaster || code == kSpeedSlower) {
        if (!w) return kSpeedUnknown;
        SetCdSpeed(r, code == kSpeedFaster ? w + 1 : w - 1);
        return readBack();
    }
    if (code >= kSpeedQuery) {
        int n = code - kSpeedQuery;
        // The drive's own lists come before the database and the trial setting, and the order
        // matters for a drive with both flags: CDRF_ROUNDROCK wins over CDRF_MMC3.
        if (features_ & CDRF_ROUNDROCK) return VendorWriteSpeedQuery(n);
        if (features_ & CDRF_MMC3) return Mmc3WriteSpeedQuery(n);
        if (!db_) {
            SetCdSpeed(r, n);
            int r2, w2;
            CurrentSpeeds(r2, w2);
            SetCdSpeed(r2, w);
            return w2 == n ? n : kSpeedUnknown;
        }
        return SpeedListed(db_, &I_CDR4DriveDB::GetList2Count, &I_CDR4DriveDB::GetList2Entry, n)
                   ? n
                   : kSpeedUnknown;
    }
    SetCdSpeed(r, code);
    return readBack();
}

int MmcClass::VendorWriteSpeedQuery(int speed) {
    std::uint8_t d[512] = {};
    std::uint32_t length = sizeof d;
    bool failed = false;
    if (!GetConfigurationFeature(device_, 0xFFDE, d, &length, nullptr, 2, &failed)) {
        DebugLog(failed ? "roundRockSpeedQuery: Get configuration failed"
                        : "roundRockSpeedQuery: Failed to get FFDE configuration page");
        return 0;
    }
    int writes = ReadBe16(d + 12);
    // Entries are 4 bytes each from offset 14, with the speed in the second half. The length test
    // stops the loop where the returned data ends, even if the count at offset 12 claims more.
    for (int s = 0; s < writes && 14u + 4u * s + 4 <= length; ++s)
        if (MultipleOf(ReadBe16(d + 14 + 4 * s + 2)) == speed) return speed;
    return kSpeedUnknown;
}

int MmcClass::Mmc3WriteSpeedQuery(int speed) {
    std::uint8_t page[512] = {};
    if (!ModeSense10(device_, 0x2A, sizeof page, page) &&
        !ModeSense10(device_, 0x2A, sizeof page, page))
        return kSpeedUnknown;
    int listed = ReadBe16(page + 30);
    if (listed >= 24) return kSpeedUnknown;
    // The page length byte leaves out the first two bytes, hence the 2. With three descriptors and
    // a length byte of 42, end is 44 and the third, at bytes 40 to 43, still fits; a larger count
    // would stop there.
    std::size_t end = std::min<std::size_t>(page[1] + 2u, sizeof page);
    for (int s = 0; s < listed && 32u + 4u * s + 4 <= end; ++s)
        if (MultipleOf(ReadBe16(page + 32 + 4 * s + 2)) == speed) return speed;
    return kSpeedUnknown;
}

int MmcClass::BlockDevice(int mode) {
    return COMS_BlockDevice(device_, static_cast<std::uint32_t>(mode)) ? 0 : 6;
}

int MmcClass::Eject(int wait) {
    return StartStopUnit(device_, wait ? 0 : 1, 1, 0);
}

int MmcClass::Load(int wait) {
    return StartStopUnit(device_, wait ? 0 : 1, 1, 1);
}

int MmcClass::LockTray() {
    return PreventAllowRemoval(device_, 1);
}

int MmcClass::UnlockTray() {
    return PreventAllowRemoval(device_, 0);
}

int MmcClass::BlankDisc(int whole) {
    if (!(features_ & CDRF_CDRW)) return 6;
    CommandBlock b = Block(12, 0xA1);
    // 0x10 is the immediate bit: the command returns once blanking has started, so success here
    // does not mean the disc is blank. IsDriveIdle can be polled for the end. The low bits choose
    // a full blank (0) or a minimal one (1).
    b.cdb[1] = static_cast<std::uint8_t>(0x10 | (whole ? 0 : 1));
    // A refused BLANK must not read as a started one.
    return COMS_Cmd(device_, &b, nullptr, nullptr) ? 0 : 1;
}

int MmcClass::IsDriveIdle() {
    // These drives are judged by READ DISC INFORMATION, where only a busy sense means working and
    // any other failure counts as idle. On the path below the unit must be ready, so an empty
    // drive is reported as not idle.
    if (quirks_ & MMCF_LGERASE) {
        CommandBlock b = Block(10, 0x51);
        WriteBe16(b.cdb + 7, 32);
        std::uint8_t info[32];
        CommandResult r{};
        if (CmdIn(device_, b, &r, info, sizeof info)) return 1;
        return IsBusySense(r) ? 0 : 1;
    }
    return GetUnitState() == 0 ? 1 : 0;
}

int MmcClass::ReadDiscInfo(std::uint8_t* out) {
    // Until write parameters have been sent, a plain track-at-once mode is set before asking. This
    // query can therefore change the drive's write mode, and a caller wanting another mode must
    // set it afterwards, as FormatDiscFP does.
    if (!paramsSent_) SetTAOWriteMode(1, 0, nullptr);
    std::memset(out, 0, 32);
    CommandBlock b = Block(10, 0x51);
    WriteBe16(b.cdb + 7, 32);
    if (!CmdIn(device_, b, nullptr, out, 32)) return 1;
    ToHost16(out);
    return 0;
}

int MmcClass::ReadTrackInfo(int track, std::uint8_t* out) {
    if (!paramsSent_) SetTAOWriteMode(1, 0, nullptr);
    std::memset(out, 0, 36);
    CommandBlock b = Block(10, 0x52);
    b.cdb[1] = 1;
    b.cdb[5] = static_cast<std::uint8_t>(track);
    WriteBe16(b.cdb + 7, 36);
    if (!CmdIn(device_, b, nullptr, out, 36)) return 1;
    ToHost16(out);
    // Converts the six 32-bit fields at 8, 12, 16, 20, 24 and 28. StartFP and FormatDiscFP copy
    // start, free blocks, packet size and track size straight out of them.
    for (int at = 8; at < 32; at += 4)
        ToHost32(out + at);
    return 0;
}

int MmcClass::ReserveTrack(std::uint32_t sectors, int trackMode) {
    // The reservation follows the write parameters in force, so the track mode has to be set
    // first. SetTAOWriteMode returns nonzero for success, while this method returns 0.
    if (!SetTAOWriteMode(trackMode, 0, nullptr)) return 1;
    CommandBlock b = Block(10, 0x53);
    WriteBe32(b.cdb + 5, sectors);
    return COMS_Cmd(device_, &b, nullptr, nullptr) ? 0 : 1;
}

// Sends block every 100 ms until the drive stops reporting busy. True means it ended with no error
// code; on false, result holds the last sense, which callers pass to SetError. After a timeout
// that is still the busy sense.
bool MmcClass::WaitForLongWrite(const CommandBlock& block, CommandResult& result) {
    DebugLog("Waiting for long write to finish");
    auto until = std::chrono::steady_clock::now() + g_waitLimit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= until) {
            DebugLog("Long write wait gave up");
            return false;
        }
        SleepMs(100);
        std::memset(&result, 0, sizeof result);
        if (COMS_Cmd(device_, &block, &result, nullptr)) return ErrorCode(result) == 0;
        if (!IsBusySense(result)) return ErrorCode(result) == 0;
    }
}

// Returns 1 for success and 0 for failure, as CloseTrack, Flush and Write do. The session type and
// the multi-session setting travel in the write parameters page, so that page must be accepted
// before CLOSE is sent.
int MmcClass::CloseSession(int format, int final) {
    if (format != 0x20 && format != 0x10 && format != 0) {
        DebugLog("Invalid session type.");
        return 0;
    }
    std::uint8_t page[128] = {};
    if (!ModeSense10(device_, 0x05, sizeof page, page) &&
        !ModeSense10(device_, 0x05, sizeof page, page)) {
        SetError("Error reading write parameters page from drive.", nullptr);
        return 0;
    }
    // The top two bits say whether another session may follow: 00 for none, 11 for allowed. The
    // mask keeps the track mode and packet bits set earlier; 0x25 with final 0 becomes 0xE5.
    page[3] = static_cast<std::uint8_t>((page[3] & 0x3F) | (final ? 0x00 : 0xC0));
    page[8] = static_cast<std::uint8_t>(format);
    std::uint32_t length = std::min<std::uint32_t>(page[1] + 2u, sizeof page);
    if (!ModeSelect10(device_, length, page) && !ModeSelect10(device_, length, page)) {
        SetError("Error sending write parameters page to drive.", nullptr);
        return 0;
    }
    CommandBlock b = Block(10, 0x5B);
    b.cdb[2] = 2;
    CommandResult r{};
    if (COMS_Cmd(device_, &b, &r, nullptr)) return 1;
    // Busy here means the close is under way, so it is waited for with TEST UNIT READY and the
    // close itself is not sent again.
    if (IsBusySense(r)) {
        CommandBlock tur = Block(6, 0x00);
        if (WaitForLongWrite(tur, r)) return 1;
        SetError("Close session failed", &r);
        return 0;
    }
    // A drive that refuses type 0x20 gets one more attempt with type 0. The recursion ends there,
    // because 0 does not reach this branch, and no error is recorded for the refused first try.
    if (format == 0x20) {
        DebugLog("CloseSession: try normal session type");
        return CloseSession(0, final);
    }
    SetError("Close session failed", &r);
    return 0;
}

int MmcClass::CloseTrack(int track) {
    CommandBlock b = Block(10, 0x5B);
    b.cdb[2] = 1;
    b.cdb[5] = static_cast<std::uint8_t>(track);
    CommandResult r{};
    if (COMS_Cmd(device_, &b, &r, nullptr)) return 1;
    if (IsBusySense(r)) {
        CommandBlock tur = Block(6, 0x00);
        if (WaitForLongWrite(tur, r)) return 1;
    }
    SetError("Close track failed", &r);
    return 0;
}

int MmcClass::Flush() {
    CommandBlock b = Block(10, 0x35);
    CommandResult r{};
    if (COMS_Cmd(device_, &b, &r, nullptr)) return 1;
    // Unlike the close methods, this repeats the flush command itself while waiting, so success
    // means that a flush was accepted.
    if (IsBusySense(r) && WaitForLongWrite(b, r)) return 1;
    SetError("Flush failed", &r);
    return 0;
}

int MmcClass::Write(std::uint32_t start, std::uint32_t count, std::uint32_t size,
                    const void* data) {
    // Nothing is sent for an empty write, and it counts as success.
    if (count == 0) return 1;
    CommandBlock b = Block(10, 0x2A);
    WriteBe32(b.cdb + 2, start);
    WriteBe16(b.cdb + 7, count);
    auto until = std::chrono::steady_clock::now() + g_retryLimit;
    CommandResult r{};
    for (;;) {
        std::memset(&r, 0, sizeof r);
        // Set again on each pass because the call takes it by pointer and could leave another
        // value for the retry.
        std::uint32_t length = count * size;
        if (COMS_CmdOut(device_, &b, &r, nullptr, data, &length)) return 1;
        // Only a busy drive is retried, 10 ms apart, with the same address and data. Any other
        // sense, or busy beyond the limit, ends the loop and is recorded.
        if (!IsBusySense(r) || std::chrono::steady_clock::now() >= until) break;
        SleepMs(10);
    }
    SetError("Write failed", &r);
    return 0;
}

void MmcClass::ClearError() {
    errorRecorded_ = 0;
    errorHasResult_ = 0;
    std::memset(&errorResult_, 0, sizeof errorResult_);
    std::memset(errorText_, 0, sizeof errorText_);
}

void MmcClass::SetError(const char* text, const CommandResult* result) {
    if (text) DebugLog("SetError: %s", text);
    // The first error is kept until ClearError, since later ones are often just its consequences;
    // they reach the debug log but not the record.
    if (errorRecorded_) return;
    errorRecorded_ = 1;
    CopyBounded(errorText_, text ? text : "", sizeof errorText_);
    if (!result) {
        errorHasResult_ = 0;
        return;
    }
    errorResult_ = *result;
    errorHasResult_ = 1;
    std::uint32_t code = ErrorCode(*result);
    char unknown[40];
    const char* sense = SenseText(code);
    if (!sense) {
        std::snprintf(unknown, sizeof unknown, "UNKNOWN ERROR (%06lx)", static_cast<long>(code));
        sense = unknown;
    }
    DebugLog("%s", sense);
    std::size_t used = std::strlen(errorText_);
    // Appends the sense text in whatever room is left, so a long message is cut short and still
    // terminated.
    std::snprintf(errorText_ + used, sizeof errorText_ - used, ": %s", sense);
}

// Returns null when nothing is recorded. Otherwise the pointer refers to the object's own buffer,
// which ClearError empties, so text needed later has to be copied. A recorded error without a
// drive result leaves *result zeroed.
const char* MmcClass::GetError(CommandResult* result) {
    if (result) std::memset(result, 0, sizeof *result);
    if (!errorRecorded_) return nullptr;
    if (errorHasResult_ && result) *result = errorResult_;
    return errorText_;
}

}  // namespace talmo::burn
