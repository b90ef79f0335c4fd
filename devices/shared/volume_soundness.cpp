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

bool endPlayerFilesAtTheirSizes(const std::u16string& fullFolder) {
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
    bool met = false;
    const bool ok = eachPlayerFile(fullFolder, [&](const std::u16string& path) {
        if (met) return true;  // the volume takes no more writes
        if (talmo::fs::endChainAtSize(path)) return true;
        const DWORD e = GetLastError();
        met = e == ERROR_DISK_CORRUPT;
        OutputDebugStringW(
            (u"The chain of clusters of the player's file " + path +
             (met ? u" runs on past its size onto a broken chain: the volume's driver set it "
                    u"read-only; it must be checked"
                  : u" could not be ended at its size (error " + talmo::toUtf16(std::to_string(e)) +
                        u")"))
                .c_str());
        SetLastError(e);
        return false;
    });
    ReleaseMutex(lock);
    CloseHandle(lock);
    return ok;
}

void guardPlayerVolume(const std::u16string& root, const std::u16string& fullFolder,
                       std::function<bool()> alsoRead) {
    talmo::fs::guardVolume(root, [fullFolder, alsoRead = std::move(alsoRead)] {
        // Every read is made, even after one failed: each tells the log what it met.
        bool whole = readPlayerFilesWhole(fullFolder);
        const bool shared = secondNameMayShare(fullFolder);
        if (shared) tellSecondName(fullFolder);
        whole = (!alsoRead || alsoRead()) && whole;
        // Only on a volume every read found sound (a damaged one takes no write at all, this one
        // neither), and before the connection's first allocation: the chains a growth's cut left
        // running on past a file's size.
        if (whole && !shared) whole = endPlayerFilesAtTheirSizes(fullFolder);
        return playerVolumeRead(whole, shared);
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
