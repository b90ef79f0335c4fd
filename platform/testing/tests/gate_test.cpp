// The test gate: a worker is held until the gate opens, and a gate nobody opens lets its worker
// go after its limit and says so, so that a test of a held window thread fails instead of hanging.
#include "talmo/testkit/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using talmo::testkit::Gate;

TEST(Gate, HoldsItsWorkerUntilOpenedAndAGateNobodyOpensEndsAtItsLimit) {
    {
        Gate gate;
        std::atomic<bool> passed{false};
        std::thread worker([&] {
            EXPECT_TRUE(gate.pass());
            passed = true;
        });
        ASSERT_TRUE(gate.waitHeld());
        EXPECT_TRUE(gate.held());
        EXPECT_FALSE(passed);
        gate.open();
        EXPECT_FALSE(gate.held()) << "opened, whether or not the worker has woken yet";
        worker.join();
        EXPECT_TRUE(passed);
        EXPECT_FALSE(gate.held());
        EXPECT_FALSE(gate.timedOut());
        EXPECT_EQ(gate.passes(), 1);
        // Open, it holds nobody until it is shut again.
        EXPECT_TRUE(gate.pass());
        EXPECT_EQ(gate.passes(), 1);
    }
    {
        Gate gate(std::chrono::seconds(1));
        EXPECT_FALSE(gate.pass());
        EXPECT_TRUE(gate.timedOut());
        EXPECT_TRUE(gate.pass()) << "open for good after the limit";
        gate.arm();
        std::thread worker([&] { gate.pass(); });
        ASSERT_TRUE(gate.waitHeld());
        gate.open();
        worker.join();
        EXPECT_EQ(gate.passes(), 2);
    }
}

}  // namespace
