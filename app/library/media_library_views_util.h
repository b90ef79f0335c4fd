// The pieces of the library window's tree and song-list views that need no window: column sets,
// row texts, the view queries, the order of the player's playlists, sync marks and the unique
// file names given to files that enter the library.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/base.h"

struct CSongItem;

namespace talmo::library {

// Header alignments of the column sets.
enum : int { COL_LEFT = 0, COL_RIGHT = 1, COL_CENTER = 2 };

struct ColumnDef {
    UINT stringId;
    int width;
    int align;
};

// The column set of a view: views 1 to 9 share one, 10 (transfers) and 12 (a CD) have their own;
// every other view has none.
const std::vector<ColumnDef>& ViewColumns(int view);
// The columns a header click does not sort in the view.
std::vector<int> NoSortColumns(int view);
// The columns that open a column menu (artist, album and genre of the library view).
std::vector<int> DropDownColumns(int view);
// Whether the view's list shows check boxes (the tracks of a CD).
bool ViewHasCheckBoxes(int view);

// Node texts are cut to 259 characters; the node record keeps the whole name.
constexpr std::size_t kNodeTextMax = 259;
std::u16string NodeText(const std::u16string& text);
// "%s (%c:)": the drive's name or its volume label, and its letter.
std::u16string DriveNodeText(const std::u16string& name, char16_t letter);
// The node text of a CD drive after a disc look-up: null title the drive text, empty title
// string 413, otherwise the title.
std::u16string CDNodeTitle(const char16_t* title, char16_t letter);

// "%d:%02d" of a duration in seconds.
std::u16string DurationText(std::uint32_t seconds);
// The last-played column: the time of day when `lastPlayed` falls on the local date of `now`,
// otherwise the local date; empty for 0.
std::u16string LastPlayedText(std::int32_t lastPlayed, std::time_t now);
// The rating column: the rating's name (strings 131 to 135), empty for 0 or out of range.
std::u16string RatingText(std::int32_t rating);
// The transfer view's state column (0 waiting ... 4 stopped; a failure names its reason).
std::u16string TransferStateText(int state, int failReason);
// The rip state of a CD track (state 1, ripping, has no text: the list draws the percent).
std::u16string RipStateText(int state);
// The summary line: string 448 with the row count, the play time and the size.
std::u16string SummaryText(std::size_t rows, std::uint64_t seconds, std::uint64_t sizeKB);

// The query of a query-filled view (3 most played, 4 recently played, 6 one rating, index 0 to
// 4), built from numbers only; empty for any other view or a rating index out of range.
std::u16string ViewQuery(int view, int ratingIndex, int limit = 100, int sourceType = 1);

// The PlaylistIDs of the synchronisation list ("3,7,\"9\"").
std::set<std::int32_t> ParseSyncList(const std::u16string& text);

// The order of the player's playlists in automatic mode: the indexes of `device` whose name
// equals (exactly) a local playlist's name come first, in the local order; the rest follow in
// their own order.
std::vector<std::size_t> OrderDevicePlaylists(const std::vector<std::u16string>& device,
                                              const std::vector<std::u16string>& local);

// Tree images of the sync marks.
struct SyncMarks {
    std::vector<int> localImages;   // per local playlist node
    std::vector<int> deviceImages;  // per player playlist node
    int rootImage = 2;              // the library node and the player's songs node
};
// manual: sync mode 1; allSongs: automatic all-songs mode (auto mode 0).
SyncMarks ComputeSyncMarks(bool manual, bool allSongs, const std::set<std::int32_t>& syncIds,
                           const std::vector<std::int32_t>& localIds,
                           const std::vector<std::u16string>& localNames,
                           const std::vector<std::u16string>& deviceNames);

// Gives each path of `paths` whose lower-case file name another file of the library (or of the
// batch) already has a new name "<base>(#NN).<ext>" in its folder, renaming it on disk through
// `rename` (which must never replace a file). `names` maps lower-case file names to paths and
// takes the batch's names. A failed rename keeps the path and enters nothing.
using RenameFn = std::function<bool(const std::u16string& from, const std::u16string& to)>;
void MakeUniqueNames(std::vector<std::u16string>& paths,
                     std::unordered_map<std::u16string, std::u16string>& names,
                     const RenameFn& rename);

// The texts of a song row (every column of the view's set; columns 0 and 1 stay empty, the list
// draws them). Play count and last played are empty when 0; the state column of views 10 and 12
// is left empty here (the transfer or rip state fills it).
std::vector<std::u16string> SongRowTexts(const CSongItem& song, int view, std::time_t now);

// The row a music-information sheet moves to: the next or previous row, wrapping around; -1 when
// there is no current row or fewer than two rows.
int WrapRow(int current, int count, bool next);

// The files a drop brings: a folder its supported files (recursively), a file when it is
// supported (playlists allowed).
std::vector<std::u16string> CollectDroppedFiles(const std::vector<std::u16string>& dropped);
// A chosen folder with its trailing backslash (a drive root "X:\" keeps its own).
std::u16string FolderWithBackslash(const std::u16string& folder);
// What an added folder offers the unique-name pass: each entry of the folder (one level), and
// for each sub-folder the supported files below it.
std::vector<std::u16string> CollectFolderEntries(const std::u16string& folderWithBackslash);

}  // namespace talmo::library
