// Files grouped on the release media that hold them: the album query's answer.
#pragma once

#include <cstddef>
#include <vector>

#include "song_reply.h"

namespace talmo::identify {

struct AlbumGrouping {
    SongCandidate album;  // the release medium (id, title, date, position, track count)
    struct File {
        std::size_t index;  // into the files given
        int track;          // on that medium, 1-based
    };
    std::vector<File> files;  // in the order given
};

// Repeatedly takes the release medium holding the most files not yet grouped (ties: the earlier
// date, a dated one before an undated one, then the lower release id and position) while it holds
// at least `least` of them; each such file joins with its best candidate on that medium.
// `candidates[i]` are file i's candidates, best first.
std::vector<AlbumGrouping> groupAlbums(const std::vector<std::vector<SongCandidate>>& candidates,
                                       std::size_t least);

}  // namespace talmo::identify
