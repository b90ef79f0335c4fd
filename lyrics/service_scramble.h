// The scramble of the lyrics service's "lyrics_sdk.asp" payload, shared with the service: the
// marker, the character-pair offset, the key masks and offsets, the key permutation, the start
// position of each key group and the rotation table.
#pragma once

#include <array>
#include <cstdint>

namespace talmo::lyrics::service_scramble {

inline constexpr char kMarker[] = "[Lyravaleamp]";
inline constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
inline constexpr std::uint8_t kVersion = 100;

// A byte travels as two characters c1, c2: byte = 16 * c1 + c2 - kPairOffset (modulo 256). With
// this offset the service writes the high and low nibble as the letters 'A' to 'P'.
inline constexpr int kPairOffset = 81;

inline constexpr std::array<std::uint16_t, 8> kMasksA = {0x0001, 0x0012, 0x0104, 0x1008,
                                                         0x2020, 0x4440, 0x8080, 0x0900};
inline constexpr std::array<std::uint16_t, 8> kMasksB = {0x0003, 0x0030, 0x0300, 0x3000,
                                                         0x0808, 0x8001, 0x0440, 0x4200};
inline constexpr std::array<std::uint8_t, 8> kKeyOffsets = {3, 17, 29, 41, 7, 53, 11, 60};
inline constexpr std::array<std::uint8_t, 8> kKeyPositions = {5, 2, 7, 0, 3, 6, 1, 4};
inline constexpr std::array<std::uint8_t, 8> kGroupStarts = {10, 20, 30, 40, 50, 0, 5, 60};

// Left-rotation amounts (0 to 7) by key value (row) and position (column).
inline constexpr std::uint8_t rotation(unsigned row, unsigned column) {
    return static_cast<std::uint8_t>((row * 5u + column * 3u + ((row ^ column) >> 2)) & 7u);
}

inline constexpr std::uint8_t rotateLeft(std::uint8_t b, unsigned n) {
    n &= 7u;
    return n == 0 ? b : static_cast<std::uint8_t>((b << n) | (b >> (8u - n)));
}

// The eight key values at their positions, from the two header bytes after the version.
inline constexpr std::array<std::uint8_t, 8> keys(std::uint8_t low, std::uint8_t high) {
    const unsigned n = unsigned(low) | unsigned(high) << 8;
    int a = 0, b = 0;
    for (std::uint16_t m : kMasksA)
        a += (m & n) ? 1 : 0;
    for (std::uint16_t m : kMasksB)
        b += (m & n) ? 1 : 0;
    const int base = a * b - 1;
    std::array<std::uint8_t, 8> key{};
    for (std::size_t i = 0; i < 8; ++i)
        key[kKeyPositions[i]] = static_cast<std::uint8_t>(((base + kKeyOffsets[i]) % 64 + 64) % 64);
    return key;
}

// Calls `f(rotationAmount)` for each byte in order: the groups run over the eight key positions
// again and again, each from its start position up to 63.
template <typename F>
inline void walk(const std::array<std::uint8_t, 8>& key, std::size_t count, F&& f) {
    std::size_t done = 0;
    for (unsigned group = 0; done < count; group = (group + 1) % 8)
        for (unsigned pos = kGroupStarts[group]; pos < 64 && done < count; ++pos, ++done)
            f(done, rotation(key[group], pos));
}

}  // namespace talmo::lyrics::service_scramble
