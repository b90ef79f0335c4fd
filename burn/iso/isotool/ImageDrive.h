// A drive over an image file (or bytes in memory) for the reader's tests and isotool: it answers
// the session information it is given and serves 2048-byte sectors of one sector type.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/I_CDRClass.h"

namespace talmo::isotool {

class ImageDrive : public burn::I_CDRClass {
  public:
    // sessionStart and control go into the session information; sectorType is 2 (Mode 1) or
    // 4 (Mode 2 form 1); the file's first byte is sector fileFirstSector.
    ImageDrive(const std::string& path, std::uint32_t sessionStart, std::uint8_t control = 0x14,
               int sectorType = 2, std::uint32_t fileFirstSector = 0);
    ImageDrive(std::vector<std::uint8_t> bytes, std::uint32_t sessionStart,
               std::uint8_t control = 0x14, int sectorType = 2);

    bool Open() const { return ok_; }
    std::uint64_t Sectors() const { return sectors_; }
    int Reads() const { return reads_; }
    // Makes the reads past a sector fail, as the end of a written area does.
    void LimitTo(std::uint64_t sectors) { limit_ = sectors; }

    char GetDriveLetter() override { return 0; }
    std::uint32_t GetDeviceIndex() override { return 0; }
    std::uint32_t GetFeatures() override { return 0; }
    int GetInquiry(char*) override { return 6; }
    int GetUnitState() override { return 0; }
    int QueryDisc(int, std::uint32_t*, void*) override { return 6; }
    int ReadToc(std::uint8_t*) override { return 6; }
    int ReadSessionInfo(std::uint8_t* buffer12) override;
    int ReadAtip(std::uint8_t*) override { return 6; }
    int ReadCdText(std::uint8_t*) override { return 6; }
    int ReadMcn(std::uint8_t*) override { return 6; }
    int ReadFullToc(std::uint8_t*) override { return 6; }
    int ReadCd(std::uint32_t start, std::uint32_t count, void* buffer, int kind, int sectorSize,
               burn::CommandResult* result) override;
    int ReadCdNext(std::uint32_t, void*, burn::CommandResult*) override { return 6; }
    int SetReadSpeed(int) override { return 6; }
    int SetWriteSpeed(int) override { return 6; }
    int BlockDevice(int) override { return 6; }
    int Eject(int) override { return 6; }
    int Load(int) override { return 6; }
    int LockTray() override { return 6; }
    int UnlockTray() override { return 6; }
    burn::I_CDR4DriveDB* GetDriveDb() override { return nullptr; }
    int ReadDiscInfo(std::uint8_t*) override { return 6; }
    int ReadTrackInfo(int, std::uint8_t*) override { return 6; }
    int ReserveTrack(std::uint32_t, int) override { return 6; }
    int StartTAO(int, int, std::uint32_t, const char*, const std::uint8_t*) override { return 6; }
    int WriteTAO(int, std::uint32_t, const void*) override { return 6; }
    int FinishTAO() override { return 6; }
    int CloseSession(int, int) override { return 6; }
    int StartSAO(const void*, std::uint32_t) override { return 6; }
    int WriteSAO(int, int, std::uint32_t, const void*) override { return 6; }
    int FinishSAO() override { return 6; }
    const char* GetError(burn::CommandResult*) override { return nullptr; }
    int FormatDiscFP(std::uint32_t) override { return 6; }
    int StartFP(int, std::uint32_t*, std::uint32_t*, std::uint32_t*) override { return 6; }
    int WriteFP(std::uint32_t, std::uint32_t, const void*) override { return 6; }
    int FlushFP() override { return 6; }
    std::uint32_t GetFPErrorAddress() override { return 0; }
    int FinishFP() override { return 6; }
    int BlankDisc(int) override { return 6; }
    int IsDriveIdle() override { return 1; }

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // C stdio, not a C++ stream: opening one builds the C++ locale, which is most of what
    // starting isotool costs for a small image.
    std::unique_ptr<std::FILE, Closer> file_;
    std::vector<std::uint8_t> bytes_;
    bool memory_ = false;
    bool ok_ = false;
    std::uint32_t sessionStart_;
    std::uint8_t control_;
    int sectorType_;
    std::uint32_t first_ = 0;
    std::uint64_t sectors_ = 0;
    std::uint64_t limit_ = ~std::uint64_t(0);
    int reads_ = 0;
};

}  // namespace talmo::isotool
