// Adding entries to a directory and taking them out again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include "Tree.h"

#include "Utils.h"

namespace talmo::iso {

namespace {
// Keeps a directory's entries ordered by name, with equal names side by side and the newest first.
// However an entry is passed in, one that AsFile recognises ends in the File overload, which also
// links it to its parent. Deleting by name looks the entry up and hands it to the pointer
// overload, the one place that unlinks and destroys it.
constexpr const char* kAddUnit = "AddFile.cpp";
}  // namespace

void Directory::AddFile(I_File* entry) {
    if (!entry) Raise<E_NullPointer>("Directory::AddFile", kAddUnit, 121, "Null argument");
    File* file = AsFile(entry);
    if (file)
        AddFile(file);
    else
        children_.emplace_hint(children_.lower_bound(entry->GetName()), entry->GetName(),
                               Child{entry, nullptr});
}

void Directory::AddFile(File* file) {
    if (!file) Raise<E_NullPointer>("Directory::AddFile", kAddUnit, 121, "Null argument");
    file->DeriveAddedIdentifier();
    // Before every older entry of an equal name.
    std::string_view key = file->GetName();
    children_.emplace_hint(children_.lower_bound(key), key, Child{file, file});
    SetModified(1);
    file->SetParent(this);
    namesDirty_ = true;
}

void Directory::DeleteFile(I_File* entry) {
    if (!entry) Raise<E_NullPointer>("Directory::DeleteFileA", kAddUnit, 157, "Null argument");
    // The search is for this very object, since a name may belong to several entries.
    auto it = find(entry);
    if (it == children_.end())
        Raise<E_InvalidObject>("Directory::DeleteFileA", kAddUnit, 165,
                               "Could not find the specified object to remove");
    // Erasing invalidates an iterator to the erased element, so a cursor standing there moves to
    // the end first; iterators to other elements stay valid.
    if (it == cursor_) cursor_ = children_.end();
    children_.erase(it);
    delete entry;  // a directory takes its subtree with it
    SetModified(1);
    namesDirty_ = true;
}

void Directory::DeleteFile(const char* name) {
    I_File* f = GetFile(name);
    if (!f)
        Raise<E_NoSuchDirEntry>(
            "Directory::DeleteFileA", kAddUnit, 185,
            std::string("No entry '") + (name ? name : "") + "' in directory '" + name_ + "'");
    DeleteFile(f);
    SetModified(1);
}

void Directory::DeleteFile(const char16_t* name) {
    I_File* f = GetFile(name);
    if (!f)
        Raise<E_NoSuchDirEntry>("Directory::DeleteFileA", kAddUnit, 195,
                                "No (wide string) entry in directory '" + name_ + "'");
    DeleteFile(f);
    SetModified(1);
}

}  // namespace talmo::iso
