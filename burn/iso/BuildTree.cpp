// Building the tree of an image: the path walks behind the add, create and change-directory
// operations of the image manager.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "ManagerImpl.h"

namespace talmo::iso {

using Manager = ISO9660_FilesystemManager;

// ---- Path walks and the add operations ------------------------------------------------------

namespace {
// Routes the manager's add and create overloads, narrow and UTF-16, into shared Impl templates
// that do the work on the path. Each call supplies a Site naming the method for error reports, and
// passes null where its signature has no date or XA data. ChangeDir does its own walk here, one
// component at a time, moving the current directory as it goes.
constexpr const char* kTemplates = "ISO9660_FilesystemManager-Templates.cpp";
constexpr const char* kBuildTree = "BuildTree.cpp";
using Site = ISO9660_FilesystemManager::Impl::Site;
// A Site with a template name can serve both character widths, so an error from add_file reads the
// same for a char and a char16_t path.
const Site kAddFileT{"ISO9660_FilesystemManager::add_file<S>", kTemplates, 57, 61};
const Site kAddFileXaT{"ISO9660_FilesystemManager::add_file_xa<S>", kTemplates, 95, 99};
const Site kAddPathT{"ISO9660_FilesystemManager::add_path<S>", kTemplates, 139, 147};
const Site kAddPathXaT{"ISO9660_FilesystemManager::add_path_xa<S>", kTemplates, 181, 189};
const Site kCreateDirT{"ISO9660_FilesystemManager::create_dir<S>", kTemplates, 226, 231};
// Used by the two add_path overloads that return a directory; their errors carry the name
// add_path_chdir, which is the one to search for.
const Site kAddDirsT{"ISO9660_FilesystemManager::add_path_chdir<S>", kTemplates, 262, 268};
const Site kAddFile{"ISO9660_FilesystemManager::AddFile", kBuildTree, 66, 70};
const Site kAddFileXA{"ISO9660_FilesystemManager::AddFileXA", kBuildTree, 97, 101};
const Site kAddPath{"ISO9660_FilesystemManager::AddPath", kBuildTree, 152, 159};
const Site kAddPathXA{"ISO9660_FilesystemManager::AddPathXA", kBuildTree, 218, 225};
const Site kCreateDir{"ISO9660_FilesystemManager::CreateDir", kBuildTree, 268, 272};
const Site kCreatePath{"ISO9660_FilesystemManager::CreatePath", kBuildTree, 130, 134};
const Site kChangeDir{"ISO9660_FilesystemManager::ChangeDir", kBuildTree, 316, 316};
}  // namespace

// This signature has no date, so null goes in its place; add_file is the form that takes one.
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
    // xa lives on the stack and only its address is passed, so nothing below may keep the pointer
    // after this call. The ISO name is empty because the signature has no parameter for one.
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
// The ISO path is passed on whole, as the path may stand for several folders; calls that add a
// single entry pass only what IsoBase makes of it.
I_Directory* Manager::CreatePath(const char* path, const char* isoPath) {
    return Impl::AddDirs<char>(*this, kCreatePath, path, nullptr, isoPath);
}
// Without a size and location this overload deals in folders alone and returns a directory, while
// the longer add_path overloads add a file. The argument list selects between them, not the result
// type.
I_Directory* Manager::add_path(const char* path, const SystemTime* date, const char* isoPath) {
    return Impl::AddDirs<char>(*this, kAddDirsT, path, date, isoPath);
}
I_Directory* Manager::add_path(const char16_t* path, const SystemTime* date, const char* isoPath) {
    return Impl::AddDirs<char16_t>(*this, kAddDirsT, path, date, isoPath);
}
// The ISO path goes in twice, whole and as IsoBase reduces it, because the call covers both the
// folders on the way and the entry at the end.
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
    // Neither ISO form can be given here: null stands for the path and an empty string for the
    // entry's own name.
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
// The argument is called a name here and a path in create_dir, but both go through IsoBase and are
// treated alike.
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

// A null path is treated as an empty one. Names are checked before the first move, so a path
// rejected there leaves the current directory as it was. The walk itself is stepwise: for
// components a and b with only a present, the error is raised with cwd already in a.
void Manager::ChangeDir(const char* cpath) {
    std::string path(cpath ? cpath : "");
    Impl::CheckPathNames(kChangeDir, path, path);
    if (Impl::IsAbsolute(path)) ResetToRoot();
    for (const std::string& comp : Impl::Components(path)) {
        // A null lookup result stays null through dynamic_cast and an object that is not a
        // Directory becomes null, so both end in the same error.
        Directory* sub = dynamic_cast<Directory*>(cwd->GetDirectory(comp.c_str()));
        if (!sub) Raise<E_NoSuchPath>(kChangeDir.method, kBuildTree, 316, path + "(" + comp + ")");
        // The next lookup goes through cwd, so this call has to move it before the loop continues.
        EnterDirectory(sub);
    }
}

// Both branches raise. The null case is kept apart because appending a null pointer to a
// std::string is undefined.
void Manager::ChangeDirISO(const char* path) {
    if (path)
        Raise<E_UnsuppMethod>("ISO9660_FilesystemManager::ChangeDirISO", kBuildTree, 322,
                              std::string("Changing ISO dir to ") + path);
    Raise<E_UnsuppMethod>("ISO9660_FilesystemManager::ChangeDirISO", kBuildTree, 325,
                          "Changing ISO dir");
}

}  // namespace talmo::iso
