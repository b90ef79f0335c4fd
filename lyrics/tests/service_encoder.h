// The service's side of the "lyrics_sdk.asp" scramble, for the loopback service of the tests:
// the inverse of the client's unscrambling, over the shared constants.
#pragma once

#include <string>

#include "service_scramble.h"

namespace talmo::lyrics::test {

inline std::string pair(std::uint8_t b) {
    // 16 * c1 + c2 - offset == b with letters 'A'.. for the nibbles (the offset makes it so).
    return {static_cast<char>('A' + (b >> 4)), static_cast<char>('A' + (b & 15))};
}

// The marker, the version, two key bytes and the text's bytes, each as a character pair.
inline std::string scrambleForService(const std::string& text, std::uint8_t low = 0x5A,
                                      std::uint8_t high = 0xC3,
                                      std::uint8_t version = service_scramble::kVersion) {
    namespace s = service_scramble;
    std::string bytes = text;
    const auto key = s::keys(low, high);
    s::walk(key, bytes.size(), [&](std::size_t i, unsigned amount) {
        bytes[i] = static_cast<char>(
            s::rotateLeft(static_cast<std::uint8_t>(bytes[i]), (8u - (amount & 7u)) & 7u));
    });
    std::string out = s::kMarker;
    out += pair(version) + pair(low) + pair(high);
    for (char c : bytes)
        out += pair(static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace talmo::lyrics::test
