// The notes of growths (win/file_space.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win/file_space.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::fs::detail {

namespace {

constexpr char kTitle[] = "talmo growth 1";
// A file of another size under the note's name (the value Windows gives ERROR_FILE_CORRUPT).
constexpr DWORD kNotANote = 1392;

bool onKernelFat(const std::string& native) {
    struct statfs volume {};
    return statfs(native.c_str(), &volume) == 0 &&
           (static_cast<unsigned long>(volume.f_type) & 0xffffffffUL) == 0x4d44 &&
           !(volume.f_flags & ST_RDONLY);
}

std::string folderOf(const std::string& native) {
    const auto slash = native.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
}

// The file's path from the note's folder; empty when it lies elsewhere.
std::string pathFromNote(const std::string& noteNative, const std::string& fileNative) {
    std::string folder = folderOf(noteNative);
    if (folder.back() != '/') folder += '/';
    if (fileNative.size() <= folder.size() || fileNative.compare(0, folder.size(), folder) != 0)
        return {};
    return fileNative.substr(folder.size());
}

// The growths this process noted and has not settled: (the note, the file's path from it).
std::mutex g_notedMu;
std::set<std::pair<std::string, std::string>>& noted() {
    static auto* s = new std::set<std::pair<std::string, std::string>>;
    return *s;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

DWORD errorOf(int e) {
    return e == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(e);
}

// Opens the note (to write when `write`, made at its size when missing and `write`), locked for
// the caller alone (shared for a reader). ERROR_FILE_NOT_FOUND when it is not there and not made;
// kNotANote for a file of another size under its name, which is left as it is.
DWORD openNote(const std::string& native, bool write, Descriptor& out) {
    out.fd = open(native.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    bool made = false;
    if (out.fd < 0 && errno == ENOENT && write) {
        if (const DWORD err = guardWrite(native)) return err;
        out.fd = open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        made = out.fd >= 0;
        if (out.fd < 0 && errno == EEXIST) out.fd = open(native.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (out.fd < 0) return errorOf(errno);
    int r;
    do {
        r = flock(out.fd, write ? LOCK_EX : LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return errorOf(errno);
    struct stat st {};
    if (fstat(out.fd, &st) != 0) return errorOf(errno);
    if (static_cast<std::uint64_t>(st.st_size) == kGrowthNoteBytes) return 0;
    // Empty: made here, or by another whose making a cut or a kill stopped before its size. It
    // takes its whole size once, before any note goes into it, in an order that leaves no moment
    // of a cut where the file's entry names a cluster the volume's table has free, or a chain
    // longer than its size: its size and clusters taken at once, but first only its zeros, the
    // table and the folder on the disk (the folder still holding the entry as it was made, which
    // names no cluster); then the entry, which names its first cluster and its size in one
    // record. A file's clusters and its entry forced together may reach the disk in any order.
    // From then on it never changes its size.
    if (st.st_size != 0 || !write)
        return made || st.st_size == 0 ? ERROR_FILE_NOT_FOUND : kNotANote;
    int grown;
    do {
        grown = ftruncate(out.fd, static_cast<off_t>(kGrowthNoteBytes));
    } while (grown != 0 && errno == EINTR);
    if (grown != 0) return errorOf(errno);
    if (sync_file_range(out.fd, 0, 0,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0 ||
        forceNative(folderOf(native), O_RDONLY | O_DIRECTORY) != 0 || fsync(out.fd) != 0)
        return errorOf(errno);
    return 0;
}

bool parseNumber(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// One slot's line, or false when it holds none.
bool parseSlot(std::string_view slot, std::string& rel, NotedGrowth& g) {
    const auto end = slot.find('\n');
    if (end == std::string_view::npos) return false;
    // Past its line a slot holds NULs alone: anything else is no slot this program wrote whole.
    if (slot.find_first_not_of('\0', end + 1) != std::string_view::npos) return false;
    const std::string_view line = slot.substr(0, end);
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const auto tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
    }
    std::uint64_t when = 0;
    if (fields.size() != 6 || fields[0] != kTitle || fields[1].empty() || fields[1][0] == '/' ||
        !parseNumber(fields[2], g.from) || !parseNumber(fields[3], g.to) ||
        !parseNumber(fields[4], g.freeUnits) || !parseNumber(fields[5], when))
        return false;
    for (std::size_t at = 0; at <= fields[1].size();) {
        const auto slash = fields[1].find('/', at);
        const auto name =
            fields[1].substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    rel = std::string(fields[1]);
    g.notedAt = static_cast<std::int64_t>(when);
    g.text = std::string(line);
    return true;
}

constexpr unsigned kSlots = kGrowthNoteBytes / kGrowthNoteSlotBytes;

std::string_view slotOf(const std::string& bytes, unsigned slot) {
    return std::string_view(bytes).substr(slot * kGrowthNoteSlotBytes, kGrowthNoteSlotBytes);
}

bool readSlots(int fd, std::string& bytes) {
    bytes.assign(kGrowthNoteBytes, '\0');
    return pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

bool writeSlot(int fd, unsigned slot, std::string_view line) {
    std::string bytes(line);
    bytes.resize(kGrowthNoteSlotBytes, '\0');
    return pwrite(fd, bytes.data(), bytes.size(),
                  static_cast<off_t>(slot * kGrowthNoteSlotBytes)) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace

DWORD noteGrowth(const std::string& noteNative, const std::string& fileNative, std::uint64_t from,
                 std::uint64_t to) {
    // Only the kernel's FAT driver keeps a chain apart from the size: nothing to note elsewhere.
    if (!onKernelFat(fileNative)) return 0;
    const std::string rel = pathFromNote(noteNative, fileNative);
    if (rel.empty() || rel.find_first_of("\t\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    struct statvfs volume {};
    if (statvfs(fileNative.c_str(), &volume) != 0) return errorOf(errno);
    const std::string line = std::string(kTitle) + "\t" + rel + "\t" + std::to_string(from) + "\t" +
                             std::to_string(to) + "\t" + std::to_string(volume.f_bfree) + "\t" +
                             std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    if (line.size() > kGrowthNoteSlotBytes) return ERROR_FILENAME_EXCED_RANGE;
    if (const DWORD err = guardWrite(noteNative)) return err;
    Descriptor note;
    if (const DWORD err = openNote(noteNative, true, note)) return err;
    std::string bytes;
    if (!readSlots(note.fd, bytes)) return errorOf(errno ? errno : EIO);
    // This file's own slot, else one that holds no note.
    unsigned slot = kSlots;
    for (unsigned k = 0; k < kSlots && slot == kSlots; ++k) {
        std::string other;
        NotedGrowth g;
        if (parseSlot(slotOf(bytes, k), other, g) && other == rel) slot = k;
    }
    for (unsigned k = 0; k < kSlots && slot == kSlots; ++k) {
        std::string other;
        NotedGrowth g;
        if (!parseSlot(slotOf(bytes, k), other, g)) slot = k;
    }
    if (slot == kSlots) return ERROR_HANDLE_DISK_FULL;
    if (!writeSlot(note.fd, slot, line) || fsync(note.fd) != 0) return errorOf(errno ? errno : EIO);
    std::lock_guard lock(g_notedMu);
    noted().insert({noteNative, rel});
    return 0;
}

}  // namespace talmo::fs::detail

using namespace talmo::fs::detail;

std::u16string talmo::fs::growthNoteOf(std::u16string_view folder) {
    std::u16string live = talmo::fs::withoutTrailingBackslashes(std::u16string(folder));
    constexpr std::u16string_view kNew = u".new";
    if (live.size() > kNew.size()) {
        std::u16string end = live.substr(live.size() - kNew.size());
        for (char16_t& c : end)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (end == kNew) live.resize(live.size() - kNew.size());
    }
    return live + u".growth";
}

BOOL talmo::fs::settleGrowthNote(std::u16string_view note, HANDLE file) {
    const auto f = talmo::thread::handleAs<FileObject>(file);
    Resolved n;
    if (!f || resolve(note, Need::Parent, n)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;  // nothing noted under a note that does not resolve
    }
    const std::string rel = pathFromNote(n.native, f->path);
    {
        std::lock_guard lock(g_notedMu);
        if (!noted().erase({n.native, rel})) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    if (const DWORD err = guardWrite(n.native)) return fail(err);
    Descriptor d;
    if (const DWORD err = openNote(n.native, true, d)) return fail(err);
    std::string bytes;
    if (!readSlots(d.fd, bytes)) return failErrno(errno ? errno : EIO);
    for (unsigned k = 0; k < kSlots; ++k) {
        std::string other;
        NotedGrowth g;
        if (parseSlot(slotOf(bytes, k), other, g) && other == rel && !writeSlot(d.fd, k, {}))
            return failErrno(errno ? errno : EIO);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::readGrowthNotes(std::u16string_view note, std::vector<NotedGrowth>& out) {
    out.clear();
    Resolved n;
    const DWORD found = resolve(note, Need::Exists, n);
    if (found == ERROR_FILE_NOT_FOUND || found == ERROR_PATH_NOT_FOUND) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (found) return fail(found);
    Descriptor d;
    if (const DWORD err = openNote(n.native, false, d)) {
        // Not there, or a file of another size under its name: no note of a growth.
        if (err == ERROR_FILE_NOT_FOUND || err == kNotANote) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        return fail(err);
    }
    std::string bytes;
    if (!readSlots(d.fd, bytes)) return failErrno(errno ? errno : EIO);
    const std::u16string_view folder = note.substr(0, note.find_last_of(u"\\/") + 1);
    for (unsigned k = 0; k < kSlots; ++k) {
        std::string rel;
        NotedGrowth g;
        if (!parseSlot(slotOf(bytes, k), rel, g)) continue;
        for (char& c : rel)
            if (c == '/') c = '\\';
        g.file = std::u16string(folder) + talmo::toUtf16(rel);
        g.slot = k;
        out.push_back(std::move(g));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::clearGrowthNote(std::u16string_view note, const NotedGrowth& growth) {
    Resolved n;
    if (const DWORD err = resolve(note, Need::Exists, n)) return fail(err);
    if (growth.slot >= kSlots) return fail(ERROR_INVALID_PARAMETER);
    if (const DWORD err = guardWrite(n.native)) return fail(err);
    Descriptor d;
    if (const DWORD err = openNote(n.native, true, d)) return fail(err);
    std::string bytes;
    if (!readSlots(d.fd, bytes)) return failErrno(errno ? errno : EIO);
    std::string rel;
    NotedGrowth now;
    // Only the very note read: one noted since by another writer stays.
    if (parseSlot(slotOf(bytes, growth.slot), rel, now) && now.text == growth.text &&
        !writeSlot(d.fd, growth.slot, {}))
        return failErrno(errno ? errno : EIO);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::volumeFreeUnits(std::u16string_view path, std::uint64_t& free,
                                std::uint64_t& unitBytes) {
    Resolved r;
    if (const DWORD err = resolve(path, Need::Exists, r)) return fail(err);
    struct statvfs volume {};
    if (statvfs(r.native.c_str(), &volume) != 0) return failErrno(errno);
    free = volume.f_bfree;
    unitBytes = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
