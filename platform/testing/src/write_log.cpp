/*
 * Parses a log of block writes and rebuilds, on an image file, a state the disk could have been
 * left in. read() checks the log and keeps each entry's fields and the offset of its data, not the
 * data, so replay() opens the same path again and needs the file unchanged. Entries up to a chosen
 * point are applied in log order; the writes after it, up to the next flush, count as the cache,
 * and a DiskState picks which of them also landed. cachedAfter() draws that line for both
 * flushes() and replay().
 */
#include "talmo/testkit/write_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace talmo::testkit {

namespace {

std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Each byte is widened before its shift: as a plain int, a p[3] of 0x80 or more would be shifted
// into the sign bit.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// True only when all the bytes were read: a short read goes on from where it stopped, and the end
// of the file is a failure.
bool readAt(int fd, void* to, std::size_t size, std::uint64_t at) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool writeAt(int fd, const void* from, std::size_t size, std::uint64_t at) {
    const auto* p = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Owns the descriptor and takes a failed open's -1 too, so callers test get() afterwards. Copying
// is deleted because two owners would close it twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::string DiskState::describe() const {
    std::string text =
        upTo < 0 ? std::string("the disk as the log began") : "after entry " + std::to_string(upTo);
    switch (cache) {
        case Cache::lost:
            return text + ", cache lost";
        case Cache::bySector:
            return text + ", the first " + std::to_string(written) +
                   " cached writes by sector written";
        case Cache::random:
            return text + ", cached writes of seed " + std::to_string(seed) + " written";
        // Here written is an index from 0, so 3 is told as the 4th write; under bySector it is a
        // count.
        case Cache::allBut:
            return text + ", every cached write but the " + std::to_string(written + 1) +
                   "th sent written";
    }
    return text;
}

// The super block takes one whole sector. Each entry then takes a sector for its header, followed
// by its data unless it is a discard.
std::optional<WriteLog> WriteLog::read(const std::string& path, std::string* why) {
    auto no = [&](const std::string& text) -> std::optional<WriteLog> {
        if (why) *why = path + ": " + text;
        return std::nullopt;
    };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return no(std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char super[28];
    if (!readAt(fd.get(), super, sizeof super, 0)) return no("no super block");
    if (le64(super) != kMagic) return no("not a write log (magic)");
    if (le64(super + 8) != 1) return no("version " + std::to_string(le64(super + 8)));
    WriteLog log;
    log.path_ = path;
    log.sectorSize_ = le32(super + 24);
    const std::uint32_t ss = log.sectorSize_;
    // Only a power of two shares no bit with the number below it: 4096 & 4095 is 0, but 520 & 519
    // is 512. The lower bound also keeps ss - 32 below from wrapping.
    if (ss < 512 || (ss & (ss - 1)) != 0) return no("sector size " + std::to_string(ss));
    const std::uint64_t count = le64(super + 16);
    std::uint64_t at = ss;
    std::vector<unsigned char> block(ss);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string which = "entry " + std::to_string(i);
        if (at + ss > size || !readAt(fd.get(), block.data(), ss, at)) return no(which + " cut");
        Entry e;
        e.sector = le64(block.data());
        e.sectors = le64(block.data() + 8);
        e.flags = le64(block.data() + 16);
        const std::uint64_t dataLength = le64(block.data() + 24);
        if (e.flags & ~(kFlush | kFua | kDiscard | kMark | kMetadata))
            return no(which + ": unknown flags " + std::to_string(e.flags));
        if (e.flags & kMark) {
            // The text follows four 8-byte fields, so a 512-byte sector holds at most 480 bytes of
            // it.
            if (dataLength > ss - 32) return no(which + ": a mark longer than its block");
            e.mark.assign(reinterpret_cast<const char*>(block.data()) + 32, dataLength);
        }
        at += ss;
        e.data = at;
        // A discard names sectors but has no data in the log, so the next header follows at once.
        if (!(e.flags & kDiscard)) {
            // Dividing what is left, instead of multiplying the count, keeps a huge count from
            // overflowing. With 512-byte sectors, at 1024 of 4096, up to 6 sectors pass.
            if (e.sectors > (size - at) / ss) return no(which + ": its data is cut");
            at += e.sectors * ss;
        }
        log.entries_.push_back(std::move(e));
    }
    return log;
}

// Each flush gets the marks since the flush before it, including one on its own entry; marks after
// the last flush are dropped.
std::vector<WriteLog::Flush> WriteLog::flushes() const {
    std::vector<Flush> found;
    std::vector<std::string> marks;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].flags & kMark) marks.push_back(entries_[i].mark);
        if (!(entries_[i].flags & kFlush)) continue;
        Flush f;
        f.entry = i;
        f.marksBefore = std::move(marks);
        // A moved-from vector has no promised content, so it is emptied before the next marks are
        // gathered.
        marks.clear();
        f.cachedAfter = cachedAfter(static_cast<long long>(i)).size();
        found.push_back(std::move(f));
    }
    return found;
}

std::optional<std::size_t> WriteLog::mark(const std::string& name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if ((entries_[i].flags & kMark) && entries_[i].mark == name) return i;
    return std::nullopt;
}

// The entry at `at` itself is not looked at: 5 searches 4 down to 0, and 0 finds nothing. A larger
// `at` than the log has starts from its last entry.
std::optional<std::size_t> WriteLog::lastFlushBefore(std::size_t at) const {
    for (std::size_t i = std::min(at, entries_.size()); i-- > 0;)
        if (entries_[i].flags & kFlush) return i;
    return std::nullopt;
}

// With upTo -1 the scan starts at entry 0. The flush that ends it is left out even if it carries
// data, while a flush at upTo itself does not stop it.
std::vector<std::size_t> WriteLog::cachedAfter(long long upTo) const {
    std::vector<std::size_t> cached;
    for (auto i = static_cast<std::size_t>(upTo + 1); i < entries_.size(); ++i) {
        if (entries_[i].flags & kFlush) break;
        if (entries_[i].write()) cached.push_back(i);
    }
    return cached;
}

// A failure midway leaves in `out` the writes made so far.
bool WriteLog::replay(const std::string& start, const DiskState& state, const std::string& out,
                      std::string* why) const {
    if (state.upTo >= static_cast<long long>(entries_.size()))
        return fail(why, "the log has no entry " + std::to_string(state.upTo));
    std::vector<std::size_t> applied;
    for (long long i = 0; i <= state.upTo; ++i)
        if (entries_[i].write()) applied.push_back(static_cast<std::size_t>(i));
    std::vector<std::size_t> cached = cachedAfter(state.upTo), chosen;
    if (state.cache == DiskState::Cache::bySector) {
        std::vector<std::size_t> bySector = cached;
        // Stable, so of two writes to one sector the earlier sent comes first and a prefix never
        // takes the later one alone.
        std::stable_sort(bySector.begin(), bySector.end(), [&](std::size_t a, std::size_t b) {
            return entries_[a].sector < entries_[b].sector;
        });
        bySector.resize(std::min(state.written, bySector.size()));
        chosen = bySector;
    } else if (state.cache == DiskState::Cache::random) {
        // The standard fixes this generator's output, so a seed picks the same writes on every
        // host. Each cached write takes one draw, whose top bit of 32 decides.
        std::mt19937 draw(state.seed);
        for (std::size_t i : cached)
            if (draw() >> 31) chosen.push_back(i);
    } else if (state.cache == DiskState::Cache::allBut) {
        for (std::size_t k = 0; k < cached.size(); ++k)
            if (k != state.written) chosen.push_back(cached[k]);
    }
    // A kFua write sent before the newest chosen one is added even if it was not picked. With 4, 5
    // (kFua), 6 and 7 (kFua) cached and 4 and 6 chosen, 5 joins and 7 does not.
    if (!chosen.empty()) {
        const std::size_t last = *std::max_element(chosen.begin(), chosen.end());
        for (std::size_t i : cached)
            if ((entries_[i].flags & kFua) && i < last &&
                std::find(chosen.begin(), chosen.end(), i) == chosen.end())
                chosen.push_back(i);
    }
    // Writes to one sector land in the order they were sent: the later one wins when both do.
    std::sort(chosen.begin(), chosen.end());
    // Every cached index is above upTo, so appending keeps the whole list in log order.
    applied.insert(applied.end(), chosen.begin(), chosen.end());

    std::error_code ec;
    // When both name one file, it is changed in place. Otherwise `out` is overwritten, and
    // copy_file sets ec anew, so only its own error is tested.
    if (!std::filesystem::equivalent(start, out, ec)) {
        std::filesystem::copy_file(start, out, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec) return fail(why, "cannot copy " + start + " to " + out + ": " + ec.message());
    }
    Fd image(::open(out.c_str(), O_RDWR | O_CLOEXEC));
    Fd log(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (image.get() < 0 || log.get() < 0 || ::fstat(image.get(), &st) != 0)
        return fail(why, "cannot open " + out + " or " + path_ + ": " + std::strerror(errno));
    const auto imageSize = static_cast<std::uint64_t>(st.st_size);
    std::vector<char> buffer(1 << 20);
    for (std::size_t i : applied) {
        const Entry& e = entries_[i];
        const std::uint64_t at = e.sector * sectorSize_, length = e.sectors * sectorSize_;
        // Checked before the entry is written, as a write past the end would make the image file
        // grow.
        if (at > imageSize || length > imageSize - at)
            return fail(why, "entry " + std::to_string(i) + " writes past the image's end");
        // Moved in pieces of at most 1 MiB, so a large entry needs no buffer of its own size.
        for (std::uint64_t done = 0; done < length;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
            // A discarded range reads back as zeros here.
            if (e.flags & kDiscard)
                std::fill_n(buffer.begin(), n, 0);
            else if (!readAt(log.get(), buffer.data(), n, e.data + done))
                return fail(why, "cannot read entry " + std::to_string(i) + "'s data");
            if (!writeAt(image.get(), buffer.data(), n, at + done))
                return fail(why, "cannot write " + out + ": " + std::strerror(errno));
            done += n;
        }
    }
    return true;
}

}  // namespace talmo::testkit
