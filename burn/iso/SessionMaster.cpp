#include "SessionMaster.h"

namespace talmo::iso {

namespace {
[[noreturn]] void Unsupported(const char* name, int line) {
    Raise<E_UnsuppMethod>((std::string("DM::") + name).c_str(), "DM.cpp", line, "");
}
}  // namespace

u32 DM::GetSectCount() {
    Unsupported("GetSectCount", 41);
}
void DM::DeleteDirISO() {
    Unsupported("DeleteDirISO", 160);
}
void DM::DeleteFileISO() {
    Unsupported("DeleteFileISO", 165);
}
void DM::ChangeDirISO() {
    Unsupported("ChangeDirISO", 170);
}
void DM::IsAPlainFileISO() {
    Unsupported("IsAPlainFileISO", 175);
}
void DM::IsADirectoryISO() {
    Unsupported("IsADirectoryISO", 180);
}
void DM::DeleteDir() {
    Unsupported("DeleteDir", 185);
}
void DM::DeleteFile() {
    Unsupported("DeleteFileA", 190);
}
void DM::ChangeDir() {
    Unsupported("ChangeDir", 195);
}
void DM::IsAPlainFile() {
    Unsupported("IsAPlainFile", 200);
}
void DM::IsADirectory() {
    Unsupported("IsADirectory", 205);
}
void DM::GetCurrentDir() {
    Unsupported("GetCurrentDir", 220);
}
void DM::ResetCurrentDir() {
    Unsupported("ResetCurrentDir", 225);
}
void DM::ResetDirISO() {
    Unsupported("ResetDirISO", 230);
}
void DM::ResetDir() {
    Unsupported("ResetDir", 235);
}
void DM::Release() {
    Unsupported("Release", 240);
}
void DM::ItemsInCurrentDir() {
    Unsupported("ItemsInCurrentDir", 245);
}
void DM::ItemsInDir() {
    Unsupported("ItemsInDir", 250);
}
void DM::ItemsInDirISO() {
    Unsupported("ItemsInDirISO", 255);
}
void DM::ItemsInDir(int) {
    Unsupported("ItemsInDir", 260);
}
void DM::GetNextDirItemISO() {
    Unsupported("GetNextDirItemISO", 265);
}
void DM::GetNextDirItem() {
    Unsupported("GetNextDirItem", 270);
}
void DM::GetNextDirItem(int) {
    Unsupported("GetNextDirItem", 275);
}
u32 DM::TrailingSectors() {
    Unsupported("TrailingSectors", 290);
}
void DM::GetTrailingData() {
    Unsupported("GetTrailingData", 300);
}

u32 DM::LeadingSectors() {
    fm_.PlaceImage();
    u32 first = 0, last = 0;
    fm_.GetNextExtent(&first, &last);
    fm_.GetNextExtent(&first, &last);
    return last + 1 - fm_.GetSessionStart();
}

void DM::GetLeadingData(u32 offset, u32 count, char* buffer) {
    fm_.GetData(buffer, fm_.GetSessionStart() + offset, count);
}

I_CD_SessionMaster* CreateDMObject(Directory* root) {
    return root ? new DM(root) : new DM();
}

}  // namespace talmo::iso
