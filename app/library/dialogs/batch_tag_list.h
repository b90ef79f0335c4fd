// What the batch tag dialogs need of the library's song list. The library window implements it;
// every call comes on the user-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CSongItem;
struct CSongListEntry;

class IBatchTagList {
  public:
    virtual ~IBatchTagList() = default;
    // The item data (song-model list-entry keys) of the selected rows, in row order.
    virtual std::vector<std::int32_t> GetSelectedItemData() = 0;
    // The song model's entry of a key (CSongManager::GetListEntry); null when none.
    virtual CSongListEntry* GetListEntry(std::int32_t key) = 0;
    // Stores the song's artist, album and genre in the library database.
    virtual void StoreSongTags(const CSongItem& song) = 0;
    // Redraws every row that shows the file.
    virtual void UpdateRowsForPath(const std::u16string& path) = 0;
};
