// One fingerprint call: the decoder chosen by the file's name, the renderer around the caller's
// builder, a streaming worker, and the wait for the builder's result.
#pragma once

#include <cstdint>

#include "fingerprint_builder.h"

namespace talmo::fingerprint {

// Codes of the decoding platform.
inline constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = static_cast<HRESULT>(0x80040240u);
inline constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = static_cast<HRESULT>(0x80040265u);

// GNGetFingerprint with the wait's poll count and interval as parameters.
HRESULT getFingerprint(const char16_t* path, IFingerprintBuilder* builder, IUnknown** result,
                       const std::int32_t* abortFlag, int polls, int intervalMs);

}  // namespace talmo::fingerprint
