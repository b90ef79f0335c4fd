/*
 * Estimates a song's length from its first MPEG audio frame. The search starts near the end of the
 * ID3v2 tag and covers a bounded stretch; the accepted header then leads either to the average
 * frame size of a Xing header or to the fixed bit rate table. Everything from that frame to the
 * end of the file counts as audio.
 */
#include "mpeg_duration.h"

#include <cmath>

#include "id3_frames.h"

namespace talmo::lyrics {

namespace {

constexpr std::int64_t kSearchLimit = 262144;
constexpr std::size_t kBlock = 1024;

// kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][index].
constexpr int kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

// Rejects the reserved version, layer and sample rate values, so later table lookups stay in
// range. The third byte must lie from 0x20 to 0xEF, which limits the bit rate index to 2 to 14. FF
// FB 90 passes: MPEG-1, layer III, index 9, 128 kbit/s.
bool isFrameStart(const std::uint8_t* p) {
    const std::uint8_t b = p[1], c = p[2];
    return p[0] == 0xFF && b != 0xFF && b >= 0xE0 && ((b >> 3) & 3) != 1 && ((b >> 1) & 3) != 0 &&
           c < 0xF0 && ((c >> 2) & 3) != 3 && c >= 0x20;
}

}  // namespace

MpegDuration scanMpegDuration(tags::ByteSource& file, std::uint32_t tagBodySize) {
    MpegDuration out;
    const std::int64_t fileSize = file.size();
    if (fileSize <= 0) return out;
    std::int64_t body = tagBodySize;
    if (body == 0) {
        std::uint8_t h[10];
        tags::detail::Id3v2Header header;
        if (file.read(0, h, 10) == 10 && tags::detail::parseId3v2Header(h, header))
            body = header.size;
    }
    // The search begins a little before the tag's end. A small tag would give a negative start (20
    // - 32 = -12), so it begins at 0, as it does past the search limit.
    std::int64_t start = body > 0 ? body - 32 : 0;
    if (start > kSearchLimit || start < 0) start = 0;

    std::int64_t frame = -1;
    std::uint8_t block[kBlock];
    for (std::int64_t searched = 0; searched < kSearchLimit && frame < 0; searched += kBlock) {
        const std::size_t n = file.read(start + searched, block, kBlock);
        for (std::size_t i = 0; i + 2 < n && i <= kBlock - 2 && frame < 0; ++i)
            if (isFrameStart(block + i)) frame = start + searched + static_cast<std::int64_t>(i);
        if (n < kBlock) break;
    }
    if (frame < 0) return out;  // no frame: nothing is read at a guessed position

    // Zero-filled, so a frame close to the end of the file leaves zeros where the read falls
    // short.
    std::uint8_t head[256] = {};
    file.read(frame, head, sizeof head);
    const std::int64_t audio = fileSize - frame;
    const bool mpeg1 = ((head[1] >> 3) & 3) == 3;
    const int layerBits = (head[1] >> 1) & 3;  // 3 = layer I, 2 = II, 1 = III
    const int layer = 4 - layerBits;
    const int index = head[2] >> 4;
    if (head[36] == 'X' && head[37] == 'i' && head[38] == 'n' && head[39] == 'g') {
        const std::uint32_t flags = tags::detail::bigEndian32(head + 40);
        std::size_t at = 44;
        std::uint32_t frames = 0, bytes = 0;
        // The frame count is present only if its flag is set, and the byte count moves up by four
        // without it.
        if (flags & 1) {
            frames = tags::detail::bigEndian32(head + at);
            at += 4;
        }
        if (flags & 2) bytes = tags::detail::bigEndian32(head + at);
        const int rate = kSampleRates[(head[2] >> 2) & 3] / (mpeg1 ? 1 : 2);
        const double f = layer == 1 ? (mpeg1 ? 48000.0 : 24000.0) : (mpeg1 ? 144000.0 : 72000.0);
        out.bitRate = kVariableBitRate;
        const std::uint32_t average = frames ? bytes / frames : 0;
        // Average frame size times rate over f is kbit/s; the factor 10 makes the quotient below
        // centiseconds. 417 bytes at 44,100 Hz in layer III give about 1277, so 4,000,000 audio
        // bytes last 25,057. Without a frame count the divisor is 0 and so is the duration.
        const double divisor = static_cast<double>(average) * rate / f * 10.0;
        if (divisor > 0) {
            const double cs = static_cast<double>(audio) * 8.0 / divisor;
            out.durationCs = cs < 2147483647.0 ? static_cast<std::int32_t>(cs) : 0;
        }
        return out;
    }
    const int kbps = kBitRates[mpeg1 ? 0 : 1][layer - 1][index];
    out.bitRate = kbps * 1000;
    if (out.bitRate > 0) {
        // Division to whole seconds comes first: 4,000,000 bytes at 128,000 bit/s are 250 s,
        // stored as 25,000.
        const std::int64_t seconds = audio * 8 / out.bitRate;
        out.durationCs =
            static_cast<std::int32_t>(std::min<std::int64_t>(seconds * 100, INT32_MAX));
    }
    return out;
}

}  // namespace talmo::lyrics
