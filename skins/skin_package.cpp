// Unpacking skin packages. Skins are third-party downloads: an entry is written only when its
// target stays inside the destination, and only through a temporary file that replaces the old
// copy once its data has matched the stored size and CRC-32, so a bad entry leaves nothing behind.
#include "skin_package.h"

#include <ctime>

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
    // One writer for the whole call: each folder is resolved and checked once, not per entry.
    fs::TreeWriter writer(destination_);
    for (std::size_t i = 0; i < names_.size() && i < archive_->entries().size(); ++i) {
        if (mode == 1 && names_[i] != selected_) continue;
        // One retry, as a slow or busy disk may refuse the first attempt.
        if (!extract(i, writer).empty()) extract(i, writer);
    }
    if (archiveUnreadable_)
        return {E_FAIL, u"Cannot read the skin package " + quoted(archivePath_) + u": " +
                            u16(zip::describe(zip::Error::unreadable))};
    return {S_OK, {}};
}

std::u16string SkinPackage::extract(std::size_t index, fs::TreeWriter& writer) {
    const zip::Entry& entry = archive_->entries()[index];
    if (entry.isSymbolicLink()) return u"symbolic links are not unpacked";
    const std::u16string path = entryPath(names_[index]);
    if (path.empty() && !entry.isFolder()) return u"unsafe name";
    if (entry.isFolder()) {
        // Hidden only: a read-only folder would refuse the entries that follow.
        const DWORD err = writer.createFolder(path, entry.dosAttributes() & FILE_ATTRIBUTE_HIDDEN);
        return err == 0 ? u"" : whyNot(err, u"cannot create the folder");
    }
    DWORD err = 0;
    std::unique_ptr<fs::TreeWriter::File> file = writer.createFile(path, err);
    if (!file) return whyNot(err, u"cannot create the file");
    bool writeFailed = false;
    const zip::Error error = archive_->read(index, [&](std::span<const std::uint8_t> data) {
        writeFailed = file->write(data) != 0;
        return !writeFailed;
    });
    if (error != zip::Error::none) {
        if (error == zip::Error::unreadable) archiveUnreadable_ = true;
        return writeFailed ? u"write error" : u16(zip::describe(error));  // the file is dropped
    }
    const FILETIME mtime = fileTimeOfDos(entry.dosDateTime);
    const DWORD attrs = entry.dosAttributes() & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    if (file->commit(&mtime, attrs) != 0) return u"cannot replace the file";
    return {};
}

Outcome SkinPackage::deleteFolder(std::u16string_view folder) {
    // An empty name would mean the current folder: never remove that.
    if (folder.empty()) return {S_FALSE, {}};
    return {fs::removeTree(folder) ? S_OK : S_FALSE, {}};
}

}  // namespace talmo::skins
