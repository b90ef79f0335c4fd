/*
 * Checks that AddressHold takes an address only while nothing is mapped there, keeps others off
 * it, and frees it when destroyed.
 */
#include "talmo/testkit/address_hold.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using talmo::testkit::AddressHold;

int mappedFunction() {
    return 1;
}

// Only a free place is taken, and only once at a time; it is given back when the hold goes.
TEST(AddressHold, TakesOnlyAFreePlaceUntilItGoes) {
    EXPECT_FALSE(AddressHold(reinterpret_cast<const void*>(&mappedFunction)).holds())
        << "the program's own code stays as it is";
    EXPECT_EQ(mappedFunction(), 1);

    const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* freed = mmap(nullptr, 2 * size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(freed, MAP_FAILED);
    ASSERT_EQ(munmap(freed, 2 * size), 0);
    // 17 bytes into the second page, so the address held is not page-aligned.
    const char* inside = static_cast<const char*>(freed) + size + 17;
    {
        AddressHold hold(inside);
        ASSERT_TRUE(hold.holds());
        EXPECT_FALSE(AddressHold(inside).holds()) << "taken already";
        // Taking off the 17 gives the page's start, which a fixed mapping needs.
        // MAP_FIXED_NOREPLACE fails on a taken range, where MAP_FIXED would replace it.
        void* mapped = mmap(const_cast<char*>(inside - 17), size, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(mapped, MAP_FAILED) << "nothing else is mapped over it";
    }
    AddressHold again(inside);
    EXPECT_TRUE(again.holds()) << "given back";
}

}  // namespace
