// Work done ahead of an in-order consumer: jobs 0..n-1 run on a few threads of their own, never
// more than a window beyond the job the consumer waits for, so that their results (and the
// memory they hold) stay bounded while the consumer takes them one by one in their order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/worker_thread.h"

namespace talmo::catalog {

class ReadAheadPool {
  public:
    // work(job, slot): slot is the running thread's number (0..threads()-1), so that each thread
    // may use objects of its own.
    using Work = std::function<void(std::size_t job, std::size_t slot)>;

    // With threads below 2 (or only one job) no thread is made: take() runs each job itself.
    ReadAheadPool(std::size_t jobs, std::size_t threads, std::size_t window, Work work);
    // Running jobs end, no other starts; every thread is waited for.
    ~ReadAheadPool();
    ReadAheadPool(const ReadAheadPool&) = delete;
    ReadAheadPool& operator=(const ReadAheadPool&) = delete;

    // Waits until job k is done (k rising from call to call); the jobs before it are the
    // consumer's, and the window moves on.
    void take(std::size_t job);
    // take() that waits no longer than `limit`: whether job k is done. A pool without threads
    // does each job in take(), so there it answers false at once.
    bool takeWithin(std::size_t job, std::chrono::milliseconds limit);
    std::size_t threads() const { return workers_.size(); }

    // One thread per processor this process may use, at most 16: the number of tag readers.
    // TALMO_TAG_READERS, when set to a number from 1, says how many instead.
    static std::size_t defaultThreads();

  private:
    struct Slot {
        ReadAheadPool* pool;
        std::size_t number;
    };
    static void serve(void* slot);
    void serve(std::size_t slot);
    bool await(std::size_t job, const std::chrono::milliseconds* limit);

    const std::size_t jobs_;
    const std::size_t window_;
    Work work_;
    std::mutex mutex_;
    std::condition_variable wanted_;  // workers: a job may be claimed, or stop
    std::condition_variable done_;    // the consumer: a job has ended
    std::size_t next_ = 0;            // the next job to claim
    std::size_t taken_ = 0;           // the job the consumer waits for or took last
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t awaited_ = kNone;  // the job the consumer sleeps for
    std::size_t idle_ = 0;         // threads waiting for the window to move
    std::vector<char> finished_;
    bool stop_ = false;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<PCWorkerThread>> workers_;
};

}  // namespace talmo::catalog
