// The skin package engine behind ThemeKitObject: one archive open at a time, its entry names,
// unpacking into a destination folder and removing an unpacked skin folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/tree_writer.h"
#include "win/zip.h"

namespace talmo::skins {

// S_OK, S_FALSE, or E_FAIL with a description naming the archive or entry and the cause.
struct Outcome {
    HRESULT hr = S_OK;
    std::u16string description;
};

class SkinPackage {
  public:
    Outcome open(std::u16string_view archivePath);
    Outcome close();
    void setDestination(std::u16string_view folder) { destination_ = folder; }
    void select(std::u16string_view name) { selected_ = name; }
    // Mode 0 unpacks every entry, mode 1 those named exactly as the selected name. A destination
    // that does not exist yet is filled beside it under a name of this call's own and then
    // renamed into place, so that several unpacks of one skin at once (two windows, two programs)
    // never write into each other's files; one that exists already holding every chosen entry is
    // used as it stands.
    Outcome decompress(int mode);
    Outcome deleteFolder(std::u16string_view folder);

    bool isOpen() const noexcept { return archive_ != nullptr; }
    // The entries' names from the last open, with "\" separators.
    const std::vector<std::u16string>& names() const noexcept { return names_; }

    // Runs once the package lies unpacked beside its destination, before it is moved there: a
    // test holds two unpacks at this point to make them meet.
    std::function<void()> beforePlacing;

  private:
    // Writes the chosen entries below `root`; `wrote` tells whether any entry was written.
    Outcome unpackInto(const std::u16string& root, const std::vector<std::size_t>& chosen,
                       bool& wrote);
    // Whether `folder` holds every chosen entry with the package's very bytes.
    bool holdsWhole(const std::u16string& folder, const std::vector<std::size_t>& chosen);
    // Why one entry was not unpacked; empty when it was.
    std::u16string extract(std::size_t index, fs::TreeWriter& writer);
    // What a killed unpack left of the chosen entries' files.
    void removeStaleTemporaries(fs::TreeWriter& writer, const std::vector<std::size_t>& chosen);
    // The bytes free to us on the destination's volume; false when unknown.
    bool freeSpace(std::uint64_t& bytes) const;

    std::unique_ptr<zip::Archive> archive_;
    std::vector<std::u16string> names_;
    std::u16string archivePath_;
    std::u16string destination_;
    std::u16string selected_;
    bool archiveUnreadable_ = false;
    // What the current unpack may still write, whatever the entries declare.
    std::uint64_t unpackBudget_ = 0;
};

// The entry's name as listed: UTF-8 when flagged or when a Unix archiver stored valid UTF-8,
// else the OEM code page; "\" separators.
std::u16string entryName(const zip::Entry& entry);

// Where an entry goes below the destination: separators made "\", drive and leading "\"
// stripped. Empty when the name may not be unpacked (a ".." component, a NUL byte, nothing left
// of it).
std::u16string entryPath(std::u16string_view name);

}  // namespace talmo::skins
