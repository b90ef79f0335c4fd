// The drive object interface of the disc recording engine: every recorder or reader is reached
// through it. Declaration only; the drive classes implement it.
#pragma once

#include <cstdint>

namespace talmo::burn {

struct CommandResult;  // 36 bytes: status and fixed-format sense data
class I_CDR4DriveDB;   // the drive database record of a drive

// Results: queries and reads 0 success, 1 command failed, 6 unsupported operation or argument.
class I_CDRClass {
  public:
    virtual ~I_CDRClass() = default;                                         // 0
    virtual char GetDriveLetter() = 0;                                       // 1
    virtual std::uint32_t GetDeviceIndex() = 0;                              // 2
    virtual std::uint32_t GetFeatures() = 0;                                 // 3
    virtual int GetInquiry(char* text29) = 0;                                // 4
    virtual int GetUnitState() = 0;                                          // 5
    virtual int QueryDisc(int kind, std::uint32_t* size, void* buffer) = 0;  // 6
    virtual int ReadToc(std::uint8_t* buffer804) = 0;                        // 7
    // MMC READ TOC format 1 (12 bytes); the data length and the start address arrive in host
    // byte order.
    virtual int ReadSessionInfo(std::uint8_t* buffer12) = 0;                              // 8
    virtual int ReadAtip(std::uint8_t* buffer32) = 0;                                     // 9
    virtual int ReadCdText(std::uint8_t* buffer8196) = 0;                                 // 10
    virtual int ReadMcn(std::uint8_t* buffer16) = 0;                                      // 11
    virtual int ReadFullToc(std::uint8_t* buffer2204) = 0;                                // 12
    virtual int GetToc(std::uint8_t* buffer) { return ReadToc(buffer); }                  // 13
    virtual int GetSessionInfo(std::uint8_t* buffer) { return ReadSessionInfo(buffer); }  // 14
    virtual int GetAtip(std::uint8_t* buffer) { return ReadAtip(buffer); }                // 15
    virtual int GetCdText(std::uint8_t* buffer) { return ReadCdText(buffer); }            // 16
    virtual int GetMcn(std::uint8_t* buffer) { return ReadMcn(buffer); }                  // 17
    virtual int GetFullToc(std::uint8_t* buffer) { return ReadFullToc(buffer); }          // 18
    // Sector kinds: the READ CD expected-sector-type codes (2 Mode 1, 4 Mode 2 form 1, ...).
    virtual int ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind,
                       int sectorSize, CommandResult* result) = 0;                         // 19
    virtual int ReadCdNext(std::uint32_t count, void* buffer, CommandResult* result) = 0;  // 20
    virtual int SetReadSpeed(int code) = 0;                                                // 21
    virtual int SetWriteSpeed(int code) = 0;                                               // 22
    virtual int BlockDevice(int mode) = 0;                                                 // 23
    virtual int Eject(int wait) = 0;                                                       // 24
    virtual int Load(int wait) = 0;                                                        // 25
    virtual int LockTray() = 0;                                                            // 26
    virtual int UnlockTray() = 0;                                                          // 27
    virtual I_CDR4DriveDB* GetDriveDb() = 0;                                               // 28
    virtual int ReadDiscInfo(std::uint8_t* buffer32) = 0;                                  // 29
    virtual int ReadTrackInfo(int track, std::uint8_t* buffer36) = 0;                      // 30
    virtual int ReserveTrack(std::uint32_t sectors, int trackMode) = 0;                    // 31
    virtual int StartTAO(int track, int dataType, std::uint32_t options, const char* isrc,
                         const std::uint8_t* subheader) = 0;                             // 32
    virtual int WriteTAO(int sectorSize, std::uint32_t count, const void* sectors) = 0;  // 33
    virtual int FinishTAO() = 0;                                                         // 34
    virtual int CloseSession(int format, int final) = 0;                                 // 35
    virtual int StartSAO(const void* cueSheet, std::uint32_t options) = 0;               // 36
    virtual int WriteSAO(int dataType, int sectorSize, std::uint32_t count,
                         const void* sectors) = 0;            // 37
    virtual int FinishSAO() = 0;                              // 38
    virtual const char* GetError(CommandResult* result) = 0;  // 39
    virtual int FormatDiscFP(std::uint32_t packetSize) = 0;   // 40
    virtual int StartFP(int track, std::uint32_t* packetSize, std::uint32_t* trackStart,
                        std::uint32_t* trackSize) = 0;                                        // 41
    virtual int WriteFP(std::uint32_t address, std::uint32_t count, const void* blocks) = 0;  // 42
    virtual int FlushFP() = 0;                                                                // 43
    virtual std::uint32_t GetFPErrorAddress() = 0;                                            // 44
    virtual int FinishFP() = 0;                                                               // 45
    virtual int BlankDisc(int whole) = 0;                                                     // 46
    virtual int IsDriveIdle() = 0;                                                            // 47
};

}  // namespace talmo::burn
