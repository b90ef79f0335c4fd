// The MMC drive class: works out once what a recorder or reader can do, then queries discs,
// reads sectors, sets speeds, closes sessions and keeps the first error of a job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cdr_physical.h"
#include "command.h"

namespace talmo::burn {

class CdrQSheet;
struct QSheetEntry;
class RawQFormatter;

// The write options word of the writers.
enum : std::uint32_t {
    CDR_TESTWRITE = 0x01,
    CDR_ISRC = 0x02,
    CDR_BURNPROOF = 0x04,
    CDR_NOBUF = 0x08,
    CDR_FORCERAW = 0x10,
    CDR_SUBCODE40 = 0x20,
    CDR_SUBCODEC0 = 0x40,
};

// Speed codes of SetReadSpeed and SetWriteSpeed; 1024 in an answer means unknown or not offered.
inline constexpr int kSpeedCurrent = 0x800;
inline constexpr int kSpeedFaster = 0x801;
inline constexpr int kSpeedSlower = 0x802;
inline constexpr int kSpeedQuery = 0x1000;
inline constexpr int kSpeedUnknown = 1024;

// 1 when the drive answers page 2Ah: the factory's test for this class.
int IsMmcDevice(std::uint32_t device);

// The sense description of an error code (key × 65536 + ASC × 256 + ASCQ), or none.
const char* SenseText(std::uint32_t code);

class MmcClass : public CdrClassPhysical {
  public:
    MmcClass(std::uint32_t device, I_CDR4DriveDB* db);
    ~MmcClass() override;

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
    int SetWriteSpeed(int code) override;
    int BlockDevice(int mode) override;
    int Eject(int wait) override;
    int Load(int wait) override;
    int LockTray() override;
    int UnlockTray() override;
    int ReadDiscInfo(std::uint8_t* buffer32) override;
    int ReadTrackInfo(int track, std::uint8_t* buffer36) override;
    int ReserveTrack(std::uint32_t sectors, int trackMode) override;
    int CloseSession(int format, int final) override;
    const char* GetError(CommandResult* result) override;
    int BlankDisc(int whole) override;
    int IsDriveIdle() override;

    // Track-at-once: one track into the next blank track, sectors queued for a writer thread.
    int StartTAO(int track, int dataType, std::uint32_t options, const char* isrc,
                 const std::uint8_t* subheader) override;
    int WriteTAO(int sectorSize, std::uint32_t count, const void* sectors) override;
    int FinishTAO() override;

    // Fixed-packet writing on CD-RW, synchronous on the caller's thread.
    int FormatDiscFP(std::uint32_t packetSize) override;
    int StartFP(int track, std::uint32_t* packetSize, std::uint32_t* trackStart,
                std::uint32_t* trackSize) override;
    int WriteFP(std::uint32_t address, std::uint32_t count, const void* blocks) override;
    int FlushFP() override;
    std::uint32_t GetFPErrorAddress() override { return fpFailed_; }
    int FinishFP() override;
    int SetFPWriteMode(std::uint32_t packetSize);

    // Session-at-once: the session described by a CdrQSheet, every sector from its first
    // address to the lead-out queued in order for a writer thread. Whether the write succeeded
    // is learnt from GetError after FinishSAO.
    int StartSAO(const void* cueSheet, std::uint32_t options) override;
    int WriteSAO(int dataType, int sectorSize, std::uint32_t count, const void* sectors) override;
    int FinishSAO() override;

    // 1 success, 0 failure (recorded with SetError).
    int Write(std::uint32_t start, std::uint32_t count, std::uint32_t size, const void* data);
    int Flush();
    int CloseTrack(int track);
    void SetError(const char* text, const CommandResult* result);
    void ClearError();

    // Write parameter page 05h for each write type: 1 when the page was sent.
    int SetTAOWriteMode(int dataType, std::uint32_t options, const std::uint8_t* subheader);
    int SetSAOWriteMode(std::uint32_t options, int open, int sessionType);
    int SetRAWWriteMode(std::uint32_t options, int open, int sessionType, int blockType);

    // Current speeds in CD multiples (0 when unknown); false when page 2Ah could not be read.
    bool CurrentSpeeds(int& read, int& write);
    int SetCdSpeed(int read, int write);
    // The speed when the drive lists it, else 1024; the vendor query answers 0 without its
    // feature.
    int VendorWriteSpeedQuery(int speed);
    int Mmc3WriteSpeedQuery(int speed);

    std::uint32_t GetQuirks() const { return quirks_; }
    void SetQuirks(std::uint32_t quirks) { quirks_ = quirks; }
    bool ErrorRecorded() const { return errorRecorded_ != 0; }

    // Bounds of the long-write waits and the write's busy retry (10 minutes and 2 minutes);
    // tests shorten them.
    static void SetBusyLimits(std::chrono::milliseconds wait, std::chrono::milliseconds retry);

  protected:
    // Repeats the command with a cleared result while the drive answers busy; true when the last
    // answer carried no error.
    bool WaitForLongWrite(const CommandBlock& block, CommandResult& result);
    void Detect();
    bool FeatureScan(std::uint32_t& pending);
    bool VendorConfigurationTest();
    void LogFlags();
    int ReadPage05(std::uint8_t* page);
    int SendPage05(const std::uint8_t* page);
    int WithQBcdConversion(int answer, std::uint32_t count, void* buffer);

    void DoTAOWrite();
    static void TaoThread(void* self);
    // The writer threads' shared frame: runs one session's write and flushes the drive, whatever
    // happened, then marks the thread done (its last touch of the object).
    void RunWriterThread(void (MmcClass::*write)(), const char* started, const char* caught);
    // Asks the writer thread of a session in `state` to finish, waits for it and frees the queue.
    int FinishWriterThread(int state);
    void AddDiscInfoToDebugLog();

    // Session-at-once steps.
    static void SaoThread(void* self);
    void DoSAOWrite();
    bool SelectSAOMode();
    // The raw write (write type 3) of the session, when the drive takes a raw data block type.
    bool RawModeAccepted();
    void RunRawWrite();
    bool PrepareSAOCueSheet();
    bool SendCueSheetAttempt(const std::uint8_t* cdtext, bool withCdText, std::uint8_t audioForm);
    // Lines of 8 bytes into `lines` (room for 1000); 0 when the sheet cannot be made.
    std::uint32_t CreateSAOCueSheet(bool cdtext, std::uint8_t audioForm, std::uint8_t* lines);
    bool SendCueSheet(const std::uint8_t* lines, std::uint32_t count);
    bool SendSAOCDText(const std::uint8_t* block);
    bool TryCueSheetFallbacks();
    bool DoSAOWriteProcessTrack(const QSheetEntry& entry);
    // `types`, when given, holds each sector's own data type (a mode 2 track mixes forms 1
    // and 2).
    bool SaoWrite(std::int32_t address, std::uint32_t count, int dataType,
                  const std::uint8_t* batch, const std::uint8_t* types = nullptr);
    std::uint8_t AudioForm() const;

    // Raw writing (write type 3).
    void DoRAWWrite();
    // 2368-byte slots (main data and P-Q record) written as they are (type 1) or as 2448-byte
    // sectors with the P-W sub-channel (type 3); 1 success, 0 failure.
    int WriteRawBatch(std::int32_t address, std::uint32_t count, const std::uint8_t* slots,
                      const RawQFormatter* formatter);

    char identification_[29] = {};
    std::uint32_t quirks_ = 0;
    bool paramsSent_ = false;
    int writeState_ = 0;  // 0 idle, 1 track-at-once, 2 session-at-once, 3 fixed packets
    std::uint32_t fpPacket_ = 0, fpFirst_ = 0, fpLast_ = 0, fpFailed_ = 0;

    // The running track-at-once write.
    std::uint32_t taoOptions_ = 0;
    char taoIsrc_[16] = {};
    bool taoHasSub_ = false;
    std::uint8_t taoSub_[8] = {};
    int taoTrack_ = 0, taoType_ = 0;
    std::uint32_t taoSize_ = 0;
    std::uint32_t trackStart_ = 0, nextQueued_ = 0, nextWritten_ = 0, blockCounter_ = 0;
    std::atomic<bool> finishRequested_{false}, threadDone_{false};
    class CDRQueueClass* queue_ = nullptr;

    // The running session-at-once write.
    CdrQSheet* sheet_ = nullptr;
    std::uint32_t saoOptions_ = 0;
    int rawType_ = 0;                   // the raw data block type the drive accepted (1 or 3)
    std::vector<std::uint8_t> saoOut_;  // the blocks of one session-at-once write command

    // The read position ReadCdNext goes on from.
    std::uint32_t nextRead_ = 0;
    int lastKind_ = 0, lastSize_ = 0;

    std::uint32_t errorRecorded_ = 0, errorHasResult_ = 0;
    CommandResult errorResult_{};
    char errorText_[512] = {};
};

}  // namespace talmo::burn
