#include "mpeg_header.h"

namespace talmo::tags {

namespace {

// kbit/s by [row][index]: MPEG-1 layers I, II, III; MPEG-2/2.5 layer I; MPEG-2/2.5 layers II, III.
constexpr std::uint16_t kRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};

constexpr std::uint32_t kSampleRates[3] = {44100, 48000, 32000};

}  // namespace

bool decodeMpegHeader(std::uint32_t v, MpegFrameHeader& out) {
    if ((v >> 21) != 0x7FF) return false;
    const unsigned versionBits = (v >> 19) & 3, layerBits = (v >> 17) & 3;
    const unsigned rateIndex = (v >> 12) & 15, sampleIndex = (v >> 10) & 3;
    if (versionBits == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 ||
        sampleIndex == 3 || (v & 3) == 2)
        return false;
    MpegFrameHeader h;
    h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    h.layer = 4 - static_cast<int>(layerBits);
    const int row = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
    h.bitRate = kRates[row][rateIndex] * 1000u;
    h.sampleRate = kSampleRates[sampleIndex] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.padding = ((v >> 9) & 1) != 0;
    h.mono = ((v >> 6) & 3) == 3;
    out = h;
    return true;
}

std::uint32_t mpegFrameBytes(const MpegFrameHeader& h) {
    if (h.sampleRate == 0) return 0;
    const std::uint64_t rate = h.bitRate, sr = h.sampleRate, pad = h.padding ? 1 : 0;
    if (h.layer == 1) return static_cast<std::uint32_t>((12 * rate / sr + pad) * 4);
    if (h.layer == 3 && h.version != 1) return static_cast<std::uint32_t>(72 * rate / sr + pad);
    return static_cast<std::uint32_t>(144 * rate / sr + pad);
}

}  // namespace talmo::tags
