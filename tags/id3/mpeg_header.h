// MPEG audio frame headers (ISO/IEC 11172-3 and 13818-3 with the MPEG 2.5 extension), layers I to
// III: validity and frame lengths. The scans of the tag, lyrics and fingerprint code share it;
// each keeps its own search rules.
#pragma once

#include <cstdint>

namespace talmo::tags {

struct MpegFrameHeader {
    int version = 0;               // 1 MPEG-1, 2 MPEG-2, 25 MPEG 2.5
    int layer = 0;                 // 1, 2, 3
    std::uint32_t bitRate = 0;     // bits per second
    std::uint32_t sampleRate = 0;  // Hz
    bool padding = false;
    bool mono = false;  // channel mode 11
};

// The header in the four bytes' big-endian value. False for a header that is not valid: sync
// bits not all set, reserved version 01, layer 00, free-format (0000) or bad (1111) bit-rate
// index, sample-rate index 11, or emphasis 10.
bool decodeMpegHeader(std::uint32_t value, MpegFrameHeader& out);
inline std::uint32_t mpegHeaderValue(const std::uint8_t b[4]) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}
// Frame length in bytes: layer I (12 x rate / sample rate + padding) x 4; layer II and MPEG-1
// layer III 144 x rate / sample rate + padding; MPEG-2 and 2.5 layer III 72 x rate / sample rate
// + padding.
std::uint32_t mpegFrameBytes(const MpegFrameHeader& h);

}  // namespace talmo::tags
