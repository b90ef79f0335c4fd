/*
 * Groups are built in rounds. Each round counts the still ungrouped files per release medium,
 * picks the winning medium and moves its files into one group. The grouped flags carry over
 * between rounds, so a file joins at most one group and later rounds count without it.
 */
#include "album_grouping.h"

#include <map>
#include <tuple>

namespace talmo::identify {

namespace {

using Medium = std::pair<std::u16string, int>;  // release id, position

// True when `a` goes before `b` among media holding as many files.
bool earlier(const SongCandidate& a, const SongCandidate& b) {
    // An empty text compares lowest, so without this test an undated release would win every tie.
    if (a.date.empty() != b.date.empty()) return !a.date.empty();
    return std::tie(a.date, a.releaseId, a.medium) < std::tie(b.date, b.releaseId, b.medium);
}

}  // namespace

std::vector<AlbumGrouping> groupAlbums(const std::vector<std::vector<SongCandidate>>& candidates,
                                       std::size_t least) {
    std::vector<AlbumGrouping> out;
    std::vector<bool> grouped(candidates.size(), false);
    if (least == 0) least = 1;
    for (;;) {
        // Files per medium, each file counted once; the first candidate seen stands for it.
        std::map<Medium, std::pair<std::size_t, const SongCandidate*>> held;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (grouped[i]) continue;
            std::map<Medium, bool> seen;
            for (const SongCandidate& c : candidates[i]) {
                const Medium m{c.releaseId, c.medium};
                // A file that lists one medium twice, say as tracks 3 and 9, still adds only 1 to
                // its count.
                if (!seen.emplace(m, true).second) continue;
                auto [it, added] = held.emplace(m, std::make_pair(std::size_t{0}, &c));
                ++it->second.first;
            }
        }
        const SongCandidate* best = nullptr;
        std::size_t most = 0;
        for (const auto& [medium, entry] : held) {
            const auto& [count, c] = entry;
            // Counts in the table start at 1, so the first entry beats the initial 0 and sets best
            // before any tie is judged.
            if (count > most || (count == most && best && earlier(*c, *best))) {
                most = count;
                best = c;
            }
        }
        if (!best || most < least) break;
        AlbumGrouping g;
        g.album = *best;
        const Medium chosen{best->releaseId, best->medium};
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (grouped[i]) continue;
            for (const SongCandidate& c : candidates[i]) {
                if (Medium{c.releaseId, c.medium} != chosen) continue;
                g.files.push_back({i, c.track});
                // The group reports the largest track count found among its files' candidates.
                if (c.trackCount > g.album.trackCount) g.album.trackCount = c.trackCount;
                grouped[i] = true;
                break;
            }
        }
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace talmo::identify
