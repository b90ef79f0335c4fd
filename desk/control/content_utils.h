// The content utilities object (PCContentUtils6_CE001): the main program's door to the content
// manager, and the relay of the content manager's events to its own connection point and to
// script callbacks on the control's callback window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "content_events.h"
#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "script_callbacks.h"
#include "win/window.h"

namespace talmo::desk {

// The messages the relay posts to the callback window, which hands them back.
inline constexpr UINT UWM_UTILS_LOCAL_CRAWL_STATUS = WM_APP + 5048;
// WM_APP starts the range Windows leaves to applications, 0x8000 to 0xBFFF, so this value is
// 0x8000 + 5049 = 0x93B9. The callback window has to keep these numbers free for the relay,
// because a message of its own with the same number would be taken for a relay message.
inline constexpr UINT UWM_UTILS_LOCAL_CRAWL_DONE = WM_APP + 5049;
inline constexpr UINT UWM_UTILS_PORTABLE_CRAWL_STATUS = WM_APP + 5050;
inline constexpr UINT UWM_UTILS_PORTABLE_CRAWL_DONE = WM_APP + 5051;
// The numbering jumps from 5051 to 5054, so the relay's messages are not one unbroken range. Code
// that picks them out has to test the values and not just a lower and an upper bound.
inline constexpr UINT UWM_UTILS_INTERPROCESS_SONGIDS = WM_APP + 5054;
inline constexpr UINT UWM_UTILS_CONTENT_CHANGED = WM_APP + 5055;

// Calls and events run in opposite directions here. Scripts call the interface methods, which
// reach the content manager through manager_. Events come back through sink_ to the
// IContentMgrEventCallback methods on whichever thread fires them, are parked under relayMutex_
// and posted to window_, and handleMessage then runs the script callbacks on the window's thread.
// IContentMgrEventCallback is not listed in Interfaces, as it is a plain C++ link to the sink and
// not something COM clients ask for.
class CPCContentUtils : public com::ObjectRoot<CPCContentUtils>,
                        public com::CoClass<CPCContentUtils, CLSID_PCContentUtils6_CE001>,
                        public com::SupportErrorInfoImpl<IPCContentUtils6_CE001>,
                        public com::ConnectionPointContainerImpl,
                        public com::DispatchImpl<IPCContentUtils6_CE001>,
                        public IContentMgrEventCallback {
  public:
    using Interfaces =
        com::Interfaces<IPCContentUtils6_CE001, com::As<IDispatch, IPCContentUtils6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;

    // In objects of the ATL pattern this hook runs after the last Release and before the
    // destructor, while the members still exist.
    void FinalRelease();

    // ---- Called by the control only ----
    // Replaces the content manager; the event sink follows it (an advise failure is ignored).
    void setContentManager(IPCContentMgr6_CE001* manager);
    // window_ is null until this is called, so before then the relay has no window to post to and
    // script callbacks have no thread to run on. The window given here must pass the relay's
    // messages back to handleMessage.
    void setCallbackWindow(HWND window);
    // Opens the gate for inter-process commands and delivers the one that waited.
    HRESULT onUILoaded();
    // Declared without override and grouped with the control's own calls, so it is reached through
    // the C++ class and not through the scripting interface.
    virtual HRESULT getDeviceDBRecordCount(LONG* count);
    // One of the relay's messages, on the callback window's thread.
    void handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // ---- IPCContentUtils6_CE001 ----
    HRESULT crawlLocalDrive(VARIANT crawlTarget, VARIANT supportedMediaFormats,
                            LONG freshupdate) override;
    HRESULT stopCrawlLocalDrive() override;
    // The cookie names one registration in one callback list. Each kind of event has its own list,
    // so a cookie must go back to the unadvise method of the same event; given to another, it
    // could match nothing or a different callback.
    HRESULT adviseOnLocalCrawlStatus(VARIANT callbackFn, LONG* cookie) override;
    HRESULT adviseOnLocalCrawlDone(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnLocalCrawlDone(LONG cookie) override;
    HRESULT unadviseOnLocalCrawlStatus(LONG cookie) override;
    HRESULT get_MusicDBFullPath(VARIANT* pVal) override;
    HRESULT updateSongMetaData(VARIANT metadataRecordset) override;
    HRESULT crawlPortable(VARIANT crawlTarget, VARIANT supportedMediaFormats) override;
    HRESULT stopCrawlPortable() override;
    HRESULT adviseOnPortableCrawlStatus(VARIANT callbackFn, LONG* cookie) override;
    HRESULT adviseOnPortableCrawlDone(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnPortableCrawlDone(LONG cookie) override;
    HRESULT unadviseOnPortableCrawlStatus(LONG cookie) override;
    HRESULT cdArrived(VARIANT driveLetter) override;
    HRESULT cdRemoved(VARIANT driveLetter) override;
    // Commands can arrive before the user interface is ready to act on them. Until onUILoaded has
    // run, a command waits in pendingCommand_, which has room for just one.
    HRESULT interProcessData(VARIANT commandParams) override;
    HRESULT adviseOnContentChanged(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnContentChanged(LONG cookie) override;
    HRESULT get_needLocalDiskCrawl(LONG* pVal) override;
    HRESULT put_needLocalDiskCrawl(LONG value) override;
    HRESULT addMusicItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* songID) override;
    HRESULT removeMusicItem(LONG songID, LONG delCompl) override;
    HRESULT addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                        LONG externalPlaylistFormat, VARIANT externalPlaylistID, VARIANT songids,
                        LONG playlistType, LONG* playlistID) override;
    HRESULT removePlaylist(LONG playlistID) override;
    HRESULT removePlaylistItem(LONG playlistItemID) override;
    HRESULT addPlaylistItem(LONG playlistID, LONG songID, LONG* playlistItemID) override;
    HRESULT renamePlaylist(LONG playlistID, VARIANT playlistName) override;
    HRESULT reorderPlaylist(LONG playlistID, VARIANT songids) override;
    HRESULT adviseOnInterProcessSongIDs(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnInterProcessSongIDs(LONG cookie) override;
    HRESULT lockboxComInit() override;
    HRESULT cleanLockboxCom() override;
    HRESULT getMediaFilesFromDir(VARIANT crawlDir, LONG isRecursive, LONG OnlySubDirs,
                                 VARIANT* pVal) override;
    HRESULT get_addSongIDsToPL(VARIANT* pVal) override;
    HRESULT put_addSongIDsToPL(VARIANT value) override;
    HRESULT getLockboxSongPathFromSongID(LONG songID, VARIANT* path) override;
    HRESULT registerCDDB() override;
    HRESULT checkCD() override;
    HRESULT getCDDrives(VARIANT* cdDrives) override;
    HRESULT submitDiscInfo(VARIANT driveLetter) override;
    HRESULT get_doStatusCallback(LONG* pVal) override;
    HRESULT put_doStatusCallback(LONG value) override;
    HRESULT addToPLDone() override;
    HRESULT removePortableFromDB() override;
    HRESULT checkSongEditable(LONG songID, LONG* pVal) override;
    HRESULT checkFile(VARIANT inPath, LONG* bExists) override;
    HRESULT fileGetExt(VARIANT inPath, VARIANT* pExt) override;
    HRESULT fileTruncateExt(VARIANT inPath, VARIANT* outPath) override;
    HRESULT removeMusicItems(VARIANT songids, LONG delCompl) override;
    HRESULT crawlDataCD(VARIANT crawlTarget, VARIANT supportedMediaFormats,
                        LONG freshupdate) override;
    HRESULT getCDDBInfo(BSTR driveLetter) override;
    HRESULT addPlaylistItems(LONG playlistID, VARIANT songids, BSTR* playlistItemIDs) override;
    HRESULT removePlaylistItems(VARIANT playlistItems) override;
    HRESULT getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value, BSTR primaryKeyField,
                              LONG* primaryKey) override;
    HRESULT getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value, BSTR primaryKeyField,
                               LONG* primaryKey) override;
    HRESULT getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey, BSTR fieldName,
                              BSTR* value) override;
    HRESULT getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                               BSTR fieldName, LONG* value) override;
    HRESULT getLongQueryVal(BSTR SQLStatement, LONG* value) override;
    // The returned string belongs to the caller, who frees it with SysFreeString, as COM requires
    // for BSTR results. The same holds for the other methods with a BSTR* result.
    HRESULT getStringQueryVal(BSTR SQLStatement, BSTR* strVal) override;
    HRESULT getSongIDsFromSongsTable(BSTR whereClause, BSTR* songids) override;
    HRESULT getFilePathForSong(LONG songID, BSTR* filePath) override;
    HRESULT getSourceForSong(LONG songID, LONG* source) override;
    HRESULT getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) override;
    HRESULT getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) override;
    HRESULT notifyMoniterFolderChange() override;
    HRESULT addMusicItemForDeletion(LONG songID, LONG delCompl) override;
    HRESULT removeMusicItemsFromQ() override;
    HRESULT getSongIDFromPath(BSTR filePath, LONG* songID) override;
    HRESULT updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) override;
    HRESULT addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* mediaID) override;
    HRESULT removeMediaItem(VARIANT filePath, LONG delComp) override;
    HRESULT addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                         LONG* slideshowID) override;
    HRESULT removeSlideShow(LONG slideshowID) override;
    HRESULT removeImageItems(VARIANT imageIDs, LONG delCompl) override;
    HRESULT getMediaIDsFromTable(BSTR whereClause, LONG metadataType, BSTR* mediaIDs) override;
    HRESULT getFilePathForImage(LONG imageID, BSTR* filePath) override;
    HRESULT getSourceForImage(LONG imageID, LONG* source) override;
    HRESULT getMediaIDFromPath(BSTR filePath, LONG* mediaID) override;
    HRESULT createSlideshowFromRecordset(VARIANT slideShowRecordSet, BSTR slideShowFilePath,
                                         LONG sourceType) override;
    HRESULT renameSlideShow(LONG slideshowID, VARIANT slideshowName) override;
    HRESULT parseXML(BSTR filePath, LONG sourceType, VARIANT* parsedValues) override;
    HRESULT getMp3PicPath(BSTR filePath, BSTR* picPath) override;
    HRESULT getLyrics(BSTR filePath, BSTR* lyricsText) override;
    HRESULT attachMediaAsset(BSTR filePath, LONG mediaType, VARIANT mediaIDs) override;
    HRESULT deleteMediaAssets(VARIANT mediaIDs) override;
    HRESULT appendMediaAssets(VARIANT mediaFilePaths, LONG mediaType, BSTR slideShowFilePath,
                              LONG sourceType) override;
    HRESULT updateAssetAttributes(VARIANT mediaIDs, LONG attributeType, BSTR value) override;
    HRESULT getSlideshowRecordset(VARIANT* slideShowRecordSet) override;
    HRESULT appendMediaAssetsFromSlideshow(VARIANT selectedRecordset, BSTR slideShowFilePath,
                                           LONG sourceType) override;
    HRESULT getPCCrawlStatus(LONG* status) override;
    HRESULT getPDCrawlStatus(LONG* status) override;
    HRESULT stopLocalCrawlThread() override;
    HRESULT createEmptySlideshow(BSTR filePath, LONG sourceType) override;
    HRESULT getSlideShowIDFromPath(BSTR path, LONG sourceType, LONG* slideshowID) override;
    HRESULT addMediaItemForDeletion(LONG songID, LONG delCompl, LONG mediaType) override;
    HRESULT removeMediaItemsFromQ() override;

    // ---- IContentMgrEventCallback (on the firing thread) ----
    void localDiskCrawlStatus(LONG phase, BSTR path, LONG percent) override;
    // The event has no arguments, so the message alone is enough and no parked record is needed,
    // unlike the status events.
    void localDiskCrawlDone() override;
    void portableDiskCrawlStatus(LONG phase, BSTR path, LONG percent) override;
    void portableDiskCrawlDone() override;
    // eventData belongs to the firing side and need not outlive this call, while delivery happens
    // later on another thread. The text therefore has to be copied into a ContentChange before the
    // message is posted.
    void contentChanged(LONG hint, LONG subhint, BSTR eventData) override;
    void interProcessSongIDs(LONG hint, LONG subhint, BSTR songIDs) override;
    // This event and the three after it end here: the empty bodies satisfy the callback interface,
    // and neither the connection point nor a script callback hears of them.
    void operationProgressStatus(LONG, LONGLONG) override {}
    void mtpCommandStatus(LONG) override {}
    void portableDeleteStatus(BSTR, LONG) override {}
    void transferFileDone() override {}

    // Outside COM clients subscribe here, apart from the script callback lists. It is initialised
    // with *this while the object is still being built, when the members declared further down do
    // not exist yet.
    com::ConnectionPoint events{*this, DIID__IPCContentUtilsEvents6_CE001};

  private:
    // Whether a forwarder hands the manager's answer on, or answers S_OK whatever happened.
    enum class Answer { Passed, AlwaysOk };
    // Calls the manager's member with the arguments; E_FAIL when no manager is attached.
    template <auto Target, Answer answer, typename... A>
    HRESULT forward(A... args);
    // One level of a folder: the files of registered extensions, or the subfolders (each
    // ending in "\\"), joined by "*".
    static std::u16string listFolder(const std::u16string& folder, bool onlySubDirs);

    // The first crawl status of a burst, waiting for the window thread.
    struct PendingStatus {
        // True from the moment a status is parked until it is delivered. If 10, 11 and 12 percent
        // arrive before the window thread gets to run, the record keeps 10 and one message covers
        // the burst. The flag must be cleared on delivery, and also when posting fails, or later
        // statuses would count as part of the same burst.
        bool pending = false;
        LONG phase = 0;
        // An owned copy, because the BSTR handed to the event is only good for the length of that
        // call.
        std::u16string path;
        LONG percent = 0;
    };
    // What a content change needs beyond its message. The hint has no field here, and the
    // message's LPARAM is taken by the number that finds this record in changes_.
    struct ContentChange {
        LONG subhint;
        std::u16string text;
    };
    // Serves both crawls, so the arguments must belong together: local_ with the local message and
    // event, portable_ with the portable ones. A mixed pair would make handleMessage deliver the
    // wrong record.
    void relayStatus(PendingStatus& pending, UINT message, DISPID event, LONG phase, BSTR path,
                     LONG percent);
    // The window-thread half of relayStatus. Copy the record and clear its flag under relayMutex_,
    // then run the callbacks with the lock released, since a script may call back into this
    // object.
    void deliverStatus(PendingStatus& pending, ScriptCallbackList& list);
    // Posting returns before the message is handled, so no pointer to a local may travel in wParam
    // or lParam. On false no message will come to collect what was parked for it, and the caller
    // has to take that back.
    bool post(UINT message, WPARAM wParam, LPARAM lParam);
    // Goes through the same interface that Interfaces names for IDispatch, so both give the same
    // pointer. No reference is added; a caller that keeps the pointer must add its own.
    IDispatch* self() { return static_cast<IPCContentUtils6_CE001*>(this); }
    // Returns a counted pointer by value, so a call in progress keeps its manager alive even if
    // setContentManager replaces manager_ meanwhile.
    com::ComPtr<IPCContentMgr6_CE001> manager();

    std::mutex managerMutex_;
    com::ComPtr<IPCContentMgr6_CE001> manager_;
    // Declared after manager_ and therefore destroyed before it, so the sink goes while this
    // object still holds the manager.
    std::unique_ptr<ContentMgrEventSink> sink_;

    // The relay's state, shared by the firing threads and the window thread.
    std::mutex relayMutex_;
    HWND window_ = nullptr;
    PendingStatus local_, portable_;
    // A single string and not a queue: unlike changes_, it holds one set of song ids at a time.
    std::u16string lastSongIds_;
    std::map<LPARAM, ContentChange> changes_;  // by the number their message carries
    // Starting at 1, the first change is parked under 1 and the next under 2, so two changes
    // posted back to back each find their own text.
    LPARAM nextChange_ = 1;

    com::ComPtr<IDispatch> songIdHolder_;  // addSongIDsToPL
    bool uiLoaded_ = false;
    // Has to own its value, because the VARIANT passed to interProcessData belongs to the caller
    // and may be gone by the time onUILoaded runs.
    com::Variant pendingCommand_;

    // One list for each of the six relay messages and each of the six advise and unadvise pairs. A
    // new event needs all three.
    ScriptCallbackList localStatus_, localDone_, portableStatus_, portableDone_, changed_, songIds_;
};

}  // namespace talmo::desk
