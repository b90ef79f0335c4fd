// Device controls on a drive's volume ("\\.\X:" opened with CreateFileW).
//
// The identity of the device behind a drive (vendor, product, serial: the SCSI INQUIRY fields)
// comes from the drive table: from sysfs for the machine's own volumes, from the vendor=,
// product= and serial= keys of TALMO_DRIVES for test drives. Two controls are answered from it:
//   IOCTL_STORAGE_QUERY_PROPERTY  (StorageDeviceProperty, PropertyStandardQuery): a
//                                 STORAGE_DEVICE_DESCRIPTOR with the texts after it;
//   IOCTL_SCSI_PASS_THROUGH       an INQUIRY (operation code 12h) only, in the 32-bit request
//                                 layout (Length 44: DataTransferLength at 12, DataBufferOffset
//                                 at 20, the CDB at 28) or the 64-bit one (Length 56: the offset at
//                                 24, the CDB at 36); the standard INQUIRY data go to the data
//                                 buffer.
// Every other control fails with ERROR_INVALID_FUNCTION. Pass-through commands take the road of
// talmo::fs::sendScsiCommand below.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "win/base.h"
#include "win/drives.h"
#include "win/file.h"

#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_SCSI_PASS_THROUGH 0x0004D004u
#define IOCTL_SCSI_GET_ADDRESS 0x00041018u

#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

enum STORAGE_PROPERTY_ID { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };
enum STORAGE_BUS_TYPE {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusType1394 = 4,
    BusTypeSsa = 5,
    BusTypeFibre = 6,
    BusTypeUsb = 7,
    BusTypeRAID = 8,
};

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
};

struct STORAGE_DESCRIPTOR_HEADER {
    DWORD Version;
    DWORD Size;
};

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

extern "C" {
TALMO_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
}

namespace talmo::fs {

// One SCSI command that reads data from the device behind a volume.
struct ScsiCommand {
    std::vector<std::uint8_t> cdb;     // 6 to 16 bytes
    std::uint32_t transferLength = 0;  // bytes asked of the device
    std::uint8_t senseLength = 0;      // room for sense data
    std::uint32_t timeoutSeconds = 0;
};

// What came back. `data` holds only the bytes the device sent (never more than asked).
struct ScsiAnswer {
    bool completed = false;   // the command reached the device and it answered
    std::uint8_t status = 0;  // SCSI status byte (0 = good)
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> sense;
};

// Sends a data-in command to the device of a volume handle ("\\.\X:", opened for reading is
// enough). The device is reached through SG_IO on the whole disk behind the volume, opened
// read-only. When that node may not be opened (a user outside the `disk` group), an INQUIRY is
// answered from what the kernel already knows of the disk (its standard INQUIRY bytes in sysfs,
// else its vendor, model and revision texts); a test drive answers an INQUIRY from its vendor=,
// product= and serial= keys. Which of these answered is written as one line to the standard
// error. FALSE (ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_INVALID_FUNCTION for a
// command nobody can answer, or the system's error) when no answer came at all.
TALMO_API BOOL sendScsiCommand(HANDLE volume, const ScsiCommand& command, ScsiAnswer& answer);

// Tests: when set, every command goes to this function instead (null removes it). It receives
// the drive of the volume; answering FALSE is a transport failure.
using ScsiTransport = std::function<BOOL(const DriveInfo&, const ScsiCommand&, ScsiAnswer&)>;
TALMO_API void setScsiTransport(ScsiTransport transport);

}  // namespace talmo::fs
