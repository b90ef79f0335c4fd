/*
 * Wraps single SCSI and MMC commands in functions that build the command block, send it through
 * the COMS_ transport calls and unpack the reply. Block gives a zeroed block with length and
 * opcode; the calling function adds its fields and passes it to In, Out or COMS_Cmd according to
 * the data direction. The mode sense functions share CopyPage to find the page in the reply. In
 * the command functions a zero return means failure, a refused argument or, for
 * GetConfigurationFeature, no matching feature.
 */
#include "scsi_helpers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "debug_log.h"
#include "transport.h"

namespace talmo::burn {

namespace {

// Zeroing matters because the functions below set only the bytes they need, and reserved bytes
// must go out as 0.
CommandBlock Block(std::uint8_t length, std::uint8_t op) {
    CommandBlock b;
    std::memset(&b, 0, sizeof b);
    b.length = length;
    b.cdb[0] = op;
    return b;
}

int In(std::uint32_t device, const CommandBlock& b, CommandResult* r, void* data,
       std::uint32_t length) {
    std::uint32_t len = length;
    return static_cast<int>(COMS_CmdIn(device, &b, r, nullptr, data, &len));
}

int Out(std::uint32_t device, const CommandBlock& b, const void* data, std::uint32_t length) {
    std::uint32_t len = length;
    return static_cast<int>(COMS_CmdOut(device, &b, nullptr, nullptr, data, &len));
}

// Either shape of reply: the page right after a short header, or after the header and the block
// descriptors. The copy never leaves the reply buffer.
void CopyPage(const std::vector<std::uint8_t>& reply, int page, std::size_t afterHeader,
              std::uint32_t length, std::uint8_t* out) {
    // A matching page code right after four header bytes means no descriptors came back; otherwise
    // the page starts behind them. With ModeSense6 and one 8-byte descriptor that is byte 12.
    std::size_t start = (reply[4] & 0x3F) == page ? 4 : afterHeader;
    std::memset(out, 0, length);
    if (start < reply.size())
        std::memcpy(out, reply.data() + start, std::min<std::size_t>(length, reply.size() - start));
    std::size_t dump = std::min<std::size_t>({std::size_t(out[1]) + 2, 32, length});
    DebugHexDump("MSN", out, dump);
}

}  // namespace

int TestUnitReady(std::uint32_t device, CommandResult* result) {
    CommandBlock b = Block(6, 0x00);
    return static_cast<int>(COMS_Cmd(device, &b, result, nullptr));
}

int RequestSense(std::uint32_t device, CommandResult* target) {
    CommandBlock b = Block(6, 0x03);
    b.cdb[4] = 32;
    return In(device, b, nullptr, target->sense, 32);
}

int ModeSense6(std::uint32_t device, int page, std::uint32_t length, std::uint8_t* out) {
    // Room for 4 header bytes and one 8-byte block descriptor besides the page: a length of 4 asks
    // for 16. The command has one byte for this, so lengths above 243 are refused.
    std::uint32_t alloc = length + 12;
    if (alloc > 255) return 0;
    CommandBlock b = Block(6, 0x1A);
    b.cdb[2] = static_cast<std::uint8_t>(page & 0x3F);
    b.cdb[4] = static_cast<std::uint8_t>(alloc);
    std::vector<std::uint8_t> reply(alloc, 0);
    if (!In(device, b, nullptr, reply.data(), alloc)) return 0;
    CopyPage(reply, page, 4u + reply[3], length, out);
    return 1;
}

int ModeSelect6(std::uint32_t device, std::uint32_t length, const std::uint8_t* page) {
    if (length > 251) return 0;
    DebugHexDump("MSL", page, std::min<std::uint32_t>(length, 32));
    // The four leading zero bytes are the mode header; its descriptor length of 0 says the page
    // follows at once. With them, 251 is the longest page whose total fits the one-byte length.
    std::vector<std::uint8_t> list(length + 4, 0);
    std::memcpy(list.data() + 4, page, length);
    CommandBlock b = Block(6, 0x15);
    b.cdb[1] = 0x10;
    b.cdb[4] = static_cast<std::uint8_t>(length + 4);
    return Out(device, b, list.data(), length + 4);
}

int ModeSense10(std::uint32_t device, int page, std::uint32_t length, std::uint8_t* out) {
    // 8 header bytes and an 8-byte descriptor besides the page, kept even: a length of 5 asks for
    // 22.
    std::uint32_t alloc = (length + 16 + 1) & ~1u;
    if (alloc > 768) return 0;
    CommandBlock b = Block(10, 0x5A);
    b.cdb[2] = static_cast<std::uint8_t>(page & 0x3F);
    WriteBe16(b.cdb + 7, alloc);
    std::vector<std::uint8_t> reply(alloc, 0);
    if (!In(device, b, nullptr, reply.data(), alloc)) return 0;
    CopyPage(reply, page, 8u + reply[7], length, out);
    return 1;
}

int ModeSelect10(std::uint32_t device, std::uint32_t length, const std::uint8_t* page) {
    if ((length & 1) || length > 768) return 0;
    DebugHexDump("MSL", page, std::min<std::uint32_t>(length, 32));
    std::vector<std::uint8_t> list(length + 8, 0);
    std::memcpy(list.data() + 8, page, length);
    CommandBlock b = Block(10, 0x55);
    b.cdb[1] = 0x10;
    WriteBe16(b.cdb + 7, length + 8);
    return Out(device, b, list.data(), length + 8);
}

int SCSI2_SetBlockSize(std::uint32_t device, std::uint32_t size) {
    DebugLog("SCSI2_SetBlockSize: %ld", static_cast<long>(size));
    std::uint8_t list[12] = {};
    // An 8-byte block descriptor follows the header, and no page follows it. Its last three bytes
    // are the block length: 2352 is 930h, sent as 00 09 30.
    list[3] = 8;
    list[9] = static_cast<std::uint8_t>(size >> 16);
    list[10] = static_cast<std::uint8_t>(size >> 8);
    list[11] = static_cast<std::uint8_t>(size);
    CommandBlock b = Block(6, 0x15);
    b.cdb[4] = 12;
    return Out(device, b, list, 12);
}

std::uint32_t SCSI2_GetBlockSize(std::uint32_t device) {
    CommandBlock b = Block(6, 0x1A);
    b.cdb[2] = 0x31;
    b.cdb[4] = 128;
    std::uint8_t reply[128] = {};
    // Stays 0 if the command fails, which the PlextorClass constructor takes as unknown. On
    // success it comes from bytes 8-11, the second half of the first block descriptor, where the
    // length fills the lower three bytes.
    std::uint32_t size = 0;
    if (In(device, b, nullptr, reply, sizeof reply))
        size = ReadBe32(reply + 8);
    else
        DebugLog("SCSI2_GetBlockSize: command failed");
    DebugLog("SCSI2_GetBlockSize: %ld", static_cast<long>(size));
    return size;
}

int ReadTocPmaAtip(std::uint32_t device, int format, std::uint32_t length, std::uint8_t* out) {
    CommandBlock b = Block(10, 0x43);
    b.cdb[2] = static_cast<std::uint8_t>(format & 0x0F);
    WriteBe16(b.cdb + 7, length);
    return In(device, b, nullptr, out, length);
}

int ReadSubChannel(std::uint32_t device, int track, int format, std::uint32_t length,
                   std::uint8_t* out) {
    CommandBlock b = Block(10, 0x42);
    b.cdb[2] = 0x40;
    b.cdb[3] = static_cast<std::uint8_t>(format);
    // Only the ISRC query, format 3, is about a single track; for other formats the argument is
    // ignored.
    if (format == 3) b.cdb[6] = static_cast<std::uint8_t>(track);
    WriteBe16(b.cdb + 7, length);
    return In(device, b, nullptr, out, length);
}

int PreventAllowRemoval(std::uint32_t device, int prevent) {
    CommandBlock b = Block(6, 0x1E);
    b.cdb[4] = prevent ? 1 : 0;
    return static_cast<int>(COMS_Cmd(device, &b, nullptr, nullptr));
}

int StartStopUnit(std::uint32_t device, int immediate, int loadEject, int start) {
    CommandBlock b = Block(6, 0x1B);
    b.cdb[1] = immediate ? 1 : 0;
    // An eject sends 2 and a load sends 3.
    b.cdb[4] = static_cast<std::uint8_t>((loadEject ? 2 : 0) | (start ? 1 : 0));
    return static_cast<int>(COMS_Cmd(device, &b, nullptr, nullptr));
}

int GetConfigurationFeature(std::uint32_t device, std::uint16_t feature, std::uint8_t* out,
                            std::uint32_t* length, std::uint16_t* currentProfile, int requestType,
                            bool* failed) {
    // Set first so that the early returns report it, and cleared once a reply arrives; this lets
    // the caller tell a failed command from a feature the drive does not report.
    if (failed) *failed = true;
    std::uint32_t alloc = *length + 8;
    if (alloc > 768) return 0;
    CommandBlock b = Block(10, 0x46);
    b.cdb[1] = static_cast<std::uint8_t>(requestType & 3);
    WriteBe16(b.cdb + 2, feature);
    WriteBe16(b.cdb + 7, alloc);
    // A reply that stops after the header leaves FFh where a descriptor would be: no match.
    std::vector<std::uint8_t> reply(alloc, 0xFF);
    if (!In(device, b, nullptr, reply.data(), alloc)) return 0;
    if (failed) *failed = false;
    if (alloc < 12 || ReadBe16(&reply[8]) != feature) return 0;
    // The descriptor's length byte leaves out its own 4 header bytes. With *length at 16 and
    // reply[11] at 8, 12 bytes are copied and *length becomes 12.
    std::uint32_t n = std::min<std::uint32_t>({reply[11] + 4u, *length, alloc - 8});
    std::memcpy(out, &reply[8], n);
    *length = n;
    if (currentProfile) *currentProfile = ReadBe16(&reply[6]);
    return 1;
}

int GetPerformance(std::uint32_t device, int write, std::uint8_t* out, std::uint32_t length) {
    std::memset(out, 0, length);
    CommandBlock b = Block(12, 0xAC);
    b.cdb[1] = write ? 0x14 : 0x10;
    // The room after the 8-byte header, in 16-byte descriptors: a length of 72 asks for 4.
    WriteBe16(b.cdb + 8, length >= 8 ? (length - 8) / 16 : 0);
    b.cdb[10] = 0;
    return In(device, b, nullptr, out, length);
}

// Picks out sense codes of a drive that is still working. They read as sense key, ASC and ASCQ:
// 020401h is key 2 with 04/01, a unit becoming ready. Codes not listed give false, so a missing
// disc does not look like a busy drive.
bool IsBusySense(const CommandResult& r) {
    switch (ErrorCode(r)) {
        case 0x020408:
        case 0x020404:
        case 0x020401:
        case 0x020407:
        case 0xFE0408:
            return true;
        default:
            return false;
    }
}

}  // namespace talmo::burn
