// Interim implementation of the file seam over the C and C++ standard libraries, used until the
// platform's file and thread layers are merged: paths are taken as local paths with backslashes
// turned into slashes, and the named lock excludes threads of this process only.
#include "files.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "win/utf.h"

namespace talmo::devicedb {

namespace fs = std::filesystem;

namespace {
std::string localPath(const std::u16string& path) {
    std::string s = talmo::toUtf8(path);
    for (auto& c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    return s;
}
}  // namespace

struct StreamFile::Impl {
    std::FILE* f = nullptr;
    std::string path;
};

StreamFile::StreamFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamFile::~StreamFile() {
    if (impl_ && impl_->f) {
        std::fclose(impl_->f);
    }
}

std::unique_ptr<StreamFile> StreamFile::open(const std::u16string& path, const char* mode) {
    auto impl = std::make_unique<Impl>();
    impl->path = localPath(path);
    impl->f = std::fopen(impl->path.c_str(), mode);
    if (!impl->f) {
        return nullptr;
    }
    return std::unique_ptr<StreamFile>(new StreamFile(std::move(impl)));
}

bool StreamFile::read(void* buffer, std::size_t n) {
    return n == 0 || std::fread(buffer, 1, n, impl_->f) == n;
}

bool StreamFile::write(const void* buffer, std::size_t n) {
    return n == 0 || std::fwrite(buffer, 1, n, impl_->f) == n;
}

bool StreamFile::seek(std::int64_t position) {
    return position >= 0 && std::fseek(impl_->f, static_cast<long>(position), SEEK_SET) == 0;
}

bool StreamFile::seekToEnd() {
    return std::fseek(impl_->f, 0, SEEK_END) == 0;
}

std::int64_t StreamFile::tell() {
    return std::ftell(impl_->f);
}

bool StreamFile::flush() {
    return std::fflush(impl_->f) == 0;
}

std::int64_t StreamFile::size() {
    std::fflush(impl_->f);
    std::error_code ec;
    const auto n = fs::file_size(impl_->path, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

bool StreamFile::truncate(std::int64_t length) {
    if (std::fflush(impl_->f) != 0) {
        return false;
    }
    std::error_code ec;
    fs::resize_file(impl_->path, static_cast<std::uintmax_t>(length), ec);
    return !ec;
}

bool StreamFile::close() {
    const bool ok = std::fclose(impl_->f) == 0;
    impl_->f = nullptr;
    return ok;
}

bool fileExists(const std::u16string& path) {
    std::error_code ec;
    return fs::exists(localPath(path), ec);
}

bool isFolder(const std::u16string& path) {
    std::error_code ec;
    return fs::is_directory(localPath(path), ec);
}

bool createFolder(const std::u16string& path) {
    std::error_code ec;
    return fs::create_directory(localPath(path), ec);
}

bool deleteFile(const std::u16string& path) {
    std::error_code ec;
    return fs::remove(localPath(path), ec);
}

bool replaceFile(const std::u16string& from, const std::u16string& to) {
    std::error_code ec;
    fs::rename(localPath(from), localPath(to), ec);
    return !ec;
}

bool copyFileOver(const std::u16string& from, const std::u16string& to) {
    std::error_code ec;
    return fs::copy_file(localPath(from), localPath(to), fs::copy_options::overwrite_existing, ec);
}

bool setNormalAttributes(const std::u16string& path) {
    return fileExists(path);
}

bool replaceFileContent(const std::u16string& path, const void* bytes, std::size_t n) {
    const std::u16string temp = path + u".new";
    auto f = StreamFile::open(temp, "wb");
    if (!f) {
        return false;
    }
    const bool ok = f->write(bytes, n) && f->flush() && f->close();
    f.reset();
    if (!ok || !replaceFile(temp, path)) {
        deleteFile(temp);
        return false;
    }
    return true;
}

// ---- Named lock
// ----------------------------------------------------------------------------------

namespace {
struct SharedLock {
    std::mutex m;
    std::thread::id owner;
    int depth = 0;
};
std::mutex gLocksGuard;
std::map<std::u16string, std::shared_ptr<SharedLock>> gLocks;
}  // namespace

struct NamedMutex::Impl {
    std::shared_ptr<SharedLock> lock;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::open(const std::u16string& name) {
    std::lock_guard g(gLocksGuard);
    auto& l = gLocks[name];
    if (!l) {
        l = std::make_shared<SharedLock>();
    }
    auto impl = std::make_unique<Impl>();
    impl->lock = l;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl)));
}

bool NamedMutex::acquire(int timeoutMs) {
    auto& l = *impl_->lock;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard g(l.m);
            if (l.depth == 0 || l.owner == std::this_thread::get_id()) {
                l.owner = std::this_thread::get_id();
                ++l.depth;
                return true;
            }
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool NamedMutex::release() {
    auto& l = *impl_->lock;
    std::lock_guard g(l.m);
    if (l.depth == 0 || l.owner != std::this_thread::get_id()) {
        return false;
    }
    --l.depth;
    return true;
}

}  // namespace talmo::devicedb
