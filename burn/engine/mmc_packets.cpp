// Fixed-packet writing: a CD-RW laid out as one fixed-packet track and written packet by packet.
#include <cstring>
#include <vector>

#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"

namespace talmo::burn {

int MmcClass::SetFPWriteMode(std::uint32_t packetSize) {
    // Set before anything is sent, so that a later ReadDiscInfo or ReadTrackInfo does not replace
    // the packet parameters with track-at-once ones.
    paramsSent_ = true;
    std::uint8_t page[128];
    if (!ReadPage05(page)) {
        SetError("SetFPWriteMode:Error reading write parameters page.", nullptr);
        return 0;
    }
    page[2] = 0x00;
    // 0x20 marks fixed packets and 5 is the track mode of an incrementally written data track.
    // Write type 0 above selects packet writing, and 8 below selects mode 1 blocks of 2048 bytes.
    page[3] = 0x25;
    page[4] = 0x08;
    WriteBe32(page + 10, packetSize);
    DebugLog("SetFPWriteMode: Sending mode page");
    if (!SendPage05(page)) {
        SetError("SetFPWriteMode: Error sending write parameters page.", nullptr);
        return 0;
    }
    return 1;
}

int MmcClass::FormatDiscFP(std::uint32_t packetSize) {
    DebugLog("FormatDiscFP: packetsize %ld", static_cast<long>(packetSize));
    if (!(features_ & CDRF_CDRW)) {
        DebugLog("FormatDiscFP: not a CD-RW drive");
        return 6;
    }
    auto fail = [](const char* text) {
        DebugLog("%s", text);
        return 1;
    };
    // A packet of no blocks would never use up the track.
    if (packetSize == 0) return fail("FormatDiscFP: packet size of 0");
    std::uint8_t disc[32];
    if (ReadDiscInfo(disc) != 0) return fail("FormatDiscFP: failed ReadDiscInfo");
    // The low two bits are the disc status, where 0 means empty, and 0x10 is the erasable flag. A
    // used disc has to be blanked first.
    if ((disc[2] & 3) != 0) return fail("FormatDiscFP: disc not blank");
    if (!(disc[2] & 0x10)) return fail("FormatDiscFP: disc not erasable/RW");
    // Comes after ReadDiscInfo, which may send track-at-once parameters, and before ReadTrackInfo,
    // so that the free block count is taken in packet mode.
    if (!SetFPWriteMode(packetSize)) return fail("FormatDiscFP: error setting fixed packet mode");
    std::uint8_t track[36];
    if (ReadTrackInfo(1, track) != 0) return fail("FormatDiscFP: error reading track info");
    // The zero buffer holds 65536 / 2048 = 32 blocks; a larger packet would read past its end.
    if (packetSize > 32) return fail("FormatDiscFP: packet size too large");
    std::uint32_t free;
    // Already in host order, as ReadTrackInfo converted it. With 100 free blocks and packets of
    // 32, the loop writes at 0, 32 and 64 and leaves 4.
    std::memcpy(&free, track + 16, 4);
    std::vector<std::uint8_t> zeros(65536, 0);
    std::uint32_t address = 0;
    // Whole packets while one still fits; a remainder too small for a packet stays unwritten.
    while (free >= packetSize) {
        if (!Write(address, packetSize, 2048, zeros.data()))
            return fail("FormatDiscFP: write error during format");
        address += packetSize;
        free -= packetSize;
    }
    if (free)
        DebugLog("FormatDiscFP: %ld blocks left after the last packet", static_cast<long>(free));
    if (!Flush()) return fail("FormatDiscFP: error flushing buffers");
    CloseTrack(1);
    if (!CloseSession(0, 1)) return fail("FormatDiscFP: error closing session");
    return 0;
}

int MmcClass::StartFP(int track, std::uint32_t* packetSize, std::uint32_t* trackStart,
                      std::uint32_t* trackSize) {
    DebugLog("StartFP");
    if (writeState_ != 0) return 1;
    if (!(features_ & CDRF_CDRW)) return 6;
    std::uint8_t info[36];
    if (ReadTrackInfo(track, info) != 0) return 1;
    // Both bits are required: 0x20 for a packet-written track and 0x10 for packets of fixed size.
    if ((info[6] & 0x30) != 0x30) return 1;
    std::uint32_t packet, start, size;
    std::memcpy(&start, info + 8, 4);
    std::memcpy(&packet, info + 20, 4);
    std::memcpy(&size, info + 24, 4);
    // A track reporting packets of no blocks cannot be written packet by packet.
    if (packet == 0 || size == 0) return 1;
    if (!SetFPWriteMode(packet)) return 1;
    *packetSize = fpPacket_ = packet;
    *trackStart = fpFirst_ = start;
    *trackSize = size;
    // The last block is inclusive: start 0 and size 320 give 319. WriteFP relies on these bounds
    // and on a nonzero fpPacket_, which it divides by.
    fpLast_ = start + size - 1;
    fpFailed_ = 0xFFFFFFFFu;
    writeState_ = 3;
    ClearError();
    return 0;
}

int MmcClass::WriteFP(std::uint32_t address, std::uint32_t count, const void* blocks) {
    // The state test comes first so that the division is not reached before StartFP has set the
    // packet size. Alignment is counted from address 0, not from the track start, and the 64-bit
    // sum keeps a range near the top of 32 bits from wrapping below fpLast_.
    if (writeState_ != 3 || address % fpPacket_ || address < fpFirst_ ||
        std::uint64_t(address) + count - 1 > fpLast_)
        return 1;
    if (!Write(address, count, 2048, blocks)) {
        fpFailed_ = address;
        return 1;
    }
    return 0;
}

int MmcClass::FlushFP() {
    if (writeState_ != 3) return 1;
    // Flush returns 1 for success, while the FP methods return 0.
    if (Flush()) return 0;
    fpFailed_ = 0;
    return 1;
}

int MmcClass::FinishFP() {
    if (writeState_ != 3) return 1;
    int r = FlushFP();
    // The state is reset even when the flush failed, so StartFP can be called again; the failure
    // is still returned.
    writeState_ = 0;
    return r;
}

}  // namespace talmo::burn
