/*
 * Turns 16-bit PCM into a Chromaprint fingerprint behind COM interfaces. A caller sets a format,
 * adds samples until the answer is 1, then takes the result as a separate object holding the text
 * and the seconds covered. Those calls share the Chromaprint context, the started flag and the
 * frame count under one mutex. Taking a result ends the run, so the format must be set again
 * before more samples count.
 */
#include "print_builder.h"

#include <chromaprint.h>

#include <mutex>

#include "win/comserver.h"
#include "win/oleauto.h"

namespace talmo::identify {

namespace {

using com::ComPtr;

// Both fields are const and set at construction, so the getters need no lock.
class CFingerprintData : public com::ObjectRoot<CFingerprintData>, public IFingerprintData {
  public:
    using Interfaces = com::Interfaces<IFingerprintData>;
    CFingerprintData(std::string text, long seconds) : text_(std::move(text)), seconds_(seconds) {}
    HRESULT GetText(BSTR* text) override {
        if (!text) return E_POINTER;
        // The compressed text is plain ASCII.
        const std::u16string wide(text_.begin(), text_.end());
        *text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        // An empty text succeeds even if the allocation gave null, since a null BSTR stands for an
        // empty string by convention.
        return *text || text_.empty() ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetSeconds(LONG* seconds) override {
        if (!seconds) return E_POINTER;
        *seconds = static_cast<LONG>(seconds_);
        return S_OK;
    }

  private:
    const std::string text_;
    const long seconds_;
};

// Chromaprint's default algorithm over 16-bit PCM; it resamples and mixes down itself.
class CFingerprintBuilder : public com::ObjectRoot<CFingerprintBuilder>,
                            public IFingerprintBuilder {
  public:
    using Interfaces = com::Interfaces<IFingerprintBuilder>;
    ~CFingerprintBuilder() {
        if (context_) chromaprint_free(context_);
    }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    // Each call starts a new fingerprint, so one builder serves file after file.
    HRESULT SetFormat(std::uint32_t sampleRate, std::uint32_t bitsPerSample,
                      std::uint32_t channels) override {
        std::lock_guard lock(mutex_);
        // Cleared before the checks, so a refused format leaves the builder stopped instead of
        // running on with the former one.
        started_ = false;
        if (bitsPerSample != 16 || sampleRate == 0 || sampleRate > 384000 || channels == 0 ||
            channels > 8)
            return E_INVALIDARG;
        if (!context_) context_ = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
        if (!context_) return E_OUTOFMEMORY;
        if (!chromaprint_start(context_, static_cast<int>(sampleRate), static_cast<int>(channels)))
            return E_FAIL;
        rate_ = sampleRate;
        channels_ = channels;
        frames_ = 0;
        started_ = true;
        return S_OK;
    }

    // The answer 1 means the limit is reached. The answer 0 covers everything else, including a
    // builder that is not started and a failed feed.
    std::int32_t AddSamples(const void* data, std::int32_t bytes) override {
        std::lock_guard lock(mutex_);
        // Counted in frames: at 44100 Hz the limit is 44100 * 120 = 5292000.
        const std::uint64_t limit = std::uint64_t{rate_} * kFingerprintSeconds;
        if (!started_) return 0;
        if (frames_ >= limit) return 1;
        if (!data || bytes <= 0) return 0;
        // Two bytes per sample for each channel; channels_ cannot be zero once started_ is set.
        // The division below drops a partial frame: 10 bytes of stereo give 2 frames, and the last
        // 2 bytes are not kept for the next call.
        const std::uint64_t frameBytes = 2ull * channels_;
        std::uint64_t frames = static_cast<std::uint64_t>(bytes) / frameBytes;
        // Trimming the last block keeps frames_ from passing the limit, so this subtraction cannot
        // wrap.
        if (frames > limit - frames_) frames = limit - frames_;
        // Chromaprint counts samples over all channels here, not frames, hence the multiplication.
        if (frames && !chromaprint_feed(context_, static_cast<const std::int16_t*>(data),
                                        static_cast<int>(frames * channels_))) {
            started_ = false;
            return 0;
        }
        frames_ += frames;
        return frames_ >= limit ? 1 : 0;
    }

    HRESULT GetResult(IUnknown** result) override {
        if (!result) return E_POINTER;
        *result = nullptr;
        std::string text;
        long seconds = 0;
        {
            // The lock covers only the context and the counters; the result object is built after
            // it is released.
            std::lock_guard lock(mutex_);
            if (!started_ || frames_ == 0) return E_UNEXPECTED;
            // Cleared before finishing, so a second call gets E_UNEXPECTED even when this one
            // fails.
            started_ = false;
            if (!chromaprint_finish(context_)) return E_FAIL;
            char* print = nullptr;
            if (!chromaprint_get_fingerprint(context_, &print) || !print) return E_FAIL;
            // Copied first, because the buffer is Chromaprint's and is given back on the next
            // line.
            text = print;
            chromaprint_dealloc(print);
            // Rounded down: 100000 frames at 44100 Hz give 2 seconds.
            seconds = static_cast<long>(frames_ / rate_);
        }
        ComPtr<IFingerprintData> data;
        HRESULT hr = createFingerprintData(text, seconds, data.put());
        if (FAILED(hr)) return hr;
        *result = data.detach();
        return S_OK;
    }

  private:
    std::mutex mutex_;
    // Made by the first SetFormat whose values pass the checks, then kept for later runs.
    ChromaprintContext* context_ = nullptr;
    bool started_ = false;
    std::uint32_t rate_ = 0, channels_ = 0;
    std::uint64_t frames_ = 0;  // per channel
};

}  // namespace

// The output is nulled before anything can fail, so the caller never sees a stale pointer after an
// error.
HRESULT createFingerprintBuilder(IFingerprintBuilder** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<com::Object<CFingerprintBuilder>> builder;
    HRESULT hr = com::createObject<CFingerprintBuilder>(builder);
    if (FAILED(hr)) return hr;
    *out = builder.detach();
    return S_OK;
}

HRESULT createFingerprintData(const std::string& text, long seconds, IFingerprintData** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<com::Object<CFingerprintData>> data;
    HRESULT hr = com::createObject<CFingerprintData>(data, text, seconds);
    if (FAILED(hr)) return hr;
    *out = data.detach();
    return S_OK;
}

}  // namespace talmo::identify
