/*
 * Turns entry names, dates and CD-XA attributes into the identifier parts of directory and
 * path-table records, and reads identifiers back out as narrow text. Each tree has a size
 * calculation and a separate write step that do their arithmetic independently, so a change to one
 * layout rule has to be made in both. The Joliet side first reduces an entry to a list of UTF-16
 * units and then sizes or writes that list, which lets a caller supply its own units instead. XA
 * files get a 14-byte block behind the identifier in directory records, in either tree, while
 * path-table records carry no such block.
 */
#include "FormatBundles.h"

#include <cstring>

namespace talmo::iso {

namespace {
constexpr const char* kUnit = "FormatBundles.cpp";

// A null entry and an entry that is not an XA file both give null, so callers use the result as
// the test and as the pointer.
const I_XA_File* AsXA(const I_File* entry) {
    return entry && entry->IsXA_File() ? dynamic_cast<const I_XA_File*>(entry) : nullptr;
}

// Fills a zeroed local and copies it as bytes, so the reserved tail is zero and p needs no
// alignment, just 14 writable bytes. Numbers go high byte first: a group id of 0x0102 is stored as
// 01 02.
void WriteXa(u8* p, const I_XA_File* xa) {
    XaSystemUse x{};
    x.groupId[0] = static_cast<u8>(xa->GetGroupID() >> 8);
    x.groupId[1] = static_cast<u8>(xa->GetGroupID());
    x.userId[0] = static_cast<u8>(xa->GetUserID() >> 8);
    x.userId[1] = static_cast<u8>(xa->GetUserID());
    x.attributes[0] = static_cast<u8>(xa->GetAttributes() >> 8);
    x.attributes[1] = static_cast<u8>(xa->GetAttributes());
    x.signature[0] = 'X';
    x.signature[1] = 'A';
    x.fileNumber = xa->GetFileNumber();
    std::memcpy(p, &x, sizeof x);
}

// The caller passes its own method name and a fixed number, so the error names the public call and
// not this helper.
void CheckEntry(const I_File* entry, const char* method, int line) {
    if (!entry)
        Raise<E_NullPointer>(method, kUnit, line,
                             "I_File interface must be provided for this call");
}
}  // namespace

// ---- ISO 9660 ------------------------------------------------------------------------------

u8 ISO9660_Std::Dir_GetSize(const char* name, const I_File* entry) {
    u8 n = static_cast<u8>(std::strlen(name));
    // The identifier follows 33 fixed bytes, so an even length needs one pad byte to keep the
    // record even. Without XA data a 10-character name gives 33 + 10 + 1 + 2 = 46 and an
    // 11-character one 33 + 11 + 0 + 2 = 46. The sum is narrowed to a byte, so it has to stay
    // within 255.
    int pad = n % 2 == 0 ? 1 : 0;
    return static_cast<u8>(33 + n + pad + (AsXA(entry) ? 14 : 2));
}

void ISO9660_Std::Dir_SetName(_ISO_Directory* record, const char* name, u8 flags,
                              const I_File* entry) {
    ISO_Dir_SetName(record, name, flags);
    if (const I_XA_File* xa = AsXA(entry)) {
        // The offset comes from the length now stored in the record, not from name, so this has to
        // run after ISO_Dir_SetName. With a stored length of 12 the block starts at 33 + 12 + 1 =
        // 46 and the record length becomes 60.
        u8 n = record->LengthOfFileIdentifier;
        int pad = n % 2 == 0 ? 1 : 0;
        WriteXa(reinterpret_cast<u8*>(record) + 33 + n + pad, xa);
        record->LengthOfDirectoryRecord = static_cast<u8>(33 + n + pad + 14);
    }
}

void ISO9660_Std::Dir_GetName(const _ISO_Directory* record, char* buffer, std::size_t size) {
    std::size_t n = record->LengthOfFileIdentifier;
    // The stored identifier has no terminator, so 12 bytes need a buffer of at least 13. Testing
    // for zero first keeps size - 1 from wrapping round to a huge value.
    if (size == 0 || n > size - 1)
        Raise<E_InvalidParameter>("ISO9660_Std::Dir_GetName", kUnit, 113,
                                  "Length of the filename larger than the buffer");
    std::memcpy(buffer, record->FileIdentifier, n);
    buffer[n] = '\0';
}

void ISO9660_Std::Dir_SetDate(_ISO_Directory* record, const SystemTime& d) {
    // A missing date (year 0) stays "not specified": seven zero bytes.
    if (d.wYear == 0) {
        ISO_Dir_ClearRecordingDate(record->RecordingDT);
        return;
    }
    ISO_Dir_SetRecordingDate(record->RecordingDT, d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute,
                             d.wSecond);
}

void ISO9660_Std::Dir_PrintName(const _ISO_Directory* record) {
    SystemLog& log = SystemLog::Instance();
    // On disc a directory's own record and its parent's have a one-byte identifier of 0 or 1,
    // which would otherwise be logged as a control character.
    if (record->LengthOfFileIdentifier == 1 && record->FileIdentifier[0] <= 1)
        log << (record->FileIdentifier[0] == 0 ? "." : "..") << '\n';
    else
        log << std::string(reinterpret_cast<const char*>(record->FileIdentifier),
                           record->LengthOfFileIdentifier)
            << '\n';
}

// The entry is ignored because no XA block goes into a path table; the name alone decides the
// length.
int ISO9660_Std::PTable_GetSize(const char* name, const I_File*) {
    return ISO_Path_RecordLengthForName(name);
}

int ISO9660_Std::PTable_SetName(_ISO_PathTable* record, const char* name, const I_File*) {
    return ISO_Path_SetName(record, name);
}

void ISO9660_Std::PTable_Dump(const _ISO_PathTable* record) {
    SystemLog::Instance() << "LEN_DI " << static_cast<int>(record->LengthOfDirectoryIdentifier)
                          << '\n';
}

// ---- Joliet --------------------------------------------------------------------------------

std::u16string ISO9660_Joliet::Units(const char* name, const I_File* entry) {
    std::u16string u = entry && !entry->GetWideName().empty() ? entry->GetWideName()
                                                              : WideFromNarrow(name ? name : "");
    if (u.size() > kMaxUnits) {
        // A file keeps its extension (what opens it) and loses the end of its name instead.
        std::u16string ext;
        // The extension counts its dot. A 70-unit file name ending in ".jpeg" has its last dot at
        // 65, so ext takes 5 units, n becomes 59 and the result is 59 + 5 = 64 units. A dot at
        // position 0 starts a hidden-style name and is not taken as an extension, and a folder is
        // simply cut at the end.
        std::size_t dot = u.rfind(u'.');
        if (entry && !entry->IsDirectory() && dot != std::u16string::npos && dot > 0 &&
            u.size() - dot <= kMaxExtensionUnits)
            ext = u.substr(dot);
        std::size_t n = kMaxUnits - ext.size();
        // With ext at most 16 units, n is at least 48, so n - 1 is a valid index. Dropping the
        // first half of a pair makes the result one unit shorter than the limit.
        if (u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;  // never split a surrogate pair
        u.resize(n);
        u += ext;
    }
    // Each unit is replaced by exactly one other, so the length set above still holds. Different
    // names can become equal here: "a:b" and "a?b" both turn into "a_b".
    for (char16_t& c : u) {
        switch (c) {
            case u'*':
            case u'/':
            case u':':
            case u';':
            case u'?':
            case u'\\':
                c = u'_';
                break;
            default:
                if (c < 0x20) c = u'_';
        }
    }
    return u;
}

// The 38 covers the 33 fixed bytes, 4 bytes for the version suffix and 1 pad byte, so 8 units need
// 16 + 38 = 54. Folders have no suffix but reserve the same room.
u8 ISO9660_Joliet::SizeForUnits(const std::u16string& units, const I_File* entry) {
    return static_cast<u8>(2 * units.size() + 38 + (AsXA(entry) ? 14 : 0));
}

void ISO9660_Joliet::SetNameUnits(_ISO_Directory* record, const std::u16string& units, u8 flags,
                                  const I_File* entry) {
    u8* p = reinterpret_cast<u8*>(record) + 33;
    // The conversion reports units written, hence the doubling to get bytes.
    std::size_t len = ToUcs2BigEndian(p, 2 * units.size(), units) * 2;
    // Bit 2 marks a folder, whose identifier has no version suffix. The five zeros fill the place
    // a file uses for suffix and padding, so both kinds end at the same length.
    if (flags & 2) {
        std::memset(p + len, 0, 5);
    } else {
        // This is ";1" in big-endian UCS-2. The identifier length stays even, so one zero pad byte
        // follows it.
        const u8 suffix[4] = {0, ';', 0, '1'};
        std::memcpy(p + len, suffix, 4);
        len += 4;
        p[len] = 0;
    }
    record->LengthOfFileIdentifier = static_cast<u8>(len);
    record->LengthOfDirectoryRecord = static_cast<u8>(2 * units.size() + 38);
    record->FileFlags = flags;
    if (const I_XA_File* xa = AsXA(entry)) {
        // len is even in both branches, so the block starts one byte past the identifier.
        WriteXa(p + len + (len % 2 == 0 ? 1 : 0), xa);
        record->LengthOfDirectoryRecord = static_cast<u8>(record->LengthOfDirectoryRecord + 14);
    }
}

int ISO9660_Joliet::PTableSetNameUnits(_ISO_PathTable* record, const std::u16string& units) {
    record->ExtendedAttributeRecordLength = 0;
    // No pad byte is needed, since 8 fixed bytes plus two per unit is always even: 5 units give
    // 18.
    std::size_t n = ToUcs2BigEndian(record->DirectoryIdentifier, 2 * units.size(), units);
    record->LengthOfDirectoryIdentifier = static_cast<u8>(2 * n);
    return static_cast<int>(8 + 2 * n);
}

u8 ISO9660_Joliet::Dir_GetSize(const char* name, const I_File* entry) {
    CheckEntry(entry, "ISO9660_Joliet::Dir_GetSize", 181);
    // The units are worked out afresh on every call, so the size matches a later Dir_SetName only
    // if the entry's names have not changed in between.
    return SizeForUnits(Units(name, entry), entry);
}

void ISO9660_Joliet::Dir_SetName(_ISO_Directory* record, const char* name, u8 flags,
                                 const I_File* entry) {
    CheckEntry(entry, "ISO9660_Joliet::Dir_SetName", 204);
    SetNameUnits(record, Units(name, entry), flags, entry);
}

const char* ISO9660_Joliet::Dir_GetPlainName(const _ISO_Directory* record) {
    std::size_t units = record->LengthOfFileIdentifier / 2, n = 0;
    const u8* p = record->FileIdentifier;
    // Reading stops at the version suffix, at a zero unit or when one byte is left for the
    // terminator. Only the low byte of a unit survives, so U+0141 comes out as "A". A one-byte
    // identifier counts as zero units and gives an empty string.
    for (std::size_t i = 0; i < units && n + 1 < sizeof nameBuffer; ++i) {
        char16_t c = static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]);
        if (c == u';' || c == 0) break;
        nameBuffer[n++] = static_cast<char>(c & 0xFF);
    }
    nameBuffer[n] = '\0';
    return nameBuffer;
}

void ISO9660_Joliet::Dir_GetName(const _ISO_Directory* record, char* buffer, std::size_t size) {
    std::size_t units = record->LengthOfFileIdentifier / 2;
    // Unlike Dir_GetPlainName, this keeps the version suffix: "ABC;1" is stored in 10 bytes, makes
    // 5 units and needs a buffer of 6.
    if (size == 0 || units > size - 1)
        Raise<E_InvalidParameter>("ISO9660_Joliet::Dir_GetName", kUnit, 262,
                                  "Length of the filename larger than the buffer");
    for (std::size_t i = 0; i < units; ++i)
        buffer[i] = static_cast<char>(record->FileIdentifier[2 * i + 1]);
    buffer[units] = '\0';
}

void ISO9660_Joliet::Dir_PrintName(const _ISO_Directory* record) {
    SystemLog::Instance() << Dir_GetPlainName(record) << '\n';
}

int ISO9660_Joliet::PTable_GetSize(const char* name, const I_File* entry) {
    CheckEntry(entry, "ISO9660_Joliet::PTable_GetSize", 291);
    return static_cast<int>(8 + 2 * Units(name, entry).size());
}

int ISO9660_Joliet::PTable_SetName(_ISO_PathTable* record, const char* name, const I_File* entry) {
    CheckEntry(entry, "ISO9660_Joliet::PTable_SetName", 306);
    return PTableSetNameUnits(record, Units(name, entry));
}

void ISO9660_Joliet::PTable_Dump(const _ISO_PathTable* record) {
    SystemLog::Instance() << "LEN_DI " << static_cast<int>(record->LengthOfDirectoryIdentifier)
                          << '\n';
}

}  // namespace talmo::iso
