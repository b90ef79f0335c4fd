/*
 * Decides what row moves, drops and sends may do, using only the values passed in. Moves are
 * planned as numbers before any row is touched. TreeDropAction builds on IsTreeDropTarget, so the
 * cursor shown during a drag and the action at its end follow one rule.
 */
#include "media_library_edit_rules.h"

#include <unordered_set>

#include "song_item.h"
#include "win/utf.h"

namespace libraryedit {

// With 10 rows, rows 2 and 5 selected and target 8, both lie above the target, so insertAt is 8 -
// 2 = 6 and the block fills rows 6 and 7. The touched span is 2 to 8. With no existing row
// selected, insertAt stays -1.
RowMove PlanRowMove(int rowCount, const std::vector<int>& selected, int target) {
    RowMove plan;
    if (rowCount <= 0) return plan;
    target = std::clamp(target, 0, rowCount);
    plan.first = rowCount - 1;
    plan.last = 0;
    int above = 0;
    for (int row : selected) {
        if (row < 0 || row >= rowCount) continue;
        ++plan.count;
        if (row < target) ++above;
        plan.first = std::min(plan.first, row);
        plan.last = std::max(plan.last, row);
    }
    if (plan.count == 0) return RowMove{};
    plan.insertAt = target - above;
    plan.first = std::min(plan.first, target);
    plan.last = std::max(plan.last, std::min(target, rowCount - 1));
    return plan;
}

bool CanReorderRows(int syncMode, int shownView) {
    return shownView == 2 || (shownView == 9 && syncMode == 1);
}

bool IsTreeDropTarget(int syncMode, int shownView, int nodeType) {
    // Rating works in either mode, but only from views below 5.
    if (nodeType == 6 && shownView < 5) return true;
    const bool fromLibrary = shownView == 1 || shownView == 2;
    if (syncMode == 1) {
        if (fromLibrary) return nodeType == 2 || nodeType == 8 || nodeType == 9;
        if (shownView == 8 || shownView == 9) return nodeType == 9;
        return false;
    }
    return fromLibrary && nodeType == 2;
}

TreeDrop TreeDropAction(int syncMode, int shownView, int nodeType) {
    if (!IsTreeDropTarget(syncMode, shownView, nodeType)) return TreeDrop::None;
    switch (nodeType) {
        case 2:
            return TreeDrop::AddToPlaylist;
        case 6:
            return TreeDrop::Rate;
        case 8:
            return TreeDrop::SendToPlayer;
        case 9:
            // Songs from views 8 and 9 are added to the playlist; library songs must be sent
            // first.
            return shownView == 8 || shownView == 9 ? TreeDrop::AddToPlaylist
                                                    : TreeDrop::SendToPlayer;
        default:
            return TreeDrop::None;
    }
}

std::u16string TrimPlaylistName(const std::u16string& name) {
    static constexpr std::u16string_view kBlanks = u" \t\r\n\u3000";
    const auto first = name.find_first_not_of(kBlanks);
    if (first == std::u16string::npos) return {};
    return name.substr(first, name.find_last_not_of(kBlanks) - first + 1);
}

unsigned CheckPlaylistName(const std::u16string& name) {
    static constexpr std::u16string_view kForbidden = u"\\/:*?'\"<>|";
    if (name.find_first_of(kForbidden) != std::u16string::npos) return 147;
    if (name.size() > kMaxPlaylistName) return 147;
    return 0;
}

std::u16string PlayerPlaylistFile(const std::u16string& name) {
    return name + u".plp";
}

std::vector<CSongItem*> UniqueByFileName(const std::vector<CSongItem*>& songs) {
    std::vector<CSongItem*> out;
    out.reserve(songs.size());
    std::unordered_set<std::u16string> names;
    for (CSongItem* song : songs) {
        if (!song) continue;
        // insert reports false for a name already taken, so the first song of that name is kept.
        if (names.insert(talmo::toLowerCase(song->m_strFileName)).second) out.push_back(song);
    }
    return out;
}

}  // namespace libraryedit
