// The content sync object: its wiring, the four listings with their statistics, the equaliser
// settings copy and the cancel.
#include "content_sync.h"

#include <algorithm>
#include <unordered_set>

#include "win/drives.h"
#include "win/file.h"
#include "win/shell.h"
#include "win/utf.h"

namespace talmo::desk {

namespace {

using com::Bstr;
using com::Variant;

// The largest KB figure a 32-bit ULONG holds, 1 KB short of 4 TB.
constexpr std::uint64_t kMaxKB = 0xFFFFFFFFu;

// "D:\Music\a.mp3" gives "a.mp3"; text without a backslash comes back whole, and text ending in
// one gives "".
std::u16string fileNameOf(std::u16string_view path) {
    const std::size_t slash = path.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// A KB figure as the statistics carry it: cut at the largest 32-bit value.
ULONG kilobytes(std::uint64_t bytes) {
    // The division drops the remainder: 1023 bytes give 0 and 2047 give 1. The cut comes before
    // the cast, which would otherwise keep only the low 32 bits.
    return static_cast<ULONG>(std::min(bytes / 1024, kMaxKB));
}

std::u16string joinIds(const std::vector<std::int32_t>& ids) {
    std::u16string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) text += u',';
        text += toUtf16(std::to_string(ids[i]));
    }
    return text;
}

// The eight statistics elements into statInfo (its old value cleared).
HRESULT writeStatistics(VARIANT* statInfo, ULONG count, ULONG listedKB, ULONG otherUsedKB,
                        ULONG totalKB, ULONG freeKB, const std::u16string& pictures,
                        const std::u16string& songs, ULONG otherFreeKB) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 8);
    if (!array) return E_OUTOFMEMORY;
    // Elements 0 to 4 in their fixed order; the picture identifiers, the song identifiers and the
    // other side's free space follow as 5, 6 and 7.
    const ULONG numbers[] = {count, listedKB, otherUsedKB, totalKB, freeKB};
    for (LONG i = 0; i < 8; ++i) {
        Variant v;
        if (i < 5) {
            v = Variant(numbers[i]);
        } else if (i == 5) {
            v = Variant(pictures);
        } else if (i == 6) {
            v = Variant(songs);
        } else {
            v = Variant(otherFreeKB);
        }
        // The array stores its own copy, so v may free its value at the end of each turn.
        SafeArrayPutElement(array, &i, &v);
    }
    // The old value goes only once the array stands, so running out of memory above leaves the
    // caller's variant as it was. VariantClear reads its type, so the caller must have initialised
    // it; from here on the caller owns the array.
    VariantClear(statInfo);
    statInfo->vt = VT_ARRAY | VT_VARIANT;
    statInfo->parray = array;
    return S_OK;
}

}  // namespace

// ---- construction and wiring ------------------------------------------------------------------

std::u16string CPCContentSync::defaultSyncFolder() {
    char16_t music[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_MYMUSIC | CSIDL_FLAG_CREATE, nullptr,
                                SHGFP_TYPE_CURRENT, music)))
        return u"C:\\My SyncDirectory\\";
    std::u16string folder = music;
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder + u"My SyncDirectory\\";
}

// Sets up a folder text before any preferences object is attached. Failing to create the folder is
// not reported: construction answers S_OK either way.
HRESULT CPCContentSync::FinalConstruct() {
    if (settings_.getSyncFolder(pcSyncFolder_)) {
        if (GetFileAttributesW(pcSyncFolder_.c_str()) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(pcSyncFolder_.c_str(), nullptr);
        return S_OK;
    }
    // The default is kept only in memory here; setPreferences and readPCSyncFolder are the places
    // that write it to the preference.
    pcSyncFolder_ = defaultSyncFolder();
    CreateDirectoryW(pcSyncFolder_.c_str(), nullptr);
    return S_OK;
}

void CPCContentSync::FinalRelease() {
    portable_ = nullptr;
    preferences_ = nullptr;
    manager_ = nullptr;
    connection_ = nullptr;
}

void CPCContentSync::setPortable(IPCPortable6_CE001* portable) {
    portable_ = portable;
}

// Attaches the object, then reads the folder through pcPreference. On failure it falls back to the
// default folder, creates it and writes it to the preference, yet still returns the failed read,
// so a caller can get E_FAIL although pcSyncFolder_ is set. Null only detaches and leaves the
// folder text alone.
HRESULT CPCContentSync::setPreferences(IPCPreferences6_CE001* preferences) {
    preferences_ = preferences;
    if (!preferences_) return S_OK;
    std::u16string text;
    const HRESULT read = pcPreference(text);
    if (SUCCEEDED(read)) {
        pcSyncFolder_ = text;
        return read;
    }
    pcSyncFolder_ = defaultSyncFolder();
    CreateDirectoryW(pcSyncFolder_.c_str(), nullptr);
    writePCPreference(pcSyncFolder_);
    return read;
}

// Optional: with no manager set, enableEQSync copies the settings without saving genre links.
void CPCContentSync::setContentManager(IPCContentMgr6_CE001* manager) {
    manager_ = manager;
}

// Refreshes pcSyncFolder_ with the same fallback as setPreferences, but without telling the caller
// whether the default had to be used.
void CPCContentSync::readPCSyncFolder() {
    std::u16string text;
    if (SUCCEEDED(pcPreference(text))) {
        pcSyncFolder_ = text;
        return;
    }
    pcSyncFolder_ = defaultSyncFolder();
    CreateDirectoryW(pcSyncFolder_.c_str(), nullptr);
    writePCPreference(pcSyncFolder_);
}

// ---- preferences and the player ----------------------------------------------------------------

// The sync folder preferences are the values the preferences object reads and writes: the
// ContentSync key of the preference paths.
HRESULT CPCContentSync::pcPreference(std::u16string& out) {
    return contentSyncText(u"PCContentSyncDefaultDir", out);
}

HRESULT CPCContentSync::playerPreference(std::u16string& out) {
    return contentSyncText(u"PortableContentSyncDefaultDir", out);
}

HRESULT CPCContentSync::contentSyncText(const char16_t* name, std::u16string& out) {
    out.clear();
    return PreferencePaths::readText(HKEY_CURRENT_USER, settings_.contentSync(), name, out)
               ? S_OK
               : E_FAIL;
}

HRESULT CPCContentSync::writePCPreference(const std::u16string& text) {
    return PreferencePaths::writeText(HKEY_CURRENT_USER, settings_.contentSync(),
                                      u"PCContentSyncDefaultDir", text)
               ? S_OK
               : E_FAIL;
}

bool CPCContentSync::volumeRoot(std::u16string& root) {
    root.clear();
    if (!portable_) return false;
    BSTR text = nullptr;
    const HRESULT hr = portable_->getVolumeDML(0, &text);
    // The length comes from the BSTR, not from a terminator. A successful call with null text
    // gives an empty root and true.
    if (SUCCEEDED(hr) && text) root.assign(text, SysStringLen(text));
    SysFreeString(text);
    if (FAILED(hr)) root.clear();
    return SUCCEEDED(hr);
}

HRESULT CPCContentSync::deviceNode(std::u16string& node) {
    node.clear();
    if (!portable_) return E_FAIL;
    BSTR text = nullptr;
    const HRESULT hr = portable_->getDeviceNodeID(&text);
    if (SUCCEEDED(hr) && text) node.assign(text, SysStringLen(text));
    SysFreeString(text);
    return hr;
}

bool CPCContentSync::playerConnected() {
    LONG connected = 0;
    return portable_ && SUCCEEDED(portable_->get_sessionIsAnyConnected(&connected)) &&
           connected != 0;
}

// ---- collections
// ---------------------------------------------------------------------------------

HRESULT CPCContentSync::collectAllMedia(LONG kind, Side side, LONG includeSubDir,
                                        std::vector<std::int32_t>& songs,
                                        std::vector<std::int32_t>& pictures, std::uint64_t& bytes) {
    bytes = 0;
    // The SourceTypeEnum value that marks a row as belonging to the side: 1 for the PC, 4 for the
    // player.
    const LONG source = side == kPC ? 1 : 4;
    // Songs are taken by side alone, without regard to folders, so includeSubDir has no effect for
    // kind 0.
    if (kind == 0) {
        return walkRowBlocks(
            query(u"SELECT SongID, FileSizeBytes FROM Songs WHERE SourceTypeEnum = ?",
                  {Variant(source)}),
            [&](const VARIANT* row) {
                std::int32_t id = 0, size = 0;
                if (FAILED(readLongField(row[0], id)) || FAILED(readLongField(row[1], size)))
                    return E_FAIL;
                songs.push_back(id);
                // The field is read as signed 32 bits; the unsigned cast counts a stored
                // -2147483648 as 2147483648 bytes instead of sign-extending it into the 64-bit
                // sum.
                bytes += static_cast<std::uint32_t>(size);
                return S_OK;
            });
    }
    std::u16string volume;
    std::vector<std::u16string> folders;
    buildSyncFolderList(side, includeSubDir, volume, folders);
    // A song related to several pictures is listed and counted once.
    std::unordered_set<std::int32_t> listedSongs;
    for (const std::u16string& folder : folders) {
        const HRESULT hr = walkRowBlocks(
            query(u"SELECT ImageID, FileSizeBytes, RelatedAudio FROM Images WHERE "
                  u"SourceTypeEnum = ? AND FolderName = ? AND FileVolume = ?",
                  {Variant(source), Variant(folder), Variant(volume)}),
            [&](const VARIANT* row) {
                std::int32_t id = 0, size = 0;
                std::u16string related;
                if (FAILED(readLongField(row[0], id)) || FAILED(readLongField(row[1], size)) ||
                    FAILED(readTextField(row[2], related)))
                    return E_FAIL;
                pictures.push_back(id);
                bytes += static_cast<std::uint32_t>(size);
                std::int32_t song = 0;
                // A related path for which no song is found is passed over, and the picture still
                // counts. The insert stands last, so only songs that were found enter the set.
                if (!related.empty() && SUCCEEDED(findSongIDByPath(related, song)) &&
                    listedSongs.insert(song).second) {
                    songs.push_back(song);
                    std::uint64_t songBytes = 0;
                    getSongFileSize(song, songBytes);
                    bytes += songBytes;
                }
                return S_OK;
            });
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Gathers one side's entries for listOnly to compare. Songs are keyed by bare file name, pictures
// by their path below the sync folder, so the same picture matches on both sides although the
// roots differ. A song may appear several times, once per related picture; listOnly removes the
// repeats.
HRESULT CPCContentSync::collectSyncEntries(LONG kind, Side side, LONG includeSubDir,
                                           SideEntries& out) {
    const LONG source = side == kPC ? 1 : 4;
    if (kind == 0) {
        return walkRowBlocks(
            query(u"SELECT SongID, FileSizeBytes, FilePath, ContentSourceFlag FROM "
                  u"Songs WHERE SourceTypeEnum = ?",
                  {Variant(source)}),
            [&](const VARIANT* row) {
                std::int32_t id = 0, size = 0, flag = 0;
                std::u16string path;
                if (FAILED(readLongField(row[0], id)) || FAILED(readLongField(row[1], size)) ||
                    FAILED(readTextField(row[2], path)) || FAILED(readLongField(row[3], flag)))
                    return E_FAIL;
                // Folders play no part in a song's key: "C:\Music\a.mp3" and "E:\Songs\a.mp3" both
                // key as "a.mp3" and count as the same song.
                out.songs.push_back({fileNameOf(path), id, static_cast<std::uint32_t>(size)});
                return S_OK;
            });
    }
    std::u16string sync;
    if (side == kPC) {
        pcPreference(sync);
    } else {
        std::u16string root, preference;
        volumeRoot(root);
        playerPreference(preference);
        sync = root + std::u16string(PCPreferencePaths::playerSyncBelowRoot(preference, root));
    }
    // Keys start at the sync folder's final backslash, so that both sides' keys read
    // "\Trip\1.jpg" whether or not a preference ends with one.
    if (sync.empty() || sync.back() != u'\\') sync += u'\\';
    // With "C:\Sync\" start is 7, and "C:\Sync\Trip\1.jpg" cut there keys as "\Trip\1.jpg".
    const std::size_t start = sync.size() - 1;
    std::u16string volume;
    std::vector<std::u16string> folders;
    buildSyncFolderList(side, includeSubDir, volume, folders);
    for (const std::u16string& folder : folders) {
        const HRESULT hr = walkRowBlocks(
            query(u"SELECT ImageID, FileSizeBytes, FilePath, RelatedAudio FROM Images WHERE "
                  u"SourceTypeEnum = ? AND FolderName = ? AND FileVolume = ?",
                  {Variant(source), Variant(folder), Variant(volume)}),
            [&](const VARIANT* row) {
                std::int32_t id = 0, size = 0;
                std::u16string path, related;
                if (FAILED(readLongField(row[0], id)) || FAILED(readLongField(row[1], size)) ||
                    FAILED(readTextField(row[2], path)) || FAILED(readTextField(row[3], related)))
                    return E_FAIL;
                // A path shorter than the sync folder cannot lie in it: it keys on itself.
                out.pictures.push_back({path.size() >= start ? path.substr(start) : path, id,
                                        static_cast<std::uint32_t>(size)});
                std::int32_t song = 0;
                if (!related.empty() && SUCCEEDED(findSongIDByPath(related, song))) {
                    std::uint64_t songBytes = 0;
                    getSongFileSize(song, songBytes);
                    out.songs.push_back({fileNameOf(related), song, songBytes});
                }
                return S_OK;
            });
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- statistics
// ----------------------------------------------------------------------------------

HRESULT CPCContentSync::diskFigures(Side side, DiskFigures& out) {
    std::u16string pc, player, root;
    HRESULT hr = pcPreference(pc);
    if (FAILED(hr)) return hr;
    hr = playerPreference(player);
    if (FAILED(hr)) return hr;
    volumeRoot(root);
    player = root + std::u16string(PCPreferencePaths::playerSyncBelowRoot(player, root));
    auto space = [](const std::u16string& path, std::uint64_t& free, std::uint64_t* total) {
        ULARGE_INTEGER available{}, size{}, all{};
        // Free is the space available to the calling user, which a quota can hold below the
        // volume's free space. A path that cannot be queried reports zeros and does not fail the
        // listing.
        if (!GetDiskFreeSpaceExW(path.c_str(), &available, &size, &all)) {
            free = 0;
            if (total) *total = 0;
            return;
        }
        free = available.QuadPart;
        if (total) *total = size.QuadPart;
    };
    // For the PC side, free and total come from the PC sync folder's disk and otherFree from the
    // player's; for the player side the two change places.
    space(side == kPC ? pc : player, out.free, &out.total);
    space(side == kPC ? player : pc, out.otherFree, nullptr);
    return S_OK;
}

// Lists everything one side holds. With no player connected, the player's side answers S_OK and
// leaves statInfo untouched, before the other arguments are even checked; the PC side is listed
// without one.
HRESULT CPCContentSync::listAll(Side side, LONG mediaType, LONG includeSubDir, VARIANT* statInfo) {
    if (side == kPlayer && !playerConnected()) return S_OK;
    if (mediaType != 0 && mediaType != 1) return E_FAIL;
    if (!statInfo) return E_POINTER;
    std::vector<std::int32_t> songs, pictures;
    std::uint64_t bytes = 0;
    HRESULT hr = collectAllMedia(mediaType, side, includeSubDir, songs, pictures, bytes);
    if (FAILED(hr)) return hr;
    DiskFigures disk;
    hr = diskFigures(side, disk);
    if (FAILED(hr)) return hr;
    // Kept in 64 bits and uncut for the subtraction; the 32-bit limit applies only to the figures
    // written out.
    const std::uint64_t totalKB = disk.total / 1024, freeKB = disk.free / 1024,
                        listedKB = bytes / 1024;
    // With 1000 KB in total, 600 free and 150 listed, 250 are used by other things. When free and
    // listed together exceed the total, the answer is 0, as the unsigned subtraction would wrap to
    // a huge number.
    const std::uint64_t otherUsed = totalKB >= freeKB + listedKB ? totalKB - freeKB - listedKB : 0;
    return writeStatistics(statInfo, static_cast<ULONG>(songs.size() + pictures.size()),
                           kilobytes(bytes), static_cast<ULONG>(std::min(otherUsed, kMaxKB)),
                           kilobytes(disk.total), kilobytes(disk.free), joinIds(pictures),
                           joinIds(songs), kilobytes(disk.otherFree));
}

// Lists what one side holds and the other lacks. Both sides are collected whichever is asked for,
// so either listing needs a connected player; without one the call answers S_OK and statInfo stays
// as it was.
HRESULT CPCContentSync::listOnly(Side side, LONG mediaType, LONG includeSubDir, VARIANT* statInfo) {
    if (!playerConnected()) return S_OK;
    if (mediaType != 0 && mediaType != 1) return E_FAIL;
    if (!statInfo) return E_POINTER;
    SideEntries pc, player;
    HRESULT hr = collectSyncEntries(mediaType, kPC, includeSubDir, pc);
    if (FAILED(hr)) return hr;
    hr = collectSyncEntries(mediaType, kPlayer, includeSubDir, player);
    if (FAILED(hr)) return hr;
    const SideEntries& mine = side == kPC ? pc : player;
    const SideEntries& other = side == kPC ? player : pc;
    // The player's FAT volume ignores case: keys compare folded. Each identifier is listed and
    // counted once, however many pictures relate to it.
    auto only = [](const std::vector<SyncEntry>& entries, const std::vector<SyncEntry>& against,
                   std::vector<std::int32_t>& ids, std::uint64_t& kb) {
        std::unordered_set<std::u16string> keys;
        keys.reserve(against.size());
        for (const SyncEntry& e : against)
            keys.insert(foldCase(e.key));
        std::unordered_set<std::int32_t> listed;
        for (const SyncEntry& e : entries) {
            // The key is tested first, so an entry whose key matches does not use up its
            // identifier: a later entry with the same identifier but an unmatched key is still
            // listed.
            if (keys.count(foldCase(e.key)) || !listed.insert(e.id).second) continue;
            ids.push_back(e.id);
            // Each size is rounded down on its own: two entries of 1536 bytes add 2 KB, where
            // listAll, which sums bytes first, would report 3.
            kb += e.size / 1024;
        }
    };
    std::vector<std::int32_t> songs, pictures;
    std::uint64_t kb = 0;
    only(mine.songs, other.songs, songs, kb);
    if (mediaType == 1) only(mine.pictures, other.pictures, pictures, kb);
    DiskFigures disk;
    hr = diskFigures(side, disk);
    if (FAILED(hr)) return hr;
    const std::uint64_t totalKB = disk.total / 1024, freeKB = disk.free / 1024;
    const std::uint64_t otherUsed = totalKB >= freeKB + kb ? totalKB - freeKB - kb : 0;
    return writeStatistics(statInfo, static_cast<ULONG>(songs.size() + pictures.size()),
                           static_cast<ULONG>(std::min(kb, kMaxKB)),
                           static_cast<ULONG>(std::min(otherUsed, kMaxKB)), kilobytes(disk.total),
                           kilobytes(disk.free), joinIds(pictures), joinIds(songs),
                           kilobytes(disk.otherFree));
}

HRESULT CPCContentSync::getAllMediaInPCSyncDir(LONG mediaType, LONG includeSubDir,
                                               VARIANT* statInfo) {
    return listAll(kPC, mediaType, includeSubDir, statInfo);
}

HRESULT CPCContentSync::getAllMediaInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                                     VARIANT* statInfo) {
    return listAll(kPlayer, mediaType, includeSubDir, statInfo);
}

HRESULT CPCContentSync::getMediaOnlyInPCSyncDir(LONG mediaType, LONG includeSubDir,
                                                VARIANT* statInfo) {
    return listOnly(kPC, mediaType, includeSubDir, statInfo);
}

HRESULT CPCContentSync::getMediaOnlyInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                                      VARIANT* statInfo) {
    return listOnly(kPlayer, mediaType, includeSubDir, statInfo);
}

// ---- equaliser settings and cancel
// ---------------------------------------------------------------

HRESULT CPCContentSync::enableEQSync(LONG overWrite, BSTR userName) {
    // The choice and the user are stored whatever happens next. Only the value 1 starts a copy:
    // with a manager attached its genre links must be saved first, and a failure there skips the
    // copy; with none the copy goes ahead. The caller gets S_OK in each of these cases.
    eqSync_ = overWrite;
    eqUser_ = userName ? std::u16string(userName, SysStringLen(userName)) : std::u16string();
    if (eqSync_ == 1 && (!manager_ || SUCCEEDED(manager_->saveEQGenreLinks(Bstr(eqUser_)))))
        copyEQSettingsToPortable();
    return S_OK;
}

// Copies the equaliser settings file to the player, replacing an older one. The result tells
// whether the device node and the local settings could be read; an unreadable volume root or a
// failed copy still gives the node query's success.
HRESULT CPCContentSync::copyEQSettingsToPortable() {
    std::u16string node;
    const HRESULT asked = deviceNode(node);
    if (FAILED(asked)) return asked;
    // The source is AppDir followed by the file's value; on the player the value stands alone.
    std::u16string appDir, source;
    if (!settings_.getAppDir(appDir) || !settings_.getEQDeviceSettingsLnkFile(source))
        return E_FAIL;
    // An AppDir of "C:\App" and a source of "C:\App\eq.dat" leave "\eq.dat". The source must be at
    // least as long as AppDir, or substr throws std::out_of_range.
    const std::u16string file = source.substr(appDir.size());
    std::u16string system;
    if (!settings_.getSystemFolder(node, system)) system.clear();
    std::u16string root;
    if (volumeRoot(root)) CopyFileW(source.c_str(), (root + system + file).c_str(), FALSE);
    return asked;
}

HRESULT CPCContentSync::cancelAllSyncOperations() {
    // Transfers wait on the portable object's queue, not here, so without that object there is
    // nothing to cancel and the call fails.
    if (!portable_) return E_FAIL;
    return portable_->transferCancel();
}

}  // namespace talmo::desk
