// The player's volume read before it takes a connection's first write.
#include "volume_soundness.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database_set.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/folder_entries.h"
#include "win/module.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/volume_guard.h"
#include "win/whole_reads.h"

namespace talmo::devices {

namespace {
// The biggest file whose bytes the read keeps: the set's files of 20,000 songs are a few
// megabytes.
constexpr std::uint64_t kKeptFileBytes = 32u << 20;
}  // namespace

// A file that is not there is read by nobody: only a read meets the chain. One there that
// could not be opened (the player's input/output error) was not read: the read failed.
bool readFileWhole(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
        OutputDebugStringW((u"The player's file " + path +
                            u" could not be opened to be read (error " +
                            talmo::toUtf16(std::to_string(e)) + u")")
                               .c_str());
        SetLastError(e);
        return false;
    }
    // The bytes read are kept for the database's open in this process, which then reads none
    // of the set's files from the disk again (a file too big for that is read in pieces).
    talmo::fs::FileIdentity identity;
    const bool keep = talmo::fs::fileIdentityOf(h, identity) && identity.size <= kKeptFileBytes;
    // Made to the file's size uncleared: the read fills it.
    talmo::fs::ByteBuffer bytes(keep ? static_cast<std::size_t>(identity.size) : 0);
    std::vector<char> buffer(256 * 1024);
    std::size_t at = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        // Into the kept bytes while they have room; past them (the end, or a file grown since,
        // then not kept) into the buffer.
        const bool into = keep && at < bytes.size();
        if (!ReadFile(h, into ? static_cast<void*>(bytes.data() + at) : buffer.data(),
                      static_cast<DWORD>(into ? std::min<std::size_t>(bytes.size() - at, 1u << 30)
                                              : buffer.size()),
                      &got, nullptr)) {
            const DWORD e = GetLastError();
            // The driver sets the volume read-only where it meets a broken chain: only then is
            // the chain to blame; otherwise the player failed to answer this read.
            const bool broken = path.size() > 2 && path[1] == u':' &&
                                talmo::fs::volumeTurnedReadOnly(path.substr(0, 2));
            OutputDebugStringW((u"A read of the player's file " + path + u" failed (error " +
                                talmo::toUtf16(std::to_string(e)) +
                                (broken ? u"): its chain of clusters is broken (the volume's "
                                          u"driver set it read-only)"
                                        : u"): the player did not answer the read (was it "
                                          u"unplugged, or is its connection loose?)"))
                                   .c_str());
            SetLastError(e);
            ok = false;
            break;
        }
        if (got == 0) break;
        at += got;
    }
    if (ok && keep && at == bytes.size())
        talmo::fs::keepWholeRead(h,
                                 std::make_shared<const talmo::fs::ByteBuffer>(std::move(bytes)));
    CloseHandle(h);
    return ok;
}

namespace {

// Each file below `path` (a file or a folder) handed to `each`, links not followed; false when
// one answered false (every one is handed all the same).
bool eachFileBelow(const std::u16string& path, bool isFolder, int depth,
                   const std::function<bool(const std::u16string&)>& each) {
    if (!isFolder) return each(path);
    if (depth > 8) return true;
    bool ok = true;
    // Names and kinds alone: the FAT bits of each entry are not read (that opens every one).
    std::vector<talmo::fs::FolderEntry> listed;
    talmo::fs::listFolderEntries(path + u"\\*", listed);
    for (const talmo::fs::FolderEntry& found : listed) {
        const std::u16string& name = found.name;
        if (name == u"." || name == u".." || (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        ok = eachFileBelow(path + u"\\" + name, (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           depth + 1, each) &&
             ok;
    }
    return ok;
}

// Each file of the set's folder and of the entries beside it named after it, as above.
bool eachPlayerFile(const std::u16string& fullFolder,
                    const std::function<bool(const std::u16string&)>& each) {
    const std::u16string folder = talmo::fs::withoutTrailingBackslashes(fullFolder);
    const std::size_t slash = folder.rfind(u'\\');
    if (slash == std::u16string::npos) return true;
    const std::u16string parent = folder.substr(0, slash);
    const std::u16string leaf = foldCase(folder.substr(slash + 1));
    bool ok = true;
    std::vector<talmo::fs::FolderEntry> listed;
    talmo::fs::listFolderEntries(parent + u"\\*", listed);
    for (const talmo::fs::FolderEntry& found : listed) {
        const std::u16string& name = found.name;
        const std::u16string folded = foldCase(name);
        const bool ours =
            folded == leaf || (folded.size() > leaf.size() + 1 && folded.starts_with(leaf) &&
                               folded[leaf.size()] == u'.');
        if (!ours || (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        ok = eachFileBelow(parent + u"\\" + name,
                           (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, 0, each) &&
             ok;
    }
    return ok;
}

}  // namespace

bool readPlayerFilesWhole(const std::u16string& fullFolder) {
    return eachPlayerFile(fullFolder,
                          [](const std::u16string& path) { return readFileWhole(path); });
}

namespace {

std::u16string nativeOf(const std::u16string& path) {
    const auto native = talmo::fs::toNative(path);
    return native ? talmo::toUtf16(*native) : path;
}

std::uint64_t secondsOf(const FILETIME& t) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // 100 ns units since 1601; seconds since 1970.
    constexpr std::uint64_t kTo1970 = 11644473600ull;
    return ticks / 10000000ull > kTo1970 ? ticks / 10000000ull - kTo1970 : 0;
}

// The files of the player written (or made) since `since` (seconds since 1970) outside the set
// and the entries named after its folder, the newest first: what a user or another program may
// have put onto the player since the noted growth (the newest is what the driver handed the
// cluster the growth's chain ran onto). A few names are enough to tell. Walked only where a cut
// was found to free another file's space.
std::vector<std::u16string> filesWrittenSince(const std::u16string& fullFolder,
                                              std::int64_t since) {
    std::vector<std::pair<std::uint64_t, std::u16string>> found;
    const std::u16string folder = talmo::fs::withoutTrailingBackslashes(fullFolder);
    if (folder.size() < 2 || folder[1] != u':') return {};
    const std::u16string ours = foldCase(folder);
    // FAT keeps a write time to 2 s.
    const std::uint64_t from = since > 2 ? static_cast<std::uint64_t>(since) - 2 : 0;
    std::function<void(const std::u16string&, int)> walk = [&](const std::u16string& at,
                                                               int depth) {
        if (depth > 8) return;
        std::vector<talmo::fs::FolderEntry> listed;
        talmo::fs::listFolderEntries(at + u"\\*", listed);
        for (const talmo::fs::FolderEntry& e : listed) {
            if (e.name == u"." || e.name == u".." || (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                continue;
            const std::u16string path = at + u"\\" + e.name;
            const std::u16string folded = foldCase(path);
            if (folded == ours || (folded.starts_with(ours) && folded[ours.size()] == u'.'))
                continue;
            if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
                walk(path, depth + 1);
                continue;
            }
            // A copy that keeps its source's times is still made now.
            const std::uint64_t when = std::max(secondsOf(e.written), secondsOf(e.created));
            if (when >= from) found.emplace_back(when, path);
        }
    };
    walk(folder.substr(0, 2), 0);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    constexpr std::size_t kEnough = 8;
    std::vector<std::u16string> newest;
    for (std::size_t k = 0; k < found.size() && k < kEnough; ++k)
        newest.push_back(found[k].second);
    return newest;
}

std::u16string listed(const std::vector<std::u16string>& paths) {
    std::u16string text;
    for (const std::u16string& path : paths)
        text += (text.empty() ? u"" : u", ") + nativeOf(path);
    return text;
}

}  // namespace

bool endPlayerFilesAtTheirSizes(const std::u16string& fullFolder, bool* damaged, bool* spaceFreed,
                                std::vector<std::u16string>* writtenSince) {
    if (damaged) *damaged = false;
    if (spaceFreed) *spaceFreed = false;
    // Only a growth of this program's own that its note shows may have been cut is ended: a cut
    // frees whatever the chain runs into past the size, to that chain's end, so a file's chain
    // is never cut on a guess (nor does a file's read-only attribute, which refuses the cut,
    // refuse a player whose files grew whole).
    const std::u16string note = talmo::fs::growthNoteOf(fullFolder);
    std::vector<talmo::fs::NotedGrowth> growths;
    if (!talmo::fs::readGrowthNotes(note, growths)) {
        const DWORD e = GetLastError();
        OutputDebugStringW((u"The note of the player's database growths " + nativeOf(note) +
                            u" could not be read (error " + talmo::toUtf16(std::to_string(e)) +
                            u")")
                               .c_str());
        SetLastError(e);
        return false;
    }
    if (growths.empty()) return true;
    // Under the lock every writer of the set holds, taken only where it is free (the guard's read
    // this runs in is never made to wait): another process's growth cut back would lose what its
    // commit writes next. Where another holds it, that writer's own connection ended the chains
    // before its first write, under the lock.
    HANDLE lock = CreateMutexW(nullptr, FALSE, kSetWritersMutexName);
    const DWORD taken = lock ? WaitForSingleObject(lock, 0) : WAIT_FAILED;
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED_0) {
        if (lock) CloseHandle(lock);
        return true;
    }
    struct Release {
        HANDLE lock;
        ~Release() {
            ReleaseMutex(lock);
            CloseHandle(lock);
        }
    } release{lock};
    for (const talmo::fs::NotedGrowth& g : growths) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(g.file.c_str(), GetFileExInfoStandard, &data)) {
            const DWORD e = GetLastError();
            // A file no longer there holds no chain: its note is settled.
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
                talmo::fs::clearGrowthNote(note, g);
                continue;
            }
            OutputDebugStringW((u"The player's file " + nativeOf(g.file) +
                                u" could not be looked at (error " +
                                talmo::toUtf16(std::to_string(e)) + u")")
                                   .c_str());
            SetLastError(e);
            return false;
        }
        const std::uint64_t size =
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        std::uint64_t freeBefore = 0, freeAfter = 0, unit = 0;
        const bool measured = talmo::fs::volumeFreeUnits(g.file, freeBefore, unit) && unit > 0;
        if (!talmo::fs::endChainAtSize(g.file)) {
            const DWORD e = GetLastError();
            const bool met = e == ERROR_DISK_CORRUPT;
            if (damaged) *damaged = met;
            OutputDebugStringW(
                (u"The chain of clusters of the player's file " + nativeOf(g.file) +
                 (met ? u" runs on past its size onto a broken chain: the volume's driver set it "
                        u"read-only; it must be checked"
                      : u" could not be ended at its size (error " +
                            talmo::toUtf16(std::to_string(e)) + u")"))
                    .c_str());
            SetLastError(e);
            return false;
        }
        // What the cut freed is at most what the growth took past the file's size now: any more
        // was another file's, whose chain the growth's ran into.
        const auto clusters = [&](std::uint64_t bytes) { return (bytes + unit - 1) / unit; };
        const std::uint64_t own = measured && g.to > size ? clusters(g.to) - clusters(size) : 0;
        const bool after = measured && talmo::fs::volumeFreeUnits(g.file, freeAfter, unit);
        const std::uint64_t freed = after && freeAfter > freeBefore ? freeAfter - freeBefore : 0;
        if (freed > own) {
            // Whose space it was is known to the volume's check alone; the files written since
            // the growth was noted (by their times) are where the user looks.
            const std::vector<std::u16string> written = filesWrittenSince(fullFolder, g.notedAt);
            OutputDebugStringW(
                (u"A file written onto the player since it was last unplugged lost its space: the "
                 u"player's database file " +
                 nativeOf(g.file) +
                 u" was growing when the player was last unplugged or lost its power, and ending "
                 u"that growth at the file's size freed " +
                 talmo::toUtf16(std::to_string(freed)) + u" clusters where the growth took " +
                 talmo::toUtf16(std::to_string(own)) +
                 u": the rest were another file's, whose chain the growth's ran into (" +
                 (written.empty() ? std::u16string(u"none was found written since by its times: "
                                                   u"look for a copy that kept its source's times")
                                  : u"written since, by their times: " + listed(written)) +
                 u"). Nothing more is written to the player. Unmount it and check its volume "
                 u"(fsck.fat -a on its device, or the repair of the desktop's disk utility), "
                 u"connect it again, then copy the files written onto it since it was last "
                 u"unplugged onto it again from where they came from")
                    .c_str());
            if (damaged) *damaged = true;
            if (spaceFreed) *spaceFreed = true;
            if (writtenSince) *writtenSince = written;
            SetLastError(ERROR_DISK_CORRUPT);
            return false;
        }
        // Ended at its size, nothing but its own freed: the note is settled.
        talmo::fs::clearGrowthNote(note, g);
    }
    return true;
}

bool readSendNotesWhole(const std::u16string& root, const std::u16string& fullFolder,
                        bool& damaged) {
    damaged = false;
    const std::u16string list = talmo::fs::withoutTrailingBackslashes(fullFolder) + u".sends";
    if (GetFileAttributesW(list.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    }
    // The notes are the media bridge's: its module reads them (and every file they name) as its
    // own connection's read does.
    using Read = BOOL (*)(const char16_t*, const char16_t*, BOOL*);
    static const Read read = [] {
        HMODULE m = LoadLibraryW(u"QsMediaBridge");
        return m ? reinterpret_cast<Read>(GetProcAddress(m, "QsMediaBridgeReadSendNotesOf"))
                 : nullptr;
    }();
    if (!read) {
        OutputDebugStringW((u"The notes of the sends beside the player's database (" + list +
                            u") could not be read: the media bridge's module (QsMediaBridge) "
                            u"did not load. Reinstall the program")
                               .c_str());
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    BOOL twoNames = FALSE;
    const bool ok = read(root.c_str(), fullFolder.c_str(), &twoNames) != FALSE;
    damaged = twoNames != FALSE;
    return ok;
}

void guardPlayerVolume(const std::u16string& root, const std::u16string& fullFolder,
                       std::function<bool()> alsoRead) {
    talmo::fs::guardVolume(root, [root, fullFolder, alsoRead = std::move(alsoRead)] {
        // Every read is made, even after one failed: each tells the log what it met.
        bool whole = readPlayerFilesWhole(fullFolder);
        bool shared = secondNameMayShare(fullFolder);
        if (shared) tellSecondName(fullFolder);
        whole = (!alsoRead || alsoRead()) && whole;
        // The sends' notes, which a send of any process leaves beside the set: a song and its
        // send's new file on one chain is damage the cut below would spread.
        bool twoNames = false;
        whole = readSendNotesWhole(root, fullFolder, twoNames) && whole;
        shared = shared || twoNames;
        // Only on a volume every read found sound (a damaged one takes no write at all, this one
        // neither), and before the connection's first allocation: the chains a growth's cut left
        // running on past a file's size.
        bool freed = false, spaceFreed = false;
        std::vector<std::u16string> writtenSince;
        if (whole && !shared)
            whole = endPlayerFilesAtTheirSizes(fullFolder, &freed, &spaceFreed, &writtenSince);
        talmo::fs::VolumeRead read = playerVolumeRead(whole, shared || freed);
        // Told to the user as it is: a file of theirs may have lost its space.
        read.spaceFreed = spaceFreed;
        read.writtenSince = std::move(writtenSince);
        return read;
    });
}

talmo::fs::VolumeRead playerVolumeRead(bool readWhole, bool secondNameShares) {
    if (secondNameShares) return talmo::fs::VolumeRead::Damaged;
    return readWhole ? talmo::fs::VolumeRead::Sound : talmo::fs::VolumeRead::Failed;
}

talmo::fs::VolumeState VolumeSoundness::state(const std::u16string& root,
                                              const std::u16string& fullFolder) {
    {
        std::lock_guard lock(mutex_);
        root_ = root;
    }
    guardPlayerVolume(root, fullFolder);
    const talmo::fs::VolumeState state = talmo::fs::guardedVolumeState(root);
    if (state != talmo::fs::VolumeState::ReadFailed && talmo::fs::volumeTurnedReadOnly(root))
        return talmo::fs::VolumeState::MustBeChecked;
    return state;
}

bool VolumeSoundness::mustBeChecked(const std::u16string& root, const std::u16string& fullFolder) {
    return state(root, fullFolder) == talmo::fs::VolumeState::MustBeChecked;
}

void VolumeSoundness::markDamaged(const std::u16string& root) {
    {
        std::lock_guard lock(mutex_);
        root_ = root;
    }
    talmo::fs::markVolumeDamaged(root);
}

void VolumeSoundness::reset() {
    std::u16string root;
    {
        std::lock_guard lock(mutex_);
        root = std::exchange(root_, std::u16string());
    }
    if (!root.empty()) talmo::fs::forgetVolumeState(root);
}

}  // namespace talmo::devices
