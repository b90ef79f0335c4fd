// The file seam over the platform's file layer: C-runtime streams opened by Windows-form path,
// Win32 file functions for folders, renames and copies.
#include "files.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "win/file.h"
#include "win/path.h"

namespace talmo::devicedb {

struct StreamFile::Impl {
    std::FILE* f = nullptr;
    std::u16string path;
};

StreamFile::StreamFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamFile::~StreamFile() {
    if (impl_ && impl_->f) {
        std::fclose(impl_->f);
    }
}

std::unique_ptr<StreamFile> StreamFile::open(const std::u16string& path, const char* mode) {
    std::u16string wideMode;
    for (const char* p = mode; *p; ++p) {
        wideMode.push_back(static_cast<char16_t>(*p));
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->f = _wfopen(path.c_str(), wideMode.c_str());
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
    return position >= 0 && _fseeki64(impl_->f, position, SEEK_SET) == 0;
}

bool StreamFile::seekToEnd() {
    return _fseeki64(impl_->f, 0, SEEK_END) == 0;
}

std::int64_t StreamFile::tell() {
    return _ftelli64(impl_->f);
}

bool StreamFile::flush() {
    return std::fflush(impl_->f) == 0;
}

std::int64_t StreamFile::size() {
    const std::int64_t position = _ftelli64(impl_->f);
    if (position < 0 || _fseeki64(impl_->f, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t end = _ftelli64(impl_->f);
    _fseeki64(impl_->f, position, SEEK_SET);
    return end;
}

bool StreamFile::truncate(std::int64_t length) {
    if (std::fflush(impl_->f) != 0) {
        return false;
    }
    // The file layer offers no way yet to cut an open stream: cut the file it names.
    const auto native = talmo::fs::toNative(impl_->path);
    if (!native) {
        return false;
    }
    std::error_code ec;
    std::filesystem::resize_file(*native, static_cast<std::uintmax_t>(length), ec);
    return !ec;
}

bool StreamFile::close() {
    const bool ok = std::fclose(impl_->f) == 0;
    impl_->f = nullptr;
    return ok;
}

bool fileExists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isFolder(const std::u16string& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool createFolder(const std::u16string& path) {
    return CreateDirectoryW(path.c_str(), nullptr) != FALSE;
}

bool deleteFile(const std::u16string& path) {
    return DeleteFileW(path.c_str()) != FALSE;
}

bool replaceFile(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool copyFileOver(const std::u16string& from, const std::u16string& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool setNormalAttributes(const std::u16string& path) {
    return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != FALSE;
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
// ---------------------------------------------------------------------------------- Interim:
// excludes the threads of this process only, until the file layer's named mutexes land.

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
