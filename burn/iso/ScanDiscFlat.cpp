// The disc scanner's flat navigation: a tree walk, directory moves by path and the item getters.
#include "ScanPaths.h"

namespace talmo::iso {

using Flat = ISO_ScanDisc_Flat;

namespace {
constexpr const char* kInterface = "Interface.cpp";

}  // namespace

void Flat::ComputeDirPaths(ScanPosition& p, Directory* d) {
    std::vector<Directory*> chain;  // from d up to (not including) the root
    for (Directory* x = d; x && x->GetParent(); x = x->GetParent())
        chain.push_back(x);
    p.dirPath.assign(1, '\\');
    p.dirWidePath.assign(1, u'\\');
    p.dirISOPath.assign(1, '\\');
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        p.dirPath.append((*it)->GetName()).push_back('\\');
        p.dirWidePath.append((*it)->GetWideName()).push_back(u'\\');
        p.dirISOPath.append((*it)->GetISOName()).push_back('\\');
    }
}

void Flat::ComputeItemPaths(ScanPosition& p) {
    // Assigned in place: the strings keep their room from one item to the next.
    p.itemPath.assign(p.dirPath).append(p.item->GetName());
    p.itemWidePath.assign(p.dirWidePath).append(p.item->GetWideName());
    p.itemISOPath.assign(p.dirISOPath).append(p.item->GetISOName());
}

Flat::ScanPosition& Flat::current() {
    return treeIsCurrent_ ? treePosition : currentItem;
}

Flat::ScanPosition& Flat::materialize() {
    if (treeIsCurrent_) {
        currentItem = treePosition;
        treeIsCurrent_ = false;
    }
    return currentItem;
}

void Flat::CopyDir(ScanPosition& to, const ScanPosition& from) {
    to.dir = from.dir;
    to.dirPath = from.dirPath;
    to.dirWidePath = from.dirWidePath;
    to.dirISOPath = from.dirISOPath;
}

void Flat::CopyItem(ScanPosition& to, const ScanPosition& from) {
    to.item = from.item;
    to.itemPath = from.itemPath;
    to.itemWidePath = from.itemWidePath;
    to.itemISOPath = from.itemISOPath;
}

void Flat::switchTo(const char* cpath, bool iso, const char* method, int lineAbove, int lineMissing,
                    int lineNoFile, int lineNoBase) {
    std::string path(cpath ? cpath : "");
    std::size_t last = std::string::npos;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (IsPathSeparator(path[i])) last = i;
    std::string dirPart =
        last == std::string::npos ? std::string() : path.substr(0, last == 0 ? 1 : last);
    if (dirPart.size() > 4095) dirPart.resize(4095);
    if (last != std::string::npos)
        changeDir(dirPart.c_str(), iso, method, "SwitchToFile.cpp", lineAbove, lineMissing);
    Directory* d = navigationDir(method);
    ComputeDirPaths(dirPosition, d);
    std::string base = last == std::string::npos ? path : path.substr(last + 1);
    if (base.size() > 255) base.resize(255);
    if (base.empty())
        Raise<E_NoSuchPath>(method, "SwitchToFile.cpp", lineNoBase,
                            "Problems extratcting the base filename from the path " + path);
    I_File* e = iso ? d->GetFileISO(base.c_str()) : d->GetFile(base.c_str());
    if (!e)
        Raise<E_NoSuchPath>(
            method, "SwitchToFile.cpp", lineNoFile,
            "Couldn't find a file '" + base + "' in the directory '" + dirPart + "'");
    dirPosition.item = e;
    ComputeItemPaths(dirPosition);
    CopyDir(materialize(), dirPosition);
    CopyItem(materialize(), dirPosition);
}

void Flat::SwitchToFile(const char* path) {
    switchTo(path, false, "ISO_ScanDisc_Flat::SwitchToFile", 60, 68, 85, 89);
}

void Flat::SwitchToFileISO(const char* path) {
    switchTo(path, true, "ISO_ScanDisc_Flat::SwitchToFileISO", 115, 123, 141, 145);
}

// ---- Getters ------------------------------------------------------------------------------------

I_File* Flat::item(const char* method) {
    if (!current().item)
        Raise<E_InvalidRequest>(method, kInterface, 15, "There is no current item");
    return current().item;
}

const char* Flat::GetItemPath() {
    return current().itemPath.c_str();
}
const char16_t* Flat::GetItemWidePath() {
    return current().itemWidePath.c_str();
}
const char* Flat::GetItemISOPath() {
    return current().itemISOPath.c_str();
}
const char* Flat::GetDirPath() {
    return current().dirPath.c_str();
}
const char16_t* Flat::GetDirWidePath() {
    return current().dirWidePath.c_str();
}
const char* Flat::GetDirISOPath() {
    return current().dirISOPath.c_str();
}
const char* Flat::GetItemName() {
    return item("ISO_ScanDisc_Flat::GetItemName")->GetName().c_str();
}
const char16_t* Flat::GetItemWideName() {
    return item("ISO_ScanDisc_Flat::GetItemWideName")->GetWideName().c_str();
}
const char* Flat::GetItemISOName() {
    return item("ISO_ScanDisc_Flat::GetItemISOName")->GetISOName().c_str();
}
const SystemTime* Flat::GetItemDate() {
    return &item("ISO_ScanDisc_Flat::GetItemDate")->GetDate();
}
int Flat::ItemIsPlainFile() {
    return item("ISO_ScanDisc_Flat::ItemIsPlainFile")->IsPlainFile();
}
int Flat::ItemIsDirectory() {
    return item("ISO_ScanDisc_Flat::ItemIsDirectory")->IsDirectory();
}
int Flat::ItemIsXA_File() {
    return item("ISO_ScanDisc_Flat::ItemIsXA_File")->IsXA_File();
}
u32 Flat::GetItemLocation() {
    return item("ISO_ScanDisc_Flat::GetItemLocation")->GetDataLocation();
}
u32 Flat::GetItemSize() {
    return item("ISO_ScanDisc_Flat::GetItemSize")->GetDataSize();
}
u16 Flat::GetItemDataAux() {
    return item("ISO_ScanDisc_Flat::GetItemDataAux")->GetDataAux();
}

namespace {
I_XA_File* Xa(I_File* f, const char* method, int line) {
    auto* xa = f->IsXA_File() ? dynamic_cast<I_XA_File*>(f) : nullptr;
    if (!xa)
        Raise<E_InvalidRequest>(method, kInterface, line,
                                "This request is only valid for a XA file.");
    return xa;
}
}  // namespace

u16 Flat::GetXA_User() {
    return Xa(item("ISO_ScanDisc_Flat::GetXA_User"), "ISO_ScanDisc_Flat::GetXA_User", 23)
        ->GetUserID();
}
u16 Flat::GetXA_Group() {
    return Xa(item("ISO_ScanDisc_Flat::GetXA_Group"), "ISO_ScanDisc_Flat::GetXA_Group", 33)
        ->GetGroupID();
}
u16 Flat::GetXA_Attributes() {
    return Xa(item("ISO_ScanDisc_Flat::GetXA_Attributes"), "ISO_ScanDisc_Flat::GetXA_Attributes",
              42)
        ->GetAttributes();
}
u8 Flat::GetXA_FileID() {
    return Xa(item("ISO_ScanDisc_Flat::GetXA_FileID"), "ISO_ScanDisc_Flat::GetXA_FileID", 52)
        ->GetFileNumber();
}

I_ISO_ScanDisc_Flat* CreateScanDiscFlat() {
    return new ISO_ScanDisc_Flat();
}

}  // namespace talmo::iso
