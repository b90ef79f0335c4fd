/*
 * Hands sample blocks from the ripping thread to an encoder thread through a ring of fixed slots.
 * Push copies a block in, run copies it out and encodes it without the lock, and Finish lets the
 * ring drain and joins the thread. One mutex guards the indexes and flags; freeSlots_ alone tells
 * a full ring from an empty one, as the two indexes are equal in both.
 */
#include "block_queue.h"

#include <algorithm>
#include <cstring>

namespace talmo::ripping {

CBlockQueue::CBlockQueue(CEncoder* encoder, const std::atomic<std::int32_t>* stop, int blockSize,
                         int capacity)
    : encoder_(encoder),
      stop_(stop),
      blockSize_(blockSize),
      capacity_(capacity),
      store_(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(blockSize)),
      counts_(static_cast<std::size_t>(capacity)),
      freeSlots_(capacity) {
    thread_ = std::thread([this] { run(); });
}

CBlockQueue::~CBlockQueue() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        finish_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Taking the lock for a moment means a waiting thread has either not yet tested the flag or is
// already asleep, so the notification can't fall between the two.
void CBlockQueue::wake() {
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
}

int CBlockQueue::Push(const std::int16_t* samples, int count) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!running_ || stopped()) return result_.load();
    // With 256 slots the wait lasts until 128 are free. A failed encoder ends it too, through
    // running_.
    changed_.wait(hold, [&] { return freeSlots_ >= capacity_ / 2 || stopped() || !running_; });
    if (!running_ || stopped()) return result_.load();
    if (count > 0) {
        count = std::min(count, blockSize_);
        std::memcpy(&store_[static_cast<std::size_t>(writeIndex_) * blockSize_], samples,
                    static_cast<std::size_t>(count) * sizeof(std::int16_t));
        counts_[static_cast<std::size_t>(writeIndex_)] = count;
        --freeSlots_;
        writeIndex_ = (writeIndex_ + 1) % capacity_;
        hold.unlock();
        changed_.notify_all();
    }
    return result_.load();
}

void CBlockQueue::Finish() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        finish_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CBlockQueue::run() {
    std::vector<std::int16_t> block(static_cast<std::size_t>(blockSize_));
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopped()) {
        // Queued blocks come before finish_, so Finish loses none, while a stop leaves them
        // unencoded.
        if (freeSlots_ < capacity_) {
            const int n = counts_[static_cast<std::size_t>(readIndex_)];
            std::memcpy(block.data(), &store_[static_cast<std::size_t>(readIndex_) * blockSize_],
                        static_cast<std::size_t>(n) * sizeof(std::int16_t));
            // The slot is free once its block is copied, before the slow encoding.
            ++freeSlots_;
            readIndex_ = (readIndex_ + 1) % capacity_;
            hold.unlock();
            changed_.notify_all();
            int rc = 0;
            if (n > 0) rc = encoder_->EncodeChunk(block.data(), n);
            hold.lock();
            if (rc != 0) {
                result_ = rc;
                break;
            }
            continue;
        }
        if (finish_) break;
        changed_.wait(hold, [&] { return freeSlots_ < capacity_ || finish_ || stopped(); });
    }
    running_ = false;
    hold.unlock();
    changed_.notify_all();
}

}  // namespace talmo::ripping
