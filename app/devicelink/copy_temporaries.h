// The temporaries that copies to a drive player leave when an unplug or a kill cuts them short:
// found only below the folders the transfers write to, never through a link or on another
// volume, and removed on a worker of their own so that a connect does not wait for the walk.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/base.h"

namespace devicelink {

// The status text when removals from the player could not be forced to its disk.
constexpr UINT kRemovalsNotForcedText = 810;

// Deletes the copy temporaries in and below `folders` (Windows-form paths on the drive whose root
// is `root`, "E:\"). A folder that is a symbolic link, lies on another volume than the root or
// is not on that drive is not entered, and nothing but a plain file of the temporaries' exact
// name form is deleted. Ends early once `stop` is set. Answers the removed paths; `forceError`
// gets the error of the removals' forced write when it failed (they may not be on the disk), else
// 0.
std::vector<std::u16string> RemoveCopyTemporaries(const std::u16string& root,
                                                  const std::vector<std::u16string>& folders,
                                                  const std::atomic<bool>& stop,
                                                  DWORD* forceError = nullptr);

// One run of RemoveCopyTemporaries on a worker. The worker holds no pointer to its owner: it
// works on copies and hands its result over under a lock; `done` (called on the worker when the
// walk has ended) only tells the owner to come and take it.
class CTemporariesSweep {
  public:
    // `before` runs on the worker before the walk, with its stop flag.
    CTemporariesSweep(std::u16string root, std::vector<std::u16string> folders,
                      std::function<void(const std::atomic<bool>&)> before,
                      std::function<void()> done);
    // Asks the walk to stop and waits for the worker.
    ~CTemporariesSweep();
    CTemporariesSweep(const CTemporariesSweep&) = delete;
    CTemporariesSweep& operator=(const CTemporariesSweep&) = delete;

    // Asks the walk to stop at its next entry (the player went); does not wait.
    void RequestStop() { m_stop->store(true); }
    // Waits for the worker to end.
    void Wait();
    // The paths removed and not taken yet (all of them once the walk has ended).
    std::vector<std::u16string> TakeRemoved();
    // The error of the removals' forced write once the walk has ended (0: forced, or none).
    DWORD TakeForceError();

  private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::u16string> removed;
        DWORD forceError = 0;
    };
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<Shared> m_shared;
    std::thread m_worker;
};

}  // namespace devicelink
