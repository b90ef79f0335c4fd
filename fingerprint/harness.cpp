/*
 * Takes one path and one builder through a whole call: the caller's thread opens a decoder, has
 * the renderer pass the PCM format to the builder, starts a worker that feeds decoded blocks, then
 * polls for the result. The decoder, the renderer and the worker's state belong to that call's
 * stack frame, so the worker has to be joined before the frame ends.
 */
#include "harness.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mpeg_source.h"
#include "renderer.h"
#include "win/audio.h"
#include "win/handle.h"
#include "win/thread.h"

namespace talmo::fingerprint {

namespace {

// Serves only files opened by path; a file with an MPEG name answers E_FAIL whatever went wrong
// while opening it.
HRESULT openFailure(const audio::OpenResult& r) {
    switch (r.status) {
        case audio::OpenStatus::fileError:
            return HRESULT_FROM_WIN32(r.win32Error);
        case audio::OpenStatus::unknownFormat:
            return VFW_E_UNKNOWN_FILE_TYPE;
        case audio::OpenStatus::unsupportedStream:
            return VFW_E_UNSUPPORTED_STREAM;
        default:
            return E_FAIL;  // no audio reached the renderer
    }
}

// The streaming worker: blocks to the renderer until the builder is done, the stream ends or the
// caller stops it.
struct Streaming {
    audio::Decoder* decoder;
    CFingerprintRenderer* renderer;
    std::atomic<bool> stop{false};
    std::atomic<bool> fault{false};

    static DWORD run(LPVOID self) {
        auto* s = static_cast<Streaming*>(self);
        // An exception leaving a thread function would end the process, so it becomes a flag;
        // EndOfStream then frees the waiting thread before its polls run out.
        try {
            std::vector<std::uint8_t> block;
            while (!s->stop.load() && !s->renderer->done()) {
                if (!s->decoder->next(block)) {
                    s->renderer->EndOfStream();
                    break;
                }
                s->renderer->Receive(block.data(), static_cast<std::int32_t>(block.size()));
            }
        } catch (...) {
            s->fault = true;
            s->renderer->EndOfStream();
        }
        return 0;
    }
};

HRESULT run(const std::u16string& path, IFingerprintBuilder* builder, IUnknown** result,
            const std::int32_t* abortFlag, int polls, int intervalMs) {
    auto renderer = std::make_unique<CFingerprintRenderer>(builder);
    audio::OpenResult opened;
    std::unique_ptr<audio::Decoder> decoder;
    if (isMpegAudioName(path)) {
        bool ok = false;
        auto stream = std::make_unique<CMpegAudioFileStream>(path, ok);
        if (!ok) return E_FAIL;
        decoder = audio::Decoder::openStream(std::move(stream), "mp3", opened);
        if (!decoder) return E_FAIL;
    } else {
        decoder = audio::Decoder::openPath(path, opened);
        if (!decoder) return openFailure(opened);
    }

    const audio::PcmFormat pcm = decoder->format();
    MediaType type{true, true, true, 1, pcm.sampleRate, pcm.bitsPerSample, pcm.channels};
    if (FAILED(renderer->CheckMediaType(&type))) return E_FAIL;
    if (const HRESULT hr = renderer->SetMediaType(&type); FAILED(hr)) return hr;

    // Shared with the worker by address, so once CreateThread has succeeded nothing may return
    // before the join.
    Streaming streaming{decoder.get(), renderer.get()};
    HANDLE worker = CreateThread(nullptr, 0, &Streaming::run, &streaming, 0, nullptr);
    if (!worker) return E_OUTOFMEMORY;
    HRESULT hr = renderer->WaitForResult(result, abortFlag, polls, intervalMs);
    // The worker is stopped and joined before anything it uses goes away: no builder call can
    // arrive after this call has returned.
    streaming.stop = true;
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    if (streaming.fault) {
        // A fault outranks a result: the reference WaitForResult added is given back, because the
        // caller receives none with E_UNEXPECTED.
        if (hr == S_OK) (*result)->Release();
        hr = E_UNEXPECTED;
    }
    return hr;
}

}  // namespace

HRESULT getFingerprint(const char16_t* path, IFingerprintBuilder* builder, IUnknown** result,
                       const std::int32_t* abortFlag, int polls, int intervalMs) {
    if (!path || !*path || !builder || !result) return E_INVALIDARG;
    try {
        // A local takes the pointer, so *result stays untouched even when a result was fetched and
        // a fault then discarded it.
        IUnknown* out = nullptr;
        const HRESULT hr = run(path, builder, &out, abortFlag, polls, intervalMs);
        if (hr == S_OK) *result = out;
        return hr;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace talmo::fingerprint
