// The timer-gap measure: a thread held once is seen held at least that long; the open gap of a
// thread still held counts when asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "talmo/testkit/gaps.h"

namespace {

using namespace std::chrono_literals;

TEST(TickGaps, AHeldThreadShowsItsLongestGap) {
    std::atomic<int> ticks{0};
    talmo::testkit::TickingThread held([&] {
        if (++ticks == 3) std::this_thread::sleep_for(150ms);
    });
    while (ticks < 6)
        std::this_thread::sleep_for(5ms);
    held.stop();
    EXPECT_GE(held.gaps().longestMs(), 150);
    EXPECT_GE(held.gaps().ticks(), 6);

    talmo::testkit::TickGaps gaps;
    gaps.tick();
    const long long closed = gaps.longestMs();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(gaps.longestMs(), closed) << "closed gaps only";
    EXPECT_GE(gaps.longestMs(true), 60) << "the gap still open";
    gaps.start();
    EXPECT_EQ(gaps.ticks(), 0);
}

}  // namespace
