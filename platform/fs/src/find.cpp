// FindFirstFileW / FindNextFileW / FindClose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "find.h"
#include "internal.h"
#include "win/folder_entries.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::fs::detail {

namespace {

// The trees of "/" that stand where Windows kept its programs and system: a walk of C:\ never
// enters them.
bool isSystemTree(std::string_view name) {
    static constexpr std::string_view kTrees[] = {"bin",  "boot", "dev", "etc",  "opt",
                                                  "proc", "root", "run", "sbin", "snap",
                                                  "srv",  "sys",  "tmp", "usr",  "var"};
    for (auto t : kTrees)
        if (name == t) return true;
    return name.starts_with("lib");  // lib, lib32, lib64, libx32
}

bool globMatch(std::u16string_view pat, std::u16string_view name) {
    std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == u'?' || pat[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == u'*')
        ++p;
    return p == pat.size();
}

}  // namespace

bool matchPattern(std::u16string_view pattern, std::u16string_view name) {
    const std::u16string pat = foldCase(pattern);
    const std::u16string nm = foldCase(name);
    if (pat == u"*" || pat == u"*.*") return true;
    if (globMatch(pat, nm)) return true;
    // DOS rules: "name." and "*." match names without an extension, "x*.*" also names without
    // a dot.
    const bool noDot = nm.find(u'.') == std::u16string::npos;
    if (noDot && pat.size() > 1 && pat.back() == u'.')
        return globMatch(std::u16string_view(pat).substr(0, pat.size() - 1), nm);
    if (noDot && pat.size() > 2 && pat.ends_with(u".*"))
        return globMatch(std::u16string_view(pat).substr(0, pat.size() - 2), nm);
    return false;
}

namespace {

// `name` and `nameUtf8` are one name; `link`: the entry is a symbolic link and `st` what it
// leads to.
void fill(FolderEntry& e, std::u16string name, std::string_view nameUtf8, const std::string& native,
          const struct stat& st, bool fat, bool link = false) {
    e.attributes = attributesOf(native, st, nameUtf8, fat);
    if (link) {
        e.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        e.attributes &= ~FILE_ATTRIBUTE_NORMAL;
    }
    e.created = fileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    e.accessed = fileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    e.written = fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    // The find record holds at most MAX_PATH - 1 characters of a name.
    if (name.size() > MAX_PATH - 1) name.resize(MAX_PATH - 1);
    e.name = std::move(name);
}

// The identities of the folder and of every folder above it, for telling loops apart.
struct Ancestors {
    explicit Ancestors(std::string folder) : folder_(std::move(folder)) {}
    bool contains(dev_t dev, ino_t ino) {
        if (!loaded_) {
            loaded_ = true;
            std::string p = folder_;
            while (true) {
                struct stat st;
                if (stat(p.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
                if (p == "/" || p.empty()) break;
                auto slash = p.rfind('/');
                p = slash == 0 ? "/" : p.substr(0, slash);
            }
        }
        return std::find(ids_.begin(), ids_.end(), std::pair{dev, ino}) != ids_.end();
    }
    std::string folder_;
    bool loaded_ = false;
    std::vector<std::pair<dev_t, ino_t>> ids_;
};

std::string joinNative(const std::string& folder, std::string_view name) {
    std::string p = folder;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

}  // namespace

namespace {

// The code units of foldCase(text) one after another, without making the folded text.
class FoldedUnits {
  public:
    explicit FoldedUnits(std::u16string_view text) : text_(text) {}
    // The next unit, or -1 past the last.
    int next() {
        if (low_) return std::exchange(low_, 0);
        if (at_ >= text_.size()) return -1;
        const char16_t c = text_[at_++];
        if (c < 0x80) return (c >= u'A' && c <= u'Z') ? c + 32 : c;
        char32_t cp = c;
        // As the conversions read it: a lone surrogate is U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && at_ < text_.size() && text_[at_] >= 0xDC00 &&
            text_[at_] <= 0xDFFF)
            cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text_[at_++]) - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            cp = 0xFFFD;
        cp = foldChar(cp);
        if (cp < 0x10000) return static_cast<int>(cp);
        cp -= 0x10000;
        low_ = static_cast<int>(0xDC00 + (cp & 0x3FF));
        return static_cast<int>(0xD800 + (cp >> 10));
    }

  private:
    std::u16string_view text_;
    std::size_t at_ = 0;
    int low_ = 0;  // the second unit of a folded pair
};

// foldCase(a) against foldCase(b), as std::u16string compares them.
int compareFolded(std::u16string_view a, std::u16string_view b) {
    FoldedUnits x(a), y(b);
    for (;;) {
        const int p = x.next(), q = y.next();
        if (p != q) return p < q ? -1 : 1;
        if (p < 0) return 0;
    }
}

}  // namespace

DWORD listFolder(std::u16string_view pattern, std::vector<FolderEntry>& out, bool fatBits) {
    out.clear();
    // "." and ".." as the last name ask for those entries themselves.
    std::u16string text(pattern);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    std::u16string folderText, namePattern;
    const auto sep = text.rfind(u'\\');
    if (sep == std::u16string::npos) {
        if (text.size() >= 2 && text[1] == u':') {
            folderText = text.substr(0, 2);
            namePattern = text.substr(2);
        } else {
            folderText = u".";
            namePattern = text;
        }
    } else {
        folderText = text.substr(0, sep + 1);
        namePattern = text.substr(sep + 1);
    }
    if (namePattern.empty()) return ERROR_FILE_NOT_FOUND;  // "C:\dir\" names no entry

    // The pattern must be a plausible name (wildcards allowed).
    ParsedPath check;
    if (DWORD err = parseWindowsPath(u"C:\\" + namePattern, check, true)) return err;

    Resolved dir;
    if (DWORD err = resolve(folderText, Need::Exists, dir))
        return err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err;
    struct stat dst;
    if (stat(dir.native.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return ERROR_PATH_NOT_FOUND;

    const bool isRoot = dir.native == dir.drive.root;
    const bool wild = namePattern.find_first_of(u"*?") != std::u16string::npos;
    const bool fat = fatBits && isFatVolume(dir.native);
    // The entries go straight into `out`, reserved once at their count; their order (by name
    // without regard to case, "." and ".." first) is sorted, then the entries are put in it in
    // place.
    std::size_t dots = 0;

    auto addDots = [&] {
        if (isRoot) return;  // roots have no "." and ".." entries, as on Windows
        struct stat st;
        if (matchPattern(namePattern, u".") || namePattern == u".") {
            fill(out.emplace_back(), u".", ".", dir.native, dst, false);
            ++dots;
        }
        const std::string parent = joinNative(dir.native, "..");
        if ((matchPattern(namePattern, u"..") || namePattern == u"..") &&
            stat(parent.c_str(), &st) == 0) {
            fill(out.emplace_back(), u"..", "..", parent, st, false);
            ++dots;
        }
    };

    if (!wild) {
        if (namePattern == u"." || namePattern == u"..") {
            addDots();
        } else {
            // One name: found with its real case.
            std::string name = toUtf8(namePattern);
            std::string real;
            std::string native = joinNative(dir.native, name);
            struct stat st;
            if (lstat(native.c_str(), &st) != 0) {
                if (!findNoCase(dir.native, name, real)) return ERROR_FILE_NOT_FOUND;
                native = joinNative(dir.native, real);
                name = real;
                if (lstat(native.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
            }
            const bool link = S_ISLNK(st.st_mode);
            if (!isRepresentableName(name) || stat(native.c_str(), &st) != 0 ||
                !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
                return ERROR_FILE_NOT_FOUND;
            fill(out.emplace_back(), toUtf16(name), name, native, st, fat, link);
        }
    } else {
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.native.c_str()), closedir);
        if (!d) return win32FromErrno(errno);
        const bool systemRoot = dir.native == "/";
        // The folder's names first, one after another in one buffer, so that the entries are
        // reserved once at their count rather than grown and moved as the folder is read.
        std::string names;
        std::size_t count = 0;
        while (dirent* de = readdir(d.get())) {
            const std::string_view name = de->d_name;
            if (name == "." || name == "..") continue;
            if (!isRepresentableName(name)) continue;
            if (systemRoot && isSystemTree(name)) continue;
            names.append(name);
            names.push_back('\0');
            ++count;
        }
        out.reserve(count + 2);
        addDots();
        const std::u16string folded = foldCase(namePattern);
        const bool everyName = folded == u"*" || folded == u"*.*";
        const std::vector<std::string> lettered = letteredRoots();
        Ancestors ancestors(dir.native);
        std::string native = dir.native;
        if (native.empty() || native.back() != '/') native += '/';
        const std::size_t folderLength = native.size();
        const int folderFd = dirfd(d.get());
        for (std::size_t at = 0; at < names.size();) {
            const std::string_view name(names.data() + at);
            at += name.size() + 1;
            std::u16string wide = toUtf16(name);
            if (!everyName && !matchPattern(namePattern, wide)) continue;
            native.resize(folderLength);
            native += name;
            // Each entry looked at from the folder already open, not by its whole path again.
            struct stat st;
            if (fstatat(folderFd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const bool link = S_ISLNK(st.st_mode);
            if (link) {
                if (fstatat(folderFd, name.data(), &st, 0) != 0) continue;  // dangling
                // A link back into the folder's own path would make a walk endless.
                if (S_ISDIR(st.st_mode) && ancestors.contains(st.st_dev, st.st_ino)) continue;
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode) &&
                std::find(lettered.begin(), lettered.end(), native) != lettered.end())
                continue;  // a drive of its own
            fill(out.emplace_back(), std::move(wide), name, native, st, fat, link);
        }
    }
    if (out.empty()) return ERROR_FILE_NOT_FOUND;
    // The order is sorted, not the entries; then each entry is moved once to its place.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        if (i < dots || j < dots) return i < j;
        if (const int c = compareFolded(out[i].name, out[j].name)) return c < 0;
        return out[i].name < out[j].name;
    });
    // order[k] is the entry that belongs at k: each cycle of the permutation is followed once.
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] == k) continue;
        FolderEntry held = std::move(out[k]);
        std::size_t at = k;
        while (order[at] != k) {
            const std::size_t from = order[at];
            out[at] = std::move(out[from]);
            order[at] = at;
            at = from;
        }
        out[at] = std::move(held);
        order[at] = at;
    }
    return 0;
}

void toFindData(const FolderEntry& e, WIN32_FIND_DATAW& fd) {
    fd.dwFileAttributes = e.attributes;
    fd.ftCreationTime = e.created;
    fd.ftLastAccessTime = e.accessed;
    fd.ftLastWriteTime = e.written;
    fd.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(e.size);
    fd.dwReserved0 = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? IO_REPARSE_TAG_SYMLINK : 0;
    fd.dwReserved1 = 0;
    const std::size_t n = std::min<std::size_t>(e.name.size(), MAX_PATH - 1);
    std::copy_n(e.name.begin(), n, fd.cFileName);
    std::fill(fd.cFileName + n, std::end(fd.cFileName), u'\0');
    std::fill(std::begin(fd.cAlternateFileName), std::end(fd.cAlternateFileName), u'\0');
}

}  // namespace talmo::fs::detail

namespace {

struct FindState {
    std::vector<talmo::fs::FolderEntry> entries;
    std::size_t next = 0;
};

std::mutex g_findMu;
std::unordered_set<FindState*>& openFinds() {
    static auto* s = new std::unordered_set<FindState*>;
    return *s;
}

}  // namespace

extern "C" HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    using namespace talmo::fs::detail;
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_unique<FindState>();
    if (DWORD err = listFolder(talmo::u16view(lpFileName), state->entries)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    toFindData(state->entries[0], *lpFindFileData);
    state->next = 1;
    std::lock_guard lock(g_findMu);
    openFinds().insert(state.get());
    SetLastError(ERROR_SUCCESS);
    return state.release();
}

BOOL talmo::fs::listFolderEntries(std::u16string_view pattern, std::vector<FolderEntry>& out) {
    if (DWORD err = talmo::fs::detail::listFolder(pattern, out, false)) {
        out.clear();
        return talmo::fs::detail::fail(err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL talmo::fs::listFolderNames(std::u16string_view folder, std::vector<std::u16string>& out) {
    using namespace talmo::fs::detail;
    out.clear();
    std::u16string text(folder);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    if (text.empty() || text.back() != u'\\') text += u'\\';
    Resolved dir;
    if (DWORD err = resolve(text, Need::Exists, dir))
        return fail(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.native.c_str()), closedir);
    if (!d) return fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno));
    const bool systemRoot = dir.native == "/";
    std::optional<std::vector<std::string>> lettered;  // read at the first folder met
    Ancestors ancestors(dir.native);
    for (;;) {
        errno = 0;
        const dirent* de = readdir(d.get());
        if (!de) break;
        const std::string_view name = de->d_name;
        if (name == "." || name == ".." || !isRepresentableName(name)) continue;
        if (systemRoot && isSystemTree(name)) continue;
        bool isFolder = de->d_type == DT_DIR;
        // As FindFirstFileW: a link counts as what it leads to, and only files and folders count.
        // The entry is looked up only where the folder does not tell its kind.
        if (de->d_type != DT_REG && de->d_type != DT_DIR) {
            const std::string native = joinNative(dir.native, name);
            struct stat st;
            if (lstat(native.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                if (stat(native.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode) && ancestors.contains(st.st_dev, st.st_ino)) continue;
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
            isFolder = S_ISDIR(st.st_mode);
        }
        if (isFolder) {
            if (!lettered) lettered = letteredRoots();
            if (std::find(lettered->begin(), lettered->end(), joinNative(dir.native, name)) !=
                lettered->end())
                continue;  // a drive of its own
        }
        out.push_back(toUtf16(name));
    }
    if (errno != 0) {
        const DWORD err = win32FromErrno(errno);
        out.clear();
        return fail(err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    std::lock_guard lock(g_findMu);
    auto* s = static_cast<FindState*>(hFindFile);
    if (!openFinds().count(s)) return talmo::fs::detail::fail(ERROR_INVALID_HANDLE);
    if (!lpFindFileData) return talmo::fs::detail::fail(ERROR_INVALID_PARAMETER);
    if (s->next >= s->entries.size()) return talmo::fs::detail::fail(ERROR_NO_MORE_FILES);
    talmo::fs::detail::toFindData(s->entries[s->next++], *lpFindFileData);
    return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile) {
    std::unique_ptr<FindState> owned;
    {
        std::lock_guard lock(g_findMu);
        auto* s = static_cast<FindState*>(hFindFile);
        if (!openFinds().erase(s)) return talmo::fs::detail::fail(ERROR_INVALID_HANDLE);
        owned.reset(s);
    }
    return TRUE;
}

namespace talmo::fs {

struct NameLookup::Folders {
    // Windows-form folder text (with its final backslash) -> its Linux folder, or nothing.
    std::unordered_map<std::u16string, std::optional<std::string>> known;
};

NameLookup::NameLookup() : folders_(std::make_unique<Folders>()) {}
NameLookup::~NameLookup() = default;

std::optional<std::u16string> NameLookup::find(std::u16string_view windowsPath) {
    using namespace talmo::fs::detail;
    std::u16string text(windowsPath);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    if (text.find_first_of(u"*?") != std::u16string::npos) return std::nullopt;
    const auto sep = text.rfind(u'\\');
    if (sep == std::u16string::npos || sep + 1 == text.size()) {
        // No folder part, or no name: the general look-up.
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(text.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        FindClose(h);
        return std::u16string(fd.cFileName);
    }
    const std::u16string folderText = text.substr(0, sep + 1);
    const std::u16string nameText = text.substr(sep + 1);
    if (nameText == u"." || nameText == u"..") return std::nullopt;
    ParsedPath check;
    if (parseWindowsPath(u"C:\\" + nameText, check, false)) return std::nullopt;

    auto it = folders_->known.find(folderText);
    if (it == folders_->known.end()) {
        std::optional<std::string> native;
        Resolved dir;
        struct stat dst;
        if (!resolve(folderText, Need::Exists, dir) && stat(dir.native.c_str(), &dst) == 0 &&
            S_ISDIR(dst.st_mode))
            native = dir.native;
        it = folders_->known.emplace(folderText, std::move(native)).first;
    }
    if (!it->second) return std::nullopt;
    const std::string& folder = *it->second;

    std::string name = toUtf8(nameText);
    struct stat st;
    if (stat(joinNative(folder, name).c_str(), &st) != 0) {
        std::string real;
        if (!findNoCase(folder, name, real) || stat(joinNative(folder, real).c_str(), &st) != 0)
            return std::nullopt;
        name = real;
    }
    if (!isRepresentableName(name) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        return std::nullopt;
    return toUtf16(name);
}

}  // namespace talmo::fs
