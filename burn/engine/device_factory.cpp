// CreateDevice: the drive class for a device index.
#include <cstring>

#include "debug_log.h"
#include "device_classes.h"
#include "qsi4base.h"
#include "scsi_helpers.h"

namespace talmo::burn {

bool IsPlextorReader(std::uint32_t device) {
    if (COMS_GetDeviceCount() == 0) COMS_Open();
    if (device >= COMS_GetDeviceCount()) return false;
    CommandResult ignored{};
    TestUnitReady(device, &ignored);
    // 28 characters of identification plus a zero, so that strstr finds an end.
    char id[29] = {};
    COMS_Inquiry(device, id);
    for (const char* family : {"PLEXTOR CD-ROM PX-40", "PLEXTOR CD-ROM PX-32",
                               "PLEXTOR CD-ROM PX-20", "PLEXTOR CD-ROM PX-12"})
        if (std::strstr(id, family)) return true;
    return false;
}

// The caller owns the returned object; null means a bad index, an empty identification or no
// matching class.
I_CDRClass* CreateDevice(std::uint8_t device) {
    if (COMS_GetDeviceCount() == 0) COMS_Open();
    if (device >= COMS_GetDeviceCount()) return nullptr;
    char id[29] = {};
    COMS_Inquiry(device, id);
    if (!id[0]) return nullptr;
    I_CDR4DriveDB* record = new Cdr4DriveDBRegistry(id);
    if (!record->IsInRegistry()) {
        delete record;
        // Later tests and classes see null instead of an empty record.
        record = nullptr;
    } else {
        DebugLog("IN REGISTRY: %s", id);
    }
    // The first match wins, so the special recorders are asked before the general MMC class.
    if (IsVendorRwDrive(record)) return new PlextorRwClass(device, record);
    if (IsDvdRwDrive(device)) return new DvdRwClass(device, record);
    if (IsDvdPlusRwDrive(device)) return new DvdPrwClass(device, record);
    if (IsMmcDevice(device)) return new MmcClass(device, record);
    // A non-zero flag in the record gives the MMC class to a drive that failed the MMC test.
    if (record && record->GetFlag(kDriveDbFeatureKey) != 0) return new MmcClass(device, record);
    if (IsPlextorReader(device)) return NewPlextorClass(device, record);
    // No class took the record, so it is freed here.
    delete record;
    return nullptr;
}

}  // namespace talmo::burn
