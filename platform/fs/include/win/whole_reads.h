// The bytes of a file one reader of this process read whole, handed to the next reader of the
// same file in this process, so that two readers in a row (the player's volume read before its
// first write, then the database's open) read its files from the disk once.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "win/file.h"

namespace talmo::fs {

// An allocator whose elements are not cleared when a container makes room for them: the room a
// read then fills (a player's database files, megabytes at 20,000 songs) is not written twice.
// What an element is given (a value, a copy) is given as by the standard allocator.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: implicit
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this),
                                                            at, std::forward<Args>(args)...);
    }
};

// Bytes a read fills: made to a size without being cleared first.
using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

using WholeBytes = std::shared_ptr<const ByteBuffer>;

// Keeps `bytes`, the whole content of the file the open handle `file` holds as it stands now
// (its identity taken from the handle: number, size, last change, birth). One kept a file.
TALMO_API void keepWholeRead(HANDLE file, WholeBytes bytes);

// The kept bytes of the file the open handle `file` holds, when its identity is still the one
// they were read under (not written since, not another file under the name), given once; null
// otherwise (the caller reads the file itself).
TALMO_API WholeBytes takeWholeRead(HANDLE file);

// Drops every file kept.
TALMO_API void forgetWholeReads();

}  // namespace talmo::fs
