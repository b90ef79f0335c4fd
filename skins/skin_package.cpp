// Unpacking skin packages. Skins are third-party downloads: an entry is written only when its
// target stays inside the destination, and only through a temporary file that replaces the old
// copy once its data has matched the stored size and CRC-32, so a bad entry leaves nothing behind.
#include "skin_package.h"

#include <ctime>

#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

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

// Creates `folder` and any missing parents below an existing ancestor.
bool createFolders(const std::u16string& folder) {
    if (PathIsDirectoryW(folder.c_str())) return true;
    const std::size_t slash = folder.find_last_of(u'\\');
    if (slash != std::u16string::npos && slash > 0 && folder[slash - 1] != u':' &&
        !createFolders(folder.substr(0, slash)))
        return false;
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::u16string parentOf(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// A fresh file beside `target` for the entry's data; its name in `temp`.
HANDLE createTemporary(const std::u16string& target, std::u16string& temp) {
    for (int i = 0; i < 100; ++i) {
        temp = target + u".~tk" + u16(std::to_string(i).c_str());
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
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

std::u16string entryTarget(std::u16string_view destination, std::u16string_view name) {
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
    std::u16string dest(destination);
    while (!dest.empty() && dest.back() == u'\\')
        dest.pop_back();
    return dest + u"\\" + rel;
}

Outcome SkinPackage::open(std::u16string_view archivePath) {
    if (archive_) return {S_FALSE, {}};
    archivePath_ = archivePath;
    names_.clear();
    archiveUnreadable_ = false;
    zip::Error error = zip::Error::none;
    std::unique_ptr<zip::Archive> archive = zip::Archive::open(archivePath, error);
    if (!archive)
        return {E_FAIL, u"Cannot open the skin package " + quoted(archivePath) + u": " +
                            u16(zip::describe(error))};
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
    for (std::size_t i = 0; i < names_.size() && i < archive_->entries().size(); ++i) {
        if (mode == 1 && names_[i] != selected_) continue;
        // One retry, as a slow or busy disk may refuse the first attempt.
        if (!extract(i).empty()) extract(i);
    }
    if (archiveUnreadable_)
        return {E_FAIL, u"Cannot read the skin package " + quoted(archivePath_) + u": " +
                            u16(zip::describe(zip::Error::unreadable))};
    return {S_OK, {}};
}

std::u16string SkinPackage::extract(std::size_t index) {
    const zip::Entry& entry = archive_->entries()[index];
    const std::u16string& name = names_[index];
    if (entry.isSymbolicLink()) return u"symbolic links are not unpacked";
    const std::u16string target = entryTarget(destination_, name);
    if (target.empty() && !entry.isFolder()) return u"unsafe name";
    if (target.empty()) return createFolders(destination_) ? u"" : u"cannot create the folder";
    if (!fs::staysInside(target, destination_)) return u"the target lies outside the destination";
    if (entry.isFolder()) {
        if (!createFolders(target)) return u"cannot create the folder";
        // Hidden only: a read-only folder would refuse the entries that follow.
        if (entry.dosAttributes() & FILE_ATTRIBUTE_HIDDEN)
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN);
        return {};
    }
    if (!createFolders(parentOf(target))) return u"cannot create the folder";
    // Folders made just now may only have been reached through a link: check again.
    if (!fs::staysInside(target, destination_)) return u"the target lies outside the destination";
    return extractFile(index, target);
}

std::u16string SkinPackage::extractFile(std::size_t index, const std::u16string& target) {
    const zip::Entry& entry = archive_->entries()[index];
    std::u16string temp;
    HANDLE h = createTemporary(target, temp);
    if (h == INVALID_HANDLE_VALUE) return u"cannot create the file";
    bool writeFailed = false;
    zip::Error error = archive_->read(index, [&](std::span<const std::uint8_t> data) {
        DWORD written = 0;
        if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
            written != data.size()) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    if (error == zip::Error::none) {
        const FILETIME mtime = fileTimeOfDos(entry.dosDateTime);
        SetFileTime(h, nullptr, nullptr, &mtime);
    }
    CloseHandle(h);
    if (error != zip::Error::none) {
        DeleteFileW(temp.c_str());
        if (error == zip::Error::unreadable) archiveUnreadable_ = true;
        return writeFailed ? u"write error" : u16(zip::describe(error));
    }
    // An older copy may be read-only: Windows refuses to replace it until that is cleared.
    const DWORD old = GetFileAttributesW(target.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) &&
        !(old & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(target.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temp.c_str());
        return u"cannot replace the file";
    }
    const DWORD attrs = entry.dosAttributes() & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    if (attrs) SetFileAttributesW(target.c_str(), attrs);
    return {};
}

Outcome SkinPackage::deleteFolder(std::u16string_view folder) {
    // An empty name would mean the current folder: never remove that.
    if (folder.empty()) return {S_FALSE, {}};
    return {fs::removeTree(folder) ? S_OK : S_FALSE, {}};
}

}  // namespace talmo::skins
