/*
 * Turns a bitmap into 2-bit greys by passing it through one to three stages, each of which
 * converts the file header, the information header and the pixels and hands its result to the
 * next. ConvertInfo does the groundwork: it notes the incoming depth, computes thresholds and
 * builds levelMap_, in which ConvertPixels then looks the pixels up, so BinaryInfo must come
 * before BinaryPixels. Level 0 is the lightest grey in every stage. Only the last stage writes to
 * the file, in BinaryPixels. FactoryStreamWrite::Create picks the stages from the source's depth
 * and colour count.
 */
#include "stream_write.h"

#include <algorithm>
#include <cstring>

#include "file_util.h"

namespace talmo::desk {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// Stops at 256 entries, as many as an 8-bit pixel can index. When count is 0 the pointer must not
// be read.
const Bgrx* tableOf(const std::uint8_t* info, std::size_t size, std::size_t* count) {
    *count = size > kBitmapInfoHeaderSize ? (size - kBitmapInfoHeaderSize) / 4 : 0;
    *count = std::min<std::size_t>(*count, 256);
    return reinterpret_cast<const Bgrx*>(info + kBitmapInfoHeaderSize);
}

}  // namespace

StreamWrite::StreamWrite(const CDib& source, FileUtil& output, std::uint32_t levels,
                         std::uint8_t bits, std::unique_ptr<StreamWrite> next)
    : source_(source), output_(output), levels_(levels), bits_(bits), next_(std::move(next)) {}

StreamWrite::~StreamWrite() = default;

// Weights blue and green by 0.3 and red by 0.4, then drops the fraction: blue 10, green 20 and red
// 31 give 21.4, so 21.
int StreamWrite::luminance(const Bgrx& c) {
    const double v = 0.3 * c.blue + 0.3 * c.green + 0.4 * c.red;
    const int d = static_cast<int>(v);
    return d > 255 ? 255 : d;
}

// Lays equal grey steps from white down to black: 4 levels step by 85 and give 255, 170, 85, 0.
// Needs at least 2 levels and info_ already sized for the entries.
void StreamWrite::FillPalette() {
    auto* palette = reinterpret_cast<Bgrx*>(info_.data() + kBitmapInfoHeaderSize);
    const std::uint32_t step = 255 / (levels_ - 1);
    for (std::uint32_t i = 0; i < levels_; ++i) {
        const auto g = static_cast<std::uint8_t>(255 - step * i);
        palette[i] = {g, g, g, 0};
    }
}

// Splits the range from the lightest to the darkest average into levels_ bands. The last threshold
// is low itself, so the last band takes the division's remainder: averages from 0 to 255 in 16
// levels step by 15, and the final band runs from 30 down to 0.
void StreamWrite::spreadThresholds(const Bgrx* table, std::size_t count) {
    int low = 0, high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int average = (table[i].red + table[i].green + table[i].blue) / 3;
        if (i == 0 || average < low) low = average;
        if (i == 0 || average > high) high = average;
    }
    thresholds_.assign(levels_ + 1, 0);
    const int step = (high - low) / static_cast<int>(levels_);
    for (std::uint32_t j = 0; j < levels_; ++j)
        thresholds_[j] = high - step * static_cast<int>(j);
    thresholds_[levels_] = low;
}

// Band j holds the values above thresholds_[j + 1] up to and including thresholds_[j]; closedLast
// lets the darkest band include its lower end too. A value outside all bands gets level 0.
std::uint8_t StreamWrite::bandLevel(int d, bool closedLast) const {
    for (std::uint32_t j = 0; j < levels_; ++j) {
        const bool last = j + 1 == levels_;
        const bool above = closedLast && last ? thresholds_[j + 1] <= d : thresholds_[j + 1] < d;
        if (above && d <= thresholds_[j]) return static_cast<std::uint8_t>(j);
    }
    return 0;
}

void StreamWrite::ConvertFileHeader(const std::uint8_t*, std::size_t) {
    const std::uint32_t offset =
        std::uint32_t(kBitmapFileHeaderSize + kBitmapInfoHeaderSize) + GetPaletteBytes();
    fileHeader_[0] = 'B';
    fileHeader_[1] = 'M';
    put32(fileHeader_ + 2, offset + static_cast<std::uint32_t>(stride() * height()));
    put32(fileHeader_ + 6, 0);
    put32(fileHeader_ + 10, offset);
}

void StreamWrite::ConvertInfo(const std::uint8_t* info, std::size_t size) {
    info_.assign(kBitmapInfoHeaderSize + GetPaletteBytes(), 0);
    std::memcpy(info_.data(), info, std::min(size, kBitmapInfoHeaderSize));
    // Must be read before the stage's own depth overwrites these bytes below; convertRows and
    // StreamWrite_8_256 depend on it.
    inBits_ = static_cast<std::uint16_t>(info_[14] | info_[15] << 8);
    put16(&info_[12], 1);
    put16(&info_[14], bits_);
    put32(&info_[20], 0);
    put32(&info_[24], 0);
    put32(&info_[28], 0);
    put32(&info_[32], GetLevelCount());
    FillPalette();
    std::size_t count = 0;
    const Bgrx* table = tableOf(info, size, &count);
    ComputeThresholds(table, count);
    // Pixel values beyond a short colour table keep level 0.
    levelMap_.fill(0);
    BuildLevelMap(table, count);
}

void StreamWrite::BinaryHeader(const std::uint8_t* header, std::size_t size) {
    ConvertFileHeader(header, size);
    if (next_) next_->BinaryHeader(fileHeader_, sizeof fileHeader_);
}

void StreamWrite::BinaryInfo(const std::uint8_t* info, std::size_t size) {
    ConvertInfo(info, size);
    if (next_) next_->BinaryInfo(info_.data(), info_.size());
}

void StreamWrite::BinaryPixels(const std::uint8_t* pixels, std::size_t size) {
    ConvertPixels(pixels, size);
    if (next_) {
        next_->BinaryPixels(pixels_.data(), pixels_.size());
        return;
    }
    const std::uint32_t header[8] = {32, bits_, width(), height(), 0, 0, width(), height()};
    std::uint8_t bytes[sizeof header];
    for (int i = 0; i < 8; ++i)
        put32(bytes + 4 * i, header[i]);
    output_.Write(bytes, sizeof bytes);
    const std::size_t rowBytes = stride();
    // Rows are held bottom-up, so the last one is the picture's top and goes out first. A short
    // write is not checked here: FileUtil remembers it and Printer::Finish asks.
    for (std::uint32_t row = height(); row-- > 0;)
        output_.Write(pixels_.data() + row * rowBytes, static_cast<std::uint32_t>(rowBytes));
}

template <typename Convert>
void StreamWrite::convertRows(const std::uint8_t* in, std::size_t size, std::size_t perOut,
                              Convert convert) {
    const std::uint64_t outStride = stride();
    pixels_.assign(outStride * height(), 0);
    const std::uint64_t inStride = bitmapStride(width(), inBits_);
    const std::uint64_t outBytes = (std::uint64_t(width()) * bits_ + 7) / 8;
    // Too little input, or an input depth too small for perOut, leaves the raster at level 0
    // instead of reading past a row. For 220 pixels going from 4 to 2 bits, 55 output bytes take
    // 110 input bytes, within the 112-byte row.
    if (size < inStride * height() || outBytes * perOut > inStride) return;
    for (std::uint32_t row = 0; row < height(); ++row) {
        const std::uint8_t* from = in + row * inStride;
        std::uint8_t* to = pixels_.data() + row * outStride;
        for (std::uint64_t k = 0; k < outBytes; ++k)
            to[k] = convert(from + k * perOut);
    }
}

// 8 bits, 256 greys.

StreamWrite_8_256::StreamWrite_8_256(const CDib& source, FileUtil& output,
                                     std::unique_ptr<StreamWrite> next)
    : StreamWrite(source, output, 256, 8, std::move(next)) {}

void StreamWrite_8_256::FillPalette() {
    auto* palette = reinterpret_cast<Bgrx*>(info_.data() + kBitmapInfoHeaderSize);
    for (int i = 0; i < 256; ++i) {
        const auto g = static_cast<std::uint8_t>(255 - i);
        palette[i] = {g, g, g, 0};
    }
}

void StreamWrite_8_256::ComputeThresholds(const Bgrx*, std::size_t) {
    thresholds_.assign(257, 0);
    for (int j = 0; j < 256; ++j)
        thresholds_[j] = 255 - j;
    // Makes band 255 impossible to meet, since d would have to be at least 255 and at most 0; so 0
    // falls to band 254.
    thresholds_[256] = 255;
}

void StreamWrite_8_256::BuildLevelMap(const Bgrx* table, std::size_t count) {
    // The last band that holds d, both ends closed: 255 - d, and 254 for black.
    auto level = [this](int d) {
        std::uint8_t found = 0;
        for (int j = 0; j < 256; ++j)
            if (thresholds_[j + 1] <= d && d <= thresholds_[j])
                found = static_cast<std::uint8_t>(j);
        return found;
    };
    if (inBits_ > 8) {
        // True colour: pixels are looked up by their luminance.
        for (int d = 0; d < 256; ++d)
            levelMap_[d] = level(d);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        levelMap_[i] = level(luminance(table[i]));
}

void StreamWrite_8_256::ConvertPixels(const std::uint8_t* in, std::size_t size) {
    if (inBits_ == 8) {
        pixels_.assign(stride() * height(), 0);
        if (size < pixels_.size()) return;
        for (std::size_t i = 0; i < pixels_.size(); ++i)
            pixels_[i] = levelMap_[in[i]];
        return;
    }
    if (inBits_ != 24) {
        pixels_.assign(stride() * height(), 0);
        return;
    }
    convertRows(in, size, 3, [this](const std::uint8_t* p) {
        // Each product is truncated by itself, unlike in luminance: white gives 76 + 76 + 102 =
        // 254 and so level 1, which the next stage still puts in its lightest band.
        const int d = static_cast<int>(0.3 * p[0]) + static_cast<int>(0.3 * p[1]) +
                      static_cast<int>(0.4 * p[2]);
        return levelMap_[std::min(d, 255)];
    });
}

// 4 bits, 16 greys.

StreamWrite_4_16::StreamWrite_4_16(const CDib& source, FileUtil& output,
                                   std::unique_ptr<StreamWrite> next)
    : StreamWrite(source, output, 16, 4, std::move(next)) {}

void StreamWrite_4_16::ComputeThresholds(const Bgrx* table, std::size_t count) {
    spreadThresholds(table, count);
}

void StreamWrite_4_16::BuildLevelMap(const Bgrx* table, std::size_t count) {
    // With the last band open, a luminance of 0 at the low end would get level 0.
    // StreamWrite_8_256 emits nothing above 254, which is grey 1 and falls in the band from 30
    // down, level 15.
    for (std::size_t i = 0; i < count; ++i)
        levelMap_[i] = bandLevel(luminance(table[i]), false);
}

void StreamWrite_4_16::ConvertPixels(const std::uint8_t* in, std::size_t size) {
    convertRows(in, size, 2, [this](const std::uint8_t* p) {
        return static_cast<std::uint8_t>(levelMap_[p[0]] << 4 | levelMap_[p[1]]);
    });
}

// 4 bits, 4 greys.

StreamWrite_4_4::StreamWrite_4_4(const CDib& source, FileUtil& output,
                                 std::unique_ptr<StreamWrite> next)
    : StreamWrite(source, output, 4, 4, std::move(next)) {}

void StreamWrite_4_4::ComputeThresholds(const Bgrx* table, std::size_t count) {
    spreadThresholds(table, count);
}

void StreamWrite_4_4::BuildLevelMap(const Bgrx* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        levelMap_[i] = bandLevel(luminance(table[i]), true);
}

void StreamWrite_4_4::ConvertInfo(const std::uint8_t* info, std::size_t size) {
    StreamWrite::ConvertInfo(info, size);
    // Has to follow the base call, which zeroes this image size field.
    put32(&info_[20], static_cast<std::uint32_t>(stride() * height()));
}

void StreamWrite_4_4::ConvertPixels(const std::uint8_t* in, std::size_t size) {
    convertRows(in, size, 1, [this](const std::uint8_t* p) {
        return static_cast<std::uint8_t>(levelMap_[p[0] >> 4] << 4 | levelMap_[p[0] & 15]);
    });
}

// 2 bits, 4 greys.

StreamWrite_2_4::StreamWrite_2_4(const CDib& source, FileUtil& output,
                                 std::unique_ptr<StreamWrite> next)
    : StreamWrite(source, output, 4, 2, std::move(next)) {}

void StreamWrite_2_4::ComputeThresholds(const Bgrx* table, std::size_t count) {
    // From a palette of 16 greys the thresholds are 255, 192, 129, 66 and 0, so indices fold in
    // fours: 0 to 3 become 0, and 12 to 15 become 3. After StreamWrite_4_4 the greys 255, 170, 85
    // and 0 keep levels 0 to 3 and only the packing changes.
    spreadThresholds(table, count);
}

void StreamWrite_2_4::BuildLevelMap(const Bgrx* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        levelMap_[i] = bandLevel(luminance(table[i]), true);
}

void StreamWrite_2_4::ConvertPixels(const std::uint8_t* in, std::size_t size) {
    convertRows(in, size, 2, [this](const std::uint8_t* p) {
        // Packs four pixels, the leftmost in the top bits: with a map that keeps 0 to 3 as they
        // are, bytes 0x01 and 0x23 become 0x1B.
        return static_cast<std::uint8_t>(levelMap_[p[0] >> 4] << 6 | levelMap_[p[0] & 15] << 4 |
                                         levelMap_[p[1] >> 4] << 2 | levelMap_[p[1] & 15]);
    });
}

// The chains.

std::unique_ptr<StreamWrite> FactoryStreamWrite::Create(const CDib& source, FileUtil& output,
                                                        std::uint32_t bits, std::uint32_t levels) {
    if (bits != 2 || levels != 4) return nullptr;
    const std::uint16_t depth = source.bitCount();
    std::uint64_t colors = source.colorsUsed();
    if (colors == 0) colors = depth >= 32 ? 1 : std::uint64_t(1) << depth;
    if (depth == 4 && colors <= 4)
        return std::make_unique<StreamWrite_2_4>(source, output, nullptr);
    // The first stage cuts the colours to 4 levels while pixels stay 4 bits wide; the second packs
    // them into 2 bits.
    if (depth == 4 && colors == 16)
        return std::make_unique<StreamWrite_4_4>(
            source, output, std::make_unique<StreamWrite_2_4>(source, output, nullptr));
    // 16- and 32-bit pixels are read by no stage.
    if ((depth == 8 || depth == 24) && colors >= 256)
        return std::make_unique<StreamWrite_8_256>(
            source, output,
            std::make_unique<StreamWrite_4_16>(
                source, output, std::make_unique<StreamWrite_2_4>(source, output, nullptr)));
    // Also reached by 1-bit bitmaps, 4-bit ones with 5 to 15 colours, and 8- or 24-bit ones
    // declaring fewer than 256; Printer::Print then answers 6.
    return nullptr;
}

}  // namespace talmo::desk
