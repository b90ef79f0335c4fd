// The write parameters page (05h) for track-at-once, session-at-once and raw writing.
#include <algorithm>
#include <cstring>

#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"

namespace talmo::burn {

// Expects room for 128 bytes and clears it first, so whatever the drive does not return reads as
// zero. A failed read is tried once more; the result is non-zero on success.
int MmcClass::ReadPage05(std::uint8_t* page) {
    std::memset(page, 0, 128);
    return ModeSense10(device_, 0x05, 128, page) || ModeSense10(device_, 0x05, 128, page);
}

int MmcClass::SendPage05(const std::uint8_t* page) {
    // The page's own length, rounded down to even as MODE SELECT(10) takes it.
    std::uint32_t length = std::min<std::uint32_t>(page[1] + 2u, 128) & ~1u;
    return ModeSelect10(device_, length, page) || ModeSelect10(device_, length, page);
}

namespace {

// Adds the option bits to the write type. Track-at-once with test writing and buffer protection
// gives 01h + 10h + 40h = 51h. The protection bit is left out when the drive lacks the feature,
// even if the caller asked for it.
std::uint8_t WriteTypeByte(std::uint8_t type, std::uint32_t options, std::uint32_t features) {
    if (options & CDR_TESTWRITE) type |= 0x10;
    if ((options & CDR_BURNPROOF) && (features & CDRF_BURNPROOF)) type |= 0x40;
    return type;
}

}  // namespace

// Reads the drive's page, changes the fields this track needs and sends it back, so the others
// keep the drive's values. Returns 1 on success and 0 on failure, the reverse of StartTAO.
int MmcClass::SetTAOWriteMode(int dataType, std::uint32_t options, const std::uint8_t* subheader) {
    paramsSent_ = true;
    std::uint8_t page[128];
    if (!ReadPage05(page)) {
        SetError("SetTAOWriteMode: Error reading write parameters page.", nullptr);
        return 0;
    }
    page[2] = WriteTypeByte(0x01, options, features_);
    switch (dataType) {
        case 1:
            page[3] = 0x00, page[4] = 0x00;
            break;
        case 2:
            page[3] = 0x04, page[4] = 0x08;
            break;
        case 4:
            // Type 0Ah is for 2048-byte blocks with the subheader taken from this page, 0Bh for
            // 2056-byte blocks that carry their own. This matches the block size chosen in
            // StartTAO and the alternative in DoTAOWrite.
            page[3] = 0x04, page[4] = subheader ? 0x0A : 0x0B, page[8] = 0x20;
            break;
        case 5:
            page[3] = 0x04, page[4] = 0x0D, page[8] = 0x20;
            break;
        default:
            break;
    }
    // Only the first 4 of the 8 stored bytes go into the page. Without a subheader the field is
    // cleared, so that no older one remains.
    if (subheader)
        std::memcpy(page + 48, subheader, 4);
    else
        std::memset(page + 48, 0, 4);
    page[15] = 0x96;
    // The track's ISRC in the page's ISRC field (valid bit, then 12 characters).
    if (dataType == 1 && (options & CDR_ISRC) && taoIsrc_[0]) {
        // The whole 16-byte field is cleared first, because the valid bit and 12 characters fill
        // just 13 of it.
        std::memset(page + 32, 0, 16);
        page[32] = 0x80;
        std::memcpy(page + 33, taoIsrc_, 12);
    }
    DebugLog("SetTAOWriteMode: Sending mode page");
    if (!SendPage05(page)) {
        SetError("SetTAOWriteMode: Error sending write parameters page.", nullptr);
        return 0;
    }
    return 1;
}

namespace {

void LogSessionOptions(const char* who, std::uint32_t options, int open, int sessionType) {
    if (options & CDR_TESTWRITE) DebugLog("%s: test mode on", who);
    if (options & CDR_BURNPROOF) DebugLog("%s: burnproof on", who);
    if (open) DebugLog("%s: leave session open", who);
    DebugLog("%s: session type %02lx", who, static_cast<long>(sessionType));
}

}  // namespace

// Sets the page for session-at-once. It has to be accepted before the cue sheet is sent, and
// TryCueSheetFallbacks sends it again ahead of each new sheet.
int MmcClass::SetSAOWriteMode(std::uint32_t options, int open, int sessionType) {
    LogSessionOptions("SetSAOWriteMode", options, open, sessionType);
    std::uint8_t page[128];
    if (!ReadPage05(page)) {
        SetError("SetSAOWriteMode: Error reading write parameters page.", nullptr);
        return 0;
    }
    page[2] = WriteTypeByte(0x02, options, features_);
    // The two top bits keep the session open for another one; 04h alone closes the disc.
    page[3] = open ? 0xC4 : 0x04;
    page[4] = 0x08;
    page[8] = static_cast<std::uint8_t>(sessionType);
    page[15] = 0x96;
    DebugLog("SetSAOWriteMode: Sending mode page");
    if (!SendPage05(page)) {
        SetError("SetSAOWriteMode: Error sending write parameters page.", nullptr);
        return 0;
    }
    return 1;
}

// Same page with the raw write type. The block type comes from RawModeAccepted, which takes a 0
// from here as the sign to try its next type.
int MmcClass::SetRAWWriteMode(std::uint32_t options, int open, int sessionType, int blockType) {
    LogSessionOptions("SetRAWWriteMode", options, open, sessionType);
    std::uint8_t page[128];
    if (!ReadPage05(page)) {
        SetError("SetRAWWriteMode:Error reading write parameters page.", nullptr);
        return 0;
    }
    page[2] = WriteTypeByte(0x03, options, features_);
    page[3] = open ? 0xC4 : 0x04;
    page[4] = static_cast<std::uint8_t>(blockType);
    page[8] = static_cast<std::uint8_t>(sessionType);
    page[15] = 0x96;
    DebugLog("SetRAWWriteMode: Sending mode page");
    if (!SendPage05(page)) {
        SetError("SetRAWWriteMode: Error sending write parameters page.", nullptr);
        return 0;
    }
    return 1;
}

}  // namespace talmo::burn
