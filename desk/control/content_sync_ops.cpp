// The sync operations: chosen songs and pictures looked up in the library, their destinations
// worked out, one request each queued on the portable object's transfer queue, the queue
// started. Paths from the player are outside input: they never lead a copy out of the PC sync
// folder.
#include <algorithm>

#include "content_sync.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::desk {

namespace {

using com::Bstr;
using com::Variant;

// Identifiers per statement: well below SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

// Gives "a.jpg" for "E:\Pics\a.jpg". A path ending in a backslash gives an empty name, which
// isPlainName then refuses.
std::u16string fileNameOf(std::u16string_view path) {
    const std::size_t slash = path.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Two path texts joined by exactly one backslash (an empty side adds nothing).
std::u16string join(std::u16string_view folder, std::u16string_view name) {
    // Leading backslashes go first, so "E:\" and "\Music" join to "E:\Music" and a rooted second
    // part cannot double the separator.
    while (!name.empty() && name.front() == u'\\')
        name.remove_prefix(1);
    if (folder.empty()) return std::u16string(name);
    std::u16string out(folder);
    if (name.empty()) return out;
    if (out.back() != u'\\') out += u'\\';
    return out + std::u16string(name);
}

// The last remaining character is kept, so "\" stays as it is while "E:\" becomes "E:".
std::u16string withoutFinalBackslash(std::u16string text) {
    while (text.size() > 1 && text.back() == u'\\')
        text.pop_back();
    return text;
}

// Whether `path` lies at or below `folder`: whole components, drive letters without regard to
// case, the rest exactly.
bool liesBelow(std::u16string_view path, std::u16string_view folder) {
    // An empty folder holds nothing, so an unset folder never makes a path count as inside.
    const std::u16string base = withoutFinalBackslash(std::u16string(folder));
    if (base.empty() || path.size() < base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Only the first letter before a colon ignores case: "c:\Sync\a" lies below "C:\Sync", but
        // "C:\sync\a" does not.
        const bool drive = i == 0 && base.size() >= 2 && base[1] == u':';
        if (drive ? foldAscii(path[i]) != foldAscii(base[i]) : path[i] != base[i]) return false;
    }
    // The match must end at a component boundary, or "C:\Sync2" would count as below "C:\Sync".
    // The last test serves a folder that is just "\".
    return path.size() == base.size() || path[base.size()] == u'\\' || base.back() == u'\\';
}

// A relative folder text that climbs nowhere: no "." or ".." component.
bool staysInside(std::u16string_view relative) {
    // Checks one component at a time, so "\a\..\b" is refused while a name such as "a..b" passes.
    // Empty components from leading or final backslashes are harmless.
    std::size_t at = 0;
    while (at <= relative.size()) {
        std::size_t end = relative.find(u'\\', at);
        if (end == std::u16string_view::npos) end = relative.size();
        const std::u16string_view step = relative.substr(at, end - at);
        if (step == u"." || step == u"..") return false;
        at = end + 1;
    }
    return true;
}

bool isPlainName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u"..";
}

}  // namespace

// Runs `sql` once per batch and hands the rows to the same `row` callback: 1200 identifiers make
// statements of 500, 500 and 200. An empty list runs no query and succeeds. A failing batch ends
// the walk, though rows of earlier batches have already been handled.
template <class Row>
HRESULT CPCContentSync::forEachIdRow(const std::u16string& sql,
                                     const std::vector<std::int32_t>& ids, Row row) {
    for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
        const std::size_t n = std::min(kIdsPerStatement, ids.size() - at);
        std::u16string text = sql + u" IN (";
        std::vector<Variant> values;
        for (std::size_t i = 0; i < n; ++i) {
            text += i ? u",?" : u"?";
            values.emplace_back(LONG(ids[at + i]));
        }
        // Rows come in the database's order, not that of `ids`, and an identifier without a row is
        // passed over silently.
        const HRESULT hr = walkRows(query(text + u")", values), row);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

void CPCContentSync::queue(const std::u16string& source, LONG sourceType,
                           const std::u16string& destination, LONG destinationType,
                           std::uint64_t size, LONG overWrite) {
    // The size travels as a 32-bit LONG, so 3000000000 goes out as -1294967296. The callers' sizes
    // come from a signed 32-bit column, and the cast restores the stored number.
    LONG exists = 0;
    portable_->transferAddFile(Variant(source), sourceType, Variant(destination), destinationType,
                               static_cast<LONG>(size), overWrite, &exists);
}

// Works from the top down by recursion, because CreateDirectoryW makes one level at a time. The
// parent's result is not needed: if the parent is missing, creating the child fails and reports
// it.
HRESULT CPCContentSync::createFolderChain(const std::u16string& path,
                                          const std::vector<std::u16string>& roots) {
    const std::u16string folder = withoutFinalBackslash(path);
    if (folder.find(u'\\') == std::u16string::npos || folder == u"\\" || folder == u"\\\\")
        return S_OK;
    createFolderChain(folder.substr(0, folder.rfind(u'\\')), roots);
    // Folders are made only inside the sync folder or on the player, never elsewhere.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::u16string& r) {
        // A root itself is never created, only folders under it: for "C:\Sync\2004\May" with root
        // "C:\Sync" the candidates are "C:\Sync\2004" and "C:\Sync\2004\May".
        return liesBelow(folder, r) && withoutFinalBackslash(r) != folder;
    });
    if (!inside) return S_OK;
    if (isFolder(folder)) return S_OK;
    return CreateDirectoryW(folder.c_str(), nullptr) ? S_OK : E_FAIL;
}

// Maps a source file to its folder on the other side by swapping the sync folder in front and
// keeping the subfolders. Direction 1 goes to the player, any other value to the PC. With
// "C:\Sync" and "Sync" as the two folders, "C:\Sync\2004\a.jpg" goes to "Sync\2004\" under the
// player's root. The missing folders are made on the way.
HRESULT CPCContentSync::computeDestinationFolder(int direction, const std::u16string& source,
                                                 std::u16string& destination) {
    std::u16string node;
    const HRESULT asked = deviceNode(node);
    if (FAILED(asked)) return asked;
    std::u16string mediaCard, system;
    if (!settings_.getMediaCardFolder(node, mediaCard) || !settings_.getSystemFolder(node, system))
        return E_FAIL;
    std::u16string root, pc, player;
    // A copy from the player needs the root only to take it off a sync folder named with it.
    if (!volumeRoot(root) && direction == 1) return E_FAIL;
    if (FAILED(pcPreference(pc)) || FAILED(playerPreference(player))) return E_FAIL;
    const std::u16string p = withoutFinalBackslash(pc);
    const std::u16string q =
        withoutFinalBackslash(std::u16string(PCPreferencePaths::playerSyncBelowRoot(player, root)));
    const std::size_t slash = source.rfind(u'\\');
    if (direction == 1) {
        // The picture's folder below P comes along below Q on the player.
        const std::u16string folder =
            slash == std::u16string::npos ? std::u16string() : source.substr(0, slash + 1);
        // A picture from outside the PC sync folder succeeds with `destination` untouched, so the
        // caller's preset value stands; syncPortableFromPC presets the player's root.
        if (!liesBelow(folder, p)) return S_OK;
        const std::u16string rest = folder.substr(std::min(folder.size(), p.size()));
        destination = join(join(root, q), rest);
        createFolderChain(destination, {root});
        return S_OK;
    }
    // From the player: its folder below Q comes along below P.
    const std::size_t colon = source.find(u':');
    // Skips the drive: "E:\Sync\2004\a.jpg" yields "\Sync\2004\", and dropping the first character
    // leaves "Sync\2004\" to compare with q.
    const std::size_t from = colon == std::u16string::npos ? 0 : colon + 1;
    if (slash == std::u16string::npos || slash < from) return E_FAIL;  // no folder: no place
    std::u16string folder = source.substr(from, slash + 1 - from);
    if (folder.empty()) return E_FAIL;
    folder.erase(0, 1);
    // Here too the prefix must end at a component: q "Sync" matches "Sync\2004\" but not "Sync2\".
    const bool belowQ = !q.empty() && folder.compare(0, q.size(), q) == 0 &&
                        (folder.size() == q.size() || folder[q.size()] == u'\\');
    // A file from elsewhere on the player goes directly into the PC sync folder, without its own
    // subfolders.
    if (!belowQ) {
        destination = p;
        return p.empty() ? E_FAIL : S_OK;
    }
    const std::u16string rest = folder.substr(q.size());
    // Must come before the join and the folder creation: a rest of "\..\..\x\" would otherwise
    // climb out of p.
    if (!staysInside(rest) || p.empty()) return E_FAIL;
    destination = join(p, rest);
    createFolderChain(destination, {p});
    return S_OK;
}

// Saves the equalizer links through the manager, then copies the settings to the player. A failed
// save skips the copy; without a manager the copy still happens. `called` tells the caller whether
// the returned code comes from the manager at all.
HRESULT CPCContentSync::eqStep(bool& called) {
    called = false;
    if (eqSync_ == 0) return S_OK;
    HRESULT hr = S_OK;
    if (manager_) {
        called = true;
        hr = manager_->saveEQGenreLinks(Bstr(eqUser_));
    }
    if (SUCCEEDED(hr)) copyEQSettingsToPortable();
    return hr;
}

// Shared checks of both sync directions. An HRESULT is the final answer for the caller, nullopt
// means go on with the filled lists. S_OK ends the call where there is nothing to do, such as a
// null song list or another media type.
std::optional<HRESULT> CPCContentSync::syncPreamble(bool toPlayer, LONG mediaType, BSTR photoIDs,
                                                    BSTR songids,
                                                    std::vector<std::int32_t>& pictures,
                                                    std::vector<std::int32_t>& songs) {
    if (!songids) return S_OK;
    if (!playerConnected()) return E_FAIL;
    LONG index = 0;
    // Work goes on only when the player reports index -1; any other index, or a failed call, ends
    // the sync with S_OK and nothing queued.
    if (FAILED(portable_->get_currentSongIndex(&index)) || index != -1) return S_OK;
    if (toPlayer) {
        std::u16string node;
        const HRESULT asked = deviceNode(node);
        if (FAILED(asked)) return asked;
    }
    if (mediaType != 0 && mediaType != 1) return S_OK;
    // The identifier lists are numbers apart by ",", nothing else, checked before any query.
    if (!parseIdList(std::u16string_view(songids, SysStringLen(songids)), songs)) return E_FAIL;
    // A null picture list is accepted and means no pictures, while an empty but non-null one is
    // refused by parseIdList.
    if (mediaType == 1 && photoIDs &&
        !parseIdList(std::u16string_view(photoIDs, SysStringLen(photoIDs)), pictures))
        return E_FAIL;
    return std::nullopt;
}

// Queues one request per row and starts the queue once at the end. A row that cannot be placed is
// remembered and skipped; a field that cannot be read ends the whole call before the start.
HRESULT CPCContentSync::syncPCFromPortable(LONG mediaType, LONG, BSTR photoIDs, BSTR songids,
                                           LONG overWrite) {
    std::vector<std::int32_t> pictures, songs;
    if (const auto answer = syncPreamble(false, mediaType, photoIDs, songids, pictures, songs))
        return *answer;
    // A row whose destination cannot be worked out is not queued; the call says so at the end.
    bool unplaced = false;
    bool queued = false;
    std::size_t rows = 0;
    auto placeAndQueue = [&](const std::u16string& path, const std::u16string& folder,
                             std::uint64_t size) {
        const std::u16string name = fileNameOf(path);
        // An empty folder is the sign for a failed placement: the row callbacks clear it on error
        // instead of stopping.
        if (folder.empty() || !isPlainName(name)) {
            unplaced = true;
            return;
        }
        // Type 4 goes with the player's path and type 1 with the PC's, here and in the other
        // direction.
        queue(path, 4, join(folder, name), 1, size, overWrite);
        queued = true;
    };
    // Builds the row callback for one of two placements. `byFolder` is captured by value because
    // it is gone once this outer lambda returns; the rest outlives the walk.
    auto songRow = [&](bool byFolder) {
        return [&, byFolder](_Recordset* rs) {
            ++rows;
            std::u16string path;
            std::int32_t flag = 0, size = 0;
            if (FAILED(readTextField(rs, u"FilePath", path)) ||
                FAILED(readLongField(rs, u"ContentSourceFlag", flag)))
                return E_FAIL;
            // Songs with a flag outside 1 to 3 are left out without counting as unplaced.
            if (flag < 1 || flag > 3) return S_OK;
            std::u16string folder;
            const HRESULT placed =
                byFolder ? computeDestinationFolder(0, path, folder) : pcPreference(folder);
            if (FAILED(placed)) folder.clear();
            if (FAILED(readLongField(rs, u"FileSizeBytes", size))) return E_FAIL;
            placeAndQueue(path, folder, static_cast<std::uint32_t>(size));
            return S_OK;
        };
    };
    const std::u16string songsSql =
        u"SELECT FilePath, SourceTypeEnum, FileSizeBytes, ContentSourceFlag FROM Songs WHERE "
        u"SongID";
    HRESULT hr = S_OK;
    if (mediaType == 0) {
        hr = forEachIdRow(songsSql, songs, songRow(false));
        if (FAILED(hr)) return hr;
        // Songs alone are judged by rows read, pictures with songs by requests queued.
        if (rows == 0) return unplaced ? E_FAIL : S_OK;
    } else {
        hr = forEachIdRow(
            u"SELECT FilePath, SourceTypeEnum, FileSizeBytes FROM Images WHERE ImageID", pictures,
            [&](_Recordset* rs) {
                std::u16string path, folder;
                std::int32_t size = 0;
                if (FAILED(readTextField(rs, u"FilePath", path))) return E_FAIL;
                if (FAILED(computeDestinationFolder(0, path, folder))) folder.clear();
                if (FAILED(readLongField(rs, u"FileSizeBytes", size))) return E_FAIL;
                placeAndQueue(path, folder, static_cast<std::uint32_t>(size));
                return S_OK;
            });
        if (FAILED(hr)) return hr;
        hr = forEachIdRow(songsSql, songs, songRow(true));
        if (FAILED(hr)) return hr;
        if (!queued) return unplaced ? E_FAIL : S_OK;
    }
    const HRESULT started = portable_->transferStart();
    // The placed files are transferred even when others were not, but the caller then gets E_FAIL
    // whatever the start returned.
    return unplaced ? E_FAIL : started;
}

HRESULT CPCContentSync::syncPortableFromPC(LONG mediaType, LONG, BSTR photoIDs, BSTR songids,
                                           LONG overWrite) {
    std::vector<std::int32_t> pictures, songs;
    if (const auto answer = syncPreamble(true, mediaType, photoIDs, songids, pictures, songs))
        return *answer;
    std::u16string root;
    if (!volumeRoot(root)) return E_FAIL;
    std::u16string node;
    // Needs no check: syncPreamble has already ended the call if the node could not be had.
    deviceNode(node);
    bool unplaced = false;
    bool queued = false;
    std::size_t rows = 0;
    const std::u16string songsSql =
        u"SELECT FilePath, SourceTypeEnum, FileSizeBytes, ContentSourceFlag FROM Songs WHERE "
        u"SongID";
    // Songs go to one folder of the player: the music folder, or the sync folder with pictures.
    std::u16string songFolder;
    // If the preference cannot be read, each song is marked unplaced rather than the call ending,
    // so the pictures can still go.
    bool songFolderKnown = true;
    if (mediaType == 0) {
        std::u16string music;
        // Without a music folder setting the songs go to the player's root, since join adds
        // nothing for an empty name.
        if (!settings_.getMusicFolder(node, music)) music.clear();
        songFolder = join(root, music);
    } else {
        std::u16string player;
        songFolderKnown = SUCCEEDED(playerPreference(player));
        songFolder = join(root, PCPreferencePaths::playerSyncBelowRoot(player, root));
    }
    auto songRow = [&](_Recordset* rs) {
        ++rows;
        std::u16string path;
        std::int32_t flag = 0, size = 0;
        if (FAILED(readTextField(rs, u"FilePath", path)) ||
            FAILED(readLongField(rs, u"ContentSourceFlag", flag)) ||
            FAILED(readLongField(rs, u"FileSizeBytes", size)))
            return E_FAIL;
        const std::u16string name = fileNameOf(path);
        if (!songFolderKnown || !isPlainName(name)) {
            unplaced = true;
            return S_OK;
        }
        queue(path, 1, join(songFolder, name), 4, static_cast<std::uint32_t>(size), overWrite);
        queued = true;
        return S_OK;
    };
    HRESULT hr = forEachIdRow(
        u"SELECT FilePath, SourceTypeEnum, FileSizeBytes FROM Images WHERE ImageID",
        mediaType == 1 ? pictures : std::vector<std::int32_t>{}, [&](_Recordset* rs) {
            // The preset root is the destination for pictures outside the PC sync folder, which
            // computeDestinationFolder leaves unchanged.
            std::u16string path, folder = root;
            std::int32_t size = 0;
            if (FAILED(readTextField(rs, u"FilePath", path))) return E_FAIL;
            const HRESULT placed = computeDestinationFolder(1, path, folder);
            if (FAILED(readLongField(rs, u"FileSizeBytes", size))) return E_FAIL;
            const std::u16string name = fileNameOf(path);
            if (FAILED(placed) || !isPlainName(name)) {
                unplaced = true;
                return S_OK;
            }
            queue(path, 1, join(folder, name), 4, static_cast<std::uint32_t>(size), overWrite);
            queued = true;
            return S_OK;
        });
    if (FAILED(hr)) return hr;
    hr = forEachIdRow(songsSql, songs, songRow);
    if (FAILED(hr)) return hr;
    bool eqCalled = false;
    // Runs after queueing and before the start, even when no file was queued.
    const HRESULT eq = eqStep(eqCalled);
    const bool start = mediaType == 0 ? rows > 0 : queued;
    // The start's result replaces the equalizer's, which counts only when nothing is started; an
    // unplaced row overrides both.
    HRESULT outcome = start ? portable_->transferStart() : eqCalled ? eq : S_OK;
    return unplaced ? E_FAIL : outcome;
}

}  // namespace talmo::desk
