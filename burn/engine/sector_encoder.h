// CD-ROM sector encoding of ECMA-130: sync and header, the 32-bit EDC, the Reed-Solomon product
// code (P and Q parity) and the scrambler. Writers fill the parts a drive leaves to the host;
// the tables are built once per encoder.
#pragma once

#include <cstdint>

namespace talmo::burn {

class SectorEncoder {
  public:
    SectorEncoder();

    // Sync, header (address as BCD MSF, the mode), EDC and parity of a 2352-byte sector whose
    // user data (and, in mode 2, sub-header) is already in place.
    void EncodeMode1(std::int32_t lba, std::uint8_t* sector) const;
    void EncodeMode2Form1(std::int32_t lba, std::uint8_t* sector) const;
    // Form 2 carries no parity; its EDC (bytes 16-2347) is stored at 2348.
    void EncodeMode2Form2(std::int32_t lba, std::uint8_t* sector) const;
    // Scrambles (or, applied again, descrambles) bytes 12-2351.
    void Scramble(std::uint8_t* sector) const;

    std::uint32_t Edc(const std::uint8_t* data, std::uint32_t length) const;
    // Sync (bytes 1-10 FFh; bytes 0 and 11 zero) and the header: BCD address and mode.
    void Header(std::int32_t lba, std::uint8_t mode, std::uint8_t* sector) const;

  private:
    void Parity(std::uint8_t* sector) const;
    void ParityBlock(const std::uint8_t* source, std::uint32_t majorCount, std::uint32_t minorCount,
                     std::uint32_t majorMult, std::uint32_t minorInc, std::uint8_t* dest) const;

    std::uint32_t edc_[256];
    // GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1: multiplication by alpha, and division by
    // (1 + alpha), the two steps the parity symbols need.
    std::uint8_t gfTimesAlpha_[256];
    std::uint8_t gfOverOnePlusAlpha_[256];
    std::uint8_t scramble_[2340];
};

}  // namespace talmo::burn
