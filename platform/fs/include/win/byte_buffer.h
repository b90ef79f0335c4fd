// Bytes a read fills, and the container that holds them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace talmo::fs {

// A vector of plain elements that a resize does not clear: the room a read then fills (a player's
// database files, megabytes at 20,000 songs) is not written twice. Its elements are copied,
// moved and grown into new room in blocks; a standard vector with an allocator of our own makes
// them one at a time.
template <class T, class Allocator = std::allocator<T>>
class UnclearedVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    using Traits = std::allocator_traits<Allocator>;
    static_assert(Traits::is_always_equal::value, "room is handed between buffers as it is");

  public:
    using value_type = T;
    using allocator_type = Allocator;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    UnclearedVector() noexcept = default;
    // `size` elements, not cleared.
    explicit UnclearedVector(size_type size) { resize(size); }
    template <std::forward_iterator It>
    UnclearedVector(It first, It last) {
        const auto n = static_cast<size_type>(std::distance(first, last));
        reserve(n);
        copyIn(first, last, begin_);
        size_ = n;
    }
    UnclearedVector(const UnclearedVector& other) : UnclearedVector(other.begin(), other.end()) {}
    UnclearedVector(UnclearedVector&& other) noexcept
        : begin_(std::exchange(other.begin_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    UnclearedVector& operator=(const UnclearedVector& other) {
        if (this != &other) {
            if (other.size_ > capacity_) {
                UnclearedVector copy(other);
                swap(copy);
            } else {
                copyIn(other.begin(), other.end(), begin_);
                size_ = other.size_;
            }
        }
        return *this;
    }
    UnclearedVector& operator=(UnclearedVector&& other) noexcept {
        UnclearedVector taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~UnclearedVector() { release(); }

    void swap(UnclearedVector& other) noexcept {
        std::swap(begin_, other.begin_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data() noexcept { return begin_; }
    const T* data() const noexcept { return begin_; }
    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return begin_; }
    iterator end() noexcept { return begin_ + size_; }
    const_iterator begin() const noexcept { return begin_; }
    const_iterator end() const noexcept { return begin_ + size_; }
    const_iterator cbegin() const noexcept { return begin_; }
    const_iterator cend() const noexcept { return begin_ + size_; }
    T& operator[](size_type i) noexcept { return begin_[i]; }
    const T& operator[](size_type i) const noexcept { return begin_[i]; }

    // Elements past the old size are not cleared.
    void resize(size_type size) {
        if (size > capacity_) reallocate(std::max(size, 2 * capacity_));
        size_ = size;
    }
    void reserve(size_type capacity) {
        if (capacity > capacity_) reallocate(capacity);
    }
    void clear() noexcept { size_ = 0; }
    void shrink_to_fit() {
        if (capacity_ > size_) reallocate(size_);
    }

    template <std::forward_iterator It>
    iterator insert(const_iterator at, It first, It last) {
        const auto offset = static_cast<size_type>(at - begin_);
        const auto n = static_cast<size_type>(std::distance(first, last));
        if (n == 0) return begin_ + offset;
        if (size_ + n > capacity_ || inside(first, last)) {
            // New room: the elements after `at` go straight to their places.
            UnclearedVector grown;
            grown.reserve(std::max(size_ + n, 2 * capacity_));
            copyBlock(grown.begin_, begin_, offset);
            copyIn(first, last, grown.begin_ + offset);
            copyBlock(grown.begin_ + offset + n, begin_ + offset, size_ - offset);
            grown.size_ = size_ + n;
            swap(grown);
        } else {
            std::memmove(begin_ + offset + n, begin_ + offset, (size_ - offset) * sizeof(T));
            copyIn(first, last, begin_ + offset);
            size_ += n;
        }
        return begin_ + offset;
    }

  private:
    static void copyBlock(T* to, const T* from, size_type n) noexcept {
        if (n > 0) std::memcpy(to, from, n * sizeof(T));
    }
    template <class It>
    static void copyIn(It first, It last, T* to) {
        if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, T>) {
            copyBlock(to, std::to_address(first), static_cast<size_type>(last - first));
        } else {
            std::copy(first, last, to);
        }
    }
    // Whether the elements to insert are this buffer's own: making room in place would move them.
    template <class It>
    bool inside(It first, It last) const noexcept {
        if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, T>) {
            const std::less<const T*> before;
            return first != last && !before(std::to_address(first), begin_) &&
                   before(std::to_address(first), begin_ + size_);
        } else {
            return false;
        }
    }
    void reallocate(size_type capacity) {
        Allocator alloc;
        T* room = capacity > 0 ? Traits::allocate(alloc, capacity) : nullptr;
        copyBlock(room, begin_, size_);
        release();
        begin_ = room;
        capacity_ = capacity;
    }
    void release() noexcept {
        if (begin_) {
            Allocator alloc;
            Traits::deallocate(alloc, begin_, capacity_);
        }
    }

    T* begin_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
};

// Bytes a read fills: made to a size without being cleared first.
using ByteBuffer = UnclearedVector<std::uint8_t>;

}  // namespace talmo::fs
