/*
 * Reads a Windows bitmap into memory and hands it on in three parts. Load checks the headers
 * against the file size and the side limit before it allocates the pixels, then fills info_ and
 * pixels_ together or leaves both empty. The accessors decode their fields from info_ on demand,
 * so they answer 0 until a Load succeeds. WriteTo passes on what the last Load kept.
 */
#include "dib.h"

#include <cstring>

#include "file_util.h"
#include "printer.h"

namespace talmo::desk {

namespace {

std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::int32_t i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(u32(p));
}

constexpr std::uint64_t kMaxHeaders = 64 * 1024;  // far beyond any header and colour table

// Reads in pieces of at most 1 GiB because FileUtil::Read takes a 32-bit size. A short piece ends
// it with false; a size of 0 succeeds without reading.
bool readWhole(FileUtil& file, void* buffer, std::uint64_t size) {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const std::uint32_t part = size > 0x40000000u ? 0x40000000u : std::uint32_t(size);
        const std::uint32_t got = file.Read(at, part);
        if (got != part) return false;
        at += got;
        size -= got;
    }
    return true;
}

}  // namespace

std::int32_t CDib::width() const {
    return info_.size() >= 12 ? i32(&info_[4]) : 0;
}
std::int32_t CDib::height() const {
    return info_.size() >= 12 ? i32(&info_[8]) : 0;
}
std::uint16_t CDib::bitCount() const {
    return info_.size() >= 16 ? u16(&info_[14]) : 0;
}
std::uint32_t CDib::colorsUsed() const {
    return info_.size() >= 36 ? u32(&info_[32]) : 0;
}

std::uint64_t CDib::Load(FileUtil& file) {
    info_.clear();
    pixels_.clear();
    const std::uint64_t fileSize = file.GetSize();
    if (!readWhole(file, fileHeader_, kBitmapFileHeaderSize) || fileHeader_[0] != 'B' ||
        fileHeader_[1] != 'M')
        return 0;
    const std::uint64_t pixelOffset = u32(fileHeader_ + 10);
    // Leaves at least 40 bytes between the file header and the pixels, which the fixed-offset
    // reads below rely on, and keeps the later subtraction from the file size from wrapping.
    if (pixelOffset < kBitmapFileHeaderSize + kBitmapInfoHeaderSize || pixelOffset > fileSize ||
        pixelOffset - kBitmapFileHeaderSize > kMaxHeaders)
        return 0;
    std::vector<std::uint8_t> headers(pixelOffset - kBitmapFileHeaderSize);
    if (!readWhole(file, headers.data(), headers.size())) return 0;

    const std::uint64_t headerSize = u32(&headers[0]);
    const std::int32_t w = i32(&headers[4]);
    const std::int32_t h = i32(&headers[8]);
    const std::uint16_t bits = u16(&headers[14]);
    const std::uint32_t compression = u32(&headers[16]);
    const std::uint32_t used = u32(&headers[32]);
    if (headerSize < kBitmapInfoHeaderSize || headerSize > headers.size()) return 0;
    // The stages read uncompressed rows stored bottom-up only.
    if (compression != 0 || h <= 0 || w <= 0 || w > kBitmapMaxSide || h > kBitmapMaxSide) return 0;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
    std::uint64_t colors = used;
    if (bits <= 8) {
        if (used > (1u << bits)) return 0;  // the table would run into the pixels
        if (used == 0) colors = 1u << bits;
    }
    if (headerSize + 4 * colors > headers.size()) return 0;

    // 220 pixels of 24 bits make 660-byte rows, so 176 rows need 116160 bytes; with both sides
    // capped, the largest bitmap takes 1 GiB.
    const std::uint64_t pixelBytes = bitmapStride(std::uint64_t(w), bits) * std::uint64_t(h);
    if (fileSize - pixelOffset < pixelBytes) return 0;

    info_.resize(kBitmapInfoHeaderSize + 4 * colors);
    std::memcpy(info_.data(), headers.data(), kBitmapInfoHeaderSize);
    // The table starts after the stored header, which may be longer than 40 bytes, but is kept
    // right behind the first 40, where info() promises it.
    std::memcpy(info_.data() + kBitmapInfoHeaderSize, headers.data() + headerSize, 4 * colors);
    pixels_.resize(pixelBytes);
    if (!readWhole(file, pixels_.data(), pixelBytes)) {
        info_.clear();
        pixels_.clear();
        return 0;
    }
    return pixelOffset + pixelBytes;
}

std::uint64_t CDib::WriteTo(Printer& printer) const {
    printer.WriteFileHeader(fileHeader_, kBitmapFileHeaderSize);
    printer.WriteInfo(info_.data(), info_.size());
    printer.WritePixels(pixels_.data(), pixels_.size());
    return kBitmapFileHeaderSize + info_.size() + pixels_.size();
}

}  // namespace talmo::desk
