// A re-entrant lock handed over in the order it was asked for: a thread that ends one short
// stretch of work and asks again at once (a crawl storing its songs) queues behind the threads
// already waiting, instead of taking the lock back before they wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class FairRecursiveMutex {
  public:
    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        std::unique_lock l(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(l, [&] { return serving_ == ticket; });
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    // Taken only when nobody holds it or waits for it.
    bool try_lock() {
        const std::thread::id me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return true;
        }
        std::lock_guard l(mutex_);
        if (serving_ != next_) return false;
        ++next_;
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        {
            std::lock_guard l(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the next ticket given
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
};
