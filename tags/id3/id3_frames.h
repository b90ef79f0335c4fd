// ID3v2 structure shared by the reader and the writer: header, sizes, frame flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talmo::tags::detail {

inline std::uint32_t syncsafe(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0] & 0x7F) << 21) |
           (static_cast<std::uint32_t>(p[1] & 0x7F) << 14) |
           (static_cast<std::uint32_t>(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
}
inline std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint32_t bigEndian24(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) |
           p[2];
}
inline void putSyncsafe(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>((v >> 21) & 0x7F);
    p[1] = static_cast<std::uint8_t>((v >> 14) & 0x7F);
    p[2] = static_cast<std::uint8_t>((v >> 7) & 0x7F);
    p[3] = static_cast<std::uint8_t>(v & 0x7F);
}
inline void putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Header flags.
inline constexpr std::uint8_t kTagUnsynchronised = 0x80;
inline constexpr std::uint8_t kTagExtendedHeader = 0x40;  // v2.2: compression
inline constexpr std::uint8_t kTagFooter = 0x10;          // v2.4

// A whole unsynchronised tag is read into memory only up to this size.
inline constexpr std::size_t kMaxUnsynchronisedTag = 64u << 20;

struct Id3v2Header {
    int major = 0;
    int revision = 0;
    std::uint8_t flags = 0;
    std::uint32_t size = 0;  // bytes after the 10-byte header (footer not counted)
    // Total bytes the tag takes at the start of the file, footer included.
    std::int64_t totalSize() const {
        return 10 + static_cast<std::int64_t>(size) +
               ((major == 4 && (flags & kTagFooter)) ? 10 : 0);
    }
};

// "ID3" with a major version of 2, 3 or 4.
inline bool parseId3v2Header(const std::uint8_t* h, Id3v2Header& out) {
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return false;
    if (h[3] < 2 || h[3] > 4) return false;
    out.major = h[3];
    out.revision = h[4];
    out.flags = h[5];
    out.size = syncsafe(h + 6);
    return true;
}

// Removes the 00 inserted after every FF.
inline void removeUnsynchronisation(std::vector<std::uint8_t>& bytes) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[out++] = bytes[i];
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) ++i;
    }
    bytes.resize(out);
}

inline bool isFrameIdChar(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// v2.3 frame flags (second byte): compression, encryption, grouping.
inline constexpr std::uint8_t kV3Compressed = 0x80;
inline constexpr std::uint8_t kV3Encrypted = 0x40;
inline constexpr std::uint8_t kV3Grouped = 0x20;
// v2.4 frame format flags (second byte).
inline constexpr std::uint8_t kV4Grouped = 0x40;
inline constexpr std::uint8_t kV4Compressed = 0x08;
inline constexpr std::uint8_t kV4Encrypted = 0x04;
inline constexpr std::uint8_t kV4Unsynchronised = 0x02;
inline constexpr std::uint8_t kV4DataLength = 0x01;

// The plain body of a stored frame: strips grouping bytes and data-length indicators and undoes
// per-frame unsynchronisation. False for compressed or encrypted frames (they stay opaque).
bool plainFrameBody(int major, std::uint8_t formatFlags, bool tagUnsynchronised,
                    std::vector<std::uint8_t>& body);

}  // namespace talmo::tags::detail
