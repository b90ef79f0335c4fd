// The player's database set replaced whole through a journal.
#include "database_set.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "devicedb/short_names.h"
#include "safe_copy.h"
#include "win/file.h"
#include "win/folder_entries.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/volume_state.h"

namespace talmo::devices {

namespace {

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The folders and the journal of a compaction: the new set is built beside the live one on the
// same volume and swapped in by two renames, recorded in a journal written before them. All four
// names live in one parent folder, whose entries are forced to the disk at each step.
struct CompactionPaths {
    std::u16string live, fresh, old, journal, parent;
};
CompactionPaths compactionPaths(const std::u16string& fullFolder) {
    const std::u16string base = talmo::fs::withoutTrailingBackslashes(fullFolder);
    const std::size_t slash = base.rfind(u'\\');
    std::u16string parent = base;
    if (slash != std::u16string::npos) parent = base.substr(0, slash <= 2 ? slash + 1 : slash);
    return {base, base + u".new", base + u".old", base + u".swap", parent};
}

// Forces the names made, renamed or removed in a folder to the disk. A name change stays in the
// cache until then, and an unplug keeps any mix of what was not forced: without this the journal
// could be lost while the renames it describes were kept, or the old set removed while the rename
// of the new one into its place was not kept, leaving no set at all.
bool flushFolderEntries(const std::u16string& folder) {
    HANDLE h = CreateFileW(folder.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    const bool ok = FlushFileBuffers(h) != FALSE;
    CloseHandle(h);
    return ok;
}

// A set's folder renamed: its files first and then its new name on the disk, so that the name
// never finds the folder's entry without its place (FAT writes it afresh).
bool moveThrough(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool writeJournal(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    static const char kText[] = "compaction: live -> .old, .new -> live\n";
    DWORD written = 0;
    const bool ok = WriteFile(h, kText, sizeof kText - 1, &written, nullptr) &&
                    written == sizeof kText - 1 && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

// The names of a folder's entries (without "." and ".."), each with whether it is a folder (read
// without the FAT bits of each entry, which would open every one).
std::vector<std::pair<std::u16string, bool>> entriesOf(const std::u16string& folder) {
    std::vector<std::pair<std::u16string, bool>> out;
    std::vector<talmo::fs::FolderEntry> found;
    talmo::fs::listFolderEntries(folder + u"\\*", found);
    for (talmo::fs::FolderEntry& f : found) {
        if (f.name != u"." && f.name != u"..")
            out.emplace_back(std::move(f.name), (f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    }
    return out;
}

// Whether `rest` is "<column>.idx" for a column tag (letters, digits, "@").
bool isTagIndexName(std::u16string_view rest) {
    constexpr std::u16string_view kIdx = u".idx";
    if (rest.size() <= kIdx.size() || !rest.ends_with(kIdx)) return false;
    for (char16_t c : rest.substr(0, rest.size() - kIdx.size()))
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'@')) return false;
    return true;
}

// Whether `folded` (folded to lower case) is "<file>.shared" or "<file>.shared<n>": a second
// name of a set file's clusters, kept aside by the engine, and the file it names (`of`).
bool isSecondNameOf(const std::u16string& folded, std::u16string* of) {
    constexpr std::u16string_view kShared = u".shared";
    std::size_t end = folded.size();
    while (end > 0 && folded[end - 1] >= u'0' && folded[end - 1] <= u'9')
        --end;
    const std::u16string_view head = std::u16string_view(folded).substr(0, end);
    if (head.size() <= kShared.size() || !head.ends_with(kShared)) return false;
    if (of) *of = std::u16string(head.substr(0, head.size() - kShared.size()));
    return true;
}

// A file of a database set: every set's files are named after its header "<name>.hdr" as
// "<name>.<ext>" or "<name>_<column>.idx"; a former engine named the index files
// "<name>-<column>.idx", and a set it left may still hold one. A second name of a set file's
// clusters ("<file>.shared") is none: it goes with no set.
bool isSetFile(const std::u16string& name, const std::vector<std::u16string>& setNames) {
    const std::u16string folded = foldCase(name);
    if (isSecondNameOf(folded, nullptr)) return false;
    for (const std::u16string& set : setNames) {
        if (folded.size() <= set.size() || folded.compare(0, set.size(), set) != 0) continue;
        const char16_t separator = folded[set.size()];
        if (separator == u'.' || separator == u'_' ||
            (separator == u'-' &&
             isTagIndexName(std::u16string_view(folded).substr(set.size() + 1))))
            return true;
    }
    return false;
}

void addSetNames(const std::vector<std::pair<std::u16string, bool>>& entries,
                 std::vector<std::u16string>& setNames) {
    for (const auto& [name, isFolder] : entries) {
        const std::u16string folded = foldCase(name);
        if (!isFolder && folded.size() > 4 && folded.ends_with(u".hdr"))
            setNames.push_back(folded.substr(0, folded.size() - 4));
    }
}

// Whether `a` and `b` may be two names of one chain of clusters. Two empty files hold no
// cluster: removing either frees nothing.
bool mayBeOneChain(const std::u16string& a, const std::u16string& b) {
    talmo::fs::FileIdentity ia;
    return talmo::fs::fileIdentity(a, ia) && ia.size != 0 && talmo::fs::mayBeNamesOfOneChain(a, b);
}

// Whether `folded` is a new file's name beside a set file: "<file>.new", or the short name the
// driver made of one whose long name never reached the disk ("DB_TCO~1.NEW").
bool isNewFileName(const std::u16string& folded) {
    constexpr std::u16string_view kNew = u".new";
    return folded.size() > kNew.size() && folded.ends_with(kNew);
}

// Whether the new file `newFolded` may have been renamed over `otherFolded` (both folded): only
// a rename leaves two names on one chain, the new file's and the name it took. A long name takes
// its own less ".new"; a short one (its long name lost) only a name whose own "<name>.new" the
// driver shortens so (the index files of a commit often hold the same bytes, a few records in
// one order: a short name taken for any of them would keep a repaired volume refused for good),
// never another new file's.
bool mayBeRenamedOver(const std::u16string& newFolded, const std::u16string& otherFolded) {
    const std::u16string_view stem = std::u16string_view(newFolded).substr(
        0, newFolded.size() - std::u16string_view(u".new").size());
    if (stem.find(u'~') == std::u16string_view::npos) return otherFolded == stem;
    return !isNewFileName(otherFolded) && talmo::devicedb::isShortNameOfNew(newFolded, otherFolded);
}

// Whether a new file among a folder's `entries` may name another file's chain of clusters: an
// unplug inside the rename that put it in place, the two folder entries in different sectors,
// leaves the target's entry on the new chain and the new file's entry not yet removed. Removing
// it as a commit's leftover would free the other file's clusters. One the repair emptied, or
// beside a file the repair emptied, shares nothing.
bool newFileSharesAChain(const std::u16string& folder,
                         const std::vector<std::pair<std::u16string, bool>>& entries,
                         std::pair<std::u16string, std::u16string>* found = nullptr) {
    for (const auto& [name, isFolder] : entries) {
        if (isFolder) continue;
        const std::u16string folded = foldCase(name);
        if (!isNewFileName(folded)) continue;
        const std::u16string path = folder + u"\\" + name;
        for (const auto& [other, otherIsFolder] : entries)
            if (!otherIsFolder && other != name && mayBeRenamedOver(folded, foldCase(other)) &&
                mayBeOneChain(path, folder + u"\\" + other)) {
                if (found) *found = {path, folder + u"\\" + other};
                return true;
            }
    }
    return false;
}

// A set's folder that a recovery would remove holds a second name of one of its files' clusters
// (an unplug inside a commit on the set as it was built): a new file beside another file of the
// folder on one chain, or one kept aside already ("<file>.shared") that the repair did not empty.
// Removing the folder would free that chain twice.
bool holdsSecondName(const std::u16string& folder) {
    const auto entries = entriesOf(folder);
    for (const auto& [name, isFolder] : entries) {
        talmo::fs::FileIdentity kept;
        if (!isFolder && isSecondNameOf(foldCase(name), nullptr) &&
            (!talmo::fs::fileIdentity(folder + u"\\" + name, kept) || kept.size != 0))
            return true;
    }
    return newFileSharesAChain(folder, entries);
}

// Whether `folder` (the new or the old set's) may be a second name of the live set's folder: an
// unplug inside the swap's rename of the folder leaves both of its entries naming one chain of
// clusters. Removing it would remove every file of the live set.
bool mayBeLiveFolder(const std::u16string& folder, const std::u16string& live) {
    return talmo::fs::mayBeNamesOfOneFolder(folder, live);
}

// As mayBeLiveFolder; when it may be, the volume must be checked (the last error says so).
bool keptAsLiveFolder(const std::u16string& folder, const std::u16string& live) {
    if (!mayBeLiveFolder(folder, live)) return false;
    SetLastError(ERROR_DISK_CORRUPT);
    return true;
}

// Removes a set's folder beside the live one (`live`) with everything in it (failures ignored: a
// later recovery goes on with it). A link inside is removed, never followed, and no other volume
// is entered: only the set's own files go. A set holding a second name, or a folder not proved
// other than the live one, stays whole until the volume's repair: false.
bool removeTree(const std::u16string& folder, const std::u16string& live) {
    if (holdsSecondName(folder) || keptAsLiveFolder(folder, live)) return false;
    return talmo::fs::removeTree(folder) != FALSE;
}

bool copyTree(const std::u16string& from, const std::u16string& to) {
    if (!CreateDirectoryW(to.c_str(), nullptr) &&
        GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    for (const auto& [name, isFolder] : entriesOf(from)) {
        const std::u16string source = from + u"\\" + name, target = to + u"\\" + name;
        if (isFolder ? !copyTree(source, target) : !copyFileReplacing(source, target)) return false;
    }
    return true;
}

// The set's folder holds more than the set: the player's own files (its identity file, ...) live
// beside it and must outlive a rebuild. Copies into the new set's folder every entry of the live
// one that belongs to no set and that the new folder does not have.
bool carryOverOtherFiles(const std::u16string& live, const std::u16string& fresh) {
    std::vector<std::u16string> setNames;
    const auto liveEntries = entriesOf(live);
    addSetNames(liveEntries, setNames);
    addSetNames(entriesOf(fresh), setNames);
    for (const auto& [name, isFolder] : liveEntries) {
        if (!isFolder && isSetFile(name, setNames)) continue;
        const std::u16string source = live + u"\\" + name, target = fresh + u"\\" + name;
        if (exists(target)) continue;
        if (isFolder ? !copyTree(source, target) : !copyFileReplacing(source, target)) return false;
    }
    return true;
}

// `sharing`: only a second name that may still share its live file's clusters counts (see
// secondNameMayShare).
bool secondNameIn(const std::u16string& fullFolder, bool sharing,
                  std::pair<std::u16string, std::u16string>* found = nullptr) {
    const std::u16string folder = talmo::fs::withoutTrailingBackslashes(fullFolder);
    // The folder read once for the set's names and the names kept aside: this is asked before
    // every send.
    const auto entries = entriesOf(folder);
    std::vector<std::u16string> setNames;
    addSetNames(entries, setNames);
    for (const auto& [name, isFolder] : entries) {
        std::u16string of;
        if (!isFolder && isSecondNameOf(foldCase(name), &of) && isSetFile(of, setNames) &&
            (!sharing || mayBeOneChain(folder + u"\\" + name, folder + u"\\" + of))) {
            if (found) *found = {folder + u"\\" + name, folder + u"\\" + of};
            return true;
        }
    }
    // A new file renamed over its live file whose old entry an unplug kept: the engine's open
    // would take it for a leftover and remove it, or move it aside, before anything else of the
    // set is read. Only one that may still share the live file's clusters counts, in either
    // reading: a killed commit's new file is of other bytes or born at another time.
    if (newFileSharesAChain(folder, entries, found)) return true;
    // The sets a recovery removes whole (a new set never swapped in, an old one swapped out)
    // are read as the live one is: one that holds a second name, or that may be the live folder
    // itself under a second name, stays until the repair (a set that is not there lists nothing).
    const CompactionPaths p = compactionPaths(folder);
    for (const std::u16string& set : {p.fresh, p.old})
        if (holdsSecondName(set) || mayBeLiveFolder(set, p.live)) {
            if (found) *found = {set, p.live};
            return true;
        }
    return false;
}

}  // namespace

bool secondNameStands(const std::u16string& fullFolder) {
    return secondNameIn(fullFolder, false);
}

bool secondNameMayShare(const std::u16string& fullFolder) {
    return secondNameIn(fullFolder, true);
}

void tellSecondName(const std::u16string& fullFolder) {
    std::pair<std::u16string, std::u16string> found;
    if (!secondNameIn(fullFolder, true, &found)) return;
    // Told as the user finds the files, not in the system's inner form.
    const auto shown = [](const std::u16string& path) {
        const auto native = talmo::fs::toNative(path);
        return native ? talmo::toUtf16(*native) : path;
    };
    OutputDebugStringW(
        (shown(found.first) + u" may be a second name of " + shown(found.second) +
         u" (the same bytes, which an unplug during a save leaves on one chain of clusters): the "
         u"player's volume must be checked and repaired (fsck.fat -a on its device). If the "
         u"repair left both and fsck.fat -n finds the volume clean, they are two copies of the "
         u"same bytes: remove " +
         shown(found.first) + u" by hand, then connect the player again")
            .c_str());
}

namespace {
// The folders whose swap removals were made but could not be forced: gone from the folder, maybe
// not from the disk. Each recovery flushes their volume again first, and fails while it cannot.
std::mutex g_unforcedMutex;
std::vector<std::u16string> g_unforced;

bool forcedRemovals(const std::u16string& parent, bool forced) {
    std::lock_guard lock(g_unforcedMutex);
    const auto at = std::find(g_unforced.begin(), g_unforced.end(), parent);
    if (forced && at != g_unforced.end()) g_unforced.erase(at);
    if (!forced && at == g_unforced.end()) g_unforced.push_back(parent);
    return forced;
}
}  // namespace

bool recoverInterruptedSwap(const std::u16string& fullFolder) {
    const CompactionPaths p = compactionPaths(fullFolder);
    bool waiting = false;
    {
        std::lock_guard lock(g_unforcedMutex);
        waiting = std::find(g_unforced.begin(), g_unforced.end(), p.parent) != g_unforced.end();
    }
    if (waiting && !forcedRemovals(p.parent, talmo::fs::flushVolume(p.parent) != FALSE))
        return false;
    if (exists(p.journal)) {
        if (exists(p.old)) {
            // The live set was moved aside: the new one is complete, finish the swap.
            if (!exists(p.live) && exists(p.fresh)) moveThrough(p.fresh, p.live);
            // The old set goes only once the new one's name is on the disk.
            if (!exists(p.live)) return true;
            if (!flushFolderEntries(p.parent)) return false;
            // The journal stays with an old set that must wait for the volume's repair.
            if (holdsSecondName(p.old)) return true;
            // A second name of the live folder: both stay, and the volume must be checked.
            if (keptAsLiveFolder(p.old, p.live)) return false;
            // The old set's files and the journal go with one forced write; one that failed
            // leaves their removal unknown on the disk.
            talmo::fs::DeletionBatch together;
            removeTree(p.old, p.live);
            DeleteFileW(p.journal.c_str());
            const bool forced = together.Flush() && flushFolderEntries(p.parent);
            const DWORD cause = GetLastError();
            forcedRemovals(p.parent, forced);
            SetLastError(cause);
            return forced;
        }
        // The renames had not begun: the live set is the old one, whole.
        if (holdsSecondName(p.fresh)) return true;
        if (keptAsLiveFolder(p.fresh, p.live)) return false;
        const bool removed = removeTree(p.fresh, p.live);
        return DeleteFileW(p.journal.c_str()) && removed;
    }
    // A rebuild that never reached its swap.
    if (exists(p.fresh)) return holdsSecondName(p.fresh) || removeTree(p.fresh, p.live);
    return true;
}

bool beginFreshSet(IPCMirrorBook& engine, const std::u16string& name,
                   const std::u16string& fullFolder, const std::u16string& folder) {
    const CompactionPaths p = compactionPaths(fullFolder);
    // The live set is not replaced while a second name stands on one of its files' clusters:
    // removing the old set would free them under the other name.
    if (secondNameStands(p.live)) {
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
    }
    removeTree(p.fresh, p.live);
    if (!createFoldersOf(p.fresh) || !CreateDirectoryW(p.fresh.c_str(), nullptr)) return false;
    if (engine.initDatabase(name, p.fresh + u"\\", folder, 0) == 1 && engine.isOpen()) return true;
    engine.closeDatabase();
    removeTree(p.fresh, p.live);
    return false;
}

void discardFreshSet(const std::u16string& fullFolder) {
    const CompactionPaths p = compactionPaths(fullFolder);
    removeTree(p.fresh, p.live);
    DeleteFileW(p.journal.c_str());
}

bool swapInFreshSet(const std::u16string& fullFolder) {
    const CompactionPaths p = compactionPaths(fullFolder);
    if (secondNameStands(p.live)) {
        discardFreshSet(fullFolder);
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
    }
    if (!exists(p.live)) {
        // Nothing to keep: a crash before this rename leaves no set, and the next open makes one.
        const bool moved = moveThrough(p.fresh, p.live);
        if (!moved)
            removeTree(p.fresh, p.live);
        else
            SetFileAttributesW(p.live.c_str(), FILE_ATTRIBUTE_HIDDEN);
        return moved && flushFolderEntries(p.parent);
    }
    if (!carryOverOtherFiles(p.live, p.fresh)) {
        discardFreshSet(fullFolder);
        return false;
    }
    // The journal and the new set's name are on the disk before the first rename.
    if (!writeJournal(p.journal) || !flushFolderEntries(p.parent)) {
        discardFreshSet(fullFolder);
        return false;
    }
    // A move that fails in its forcing is made all the same: once the live set stands aside, the
    // journal stays until the swap is finished (here, or by the next user's recovery).
    if (!moveThrough(p.live, p.old) && exists(p.live)) {
        discardFreshSet(fullFolder);
        return false;
    }
    moveThrough(p.fresh, p.live);
    // Forces the renames, then removes the old set and journal.
    const bool recovered = recoverInterruptedSwap(fullFolder);
    const DWORD cause = GetLastError();
    SetFileAttributesW(p.live.c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetLastError(cause);
    return recovered && exists(p.live) && !exists(p.journal);
}

}  // namespace talmo::devices
