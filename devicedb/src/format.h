// The byte layout of the player's database file set and the small functions every part of the
// engine shares: the checksum, the column tag table, header sizes, path fields and path helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talmo::devicedb {

// ---- Sizes of the header ------------------------------------------------------------------------

inline constexpr int kPathUnits = 256;            // a path field: 256 UTF-16 units
inline constexpr int kFixedHeaderBytes = 1052;    // up to the column records
inline constexpr int kColumnRecordBytes = 544;    // one DeviceColumnRecord
inline constexpr int kReservedBlockBytes = 1032;  // after the column records
inline constexpr int kIndexEntryBytes = 12;       // one DeviceIndexEntry
inline constexpr int kRecordPrefixBytes = 8;      // the DELETED and CRC words of a record
inline constexpr int kMaxRecordBytes = 65535;     // value offsets are 16-bit
inline constexpr int kMaxTextUnits = 255;         // a staged text value, without its terminator
inline constexpr int kIndexTextUnits = 256;       // units of a text that take part in index order

// Field offsets inside the fixed part of the header.
inline constexpr int kOffDataPath = 8;
inline constexpr int kOffReserved520 = 520;
inline constexpr int kOffHeaderPath = 524;
inline constexpr int kOffRecordLength = 1036;
inline constexpr int kOffUsedRecordCount = 1040;
inline constexpr int kOffDeletedRecordCount = 1044;
inline constexpr int kOffColumnCount = 1048;

// ((N + 274) * C + 2N + 1046) * 2 bytes; -1 when N or C is negative.
std::int64_t headerSize(std::int64_t records, std::int64_t columns);

// Capacities the engine accepts from the settings: the header of the largest one stays well below
// 2 GiB and every array index fits an int.
inline constexpr std::int64_t kMaxHeaderBytes = std::int64_t{1} << 30;
inline constexpr int kMaxColumns = 4096;
bool capacityUsable(std::int64_t records, std::int64_t columns);

// ---- Type letters
// --------------------------------------------------------------------------------

inline constexpr int kTypeText = 1;    // C
inline constexpr int kTypeNumber = 2;  // N
inline constexpr int kTypeDate = 3;    // D
inline constexpr int kTypeBinary = 4;  // B
inline constexpr int kTypeAny = -1;    // U

// The letter of a type code; U when there is none.
char16_t getTagTypeLetter(int code);
// The code of an upper-case type letter; -1 when there is none.
int getTagTypeCode(char16_t letter);
// The byte width of a column: 2 * width for text, width for every other type.
std::int64_t columnByteWidth(int typeCode, int width);
// The text a C column of `width` units stores for `value`: cut to the width less its terminator,
// never beyond kMaxTextUnits UTF-16 units, and at an embedded zero unit.
std::u16string storedText(std::u16string_view value, int width);

// ---- Tag table
// -----------------------------------------------------------------------------------

inline constexpr int kTagCount = 162;
// Tag of an id; false (and an empty tag) when the id is not in the table.
bool getTagName(int id, std::u16string* tag);
// Id of a tag (case-sensitive); false (and -1) when the tag is not in the table. The empty tag
// names id 96, the last of the five rows without a tag.
bool getTagId(std::u16string_view tag, int* id);
// The type code a tag admits (-1 for U); false (and -1) when the id is not in the table.
bool getTagTypeCodeById(int id, int* code);

// ---- Checksum
// ------------------------------------------------------------------------------------

// Reflected CRC-32 of polynomial 0xEDB88320, initial value 0, no final XOR.
std::uint32_t deviceCrc32(const void* bytes, std::size_t length, std::uint32_t crc = 0);
// The checksum of UTF-16 text taken as UTF-16LE bytes.
std::uint32_t deviceCrc32Text(std::u16string_view text);

// ---- Text folding (ASCII letters only)
// -----------------------------------------------------------

std::u16string foldLower(std::u16string_view text);
std::u16string foldUpper(std::u16string_view text);
inline char16_t upperUnit(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
inline char16_t lowerUnit(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// ---- Little-endian fields
// ------------------------------------------------------------------------

inline std::int32_t loadI32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
inline std::uint16_t loadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void storeI32(std::uint8_t* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
    p[3] = static_cast<std::uint8_t>(u >> 24);
}
inline void storeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A path field: the text from the first unit, cut to 256 units, the rest zero.
struct PathField {
    char16_t units[kPathUnits] = {};

    void assign(std::u16string_view text);
    // The text up to its first zero unit, never beyond the 256 units of the field.
    std::u16string text() const;
    bool empty() const { return units[0] == 0; }
};

// ---- Paths
// ---------------------------------------------------------------------------------------

// Splits at the last backslash (folder without it); without one the folder is empty.
void splitPath(std::u16string_view path, std::u16string* folder, std::u16string* name);
// The part after the last backslash.
std::u16string leafName(std::u16string_view path);
// The folder with exactly one trailing backslash appended when it has none.
std::u16string withBackslash(std::u16string folder);

// A file name that may name only a file of the database folder (a database name from a caller, a
// file name read from the player's disk): it is not empty, not "." or "..", and holds no separator
// of either kind, drive colon or control character.
bool isPlainFileName(std::u16string_view name);
// A device-side path stored in the header stays below the player's root: no ".." component, no
// drive colon, no forward slash, no control character.
bool isPlainRelativePath(std::u16string_view path);

// Header file name and base name of a database name: "DB" gives DB.hdr and DB; a name holding a
// "." is itself the header file name and its base name is the part before the last ".".
void databaseFileNames(std::u16string_view name, std::u16string* headerFile,
                       std::u16string* baseName);

}  // namespace talmo::devicedb
