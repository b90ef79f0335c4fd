// The encoder base of the rip: made by type, initialised with the job, opened on the output path
// without its extension, fed blocks of 16-bit samples on the encoder thread, closed as finished
// or as stopped (no file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talmo::ripping {

struct CRipJob;

inline constexpr int kEncoderWma = 7;

class CEncoder {
  public:
    virtual ~CEncoder() = default;
    virtual int Init(const CRipJob& job) = 0;
    virtual int blockSize() const = 0;  // 16-bit samples per block
    virtual void setDrm(bool drm) { drm_ = drm; }
    virtual void setBitRate(int kbps) { bitRate_ = kbps; }
    virtual int Open(const std::u16string& pathWithoutExtension, int sampleRate, int channels) = 0;
    virtual int EncodeChunk(const std::int16_t* samples, int count) = 0;
    // `stopped` non-zero: the stream is abandoned and no file remains. The result of finishing.
    virtual int Close(int stopped) = 0;
    virtual void DeInit() = 0;

  protected:
    bool drm_ = false;
    int bitRate_ = 128;
};

using EncoderFactory = std::function<std::unique_ptr<CEncoder>()>;
// The encoder made for a type (the WMA encoder registers type 7); null for an unknown type.
std::unique_ptr<CEncoder> createEncoder(int type);
void registerEncoder(int type, EncoderFactory factory);

}  // namespace talmo::ripping
