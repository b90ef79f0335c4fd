// The disc's table of contents as the ripping library reports it, and the track look-ups of a
// rip: audio check, first and last sector.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cdrip_ops.h"

namespace talmo::ripping {

struct CTocTrack {
    std::uint8_t reserved1 = 0;
    std::uint8_t flags = 0;        // bit 2 (4): a data track
    std::uint8_t trackNumber = 0;  // 1-99, 0xAA the lead-out
    std::uint8_t reserved2 = 0;
    std::uint32_t startSector = 0;
    std::u16string name;
};

inline constexpr int kMaxTocRecords = 100;
inline constexpr std::uint8_t kLeadOut = 0xAA;
inline constexpr std::uint8_t kDataFlag = 4;

class CCDInfo {
  public:
    // Ordinal 101, then 100, then 102 for entries 0 to n. A count below 0 or above 99 counts as
    // no disc.
    void ReadToc(const CDRipTable& library);
    int IsAudioTrack(int track) const;
    std::int32_t GetTrackStart(int track) const;
    std::int32_t GetTrackEnd(int track) const;

    int trackCount() const { return trackCount_; }
    const CTocTrack& record(int i) const { return records_[static_cast<std::size_t>(i)]; }
    // The name of the record that carries `track`; false when none does.
    bool setTrackName(int track, const std::u16string& name);

    std::u16string artist, album, year, genre, comment, tagFileId;

  private:
    int find(int track) const;
    int trackCount_ = 0;
    std::array<CTocTrack, kMaxTocRecords> records_{};
};

}  // namespace talmo::ripping
