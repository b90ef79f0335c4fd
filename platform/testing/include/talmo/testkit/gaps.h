// How long a thread was held: the longest gap between the ticks of a timer it serves. A test
// ticks a TickGaps from its own timer (a window timer, a message loop), or lets a TickingThread
// tick one while it does some work at each tick (a stand-in for a window thread's work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace talmo::testkit {

class TickGaps {
  public:
    using Clock = std::chrono::steady_clock;
    TickGaps() { start(); }
    // Forgets what was measured; the first gap counts from now.
    void start();
    // One tick of the timer.
    void tick();
    // The longest gap so far, the time since the last tick included when `open` is set (a
    // thread still held when the measure is read).
    std::chrono::milliseconds longest(bool open = false) const;
    long long longestMs(bool open = false) const { return longest(open).count(); }
    int ticks() const;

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
                           std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~TickingThread();
    TickingThread(const TickingThread&) = delete;
    TickingThread& operator=(const TickingThread&) = delete;
    // Ends the ticks and waits for the thread (the last gap is then closed).
    void stop();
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

}  // namespace talmo::testkit
