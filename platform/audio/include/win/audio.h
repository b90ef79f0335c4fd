// Audio files decoded to PCM: interleaved signed 16-bit samples at the stream's own rate and
// channel count (no dither, resampling or remixing). A decoder reads either a path in the
// Windows form (the layer picks the container) or a caller's byte stream with a named input
// format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talmo::audio {

struct PcmFormat {
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 16;
    std::uint16_t channels = 0;
};

// A caller's bytes: reads never go past size().
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual std::int64_t size() = 0;
    // Bytes read into `buffer` (0 at the end), or -1 for a read failure.
    virtual std::int64_t read(void* buffer, std::int64_t count) = 0;
    virtual bool seek(std::int64_t position) = 0;
};

enum class OpenStatus {
    ok,
    fileError,          // the file cannot be opened; `win32Error` says why
    unknownFormat,      // no container recognises the bytes
    unsupportedStream,  // an audio stream without a decoder
    noAudio,            // no audio stream
    failed,             // anything else (memory, a broken stream)
};

struct OpenResult {
    OpenStatus status = OpenStatus::failed;
    std::uint32_t win32Error = 0;
};

// Interleaved signed 16-bit PCM read block by block, with a place to start from.
class Source {
  public:
    virtual ~Source() = default;
    virtual PcmFormat format() const = 0;
    // The next block; false at the end or after a failure (then failed() is true).
    virtual bool next(std::vector<std::uint8_t>& block) = 0;
    virtual bool failed() const = 0;
    // Goes to sample frame `frame` (at the source's own rate); the next block starts there.
    virtual bool seekFrame(std::int64_t frame) = 0;
    // Sample frames in all (at the source's own rate), -1 when unknown.
    virtual std::int64_t lengthFrames() const = 0;
};

// What a decoded stream is, as the playback engine names stream types.
enum ChannelType : std::uint32_t {
    kChannelOther = 0x10000,
    kChannelWavPcm = 0x10001,
    kChannelMpeg1 = 0x10003,  // MPEG audio layer I
    kChannelMpeg2 = 0x10004,  // layer II
    kChannelMpeg3 = 0x10005,  // layer III
    kChannelCd = 0x10200,
    kChannelWma = 0x10300,
};

// What the headers of a file say of its audio stream.
struct StreamHeader {
    std::uint32_t channelType = 0;  // kChannel...
    PcmFormat format;               // 16-bit samples, as a decoder would give them
    std::int64_t lengthFrames = -1;
    std::int64_t fileBytes = -1;
};

class Decoder final : public Source {
  public:
    static std::unique_ptr<Decoder> openPath(const std::u16string& windowsPath, OpenResult& result);
    // The audio stream's type, format and length from the container's headers, without
    // decoding (a stream whose headers leave something open is probed as openPath does).
    static bool probePath(const std::u16string& windowsPath, StreamHeader& header,
                          OpenResult& result);
    // `formatName` is an input format's short name ("mp3" covers MPEG audio layers I to III).
    static std::unique_ptr<Decoder> openStream(std::unique_ptr<ByteStream> stream,
                                               const char* formatName, OpenResult& result);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    PcmFormat format() const override;
    // The container's duration in whole seconds (cut, not rounded), or -1 when it names none.
    std::int64_t durationSeconds() const;
    // The next block of PCM (one decoded frame's worth); false at the end of the stream or after
    // a decoding failure (then failed() is true).
    bool next(std::vector<std::uint8_t>& block) override;
    bool failed() const override;
    // Sample-exact where the stream gives time stamps: the first block after a seek starts at
    // `frame` (or at the end when `frame` lies beyond it).
    bool seekFrame(std::int64_t frame) override;
    // From the audio stream's duration, else the container's.
    std::int64_t lengthFrames() const override;
    std::uint32_t channelType() const;
    // The size of the file or caller's stream in bytes (-1 when unknown).
    std::int64_t fileBytes() const;
    // The container's and the audio stream's metadata, keys as the demuxer names them.
    std::vector<std::pair<std::string, std::string>> tags() const;

  private:
    struct State;
    explicit Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talmo::audio
