// The PCM sink at the end of the decoding chain: checks the format, hands it and every block to
// the caller's builder, and keeps the builder's result for the waiting caller. The worker writes
// the result and then sets the done flag (release); the wait reads it (acquire).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fingerprint_builder.h"

namespace talmo::fingerprint {

// The media type the decoder offers.
struct MediaType {
    bool hasFormat = false;
    bool audio = false;
    bool waveFormat = false;
    std::uint16_t formatTag = 0;  // 1 PCM
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t channels = 0;
};

class CFingerprintRenderer {
  public:
    explicit CFingerprintRenderer(IFingerprintBuilder* builder);
    ~CFingerprintRenderer();
    CFingerprintRenderer(const CFingerprintRenderer&) = delete;
    CFingerprintRenderer& operator=(const CFingerprintRenderer&) = delete;

    // E_POINTER without a type; E_INVALIDARG unless audio, wave format, tag 1 with a format block.
    HRESULT CheckMediaType(const MediaType* type) const;
    // Hands the format to the builder (on the caller's thread); its answer.
    HRESULT SetMediaType(const MediaType* type);
    // One block of PCM: to the builder until it has enough. E_POINTER without data.
    HRESULT Receive(const std::uint8_t* data, std::int32_t length);
    HRESULT EndOfStream();

    // Waits for the result: every `intervalMs`, at most `polls` polls, giving up when the abort
    // flag becomes non-zero.
    HRESULT WaitForResult(IUnknown** result, const std::int32_t* abortFlag, int polls = 1000,
                          int intervalMs = 10);

    bool done() const { return done_.load(std::memory_order_acquire) != 0; }

  private:
    IFingerprintBuilder* builder_;
    IUnknown* result_ = nullptr;
    std::atomic<int> done_{0};
    std::atomic<int> formatSet_{0};
    std::mutex receiveLock_;
    bool priorityLowered_ = false;
};

}  // namespace talmo::fingerprint
