// Writing into the primary volume descriptor of a built image.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "Builder.h"

namespace talmo::iso {

using Manager = ISO9660_FilesystemManager;

void Manager::WriteData(u32 sector, u32 offset, const void* data, u32 length) {
    if (sector != 16)
        Raise<E_UnsuppRequest>(
            "ISO9660_FilesystemManager::WriteData", "WriteData.cpp", 50,
            "Only PVD can be written (16), the requested address was " + std::to_string(sector));
    if (offset > kSectorSize || length > kSectorSize - offset)
        Raise<E_UnsuppRequest>("ISO9660_FilesystemManager::WriteData", "WriteData.cpp", 56,
                               "Only PVD can be written to, offset(" + std::to_string(offset) +
                                   ") and buffer length (" + std::to_string(length) +
                                   ") exceed PVD size (2048)");
    pvd.SetRawData(offset, data, length);
}

}  // namespace talmo::iso
