// The MPEG audio source: a byte stream that shows the decoder only a file's MPEG audio frames,
// from the first real frame (after an ID3v2 tag and a VBR information frame) to before an ID3v1
// tag. Offsets are 64-bit; paths have any length.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "win/audio.h"
#include "win/base.h"

namespace talmo::fingerprint {

inline constexpr int kScanFound = 0;
inline constexpr int kScanUnreadable = 2;
inline constexpr int kScanNoAudio = 4;
inline constexpr std::size_t kScanBlock = 8208;

class CMpegAudioScanner {
  public:
    // 0 found, 2 the file cannot be opened, 4 no audio frame.
    int Open(const std::u16string& path);

    std::uint32_t header = 0;      // the first audio frame's header
    bool vbrFound = false;         // a Xing or VBRI frame was skipped
    std::int64_t audioLength = 0;  // bytes of audio
    std::int64_t audioStart = 0;   // file offset of the first audio frame
};

class CMpegAudioFileStream final : public audio::ByteStream {
  public:
    // `ok` is false when the scanner finds no audio or the file cannot be opened.
    CMpegAudioFileStream(const std::u16string& path, bool& ok);
    ~CMpegAudioFileStream() override;

    std::int64_t size() override;
    std::int64_t read(void* buffer, std::int64_t count) override;
    bool seek(std::int64_t position) override;

    const CMpegAudioScanner& scanner() const { return scanner_; }

  private:
    std::mutex lock_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    CMpegAudioScanner scanner_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Whether the name after the last "." is mp1, mp2 or mp3 (any ASCII case).
bool isMpegAudioName(std::u16string_view path);

}  // namespace talmo::fingerprint
