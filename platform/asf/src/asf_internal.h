// Helpers shared by the sources of the format layer.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "win/base.h"

namespace talmo::asf {

// Runs f at an interface boundary: exceptions of the libraries become HRESULTs.
template <class F>
HRESULT guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Title, author, copyright, description, rating: whether the file carries each text.
using DescriptionTexts = std::array<bool, 5>;
DescriptionTexts presentDescriptions(int fd);
// Takes out of the file's content description the empty texts it did not have before, moving
// what follows the header down. False when the file cannot be read or written.
bool dropNewEmptyDescriptions(int fd, const DescriptionTexts& hadBefore);
// The same on a header in memory, of a file `fileSize` bytes long (the header's own size
// included): how many bytes the header lost, or kUnreadable.
constexpr std::uint64_t kUnreadable = ~std::uint64_t{0};
std::uint64_t dropNewEmptyDescriptions(std::vector<unsigned char>& header, std::uint64_t fileSize,
                                       const DescriptionTexts& hadBefore);

}  // namespace talmo::asf
