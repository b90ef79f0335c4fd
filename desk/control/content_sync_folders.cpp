// The folder lists that match pictures to a sync folder: the folders of one side with the volume
// that goes with them, and the walk over the PC sync folder's subfolders.
#include <algorithm>

#include "content_sync.h"
#include "win/file.h"

namespace talmo::desk {

namespace {

using com::Variant;

// The longest path the folder split looks at (the rest is cut).
constexpr std::size_t kLongestPath = 259;

}  // namespace

void CPCContentSync::splitVolumeAndFolder(std::u16string_view path, std::u16string& folder,
                                          std::u16string& volume) {
    path = path.substr(0, std::min(path.size(), kLongestPath));
    folder.clear();
    volume.clear();
    // The folder: from the second component on, after one backslash.
    const std::size_t first = path.find(u'\\');
    if (first != std::u16string_view::npos) {
        std::size_t next = first;
        while (next < path.size() && path[next] == u'\\')
            ++next;
        if (next < path.size()) {
            folder = u'\\';
            folder += path.substr(next);
        }
    }
    const std::size_t colon = path.find(u':');
    if (colon != std::u16string_view::npos) volume = std::u16string(path.substr(0, colon + 1));
}

HRESULT CPCContentSync::buildSyncFolderList(Side side, LONG includeSubDir, std::u16string& volume,
                                            std::vector<std::u16string>& folders) {
    std::u16string node;
    const HRESULT asked = deviceNode(node);
    if (FAILED(asked)) return asked;
    std::u16string digiCam, mediaCard, system;
    if (!settings_.getDigiCamFolder(node, digiCam) ||
        !settings_.getMediaCardFolder(node, mediaCard) || !settings_.getSystemFolder(node, system))
        return E_FAIL;
    std::u16string folder;
    if (side == kPlayer) {
        std::u16string root;
        volumeRoot(root);
        splitVolumeAndFolder(root + digiCam, folder, volume);
        folders.push_back(folder);
        splitVolumeAndFolder(root + mediaCard, folder, volume);
        folders.push_back(folder);
        if (includeSubDir == 0) return S_OK;
        folders.clear();
        std::u16string sync;
        if (FAILED(playerPreference(sync))) return E_FAIL;
        // A connection names the folder with the root in front; folder names have no drive.
        const std::u16string needle =
            u"\\" + std::u16string(PCPreferencePaths::playerSyncBelowRoot(sync, root));
        return walkRows(query(u"SELECT DISTINCT FolderName FROM Images WHERE SourceTypeEnum = ?",
                              {Variant(LONG(4))}),
                        [&](_Recordset* rs) {
                            std::u16string name;
                            const HRESULT read = readTextField(rs, u"FolderName", name);
                            if (FAILED(read)) return read;
                            if (name.find(needle) != std::u16string::npos) folders.push_back(name);
                            return S_OK;
                        });
    }
    readPCSyncFolder();
    // Folder columns end with a backslash; so does the sync folder's text, for its own
    // pictures to match and for the walk, which joins names to it.
    if (!pcSyncFolder_.empty() && pcSyncFolder_.back() != u'\\') pcSyncFolder_ += u'\\';
    splitVolumeAndFolder(pcSyncFolder_, folder, volume);
    folders.push_back(folder);
    if (includeSubDir != 0 && FAILED(collectPCSubfolders(folders, pcSyncFolder_))) return E_FAIL;
    return S_OK;
}

HRESULT CPCContentSync::collectPCSubfolders(std::vector<std::u16string>& folders,
                                            std::u16string folder) {
    std::u16string player, pc;
    if (FAILED(playerPreference(player)) || FAILED(pcPreference(pc))) return E_FAIL;
    // The walk joins names to the folder directly: it must end with its separator.
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return walkPCSubfolders(folders, folder, 0);
}

HRESULT CPCContentSync::walkPCSubfolders(std::vector<std::u16string>& folders,
                                         const std::u16string& folder, int depth) {
    // The files layer follows no symbolic link, so the walk cannot loop; the bound keeps a
    // pathological tree from exhausting the stack.
    if (depth > 64) return S_OK;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder + u"*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return S_OK;
    std::vector<std::u16string> names;
    do {
        const std::u16string name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != u"." && name != u"..")
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Siblings in name order, whatever order the file system keeps.
    std::sort(names.begin(), names.end());
    for (const std::u16string& name : names) {
        const std::u16string sub = folder + name + u"\\";
        std::u16string text, volume;
        splitVolumeAndFolder(sub, text, volume);
        if (!text.empty()) folders.push_back(text);
        if (FAILED(walkPCSubfolders(folders, sub, depth + 1))) return E_FAIL;
    }
    return S_OK;
}

}  // namespace talmo::desk
