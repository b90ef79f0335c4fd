// See win/whole_reads.h.
#include "win/whole_reads.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "internal.h"

namespace talmo::fs {

namespace {

// At most this many bytes kept: the files of a player's database (a few megabytes at 20,000
// songs) with room to spare; a reader past it reads the disk itself.
constexpr std::size_t kKeptBytes = 64u << 20;

struct Kept {
    FileIdentity identity;
    WholeBytes bytes;
};

struct Store {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Kept> files;  // by volume and number
    std::size_t bytes = 0;
    std::atomic<bool> any{false};  // whether files holds any: a write asks without the lock
};

Store& store() {
    static auto* s = new Store;  // reached until the very end
    return *s;
}

// Drops the kept file `at` of `s`, whose lock the caller holds.
void dropLocked(Store& s, std::map<std::pair<std::uint64_t, std::uint64_t>, Kept>::iterator at) {
    s.bytes -= at->second.bytes->size();
    s.files.erase(at);
    s.any = !s.files.empty();
}

}  // namespace

void keepWholeRead(HANDLE file, WholeBytes bytes) {
    FileIdentity id;
    if (!bytes || !fileIdentityOf(file, id) || id.size != bytes->size()) return;
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto key = std::make_pair(id.device, id.inode);
    if (auto at = s.files.find(key); at != s.files.end()) dropLocked(s, at);
    if (s.bytes + bytes->size() > kKeptBytes) return;
    s.bytes += bytes->size();
    s.files.emplace(key, Kept{id, std::move(bytes)});
    s.any = true;
}

WholeBytes takeWholeRead(HANDLE file) {
    FileIdentity id;
    if (!fileIdentityOf(file, id)) return nullptr;
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto at = s.files.find(std::make_pair(id.device, id.inode));
    if (at == s.files.end()) return nullptr;
    WholeBytes bytes = at->second.bytes;
    const bool same = at->second.identity == id;
    dropLocked(s, at);
    return same ? bytes : nullptr;
}

void detail::carryWholeRead(const FileIdentity& was, const FileIdentity& now) {
    if (was.device != now.device || was.inode != now.inode || was.size != now.size) return;
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto at = s.files.find(std::make_pair(was.device, was.inode));
    if (at != s.files.end() && at->second.identity == was) at->second.identity = now;
}

void detail::forgetWholeRead(std::uint64_t device, std::uint64_t inode) {
    Store& s = store();
    if (!s.any) return;
    std::lock_guard lock(s.mutex);
    const auto at = s.files.find(std::make_pair(device, inode));
    if (at != s.files.end()) dropLocked(s, at);
}

void forgetWholeReads() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.files.clear();
    s.bytes = 0;
    s.any = false;
}

}  // namespace talmo::fs
