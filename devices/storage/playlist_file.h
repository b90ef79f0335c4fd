// The player's playlist files (".plp"): UTF-16LE text without byte-order mark, lines ending in
// CR LF: "PLP PLAYLIST", "VERSION 1.20", an empty line, one "<word>, <path below the drive
// root>" line per entry, then an empty line.
#pragma once

#include <string>
#include <vector>

#include "win/base.h"

namespace talmo::devices {

class PlpPlaylistFile {
  public:
    struct Entry {
        std::u16string word;  // the storage word read from the file; empty: "HDD"
        std::u16string path;  // stored form (below the drive root) or a caller's full path
        bool stored = false;  // read from a file: written back unchanged
    };

    void setExtensions(std::u16string list) { extensions_ = std::move(list); }
    // Files of the accepted extensions below `folder` (depth first); false when it cannot be
    // searched.
    bool listFiles(std::u16string folder, std::vector<std::u16string>& out) const;
    // The whole file is written beside the old one and renamed over it.
    HRESULT write(const std::u16string& path, const std::vector<Entry>& entries);
    // E_FAIL when the file cannot be opened or its second line is not "VERSION 1.20".
    HRESULT read(const std::u16string& path, std::vector<Entry>& entries);

  private:
    std::u16string extensions_;
};

}  // namespace talmo::devices
