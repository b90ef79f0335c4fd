#include "firmware_image.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "win/file.h"
#include "win/text.h"

namespace talmo::devices {

namespace {

constexpr std::uint32_t kMagic = 0x534F5351;  // "QSOS"
constexpr std::uint32_t kHeaderVersion = 0x00010200;
constexpr std::size_t kCrcOffset = 12;
constexpr std::size_t kEndOffset = 20;
constexpr std::size_t kHeaderSize = 32;  // the checked area begins right after it
constexpr std::size_t kAreaStart = kHeaderSize;

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kTable = makeTable();

std::uint32_t word(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The header's verdict over the bytes of a whole file: 0 when sound, else kFirmwareBadHeader.
// The checked area is the whole image after the header, so that no part of what the player runs
// escapes the CRC: a header alone, or one whose area ends early, is no image.
std::uint32_t checkHeader(const std::uint8_t* data, std::uint64_t size) {
    if (size <= kHeaderSize || size > kLargestFirmwareImage) return kFirmwareBadHeader;
    if (word(data) != kMagic && word(data + 4) != kHeaderVersion) return kFirmwareBadHeader;
    if (word(data + kEndOffset) != size) return kFirmwareBadHeader;
    return 0;
}

// The file opened read-only and mapped whole; `result` says what failed.
struct MappedImage {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const std::uint8_t* view = nullptr;
    std::uint64_t size = 0;
    std::uint32_t result = 0;

    explicit MappedImage(const std::u16string& path) {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            result = kFirmwareOpenFailed;
            return;
        }
        LARGE_INTEGER length{};
        if (!GetFileSizeEx(file, &length)) {
            result = kFirmwareOpenFailed;
            return;
        }
        size = static_cast<std::uint64_t>(length.QuadPart);
        // An empty file has nothing to map, and too short or too long a file is no image.
        if (size <= kHeaderSize || size > kLargestFirmwareImage) {
            result = kFirmwareBadHeader;
            return;
        }
        mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!mapping) {
            result = kFirmwareMappingFailed;
            return;
        }
        view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        if (!view) result = kFirmwareViewFailed;
    }
    // The clean-up bits. Releasing a handle that was never obtained counts as a failed release,
    // so an unopenable file answers 0x71, a failed mapping 0x32 and a failed view 0x13.
    std::uint32_t close() {
        const bool failedEarly = result == kFirmwareOpenFailed ||
                                 result == kFirmwareMappingFailed || result == kFirmwareViewFailed;
        std::uint32_t bits = 0;
        if (view ? !UnmapViewOfFile(view) : failedEarly) bits |= kFirmwareUnmapFailed;
        if (mapping ? !CloseHandle(mapping) : failedEarly) bits |= kFirmwareCloseMappingFailed;
        if (file != INVALID_HANDLE_VALUE ? !CloseHandle(file) : failedEarly)
            bits |= kFirmwareCloseFileFailed;
        view = nullptr;
        mapping = nullptr;
        file = INVALID_HANDLE_VALUE;
        return bits;
    }
    ~MappedImage() { close(); }
};

}  // namespace

std::uint32_t firmwareCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF];
    return crc;
}

std::uint32_t verifyFirmwareImage(const std::u16string& path) {
    MappedImage image(path);
    std::uint32_t result = image.result;
    if (result == 0) result = checkHeader(image.view, image.size);
    if (result == 0) {
        const std::uint32_t end = word(image.view + kEndOffset);
        const std::uint32_t stored = word(image.view + kCrcOffset);
        const std::uint32_t computed = firmwareCrc(image.view + kAreaStart, end - kAreaStart);
        if (computed == stored) {
            std::printf("The file image is VERIFIED with CRC32 %#x\n", computed);
        } else {
            std::printf("The file image DOES NOT VERIFY!\n Calculated CRC32 is %#x", computed);
            std::printf("  Value from Header file is %#x", stored);
            result = kFirmwareCrcMismatch;
        }
        std::fflush(stdout);
    }
    return result | image.close();
}

bool firmwareHeaderIsSound(const std::u16string& path, std::uint32_t versionOffset) {
    MappedImage image(path);
    return image.result == 0 && checkHeader(image.view, image.size) == 0 &&
           std::uint64_t(versionOffset) + 12 <= image.size;
}

bool firmwareImageRestorable(const std::u16string& path, std::uint32_t versionOffset) {
    return firmwareHeaderIsSound(path, versionOffset) &&
           verifyFirmwareImage(path) == kFirmwareVerified;
}

std::u16string readFirmwareVersion(const std::u16string& path, std::uint32_t offset) {
    if (path.empty()) return {};
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    char text[12] = {};
    DWORD got = 0;
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    const bool read = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                      ReadFile(h, text, sizeof text, &got, nullptr) && got == sizeof text;
    CloseHandle(h);
    if (!read) return {};
    return talmo::text::toWide(std::string_view(text, strnlen(text, sizeof text)), CP_ACP);
}

}  // namespace talmo::devices
