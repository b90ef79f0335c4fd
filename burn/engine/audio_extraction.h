// Audio extraction: a run of CD audio sectors read as a stream of 44.1 kHz 16-bit stereo samples
// (with C2 watching and speed lowering), and its conversion into a WAV file on a worker thread,
// reached through the "WAF" table.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace talmo::burn {

class I_CDRClass;

class I_RawAudioStream {
  public:
    virtual ~I_RawAudioStream() = default;
    virtual int Open() = 0;
    virtual void Close() = 0;
    // Bytes delivered; 0 at the end.
    virtual std::uint32_t Read(void* buffer, std::uint32_t length) = 0;
    // Whole seconds; the byte size into *bytes.
    virtual std::uint32_t GetSize(std::uint32_t* bytes) = 0;
};

struct AudioFormat {
    std::uint32_t bitsPerSecond[2];
    std::uint32_t sampleRate, channels, bitsPerSample, reserved;
};

class I_AdvRawAudioStream : public I_RawAudioStream {
  public:
    virtual std::uint32_t GetDurationMs() = 0;
    virtual const AudioFormat* GetFormat() = 0;
};

class AccurateCDDAStream final : public I_AdvRawAudioStream {
  public:
    AccurateCDDAStream(I_CDRClass* drive, std::uint32_t start, std::uint32_t count,
                       std::uint32_t maxC2);
    ~AccurateCDDAStream() override = default;

    int Open() override;
    void Close() override;
    std::uint32_t Read(void* buffer, std::uint32_t length) override;
    std::uint32_t GetSize(std::uint32_t* bytes) override;
    std::uint32_t GetDurationMs() override;
    const AudioFormat* GetFormat() override;

    // The stream ended on a block it could not read twice: fewer bytes than GetSize announced.
    bool Failed() const { return failed_; }

  private:
    bool Fill();
    bool ReadSectors(std::uint32_t start, std::uint32_t n, std::uint32_t& largest);

    bool ended_ = false, failed_ = false;
    std::uint32_t savedSpeed_ = 0;
    I_CDRClass* drive_;
    std::uint32_t start_, current_ = 0, total_, remaining_ = 0;
    bool c2_;
    AudioFormat format_{};
    std::uint32_t maxC2_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t buffered_ = 0;
};

class I_AudioFormatter {
  public:
    virtual ~I_AudioFormatter() = default;
    virtual int Start(const char* path, I_RawAudioStream* stream) = 0;
    virtual void GetStatus(std::uint32_t* progress, std::uint32_t* done, std::uint32_t* error) = 0;
    virtual void Abort() = 0;
};

class WavAudioFormatter final : public I_AudioFormatter {
  public:
    WavAudioFormatter(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bits);
    ~WavAudioFormatter() override;

    int Start(const char* path, I_RawAudioStream* stream) override;
    void GetStatus(std::uint32_t* progress, std::uint32_t* done, std::uint32_t* error) override;
    void Abort() override;
    bool Running() const { return !done_; }

  private:
    static void Worker(void* self);
    void Run();
    std::uint32_t Convert(std::uint8_t* data, std::uint32_t bytes) const;
    void WriteHeader(std::uint32_t dataBytes);

    std::atomic<std::uint32_t> done_{1}, abort_{0}, progress_{100}, error_{0};
    std::uint32_t rate_, channels_, bits_;
    std::FILE* file_ = nullptr;
    I_RawAudioStream* stream_ = nullptr;
};

// The "WAF" table.
struct WafHandle;
struct WafTable {
    std::uint32_t version[2];  // 100, 100
    WafHandle* (*Create)(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bits);
    void (*Destroy)(WafHandle* handle);
    int (*Extract)(WafHandle* handle, I_CDRClass* drive, const char* path, std::uint32_t start,
                   std::uint32_t count, std::uint32_t maxC2);
    void (*GetStatus)(WafHandle* handle, std::uint32_t* progress, std::uint32_t* done,
                      std::uint32_t* error);
    void (*Abort)(WafHandle* handle);
};

WafTable* WafInstance();

}  // namespace talmo::burn
