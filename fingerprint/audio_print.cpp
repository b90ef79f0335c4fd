// AudioPrint's one export.
#include "fingerprint_builder.h"
#include "harness.h"

// With 1000 polls 10 ms apart, a builder that never finishes gets E_ABORT after about ten seconds.
extern "C" __attribute__((visibility("default"))) HRESULT GNGetFingerprint(
    const char16_t* path, IFingerprintBuilder* builder, IUnknown** result,
    const std::int32_t* abortFlag) {
    return talmo::fingerprint::getFingerprint(path, builder, result, abortFlag, 1000, 10);
}
