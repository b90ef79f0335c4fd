// The ripper behind DiscGrabber's StartCDRip: the ripping library bound by name, the disc's
// table of contents, one rip job at a time on a rip thread that reads the track in chunks and
// hands blocks through the queue to the encoder thread, and the end of each track posted to the
// hidden window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "block_queue.h"
#include "cd_info.h"
#include "cdrip_ops.h"
#include "encoder.h"
#include "win/window.h"

namespace talmo::ripping {

inline constexpr UINT UWM_RIP_TRACK_DONE = WM_USER + 100;

// Rip thread results.
inline constexpr int kRipFinished = 0;
inline constexpr int kRipStopped = 1;
inline constexpr int kRipNotStarted = 2;

struct CRipJob {
    std::u16string outputPath;
    std::u16string title, artist, album, year, genre, comment, tagFileId;
    std::int32_t firstSector = 0;
    std::int32_t lastSector = 0;
    std::int32_t trackNumber = 0;
    std::int32_t encoderType = kEncoderWma;
};

// The name rule: after the text's last backslash, \ / : * ? ' " < > | are removed (the whole
// text when its only backslash is its first character).
std::u16string cleanFileName(const std::u16string& text);

// The control's strings 101 and 104-107.
std::u16string ripperString(int id);

class CCDRipper {
  public:
    CCDRipper();
    ~CCDRipper();
    CCDRipper(const CCDRipper&) = delete;
    CCDRipper& operator=(const CCDRipper&) = delete;

    // The library set-up of the hidden window's creation: ordinal 23 and release of an earlier
    // handle, load of "CDRip.dll", ordinal 13 with "CDRip.ini". False when it cannot be loaded
    // (string 101 goes to the load-failure sink).
    bool SetUp();
    bool libraryLoaded() const { return table_ != nullptr; }

    void setHiddenWindow(HWND window) { hidden_ = window; }
    void setSaveFolder(const std::u16string& folder) { saveFolder_ = folder; }
    const std::u16string& saveFolder() const { return saveFolder_; }
    void setBitRate(int kbps) { bitRate_ = kbps; }
    int bitRate() const { return bitRate_; }
    void setDrm(bool drm) { drm_ = drm; }
    // Progress (drive index, track, percent), called on the rip thread.
    void setProgress(std::function<void(int, int, int)> progress) {
        progress_ = std::move(progress);
    }

    // The track's output path; empty when the track is not 1-99, not an audio track, or no
    // library is loaded (nothing started then).
    std::u16string StartRip(int drive, int track, std::u16string title, std::u16string artist,
                            std::u16string album, std::u16string year, std::u16string genre,
                            std::u16string comment, std::u16string tagFileId);
    // Sets the stop flag, waits for the rip thread (at most `waitMs`), empties the job list and
    // lets the drive go (ordinal 20). False when the rip thread did not end in time.
    bool Stop(DWORD waitMs = INFINITE);
    bool ripping() const;
    // Whether the stop flag is set (by Stop, until the next StartRip).
    bool stopRequested() const { return stop_.load() != 0; }

    HANDLE finishedEvent() const { return finished_; }
    // The result of the last track that ended (-1 before any).
    int lastResult() const { return lastResult_.load(); }
    CRipJob currentJob() const;
    int driveIndex() const { return drive_; }
    const CCDInfo& info() const { return info_; }

    // Where string 101 goes when the library cannot be loaded (default: standard error).
    static void setLoadFailureSink(std::function<void(const std::u16string&)> sink);

  private:
    static DWORD ripThread(LPVOID self);
    int RipTrack(const CRipJob& job);
    void joinThread();
    template <typename F>
    F op(int ordinal) const {
        return reinterpret_cast<F>(table_->ops[ordinal]);
    }

    HMODULE module_ = nullptr;
    const CDRipTable* table_ = nullptr;
    CCDInfo info_;
    HWND hidden_ = nullptr;
    std::u16string saveFolder_;
    int bitRate_ = 128;
    bool drm_ = false;
    int drive_ = 0;
    std::function<void(int, int, int)> progress_;

    mutable std::mutex lock_;  // jobs, current job, thread record, active queue
    std::vector<CRipJob> jobs_;
    CRipJob current_;
    HANDLE thread_ = nullptr;
    bool threadRunning_ = false;
    CBlockQueue* activeQueue_ = nullptr;
    HANDLE finished_ = nullptr;
    std::atomic<std::int32_t> stop_{1};
    std::atomic<int> lastResult_{-1};
    int lastPercent_ = 0;
};

}  // namespace talmo::ripping
