// The recovery of the player's database: a set that does not open built anew from the player's
// folders, the damaged one kept beside it; its compaction; the volume's soundness and second
// names; a list left aside; the music folder reconciled when asked.

#include "player_db.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/registry_utils.h"
#include "held_file.h"
#include "music_item.h"
#include "player_db_internal.h"
#include "send_notes.h"
#include "volume_soundness.h"
#include "win/folder_entries.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/whole_reads.h"

namespace talmo::mediabridge {

using namespace playerdb;

namespace {

// A set swapped in by this process: a second name of the set is looked for again.
std::atomic<std::uint64_t> g_setSwaps{0};

bool swapSet(const std::u16string& full) {
    ++g_setSwaps;
    const bool swapped = talmo::devices::swapInFreshSet(full);
    ++g_setSwaps;
    return swapped;
}

// Every supported file below the folder (sub-folders included).
void crawlFolder(const std::u16string& folder, std::vector<std::u16string>& out) {
    std::u16string base = folder;
    while (base.size() > 3 && base.back() == u'\\')
        base.pop_back();
    const std::u16string prefix = base.back() == u'\\' ? base : base + u"\\";
    // Names and kinds alone: the FAT bits of each entry are not read (that opens every one).
    std::vector<talmo::fs::FolderEntry> listed;
    if (!talmo::fs::listFolderEntries(prefix + u"*", listed)) return;
    std::vector<std::u16string> folders;
    for (const talmo::fs::FolderEntry& found : listed) {
        const std::u16string& name = found.name;
        if (name == u"." || name == u"..") continue;
        if (found.attributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(prefix + name);
        else if (isSupportedFile(name))
            out.push_back(prefix + name);
    }
    for (const auto& sub : folders)
        crawlFolder(sub, out);
}

// The songs of the music, audiobook and recordings folders.
std::vector<std::u16string> playerSongs() {
    std::vector<std::u16string> songs;
    std::u16string root;
    if (!getPlayerRoot(root)) return songs;
    const std::u16string key = playerLocation().deviceKey;
    PCRegistryUtils settings;
    std::u16string folder;
    if (settings.getMusicFolder(key, folder)) crawlFolder(root + folder, songs);
    if (settings.getAudibleFolder(key, folder)) crawlFolder(root + folder, songs);
    if (settings.getRecordingsFolder(key, folder)) crawlFolder(root + folder, songs);
    return songs;
}

bool readSyncId() {
    PCRegistryUtils settings;
    std::u16string value;
    return settings.readString(HKEY_CURRENT_USER, settings.root() + u"\\PortableDevice", u"SyncID",
                               value) &&
           value == u"TRUE";
}

// The live set moved aside as "<DB folder>.damaged" (or the first free "-n" after it), its name
// forced to the disk: nothing of it is lost, and the rebuilt set takes its place.
bool keepDamagedSet(const Location& w) {
    const std::u16string live = talmo::fs::withoutTrailingBackslashes(w.full);
    for (int n = 1; n < 1000; ++n) {
        const std::u16string kept =
            live + u".damaged" + (n > 1 ? u"-" + talmo::toUtf16(std::to_string(n)) : u"");
        if (exists(kept)) continue;
        return MoveFileExW(live.c_str(), kept.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    }
    return false;
}

namespace {
talmo::devices::VolumeSoundness& soundness() {
    static auto* s = new talmo::devices::VolumeSoundness;  // reached until the very end
    return *s;
}
}  // namespace

}  // namespace

namespace playerdb {

void writeSyncId(const char16_t* value) {
    PCRegistryUtils settings;
    HKEY key = nullptr;
    const std::u16string path = settings.root() + u"\\PortableDevice";
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    const std::u16string text = value;
    RegSetValueExW(key, u"SyncID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

bool rebuildSet(Session& s, bool keepDamaged) {
    const Location& w = s.where();
    const std::vector<std::u16string> songs = playerSongs();
    if (!talmo::devices::recoverInterruptedSwap(w.full)) return false;
    if (!talmo::devices::beginFreshSet(s.db(), w.name, w.full, w.folder)) return false;
    // Header and indexes are saved once, at the end of the crawl.
    const bool built = addSongs(s.db(), songs) && s.db().saveHeader() && s.db().saveIndexes();
    s.db().closeDatabase();
    if (!built || (keepDamaged && !keepDamagedSet(w))) {
        talmo::devices::discardFreshSet(w.full);
        return false;
    }
    if (!swapSet(w.full)) return false;
    // Every song on the player now has its record (the list is written under the locks held).
    writeNotedList(notedListPath(w), {});
    return true;
}

}  // namespace playerdb

namespace {

// Whether a second name of the set stands beside its folder. Only a cut inside a rename of the
// set leaves one, and a cut ends the command too: none found is kept for the rest of a run of
// sends (each of its songs asks before its file is made), and looked for again by the next
// command, or after this process swapped a set in. A second name found is never kept.
bool secondNameOfTheSet(const std::u16string& full) {
    struct Kept {
        std::mutex mutex;
        std::uint64_t run = 0, swaps = 0;
        std::u16string full;
    };
    static Kept* kept = new Kept;  // objects still held at exit may reach it
    const std::uint64_t run = sendRunUnderWayId();
    const std::uint64_t swaps = g_setSwaps.load();
    if (run) {
        std::lock_guard lock(kept->mutex);
        if (kept->run == run && kept->swaps == swaps && kept->full == full) return false;
    }
    if (talmo::devices::secondNameStands(full)) return true;
    if (run && swaps % 2 == 0 && g_setSwaps.load() == swaps) {
        std::lock_guard lock(kept->mutex);
        kept->run = run;
        kept->swaps = swaps;
        kept->full = full;
    }
    return false;
}

}  // namespace

bool playerVolumeNeedsCheck() {
    Location w;
    std::u16string root;
    if (!location(w) || !getPlayerRoot(root)) return false;
    return soundness().mustBeChecked(root, w.full) || secondNameOfTheSet(w.full);
}

DWORD playerVolumeRefusal() {
    Location w;
    std::u16string root;
    if (!location(w) || !getPlayerRoot(root)) return 0;
    const talmo::fs::VolumeState state = soundness().state(root, w.full);
    if (state == talmo::fs::VolumeState::ReadFailed) {
        // Told by the command refused now: the next one reads again.
        soundness().reset();
        return ERROR_READ_FAULT;
    }
    return state == talmo::fs::VolumeState::MustBeChecked || secondNameOfTheSet(w.full)
               ? ERROR_DISK_CORRUPT
               : 0;
}

namespace {
// The provider's mutex's epoch the volume's last read was made under (0: not under the mutex).
std::atomic<std::uint64_t> g_volumeReadEpoch{0};
}  // namespace

void readPlayerVolumeFirst() {
    std::u16string root;
    if (getPlayerRoot(root)) talmo::fs::guardedVolumeState(root);
    // The bytes the read kept stand for the set's files only when it was made under the mutex
    // every writer of the set takes and no other process held it since (its epoch is the same):
    // a read older than another process's commit may not show it, as FAT keeps a change time
    // to 2 s and a rewrite in place of the same size can keep the file's identity. The open
    // then reads the files itself.
    HANDLE mutex = state().namedMutex;
    const std::uint64_t now = mutex ? talmo::fs::namedMutexEpoch(mutex) : 0;
    if (now == 0 || now != g_volumeReadEpoch.exchange(0)) talmo::fs::forgetWholeReads();
}

void markPlayerVolumeDamaged() {
    std::u16string root;
    if (getPlayerRoot(root)) soundness().markDamaged(root);
}

talmo::fs::VolumeRead readPlayerVolumeWhole() {
    // Read under the mutex every writer of the set takes when it is free (never waited for: the
    // guard holds its read's lock, which a writer holding the mutex may be waiting on), so that
    // the database's open can tell the bytes kept are still the files'.
    HANDLE mutex = state().namedMutex;
    const DWORD taken = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
    const bool held = taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED_0;
    g_volumeReadEpoch = held ? talmo::fs::namedMutexEpoch(mutex) : 0;
    struct Release {
        HANDLE mutex;
        ~Release() {
            if (mutex) ReleaseMutex(mutex);
        }
    } release{held ? mutex : nullptr};
    Location w;
    if (!location(w)) return true;
    // Every read is made, even after one failed: each tells the log what it met.
    bool whole = talmo::devices::readPlayerFilesWhole(w.full);
    const bool shared = talmo::devices::secondNameMayShare(w.full);
    if (shared) talmo::devices::tellSecondName(w.full);
    // A song and its send's new file on one chain is damage found, told as such (not a read
    // that failed this time and may pass the next).
    bool twoNames = false;
    whole = readNotedFilesWhole(nullptr, &twoNames) && whole;
    // Only once every read found the volume sound (a damaged one takes no write, this one
    // neither; nor where a second name may share a file's clusters, whose cut could free the
    // other's), and before anything of the connection is allocated: a chain a growth's cut left
    // running past its file's size is ended there (or met, the volume set read-only), never
    // handed out. The bytes the reads kept stay kept across it.
    bool freed = false;
    if (whole && !shared && !twoNames)
        whole = talmo::devices::endPlayerFilesAtTheirSizes(w.full, &freed);
    return talmo::devices::playerVolumeRead(whole, shared || twoNames || freed);
}

bool rebuildPlayerDatabase() {
    bool rebuilt = false;
    {
        Session s;
        if (!s.ok()) return false;
        s.closeKept();
        rebuilt = rebuildSet(s, false);
    }
    forgetRecordRoom();
    return rebuilt;
}

bool needsCompactionNow() {
    Session s;
    if (!s.ok()) return false;
    talmo::devices::recoverInterruptedSwap(s.where().full);
    // Never created here: without a set there is nothing to compact.
    if (!s.setExists() || !s.open()) return false;
    s.keep();
    return s.db().needsCompaction();
}

bool compactPlayerDatabase() {
    Session s;
    if (!s.open()) return false;
    std::vector<RecordCopy> live;
    for (bool moved = s.db().moveFirst(); moved; moved = s.db().moveNext()) {
        PCMirrorBookRecord* r = s.db().getCurrentRecord();
        bool deleted = true;
        if (!r || !r->isDeleted(&deleted)) return false;
        if (deleted) continue;
        live.emplace_back().read(*r);
    }
    s.db().closeDatabase();
    // Room for the copy: with too little, the set stays as it is.
    if (!hasFreeSpace()) return false;
    const Location& w = s.where();
    if (!talmo::devices::beginFreshSet(s.db(), w.name, w.full, w.folder)) return false;
    bool built = true;
    for (std::size_t n = 0; n < live.size() && built; ++n) {
        PCMirrorBookRecord* r = nullptr;
        built = s.db().addRecord() && (r = s.db().getCurrentRecord());
        if (!built) break;
        live[n].write(*r);
        built = r->writeRecord(0);
    }
    built = built && s.db().saveHeader() && s.db().saveIndexes();
    s.db().closeDatabase();
    if (!built) {
        talmo::devices::discardFreshSet(w.full);
        return false;
    }
    return swapSet(w.full);
}

void firstTimeDatabaseCheck() {
    // Once per process; a check that could not take the locks has not run and comes again.
    static std::mutex onceMutex;
    static bool done = false;
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        if (st.externalClientMode != 1) return;
    }
    std::lock_guard once(onceMutex);
    if (done) return;
    {
        Session s;
        if (!s.ok()) return;
        if (s.open()) s.keep();  // builds a missing or damaged set anew
    }
    done = true;
    if (needsCompactionNow() && compactPlayerDatabase()) forgetRecordRoom();
}

namespace {

// Whether two names stand on one file: by its number where the volume keeps numbers; else by
// its length, creation time and bytes (on FAT a rename cut between its two writes leaves both
// entries on one chain of clusters, and removing either frees the other's clusters).
bool oneFileUnderBoth(const std::u16string& a, const std::u16string& b) {
    auto open = [](const std::u16string& path) {
        return CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE ha = open(a), hb = open(b);
    talmo::fs::FileIdentity ia, ib;
    bool keepsNumbers = true, same = false;
    if (ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE &&
        talmo::fs::fileIdentityOf(ha, ia) && talmo::fs::fileIdentityOf(hb, ib) &&
        talmo::fs::volumeKeepsFileNumbers(ha, keepsNumbers)) {
        if (keepsNumbers) {
            same = ia.device == ib.device && ia.inode == ib.inode;
        } else if (ia.size == ib.size &&
                   (ia.bornNanos == 0 || ib.bornNanos == 0 || ia.bornNanos == ib.bornNanos)) {
            std::vector<char> pa(1u << 16), pb(1u << 16);
            same = true;
            for (std::uint64_t left = ia.size; same && left > 0;) {
                DWORD ga = 0, gb = 0;
                const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(pa.size(), left));
                same = ReadFile(ha, pa.data(), want, &ga, nullptr) &&
                       ReadFile(hb, pb.data(), want, &gb, nullptr) && ga == want && gb == want &&
                       std::equal(pa.begin(), pa.begin() + want, pb.begin());
                left -= want;
            }
        }
    }
    if (ha != INVALID_HANDLE_VALUE) CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
    return same;
}

}  // namespace

void removeNotedListLeftAside() {
    Location w;
    if (!location(w)) return;
    const std::u16string list = notedListPath(w), aside = list + kAsideSuffix;
    if (!exists(aside)) return;
    // Its writers hold the provider's mutex: none is writing it now.
    HANDLE mutex = state().namedMutex;
    if (mutex) {
        const DWORD held = WaitForSingleObject(mutex, INFINITE);  // bounded by the layer
        if (held != WAIT_OBJECT_0 && held != WAIT_ABANDONED_0) return;
    }
    if (oneFileUnderBoth(aside, list))
        OutputDebugStringW((u"The list of songs awaiting their records has a second name on its "
                            u"own clusters, left as it is; run the volume's check to remove it: " +
                            aside)
                               .c_str());
    else if (exists(aside) && !DeleteFileW(aside.c_str()))
        OutputDebugStringW((u"The list of songs awaiting their records left aside by an earlier "
                            u"run could not be removed: " +
                            aside)
                               .c_str());
    if (mutex) ReleaseMutex(mutex);
}

bool reconcileWhenAsked() {
    if (!readSyncId()) return true;
    std::u16string root;
    if (!getPlayerRoot(root)) return failWith(ERROR_NOT_READY);
    // Files left by a run that ended before their records: on the disk before any record names
    // them, else the reconcile waits for the next listing (SyncID stays as it is).
    if (!talmo::fs::flushVolume(root)) return false;
    std::vector<std::u16string> songs;
    PCRegistryUtils settings;
    std::u16string music;
    if (settings.getMusicFolder(playerLocation().deviceKey, music))
        crawlFolder(root + music, songs);
    DWORD failure = 0;
    {
        Session s;
        std::vector<std::u16string> missing;
        if (s.open()) {
            for (const auto& path : songs) {
                std::u16string folder, name;
                splitDevicePath(path, folder, name);
                std::int32_t index = -1;
                if (!s.db().findRecordByPathIndexed(folder + name, &index)) missing.push_back(path);
            }
            if (!addSongs(s.db(), missing) || !s.db().saveHeader() || !s.db().saveIndexes())
                failure = failureOf();
        } else {
            failure = failureOf();
        }
    }
    if (failure) return failWith(failure);
    writeSyncId(u"FALSE");
    return true;
}

}  // namespace talmo::mediabridge
