// The data-disc writer: a list of PC files written to a CD-R as one new ISO 9660/Joliet data
// session (CD-ROM XA, track-at-once) on a worker thread, the files of the disc's last session
// carried over when asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "I_CDRClass.h"

namespace talmo::iso {
class I_ISO_ScanDisc_Flat;
}

namespace talmo::burn {

class I_YellowBookWizard {
  public:
    virtual void setDevice(I_CDRClass* drive) = 0;
    virtual int addFile(const char* source, const char* discPath) = 0;
    virtual int checkDisc() = 0;
    virtual void start(int speedCode, int test, int underrun) = 0;
    virtual void cancel() = 0;
    virtual int waitForSpeed() = 0;
    virtual int getProgress() = 0;
    virtual int getElapsed() = 0;
    virtual int getRemaining() = 0;
    virtual int getState() = 0;
    virtual int isFinished() = 0;
    // The disc's volume name (UTF-8), before `start`: the primary volume descriptor takes it in
    // ISO 9660 d-characters, the Joliet one as it stands; none leaves both blank.
    virtual void setVolumeName(const char* name) = 0;
    virtual ~I_YellowBookWizard() = default;
};

// Final states of a session write.
enum : std::uint32_t {
    kYbwOk = 0,
    kYbwNoCdr = 1,
    kYbwNoSpace = 2,
    kYbwFileError = 3,
    kYbwTooBig = 4,
    kYbwWriteError = 5,
    kYbwStartError = 7,
    kYbwCancelled = 8,
};

class YellowBookWizard final : public I_YellowBookWizard {
  public:
    YellowBookWizard() = default;
    ~YellowBookWizard() override;

    void setDevice(I_CDRClass* drive) override { drive_ = drive; }
    int addFile(const char* source, const char* discPath) override;
    int checkDisc() override;
    void start(int speedCode, int test, int underrun) override;
    void cancel() override { cancel_ = 1; }
    int waitForSpeed() override;
    int getProgress() override;
    int getElapsed() override;
    int getRemaining() override;
    int getState() override { return static_cast<int>(state_.load()); }
    int isFinished() override { return finished_ ? 1 : 0; }
    void setVolumeName(const char* name) override { volumeName_ = name ? name : ""; }

    // The two forms of a volume name: up to 32 d-characters (A-Z, 0-9 and '_', any other
    // character one '_') for the primary descriptor, up to 16 UTF-16 units without the
    // characters Joliet forbids for the supplementary one.
    static std::string PrimaryVolumeName(const std::string& utf8);
    static std::u16string JolietVolumeName(const std::string& utf8);

    // Test seam: the clock the estimate and the progress read, in milliseconds.
    static void SetClock(std::uint64_t (*nowMs)());

  private:
    struct Entry {
        std::string source, discPath;
        std::uint64_t size;
        std::uint32_t sectors;
    };
    static void Worker(void* self);
    void WriteSession();
    bool BuildImage(std::uint32_t sessionStart);
    bool WriteFile(const Entry& e);
    bool SizesUnchanged();

    std::vector<Entry> files_;
    std::string volumeName_;
    I_CDRClass* drive_ = nullptr;
    iso::I_ISO_ScanDisc_Flat* scanner_ = nullptr;
    int speedCode_ = 0, test_ = 0, underrun_ = 0;
    std::vector<char> image_;
    std::uint32_t imageSectors_ = 0, totalSectors_ = 0;
    std::atomic<std::uint64_t> startMs_{0}, endMs_{0};
    std::atomic<std::uint32_t> state_{0}, finished_{0}, cancel_{0}, speed_{0};
    std::atomic<bool> started_{false};
};

}  // namespace talmo::burn
