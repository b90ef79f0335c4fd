/*
 * Records the longest silence between ticks, and runs a periodic thread that ticks such a record.
 * Each round does the work, ticks, then sleeps until the period is over or stop() wakes it.
 */
#include "talmo/testkit/gaps.h"

#include <algorithm>

namespace talmo::testkit {

void TickGaps::start() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    longest_ = {};
    ticks_ = 0;
}

void TickGaps::tick() {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    ++ticks_;
}

std::chrono::milliseconds TickGaps::longest(bool open) const {
    std::lock_guard lock(mutex_);
    Clock::duration gap = longest_;
    // With `open`, the silence still running counts too: start at 0 ms, a tick at 10 and a call at
    // 60 give 50, not 10.
    if (open) gap = std::max(gap, Clock::now() - last_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

int TickGaps::ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

TickingThread::TickingThread(std::function<void()> work, std::chrono::milliseconds period)
    : work_(std::move(work)), period_(period) {
    gaps_.start();
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The next tick is due a period after this one started, as a timer's would be.
            const auto due = TickGaps::Clock::now() + period_;
            // Unlocked during the work, so stop() can set the flag meanwhile.
            lock.unlock();
            if (work_) work_();
            gaps_.tick();
            lock.lock();
            // The predicate is checked before sleeping, so a stop set during the work is not
            // missed. Work that outlasts the period leaves `due` in the past, and the next round
            // starts at once.
            wake_.wait_until(lock, due, [this] { return stopping_; });
        }
    });
}

TickingThread::~TickingThread() {
    stop();
}

void TickingThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace talmo::testkit
