// Deleting songs from the player (one at a time or as a batch) and the sync of library records.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "awaiting_records.h"
#include "storage_link.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::devices {

namespace {

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string decimal(long v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%ld", v);
    return std::u16string(buffer, buffer + std::char_traits<char>::length(buffer));
}

// The key of a file in the player's database: FPTH + FNAM.
std::u16string databaseKey(const std::u16string& path) {
    const PlayerPath p = splitPlayerPath(path);
    return p.folder + p.name;
}

std::atomic<DeletionStop> g_deletionStop{nullptr};

void deletionStopPoint(const char* point) {
    if (const DeletionStop stop = g_deletionStop.load()) stop(point);
}

}  // namespace

void setDeletionStop(DeletionStop stop) {
    g_deletionStop.store(stop);
}

bool CPCQsStorageLink7::makeMusicPath(std::u16string& path) {
    if (path.empty()) return false;
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return true;
    PCRegistryUtils settings;
    std::u16string music;
    if (!settings.getMusicFolder(nodeId_, music)) return false;
    path = root_ + music + path;
    return true;
}

HRESULT CPCQsStorageLink7::deletionRecord(UINT kind, UINT current, UINT total,
                                          const std::u16string& first,
                                          const std::u16string& second) {
    fireOperationStatus(events, kOperationDeleteBatch, kind, current, total, first, second, 0, -1);
    return S_OK;
}

HRESULT CPCQsStorageLink7::removeRecordsThenFiles(
    const std::vector<std::u16string>& paths, UINT& failures,
    const std::function<void(std::size_t, const std::u16string&)>& gone) {
    struct Removal {
        std::size_t at;      // its place in `paths`
        std::int32_t index;  // its record
        std::string note;    // its line on the list (none without a file)
        std::string awaits;  // its entry on the list every program reads (none without a file)
    };
    std::vector<Removal> work;
    HRESULT result = S_OK;
    if (!engine_->isOpen() && !openDeviceDatabase(false)) {
        const HRESULT refused = lastErrorResult();
        failures += static_cast<UINT>(paths.size());
        return refused;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::u16string& path = paths[i];
        std::int32_t index = -1;
        PCMirrorBookRecord* row = nullptr;
        if (!engine_->findRecordByPathIndexed(databaseKey(path), &index) ||
            !engine_->moveTo(index) || !(row = engine_->getCurrentRecord())) {
            result = E_FAIL;  // the file is left alone: that is no success
            ++failures;
            continue;
        }
        Removal r{i, index, {}, {}};
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            std::u16string folder, name;
            row->getString(u"FPTH", &folder);
            row->getString(u"FNAM", &name);
            const std::uint64_t size =
                (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            const std::u16string recorded = joinPlayerPath(root_, folder, name);
            r.note = pendingLine(recorded, size, pendingRowOfRecord(row));
            if (recorded.size() > root_.size())
                r.awaits = talmo::toUtf8(recorded.substr(root_.size()));
        }
        work.push_back(std::move(r));
    }
    auto allStay = [&](HRESULT why) {
        failures += static_cast<UINT>(work.size());
        closeDatabase();
        return why;
    };
    if (work.empty()) return allStay(result);
    // A song is noted as awaiting its row before its record goes, and stays noted until its file
    // is gone: a cut or a kill before then has the next connection give the record back to a song
    // still on the player (its row as it was), and drop the note of one that is gone.
    const std::u16string list = pendingListPath();
    std::string notes;
    for (const Removal& r : work)
        notes += r.note;
    if (!notes.empty() && !keepPendingCopy(list, notes)) return allStay(lastErrorResult());
    // The same songs are noted where every program that reads the player looks (the media
    // bridge's listing and sends too, which never read this list): a cut or a kill before their
    // files go hides none of them from another program until the windows read the player again.
    std::vector<std::string> awaiting, noted;
    for (const Removal& r : work) {
        if (!r.awaits.empty()) awaiting.push_back(r.awaits);
        if (!r.note.empty()) noted.push_back(r.note);
    }
    const std::u16string awaitingList = awaitingRecordsListPath();
    if (!awaiting.empty() && !noteAwaitingRecords(awaitingList, awaiting)) {
        const HRESULT why = lastErrorResult();
        unlistPendingLines(list, noted);
        return allStay(why);
    }
    // The records go in one commit. It is what may meet damage the volume's read could not see
    // (the driver then sets the volume read-only): a commit that does not end whole leaves every
    // file where it was.
    bool committed = true;
    for (const Removal& r : work) {
        PCMirrorBookRecord* row = nullptr;
        committed = committed && engine_->moveTo(r.index) && (row = engine_->getCurrentRecord()) &&
                    row->setDeleted(true, false);
    }
    committed = committed && engine_->saveHeader() && engine_->saveIndexes();
    const HRESULT commitFailure = committed ? S_OK : lastErrorResult();
    if (volumeNeedsCheck()) return allStay(PDM_E_VOLUME_NEEDS_CHECK);
    if (!committed) return allStay(commitFailure);
    closeDatabase();
    deletionStopPoint("unrecorded");
    // The files go with one forced write of the player's volume.
    std::vector<std::string> settled, settledAwaiting;
    {
        talmo::fs::DeletionBatch together;
        for (const Removal& r : work) {
            const std::u16string& path = paths[r.at];
            if (!r.note.empty()) {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!DeleteFileW(path.c_str()) && exists(path)) {
                    // It stays, noted: the next connection gives its record back. The others
                    // went with their records: the run is done in part, and its caller tells
                    // the songs apart by their files.
                    OutputDebugStringW((u"A song's file stayed on the player after its record "
                                        u"went (error " +
                                        talmo::toUtf16(std::to_string(GetLastError())) + u"): " +
                                        path)
                                           .c_str());
                    result = PDM_E_REMOVED_IN_PART;
                    ++failures;
                    continue;
                }
                removeEmptyFolders(path);
                settled.push_back(r.note);
                if (!r.awaits.empty()) settledAwaiting.push_back(r.awaits);
            }
            if (gone) gone(r.at, path);
        }
        if (!together.Flush()) {
            // The files are gone, maybe not on the disk: their notes stay, so that one a cut
            // brings back gets its record again at the next connection. Their records are gone
            // too: that is no failure that leaves them where they were.
            OutputDebugStringW((u"The player's disk failed to write the removal of its songs' "
                                u"files (error " +
                                talmo::toUtf16(std::to_string(GetLastError())) + u").")
                                   .c_str());
            return PDM_E_REMOVED_IN_PART;
        }
    }
    unlistPendingLines(list, settled);
    unnoteAwaitingRecords(awaitingList, settledAwaiting);
    return result;
}

HRESULT CPCQsStorageLink7::deleteContentFromDevice(BSTR file, LONG updateDB) {
    return com::comBoundary([&]() -> HRESULT {
        // The list of waiting copies is taken before the object, as by every writer of it.
        std::unique_lock listLock(pendingListMutex_, std::defer_lock);
        if (updateDB != 0) listLock.lock();
        auto lock = lockObject();
        std::u16string path(file ? file : u"", SysStringLen(file));
        if (!makeMusicPath(path)) return S_FALSE;
        if (!engine_) return E_FAIL;
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        bool lockedHere = false;
        if (!engine_->isOpen()) {
            lockedHere = lockSet(-1);
            if (!lockedHere) return HRESULT_FROM_WIN32(GetLastError());
            if (!openDeviceDatabase(false)) {
                // A database the player refuses to open for writing (its folder read-only, a
                // write-protected or vanished volume) removes nothing: that is a failure with its
                // cause, for a run's row as for one song, never a success that lets the caller
                // drop the song's row while the song stays on the player.
                const HRESULT refused = lastErrorResult();
                if (lockedHere) unlockSet();
                return refused;
            }
            // A series with updateDB 0 keeps the lock until refreshDeviceDB (0).
            if (lockedHere && updateDB == 0) workingRunLocked_ = true;
        }
        if (!engine_->isOpen()) return E_FAIL;
        if (updateDB == 0) {
            // A series: its songs go together at its end, with one commit for their records and
            // one forced write for their files.
            std::int32_t index = -1;
            if (!engine_->findRecordByPathIndexed(databaseKey(path), &index)) return E_FAIL;
            runRemovals_.push_back(path);
            return S_OK;
        }
        std::vector<std::u16string> paths;
        paths.swap(runRemovals_);
        paths.push_back(path);
        UINT failures = 0;
        const HRESULT result = removeRecordsThenFiles(paths, failures);
        if (lockedHere || workingRunLocked_) unlockSet();
        workingRunLocked_ = false;
        // A set whose commit failed is not opened to be rebuilt.
        if (SUCCEEDED(result) && needsCompaction()) compactDeviceDatabase();
        return result;
    });
}

HRESULT CPCQsStorageLink7::deleteContentsFromDevice(VARIANT* FilePathsToDelete,
                                                    LONG updateDBForEach) {
    return com::comBoundary([&]() -> HRESULT {
        stop_ = false;
        void* block = listBlock(FilePathsToDelete);
        if (!block) return E_INVALIDARG;
        const ULONG n = listEntryCount<void*>(block);
        if (n == 0) return S_FALSE;
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        std::lock_guard listLock(pendingListMutex_);
        auto lock = lockObject();
        deletionRecord(kOperationBegin, 0, 100, u"Deleting files from Device", u"100");
        HRESULT result = S_OK;
        UINT failures = 0;
        if (!engine_) {
            result = E_FAIL;
        } else {
            const bool locked = lockSet(-1);
            const bool opened = locked && openDeviceDatabase(false) && engine_->isOpen();
            if (!opened) {
                result = lastErrorResult();
                deletionRecord(kOperationEnd, n, n, u"", decimal(static_cast<long>(n)));
            } else {
                const auto* given = static_cast<const char16_t* const*>(block);
                std::vector<std::u16string> paths;
                std::vector<ULONG> places;  // each path's place in the caller's list
                for (ULONG i = 0; i < n && !stop_; ++i) {
                    if (!given[i]) continue;
                    std::u16string path = given[i];
                    if (!makeMusicPath(path)) continue;
                    paths.push_back(std::move(path));
                    places.push_back(i);
                }
                // One commit for the records and one forced write for the files, whether or
                // not each row was to be saved on its own (updateDBForEach).
                static_cast<void>(updateDBForEach);
                result = removeRecordsThenFiles(
                    paths, failures, [&](std::size_t at, const std::u16string& path) {
                        const long percent =
                            static_cast<long>(static_cast<double>(places[at]) / n * 100.0);
                        deletionRecord(kOperationProgress, static_cast<UINT>(percent), 100, path,
                                       decimal(percent));
                    });
            }
            if (locked) unlockSet();
        }
        deletionRecord(kOperationEnd, failures, failures, u"End Deleting Files",
                       decimal(static_cast<long>(failures)));
        return result;
    });
}

HRESULT CPCQsStorageLink7::syncDeviceWithPC(VARIANT* arrayMusicItems) {
    return com::comBoundary([&]() -> HRESULT {
        void* block = listBlock(arrayMusicItems);
        if (listEntryCount<void*>(block) == 0) return S_FALSE;
        stop_ = false;
        operation_ = 1;
        PCRegistryUtils settings;
        std::u16string music;
        if (!settings.getMusicFolder(nodeId_, music)) {
            operation_ = 0;
            return E_FAIL;
        }
        // The files themselves are not copied here: nothing in the system asks for it.
        stop_ = false;
        VARIANT ids;
        VariantInit(&ids);
        const HRESULT hr = updateDeviceDB(arrayMusicItems, 1, &ids);
        if (void* idBlock = listBlock(&ids)) CoTaskMemFree(idBlock);
        operation_ = 0;
        return hr;
    });
}

}  // namespace talmo::devices
