// Device controls on volumes, answered from the drive table's device identity.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win/ioctl.h"

namespace {

using talmo::fs::detail::VolumeObject;

std::string padded(const std::string& s, std::size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

// Standard INQUIRY data of the drive's device (56 bytes, as the identity query reads them).
std::vector<unsigned char> inquiryData(const talmo::fs::DriveInfo& d) {
    std::vector<unsigned char> data(56, 0);
    data[0] = d.type == DRIVE_CDROM ? 0x05 : 0x00;
    data[1] = (d.type == DRIVE_REMOVABLE || d.type == DRIVE_CDROM) ? 0x80 : 0x00;
    data[2] = 0x05;
    data[3] = 0x02;
    data[4] = static_cast<unsigned char>(data.size() - 5);
    const std::string vendor = padded(d.vendor, 8), product = padded(d.product, 16),
                      revision = "1.00", serial = padded(d.serial, 20);
    std::memcpy(&data[8], vendor.data(), 8);
    std::memcpy(&data[16], product.data(), 16);
    std::memcpy(&data[32], revision.data(), 4);
    std::memcpy(&data[36], serial.data(), 20);
    return data;
}

BOOL queryProperty(const talmo::fs::DriveInfo& d, const void* in, DWORD inSize, void* out,
                   DWORD outSize, LPDWORD returned) {
    if (!in || inSize < 8) return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY q;
    std::memcpy(&q, in, 8);
    if (q.PropertyId != StorageDeviceProperty)
        return talmo::fs::detail::fail(ERROR_INVALID_FUNCTION);
    if (q.QueryType == PropertyExistsQuery) {
        if (returned) *returned = 0;
        return TRUE;
    }
    if (q.QueryType != PropertyStandardQuery)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    if (!out || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return talmo::fs::detail::fail(ERROR_INSUFFICIENT_BUFFER);

    // The descriptor, then the texts it points to, each ending with a zero.
    std::vector<unsigned char> block(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    auto addText = [&](const std::string& s) -> DWORD {
        if (s.empty()) return 0;
        const DWORD at = static_cast<DWORD>(block.size());
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
        return at;
    };
    STORAGE_DEVICE_DESCRIPTOR desc{};
    desc.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    desc.DeviceType = d.type == DRIVE_CDROM ? 0x05 : 0x00;
    desc.RemovableMedia = (d.type == DRIVE_REMOVABLE || d.type == DRIVE_CDROM) ? 1 : 0;
    desc.BusType = d.type == DRIVE_REMOVABLE ? BusTypeUsb
                   : d.type == DRIVE_CDROM   ? BusTypeAtapi
                                             : BusTypeAta;
    desc.VendorIdOffset = addText(padded(d.vendor, 8));
    desc.ProductIdOffset = addText(padded(d.product, 16));
    desc.ProductRevisionOffset = addText("1.00");
    desc.SerialNumberOffset = addText(d.serial);
    desc.Size = static_cast<DWORD>(block.size());
    std::memcpy(block.data(), &desc, sizeof desc);
    // As Windows does: what fits, with the full size in the header.
    const DWORD n = std::min<DWORD>(outSize, desc.Size);
    std::memcpy(out, block.data(), n);
    if (returned) *returned = n;
    return TRUE;
}

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

BOOL passThrough(const talmo::fs::DriveInfo& d, const void* in, DWORD inSize, void* out,
                 DWORD outSize, LPDWORD returned) {
    if (!in || !out || inSize < 44 || outSize < 44)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    std::vector<unsigned char> req(static_cast<const unsigned char*>(in),
                                   static_cast<const unsigned char*>(in) + inSize);
    const unsigned length = req[0] | (req[1] << 8);
    std::size_t transferAt, bufferAt, cdbAt;
    std::uint64_t bufferOffset;
    if (length == 44) {  // the 32-bit layout
        transferAt = 12;
        bufferAt = 20;
        cdbAt = 28;
        bufferOffset = le32(&req[bufferAt]);
    } else if (length == 56 && inSize >= 56 && outSize >= 56) {  // the 64-bit layout
        transferAt = 12;
        bufferAt = 24;
        cdbAt = 36;
        bufferOffset = le32(&req[bufferAt]) | (std::uint64_t(le32(&req[bufferAt + 4])) << 32);
    } else {
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    }
    (void)bufferAt;
    if (req[cdbAt] != 0x12) return talmo::fs::detail::fail(ERROR_INVALID_FUNCTION);
    const std::uint32_t transfer = le32(&req[transferAt]);
    const std::uint32_t allocation = req[cdbAt + 4];
    const auto data = inquiryData(d);
    const std::size_t n = std::min<std::size_t>({data.size(), transfer, allocation});
    if (bufferOffset > outSize || n > outSize - bufferOffset)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    auto* o = static_cast<unsigned char*>(out);
    if (o != req.data()) std::memcpy(o, req.data(), std::min<std::size_t>(inSize, outSize));
    std::memcpy(o + bufferOffset, data.data(), n);
    o[2] = 0;  // ScsiStatus: good
    if (returned) *returned = static_cast<DWORD>(std::max<std::uint64_t>(length, bufferOffset + n));
    return TRUE;
}

}  // namespace

extern "C" BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (lpOverlapped) return talmo::fs::detail::fail(ERROR_NOT_SUPPORTED);
    auto v = talmo::thread::handleAs<VolumeObject>(hDevice);
    if (!v) return talmo::fs::detail::fail(ERROR_INVALID_FUNCTION);
    switch (dwIoControlCode) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return queryProperty(v->drive, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                 lpBytesReturned);
        case IOCTL_SCSI_PASS_THROUGH:
            return passThrough(v->drive, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                               lpBytesReturned);
        default:
            return talmo::fs::detail::fail(ERROR_INVALID_FUNCTION);
    }
}
