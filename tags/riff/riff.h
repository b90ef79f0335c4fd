// The WAV tag server's reading of RIFF WAVE files: chunk navigation in the manner of the
// multimedia I/O functions (descend into a chunk, ascend past it with its pad byte), and the wave
// information the server reports.
//
// Every size found in a file is checked against its parent chunk and against the file before it
// is used, so a damaged file ends the read with a failure, never a crash or a large allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "byte_source.h"
#include "win/mmreg.h"

namespace talmo::tags::riff {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

// One chunk: identifier, size of its data, form type (RIFF and LIST chunks), offset of its data.
struct Chunk {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t formType = 0;
    std::int64_t dataOffset = 0;

    std::int64_t end() const { return dataOffset + size; }
    // Where the next chunk starts: after the data and its pad byte.
    std::int64_t next() const { return end() + (size & 1); }
};

// The RIFF chunk at the start of the file, when its form type is `form`.
std::optional<Chunk> descendRiff(ByteSource& file, std::uint32_t form);
// The sub-chunk whose header starts at `offset` inside `parent`; nothing past the parent's end
// or when its header cannot be read.
std::optional<Chunk> descendAt(ByteSource& file, const Chunk& parent, std::int64_t offset);

// Why a read failed (the server answers E_FAIL for all of them).
enum class WaveError {
    none,
    unreadable,    // the file cannot be read
    notWave,       // no RIFF chunk of form "WAVE"
    chunkOverrun,  // a sub-chunk runs past the RIFF chunk
    badFormat,     // a "fmt " chunk that cannot be read or is absurdly large
    noFormat,      // no "fmt " chunk
    noData,        // no "data" chunk, or one of size 0
    truncated,     // the "data" chunk runs past the end of the file
    zeroBlock,     // the sample count needs a block size of 0
    notDecodable,  // a compressed format no decoder takes to a PCM destination
    incomplete,    // channels, rate or bits per sample of 0
};

struct WaveInfo {
    std::uint32_t dataSize = 0;     // the "data" chunk's size
    WORD channels = 0;              // of the PCM the file decodes to
    DWORD sampleRate = 0;           // Hz, of the PCM the file decodes to
    WORD bitsPerSample = 0;         // of the PCM the file decodes to
    WORD formatBits = 0;            // bits per sample as the format chunk states them
    WORD formatTag = 0;             // the format chunk's tag
    WORD blockAlign = 0;            // of the source format
    std::uint64_t sampleCount = 0;  // per channel
    DWORD duration = 0;             // whole seconds
};

// Whether a compressed format can be decoded to a PCM destination (the audio compression
// manager's stream open); the server passes one over acmStreamOpen.
using DecoderProbe = bool (*)(const WAVEFORMATEX* source, const WAVEFORMATEX* destination);

// Reads the wave information of a RIFF WAVE file.
WaveError readWaveInfo(ByteSource& file, WaveInfo& info, DecoderProbe probe);

}  // namespace talmo::tags::riff
