// The log a device-mapper "log-writes" target keeps of the writes to its disk, in the Linux
// kernel's documented format, and its replay onto a copy of the disk as it was when the log began:
// what the disk holds after a power cut, when it had a volatile write cache.
//
// The target logs a write only once a cache flush has made it durable (the writes completed
// before the flush was sent, then the flush itself), a write with FUA once it completed, and a
// mark when told to (`dmsetup message <device> 0 mark <name>`). So the log up to a flush entry is
// what the disk keeps when it loses its whole cache right after that flush; the writes logged
// after it and before the next flush are the ones its cache held, which a disk writes out in an
// order of its own (by sector, say) before the next flush answers.
//
// Layout (little-endian): the super block at byte 0 (magic 0x6a736677736872, version 1, the
// number of entries, the sector size), then one block of the sector size per entry (sector,
// sectors, flags, data length; a mark's name after them) followed by the written data
// (`sectors` sectors; none for a discard). Sectors count in the sector size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talmo::testkit {

// A moment of the disk after a power cut, as a replay of the log gives it.
struct DiskState {
    // What the disk kept in any case: every entry of the log up to and including this one (a
    // flush's index, usually); -1 for the disk as the log began.
    long long upTo = -1;
    // What it made of the writes its cache held then (those logged after `upTo` and before the
    // next flush): lost all, wrote the first `written` of them by sector, a part chosen by
    // `seed` (each by half a chance), or all of them but the one at `written` in the order they
    // were sent (the write a disk that reorders its cache may still hold when the rest are out).
    // A write with FUA logged before one that was written is written too: it had answered
    // before the other was even complete.
    enum class Cache { lost, bySector, random, allBut };
    Cache cache = Cache::lost;
    std::size_t written = 0;
    std::uint32_t seed = 0;

    // "after entry 12, cache lost" / "... 3 of 9 cached writes by sector" / "... seed 7".
    std::string describe() const;
};

class WriteLog {
  public:
    static constexpr std::uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8, kMetadata = 16;
    static constexpr std::uint64_t kMagic = 0x6a736677736872ULL;

    struct Entry {
        std::uint64_t sector = 0;   // where the write went, in sectors of sectorSize()
        std::uint64_t sectors = 0;  // its length
        std::uint64_t flags = 0;
        std::string mark;        // a mark's name
        std::uint64_t data = 0;  // the byte offset of its data in the log
        bool write() const { return !(flags & kMark) && (sectors > 0 || (flags & kDiscard)); }
    };
    // A flush of the log, the marks logged since the flush before it (or the log's start), and
    // how many writes its disk's cache held after it (logged before the next flush).
    struct Flush {
        std::size_t entry = 0;
        std::vector<std::string> marksBefore;
        std::size_t cachedAfter = 0;
    };

    // Reads the log at `path`: nullopt, with why, when it is no such log or is cut short.
    static std::optional<WriteLog> read(const std::string& path, std::string* why = nullptr);

    const std::vector<Entry>& entries() const { return entries_; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    std::vector<Flush> flushes() const;
    // The index of the first mark named `name`.
    std::optional<std::size_t> mark(const std::string& name) const;
    // The last flush logged before entry `at`: what the disk keeps when it loses its whole
    // cache at that moment (nullopt: no flush before it).
    std::optional<std::size_t> lastFlushBefore(std::size_t at) const;
    // The writes its cache held after entry `upTo` (the log's indices).
    std::vector<std::size_t> cachedAfter(long long upTo) const;

    // Writes the image of `state` to `out`: a copy of `start` (the disk as the log began) with
    // the log's writes applied; `out` may be the path of an image the copy replaces. False,
    // with why, when a file cannot be read or written or a write lies past the image's end.
    bool replay(const std::string& start, const DiskState& state, const std::string& out,
                std::string* why = nullptr) const;

  private:
    std::string path_;
    std::uint32_t sectorSize_ = 512;
    std::vector<Entry> entries_;
};

}  // namespace talmo::testkit
