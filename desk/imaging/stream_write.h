// The stages that turn a bitmap into the player's grey levels, one colour depth at a time, and the
// factory that chains them from the source's depth to the target's.
//
// Each stage converts the part the bitmap hands over (file header, information header with
// palette, pixel rows) into its own depth and passes its result to the next stage; the last stage
// writes the raw raster: eight 32-bit header words, then the rows top row first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dib.h"

namespace talmo::desk {

class FileUtil;

class StreamWrite {
  public:
    StreamWrite(const CDib& source, FileUtil& output, std::uint32_t levels, std::uint8_t bits,
                std::unique_ptr<StreamWrite> next);
    StreamWrite(const StreamWrite&) = delete;
    StreamWrite& operator=(const StreamWrite&) = delete;
    virtual ~StreamWrite();

    virtual void FillPalette();
    virtual std::uint32_t GetPaletteBytes() const { return 4 * levels_; }
    virtual std::uint32_t GetLevelCount() const { return levels_; }
    virtual void ComputeThresholds(const Bgrx* table, std::size_t count) = 0;
    virtual void BuildLevelMap(const Bgrx* table, std::size_t count) = 0;
    // Convert this stage's part, then pass the result on; the last stage writes.
    void BinaryHeader(const std::uint8_t* header, std::size_t size);
    void BinaryInfo(const std::uint8_t* info, std::size_t size);
    void BinaryPixels(const std::uint8_t* pixels, std::size_t size);
    virtual void ConvertFileHeader(const std::uint8_t* header, std::size_t size);
    virtual void ConvertInfo(const std::uint8_t* info, std::size_t size);
    virtual void ConvertPixels(const std::uint8_t* pixels, std::size_t size) = 0;

    std::uint8_t bits() const { return bits_; }
    const std::vector<std::uint8_t>& convertedPixels() const { return pixels_; }

  protected:
    std::uint32_t width() const { return static_cast<std::uint32_t>(source_.width()); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(source_.height()); }
    std::uint64_t stride() const { return bitmapStride(width(), bits_); }
    // Level of a palette entry's colour, grey from 255 (white) down to 0.
    static int luminance(const Bgrx& color);
    // Thresholds spread evenly between the darkest and the lightest entry of the table.
    void spreadThresholds(const Bgrx* table, std::size_t count);
    // The level whose band holds `d`: threshold j+1 < d <= threshold j, the last band closed
    // below when `closedLast`; 0 when no band holds it.
    std::uint8_t bandLevel(int d, bool closedLast) const;
    // Fills this stage's rows by converting each input row's pixel bytes: `perOut` input bytes
    // make one output byte, through `convert`.
    template <typename Convert>
    void convertRows(const std::uint8_t* in, std::size_t size, std::size_t perOut, Convert convert);

    const CDib& source_;
    FileUtil& output_;
    std::vector<std::uint8_t> pixels_;
    std::uint8_t fileHeader_[kBitmapFileHeaderSize] = {};
    std::vector<std::uint8_t> info_;
    std::uint32_t levels_;
    std::uint8_t bits_;
    std::unique_ptr<StreamWrite> next_;
    std::vector<int> thresholds_;
    std::array<std::uint8_t, 256> levelMap_{};
    std::uint16_t inBits_ = 0;  // the incoming rows' depth, from the incoming header
};

// 8 bits, 256 greys: from an 8-bit palette bitmap or a 24-bit true-colour one.
class StreamWrite_8_256 : public StreamWrite {
  public:
    StreamWrite_8_256(const CDib& source, FileUtil& output, std::unique_ptr<StreamWrite> next);
    void FillPalette() override;
    void ComputeThresholds(const Bgrx* table, std::size_t count) override;
    void BuildLevelMap(const Bgrx* table, std::size_t count) override;
    void ConvertPixels(const std::uint8_t* pixels, std::size_t size) override;
};

// 4 bits, 16 greys: from 8-bit rows.
class StreamWrite_4_16 : public StreamWrite {
  public:
    StreamWrite_4_16(const CDib& source, FileUtil& output, std::unique_ptr<StreamWrite> next);
    void ComputeThresholds(const Bgrx* table, std::size_t count) override;
    void BuildLevelMap(const Bgrx* table, std::size_t count) override;
    void ConvertPixels(const std::uint8_t* pixels, std::size_t size) override;
};

// 4 bits, 4 greys: from 4-bit rows of 16 colours.
class StreamWrite_4_4 : public StreamWrite {
  public:
    StreamWrite_4_4(const CDib& source, FileUtil& output, std::unique_ptr<StreamWrite> next);
    void ComputeThresholds(const Bgrx* table, std::size_t count) override;
    void BuildLevelMap(const Bgrx* table, std::size_t count) override;
    void ConvertInfo(const std::uint8_t* info, std::size_t size) override;
    void ConvertPixels(const std::uint8_t* pixels, std::size_t size) override;
};

// 2 bits, 4 greys: from 4-bit rows; the player's own format.
class StreamWrite_2_4 : public StreamWrite {
  public:
    StreamWrite_2_4(const CDib& source, FileUtil& output, std::unique_ptr<StreamWrite> next);
    void ComputeThresholds(const Bgrx* table, std::size_t count) override;
    void BuildLevelMap(const Bgrx* table, std::size_t count) override;
    void ConvertPixels(const std::uint8_t* pixels, std::size_t size) override;
};

class FactoryStream {
  public:
    virtual ~FactoryStream() = default;
};

class FactoryStreamWrite : public FactoryStream {
  public:
    // The first stage of the chain from the source's depth to `bits` bits of `levels` greys, or
    // null when none leads there. Only 2 bits of 4 greys is a target.
    static std::unique_ptr<StreamWrite> Create(const CDib& source, FileUtil& output,
                                               std::uint32_t bits, std::uint32_t levels);
};

}  // namespace talmo::desk
