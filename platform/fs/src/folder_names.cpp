// The names of big folders, kept between look-ups of a name in another case.
//
// A name that is not there under its own case is looked for under any other: on a folder of
// thousands of songs, reading the whole folder for each such look-up made the cost of every name
// grow with the songs already there. A big folder's names are read once, folded, and kept up to
// date by a watch of the folder: the kernel tells every entry made, removed or renamed in it, by
// this process or any other, before the call that made the change returns. A look-up first takes
// what the watch told, so it answers what a reading of the folder at that moment would.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win/folder_entries.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::fs::detail {

namespace {

// A folder smaller than this is read at each look-up: reading it costs less than watching it.
constexpr std::size_t kKeptFrom = 128;
// Folders whose names are kept at once; the one used longest ago goes first.
constexpr std::size_t kFoldersKept = 4;

bool isAsciiText(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Names equal ignoring case have the same key (as findNoCase compares them).
std::string keyOf(std::string_view name) {
    if (!isAsciiText(name)) return toUtf8(foldCase(toUtf16(name)));
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// File systems whose folders change only through this kernel, which tells a watch of every
// change. A network share or a FUSE volume may change without this kernel hearing of it.
bool changesAreHeard(const std::string& folder) {
    struct statfs sf;
    if (statfs(folder.c_str(), &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 alike
        case MSDOS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2011BAB0UL:  // exFAT
            return true;
        default:
            return false;
    }
}

// One folder's names by key; several names of one key where the file system tells case apart.
struct Kept {
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        if (dir >= 0) close(dir);
    }
    dev_t dev = 0;
    ino_t ino = 0;
    int watch = -1;
    int dir = -1;  // the folder itself, whatever its path becomes
    std::uint64_t used = 0;
    std::map<std::string, std::vector<std::string>> names;
    // Names told moved away, by key, not yet looked at: an exchange of two names tells each
    // one's leaving last, so such a name may stand still. Looked at only when a look-up asks for
    // its key (on FAT each look at a name not there walks the whole folder).
    std::map<std::string, std::vector<std::string>> movedAway;
    // A name told made that ends in a dot or a space: FAT's driver drops trailing dots, so the
    // entry may stand under another name than the one told.
    bool oddNames = false;

    void add(std::string name) {
        if (!name.empty() && (name.back() == '.' || name.back() == ' ')) oddNames = true;
        const std::string key = keyOf(name);
        if (const auto moved = movedAway.find(key); moved != movedAway.end()) {
            std::erase(moved->second, name);
            if (moved->second.empty()) movedAway.erase(moved);
        }
        auto& same = names[key];
        if (std::find(same.begin(), same.end(), name) == same.end())
            same.push_back(std::move(name));
    }
    // A name told removed is gone: a name made again under it is told after.
    void remove(const std::string& name) {
        const std::string key = keyOf(name);
        if (const auto moved = movedAway.find(key); moved != movedAway.end()) {
            std::erase(moved->second, name);
            if (moved->second.empty()) movedAway.erase(moved);
        }
        drop(key, name);
    }
    void moveAway(const std::string& name) {
        const std::string key = keyOf(name);
        drop(key, name);
        auto& moved = movedAway[key];
        if (std::find(moved.begin(), moved.end(), name) == moved.end()) moved.push_back(name);
    }
    // The names told moved away under `key` looked at: those that stand stay.
    void settle(const std::string& key) {
        const auto moved = movedAway.find(key);
        if (moved == movedAway.end()) return;
        std::vector<std::string> told = std::move(moved->second);
        movedAway.erase(moved);
        for (std::string& name : told) {
            struct stat st;
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) add(std::move(name));
        }
    }
    void settleBeginning(const std::string& key) {
        std::vector<std::string> keys;
        for (auto at = movedAway.lower_bound(key);
             at != movedAway.end() && at->first.starts_with(key); ++at)
            keys.push_back(at->first);
        for (const std::string& k : keys)
            settle(k);
    }

  private:
    void drop(const std::string& key, const std::string& name) {
        const auto at = names.find(key);
        if (at == names.end()) return;
        std::erase(at->second, name);
        if (at->second.empty()) names.erase(at);
    }
};

std::atomic<bool> g_forked{false};

class KeptFolders {
  public:
    // The names of the folder `folder` (whose status is `st`) handed to `use` under the lock:
    // those kept, or read now (and kept when the folder is big). False where the folder could
    // not be read; `use` is then not called.
    template <class Use>
    bool with(const std::string& folder, const struct stat& st, Use&& use) {
        return with(folder, st, false, std::forward<Use>(use));
    }
    // As above; `readOnce`: a small folder read before at this size is not read again (nor
    // `use` called), since a look-up in it costs less than its reading.
    template <class Use>
    bool with(const std::string& folder, const struct stat& st, bool readOnce, Use&& use) {
        // A child of fork shares the watch's queue: what it took the parent would miss.
        if (g_forked.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mu_);
        if (!ready()) return false;
        takeTold();
        Kept* kept = nullptr;
        for (auto& k : kept_)
            if (k->dev == st.st_dev && k->ino == st.st_ino) kept = k.get();
        if (!kept) {
            const auto readAt = readSmall_.find({st.st_dev, st.st_ino});
            if (readOnce && readAt != readSmall_.end() && readAt->second == st.st_size)
                return false;
            auto read = readFolder(folder, st);
            if (!read) return false;
            if (read->watch < 0) {
                if (readSmall_.size() >= 64) readSmall_.clear();
                readSmall_[{st.st_dev, st.st_ino}] = st.st_size;
                use(*read);  // small, or its changes unheard: answered from this reading alone
                return true;
            }
            kept = keep(std::move(read));
        }
        kept->used = ++clock_;
        use(*kept);
        return true;
    }

  private:
    bool ready() {
        if (fd_ >= 0) return true;
        if (failed_) return false;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed_ = fd_ < 0;
        return !failed_;
    }

    // The folder's names, read whole from the folder looked at, or nothing.
    static std::unique_ptr<Kept> readNames(const std::string& folder, const struct stat& st) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir) return nullptr;
        auto kept = std::make_unique<Kept>();
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
        while (true) {
            errno = 0;
            dirent* e = readdir(dir.get());
            if (!e) break;
            std::string_view n = e->d_name;
            if (n != "." && n != "..") kept->add(std::string(n));
        }
        struct stat now;
        if (errno != 0 || fstat(dirfd(dir.get()), &now) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            return nullptr;
        return kept;
    }

    // The folder's names, with a watch of the folder when it is big and its changes are heard.
    // The watch is set before the reading that is kept: a change during it is told after and
    // applied then.
    std::unique_ptr<Kept> readFolder(const std::string& folder, const struct stat& st) {
        auto first = readNames(folder, st);
        std::size_t count = 0;
        if (first)
            for (const auto& [key, names] : first->names)
                count += names.size();
        if (!first || count < kKeptFrom || !changesAreHeard(folder)) return first;
        const int watch = inotify_add_watch(fd_, folder.c_str(),
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
        const bool known = std::any_of(kept_.begin(), kept_.end(),
                                       [&](const auto& k) { return k->watch == watch; });
        if (watch < 0 || known) return first;  // another identity of a folder kept: not kept twice
        auto kept = readNames(folder, st);
        const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat dst;
        if (!kept || dir < 0 || fstat(dir, &dst) != 0 || dst.st_dev != st.st_dev ||
            dst.st_ino != st.st_ino) {
            if (dir >= 0) close(dir);
            inotify_rm_watch(fd_, watch);
            return first;
        }
        kept->watch = watch;
        kept->dir = dir;
        return kept;
    }

    Kept* keep(std::unique_ptr<Kept> kept) {
        if (kept_.size() >= kFoldersKept) {
            auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                           [](auto& a, auto& b) { return a->used < b->used; });
            inotify_rm_watch(fd_, (*oldest)->watch);
            kept_.erase(oldest);
        }
        kept_.push_back(std::move(kept));
        return kept_.back().get();
    }

    void forget(int watch) {
        std::erase_if(kept_, [&](const auto& k) { return k->watch == watch; });
    }
    void forgetAll() {
        for (auto& k : kept_)
            inotify_rm_watch(fd_, k->watch);
        kept_.clear();
    }

    // Applies what the watch told since the last look-up.
    void takeTold() {
        alignas(inotify_event) char buf[16384];
        while (true) {
            const ssize_t got = read(fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // EAGAIN: nothing more. Any other failure leaves what was told unknown.
                if (got < 0 && errno != EAGAIN) forgetAll();
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    forgetAll();
                    continue;
                }
                auto k = std::find_if(kept_.begin(), kept_.end(),
                                      [&](const auto& x) { return x->watch == ev->wd; });
                if (k == kept_.end()) continue;
                if (ev->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    forget(ev->wd);
                    continue;
                }
                if (!ev->len) continue;
                std::string name(ev->name);  // padded with zeros
                if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                    (*k)->add(std::move(name));
                else if (ev->mask & IN_DELETE)
                    (*k)->remove(name);
                else if (ev->mask & IN_MOVED_FROM)
                    (*k)->moveAway(name);
            }
        }
    }

    std::mutex mu_;
    int fd_ = -1;
    bool failed_ = false;
    std::uint64_t clock_ = 0;
    std::vector<std::unique_ptr<Kept>> kept_;
    // The small folders read, by identity, and their size then.
    std::map<std::pair<dev_t, ino_t>, off_t> readSmall_;
};

KeptFolders& keptFolders() {
    static auto* k = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forked.store(true); });
        return new KeptFolders;
    }();
    return *k;
}

// Of several names that differ only in case the smallest, so the choice is stable.
bool smallest(const std::vector<std::string>& names, std::string& found) {
    if (names.empty()) return false;
    found = *std::min_element(names.begin(), names.end());
    return true;
}

bool scanNoCase(const std::string& folder, const std::string& name, std::string& found) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return false;
    const bool asciiName = isAsciiText(name);
    std::u16string want;  // folded, made when a name needs the full comparison
    bool any = false;
    while (dirent* e = readdir(dir.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        bool same;
        if (asciiName && isAsciiText(n)) {
            same = talmo::equalNoCaseAscii(n, name);  // most names: no conversion at all
        } else {
            if (want.empty()) want = foldCase(toUtf16(name));
            same = foldCase(toUtf16(n)) == want;
        }
        if (!same) continue;
        if (!any || n < found) found = n;
        any = true;
    }
    return any;
}

}  // namespace

bool findNoCase(const std::string& folder, const std::string& name, std::string& found) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        bool answer = false;
        const std::string key = keyOf(name);
        if (keptFolders().with(folder, st, [&](Kept& kept) {
                if (kept.dir >= 0) kept.settle(key);
                const auto at = kept.names.find(key);
                answer = at != kept.names.end() && smallest(at->second, found);
            }))
            return answer;
    }
    return scanNoCase(folder, name, found);
}

bool keptNamesBeginning(const std::string& folder, std::string_view prefix,
                        std::vector<std::string>& out) {
    out.clear();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string key = keyOf(prefix);
    bool kept = false;
    const bool read = keptFolders().with(folder, st, [&](Kept& names) {
        kept = names.watch >= 0;
        if (kept) names.settleBeginning(key);
        for (auto at = names.names.lower_bound(key);
             at != names.names.end() && at->first.starts_with(key); ++at)
            out.insert(out.end(), at->second.begin(), at->second.end());
    });
    return read && kept;
}

bool keptAbsent(const std::string& folder, const struct stat& st, const std::string& name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    const std::string key = keyOf(name);
    bool absent = false;
    keptFolders().with(folder, st, true, [&](Kept& kept) {
        if (kept.oddNames) return;
        if (kept.dir >= 0) kept.settle(key);
        absent = kept.names.find(key) == kept.names.end();
    });
    return absent;
}

}  // namespace talmo::fs::detail

namespace talmo::fs {

std::optional<std::vector<std::u16string>> keptNamesBeginning(std::u16string_view folder,
                                                              std::u16string_view prefix) {
    using namespace detail;
    Resolved dir;
    if (resolve(folder, Need::Exists, dir)) return std::nullopt;
    std::vector<std::string> names;
    if (!detail::keptNamesBeginning(dir.native, toUtf8(prefix), names)) return std::nullopt;
    std::vector<std::u16string> out;
    out.reserve(names.size());
    for (const auto& n : names)
        if (isRepresentableName(n)) out.push_back(toUtf16(n));
    return out;
}

}  // namespace talmo::fs
