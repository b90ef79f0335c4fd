/*
 * Finds a block of records appended to the end of a file and copies each record's data into a file
 * of its own. Open works backwards from the closing marker through version and block header to the
 * opening marker, then walks forward over the records, filling records_. The query methods answer
 * from records_, so they are useful after Open. The copies lie in the folder given to the
 * constructor; a folder held by CTrailerFolder is removed with everything in it when that object
 * dies, so the copies must be used before then.
 */
#include "songinfo/trailer_tag_block.h"

#include <algorithm>
#include <cstring>

#include "win/file.h"
#include "win/handle.h"
#include "win/text.h"

namespace talmo::songinfo {

namespace {

constexpr char kOpening[] = "<VELKAN TAG>";   // 12 bytes
constexpr char kClosing[] = "</VELKAN TAG>";  // 13 bytes
// Lengths without the terminating zero, which is not stored in the file; sizeof on the arrays
// would be one too large.
constexpr std::uint32_t kOpeningSize = 12;
constexpr std::uint32_t kClosingSize = 13;
constexpr std::size_t kCopyBlock = 64 * 1024;

// Assembled byte by byte, so neither alignment nor the machine's byte order matters: 08 01 00 00
// gives 264. The casts keep the top byte's shift unsigned.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The file, read at offsets.
class Input {
  public:
    explicit Input(const std::u16string& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
        LARGE_INTEGER size{};
        // If the open or the size query fails, size_ stays -1 and open() reports false.
        if (handle_ != INVALID_HANDLE_VALUE && GetFileSizeEx(handle_, &size)) size_ = size.QuadPart;
    }
    ~Input() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    // The destructor closes the handle, so a copy would close it a second time.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE && size_ >= 0; }
    std::int64_t size() const { return size_; }

    // Exactly `count` bytes at `at`, or false.
    bool read(std::int64_t at, void* out, std::size_t count) {
        LARGE_INTEGER position{};
        position.QuadPart = at;
        if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return false;
        auto* p = static_cast<std::uint8_t*>(out);
        // ReadFile may deliver less than asked, so the rest is requested again. A read of 0 bytes
        // is the end of the file and must fail, or the loop would not end.
        while (count > 0) {
            DWORD got = 0;
            if (!ReadFile(handle_, p, static_cast<DWORD>(count), &got, nullptr) || got == 0)
                return false;
            p += got;
            count -= got;
        }
        return true;
    }

  private:
    HANDLE handle_;
    std::int64_t size_ = -1;
};

// Copies [at, at + size) of the input into a new file at `path`, created afresh: a file or link
// left at that name is removed first (never followed), and the new file is made only if nothing
// stands there. False when the data could not all be read; a file that cannot be made is skipped.
bool extract(Input& input, std::int64_t at, std::uint32_t size, const std::u16string& path) {
    DeleteFileW(path.c_str());
    HANDLE out = fs::createFileWithMode(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, 0600);
    // At most 64 KB is held at once: 150000 bytes go in pieces of 65536, 65536 and 18928. For size
    // 0 the block is empty and the loop is not entered.
    std::vector<std::uint8_t> block(std::min<std::size_t>(size, kCopyBlock));
    bool readOk = true;
    bool writing = out != INVALID_HANDLE_VALUE;
    for (std::uint32_t done = 0; done < size;) {
        const std::size_t n = std::min<std::size_t>(size - done, block.size());
        if (!input.read(at + done, block.data(), n)) {
            readOk = false;
            break;
        }
        DWORD written = 0;
        // A failed write stops the writing but not the reading, because the result speaks about
        // the input alone.
        if (writing && (!WriteFile(out, block.data(), static_cast<DWORD>(n), &written, nullptr) ||
                        written != n))
            writing = false;
        done += static_cast<std::uint32_t>(n);
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return readOk;
}

}  // namespace

CTrailerTagBlock::CTrailerTagBlock(std::u16string folder) : folder_(std::move(folder)) {
    // Record names are appended with their own backslash, so one at the end is dropped here.
    if (!folder_.empty() && folder_.back() == u'\\') folder_.pop_back();
}

int CTrailerTagBlock::Open(const std::u16string& path) {
    // Emptied before the first check, so a failed Open leaves no records of an earlier file.
    records_.clear();
    header_ = BlockHeader{};
    Input input(path);
    if (!input.open()) return 0;
    const std::int64_t size = input.size();
    if (size <= kClosingSize) return 0;
    std::uint8_t closing[kClosingSize];
    if (!input.read(size - kClosingSize, closing, kClosingSize) ||
        std::memcmp(closing, kClosing, kClosingSize) != 0)
        return 0;
    std::uint8_t version[4];
    // The version is the last four bytes before the closing marker, so it can be tested before the
    // rest of the header is trusted.
    if (size < kClosingSize + 4 || !input.read(size - kClosingSize - 4, version, 4)) return 0;
    if (le32(version) == 0 || le32(version) > 1) return 0;
    const std::int64_t headerAt = size - kClosingSize - kBlockHeaderSize;
    std::uint8_t h[kBlockHeaderSize];
    if (headerAt < 0 || !input.read(headerAt, h, sizeof h)) return 0;
    BlockHeader header;
    header.length = le32(h);
    header.recordCount = le32(h + 4);
    std::memcpy(header.reserved.data(), h + 8, header.reserved.size());
    header.version = le32(h + 264);
    // The block must hold its own markers and header: a shorter length would put the opening
    // marker inside them.
    if (header.length > size || header.length < kOpeningSize + kBlockHeaderSize + kClosingSize)
        return 0;
    // The length covers the block from its opening marker to the end of the file: 1000 in a file
    // of 5000 bytes puts the block at 4000. The check above keeps this from going negative.
    const std::int64_t blockAt = size - header.length;
    std::uint8_t opening[kOpeningSize];
    if (!input.read(blockAt, opening, kOpeningSize) ||
        std::memcmp(opening, kOpening, kOpeningSize) != 0)
        return 0;
    // Stored once both markers and the length have matched; until then header_ keeps its defaults.
    header_ = header;

    // The records lie between the opening marker and the block header; the count only bounds
    // the walk, which ends at the first record that does not fit there.
    std::int64_t at = blockAt + kOpeningSize;
    for (std::uint32_t i = 0; i < header.recordCount; ++i) {
        // Comparing what is left, in 64 bits, avoids adding a size from the file to an offset. The
        // same form guards the data size below.
        if (headerAt - at < kRecordHeaderSize) break;
        std::uint8_t r[kRecordHeaderSize];
        if (!input.read(at, r, sizeof r)) break;
        Record record;
        record.reserved1 = le32(r);
        record.kind = le32(r + 4);
        record.dataSize = le32(r + 8);
        record.reserved2 = le32(r + 12);
        // The bytes from 16 to 271 of the record header are read but not kept.
        std::memcpy(record.reserved3.data(), r + 272, record.reserved3.size());
        at += kRecordHeaderSize;
        if (record.dataSize > headerAt - at) break;
        // The name comes from the loop counter, not from the file's contents. Since the walk stops
        // at the first failure, the number is also the record's position in records_.
        record.file = folder_ + text::format(u"\\thub%d.tmp", static_cast<int>(i));
        // Unreadable data ends the walk, but the records before it are kept and Open still returns
        // 1.
        if (!extract(input, at, record.dataSize, record.file)) break;
        at += record.dataSize;
        records_.push_back(std::move(record));
    }
    return 1;
}

int CTrailerTagBlock::HasPictures() const {
    return std::any_of(records_.begin(), records_.end(),
                       [](const Record& r) { return r.kind <= 3; })
               ? 1
               : 0;
}

int CTrailerTagBlock::GetPictureRecords(std::vector<std::uint32_t>& positions) const {
    int added = 0;
    // Positions are appended to what the caller already has, and the result counts the new ones.
    // Kinds 1, 7, 3 add 0 and 2 and return 2.
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (records_[i].kind <= 3) {
            positions.push_back(static_cast<std::uint32_t>(i));
            ++added;
        }
    return added;
}

std::optional<std::u16string> CTrailerTagBlock::GetRecordFile(std::size_t position) const {
    if (position >= records_.size()) return std::nullopt;
    return records_[position].file;
}

std::u16string createTrailerFolder(const std::u16string& cacheFolder) {
    return fs::createPrivateFolder(cacheFolder, "thub-");
}

CTrailerFolder::~CTrailerFolder() {
    // An empty path means there is no folder to remove.
    if (!path_.empty()) fs::removeTree(path_);
}

}  // namespace talmo::songinfo
