// Unpacking skin packages. Skins are third-party downloads: an entry is written only when its
// target stays inside the destination, and only through a temporary file that replaces the old
// copy once its data has matched the stored size and CRC-32, so a bad entry leaves nothing behind.
#include "skin_package.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "win/drives.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"
#include "win/tree_writer.h"

namespace talmo::skins {

namespace {

std::u16string u16(const char* ascii) {
    std::u16string out;
    while (*ascii)
        out += static_cast<char16_t>(*ascii++);
    return out;
}

std::u16string quoted(std::u16string_view text) {
    return u"\"" + std::u16string(text) + u"\"";
}

// A path as the user knows it, for messages: never the internal drive form.
std::u16string quotedPath(std::u16string_view path) {
    return quoted(fs::displayPath(path));
}

// An entry's name as archivers list it to the user: with "/" separators.
std::u16string shownName(std::u16string_view name) {
    std::u16string shown(name);
    for (char16_t& c : shown)
        if (c == u'\\') c = u'/';
    return quoted(shown);
}

std::u16string decode(UINT codePage, const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n =
        MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::u16string(bytes.begin(), bytes.end());
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

// The stored MS-DOS time (local time) as a file time.
FILETIME fileTimeOfDos(std::uint32_t dosDateTime) {
    std::tm tm{};
    tm.tm_year = static_cast<int>((dosDateTime >> 25) & 0x7F) + 80;
    tm.tm_mon = static_cast<int>((dosDateTime >> 21) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>((dosDateTime >> 16) & 0x1F);
    tm.tm_hour = static_cast<int>((dosDateTime >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((dosDateTime >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>((dosDateTime & 0x1F) * 2);
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) t = 0;
    return fs::fileTimeFromUnix(static_cast<std::int64_t>(t), 0);
}

// What a skin may unpack to: many times the shipped skin's 1.2 MB, far below what fills a disk.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{64} << 20;
// Above this much unpacked data, a package may unpack to at most kMaxRatio times its stored bytes:
// pictures with large plain areas pack well, but not a thousandfold.
constexpr std::uint64_t kRatioFloor = std::uint64_t{8} << 20;
constexpr std::uint64_t kMaxRatio = 200;

std::u16string number(std::uint64_t n) {
    return u16(std::to_string(n).c_str());
}

// The reason for a writer's refusal: containment, else `otherwise`.
std::u16string whyNot(DWORD error, const char16_t* otherwise) {
    return error == ERROR_ACCESS_DENIED ? u"the target lies outside the destination"
                                        : std::u16string(otherwise);
}

}  // namespace

std::u16string entryName(const zip::Entry& entry) {
    // Unix archivers store the file system's bytes without the UTF-8 flag; today those are UTF-8.
    const bool unixUtf8 =
        entry.hostSystem == 3 && !entry.rawName.empty() &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, entry.rawName.data(),
                            static_cast<int>(entry.rawName.size()), nullptr, 0) > 0;
    std::u16string name = decode(entry.utf8 || unixUtf8 ? CP_UTF8 : CP_OEMCP, entry.rawName);
    for (char16_t& c : name)
        if (c == u'/') c = u'\\';
    return name;
}

std::u16string entryPath(std::u16string_view name) {
    std::u16string rel(name);
    for (char16_t& c : rel)
        if (c == u'/') c = u'\\';
    if (rel.find(u'\0') != std::u16string::npos) return {};
    if (rel.size() >= 2 && rel[1] == u':') rel.erase(0, 2);
    const std::size_t start = rel.find_first_not_of(u'\\');
    rel.erase(0, start == std::u16string::npos ? rel.size() : start);
    while (!rel.empty() && rel.back() == u'\\')
        rel.pop_back();
    if (rel.empty()) return {};
    for (std::size_t pos = 0; pos <= rel.size();) {
        std::size_t end = rel.find(u'\\', pos);
        if (end == std::u16string::npos) end = rel.size();
        if (rel.compare(pos, end - pos, u"..") == 0) return {};
        pos = end + 1;
    }
    return rel;
}

Outcome SkinPackage::open(std::u16string_view archivePath) {
    if (archive_) return {S_FALSE, {}};
    archivePath_ = archivePath;
    names_.clear();
    archiveUnreadable_ = false;
    zip::Error error = zip::Error::none;
    std::unique_ptr<zip::Archive> archive = zip::Archive::open(archivePath, error);
    if (!archive)
        return {E_FAIL, u"Cannot open the skin package " + quotedPath(archivePath) + u": " +
                            u16(zip::describe(error))};
    // What the package declares is judged before anything is written; what it really unpacks
    // to is bounded again as it is written.
    std::uint64_t declared = 0, stored = 0;
    for (const zip::Entry& e : archive->entries()) {
        declared += e.size;
        stored += e.compressedSize;
    }
    if (declared > kMaxUnpackedBytes || (declared > kRatioFloor && declared / kMaxRatio > stored))
        return {E_FAIL, u"The skin package " + quotedPath(archivePath) + u" would unpack " +
                            number(stored) + u" stored bytes to " + number(declared) +
                            u"; a skin unpacks to at most " + number(kMaxUnpackedBytes >> 20) +
                            u" MB, and above " + number(kRatioFloor >> 20) + u" MB to at most " +
                            number(kMaxRatio) +
                            u" times its stored size. Install the skin again from its source."};
    for (const zip::Entry& e : archive->entries())
        names_.push_back(entryName(e));
    archive_ = std::move(archive);
    return {S_OK, {}};
}

Outcome SkinPackage::close() {
    if (!archive_) return {S_FALSE, {}};
    archive_.reset();
    return {S_OK, {}};
}

Outcome SkinPackage::decompress(int mode) {
    if (mode != 0 && mode != 1) return {S_FALSE, {}};
    if (mode == 1 && selected_.empty()) return {S_FALSE, {}};
    if (!archive_) return {S_OK, {}};
    archiveUnreadable_ = false;
    std::vector<std::size_t> chosen;
    std::uint64_t declared = 0;
    for (std::size_t i = 0; i < names_.size() && i < archive_->entries().size(); ++i) {
        if (mode == 1 && names_[i] != selected_) continue;
        chosen.push_back(i);
        if (!archive_->entries()[i].isFolder()) declared += archive_->entries()[i].size;
    }
    // A small package may declare much more than it weighs: one that cannot fit is refused
    // before anything is written, rather than filling the disk.
    std::uint64_t free = 0;
    if (declared > 0 && freeSpace(free) && declared > free)
        return {E_FAIL, u"The skin package " + quotedPath(archivePath_) + u" needs " +
                            u16(std::to_string(declared).c_str()) + u" bytes, and only " +
                            u16(std::to_string(free).c_str()) + u" are free at " +
                            quotedPath(destination_)};

    if (chosen.empty()) return {S_OK, {}};

    std::u16string target = destination_;
    while (target.size() > 1 && target.back() == u'\\')
        target.pop_back();
    bool wrote = false;
    const DWORD found = GetFileAttributesW(target.c_str());
    if (found != INVALID_FILE_ATTRIBUTES) {
        // Another unpack of the same skin (another window, another program) may have left it
        // here whole: writing it again would only race with whoever reads it now.
        if ((found & FILE_ATTRIBUTE_DIRECTORY) && holdsWhole(target, chosen)) return {S_OK, {}};
        return unpackInto(destination_, chosen, wrote);
    }
    // Filled beside the destination, on its volume, under a name no other unpack uses; where no
    // such folder can be made, the destination is written directly and tells its own failures.
    const std::size_t cut = target.rfind(u'\\');
    std::u16string aside;
    if (cut != std::u16string::npos && cut > 0) {
        const std::u16string parent = target.substr(0, cut);
        for (std::size_t at = parent.find(u'\\', 1); at != std::u16string::npos;
             at = parent.find(u'\\', at + 1))
            CreateDirectoryW(parent.substr(0, at).c_str(), nullptr);
        CreateDirectoryW(parent.c_str(), nullptr);
        aside = fs::createPrivateFolder(parent, "." + toUtf8(target.substr(cut + 1)) + ".unpack-");
        // Private while it is filled; the skin's folder gets the mode any folder gets.
        if (!aside.empty()) fs::setFileMode(aside.c_str(), 0777);
    }
    if (aside.empty()) return unpackInto(destination_, chosen, wrote);

    Outcome outcome = unpackInto(aside, chosen, wrote);
    if (beforePlacing) beforePlacing();
    // A package of which nothing could be written leaves no folder behind.
    if (!wrote) {
        fs::removeTree(aside);
        return outcome;
    }
    if (MoveFileW(aside.c_str(), target.c_str())) return outcome;
    const DWORD error = GetLastError();
    fs::removeTree(aside);
    if (error == ERROR_ALREADY_EXISTS) {
        // Another unpack of the same name was moved in first.
        if (SUCCEEDED(outcome.hr) && holdsWhole(target, chosen)) return outcome;
        return unpackInto(destination_, chosen, wrote);
    }
    return {E_FAIL, u"Cannot move the unpacked skin package " + quotedPath(archivePath_) +
                        u" into " + quotedPath(target) + u" (system error " + number(error) +
                        u"). Check that this folder can be written, then choose the skin again."};
}

Outcome SkinPackage::unpackInto(const std::u16string& root, const std::vector<std::size_t>& chosen,
                                bool& wrote) {
    archiveUnreadable_ = false;
    unpackBudget_ = kMaxUnpackedBytes;
    wrote = false;
    // One writer for the whole call: each folder is resolved and checked once, not per entry.
    fs::TreeWriter writer(root);
    removeStaleTemporaries(writer, chosen);
    std::vector<std::u16string> refused;
    for (std::size_t i : chosen) {
        // One retry, as a slow or busy disk may refuse the first attempt.
        std::u16string why = extract(i, writer);
        if (!why.empty()) why = extract(i, writer);
        if (why.empty()) {
            wrote = true;
            continue;
        }
        refused.push_back(shownName(names_[i]) + u" (" + why + u")");
        OutputDebugStringW((u"ThemeKit: " + quotedPath(archivePath_) + u": entry " +
                            refused.back() + u" not unpacked")
                               .c_str());
    }
    fs::TreeWriter after(root);
    removeStaleTemporaries(after, chosen);

    if (archiveUnreadable_)
        return {E_FAIL, u"Cannot read the skin package " + quotedPath(archivePath_) + u": " +
                            u16(zip::describe(zip::Error::unreadable))};
    if (!refused.empty()) {
        // The first few names say enough; the trace holds every one.
        constexpr std::size_t kNamed = 5;
        std::u16string list;
        for (std::size_t k = 0; k < refused.size() && k < kNamed; ++k)
            list += (k ? u", " : u"") + refused[k];
        if (refused.size() > kNamed)
            list += u" and " + u16(std::to_string(refused.size() - kNamed).c_str()) + u" more";
        return {E_FAIL, u"The skin package " + quotedPath(archivePath_) + u" holds " +
                            number(refused.size()) +
                            (refused.size() == 1 ? u" entry that was not unpacked: "
                                                 : u" entries that were not unpacked: ") +
                            list};
    }
    return {S_OK, {}};
}

bool SkinPackage::holdsWhole(const std::u16string& folder, const std::vector<std::size_t>& chosen) {
    for (std::size_t i : chosen) {
        const zip::Entry& entry = archive_->entries()[i];
        if (entry.isSymbolicLink()) return false;
        const std::u16string path = entryPath(names_[i]);
        if (path.empty()) {
            // Only the folder itself, named by separators alone, is a place without a path.
            if (entry.isFolder() && names_[i].find_first_not_of(u"\\/") == std::u16string::npos)
                continue;
            return false;
        }
        const std::u16string full = folder + u"\\" + path;
        if (!fs::staysInside(full, folder)) return false;
        if (entry.isFolder()) {
            const DWORD attributes = GetFileAttributesW(full.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return false;
            continue;
        }
        HANDLE file = CreateFileW(full.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER size{};
        bool same =
            GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) == entry.size;
        std::vector<std::uint8_t> bytes;
        if (same)
            same = archive_->read(i, [&](std::span<const std::uint8_t> data) {
                bytes.resize(data.size());
                DWORD got = 0;
                same =
                    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                    got == data.size() && std::equal(data.begin(), data.end(), bytes.begin());
                return same;
            }) == zip::Error::none;
        CloseHandle(file);
        if (!same) return false;
    }
    return true;
}

void SkinPackage::removeStaleTemporaries(fs::TreeWriter& writer,
                                         const std::vector<std::size_t>& chosen) {
    for (std::size_t i : chosen) {
        if (archive_->entries()[i].isFolder()) continue;
        const std::u16string path = entryPath(names_[i]);
        DWORD error = 0;
        if (!path.empty() && writer.removeStaleTemporaries(path, error) > 0)
            OutputDebugStringW(
                (u"ThemeKit: removed what an interrupted unpack left of " + quoted(names_[i]))
                    .c_str());
    }
}

bool SkinPackage::freeSpace(std::uint64_t& bytes) const {
    // The destination may not exist yet: its nearest existing folder is on the same volume.
    std::u16string folder = destination_;
    while (!folder.empty()) {
        ULARGE_INTEGER available{};
        if (GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
            bytes = available.QuadPart;
            return true;
        }
        while (!folder.empty() && folder.back() == u'\\')
            folder.pop_back();
        const std::size_t slash = folder.rfind(u'\\');
        if (slash == std::u16string::npos) break;
        folder.resize(slash + 1);
    }
    return false;
}

std::u16string SkinPackage::extract(std::size_t index, fs::TreeWriter& writer) {
    const zip::Entry& entry = archive_->entries()[index];
    if (entry.isSymbolicLink()) return u"symbolic links are not unpacked";
    const std::u16string path = entryPath(names_[index]);
    // A folder entry of separators alone is the destination itself; any other name that gives
    // no path ("../", a NUL byte) is refused.
    if (path.empty() &&
        !(entry.isFolder() && names_[index].find_first_not_of(u"\\/") == std::u16string::npos)) {
        // A name climbing out with ".." says where it leads, folded as the system would.
        std::u16string name = names_[index];
        if (name.size() >= 2 && name[1] == u':') name.erase(0, 2);  // a drive is not kept
        if (name.find(u'\0') == std::u16string::npos && name.find(u"..") != std::u16string::npos)
            return u"its name leads out of the skin's folder, to " +
                   fs::displayPath(fs::fullWindowsPath(destination_ + u"\\" + name));
        return u"unsafe name";
    }
    if (entry.isFolder()) {
        // Hidden only: a read-only folder would refuse the entries that follow.
        const DWORD err = writer.createFolder(path, entry.dosAttributes() & FILE_ATTRIBUTE_HIDDEN);
        return err == 0 ? u"" : whyNot(err, u"cannot create the folder");
    }
    DWORD err = 0;
    std::unique_ptr<fs::TreeWriter::File> file = writer.createFile(path, err);
    if (!file) return whyNot(err, u"cannot create the file");
    bool writeFailed = false, overBudget = false;
    std::uint64_t written = 0;
    const zip::Error error = archive_->read(index, [&](std::span<const std::uint8_t> data) {
        if (data.size() > unpackBudget_ - written) {
            overBudget = true;
            return false;
        }
        written += data.size();
        writeFailed = file->write(data) != 0;
        return !writeFailed;
    });
    if (error != zip::Error::none) {
        if (error == zip::Error::unreadable) archiveUnreadable_ = true;
        // The file is dropped.
        if (overBudget) return u"the package unpacks to more than a skin may";
        return writeFailed ? u"write error" : u16(zip::describe(error));
    }
    const FILETIME mtime = fileTimeOfDos(entry.dosDateTime);
    const DWORD attrs = entry.dosAttributes() & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    if (file->commit(&mtime, attrs) != 0) return u"cannot replace the file";
    unpackBudget_ -= written;
    return {};
}

Outcome SkinPackage::deleteFolder(std::u16string_view folder) {
    // An empty name would mean the current folder: never remove that.
    if (folder.empty()) return {S_FALSE, {}};
    return {fs::removeTree(folder) ? S_OK : S_FALSE, {}};
}

}  // namespace talmo::skins
