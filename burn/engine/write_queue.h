// The bounded ring of sector buffers between a writer's caller and its drive thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "system_helpers.h"

namespace talmo::burn {

struct QueueEntry {
    std::uint32_t track;
    std::uint32_t address;
    std::uint32_t dataType;  // 1 audio, 2 mode 1, 4 mode 2 form 1, 5 mode 2 form 2 or raw
    std::uint32_t size;
    std::uint8_t* data;
};

class I_CDRQueue {
  public:
    virtual ~I_CDRQueue() = default;
    // The oldest queued sector, read in place until it is released; none when empty.
    virtual QueueEntry* PeekSector() = 0;
    // 2 stored, 1 larger than a slot (nothing stored), 0 full (nothing stored).
    virtual int PutSector(std::uint32_t track, std::uint32_t address, std::uint32_t dataType,
                          std::uint32_t size, const void* data) = 0;
    // Only the oldest entry can be released; any other is ignored.
    virtual void ReleaseSector(QueueEntry* entry) = 0;
    virtual bool IsFull() = 0;
};

// One producer and one consumer. Memory is taken once here; a failed allocation throws
// std::bad_alloc, which the writers' start operations catch.
class CDRQueueClass final : public I_CDRQueue {
  public:
    CDRQueueClass(std::uint32_t count, std::uint32_t bufferSize);
    ~CDRQueueClass() override;
    CDRQueueClass(const CDRQueueClass&) = delete;
    CDRQueueClass& operator=(const CDRQueueClass&) = delete;

    QueueEntry* PeekSector() override;
    int PutSector(std::uint32_t track, std::uint32_t address, std::uint32_t dataType,
                  std::uint32_t size, const void* data) override;
    void ReleaseSector(QueueEntry* entry) override;
    bool IsFull() override;

    // Runs of sectors for the one producer and the one consumer: the lock is taken twice a run
    // instead of once or twice a sector, so that two threads handing over thousands of sectors
    // a second do not meet on it at every sector.
    //
    // PutRun stores up to `max` sectors in order: `fill(entry, i)` fills the i-th slot (its four
    // numbers and its data, at most bufferSize bytes) outside the lock, which is safe because the
    // consumer never looks past head. Answers how many were stored (0 when the ring is full).
    template <class Fill>
    std::uint32_t PutRun(std::uint32_t max, Fill&& fill);
    // Up to `max` of the oldest queued entries, in order, read in place until ReleaseRun.
    std::uint32_t PeekRun(QueueEntry** out, std::uint32_t max);
    // Releases the `n` oldest entries (no more than are queued).
    void ReleaseRun(std::uint32_t n);

    // Waits at most `milliseconds` until a put leaves a quarter of the ring filled, a release
    // leaves a quarter free (or the ring empty), or Wake is called; the writers wait here instead
    // of sleeping a fixed time.
    void WaitChange(std::uint32_t milliseconds);
    void Wake();

  private:
    void Changed();
    void Filled(std::uint32_t used);
    void Emptied(std::uint32_t used);
    std::uint32_t Used() const { return head_ >= tail_ ? head_ - tail_ : head_ + count_ - tail_; }
    // Under the lock: where the next put goes and how many slots are free.
    std::uint32_t FreeFrom(std::uint32_t& from);
    void Published(std::uint32_t n);

    std::uint32_t Next(std::uint32_t i) const { return i + 1 >= count_ ? 0 : i + 1; }
    void FreeAll();

    QueueEntry** entries_ = nullptr;
    std::uint32_t count_;
    std::uint32_t bufferSize_;
    std::uint32_t head_ = 0;
    std::uint32_t tail_ = 0;
    EngineLock* lock_ = nullptr;
    std::mutex waitLock_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::atomic<std::uint32_t> waiters_{0};  // threads inside WaitChange
};

template <class Fill>
std::uint32_t CDRQueueClass::PutRun(std::uint32_t max, Fill&& fill) {
    std::uint32_t at = 0;
    std::uint32_t n = std::min(max, FreeFrom(at));
    for (std::uint32_t i = 0; i < n; ++i, at = Next(at))
        fill(*entries_[at], i);
    if (n) Published(n);
    return n;
}

}  // namespace talmo::burn
