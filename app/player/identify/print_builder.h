// The fingerprint builder that the identification manager hands to AudioPrint, and the
// fingerprint it leaves: the wave form's compressed text and the seconds of audio it covers.
#pragma once

#include <memory>
#include <string>

#include "fingerprint_builder.h"
#include "win/oleauto.h"

// The builder's identifier is the service's to give.
TALMO_DECLARE_IID(IFingerprintBuilder, "{5C1E0A71-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// What a look-up needs of a fingerprint.
struct IFingerprintData : IUnknown {
    // The compressed fingerprint as the wave-form service takes it (URL-safe base64).
    virtual HRESULT GetText(BSTR* text) = 0;
    // The whole seconds of audio the fingerprint was made from.
    virtual HRESULT GetSeconds(LONG* seconds) = 0;

  protected:
    ~IFingerprintData() = default;
};
TALMO_DECLARE_IID(IFingerprintData, "{5C1E0A70-7B2D-4F0C-9E57-2D4A8B3C6E10}")

namespace talmo::identify {

// The audio a builder takes before it answers "enough".
inline constexpr int kFingerprintSeconds = 120;

// A new builder with one reference.
HRESULT createFingerprintBuilder(IFingerprintBuilder** out);

// A fingerprint object over `text` (one reference), for fingerprints that arrive made.
HRESULT createFingerprintData(const std::string& text, long seconds, IFingerprintData** out);

}  // namespace talmo::identify
