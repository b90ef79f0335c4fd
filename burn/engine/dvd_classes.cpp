// DVD-R/RW and DVD+RW recorders.
#include <cstring>

#include "debug_log.h"
#include "device_classes.h"
#include "drive_flags.h"
#include "scsi_helpers.h"

namespace talmo::burn {

namespace {

// Clears the whole block first, so CDB bytes a caller leaves alone go out as zero.
CommandBlock Block(std::uint8_t length, std::uint8_t op) {
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    b.length = length;
    b.cdb[0] = op;
    return b;
}

bool HasFeature(std::uint32_t device, std::uint16_t feature) {
    std::uint8_t d[512];
    std::uint32_t length = sizeof d;
    return GetConfigurationFeature(device, feature, d, &length, nullptr, 0) != 0;
}

// Needs both the capabilities page and the feature; the result is logged either way.
bool DvdTest(std::uint32_t device, std::uint16_t feature, const char* name) {
    if (COMS_GetDeviceCount() == 0) COMS_Open();
    if (device >= COMS_GetDeviceCount()) return false;
    CommandResult ignored{};
    // A drive reports a pending unit attention, such as a reset or a disc change, by failing a
    // command. These two calls take such reports, so that the mode sense below is not the one to
    // fail.
    TestUnitReady(device, &ignored);
    TestUnitReady(device, &ignored);
    std::uint8_t page[32] = {};
    // The page's first byte must be exactly 2Ah: a set PS bit fails the test.
    if (ModeSense10(device, 0x2A, sizeof page, page) && page[0] == 0x2A &&
        HasFeature(device, feature)) {
        DebugLog("Device %d is an %s device.", static_cast<int>(device), name);
        return true;
    }
    DebugLog("Device %d not an %s device.", static_cast<int>(device), name);
    return false;
}

}  // namespace

bool IsDvdRwDrive(std::uint32_t device) {
    return DvdTest(device, 0x002F, "DVD-RW");
}

bool IsDvdPlusRwDrive(std::uint32_t device) {
    return DvdTest(device, 0x002A, "DVD+RW");
}

// Reads the drive's current write parameters page, changes three bytes and sends it back, so the
// other settings stay as the drive had them.
int MmcDvdClass::SetDvdWriteMode(std::uint32_t options, std::uint8_t writeType) {
    paramsSent_ = true;
    std::uint8_t page[128];
    if (!ReadPage05(page)) {
        SetError("SetDvdWriteMode:Error reading write parameters page.", nullptr);
        return 0;
    }
    // The write type sits in the low bits, with test write and buffer underrun protection as flags
    // above it: type 02h with both gives 52h. Protection is set only if the drive's features
    // include it.
    std::uint8_t type = writeType;
    if (options & CDR_TESTWRITE) type |= 0x10;
    if ((options & CDR_BURNPROOF) && (features_ & CDRF_BURNPROOF)) type |= 0x40;
    page[2] = type;
    // Track mode 4 is an uninterrupted data track, and block type 8 is 2048 bytes of user data,
    // the size WriteBlocks passes on.
    page[3] = 0x04;
    page[4] = 0x08;
    DebugLog("SetDvdWriteMode: Sending mode page");
    if (!SendPage05(page)) {
        SetError("SetDvdWriteMode: Error sending write parameters page.", nullptr);
        return 0;
    }
    return 1;
}

// The position moves only after a successful write: 16 blocks at 100 leave nextWritten_ at 116,
// while a failure leaves it at 100.
int MmcDvdClass::WriteBlocks(std::uint32_t count, const void* blocks) {
    if (!Write(nextWritten_, count, 2048, blocks)) return 1;
    nextWritten_ += count;
    blockCounter_ += count;
    return 0;
}

// A result of 1 makes both FinishDVD methods stop before they report completion.
int MmcDvdClass::FlushForFinish() {
    DebugLog("FinishDVD called.");
    if (!Flush()) {
        DebugLog("FinishDVD: Error flush failure");
        return 1;
    }
    return 0;
}

DvdRwClass::DvdRwClass(std::uint32_t device, I_CDR4DriveDB* db) : MmcDvdClass(device, db) {
    features_ |= CDRF_DVDR | CDRF_DVDRW;
    DebugLog("DvdRwClass: Created with CDRF_DVDR, CDRF_DVDRW");
}

int DvdRwClass::StartDVD(int track, std::uint32_t options, std::uint32_t reserve) {
    if (!SetDvdWriteMode(options, 0x02)) return 1;
    std::uint8_t info[36];
    if (ReadTrackInfo(track, info) != 0) return 1;
    taoOptions_ = options;
    taoTrack_ = track;
    // Writing begins at the track's own start address, taken from bytes 12 to 15 of the track
    // information. memcpy is used as the byte buffer need not be aligned for a 32-bit read.
    std::memcpy(&trackStart_, info + 12, 4);
    nextWritten_ = blockCounter_ = trackStart_;
    // RESERVE TRACK takes the size big-endian in bytes 5 to 8: 1000 blocks go out as 00 00 03 E8.
    CommandBlock b = Block(10, 0x53);
    WriteBe32(b.cdb + 5, reserve);
    CommandResult r{};
    if (!COMS_Cmd(device_, &b, &r, nullptr)) {
        SetError("Reserve track failed", &r);
        return 1;
    }
    return 0;
}

int DvdRwClass::WriteDVD(std::uint32_t count, const void* blocks) {
    return WriteBlocks(count, blocks);
}

int DvdRwClass::FinishDVD() {
    if (FlushForFinish()) return 1;
    DebugLog("FinishDVD: Finished");
    return 0;
}

DvdPrwClass::DvdPrwClass(std::uint32_t device, I_CDR4DriveDB* db) : MmcDvdClass(device, db) {
    features_ |= CDRF_DvdPrw;
    DebugLog("Dvd+RwClass: Created with CDRF_DvdPrw");
}

int DvdPrwClass::StartDVD(int track, std::uint32_t, std::uint32_t third) {
    // There is no track to reserve here, so a size is refused before the drive gets any command.
    if (third != 0) return 6;
    // DVD+RW has no test write: the options are dropped.
    if (!SetDvdWriteMode(0, 0x01)) return 1;
    if (!FormatDvdPlusRw(1)) {
        SetError("Format unit failed", nullptr);
        return 1;
    }
    taoOptions_ = 0;
    taoTrack_ = track;
    // The position starts at block 0, with no track information read, unlike DvdRwClass.
    trackStart_ = nextWritten_ = blockCounter_ = 0;
    return 0;
}

int DvdPrwClass::WriteDVD(std::uint32_t count, const void* blocks) {
    return WriteBlocks(count, blocks);
}

int DvdPrwClass::FinishDVD() {
    if (FlushForFinish()) return 1;
    // The flush has already succeeded at this point, so a failed close is only logged and the
    // result stays 0.
    if (!CloseDvdPlusRw()) DebugLog("FinishDVD: Error suspending format, but ok");
    DebugLog("FinishDVD: completed");
    return 0;
}

// FORMAT UNIT with a 4-byte header, whose length field is 8, and one 8-byte descriptor. The
// descriptor asks for 00230540h = 2295104 blocks and holds format type 26h, shifted left by two
// bits to 98h. The last byte is the restart bit.
int DvdPrwClass::FormatDvdPlusRw(int restart) {
    CommandBlock b = Block(6, 0x04);
    b.cdb[1] = 0x11;
    std::uint8_t list[12] = {0,    0,    0,    8, 0x00, 0x23,
                             0x05, 0x40, 0x98, 0, 0,    static_cast<std::uint8_t>(restart ? 1 : 0)};
    std::uint32_t length = sizeof list;
    return static_cast<int>(COMS_CmdOut(device_, &b, nullptr, nullptr, list, &length));
}

// CLOSE TRACK/SESSION with the other CDB bytes zero; non-zero means success.
int DvdPrwClass::CloseDvdPlusRw() {
    CommandBlock b = Block(10, 0x5B);
    return static_cast<int>(COMS_Cmd(device_, &b, nullptr, nullptr));
}

double DvdPrwClass::GetFormatProgress() {
    CommandResult r{};
    TestUnitReady(device_, &r);
    CommandResult sense{};
    // sense starts out zeroed, so a request that brings nothing back reads as 0.0. A progress
    // value of 8000h gives 32768 / 65536 = 0.5.
    RequestSense(device_, &sense);
    // The progress indication of the sense data, bytes 16-17.
    return ReadBe16(sense.sense + 16) / 65536.0;
}

int DvdPrwClass::ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind,
                        int sectorSize, CommandResult* result) {
    if (kind != 6) return MmcClass::ReadCd(start, count, buffer, kind, sectorSize, result);
    // Recorded before the command is sent, so these three change even when the read fails.
    nextRead_ = start + count;
    lastKind_ = kind;
    lastSize_ = sectorSize;
    CommandBlock b = Block(12, 0xA8);
    WriteBe32(b.cdb + 2, start);
    WriteBe32(b.cdb + 6, count);
    std::uint32_t length = count * static_cast<std::uint32_t>(sectorSize);
    return COMS_CmdIn(device_, &b, result, nullptr, buffer, &length) ? 0 : 1;
}

}  // namespace talmo::burn
