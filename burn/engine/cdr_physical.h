// The shared base of every drive class: the device index, the feature flags, the drive letter and
// the drive database record the object owns.
#pragma once

#include <cstdint>

#include "I_CDRClass.h"
#include "drive_db.h"
#include "transport.h"

namespace talmo::burn {

class CdrClassPhysical : public I_CDRClass {
  public:
    CdrClassPhysical(std::uint32_t device, I_CDR4DriveDB* db) : device_(device), db_(db) {}
    // The derived classes delete the drive database object they own.
    ~CdrClassPhysical() override = default;

    char GetDriveLetter() override { return letter_; }
    std::uint32_t GetDeviceIndex() override { return device_; }
    std::uint32_t GetFeatures() override { return features_; }
    int GetInquiry(char* text29) override { return COMS_Inquiry(device_, text29) ? 1 : 0; }
    I_CDR4DriveDB* GetDriveDb() override { return db_; }

  protected:
    std::uint32_t device_;
    std::uint32_t features_ = 0;
    char letter_ = 0;
    I_CDR4DriveDB* db_;
};

}  // namespace talmo::burn
