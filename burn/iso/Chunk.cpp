#include "Chunk.h"

#include <algorithm>
#include <cstring>

namespace talmo::iso {

u32 CopyChunkData(const u8* data, u32 size, char** cursor, u32* remaining, u32 offset) {
    if (offset >= size) return 0;
    u32 n = std::min(*remaining, size - offset);
    if (n) std::memcpy(*cursor, data + offset, n);
    *cursor += n;
    *remaining -= n;
    return n;
}

void SectorBuffer::Allocate(u32 sectors) {
    buffer_ = std::make_unique<u8[]>(static_cast<std::size_t>(sectors) * kSectorSize);
    count_ = sectors;
}

VolumeDescriptor::VolumeDescriptor() {
    std::memset(image_, 0, sizeof image_);
}

}  // namespace talmo::iso
