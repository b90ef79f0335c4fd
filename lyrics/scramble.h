// The time scramble of the player lyric record, shared with the player's software: three key
// bytes drawn per record, a 20-bit key made from their bit fields and one fixed bit, and each
// entry time stored as the low 21 bits of time + key in three 7-bit groups with the top bit set.
#pragma once

#include <cstdint>

namespace talmo::lyrics::scramble {

// Key byte ranges (inclusive; none holds 0).
inline constexpr std::uint8_t kMinA = 1, kMaxA = 127;
inline constexpr std::uint8_t kMinB = 1, kMaxB = 63;
inline constexpr std::uint8_t kMinC = 1, kMaxC = 63;

// key = fixed bit 19 | A bits 0-6 at 12-18 | B bits 0-5 at 6-11 | C bits 0-5 at 0-5.
inline constexpr std::uint32_t kFixedBit = 1u << 19;
inline constexpr std::uint32_t key(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return kFixedBit | (std::uint32_t(a & 0x7F) << 12) | (std::uint32_t(b & 0x3F) << 6) |
           std::uint32_t(c & 0x3F);
}

inline constexpr std::uint32_t kTimeMask = (1u << 21) - 1;

// Which 7-bit group of the sum goes into the entry's first, second and third time byte
// (group 0 = bits 0-6, 1 = bits 7-13, 2 = bits 14-20).
inline constexpr int kGroupOfByte[3] = {1, 0, 2};

inline void put(std::uint32_t time, std::uint32_t k, std::uint8_t out[3]) {
    const std::uint32_t sum = (time + k) & kTimeMask;
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<std::uint8_t>(0x80 | ((sum >> (7 * kGroupOfByte[i])) & 0x7F));
}

inline std::uint32_t get(const std::uint8_t in[3], std::uint32_t k) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 3; ++i)
        sum |= std::uint32_t(in[i] & 0x7F) << (7 * kGroupOfByte[i]);
    return (sum - k) & kTimeMask;
}

}  // namespace talmo::lyrics::scramble
