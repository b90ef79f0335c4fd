#include "ImageDrive.h"

#include <algorithm>
#include <cstring>

namespace talmo::isotool {

ImageDrive::ImageDrive(const std::string& path, std::uint32_t sessionStart, std::uint8_t control,
                       int sectorType, std::uint32_t fileFirstSector)
    : file_(std::fopen(path.c_str(), "rb")),
      sessionStart_(sessionStart),
      control_(control),
      sectorType_(sectorType),
      first_(fileFirstSector) {
    if (!file_) return;
    // Reads are whole runs of sectors into the caller's buffer: no stdio buffer between.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) return;
    const long size = std::ftell(file_.get());
    if (size < 0) return;
    sectors_ = static_cast<std::uint64_t>(size) / 2048 + first_;
    ok_ = true;
}

ImageDrive::ImageDrive(std::vector<std::uint8_t> bytes, std::uint32_t sessionStart,
                       std::uint8_t control, int sectorType)
    : bytes_(std::move(bytes)),
      memory_(true),
      ok_(true),
      sessionStart_(sessionStart),
      control_(control),
      sectorType_(sectorType),
      sectors_(bytes_.size() / 2048) {}

int ImageDrive::ReadSessionInfo(std::uint8_t* b) {
    std::memset(b, 0, 12);
    std::uint16_t length = 10;
    std::memcpy(b, &length, 2);  // host order, as the drive classes deliver it
    b[2] = 1;
    b[3] = 1;
    b[5] = control_;
    b[6] = 1;
    std::memcpy(b + 8, &sessionStart_, 4);
    return 0;
}

int ImageDrive::ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind,
                       int sectorSize, burn::CommandResult*) {
    ++reads_;
    if (!ok_ || kind != sectorType_ || sectorSize != 2048) return 1;
    std::uint64_t end = std::uint64_t(start) + count;
    if (start < first_ || end > sectors_ || end > limit_) return 1;
    std::uint64_t offset = (std::uint64_t(start) - first_) * 2048,
                  bytes = std::uint64_t(count) * 2048;
    if (memory_) {
        std::memcpy(buffer, bytes_.data() + offset, bytes);
        return 0;
    }
    std::FILE* f = file_.get();
    std::clearerr(f);
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return 1;
    return std::fread(buffer, 1, bytes, f) == bytes ? 0 : 1;
}

}  // namespace talmo::isotool
