// The write queue and the address conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "system_helpers.h"
#include "write_queue.h"

namespace talmo::burn {
namespace {

TEST(BurnWriteQueue, FourSlotsHoldThreeSectorsAndFreeOneOnRelease) {
    CDRQueueClass q(4, 16);
    EXPECT_EQ(q.PeekSector(), nullptr);
    std::uint8_t data[16] = {};
    for (std::uint32_t i = 0; i < 3; ++i) {
        data[0] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(q.PutSector(1, 100 + i, 2, 16, data), 2);
    }
    EXPECT_TRUE(q.IsFull());
    EXPECT_EQ(q.PutSector(1, 103, 2, 16, data), 0);

    QueueEntry* oldest = q.PeekSector();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->address, 100u);
    EXPECT_EQ(oldest->track, 1u);
    EXPECT_EQ(oldest->dataType, 2u);
    EXPECT_EQ(oldest->data[0], 0);
    q.ReleaseSector(oldest);
    EXPECT_FALSE(q.IsFull());
    EXPECT_EQ(q.PutSector(1, 103, 2, 16, data), 2);
    EXPECT_EQ(q.PeekSector()->address, 101u);
}

TEST(BurnWriteQueue, OversizedSectorAnswersOneAndStoresNothing) {
    CDRQueueClass q(4, 2352);
    std::vector<std::uint8_t> big(2353, 7);
    EXPECT_EQ(q.PutSector(0, 5, 1, 2353, big.data()), 1);
    EXPECT_EQ(q.PeekSector(), nullptr);
    EXPECT_EQ(q.PutSector(0, 5, 1, 2352, big.data()), 2);
    ASSERT_NE(q.PeekSector(), nullptr);
    EXPECT_EQ(q.PeekSector()->size, 2352u);
}

TEST(BurnWriteQueue, ReleasingAnythingButTheOldestChangesNothing) {
    CDRQueueClass q(4, 4);
    std::uint8_t data[4] = {1, 2, 3, 4};
    q.PutSector(0, 1, 1, 4, data);
    q.PutSector(0, 2, 1, 4, data);
    QueueEntry* first = q.PeekSector();
    QueueEntry stranger{};
    q.ReleaseSector(&stranger);
    EXPECT_EQ(q.PeekSector(), first);
    q.ReleaseSector(first);
    ASSERT_NE(q.PeekSector(), nullptr);
    EXPECT_EQ(q.PeekSector()->address, 2u);
    q.ReleaseSector(q.PeekSector());
    EXPECT_EQ(q.PeekSector(), nullptr);
}

// A stale release of the slot that is at the tail of an empty ring must not make it look full.
TEST(BurnWriteQueue, StaleReleaseOnEmptyRingIsIgnored) {
    CDRQueueClass q(2, 4);
    std::uint8_t data[4] = {};
    ASSERT_EQ(q.PutSector(0, 1, 1, 4, data), 2);
    QueueEntry* a = q.PeekSector();
    q.ReleaseSector(a);
    ASSERT_EQ(q.PutSector(0, 2, 1, 4, data), 2);
    q.ReleaseSector(q.PeekSector());  // the ring is empty with its tail back on a's slot
    q.ReleaseSector(a);
    EXPECT_EQ(q.PeekSector(), nullptr);
    EXPECT_FALSE(q.IsFull());
    EXPECT_EQ(q.PutSector(0, 3, 1, 4, data), 2);
}

// A ring of one slot could never hold a sector: refused like a failed allocation.
TEST(BurnWriteQueue, SingleSlotRingThrowsBadAlloc) {
    EXPECT_THROW(CDRQueueClass(1, 2048), std::bad_alloc);
}

// A producer and a consumer on two threads see every sector once, in order.
TEST(BurnWriteQueue, ProducerAndConsumerKeepOrder) {
    CDRQueueClass q(32, 8);
    constexpr std::uint32_t kSectors = 20000;
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kSectors;) {
            std::uint8_t data[8];
            std::memcpy(data, &i, 4);
            if (q.PutSector(0, i, 2, 8, data) == 2)
                ++i;
            else
                SleepMs(0);
        }
    });
    std::uint32_t expected = 0;
    while (expected < kSectors) {
        QueueEntry* e = q.PeekSector();
        if (!e) {
            SleepMs(0);
            continue;
        }
        std::uint32_t stored;
        std::memcpy(&stored, e->data, 4);
        ASSERT_EQ(e->address, expected);
        ASSERT_EQ(stored, expected);
        q.ReleaseSector(e);
        ++expected;
    }
    producer.join();
}

// Runs wrap around the ring's end, never take more than is free or queued, and mix with the
// single-sector operations.
TEST(BurnWriteQueue, RunsWrapAndStopAtFullAndEmpty) {
    CDRQueueClass q(5, 4);
    std::uint32_t next = 0;
    auto put = [&](std::uint32_t max) {
        std::uint32_t n = q.PutRun(max, [&](QueueEntry& e, std::uint32_t i) {
            e.address = next + i;
            e.size = 4;
            std::memcpy(e.data, &e.address, 4);
        });
        next += n;
        return n;
    };
    QueueEntry* run[8];
    auto taken = [&](std::uint32_t n) {
        std::vector<std::uint32_t> seen;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t stored;
            std::memcpy(&stored, run[i]->data, 4);
            EXPECT_EQ(stored, run[i]->address);
            seen.push_back(run[i]->address);
        }
        return seen;
    };
    EXPECT_EQ(q.PeekRun(run, 8), 0u);
    EXPECT_EQ(put(3), 3u);
    ASSERT_EQ(q.PeekRun(run, 2), 2u);
    EXPECT_EQ(taken(2), (std::vector<std::uint32_t>{0, 1}));
    q.ReleaseRun(2);
    EXPECT_EQ(put(8), 3u);  // four slots of five hold sectors: 2, 3, 4, 5
    EXPECT_TRUE(q.IsFull());
    EXPECT_EQ(put(1), 0u);
    ASSERT_EQ(q.PeekRun(run, 8), 4u);  // across the ring's end
    EXPECT_EQ(taken(4), (std::vector<std::uint32_t>{2, 3, 4, 5}));
    q.ReleaseSector(q.PeekSector());
    q.ReleaseRun(8);  // only the three still queued
    EXPECT_EQ(q.PeekSector(), nullptr);
    EXPECT_EQ(q.PutSector(0, next, 2, 4, &next), 2);
    ASSERT_EQ(q.PeekRun(run, 8), 1u);
    EXPECT_EQ(run[0]->address, 6u);
}

// The writers' way: runs on two threads, each side waiting on the queue when it cannot go on;
// every sector arrives once, in order, with its data.
TEST(BurnWriteQueue, RunsAcrossThreadsKeepOrder) {
    CDRQueueClass q(64, 8);
    constexpr std::uint32_t kSectors = 50000;
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kSectors;) {
            std::uint32_t n = q.PutRun(std::min<std::uint32_t>(kSectors - i, 37),
                                       [&](QueueEntry& e, std::uint32_t k) {
                                           e.address = i + k;
                                           std::uint32_t v = ~(i + k);
                                           std::memcpy(e.data, &v, 4);
                                       });
            if (!n) q.WaitChange(10);
            i += n;
        }
    });
    std::uint32_t expected = 0;
    QueueEntry* run[16];
    while (expected < kSectors) {
        std::uint32_t n = q.PeekRun(run, 16);
        if (!n) {
            q.WaitChange(10);
            continue;
        }
        for (std::uint32_t k = 0; k < n; ++k, ++expected) {
            std::uint32_t stored;
            std::memcpy(&stored, run[k]->data, 4);
            ASSERT_EQ(run[k]->address, expected);
            ASSERT_EQ(stored, ~expected);
        }
        q.ReleaseRun(n);
    }
    producer.join();
}

struct MsfCase {
    std::int32_t lba;
    int m, s, f;
};

// The writer threads raise themselves once the queue has filled; without the privilege the
// raise is refused by the system but the level stays recorded, and nothing fails.
TEST(BurnThreads, AWriterThreadRaisesItsPriority) {
    struct Seen {
        std::atomic<int> before{-99}, after{-99};
        std::atomic<bool> done{false};
    } seen;
    ASSERT_TRUE(StartThread(
        [](void* p) {
            auto* s = static_cast<Seen*>(p);
            s->before = CurrentThreadPriority();
            RaiseThreadPriority();
            s->after = CurrentThreadPriority();
            s->done = true;
        },
        &seen));
    for (int i = 0; i < 5000 && !seen.done; ++i)
        SleepMs(1);
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.before, 0);
    EXPECT_EQ(seen.after, 2);  // the highest normal level
}

TEST(BurnAddresses, LbaToMsfAndBack) {
    const MsfCase cases[] = {
        {-150, 0, 0, 0}, {-151, 99, 59, 74}, {0, 0, 2, 0},         {-45150, 90, 0, 0},
        {16, 0, 2, 16},  {4350, 1, 0, 0},    {359849, 79, 59, 74},
    };
    for (const auto& c : cases) {
        Msf msf = LbaToMsf(c.lba);
        EXPECT_EQ(msf.m, c.m) << c.lba;
        EXPECT_EQ(msf.s, c.s) << c.lba;
        EXPECT_EQ(msf.f, c.f) << c.lba;
        EXPECT_EQ(MsfToLba(msf.m, msf.s, msf.f), c.lba) << c.lba;
    }
    EXPECT_EQ(MsfToLba(90, 0, 0), -45150);
    Msf bcd = LbaToBcdMsf(359849);
    EXPECT_EQ(bcd.m, 0x79);
    EXPECT_EQ(bcd.s, 0x59);
    EXPECT_EQ(bcd.f, 0x74);
}

TEST(BurnAddresses, BcdAndByteOrder) {
    EXPECT_EQ(BcdToBin(0x99), 99);
    EXPECT_EQ(BinToBcd(42), 0x42);
    EXPECT_EQ(BinToBcd(100), 100);  // two BCD digits cannot hold it
    EXPECT_EQ(Swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(Swap16(0x1122), 0x2211);
    EXPECT_EQ(HiByte(0x1122), 0x11);
    EXPECT_EQ(LoByte(0x1122), 0x22);
    EXPECT_EQ(MinU32(3, 2), 2u);
}

}  // namespace
}  // namespace talmo::burn
