// The five texts of the content description object. Our writer renders every text with its
// terminator, so a text the file never had would come back as an empty one; these helpers find
// which texts a file has and take such new empty texts out again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asf_internal.h"

namespace talmo::asf {

namespace {

const unsigned char kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const unsigned char kDescriptionGuid[16] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const unsigned char kFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

constexpr std::uint64_t kHeaderFixed = 30;  // GUID, size, object count, two reserved bytes
constexpr std::uint64_t kObjectFixed = 24;  // GUID, size
// Upper bound of 67,108,864 bytes on the size a file may claim for its header, checked before
// readHeader allocates that much.
constexpr std::uint64_t kMostHeader = 64u << 20;

// Reads a little-endian number of up to 8 bytes by starting at the last byte and shifting: the
// bytes 34 12 (hex) give 0x12, then 0x1234.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Counterpart of le: the lowest byte goes first, and whatever does not fit in `bytes` bytes is
// dropped.
void putLe(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

bool readAll(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        ssize_t n = ::pread(fd, p, count, static_cast<off_t>(offset));
        // End of file counts as failure too, so true means the buffer was filled completely.
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, std::uint64_t offset, const void* buffer, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The whole header object of the file, or empty when it is not a plausible one.
std::vector<unsigned char> readHeader(int fd) {
    unsigned char fixed[kHeaderFixed];
    if (!readAll(fd, 0, fixed, sizeof fixed) || std::memcmp(fixed, kHeaderGuid, 16) != 0) return {};
    const std::uint64_t size = le(fixed + 16, 8);
    // The lower bound guarantees that the size field at offset 16 exists in any header returned,
    // which the rewrite relies on.
    if (size < kHeaderFixed || size > kMostHeader) return {};
    std::vector<unsigned char> header(size);
    if (!readAll(fd, 0, header.data(), header.size())) return {};
    return header;
}

// Zero can stand for "none" because the first object starts at offset 30, after the fixed part.
struct Found {
    std::size_t description = 0;     // offset of the content description object, 0 when none
    std::size_t fileProperties = 0;  // offset of the file properties object, 0 when none
};

Found findObjects(const std::vector<unsigned char>& header) {
    Found found;
    std::size_t pos = kHeaderFixed;
    // An empty header from readHeader ends the loop at once, so callers get "none" without a check
    // of their own.
    while (pos + kObjectFixed <= header.size()) {
        const std::uint64_t size = le(&header[pos + 16], 8);
        // Keeps pos within the header, so the subtraction cannot wrap, and a size below 24 cannot
        // stall the walk. Objects found before a bad one are still returned.
        if (size < kObjectFixed || size > header.size() - pos) break;
        // The minimum sizes let callers read fixed fields unchecked: 24 + 10 covers the five
        // 2-byte lengths, and 48 covers the 8-byte field at offset 40.
        if (std::memcmp(&header[pos], kDescriptionGuid, 16) == 0 && size >= kObjectFixed + 10)
            found.description = pos;
        else if (std::memcmp(&header[pos], kFilePropertiesGuid, 16) == 0 && size >= 48)
            found.fileProperties = pos;
        pos += size;
    }
    return found;
}

}  // namespace

DescriptionTexts presentDescriptions(int fd) {
    DescriptionTexts present{};
    std::vector<unsigned char> header = readHeader(fd);
    Found found = findObjects(header);
    if (!found.description) return present;
    for (int i = 0; i < 5; ++i)
        present[i] = le(&header[found.description + kObjectFixed + 2 * i], 2) != 0;
    return present;
}

// Rebuilds the header in a separate buffer and replaces the caller's only at the end, so a return
// of 0 or kUnreadable leaves it untouched. Example: lengths 10, 2, 0, 0, 0 make an object of 24 +
// 10 + 12 = 46 bytes; if the second text is a new empty one, the object becomes 44 bytes and the
// cut is 2.
std::uint64_t dropNewEmptyDescriptions(std::vector<unsigned char>& header, std::uint64_t fileSize,
                                       const DescriptionTexts& hadBefore) {
    Found found = findObjects(header);
    if (!found.description) return 0;
    const std::size_t at = found.description;
    const std::uint64_t objectSize = le(&header[at + 16], 8);
    // The texts as they stand, then without the new empty ones.
    std::vector<unsigned char> texts;
    std::size_t pos = at + kObjectFixed + 10;
    std::uint64_t lengths[5];
    for (int i = 0; i < 5; ++i) {
        lengths[i] = le(&header[at + kObjectFixed + 2 * i], 2);
        // Must come before the terminator test, which reads two bytes at pos.
        if (pos + lengths[i] > at + objectSize) return kUnreadable;
        const bool onlyTerminator = lengths[i] == 2 && header[pos] == 0 && header[pos + 1] == 0;
        if (onlyTerminator && !hadBefore[i]) {
            lengths[i] = 0;
        } else {
            texts.insert(texts.end(), header.begin() + static_cast<std::ptrdiff_t>(pos),
                         header.begin() + static_cast<std::ptrdiff_t>(pos + lengths[i]));
        }
        // Steps by the stored length, since lengths[i] may just have been set to 0.
        pos += le(&header[at + kObjectFixed + 2 * i], 2);
    }
    const std::uint64_t newObjectSize = kObjectFixed + 10 + texts.size();
    // Cannot wrap, because the texts were checked to lie inside the object. Bytes left over after
    // the fifth text are not copied, so they count as cut too.
    const std::uint64_t cut = objectSize - newObjectSize;
    if (cut == 0) return 0;
    std::vector<unsigned char> out(header.begin(),
                                   header.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<unsigned char> object(header.begin() + static_cast<std::ptrdiff_t>(at),
                                      header.begin() + static_cast<std::ptrdiff_t>(at + 34));
    putLe(&object[16], newObjectSize, 8);
    for (int i = 0; i < 5; ++i)
        putLe(&object[kObjectFixed + 2 * i], lengths[i], 2);
    out.insert(out.end(), object.begin(), object.end());
    out.insert(out.end(), texts.begin(), texts.end());
    out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(at + objectSize),
               header.end());
    // The header's own size shrinks with the object. Its object count stays right, because the
    // description object remains even when all its texts are gone.
    putLe(&out[16], header.size() - cut, 8);
    if (found.fileProperties) {
        // An object behind the description has moved down by `cut` in `out`; one before it has
        // not.
        std::size_t fp =
            found.fileProperties > at ? found.fileProperties - cut : found.fileProperties;
        // The stored file size is adjusted only if it matched the real one; a differing value is
        // left as it was.
        if (le(&out[fp + 40], 8) == fileSize) putLe(&out[fp + 40], fileSize - cut, 8);
    }
    header = std::move(out);
    return cut;
}

bool dropNewEmptyDescriptions(int fd, const DescriptionTexts& hadBefore) {
    std::vector<unsigned char> header = readHeader(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // Taken before the call below shrinks the header: it marks where the data after the header
    // starts in the file.
    const std::uint64_t oldSize = header.size();
    const std::uint64_t cut = dropNewEmptyDescriptions(header, fileSize, hadBefore);
    if (cut == kUnreadable) return false;
    if (cut == 0) return true;
    const std::vector<unsigned char>& out = header;
    // What follows the header moves down by `cut` bytes, front to back.
    if (!writeAll(fd, 0, out.data(), out.size())) return false;
    std::vector<unsigned char> block(1 << 16);
    // Each block is written `cut` bytes below where it was read, so a write overlaps only bytes
    // already read. Going back to front would overwrite data not yet moved.
    for (std::uint64_t from = oldSize; from < fileSize;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), fileSize - from));
        if (!readAll(fd, from, block.data(), n) || !writeAll(fd, from - cut, block.data(), n))
            return false;
        from += n;
    }
    // Comes last: until the move is done, the final `cut` bytes are still needed as source.
    return ::ftruncate(fd, static_cast<off_t>(fileSize - cut)) == 0;
}

}  // namespace talmo::asf
