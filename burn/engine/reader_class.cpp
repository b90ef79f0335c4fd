// The reader class for old CD-ROM readers: MMC-style disc queries, READ(10) after setting the
// block length, vendor audio reads and speed codes in a vendor mode page.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug_log.h"
#include "device_classes.h"
#include "disc_reads.h"
#include "drive_flags.h"
#include "scsi_helpers.h"
#include "system_helpers.h"

namespace talmo::burn {

I_CDRClass* NewPlextorClass(std::uint32_t device, I_CDR4DriveDB* db) {
    return new PlextorClass(device, db);
}

// Takes over db, which the destructor deletes. A block length of 0 means the query failed;
// originalKnown_ remembers that, so the destructor does not write 0 to the drive.
PlextorClass::PlextorClass(std::uint32_t device, I_CDR4DriveDB* db) : CdrClassPhysical(device, db) {
    DebugLog("Created PlextorClass device on id %ld", static_cast<long>(device));
    letter_ = static_cast<char>(COMS_GetDriveLetter(device));
    features_ = CDRF_METHOD2 | CDRF_READCDDA | CDRF_CDDAACCURATE | CDRF_SUBCODE | CDRF_READC2 |
                CDRF_ISRC | CDRF_UPC;
    char id[29] = {};
    COMS_Inquiry(device, id);
    if (std::strstr(id, "PLEXTOR CD-ROM PX-40TS")) features_ |= CDRF_RAWSUBCODE | CDRF_CDTEXT;
    originalLength_ = SCSI2_GetBlockSize(device);
    originalKnown_ = originalLength_ != 0;
}

// ReadCd changes the drive's block length, a setting that outlives this object, so the length
// found at construction is put back for the next user of the drive.
PlextorClass::~PlextorClass() {
    if (originalKnown_) {
        if (blockLength_ != originalLength_) SCSI2_SetBlockSize(device_, originalLength_);
    } else if (blockLength_ != 0 && blockLength_ != 2048) {
        // The read at construction failed: a length we changed goes back to 2048, never to 0.
        SCSI2_SetBlockSize(device_, 2048);
    }
    delete db_;
}

int PlextorClass::GetUnitState() {
    return UnitState(device_);
}
int PlextorClass::QueryDisc(int kind, std::uint32_t* size, void* buffer) {
    return QueryDiscBy(*this, kind, size, buffer);
}
int PlextorClass::ReadToc(std::uint8_t* out) {
    return ReadTocOf(device_, out);
}
int PlextorClass::ReadSessionInfo(std::uint8_t* out) {
    return ReadSessionInfoOf(device_, out, false);
}
int PlextorClass::ReadAtip(std::uint8_t* out) {
    return ReadAtipOf(device_, out);
}
int PlextorClass::ReadCdText(std::uint8_t* out) {
    return ReadCdTextOf(device_, out);
}
int PlextorClass::ReadMcn(std::uint8_t* out) {
    return ReadMcnOf(device_, out);
}

// Converts the reply in place: the length to host byte order, BCD fields to binary. The length
// word does not count itself, hence the + 2: 46 means 48 bytes, a 4-byte header and four 11-byte
// descriptors. The min keeps a wrong length from running past the 2204 bytes, which have room for
// 200 descriptors. Returns 1 on failure.
int PlextorClass::ReadFullToc(std::uint8_t* out) {
    std::memset(out, 0, 2204);
    if (!ReadTocPmaAtip(device_, 2, 2204, out)) return 1;
    std::uint16_t length = ReadBe16(out);
    std::memcpy(out, &length, 2);
    for (std::size_t at = 4; at + 11 <= std::min<std::size_t>(length + 2u, 2204); at += 11) {
        std::uint8_t* d = out + at;
        std::uint8_t point = d[3];
        d[0] = BcdToBin(d[0]);
        if (point < 0xA0) d[3] = BcdToBin(point);
        for (int i : {4, 5, 6, 8, 10})
            d[i] = BcdToBin(d[i]);
        // For point A0h this byte is the disc type, the value SetupFromCueSheet also leaves
        // unconverted.
        if (point != 0xA0) d[9] = BcdToBin(d[9]);
    }
    return 0;
}

int PlextorClass::ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind, int size,
                         CommandResult* result) {
    // Answered before any state is stored, so an ISRC read does not disturb a following
    // ReadCdNext.
    if (kind == 9) return ReadIsrcOf(device_, start, buffer);
    // Stored before the checks and the command, so ReadCdNext goes on behind this range even when
    // this read returns an error.
    nextRead_ = start + count;
    lastSize_ = static_cast<std::uint32_t>(size);
    bool allowed = false;
    auto in = [&](std::initializer_list<int> sizes) {
        return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
    };
    switch (kind) {
        case 0:
        case 2:
            allowed = in({4, 2048, 2052, 2336, 2352});
            break;
        case 1:
            allowed = in({2352, 2368, 2446, 2448, 2646});
            break;
        case 3:
            allowed = in({4, 2336, 2340, 2352});
            break;
        case 4:
            allowed = in({4, 2048, 2056, 2336, 2340, 2352});
            break;
        case 5:
            allowed = in({4, 2328, 2336, 2340, 2352});
            break;
        default:
            break;
    }
    std::uint32_t previousKind = lastKind_;
    lastKind_ = static_cast<std::uint32_t>(kind);
    if (!allowed) return 6;
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    // The product must fit in 32 bits, and both commands below carry the count in 16 bits, so
    // count may be 65535 at most.
    std::uint32_t length = count * static_cast<std::uint32_t>(size);
    if (kind == 1) {
        const int select = VendorAudioSelect(size);
        if (select < 0) return 6;
        b.length = 12;
        b.cdb[0] = 0xD8;
        WriteBe32(b.cdb + 2, start);
        WriteBe16(b.cdb + 8, count);
        b.cdb[10] = static_cast<std::uint8_t>(select);
        return COMS_CmdIn(device_, &b, result, nullptr, buffer, &length) ? 0 : 1;
    }
    // READ(10) counts in logical blocks, so the drive must first be set to the wanted size.
    // Comparing the kind as well sends the setting again after an audio read, even if the size is
    // unchanged.
    if (static_cast<std::uint32_t>(size) != blockLength_ ||
        static_cast<std::uint32_t>(kind) != previousKind) {
        SCSI2_SetBlockSize(device_, static_cast<std::uint32_t>(size));
        blockLength_ = static_cast<std::uint32_t>(size);
    }
    b.length = 10;
    b.cdb[0] = 0x28;
    WriteBe32(b.cdb + 2, start);
    WriteBe16(b.cdb + 7, count);
    return COMS_CmdIn(device_, &b, result, nullptr, buffer, &length) ? 0 : 1;
}

// Needs an earlier ReadCd for the stored kind and size; the inner ReadCd moves nextRead_ on again.
// After ReadCd with start 1000 and count 16, two calls with count 16 read from 1016 and then 1032.
int PlextorClass::ReadCdNext(std::uint32_t count, void* buffer, CommandResult* result) {
    return ReadCd(nextRead_, count, buffer, static_cast<int>(lastKind_),
                  static_cast<int>(lastSize_), result);
}

// Looks a drive code up in list 1 and returns its speed, or -1. The flag has a meaning only with
// -1: it stays true when no readable entry has a code as high, which includes an empty list.
int PlextorClass::SpeedOfCode(int code, bool* aboveAll) {
    *aboveAll = true;
    std::int32_t n = db_->GetList1Count();
    for (std::int32_t i = 0; i < n; ++i) {
        char name[128];
        std::uint32_t first = 0, speed = 0, entryCode = 0;
        if (!db_->GetList1Entry(static_cast<std::uint32_t>(i), sizeof name, name, &first, &speed,
                                &entryCode))
            continue;
        if (static_cast<int>(entryCode) == code) return static_cast<int>(speed);
        if (static_cast<int>(entryCode) >= code) *aboveAll = false;
    }
    return -1;
}

// The code is byte 2 of vendor page 31h. A failed sense is tried once more before -1 is returned.
int PlextorClass::CurrentCode() {
    std::uint8_t page[4] = {};
    if (!ModeSense6(device_, 0x31, 4, page) && !ModeSense6(device_, 0x31, 4, page)) return -1;
    return page[2];
}

// Returns the speed set, or 1024 on failure or when no entry lies within 1023 of the request. The
// first of two equally near entries wins: with 8, 20 and 40 listed, a request for 30 sets 20.
int PlextorClass::SetSpeedNearest(int speed) {
    std::int32_t n = db_->GetList1Count();
    int best = -1, bestSpeed = 0, bestCode = 0, bestDiff = 1024;
    for (std::int32_t i = 0; i < n; ++i) {
        char name[128];
        std::uint32_t first = 0, s = 0, code = 0;
        if (!db_->GetList1Entry(static_cast<std::uint32_t>(i), sizeof name, name, &first, &s,
                                &code))
            continue;
        int diff = std::abs(static_cast<int>(s) - speed);
        if (diff < bestDiff)
            best = i, bestSpeed = static_cast<int>(s), bestCode = code, bestDiff = diff;
    }
    if (best < 0) return 1024;
    // The page is read first so that only byte 2 changes and the other bytes go back as the drive
    // gave them.
    std::uint8_t page[4] = {};
    if (!ModeSense6(device_, 0x31, 4, page) && !ModeSense6(device_, 0x31, 4, page)) return 1024;
    page[2] = static_cast<std::uint8_t>(bestCode);
    if (!ModeSelect6(device_, 4, page) && !ModeSelect6(device_, 4, page)) return 1024;
    return bestSpeed;
}

// A code with bit 1000h only asks whether a speed is listed: 1008h returns 8 or 1024. 800h reads
// the current speed, 802h and 801h step to the next lower or higher one, and anything else is a
// speed to set. With 8, 20 and 40 listed and 20 current, 802h sets 8 and 801h sets 40.
int PlextorClass::SetReadSpeed(int code) {
    if (!db_) return 1024;
    auto speeds = [&] {
        std::vector<int> out;
        std::int32_t n = db_->GetList1Count();
        for (std::int32_t i = 0; i < n; ++i) {
            char name[128];
            std::uint32_t first = 0, s = 0, c = 0;
            if (db_->GetList1Entry(static_cast<std::uint32_t>(i), sizeof name, name, &first, &s,
                                   &c))
                out.push_back(static_cast<int>(s));
        }
        return out;
    };
    auto current = [&] {
        int c = CurrentCode();
        if (c < 0) return 1024;
        bool aboveAll = false;
        int s = SpeedOfCode(c, &aboveAll);
        if (s >= 0) return s;
        return aboveAll ? 0 : 1024;
    };
    if (code & 0x1000) {
        for (int s : speeds())
            if (s == code - 0x1000) return s;
        return 1024;
    }
    if (code == 0x800) return current();
    if (code == 0x802 || code == 0x801) {
        int now = current();
        if (now == 1024) return 1024;
        int pick = now;
        bool found = false;
        for (int s : speeds()) {
            if (code == 0x802 && s < now && (!found || s > pick)) pick = s, found = true;
            if (code == 0x801 && s > now && s < 512 && (!found || s < pick)) pick = s, found = true;
        }
        // With no lower or higher entry, pick is still the current speed, which is then set again.
        return SetSpeedNearest(pick);
    }
    return SetSpeedNearest(code);
}

int PlextorClass::BlockDevice(int mode) {
    return COMS_BlockDevice(device_, static_cast<std::uint32_t>(mode)) ? 0 : 6;
}
int PlextorClass::Eject(int wait) {
    return StartStopUnit(device_, wait ? 0 : 1, 1, 0);
}
int PlextorClass::Load(int wait) {
    return StartStopUnit(device_, wait ? 0 : 1, 1, 1);
}
int PlextorClass::LockTray() {
    return PreventAllowRemoval(device_, 1);
}
int PlextorClass::UnlockTray() {
    return PreventAllowRemoval(device_, 0);
}

// This class keeps no last error, so there is no text to return and the result is only cleared.
const char* PlextorClass::GetError(CommandResult* result) {
    if (result) std::memset(result, 0, sizeof *result);
    return nullptr;
}

}  // namespace talmo::burn
