// A Windows bitmap file read into memory: the file header, the information header with its colour
// table, and the pixel rows as stored (bottom-up, each padded to a multiple of 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talmo::desk {

class FileUtil;
class Printer;

inline constexpr std::size_t kBitmapFileHeaderSize = 14;
inline constexpr std::size_t kBitmapInfoHeaderSize = 40;
// Sides beyond this are refused before anything is allocated for them.
inline constexpr std::int32_t kBitmapMaxSide = 16384;

// One colour table entry as stored: blue, green, red, reserved.
struct Bgrx {
    std::uint8_t blue, green, red, reserved;
};

// Bytes of one stored row of `width` pixels of `bits` each.
constexpr std::uint64_t bitmapStride(std::uint64_t width, std::uint64_t bits) {
    return (width * bits + 31) / 32 * 4;
}

class CDib {
  public:
    virtual ~CDib() = default;

    // Reads the bitmap from the file's start. Answers the number of bytes read, 0 when the file
    // is not an uncompressed bottom-up bitmap whose rows are all there. A longer information
    // header (version 4 or 5) is kept by its first 40 bytes. Throws std::bad_alloc.
    std::uint64_t Load(FileUtil& file);
    // Hands the file header, the information header with colour table and the pixels to the
    // printer, in that order; answers the number of bytes handed over.
    std::uint64_t WriteTo(Printer& printer) const;

    std::int32_t width() const;
    std::int32_t height() const;
    std::uint16_t bitCount() const;
    // The header's colours-used field, as stored.
    std::uint32_t colorsUsed() const;
    const std::uint8_t* fileHeader() const { return fileHeader_; }
    // The 40-byte information header followed by the colour table.
    const std::vector<std::uint8_t>& info() const { return info_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  private:
    std::uint8_t fileHeader_[kBitmapFileHeaderSize] = {};
    std::vector<std::uint8_t> info_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace talmo::desk
