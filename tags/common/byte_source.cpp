#include "byte_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace talmo::tags {

std::size_t MemorySource::read(std::int64_t offset, void* buffer, std::size_t count) {
    if (count == 0 || offset < 0 || static_cast<std::uint64_t>(offset) >= size_) return 0;
    std::size_t n = std::min(count, size_ - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

namespace {

// Window room of the usual size this thread's last sources left: two sources' worth at most.
thread_local std::vector<std::unique_ptr<std::uint8_t[]>> tSpareRoom;
constexpr std::size_t kSpareRoom = 4;

}  // namespace

CachedSource::~CachedSource() {
    keepRoom(std::move(current_.room));
    keepRoom(std::move(previous_.room));
}

std::unique_ptr<std::uint8_t[]> CachedSource::takeRoom() const {
    if (window_ == kDefaultWindow && !tSpareRoom.empty()) {
        std::unique_ptr<std::uint8_t[]> room = std::move(tSpareRoom.back());
        tSpareRoom.pop_back();
        return room;
    }
    // Not zeroed: only the bytes a read delivered are ever served.
    return std::make_unique_for_overwrite<std::uint8_t[]>(window_);
}

void CachedSource::keepRoom(std::unique_ptr<std::uint8_t[]> room) const {
    if (room && window_ == kDefaultWindow && tSpareRoom.size() < kSpareRoom)
        tSpareRoom.push_back(std::move(room));
}

std::int64_t CachedSource::size() {
    if (size_ == -2) size_ = inner_.size();
    return size_;
}

std::size_t CachedSource::read(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0 || count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // The window read last is the more likely one; the other is kept for a parser's way back.
    if (!current_.holds(offset) && previous_.holds(offset)) std::swap(current_, previous_);
    // Serve what the window holds.
    if (current_.holds(offset)) {
        std::size_t at = static_cast<std::size_t>(offset - current_.offset);
        std::size_t n = std::min(count, current_.size - at);
        std::memcpy(out, current_.room.get() + at, n);
        done = n;
        if (done == count) return done;
        // The window ended before the file did only when it was filled completely.
        if (current_.size < window_) return done;
    }
    std::int64_t at = offset + static_cast<std::int64_t>(done);
    std::size_t rest = count - done;
    if (rest >= window_) return done + inner_.read(at, out + done, rest);
    std::swap(current_, previous_);
    if (!current_.room) current_.room = takeRoom();
    current_.size = 0;
    std::size_t got = std::min(inner_.read(at, current_.room.get(), window_), window_);
    current_.size = got;
    current_.offset = at;
    std::size_t n = std::min(rest, got);
    std::memcpy(out + done, current_.room.get(), n);
    return done + n;
}

}  // namespace talmo::tags
