#include <cstring>

#include "id3.h"
#include "id3_frames.h"
#include "mpeg_header.h"

namespace talmo::tags {

namespace {

// Layer III bit rates by the 4-bit index: MPEG-2/2.5 row, MPEG-1 row (bits per second).
constexpr std::uint32_t kBitRates[2][16] = {
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000,
     160000, 0},
    {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000,
     256000, 320000, 0}};

// The furthest the first frame is searched for after the tag.
constexpr std::int64_t kSearchLimit = 102400;
// How many frames after the first one are walked to tell a constant from a variable bit rate.
constexpr int kWalkConstant = 50;
constexpr int kWalkVariable = 100;
constexpr std::size_t kXingProbe = 116;

bool isLayer3Sync(std::uint8_t b0, std::uint8_t b1) {
    return b0 == 0xFF && (b1 & 0xE0) == 0xE0 && ((b1 >> 1) & 3) == 1;
}
bool isMpeg1(std::uint8_t b1) {
    return (b1 & 0x08) != 0;
}
std::uint32_t sampleRateOf(std::uint8_t b1, std::uint8_t b2) {
    static constexpr std::uint32_t base[3] = {44100, 48000, 32000};
    int index = (b2 >> 2) & 3;
    if (index == 3) return 0;
    switch ((b1 >> 3) & 3) {
        case 3:
            return base[index];  // MPEG-1
        case 2:
            return base[index] / 2;  // MPEG-2
        case 0:
            return base[index] / 4;  // MPEG-2.5
        default:
            return 0;  // reserved
    }
}
std::uint32_t bitRateOf(std::uint8_t b1, std::uint8_t b2) {
    return kBitRates[isMpeg1(b1) ? 1 : 0][b2 >> 4];
}
std::uint32_t frameLength(std::uint32_t bitRate, std::uint32_t sampleRate, bool padding) {
    if (sampleRate == 0 || bitRate == 0) return 0;
    std::uint32_t factor = sampleRate >= 32000 ? 144 : 72;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(factor) * bitRate / sampleRate) +
           (padding ? 1 : 0);
}
std::uint32_t samplesPerFrame(std::uint8_t b1) {
    return isMpeg1(b1) ? 1152 : 576;
}

struct XingTotals {
    bool info = false;  // "Info": written for constant bit rates
    std::uint32_t frames = 0;
    std::uint32_t bytes = 0;
};

// A Xing or Info header in the first frame (the 116 bytes at the audio start).
bool parseXing(const std::uint8_t* x, XingTotals& out) {
    if (!isLayer3Sync(x[0], x[1])) return false;
    bool mono = (x[3] >> 6) == 3;
    std::size_t at = isMpeg1(x[1]) ? (mono ? 21 : 36) : (mono ? 13 : 21);
    bool xing = std::memcmp(x + at, "Xing", 4) == 0;
    bool info = std::memcmp(x + at, "Info", 4) == 0;
    if (!xing && !info) return false;
    std::uint32_t flags = detail::bigEndian32(x + at + 4);
    std::size_t q = at + 8;
    out.info = info;
    out.frames = 0;
    out.bytes = 0;
    if (flags & 1) {
        out.frames = detail::bigEndian32(x + q);
        q += 4;
    }
    if (flags & 2) out.bytes = detail::bigEndian32(x + q);
    return out.frames != 0 && out.bytes != 0 && sampleRateOf(x[1], x[2]) != 0;
}

}  // namespace

std::uint32_t mpegFrameLength(const std::uint8_t h[4]) {
    MpegFrameHeader header;
    if (!decodeMpegHeader(mpegHeaderValue(h), header) || header.layer != 3) return 0;
    return mpegFrameBytes(header);
}

bool scanMpegAudio(ByteSource& source, AudioProperties& props) {
    props = AudioProperties{};
    const std::int64_t size = source.size();
    if (size <= 4) return false;
    props.fileSize = size;

    // A leading ID3v2 tag is skipped.
    std::int64_t start = 0;
    std::uint8_t h[10];
    detail::Id3v2Header tag;
    if (source.read(0, h, 10) == 10 && detail::parseId3v2Header(h, tag)) start = tag.totalSize();
    if (start >= size) return false;

    // A Xing header in the first frame gives the totals; the search then starts after it.
    std::int64_t pos = start;
    XingTotals xing;
    std::uint8_t probe[kXingProbe];
    bool hasXing = false;
    if (source.read(pos, probe, kXingProbe) == kXingProbe && parseXing(probe, xing)) {
        hasXing = true;
        pos += kXingProbe;
    }

    // The first frame is a layer III header whose successor is one too.
    const std::int64_t searchStart = pos;
    std::uint8_t c[4], s[4];
    std::uint32_t firstLength = 0;
    for (;; ++pos) {
        if (pos + 2 - searchStart >= kSearchLimit) return false;
        if (source.read(pos, c, 2) != 2) return false;
        if (!isLayer3Sync(c[0], c[1]) || ((c[1] >> 3) & 3) == 1) continue;
        if (source.read(pos + 2, c + 2, 2) != 2) return false;
        std::uint32_t rate = sampleRateOf(c[1], c[2]);
        std::uint32_t bitRate = bitRateOf(c[1], c[2]);
        if (rate == 0 || bitRate == 0) continue;
        std::uint32_t length = frameLength(bitRate, rate, (c[2] & 2) != 0);
        if (source.read(pos + length, s, 4) < 2 || !isLayer3Sync(s[0], s[1])) continue;
        if (source.read(pos + length + 2, s + 2, 2) != 2) continue;
        if (((s[2] >> 2) & 3) == 3 || (s[2] >> 4) == 0 || (s[2] >> 4) == 15) continue;
        props.channels = (s[3] >> 6) == 3 ? 1 : 2;
        firstLength = length;
        break;
    }
    props.audioStart = pos;
    props.sampleRate = sampleRateOf(c[1], c[2]);
    const std::uint32_t firstBitRate = bitRateOf(c[1], c[2]);

    if (hasXing) {
        std::uint32_t spf = samplesPerFrame(probe[1]);
        std::uint32_t xingRate = sampleRateOf(probe[1], probe[2]);
        props.xingHeader = true;
        if (xing.info) {
            props.bitRate = firstBitRate;
        } else {
            // Average over the stream: bytes * 8 / (frames * samples per frame / rate), rounded.
            std::uint64_t num = static_cast<std::uint64_t>(xing.bytes) * 8 * xingRate;
            std::uint64_t den = static_cast<std::uint64_t>(xing.frames) * spf;
            props.bitRate = static_cast<std::uint32_t>((num + den / 2) / den);
            props.variableBitRate = true;
        }
        props.duration =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(xing.frames) * spf / xingRate);
        if (props.bitRate == 0) return false;
        return true;
    }

    // Walk the following frames: 50 while they share the first frame's bit rate, else up to 100.
    std::uint64_t sum = 0;
    int count = 0;
    std::int64_t at = pos;
    std::uint32_t length = firstLength;
    while (count < kWalkVariable) {
        at += length;
        std::uint8_t f[4];
        if (source.read(at, f, 4) != 4) break;
        if (!isLayer3Sync(f[0], f[1]) || ((f[2] >> 2) & 3) == 3) break;
        std::uint32_t bitRate = bitRateOf(f[1], f[2]);
        if (bitRate == 0) break;
        if (bitRate != firstBitRate) props.variableBitRate = true;
        sum += bitRate;
        ++count;
        length = frameLength(bitRate, props.sampleRate, (f[2] & 2) != 0);
        if (!props.variableBitRate && count >= kWalkConstant) break;
    }
    props.bitRate = props.variableBitRate
                        ? static_cast<std::uint32_t>((firstBitRate + sum) / (count + 1))
                        : firstBitRate;
    std::int64_t audioBytes = size - pos;
    props.duration =
        audioBytes > 0 ? static_cast<std::uint32_t>(audioBytes / (props.bitRate / 8)) : 0;
    return true;
}

}  // namespace talmo::tags
