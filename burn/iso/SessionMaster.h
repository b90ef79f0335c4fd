// The session master the data-disc writer builds a data session through, and its factory.
#pragma once

#include "Builder.h"

namespace talmo::iso {

class I_CD_SessionMaster {
  public:
    virtual void BeginSession() = 0;
    virtual void SetSessionParms(u32 start, u32 unused, u32 flags) = 0;
    virtual void SetXA_StartupDirectory(const char* name) = 0;
    virtual void SetSystemIdentifier(const char* text) = 0;
    virtual void SetVolumeIdentifier(const char* text) = 0;
    virtual void SetVolumeSetIdentifier(const char* text) = 0;
    virtual void SetPublisherIdentifier(const char* text) = 0;
    virtual void SetDataPreparerIdentifier(const char* text) = 0;
    virtual void SetApplicationIdentifier(const char* text) = 0;
    virtual void SetCopyrightFileIdentifier(const char* text) = 0;
    virtual void SetAbstractFileIdentifier(const char* text) = 0;
    virtual void SetBibliographicFileIdentifier(const char* text) = 0;
    virtual void SetJolietSystemIdentifier(const char16_t* text) = 0;
    virtual void SetJolietVolumeIdentifier(const char16_t* text) = 0;
    virtual void SetJolietVolumeSetIdentifier(const char16_t* text) = 0;
    virtual void SetJolietPublisherIdentifier(const char16_t* text) = 0;
    virtual void SetJolietDataPreparerIdentifier(const char16_t* text) = 0;
    virtual void SetJolietApplicationIdentifier(const char16_t* text) = 0;
    virtual void SetJolietCopyrightFileIdentifier(const char16_t* text) = 0;
    virtual void SetJolietAbstractFileIdentifier(const char16_t* text) = 0;
    virtual void SetJolietBibliographicFileIdentifier(const char16_t* text) = 0;
    virtual u32 GetSessionStart() = 0;
    virtual u32 GetSectCount() = 0;
    virtual u32 GetSessionFlags() = 0;
    virtual void SetVolumeCreationDT(const SystemTime* t) = 0;
    virtual void SetVolumeModificationDT(const SystemTime* t) = 0;
    virtual void SetVolumeExpirationDT(const SystemTime* t) = 0;
    virtual void SetVolumeEffectiveDT(const SystemTime* t) = 0;
    virtual void GetVolumeCreationDT(SystemTime* t) = 0;
    virtual void GetVolumeModificationDT(SystemTime* t) = 0;
    virtual void GetVolumeExpirationDT(SystemTime* t) = 0;
    virtual void GetVolumeEffectiveDT(SystemTime* t) = 0;
    virtual I_File* AddFile(const char* path, u32 size, u32 location, u16 aux,
                            const char* isoName) = 0;
    virtual I_File* AddPath(const char* path, u32 size, u32 location, u16 aux,
                            const char* isoPath) = 0;
    virtual I_File* add_file(const char* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* add_file_xa(const char* path, u32 size, u32 location, u16 aux,
                                const SystemTime* date, const char* isoPath, u16 attributes,
                                u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual I_File* add_path(const char* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* AddPathXA(const char* path, u32 size, u32 location, u16 aux,
                              const SystemTime* date, u16 attributes, u8 fileNumber, u16 groupId,
                              u16 userId) = 0;
    virtual I_Directory* CreatePath(const char* path, const char* isoPath) = 0;
    virtual I_Directory* add_path(const char* path, const SystemTime* date,
                                  const char* isoPath) = 0;
    virtual I_Directory* CreateDir(const char* path, const char* isoName) = 0;
    virtual I_Directory* create_dir(const char* path, const SystemTime* date,
                                    const char* isoPath) = 0;
    virtual I_File* add_file(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* add_file_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                                const SystemTime* date, const char* isoPath, u16 attributes,
                                u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual I_File* add_path(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_Directory* add_path(const char16_t* path, const SystemTime* date,
                                  const char* isoPath) = 0;
    virtual I_File* add_path_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                                const SystemTime* date, const char* isoPath, u16 attributes,
                                u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual I_Directory* create_dir(const char16_t* path, const SystemTime* date,
                                    const char* isoPath) = 0;
    virtual void DeleteDirISO() = 0;
    virtual void DeleteFileISO() = 0;
    virtual void ChangeDirISO() = 0;
    virtual void IsAPlainFileISO() = 0;
    virtual void IsADirectoryISO() = 0;
    virtual void DeleteDir() = 0;
    virtual void DeleteFile() = 0;
    virtual void ChangeDir() = 0;
    virtual void IsAPlainFile() = 0;
    virtual void IsADirectory() = 0;
    virtual const char* GetCurrentDirName() = 0;
    virtual const char* GetCurrentDirISOName() = 0;
    virtual void GetCurrentDir() = 0;
    virtual void ResetCurrentDir() = 0;
    virtual void ResetDirISO() = 0;
    virtual void ResetDir() = 0;
    virtual void Release() = 0;
    virtual void ItemsInCurrentDir() = 0;
    virtual void ItemsInDir() = 0;
    virtual void ItemsInDirISO() = 0;
    virtual void ItemsInDir(int) = 0;
    virtual void GetNextDirItemISO() = 0;
    virtual void GetNextDirItem() = 0;
    virtual void GetNextDirItem(int) = 0;
    virtual void SetPTableOffset(u32 sectors) = 0;
    virtual u32 LeadingSectors() = 0;
    virtual u32 TrailingSectors() = 0;
    virtual void GetLeadingData(u32 offset, u32 count, char* buffer) = 0;
    virtual void GetTrailingData() = 0;
    virtual void WriteData(u32 sector, u32 offset, const void* data, u32 length) = 0;
    virtual void UpdateISO_Entries(u32 dataStart) = 0;
    virtual I_File* GetFile(const char* path) = 0;
    virtual ~I_CD_SessionMaster() = default;
};

class DM : public I_CD_SessionMaster {
  public:
    DM() = default;
    explicit DM(Directory* root) : fm_(root) {}

    void BeginSession() override {}
    void SetSessionParms(u32 start, u32, u32 flags) override { fm_.SetSessionParms(start, flags); }
    void SetXA_StartupDirectory(const char* n) override { fm_.SetXA_StartupDirectory(n); }
    void SetSystemIdentifier(const char* t) override { fm_.SetSystemIdentifier(t); }
    void SetVolumeIdentifier(const char* t) override { fm_.SetVolumeIdentifier(t); }
    void SetVolumeSetIdentifier(const char* t) override { fm_.SetVolumeSetIdentifier(t); }
    void SetPublisherIdentifier(const char* t) override { fm_.SetPublisherIdentifier(t); }
    void SetDataPreparerIdentifier(const char* t) override { fm_.SetDataPreparerIdentifier(t); }
    void SetApplicationIdentifier(const char* t) override { fm_.SetApplicationIdentifier(t); }
    void SetCopyrightFileIdentifier(const char* t) override { fm_.SetCopyrightFileIdentifier(t); }
    void SetAbstractFileIdentifier(const char* t) override { fm_.SetAbstractFileIdentifier(t); }
    void SetBibliographicFileIdentifier(const char* t) override {
        fm_.SetBibliographicFileIdentifier(t);
    }
    void SetJolietSystemIdentifier(const char16_t* t) override { fm_.SetJolietSystemIdentifier(t); }
    void SetJolietVolumeIdentifier(const char16_t* t) override { fm_.SetJolietVolumeIdentifier(t); }
    void SetJolietVolumeSetIdentifier(const char16_t* t) override {
        fm_.SetJolietVolumeSetIdentifier(t);
    }
    void SetJolietPublisherIdentifier(const char16_t* t) override {
        fm_.SetJolietPublisherIdentifier(t);
    }
    void SetJolietDataPreparerIdentifier(const char16_t* t) override {
        fm_.SetJolietDataPreparerIdentifier(t);
    }
    void SetJolietApplicationIdentifier(const char16_t* t) override {
        fm_.SetJolietApplicationIdentifier(t);
    }
    void SetJolietCopyrightFileIdentifier(const char16_t* t) override {
        fm_.SetJolietCopyrightFileIdentifier(t);
    }
    void SetJolietAbstractFileIdentifier(const char16_t* t) override {
        fm_.SetJolietAbstractFileIdentifier(t);
    }
    void SetJolietBibliographicFileIdentifier(const char16_t* t) override {
        fm_.SetJolietBibliographicFileIdentifier(t);
    }
    u32 GetSessionStart() override { return fm_.GetSessionStart(); }
    u32 GetSectCount() override;
    u32 GetSessionFlags() override { return fm_.GetSessionFlags(); }
    void SetVolumeCreationDT(const SystemTime* t) override { fm_.SetVolumeCreationDT(t); }
    void SetVolumeModificationDT(const SystemTime* t) override { fm_.SetVolumeModificationDT(t); }
    void SetVolumeExpirationDT(const SystemTime* t) override { fm_.SetVolumeExpirationDT(t); }
    void SetVolumeEffectiveDT(const SystemTime* t) override { fm_.SetVolumeEffectiveDT(t); }
    void GetVolumeCreationDT(SystemTime* t) override { fm_.GetVolumeCreationDT(t); }
    void GetVolumeModificationDT(SystemTime* t) override { fm_.GetVolumeModificationDT(t); }
    void GetVolumeExpirationDT(SystemTime* t) override { fm_.GetVolumeExpirationDT(t); }
    void GetVolumeEffectiveDT(SystemTime* t) override { fm_.GetVolumeEffectiveDT(t); }
    I_File* AddFile(const char* p, u32 s, u32 l, u16 a, const char* iso) override {
        return fm_.AddFile(p, s, l, a, iso);
    }
    I_File* AddPath(const char* p, u32 s, u32 l, u16 a, const char* iso) override {
        return fm_.AddPath(p, s, l, a, iso);
    }
    I_File* add_file(const char* p, u32 s, u32 l, u16 a, const SystemTime* d,
                     const char* iso) override {
        return fm_.add_file(p, s, l, a, d, iso);
    }
    I_File* add_file_xa(const char*, u32, u32, u16, const SystemTime*, const char*, u16, u8, u16,
                        u16) override {
        return nullptr;
    }
    I_File* add_path(const char* p, u32 s, u32 l, u16 a, const SystemTime* d,
                     const char* iso) override {
        return fm_.add_path(p, s, l, a, d, iso);
    }
    I_File* AddPathXA(const char* p, u32 s, u32 l, u16 a, const SystemTime* d, u16 attr, u8 n,
                      u16 g, u16 u) override {
        return fm_.AddPathXA(p, s, l, a, d, attr, n, g, u);
    }
    I_Directory* CreatePath(const char* p, const char* iso) override {
        return fm_.CreatePath(p, iso);
    }
    I_Directory* add_path(const char* p, const SystemTime* d, const char* iso) override {
        return fm_.add_path(p, d, iso);
    }
    I_Directory* CreateDir(const char* p, const char* iso) override {
        return fm_.CreateDir(p, iso);
    }
    I_Directory* create_dir(const char* p, const SystemTime* d, const char* iso) override {
        return fm_.create_dir(p, d, iso);
    }
    I_File* add_file(const char16_t* p, u32 s, u32 l, u16 a, const SystemTime* d,
                     const char* iso) override {
        return fm_.add_file(p, s, l, a, d, iso);
    }
    I_File* add_file_xa(const char16_t* p, u32 s, u32 l, u16 a, const SystemTime* d,
                        const char* iso, u16 attr, u8 n, u16 g, u16 u) override {
        return fm_.add_file_xa(p, s, l, a, d, iso, attr, n, g, u);
    }
    I_File* add_path(const char16_t* p, u32 s, u32 l, u16 a, const SystemTime* d,
                     const char* iso) override {
        return fm_.add_path(p, s, l, a, d, iso);
    }
    I_Directory* add_path(const char16_t* p, const SystemTime* d, const char* iso) override {
        return fm_.add_path(p, d, iso);
    }
    I_File* add_path_xa(const char16_t* p, u32 s, u32 l, u16 a, const SystemTime* d,
                        const char* iso, u16 attr, u8 n, u16 g, u16 u) override {
        return fm_.add_path_xa(p, s, l, a, d, iso, attr, n, g, u);
    }
    I_Directory* create_dir(const char16_t* p, const SystemTime* d, const char* iso) override {
        return fm_.create_dir(p, d, iso);
    }
    void DeleteDirISO() override;
    void DeleteFileISO() override;
    void ChangeDirISO() override;
    void IsAPlainFileISO() override;
    void IsADirectoryISO() override;
    void DeleteDir() override;
    void DeleteFile() override;
    void ChangeDir() override;
    void IsAPlainFile() override;
    void IsADirectory() override;
    const char* GetCurrentDirName() override { return fm_.GetCurrentDirName(); }
    const char* GetCurrentDirISOName() override { return fm_.GetCurrentDirISOName(); }
    void GetCurrentDir() override;
    void ResetCurrentDir() override;
    void ResetDirISO() override;
    void ResetDir() override;
    void Release() override;
    void ItemsInCurrentDir() override;
    void ItemsInDir() override;
    void ItemsInDirISO() override;
    void ItemsInDir(int) override;
    void GetNextDirItemISO() override;
    void GetNextDirItem() override;
    void GetNextDirItem(int) override;
    void SetPTableOffset(u32 sectors) override { fm_.SetPTableOffset(sectors); }
    u32 LeadingSectors() override;
    u32 TrailingSectors() override;
    void GetLeadingData(u32 offset, u32 count, char* buffer) override;
    void GetTrailingData() override;
    void WriteData(u32 sector, u32 offset, const void* data, u32 length) override {
        fm_.WriteData(sector, offset, data, length);
    }
    void UpdateISO_Entries(u32 dataStart) override { fm_.UpdateISO_Entries(dataStart); }
    I_File* GetFile(const char* path) override { return fm_.GetFile(path); }
    ~DM() override = default;

    ISO9660_FilesystemManager& Manager() { return fm_; }

  private:
    ISO9660_FilesystemManager fm_;
};

// Creates a session master: with a root, around that caller-owned tree; without, with its own.
I_CD_SessionMaster* CreateDMObject(Directory* root);

}  // namespace talmo::iso
