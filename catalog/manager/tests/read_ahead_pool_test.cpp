// The tag readers' pool: every job runs once, on at most the threads asked for, never further
// ahead of the consumer than the window, and a pool dropped early starts nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "read_ahead_pool.h"

namespace {

using talmo::catalog::ReadAheadPool;

TEST(ReadAheadPool, JobsRunOnceWithinTheWindowOnTheirSlots) {
    struct Case {
        std::size_t jobs, threads, window;
    } cases[] = {{200, 4, 8}, {50, 3, 1}, {5, 16, 64}, {1, 4, 4}, {30, 1, 4}, {0, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.threads << " threads");
        std::vector<std::atomic<int>> runs(c.jobs);
        std::atomic<std::size_t> taken{0}, furthest{0};
        std::atomic<bool> beyondWindow{false};
        std::mutex m;
        std::set<std::size_t> slots;
        std::set<std::thread::id> threads;
        const auto consumer = std::this_thread::get_id();
        {
            ReadAheadPool pool(c.jobs, c.threads, c.window, [&](std::size_t job, std::size_t slot) {
                if (job >= taken + c.window) beyondWindow = true;
                ++runs[job];
                std::lock_guard lock(m);
                slots.insert(slot);
                threads.insert(std::this_thread::get_id());
            });
            for (std::size_t k = 0; k < c.jobs; ++k) {
                taken = k;
                pool.take(k);
                EXPECT_EQ(runs[k], 1);  // done by the time it is taken
            }
        }
        for (auto& r : runs)
            EXPECT_EQ(r, 1);
        EXPECT_FALSE(beyondWindow);
        const std::size_t used = std::min(c.threads, c.jobs);
        for (std::size_t s : slots)
            EXPECT_LT(s, std::max<std::size_t>(used, 1));
        // Below two threads (or one job) the consumer runs the jobs itself.
        if (used < 2 && c.jobs > 0) {
            EXPECT_EQ(threads, std::set<std::thread::id>{consumer});
        } else {
            EXPECT_EQ(threads.count(consumer), 0u);
        }
    }
}

TEST(ReadAheadPool, ADroppedPoolStartsNothingMore) {
    std::atomic<int> ran{0};
    {
        ReadAheadPool pool(1000, 4, 8, [&](std::size_t, std::size_t) { ++ran; });
        pool.take(0);
    }
    // The window bounds what was started: the first job and at most a window beyond it.
    EXPECT_GE(ran, 1);
    EXPECT_LE(ran, 9);
}

}  // namespace

namespace {

// A bounded take answers whether the job is done without waiting for it beyond the bound: a
// job held by its worker is not done, and the job is the consumer's once a take finds it done.
TEST(ReadAheadPool, ABoundedTakeTellsWhetherTheJobIsDone) {
    std::mutex m;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> ran{0};
    ReadAheadPool pool(3, 2, 4, [&](std::size_t job, std::size_t) {
        if (job == 1) {
            std::unique_lock lock(m);
            opened.wait(lock, [&] { return open; });
        }
        ++ran;
    });
    pool.take(0);
    EXPECT_FALSE(pool.takeWithin(1, std::chrono::milliseconds(20)));
    {
        std::lock_guard lock(m);
        open = true;
    }
    opened.notify_all();
    pool.take(1);
    EXPECT_TRUE(pool.takeWithin(1, std::chrono::milliseconds(0)));
    while (!pool.takeWithin(2, std::chrono::milliseconds(100))) {
    }
    EXPECT_EQ(ran, 3);
    // Without threads the consumer does each job in take(): a bounded take never finds it done.
    ReadAheadPool alone(1, 1, 4, [&](std::size_t, std::size_t) { ++ran; });
    EXPECT_FALSE(alone.takeWithin(0, std::chrono::milliseconds(0)));
    alone.take(0);
    EXPECT_EQ(ran, 4);
}

}  // namespace
