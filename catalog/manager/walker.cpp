// The file-system walker.
#include "walker.h"

#include <algorithm>
#include <unordered_set>

#include "byte_source.h"
#include "riff.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/path.h"
#include "win/shell.h"
#include "win/text.h"

namespace talmo::catalog {

namespace {

// Walks folders or whole drives for music files, and works out which stored songs have lost
// theirs. crawlRun copies the targets once, walks them or else the drives, and ends by telling the
// owner, so extensions and targets have to be set before it. walk recurses through the folders,
// screens entries by attributes, extension and size, and hands the rest to found, which stores the
// path under mutex_ and may report it. The collected paths are fetched with takeFoundFiles and can
// be given to songsToPurge, which checks them against the library's songs.
constexpr std::size_t kMaxPattern = 259;

// Works on a copy because CharLowerW changes the text in place and needs a closing null, which a
// view need not have.
std::u16string lowered(std::u16string_view s) {
    std::u16string out(s);
    if (!out.empty()) CharLowerW(out.data());
    return out;
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           lowered(text.substr(0, prefix.size())) == lowered(prefix);
}

bool endsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
    // The size test has to come first: with a suffix longer than the text the subtraction would
    // wrap round and substr would throw.
    return text.size() >= suffix.size() &&
           lowered(text.substr(text.size() - suffix.size())) == lowered(suffix);
}

}  // namespace

long PCFileSystemCrawler::setSourceType(long type) {
    sourceType_ = type;
    return 0;
}

long PCFileSystemCrawler::getSourceType(long* out) const {
    if (out) *out = sourceType_;
    return 0;
}

long PCFileSystemCrawler::setMediaType(long type) {
    mediaType_ = type;
    return 0;
}

long PCFileSystemCrawler::getMediaType(long* out) const {
    if (out) *out = mediaType_;
    return 0;
}

// A piece ended by a semicolon is kept even when empty; what follows the last semicolon counts
// only from two characters on. ".mp3;;x" gives ".mp3" and an empty piece, and the "x" is dropped.
std::vector<std::u16string> PCFileSystemCrawler::split(std::u16string_view text) {
    std::vector<std::u16string> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t semi = text.find(u';', pos);
        if (semi == std::u16string_view::npos) break;
        pieces.emplace_back(text.substr(pos, semi - pos));
        pos = semi + 1;
    }
    if (text.size() - pos >= 2) pieces.emplace_back(text.substr(pos));
    return pieces;
}

long PCFileSystemCrawler::setExtensions(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    extensions_ = split(text);
    return 0;
}

long PCFileSystemCrawler::getExtensions(std::vector<std::u16string>& out) const {
    std::lock_guard lock(mutex_);
    out = extensions_;
    return 0;
}

long PCFileSystemCrawler::setTargets(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    targets_ = split(text);
    return 0;
}

long PCFileSystemCrawler::getTargets(std::vector<std::u16string>& out) const {
    std::lock_guard lock(mutex_);
    out = targets_;
    return 0;
}

// Returns 0 for a wanted file and 3 otherwise. walk passes the bare name, so the minimum of 5
// applies to the name: "b.mp" fails. The extension arrives in lower case and is compared exactly,
// so the list must be in lower case too; an empty piece in it matches names without an extension.
long PCFileSystemCrawler::isSupportedFile(std::u16string_view path) const {
    if (path.size() < 5) return 3;
    std::u16string extension;
    getFileExtension(path, extension);
    std::lock_guard lock(mutex_);
    return std::find(extensions_.begin(), extensions_.end(), extension) != extensions_.end() ? 0
                                                                                             : 3;
}

long PCFileSystemCrawler::isSkippedAttribute(DWORD attributes) const {
    return (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                          FILE_ATTRIBUTE_SPARSE_FILE))
               ? 3
               : 0;
}

void PCFileSystemCrawler::setExcludedRoots(std::vector<std::u16string> roots) {
    std::lock_guard lock(mutex_);
    excludedRoots_ = std::move(roots);
}

std::vector<std::u16string> PCFileSystemCrawler::getExcludedRoots() const {
    std::lock_guard lock(mutex_);
    return excludedRoots_;
}

bool PCFileSystemCrawler::isAcelpWav(const std::u16string& path) {
    if (!endsWithNoCase(path, u".wav")) return false;
    auto file = tags::platformFileSystem().openRead(path);
    if (!file) return false;
    namespace riff = tags::riff;
    const auto wave = riff::descendRiff(*file, riff::fourcc('W', 'A', 'V', 'E'));
    if (!wave) return false;
    // The first chunk lies 4 bytes into the RIFF data, after the "WAVE" form type. Chunks before
    // "fmt " are stepped over, and running out of chunks means no.
    for (std::int64_t offset = wave->dataOffset + 4;;) {
        const auto chunk = riff::descendAt(*file, *wave, offset);
        if (!chunk) return false;
        if (chunk->id == riff::fourcc('f', 'm', 't', ' ')) {
            unsigned char format[18] = {};
            if (file->read(chunk->dataOffset, format, sizeof format) < 2) return false;
            // The format tag is stored low byte first: 0x30 then 0x01 gives 0x0130.
            return (format[0] | (format[1] << 8)) == 0x0130;
        }
        offset = chunk->next();
    }
}

std::vector<std::u16string> PCFileSystemCrawler::takeFoundFiles() {
    std::lock_guard lock(mutex_);
    // Taking and emptying under one lock hands each stored path over once, even while a walk is
    // still adding.
    return std::exchange(foundFiles_, {});
}

void PCFileSystemCrawler::clearFoundFiles() {
    std::lock_guard lock(mutex_);
    foundFiles_.clear();
}

void PCFileSystemCrawler::found(const std::u16string& path) {
    {
        std::lock_guard lock(mutex_);
        foundFiles_.push_back(path);
    }
    // Reported after the lock is released, so that an owner may call back into the walker, for
    // example to fetch or stop, without meeting a lock this thread holds.
    if (statusReports_ && owner_) owner_->reportStatus(0, path, 0);
}

void PCFileSystemCrawler::crawlRun(void* argument) {
    auto* walker = static_cast<PCFileSystemCrawler*>(argument);
    long source = 0, media = 0;
    walker->getSourceType(&source);
    walker->getMediaType(&media);
    std::vector<std::u16string> targets;
    walker->getTargets(targets);
    // Targets take precedence over the source and media types; without targets, only source 1 with
    // media 0 walks the drives. Any other setting walks nothing, yet the end is still told.
    if (!targets.empty()) {
        for (const std::u16string& t : targets)
            walker->walkFolder(t);
    } else if (source == 1 && media == 0) {
        walker->walkAllDrives(3);
    }
    walker->walkFinished();
}

PCLocalDiskCrawler::PCLocalDiskCrawler(PCCrawlerOwner* owner) : PCFileSystemCrawler(owner) {
    char16_t buffer[MAX_PATH] = {};
    if (SUCCEEDED(
            SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buffer)) &&
        buffer[0])
        systemFolders_.push_back(std::u16string(buffer) + u"\\");
    if (GetWindowsDirectoryW(buffer, MAX_PATH))
        systemFolders_.push_back(std::u16string(buffer) + u"\\");
    // Each folder must end in exactly one backslash for the prefix test in walk: "C:\Windows\"
    // then covers itself and what lies below it, but not "C:\Windows.old\". A folder that already
    // ended in one has two by now and loses one.
    for (std::u16string& f : systemFolders_)
        if (f.size() >= 2 && f[f.size() - 2] == u'\\') f.pop_back();
}

// Unlike the base class, this lets system files and folders through.
long PCLocalDiskCrawler::isSkippedAttribute(DWORD attributes) const {
    return (attributes &
            (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_SPARSE_FILE))
               ? 3
               : 0;
}

long PCLocalDiskCrawler::walkFolder(const std::u16string& folder) {
    return walk(folder, false);
}

long PCLocalDiskCrawler::walk(const std::u16string& folder, bool wholeComputer) {
    std::u16string working = folder;
    // "F:\" becomes "F:", so that joining with a backslash below gives "F:\Music" and not a
    // doubled backslash.
    if (working.size() > 2 && working.back() == u'\\') working.pop_back();
    const std::u16string withSlash = working + u"\\";
    for (const std::u16string& system : systemFolders_)
        if (startsWithNoCase(withSlash, system)) return 0;
    // Pseudo and virtual file systems hold no music and may not end.
    if (wholeComputer && fs::isVirtualFileSystem(withSlash)) return 0;
    const std::u16string pattern = working + u"\\*.*";
    // The pattern adds 4 characters, so a folder of 255 is still searched and one of 256 is
    // skipped with all below it.
    if (pattern.size() > kMaxPattern) return 0;
    WIN32_FIND_DATAW entry;
    HANDLE h = FindFirstFileW(pattern.c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        const std::u16string_view name(entry.cFileName);
        // Each continue in this loop goes on to the condition at its end, so a skipped entry still
        // checks for a stop and moves to the next one.
        if (name == u"." || name == u"..") continue;
        if (isSkippedAttribute(entry.dwFileAttributes) == 3) continue;
        const std::u16string full = working + u"\\" + std::u16string(name);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            walk(full, wholeComputer);
            continue;
        }
        if (isSupportedFile(name) != 0) continue;
        const bool acelp = endsWithNoCase(name, u".wav") && isAcelpWav(full);
        // Both halves of the size must be 0 for an empty file: one of exactly 4 GiB has a low half
        // of 0 and a high half of 1.
        if (!acelp && entry.nFileSizeLow == 0 && entry.nFileSizeHigh == 0) continue;
        found(full);
    } while (!stopped_ && FindNextFileW(h, &entry));
    // A stop also leaves the loop through here, so every folder open in the recursion closes its
    // handle on the way back up.
    FindClose(h);
    return 0;
}

long PCLocalDiskCrawler::walkAllDrives(long) {
    const DWORD drives = GetLogicalDrives();
    // A copy taken at the start: roots changed during the walk do not affect it.
    const std::vector<std::u16string> excluded = getExcludedRoots();
    long result = 0;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(drives & (1u << bit))) continue;
        // Bit 5, for example, gives "F:\". An excluded root is compared with this exactly, so it
        // needs the capital letter and the backslash.
        const std::u16string root{static_cast<char16_t>(u'A' + bit), u':', u'\\'};
        const UINT type = GetDriveTypeW(root.c_str());
        if (type == DRIVE_REMOVABLE || type == DRIVE_REMOTE || type == DRIVE_CDROM) continue;
        if (std::find(excluded.begin(), excluded.end(), root) != excluded.end()) continue;
        result = walk(root, true);
        if (stopped_) break;
    }
    return result;
}

void PCLocalDiskCrawler::walkFinished() {
    if (owner_) owner_->crawlFinished();
}

// Returns the ids of songs whose files are gone. A song is kept if the walk found it in any letter
// case, if its drive is not covered, or if its file still exists.
std::vector<std::int32_t> songsToPurge(const std::vector<StoredSong>& songs,
                                       const std::vector<std::u16string>& found,
                                       const std::vector<std::u16string>& excludedRoots) {
    std::unordered_set<std::u16string> seen;
    for (const std::u16string& p : found)
        seen.insert(lowered(p));
    // Only fixed and RAM drives outside the excluded roots are covered; a file missing from a
    // removable or network drive may just be out of reach.
    auto covered = [&](const std::u16string& path) {
        if (path.starts_with(u"\\\\")) return false;
        const std::size_t slash = path.find(u'\\');
        const std::u16string root =
            path.substr(0, slash == std::u16string::npos ? path.size() : slash + 1);
        const UINT type = GetDriveTypeW(root.c_str());
        if (type != DRIVE_FIXED && type != DRIVE_RAMDISK) return false;
        return std::none_of(excludedRoots.begin(), excludedRoots.end(),
                            [&](const std::u16string& e) { return lowered(e) == lowered(root); });
    };
    std::vector<std::int32_t> out;
    for (const StoredSong& s : songs) {
        if (seen.count(lowered(s.path)) || !covered(s.path)) continue;
        // Asking the disk keeps songs the walk merely did not collect, such as those in skipped
        // folders or after a stop.
        if (GetFileAttributesW(s.path.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        out.push_back(s.id);
    }
    return out;
}

void getFileExtension(std::u16string_view path, std::u16string& out) {
    std::u16string p(path.substr(0, 260));
    const std::size_t slash = p.find_last_of(u"\\/");
    const std::size_t dot = p.rfind(u'.');
    // A dot before the last slash belongs to a folder: "C:\Music.d\noext" has no extension.
    // Otherwise the dot is part of the result, as in ".mp3".
    out = (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
              ? std::u16string()
              : lowered(std::u16string_view(p).substr(dot));
}

void getFileTitle(std::u16string_view path, std::u16string& out) {
    std::u16string p(path.substr(0, 260));
    std::u16string name = PathFindFileNameW(p.c_str());
    const std::u16string extension = PathFindExtensionW(name.c_str());
    // Only the last extension goes, so "Song.name.mp3" gives "Song.name"; without one the whole
    // name stays.
    out = name.substr(0, name.size() - extension.size());
}

void getParentFolder(std::u16string_view path, std::u16string& out) {
    std::u16string p(path);
    if (p.empty()) {
        out.clear();
        return;
    }
    PathRemoveFileSpecW(p.data());
    // The call above cuts the text by writing a null into the buffer while p keeps its old size,
    // so the result is read again up to that null.
    out = std::u16string(p.c_str());
}

}  // namespace talmo::catalog
