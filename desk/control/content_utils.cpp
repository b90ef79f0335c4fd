#include "content_utils.h"

namespace talmo::desk {

void CPCContentUtils::FinalRelease() {
    setCallbackWindow(nullptr);
    setContentManager(nullptr);
    for (ScriptCallbackList* list :
         {&localStatus_, &localDone_, &portableStatus_, &portableDone_, &changed_, &songIds_})
        list->clear();
}

com::ComPtr<IPCContentMgr6_CE001> CPCContentUtils::manager() {
    std::lock_guard lock(managerMutex_);
    return manager_;
}

void CPCContentUtils::setContentManager(IPCContentMgr6_CE001* manager) {
    std::unique_ptr<ContentMgrEventSink> old;
    com::ComPtr<IPCContentMgr6_CE001> released;
    {
        std::lock_guard lock(managerMutex_);
        old = std::move(sink_);
        released = std::move(manager_);
        manager_ = manager;
    }
    old.reset();  // unadvised before the manager it listens to goes
    released = nullptr;
    if (!manager) return;
    auto sink = std::make_unique<ContentMgrEventSink>(*this);
    sink->advise(manager);  // a manager without events still serves the calls
    std::lock_guard lock(managerMutex_);
    sink_ = std::move(sink);
}

void CPCContentUtils::setCallbackWindow(HWND window) {
    std::lock_guard lock(relayMutex_);
    window_ = window;
    if (!window) {
        // Nothing queued for a window that goes can be delivered any more.
        changes_.clear();
        local_ = {};
        portable_ = {};
    }
}

HRESULT CPCContentUtils::onUILoaded() {
    uiLoaded_ = true;
    if (pendingCommand_.vt == VT_EMPTY) return S_OK;
    // Delivered once: a later onUILoaded has nothing to send again.
    com::Variant command = std::move(pendingCommand_);
    VariantInit(&pendingCommand_);
    const HRESULT hr = interProcessData(command);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPCContentUtils::getDeviceDBRecordCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = 0;
    auto m = manager();
    return m ? m->getDeviceDBRecordCount(count) : S_OK;
}

HRESULT CPCContentUtils::interProcessData(VARIANT command) {
    if (!uiLoaded_) {
        const HRESULT hr = VariantCopy(&pendingCommand_, &command);
        if (FAILED(hr)) {
            VariantClear(&pendingCommand_);
            pendingCommand_.vt = VT_ERROR;
            pendingCommand_.scode = hr;
        }
        return S_OK;
    }
    auto m = manager();
    return m ? m->interProcessData(command) : E_FAIL;
}

// ---- Script callback lists ----

#define TALMO_UTILS_LIST(Advise, Unadvise, list)                      \
    HRESULT CPCContentUtils::Advise(VARIANT callback, LONG* cookie) { \
        return list.advise(callback, cookie);                         \
    }                                                                 \
    HRESULT CPCContentUtils::Unadvise(LONG cookie) {                  \
        list.unadvise(cookie);                                        \
        return S_OK;                                                  \
    }
TALMO_UTILS_LIST(adviseOnLocalCrawlStatus, unadviseOnLocalCrawlStatus, localStatus_)
TALMO_UTILS_LIST(adviseOnLocalCrawlDone, unadviseOnLocalCrawlDone, localDone_)
TALMO_UTILS_LIST(adviseOnPortableCrawlStatus, unadviseOnPortableCrawlStatus, portableStatus_)
TALMO_UTILS_LIST(adviseOnPortableCrawlDone, unadviseOnPortableCrawlDone, portableDone_)
TALMO_UTILS_LIST(adviseOnContentChanged, unadviseOnContentChanged, changed_)
TALMO_UTILS_LIST(adviseOnInterProcessSongIDs, unadviseOnInterProcessSongIDs, songIds_)
#undef TALMO_UTILS_LIST

// ---- The relay ----

bool CPCContentUtils::post(UINT message, WPARAM wParam, LPARAM lParam) {
    return window_ && PostMessageW(window_, message, wParam, lParam);
}

void CPCContentUtils::relayStatus(PendingStatus& pending, UINT message, DISPID event, LONG phase,
                                  BSTR path, LONG percent) {
    events.fire(event, phase, com::Bstr(path), percent);
    std::lock_guard lock(relayMutex_);
    if (pending.pending) return;  // the window thread has not taken the last one yet
    pending = {true, phase, std::u16string(com::bstrText(path)), percent};
    // A status whose message cannot be posted must not block the ones after it.
    if (!post(message, 0, 0)) pending = {};
}

void CPCContentUtils::deliverStatus(PendingStatus& pending, ScriptCallbackList& list) {
    PendingStatus taken;
    {
        std::lock_guard lock(relayMutex_);
        if (!pending.pending) return;
        taken = pending;
    }
    list.call(self(),
              {com::Variant(taken.phase), com::Variant(taken.path), com::Variant(taken.percent)});
    std::lock_guard lock(relayMutex_);
    pending = {};
}

void CPCContentUtils::localDiskCrawlStatus(LONG phase, BSTR path, LONG percent) {
    relayStatus(local_, UWM_UTILS_LOCAL_CRAWL_STATUS, DISPID_onLocalCrawlStatus, phase, path,
                percent);
}

void CPCContentUtils::portableDiskCrawlStatus(LONG phase, BSTR path, LONG percent) {
    relayStatus(portable_, UWM_UTILS_PORTABLE_CRAWL_STATUS, DISPID_onPortableCrawlStatus, phase,
                path, percent);
}

void CPCContentUtils::localDiskCrawlDone() {
    events.fire(DISPID_onLocalCrawlDone);
    std::lock_guard lock(relayMutex_);
    post(UWM_UTILS_LOCAL_CRAWL_DONE, 0, 0);
}

void CPCContentUtils::portableDiskCrawlDone() {
    events.fire(DISPID_onPortableCrawlDone);
    std::lock_guard lock(relayMutex_);
    post(UWM_UTILS_PORTABLE_CRAWL_DONE, 0, 0);
}

void CPCContentUtils::contentChanged(LONG hint, LONG subhint, BSTR eventData) {
    events.fire(DISPID_onContentChanged, hint, subhint, com::Bstr(eventData));
    std::lock_guard lock(relayMutex_);
    const LPARAM id = nextChange_++;
    changes_.emplace(id, ContentChange{subhint, std::u16string(com::bstrText(eventData))});
    if (!post(UWM_UTILS_CONTENT_CHANGED, static_cast<WPARAM>(hint), id)) changes_.erase(id);
}

void CPCContentUtils::interProcessSongIDs(LONG hint, LONG subhint, BSTR songIDs) {
    events.fire(DISPID_utilsInterProcessSongIDs, hint, subhint, com::Bstr(songIDs));
    std::lock_guard lock(relayMutex_);
    lastSongIds_ = com::bstrText(songIDs);
    post(UWM_UTILS_INTERPROCESS_SONGIDS, static_cast<WPARAM>(hint), subhint);
}

void CPCContentUtils::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case UWM_UTILS_LOCAL_CRAWL_STATUS:
            deliverStatus(local_, localStatus_);
            break;
        case UWM_UTILS_PORTABLE_CRAWL_STATUS:
            deliverStatus(portable_, portableStatus_);
            break;
        case UWM_UTILS_LOCAL_CRAWL_DONE:
            localDone_.call(self());
            break;
        case UWM_UTILS_PORTABLE_CRAWL_DONE:
            portableDone_.call(self());
            break;
        case UWM_UTILS_CONTENT_CHANGED: {
            ContentChange change;
            {
                std::lock_guard lock(relayMutex_);
                auto it = changes_.find(lParam);
                if (it == changes_.end()) return;
                change = std::move(it->second);
                changes_.erase(it);
            }
            changed_.call(self(), {com::Variant(static_cast<LONG>(wParam)),
                                   com::Variant(change.subhint), com::Variant(change.text)});
            break;
        }
        case UWM_UTILS_INTERPROCESS_SONGIDS: {
            std::u16string ids;
            {
                std::lock_guard lock(relayMutex_);
                ids = lastSongIds_;
            }
            songIds_.call(self(), {com::Variant(static_cast<LONG>(wParam)),
                                   com::Variant(static_cast<LONG>(lParam)), com::Variant(ids)});
            break;
        }
        default:
            break;
    }
}

// ---- Members that forward to the content manager: not yet served ----

HRESULT CPCContentUtils::crawlLocalDrive(VARIANT, VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::stopCrawlLocalDrive() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::get_MusicDBFullPath(VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::updateSongMetaData(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::crawlPortable(VARIANT, VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::stopCrawlPortable() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::cdArrived(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::cdRemoved(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::get_needLocalDiskCrawl(LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::put_needLocalDiskCrawl(LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addMusicItem(VARIANT, LONG, LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeMusicItem(LONG, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addPlaylist(VARIANT, LONG, VARIANT, LONG, VARIANT, VARIANT, LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removePlaylist(LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removePlaylistItem(LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addPlaylistItem(LONG, LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::renamePlaylist(LONG, VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::reorderPlaylist(LONG, VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::lockboxComInit() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::cleanLockboxCom() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getMediaFilesFromDir(VARIANT, LONG, LONG, VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::get_addSongIDsToPL(VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::put_addSongIDsToPL(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getLockboxSongPathFromSongID(LONG, VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::registerCDDB() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::checkCD() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getCDDrives(VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::submitDiscInfo(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::get_doStatusCallback(LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::put_doStatusCallback(LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addToPLDone() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removePortableFromDB() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::checkSongEditable(LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::checkFile(VARIANT, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::fileGetExt(VARIANT, VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::fileTruncateExt(VARIANT, VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeMusicItems(VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::crawlDataCD(VARIANT, VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getCDDBInfo(BSTR) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addPlaylistItems(LONG, VARIANT, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removePlaylistItems(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getPKFromStrField(BSTR, BSTR, BSTR, BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getPKFromLongField(BSTR, BSTR, LONG, BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getStrFieldFromPK(BSTR, BSTR, LONG, BSTR, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getLongFieldFromPK(BSTR, BSTR, LONG, BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getLongQueryVal(BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getStringQueryVal(BSTR, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSongIDsFromSongsTable(BSTR, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getFilePathForSong(LONG, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSourceForSong(LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getContentSourceFlagForSong(LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getPlaylistPath(LONG, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::notifyMoniterFolderChange() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addMusicItemForDeletion(LONG, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeMusicItemsFromQ() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSongIDFromPath(BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::updateMediaMetaData(VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addMediaItem(VARIANT, LONG, LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeMediaItem(VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addSlideShow(VARIANT, LONG, VARIANT, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeSlideShow(LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeImageItems(VARIANT, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getMediaIDsFromTable(BSTR, LONG, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getFilePathForImage(LONG, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSourceForImage(LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getMediaIDFromPath(BSTR, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::createSlideshowFromRecordset(VARIANT, BSTR, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::renameSlideShow(LONG, VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::parseXML(BSTR, LONG, VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getMp3PicPath(BSTR, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getLyrics(BSTR, BSTR*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::attachMediaAsset(BSTR, LONG, VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::deleteMediaAssets(VARIANT) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::appendMediaAssets(VARIANT, LONG, BSTR, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::updateAssetAttributes(VARIANT, LONG, BSTR) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSlideshowRecordset(VARIANT*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::appendMediaAssetsFromSlideshow(VARIANT, BSTR, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getPCCrawlStatus(LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getPDCrawlStatus(LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::stopLocalCrawlThread() {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::createEmptySlideshow(BSTR, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::getSlideShowIDFromPath(BSTR, LONG, LONG*) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::addMediaItemForDeletion(LONG, LONG, LONG) {
    return E_NOTIMPL;
}
HRESULT CPCContentUtils::removeMediaItemsFromQ() {
    return E_NOTIMPL;
}

}  // namespace talmo::desk
