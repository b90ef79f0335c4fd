// Supported files and the walks that collect them.
#include "shell_host.h"
#include "utils.h"
#include "win/file.h"

namespace {

struct Walk {
    std::vector<std::u16string>& files;
    std::vector<std::u16string>* folders;  // null: CollectMediaFiles, which paints instead
    std::uint64_t device = 0;              // the player's walk: the volume of its drive's root
};

void walk(const std::u16string& folder, Walk& w) {
    if (folder.empty() || folder.back() == u'.') return;
    const std::u16string base = RemoveTrailingBackslash(folder);
    talmo::fs::FileIdentity here;
    if (w.folders && (!talmo::fs::fileIdentity(base, here) || here.device != w.device)) return;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((base + u"\\*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string path = base + u"\\" + fd.cFileName;
        // The player's walk feeds its clean-up, which deletes: it never goes through a link,
        // nor counts one as the player's file.
        if (w.folders && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // The listing's own attributes answer what IsDirectory would.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // "." and ".." end with a dot: walking them returns at once.
            if (w.folders && path.back() != u'.') w.folders->push_back(base);
            walk(path, w);
        } else if (IsSupportedFile(path, TRUE)) {
            w.files.push_back(std::move(path));
        }
        if (!w.folders) shellhost::PaintPass();
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

}  // namespace

BOOL IsSupportedFile(const std::u16string& path, BOOL allowPlaylists) {
    std::size_t slash = path.rfind(u'\\');
    std::u16string_view name(path);
    if (slash != std::u16string::npos) name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) name.remove_prefix(dot + 1);
    if (name.size() > 4) return FALSE;
    char16_t ext[5] = {};
    for (std::size_t i = 0; i < name.size(); ++i)
        ext[i] = (name[i] >= u'A' && name[i] <= u'Z') ? name[i] + 32 : name[i];
    const std::u16string_view e(ext);
    if (!allowPlaylists && (e == u"m3u" || e == u"m3u8" || e == u"pls")) return FALSE;
    for (const char16_t* known : {u"mp3", u"wma", u"wav", u"cda", u"m3u", u"m3u8", u"pls"})
        if (e == known) return TRUE;
    return FALSE;
}

int CollectMediaFiles(const std::u16string& folder, std::vector<std::u16string>& files) {
    Walk w{files, nullptr};
    walk(folder, w);
    return static_cast<int>(files.size());
}

int CollectFolderFiles(const std::u16string& folder, std::vector<std::u16string>& files,
                       std::vector<std::u16string>& folders) {
    Walk w{files, &folders};
    // A volume mounted inside the player is none of the player's.
    talmo::fs::FileIdentity root;
    if (folder.size() < 3 || !talmo::fs::fileIdentity(folder.substr(0, 3), root)) return 0;
    w.device = root.device;
    walk(folder, w);
    return static_cast<int>(files.size());
}
