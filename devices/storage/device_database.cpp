// The player's own database: the engine loaded by name, the database located, opened, created,
// updated, compacted, removed and read back.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "database_set.h"
#include "music_item.h"
#include "storage_link.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/module.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::devices {

namespace {

// A read that must mark a vanished file deleted waits this long for another process's lock.
constexpr std::int32_t kReadLockWaitMs = 30000;

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct LockGuard {
    CPCQsStorageLink7* link;
    bool held;
    ~LockGuard() {
        if (held) link->unlockSet();
    }
};

// The compaction work list's columns (TOTALTIME and TYER are numbers in this system).
constexpr const char16_t* kTextColumns[10] = {u"FPTH", u"FNAM", u"TPE1", u"TALB", u"TCON",
                                              u"TIT2", u"COMM", u"TMCL", u"@DU2", u"PRID"};
constexpr const char16_t* kNumberColumns[12] = {u"BITRATE", u"SAMPLERATE", u"TOTALTIME", u"TRCK",
                                                u"TYER",    u"FILESIZE",   u"XSRC",      u"@DU1",
                                                u"COID",    u"@DU6",       u"@DU3",      u"@DU4"};
constexpr const char16_t* kLastNumberColumn = u"@DU5";

}  // namespace

CompactionEntry compactionEntryOf(PCMirrorBookRecord* record) {
    CompactionEntry e;
    for (int i = 0; i < 10; ++i)
        record->getString(kTextColumns[i], &e.texts[i]);
    for (int i = 0; i < 12; ++i)
        record->getInt(kNumberColumns[i], &e.numbers[i]);
    record->getInt(kLastNumberColumn, &e.du5);
    return e;
}

void fillRecordFromCompactionEntry(const CompactionEntry& e, PCMirrorBookRecord* record) {
    record->setInt(u"FRMT", 0);
    for (int i = 0; i < 10; ++i)
        record->setString(kTextColumns[i], e.texts[i]);
    for (int i = 0; i < 12; ++i)
        record->setInt(kNumberColumns[i], e.numbers[i]);
    record->setInt(kLastNumberColumn, e.du5);
}

// ---- the engine ----------------------------------------------------------------------------

HRESULT CPCQsStorageLink7::setDeviceNodeID(BSTR deviceNodeID) {
    return com::comBoundary([&]() -> HRESULT {
        auto lock = lockObject();
        {
            std::lock_guard identity(identityMutex_);
            nodeId_.assign(deviceNodeID ? deviceNodeID : u"", SysStringLen(deviceNodeID));
        }
        // A second call replaces the engine of the first.
        releaseEngine();
        PCRegistryUtils settings;
        std::u16string module;
        if (!settings.getMirrorBookModule(module)) return S_OK;
        // LoadLibraryW resolves a bare name in the installation and refuses a path outside it.
        HMODULE handle = LoadLibraryW(module.c_str());
        auto create = handle ? reinterpret_cast<CreateMirrorBookObjFn>(
                                   GetProcAddress(handle, "CreateMirrorBookObj"))
                             : nullptr;
        if (!create) {
            if (handle) FreeLibrary(handle);
            return E_FAIL;
        }
        IPCMirrorBook* engine = nullptr;
        create(nodeId_, &engine);
        if (!engine) {
            FreeLibrary(handle);
            return E_FAIL;
        }
        engine_ = engine;
        engineModule_ = handle;
        return S_OK;
    });
}

bool CPCQsStorageLink7::getDatabaseLocation(std::u16string& name, std::u16string& folder,
                                            std::u16string& fullFolder) {
    if (root_.empty()) return false;
    PCRegistryUtils settings;
    if (!settings.getDBName(nodeId_, name) || !settings.getDBFolder(nodeId_, folder)) return false;
    fullFolder = root_ + folder;
    return true;
}

void CPCQsStorageLink7::noteDatabaseCounts() {
    DatabaseCounts counts;
    counts.known = true;
    if (engine_) {
        counts.capacity = engine_->getMaxRecordCount();
        std::u16string name, folder, full;
        // No database yet: no records.
        if (getDatabaseLocation(name, folder, full) &&
            !engine_->readDatabaseInfo(name, folder, full, 0, &counts.used, &counts.deleted))
            counts.used = counts.deleted = 0;
    }
    std::lock_guard held(countsMutex_);
    counts.listing = counts_.listing;
    counts_ = counts;
}

void CPCQsStorageLink7::noteListing(bool running) {
    std::lock_guard held(countsMutex_);
    counts_.listing = running;
}

CPCQsStorageLink7::DatabaseCounts CPCQsStorageLink7::knownCounts() {
    std::lock_guard held(countsMutex_);
    return counts_;
}

bool CPCQsStorageLink7::songListHasRoom() {
    const DatabaseCounts c = knownCounts();
    // Counts never read (no database engine) refuse nothing: the rows' writing tells.
    if (!c.known) return true;
    const std::int64_t taken = std::int64_t{c.used} - c.deleted +
                               static_cast<std::int64_t>(pendingCopies_.size()) + rowsOnTheirWay_;
    return taken < c.capacity;
}

void CPCQsStorageLink7::closeDatabase() {
    engine_->closeDatabase();
    noteDatabaseCounts();
}

bool CPCQsStorageLink7::recoverInterruptedCompaction() {
    std::u16string name, folder, full;
    return !getDatabaseLocation(name, folder, full) || recoverInterruptedSwap(full);
}

bool CPCQsStorageLink7::openDeviceDatabase(bool createIfMissing) {
    if (!engine_) return false;
    if (engine_->isOpen()) return true;
    std::u16string name, folder, full;
    if (!getDatabaseLocation(name, folder, full)) return false;
    if (!recoverInterruptedCompaction()) return false;
    if (engine_->openDatabase(name, full, folder, 0)) return true;
    // A set beside a second name of its files' clusters is never made anew over them.
    if (!createIfMissing || talmo::devices::secondNameStands(full)) return false;
    const bool created = engine_->initDatabase(name, full, folder, 0) == 1;
    if (created)
        SetFileAttributesW(talmo::fs::withoutTrailingBackslashes(full).c_str(),
                           FILE_ATTRIBUTE_HIDDEN);
    return created && engine_->isOpen();
}

HRESULT CPCQsStorageLink7::createDeviceDB() {
    return com::comBoundary([&]() -> HRESULT {
        auto lock = lockObject();
        if (!engine_) return E_FAIL;
        LockGuard held{this, lockSet(-1)};
        if (!held.held) return lastErrorResult();
        if (engine_->isOpen()) closeDatabase();
        std::u16string name, folder, full;
        if (!getDatabaseLocation(name, folder, full)) return E_FAIL;
        if (!recoverInterruptedCompaction()) return lastErrorResult();
        if (talmo::devices::secondNameStands(full)) return PDM_E_VOLUME_NEEDS_CHECK;
        if (engine_->initDatabase(name, full, folder, 0) != 1) return E_FAIL;
        SetFileAttributesW(talmo::fs::withoutTrailingBackslashes(full).c_str(),
                           FILE_ATTRIBUTE_HIDDEN);
        closeDatabase();
        return S_OK;
    });
}

// ---- writing records -----------------------------------------------------------------------

bool CPCQsStorageLink7::appendRecordFor(std::u16string_view path,
                                        const std::function<bool(PCMirrorBookRecord*)>& fill,
                                        std::int32_t& index, bool& changed, bool* refused) {
    index = 0;
    if (refused) *refused = false;
    if (!engine_->getTable()) return false;
    // The engine compares FPTH + FNAM, so a file in the root is looked for as "\name".
    const PlayerPath p = splitPlayerPath(path);
    // A full database gets no row; checked first so that the old row is not marked deleted
    // without its replacement.
    if (engine_->getUsedRecordCount() >= engine_->getMaxRecordCount()) {
        if (refused) *refused = true;
        return false;
    }
    std::int32_t found = -1;
    if (engine_->findRecordByPathIndexed(p.folder + p.name, &found)) {
        if (!engine_->moveTo(found) || !engine_->getCurrentRecord() ||
            !engine_->getCurrentRecord()->setDeleted(true, true))
            return false;
        changed = true;
    }
    if (!engine_->addRecord()) {
        if (refused) *refused = true;  // the engine's own limits: records or data size
        return false;
    }
    PCMirrorBookRecord* record = engine_->getCurrentRecord();
    if (!fill(record)) return true;
    if (!record->writeRecord(0)) {
        index = -1;
        return false;
    }
    record->getIndex(&index);
    changed = true;
    return true;
}

HRESULT CPCQsStorageLink7::updateDeviceDB(VARIANT* musicItems, LONG createFreshIfMissing,
                                          VARIANT* songIDList) {
    return com::comBoundary([&]() -> HRESULT {
        if (!songIDList) return E_POINTER;
        songIDList->vt = VT_BYREF | VT_I1;
        songIDList->byref = nullptr;
        // Copies still being forced join the pending list first (never under the object's
        // lock, which their rows take).
        waitCopiesFinished();
        std::lock_guard listLock(pendingListMutex_);
        // The queue's end: its entries are all written.
        closePendingList();
        auto lock = lockObject();
        return writeRows(musicItems, createFreshIfMissing, songIDList);
    });
}

HRESULT CPCQsStorageLink7::writeRows(VARIANT* musicItems, LONG createFreshIfMissing,
                                     VARIANT* songIDList) {
    return com::comBoundary([&]() -> HRESULT {
        songIDList->vt = VT_BYREF | VT_I1;
        songIDList->byref = nullptr;
        const bool direct = musicItems != nullptr;
        void* block = direct ? listBlock(musicItems) : nullptr;
        if (direct && !block) return E_INVALIDARG;
        if (!engine_ || (!direct && pendingCopies_.empty())) {
            if (block) CoTaskMemFree(block);
            return E_FAIL;
        }
        const ULONG count =
            direct ? listEntryCount<void*>(block) : static_cast<ULONG>(pendingCopies_.size());
        auto* out = static_cast<std::int32_t*>(CoTaskMemAlloc(std::max<ULONG>(count, 1) * 4));
        if (!out) {
            if (block) CoTaskMemFree(block);
            return E_OUTOFMEMORY;
        }
        std::memset(out, 0, std::max<ULONG>(count, 1) * 4);

        LockGuard held{this, lockSet(-1)};
        HRESULT result = S_OK;
        bool changed = false;
        // A database that cannot be opened, a row whose commit failed or a header or index
        // that was not saved is the update's failure, never a success without rows.
        bool failed = false;
        DWORD cause = ERROR_SUCCESS;
        auto fail = [&] {
            if (!failed) cause = GetLastError();
            failed = true;
        };
        if (!held.held) fail();
        // The copies whose rows this update wrote (or that can have none): a copy still without
        // its row keeps the list of waiting copies on the player.
        std::vector<std::u16string> settled;
        std::u16string audio, image;
        {
            PCRegistryUtils settings;
            settings.getSupportedAudioFormats(audio);
            settings.getSupportedImageFormats(image);
        }
        bool opened = held.held && openDeviceDatabase(createFreshIfMissing != 0);
        // Records marked deleted hold their room until the set is compacted: a batch that does
        // not fit beside them (more rows than the records left, or a data file at the model's
        // size cap, where the database begins no record) has the set compacted first, before
        // any of its rows is written. A record begun and not written adds nothing.
        if (opened && engine_->getDeletedRecordCount() > 0 &&
            (static_cast<std::int64_t>(engine_->getUsedRecordCount()) + count >
                 engine_->getMaxRecordCount() ||
             !engine_->addRecord())) {
            compactDeviceDatabase();
            opened = openDeviceDatabase(createFreshIfMissing != 0);
        }
        // Once the database has refused a row, the waiting copies after it get none either.
        bool full = false;
        // The copies after the first refused are on the player without a row as well.
        auto refuseFrom = [&](ULONG first) {
            for (ULONG j = first; j < count; ++j) {
                if (direct) {
                    const auto* later = static_cast<const std::uint32_t* const*>(block)[j];
                    if (!later || *later != kRecordKindSong) continue;
                    const std::u16string laterPath =
                        reinterpret_cast<const PCSongRecord*>(later)->getFilePath();
                    if (!extensionListed(laterPath, audio)) continue;
                }
                out[j] = kRowRefused;
            }
            result = PDM_E_DATABASE_FULL;
        };
        if (!opened) {
            fail();
        } else {
            for (ULONG i = 0; i < count; ++i) {
                bool go = true;
                if (direct) {
                    const auto* entry = static_cast<const std::uint32_t* const*>(block)[i];
                    if (!entry || *entry != kRecordKindSong) continue;
                    PCSongRecord song;
                    song.copyFrom(*reinterpret_cast<const PCSongRecord*>(entry));
                    const std::u16string path = song.getFilePath();
                    // The kind is that of the file written: pictures get no row.
                    if (!extensionListed(path, audio)) continue;
                    bool refused = false;
                    go = appendRecordFor(
                        path,
                        [&](PCMirrorBookRecord* r) {
                            return fillRecordFromSongRecord(song, r, path);
                        },
                        out[i], changed, &refused);
                    if (go && out[i] >= 0) settled.push_back(path);
                    if (refused) {
                        // The database takes no more rows: this song and every one after it
                        // are on the player without a row. They stay on the list of copies
                        // waiting for their rows; the caller is told how many were refused.
                        refuseFrom(i);
                        break;
                    }
                } else {
                    const std::u16string path = pendingCopies_[i];
                    bool refused = false;
                    if (auto kept = pendingRows_.find(path); kept != pendingRows_.end()) {
                        // A row written before (the list kept its entry after all) is not
                        // written again: the player would count the song twice.
                        if (rowAlreadyWritten(path, kept->second, out[i])) {
                            settled.push_back(path);
                            continue;
                        }
                        if (full) {
                            out[i] = kRowRefused;
                            continue;
                        }
                        go = appendRecordFor(
                            path,
                            [&](PCMirrorBookRecord* r) {
                                return fillRecordFromPendingRow(kept->second, r);
                            },
                            out[i], changed, &refused);
                    } else if (full) {
                        out[i] = kRowRefused;
                        continue;
                    } else {
                        IMetaDataRW6_CE001* server = tagServerFor(path);
                        com::Variant item;
                        if (!server || FAILED(server->readMetaData(com::Bstr(path), &item)) ||
                            item.vt == VT_EMPTY) {
                            // No tags to make a row from: it can never have one, and waits no
                            // more.
                            settled.push_back(path);
                            result = S_FALSE;
                            continue;
                        }
                        go = appendRecordFor(
                            path,
                            [&](PCMirrorBookRecord* r) {
                                return fillRecordFromMusicItem(item, r, path);
                            },
                            out[i], changed, &refused);
                    }
                    if (go && out[i] >= 0) settled.push_back(path);
                    if (refused) {
                        // As at a queue's end: told with the count, and the copies keep
                        // waiting on the player. Those after it are still looked at: a song
                        // whose row is already written is no refused song.
                        out[i] = kRowRefused;
                        result = PDM_E_DATABASE_FULL;
                        full = true;
                        continue;
                    }
                }
                if (out[i] < 0) fail();
                if (!go) {
                    result = S_FALSE;
                    break;
                }
            }
            if (changed && (!engine_->saveHeader() || !engine_->saveIndexes())) fail();
            closeDatabase();
        }
        if (block) CoTaskMemFree(block);
        // A list whose rows could not be written stays whole for the next connection. Otherwise
        // a copy whose row is written leaves it, on the player too, or the next connection would
        // write that row again; one still without its row (refused by a full song list) stays,
        // and so does every entry this update did not settle: the list may name copies an
        // earlier update failed to give rows (its copies no longer known here). Pictures never
        // get a row and wait no more. The list goes once no entry is left.
        if (direct && !failed)
            for (const std::u16string& copy : pendingCopies_)
                if (!extensionListed(copy, audio)) settled.push_back(copy);
        auto isSettled = [&](const std::u16string& copy) {
            return std::any_of(settled.begin(), settled.end(),
                               [&](const std::u16string& p) { return equalNoCase(p, copy); });
        };
        if (direct) {
            std::erase_if(pendingCopies_, [&](const std::u16string& copy) {
                return !extensionListed(copy, audio) || isSettled(copy);
            });
        } else if (failed) {
            pendingCopies_.clear();
        } else {
            std::erase_if(pendingCopies_, isSettled);
        }
        std::erase_if(pendingRows_, [&](const auto& kept) { return isSettled(kept.first); });
        if (!failed) unlistSettledCopies(settled);
        if (pendingCopies_.empty()) pendingRows_.clear();
        songIDList->byref = out;
        if (failed) return cause == ERROR_DISK_FULL ? PDM_E_PLAYER_FULL : E_FAIL;
        return result;
    });
}

// ---- refresh, compaction and removal -------------------------------------------------------

HRESULT CPCQsStorageLink7::refreshDeviceDB(LONG refreshOpCode) {
    return com::comBoundary([&]() -> HRESULT {
        // The end of a working run may note its removals on the list of waiting copies, whose
        // lock goes before the object's.
        std::unique_lock listLock(pendingListMutex_, std::defer_lock);
        if (refreshOpCode == 0) listLock.lock();
        auto lock = lockObject();
        switch (refreshOpCode) {
            case 0: {
                HRESULT result = S_OK;
                std::vector<std::u16string> removals;
                removals.swap(runRemovals_);
                if (engine_ && !removals.empty()) {
                    // The run's songs go now, records first (a run whose database was closed
                    // meanwhile takes the set's lock again for them).
                    LockGuard held{this, !workingRunLocked_ && lockSet(-1)};
                    UINT failures = 0;
                    if (workingRunLocked_ || held.held) {
                        result = removeRecordsThenFiles(removals, failures);
                    } else {
                        result = lastErrorResult();
                        if (engine_->isOpen()) closeDatabase();
                    }
                } else if (engine_ && engine_->isOpen()) {
                    engine_->saveHeader();
                    engine_->saveIndexes();
                    closeDatabase();
                }
                if (engine_ && workingRunLocked_) {
                    unlockSet();
                    workingRunLocked_ = false;
                }
                // A set whose commit failed is not opened to be rebuilt.
                if (SUCCEEDED(result) && needsCompaction()) compactDeviceDatabase();
                return result;
            }
            case 1:
                return deleteDeviceDatabaseFiles() ? S_OK : lastErrorResult();
            case 2:
            case 3: {
                if (refreshOpCode == 2 && !deleteDeviceDatabaseFiles()) return lastErrorResult();
                if (!engine_) return E_FAIL;
                LockGuard held{this, lockSet(-1)};
                if (!held.held) return lastErrorResult();
                const bool open = openDeviceDatabase(true);
                if (open) closeDatabase();
                return open ? S_OK : E_FAIL;
            }
            default:
                return S_OK;
        }
    });
}

bool CPCQsStorageLink7::needsCompaction() {
    if (!engine_) return false;
    LockGuard held{this, lockSet(-1)};
    if (!held.held) return false;
    if (engine_->isOpen()) return engine_->needsCompaction();
    if (!openDeviceDatabase(true)) return false;
    const bool needed = engine_->needsCompaction();
    closeDatabase();
    return needed;
}

bool CPCQsStorageLink7::hasRoomForCompaction() {
    if (!engine_ || root_.empty()) return false;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root_.c_str(), &available, &total, &free)) return false;
    // The new set is built beside the old one: room for a whole copy of it.
    const std::uint64_t needed =
        static_cast<std::uint64_t>(std::max(engine_->getMaxRecordCount(), 0)) * 12 + 10240;
    std::uint64_t live = 0;
    std::u16string name, folder, full;
    if (getDatabaseLocation(name, folder, full)) {
        WIN32_FIND_DATAW found;
        const std::u16string pattern = talmo::fs::withoutTrailingBackslashes(full) + u"\\*";
        HANDLE h = FindFirstFileW(pattern.c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    live += (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                            found.nFileSizeLow;
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
    }
    return available.QuadPart > std::max(needed, live);
}

bool CPCQsStorageLink7::compactDeviceDatabase() {
    if (!engine_) return false;
    LockGuard held{this, lockSet(-1)};
    if (!held.held) return false;
    if (engine_->isOpen()) closeDatabase();
    if (!openDeviceDatabase(true)) return false;
    if (!hasRoomForCompaction()) {
        closeDatabase();
        return false;
    }
    std::vector<CompactionEntry> work;
    for (bool moved = engine_->moveFirst(); moved; moved = engine_->moveNext()) {
        PCMirrorBookRecord* r = engine_->getCurrentRecord();
        bool deleted = true;
        if (!r || !r->isDeleted(&deleted)) break;
        if (deleted) continue;
        work.push_back(compactionEntryOf(r));
    }
    closeDatabase();

    // The new set is built whole beside the live one, then swapped in: an interruption at any
    // point leaves the old set or the new one (recoverInterruptedCompaction finishes the job).
    bool built = beginFreshSet();
    for (const CompactionEntry& e : work) {
        if (!built) break;
        if (!engine_->addRecord()) {
            built = false;
            break;
        }
        PCMirrorBookRecord* r = engine_->getCurrentRecord();
        fillRecordFromCompactionEntry(e, r);
        built = r->writeRecord(0);
    }
    built = built && engine_->saveHeader() && engine_->saveIndexes();
    closeDatabase();
    if (!built) {
        discardFreshSet();
        return false;
    }
    return swapInFreshSet();
}

bool CPCQsStorageLink7::volumeNeedsCheck() {
    std::u16string name, folder, full;
    return getDatabaseLocation(name, folder, full) &&
           (soundness_.mustBeChecked(root_, full) || talmo::devices::secondNameStands(full));
}

bool CPCQsStorageLink7::beginFreshSet() {
    if (engine_->isOpen()) closeDatabase();
    std::u16string name, folder, full;
    return getDatabaseLocation(name, folder, full) &&
           talmo::devices::beginFreshSet(*engine_, name, full, folder);
}

void CPCQsStorageLink7::discardFreshSet() {
    std::u16string name, folder, full;
    if (getDatabaseLocation(name, folder, full)) talmo::devices::discardFreshSet(full);
}

bool CPCQsStorageLink7::swapInFreshSet() {
    std::u16string name, folder, full;
    const bool swapped =
        getDatabaseLocation(name, folder, full) && talmo::devices::swapInFreshSet(full);
    noteDatabaseCounts();
    return swapped;
}

bool CPCQsStorageLink7::deleteDeviceDatabaseFiles() {
    if (!engine_) return true;
    std::u16string data, header, columns;
    {
        LockGuard held{this, lockSet(-1)};
        if (!held.held) return false;
        // Removing a file with a second name on its clusters would free them under that name.
        if (volumeNeedsCheck() || !openDeviceDatabase(true)) return true;
        data = engine_->getStoredDataPath();
        header = engine_->getDatabasePath();
        columns = engine_->getColumnFileList();
        closeDatabase();
    }
    // The set's files go with one forced write of the player's volume.
    talmo::fs::DeletionBatch together;
    auto remove = [](const std::u16string& path) {
        if (path.empty()) return;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    };
    remove(data);
    remove(header);
    for (std::size_t pos = 0; pos < columns.size();) {
        std::size_t end = columns.find(u';', pos);
        if (end == std::u16string::npos) end = columns.size();
        if (end > pos) remove(root_ + columns.substr(pos, end - pos));
        pos = end + 1;
    }
    // The files are gone, maybe not on the disk: a failed force is the removal's failure.
    const bool forced = together.Flush();
    const DWORD cause = GetLastError();
    noteDatabaseCounts();
    SetLastError(cause);
    return forced;
}

// ---- reading the database back -------------------------------------------------------------

HRESULT CPCQsStorageLink7::getDeviceContentListFromDB(VARIANT* musicItems) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItems) return E_POINTER;
        stop_ = false;
        musicItems->vt = VT_BYREF | VT_I1;
        musicItems->byref = nullptr;
        auto lock = lockObject();
        if (!engine_ || !openDeviceDatabase(false) || !engine_->isOpen()) return E_FAIL;
        const HRESULT read = readDeviceDatabase(musicItems);
        return read == S_OK && volumeNeedsCheck() ? PDM_S_VOLUME_NEEDS_CHECK : read;
    });
}

HRESULT CPCQsStorageLink7::readDeviceDatabase(VARIANT* out) {
    const std::int32_t used = engine_->getUsedRecordCount();
    // Counts from the player's header never size more than the engine's capacity.
    const std::int32_t live = std::clamp(used - engine_->getDeletedRecordCount(), 0,
                                         std::max(engine_->getMaxRecordCount(), 0));
    const std::size_t n = static_cast<std::size_t>(live);
    void** block = nullptr;
    if (n > 0) {
        block = static_cast<void**>(CoTaskMemAlloc(n * sizeof(void*)));
        if (!block) {
            closeDatabase();
            return E_OUTOFMEMORY;
        }
        std::memset(block, 0, n * sizeof(void*));
    }
    std::size_t filled = 0;
    std::int64_t visited = 0;
    bool changed = false, locked = false;
    for (bool moved = n > 0 && engine_->moveFirst(); moved && filled < n && !stop_;
         moved = engine_->moveNext()) {
        ++visited;
        PCMirrorBookRecord* r = engine_->getCurrentRecord();
        bool deleted = true;
        if (!r || !r->isDeleted(&deleted)) break;
        if (deleted) continue;
        std::u16string name, folder;
        if (!r->getString(u"FNAM", &name)) break;
        if (!r->getString(u"FPTH", &folder)) continue;
        const std::u16string file = joinPlayerPath(root_, folder, name);
        if (exists(file)) {
            PCSongRecord* song = songRecordFromDeviceRecord(r);
            if (!song) break;
            block[filled++] = song;
            const LONG percent = used > 0 ? static_cast<LONG>(visited * 100 / used) : 0;
            fireEvent(events, DISPID_portableCrawlStatus, LONG{0}, file, percent);
        } else {
            // Marking writes to the player's database: only under the shared lock.
            if (!locked) locked = lockSet(kReadLockWaitMs);
            if (locked && r->setDeleted(true, false)) changed = true;
        }
    }
    if (changed) {
        engine_->saveHeader();
        engine_->saveIndexes();
    }
    closeDatabase();
    if (locked) unlockSet();
    if (block && filled < n) {
        void** exact =
            filled ? static_cast<void**>(CoTaskMemAlloc(filled * sizeof(void*))) : nullptr;
        if (filled && !exact) {
            for (std::size_t i = 0; i < filled; ++i)
                CoTaskMemFree(block[i]);
            CoTaskMemFree(block);
            return E_OUTOFMEMORY;
        }
        if (exact) std::memcpy(exact, block, filled * sizeof(void*));
        CoTaskMemFree(block);
        block = exact;
    }
    out->byref = block;
    return S_OK;
}

HRESULT CPCQsStorageLink7::getFirstContentOnDeviceFromDB(VARIANT* musicItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItem) return E_POINTER;
        stop_ = false;
        musicItem->vt = VT_BYREF | VT_I1;
        musicItem->byref = nullptr;
        auto lock = lockObject();
        if (!engine_ || !openDeviceDatabase(false)) return E_FAIL;
        if (!engine_->moveFirst()) return S_OK;
        return nextFromDatabase(musicItem);
    });
}

HRESULT CPCQsStorageLink7::getNextContentOnDeviceFromDB(VARIANT* musicItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItem) return E_POINTER;
        stop_ = false;
        musicItem->vt = VT_BYREF | VT_I1;
        musicItem->byref = nullptr;
        auto lock = lockObject();
        if (!engine_ || !engine_->isOpen()) return E_FAIL;
        if (!engine_->moveNext()) return S_OK;
        return nextFromDatabase(musicItem);
    });
}

// From the current record on: the first live record whose file exists, as a one-entry block.
HRESULT CPCQsStorageLink7::nextFromDatabase(VARIANT* out) {
    bool moved = true;
    for (; moved && !stop_; moved = engine_->moveNext()) {
        PCMirrorBookRecord* r = engine_->getCurrentRecord();
        if (!r) return S_OK;
        bool deleted = true;
        if (!r->isDeleted(&deleted)) return E_FAIL;
        if (deleted) continue;
        std::u16string name, folder;
        if (!r->getString(u"FNAM", &name) || !r->getString(u"FPTH", &folder)) continue;
        if (!exists(joinPlayerPath(root_, folder, name))) {
            // The mark is written at once, under the shared lock.
            if (lockSet(kReadLockWaitMs)) {
                r->setDeleted(true, true);
                unlockSet();
            }
            continue;
        }
        PCSongRecord* song = songRecordFromDeviceRecord(r);
        if (!song) return E_FAIL;
        auto** block = static_cast<void**>(CoTaskMemAlloc(sizeof(void*)));
        if (!block) {
            CoTaskMemFree(song);
            return E_OUTOFMEMORY;
        }
        block[0] = song;
        out->byref = block;
        return S_OK;
    }
    return S_OK;
}

}  // namespace talmo::devices
