// The rules of the library window's list editing that need no window: where moved rows land,
// which tree nodes take dropped rows and what a drop there does, which playlist names can be
// files on the player, and which songs a send queues.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CSongItem;

namespace libraryedit {

// A move of the selected rows: the moved rows land as one block starting at `insertAt`;
// `first`/`last` span every row the move touched (the caller redraws them).
struct RowMove {
    int insertAt = -1;  // -1: nothing was moved
    int count = 0;
    int first = 0;
    int last = 0;
};

// `selected`: the selected rows in ascending order; `target`: the row above which they are
// dropped (the row count drops them after the last row). Rows that do not exist are ignored.
RowMove PlanRowMove(int rowCount, const std::vector<int>& selected, int target);

// Moves the selected rows (each row keeps its own data) as PlanRowMove plans it.
template <class Row>
RowMove MoveRows(std::vector<Row>& rows, const std::vector<int>& selected, int target) {
    const RowMove plan = PlanRowMove(static_cast<int>(rows.size()), selected, target);
    if (plan.insertAt < 0) return plan;
    std::vector<char> moved(rows.size(), 0);
    for (int row : selected)
        if (row >= 0 && row < static_cast<int>(rows.size())) moved[row] = 1;
    std::vector<Row> block, rest;
    block.reserve(plan.count);
    rest.reserve(rows.size() - plan.count);
    for (std::size_t i = 0; i < rows.size(); ++i)
        (moved[i] ? block : rest).push_back(std::move(rows[i]));
    rows.clear();
    rows.reserve(block.size() + rest.size());
    for (int i = 0; i < plan.insertAt; ++i)
        rows.push_back(std::move(rest[i]));
    for (Row& row : block)
        rows.push_back(std::move(row));
    for (std::size_t i = plan.insertAt; i < rest.size(); ++i)
        rows.push_back(std::move(rest[i]));
    return plan;
}

// True when rows of the shown view may be reordered by a drop on the list (syncMode 1 manual,
// 0 automatic): a local playlist always, a player playlist only in manual mode.
bool CanReorderRows(int syncMode, int shownView);

// True when rows dragged from the shown view may be dropped on a tree node of `nodeType`.
bool IsTreeDropTarget(int syncMode, int shownView, int nodeType);

// What a drop of rows on a tree node does.
enum class TreeDrop {
    None,
    AddToPlaylist,  // the node's playlist takes the songs
    SendToPlayer,   // the songs go to the player (into the node's playlist, or none for node 8)
    Rate,           // the songs take the node's rating
};
TreeDrop TreeDropAction(int syncMode, int shownView, int nodeType);

// The longest playlist name: "name.plp" must fit a 255-character file name.
inline constexpr std::size_t kMaxPlaylistName = 251;

// 0 when `name` can name a playlist (and its file on the player), else the refusal's string
// (147): one of \ / : * ? ' " < > |, or longer than kMaxPlaylistName.
unsigned CheckPlaylistName(const std::u16string& name);
// The name without the blanks around it (a name of blanks alone is empty).
std::u16string TrimPlaylistName(const std::u16string& name);

// The player's file of a player playlist, relative to its playlist folder.
std::u16string PlayerPlaylistFile(const std::u16string& name);

// The songs a send queues, in row order: a song whose file name (without regard to case) was
// already taken is left out, since the player keeps one file per name. Null songs are skipped.
std::vector<CSongItem*> UniqueByFileName(const std::vector<CSongItem*>& songs);

}  // namespace libraryedit
