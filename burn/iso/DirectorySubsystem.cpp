// Moving through directories: the disc scanner's navigation by path and the image builder's
// ordering of its directories.
#include <algorithm>

#include "Builder.h"
#include "ScanPaths.h"

namespace talmo::iso {

using FS = ISO9660_FilesystemManager::filesystem_structures;
using Flat = ISO_ScanDisc_Flat;

// ---- Directory navigation ---------------------------------------------------------------------

Directory* Flat::navigationDir(const char* method) {
    if (!dirPosition.dir)
        Raise<E_InvalidRequest>(method, "DirectorySubsystem.cpp", 30,
                                "No current directory: change to an absolute path first");
    return dirPosition.dir;
}

void Flat::changeDir(const char* cpath, bool iso, const char* method, const char* unit,
                     int lineAbove, int lineMissing) {
    std::string path(cpath ? cpath : "");
    Directory* d =
        !path.empty() && IsPathSeparator(path[0]) ? disc.GetRoot() : navigationDir(method);
    for (const std::string& comp : Components(path, 255)) {
        Directory* next;
        int line;
        if (comp == "..") {
            next = d->GetParent();
            line = lineAbove;
        } else {
            next = AsDir(iso ? static_cast<I_File*>(d->GetDirectoryISO(comp.c_str()))
                             : static_cast<I_File*>(d->GetDirectory(comp.c_str())));
            line = lineMissing;
        }
        if (!next) {
            dirPosition.dir = nullptr;  // the next move needs an absolute path
            Raise<E_NoSuchPath>(method, unit, line,
                                "The path: " + path + " was not found (" + comp + " didn't exist");
        }
        d = next;
    }
    dirPosition.dir = d;
    ComputeDirPaths(dirPosition, d);
    CopyDir(materialize(), dirPosition);
    d->ResetToFirst();
}

void Flat::Dir_ChangeDir(const char* path) {
    changeDir(path, false, "ISO_ScanDisc_Flat::Dir_ChangeDir", "DirectorySubsystem.cpp", 55, 63);
}

void Flat::Dir_ChangeDirISO(const char* path) {
    changeDir(path, true, "ISO_ScanDisc_Flat::Dir_ChangeDirISO", "DirectorySubsystem.cpp", 88, 96);
}

bool Flat::Dir_Up() {
    Directory* d = navigationDir("ISO_ScanDisc_Flat::Dir_Up");
    if (!d->GetParent()) return false;
    d = d->GetParent();
    dirPosition.dir = d;
    d->ResetToFirst();
    ComputeDirPaths(dirPosition, d);
    CopyDir(materialize(), dirPosition);
    return true;
}

void Flat::Dir_Rewind() {
    navigationDir("ISO_ScanDisc_Flat::Dir_Rewind")->ResetToFirst();
}

bool Flat::Dir_Next() {
    Directory* d = navigationDir("ISO_ScanDisc_Flat::Dir_Next");
    I_File* e = d->GetNext();
    if (!e) return false;
    dirPosition.item = e;
    ComputeItemPaths(dirPosition);
    CopyItem(materialize(), dirPosition);
    return true;
}

std::vector<ISO_DirStructure*> FS::ordered() {
    std::vector<ISO_DirStructure*> out;
    if (!root_struct) return out;
    out.push_back(root_struct);
    root_struct->SetDirNumber(1);
    // Breadth first, parents in number order, children in identifier order: ECMA-119's order
    // of level, parent number and identifier.
    for (std::size_t i = 0; i < out.size(); ++i) {
        ISO_DirStructure* s = out[i];
        std::vector<std::pair<const std::string*, ISO_DirStructure*>> kids;
        s->GetDir()->ResetToFirst();
        while (I_File* e = s->GetDir()->GetNext()) {
            if (!e->IsDirectory()) continue;
            const std::string* id = s->IdentifierFor(e);
            if (!id) continue;
            kids.emplace_back(id, StructureOf(dynamic_cast<Directory*>(e), tree_id));
        }
        const bool ucs2 = tree_id == 2;
        std::sort(kids.begin(), kids.end(), [ucs2](auto& a, auto& b) {
            return CompareIdentifiers(*a.first, true, *b.first, true, ucs2) < 0;
        });
        // Path-table records number their parents in 16 bits: a tree with more folders than
        // that cannot be described, and wrapped numbers would corrupt the tables.
        if (out.size() + kids.size() > 0xFFFF) {
            char comment[120];
            std::snprintf(comment, sizeof comment, "%zu folders: path tables number at most 65535",
                          out.size() + kids.size());
            Raise<E_OutOfResources>("ISO9660_FilesystemManager::DirectorySubsystem::ordered",
                                    "DirectorySubsystem.cpp", 118, comment);
        }
        for (auto& [id, k] : kids) {
            k->SetDirNumber(static_cast<u16>(out.size() + 1));
            out.push_back(k);
        }
    }
    return out;
}

}  // namespace talmo::iso
