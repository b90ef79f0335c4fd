// ISO 9660 record fields (ECMA-119 directory records 9.1, path-table records 9.4, dates 8.4.26.1
// and 9.1.5) and the character and short-name operations of the identifier derivation.
#pragma once

#include <cstddef>

#include "Errors.h"

namespace talmo::iso {

// Directory record as this library fills it; the fixed part is 33 bytes.
struct _ISO_Directory {
    u8 LengthOfDirectoryRecord;
    u8 ExtendedAttributeRecordLength;
    u8 LocationOfExtent[8];
    u8 DataLength[8];
    u8 RecordingDT[7];
    u8 FileFlags;
    u8 FileUnitSize;
    u8 InterleaveGapSize;
    u8 VolumeSequenceNumber[4];
    u8 LengthOfFileIdentifier;
    u8 FileIdentifier[1];
};
static_assert(sizeof(_ISO_Directory) == 34);
static_assert(offsetof(_ISO_Directory, LocationOfExtent) == 2);
static_assert(offsetof(_ISO_Directory, DataLength) == 10);
static_assert(offsetof(_ISO_Directory, RecordingDT) == 18);
static_assert(offsetof(_ISO_Directory, FileFlags) == 25);
static_assert(offsetof(_ISO_Directory, VolumeSequenceNumber) == 28);
static_assert(offsetof(_ISO_Directory, LengthOfFileIdentifier) == 32);
static_assert(offsetof(_ISO_Directory, FileIdentifier) == 33);

struct _ISO_PathTable {
    u8 LengthOfDirectoryIdentifier;
    u8 ExtendedAttributeRecordLength;
    u8 LocationOfExtent[4];
    u8 ParentDirectoryNumber[2];
    u8 DirectoryIdentifier[2];
};
static_assert(sizeof(_ISO_PathTable) == 10);
static_assert(offsetof(_ISO_PathTable, ParentDirectoryNumber) == 6);
static_assert(offsetof(_ISO_PathTable, DirectoryIdentifier) == 8);

void ISO_SetBoth32(u8* field, u32 value);
void ISO_SetBoth16(u8* field, u16 value);
u32 ISO_Swap32(u32 value);
u32 ISO_GetLE32(const u8* field);
u32 ISO_GetBE32(const u8* field);

// Offset from Greenwich in 15-minute units of the zone in force now, and of the zone in force at a
// local date (daylight saving included), truncated toward zero.
int ISO_LocalZoneOffset();
int ISO_LocalZoneOffsetAt(int year, int month, int day, int hour, int minute, int second);

void ISO_VolDate_SetUnspecified(u8* field);
void ISO_VolDate_Set(u8* field, int year, int month, int day, int hour, int minute, int second,
                     int hundredths);
void ISO_Dir_ClearRecordingDate(u8* field);
void ISO_Dir_SetRecordingDate(u8* field, int year, int month, int day, int hour, int minute,
                              int second);

u8 ISO_Dir_GetRecordLength(const _ISO_Directory* record);
u8 ISO_Dir_RecordLengthForName(const char* identifier);
void ISO_Dir_InitDir(_ISO_Directory* record);
void ISO_Dir_InitThisDir(_ISO_Directory* record);
void ISO_Dir_InitParentDir(_ISO_Directory* record);
void ISO_Dir_SetName(_ISO_Directory* record, const char* identifier, u8 flags);
void ISO_Dir_SetData(_ISO_Directory* record, u32 location, u32 size);
void ISO_Dir_SetDataSize(_ISO_Directory* record, u32 size);
void ISO_Dir_SetDataLocation(_ISO_Directory* record, u32 location);
const char* ISO_Dir_GetIdentifier(const _ISO_Directory* record);

int ISO_Path_InitRoot(_ISO_PathTable* record);
void ISO_Path_SetParent(_ISO_PathTable* record, u16 number);
void ISO_Path_SetLocation(_ISO_PathTable* record, u32 location);
int ISO_Path_RecordLengthForName(const char* identifier);
int ISO_Path_SetName(_ISO_PathTable* record, const char* identifier);

inline char ISO_ToDChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_') return c;
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return '_';
}
inline bool ISO_IsNameEnd(char c) {
    return c == ';' || c == '\0';
}
int ISO_CopyBasePart(char* out, int size, const char* name);
int ISO_CopyExtPart(char* out, int size, const char* name, int start);
int ISO_MakeShortName(char* out, int size, const char* name);

}  // namespace talmo::iso
