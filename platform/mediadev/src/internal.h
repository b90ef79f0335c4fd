// Shared inside the media-device layer only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/mdsp.h"
#include "win/mswmdm.h"

namespace talmo::mediadev::detail {

enum class Transport { Mtp, MassStorage, Provider };

// What a device object knows of its device (a snapshot taken when it was listed).
struct DeviceRecord {
    Transport transport = Transport::Mtp;
    std::u16string canonicalName;
    std::u16string name;          // friendly name
    std::u16string manufacturer;  // vendor text
    std::u16string serial;
    std::string folder;   // simulated MTP storage
    char16_t letter = 0;  // mass-storage drive
    bool usb = false;     // a real MTP player: its USB bus and device numbers
    std::uint32_t usbBus = 0;
    std::uint32_t usbDevice = 0;
    std::u16string model, firmware, vendorExtension;
    com::ComPtr<IMDSPDevice> provided;  // a provider's device
};

// Every device present now: simulated MTP players first (in the order they came), then the
// providers' devices, then the mass-storage players by drive letter (less those a provider
// device of the same name stands for).
std::vector<DeviceRecord> listDevices();
// Whether the device of a canonical name is still present.
bool isPresent(const DeviceRecord& record);

// A device object over a record.
IWMDMDevice3* newDevice(const DeviceRecord& record);  // one reference
// An enumerator over device objects.
IWMDMEnumDevice* newEnumerator(std::vector<com::ComPtr<IWMDMDevice>> devices);  // one reference

// A storage over a file or folder of a mass-storage player (Windows-form path; the drive's root
// storage is "X:\\"). One reference.
IWMDMStorage2* newFolderStorage(const std::u16string& path);
// An enumerator over storages. One reference.
IWMDMEnumStorage* newStorageEnumerator(std::vector<com::ComPtr<IWMDMStorage>> items);

// The devices the registered service providers offer now (providers are created on first need
// and kept for the life of the process).
std::vector<DeviceRecord> providerDevices();
// A device object over a provider's device. One reference.
IWMDMDevice3* newProviderDevice(const DeviceRecord& record);

// Copies a text with its terminator into nMaxChars characters (WMDM_E_BUFFERTOOSMALL when it
// does not fit; nothing is written then).
HRESULT copyText(const std::u16string& text, LPWSTR out, UINT maxChars);

// The MTP canonical name of a simulated device; the serial cleaned and cut.
std::u16string mtpCanonicalName(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial);

}  // namespace talmo::mediadev::detail
