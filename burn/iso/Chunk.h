// Items that the placement gathers into runs of sectors and the data stream copies out.
#pragma once

#include <memory>

#include "Errors.h"

namespace talmo::iso {

constexpr u32 kSectorSize = 2048;

class I_Chunk {
  public:
    virtual u32 GetSize() = 0;
    virtual u32 GetDataSize() = 0;
    virtual u32 GetSectorCount() = 0;
    virtual u32 GetLocation() = 0;
    virtual u32 GetData(char** cursor, u32* remaining, u32 offset) = 0;
    virtual void SetLocation(u32 sector, u32 dataStart) = 0;
    virtual ~I_Chunk() = default;
};

// Copies min(remaining, size - offset) bytes of data from offset to the cursor.
u32 CopyChunkData(const u8* data, u32 size, char** cursor, u32* remaining, u32 offset);

// A run of zero-filled sectors owned by the image builder (its path-table buffers).
class SectorBuffer : public I_Chunk {
  public:
    u32 GetSize() override { return count_ * kSectorSize; }
    u32 GetDataSize() override { return count_ * kSectorSize; }
    u32 GetSectorCount() override { return count_; }
    u32 GetLocation() override { return location_; }
    u32 GetData(char** cursor, u32* remaining, u32 offset) override {
        return CopyChunkData(buffer_.get(), GetDataSize(), cursor, remaining, offset);
    }
    void SetLocation(u32 sector, u32) override { location_ = sector; }
    void Allocate(u32 sectors);
    u8* Buffer() { return buffer_.get(); }

  private:
    std::unique_ptr<u8[]> buffer_;
    u32 count_ = 0;
    u32 location_ = 0;
};

// One 2048-byte descriptor sector.
class VolumeDescriptor : public I_Chunk {
  public:
    VolumeDescriptor();
    u32 GetSize() override { return kSectorSize; }
    u32 GetDataSize() override { return kSectorSize; }
    u32 GetSectorCount() override { return 1; }
    u32 GetLocation() override { return location_; }
    u32 GetData(char** cursor, u32* remaining, u32 offset) override {
        return CopyChunkData(image_, kSectorSize, cursor, remaining, offset);
    }
    void SetLocation(u32 sector, u32) override { location_ = sector; }
    u8* Image() { return image_; }
    const u8* Image() const { return image_; }

  protected:
    u8 image_[kSectorSize];
    u32 location_ = 0;
};

}  // namespace talmo::iso
