// Per-tree record rules: which entries a tree lists and how identifiers go into directory and
// path-table records (ISO 9660 and Joliet).
#pragma once

#include <string>

#include "Tree.h"
#include "Utils.h"

namespace talmo::iso {

// The CD-XA system-use block that follows the identifier of an XA file's record.
struct XaSystemUse {
    u8 groupId[2];  // big-endian
    u8 userId[2];
    u8 attributes[2];
    u8 signature[2];  // 'X' 'A'
    u8 fileNumber;
    // WriteXa starts from a zeroed struct, so these go to disc as zeros.
    u8 reserved[5];
};
// WriteXa copies sizeof bytes while the record lengths add a literal 14, so the two must stay
// equal. Byte members alone keep the compiler from inserting padding.
static_assert(sizeof(XaSystemUse) == 14);

// Lets code that lays out a tree handle both record formats through one interface. The records lie
// in memory the caller provides, and the name setters write beyond the fixed part, so that memory
// has to cover the identifier, its padding and an XA block if there is one.
class I_ISO_Format {
  public:
    // Nonzero means the tree lists the entry. The value is the matching flag bits, so test it
    // against zero and not against 1.
    virtual u32 IncludesFile(const I_File* entry) const = 0;
    virtual int FormatId() const = 0;
    virtual void Dir_Init(_ISO_Directory* record) = 0;
    virtual void Dir_InitSelf(_ISO_Directory* record) = 0;
    virtual void Dir_InitParent(_ISO_Directory* record) = 0;
    // A null entry is treated as a file without XA data by the ISO 9660 version, while the Joliet
    // version raises E_NullPointer.
    virtual u8 Dir_GetSize(const char* name, const I_File* entry) = 0;
    virtual u8 Dir_GetLength(const _ISO_Directory* record) = 0;
    virtual void Dir_SetDataLength(_ISO_Directory* record, u32 size) = 0;
    virtual void Dir_SetLocation(_ISO_Directory* record, u32 sector) = 0;
    // flags ends up in the record, and the Joliet version also reads bit 2 of it to decide whether
    // the name gets a version suffix.
    virtual void Dir_SetName(_ISO_Directory* record, const char* name, u8 flags,
                             const I_File* entry) = 0;
    // The Joliet result points into a buffer inside the format object, so copy the text if it must
    // outlive the next call.
    virtual const char* Dir_GetPlainName(const _ISO_Directory* record) = 0;
    // Raises E_InvalidParameter when the name and its terminator do not fit; it does not shorten
    // the name.
    virtual void Dir_GetName(const _ISO_Directory* record, char* buffer, std::size_t size) = 0;
    virtual void Dir_SetDate(_ISO_Directory* record, const SystemTime& date) = 0;
    virtual void Dir_PrintName(const _ISO_Directory* record) = 0;
    virtual int PTable_GetSize(const char* name, const I_File* entry) = 0;
    virtual void PTable_SetParent(_ISO_PathTable* record, u16 number) = 0;
    virtual void PTable_SetLocation(_ISO_PathTable* record, u32 sector) = 0;
    virtual int PTable_SetName(_ISO_PathTable* record, const char* name, const I_File* entry) = 0;
    virtual int PTable_InitRoot(_ISO_PathTable* record) = 0;
    virtual void PTable_Dump(const _ISO_PathTable* record) = 0;
    virtual ~I_ISO_Format() = default;
};

// Serves the ISO 9660 tree and is also the base for Joliet, so a change to the date, location,
// parent or initialising methods affects both trees. It has no data members of its own.
class ISO9660_Std : public I_ISO_Format {
  public:
    u32 IncludesFile(const I_File* entry) const override {
        // Either flag is enough to list the entry. The entry is used without a null test.
        return entry->GetFS_Flags() & (FS_ISO9660 | FS_LONGISO);
    }
    int FormatId() const override { return 1; }
    void Dir_Init(_ISO_Directory* record) override { ISO_Dir_InitDir(record); }
    void Dir_InitSelf(_ISO_Directory* record) override { ISO_Dir_InitThisDir(record); }
    void Dir_InitParent(_ISO_Directory* record) override { ISO_Dir_InitParentDir(record); }
    u8 Dir_GetSize(const char* name, const I_File* entry) override;
    u8 Dir_GetLength(const _ISO_Directory* record) override {
        return ISO_Dir_GetRecordLength(record);
    }
    void Dir_SetDataLength(_ISO_Directory* record, u32 size) override {
        ISO_Dir_SetDataSize(record, size);
    }
    void Dir_SetLocation(_ISO_Directory* record, u32 sector) override {
        ISO_Dir_SetDataLocation(record, sector);
    }
    void Dir_SetName(_ISO_Directory* record, const char* name, u8 flags,
                     const I_File* entry) override;
    const char* Dir_GetPlainName(const _ISO_Directory* record) override {
        return ISO_Dir_GetIdentifier(record);
    }
    void Dir_GetName(const _ISO_Directory* record, char* buffer, std::size_t size) override;
    void Dir_SetDate(_ISO_Directory* record, const SystemTime& date) override;
    void Dir_PrintName(const _ISO_Directory* record) override;
    int PTable_GetSize(const char* name, const I_File* entry) override;
    void PTable_SetParent(_ISO_PathTable* record, u16 number) override {
        ISO_Path_SetParent(record, number);
    }
    void PTable_SetLocation(_ISO_PathTable* record, u32 sector) override {
        ISO_Path_SetLocation(record, sector);
    }
    int PTable_SetName(_ISO_PathTable* record, const char* name, const I_File* entry) override;
    int PTable_InitRoot(_ISO_PathTable* record) override { return ISO_Path_InitRoot(record); }
    void PTable_Dump(const _ISO_PathTable* record) override;
};

// Overrides what depends on how identifiers are encoded, which flag selects an entry and the
// format id; the rest is inherited. Because of nameBuffer, one object should not serve two threads
// at once.
class ISO9660_Joliet : public ISO9660_Std {
  public:
    // At this limit the longest directory record is 2 * 64 + 38 + 14 = 180 bytes, which still fits
    // the one-byte length field.
    static constexpr std::size_t kMaxUnits = 64;
    // The longest ending after a name's last dot that a cut keeps as the file's extension.
    static constexpr std::size_t kMaxExtensionUnits = 16;

    u32 IncludesFile(const I_File* entry) const override {
        return entry->GetFS_Flags() & FS_JOLIET;
    }
    int FormatId() const override { return 2; }
    u8 Dir_GetSize(const char* name, const I_File* entry) override;
    void Dir_SetName(_ISO_Directory* record, const char* name, u8 flags,
                     const I_File* entry) override;
    const char* Dir_GetPlainName(const _ISO_Directory* record) override;
    void Dir_GetName(const _ISO_Directory* record, char* buffer, std::size_t size) override;
    void Dir_PrintName(const _ISO_Directory* record) override;
    int PTable_GetSize(const char* name, const I_File* entry) override;
    int PTable_SetName(_ISO_PathTable* record, const char* name, const I_File* entry) override;
    void PTable_Dump(const _ISO_PathTable* record) override;

    // The identifier units of an entry: its wide name (or the decoded narrow name), cut to 64
    // units without splitting a surrogate pair (a file's extension kept at the end), with the
    // characters Joliet forbids mapped.
    static std::u16string Units(const char* name, const I_File* entry);
    // The same record operations with the units given (a folder's unique identifiers).
    static u8 SizeForUnits(const std::u16string& units, const I_File* entry);
    // The units are written as given, with no cut and no replacement of characters. The caller has
    // to keep them short enough for the byte-sized lengths: with an XA block, 2 * 101 + 52 = 254
    // is the most that fits.
    static void SetNameUnits(_ISO_Directory* record, const std::u16string& units, u8 flags,
                             const I_File* entry);
    // Returns the record's length in bytes, which is where the next path-table record can start.
    static int PTableSetNameUnits(_ISO_PathTable* record, const std::u16string& units);

  private:
    // Dir_GetPlainName fills this, and Dir_PrintName calls that method, so logging a record
    // overwrites a name obtained earlier.
    char nameBuffer[256];
};

}  // namespace talmo::iso
