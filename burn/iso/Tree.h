// The in-memory file tree: entries (files, XA files, directories) and sorted directories.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"
#include "SimpleORB.h"

namespace talmo::iso {

// The platform's system-time layout: eight 16-bit fields.
struct SystemTime {
    u16 wYear = 0;
    u16 wMonth = 0;
    u16 wDayOfWeek = 0;
    u16 wDay = 0;
    u16 wHour = 0;
    u16 wMinute = 0;
    u16 wSecond = 0;
    u16 wMilliseconds = 0;
};
static_assert(sizeof(SystemTime) == 16);

// File-system flags of an entry.
enum : u32 {
    FS_ISO9660 = 0x01,  // listed in the ISO 9660 tree with a short (8.3) identifier
    FS_JOLIET = 0x02,   // listed in the Joliet tree
    FS_XA = 0x08,       // recorded with the CD-ROM XA extension
    FS_LONGISO = 0x20,  // listed in the ISO 9660 tree with a long identifier
};

class Directory;
class I_Directory;

class I_File {
  public:
    virtual bool IsPlainFile() const = 0;
    virtual bool IsDirectory() const = 0;
    virtual bool IsXA_File() const = 0;
    virtual u32 GetFS_Flags() const = 0;
    virtual void Set_FS_Flags(u32 flags) = 0;
    virtual const std::string& GetName() const = 0;
    virtual const std::string& GetISOName() const = 0;
    virtual const std::u16string& GetWideName() const = 0;
    virtual std::string GetPath() const = 0;
    virtual std::string GetISOPath() const = 0;
    virtual std::u16string GetWidePath() const = 0;
    virtual void SetName(const char16_t* wideName, const char* isoSource) = 0;
    virtual void SetName(const char* name, const char* isoSource) = 0;
    virtual void SetISOName(const char* source) = 0;
    virtual void SetData(u32 size, u32 location, u16 aux) = 0;
    virtual u32 GetDataLocation() const = 0;
    virtual u16 GetDataAux() const = 0;
    virtual u32 GetDataSize() const = 0;
    virtual Directory* GetParent() const = 0;
    virtual void SetParent(Directory* parent) = 0;
    virtual int GetModified() const = 0;
    virtual void SetModified(int value) = 0;
    virtual const SystemTime& GetDate() const = 0;
    virtual void SetDate(const SystemTime& date) = 0;
    virtual bool NameEquals(const char* text) const = 0;
    virtual bool NameGreater(const std::string& text) const = 0;
    virtual bool NameLess(const std::string& text) const = 0;
    virtual void Dump(std::ostream& os, int depth) = 0;
    virtual ~I_File() = default;
};

class I_PlainFile : public virtual I_File {
  public:
    ~I_PlainFile() override = default;
};

class I_XA_File : public virtual I_PlainFile {
  public:
    virtual void SetXA(u16 attributes, u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual u16 GetUserID() const = 0;
    virtual u16 GetGroupID() const = 0;
    virtual u16 GetAttributes() const = 0;
    virtual u8 GetFileNumber() const = 0;
    ~I_XA_File() override = default;
};

class File : public virtual I_File {
  public:
    File(const char* name, const SystemTime* date, const char* isoName);
    File(const char16_t* wideName, const SystemTime* date, const char* isoName);
    File(std::u16string&& wideName, const SystemTime* date, const char* isoName);

    bool IsPlainFile() const override { return false; }
    bool IsDirectory() const override { return false; }
    bool IsXA_File() const override { return false; }
    u32 GetFS_Flags() const override { return flags_; }
    void Set_FS_Flags(u32 flags) override { flags_ = flags; }
    const std::string& GetName() const override { return name_; }
    const std::string& GetISOName() const override { return isoName_; }
    const std::u16string& GetWideName() const override { return wideName_; }
    std::string GetPath() const override;
    std::string GetISOPath() const override;
    std::u16string GetWidePath() const override;
    void SetName(const char16_t* wideName, const char* isoSource) override;
    void SetName(const char* name, const char* isoSource) override;
    void SetISOName(const char* source) override;
    void SetData(u32 size, u32 location, u16 aux) override;
    u32 GetDataLocation() const override { return location_; }
    u16 GetDataAux() const override { return aux_; }
    u32 GetDataSize() const override { return size_; }
    Directory* GetParent() const override { return parent_; }
    void SetParent(Directory* parent) override { parent_ = parent; }
    int GetModified() const override { return modified_; }
    void SetModified(int value) override { modified_ = value; }
    const SystemTime& GetDate() const override { return date_; }
    void SetDate(const SystemTime& date) override { date_ = date; }
    bool NameEquals(const char* text) const override { return name_ == (text ? text : ""); }
    bool NameGreater(const std::string& text) const override { return name_ > text; }
    bool NameLess(const std::string& text) const override { return name_ < text; }
    void Dump(std::ostream& os, int depth) override;

    // Identifier derivation (the tree's own use).
    void DeriveAddedIdentifier();  // first step of Directory::AddFile
    void DeriveShortIdentifier();  // set_iso_names, for an entry of the ISO tree
    void SetNumberedIdentifier(const std::string& text);  // keeps '~'; adds ";1" to a file
    const std::string& LongSource() const { return longSource_; }
    // The scan of a disc that last claimed this entry (the reader's pairing of hierarchies).
    u32 ScanMark() const { return scanMark_; }
    void SetScanMark(u32 mark) { scanMark_ = mark; }

  protected:
    void replaceName(std::string name, std::u16string wide);

    std::u16string wideName_;
    std::string name_;
    std::string isoName_;
    std::string longSource_;  // the source of a long identifier, kept to derive it again
    u32 location_ = 0;
    u16 aux_ = 0;
    u32 size_ = 0;
    int modified_ = 1;
    Directory* parent_ = nullptr;
    SystemTime date_{};
    u32 flags_ = FS_ISO9660 | FS_JOLIET;
    u32 scanMark_ = 0;
};

class PlainFile : public File, public virtual I_PlainFile {
  public:
    PlainFile(const char* name, u32 size, u32 location, u16 aux, const SystemTime* date,
              const char* isoName);
    PlainFile(const char16_t* wideName, u32 size, u32 location, u16 aux, const SystemTime* date,
              const char* isoName);
    PlainFile(std::u16string&& wideName, u32 size, u32 location, u16 aux, const SystemTime* date,
              const char* isoName);
    bool IsPlainFile() const override { return true; }
    void Dump(std::ostream& os, int depth) override;
};

class XA_File : public PlainFile, public virtual I_XA_File {
  public:
    XA_File(const char* name, u32 size, u32 location, u16 aux, const SystemTime* date,
            const char* isoName, u16 attributes, u8 fileNumber, u16 groupId, u16 userId);
    XA_File(const char16_t* wideName, u32 size, u32 location, u16 aux, const SystemTime* date,
            const char* isoName, u16 attributes, u8 fileNumber, u16 groupId, u16 userId);
    bool IsXA_File() const override { return true; }
    void SetXA(u16 attributes, u8 fileNumber, u16 groupId, u16 userId) override;
    u16 GetUserID() const override { return user_; }
    u16 GetGroupID() const override { return group_; }
    u16 GetAttributes() const override { return attributes_; }
    u8 GetFileNumber() const override { return fileNumber_; }

  private:
    u16 group_ = 0, user_ = 0, attributes_ = 0;
    u8 fileNumber_ = 0;
};

class I_DirListener {
  public:
    virtual void NotifyDelete() = 0;
    virtual void NotifyChange() = 0;
    virtual ~I_DirListener() = default;
};

class I_DirGuard {
  public:
    virtual void AddDirListener(I_DirListener* listener) = 0;
    virtual void RemoveDirListener(I_DirListener* listener) = 0;
    virtual ~I_DirGuard() = default;
};

class I_Directory : public I_DirGuard, public virtual I_File, public virtual I_SimpleORB {
  public:
    virtual I_File* GetFile(const char* name) = 0;
    virtual I_Directory* GetDirectory(const char* name) = 0;
    virtual I_PlainFile* GetPlainFile(const char* name) = 0;
    virtual I_File* GetFile(const char16_t* name) = 0;
    virtual I_Directory* GetDirectory(const char16_t* name) = 0;
    virtual I_PlainFile* GetPlainFile(const char16_t* name) = 0;
    virtual I_File* GetFileISO(const char* identifier) = 0;
    virtual I_Directory* GetDirectoryISO(const char* identifier) = 0;
    virtual I_PlainFile* GetPlainFileISO(const char* identifier) = 0;
    virtual void AddFile(I_File* entry) = 0;
    virtual void DeleteFile(I_File* entry) = 0;
    virtual void DeleteFile(const char* name) = 0;
    virtual void DeleteFile(const char16_t* name) = 0;
    virtual void DeleteAll() = 0;
    virtual void ResetToFirst() = 0;
    virtual I_File* GetNext() = 0;
    virtual void ResetToLast() = 0;
    virtual I_File* GetPrevious() = 0;
    ~I_Directory() override = default;
};

// A directory owns its children; they are kept in ascending byte-wise order of their names, a
// new entry standing before older entries of an equal name.
class Directory : public I_Directory, public File, public SimpleORB {
  public:
    Directory(const char* name, const SystemTime* date, const char* isoName);
    Directory(const char16_t* wideName, const SystemTime* date, const char* isoName);
    ~Directory() override;

    bool IsDirectory() const override { return true; }
    void SetModified(int value) override;
    void Dump(std::ostream& os, int depth) override;

    I_File* GetFile(const char* name) override;
    I_Directory* GetDirectory(const char* name) override;
    I_PlainFile* GetPlainFile(const char* name) override;
    I_File* GetFile(const char16_t* name) override;
    I_Directory* GetDirectory(const char16_t* name) override;
    I_PlainFile* GetPlainFile(const char16_t* name) override;
    I_File* GetFileISO(const char* identifier) override;
    I_Directory* GetDirectoryISO(const char* identifier) override;
    I_PlainFile* GetPlainFileISO(const char* identifier) override;
    void AddFile(I_File* entry) override;
    // The same for an entry known to be one of ours (no cast).
    void AddFile(File* entry);
    void DeleteFile(I_File* entry) override;
    void DeleteFile(const char* name) override;
    void DeleteFile(const char16_t* name) override;
    void DeleteAll() override;
    void ResetToFirst() override;
    I_File* GetNext() override;
    void ResetToLast() override;
    I_File* GetPrevious() override;

    void AddDirListener(I_DirListener* listener) override;
    void RemoveDirListener(I_DirListener* listener) override;

    // Identifier derivation of the children (run by ResetToFirst).
    void set_iso_names();
    void adj_iso_names();
    bool NamesDirty() const { return namesDirty_; }

    std::size_t ChildCount() const { return children_.size(); }
    // Keeps the order when a child's name changes: out of the list before, back in after.
    bool Unlink(I_File* child);
    void Relink(I_File* child, bool atCursor);

  private:
    // Keys view the children's own names (heap objects that never move).
    struct Child {
        I_File* entry;
        File* file;  // the same object, found once when it was added
    };
    using Children = std::multimap<std::string_view, Child, std::less<>>;
    Children::iterator find(I_File* entry);
    template <class Pred>
    I_File* findByName(const char* name, Pred pred);
    template <class Pred>
    I_File* findByWide(const char16_t* name, Pred pred);
    template <class Pred>
    I_File* findByISO(const char* identifier, Pred pred);

    Children children_;
    Children::iterator cursor_;
    std::vector<I_DirListener*> listeners_;
    bool namesDirty_ = true;
};

File* AsFile(I_File* entry);

}  // namespace talmo::iso
