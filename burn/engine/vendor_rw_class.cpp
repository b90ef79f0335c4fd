// The recorder with vendor write levels (E9h) and a vendor state query (EBh).
#include <cstring>

#include "debug_log.h"
#include "device_classes.h"
#include "drive_flags.h"

namespace talmo::burn {

// Either quirk bit is enough, so SetVendorLevel and QueryVendorState each test their own bit
// again. A null database answers false.
bool IsVendorRwDrive(I_CDR4DriveDB* db) {
    return db && (db->GetFlag(kDriveDbQuirkKey) & (MMCF_VENDORLEVEL | MMCF_VENDORQUERY)) != 0;
}

int PlextorRwClass::SetWriteSpeed(int code) {
    // A vendor level fixes the write speed.
    if (levelActive_ == 1) return 4;
    return MmcClass::SetWriteSpeed(code);
}

// Both cdb[10] and length announce 8 bytes, so reply8 must have room for 8. The answer is that of
// COMS_CmdIn, which the callers here take as success when it is not 0.
int PlextorRwClass::SendLevel(std::uint8_t on, std::uint8_t code, std::uint8_t* reply8) {
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    b.length = 12;
    b.cdb[0] = 0xE9;
    b.cdb[1] = 0x01;
    b.cdb[2] = 0x02;
    b.cdb[3] = on;
    b.cdb[4] = code;
    b.cdb[10] = 8;
    std::uint32_t length = 8;
    return static_cast<int>(COMS_CmdIn(device_, &b, nullptr, nullptr, reply8, &length));
}

// Negative levels set bit 7 of the code: 2 is sent as 0x02, -2 as 0x82. Level 0 is sent switched
// on too, so once accepted it also makes SetWriteSpeed answer 4.
int PlextorRwClass::SetVendorLevel(int level) {
    if (!(quirks_ & MMCF_VENDORLEVEL)) return 0;
    std::uint8_t code;
    switch (level) {
        case 0:
            code = 0x00;
            break;
        case 1:
            code = 0x01;
            break;
        case 2:
            code = 0x02;
            break;
        case -1:
            code = 0x81;
            break;
        case -2:
            code = 0x82;
            break;
        default:
            return 0;
    }
    std::uint8_t reply[8] = {};
    // The drive must also confirm in bit 0 of reply[2]. The reply starts zeroed, so one that was
    // never filled in counts as a refusal.
    if (SendLevel(0x01, code, reply) && (reply[2] & 1)) {
        levelActive_ = 1;
        level_ = level;
        return 1;
    }
    levelActive_ = 0;
    return 0;
}

int PlextorRwClass::ClearVendorLevel() {
    std::uint8_t reply[8] = {};
    SendLevel(0x00, 0x00, reply);
    // Cleared on our side too, so SetWriteSpeed works again.
    levelActive_ = 0;
    level_ = 0;
    return 1;
}

int PlextorRwClass::QueryVendorState(std::uint8_t* out8) {
    if (!(quirks_ & MMCF_VENDORQUERY)) return 0;
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    b.length = 12;
    b.cdb[0] = 0xEB;
    // The reply length sits in byte 9 here, not in byte 10 as for E9h.
    b.cdb[9] = 8;
    std::uint32_t length = 8;
    return COMS_CmdIn(device_, &b, nullptr, nullptr, out8, &length) ? 1 : 0;
}

}  // namespace talmo::burn
