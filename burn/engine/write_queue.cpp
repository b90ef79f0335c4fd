#include "write_queue.h"

#include <chrono>
#include <cstring>
#include <new>

namespace talmo::burn {

CDRQueueClass::CDRQueueClass(std::uint32_t count, std::uint32_t bufferSize)
    : count_(count), bufferSize_(bufferSize) {
    if (count_ < 2) throw std::bad_alloc();  // a ring of one slot could never hold a sector
    entries_ = static_cast<QueueEntry**>(TaggedAlloc(sizeof(QueueEntry*) * count_, "CDRQ"));
    if (!entries_) throw std::bad_alloc();
    std::memset(entries_, 0, sizeof(QueueEntry*) * count_);
    for (std::uint32_t i = 0; i < count_; ++i) {
        auto* entry = static_cast<QueueEntry*>(TaggedAlloc(sizeof(QueueEntry), "QUEE"));
        if (!entry) {
            FreeAll();
            throw std::bad_alloc();
        }
        std::memset(entry, 0, sizeof *entry);
        entries_[i] = entry;
        entry->data =
            static_cast<std::uint8_t*>(TaggedAlloc(bufferSize_ ? bufferSize_ : 1, "QSEC"));
        if (!entry->data) {
            FreeAll();
            throw std::bad_alloc();
        }
        std::memset(entry->data, 0, bufferSize_);
    }
    lock_ = CreateLock();
    if (!lock_) {
        FreeAll();
        throw std::bad_alloc();
    }
}

CDRQueueClass::~CDRQueueClass() {
    FreeAll();
    DestroyLock(lock_);
}

void CDRQueueClass::FreeAll() {
    if (!entries_) return;
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (!entries_[i]) continue;
        TaggedFree(entries_[i]->data);
        TaggedFree(entries_[i]);
    }
    TaggedFree(entries_);
    entries_ = nullptr;
}

QueueEntry* CDRQueueClass::PeekSector() {
    EnterLock(lock_);
    QueueEntry* entry = head_ == tail_ ? nullptr : entries_[tail_];
    LeaveLock(lock_);
    return entry;
}

int CDRQueueClass::PutSector(std::uint32_t track, std::uint32_t address, std::uint32_t dataType,
                             std::uint32_t size, const void* data) {
    EnterLock(lock_);
    int result;
    if (size > bufferSize_) {
        result = 1;
    } else if (Next(head_) == tail_) {
        result = 0;
    } else {
        QueueEntry* entry = entries_[head_];
        entry->track = track;
        entry->address = address;
        entry->dataType = dataType;
        entry->size = size;
        if (size) std::memcpy(entry->data, data, size);
        head_ = Next(head_);
        result = 2;
    }
    const std::uint32_t used = Used();
    LeaveLock(lock_);
    if (result == 2) Filled(used);
    return result;
}

void CDRQueueClass::ReleaseSector(QueueEntry* entry) {
    EnterLock(lock_);
    bool released = head_ != tail_ && entry == entries_[tail_];
    if (released) tail_ = Next(tail_);
    const std::uint32_t used = Used();
    LeaveLock(lock_);
    if (released) Emptied(used);
}

// A writer thread that found the ring empty is woken once a quarter of it is filled, not for
// every sector: each wake-up then sends many batches. Its own wait is bounded anyway.
void CDRQueueClass::Filled(std::uint32_t used) {
    if (used * 4 >= count_) Changed();
}

// A producer waiting for room is woken once a quarter of the ring is free (or it is empty), not
// for every slot: one wake-up then refills many slots. Its own wait is bounded anyway.
void CDRQueueClass::Emptied(std::uint32_t used) {
    if (used == 0 || (count_ - 1 - used) * 4 >= count_) Changed();
}

std::uint32_t CDRQueueClass::FreeFrom(std::uint32_t& from) {
    EnterLock(lock_);
    from = head_;
    const std::uint32_t free = count_ - 1 - Used();
    LeaveLock(lock_);
    return free;
}

void CDRQueueClass::Published(std::uint32_t n) {
    EnterLock(lock_);
    head_ = (head_ + n) % count_;
    const std::uint32_t used = Used();
    LeaveLock(lock_);
    Filled(used);
}

std::uint32_t CDRQueueClass::PeekRun(QueueEntry** out, std::uint32_t max) {
    EnterLock(lock_);
    const std::uint32_t n = std::min(max, Used());
    for (std::uint32_t i = 0, at = tail_; i < n; ++i, at = Next(at))
        out[i] = entries_[at];
    LeaveLock(lock_);
    return n;
}

void CDRQueueClass::ReleaseRun(std::uint32_t n) {
    EnterLock(lock_);
    n = std::min(n, Used());
    tail_ = (tail_ + n) % count_;
    const std::uint32_t used = Used();
    LeaveLock(lock_);
    if (n) Emptied(used);
}

void CDRQueueClass::Changed() {
    // Most puts and releases find nobody waiting: one atomic read then, no lock and no call.
    if (waiters_.load() == 0) return;
    {
        std::lock_guard<std::mutex> g(waitLock_);
        ++generation_;
    }
    changed_.notify_all();
}

void CDRQueueClass::Wake() {
    Changed();
}

void CDRQueueClass::WaitChange(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> g(waitLock_);
    std::uint64_t seen = generation_;
    // Counted under the wait lock: a notifier that reads the count as 0 has not yet taken the
    // lock, and one that reads it as non-zero takes the lock only once this thread waits.
    waiters_.fetch_add(1);
    changed_.wait_for(g, std::chrono::milliseconds(milliseconds),
                      [&] { return generation_ != seen; });
    waiters_.fetch_sub(1);
}

bool CDRQueueClass::IsFull() {
    EnterLock(lock_);
    bool full = Next(head_) == tail_;
    LeaveLock(lock_);
    return full;
}

}  // namespace talmo::burn
