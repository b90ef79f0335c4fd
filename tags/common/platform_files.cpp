// The tag code's file seam over the platform's C runtime streams and file functions.
#include <cstdio>

#include "byte_source.h"
#include "win/file.h"
#include "write_access.h"

namespace talmo::tags {

namespace {

class StreamFile final : public WritableFile {
  public:
    explicit StreamFile(FILE* f) : f_(f) {
        // The parsers buffer what they need themselves (CachedSource).
        std::setvbuf(f_, nullptr, _IONBF, 0);
    }
    ~StreamFile() override { std::fclose(f_); }

    std::int64_t size() override {
        if (size_ < 0) {
            if (_fseeki64(f_, 0, SEEK_END) != 0) return -1;
            size_ = _ftelli64(f_);
        }
        return size_;
    }
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0 || _fseeki64(f_, offset, SEEK_SET) != 0) return 0;
        return std::fread(buffer, 1, count, f_);
    }
    bool write(std::int64_t offset, const void* data, std::size_t count) override {
        if (offset < 0 || _fseeki64(f_, offset, SEEK_SET) != 0) return false;
        bool ok = std::fwrite(data, 1, count, f_) == count && std::fflush(f_) == 0;
        if (ok && size_ >= 0 && offset + static_cast<std::int64_t>(count) > size_)
            size_ = offset + static_cast<std::int64_t>(count);
        return ok;
    }
    bool truncate(std::int64_t) override { return false; }
    bool flush() override { return std::fflush(f_) == 0; }

  private:
    FILE* f_;
    std::int64_t size_ = -1;
};

class PlatformFileSystem final : public FileSystem {
  public:
    std::unique_ptr<ByteSource> openRead(const std::u16string& path) override {
        FILE* f = _wfopen(path.c_str(), u"rb");
        if (!f) return nullptr;
        return std::make_unique<StreamFile>(f);
    }
    std::unique_ptr<WritableFile> openReadWrite(const std::u16string& path) override {
        if (isReadOnlyFile(path)) return nullptr;
        FILE* f = _wfopen(path.c_str(), u"rb+");
        if (!f) return nullptr;
        return std::make_unique<StreamFile>(f);
    }
    std::unique_ptr<WritableFile> createBeside(const std::u16string& besidePath,
                                               std::u16string& tempPath) override {
        std::size_t slash = besidePath.find_last_of(u"\\/");
        std::u16string folder = slash == std::u16string::npos ? u"." : besidePath.substr(0, slash);
        char16_t name[MAX_PATH + 16] = {};
        if (GetTempFileNameW(folder.c_str(), u"tag", 0, name) == 0) return nullptr;
        tempPath = name;
        FILE* f = _wfopen(name, u"rb+");
        if (!f) {
            DeleteFileW(name);
            return nullptr;
        }
        return std::make_unique<StreamFile>(f);
    }
    bool replace(const std::u16string& from, const std::u16string& to) override {
        // The music file keeps its permissions: the new file takes the old one's attributes.
        return ReplaceFileW(to.c_str(), from.c_str(), nullptr, 0, nullptr, nullptr) != 0;
    }
    void remove(const std::u16string& path) override { DeleteFileW(path.c_str()); }
};

}  // namespace

FileSystem& platformFileSystem() {
    static PlatformFileSystem files;
    return files;
}

}  // namespace talmo::tags
