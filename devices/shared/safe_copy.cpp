#include "safe_copy.h"

#include "win/file.h"

namespace talmo::devices {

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
