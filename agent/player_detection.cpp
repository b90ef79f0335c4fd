/*
 * Tells from a storage device's own descriptor whether a volume belongs to the brand's player. The
 * two query functions take the broadcast record of a volume, have the drive opened and its
 * descriptor read into a block, and pass that block with its returned length to a judge that
 * touches no device. The product judge runs the brand judge first, so a product name counts only
 * on a removable device with the right vendor. A query that fails gives 0, the same answer as a
 * foreign device.
 */
#include "player_detection.h"

#include <cstring>
#include <vector>

#include "utils.h"
#include "win/file.h"
#include "win/ioctl.h"

namespace agent {

const char* const kDetectionModels[2] = {"TALMO Q5", "Q5 20XB"};

namespace {

// The size of the block the query is given.
constexpr DWORD kDescriptorBlock = 551;

// Folds only A to Z, so the result does not depend on the locale, and bytes above 127 must match
// exactly.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Copied bytewise because nothing promises that the offset is aligned. The caller must have
// checked that four bytes at `at` were returned.
DWORD dwordAt(const BYTE* block, DWORD at) {
    DWORD n;
    std::memcpy(&n, block + at, sizeof n);
    return n;
}

// The zero-terminated text at `offset`, cut at the end of the returned bytes; nothing for an
// offset outside them.
std::string textAt(const BYTE* block, DWORD returned, DWORD offset) {
    // This test also keeps the subtraction below from wrapping around.
    if (offset == 0 || offset >= returned) return {};
    const char* start = reinterpret_cast<const char*>(block + offset);
    const std::size_t room = returned - offset;
    return std::string(start, strnlen(start, room));
}

}  // namespace

std::string TrimDeviceString(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && text[first] == ' ')
        ++first;
    std::size_t last = text.size();
    // Without the cast, a signed char would make codes above 127 negative and trim them as blanks.
    while (last > first && static_cast<unsigned char>(text[last - 1]) < 33)
        --last;
    return std::string(text.substr(first, last - first));
}

// Both offsets fit only from 20 bytes on, since the product's offset ends at 16 + 4.
// PlayerInDescriptor relies on this check before it reads at 16.
int BrandInDescriptor(const BYTE* block, DWORD returned) {
    // RemovableMedia at 10, VendorIdOffset at 12, ProductIdOffset at 16.
    if (!block || returned < 20) return 0;
    if (block[10] == 0) return 0;
    const DWORD vendorAt = dwordAt(block, 12);
    if (vendorAt == 0) return 0;
    return equalNoCase(TrimDeviceString(textAt(block, returned, vendorAt)), kPlayerVendor) ? 1 : 0;
}

int PlayerInDescriptor(const BYTE* block, DWORD returned, int count, const char* const* names) {
    if (BrandInDescriptor(block, returned) != 1) return 0;
    const std::string product = TrimDeviceString(textAt(block, returned, dwordAt(block, 16)));
    for (int i = count - 1; i >= 0; --i)
        if (names[i] && equalNoCase(product, names[i])) return 1;
    return 0;
}

namespace {

// The device-property answer of the record's drive; false when it could not be had.
bool queryDescriptor(const DEV_BROADCAST_VOLUME* record, std::vector<BYTE>& block,
                     DWORD& returned) {
    if (!record) return false;
    const char16_t letter = FirstDriveFromMask(record->dbcv_unitmask);
    // With no backslash after the colon the path names the volume itself, not its root folder.
    const char16_t path[] = {u'\\', u'\\', u'?', u'\\', letter, u':', 0};
    HANDLE volume = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    block.assign(kDescriptorBlock, 0);
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    returned = 0;
    const BOOL ok = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, block.data(),
                                    kDescriptorBlock, &returned, nullptr);
    if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    // A length above the block's size is refused, since the judges read up to `returned`.
    return ok && returned <= kDescriptorBlock;
}

}  // namespace

int QueryPlayerIdentity(const DEV_BROADCAST_VOLUME* record, int count, const char* const* names) {
    std::vector<BYTE> block;
    DWORD returned = 0;
    if (!queryDescriptor(record, block, returned)) return 0;
    return PlayerInDescriptor(block.data(), returned, count, names);
}

int QueryBrandVolume(const DEV_BROADCAST_VOLUME* record) {
    std::vector<BYTE> block;
    DWORD returned = 0;
    if (!queryDescriptor(record, block, returned)) return 0;
    return BrandInDescriptor(block.data(), returned);
}

}  // namespace agent
