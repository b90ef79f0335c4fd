// The image manager: construction, session parameters, descriptor settings, the current
// directory, the add operations, placement and the data stream.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "Builder.h"

namespace talmo::iso {

using Manager = ISO9660_FilesystemManager;

// ---- Construction -----------------------------------------------------------------------------

Manager::ISO9660_FilesystemManager() {
    init();
}

Manager::ISO9660_FilesystemManager(Directory* r) {
    root = r;
    init();
    AttachTree(r);
}

Manager::~ISO9660_FilesystemManager() {
    // The directory structures belong to this session: each one leaves its folder's registry, so
    // that a caller's root can serve another session.
    for (filesystem_structures* fs : {&joliet_structs, &iso_structs}) {
        std::vector<ISO_DirStructure*> all;
        for (auto& [lvl, list] : fs->levels())
            all.insert(all.end(), list.begin(), list.end());
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            delete *it;
    }
    if (root && owns_root) delete root;
}

void Manager::init() {
    ptable_offset = 19;
    max_relative_end = 0;
    max_absolute_end = 0;
    if (!root) {
        root = new Directory("\x01Root", nullptr, "");
        owns_root = 1;
    }
    iso_structs.init(1, &std_format, &pvd, root);
    joliet_structs.init(2, &joliet_format, &svd, root);
    InitTerminator(terminator);
    ResetToRoot();
}

void Manager::AttachTree(Directory* r) {
    root = r;
    init();
    std::vector<I_File*> entries;
    root->ResetToFirst();
    while (I_File* e = root->GetNext())
        entries.push_back(e);
    for (I_File* e : entries) {
        if (e->IsDirectory())
            attach(dynamic_cast<Directory*>(e));
        else
            e->Set_FS_Flags(session_flags);
    }
}

void Manager::attach(Directory* d) {
    d->Set_FS_Flags(session_flags);
    iso_structs.new_subdir(d);
    joliet_structs.new_subdir(d);
    EnterDirectory(d);
    std::vector<I_File*> entries;
    d->ResetToFirst();
    while (I_File* e = d->GetNext())
        entries.push_back(e);
    for (I_File* e : entries) {
        if (e->IsDirectory())
            attach(dynamic_cast<Directory*>(e));
        else
            e->Set_FS_Flags(session_flags);
    }
    LeaveDirectory();
}

void Manager::SetSessionParms(u32 start, u32 flags) {
    if (flags == 0) flags = 3;
    // Checked first: a refused call leaves the earlier start and flags in place.
    if ((flags & FS_XA) && !(flags & FS_ISO9660))
        Raise<E_InvalidParameter>("ISO9660_FilesystemManager::SetSessionParms", "init.cpp", 93,
                                  "XA extension requires ISO9660 format");
    session_start = start;
    session_flags = flags;
    if (flags & FS_XA) {
        pvd.SetXA_Signature();
        svd.SetXA_Signature();
    }
}

// ---- Descriptor settings --------------------------------------------------------------------

#define TALMO_FORWARD_BOTH(name)           \
    void Manager::name(const char* text) { \
        pvd.name(text);                    \
        svd.name(text);                    \
    }
TALMO_FORWARD_BOTH(SetSystemIdentifier)
TALMO_FORWARD_BOTH(SetVolumeIdentifier)
TALMO_FORWARD_BOTH(SetVolumeSetIdentifier)
TALMO_FORWARD_BOTH(SetPublisherIdentifier)
TALMO_FORWARD_BOTH(SetDataPreparerIdentifier)
TALMO_FORWARD_BOTH(SetApplicationIdentifier)
TALMO_FORWARD_BOTH(SetCopyrightFileIdentifier)
TALMO_FORWARD_BOTH(SetAbstractFileIdentifier)
TALMO_FORWARD_BOTH(SetBibliographicFileIdentifier)
#undef TALMO_FORWARD_BOTH

#define TALMO_FORWARD_DATE(name)              \
    void Manager::name(const SystemTime* t) { \
        if (!t) return;                       \
        pvd.name(*t);                         \
        svd.name(*t);                         \
    }
TALMO_FORWARD_DATE(SetVolumeCreationDT)
TALMO_FORWARD_DATE(SetVolumeModificationDT)
TALMO_FORWARD_DATE(SetVolumeExpirationDT)
TALMO_FORWARD_DATE(SetVolumeEffectiveDT)
#undef TALMO_FORWARD_DATE

#define TALMO_GET_DATE(name)            \
    void Manager::name(SystemTime* t) { \
        if (!t) return;                 \
        if (session_flags & FS_JOLIET)  \
            svd.name(t);                \
        else                            \
            pvd.name(t);                \
    }
TALMO_GET_DATE(GetVolumeCreationDT)
TALMO_GET_DATE(GetVolumeModificationDT)
TALMO_GET_DATE(GetVolumeExpirationDT)
TALMO_GET_DATE(GetVolumeEffectiveDT)
#undef TALMO_GET_DATE

#define TALMO_FORWARD_JOLIET(name, target)     \
    void Manager::name(const char16_t* text) { \
        svd.target(text);                      \
    }
TALMO_FORWARD_JOLIET(SetJolietSystemIdentifier, SetSystemIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietVolumeIdentifier, SetVolumeIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietVolumeSetIdentifier, SetVolumeSetIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietPublisherIdentifier, SetPublisherIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietDataPreparerIdentifier, SetDataPreparerIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietApplicationIdentifier, SetApplicationIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietCopyrightFileIdentifier, SetCopyrightFileIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietAbstractFileIdentifier, SetAbstractFileIdentifierW)
TALMO_FORWARD_JOLIET(SetJolietBibliographicFileIdentifier, SetBibliographicFileIdentifierW)
#undef TALMO_FORWARD_JOLIET

// ---- Current directory ------------------------------------------------------------------------

Directory* Manager::EnterDirectory(Directory* sub) {
    iso_structs.enter_dir(sub);
    joliet_structs.enter_dir(sub);
    cwd = sub;
    return cwd;
}

Directory* Manager::ResetToRoot() {
    cwd = root;
    iso_structs.reset_dir(root);
    joliet_structs.reset_dir(root);
    return cwd;
}

Directory* Manager::LeaveDirectory() {
    if (cwd != root && cwd->GetParent()) {
        cwd = cwd->GetParent();
        iso_structs.leave_dir(cwd);
        joliet_structs.leave_dir(cwd);
    }
    return cwd;
}

Directory* Manager::PushDir() {
    saved_cwd = cwd;
    iso_structs.push_dir();
    joliet_structs.push_dir();
    return cwd;
}

Directory* Manager::PopDir() {
    cwd = saved_cwd;
    iso_structs.pop_dir();
    joliet_structs.pop_dir();
    return cwd;
}

void Manager::DumpTree() {
    std::ostringstream os;
    root->Dump(os, 0);
    SystemLog::Instance() << os.str();
}

void Manager::NoteExtent(u32 location, u32 size, u16 aux) {
    u32 end = location + (size + kSectorSize - 1) / kSectorSize;
    if (aux == 1)
        max_relative_end = std::max(max_relative_end, end);
    else
        max_absolute_end = std::max(max_absolute_end, end);
}

u32 Manager::VolumeSpaceSize() const {
    u32 tail = max_relative_end;
    if (max_absolute_end > data_start) tail = std::max(tail, max_absolute_end - data_start);
    return (data_start - session_start) + tail;
}

// ---- Placement ----------------------------------------------------------------------------------

void Manager::StartChunk(u32 first) {
    chunks.push_back(chunk{first, 0, {}});
}
void Manager::AddToChunk(I_Chunk* item) {
    chunks.back().items.push_back(item);
}
void Manager::EndChunk(u32 last) {
    chunks.back().last = last;
}

namespace {
void BuildAll(ISO9660_FilesystemManager::filesystem_structures& fs) {
    // Levels ascending: a parent's block is built before its children look up their records.
    for (auto& [lvl, list] : fs.levels())
        for (ISO_DirStructure* s : std::vector<ISO_DirStructure*>(list))
            s->NotifyChange();
}
}  // namespace

void Manager::Place() {
    const bool J = session_flags & FS_JOLIET;
    chunks.clear();
    BuildAll(iso_structs);
    if (J) BuildAll(joliet_structs);

    u32 cur = session_start + 16;
    StartChunk(cur);
    pvd.SetLocation(cur, 0);
    AddToChunk(&pvd);
    ++cur;
    if (J) {
        svd.SetLocation(cur, 0);
        AddToChunk(&svd);
        ++cur;
    }
    terminator.SetLocation(cur, 0);
    AddToChunk(&terminator);
    ++cur;
    EndChunk(cur - 1);

    // The path tables never overlap the descriptors.
    cur = std::max(session_start + ptable_offset, cur);
    StartChunk(cur);
    auto tables = [&](filesystem_structures& fs, sector& L, sector& M,
                      PrimaryVolumeDescriptor& vd) {
        u32 bytes = fs.ptable_size();
        u32 n = (bytes + kSectorSize - 1) / kSectorSize;
        L.Allocate(n);
        AddToChunk(&L);
        vd.SetPathTableSize(bytes);
        vd.SetL_PathTableLocation(cur);
        L.SetLocation(cur, 0);
        cur += n;
        M.Allocate(n);
        AddToChunk(&M);
        vd.SetM_PathTableLocation(ISO_Swap32(cur));
        M.SetLocation(cur, 0);
        cur += n;
    };
    tables(iso_structs, iso_ptable_L, iso_ptable_M, pvd);
    if (J) tables(joliet_structs, joliet_ptable_L, joliet_ptable_M, svd);

    std::vector<ISO_DirStructure*> isoOrder = iso_structs.ordered(), jolietOrder;
    if (J) jolietOrder = joliet_structs.ordered();
    u32 dataStart = cur;
    for (ISO_DirStructure* s : isoOrder)
        dataStart += s->GetSectorCount();
    for (ISO_DirStructure* s : jolietOrder)
        dataStart += s->GetSectorCount();
    for (auto* order : {&isoOrder, &jolietOrder}) {
        for (ISO_DirStructure* s : *order) {
            AddToChunk(s);
            s->SetLocation(cur, dataStart);
            cur += s->GetSectorCount();
        }
    }
    EndChunk(cur - 1);
    data_start = dataStart;

    iso_structs.gen_path_table_L(iso_ptable_L.Buffer());
    iso_structs.gen_path_table_M(iso_ptable_M.Buffer());
    if (J) {
        joliet_structs.gen_path_table_L(joliet_ptable_L.Buffer());
        joliet_structs.gen_path_table_M(joliet_ptable_M.Buffer());
    }
    u32 vss = VolumeSpaceSize();
    pvd.SetVolumeSpaceSize(vss);
    svd.SetVolumeSpaceSize(vss);
}

void Manager::PlaceImage() {
    Place();
    chunk_cursor = 0;
}

void Manager::UpdateISO_Entries(u32 dataStart) {
    for (ISO_DirStructure* s : iso_structs.ordered())
        s->UpdateISO_Entries(dataStart);
    if (session_flags & FS_JOLIET)
        for (ISO_DirStructure* s : joliet_structs.ordered())
            s->UpdateISO_Entries(dataStart);
}

// ---- Data stream ------------------------------------------------------------------------------

u32 Manager::chunk::GetData(char** cursor, u32* remaining, u32 offset) {
    u32 copied = 0;
    std::size_t i = 0;
    for (; i < items.size(); ++i) {
        u32 size = items[i]->GetDataSize();
        if (offset < size) break;
        offset -= size;
    }
    for (; i < items.size() && *remaining > 0; ++i) {
        copied += items[i]->GetData(cursor, remaining, offset);
        offset = 0;
    }
    return copied;
}

int Manager::GetNextExtent(u32* first, u32* last) {
    if (chunk_cursor >= chunks.size()) return 0;
    *first = chunks[chunk_cursor].first;
    *last = chunks[chunk_cursor].last;
    ++chunk_cursor;
    return 1;
}

void Manager::GetData(char* buffer, u32 first, u32 count) {
    char* cursor = buffer;
    u32 remaining = count * kSectorSize;
    u32 next = first;
    for (chunk& c : chunks) {
        if (remaining == 0) break;
        if (c.last < next) continue;
        if (c.first >= first + count) break;
        u32 offset = 0;
        if (c.first >= next) {
            u32 skip = (c.first - next) * kSectorSize;
            cursor += skip;
            remaining -= skip;
        } else {
            offset = (next - c.first) * kSectorSize;
        }
        c.GetData(&cursor, &remaining, offset);
        next = first + count - (remaining + kSectorSize - 1) / kSectorSize;
    }
}

}  // namespace talmo::iso
