// A byte buffer holds megabytes (a player's database files at 20,000 songs): what copies, grows or
// adds to it moves its bytes in blocks, never one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "win/whole_reads.h"

namespace {

std::size_t g_madeOneAtATime = 0;

// The standard allocator, counting the elements a container asks it to make one at a time.
template <class T>
struct CountingAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = CountingAllocator<U>;
    };
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) noexcept {}  // NOLINT: implicit
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ++g_madeOneAtATime;
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The byte buffer, its allocator counting.
template <class Buffer>
struct Counted;
template <template <class, class> class Container, class T, class Allocator>
struct Counted<Container<T, Allocator>> {
    using type = Container<T, CountingAllocator<T>>;
};
using Bytes = Counted<talmo::fs::ByteBuffer>::type;

}  // namespace

TEST(ByteBuffer, IsCopiedGrownAndAddedToInBlocks) {
    constexpr std::size_t kSize = 1 << 16;
    Bytes source(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        source[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const std::vector<std::uint8_t> plain(source.begin(), source.end());

    struct Case {
        const char* what;
        std::function<Bytes()> make;
        std::size_t size;  // of the result, which begins with the source's bytes
    } cases[] = {
        {"a copy", [&] { return Bytes(source); }, kSize},
        {"assigned",
         [&] {
             Bytes b(16);
             b = source;
             return b;
         },
         kSize},
        {"made of another vector's bytes", [&] { return Bytes(plain.begin(), plain.end()); },
         kSize},
        {"added to at its end, past its room",
         [&] {
             Bytes b(plain.begin(), plain.begin() + kSize / 2);
             b.shrink_to_fit();
             b.insert(b.end(), plain.begin() + kSize / 2, plain.end());
             return b;
         },
         kSize},
        {"grown past its room",
         [&] {
             Bytes b(source);
             b.shrink_to_fit();
             b.resize(2 * kSize);
             return b;
         },
         2 * kSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_madeOneAtATime = 0;
        const Bytes made = c.make();
        EXPECT_EQ(g_madeOneAtATime, 0u);
        ASSERT_EQ(made.size(), c.size);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), made.begin()));
    }
}
