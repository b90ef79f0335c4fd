// "QSI4BASE": the drive objects reached as flat functions, for callers outside the library.
#pragma once

#include <cstdint>

#include "I_CDRClass.h"
#include "command.h"
#include "drive_db.h"

namespace talmo::burn {

// The drive object for a device index, or none (the caller destroys it through entry 1).
I_CDRClass* CreateDevice(std::uint8_t device);

// The layout is the contract with outside callers, who reach entries by position: reordering,
// inserting or retyping one breaks calls already compiled. Counting from 0, CreateDevice is entry
// 0 and Destroy entry 1. A drive pointer is dead after Destroy.
struct Qsi4BaseTable {
    std::uint32_t version[2];  // 107, 130
    I_CDRClass* (*CreateDevice)(std::uint8_t device);
    void (*Destroy)(I_CDRClass*);
    char (*GetDriveLetter)(I_CDRClass*);
    std::uint32_t (*GetDeviceIndex)(I_CDRClass*);
    std::uint32_t (*GetFeatures)(I_CDRClass*);
    int (*GetInquiry)(I_CDRClass*, char* text29);
    int (*GetUnitState)(I_CDRClass*);
    int (*QueryDisc)(I_CDRClass*, int kind, std::uint32_t* size, void* buffer);
    // The size is in bytes per sector, so buffer must hold count * size bytes: 16 sectors of 2352
    // need 37632. For sector reads PlextorClass returns 0 on success, 1 when the command fails and
    // 6 for a kind and size it does not accept.
    int (*ReadCd)(I_CDRClass*, std::uint32_t start, std::uint32_t count, void* buffer, int kind,
                  int size);
    // PlextorClass continues behind the range of the last ReadCd with the same kind and size, so a
    // ReadCd must come first.
    int (*ReadCdNext)(I_CDRClass*, std::uint32_t count, void* buffer, CommandResult* result);
    int (*SetReadSpeed)(I_CDRClass*, int code);
    int (*SetWriteSpeed)(I_CDRClass*, int code);
    int (*BlockDevice)(I_CDRClass*, int mode);
    int (*Eject)(I_CDRClass*);
    int (*Load)(I_CDRClass*);
    int (*LockTray)(I_CDRClass*);
    int (*UnlockTray)(I_CDRClass*);
    int (*ReadDiscInfo)(I_CDRClass*, std::uint8_t* buffer32);
    int (*ReadTrackInfo)(I_CDRClass*, int track, std::uint8_t* buffer36);
    int (*ReserveTrack)(I_CDRClass*, std::uint32_t sectors, int trackMode);
    int (*StartTAO)(I_CDRClass*, int track, int dataType, std::uint32_t options, const char* isrc,
                    const std::uint8_t* subheader);
    int (*WriteTAO)(I_CDRClass*, int sectorSize, std::uint32_t count, const void* sectors);
    int (*FinishTAO)(I_CDRClass*);
    int (*CloseSession)(I_CDRClass*, int format, int final);
    int (*StartSAO)(I_CDRClass*, const void* cueSheet, std::uint32_t options);  // always null
    int (*WriteSAO)(I_CDRClass*, int dataType, int sectorSize, std::uint32_t count,
                    const void* sectors);
    int (*FinishSAO)(I_CDRClass*);
    // Callers must accept a null text: PlextorClass returns none and clears the result.
    const char* (*GetError)(I_CDRClass*, CommandResult* result);
    int (*BlankDisc)(I_CDRClass*, int whole);
    int (*IsDriveIdle)(I_CDRClass*);
    // The database lives no longer than its drive: PlextorClass deletes its own in the destructor,
    // so make no Db calls after Destroy.
    I_CDR4DriveDB* (*GetDriveDb)(I_CDRClass*);
    int (*DbIsInRegistry)(I_CDR4DriveDB*);
    std::int32_t (*DbGetList1Count)(I_CDR4DriveDB*);
    int (*DbGetList1Entry)(I_CDR4DriveDB*, std::uint32_t index, std::uint32_t nameSize, char* name,
                           std::uint32_t* first, std::uint32_t* second, std::uint32_t* third);
    std::int32_t (*DbGetList2Count)(I_CDR4DriveDB*);
    std::int32_t (*DbGetList3Count)(I_CDR4DriveDB*);
    int (*DbGetList2Entry)(I_CDR4DriveDB*, std::uint32_t index, std::uint32_t nameSize, char* name,
                           std::uint32_t* first, std::uint32_t* second, std::uint32_t* third);
    int (*DbGetList3Entry)(I_CDR4DriveDB*, std::uint32_t index, std::uint32_t nameSize, char* name,
                           std::uint32_t* first, std::uint32_t* second, std::uint32_t* third);
    int (*DbGetReservedValue)(I_CDR4DriveDB*);
    void (*DbGetEmptyText)(I_CDR4DriveDB*, std::uint32_t value, char* out);
    std::int32_t (*DbGetCodeCount)(I_CDR4DriveDB*);
    int (*DbGetCode)(I_CDR4DriveDB*, std::uint32_t a, std::uint32_t b, void* c);
    int (*DbHasFlag)(I_CDR4DriveDB*, std::uint32_t key);
    std::uint32_t (*DbGetFlag)(I_CDR4DriveDB*, std::uint32_t key);
};
// Two 32-bit version words and 44 pointers without padding: 360 bytes with 8-byte pointers, 184
// with 4-byte ones. An added or dropped entry fails the build, but swapping two does not.
static_assert(sizeof(Qsi4BaseTable) == 8 + 44 * sizeof(void*));

// The table as callers receive it.
Qsi4BaseTable* Qsi4BaseInstance();

}  // namespace talmo::burn
