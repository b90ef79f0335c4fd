// Deleting songs from the player (one at a time or as a batch) and the sync of library records.
#include <cstdio>

#include "storage_link.h"
#include "win/file.h"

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

}  // namespace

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

HRESULT CPCQsStorageLink7::deleteContentFromDevice(BSTR file, LONG updateDB) {
    return com::comBoundary([&]() -> HRESULT {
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
                if (lockedHere) unlockSet();
                return S_FALSE;
            }
            // A series with updateDB 0 keeps the lock until refreshDeviceDB (0).
            if (lockedHere && updateDB == 0) workingRunLocked_ = true;
        }
        if (!engine_->isOpen()) return E_FAIL;
        HRESULT result = S_OK;
        std::int32_t index = -1;
        PCMirrorBookRecord* row = nullptr;
        if (!engine_->findRecordByPathIndexed(databaseKey(path), &index) ||
            !engine_->moveTo(index)) {
            result = E_FAIL;
        } else if (!(row = engine_->getCurrentRecord())) {
            result = E_FAIL;  // the file is left alone: that is no success
        } else {
            bool removed = true;
            if (exists(path)) {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                removed = DeleteFileW(path.c_str());
                if (removed) removeEmptyFolders(path);
            }
            if (!removed)
                result = E_FAIL;
            else
                row->setDeleted(true, updateDB == 1);
        }
        if (updateDB != 0) {
            closeDatabase();
            if (lockedHere || workingRunLocked_) unlockSet();
            workingRunLocked_ = false;
            if (needsCompaction()) compactDeviceDatabase();
        }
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
        auto lock = lockObject();
        deletionRecord(kOperationBegin, 0, 100, u"Deleting files from Device", u"100");
        HRESULT result = S_OK;
        UINT failures = 0;
        bool changed = false;
        if (!engine_) {
            result = E_FAIL;
        } else {
            const bool locked = lockSet(-1);
            const bool opened = locked && openDeviceDatabase(false) && engine_->isOpen();
            if (!opened) {
                result = E_FAIL;
                deletionRecord(kOperationEnd, n, n, u"", decimal(static_cast<long>(n)));
            } else {
                const auto* paths = static_cast<const char16_t* const*>(block);
                // The files go with one forced write of the player's volume, before the
                // database's commit takes their rows away.
                talmo::fs::DeletionBatch together;
                for (ULONG i = 0; i < n && !stop_; ++i) {
                    if (!paths[i]) continue;
                    std::u16string path = paths[i];
                    if (!makeMusicPath(path)) continue;
                    std::int32_t index = -1;
                    if (!engine_->findRecordByPathIndexed(databaseKey(path), &index) ||
                        !engine_->moveTo(index)) {
                        result = E_FAIL;
                        ++failures;
                        continue;
                    }
                    PCMirrorBookRecord* row = engine_->getCurrentRecord();
                    if (!row) continue;
                    if (exists(path)) {
                        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                        if (!DeleteFileW(path.c_str())) {
                            result = E_FAIL;
                            ++failures;
                            continue;
                        }
                        removeEmptyFolders(path);
                    }
                    row->setDeleted(true, updateDBForEach == 1);
                    if (updateDBForEach != 1) changed = true;
                    const long percent = static_cast<long>(static_cast<double>(i) / n * 100.0);
                    deletionRecord(kOperationProgress, static_cast<UINT>(percent), 100, path,
                                   decimal(percent));
                }
                if (!together.Flush()) {
                    // The files are gone, but maybe not on the disk yet: the rows go all the
                    // same (the next listing takes back any file that stands), and it fails.
                    result = E_FAIL;
                }
                if (changed) {
                    engine_->saveHeader();
                    engine_->saveIndexes();
                }
                closeDatabase();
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
