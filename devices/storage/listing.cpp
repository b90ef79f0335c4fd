// Listing the music on the player: the folders walked, every supported file's tags read through
// the tag server of its extension, the player's database rebuilt from them and the library's song
// records returned; in one call or one file at a time. Also one file's record from the database.
#include <cstring>

#include "music_item.h"
#include "storage_link.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace talmo::devices {

namespace {

struct EngineLock {
    CPCQsStorageLink7* link;
    bool held;
    ~EngineLock() {
        if (held) link->unlockSet();
    }
};

bool isDots(const char16_t* name) {
    return std::u16string_view(name) == u"." || std::u16string_view(name) == u"..";
}

// A folder a walk that removes stale temporaries may enter: no symbolic link, and on the volume
// of its drive's root (a volume mounted inside the player is not the player's).
bool enterable(const WIN32_FIND_DATAW& found, const std::u16string& path) {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    if (path.size() < 3 || path[1] != u':') return false;
    talmo::fs::FileIdentity folder, top;
    return talmo::fs::fileIdentity(path, folder) &&
           talmo::fs::fileIdentity(path.substr(0, 3), top) && folder.device == top.device;
}

bool isLink(const WIN32_FIND_DATAW& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A task-allocator block of one record pointer.
void** singleEntry(PCSongRecord* song) {
    auto** block = static_cast<void**>(CoTaskMemAlloc(sizeof(void*)));
    if (block) block[0] = song;
    return block;
}

}  // namespace

// ---- extensions ----------------------------------------------------------------------------

void CPCQsStorageLink7::setSupportedExtensions(std::u16string_view text) {
    extensions_.clear();
    std::u16string formats(text);
    if (formats.empty()) {
        PCRegistryUtils settings;
        std::u16string audio, image;
        settings.getSupportedAudioFormats(audio);
        settings.getSupportedImageFormats(image);
        formats = audio + u";" + image;
        CharLowerW(formats.data());
    }
    std::size_t pos = 0;
    for (std::size_t cut; (cut = formats.find(u';', pos)) != std::u16string::npos; pos = cut + 1)
        extensions_.push_back(formats.substr(pos, cut - pos));
    if (formats.size() - pos >= 2) extensions_.push_back(formats.substr(pos));
    extensions_.push_back(u".aa");
}

bool CPCQsStorageLink7::isSupportedFile(std::u16string_view name) const {
    if (name.size() < 5) return false;
    std::u16string copy(name);
    std::u16string ext = PathFindExtensionW(copy.c_str());
    if (ext.empty()) return false;
    CharLowerW(ext.data());
    for (const std::u16string& e : extensions_)
        if (e == ext) return true;
    return false;
}

// ---- the listing ---------------------------------------------------------------------------

void CPCQsStorageLink7::walkFolder(std::u16string path) {
    if (path.size() != 2 && !path.empty() && path.back() == u'\\') path.pop_back();
    WIN32_FIND_DATAW found;
    const std::u16string pattern = path + u"\\*.*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    if (!stop_) {
        do {
            if (isDots(found.cFileName)) continue;
            const std::u16string name = found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (enterable(found, path + u"\\" + name)) walkFolder(path + u"\\" + name);
            } else if (isCopyTemporary(name) && !isLink(found)) {
                removeStaleTemporary(path + u"\\" + name);
            } else if (isSupportedFile(name)) {
                std::u16string full = path;
                if (full.empty() || full.back() != u'\\') full += u'\\';
                full += name;
                found_.push_back(full);
                fireEvent(events, DISPID_portableCrawlStatus, LONG{0}, full, LONG{0});
            }
        } while (!stop_ && FindNextFileW(h, &found));
    }
    FindClose(h);
}

bool CPCQsStorageLink7::buildContentList(void**& block, bool& completed) {
    completed = false;
    const std::size_t n = found_.size();
    block = static_cast<void**>(CoTaskMemAlloc(n * sizeof(void*)));
    if (!block) return false;
    if (n) std::memset(block, 0, n * sizeof(void*));
    std::size_t stored = 0;
    bool changed = false, ended = false;
    for (std::size_t j = 0; j < n && !stop_ && !ended; ++j) {
        const std::u16string& path = found_[j];
        IMetaDataRW6_CE001* server = tagServerFor(path);
        if (!server) continue;
        com::Variant item;
        if (FAILED(server->readMetaData(com::Bstr(path), &item)) || item.vt == VT_EMPTY) continue;
        if (!engine_->getTable()) continue;
        if (!engine_->addRecord()) break;  // the database is full
        PCMirrorBookRecord* row = engine_->getCurrentRecord();
        if (!row) continue;
        if (fillRecordFromMusicItem(item, row, path) && row->writeRecord(0)) {
            changed = true;
            const LONG percent = static_cast<LONG>(double(j + 1) / double(n) * 100.0);
            fireEvent(events, DISPID_portableCrawlStatus, LONG{3}, path, percent);
        }
        PCSongRecord* song = songRecordFromDeviceRecord(row);
        if (!song) {
            ended = true;
            break;
        }
        block[stored++] = song;
    }
    // A full database or a record that cannot be built ends the listing, which still counts as
    // complete: the rows written so far are the player's database. A stop does not.
    completed = !stop_;
    bool saved = true;
    if (n > 0 && changed) saved = engine_->saveHeader() && engine_->saveIndexes();
    closeDatabase();
    if (!saved) {
        // The rows read are not the player's database, which stays the old one: the listing
        // has failed, and gives no songs that the library would take for the player's rows.
        for (std::size_t i = 0; i < stored; ++i)
            CoTaskMemFree(block[i]);
        CoTaskMemFree(block);
        block = nullptr;
        return false;
    }
    if (n > 0 && stored < n) {
        void** exact = static_cast<void**>(CoTaskMemAlloc(stored * sizeof(void*)));
        if (!exact) {
            for (std::size_t i = 0; i < stored; ++i)
                CoTaskMemFree(block[i]);
            CoTaskMemFree(block);
            block = nullptr;
            return false;
        }
        if (stored) std::memcpy(exact, block, stored * sizeof(void*));
        CoTaskMemFree(block);
        block = exact;
    }
    return true;
}

HRESULT CPCQsStorageLink7::runListing(void**& block) {
    block = nullptr;
    if (root_.empty()) return S_FALSE;
    // The player's database is rebuilt beside the live one and swapped in only when the listing
    // has completed: a cancelled or failed listing leaves the old set as it was.
    EngineLock held{this, false};
    if (engine_) {
        held.held = lockSet(-1);
        if (!held.held) return HRESULT_FROM_WIN32(GetLastError());
        // A second name on one of the set's files' clusters: the set is read as it stands (the
        // rows the player's database holds), never replaced, and the volume must be checked.
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        // A player whose database folder takes no new set (write-protected, full) cannot save
        // the listing: it fails as one whose rows could not be saved, never as an empty player.
        if (!beginFreshSet()) return E_FAIL;
    }
    // Until the listing has ended, the counts known are the old set's.
    noteListing(true);
    struct ListingEnd {
        CPCQsStorageLink7* link;
        ~ListingEnd() { link->noteListing(false); }
    } listingEnd{this};
    found_.clear();
    if (!startingPath_.empty()) {
        walkFolder(root_ + startingPath_);
    } else {
        PCRegistryUtils settings;
        std::u16string folder;
        if (settings.getMusicFolder(nodeId_, folder)) walkFolder(root_ + folder);
        if (settings.getAudibleFolder(nodeId_, folder)) walkFolder(root_ + folder);
        if (settings.getRecordingsFolder(nodeId_, folder)) walkFolder(root_ + folder);
    }
    bool completed = false;
    // A listing whose rows could not be saved fails as one that could not be built.
    const bool built = engine_ && buildContentList(block, completed);
    found_.clear();
    if (!built) {
        if (engine_) discardFreshSet();
        return E_FAIL;
    }
    if (!completed) {
        discardFreshSet();
        return S_OK;
    }
    if (!swapInFreshSet()) {
        for (ULONG i = 0, count = listEntryCount<void*>(block); i < count; ++i)
            CoTaskMemFree(block[i]);
        CoTaskMemFree(block);
        block = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPCQsStorageLink7::getDeviceContentList(BSTR startingPath, BSTR supportedFormat,
                                                VARIANT* musicItems) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItems) return E_POINTER;
        auto lock = lockObject();
        listingHoldsObject_ = true;
        struct Held {
            std::atomic<bool>& flag;
            ~Held() { flag = false; }
        } held{listingHoldsObject_};
        setSupportedExtensions(std::u16string_view(supportedFormat ? supportedFormat : u"",
                                                   SysStringLen(supportedFormat)));
        startingPath_.assign(startingPath ? startingPath : u"", SysStringLen(startingPath));
        stop_ = false;
        operation_ = 1;
        musicItems->vt = VT_BYREF | VT_I1;
        musicItems->byref = nullptr;
        void** block = nullptr;
        const HRESULT hr = runListing(block);
        if (FAILED(hr))
            reportContentListError();
        else
            musicItems->byref = block;
        operation_ = 0;
        return hr;
    });
}

// ---- one file at a time --------------------------------------------------------------------

// Reads the current entry of the open search. S_OK with `out` set when it gave a song; S_FALSE
// when the entry gave nothing and the walk goes on; a failure ends the walk step.
HRESULT CPCQsStorageLink7::walkEntry(const WIN32_FIND_DATAW& found, bool createFresh, void**& out,
                                     HRESULT& result) {
    if (isDots(found.cFileName)) return S_FALSE;
    const std::u16string name = found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (enterable(found, walkFolder_ + u"\\" + name))
            pending_.push_back(walkFolder_ + u"\\" + name);
        return S_FALSE;
    }
    if (isCopyTemporary(name) && !isLink(found)) {
        removeStaleTemporary(walkFolder_ + u"\\" + name);
        return S_FALSE;
    }
    if (!isSupportedFile(name)) return S_FALSE;
    const std::u16string path = walkFolder_ + u"\\" + name;
    IMetaDataRW6_CE001* server = tagServerFor(path);
    if (!server) return E_FAIL;
    com::Variant item;
    const HRESULT read = server->readMetaData(com::Bstr(path), &item);
    if (FAILED(read) || item.vt == VT_EMPTY) {
        if (!createFresh) return E_FAIL;
        result = read;
        return S_FALSE;
    }
    if (createFresh && !walkDatabaseMark_) {
        // The walk's first readable file makes the player's database afresh.
        std::u16string dbName, folder, full;
        if (engine_->isOpen()) closeDatabase();
        if (getDatabaseLocation(dbName, folder, full) &&
            engine_->initDatabase(dbName, full, folder, 0) == 1)
            SetFileAttributesW(talmo::fs::withoutTrailingBackslashes(full).c_str(),
                               FILE_ATTRIBUTE_HIDDEN);
        walkDatabaseMark_ = true;
    }
    if (createFresh && !openDeviceDatabase(true)) return E_FAIL;
    if (!engine_->isOpen()) return S_FALSE;  // the next step creates no database
    if (!engine_->getTable()) return S_FALSE;
    if (!engine_->addRecord()) return E_FAIL;
    PCMirrorBookRecord* row = engine_->getCurrentRecord();
    if (!row) return createFresh ? E_FAIL : S_FALSE;
    if (fillRecordFromMusicItem(item, row, path)) row->writeRecord(1);
    PCSongRecord* song = songRecordFromDeviceRecord(row);
    if (!song) return E_FAIL;
    out = singleEntry(song);
    if (!out) {
        CoTaskMemFree(song);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CPCQsStorageLink7::closeWalkSearch() {
    if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
    search_ = INVALID_HANDLE_VALUE;
}

HRESULT CPCQsStorageLink7::getFirstContentOnDevice(BSTR startingPath, BSTR supportedFormats,
                                                   VARIANT* musicItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItem) return E_POINTER;
        auto lock = lockObject();
        stop_ = false;
        std::u16string folder(startingPath ? startingPath : u"", SysStringLen(startingPath));
        if (!folder.empty() && folder.front() == u'\\') folder.erase(0, 1);
        if (folder.find(u':') == std::u16string::npos) folder = root_ + folder;
        if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        walkFolder_ = folder;
        setSupportedExtensions(std::u16string_view(supportedFormats ? supportedFormats : u"",
                                                   SysStringLen(supportedFormats)));
        musicItem->vt = VT_BYREF | VT_I1;
        musicItem->byref = nullptr;
        closeWalkSearch();
        WIN32_FIND_DATAW found;
        search_ = FindFirstFileW((walkFolder_ + u"\\*.*").c_str(), &found);
        if (search_ == INVALID_HANDLE_VALUE) return S_FALSE;
        if (!engine_) return E_FAIL;
        // Rows are written under the engine's lock, taken for this step only.
        EngineLock held{this, lockSet(-1)};
        if (!held.held) return HRESULT_FROM_WIN32(GetLastError());
        HRESULT result = S_OK;
        for (;;) {
            void** out = nullptr;
            const HRESULT hr = walkEntry(found, true, out, result);
            if (hr == S_OK) {
                musicItem->byref = out;
                return S_OK;
            }
            if (FAILED(hr)) return hr;
            if (stop_) return result;
            if (FindNextFileW(search_, &found)) continue;
            // The folder is read: the next pending one, until a song is found.
            if (stop_ || pending_.empty()) return result;
            walkFolder_ = pending_.front();
            pending_.pop_front();
            closeWalkSearch();
            search_ = FindFirstFileW((walkFolder_ + u"\\*.*").c_str(), &found);
            if (search_ == INVALID_HANDLE_VALUE) return S_FALSE;
        }
    });
}

HRESULT CPCQsStorageLink7::getNextContentOnDevice(VARIANT* musicItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItem) return E_POINTER;
        auto lock = lockObject();
        stop_ = false;
        musicItem->vt = VT_BYREF | VT_I1;
        musicItem->byref = nullptr;
        HRESULT result = S_OK;
        if (engine_) {
            EngineLock held{this, lockSet(-1)};
            if (!held.held) result = HRESULT_FROM_WIN32(GetLastError());
            WIN32_FIND_DATAW found;
            while (held.held && !stop_ && search_ != INVALID_HANDLE_VALUE &&
                   FindNextFileW(search_, &found)) {
                void** out = nullptr;
                const HRESULT hr = walkEntry(found, false, out, result);
                if (hr == S_OK) {
                    musicItem->byref = out;
                    return S_OK;
                }
                if (FAILED(hr)) {
                    result = hr;
                    break;
                }
            }
        } else if (search_ != INVALID_HANDLE_VALUE) {
            result = E_FAIL;
        }
        if (!stop_ && !pending_.empty() && SUCCEEDED(result)) {
            const std::u16string next = pending_.front();
            pending_.pop_front();
            VARIANT item;
            VariantInit(&item);
            const HRESULT hr = getFirstContentOnDevice(com::Bstr(next), com::Bstr(u""), &item);
            musicItem->vt = item.vt;
            if (SUCCEEDED(hr)) musicItem->byref = item.byref;
            // That call reads the pending folders until one gives a song: none means the end.
            return musicItem->byref ? hr : finishWalk(hr);
        }
        return finishWalk(result);
    });
}

HRESULT CPCQsStorageLink7::finishWalk(HRESULT result) {
    pending_.clear();
    walkDatabaseMark_ = false;
    closeWalkSearch();
    return result;
}

HRESULT CPCQsStorageLink7::stopDeviceContentEnumeration() {
    return com::comBoundary([&]() -> HRESULT {
        auto lock = lockObject();
        if (engine_ && engine_->isOpen()) {
            engine_->saveHeader();
            engine_->saveIndexes();
            closeDatabase();
        }
        finishWalk(S_OK);
        return S_OK;
    });
}

// ---- one file's record ---------------------------------------------------------------------

HRESULT CPCQsStorageLink7::getMetadataForContent(BSTR fileId, VARIANT* musicItem) {
    return com::comBoundary([&]() -> HRESULT {
        if (!musicItem) return E_POINTER;
        auto lock = lockObject();
        musicItem->vt = VT_BYREF | VT_I1;
        musicItem->byref = nullptr;
        if (!engine_ || !openDeviceDatabase(false) || !engine_->isOpen()) return E_FAIL;
        const std::u16string path(fileId ? fileId : u"", SysStringLen(fileId));
        if (path.size() < 3) return S_OK;
        // The engine compares FPTH + FNAM: the path below the drive root, a root file as "\name".
        const PlayerPath p = splitPlayerPath(path);
        std::int32_t index = -1;
        if (!engine_->findRecordByPathIndexed(p.folder + p.name, &index)) return S_OK;
        if (!engine_->moveTo(index)) return S_OK;
        PCMirrorBookRecord* row = engine_->getCurrentRecord();
        if (!row) return E_FAIL;
        PCSongRecord* song = songRecordFromDeviceRecord(row);
        if (!song) return E_FAIL;
        void** block = singleEntry(song);
        if (!block) {
            CoTaskMemFree(song);
            return E_OUTOFMEMORY;
        }
        musicItem->byref = block;
        return S_OK;
    });
}

}  // namespace talmo::devices
