// The drive classes below the MMC class, and the tests the device factory chooses them by.
#pragma once

#include <cstdint>

#include "mmc_class.h"

namespace talmo::burn {

// Judges by the database record alone and sends the drive nothing; CreateDevice passes null here
// for a drive without a record.
bool IsVendorRwDrive(I_CDR4DriveDB* db);
// Both DVD tests send commands to the drive, opening the transport first if no devices are counted
// yet, and answer false for an index past the device count.
bool IsDvdRwDrive(std::uint32_t device);
bool IsDvdPlusRwDrive(std::uint32_t device);
bool IsPlextorReader(std::uint32_t device);

// An MMC recorder with the vendor's write-level commands.
class PlextorRwClass : public MmcClass {
  public:
    PlextorRwClass(std::uint32_t device, I_CDR4DriveDB* db) : MmcClass(device, db) {}
    int SetWriteSpeed(int code) override;
    // Levels -2..2: 1 when the drive took it.
    virtual int SetVendorLevel(int level);
    virtual int ClearVendorLevel();
    virtual int QueryVendorState(std::uint8_t* out8);

    // Answers from the flag kept in this object, without asking the drive.
    bool LevelActive() const { return levelActive_ != 0; }

  private:
    int SendLevel(std::uint8_t on, std::uint8_t code, std::uint8_t* reply8);
    std::uint32_t levelActive_ = 0;
    std::int32_t level_ = 0;
};

// DVD recorders: 2048-byte blocks written straight to the drive on the caller's thread.
class MmcDvdClass : public MmcClass {
  public:
    using MmcClass::MmcClass;
    // Call order is StartDVD, then WriteDVD as often as needed, then FinishDVD; each gives 0 on
    // success. The start sets nextWritten_, from which the writes continue. The third argument is
    // a reservation size in blocks for DvdRwClass, while DvdPrwClass refuses anything but 0.
    virtual int StartDVD(int track, std::uint32_t options, std::uint32_t reserve) = 0;
    // Takes no address: the blocks go to nextWritten_, so data must arrive in disc order.
    virtual int WriteDVD(std::uint32_t count, const void* blocks) = 0;
    virtual int FinishDVD() = 0;

  protected:
    // Returns 1 on success and 0 on failure, the reverse of WriteBlocks and FlushForFinish below,
    // which return 0 on success.
    int SetDvdWriteMode(std::uint32_t options, std::uint8_t writeType);
    int WriteBlocks(std::uint32_t count, const void* blocks);
    int FlushForFinish();
};

// Writes at the start address of the given track, after reserving space for it.
class DvdRwClass : public MmcDvdClass {
  public:
    DvdRwClass(std::uint32_t device, I_CDR4DriveDB* db);
    int StartDVD(int track, std::uint32_t options, std::uint32_t reserve) override;
    int WriteDVD(std::uint32_t count, const void* blocks) override;
    int FinishDVD() override;
};

// Has no track to reserve: it starts a format, writes from block 0 and closes the disc at the end.
class DvdPrwClass : public MmcDvdClass {
  public:
    DvdPrwClass(std::uint32_t device, I_CDR4DriveDB* db);
    int StartDVD(int track, std::uint32_t options, std::uint32_t third) override;
    int WriteDVD(std::uint32_t count, const void* blocks) override;
    int FinishDVD() override;
    // Non-zero means the drive accepted the format, so StartDVD tests it the other way round from
    // the int results of the write calls.
    virtual int FormatDvdPlusRw(int restart);
    virtual int CloseDvdPlusRw();
    // A fraction from 0 to just under 1, read from the drive's sense data at each call.
    virtual double GetFormatProgress();
    // Only kind 6 is handled here; the other kinds go on to MmcClass::ReadCd.
    int ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind, int sectorSize,
               CommandResult* result) override;
};

// The reader class for the old CD-ROM readers that fail the MMC test.
class PlextorClass : public CdrClassPhysical {
  public:
    PlextorClass(std::uint32_t device, I_CDR4DriveDB* db);
    ~PlextorClass() override;

    int GetUnitState() override;
    int QueryDisc(int kind, std::uint32_t* size, void* buffer) override;
    int ReadToc(std::uint8_t* buffer804) override;
    int ReadSessionInfo(std::uint8_t* buffer12) override;
    int ReadAtip(std::uint8_t* buffer32) override;
    int ReadCdText(std::uint8_t* buffer8196) override;
    int ReadMcn(std::uint8_t* buffer16) override;
    int ReadFullToc(std::uint8_t* buffer2204) override;
    int ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind, int sectorSize,
               CommandResult* result) override;
    int ReadCdNext(std::uint32_t count, void* buffer, CommandResult* result) override;
    int SetReadSpeed(int code) override;
    // Answers 1024 for whatever code is given and sends nothing.
    int SetWriteSpeed(int) override { return 1024; }
    int BlockDevice(int mode) override;
    int Eject(int wait) override;
    int Load(int wait) override;
    int LockTray() override;
    int UnlockTray() override;
    // From here on, the operations a plain reader lacks answer 6 without a command.
    // DvdPrwClass::StartDVD uses the same value for a reservation it cannot take.
    int ReadDiscInfo(std::uint8_t*) override { return 6; }
    int ReadTrackInfo(int, std::uint8_t*) override { return 6; }
    int ReserveTrack(std::uint32_t, int) override { return 6; }
    int StartTAO(int, int, std::uint32_t, const char*, const std::uint8_t*) override { return 6; }
    int WriteTAO(int, std::uint32_t, const void*) override { return 6; }
    int FinishTAO() override { return 6; }
    // Reports 0 rather than the 6 of its neighbours, so closing a session on a reader counts as
    // done.
    int CloseSession(int, int) override { return 0; }
    int StartSAO(const void*, std::uint32_t) override { return 6; }
    int WriteSAO(int, int, std::uint32_t, const void*) override { return 6; }
    int FinishSAO() override { return 6; }
    const char* GetError(CommandResult* result) override;
    int FormatDiscFP(std::uint32_t) override { return 6; }
    int StartFP(int, std::uint32_t*, std::uint32_t*, std::uint32_t*) override { return 6; }
    int WriteFP(std::uint32_t, std::uint32_t, const void*) override { return 6; }
    int FlushFP() override { return 6; }
    std::uint32_t GetFPErrorAddress() override { return 0; }
    int FinishFP() override { return 6; }
    int BlankDisc(int) override { return 6; }
    // Constant, as the write calls above send nothing that could keep the drive busy.
    int IsDriveIdle() override { return 1; }

  private:
    // The drive's speed code (page 31h byte 2) for the current speed; -1 when unknown.
    int CurrentCode();
    int SetSpeedNearest(int speed);
    int SpeedOfCode(int code, bool* aboveAll);

    std::uint32_t nextRead_ = 1000000, lastKind_ = 0, lastSize_ = 0, blockLength_ = 0, quirks_ = 0;
    std::uint32_t originalLength_ = 0;
    bool originalKnown_ = false;
};

// The last choice of CreateDevice, taken once IsPlextorReader has matched; db may be null.
I_CDRClass* NewPlextorClass(std::uint32_t device, I_CDR4DriveDB* db);

}  // namespace talmo::burn
