/*
 * Copies the disc's table of contents from the ripping library into a fixed array and answers
 * track questions from that copy. ReadToc comes first; before it, or after a count it refuses, no
 * track is found and the look-ups give 0, -1 or false.
 */
#include "cd_info.h"

namespace talmo::ripping {

namespace {
constexpr std::uint32_t kEightyMinutes = 360000;
}

void CCDInfo::ReadToc(const CDRipTable& library) {
    reinterpret_cast<CDRipReadToc>(library.ops[101])();
    const std::int32_t n = reinterpret_cast<CDRipTrackCount>(library.ops[100])();
    trackCount_ = 0;
    // Clears the names too, so setTrackName has to follow ReadToc.
    records_.fill(CTocTrack{});
    // The table holds 99 tracks and the lead-out: any other count is no disc.
    if (n < 0 || n >= kMaxTocRecords) return;
    const auto entry = reinterpret_cast<CDRipTocEntry>(library.ops[102]);
    for (int i = 0; i <= n; ++i) {
        // Start sector in bits 0-31, flags in 32-39, track number in 40-47: 0x010400000096 is
        // track 1, flags 4, sector 150.
        const std::uint64_t e = entry(i);
        CTocTrack& r = records_[static_cast<std::size_t>(i)];
        r.startSector = static_cast<std::uint32_t>(e & 0xFFFFFFFFu);
        r.flags = static_cast<std::uint8_t>((e >> 32) & 0xFF);
        r.trackNumber = static_cast<std::uint8_t>((e >> 40) & 0xFF);
        // 80 minutes x 60 seconds x 75 sectors is 360000; a first entry at or past that is taken
        // to start at 0.
        if (i == 0 && r.startSector >= kEightyMinutes) r.startSector = 0;
    }
    trackCount_ = n;
}

int CCDInfo::find(int track) const {
    for (int i = 0; i < trackCount_; ++i)
        if (records_[static_cast<std::size_t>(i)].trackNumber == track) return i;
    return -1;
}

int CCDInfo::IsAudioTrack(int track) const {
    const int i = find(track);
    return i >= 0 && !(records_[static_cast<std::size_t>(i)].flags & kDataFlag) ? 1 : 0;
}

std::int32_t CCDInfo::GetTrackStart(int track) const {
    const int i = find(track);
    return i < 0 ? -1
                 : static_cast<std::int32_t>(records_[static_cast<std::size_t>(i)].startSector);
}

std::int32_t CCDInfo::GetTrackEnd(int track) const {
    for (int i = 0; i < trackCount_; ++i) {
        const CTocTrack& e = records_[static_cast<std::size_t>(i)];
        if (e.trackNumber != track && e.trackNumber != kLeadOut) continue;
        // Entry i + 1 exists even for the last track, as ReadToc stores n + 1 entries. With the
        // next start at 20000 the end is 19999, or 8739 where audio and data meet.
        const CTocTrack& f = records_[static_cast<std::size_t>(i + 1)];
        // An enhanced CD: the audio part and the data part after it are 11,261 sectors apart.
        if ((f.flags & kDataFlag) != (e.flags & kDataFlag) && f.trackNumber != kLeadOut)
            return static_cast<std::int32_t>(f.startSector) - 11261;
        return static_cast<std::int32_t>(f.startSector) - 1;
    }
    return -1;
}

bool CCDInfo::setTrackName(int track, const std::u16string& name) {
    const int i = find(track);
    if (i < 0) return false;
    records_[static_cast<std::size_t>(i)].name = name;
    return true;
}

}  // namespace talmo::ripping
