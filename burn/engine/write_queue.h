// The bounded ring of sector buffers between a writer's caller and its drive thread.
#pragma once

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

    // Waits at most `milliseconds` for the next put or release (or Wake); the writers wait here
    // instead of sleeping a fixed time.
    void WaitChange(std::uint32_t milliseconds);
    void Wake();

  private:
    void Changed();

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
    std::uint32_t waiters_ = 0;  // threads inside WaitChange
};

}  // namespace talmo::burn
