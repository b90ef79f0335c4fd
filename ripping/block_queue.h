// The ring of sample blocks between the rip thread and the encoder thread: 256 slots of the
// encoder's block size. The producer waits only while fewer than half the slots are free; the
// consumer waits only while the ring is empty. Every wait is a condition-variable wait that also
// watches the stop and finish flags, so no thread ever needs to be killed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "encoder.h"

namespace talmo::ripping {

class CBlockQueue {
  public:
    CBlockQueue(CEncoder* encoder, const std::atomic<std::int32_t>* stop, int blockSize,
                int capacity = 256);
    ~CBlockQueue();
    CBlockQueue(const CBlockQueue&) = delete;
    CBlockQueue& operator=(const CBlockQueue&) = delete;

    // Queues `count` samples (at most one block); the encoder's last result (0 = success).
    int Push(const std::int16_t* samples, int count);
    // No more blocks: the encoder thread encodes what is queued (unless stopped) and ends.
    void Finish();
    int encoderResult() const { return result_.load(); }
    // Wakes the waits after the stop flag was set.
    void wake();

  private:
    void run();
    bool stopped() const { return stop_->load() != 0; }

    CEncoder* encoder_;
    const std::atomic<std::int32_t>* stop_;
    const int blockSize_;
    const int capacity_;
    std::vector<std::int16_t> store_;
    std::vector<int> counts_;
    int readIndex_ = 0, writeIndex_ = 0, freeSlots_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<int> result_{0};
    bool finish_ = false;
    bool running_ = true;
    std::thread thread_;
};

}  // namespace talmo::ripping
