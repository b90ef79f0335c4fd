// The RIFF WAVE reading on files built byte by byte: chunk order and sizes, the sample count, the
// decoder search and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "riff.h"
#include "win/msacm.h"

namespace talmo::tags::riff {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes chunk(const char* id, const Bytes& data, std::int64_t statedSize = -1) {
    Bytes b(id, id + 4);
    put32(b, statedSize >= 0 ? static_cast<std::uint32_t>(statedSize)
                             : static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}

Bytes fmt(WORD tag, WORD channels, DWORD rate, WORD align, WORD bits, Bytes extra = {},
          bool withSize = true) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    if (withSize) {
        put16(b, static_cast<unsigned>(extra.size()));
        b.insert(b.end(), extra.begin(), extra.end());
    }
    return b;
}

Bytes fact(std::uint32_t samples) {
    Bytes b;
    put32(b, samples);
    return b;
}

Bytes wave(const std::vector<Bytes>& chunks, std::int64_t statedSize = -1) {
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    put32(out, statedSize >= 0 ? static_cast<std::uint32_t>(statedSize)
                               : static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A decoder probe that takes one destination (or none) and remembers what it was asked.
struct Probe {
    static inline std::vector<WAVEFORMATEX> asked;
    static inline std::vector<WAVEFORMATEX> sources;
    static inline WAVEFORMATEX accept{};
    static bool fn(const WAVEFORMATEX* source, const WAVEFORMATEX* destination) {
        asked.push_back(*destination);
        sources.push_back(*source);
        return destination->nChannels == accept.nChannels &&
               destination->nSamplesPerSec == accept.nSamplesPerSec &&
               destination->wBitsPerSample == accept.wBitsPerSample;
    }
    static void reset(WORD channels, DWORD rate, WORD bits) {
        asked.clear();
        sources.clear();
        accept = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, 0, 0, bits, 0};
    }
};

WaveError read(const Bytes& file, WaveInfo& info, DecoderProbe probe = &Probe::fn) {
    MemorySource source(file);
    return readWaveInfo(source, info, probe);
}

TEST(WaveInfo, PcmFilesOfEveryShape) {
    struct Case {
        const char* what;
        WORD channels;
        DWORD rate;
        WORD bits;
        std::uint32_t dataSize;
        DWORD duration;
    } cases[] = {
        {"16-bit stereo 44100 10 s", 2, 44100, 16, 1764000, 10},
        {"8-bit mono 22050 2.5 s", 1, 22050, 8, 55125, 2},
        {"24-bit stereo 48000 1 s", 2, 48000, 24, 288000, 1},
        {"32-bit mono 8000 0.5 s", 1, 8000, 32, 16000, 0},
    };
    for (const Case& c : cases) {
        WORD align = static_cast<WORD>(c.channels * c.bits / 8);
        Bytes file = wave({chunk("fmt ", fmt(WAVE_FORMAT_PCM, c.channels, c.rate, align, c.bits)),
                           chunk("data", Bytes(c.dataSize, 0x80))});
        WaveInfo info;
        ASSERT_EQ(read(file, info), WaveError::none) << c.what;
        EXPECT_EQ(info.channels, c.channels) << c.what;
        EXPECT_EQ(info.sampleRate, c.rate) << c.what;
        EXPECT_EQ(info.bitsPerSample, c.bits) << c.what;
        EXPECT_EQ(info.formatBits, c.bits) << c.what;
        EXPECT_EQ(info.dataSize, c.dataSize) << c.what;
        EXPECT_EQ(info.duration, c.duration) << c.what;
        EXPECT_TRUE(Probe::asked.empty()) << "PCM needs no decoder";
    }
}

TEST(WaveInfo, ChunksInAnyOrderWithPaddingAndOthersBetween) {
    Bytes file = wave({chunk("LIST", Bytes(7, 'x')),  // odd size: a pad byte follows
                       chunk("data", Bytes(4000, 0)), chunk("junk", Bytes(3, 0)),
                       chunk("fmt ", fmt(WAVE_FORMAT_PCM, 2, 8000, 4, 16)),
                       chunk("data", Bytes(8, 0)),  // only the first counts
                       chunk("fmt ", fmt(WAVE_FORMAT_PCM, 1, 11025, 1, 8))});
    WaveInfo info;
    ASSERT_EQ(read(file, info), WaveError::none);
    EXPECT_EQ(info.dataSize, 4000u);
    EXPECT_EQ(info.sampleRate, 8000u);
    EXPECT_EQ(info.sampleCount, 1000u);
}

TEST(WaveInfo, AFactChunkCountsOnlyForCompressedFormats) {
    // PCM: a fact chunk before the format does not count.
    Bytes pcm = wave({chunk("fact", fact(999999)), chunk("fmt ", fmt(1, 1, 8000, 2, 16)),
                      chunk("data", Bytes(16000, 0))});
    WaveInfo info;
    ASSERT_EQ(read(pcm, info), WaveError::none);
    EXPECT_EQ(info.sampleCount, 8000u);
    EXPECT_EQ(info.duration, 1u);

    // Compressed: the fact count divided by the rate of the destination chosen.
    Probe::reset(1, 22050, 16);
    Bytes ima = wave({chunk("fmt ", fmt(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 512, 4, {0xf9, 0x03})),
                      chunk("fact", fact(66150)), chunk("data", Bytes(512 * 60, 0))});
    ASSERT_EQ(read(ima, info), WaveError::none);
    EXPECT_EQ(info.sampleCount, 66150u);
    EXPECT_EQ(info.duration, 3u);
    EXPECT_EQ(info.bitsPerSample, 16);
    EXPECT_EQ(info.formatBits, 4) << "the format chunk's own bits";
}

// Without a fact chunk a compressed file counts samples per block, not blocks.
TEST(WaveInfo, WithoutAFactChunkBlocksCountTheirSamples) {
    struct Case {
        const char* what;
        Bytes format;
        std::uint32_t dataSize;
        std::uint64_t samples;
    } cases[] = {
        {"ima adpcm", fmt(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 512, 4, {0xf9, 0x03}), 512 * 60,
         60 * 1017},
        {"ms adpcm", fmt(WAVE_FORMAT_ADPCM, 1, 22050, 512, 4, {0xf4, 0x03, 0x07, 0x00}), 512 * 10,
         10 * 1012},
        {"mp3, MPEG-1",
         fmt(WAVE_FORMAT_MPEGLAYER3, 1, 44100, 1, 0,
             {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xa1, 0x01, 0x01, 0x00, 0, 0}),
         417 * 100, 100 * 1152},
        {"mp3, MPEG-2",
         fmt(WAVE_FORMAT_MPEGLAYER3, 1, 22050, 1, 0,
             {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xd0, 0x00, 0x01, 0x00, 0, 0}),
         208 * 10, 10 * 576},
        {"a-law: one sample a block", fmt(WAVE_FORMAT_ALAW, 1, 22050, 1, 8), 22050, 22050},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX* f = reinterpret_cast<const WAVEFORMATEX*>(c.format.data());
        Probe::reset(f->nChannels, f->nSamplesPerSec, 16);
        Bytes file = wave({chunk("fmt ", c.format), chunk("data", Bytes(c.dataSize, 0))});
        WaveInfo info;
        ASSERT_EQ(read(file, info), WaveError::none) << c.what;
        EXPECT_EQ(info.sampleCount, c.samples) << c.what;
    }
}

TEST(WaveInfo, DestinationsAreTriedInOrder) {
    Probe::reset(1, 11025, 8);  // the last one tried
    Bytes file = wave({chunk("fmt ", fmt(WAVE_FORMAT_ADPCM, 1, 11025, 256, 4, {0xf4, 0x01})),
                       chunk("data", Bytes(2560, 0))});
    WaveInfo info;
    ASSERT_EQ(read(file, info), WaveError::none);
    std::vector<std::string> tried;
    for (const WAVEFORMATEX& d : Probe::asked) {
        tried.push_back(std::to_string(d.nChannels) + "/" + std::to_string(d.wBitsPerSample) + "/" +
                        std::to_string(d.nSamplesPerSec));
        EXPECT_EQ(+d.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(+d.nBlockAlign, d.nChannels * d.wBitsPerSample / 8);
        EXPECT_EQ(+d.nAvgBytesPerSec, d.nSamplesPerSec * d.nBlockAlign);
    }
    std::vector<std::string> expected = {"2/16/44100", "2/16/22050", "2/16/11025", "2/8/44100",
                                         "2/8/22050",  "2/8/11025",  "1/16/44100", "1/16/22050",
                                         "1/16/11025", "1/8/44100",  "1/8/22050",  "1/8/11025"};
    EXPECT_EQ(tried, expected);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.bitsPerSample, 8);
    // The decoder sees the format's extra bytes.
    ASSERT_FALSE(Probe::sources.empty());
    EXPECT_EQ(+Probe::sources[0].cbSize, 2);

    Probe::reset(2, 48000, 16);  // no destination fits
    EXPECT_EQ(read(file, info), WaveError::notDecodable);
    EXPECT_EQ(Probe::asked.size(), 12u);
}

TEST(WaveInfo, TheAcelpFormatHasItsOwnDestination) {
    Probe::reset(1, 8000, 16);
    Bytes format = fmt(0x0130, 1, 8000, 1, 16);
    // nAvgBytesPerSec 2000 -> block 20 for the decoder.
    format[8] = 2000 & 0xff;
    format[9] = 2000 >> 8;
    format[10] = format[11] = 0;
    Bytes file =
        wave({chunk("fmt ", format), chunk("fact", fact(16000)), chunk("data", Bytes(4000, 0))});
    WaveInfo info;
    ASSERT_EQ(read(file, info), WaveError::none);
    ASSERT_EQ(Probe::asked.size(), 1u);
    EXPECT_EQ(+Probe::asked[0].nBlockAlign, 2);
    EXPECT_EQ(+Probe::asked[0].nAvgBytesPerSec, 16000u);
    EXPECT_EQ(+Probe::sources[0].wBitsPerSample, 0);
    EXPECT_EQ(+Probe::sources[0].nBlockAlign, 20);
    EXPECT_EQ(info.duration, 2u);
}

TEST(WaveInfo, DamagedFilesFail) {
    Bytes good = wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16)), chunk("data", Bytes(400, 0))});
    struct Case {
        const char* what;
        Bytes file;
        WaveError expected;
    } cases[] = {
        {"empty", {}, WaveError::notWave},
        {"not RIFF", Bytes(100, 'x'), WaveError::notWave},
        {"RIFF of another form",
         [&] {
             Bytes b = good;
             b[8] = 'A';
             b[9] = 'V';
             b[10] = 'I';
             b[11] = ' ';
             return b;
         }(),
         WaveError::notWave},
        {"no format", wave({chunk("data", Bytes(400, 0))}), WaveError::noFormat},
        {"no data", wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16))}), WaveError::noData},
        {"empty data", wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16)), chunk("data", {})}),
         WaveError::noData},
        {"a chunk past the RIFF chunk",
         wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16)), chunk("data", Bytes(400, 0))}, 100),
         WaveError::chunkOverrun},
        {"data cut short", Bytes(good.begin(), good.end() - 10), WaveError::truncated},
        {"data size beyond the file",
         wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16)), chunk("data", Bytes(40, 0), 0x7ffffff0)},
              0xfffffff0),
         WaveError::truncated},
        {"format size beyond the file",
         wave({chunk("fmt ", fmt(1, 2, 44100, 4, 16), 0x7ffffff0)}, 0x7fffffff),
         WaveError::badFormat},
        {"header cut short", Bytes(good.begin(), good.begin() + 30), WaveError::badFormat},
        {"only the RIFF header", Bytes(good.begin(), good.begin() + 12), WaveError::noFormat},
        {"zero block alignment",
         wave({chunk("fmt ", fmt(1, 2, 44100, 0, 16)), chunk("data", Bytes(400, 0))}),
         WaveError::zeroBlock},
        {"mp3 without its block size",
         wave({chunk("fmt ", fmt(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 1, 0)),
               chunk("data", Bytes(400, 0))}),
         WaveError::zeroBlock},
        {"zero channels", wave({chunk("fmt ", fmt(1, 0, 44100, 4, 16)), chunk("data", Bytes(4))}),
         WaveError::incomplete},
        {"zero rate", wave({chunk("fmt ", fmt(1, 2, 0, 4, 16)), chunk("data", Bytes(4))}),
         WaveError::incomplete},
    };
    for (const Case& c : cases) {
        Probe::reset(0, 0, 0);
        WaveInfo info;
        EXPECT_EQ(read(c.file, info), c.expected) << c.what;
    }
}

// A format chunk shorter than WAVEFORMATEX: read as 18 bytes with no extra bytes; a stated extra
// size larger than the chunk gives the decoder only what the chunk holds.
TEST(WaveInfo, ShortAndOverstatedFormatChunks) {
    Bytes file = wave(
        {chunk("fmt ", fmt(1, 2, 44100, 4, 16, {}, false)), chunk("data", Bytes(44100 * 4, 0))});
    WaveInfo info;
    ASSERT_EQ(read(file, info), WaveError::none);
    EXPECT_EQ(info.duration, 1u);

    Probe::reset(1, 22050, 16);
    Bytes format = fmt(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 512, 4, {0xf9, 0x03});
    format[16] = 200;  // claims 200 extra bytes, holds 2
    Bytes overstated = wave({chunk("fmt ", format), chunk("data", Bytes(512, 0))});
    ASSERT_EQ(read(overstated, info), WaveError::none);
    EXPECT_EQ(+Probe::sources[0].cbSize, 2);
}

// The real decoder search: FFmpeg's decoders through the conversion streams.
bool realProbe(const WAVEFORMATEX* source, const WAVEFORMATEX* destination) {
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, const_cast<WAVEFORMATEX*>(source),
                      const_cast<WAVEFORMATEX*>(destination), nullptr, 0, 0, 0) != 0)
        return false;
    acmStreamClose(stream, 0);
    return true;
}

TEST(WaveInfo, RealDecodersChooseTheSourcesOwnRateAndChannels) {
    Bytes file = wave({chunk("fmt ", fmt(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 512, 4, {0xf9, 0x03})),
                       chunk("data", Bytes(512 * 10, 0))});
    WaveInfo info;
    ASSERT_EQ(read(file, info, &realProbe), WaveError::none);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 22050u);
    EXPECT_EQ(info.bitsPerSample, 16);
    Bytes unknown =
        wave({chunk("fmt ", fmt(0x7777, 1, 22050, 512, 4)), chunk("data", Bytes(512, 0))});
    EXPECT_EQ(read(unknown, info, &realProbe), WaveError::notDecodable);
}

}  // namespace
}  // namespace talmo::tags::riff
