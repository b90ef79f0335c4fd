// The song services' XML replies: the wave-form service's look-up (recordings with their
// releases, media and tracks) and the metadata service's recording search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "release_reply.h"

namespace talmo::identify {

// One place a recording stands: a track of a release's medium.
struct SongCandidate {
    std::u16string recordingId;
    std::u16string title;
    std::u16string artist;  // the first credited name
    std::u16string releaseId;
    std::u16string album;  // the release's title
    std::u16string date;   // the release's date, "YYYY", "YYYY-MM" or "YYYY-MM-DD"; may be empty
    int medium = 0;        // the medium's position in the release, 1-based
    int track = 0;         // the track's position on the medium, 1-based
    int trackCount = 0;    // of the medium
    double score = 0;      // the service's own scale: 0..1 by wave form, 0..100 by text
};

// Results, recordings and tracks taken from one reply; larger replies are cut there.
inline constexpr std::size_t kMaxReplyResults = 100;

// False when the text is no wave-form reply or its status is not "ok".
bool parseWaveReply(std::u16string_view xml, std::vector<SongCandidate>& out);
// False when the text is no recording list.
bool parseSearchReply(std::u16string_view xml, std::vector<SongCandidate>& out);

// Candidates scoring at least `least`, best first (ties keep the reply's order), one per
// release medium and track, at most `most`.
std::vector<SongCandidate> rankCandidates(std::vector<SongCandidate> all, double least,
                                          std::size_t most);

// Every byte but letters, digits and "-_.~" as %XX.
std::string percentEncode(std::string_view text);

// A search query of one quoted phrase per non-empty field ("recording", "artist", "release"),
// joined by AND and percent-encoded: no text can add a field or an operator.
std::string searchQuery(std::u16string_view title, std::u16string_view artist,
                        std::u16string_view release);

}  // namespace talmo::identify
