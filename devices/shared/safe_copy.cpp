#include "safe_copy.h"

#include <algorithm>
#include <vector>

#include "win/file.h"
#include "win/file_space.h"

namespace talmo::devices {

namespace {

// A list longer than this is no list of ours: left as it is rather than read into memory.
constexpr std::uint64_t kListLimit = 256u << 20;

bool writeAt(HANDLE h, std::uint64_t at, std::string_view bytes) {
    LARGE_INTEGER where{};
    where.QuadPart = static_cast<LONGLONG>(at);
    DWORD written = 0;
    return SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
           (bytes.empty() ||
            (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
             written == bytes.size()));
}

// The size a list grows to that holds `needed` bytes with room to spare.
std::uint64_t roomFor(std::uint64_t needed) {
    return (needed + kListRoom / 4 + kListRoom - 1) / kListRoom * kListRoom;
}

}  // namespace

bool reserveClusters(HANDLE h, std::uint64_t bytes) {
    if (talmo::fs::reserveFileSpace(h, bytes)) return FlushFileBuffers(h) != FALSE;
    // A volume that cannot take clusters ahead of the size takes them with it, as before.
    return GetLastError() == ERROR_NOT_SUPPORTED;
}

std::string listTextOf(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0') text += c;
    return text;
}

std::string paddedListText(std::string_view text) {
    std::string padded(text);
    padded.resize(static_cast<std::size_t>(roomFor(text.size())), '\0');
    return padded;
}

bool writeListInPlace(HANDLE h, std::string_view text, bool append, bool force,
                      std::string* known) {
    LARGE_INTEGER size{}, start{};
    if (!GetFileSizeEx(h, &size) || !SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return false;
    const auto fileSize = static_cast<std::uint64_t>(size.QuadPart);
    if (fileSize > kListLimit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    std::string read;
    // The bytes the caller knows, while they are as long as the file: no read.
    const bool knownWhole = known && !known->empty() && known->size() == fileSize;
    std::string& bytes = knownWhole ? *known : read;
    if (!knownWhole) {
        bytes.assign(static_cast<std::size_t>(fileSize), '\0');
        DWORD got = 0;
        if (!bytes.empty() &&
            (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
             got != bytes.size())) {
            if (!GetLastError()) SetLastError(ERROR_READ_FAULT);
            if (known) known->clear();
            return false;
        }
    }
    // Where the text written so far ends: past its last byte that is no padding.
    const std::size_t lastByte = bytes.find_last_not_of('\0');
    const std::uint64_t used = lastByte == std::string::npos ? 0 : lastByte + 1;
    std::string write;
    std::uint64_t at = 0;
    if (append) {
        at = used;
        if (used > 0 && bytes[used - 1] != '\n') write = "\n";
        write += text;
    } else {
        write = text;
        // NULs over the rest of the earlier text: the file keeps its size.
        if (used > write.size()) write.resize(static_cast<std::size_t>(used), '\0');
    }
    const std::uint64_t end = at + write.size();
    // Not room enough for the text and some to spare: the file grows ahead of its need, forced
    // (its size and chain) before anything is written into the new room; its clusters first,
    // forced alone (reserveClusters), so that the size never reaches the disk before them.
    bool ok = true;
    std::uint64_t sizeNow = fileSize;
    if (end + kListRoom / 8 > fileSize) {
        LARGE_INTEGER grown{};
        sizeNow = roomFor(end);
        grown.QuadPart = static_cast<LONGLONG>(sizeNow);
        ok = reserveClusters(h, sizeNow) && SetFilePointerEx(h, grown, nullptr, FILE_BEGIN) &&
             SetEndOfFile(h) && FlushFileBuffers(h);
    }
    ok = ok && writeAt(h, at, write) && (!force || FlushFileBuffers(h));
    if (known) {
        // The file's bytes now, when the write went through whole; unknown otherwise.
        if (ok) {
            if (&bytes != known) *known = std::move(bytes);
            known->resize(static_cast<std::size_t>(std::max(sizeNow, end)), '\0');
            known->replace(static_cast<std::size_t>(at), write.size(), write);
        } else {
            known->clear();
        }
    }
    return ok;
}

bool copyFileReplacing(const std::u16string& source, const std::u16string& target) {
    // The new file's name: the target's with a suffix, in the target's own folder, so that the
    // rename stays on one volume.
    const std::u16string fresh = target + u".new";
    SetFileAttributesW(fresh.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(fresh.c_str());
    if (!CopyFileW(source.c_str(), fresh.c_str(), FALSE)) {
        DeleteFileW(fresh.c_str());
        return false;
    }
    SetFileAttributesW(fresh.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only source stays so
    // Forced through a handle that cannot write: the close of one that can waits a tenth of a
    // second on a FAT volume mounted with "flush".
    HANDLE h = CreateFileW(fresh.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!flushed || !MoveFileExW(fresh.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(fresh.c_str());
        return false;
    }
    return true;
}

bool createFoldersOf(const std::u16string& path) {
    const std::size_t last = path.rfind(u'\\');
    if (path.size() < 3 || last == std::u16string::npos || last < 3) return true;
    for (std::size_t pos = path.find(u'\\', 3); pos != std::u16string::npos && pos <= last;
         pos = path.find(u'\\', pos + 1)) {
        const std::u16string folder = path.substr(0, pos);
        const DWORD attrs = GetFileAttributesW(folder.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            if (!CreateDirectoryW(folder.c_str(), nullptr)) return false;
        } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return false;
        }
    }
    return true;
}

bool writeFileReplacing(const std::u16string& target, std::string_view text) {
    const std::u16string aside = target + u".new";
    if (!createFoldersOf(target)) return false;
    HANDLE h = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(h);
    CloseHandle(h);
    ok = ok && MoveFileExW(aside.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(aside.c_str());
    return ok;
}

std::string escapeListText(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool unescapeListText(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace talmo::devices
