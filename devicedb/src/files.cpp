// The file seam over the platform's file layer: files by Windows-form path through Win32 file
// handles, and the user's named mutexes.
#include "files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win/base.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/handle.h"
#include "win/mounts.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/rename_order.h"
#include "win/shell.h"
#include "win/volume_state.h"
#include "win/whole_reads.h"

namespace talmo::devicedb {

namespace {

std::u16string withFinalBackslash(std::u16string folder) {
    if (folder.empty() || folder.back() != u'\\') {
        folder += u'\\';
    }
    return folder;
}

}  // namespace

struct StreamFile::Impl {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Whether writes may still be only in the cache. A file opened for writing starts so: an
    // earlier process may have left writes there.
    bool unsynced = false;
    // A file opened to read and write ("r+b") is opened to read alone until its first write:
    // on a FAT volume mounted with "flush" every close of a file opened for writing waits a
    // tenth of a second, and a session that only reads never pays it. `path` is where the
    // writing handle is opened then, and `laterWrite` whether it still has to be.
    std::u16string path;
    bool laterWrite = false;
    // Opens the file for writing too, in place of the reading handle, at the same position:
    // only while it is still the very file the reading handle holds (another file put under
    // the name meanwhile is never written for it). False, last error set, otherwise.
    bool writable();
};

bool StreamFile::Impl::writable() {
    if (!laterWrite) {
        return true;
    }
    HANDLE w = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE || w == nullptr) {
        return false;
    }
    talmo::fs::FileIdentity held, opened;
    LARGE_INTEGER zero{}, at{};
    if (!talmo::fs::fileIdentityOf(h, held) || !talmo::fs::fileIdentityOf(w, opened) ||
        held.device != opened.device || held.inode != opened.inode ||
        held.bornNanos != opened.bornNanos || !SetFilePointerEx(h, zero, &at, FILE_CURRENT) ||
        !SetFilePointerEx(w, at, nullptr, FILE_BEGIN)) {
        const DWORD cause = GetLastError();
        CloseHandle(w);
        SetLastError(cause ? cause : ERROR_FILE_INVALID);
        return false;
    }
    CloseHandle(h);
    h = w;
    laterWrite = false;
    unsynced = true;  // an earlier process's writes, as a file opened for writing starts
    return true;
}

StreamFile::StreamFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamFile::~StreamFile() {
    if (impl_ && impl_->h != INVALID_HANDLE_VALUE) {
        CloseHandle(impl_->h);
    }
}

std::unique_ptr<StreamFile> StreamFile::open(const std::u16string& path, const char* mode) {
    const std::string m(mode);
    DWORD access = 0;
    bool later = false;  // opened for writing at its first write
    DWORD disposition = 0;
    if (m == "rb") {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
    } else if (m == "r+b") {
        // On the kernel's FAT a written file's close may wait for the disk: there it is opened
        // for reading alone and for writing at its first write. Elsewhere (FAT through FUSE
        // refuses writes to a file once opened for reading alone) for both at once.
        bool mayWait = false;
        later = talmo::fs::writtenCloseMayWait(path, mayWait) && mayWait;
        access = later ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
    } else if (m == "wb") {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    } else if (m == "w+b") {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
    } else {
        return nullptr;
    }
    HANDLE h =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->h = h;
    impl->unsynced = (access & GENERIC_WRITE) != 0;
    if (later) {
        // Refused at once where it could never be written (a write-protected player), as
        // before; opened for reading only where it could.
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            CloseHandle(h);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        impl->path = path;
        impl->laterWrite = true;
    }
    std::unique_ptr<StreamFile> file(new StreamFile(std::move(impl)));
    if (m == "w+b" && !file->truncate(0)) {
        return nullptr;
    }
    return file;
}

bool StreamFile::read(void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD done = 0;
        if (!ReadFile(impl_->h, p, chunk, &done, nullptr) || done == 0) {
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

bool StreamFile::write(const void* buffer, std::size_t n) {
    if (!impl_->writable()) {
        return false;
    }
    impl_->unsynced = true;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(impl_->h, p, chunk, &done, nullptr) || done == 0) {
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

bool StreamFile::seek(std::int64_t position) {
    if (position < 0) {
        return false;
    }
    LARGE_INTEGER to;
    to.QuadPart = position;
    return SetFilePointerEx(impl_->h, to, nullptr, FILE_BEGIN) != FALSE;
}

bool StreamFile::seekToEnd() {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(impl_->h, zero, nullptr, FILE_END) != FALSE;
}

std::int64_t StreamFile::tell() {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER at;
    if (!SetFilePointerEx(impl_->h, zero, &at, FILE_CURRENT)) {
        return -1;
    }
    return at.QuadPart;
}

bool StreamFile::flush() {
    return true;  // writes go straight to the file; nothing is buffered here
}

bool StreamFile::sync() {
    // A commit that wrote nothing to this file since the last one costs no flush.
    if (impl_->unsynced && FlushFileBuffers(impl_->h) != FALSE) {
        impl_->unsynced = false;
    }
    return !impl_->unsynced;
}

bool StreamFile::syncData() {
    if (impl_->unsynced && talmo::fs::flushFileData(impl_->h) != FALSE) {
        impl_->unsynced = false;
    }
    return !impl_->unsynced;
}

void StreamFile::startWriteback() {
    const std::int64_t end = size();
    if (impl_->unsynced && end > 0) {
        talmo::fs::startFileWriteback(impl_->h, 0, static_cast<std::uint64_t>(end));
    }
}

std::int64_t StreamFile::size() {
    LARGE_INTEGER s;
    return GetFileSizeEx(impl_->h, &s) ? s.QuadPart : -1;
}

talmo::fs::WholeBytes StreamFile::takeWholeRead() {
    return talmo::fs::takeWholeRead(impl_->h);
}

bool StreamFile::settleGrowth(const std::u16string& growthNote) {
    return talmo::fs::settleGrowthNote(growthNote, impl_->h) != FALSE;
}

void forgetWholeReads() {
    talmo::fs::forgetWholeReads();
}

bool StreamFile::truncate(std::int64_t length) {
    if (!impl_->writable()) {
        return false;
    }
    impl_->unsynced = true;
    const std::int64_t position = tell();
    if (position < 0 || !seek(length) || !SetEndOfFile(impl_->h)) {
        return false;
    }
    return seek(position);
}

bool StreamFile::takeSpaceFor(std::int64_t length, const std::u16string& growthNote) {
    const std::int64_t now = size();
    if (now < 0 || length < 0 || !impl_->writable()) {
        return false;
    }
    if (now < length) {
        const auto bytes = static_cast<std::uint64_t>(length);
        return (growthNote.empty()
                    ? talmo::fs::growFileForced(impl_->h, bytes)
                    : talmo::fs::growFileNoted(impl_->h, bytes, growthNote)) != FALSE;
    }
    return now == length || (truncate(length) && sync());
}

bool StreamFile::close() {
    const bool ok = CloseHandle(impl_->h) != FALSE;
    impl_->h = INVALID_HANDLE_VALUE;
    return ok;
}

bool fileExists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool fileStamp(const std::u16string& path, std::int64_t* size, std::uint64_t* writeTime) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    *size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *writeTime = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                 data.ftLastWriteTime.dwLowDateTime;
    return true;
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
    // Written through: on the player's FAT the name must never point at the replaced file's
    // clusters once they are free, which forcing the folder alone does not prevent.
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

struct OrderedReplacement::Impl {
    talmo::fs::OrderedRenames renames;
};

OrderedReplacement::OrderedReplacement() : impl_(std::make_unique<Impl>()) {}

OrderedReplacement::~OrderedReplacement() = default;

bool OrderedReplacement::add(const std::u16string& from, const std::u16string& to) {
    return impl_->renames.Add(from, to) != FALSE;
}

std::size_t OrderedReplacement::run() {
    // Back to back, then one flush of the volume for them all: as lasting as replaceFile's, for
    // one forced write instead of one per file and folder (the renames that failed need none).
    return impl_->renames.RunFlushingVolume();
}

bool makeRoomFor(const std::u16string& folder, const std::vector<std::u16string>& leaves) {
    return leaves.empty() || talmo::fs::makeRoomForNames(folder, leaves) != FALSE;
}

bool emptyFilesThrough(const std::vector<std::u16string>& paths, const std::u16string& aside) {
    const auto emptyOf = [&](const std::u16string& path) {
        return (aside.empty() ? path : aside + path.substr(path.find_last_of(u'\\') + 1)) +
               kEmptyFileSuffix;
    };
    // The empty files' entries come between the forces of a commit's new files and the flush
    // of their folder: a folder grown there would take its cluster in a step whose cut leaves
    // the live entries on it. The room is made first, each folder grown in a step of its own.
    std::vector<std::pair<std::u16string, std::vector<std::u16string>>> folders;
    for (const auto& path : paths) {
        const std::u16string empty = emptyOf(path);
        const std::size_t cut = empty.find_last_of(u'\\');
        const std::u16string folder = empty.substr(0, cut + 1);
        auto it = std::find_if(folders.begin(), folders.end(),
                               [&](const auto& f) { return f.first == folder; });
        if (it == folders.end()) it = folders.insert(folders.end(), {folder, {}});
        it->second.push_back(empty.substr(cut + 1));
    }
    for (const auto& [folder, leaves] : folders) {
        if (!makeRoomFor(folder, leaves)) {
            return false;
        }
    }
    OrderedReplacement order;
    std::vector<std::u16string> made;
    bool ok = true;
    for (const auto& path : paths) {
        const std::u16string empty = emptyOf(path);
        HANDLE h = CreateFileW(empty.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ok = false;
            break;
        }
        CloseHandle(h);
        made.push_back(empty);
        if (!order.add(empty, path)) {
            ok = false;
            break;
        }
    }
    const std::size_t placed = ok ? order.run() : 0;
    // The step's own error for the caller, not what the clean-up meets: an empty file the failed
    // run renamed already is not found to be removed.
    const DWORD cause = ok && placed == paths.size() ? 0 : GetLastError();
    for (std::size_t k = placed; k < made.size(); ++k) {
        deleteFile(made[k]);
    }
    if (cause) {
        SetLastError(cause);
    }
    return ok && placed == paths.size();
}

bool copyFileOver(const std::u16string& from, const std::u16string& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool setNormalAttributes(const std::u16string& path) {
    return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != FALSE;
}

bool syncTogether(const std::vector<StreamFile*>& files) {
    // On a journalling volume flushes that wait together are committed together.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    const auto force = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            if (!files[i]->sync()) {
                ok = false;
            }
        }
    };
    {
        constexpr std::size_t kMostAtOnce = 8;
        std::vector<std::jthread> helpers;
        const std::size_t extra = std::min(files.size(), kMostAtOnce);
        for (std::size_t i = 1; i < extra; ++i) {
            helpers.emplace_back(force);
        }
        force();
    }
    return ok;
}

void closeTogether(std::vector<std::unique_ptr<StreamFile>>& files) {
    {
        std::vector<std::jthread> closers;
        for (std::size_t i = 1; i < files.size(); ++i) {
            closers.emplace_back([&files, i] { files[i].reset(); });
        }
        if (!files.empty()) {
            files[0].reset();
        }
    }
    files.clear();
}

bool syncFolder(const std::u16string& folder) {
    std::u16string path = folder;
    if (path.size() > 3 && path.back() == u'\\') {
        path.pop_back();  // "T:\db\" names the folder "T:\db"; a drive's root keeps its backslash
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        return false;
    }
    const bool ok = FlushFileBuffers(h) != FALSE;
    CloseHandle(h);
    return ok;
}

bool flushVolumeOf(const std::u16string& path) {
    return talmo::fs::flushVolume(path) != FALSE;
}

namespace {

constexpr char kAsidePrefix[] = "devicedb-";
// The file in an engine's private folder that the engine holds locked for as long as the folder
// is its own: the kernel lets the lock go when the process ends, however it ends.
constexpr char16_t kOwnerFile[] = u"owner";
// A folder without its owner file is an engine's only for the moment between its making and
// its owner file's (or one of an engine that kept none): this old, it is no live engine's.
constexpr auto kOwnerlessAge = std::chrono::minutes(1);

std::mutex g_ownersMu;
// The owner files this process holds, by their folder's path (without a final backslash).
std::map<std::u16string, HANDLE>& heldOwners() {
    static std::map<std::u16string, HANDLE> owners;  // freed when the module is unloaded
    return owners;
}

std::u16string keyOf(const std::u16string& path) {
    std::u16string p = path;
    while (p.size() > 1 && p.back() == u'\\') {
        p.pop_back();
    }
    return p;
}

std::u16string ownerFileOf(const std::u16string& folder) {
    return folder + u"\\" + kOwnerFile;
}

// Takes the owner lock of a folder just made, under a name of its own first and renamed to the
// owner file once held, so that no owner file is ever seen unlocked while its engine lives.
bool holdOwner(const std::u16string& folder) {
    const std::u16string taking = ownerFileOf(folder) + u".new";
    HANDLE h = CreateFileW(taking.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!talmo::fs::lockFileOwner(h) || !MoveFileW(taking.c_str(), ownerFileOf(folder).c_str())) {
        CloseHandle(h);
        DeleteFileW(taking.c_str());
        return false;
    }
    std::lock_guard lock(g_ownersMu);
    heldOwners()[folder] = h;
    return true;
}

// Whether the engine that made `folder` is gone: its owner file's lock is free (then held in
// *lock), or it has none and is older than any engine's making of one.
bool ownerGone(const std::u16string& folder, HANDLE* lock) {
    *lock = CreateFileW(ownerFileOf(folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*lock != INVALID_HANDLE_VALUE) {
        if (talmo::fs::lockFileOwner(*lock)) {
            return true;
        }
        CloseHandle(*lock);
        *lock = INVALID_HANDLE_VALUE;
        return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetLastError() != ERROR_FILE_NOT_FOUND ||
        !GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return std::chrono::nanoseconds(now - talmo::fs::unixNanosFromFileTime(data.ftLastWriteTime)) >
           kOwnerlessAge;
}

}  // namespace

void removeGoneEnginesFolders(const std::u16string& cacheFolder) {
    const std::u16string parent = keyOf(cacheFolder);
    if (parent.empty()) {
        return;
    }
    std::vector<std::u16string> candidates;
    WIN32_FIND_DATAW found;
    const std::u16string pattern =
        parent + u"\\" + std::u16string(kAsidePrefix, kAsidePrefix + sizeof kAsidePrefix - 1) +
        u"*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // A link is no engine's folder: nothing is followed out of the cache.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            candidates.push_back(parent + u"\\" + found.cFileName);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::u16string& folder : candidates) {
        {
            std::lock_guard lock(g_ownersMu);
            if (heldOwners().count(folder) != 0) {
                continue;  // one of this process's own engines
            }
        }
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (!ownerGone(folder, &lock)) {
            continue;
        }
        // Removed while its lock is held here, so that no other sweep takes it meanwhile.
        talmo::fs::removeTree(folder);
        if (lock != INVALID_HANDLE_VALUE) {
            CloseHandle(lock);
        }
    }
}

std::u16string engineCacheFolder() {
    char16_t cache[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE, nullptr, 0,
                                cache))) {
        return {};
    }
    return withFinalBackslash(cache) + u"talmo";
}

std::u16string privateFolderOnVolumeOf(const std::u16string& folder) {
    const std::u16string ours = engineCacheFolder();
    if (ours.empty() || (!isFolder(ours) && !createFolder(ours))) {
        return {};
    }
    removeGoneEnginesFolders(ours);
    std::u16string there = folder;
    if (there.size() > 3 && there.back() == u'\\') {
        there.pop_back();
    }
    // Only a folder the set's files can be renamed from serves: on one mount, not merely on one
    // device (a folder bound onto the player's place is a mount of its own).
    bool same = false;
    if (!talmo::fs::onOneMount(there, ours, same) || !same) {
        return {};
    }
    const std::u16string made = talmo::fs::createPrivateFolder(ours, kAsidePrefix);
    if (made.empty() || holdOwner(keyOf(made))) {
        return made;
    }
    talmo::fs::removeTree(made);
    return {};
}

bool removeFolderTree(const std::u16string& folder) {
    const bool removed = talmo::fs::removeTree(folder) != FALSE;
    // The owner lock of one of this process's private folders goes with the folder.
    std::lock_guard lock(g_ownersMu);
    const auto held = heldOwners().find(keyOf(folder));
    if (held != heldOwners().end()) {
        CloseHandle(held->second);
        heldOwners().erase(held);
    }
    return removed;
}

bool writeForcedFile(const std::u16string& path, const void* bytes, std::size_t n) {
    auto f = StreamFile::open(path, "wb");
    if (!f) {
        return false;
    }
    const bool ok = (n == 0 || f->write(bytes, n)) && f->sync() && f->close();
    f.reset();
    if (!ok) {
        deleteFile(path);
    }
    return ok;
}

bool mayBeEntriesOfOneFile(const std::u16string& a, const std::u16string& b) {
    return talmo::fs::mayBeNamesOfOneChain(a, b);
}

bool moveFileThrough(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool replaceFileContent(const std::u16string& path, const void* bytes, std::size_t n) {
    const std::u16string temp = path + kNewFileSuffix;
    // The new content is on the disk before it takes the old one's name: an unplug after the
    // rename cannot leave a named file whose blocks were never written.
    if (!writeForcedFile(temp, bytes, n)) {
        return false;
    }
    if (!replaceFile(temp, path)) {
        deleteFile(temp);
        return false;
    }
    return true;
}

void debugLog(const std::u16string& line) {
    OutputDebugStringW((u"devicedb: " + line).c_str());
}

// ---- Named lock
// ----------------------------------------------------------------------------------

struct NamedMutex::Impl {
    HANDLE h = nullptr;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedMutex::~NamedMutex() {
    if (impl_ && impl_->h) {
        CloseHandle(impl_->h);
    }
}

std::unique_ptr<NamedMutex> NamedMutex::open(const std::u16string& name) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!h) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->h = h;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl)));
}

bool NamedMutex::acquire(int timeoutMs) {
    // A wait without limit is bounded by the file layer (30 s unless configured) and reported.
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const DWORD r = WaitForSingleObject(impl_->h, wait);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
}

bool NamedMutex::release() {
    return ReleaseMutex(impl_->h) != FALSE;
}

}  // namespace talmo::devicedb
