// The directory structures of one tree of an image: registration, the current directory and
// the path tables.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Builder.h"

namespace talmo::iso {

// ---- filesystem_structures ------------------------------------------------------------------

using FS = ISO9660_FilesystemManager::filesystem_structures;

FS::~filesystem_structures() = default;

void FS::init(u32 treeId, I_ISO_Format* format, PrimaryVolumeDescriptor* vd, Directory* root) {
    tree_id = treeId;
    format_ = format;
    descriptor = vd;
    if (!levels_) levels_ = std::make_unique<std::map<int, std::vector<ISO_DirStructure*>>>();
    if (!root_struct)
        root_struct =
            new ISO_DirStructure(format, root, 0, nullptr, vd->GetRootDirectoryRecord(), this);
    current = root_struct;
    level = 0;
}

ISO_DirStructure* FS::new_subdir(Directory* directory) {
    return new ISO_DirStructure(format_, directory, level + 1, current, nullptr, this);
}

void FS::RegisterDirectory(ISO_DirStructure* s, int lvl) {
    (*levels_)[lvl].push_back(s);
}

void FS::UnregisterDirectory(ISO_DirStructure* s, int lvl) {
    auto& list = (*levels_)[lvl];
    // Searched from the end: a session's teardown removes the newest first, which keeps the
    // teardown of a large tree linear.
    auto rit = std::find(list.rbegin(), list.rend(), s);
    if (rit == list.rend()) {
        char comment[600];
        std::snprintf(comment, sizeof comment, "Looking for %s (0x%llx) at the level %d",
                      s->GetDir()->GetName().c_str(),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(s)), lvl);
        Raise<E_InvalidObject>(
            "ISO9660_FilesystemManager::filesystem_structures::UnregisterDirectory",
            "filesystem_structures.cpp", 214, comment);
    }
    list.erase(std::next(rit).base());
    if (s == root_struct) root_struct = nullptr;
    if (s == current) current = nullptr;
}

void FS::enter_dir(Directory* d) {
    ++level;
    current = StructureOf(d, tree_id);
}
void FS::reset_dir(Directory* root) {
    level = 0;
    current = StructureOf(root, tree_id);
}
void FS::leave_dir(Directory* parent) {
    --level;
    current = StructureOf(parent, tree_id);
}
void FS::push_dir() {
    saved = current;
    saved_level = level;
}
void FS::pop_dir() {
    current = saved;
    level = saved_level;
}

u32 FS::ptable_size() {
    u32 size = 10;
    auto order = ordered();
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::string* id = order[i]->GetParentStructure()->IdentifierFor(order[i]->GetDir());
        u32 n = static_cast<u32>(id->size());
        size += 8 + n + (n % 2);
    }
    return size;
}

void FS::gen_path_table(u8* buffer, bool big) {
    auto order = ordered();
    u8* p = buffer;
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto* rec = reinterpret_cast<_ISO_PathTable*>(p);
        ISO_DirStructure* s = order[i];
        int len;
        if (i == 0) {
            len = format_->PTable_InitRoot(rec);
        } else {
            const std::string* id = s->GetParentStructure()->IdentifierFor(s->GetDir());
            u8 n = static_cast<u8>(id->size());
            rec->LengthOfDirectoryIdentifier = n;
            rec->ExtendedAttributeRecordLength = 0;
            std::memcpy(p + 8, id->data(), n);
            if (n % 2) p[8 + n] = 0;
            len = 8 + n + (n % 2);
        }
        u32 loc = s->GetLocation();
        u16 parent = i == 0 ? 1 : s->GetParentStructure()->GetDirNumber();
        if (big) {
            loc = ISO_Swap32(loc);
            parent = ISO_Swap16(parent);
        }
        format_->PTable_SetLocation(rec, loc);
        format_->PTable_SetParent(rec, parent);
        p += len;
    }
}

void FS::gen_path_table_L(u8* buffer) {
    gen_path_table(buffer, false);
}
void FS::gen_path_table_M(u8* buffer) {
    gen_path_table(buffer, true);
}

}  // namespace talmo::iso
