// Shared inside the SCSI layer only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/scsi.h"

namespace talmo::scsi::detail {

// The machine's /dev/sr* drives.
std::vector<DeviceInfo> listSgDevices();
std::unique_ptr<Device> openSgDevice(const DeviceInfo& info, std::string* error);

// TALMO_MMCSIM's drives; `set` tells whether the variable is set at all.
std::vector<DeviceInfo> listSimDevices(bool& set);
std::unique_ptr<Device> openSimDevice(const DeviceInfo& info, std::string* error);

// Fixed-format sense (18 bytes used) from key, ASC and ASCQ.
void fixedSense(std::uint8_t* sense32, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
// Descriptor-format sense (72h/73h) rewritten in fixed format, in place.
void senseToFixed(std::uint8_t* sense32);

}  // namespace talmo::scsi::detail
