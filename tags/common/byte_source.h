// Byte access for the tag servers' parsers: the readers and the writer work on these seams, so the
// same parsing runs on files, on memory (tests, fuzzing) and on files whose operations fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talmo::tags {

// Random-access reads. A read answers the number of bytes it delivered; fewer than asked means
// the end of the data or a failure, which the parsers treat alike.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::int64_t size() = 0;
    virtual std::size_t read(std::int64_t offset, void* buffer, std::size_t count) = 0;
};

class MemorySource final : public ByteSource {
  public:
    MemorySource(const void* data, std::size_t size)
        : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    explicit MemorySource(const std::vector<std::uint8_t>& bytes)
        : MemorySource(bytes.data(), bytes.size()) {}
    std::int64_t size() override { return static_cast<std::int64_t>(size_); }
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Serves small reads from windows of the underlying source, so a parser that walks a file in
// small steps costs a few large reads. Two windows are kept: a parser that looks at the audio
// after the tag and then comes back to the tag (or the reverse) reads neither part twice. Reads
// larger than the window go straight through.
//
// The windows' room of the usual size is kept by each thread for its next source: a crawl reads
// thousands of files one after another, and room handed back to the allocator after each one
// came back as fresh pages (a fault and zeroing each) at the next.
class CachedSource final : public ByteSource {
  public:
    static constexpr std::size_t kDefaultWindow = 64 * 1024;

    explicit CachedSource(ByteSource& inner, std::size_t window = kDefaultWindow)
        : inner_(inner), window_(window) {}
    ~CachedSource() override;
    CachedSource(const CachedSource&) = delete;
    CachedSource& operator=(const CachedSource&) = delete;
    std::int64_t size() override;
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override;

  private:
    struct Window {
        std::unique_ptr<std::uint8_t[]> room;  // window_ bytes, once the window was first filled
        std::size_t size = 0;                  // the bytes it holds
        std::int64_t offset = 0;
        bool holds(std::int64_t at) const {
            return size != 0 && at >= offset && at < offset + static_cast<std::int64_t>(size);
        }
    };
    std::unique_ptr<std::uint8_t[]> takeRoom() const;
    void keepRoom(std::unique_ptr<std::uint8_t[]> room) const;

    ByteSource& inner_;
    std::size_t window_;
    Window current_;
    Window previous_;
    std::int64_t size_ = -2;
};

// A file open for reading and writing.
class WritableFile : public ByteSource {
  public:
    virtual bool write(std::int64_t offset, const void* data, std::size_t count) = 0;
    virtual bool truncate(std::int64_t size) = 0;
    // Pushes written data to the disk (before the file replaces another).
    virtual bool flush() = 0;
};

// The file operations the tag code needs, on Windows-form paths. The writer never deletes a
// file before its replacement is complete: it writes a new file beside the old one and renames
// it over the old one.
class FileSystem {
  public:
    virtual ~FileSystem() = default;
    virtual std::unique_ptr<ByteSource> openRead(const std::u16string& path) = 0;
    virtual std::unique_ptr<WritableFile> openReadWrite(const std::u16string& path) = 0;
    // A new, empty, uniquely named file in the folder of `besidePath`; its name in `tempPath`.
    virtual std::unique_ptr<WritableFile> createBeside(const std::u16string& besidePath,
                                                       std::u16string& tempPath) = 0;
    // Renames `from` over `to` (same folder), keeping `to`'s permissions.
    virtual bool replace(const std::u16string& from, const std::u16string& to) = 0;
    virtual void remove(const std::u16string& path) = 0;
};

// The platform's files (Windows-form paths through the drive table).
FileSystem& platformFileSystem();

}  // namespace talmo::tags
