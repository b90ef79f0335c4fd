/*
 * Chooses between simulated and real drives and holds the SCSI helpers they share. Once the
 * simulation variable is set, its list is final even when empty, and the machine's drives are not
 * looked at. Each DeviceInfo carries a simulated flag, which later sends openDevice to the
 * matching backend.
 */
#include <cstring>

#include "internal.h"

namespace talmo::scsi {

std::vector<DeviceInfo> listDevices() {
    bool simSet = false;
    auto sim = detail::listSimDevices(simSet);
    if (simSet) return sim;
    return detail::listSgDevices();
}

std::unique_ptr<Device> openDevice(const DeviceInfo& info, std::string* error) {
    return info.simulated ? detail::openSimDevice(info, error) : detail::openSgDevice(info, error);
}

std::uint32_t commandTimeoutMs(std::uint8_t op) {
    switch (op) {
        case 0x35:  // SYNCHRONIZE CACHE
        case 0x5B:  // CLOSE TRACK/SESSION
        case 0xA1:  // BLANK
        case 0x04:  // FORMAT UNIT
            return 10 * 60 * 1000;
        case 0x2A:  // WRITE(10)
        case 0xAA:  // WRITE(12)
        case 0x5D:  // SEND CUE SHEET
        case 0x53:  // RESERVE TRACK
            return 2 * 60 * 1000;
        default:
            return 60 * 1000;
    }
}

namespace detail {

void fixedSense(std::uint8_t* s, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::memset(s, 0, 32);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
}

void senseToFixed(std::uint8_t* s) {
    std::uint8_t code = s[0] & 0x7F;
    if (code != 0x72 && code != 0x73) return;
    // Copied out first, because fixedSense clears the same 32-byte buffer before filling it.
    std::uint8_t key = s[1] & 0x0F, asc = s[2], ascq = s[3];
    fixedSense(s, key, asc, ascq);
    // Code 73h reports a deferred error, whose fixed-format counterpart is 71h, not the 70h just
    // written.
    if (code == 0x73) s[0] = 0x71;  // deferred error
}

}  // namespace detail
}  // namespace talmo::scsi
