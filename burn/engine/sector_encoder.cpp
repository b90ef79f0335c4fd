/*
 * Completes raw 2352-byte CD sectors around data the caller has already placed. The constructor
 * fills the lookup tables, and the const methods then only read them. Encoding writes the header,
 * then the checksum, then any parity, because a later step may cover bytes an earlier one wrote.
 * Scrambling is a separate last step, since checksum and parity are taken over plain bytes.
 */
#include "sector_encoder.h"

#include <cstring>

#include "system_helpers.h"

namespace talmo::burn {

SectorEncoder::SectorEncoder() {
    // The EDC polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), taken least significant
    // bit first.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t e = i;
        for (int b = 0; b < 8; ++b)
            e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0u);
        edc_[i] = e;
    }
    // j is i times alpha, so i ^ j is i times (1 + alpha), and storing i there gives the division.
    // For i = 0x80, j is 0x100 ^ 0x11D = 0x1D, and entry 0x9D becomes 0x80.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11Du : 0u);
        gfTimesAlpha_[i] = static_cast<std::uint8_t>(j);
        gfOverOnePlusAlpha_[i ^ j] = static_cast<std::uint8_t>(i);
    }
    // The scrambler: a 15-bit shift register x^15 + x + 1 preset to 1, least significant bit out
    // first.
    std::uint32_t reg = 1;
    for (auto& byte : scramble_) {
        std::uint8_t v = 0;
        for (int b = 0; b < 8; ++b) {
            v = static_cast<std::uint8_t>(v | ((reg & 1) << b));
            std::uint32_t feedback = (reg ^ (reg >> 1)) & 1;
            reg = (reg >> 1) | (feedback << 14);
        }
        byte = v;
    }
}

std::uint32_t SectorEncoder::Edc(const std::uint8_t* data, std::uint32_t length) const {
    // Starts at zero and has no final inversion, so a run of zero bytes gives 0.
    std::uint32_t e = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        e = (e >> 8) ^ edc_[(e ^ data[i]) & 0xFF];
    return e;
}

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

void SectorEncoder::Header(std::int32_t lba, std::uint8_t mode, std::uint8_t* s) const {
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    Msf m = LbaToBcdMsf(lba);
    s[12] = m.m;
    s[13] = m.s;
    s[14] = m.f;
    s[15] = mode;
}

void SectorEncoder::ParityBlock(const std::uint8_t* src, std::uint32_t majorCount,
                                std::uint32_t minorCount, std::uint32_t majorMult,
                                std::uint32_t minorInc, std::uint8_t* dest) const {
    const std::uint32_t size = majorCount * minorCount;
    for (std::uint32_t major = 0; major < majorCount; ++major) {
        std::uint32_t index = (major >> 1) * majorMult + (major & 1);
        std::uint8_t a = 0, b = 0;
        for (std::uint32_t minor = 0; minor < minorCount; ++minor) {
            std::uint8_t v = src[index];
            index += minorInc;
            // minorInc is below size, so one subtraction is enough: the Q walk that starts at 2150
            // steps to 2238, which becomes 2.
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = gfTimesAlpha_[a];
        }
        // Solves for the first symbol so that the whole codeword XORs to zero both plainly and
        // weighted by powers of alpha; the second symbol is then a ^ b.
        a = gfOverOnePlusAlpha_[gfTimesAlpha_[a] ^ b];
        dest[major] = a;
        dest[major + majorCount] = a ^ b;
    }
}

void SectorEncoder::Parity(std::uint8_t* s) const {
    // P must come first: Q covers 2236 bytes from byte 12, which takes in the P bytes at
    // 2076-2247.
    ParityBlock(s + 12, 86, 24, 2, 86, s + 2076);   // P: 172 bytes
    ParityBlock(s + 12, 52, 43, 86, 88, s + 2248);  // Q: 104 bytes
}

void SectorEncoder::EncodeMode1(std::int32_t lba, std::uint8_t* s) const {
    Header(lba, 1, s);
    PutLe32(s + 2064, Edc(s, 2064));
    // Parity covers these eight bytes too, so they are cleared before it runs.
    std::memset(s + 2068, 0, 8);
    Parity(s);
}

void SectorEncoder::EncodeMode2Form1(std::int32_t lba, std::uint8_t* s) const {
    Header(lba, 2, s);
    // 2056 is the 8-byte sub-header plus 2048 data bytes; the header stays outside this EDC.
    PutLe32(s + 2072, Edc(s + 16, 2056));
    // The parity of form 1 is computed with the header taken as zeros.
    std::uint8_t header[4];
    std::memcpy(header, s + 12, 4);
    std::memset(s + 12, 0, 4);
    Parity(s);
    std::memcpy(s + 12, header, 4);
}

void SectorEncoder::EncodeMode2Form2(std::int32_t lba, std::uint8_t* s) const {
    Header(lba, 2, s);
    PutLe32(s + 2348, Edc(s + 16, 2332));
}

void SectorEncoder::Scramble(std::uint8_t* s) const {
    for (std::uint32_t i = 0; i < 2340; ++i)
        s[12 + i] ^= scramble_[i];
}

}  // namespace talmo::burn
