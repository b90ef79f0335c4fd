// The identification service's XML replies: the releases of a disc look-up, of a toc look-up
// and of one release's look-up, read through the platform's XML document object model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talmo::identify {

struct TrackRecord {
    std::u16string title;
    std::u16string artist;  // the first credited name
    std::u16string credit;  // every credited name with its join phrase
    std::u16string disambiguation;
    std::u16string recordingId;
    std::u16string year;  // the first four digits of the recording's first release date
};

struct ReleaseRecord {
    std::u16string id;
    std::u16string discId;  // the disc looked up (empty when the release came otherwise)
    std::u16string title;
    std::u16string credit;
    std::u16string label;
    std::u16string catalogNumber;
    std::u16string year;  // the first four digits of the date
    std::u16string disambiguation;
    std::u16string genre;             // the most-voted genre's name
    std::u16string releaseType;       // the release group's type
    std::vector<TrackRecord> tracks;  // of the medium that holds the disc
    int medium = 0;                   // that medium's position in the release, when known
    int matchedTrack = 0;  // the track a song look-up matched on that medium (1-based), or 0
};

// Every text taken from a reply is cut to this many UTF-16 units.
inline constexpr std::size_t kMaxReplyText = 1024;
// Tracks taken from one medium of a reply.
inline constexpr std::size_t kMaxMediumTracks = 999;

// The releases of a reply (a <metadata> document holding a disc with its release list, a release
// list, or one release). The medium whose disc list names `discId` gives the tracks; without one,
// the medium at position `medium` (when given), else the first. The genre is the most voted.
// False when the text is no XML or no such document.
bool parseReleases(std::u16string_view xml, std::u16string_view discId,
                   std::vector<ReleaseRecord>& out, int medium = 0);

}  // namespace talmo::identify
