// The identification service's fingerprint builder as AudioPrint calls it, and AudioPrint's one
// export. The builder is the service's object; AudioPrint calls only SetFormat, AddSamples and
// GetResult, the 11th to 13th entries of its method table.
#pragma once

#include <cstdint>

#include "win/objbase.h"

struct IFingerprintBuilder : IUnknown {
    // Entries the harness never calls.
    virtual HRESULT Reserved1() = 0;
    virtual HRESULT Reserved2() = 0;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    // A failure refuses the format: nothing is fed.
    virtual HRESULT SetFormat(std::uint32_t sampleRate, std::uint32_t bitsPerSample,
                              std::uint32_t channels) = 0;
    // 1 when the builder has heard enough.
    virtual std::int32_t AddSamples(const void* data, std::int32_t bytes) = 0;
    // Hands over the result object with one reference.
    virtual HRESULT GetResult(IUnknown** result) = 0;
};

// Decodes the file at `path` (Windows form) to PCM for `builder` until it has enough. S_OK with
// `*result` holding one reference for the caller; E_INVALIDARG, E_ABORT, E_FAIL, E_UNEXPECTED or
// the platform's code otherwise (`*result` untouched). `abortFlag` (may be null) is only read.
extern "C" HRESULT GNGetFingerprint(const char16_t* path, IFingerprintBuilder* builder,
                                    IUnknown** result, const std::int32_t* abortFlag);
