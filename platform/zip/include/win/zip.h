// ZIP archives, read-only: the central directory in its own order and the entries' data, each
// checked against its stored CRC-32 and size. Archives are outside input: every size and offset
// is checked before it is used, and a damaged archive gives an error, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace talmo::zip {

enum class Error {
    none,
    missing,            // the file or a folder on its way does not exist
    unreadable,         // the file exists but cannot be opened or read
    notZip,             // no end-of-central-directory record: not a ZIP archive
    damaged,            // the central directory or an entry's header or offsets are wrong
    tooLarge,           // more entries or more declared bytes than the limits allow
    unsupportedMethod,  // an entry compressed other than stored or deflated
    encrypted,          // an encrypted entry (no password is ever set)
    checksum,           // the data does not match the stored CRC-32
    size,               // the data is shorter or longer than the stored size
    data,               // the compressed data is damaged
    stopped,            // the receiver of the data refused it
};

// A short English text for an error ("the archive is not a ZIP file").
TALMO_API const char* describe(Error error) noexcept;

// One central-directory entry.
struct Entry {
    std::string rawName;  // the name's bytes as stored ("/" separators as the format has them)
    bool utf8 = false;    // general-purpose flag bit 11: the name is UTF-8
    std::uint16_t method = 0;
    bool encrypted = false;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t dosDateTime = 0;  // MS-DOS date in the high word, time in the low word
    std::uint32_t externalAttributes = 0;
    std::uint8_t hostSystem = 0;  // high byte of "version made by" (0 MS-DOS, 3 Unix)

    // A folder: the name ends with "/" (or "\"), or the MS-DOS directory attribute is set.
    bool isFolder() const noexcept;
    // A symbolic link: a Unix host's mode in the high word says S_IFLNK.
    bool isSymbolicLink() const noexcept;
    // The MS-DOS attribute bits (read-only 1, hidden 2, system 4, directory 0x10, archive 0x20).
    std::uint32_t dosAttributes() const noexcept { return externalAttributes & 0xFF; }
};

struct Limits {
    std::size_t maxEntries = 65535;
    std::uint64_t maxTotalSize = std::uint64_t{1} << 30;  // declared uncompressed bytes
};

class TALMO_API Archive {
  public:
    // Opens the archive at a Windows-form path read-only and reads its central directory. Null
    // on failure, with `error` set.
    static std::unique_ptr<Archive> open(std::u16string_view windowsPath, Error& error,
                                         const Limits& limits = {});
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::vector<Entry>& entries() const noexcept;

    // Reads entry `index` whole, handing its data to `sink` in pieces of at most 64 KiB. The
    // entry fails when its data ends early, runs past its stored size or misses its CRC-32; the
    // sink may already have received part of it then. A sink answering false stops the read.
    Error read(std::size_t index, const std::function<bool(std::span<const std::uint8_t>)>& sink);

    struct Impl;

  private:
    explicit Archive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace talmo::zip
