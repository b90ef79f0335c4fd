/*
 * Wraps a Win32 file handle whose failures show as short counts or false, and remembers in
 * writeFailed_ that a write fell short, so that a caller can make many writes and ask once at the
 * end.
 */
#include "file_util.h"

#include "win/text.h"

namespace talmo::desk {

FileUtil::~FileUtil() {
    Close();
}

// Closes any file opened before. The path is kept and the earlier write failure forgotten even
// when the new open fails.
bool FileUtil::Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
    Close();
    handle_ = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    path_ = path;
    writeFailed_ = false;
    return isOpen();
}

// Leaves writeFailed_ and path_ alone, so both can still be asked for after closing; a second call
// does nothing.
void FileUtil::Close() {
    if (isOpen()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

std::uint32_t FileUtil::Read(void* buffer, std::uint32_t size) {
    DWORD got = 0;
    if (!isOpen() || !ReadFile(handle_, buffer, size, &got, nullptr)) return 0;
    return got;
}

std::uint32_t FileUtil::Write(const void* buffer, std::uint32_t size) {
    DWORD put = 0;
    if (!isOpen() || !WriteFile(handle_, buffer, size, &put, nullptr)) put = 0;
    if (put != size) writeFailed_ = true;
    return put;
}

std::uint32_t FileUtil::WriteText(const std::u16string& text) {
    const std::string bytes = talmo::text::toNarrow(text, CP_ACP);
    return Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::u16string FileUtil::GetFileName() const {
    const std::size_t slash = path_.rfind(u'\\');
    return slash == std::u16string::npos ? path_ : path_.substr(slash + 1);
}

std::u16string FileUtil::GetPath() const {
    return path_;
}

std::uint64_t FileUtil::GetSize() const {
    LARGE_INTEGER size{};
    if (!isOpen() || !GetFileSizeEx(handle_, &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool FileUtil::flush() {
    return isOpen() && FlushFileBuffers(handle_);
}

void FileUtil::discard() {
    // Needs the handle still open, so it has to come before Close.
    if (isOpen()) talmo::fs::discardNewContent(handle_);
    Close();
}

}  // namespace talmo::desk
