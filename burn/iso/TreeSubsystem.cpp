// The disc scanner's walk over the whole tree.
#include "ScanPaths.h"

namespace talmo::iso {

using Flat = ISO_ScanDisc_Flat;

// ---- Tree walk ------------------------------------------------------------------------------

void Flat::Tree_Reset() {
    treePosition = ScanPosition{};
    treePosition.dir = disc.GetRoot();
    treePosition.dir->ResetToFirst();
    treePosition.dirPath.assign(1, '\\');
    treePosition.dirWidePath.assign(1, u'\\');
    treePosition.dirISOPath.assign(1, '\\');
    treeIsCurrent_ = true;
}

bool Flat::Tree_Next() {
    Directory* d = treePosition.dir;
    if (!d)
        Raise<E_InvalidRequest>("ISO_ScanDisc_Flat::Tree_Next", "TreeSubsystem.cpp", 40,
                                "The tree walk was not reset");
    I_File* e = treePosition.item;
    if (e && e->IsDirectory()) {
        d = AsDir(e);
        d->ResetToFirst();
    }
    I_File* next = nullptr;
    for (;;) {
        next = d->GetNext();
        if (next) break;
        if (!d->GetParent()) return false;
        d = d->GetParent();  // its cursor goes on after the folder just finished
    }
    treePosition.item = next;
    if (d != treePosition.dir) ComputeDirPaths(treePosition, d);
    treePosition.dir = d;
    ComputeItemPaths(treePosition);
    treeIsCurrent_ = true;  // the current item reads the tree position until something else moves
    return true;
}

}  // namespace talmo::iso
