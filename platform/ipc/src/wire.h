// The conversation between a window's process and the processes that reach it (inside the
// inter-process layer only).
//
// A stream socket carries frames: a 32-bit little-endian length, then the payload. Payloads
// start with a type byte:
//   'I'                                     -> 'i' pid(u32) class(utf-16) '\0' title(utf-16)
//   'P' msg(u32) wParam(u64) lParam(i64)       (no answer)
//   'S' id(u64) msg(u32) wParam(u64) lParam(i64) timeout(u32) copy(u8) [data(u64) bytes...]
//                                           -> 's' id(u64) ok(u8) result(i64) error(u32)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "win/base.h"

namespace talmo::ipc::detail {

constexpr std::size_t kMaxFrame = 64u << 20;

class Writer {
  public:
    explicit Writer(char type) { buf_.push_back(static_cast<unsigned char>(type)); }
    Writer& u8(std::uint8_t v) {
        buf_.push_back(v);
        return *this;
    }
    Writer& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            buf_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Writer& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            buf_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Writer& bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        buf_.insert(buf_.end(), b, b + n);
        return *this;
    }
    Writer& text(std::u16string_view s) {
        for (char16_t c : s) {
            buf_.push_back(static_cast<unsigned char>(c & 0xFF));
            buf_.push_back(static_cast<unsigned char>(c >> 8));
        }
        buf_.push_back(0);
        buf_.push_back(0);
        return *this;
    }
    const std::vector<unsigned char>& data() const { return buf_; }

  private:
    std::vector<unsigned char> buf_;
};

class Reader {
  public:
    explicit Reader(const std::vector<unsigned char>& buf) : buf_(buf) {}
    bool ok() const { return ok_; }
    char type() { return static_cast<char>(u8()); }
    std::uint8_t u8() {
        if (!need(1)) return 0;
        return buf_[pos_++];
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(buf_[pos_++]) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        if (!need(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t(buf_[pos_++]) << (8 * i);
        return v;
    }
    std::u16string text() {
        std::u16string s;
        while (need(2)) {
            char16_t c = static_cast<char16_t>(buf_[pos_] | (buf_[pos_ + 1] << 8));
            pos_ += 2;
            if (!c) return s;
            s.push_back(c);
        }
        return s;
    }
    // The rest of the payload.
    std::vector<unsigned char> rest() {
        std::vector<unsigned char> r(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
        pos_ = buf_.size();
        return r;
    }

  private:
    bool need(std::size_t n) {
        if (pos_ + n > buf_.size()) ok_ = false;
        return ok_;
    }
    const std::vector<unsigned char>& buf_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Whole frames over a socket. False when the peer went away or sent something malformed.
bool sendFrame(int fd, const std::vector<unsigned char>& payload);
// Reads one frame; timeoutMs -1 waits for ever. nullopt on time-out sets `timedOut`.
std::optional<std::vector<unsigned char>> readFrame(int fd, int timeoutMs,
                                                    bool* timedOut = nullptr);

// The socket folder (the user's runtime folder) and the socket name of a class's window.
std::string socketFolder();
std::string classTag(std::u16string_view className);  // lower case, escaped
// A path bind() and connect() accept (sun_path has 108 bytes; longer paths go through the
// folder's descriptor).
bool socketAddress(const std::string& path, struct sockaddr_un& addr, socklen_t& len, int& dirFd);

// The user id of a connected peer, or -1.
long peerUid(int fd);

}  // namespace talmo::ipc::detail
