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

// Answers a control code sent to a volume handle through one of two handlers. The property query
// is built wholly from the stored drive record, while a pass-through request is parsed by byte
// offset, sent on through scsiToDrive and written back in the same layout. Both check the caller's
// sizes before they write to its buffer, and set the returned count only on success. The entry
// point zeroes that count first, so a refused call leaves it at 0.
std::string padded(const std::string& s, std::size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

BOOL queryProperty(const talmo::fs::DriveInfo& d, const void* in, DWORD inSize, void* out,
                   DWORD outSize, LPDWORD returned) {
    if (!in || inSize < 8) return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY q;
    // Only 8 bytes are required and copied: the property id and the query type. The rest of q
    // stays unset and must not be read.
    std::memcpy(&q, in, 8);
    if (q.PropertyId != StorageDeviceProperty)
        return talmo::fs::detail::fail(ERROR_INVALID_FUNCTION);
    if (q.QueryType == PropertyExistsQuery) {
        if (returned) *returned = 0;
        return TRUE;
    }
    if (q.QueryType != PropertyStandardQuery)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    // Room for the header alone is enough, so a caller can ask once for Size, allocate that much
    // and ask again.
    if (!out || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return talmo::fs::detail::fail(ERROR_INSUFFICIENT_BUFFER);

    // The descriptor, then the texts it points to, each ending with a zero.
    std::vector<unsigned char> block(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    // Offset 0 means the text is absent. No real text can get it, since the block already starts
    // with the descriptor. With S the descriptor's size, vendor lands at S, product at S+9,
    // revision at S+26 and serial, if there is one, at S+31.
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
    // Copied in last, because the offsets and the total size are known only once all texts are
    // appended.
    std::memcpy(block.data(), &desc, sizeof desc);
    // As Windows does: what fits, with the full size in the header.
    const DWORD n = std::min<DWORD>(outSize, desc.Size);
    std::memcpy(out, block.data(), n);
    if (returned) *returned = n;
    return TRUE;
}

// The top byte is widened to unsigned before its shift, since as an int a value of 0x80 or more
// would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

void putLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The pass-through request block: parsed, sent along the drive's SCSI road, and filled in as
// Windows fills it (status, bytes received, sense length).
BOOL passThrough(const talmo::fs::DriveInfo& d, const void* in, DWORD inSize, void* out,
                 DWORD outSize, LPDWORD returned) {
    if (!in || !out || inSize < 44 || outSize < 44)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    // A private copy, as the caller may pass one buffer for both input and output.
    std::vector<unsigned char> req(static_cast<const unsigned char*>(in),
                                   static_cast<const unsigned char*>(in) + inSize);
    // The request's own length field selects the layout. Pointer-sized fields move the offsets and
    // the command bytes in the 64-bit one.
    const unsigned length = req[0] | (req[1] << 8);
    std::size_t cdbAt;
    std::uint64_t bufferOffset, senseOffset;
    if (length == 44) {  // the 32-bit layout
        cdbAt = 28;
        bufferOffset = le32(&req[20]);
        senseOffset = le32(&req[24]);
    } else if (length == 56 && inSize >= 56 && outSize >= 56) {  // the 64-bit layout
        cdbAt = 36;
        bufferOffset = le32(&req[24]) | (std::uint64_t(le32(&req[28])) << 32);
        senseOffset = le32(&req[32]);
    } else {
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    }
    const unsigned cdbLength = req[6];
    // At most 16 command bytes keeps the copy inside the request: 28+16=44 and 36+16=52, within
    // 56. Only transfers from the device are accepted.
    if (cdbLength == 0 || cdbLength > 16 || req[8] != SCSI_IOCTL_DATA_IN)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    talmo::fs::ScsiCommand command;
    command.cdb.assign(req.begin() + cdbAt, req.begin() + cdbAt + cdbLength);
    command.transferLength = le32(&req[12]);
    command.senseLength = req[7];
    command.timeoutSeconds = le32(&req[16]);
    // The offset is tested first so that the subtraction cannot wrap. With outSize 100 and offset
    // 44, up to 56 bytes may be asked for.
    if (bufferOffset > outSize || command.transferLength > outSize - bufferOffset)
        return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    talmo::fs::ScsiAnswer answer;
    if (!talmo::fs::detail::scsiToDrive(d, command, answer)) return FALSE;
    auto* o = static_cast<unsigned char*>(out);
    // With separate buffers the request is copied over first, so the fields not filled in below
    // read back as they were sent.
    if (o != static_cast<const void*>(in))
        std::memcpy(o, req.data(), std::min<std::size_t>(inSize, outSize));
    if (!answer.data.empty()) std::memcpy(o + bufferOffset, answer.data.data(), answer.data.size());
    o[2] = answer.status;
    std::size_t sense = answer.sense.size();
    // Sense data that would not fit is dropped and reported as length 0; the call still succeeds.
    if (senseOffset > outSize || sense > outSize - senseOffset) sense = 0;
    if (sense) std::memcpy(o + senseOffset, answer.sense.data(), sense);
    o[7] = static_cast<unsigned char>(sense);
    // Bytes 12 to 15 held the length asked for and now hold the length received.
    putLe32(o + 12, static_cast<std::uint32_t>(answer.data.size()));
    // Never less than the request block itself: offset 80 with 36 bytes received gives 116, while
    // offset 0 with none gives 44 in the 32-bit layout.
    if (returned)
        *returned =
            static_cast<DWORD>(std::max<std::uint64_t>(length, bufferOffset + answer.data.size()));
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
