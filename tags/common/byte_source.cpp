#include "byte_source.h"

#include <algorithm>
#include <cstring>

namespace talmo::tags {

std::size_t MemorySource::read(std::int64_t offset, void* buffer, std::size_t count) {
    if (count == 0 || offset < 0 || static_cast<std::uint64_t>(offset) >= size_) return 0;
    std::size_t n = std::min(count, size_ - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

std::int64_t CachedSource::size() {
    if (size_ == -2) size_ = inner_.size();
    return size_;
}

std::size_t CachedSource::read(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0 || count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // Serve what the window holds.
    if (!buffer_.empty() && offset >= bufferOffset_ &&
        offset < bufferOffset_ + static_cast<std::int64_t>(buffer_.size())) {
        std::size_t at = static_cast<std::size_t>(offset - bufferOffset_);
        std::size_t n = std::min(count, buffer_.size() - at);
        std::memcpy(out, buffer_.data() + at, n);
        done = n;
        if (done == count) return done;
        // The window ended before the file did only when it was filled completely.
        if (buffer_.size() < window_) return done;
    }
    std::int64_t at = offset + static_cast<std::int64_t>(done);
    std::size_t rest = count - done;
    if (rest >= window_) return done + inner_.read(at, out + done, rest);
    buffer_.resize(window_);
    std::size_t got = inner_.read(at, buffer_.data(), window_);
    buffer_.resize(got);
    bufferOffset_ = at;
    std::size_t n = std::min(rest, got);
    std::memcpy(out + done, buffer_.data(), n);
    return done + n;
}

}  // namespace talmo::tags
