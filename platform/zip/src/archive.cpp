// ZIP reading over minizip: the central directory is listed and every entry's local header and
// data range checked against the file once at opening, so that a later read never leaves the file
// or lands in another entry's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <ioapi.h>
#include <unzip.h>
#include <zlib.h>

#include "win/path.h"
#include "win/zip.h"

namespace talmo::zip {

namespace {

// Lists and extracts ZIP entries through minizip, which gets its bytes from a buffered, read-only
// file backend defined here. Opening checks the path and the end record, then walks the directory
// once, storing each entry's fields and its position under the same index. Reading returns to that
// position, takes the raw bytes, inflates them if needed, and counts size and CRC-32 on the way to
// the sink. Reads of one archive share a minizip handle and two buffers, so they must not overlap,
// not even by a sink calling read on the same archive.
constexpr std::size_t kChunk = 65536;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr long kEndSearch = 65535 + 22;  // the comment's largest size and the record

// Whether the file's tail holds a whole end-of-central-directory record (minizip accepts one
// cut short).
bool hasEndRecord(const std::string& native, std::uint64_t fileSize) {
    FILE* f = std::fopen(native.c_str(), "rb");
    if (!f) return false;
    const std::uint64_t span = std::min<std::uint64_t>(fileSize, kEndSearch);
    std::vector<unsigned char> tail(span);
    bool found = false;
    if (fseeko(f, static_cast<off_t>(fileSize - span), SEEK_SET) == 0 &&
        std::fread(tail.data(), 1, span, f) == span) {
        // The signature counts only with the record's 22 fixed bytes present: a 22-byte file is
        // tried at i = 0, a 21-byte one not at all. Adding on the left avoids the wrap that size()
        // - 22 would give on a short tail.
        for (std::size_t i = 0; i + 22 <= tail.size() && !found; ++i)
            found = (tail[i] | tail[i + 1] << 8 | tail[i + 2] << 16 |
                     static_cast<std::uint32_t>(tail[i + 3]) << 24) == kEndOfDirectory;
    }
    std::fclose(f);
    return found;
}

// Tells whether read can decode the entry. Listing skips the header and range checks for other
// entries, so one of them does not keep the archive from opening; read then refuses it with its
// own error.
bool supported(const Entry& e) {
    return !e.encrypted && (e.method == 0 || e.method == Z_DEFLATED);
}

// Half-open: end is the first byte after the data, so an entry may begin exactly where another
// ends.
struct Range {
    std::uint64_t begin, end;
};

// minizip's own file functions go through stdio: a seek and two reads (4 KiB, then the rest) for
// each 16 KiB of compressed data. These read through one buffer with pread, so the directory's
// small reads and the data's sequential ones each cost at most one system call.
struct Source {
    int fd = -1;
    // The logical position. pread takes its offset from here, and the descriptor's own offset
    // plays no part.
    std::uint64_t pos = 0;
    int error = 0;
    std::vector<unsigned char> cache = std::vector<unsigned char>(kChunk);
    // The cache holds the file's bytes from cacheStart up to cacheStart + cacheSize. A size of 0
    // makes every lookup miss at first.
    std::uint64_t cacheStart = 0;
    std::size_t cacheSize = 0;
};

voidpf sourceOpen(voidpf, const void* path, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    const int fd = ::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // minizip holds this pointer as its stream handle until sourceClose deletes it.
    auto* s = new Source;
    s->fd = fd;
    return s;
}

// Copies from the cache while the position lies inside it, otherwise reads from the file. A
// 30-byte request on a miss fills the cache and is served on the next pass; a 70000-byte one goes
// straight into the caller's buffer. The result is below size only at the end of the file or on an
// error.
uLong sourceRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<Source*>(stream);
    auto* out = static_cast<unsigned char*>(buf);
    uLong done = 0;
    while (done < size) {
        if (s->pos >= s->cacheStart && s->pos < s->cacheStart + s->cacheSize) {
            const std::size_t at = static_cast<std::size_t>(s->pos - s->cacheStart);
            const std::size_t n = std::min<std::size_t>(s->cacheSize - at, size - done);
            std::memcpy(out + done, s->cache.data() + at, n);
            done += n;
            s->pos += n;
            continue;
        }
        const bool direct = size - done >= s->cache.size();
        unsigned char* into = direct ? out + done : s->cache.data();
        const std::size_t want = direct ? size - done : s->cache.size();
        const ssize_t n = pread(s->fd, into, want, static_cast<off_t>(s->pos));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file and sets no error, which lets sourceError tell a
        // short file from a failed read.
        if (n < 0) s->error = errno;
        if (n <= 0) break;
        if (direct) {
            done += static_cast<uLong>(n);
            s->pos += static_cast<std::uint64_t>(n);
        } else {
            // Neither done nor pos moves here; the next pass finds pos in the cache and does the
            // copy.
            s->cacheStart = s->pos;
            s->cacheSize = static_cast<std::size_t>(n);
        }
    }
    return done;
}

// Zero bytes written signals failure; sourceOpen has already turned down modes that write.
uLong sourceWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T sourceTell(voidpf, voidpf stream) {
    return static_cast<Source*>(stream)->pos;
}

long sourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Source*>(stream);
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            s->pos = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            // The offset is unsigned, so a step back arrives as a huge number and the sum wraps to
            // the right place: from 100, adding 2^64 - 10 gives 90.
            s->pos += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END: {
            struct stat st {};
            if (fstat(s->fd, &st) != 0) return -1;
            s->pos = static_cast<std::uint64_t>(st.st_size) + offset;
            return 0;
        }
        default:
            return -1;
    }
}

int sourceClose(voidpf, voidpf stream) {
    auto* s = static_cast<Source*>(stream);
    // The Source is deleted even if close reports a failure, so the handle is dead after this call
    // in either case.
    const int rc = ::close(s->fd);
    delete s;
    return rc;
}

int sourceError(voidpf, voidpf stream) {
    return static_cast<Source*>(stream)->error;
}

}  // namespace

const char* describe(Error error) noexcept {
    // There is no default label, so a compiler can warn when a new error has no text. The return
    // at the end serves values outside the enum.
    switch (error) {
        case Error::none:
            return "no error";
        case Error::missing:
            return "the file does not exist";
        case Error::unreadable:
            return "the file cannot be read";
        case Error::notZip:
            return "the file is not a ZIP archive";
        case Error::damaged:
            return "the archive is damaged (its directory, a header or an offset is wrong)";
        case Error::tooLarge:
            return "the archive holds too many entries or too much data";
        case Error::unsupportedMethod:
            return "the entry uses a compression method other than stored or deflate";
        case Error::encrypted:
            return "the entry is encrypted";
        case Error::checksum:
            return "the entry's data does not match its CRC-32";
        case Error::size:
            return "the entry's data does not match its stored size";
        case Error::data:
            return "the entry's compressed data is damaged";
        case Error::stopped:
            return "the entry's data could not be stored";
    }
    return "unknown error";
}

bool Entry::isFolder() const noexcept {
    return (!rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\')) ||
           (dosAttributes() & 0x10) != 0;
}

bool Entry::isSymbolicLink() const noexcept {
    // The high word is a Unix mode only if a Unix host wrote it. For 0xA1FF0000 it is 0120777, and
    // masking off the permissions leaves 0120000, a link.
    return hostSystem == 3 && ((externalAttributes >> 16) & 0170000) == 0120000;
}

struct Archive::Impl {
    unzFile file = nullptr;
    std::vector<Entry> entries;
    std::vector<unz64_file_pos> positions;
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> output;

    // Also closes the handle when open gives up halfway, since the unique_ptr to the Impl goes out
    // of scope there.
    ~Impl() {
        if (file) unzClose(file);
    }

    Error list(std::uint64_t fileSize, const Limits& limits);
};

Error Archive::Impl::list(std::uint64_t fileSize, const Limits& limits) {
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(file, &global) != UNZ_OK) return Error::damaged;
    // Checked before the reserves, so that a huge claimed count cannot cause a huge allocation.
    if (global.number_entry > limits.maxEntries) return Error::tooLarge;
    const auto count = static_cast<std::size_t>(global.number_entry);
    entries.reserve(count);
    positions.reserve(count);
    std::vector<Range> ranges;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if ((i == 0 ? unzGoToFirstFile(file) : unzGoToNextFile(file)) != UNZ_OK)
            return Error::damaged;
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return Error::damaged;
        Entry e;
        // The first call supplied the name's length and the second fills exactly that many bytes,
        // with no room for a terminator.
        e.rawName.assign(info.size_filename, '\0');
        if (info.size_filename > 0 &&
            unzGetCurrentFileInfo64(file, nullptr, e.rawName.data(), info.size_filename, nullptr, 0,
                                    nullptr, 0) != UNZ_OK)
            return Error::damaged;
        e.utf8 = (info.flag & 0x800) != 0;
        e.method = static_cast<std::uint16_t>(info.compression_method);
        e.encrypted = (info.flag & 1) != 0;
        e.compressedSize = info.compressed_size;
        e.size = info.uncompressed_size;
        e.crc = static_cast<std::uint32_t>(info.crc);
        e.dosDateTime = static_cast<std::uint32_t>(info.dosDate);
        e.externalAttributes = static_cast<std::uint32_t>(info.external_fa);
        e.hostSystem = static_cast<std::uint8_t>(info.version >> 8);
        // Compares with what is left of the limit, because total + e.size could wrap. With a limit
        // of 100 and 70 used, a size of 40 exceeds the remaining 30 and is refused.
        if (e.size > limits.maxTotalSize - std::min(total, limits.maxTotalSize))
            return Error::tooLarge;
        total += e.size;
        unz64_file_pos pos{};
        if (unzGetFilePos64(file, &pos) != UNZ_OK) return Error::damaged;
        if (supported(e)) {
            // A raw open checks the local header against the directory without inflating.
            int method = 0, level = 0;
            if (unzOpenCurrentFile2(file, &method, &level, 1) != UNZ_OK) return Error::damaged;
            const std::uint64_t begin = unzGetCurrentFileZStreamPos64(file);
            unzCloseCurrentFile(file);
            // Testing begin first keeps the subtraction from wrapping, and passing both tests
            // keeps the sum below from overflowing. In a 1000-byte file, data at 900 may be 100
            // bytes long but not 101.
            if (begin > fileSize || e.compressedSize > fileSize - begin) return Error::damaged;
            // An empty entry occupies no bytes and so cannot overlap another.
            if (e.compressedSize > 0) ranges.push_back({begin, begin + e.compressedSize});
        }
        entries.push_back(std::move(e));
        positions.push_back(pos);
    }
    // Once sorted by start, comparing neighbours is enough. 40-90 followed by 80-120 fails because
    // 80 < 90, while 40-80 followed by 80-120 passes.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end) return Error::damaged;  // overlapping entries
    return Error::none;
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;

std::unique_ptr<Archive> Archive::open(std::u16string_view windowsPath, Error& error,
                                       const Limits& limits) {
    // From here on, error is set ahead to what the next steps would mean if they failed, so their
    // early returns need not set it.
    error = Error::missing;
    std::optional<std::string> native = fs::toNative(windowsPath);
    if (!native) return nullptr;
    struct stat st {};
    if (stat(native->c_str(), &st) != 0) {
        error = (errno == ENOENT || errno == ENOTDIR) ? Error::missing : Error::unreadable;
        return nullptr;
    }
    error = Error::unreadable;
    // Tested before the file is opened, since opening a FIFO for reading could block.
    if (!S_ISREG(st.st_mode)) return nullptr;
    // hasEndRecord also answers false when it cannot open the file, so without this probe a
    // permission problem would be reported as notZip.
    if (FILE* probe = std::fopen(native->c_str(), "rb"))
        std::fclose(probe);
    else
        return nullptr;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    error = Error::notZip;
    if (!hasEndRecord(*native, fileSize)) return nullptr;
    auto impl = std::make_unique<Impl>();
    zlib_filefunc64_def io{sourceOpen, sourceRead,  sourceWrite, sourceTell,
                           sourceSeek, sourceClose, sourceError, nullptr};
    impl->file = unzOpen2_64(native->c_str(), &io);
    if (!impl->file) {
        // The end record was found above, so a refusal by minizip counts as damage and not as a
        // foreign file.
        error = Error::damaged;
        return nullptr;
    }
    error = impl->list(fileSize, limits);
    if (error != Error::none) return nullptr;
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<Archive>(new Archive(std::move(impl)));
}

const std::vector<Entry>& Archive::entries() const noexcept {
    return impl_->entries;
}

Error Archive::read(std::size_t index,
                    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    Impl& d = *impl_;
    if (index >= d.entries.size()) return Error::damaged;
    const Entry& e = d.entries[index];
    // Must come before the next test, because supported() is false for encrypted entries too and
    // would hide the reason.
    if (e.encrypted) return Error::encrypted;
    if (!supported(e)) return Error::unsupportedMethod;
    if (unzGoToFilePos64(d.file, &d.positions[index]) != UNZ_OK) return Error::damaged;
    // The stored bytes are taken raw and inflated here: minizip stops handing out data at the
    // stored size, so an entry whose data runs on past it would pass as whole.
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(d.file, &method, &level, 1) != UNZ_OK) return Error::damaged;
    const bool deflated = e.method == Z_DEFLATED;
    z_stream z{};
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
    if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        unzCloseCurrentFile(d.file);
        return Error::data;
    }
    d.buffer.resize(kChunk);
    d.output.resize(deflated ? kChunk : 0);
    std::uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ended = !deflated;  // the deflate stream's own end was met
    Error result = Error::none;
    // Never more than the stored size reaches the sink.
    auto hand = [&](const unsigned char* data, std::size_t n) {
        // total never exceeds e.size because of this very test, so the subtraction cannot wrap.
        // With a size of 100 and 90 delivered, a piece of 20 is refused whole, and the sink sees
        // none of it.
        if (n > e.size - total) {
            result = Error::size;
            return false;
        }
        total += n;
        crc = crc32(crc, data, static_cast<uInt>(n));
        if (!sink(std::span<const std::uint8_t>(data, n))) {
            result = Error::stopped;
            return false;
        }
        return true;
    };
    while (result == Error::none) {
        const int n = unzReadCurrentFile(d.file, d.buffer.data(), kChunk);
        if (n < 0) {
            result = n == UNZ_ERRNO ? Error::unreadable : Error::data;
            break;
        }
        if (n == 0) break;
        if (!deflated) {
            // The answer can be ignored: on refusal hand sets result, which ends the loop.
            hand(d.buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (ended) break;  // what follows the deflate stream's end is never data
        z.next_in = d.buffer.data();
        z.avail_in = static_cast<uInt>(n);
        // One input piece can inflate to many output buffers, so this repeats until a pass leaves
        // room in the output.
        for (;;) {
            z.next_out = d.output.data();
            z.avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible. If the last pass used up the
            // input just as it filled the output, this one produces 0 bytes, leaves avail_out at
            // kChunk and breaks off below to fetch more input.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                result = Error::data;
                break;
            }
            const std::size_t produced = kChunk - z.avail_out;
            // Runs before the end test, since the call that returns Z_STREAM_END can deliver the
            // last bytes as well.
            if (produced > 0 && !hand(d.output.data(), produced)) break;
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (z.avail_out != 0) break;  // every input byte taken: the next piece is needed
        }
    }
    // Every way out of the loop passes here, so the inflate state and the open entry are released
    // before the result is judged.
    if (deflated) inflateEnd(&z);
    unzCloseCurrentFile(d.file);
    if (result != Error::none) return result;
    // hand has already stopped data that is too long, so a difference here means too little
    // arrived.
    if (total != e.size) return Error::size;
    // An empty entry may be stored as deflated with no bytes at all.
    if (!ended && e.compressedSize > 0) return Error::data;
    if (static_cast<std::uint32_t>(crc) != e.crc) return Error::checksum;
    return Error::none;
}

}  // namespace talmo::zip
