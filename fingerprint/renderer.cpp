/*
 * Stands between the thread that decodes and the thread that waits. The format has to be set
 * first, then blocks arrive through Receive until the builder has enough or EndOfStream is called,
 * while WaitForResult polls the done flag.
 */
#include "renderer.h"

#include "win/thread.h"

namespace talmo::fingerprint {

CFingerprintRenderer::CFingerprintRenderer(IFingerprintBuilder* builder) : builder_(builder) {
    builder_->AddRef();
}

CFingerprintRenderer::~CFingerprintRenderer() {
    if (result_) result_->Release();
    builder_->Release();
}

HRESULT CFingerprintRenderer::CheckMediaType(const MediaType* type) const {
    if (!type) return E_POINTER;
    if (!type->hasFormat || !type->audio || !type->waveFormat || type->formatTag != 1)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT CFingerprintRenderer::SetMediaType(const MediaType* type) {
    if (!type) return E_POINTER;
    // The format flag stays clear here, so a later WaitForResult fails at once.
    if (!type->hasFormat) return S_OK;
    const HRESULT hr = builder_->SetFormat(type->sampleRate, type->bitsPerSample, type->channels);
    // Set even when the builder refuses; the refusal is known only from the returned code.
    formatSet_.store(1, std::memory_order_release);
    return hr;
}

HRESULT CFingerprintRenderer::Receive(const std::uint8_t* data, std::int32_t length) {
    std::lock_guard<std::mutex> hold(receiveLock_);
    if (done()) return S_OK;
    if (!priorityLowered_) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
        priorityLowered_ = true;
    }
    if (!data) return E_POINTER;
    if (builder_->AddSamples(data, length) == 1) {
        if (result_) {
            result_->Release();
            result_ = nullptr;
        }
        builder_->GetResult(&result_);
        done_.store(1, std::memory_order_release);
    }
    return S_OK;
}

HRESULT CFingerprintRenderer::EndOfStream() {
    // Waits for a block in progress, so done is never set in the middle of an AddSamples call.
    std::lock_guard<std::mutex> hold(receiveLock_);
    done_.store(1, std::memory_order_release);
    return S_OK;
}

HRESULT CFingerprintRenderer::WaitForResult(IUnknown** result, const std::int32_t* abortFlag,
                                            int polls, int intervalMs) {
    if (!result) return E_INVALIDARG;
    if (!formatSet_.load(std::memory_order_acquire)) return E_FAIL;
    for (int n = 0; !done();) {
        Sleep(static_cast<DWORD>(intervalMs));
        if (abortFlag &&
            std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(abortFlag)).load() != 0)
            return E_ABORT;
        // With 5 polls of 10 ms, the sixth wake-up gives up, after about 60 ms.
        if (++n > polls) return E_ABORT;
    }
    // Done without a result means that the stream ended first or GetResult delivered nothing.
    if (!result_) return E_FAIL;
    *result = result_;
    result_->AddRef();
    return S_OK;
}

}  // namespace talmo::fingerprint
