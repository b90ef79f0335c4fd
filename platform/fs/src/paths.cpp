// Windows-form paths <-> Linux paths.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::fs {
namespace detail {

namespace {

bool isLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Characters Windows refuses in a name.
bool badNameChar(char16_t c, bool wildcardsAllowed) {
    if (c < 0x20) return true;
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
            return true;
        case u'*':
        case u'?':
            return !wildcardsAllowed;
        default:
            return false;
    }
}

std::string currentFolder() {
    std::string buf(PATH_MAX, '\0');
    if (!getcwd(buf.data(), buf.size())) return "/";
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

}  // namespace

std::string absoluteNative(std::string_view path) {
    std::string full;
    if (path.empty() || path.front() != '/') {
        full = currentFolder();
        full += '/';
    }
    full += path;
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

DWORD parseWindowsPath(std::u16string_view path, ParsedPath& out, bool allowWildcards) {
    out = ParsedPath{};
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    std::u16string text(path);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    std::u16string_view p = text;

    if (p.starts_with(u"\\\\?\\")) {
        p.remove_prefix(4);
        if (p.starts_with(u"UNC\\")) return ERROR_BAD_NETPATH;
        // "\\?\X:" without a backslash names the volume, as "\\.\X:" does.
        if (p.size() == 2 && isLetter(p[0]) && p[1] == u':') {
            out.letter = static_cast<char16_t>(foldAscii(p[0]) - u'a' + u'A');
            out.device = true;
            return 0;
        }
    } else if (p.starts_with(u"\\\\.\\")) {
        p.remove_prefix(4);
        if (p.size() >= 2 && isLetter(p[0]) && p[1] == u':' &&
            (p.size() == 2 || (p.size() == 3 && p[2] == u'\\'))) {
            out.letter = static_cast<char16_t>(foldAscii(p[0]) - u'a' + u'A');
            out.device = true;
            return 0;
        }
        return ERROR_FILE_NOT_FOUND;
    } else if (p.starts_with(u"\\\\")) {
        return ERROR_BAD_NETPATH;
    }

    std::vector<std::u16string> names;
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == u':') {
        out.letter = static_cast<char16_t>(foldAscii(p[0]) - u'a' + u'A');
        p.remove_prefix(2);
    } else if (!p.empty() && p[0] == u'\\') {
        // The root of the current drive.
        auto cwd = toWindows(currentFolder());
        out.letter = cwd && !cwd->empty() ? (*cwd)[0] : u'C';
    } else {
        // Relative to the current folder, in its Windows form where it has one (every Linux
        // folder lies at least on C:).
        std::string cwd = currentFolder();
        auto win = toWindows(cwd);
        std::u16string_view base;
        if (win) {
            out.letter = (*win)[0];
            base = std::u16string_view(*win).substr(3);
        } else {
            out.letter = u'C';
        }
        std::u16string native;
        if (!win) {
            native = toUtf16(cwd);
            std::replace(native.begin(), native.end(), u'/', u'\\');
            base = native;
        }
        while (!base.empty()) {
            auto sep = base.find(u'\\');
            auto part = base.substr(0, sep);
            base = sep == std::u16string_view::npos ? std::u16string_view{} : base.substr(sep + 1);
            if (!part.empty()) names.emplace_back(part);
        }
    }

    out.trailingSeparator = !p.empty() && p.back() == u'\\';
    std::vector<std::u16string_view> raw;
    while (!p.empty()) {
        auto sep = p.find(u'\\');
        raw.push_back(p.substr(0, sep));
        p = sep == std::u16string_view::npos ? std::u16string_view{} : p.substr(sep + 1);
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::u16string_view name = raw[i];
        const bool last = i + 1 == raw.size();
        if (name.empty() || name == u".") continue;
        if (name == u"..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        const bool wild = allowWildcards && last;
        if (last && !out.trailingSeparator && !wild) {
            // Windows drops trailing dots and blanks of the last name.
            while (!name.empty() && (name.back() == u'.' || name.back() == u' '))
                name.remove_suffix(1);
            if (name.empty()) continue;
        }
        for (char16_t c : name)
            if (badNameChar(c, wild)) return ERROR_INVALID_NAME;
        names.emplace_back(name);
    }
    out.names = std::move(names);
    return 0;
}

namespace {

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

namespace {

// Whether the system's own look-ups in `folder` (an existing folder on the device `dev`) ignore
// case, as on a FAT volume mounted as desktops mount one: a name it did not find then stands
// under no other case either, and the folder need not be read for it. Learnt once a volume: a
// FAT volume (which ignores case as a whole, unlike a folder of its own on another file system)
// whose look-up of the folder's own name in another case finds the folder (a FAT volume mounted
// to tell case apart does not). Learnt again once the drive or the mount table changed, since
// another volume may then take the device number. Names beyond ASCII are still read for, since
// the volume may fold them otherwise than the system does.
bool lookupsIgnoreCase(const std::string& folder, const struct stat& folderSt) {
    struct Known {
        std::uint64_t stamp;
        bool ignores;
    };
    // Never destroyed: a static object's destructor may still remove files at the exit.
    static std::mutex& mu = *new std::mutex;
    static auto& known = *new std::unordered_map<dev_t, Known>;
    const std::uint64_t stamp = mountChangeStamp();
    {
        std::lock_guard lock(mu);
        const auto at = known.find(folderSt.st_dev);
        if (at != known.end() && at->second.stamp == stamp) return at->second.ignores;
    }
    const std::size_t slash = folder.rfind('/');
    std::string other = folder;
    bool flipped = false;
    for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < other.size(); ++i) {
        const char c = other[i];
        if (c >= 'a' && c <= 'z') {
            other[i] = static_cast<char>(c - 'a' + 'A');
            flipped = true;
        } else if (c >= 'A' && c <= 'Z') {
            other[i] = static_cast<char>(c - 'A' + 'a');
            flipped = true;
        }
    }
    if (!flipped) return false;  // nothing to learn it by here: the folder is read
    struct statfs sf;
    if (statfs(folder.c_str(), &sf) != 0) return false;
    bool ignores = false;
    if (static_cast<unsigned long>(sf.f_type) == MSDOS_SUPER_MAGIC) {
        struct stat st;
        if (lstat(other.c_str(), &st) == 0)
            ignores = st.st_dev == folderSt.st_dev && st.st_ino == folderSt.st_ino;
        else if (errno != ENOENT)
            return false;  // not learnt
    }
    std::lock_guard lock(mu);
    known[folderSt.st_dev] = {stamp, ignores};
    return ignores;
}

// Whether `name` may be a FAT short name as the driver shows one (at most eight characters, a
// dot and at most three): a look-up of such a name on FAT also finds a file whose long name
// differs, and no reading of the folder's names shows that.
bool mayBeShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return !name.empty() && name.size() <= 8;
    return dot >= 1 && dot <= 8 && name.find('.', dot + 1) == std::string_view::npos &&
           name.size() - dot - 1 <= 3;
}

// Whether the folder's names, read once and kept, answer that `names.back()` is not there, on
// a volume whose look-ups ignore case. There each look-up of a name that is not there walks the
// whole folder: on a FAT folder of 10,000 songs several milliseconds, and a send asks for a few
// names it is about to make. A name the driver may match otherwise than by its long name (a
// short name, a name ending in a dot or a space, one beyond ASCII) is looked up.
bool keptSayNotThere(const std::string& exact, const std::vector<std::string>& names) {
    if (names.size() < 2) return false;
    const std::string& name = names.back();
    if (!isAscii(name) || mayBeShortName(name) || name.back() == '.' || name.back() == ' ')
        return false;
    const std::string folder = exact.substr(0, exact.size() - name.size() - 1);
    struct stat st;
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           lookupsIgnoreCase(folder, st) && keptAbsent(folder, st, name);
}

}  // namespace

bool lookupsIgnoreCaseIn(const std::string& folder, const struct stat& st) {
    return lookupsIgnoreCase(folder, st);
}

DWORD resolveParsed(const ParsedPath& parsed, Need need, Resolved& out,
                    const std::function<bool(const std::string&)>* exactProbe) {
    out = Resolved{};
    if (parsed.device) return ERROR_INVALID_NAME;
    DriveInfo drive;
    if (!lookupDrive(parsed.letter, drive)) return ERROR_PATH_NOT_FOUND;
    if (drive.root.empty()) return ERROR_NOT_READY;
    out.letter = parsed.letter;

    std::vector<std::string> names;
    names.reserve(parsed.names.size());
    std::size_t total = drive.root.size();
    for (const auto& n : parsed.names) {
        names.push_back(toUtf8(n));
        if (names.back().size() > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
        total += names.back().size() + 1;
    }
    if (total >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;

    out.drive = std::move(drive);
    const std::string& root = out.drive.root;
    auto join = [&](std::string base, const std::string& name) {
        if (base.empty() || base.back() != '/') base += '/';
        base += name;
        return base;
    };

    // Most paths name entries with their real case: one lstat answers.
    std::string exact = root;
    for (const auto& n : names)
        exact = join(exact, n);
    struct stat st;
    if (!names.empty() && keptSayNotThere(exact, names)) {
        out.native = exact;
        out.exists = false;
        return need == Need::Exists ? ERROR_FILE_NOT_FOUND : 0;
    }
    int exactErr = 0;  // why the look at the path as given failed (0: not known)
    if (names.empty() || (exactProbe ? (*exactProbe)(exact) : lstat(exact.c_str(), &st) == 0)) {
        out.native = exact;
        out.exists = true;
        return 0;
    }
    if (!exactProbe) exactErr = errno;

    std::string cur = root;
    struct stat curSt {};
    bool curKnown = false;  // curSt is cur's (the root is not looked at)
    bool asGiven = true;    // cur is the path as given so far
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        std::string cand = join(cur, names[i]);
        // The last name under the folders as given was looked at already: not asked again.
        const bool found = last && asGiven && exactErr ? false : lstat(cand.c_str(), &st) == 0;
        if (found) {
            cur = std::move(cand);
            curSt = st;
            curKnown = true;
            continue;
        }
        const int err = last && asGiven && exactErr ? exactErr : errno;
        std::string real;
        const bool caseKnown = err == ENOENT && curKnown && S_ISDIR(curSt.st_mode) &&
                               isAscii(names[i]) && lookupsIgnoreCase(cur, curSt);
        if (err == ENOENT && !caseKnown && findNoCase(cur, names[i], real)) {
            cur = join(cur, real);
            curKnown = false;
            asGiven = false;
            continue;
        }
        if (err == ENOENT && last) {
            out.native = std::move(cand);
            out.exists = false;
            return need == Need::Exists ? ERROR_FILE_NOT_FOUND : 0;
        }
        if (need == Need::None) {
            // Keep the rest as given; the caller's system call reports what is wrong.
            for (std::size_t j = i; j < names.size(); ++j)
                cur = join(cur, names[j]);
            out.native = std::move(cur);
            out.exists = false;
            return 0;
        }
        if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
        if (err == EACCES) {
            // A folder we may not list: keep the name as given and let the final call decide.
            cur = std::move(cand);
            curKnown = false;
            continue;
        }
        return win32FromErrno(err);
    }
    out.native = std::move(cur);
    out.exists = true;
    return 0;
}

DWORD resolve(std::u16string_view path, Need need, Resolved& out, bool allowWildcards) {
    ParsedPath parsed;
    if (DWORD err = parseWindowsPath(path, parsed, allowWildcards)) return err;
    return resolveParsed(parsed, need, out);
}

}  // namespace detail

using namespace detail;

std::optional<std::string> toNative(std::u16string_view windowsPath) {
    Resolved r;
    if (DWORD err = resolve(windowsPath, Need::None, r)) {
        SetLastError(err);
        return std::nullopt;
    }
    return r.native;
}

bool isRepresentableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) return false;
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    // Plain ASCII comes back unchanged, one character a byte: no conversion to make for the
    // names of most players' folders, read here one entry after another.
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return name.size() <= 255;
    std::u16string wide = toUtf16(name);
    if (wide.size() > 255) return false;
    // Bytes that are not UTF-8 would not come back unchanged.
    return toUtf8(wide) == name;
}

std::optional<std::u16string> toWindows(std::string_view nativePath) {
    const std::string abs = absoluteNative(nativePath);
    char16_t bestLetter = 0;
    std::size_t bestLen = 0;
    for (const auto& d : drives()) {
        if (d.root.empty()) continue;
        const std::string& root = d.root;
        const bool inside = root == "/" ? true
                                        : (abs == root || (abs.size() > root.size() &&
                                                           abs.compare(0, root.size(), root) == 0 &&
                                                           abs[root.size()] == '/'));
        if (!inside) continue;
        const std::size_t len = root == "/" ? 0 : root.size();
        if (!bestLetter || len > bestLen) {
            bestLetter = d.letter;
            bestLen = len;
        }
    }
    if (!bestLetter) return std::nullopt;
    std::u16string out{bestLetter, u':', u'\\'};
    std::string_view rest = std::string_view(abs).substr(bestLen);
    bool first = true;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty()) continue;
        if (!isRepresentableName(part)) return std::nullopt;
        if (!first) out += u'\\';
        out += toUtf16(part);
        first = false;
    }
    return out;
}

std::u16string displayPath(std::u16string_view windowsPath) {
    auto native = toNative(windowsPath);
    if (!native) return std::u16string(windowsPath);
    return toUtf16(*native);
}

std::u16string internalPath(std::u16string_view nativePath) {
    if (nativePath.empty()) return {};
    auto win = toWindows(toUtf8(nativePath));
    return win ? *win : std::u16string{};
}

std::u16string fullWindowsPath(std::u16string_view windowsPath) {
    ParsedPath parsed;
    if (parseWindowsPath(windowsPath, parsed, true) != 0 || parsed.device)
        return std::u16string(windowsPath);
    std::u16string out{parsed.letter, u':', u'\\'};
    for (std::size_t i = 0; i < parsed.names.size(); ++i) {
        if (i) out += u'\\';
        out += parsed.names[i];
    }
    if (parsed.trailingSeparator && !parsed.names.empty()) out += u'\\';
    return out;
}

std::u16string withoutTrailingBackslashes(std::u16string windowsPath) {
    while (windowsPath.size() > 3 && windowsPath.back() == u'\\')
        windowsPath.pop_back();
    return windowsPath;
}

}  // namespace talmo::fs
