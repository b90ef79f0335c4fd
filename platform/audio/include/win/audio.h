// Audio files decoded to PCM: interleaved signed 16-bit samples at the stream's own rate and
// channel count (no dither, resampling or remixing). A decoder reads either a path in the
// Windows form (the layer picks the container) or a caller's byte stream with a named input
// format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

class Decoder {
  public:
    static std::unique_ptr<Decoder> openPath(const std::u16string& windowsPath, OpenResult& result);
    // `formatName` is an input format's short name ("mp3" covers MPEG audio layers I to III).
    static std::unique_ptr<Decoder> openStream(std::unique_ptr<ByteStream> stream,
                                               const char* formatName, OpenResult& result);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    PcmFormat format() const;
    // The container's duration in whole seconds (cut, not rounded), or -1 when it names none.
    std::int64_t durationSeconds() const;
    // The next block of PCM (one decoded frame's worth); false at the end of the stream or after
    // a decoding failure (then failed() is true).
    bool next(std::vector<std::uint8_t>& block);
    bool failed() const;

  private:
    struct State;
    explicit Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talmo::audio
