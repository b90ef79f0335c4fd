// Song and picture items: adding one song file, removing songs and pictures (from the library,
// the disk or the player), the editability test, song data written back into the files (local
// ones through their tag server, the player's through its device manager), and the lyrics of an
// MP3 file.
#include <cstdio>
#include <mutex>

#include "bstr_text.h"
#include "common/tag_server.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "music_item.h"
#include "records.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::catalog {

namespace {

std::mutex& waitCursorMutex() {
    static std::mutex m;
    return m;
}
std::function<void(bool)>& waitCursorHook() {
    static std::function<void(bool)> hook;
    return hook;
}

// Shows the wait cursor through the hook for as long as it lives.
class WaitCursor {
  public:
    WaitCursor() { show(true); }
    ~WaitCursor() { show(false); }

  private:
    static void show(bool busy) {
        std::function<void(bool)> hook;
        {
            std::lock_guard lock(waitCursorMutex());
            hook = waitCursorHook();
        }
        if (hook) hook(busy);
    }
};

}  // namespace

void setWaitCursorHook(std::function<void(bool)> hook) {
    std::lock_guard lock(waitCursorMutex());
    waitCursorHook() = std::move(hook);
}

LONG CPCContentMgr6::fileEditable(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 0 : 1;
}

HRESULT CPCContentMgr6::addMusicItem(VARIANT filePath, LONG sourceType, LONG, LONG* songID) {
    if (!songID) return E_POINTER;
    *songID = 0;
    const std::u16string path = textOf(filePath);
    if (!walker_ || !database_) {
        reportError(519);
        return E_FAIL;
    }
    if (sourceType == 1 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        reportError(518);
        return E_FAIL;
    }
    std::vector<std::u16string> list;
    std::int32_t id = 0;
    if (database_->getCountFromStrField(u"Songs", u"FilePath", path) == 0) {
        list.push_back(path);
    } else if (SUCCEEDED(
                   database_->getPKFromStrField(u"Songs", u"FilePath", path, u"SongID", id))) {
        *songID = id;
    }
    const bool adding = !list.empty();
    HRESULT hr = addFilesToLibrary(list);
    if (FAILED(hr)) {
        reportError(519);
        return hr;
    }
    if (!adding) return hr;
    // The list entry holds the path the file was stored under (its leading blanks removed).
    hr = database_->getPKFromStrField(u"Songs", u"FilePath", list.front(), u"SongID", id);
    if (FAILED(hr) || id <= 0) {
        reportError(519);
        return FAILED(hr) ? hr : E_FAIL;
    }
    *songID = id;
    fireContentChanged(7, 4, u"");
    return S_OK;
}

// A local song or picture: the row goes, then the file when it may be written; a kept file is
// reported through readOnly.
template <class DeleteRow>
HRESULT CPCContentMgr6::deleteRowAndLocalFile(const std::u16string& path, bool& readOnly,
                                              DeleteRow deleteRow) {
    const LONG editable = fileEditable(path);
    const HRESULT hr = deleteRow();
    if (SUCCEEDED(hr) && (!editable || !DeleteFileW(path.c_str()))) readOnly = true;
    return hr;
}

thread_local std::vector<CPCContentMgr6::PlayerRunRow>* CPCContentMgr6::playerRun_ = nullptr;

// A player's song or picture: the player's file goes first and the row only when that worked, so
// that a failed deletion leaves no file without its row. A run's song leaves the player only at
// the run's end: its row waits for that end.
template <class DeleteRow>
HRESULT CPCContentMgr6::deletePlayerFileThenRow(IPortableDeviceMgr6* manager,
                                                const std::u16string& path, LONG updateDB,
                                                DeleteRow deleteRow) {
    if (manager) {
        if (!isPlayerPath(path)) return E_ACCESSDENIED;
        com::Bstr file(path);
        const HRESULT hr = manager->deleteContentFromDevice(file, updateDB);
        if (updateDB == 0 && playerRun_ && SUCCEEDED(hr)) {
            playerRun_->push_back({path, deleteRow});
            return hr;
        }
        // Records gone, files not all: the song went where its file went.
        if (hr == PDM_E_REMOVED_IN_PART &&
            GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const HRESULT row = deleteRow();
            return FAILED(row) ? row : hr;
        }
        if (FAILED(hr)) return hr;
    }
    return deleteRow();
}

CPCContentMgr6::PlayerRunOutcome CPCContentMgr6::settlePlayerRun(std::vector<PlayerRunRow>& rows,
                                                                 HRESULT ended) {
    PlayerRunOutcome outcome;
    for (PlayerRunRow& r : rows) {
        // A whole failure of the end removed nothing (its records stay, and so do its files);
        // one that removed the records but not every file leaves a song whose file is still
        // there on the player (its record is given back at the next connection).
        const bool gone =
            SUCCEEDED(ended) || (ended == PDM_E_REMOVED_IN_PART &&
                                 GetFileAttributesW(r.path.c_str()) == INVALID_FILE_ATTRIBUTES);
        if (gone && SUCCEEDED(r.deleteRow()))
            outcome.gone.push_back(r.path);
        else if (!gone)
            outcome.stay.push_back(r.path);
    }
    rows.clear();
    return outcome;
}

std::u16string CPCContentMgr6::runEndText(long failures, HRESULT cause,
                                          const PlayerRunOutcome& outcome) {
    std::u16string text = toUtf16(std::to_string(failures));
    if (SUCCEEDED(cause)) return text;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(cause));
    text += u"\n" + toUtf16(code);
    for (const std::u16string& path : outcome.gone)
        text += u"\ngone\t" + path;
    for (const std::u16string& path : outcome.stay)
        text += u"\nstays\t" + path;
    return text;
}

HRESULT CPCContentMgr6::deleteSongItem(IPortableDeviceMgr6* manager, std::int32_t songID,
                                       LONG delCompl, LONG updateDB, bool& readOnly) {
    if (!database_) return E_FAIL;
    std::u16string path;
    std::int32_t source = 0;
    HRESULT hr = S_OK;
    if (delCompl != 0) {
        hr = database_->getFilePathForSong(songID, path);
        if (SUCCEEDED(hr)) hr = database_->getSourceForSong(songID, source);
        if (FAILED(hr)) return hr;
    }
    if (delCompl == 0) return database_->deleteSong(songID);
    switch (source) {
        case 1:
            return deleteRowAndLocalFile(path, readOnly,
                                         [&] { return database_->deleteSong(songID); });
        case 4: {
            PCSongRecord record;
            hr = database_->getSongRecord(&record, songID);
            if (FAILED(hr)) return hr;
            return deletePlayerFileThenRow(
                manager, path, updateDB, [this, songID] { return database_->deleteSong(songID); });
        }
        case 5:
        case 6:
            return database_->deleteSong(songID);
        default:
            return S_OK;
    }
}

HRESULT CPCContentMgr6::deleteImageItem(IPortableDeviceMgr6* manager, std::int32_t imageID,
                                        LONG delCompl, LONG updateDB, bool& readOnly) {
    if (!database_) return E_FAIL;
    std::u16string path;
    std::int32_t source = 0;
    HRESULT hr = database_->getFilePathForImage(imageID, path);
    if (SUCCEEDED(hr)) hr = database_->getSourceForImage(imageID, source);
    if (delCompl == 0) return database_->deleteImage(imageID);
    if (FAILED(hr)) return hr;
    switch (source) {
        case 1:
            return deleteRowAndLocalFile(path, readOnly,
                                         [&] { return database_->deleteImage(imageID); });
        case 4: {
            PCImageRecord record;
            hr = database_->getImageRecord(&record, imageID);
            if (FAILED(hr)) return hr;
            return deletePlayerFileThenRow(manager, path, updateDB, [this, imageID] {
                return database_->deleteImage(imageID);
            });
        }
        case 6:
            return database_->deleteImage(imageID);
        default:
            return S_OK;
    }
}

HRESULT CPCContentMgr6::removeMusicItem(LONG songID, LONG delCompl) {
    return removeOneItem(songID, delCompl, &CPCContentMgr6::deleteSongItem);
}

HRESULT CPCContentMgr6::removeImageItem(LONG imageID, LONG delCompl) {
    return removeOneItem(imageID, delCompl, &CPCContentMgr6::deleteImageItem);
}

UINT CPCContentMgr6::removalFailureText(HRESULT hr, bool fromPlayer) {
    // The player's manager removes a song's record before its file, and its file only once that
    // is on the disk: where it fails, the song stays on the player.
    if (hr == PDM_E_VOLUME_NEEDS_CHECK) return 537;
    if (hr == PDM_E_REMOVED_IN_PART) return 538;
    if (fromPlayer || HRESULT_FACILITY(hr) == FACILITY_WIN32) return 536;
    return 520;
}

HRESULT CPCContentMgr6::removeOneItem(LONG id, LONG delCompl, ItemDeletion deletion) {
    bool readOnly = false;
    const HRESULT hr =
        (this->*deletion)(deviceManager_.get(), id, delCompl, deviceDBUpdate_, readOnly);
    if (FAILED(hr)) {
        reportError(removalFailureText(hr, false));
        return hr;
    }
    if (readOnly) reportError(532);
    fireContentChanged(7, 7, u"");
    return hr;
}

HRESULT CPCContentMgr6::removeMusicItems(VARIANT songIDs, LONG delCompl) {
    return removeListedItems(songIDs, delCompl, &CPCContentMgr6::deleteSongItem);
}

HRESULT CPCContentMgr6::removeListedItems(VARIANT idList, LONG delCompl, ItemDeletion deletion) {
    std::vector<std::int32_t> ids;
    const std::u16string text = textOf(idList);
    PCDatabaseUtils::parseIDList(text.c_str(), ids, u',');
    deviceDBUpdate_ = 0;
    bool readOnly = false;
    HRESULT hr = S_OK;
    std::vector<PlayerRunRow> run;
    playerRun_ = &run;
    for (std::int32_t id : ids)
        hr = (this->*deletion)(deviceManager_.get(), id, delCompl, 0, readOnly);
    playerRun_ = nullptr;
    deviceDBUpdate_ = 1;
    // The run's songs leave the player at its end: where that fails, they stay on it, and so do
    // their rows.
    bool playerFailed = false;
    if (deviceManager_) {
        const HRESULT ended = deviceManager_->refreshDeviceDB(0);
        settlePlayerRun(run, ended);
        if (FAILED(ended)) {
            hr = ended;
            playerFailed = true;
        }
    }
    if (FAILED(hr)) {
        reportError(removalFailureText(hr, playerFailed));
        return hr;
    }
    if (readOnly) {
        reportError(532);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPCContentMgr6::checkSongEditable(LONG songID, LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    std::u16string path;
    if (!database_ || database_->getFilePathForSong(songID, path) != S_OK) return E_FAIL;
    *pVal = fileEditable(path);
    return S_OK;
}

HRESULT CPCContentMgr6::checkImageEditable(LONG imageID, LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    std::u16string path;
    if (!database_ || database_->getFilePathForImage(imageID, path) != S_OK) return E_FAIL;
    *pVal = fileEditable(path);
    return S_OK;
}

HRESULT CPCContentMgr6::updateSongMetaData(VARIANT metadataRecordset) {
    if (metadataRecordset.vt != VT_DISPATCH || !metadataRecordset.pdispVal || !database_)
        return E_FAIL;
    com::ComPtr<_Recordset> recordset;
    if (FAILED(metadataRecordset.pdispVal->QueryInterface(IID__Recordset, recordset.putVoid())) ||
        !recordset)
        return E_FAIL;
    // The database writes only the song columns it knows, each value bound.
    PCMetaDataChanges changes;
    const HRESULT hr = database_->updateSongMetaData(recordset.get(), changes);
    if (FAILED(hr)) return hr;
    return writeBackSongMetadata(changes.mediaIDs);
}

HRESULT CPCContentMgr6::writeBackSongMetadata(const std::vector<std::int32_t>& songIDs) {
    WaitCursor busy;
    HRESULT result = S_OK;
    PCRegistryUtils settings;
    for (std::int32_t id : songIDs) {
        PCSongRecord record;
        if (FAILED(database_->getSongRecord(&record, id))) {
            result = E_FAIL;
            continue;
        }
        const std::int32_t source = record.getSourceTypeEnum();
        const std::u16string path = record.getFilePath();
        const std::u16string extension = foldAscii(PCRegistryUtils::extensionOf(path));
        if (source == 1) {
            com::ComPtr<IMetaDataRW6_CE001> server;
            const HRESULT created = createTagServer(settings, path, server.putVoid());
            if (created == REGDB_E_CLASSNOTREG) {
                result = E_FAIL;
                continue;
            }
            if (FAILED(created) || !server) continue;
            tags::MusicItemBuilder item(tags::MusicItem::kWriteCount);
            if (!item.valid()) continue;
            using namespace tags::MusicItem;
            item.setText(artist, record.getArtist());
            item.setText(album, record.getAlbum());
            item.setText(genre, record.getGenre());
            item.setText(title, record.getTitle());
            item.setUI4(year, static_cast<ULONG>(std::max(record.getYear(), 0)));
            item.setText(comments, record.getComments());
            item.setText(credits, record.getTrackCredits());
            item.setText(notes, record.getTrackNotes());
            item.setUI4(track, static_cast<ULONG>(std::max(record.getTrackNumber(), 0)));
            VARIANT v;
            VariantInit(&v);
            if (FAILED(item.detach(&v))) continue;
            com::Bstr file(path);
            server->writeMetaData(file, v);  // the server takes the array over
        } else if (source == 4) {
            if (!deviceManager_) continue;
            // The block of one record pointer goes to the manager, which frees it; the record
            // copy stays ours.
            auto copy = std::make_unique<PCSongRecord>();
            copy->copyFrom(record);
            auto** block = static_cast<void**>(CoTaskMemAlloc(sizeof(void*)));
            if (!block) {
                result = E_OUTOFMEMORY;
                continue;
            }
            block[0] = copy.get();
            VARIANT list;
            VariantInit(&list);
            list.vt = VT_BYREF | VT_I1;
            list.byref = block;
            com::Bstr file(path);
            result = deviceManager_->setMetadataForContent(file, &list);
            if (FAILED(result)) continue;
            // The row is updated in place: the song keeps its SongID and playlist entries.
            const std::u16string codec =
                extension.size() > 1 ? extension.substr(1) : std::u16string();
            record.setCodecType(codec.c_str());
            std::int32_t stored = 0;
            result = database_->addSongRecord(&record, &stored);
        }
    }
    if (SUCCEEDED(result)) fireContentChanged(7, 1, u"");
    return result;
}

HRESULT CPCContentMgr6::getLyrics(BSTR filePath, BSTR* lyricsText) {
    if (!lyricsText) return E_POINTER;
    *lyricsText = SysAllocString(u"");
    const std::u16string path = textOf(filePath);
    if (foldAscii(PCRegistryUtils::extensionOf(path)) != u".mp3") return E_FAIL;
    PCRegistryUtils settings;
    com::ComPtr<IMetaDataRW6_CE001> server;
    const HRESULT created = createTagServer(settings, path, server.putVoid());
    if (FAILED(created)) return created;
    if (!server) return E_FAIL;
    VARIANT item;
    VariantInit(&item);
    com::Bstr file(path);
    const HRESULT hr = server->readMetaData(file, &item);
    if (SUCCEEDED(hr) && (item.vt & VT_ARRAY) && item.parray) {
        LONG upperBound = -1;
        if (SUCCEEDED(SafeArrayGetUBound(item.parray, 1, &upperBound)) &&
            upperBound >= tags::MusicItem::lyrics) {
            VARIANT lyrics;
            VariantInit(&lyrics);
            LONG at = tags::MusicItem::lyrics;
            if (SUCCEEDED(SafeArrayGetElement(item.parray, &at, &lyrics)) && lyrics.vt == VT_BSTR &&
                lyrics.bstrVal) {
                SysFreeString(*lyricsText);
                *lyricsText = SysAllocStringLen(lyrics.bstrVal, SysStringLen(lyrics.bstrVal));
            }
            VariantClear(&lyrics);
        }
    }
    VariantClear(&item);
    return hr;
}

}  // namespace talmo::catalog
