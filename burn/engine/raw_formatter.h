// Raw writing: the engine makes every sector of a session itself, lead-in and lead-out included,
// with the P and Q sub-channel (and the lead-in's CD-TEXT) and, for data, the sync, header,
// EDC/ECC and scrambling a drive would otherwise add.
#pragma once

#include <cstdint>
#include <vector>

#include "sector_encoder.h"

namespace talmo::burn {

class CdrQSheet;

class RawQFormatter {
  public:
    RawQFormatter() = default;

    // The table of contents, the index ranges and the CD-TEXT symbols of the sheet; the lead-in
    // starts at `leadInStart` (negative).
    void SetupFromCueSheet(std::int32_t leadInStart, CdrQSheet* sheet);
    // The 16-byte P-Q record of an address (the CRC bytes stay zero).
    void MakeQ(std::int32_t address, std::uint8_t* out16) const;
    // The 2352 main bytes of a queued sector made raw, then its P-Q record: 2368 bytes.
    void FormatRawSector(std::int32_t address, int dataType, const std::uint8_t* sector,
                         std::uint8_t* out2368) const;
    // ORs the CD-TEXT symbols of a lead-in address into bits 5-0 of 96 sub-channel bytes.
    void AddCdTextBits(std::int32_t address, std::uint8_t* sub96) const;

    std::int32_t LeadInStart() const { return leadIn_; }
    std::int32_t LeadOutStart() const { return leadOut_; }
    std::size_t RecordCount() const { return records_.size(); }
    std::size_t CdTextSymbols() const { return cdtext_.size(); }

    // The Q CRC of IEC 60908 over bytes 0-9, stored inverted and big-endian in bytes 10-11.
    static void PutQCrc(std::uint8_t* q);

  private:
    struct Range {
        std::uint8_t control, track, index;
        std::int32_t start;
    };
    void AddTocEntry(std::uint8_t control, std::uint8_t point, std::uint8_t pmin, std::uint8_t psec,
                     std::uint8_t pframe, bool bcd = true);

    int firstTrack_ = 100, lastTrack_ = 0;
    int firstType_ = 1, lastType_ = 1;
    std::int32_t leadIn_ = -11634, leadOut_ = 0;
    // Sized to the sheet: one lead-in record per index 1 and three more; one range per index.
    std::vector<std::uint8_t> records_;  // 16 bytes each
    std::vector<Range> ranges_;          // closed by the lead-out sentinel
    std::vector<std::uint8_t> cdtext_;   // raw R-W symbols
    SectorEncoder encoder_;
};

}  // namespace talmo::burn
