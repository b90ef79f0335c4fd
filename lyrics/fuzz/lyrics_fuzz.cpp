// libFuzzer target: any bytes as an MP3 file for the finder, the record reader over what it
// finds (and over the bytes themselves), the MPEG scan, and the writers into memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>

#include "lyrics_file.h"
#include "mpeg_duration.h"
#include "record.h"

namespace {

using talmo::tags::ByteSource;
using talmo::tags::MemorySource;
using talmo::tags::WritableFile;

// A view of a byte vector that MemoryFiles owns. It holds only a reference, so a write shows at
// once in the map, and the map entry must outlive the object.
class MemoryFile final : public WritableFile {
  public:
    explicit MemoryFile(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0 || static_cast<std::size_t>(offset) >= bytes_.size()) return 0;
        const std::size_t n = std::min(count, bytes_.size() - static_cast<std::size_t>(offset));
        if (n) std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }
    bool write(std::int64_t offset, const void* data, std::size_t count) override {
        if (offset < 0) return false;
        if (count == 0) return true;
        // Writing past the end grows the vector and leaves a gap as zeros: 4 bytes at offset 10 of
        // a 12-byte file make it 14 long.
        if (bytes_.size() < static_cast<std::size_t>(offset) + count)
            bytes_.resize(static_cast<std::size_t>(offset) + count);
        std::memcpy(bytes_.data() + offset, data, count);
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

// Keeps the files in a map, keyed by path. A std::map does not move its entries, so an open
// MemoryFile stays valid when a temporary file is added beside it.
class MemoryFiles final : public talmo::tags::FileSystem {
  public:
    std::map<std::u16string, std::vector<std::uint8_t>> files;
    std::unique_ptr<ByteSource> openRead(const std::u16string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return nullptr;
        return std::make_unique<MemoryFile>(it->second);
    }
    std::unique_ptr<WritableFile> openReadWrite(const std::u16string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return nullptr;
        return std::make_unique<MemoryFile>(it->second);
    }
    std::unique_ptr<WritableFile> createBeside(const std::u16string& besidePath,
                                               std::u16string& tempPath) override {
        tempPath = besidePath + u".tmp";
        files[tempPath].clear();
        return std::make_unique<MemoryFile>(files[tempPath]);
    }
    bool replace(const std::u16string& from, const std::u16string& to) override {
        // The bytes move into the target's existing entry, so a reader still open on the target
        // keeps a valid reference. The source entry is erased next, so a MemoryFile on it must be
        // gone by now.
        files[to] = std::move(files[from]);
        files.erase(from);
        return true;
    }
    void remove(const std::u16string& path) override { files.erase(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talmo::lyrics;
    static PlayerTable players;
    MemoryFiles files;
    const std::u16string path = u"C:\\fuzz.mp3";
    files.files[path].assign(data, data + size);

    std::vector<std::uint8_t> record;
    findLyricRecord(files, path, players, record);
    LyricSlot slot;
    loadLyricRecord(record, players, false, slot);
    // The raw input goes straight to the record reader too, so that inputs without a usable tag
    // still exercise it.
    loadLyricRecord(std::span<const std::uint8_t>(data, size), players, false, slot);
    itemAt(slot, 1000);

    MemorySource source(data, size);
    scanMpegDuration(source, 0);

    // The fixed seed keeps a run repeatable for the same input.
    std::mt19937 rng(1);
    CurrentPlayer player;
    const std::vector<std::uint8_t> mine =
        buildLyricRecord(player, {{kFirstPiece, 100, u"fuzz"}}, 128, rng);
    // The writers come first so that the deletions have a frame to find. For an input without a
    // tag, the wide writer creates one, the narrow writer replaces its frame, the wide deletion
    // removes it and the narrow one finds nothing left.
    writeMp3Wide(files, path, mine, players);
    writeMp3Narrow(files, path, mine);
    deleteMp3Wide(files, path);
    deleteMp3Narrow(files, path);
    return 0;
}
