// How long a thread was held: the longest gap between the ticks of a timer it serves. A benchmark
// ticks a TickGaps from its own timer (a window timer, a message loop), or lets a TickingThread
// tick one while it does some work at each tick (a stand-in for a window thread's work). The
// figure is read as a ratio to a plain timer's gaps over a quiet spell as long: the machine's
// load alone holds any thread now and then.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace talmo::bench {

class TickGaps {
  public:
    using Clock = std::chrono::steady_clock;
    TickGaps() { start(); }
    // Forgets what was measured; the first gap counts from now.
    void start() {
        std::lock_guard lock(mutex_);
        last_ = Clock::now();
        longest_ = {};
        ticks_ = 0;
    }
    // One tick of the timer.
    void tick() {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++ticks_;
    }
    // The longest gap so far, the time since the last tick included when `open` is set (a
    // thread still held when the measure is read).
    std::chrono::milliseconds longest(bool open = false) const {
        std::lock_guard lock(mutex_);
        Clock::duration gap = longest_;
        if (open) gap = std::max(gap, Clock::now() - last_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
    }
    long long longestMs(bool open = false) const { return longest(open).count(); }
    int ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }

  private:
    mutable std::mutex mutex_;
    Clock::time_point last_;
    Clock::duration longest_{};
    int ticks_ = 0;
};

// A thread of the test's own with a timer: every `period` it runs `work` and ticks its gaps, so
// that the gaps say how long `work` (and the machine) held it.
class TickingThread {
  public:
    explicit TickingThread(std::function<void()> work = {},
                           std::chrono::milliseconds period = std::chrono::milliseconds(10))
        : work_(std::move(work)), period_(period) {
        gaps_.start();
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                // The next tick is due a period after this one started, as a timer's would be.
                const auto due = TickGaps::Clock::now() + period_;
                lock.unlock();
                if (work_) work_();
                gaps_.tick();
                lock.lock();
                wake_.wait_until(lock, due, [this] { return stopping_; });
            }
        });
    }
    ~TickingThread() { stop(); }
    TickingThread(const TickingThread&) = delete;
    TickingThread& operator=(const TickingThread&) = delete;
    // Ends the ticks and waits for the thread (the last gap is then closed).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    const TickGaps& gaps() const { return gaps_; }

  private:
    std::function<void()> work_;
    std::chrono::milliseconds period_;
    TickGaps gaps_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::condition_variable_any wake_;
    std::thread thread_;
};

}  // namespace talmo::bench
