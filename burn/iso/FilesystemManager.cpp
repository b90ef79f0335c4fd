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
        for (ISO_DirStructure* s : all)
            delete s;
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

// ---- Path walks and the add operations ------------------------------------------------------

struct Manager::Impl {
    // Where an operation raises its errors.
    struct Site {
        const char* method;
        const char* unit;
        int noSuchPath;
        int invalidPath;
    };

    // Each operation keeps the directory to return to (with the registries' positions) for
    // itself, whatever happens inside it.
    class Restore {
      public:
        explicit Restore(Manager& m) : m_(m), dir_(m.cwd) {}
        ~Restore() { MoveTo(m_, dir_); }

      private:
        Manager& m_;
        Directory* dir_;
    };

    static void MoveTo(Manager& m, Directory* d) {
        std::vector<Directory*> chain;
        for (Directory* p = d; p && p != m.root; p = p->GetParent())
            chain.push_back(p);
        m.ResetToRoot();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            m.EnterDirectory(*it);
    }

    template <class C>
    using Str = std::basic_string<C>;

    template <class C>
    static Str<C> Cut(Str<C> s) {
        if (s.size() > 511) s.resize(511);
        return s;
    }

    template <class C>
    static bool IsAbsolute(const Str<C>& p) {
        return !p.empty() && IsPathSeparator(p[0]);
    }

    template <class C>
    static std::vector<Str<C>> Components(const Str<C>& p) {
        std::vector<Str<C>> out;
        Str<C> cur;
        for (C c : p) {
            if (IsPathSeparator(c)) {
                if (!cur.empty()) out.push_back(Cut(cur));
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!cur.empty()) out.push_back(Cut(cur));
        return out;
    }

    // Directory part (without its trailing separator) and base name of a path.
    template <class C>
    static void Split(const Str<C>& p, Str<C>& dir, Str<C>& base) {
        std::size_t last = Str<C>::npos;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (IsPathSeparator(p[i])) last = i;
        if (last == Str<C>::npos) {
            dir.clear();
            base = Cut(p);
            return;
        }
        // The directory part is not cut: a cut would put the entry in another folder.
        dir = p.substr(0, last == 0 ? 1 : last);
        base = Cut(p.substr(last + 1));
    }

    static std::string Narrow(const std::string& s) { return s; }
    static std::string Narrow(const std::u16string& s) { return NarrowFromWide(s); }

    template <class C>
    static bool IsDots(const Str<C>& name) {
        return (name.size() == 1 && name[0] == C('.')) ||
               (name.size() == 2 && name[0] == C('.') && name[1] == C('.'));
    }

    // "." and ".." are refused: extractors would resolve them.
    template <class C>
    static void CheckName(const Site& site, const Str<C>& path, const Str<C>& name) {
        if (IsDots(name))
            Raise<E_InvalidPath>(site.method, site.unit, site.invalidPath,
                                 Narrow(path) + "(" + Narrow(name) + ") is not a valid name");
    }

    template <class C>
    static void CheckBase(const Site& site, const Str<C>& path, const Str<C>& base) {
        if (base.empty())
            Raise<E_InvalidPath>(site.method, site.unit, site.invalidPath,
                                 Narrow(path) + " doesn't contain a filename at the end.");
        CheckName(site, path, base);
    }

    template <class C>
    static void CheckFree(Manager& m, const Site& site, const Str<C>& path, const Str<C>& base) {
        if (m.cwd->GetFile(base.c_str()))
            Raise<E_DuplicateObject>(site.method, site.unit, site.invalidPath,
                                     Narrow(path) + "(" + Narrow(base) + ") already exists");
    }

    // Walks existing directories only.
    template <class C>
    static void WalkExisting(Manager& m, const Site& site, const Str<C>& path, const Str<C>& dir) {
        if (IsAbsolute(path)) m.ResetToRoot();
        for (const Str<C>& comp : Components(dir)) {
            CheckName(site, path, comp);
            Directory* sub = dynamic_cast<Directory*>(m.cwd->GetDirectory(comp.c_str()));
            if (!sub)
                Raise<E_NoSuchPath>(site.method, site.unit, site.noSuchPath,
                                    Narrow(path) + "(" + Narrow(comp) + ")");
            m.EnterDirectory(sub);
        }
    }

    static std::vector<std::string> IsoComponents(const char* isoPath) {
        return Components(std::string(isoPath ? isoPath : ""));
    }
    static std::string IsoBase(const char* isoPath) {
        std::string dir, base;
        Split(std::string(isoPath ? isoPath : ""), dir, base);
        return base;
    }

    template <class C>
    static Directory* MakeDir(Manager& m, const Site& site, const Str<C>& path, const Str<C>& name,
                              const SystemTime* date, const std::string& isoSource) {
        CheckFree(m, site, path, name);
        auto* d = new Directory(name.c_str(), date, isoSource.c_str());
        d->Set_FS_Flags(m.session_flags);
        m.cwd->AddFile(d);
        m.iso_structs.new_subdir(d);
        m.joliet_structs.new_subdir(d);
        return d;
    }

    // Enters every directory of the path, creating those that are missing.
    template <class C>
    static Directory* AddPathChdir(Manager& m, const Site& site, const Str<C>& whole,
                                   const Str<C>& path, const SystemTime* date,
                                   const char* isoPath) {
        Directory* result = nullptr;
        auto iso = IsoComponents(isoPath);
        if (IsAbsolute(path)) m.ResetToRoot();
        std::size_t k = 0;
        for (const Str<C>& comp : Components(path)) {
            CheckName(site, whole, comp);
            std::string source = k < iso.size() ? iso[k] : std::string();
            ++k;
            Directory* sub = dynamic_cast<Directory*>(m.cwd->GetDirectory(comp.c_str()));
            if (!sub) {
                sub = MakeDir(m, site, whole, comp, date, source);
                result = sub;
            }
            m.EnterDirectory(sub);
        }
        return result;
    }

    template <class C>
    static void CheckPathNames(const Site& site, const Str<C>& whole, const Str<C>& path) {
        for (const Str<C>& comp : Components(path))
            CheckName(site, whole, comp);
    }

    struct XA {
        u16 attributes;
        u8 fileNumber;
        u16 group, user;
    };

    template <class C>
    static I_File* MakeFile(Manager& m, const Site& site, const Str<C>& path, const Str<C>& base,
                            u32 size, u32 location, u16 aux, const SystemTime* date,
                            const std::string& isoSource, const XA* xa) {
        CheckFree(m, site, path, base);
        I_File* f;
        if (xa)
            f = new XA_File(base.c_str(), size, location, aux, date, isoSource.c_str(),
                            xa->attributes, xa->fileNumber, xa->group, xa->user);
        else
            f = new PlainFile(base.c_str(), size, location, aux, date, isoSource.c_str());
        f->Set_FS_Flags(m.session_flags);
        m.cwd->AddFile(f);
        m.NoteExtent(location, size, aux);
        return f;
    }

    // add_file: every directory must exist.
    template <class C>
    static I_File* AddFile(Manager& m, const Site& site, const C* cpath, u32 size, u32 location,
                           u16 aux, const SystemTime* date, const std::string& isoSource,
                           const XA* xa) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        WalkExisting(m, site, path, dir);
        return MakeFile(m, site, path, base, size, location, aux, date, isoSource, xa);
    }

    // add_path: missing directories are created.
    template <class C>
    static I_File* AddPath(Manager& m, const Site& site, const C* cpath, u32 size, u32 location,
                           u16 aux, const SystemTime* date, const char* isoPath,
                           const std::string& isoSource, const XA* xa) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        // Checked before the walk: a refused path adds nothing.
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        AddPathChdir(m, site, path, dir, date, isoPath);
        return MakeFile(m, site, path, base, size, location, aux, date, isoSource, xa);
    }

    template <class C>
    static Directory* CreateDir(Manager& m, const Site& site, const C* cpath,
                                const SystemTime* date, const std::string& isoSource) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        WalkExisting(m, site, path, dir);
        return MakeDir(m, site, path, base, date, isoSource);
    }

    template <class C>
    static Directory* AddDirs(Manager& m, const Site& site, const C* cpath, const SystemTime* date,
                              const char* isoPath) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        CheckPathNames(site, path, path);
        return AddPathChdir(m, site, path, path, date, isoPath);
    }
};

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

namespace {
constexpr const char* kTemplates = "ISO9660_FilesystemManager-Templates.cpp";
constexpr const char* kBuildTree = "BuildTree.cpp";
using Site = ISO9660_FilesystemManager::Impl::Site;
const Site kAddFileT{"ISO9660_FilesystemManager::add_file<S>", kTemplates, 57, 61};
const Site kAddFileXaT{"ISO9660_FilesystemManager::add_file_xa<S>", kTemplates, 95, 99};
const Site kAddPathT{"ISO9660_FilesystemManager::add_path<S>", kTemplates, 139, 147};
const Site kAddPathXaT{"ISO9660_FilesystemManager::add_path_xa<S>", kTemplates, 181, 189};
const Site kCreateDirT{"ISO9660_FilesystemManager::create_dir<S>", kTemplates, 226, 231};
const Site kAddDirsT{"ISO9660_FilesystemManager::add_path_chdir<S>", kTemplates, 262, 268};
const Site kAddFile{"ISO9660_FilesystemManager::AddFile", kBuildTree, 66, 70};
const Site kAddFileXA{"ISO9660_FilesystemManager::AddFileXA", kBuildTree, 97, 101};
const Site kAddPath{"ISO9660_FilesystemManager::AddPath", kBuildTree, 152, 159};
const Site kAddPathXA{"ISO9660_FilesystemManager::AddPathXA", kBuildTree, 218, 225};
const Site kCreateDir{"ISO9660_FilesystemManager::CreateDir", kBuildTree, 268, 272};
const Site kCreatePath{"ISO9660_FilesystemManager::CreatePath", kBuildTree, 130, 134};
const Site kChangeDir{"ISO9660_FilesystemManager::ChangeDir", kBuildTree, 316, 316};
}  // namespace

I_File* Manager::AddFile(const char* path, u32 size, u32 location, u16 aux, const char* isoName) {
    return Impl::AddFile<char>(*this, kAddFile, path, size, location, aux, nullptr,
                               Impl::IsoBase(isoName), nullptr);
}
I_File* Manager::add_file(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                          const char* isoPath) {
    return Impl::AddFile<char>(*this, kAddFileT, path, size, location, aux, date,
                               Impl::IsoBase(isoPath), nullptr);
}
I_File* Manager::add_file(const char16_t* path, u32 size, u32 location, u16 aux,
                          const SystemTime* date, const char* isoPath) {
    return Impl::AddFile<char16_t>(*this, kAddFileT, path, size, location, aux, date,
                                   Impl::IsoBase(isoPath), nullptr);
}
I_File* Manager::AddFileXA(const char* path, u32 size, u32 location, u16 aux,
                           const SystemTime* date, u16 attributes, u8 fileNumber, u16 groupId,
                           u16 userId) {
    Impl::XA xa{attributes, fileNumber, groupId, userId};
    return Impl::AddFile<char>(*this, kAddFileXA, path, size, location, aux, date, "", &xa);
}
I_File* Manager::add_file_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath, u16 attributes,
                             u8 fileNumber, u16 groupId, u16 userId) {
    Impl::XA xa{attributes, fileNumber, groupId, userId};
    return Impl::AddFile<char16_t>(*this, kAddFileXaT, path, size, location, aux, date,
                                   Impl::IsoBase(isoPath), &xa);
}
I_Directory* Manager::CreatePath(const char* path, const char* isoPath) {
    return Impl::AddDirs<char>(*this, kCreatePath, path, nullptr, isoPath);
}
I_Directory* Manager::add_path(const char* path, const SystemTime* date, const char* isoPath) {
    return Impl::AddDirs<char>(*this, kAddDirsT, path, date, isoPath);
}
I_Directory* Manager::add_path(const char16_t* path, const SystemTime* date, const char* isoPath) {
    return Impl::AddDirs<char16_t>(*this, kAddDirsT, path, date, isoPath);
}
I_File* Manager::AddPath(const char* path, u32 size, u32 location, u16 aux, const char* isoPath) {
    return Impl::AddPath<char>(*this, kAddPath, path, size, location, aux, nullptr, isoPath,
                               Impl::IsoBase(isoPath), nullptr);
}
I_File* Manager::add_path(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                          const char* isoPath) {
    return Impl::AddPath<char>(*this, kAddPathT, path, size, location, aux, date, isoPath,
                               Impl::IsoBase(isoPath), nullptr);
}
I_File* Manager::add_path(const char16_t* path, u32 size, u32 location, u16 aux,
                          const SystemTime* date, const char* isoPath) {
    return Impl::AddPath<char16_t>(*this, kAddPathT, path, size, location, aux, date, isoPath,
                                   Impl::IsoBase(isoPath), nullptr);
}
I_File* Manager::AddPathXA(const char* path, u32 size, u32 location, u16 aux,
                           const SystemTime* date, u16 attributes, u8 fileNumber, u16 groupId,
                           u16 userId) {
    Impl::XA xa{attributes, fileNumber, groupId, userId};
    return Impl::AddPath<char>(*this, kAddPathXA, path, size, location, aux, date, nullptr, "",
                               &xa);
}
I_File* Manager::add_path_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath, u16 attributes,
                             u8 fileNumber, u16 groupId, u16 userId) {
    Impl::XA xa{attributes, fileNumber, groupId, userId};
    return Impl::AddPath<char16_t>(*this, kAddPathXaT, path, size, location, aux, date, isoPath,
                                   Impl::IsoBase(isoPath), &xa);
}
I_Directory* Manager::CreateDir(const char* path, const char* isoName) {
    return Impl::CreateDir<char>(*this, kCreateDir, path, nullptr, Impl::IsoBase(isoName));
}
I_Directory* Manager::create_dir(const char* path, const SystemTime* date, const char* isoPath) {
    return Impl::CreateDir<char>(*this, kCreateDirT, path, date, Impl::IsoBase(isoPath));
}
I_Directory* Manager::create_dir(const char16_t* path, const SystemTime* date,
                                 const char* isoPath) {
    return Impl::CreateDir<char16_t>(*this, kCreateDirT, path, date, Impl::IsoBase(isoPath));
}

void Manager::ChangeDir(const char* cpath) {
    std::string path(cpath ? cpath : "");
    Impl::CheckPathNames(kChangeDir, path, path);
    if (Impl::IsAbsolute(path)) ResetToRoot();
    for (const std::string& comp : Impl::Components(path)) {
        Directory* sub = dynamic_cast<Directory*>(cwd->GetDirectory(comp.c_str()));
        if (!sub) Raise<E_NoSuchPath>(kChangeDir.method, kBuildTree, 316, path + "(" + comp + ")");
        EnterDirectory(sub);
    }
}

void Manager::ChangeDirISO(const char* path) {
    if (path)
        Raise<E_UnsuppMethod>("ISO9660_FilesystemManager::ChangeDirISO", kBuildTree, 322,
                              std::string("Changing ISO dir to ") + path);
    Raise<E_UnsuppMethod>("ISO9660_FilesystemManager::ChangeDirISO", kBuildTree, 325,
                          "Changing ISO dir");
}

I_File* Manager::GetFile(const char* cpath) {
    Impl::Restore restore(*this);
    std::string path(cpath ? cpath : ""), dir, base;
    Impl::Split(path, dir, base);
    if (Impl::IsAbsolute(path)) ResetToRoot();
    for (const std::string& comp : Impl::Components(dir)) {
        Directory* sub = dynamic_cast<Directory*>(cwd->GetDirectory(comp.c_str()));
        if (!sub)
            Raise<E_NoSuchPath>("ISO9660_FilesystemManager::GetFile", "GetFile.cpp", 53,
                                path + "(" + comp + ")");
        EnterDirectory(sub);
    }
    I_File* f = cwd->GetFile(base.c_str());
    if (!f)
        Raise<E_NoSuchPath>("ISO9660_FilesystemManager::GetFile", "GetFile.cpp", 66,
                            path + "(" + base + ")");
    return f;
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

void Manager::WriteData(u32 sector, u32 offset, const void* data, u32 length) {
    if (sector != 16)
        Raise<E_UnsuppRequest>(
            "ISO9660_FilesystemManager::WriteData", "WriteData.cpp", 50,
            "Only PVD can be written (16), the requested address was " + std::to_string(sector));
    if (offset > kSectorSize || length > kSectorSize - offset)
        Raise<E_UnsuppRequest>("ISO9660_FilesystemManager::WriteData", "WriteData.cpp", 56,
                               "Only PVD can be written to, offset(" + std::to_string(offset) +
                                   ") and buffer length (" + std::to_string(length) +
                                   ") exceed PVD size (2048)");
    pvd.SetRawData(offset, data, length);
}

}  // namespace talmo::iso
