// The song's duration and bit rate from the first MPEG audio frame and, when present, its Xing
// header: what the marking flows need for timing and for the variable-bit-rate test.
#pragma once

#include <cstdint>

#include "byte_source.h"

namespace talmo::lyrics {

inline constexpr std::int32_t kVariableBitRate = -100;

struct MpegDuration {
    std::int32_t durationCs = 0;
    std::int32_t bitRate = 0;  // bits per second, kVariableBitRate for a Xing file
};

// `tagBodySize` is the ID3v2 body size when the caller knows it, else 0 (the file's own header
// is read). No frame start: 0 and 0.
MpegDuration scanMpegDuration(tags::ByteSource& file, std::uint32_t tagBodySize);

}  // namespace talmo::lyrics
