// libFuzzer target over the ID3 writer: the input is the old file, kept in memory. A write that
// succeeds must leave a file whose tags read back, and a second write of it must succeed too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "id3.h"

namespace {

using namespace talmo::tags;

class MemoryFile final : public WritableFile {
  public:
    explicit MemoryFile(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override {
        if (count == 0 || offset < 0 || static_cast<std::size_t>(offset) >= bytes_.size()) return 0;
        const std::size_t n = std::min(count, bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }
    bool write(std::int64_t offset, const void* data, std::size_t count) override {
        if (offset < 0 || offset > (std::int64_t{1} << 28)) return false;
        const std::size_t end = static_cast<std::size_t>(offset) + count;
        if (bytes_.size() < end) bytes_.resize(end);
        if (count) std::memcpy(bytes_.data() + offset, data, count);
        return true;
    }
    bool truncate(std::int64_t size) override {
        bytes_.resize(static_cast<std::size_t>(size));
        return true;
    }
    bool flush() override { return true; }

  private:
    std::vector<std::uint8_t>& bytes_;
};

class MemoryFiles final : public FileSystem {
  public:
    std::map<std::u16string, std::vector<std::uint8_t>> files;

    std::unique_ptr<ByteSource> openRead(const std::u16string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return nullptr;
        return std::make_unique<MemorySource>(it->second.data(), it->second.size());
    }
    std::unique_ptr<WritableFile> openReadWrite(const std::u16string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return nullptr;
        return std::make_unique<MemoryFile>(it->second);
    }
    std::unique_ptr<WritableFile> createBeside(const std::u16string& path,
                                               std::u16string& tempPath) override {
        tempPath = path + u".new";
        return std::make_unique<MemoryFile>(files[tempPath]);
    }
    bool replace(const std::u16string& from, const std::u16string& to) override {
        files[to] = std::move(files[from]);
        files.erase(from);
        return true;
    }
    void remove(const std::u16string& path) override { files.erase(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string path = u"E:\\song.mp3";
    MemoryFiles files;
    files.files[path].assign(data, data + size);
    TagRecord record;
    record.title = u"Title";          // Latin-1: encoding 0
    record.artist = u"\uAC00\uC218";  // UTF-16 with a byte-order mark
    record.genre = u"Rock";
    record.year = 2001;
    record.track = 3;
    if (writeTags(files, path, record) != kTagOk) return 0;
    std::vector<std::uint8_t>& written = files.files[path];
    MemorySource source(written.data(), written.size());
    TagRecord back = readTags(source);
    if (back.title != record.title || back.artist != record.artist) __builtin_trap();
    if (writeTags(files, path, record) != kTagOk) __builtin_trap();
    return 0;
}
