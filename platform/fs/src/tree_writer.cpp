// Many files below one folder: folders resolved, checked and opened once, files made relative to
// their open folder.
#include "win/tree_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "win/utf.h"

namespace talmo::fs {

namespace {

using detail::Need;
using detail::Resolved;

// The attribute bits a new setting replaces. The code clears them with ~kFatKept before setting
// its own, so other bits it read, such as the directory bit, go back unchanged.
constexpr std::uint32_t kFatKept = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH;

// Key for matching names without regard to case. Names from the disk and from callers must both
// pass through here, or the look-ups in names and temps would miss.
std::string folded(std::string_view utf8Name) {
    return toUtf8(foldCase(toUtf16(utf8Name)));
}

// Where an open descriptor really lies (links resolved by the kernel when it was opened).
std::string placeOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from its result. A failure gives an empty
    // string, which within() takes for no place below the root.
    return std::string(buf, static_cast<std::size_t>(n));
}

// The slash added to the root keeps siblings out: with root /data/game, /data/game/a is within and
// /data/game2 is not. The root "/" already ends in one.
bool within(const std::string& place, const std::string& root) {
    if (place == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return place.compare(0, prefix.size(), prefix) == 0;
}

// Creates `native` and its missing parents (mkdir -p).
int makeFolders(const std::string& native) {
    struct stat st;
    // A native path that exists ends the recursion. A plain file there gives ENOTDIR; results are
    // errno values, which the caller must turn into Windows codes.
    if (stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const std::size_t slash = native.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (int err = makeFolders(native.substr(0, slash))) return err;
    // EEXIST passes because something else may have made the folder since the stat above. If what
    // appeared is no folder, the later open with O_DIRECTORY refuses it.
    if (mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

// A name as Windows takes it: trailing dots and blanks dropped ("" for "." and for nothing
// left), characters it refuses give ERROR_INVALID_NAME, ".." is never a name here.
DWORD cleanName(std::u16string_view part, std::u16string& name) {
    // Tested before the trimming, which would shorten ".." to nothing and let folder() skip it
    // like ".".
    if (part == u"..") return ERROR_INVALID_NAME;
    while (!part.empty() && (part.back() == u'.' || part.back() == u' '))
        part.remove_suffix(1);
    // The slash is refused because it would split one name into two on this system. Backslashes
    // are not looked for: the callers have already split the path at them.
    for (char16_t c : part)
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'*' || c == u'?' || c == u'/')
            return ERROR_INVALID_NAME;
    name = part;
    return 0;
}

}  // namespace

// Owns the folder descriptors and the caches. Each File borrows a descriptor and keeps a plain
// pointer back to this, so files must be destroyed before their writer.
struct TreeWriter::Impl {
    // One opened folder. `native` is the path as walked, with links left unresolved; it serves the
    // volume guard and the keys of `live`, while file calls go through `fd`.
    struct Folder {
        int fd = -1;
        std::string native;
        bool listed = false;
        std::unordered_map<std::string, std::string> names;  // folded -> the disk's spelling
        // Temporaries found on the disk, by the folded name of the file they were meant for.
        bool tempsListed = false;
        std::unordered_multimap<std::string, std::string> temps;
    };

    std::u16string root;
    bool opened = false;
    DWORD rootError = 0;
    std::string rootReal;
    bool fat = false;
    // By the folded relative path ("" is the root).
    std::unordered_map<std::string, Folder> folders;
    // The temporaries of this writer's files on their way ("<folder>/<temp>").
    std::unordered_set<std::string> live;

    ~Impl() {
        for (auto& [key, folder] : folders)
            if (folder.fd >= 0) close(folder.fd);
    }

    DWORD openRoot(bool create = true);
    DWORD childName(Folder& folder, const std::string& name, std::string& actual, bool& exists);
    // With `create` false a missing folder on the way is ERROR_PATH_NOT_FOUND, and nothing is
    // made.
    DWORD folder(std::u16string_view relative, Folder*& out, bool create = true);
};

// Opens the root once and remembers the outcome, failure included: later calls get the same
// rootError without trying again. The one exception is a missing root with `create` false, which
// leaves `opened` unset.
DWORD TreeWriter::Impl::openRoot(bool create) {
    if (opened) return rootError;
    Resolved r;
    if (!create) {
        struct stat st;
        if (detail::resolve(root, Need::None, r) != 0 || stat(r.native.c_str(), &st) != 0)
            return ERROR_PATH_NOT_FOUND;  // not opened: a later file still creates it
    }
    opened = true;
    if (DWORD err = detail::resolve(root, Need::None, r)) return rootError = err;
    struct stat there;
    // The volume guard is asked only when the root is missing, since only then does makeFolders
    // write.
    if (stat(r.native.c_str(), &there) != 0)
        if (DWORD err = detail::guardWrite(r.native)) return rootError = err;
    if (int err = makeFolders(r.native)) return rootError = win32FromErrno(err);
    const int fd = open(r.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return rootError = win32FromErrno(errno);
    // Taken from the descriptor, so a root reached through a link is known by its real place.
    // folder() compares that with the real place of each folder it opens.
    rootReal = placeOf(fd);
    if (rootReal.empty()) {
        close(fd);
        return rootError = ERROR_ACCESS_DENIED;
    }
    fat = detail::isFatVolume(r.native);
    Folder f;
    f.fd = fd;
    f.native = r.native;
    // folder() starts its walk at this entry and counts on it being there after a successful
    // openRoot.
    folders.emplace(std::string(), std::move(f));
    return 0;
}

// The spelling of `name` in `folder` on the disk: the exact name when it exists, else an entry
// equal to it ignoring case (the smallest of several), else `name` itself for a new entry.
DWORD TreeWriter::Impl::childName(Folder& folder, const std::string& name, std::string& actual,
                                  bool& exists) {
    struct stat st;
    // The exact name is asked of the disk on each call, even after a listing. Only ENOENT goes on
    // to the search ignoring case; other errors end the call.
    if (fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        actual = name;
        exists = true;
        return 0;
    }
    if (errno != ENOENT) return win32FromErrno(errno);
    if (!folder.listed) {
        // Opened anew through "." rather than duplicated: a duplicate would share its read
        // position with folder.fd. Once fdopendir succeeds, closedir closes this descriptor.
        const int dup = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) close(dup);
            return win32FromErrno(errno);
        }
        while (dirent* e = readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            auto [it, added] = folder.names.emplace(folded(n), std::string(n));
            // Two entries that differ only in case share one key, and the lower in byte order
            // wins: of "data" and "Data" it is "Data", whatever order the disk lists them in.
            if (!added && n < it->second) it->second = n;
        }
        closedir(d);
        folder.listed = true;
    }
    const auto it = folder.names.find(folded(name));
    exists = it != folder.names.end();
    actual = exists ? it->second : name;
    return 0;
}

// Walks the path from the root one name at a time, opening each folder relative to the one before
// and keeping it in `folders`. An error midway leaves the folders already made and opened in
// place.
DWORD TreeWriter::Impl::folder(std::u16string_view relative, Folder*& out, bool create) {
    // Every name is checked before anything is made.
    for (std::u16string_view rest = relative; !rest.empty();) {
        const std::size_t sep = rest.find(u'\\');
        std::u16string name;
        if (DWORD err = cleanName(rest.substr(0, sep), name)) return err;
        rest = sep == std::u16string_view::npos ? std::u16string_view{} : rest.substr(sep + 1);
    }
    if (DWORD err = openRoot(create)) return err;
    std::string key;
    // This pointer, and the one handed out, stay valid as folders are added: an unordered_map does
    // not move its elements when it grows.
    Folder* cur = &folders.at(key);
    while (!relative.empty()) {
        const std::size_t sep = relative.find(u'\\');
        const std::u16string_view part = relative.substr(0, sep);
        relative =
            sep == std::u16string_view::npos ? std::u16string_view{} : relative.substr(sep + 1);
        std::u16string name;
        if (DWORD err = cleanName(part, name)) return err;
        // Empty names add nothing, so "a\\b", "a\.\b" and "a\b" with a single separator all lead
        // to the same key.
        if (name.empty()) continue;
        key += '\\';
        key += toUtf8(foldCase(name));
        // A folder already opened needs neither a disk look-up nor another check of its place.
        if (auto it = folders.find(key); it != folders.end()) {
            cur = &it->second;
            continue;
        }
        std::string actual;
        bool exists = false;
        if (DWORD err = childName(*cur, toUtf8(name), actual, exists)) return err;
        if (!exists) {
            if (!create) return ERROR_PATH_NOT_FOUND;
            if (DWORD err = detail::guardWrite(cur->native + "/" + actual)) return err;
            // EEXIST is no failure here: the folder may have been made since childName looked. The
            // open below decides whether it can be used.
            if (mkdirat(cur->fd, actual.c_str(), 0777) != 0 && errno != EEXIST)
                return win32FromErrno(errno);
            // The listing is not read again, so a new folder must be entered by hand, or a later
            // name in another case would make a second one.
            if (cur->listed) cur->names.emplace(folded(actual), actual);
        }
        // Links are followed, as the rest of this layer does; where it leads is checked below.
        const int fd = openat(cur->fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
        // Checked on the opened descriptor, which is then the one used for the files below.
        // Exchanging a link afterwards does not change where it points.
        if (!within(placeOf(fd), rootReal)) {
            close(fd);
            return ERROR_ACCESS_DENIED;
        }
        Folder f;
        f.fd = fd;
        f.native = cur->native + "/" + actual;
        cur = &folders.emplace(key, std::move(f)).first->second;
    }
    out = cur;
    return 0;
}

TreeWriter::TreeWriter(std::u16string_view root) : impl_(std::make_unique<Impl>()) {
    impl_->root = root;
}

TreeWriter::~TreeWriter() = default;

// Makes the folder and its missing parents. Only the hidden attribute on a FAT volume has an
// effect; failing to set it is not reported, as the folder itself exists.
DWORD TreeWriter::createFolder(std::u16string_view relative, DWORD attributes) {
    Impl::Folder* f = nullptr;
    if (DWORD err = impl_->folder(relative, f)) return err;
    if ((attributes & FILE_ATTRIBUTE_HIDDEN) && impl_->fat) {
        // Elsewhere hidden is the name: nothing to set.
        __u32 cur = 0;
        if (ioctl(f->fd, FAT_IOCTL_GET_ATTRIBUTES, &cur) == 0)
            detail::setFatAttributesFd(f->fd, (cur & ~kFatKept) | ATTR_HIDDEN);
    }
    return 0;
}

// Opens a temporary beside the target and leaves any existing target untouched until commit()
// renames over it. On failure the result is null and `error` holds the reason.
std::unique_ptr<TreeWriter::File> TreeWriter::createFile(std::u16string_view relative,
                                                         DWORD& error) {
    error = 0;
    const std::size_t sep = relative.find_last_of(u'\\');
    std::u16string name;
    // The file name is checked before folder() runs, so a bad one leaves no new folders behind.
    error = cleanName(sep == std::u16string_view::npos ? relative : relative.substr(sep + 1), name);
    if (error) return nullptr;
    // Reached by a path ending in a backslash, such as "maps\", or by a name of dots and blanks
    // only.
    if (name.empty()) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    Impl::Folder* f = nullptr;
    error = impl_->folder(
        sep == std::u16string_view::npos ? std::u16string_view{} : relative.substr(0, sep), f);
    if (error) return nullptr;
    std::string actual;
    bool exists = false;
    if ((error = impl_->childName(*f, toUtf8(name), actual, exists))) return nullptr;
    if (exists) {
        struct stat st;
        if (fstatat(f->fd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Refused now, since the rename in commit() could not put a file over a folder.
            if (S_ISDIR(st.st_mode)) {
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            if (S_ISLNK(st.st_mode)) {
                // The rename would replace the link itself, yet a link that leads outside says
                // someone meant this name to reach there: refuse it, as a write through it would
                // be.
                char buf[PATH_MAX];
                const std::string path = f->native + "/" + actual;
                // realpath also fails on a link whose target is missing, so such a link is refused
                // too.
                if (!realpath(path.c_str(), buf) || !within(buf, impl_->rootReal)) {
                    error = ERROR_ACCESS_DENIED;
                    return nullptr;
                }
            }
        }
    }
    if ((error = detail::guardWrite(f->native + "/" + actual))) return nullptr;
    // Entered before the file exists under this name, so another createFile with different case
    // settles on the same spelling.
    if (!exists && f->listed) f->names.emplace(folded(actual), actual);
    std::unique_ptr<File> file(new File());
    file->folderFd_ = f->fd;
    file->fat_ = impl_->fat;
    file->target_ = actual;
    // For "save.dat" the names run from "save.dat.~tk0" to "save.dat.~tk99". O_EXCL makes a taken
    // name fail with EEXIST, the one error that moves on to the next number.
    for (int i = 0; i < 100; ++i) {
        file->temp_ = actual + ".~tk" + std::to_string(i);
        file->fd_ = openat(f->fd, file->temp_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file->fd_ >= 0 || errno != EEXIST) break;
    }
    if (file->fd_ < 0) {
        error = win32FromErrno(errno);
        // Without this the destructor, run on return, would unlink a temporary that this call did
        // not create.
        file->temp_.clear();
        return nullptr;
    }
    file->owner_ = impl_.get();
    file->liveKey_ = f->native + "/" + file->temp_;
    // Marks the temporary as in use, so removeStaleTemporaries passes over it until the File is
    // destroyed.
    impl_->live.insert(file->liveKey_);
    if (file->fat_) detail::setFatAttributesFd(file->fd_, ATTR_ARCH);
    return file;
}

// Deletes temporaries left behind for this one target and returns how many went. An unusable name
// or a folder that cannot be reached gives 0 without an error; of several failures `error` keeps
// the last.
std::size_t TreeWriter::removeStaleTemporaries(std::u16string_view relative, DWORD& error) {
    error = 0;
    const std::size_t sep = relative.find_last_of(u'\\');
    std::u16string name;
    if (cleanName(sep == std::u16string_view::npos ? relative : relative.substr(sep + 1), name) ||
        name.empty())
        return 0;
    Impl::Folder* f = nullptr;
    if (impl_->folder(
            sep == std::u16string_view::npos ? std::u16string_view{} : relative.substr(0, sep), f,
            false))
        return 0;
    // The folder is read once and sorted by target, so calls for many files in it cost one
    // listing. Temporaries that appear later are not in it.
    if (!f->tempsListed) {
        const int dup = openat(f->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) close(dup);
            error = win32FromErrno(errno);
            return 0;
        }
        while (dirent* e = readdir(d)) {
            const std::string_view n = e->d_name;
            // In "save.dat.~tk12" the mark is at 8 and the digits start at 12. A name with nothing
            // before the mark, no digits, or anything else after it is left alone.
            const std::size_t mark = n.rfind(".~tk");
            if (mark == std::string_view::npos || mark == 0 || mark + 4 == n.size() ||
                n.find_first_not_of("0123456789", mark + 4) != std::string_view::npos)
                continue;
            f->temps.emplace(folded(n.substr(0, mark)), std::string(n));
        }
        closedir(d);
        f->tempsListed = true;
    }
    std::size_t removed = 0;
    const auto [first, last] = f->temps.equal_range(folded(toUtf8(name)));
    for (auto it = first; it != last; ++it) {
        if (impl_->live.count(f->native + "/" + it->second)) continue;
        if (const DWORD refused = detail::guardWrite(f->native + "/" + it->second)) {
            error = refused;
            continue;
        }
        // ENOENT means the file is gone already: neither counted nor an error.
        if (unlinkat(f->fd, it->second.c_str(), 0) == 0)
            ++removed;
        else if (errno != ENOENT)
            error = win32FromErrno(errno);
    }
    // All entries for this name go, including those skipped or refused, so a second call for it
    // finds nothing.
    f->temps.erase(first, last);
    return removed;
}

// Drops the file if it was not committed. After a successful commit temp_ is empty, and only the
// entry in `live` remains to be cleared.
TreeWriter::File::~File() {
    if (fd_ >= 0) close(fd_);
    // A volume that must be checked since the file was begun keeps it: a removal frees clusters.
    if (!temp_.empty() && !detail::guardWrite(liveKey_)) unlinkat(folderFd_, temp_.c_str(), 0);
    if (owner_) owner_->live.erase(liveKey_);
}

DWORD TreeWriter::File::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return win32FromErrno(errno);
        }
        // A write may take only part of the data: if 4 of 10 bytes go, the loop continues with the
        // remaining 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// Time and attributes are set on the temporary first, so the target appears with them in place. On
// any failure temp_ stays set and the destructor removes the temporary.
DWORD TreeWriter::File::commit(const FILETIME* lastWrite, DWORD attributes) {
    if (lastWrite) {
        const std::int64_t ns = unixNanosFromFileTime(*lastWrite);
        timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
        // Times before 1970 leave a negative remainder, which futimens refuses. For ns = -1 the
        // division gives 0 s and -1 ns, corrected to -1 s and 999999999 ns.
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            --times[1].tv_sec;
        }
        if (futimens(fd_, times) != 0) return win32FromErrno(errno);
    }
    if (attributes) {
        if (fat_) {
            __u32 cur = 0;
            if (ioctl(fd_, FAT_IOCTL_GET_ATTRIBUTES, &cur) != 0) return win32FromErrno(errno);
            // Starts without the four replaceable bits, so only those asked for end up set; the
            // archive bit from createFile goes too unless requested again.
            std::uint32_t a = cur & ~kFatKept;
            if (attributes & FILE_ATTRIBUTE_READONLY) a |= ATTR_RO;
            if (attributes & FILE_ATTRIBUTE_HIDDEN) a |= ATTR_HIDDEN;
            if (attributes & FILE_ATTRIBUTE_SYSTEM) a |= ATTR_SYS;
            if (attributes & FILE_ATTRIBUTE_ARCHIVE) a |= ATTR_ARCH;
            if (!detail::setFatAttributesFd(fd_, a)) return win32FromErrno(errno);
        } else if (attributes & FILE_ATTRIBUTE_READONLY) {
            struct stat st;
            // Drops the write bits for everyone, so 0644 becomes 0444. The mask 07777 removes the
            // file type that st_mode also carries.
            if (fstat(fd_, &st) != 0 || fchmod(fd_, st.st_mode & 07777 & ~0222) != 0)
                return win32FromErrno(errno);
        }
    }
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again when close
    // reports an error.
    fd_ = -1;
    if (close(fd) != 0) return win32FromErrno(errno);
    // Asked again because the volume's state may have changed since createFile, and the rename is
    // a write of its own.
    if (DWORD err = detail::guardWrite(liveKey_)) return err;
    if (renameat(folderFd_, temp_.c_str(), folderFd_, target_.c_str()) != 0)
        return win32FromErrno(errno);
    temp_.clear();
    return 0;
}

}  // namespace talmo::fs
