// 16-bit PCM encoded to WMA (wmav2 in an ASF file) over FFmpeg, written to a path in the Windows
// form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talmo::audio {

enum class EncodeStatus {
    ok,
    cannotOpen,  // the settings are refused, no wmav2 encoder or ASF muxer, the file cannot be made
    writeFailed,  // encoding or writing failed
};

class WmaEncoder {
  public:
    static std::unique_ptr<WmaEncoder> create(const std::u16string& windowsPath, int sampleRate,
                                              int channels, int bitRateKbps, EncodeStatus& status);
    ~WmaEncoder();
    WmaEncoder(const WmaEncoder&) = delete;
    WmaEncoder& operator=(const WmaEncoder&) = delete;

    // Interleaved samples (`count` values, a whole number of frames).
    EncodeStatus write(const std::int16_t* samples, std::size_t count);
    // Encodes what is left (the last frame padded with silence) and closes the file.
    EncodeStatus finish();

  private:
    struct State;
    explicit WmaEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talmo::audio
