// Special folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "handles.h"
#include "internal.h"
#include "win/path.h"
#include "win/shell.h"
#include "win/utf.h"

#ifdef TALMO_FS_HAVE_REGISTRY
#include "win/registry.h"
#endif

namespace talmo::fs {

namespace {

// A relative or empty HOME is ignored in favour of the user database, and "/" is the last resort,
// so callers can append "/name" to the result.
std::string home() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
}

// A variable that does not hold an absolute path counts as unset, as the XDG base directory rules
// ask.
std::string xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return home() + "/" + fallback;
}

// XDG_<NAME>_DIR of user-dirs.dirs, else $HOME/<fallback>.
std::string userDir(const std::string& name, const char* fallback) {
    std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    const std::string key = "XDG_" + name + "_DIR=";
    std::string line;
    // The first line with a usable value wins; one whose value is not absolute after expansion is
    // passed over. A line "$HOME/Musik" in quotes loses the quotes, then its five characters $HOME
    // give way to home(), as in /home/u/Musik. The file is read again on each call, so changes
    // show without a restart.
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.starts_with("$HOME")) v = home() + v.substr(5);
        if (!v.empty() && v[0] == '/') return detail::absoluteNative(v);
    }
    return home() + "/" + fallback;
}

// Creates the missing parents from the top down. For /a/b the search starts after the leading
// slash, so the first round makes /a, and the second finds no further slash and makes /a/b.
bool makeFolders(const std::string& path) {
    std::string partial;
    for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    // EEXIST is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Flag bits such as CSIDL_FLAG_CREATE are masked off before the choice. The all-users variants
// share the folder of the user's own ones. The path is worked out but not created or checked to
// exist; folderPath and setAutostartEntry do that. Unknown ids give nullopt.
std::optional<std::string> specialFolder(int csidl) {
    switch (csidl & ~CSIDL_FLAG_MASK) {
        case CSIDL_DESKTOP:
        case CSIDL_DESKTOPDIRECTORY:
        case CSIDL_COMMON_DESKTOPDIRECTORY:
            return userDir("DESKTOP", "Desktop");
        case CSIDL_PERSONAL:
        case CSIDL_COMMON_DOCUMENTS:
            return userDir("DOCUMENTS", "Documents");
        case CSIDL_MYMUSIC:
        case CSIDL_COMMON_MUSIC:
            return userDir("MUSIC", "Music");
        case CSIDL_MYVIDEO:
        case CSIDL_COMMON_VIDEO:
            return userDir("VIDEOS", "Videos");
        case CSIDL_MYPICTURES:
        case CSIDL_COMMON_PICTURES:
            return userDir("PICTURES", "Pictures");
        case CSIDL_TEMPLATES:
        case CSIDL_COMMON_TEMPLATES:
            return userDir("TEMPLATES", "Templates");
        case CSIDL_APPDATA:
            return xdg("XDG_CONFIG_HOME", ".config");
        case CSIDL_LOCAL_APPDATA:
        case CSIDL_COMMON_APPDATA:
            return xdg("XDG_DATA_HOME", ".local/share");
        case CSIDL_INTERNET_CACHE:
        case CSIDL_COOKIES:
        case CSIDL_HISTORY:
            return xdg("XDG_CACHE_HOME", ".cache");
        case CSIDL_FONTS:
            return xdg("XDG_DATA_HOME", ".local/share") + "/fonts";
        case CSIDL_STARTUP:
        case CSIDL_COMMON_STARTUP:
            return xdg("XDG_CONFIG_HOME", ".config") + "/autostart";
        case CSIDL_PROFILE:
            return home();
        case CSIDL_PROGRAM_FILES:
        case CSIDL_PROGRAM_FILES_COMMON:
            return std::string("/opt");
        case CSIDL_WINDOWS:
            return std::string("/usr");
        case CSIDL_SYSTEM:
            return std::string("/usr/lib");
        default:
            return std::nullopt;
    }
}

// Writes the current folders as registry values for programs that read them there instead of
// calling the API. It is a snapshot: a later change needs another call. Without
// TALMO_FS_HAVE_REGISTRY the body is empty. A folder with no Windows form is left out and the rest
// are still written.
void publishShellFolders() {
#ifdef TALMO_FS_HAVE_REGISTRY
    static const std::pair<const char16_t*, int> kValues[] = {
        {u"Personal", CSIDL_PERSONAL},           {u"My Music", CSIDL_MYMUSIC},
        {u"My Pictures", CSIDL_MYPICTURES},      {u"My Video", CSIDL_MYVIDEO},
        {u"Desktop", CSIDL_DESKTOPDIRECTORY},    {u"AppData", CSIDL_APPDATA},
        {u"Local AppData", CSIDL_LOCAL_APPDATA}, {u"Cache", CSIDL_INTERNET_CACHE},
        {u"Templates", CSIDL_TEMPLATES}};
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    for (const auto& [name, csidl] : kValues) {
        auto folder = specialFolder(csidl);
        if (!folder) continue;
        auto win = toWindows(*folder);
        if (!win) continue;
        // REG_SZ data is counted in bytes with the terminator: a path of 9 characters takes (9 +
        // 1) * 2 = 20.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(win->c_str()),
                       static_cast<DWORD>((win->size() + 1) * sizeof(char16_t)));
    }
    RegCloseKey(key);
#endif
}

namespace {

// One argument of an Exec line: always quoted, with the characters that stay special inside
// quotes escaped, then escaped again as a string value of the key file (backslashes doubled,
// percent signs doubled for the field codes).
std::string execArgument(std::string_view arg) {
    // The two passes must keep this order, since the second also doubles the backslashes that the
    // first puts in. The path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a percent sign
    // comes out as two.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// A line break in a name or path would start a new line, and so a new key, in the entry file. The
// loop takes unsigned char because UTF-8 bytes from 0x80 up could be negative as char and pass for
// control characters.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

bool setAutostartEntry(std::u16string_view fileName, std::u16string_view name,
                       std::u16string_view program, bool enable) {
    const std::string file = toUtf8(fileName);
    auto folder = specialFolder(CSIDL_STARTUP);
    // fileName must be a single plain name, so that the path stays directly in the autostart
    // folder; the leading-dot test also rules out "." and "..".
    if (!folder || file.empty() || file.find('/') != std::string::npos || file[0] == '.') {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const std::string path = *folder + "/" + file;
    if (!enable) {
        // An entry that is already gone counts as removed, so disabling twice succeeds.
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        SetLastError(win32FromErrno(errno));
        return false;
    }
    auto native = toNative(program);
    if (!native) return false;
    const std::string shown = toUtf8(name);
    if (hasControl(*native) || hasControl(shown) || shown.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (!makeFolders(*folder)) {
        SetLastError(win32FromErrno(errno));
        return false;
    }
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + shown +
                             "\nExec=" + execArgument(*native) + "\nTerminal=false\n";
    // A new file renamed over the old one: an entry is never left half written.
    std::string temp;
    int fd = detail::createBeside(path, 0644, temp);
    if (fd < 0) {
        SetLastError(win32FromErrno(errno));
        return false;
    }
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Kept now, because close and the later unlink may overwrite errno.
    int err = ok ? 0 : errno;
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return true;
    // Reached when either the write or the rename failed; the old entry, if there was one, is
    // still in place.
    unlink(temp.c_str());
    SetLastError(win32FromErrno(err));
    return false;
}

}  // namespace talmo::fs

namespace {

// The folder in the Windows form (MAX_PATH buffer); 0 or an HRESULT.
HRESULT folderPath(int csidl, bool create, LPWSTR out) {
    if (!out) return E_INVALIDARG;
    // Emptied first, so that a failure further on leaves the caller an empty string rather than
    // old text.
    out[0] = 0;
    auto folder = talmo::fs::specialFolder(csidl);
    if (!folder) return E_INVALIDARG;
    struct stat st;
    if (stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A missing folder is an error unless creation was asked for, and so is a plain file in
        // its place.
        if (!create || !talmo::fs::makeFolders(*folder)) return E_FAIL;
    }
    auto win = talmo::fs::toWindows(*folder);
    // The terminator needs a place too, so the longest path that fits has MAX_PATH - 1 characters.
    if (!win || win->size() >= MAX_PATH) return E_FAIL;
    std::copy(win->begin(), win->end(), out);
    out[win->size()] = 0;
    return S_OK;
}

// The result counts the terminator only when the buffer is null or too small. For a path of 10
// characters, a size of 11 copies it and returns 10, while a size of 10 copies nothing and returns
// 11. A path with no Windows form gives 0.
UINT copyFolder(const char* native, LPWSTR buf, UINT size) {
    auto win = talmo::fs::toWindows(native);
    if (!win) return 0;
    if (!buf || size < win->size() + 1) return static_cast<UINT>(win->size() + 1);
    std::copy(win->begin(), win->end(), buf);
    buf[win->size()] = 0;
    return static_cast<UINT>(win->size());
}

}  // namespace

extern "C" BOOL SHGetSpecialFolderPathW(HWND, LPWSTR lpszPath, int csidl, BOOL fCreate) {
    // Creation can be asked for by the argument or by the flag bit inside csidl; either is enough.
    return folderPath(csidl, fCreate || (csidl & CSIDL_FLAG_CREATE), lpszPath) == S_OK;
}

extern "C" HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    return folderPath(csidl, csidl & CSIDL_FLAG_CREATE, pszPath);
}

extern "C" UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    // An empty variable counts as unset, and the fallback is the same folder that specialFolder
    // gives for CSIDL_WINDOWS.
    const char* folder = std::getenv("TALMO_WINDOWS_DIR");
    return copyFolder(folder && *folder ? folder : "/usr", lpBuffer, uSize);
}

extern "C" UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return copyFolder("/usr/lib", lpBuffer, uSize);
}
