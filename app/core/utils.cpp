/*
 * Supplies shared helpers for folders and paths, file copying, texts of the language bundle and a
 * few platform answers, none of which keeps state of its own between calls. Files are written
 * along one path: openTarget starts a replacement, writeAll delivers the blocks, and finishTarget
 * either lets the new content take effect or discards it. CopyFileRaw and SaveResourceToFile both
 * follow that path. Both make sure of their source before opening the target, so a missing source
 * leaves an existing target alone.
 */
#include "utils.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "common/registry_value.h"
#include "common/resources.h"
#include "ini_file.h"
#include "win/file.h"
#include "win/module.h"
#include "win/path.h"
#include "win/shell.h"
#include "win/text.h"
#include "win/utf.h"

namespace {

const char16_t* kShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The text is copied into the returned string while `key` and `v` still exist. A missing value and
// one that is not a string both give an empty result.
std::u16string shellFolderValue(const char16_t* name) {
    CRegistryKey key;
    CRegistryValue v;
    const char16_t* text = nullptr;
    if (!key.ReadValue(kShellFolders, name, v) || !v.GetString(text)) return {};
    return text;
}

// Any answer other than S_OK counts as no folder, so callers can test for an empty string and go
// on to their next choice.
std::u16string specialFolder(int csidl) {
    char16_t buf[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, buf) != S_OK) return {};
    return buf;
}

// A failed CreateFileW answers INVALID_HANDLE_VALUE, which is not null, so unique_ptr runs this
// deleter for it too and the test is needed. For the same reason callers compare get() with
// INVALID_HANDLE_VALUE instead of testing the pointer for null.
struct FileCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using FileHandle = std::unique_ptr<void, FileCloser>;

FileHandle openRead(const std::u16string& path) {
    return FileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Opens the target for a complete replacement. An existing file is replaced only when the
// handle closes after writes that all succeeded (the file layer keeps the old one meanwhile).
FileHandle openTarget(const std::u16string& path) {
    return FileHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A short write counts as a failure even when WriteFile itself reports success.
bool writeAll(HANDLE h, const BYTE* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(h, data, size, &written, nullptr) && written == size;
}

// Ends a write: flushes and closes; after a failure the old file stays, or a new one goes.
BOOL finishTarget(FileHandle& h, bool ok) {
    // Closing the handle is what makes the replacement take effect, so a flush error must be
    // known, and the new content discarded, before reset().
    if (ok && !FlushFileBuffers(h.get())) ok = false;
    if (!ok) talmo::fs::discardNewContent(h.get());
    h.reset();
    return ok ? TRUE : FALSE;
}

// Only number conversions in a bundle's version format: a text that asks for anything else is
// shown as it stands rather than handed to the formatter.
bool onlyNumberConversions(std::u16string_view fmt) {
    // Each "%" must be followed by "%" or by optional flags and width digits and then one of d, i,
    // u, x, X. "%d.%02d" passes, while "%s", "%.2d", "%ld" and a lone "%" at the end are refused.
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != u'%') continue;
        ++i;
        if (i < fmt.size() && fmt[i] == u'%') continue;
        while (i < fmt.size() &&
               std::u16string_view(u"-+ #0123456789").find(fmt[i]) != std::u16string_view::npos)
            ++i;
        if (i >= fmt.size() ||
            std::u16string_view(u"diuxX").find(fmt[i]) == std::u16string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

// ---- Folders and paths --------------------------------------------------------------------------

std::u16string GetProgramFolder() {
    std::u16string buf(4096, u'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // `n` is the length of the path, so the resize cuts off the unused NULs; the minimum keeps it
    // from ever growing the string.
    buf.resize(std::min<std::size_t>(n, buf.size()));
    std::size_t slash = buf.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : buf.substr(0, slash);
}

namespace {

// An empty native path stays empty instead of being converted, because callers such as
// GetSkinUnpackFolder take empty to mean that there is no folder.
std::u16string windowsFolder(const std::string& native) {
    return native.empty() ? std::u16string() : talmo::fs::internalPath(talmo::toUtf16(native));
}

}  // namespace

std::u16string GetUserDataFolder() {
    return windowsFolder(talmo::fs::dataFolder());
}

std::u16string GetUserCacheFolder() {
    return windowsFolder(talmo::fs::cacheFolder());
}

std::u16string GetSkinUnpackFolder() {
    const std::u16string cache = GetUserCacheFolder();
    if (cache.empty()) return GetProgramFolder() + u"\\Skins";
    const std::u16string folder = cache + u"\\Skins";
    // The result is not looked at, since the call also fails when the folder exists from an
    // earlier run; the path is returned either way.
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::u16string GetProgramPath() {
    return GetProgramFolder() + u"\\tHub";
}

// Cuts at the last backslash and drops it: "C:\Music\a.mp3" gives "C:\Music" and "C:\a.mp3" gives
// "C:". A path without backslash or colon comes back whole, not empty.
std::u16string GetFolderOfPath(const std::u16string& path) {
    std::size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos) cut = path.rfind(u':');
    return cut == std::u16string::npos ? path : path.substr(0, cut);
}

// Tries the system's folder, then the "My Music" registry value, then "My Music" below the
// "Personal" value. The last is a composed path that is not checked for existence.
std::u16string GetMyMusicFolder() {
    std::u16string folder = specialFolder(CSIDL_MYMUSIC);
    if (!folder.empty()) return folder;
    folder = shellFolderValue(u"My Music");
    if (!folder.empty()) return folder;
    folder = shellFolderValue(u"Personal");
    if (!folder.empty()) return folder + u"\\My Music";
    return {};
}

std::u16string GetInternetCacheFolder() {
    std::u16string folder = shellFolderValue(u"cache");
    if (!folder.empty()) return folder;
    // Zero-filled, so that a failed call whose result is not checked still leaves a terminated,
    // empty text.
    char16_t buf[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE, nullptr, 0, buf);
    return buf;
}

std::u16string GetSystemFolder() {
    char16_t buf[MAX_PATH] = {};
    GetSystemDirectoryW(buf, MAX_PATH);
    return buf;
}

std::u16string RemoveTrailingBackslash(const std::u16string& path) {
    if (!path.empty() && path.back() == u'\\') return path.substr(0, path.size() - 1);
    return path;
}

BOOL IsDirectory(const std::u16string& path) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(path.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(h);
    return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? TRUE : FALSE;
}

std::u16string GetFileNameFromPath(const std::u16string& path, BOOL keepExtension) {
    std::size_t slash = path.rfind(u'\\');
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    // Only the last dot counts: "song.live.mp3" gives "song.live", and a name whose only dot comes
    // first, such as ".cfg", gives an empty string.
    if (!keepExtension) {
        std::size_t dot = name.rfind(u'.');
        if (dot != std::u16string::npos) name.resize(dot);
    }
    return name;
}

std::u16string ExtractFileTitle(const std::u16string& path) {
    return GetFileNameFromPath(path, FALSE);
}

// An empty file and a failure both give 0, so the result alone cannot tell them apart.
std::uint64_t GetFileLength(const std::u16string& path) {
    FileHandle h = openRead(path);
    LARGE_INTEGER size{};
    if (h.get() == INVALID_HANDLE_VALUE || !GetFileSizeEx(h.get(), &size) || size.QuadPart < 0)
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

BOOL CopyFileRaw(const std::u16string& source, const std::u16string& target) {
    constexpr DWORD kBuffer = 1048576;
    FileHandle in = openRead(source);
    if (in.get() == INVALID_HANDLE_VALUE) return FALSE;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(in.get(), &size)) return FALSE;
    FileHandle out = openTarget(target);
    if (out.get() == INVALID_HANDLE_VALUE) return FALSE;
    std::unique_ptr<BYTE[]> buffer(new BYTE[kBuffer]);
    bool ok = true;
    // The size read at the start bounds the copy, so data appended meanwhile is not taken. If the
    // source shrinks, a read delivers 0 bytes; `got > 0` then turns that into a failure instead of
    // an endless loop.
    for (LONGLONG left = size.QuadPart; ok && left > 0;) {
        DWORD want = static_cast<DWORD>(std::min<LONGLONG>(left, kBuffer)), got = 0;
        ok = ReadFile(in.get(), buffer.get(), want, &got, nullptr) && got > 0 &&
             writeAll(out.get(), buffer.get(), got);
        left -= got;
    }
    return finishTarget(out, ok);
}

void CreateProgramSubfolders() {
    const std::u16string root = GetProgramFolder();
    for (const char16_t* name : {u"Plugins", u"Presets", u"skins", u"Support", u"Tuner"}) {
        std::u16string folder = talmo::text::format(u"%s\\%s", root.c_str(), name);
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(folder.c_str(), nullptr);
    }
}

// ---- Texts
// ----------------------------------------------------------------------------------------

std::u16string LoadResString(UINT id) {
    return talmo::resources::loadString(id);
}

// Maps the reasons onto separate runs of string ids: 1 to 12 give 550 to 561, and 13 to 15 give
// 799 to 801.
UINT TransferFailReasonStringId(int reason) {
    // 13: the player takes no writes, 14: its disk must be checked, 15: its song list has no
    // room for the song, 16: its disk has no room for the song, 17: its free space could not be
    // read.
    if (reason >= 1 && reason <= 12) return 549 + static_cast<UINT>(reason);
    if (reason >= 13 && reason <= 15) return 799 + static_cast<UINT>(reason - 13);
    if (reason == 16) return 844;
    if (reason == 17) return 906;
    return 0;
}

void LoadStringToBuffer(char16_t* buffer, UINT id) {
    if (!buffer) return;
    std::u16string s = LoadResString(id);
    // Longer texts are cut to 259 characters, which leaves room for the terminator in the caller's
    // 260.
    std::size_t n = std::min<std::size_t>(s.size(), MAX_PATH - 1);
    std::copy_n(s.begin(), n, buffer);
    buffer[n] = 0;
}

std::u16string GetDefaultFontName() {
    return LoadResString(105);
}

int GetDefaultFontSize() {
    return ParseCNumber(LoadResString(106));
}

std::u16string GetAppVersionString() {
    const std::u16string fmt = LoadResString(148);
    // The bundle's text is about to serve as a format for four integers, so one that fails the
    // check is returned unformatted.
    if (!onlyNumberConversions(fmt)) return fmt;
    return talmo::text::format(fmt.c_str(), TALMO_VERSION_MAJOR, TALMO_VERSION_MINOR,
                               TALMO_VERSION_PATCH, TALMO_VERSION_TWEAK);
}

// Doubles each single quote, so "it's" becomes "it''s". The enclosing quotes are left to the
// caller.
std::u16string EscapeSQLQuotes(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(c);
        if (c == u'\'') out.push_back(c);
    }
    return out;
}

// Discards its arguments and prints nothing, though callers still evaluate what they pass.
void TraceDebugOutput(const char16_t*, ...) {}

// ---- The platform
// ---------------------------------------------------------------------------------

int GetOSVersionCode() {
    return 6;
}

// The lowest set bit wins: a mask of 12 (bits 2 and 3) gives "C". With none of the lower 26 bits
// set the loop ends at 26 and the result is "[", the character after "Z", so the mask should name
// a drive.
char16_t FirstDriveFromMask(DWORD unitMask) {
    int i = 0;
    for (; i < 26; ++i)
        if (unitMask & (1u << i)) break;
    return static_cast<char16_t>(u'A' + i);
}

// ---- Resources
// ------------------------------------------------------------------------------------

BOOL SaveResourceToFile(const std::u16string& name, const std::u16string& type,
                        const std::u16string& path) {
    std::string bytes;
    if (!talmo::resources::findRaw(name, type, bytes)) return FALSE;
    FileHandle out = openTarget(path);
    if (out.get() == INVALID_HANDLE_VALUE) return FALSE;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // Blocks of at most 1 MB keep the count within a DWORD whatever the size of the resource.
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        ok = writeAll(out.get(), reinterpret_cast<const BYTE*>(bytes.data()) + done, n);
        done += n;
    }
    return finishTarget(out, ok);
}
