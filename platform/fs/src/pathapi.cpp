// The shell's path helpers and the C runtime's path splitting, on the Windows form.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "win/file.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

using talmo::u16len;

void copyZ(char16_t* dst, std::u16string_view src) {
    std::copy(src.begin(), src.end(), dst);
    dst[src.size()] = 0;
}

// Folds "." and ".." of a Windows-form path lexically, keeping its root ("X:\", "\", "X:").
std::u16string canonicalize(std::u16string_view p) {
    std::u16string root;
    if (p.size() >= 2 && p[1] == u':') {
        root = p.substr(0, 2);
        p.remove_prefix(2);
    }
    const bool absolute = !p.empty() && p[0] == u'\\';
    if (absolute) {
        root += u'\\';
        while (!p.empty() && p[0] == u'\\')
            p.remove_prefix(1);
    }
    const bool trailing = !p.empty() && p.back() == u'\\';
    std::vector<std::u16string_view> parts;
    while (!p.empty()) {
        auto sep = p.find(u'\\');
        auto part = p.substr(0, sep);
        p = sep == std::u16string_view::npos ? std::u16string_view{} : p.substr(sep + 1);
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::u16string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += u'\\';
        out += parts[i];
    }
    if (trailing && !parts.empty()) out += u'\\';
    if (out.empty()) out = u"\\";
    return out;
}

}  // namespace

extern "C" BOOL PathFileExistsW(LPCWSTR pszPath) {
    if (!pszPath || !*pszPath) return FALSE;
    return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

extern "C" BOOL PathIsDirectoryW(LPCWSTR pszPath) {
    if (!pszPath || !*pszPath) return FALSE;
    DWORD a = GetFileAttributesW(pszPath);
    if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
    return static_cast<BOOL>(a & FILE_ATTRIBUTE_DIRECTORY);
}

extern "C" BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
    if (!pszPath) return FALSE;
    LPWSTR path = pszPath;
    LPWSTR filespec = path;
    if (*path == u'\\') filespec = ++path;
    if (*path == u'\\') filespec = ++path;
    while (*path) {
        if (*path == u'\\') {
            filespec = path;
        } else if (*path == u':') {
            filespec = ++path;
            if (*path == u'\\') filespec++;
            if (!*path) break;
        }
        ++path;
    }
    if (*filespec) {
        *filespec = 0;
        return TRUE;
    }
    return FALSE;
}

extern "C" LPWSTR PathFindFileNameW(LPCWSTR pszPath) {
    if (!pszPath) return nullptr;
    LPCWSTR last = pszPath;
    for (LPCWSTR p = pszPath; *p; ++p) {
        if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/')
            last = p + 1;
    }
    return const_cast<LPWSTR>(last);
}

extern "C" LPWSTR PathFindExtensionW(LPCWSTR pszPath) {
    if (!pszPath) return nullptr;
    LPCWSTR dot = nullptr;
    LPCWSTR p = pszPath;
    for (; *p; ++p) {
        if (*p == u'\\' || *p == u' ')
            dot = nullptr;
        else if (*p == u'.')
            dot = p;
    }
    return const_cast<LPWSTR>(dot ? dot : p);
}

extern "C" void PathRemoveExtensionW(LPWSTR pszPath) {
    if (!pszPath) return;
    *PathFindExtensionW(pszPath) = 0;
}

extern "C" BOOL PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt) {
    if (!pszPath || !pszExt) return FALSE;
    LPWSTR ext = PathFindExtensionW(pszPath);
    if (static_cast<std::size_t>(ext - pszPath) + u16len(pszExt) >= MAX_PATH) return FALSE;
    copyZ(ext, talmo::u16view(pszExt));
    return TRUE;
}

extern "C" LPWSTR PathAddBackslashW(LPWSTR pszPath) {
    if (!pszPath) return nullptr;
    std::size_t len = u16len(pszPath);
    if (len + 1 >= MAX_PATH) return nullptr;
    LPWSTR end = pszPath + len;
    if (len && end[-1] != u'\\') {
        *end++ = u'\\';
        *end = 0;
    }
    return end;
}

extern "C" BOOL PathIsRootW(LPCWSTR pszPath) {
    if (!pszPath || !*pszPath) return FALSE;
    std::u16string_view p = talmo::u16view(pszPath);
    if (p == u"\\") return TRUE;
    if (p.size() == 3 && p[1] == u':' && p[2] == u'\\') return TRUE;
    if (p.starts_with(u"\\\\")) {
        // "\\server" and "\\server\share" are roots.
        auto rest = p.substr(2);
        auto sep = rest.find(u'\\');
        if (sep == std::u16string_view::npos) return TRUE;
        return rest.find(u'\\', sep + 1) == std::u16string_view::npos ? TRUE : FALSE;
    }
    return FALSE;
}

extern "C" LPWSTR PathRemoveBackslashW(LPWSTR pszPath) {
    if (!pszPath) return nullptr;
    std::size_t len = u16len(pszPath);
    if (!len) return pszPath;
    LPWSTR last = pszPath + len - 1;
    if (*last == u'\\' && !PathIsRootW(pszPath)) *last = 0;
    return last;
}

extern "C" BOOL PathIsRelativeW(LPCWSTR pszPath) {
    if (!pszPath || !*pszPath) return TRUE;
    if (pszPath[0] == u'\\' || pszPath[1] == u':') return FALSE;
    return TRUE;
}

extern "C" LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    if (!pszDest) return nullptr;
    if (!pszDir && !pszFile) {
        pszDest[0] = 0;
        return nullptr;
    }
    std::u16string_view dir = talmo::u16view(pszDir);
    std::u16string_view file = talmo::u16view(pszFile);
    std::u16string joined;
    if (file.empty()) {
        joined = dir;
    } else if (dir.empty() || !PathIsRelativeW(pszFile)) {
        if (dir.empty() || file[0] != u'\\' || file.starts_with(u"\\\\")) {
            joined = file;  // "X:..." or a UNC name stands alone
        } else {
            // "\name" lies on the root of the folder's drive.
            joined = dir.size() >= 2 && dir[1] == u':' ? std::u16string(dir.substr(0, 2)) : u"";
            joined += file;
        }
    } else {
        joined = dir;
        if (joined.back() != u'\\') joined += u'\\';
        joined += file;
    }
    std::u16string out = canonicalize(joined);
    if (out.size() >= MAX_PATH) {
        pszDest[0] = 0;
        return nullptr;
    }
    copyZ(pszDest, out);
    return pszDest;
}

extern "C" BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (!pszPath || !pszMore) return FALSE;
    if (!(pszMore[0] == u'\\' && pszMore[1] == u'\\'))
        while (*pszMore == u'\\')
            ++pszMore;
    std::u16string base(talmo::u16view(pszPath));
    return PathCombineW(pszPath, base.c_str(), pszMore) ? TRUE : FALSE;
}

extern "C" void PathStripPathW(LPWSTR pszPath) {
    if (!pszPath) return;
    LPWSTR name = PathFindFileNameW(pszPath);
    if (name != pszPath) {
        std::u16string rest(talmo::u16view(name));
        copyZ(pszPath, rest);
    }
}

namespace {

struct Split {
    std::u16string_view drive, dir, fname, ext;
};

Split splitPath(std::u16string_view p) {
    Split s;
    if (p.size() >= 2 && p[1] == u':') {
        s.drive = p.substr(0, 2);
        p.remove_prefix(2);
    }
    auto sep = p.find_last_of(u"\\/");
    if (sep != std::u16string_view::npos) {
        s.dir = p.substr(0, sep + 1);
        p.remove_prefix(sep + 1);
    }
    auto dot = p.rfind(u'.');
    if (dot != std::u16string_view::npos) {
        s.fname = p.substr(0, dot);
        s.ext = p.substr(dot);
    } else {
        s.fname = p;
    }
    return s;
}

void copyClamped(char16_t* dst, std::u16string_view src, std::size_t cap) {
    if (!dst) return;
    copyZ(dst, src.substr(0, std::min(src.size(), cap - 1)));
}

}  // namespace

extern "C" void _wsplitpath(const char16_t* path, char16_t* drive, char16_t* dir, char16_t* fname,
                            char16_t* ext) {
    Split s = splitPath(talmo::u16view(path));
    copyClamped(drive, s.drive, _MAX_DRIVE);
    copyClamped(dir, s.dir, _MAX_DIR);
    copyClamped(fname, s.fname, _MAX_FNAME);
    copyClamped(ext, s.ext, _MAX_EXT);
}

extern "C" int _wsplitpath_s(const char16_t* path, char16_t* drive, size_t driveSize, char16_t* dir,
                             size_t dirSize, char16_t* fname, size_t fnameSize, char16_t* ext,
                             size_t extSize) {
    auto clear = [&] {
        if (drive && driveSize) drive[0] = 0;
        if (dir && dirSize) dir[0] = 0;
        if (fname && fnameSize) fname[0] = 0;
        if (ext && extSize) ext[0] = 0;
    };
    if (!path || (!drive && driveSize) || (!dir && dirSize) || (!fname && fnameSize) ||
        (!ext && extSize) || (drive && !driveSize) || (dir && !dirSize) || (fname && !fnameSize) ||
        (ext && !extSize)) {
        clear();
        errno = EINVAL;
        return EINVAL;
    }
    Split s = splitPath(talmo::u16view(path));
    if ((drive && s.drive.size() >= driveSize) || (dir && s.dir.size() >= dirSize) ||
        (fname && s.fname.size() >= fnameSize) || (ext && s.ext.size() >= extSize)) {
        clear();
        errno = ERANGE;
        return ERANGE;
    }
    if (drive) copyZ(drive, s.drive);
    if (dir) copyZ(dir, s.dir);
    if (fname) copyZ(fname, s.fname);
    if (ext) copyZ(ext, s.ext);
    return 0;
}

extern "C" void _wmakepath(char16_t* path, const char16_t* drive, const char16_t* dir,
                           const char16_t* fname, const char16_t* ext) {
    if (!path) return;
    std::u16string out;
    if (drive && *drive) {
        out += drive[0];
        out += u':';
    }
    if (dir && *dir) {
        out += talmo::u16view(dir);
        if (out.back() != u'\\' && out.back() != u'/') out += u'\\';
    }
    if (fname) out += talmo::u16view(fname);
    if (ext && *ext) {
        if (ext[0] != u'.') out += u'.';
        out += talmo::u16view(ext);
    }
    copyZ(path, out.substr(0, std::min<std::size_t>(out.size(), MAX_PATH - 1)));
}
