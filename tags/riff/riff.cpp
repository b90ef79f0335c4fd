#include "riff.h"

#include <algorithm>
#include <cstring>

namespace talmo::tags::riff {

namespace {

constexpr std::uint32_t kRiff = fourcc('R', 'I', 'F', 'F');
constexpr std::uint32_t kWave = fourcc('W', 'A', 'V', 'E');
constexpr std::uint32_t kFmt = fourcc('f', 'm', 't', ' ');
constexpr std::uint32_t kData = fourcc('d', 'a', 't', 'a');
constexpr std::uint32_t kFact = fourcc('f', 'a', 'c', 't');

// A format block larger than this is damaged, whatever the file's size.
constexpr std::uint32_t kMaxFormatSize = 1 << 20;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
WORD le16(const std::uint8_t* p) {
    return static_cast<WORD>(p[0] | p[1] << 8);
}

// WAVE_FORMAT_EXTENSIBLE whose subformat is plain PCM.
bool isExtensiblePcm(const std::vector<std::uint8_t>& format) {
    static constexpr std::uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    return format.size() >= 40 && le16(&format[0]) == WAVE_FORMAT_EXTENSIBLE &&
           le16(&format[16]) >= 22 && std::memcmp(&format[24], pcm, 16) == 0;
}

// Samples (per channel) in one block of a compressed format, as the format states it.
std::uint64_t samplesPerBlock(const std::vector<std::uint8_t>& format, const WAVEFORMATEX& f,
                              WORD extraSize) {
    auto extraWord = [&](std::size_t at) -> WORD {
        return extraSize >= at + 2 ? le16(&format[18 + at]) : 0;
    };
    switch (f.wFormatTag) {
        case WAVE_FORMAT_ADPCM:
        case WAVE_FORMAT_IMA_ADPCM:
        case 0x0031:  // GSM 6.10
            if (WORD n = extraWord(0)) return n;
            break;
        case WAVE_FORMAT_MPEGLAYER3: {
            // nFramesPerBlock frames of 1152 samples (MPEG-1) or 576 (MPEG-2 and 2.5).
            WORD frames = extraWord(8);
            return static_cast<std::uint64_t>(frames ? frames : 1) *
                   (f.nSamplesPerSec >= 32000 ? 1152 : 576);
        }
        default:
            break;
    }
    if (f.wBitsPerSample > 0 && f.nChannels > 0) {
        std::uint64_t n = static_cast<std::uint64_t>(f.nBlockAlign) * 8 /
                          (static_cast<std::uint64_t>(f.wBitsPerSample) * f.nChannels);
        if (n > 0) return n;
    }
    return 1;
}

WAVEFORMATEX pcmFormat(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

}  // namespace

std::optional<Chunk> descendRiff(ByteSource& file, std::uint32_t form) {
    std::uint8_t header[12];
    if (file.read(0, header, sizeof header) != sizeof header) return std::nullopt;
    if (le32(header) != kRiff || le32(header + 8) != form) return std::nullopt;
    Chunk riff;
    riff.id = kRiff;
    riff.size = le32(header + 4);
    riff.formType = form;
    riff.dataOffset = 8;
    return riff;
}

std::optional<Chunk> descendAt(ByteSource& file, const Chunk& parent, std::int64_t offset) {
    if (offset + 8 > parent.end()) return std::nullopt;
    std::uint8_t header[8];
    if (file.read(offset, header, sizeof header) != sizeof header) return std::nullopt;
    Chunk chunk;
    chunk.id = le32(header);
    chunk.size = le32(header + 4);
    chunk.dataOffset = offset + 8;
    return chunk;
}

WaveError readWaveInfo(ByteSource& file, WaveInfo& info, DecoderProbe probe) {
    info = WaveInfo{};
    std::int64_t fileSize = file.size();
    if (fileSize < 0) return WaveError::unreadable;
    std::optional<Chunk> riff = descendRiff(file, kWave);
    if (!riff) return WaveError::notWave;

    std::vector<std::uint8_t> format;  // the "fmt " chunk, at least 18 bytes
    std::uint32_t formatSize = 0;
    bool haveData = false;
    std::int64_t dataOffset = 0;
    std::uint64_t sampleCount = 0;
    bool pcm = false;

    // The chunks after the form type, one after another.
    for (std::int64_t at = riff->dataOffset + 4;;) {
        std::optional<Chunk> chunk = descendAt(file, *riff, at);
        if (!chunk) break;
        if (chunk->end() > riff->end()) return WaveError::chunkOverrun;
        if (chunk->id == kFmt && format.empty()) {
            if (chunk->size > kMaxFormatSize || chunk->end() > fileSize)
                return WaveError::badFormat;
            formatSize = chunk->size;
            format.assign(std::max<std::uint32_t>(chunk->size, 18), 0);
            if (file.read(chunk->dataOffset, format.data(), chunk->size) != chunk->size)
                return WaveError::badFormat;
            pcm = le16(&format[0]) == WAVE_FORMAT_PCM || isExtensiblePcm(format);
            if (le16(&format[0]) == WAVE_FORMAT_PCM || chunk->size < 18) {
                format[16] = 0;  // no extra bytes
                format[17] = 0;
            }
            if (pcm || chunk->size < 18) sampleCount = 0;
        } else if (chunk->id == kData && !haveData) {
            haveData = true;
            info.dataSize = chunk->size;
            dataOffset = chunk->dataOffset;
        } else if (chunk->id == kFact && sampleCount == 0 && (format.empty() || !pcm)) {
            std::uint8_t count[4];
            if (chunk->size >= 4 && file.read(chunk->dataOffset, count, 4) == 4)
                sampleCount = le32(count);
        }
        at = chunk->next();
    }
    if (format.empty()) return WaveError::noFormat;
    if (!haveData || info.dataSize == 0) return WaveError::noData;
    // The data must be in the file: a file cut short is damaged.
    if (dataOffset + static_cast<std::int64_t>(info.dataSize) > fileSize)
        return WaveError::truncated;

    WAVEFORMATEX f;
    std::memcpy(&f, format.data(), sizeof f);
    // The extra bytes that the chunk really holds.
    WORD extraSize =
        static_cast<WORD>(std::min<std::uint32_t>(f.cbSize, formatSize > 18 ? formatSize - 18 : 0));
    f.cbSize = extraSize;
    info.formatTag = f.wFormatTag;
    info.formatBits = f.wBitsPerSample;
    info.blockAlign = f.nBlockAlign;

    if (sampleCount == 0) {
        std::uint64_t block = f.nBlockAlign;
        if (f.wFormatTag == WAVE_FORMAT_MPEGLAYER3)
            block = formatSize >= 26 ? le16(&format[24]) : 0;
        if (block == 0) return WaveError::zeroBlock;
        sampleCount = info.dataSize / block;
        if (!pcm) sampleCount *= samplesPerBlock(format, f, extraSize);
    }
    info.sampleCount = sampleCount;

    if (pcm) {
        info.channels = f.nChannels;
        info.sampleRate = f.nSamplesPerSec;
        info.bitsPerSample = f.wBitsPerSample;
    } else {
        // The source as the decoder sees it: the format and the extra bytes the chunk holds.
        std::vector<std::uint8_t> source(sizeof(WAVEFORMATEX) + extraSize);
        std::memcpy(source.data(), &f, sizeof f);
        std::memcpy(source.data() + sizeof f, format.data() + 18, extraSize);
        auto* src = reinterpret_cast<WAVEFORMATEX*>(source.data());
        std::optional<WAVEFORMATEX> chosen;
        if (f.wFormatTag == 0x0130) {
            WAVEFORMATEX destination = pcmFormat(f.nChannels, f.nSamplesPerSec, f.wBitsPerSample);
            destination.nBlockAlign = 2;
            destination.nAvgBytesPerSec = f.nChannels * (f.wBitsPerSample / 8) * f.nSamplesPerSec;
            src->wBitsPerSample = 0;
            switch (src->nAvgBytesPerSec) {
                case 616:
                    src->nBlockAlign = 37;
                    break;
                case 805:
                    src->nBlockAlign = 29;
                    break;
                case 1055:
                    src->nBlockAlign = 19;
                    break;
                case 2000:
                    src->nBlockAlign = 20;
                    break;
                default:
                    break;
            }
            if (probe && probe(src, &destination)) chosen = destination;
        } else {
            for (WORD channels : {2, 1})
                for (WORD bits : {16, 8})
                    for (DWORD rate : {44100u, 22050u, 11025u}) {
                        if (chosen) break;
                        WAVEFORMATEX destination = pcmFormat(channels, rate, bits);
                        if (probe && probe(src, &destination)) chosen = destination;
                    }
        }
        if (!chosen) return WaveError::notDecodable;
        info.channels = chosen->nChannels;
        info.sampleRate = chosen->nSamplesPerSec;
        info.bitsPerSample = chosen->wBitsPerSample;
    }
    if (info.sampleRate != 0)
        info.duration =
            static_cast<DWORD>(std::min<std::uint64_t>(sampleCount / info.sampleRate, 0xFFFFFFFFu));
    if (info.channels == 0 || info.sampleRate == 0 || info.bitsPerSample == 0)
        return WaveError::incomplete;
    return WaveError::none;
}

}  // namespace talmo::tags::riff
