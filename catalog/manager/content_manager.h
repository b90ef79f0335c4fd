// PCContentMgr6_CE001: the content manager, the one COM object of CatalogKeeper. It owns the
// library database service, the file-system walker, the CD database tag server and a device
// tracker, and reports progress and library changes through _IPCContentMgrEvents6_CE001.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/database_status_sink.h"
#include "common/registry_utils.h"
#include "common/worker_thread.h"
#include "content_manager_api.h"
#include "database_utils.h"
#include "walker.h"
#include "win/comserver.h"
#include "win/window.h"

struct IDiscTitleTagger6_CE001;
struct IPCPlugWatcher6_CE001;
struct IPortableDeviceMgr6;

namespace talmo::catalog {

// The wait cursor shown while song data are written into files: the user-interface program may
// set a hook (true: busy, false: back); without one nothing is shown.
void setWaitCursorHook(std::function<void(bool)> hook);

class CPCContentMgr6 : public com::ObjectRoot<CPCContentMgr6>,
                       public com::CoClass<CPCContentMgr6, CLSID_PCContentMgr6_CE001>,
                       public com::DispatchImpl<IPCContentMgr6_CE001>,
                       public com::SupportErrorInfoImpl<IPCContentMgr6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public PCDatabaseStatusSink,
                       public PCCrawlerOwner {
  public:
    using Interfaces =
        com::Interfaces<IPCContentMgr6_CE001, com::As<IDispatch, IPCContentMgr6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"QSTATCatalogKeeper.PCContentMgr6_CE001.1";
    static const std::u16string_view registryScript;
    static constexpr bool aggregatable = true;

    HRESULT FinalConstruct();
    void FinalRelease();

    HRESULT crawlLocalDrive(BSTR crawlTarget, BSTR supportedMediaFormats,
                            LONG freshupdate) override;
    HRESULT stopCrawlLocalDrive() override;
    HRESULT get_MusicDBFullPath(BSTR* pVal) override;
    HRESULT get_CommMgrCtrl(IDispatch** pVal) override;
    HRESULT put_CommMgrCtrl(IDispatch* value) override;
    HRESULT updateSongMetaData(VARIANT metadataRecordset) override;
    HRESULT get_CommMgrSessionID(LONG* pVal) override;
    HRESULT put_CommMgrSessionID(LONG value) override;
    HRESULT crawlPortable(BSTR crawlTarget, BSTR supportedMediaFormats) override;
    HRESULT stopCrawlPortable() override;
    HRESULT get_needLocalDiskCrawl(LONG* pVal) override;
    HRESULT put_needLocalDiskCrawl(LONG value) override;
    HRESULT addMusicItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* songID) override;
    HRESULT removeMusicItem(LONG songID, LONG delCompl) override;
    HRESULT cdArrived(VARIANT driveLetter) override;
    HRESULT cdRemoved(VARIANT driveLetter) override;
    HRESULT interProcessData(VARIANT commandParams) override;
    HRESULT addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                        LONG externalPlaylistFormat, VARIANT externalPlaylistID, VARIANT songIDs,
                        LONG playlistType, LONG* playlistID) override;
    HRESULT removePlaylist(LONG playlistID) override;
    HRESULT removePlaylistItem(LONG playlistItemID) override;
    HRESULT addPlaylistItem(LONG playlistID, LONG songID, LONG* playlistItemID) override;
    HRESULT portableRemoved() override;
    HRESULT renamePlaylist(LONG playlistID, VARIANT playlistName) override;
    HRESULT reorderPlaylist(LONG playlistID, VARIANT songIDs) override;
    HRESULT lockboxComInit() override;
    HRESULT cleanLockboxCom() override;
    HRESULT onExit() override;
    HRESULT getLockboxSongPathFromSongID(LONG songID, VARIANT* path) override;
    HRESULT registerCDDB() override;
    HRESULT checkCD() override;
    HRESULT getCDDrives(VARIANT* cdDrives) override;
    HRESULT submitDiscInfo(VARIANT driveLetter) override;
    HRESULT get_doStatusCallback(LONG* pVal) override;
    HRESULT put_doStatusCallback(LONG value) override;
    HRESULT addToPLDone() override;
    HRESULT checkSongEditable(LONG songID, LONG* pVal) override;
    HRESULT removeMusicItems(VARIANT songIDs, LONG delCompl) override;
    HRESULT crawlDataCD(BSTR crawlTarget, BSTR supportedMediaFormats, LONG freshupdate) override;
    HRESULT updateCDDBInfo(BSTR driveLetter) override;
    HRESULT addPlaylistItems(LONG playlistID, VARIANT songIDs, BSTR* playlistItemIDs) override;
    HRESULT removePlaylistItems(VARIANT playlistItemIDs) override;
    HRESULT contentFileCopied(BSTR srcPath, BSTR destPath, LONG sourceType, LONG destType) override;
    HRESULT getAllEQPresets(BSTR* pVal) override;
    HRESULT getEQPresetValues(LONG primaryKey, BSTR* pValues) override;
    HRESULT saveEQPresetValues(LONG primaryKey, BSTR pValues) override;
    HRESULT renameEQPreset(LONG primaryKey, BSTR newPresetName, LONG* bSuccess) override;
    HRESULT deleteEQPreset(LONG primaryKey, LONG* bSuccess) override;
    HRESULT addCustomEQPreset(BSTR presetName, BSTR presetValues, LONG* primaryKey) override;
    HRESULT getEQPresetPrimaryKeyByName(BSTR presetName, LONG* pPrimaryKey) override;
    HRESULT getEQPresetNameByPrimaryKey(LONG primaryKey, BSTR* pPresetName) override;
    HRESULT getAssociatedEQPresetForGenre(LONG genrePrimaryKey, LONG* eqPresetPrimaryKey) override;
    HRESULT setAssociatedEQPresetForGenre(LONG genrePrimaryKey, LONG eqPresetPrimaryKey) override;
    HRESULT getGenresForEQPreset(LONG eqPresetID, BSTR* pGenreIDs) override;
    HRESULT getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value, BSTR primaryKeyField,
                              LONG* primaryKey) override;
    HRESULT getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value, BSTR primaryKeyField,
                               LONG* primaryKey) override;
    HRESULT getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey, BSTR fieldName,
                              BSTR* value) override;
    HRESULT getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                               BSTR fieldName, LONG* value) override;
    HRESULT getLongQueryVal(BSTR SQLStatement, LONG* value) override;
    HRESULT getStringQueryVal(BSTR SQLStatement, BSTR* strVal) override;
    HRESULT getSongIDsFromSongsTable(BSTR whereClause, BSTR* songIDs) override;
    HRESULT getFilePathForSong(LONG songID, BSTR* filePath) override;
    HRESULT getSourceForSong(LONG songID, LONG* source) override;
    HRESULT getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) override;
    HRESULT getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) override;
    HRESULT saveEQGenreLinks(BSTR userName) override;
    HRESULT changeMoniterFolder() override;
    HRESULT addMusicItemForDeletion(LONG songID, LONG delCompl) override;
    HRESULT removeMusicItemsFromQ() override;
    HRESULT getSongIDFromPath(BSTR filePath, LONG* songID) override;
    HRESULT removeImageItem(LONG imageID, LONG delCompl) override;
    HRESULT addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                         LONG* slideshowID) override;
    HRESULT removeSlideShow(LONG slideshowID) override;
    HRESULT renameSlideShow(LONG slideshowID, VARIANT slideshowName) override;
    HRESULT updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) override;
    HRESULT addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* mediaID) override;
    HRESULT removeMediaItem(VARIANT filePath, LONG delCompl) override;
    HRESULT getMediaIDsFromTable(BSTR whereClause, LONG metadataType, BSTR* mediaIDs) override;
    HRESULT getFilePathForImage(LONG imageID, BSTR* filePath) override;
    HRESULT getMediaIDFromPath(BSTR filePath, LONG* mediaID) override;
    HRESULT getSourceForImage(LONG imageID, LONG* sourceType) override;
    HRESULT removeImageItems(VARIANT imageIDs, LONG delCompl) override;
    HRESULT checkImageEditable(LONG imageID, LONG* pVal) override;
    HRESULT createSlideshowFromRecordset(VARIANT slideShowRecordSet, BSTR slideShowFilePath,
                                         LONG sourceType) override;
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
    HRESULT contentFilesCopied() override;
    HRESULT firmwareUpdate(BSTR strFileName, LONG userPickedFile, LONG bAsync) override;
    HRESULT sendFileToDevice(BSTR sourceFilePath, BSTR destFilePath, LONG updateDB) override;
    HRESULT cancelTransfer() override;
    HRESULT receiveFileFromDevice(BSTR bstrSourceFilePath, BSTR bstrDestFilePath) override;
    HRESULT pluginCleanUp(LONG cleanUpCode) override;
    HRESULT getDeviceDBRecordCount(LONG* recCount) override;
    HRESULT getFirmwareVersion(BSTR* firmwareVersion) override;
    HRESULT recoverMBX() override;
    HRESULT refreshMBX(LONG opCode) override;

    com::ConnectionPoint events{*this, DIID__IPCContentMgrEvents6_CE001};

    // ---- the status callback (database service and walker) ----
    void onDatabaseStatus(LONG phase, std::u16string_view text, LONG percent) override;
    void reportStatus(LONG phase, std::u16string_view path, LONG percent) override;
    void crawlFinished() override;

    // ---- events (events.cpp) ----
    void fireContentChanged(LONG hint, LONG subhint, std::u16string_view data);
    void fireInterProcessSongIDs(LONG hint, LONG subhint, std::u16string_view ids);

    // The error report: the string of that id (the thread's language: Korean or English;
    // "Unknown Error" for a missing id) as error information; answers 0x80040000 + id.
    HRESULT reportError(UINT id);

    // ---- adding files and the local crawl (local_crawl.cpp) ----
    // The add-file routine: every file of the list into the library; an entry may be replaced
    // by the file's new path (leading blanks removed). S_OK.
    HRESULT addFilesToLibrary(std::vector<std::u16string>& paths);

  private:
    // Shared so that a worker still running at release keeps what it uses alive.
    std::shared_ptr<PCDatabaseUtils> database_;
    std::shared_ptr<PCLocalDiskCrawler> walker_;
    PCRegistryUtils settings_;
    com::ComPtr<IDiscTitleTagger6_CE001> cdTagger_;
    com::ComPtr<com::DispatchSink> cdSink_;
    com::ComPtr<IPCPlugWatcher6_CE001> tracker_;
    com::ComPtr<com::DispatchSink> trackerSink_;
    com::ComPtr<IPortableDeviceMgr6> deviceManager_;
    // Guards deviceManager_'s changes against a thread of the portable object that writes a run's
    // rows: it takes its own reference, so a departure meanwhile cannot free the manager under it.
    std::mutex deviceManagerMutex_;
    com::ComPtr<IPortableDeviceMgr6> deviceManagerRef();
    void setDeviceManager(com::ComPtr<IPortableDeviceMgr6> manager);
    com::ComPtr<com::DispatchSink> deviceSink_;

    // ---- discs (discs.cpp) ----
    HRESULT readAudioDisc(char16_t letter, LONG hint, LONG subhint);
    void onLookupDone();
    // Song records from the tag server's track items (a VT_ARRAY of VT_DISPATCH/VT_UNKNOWN).
    static std::vector<std::unique_ptr<PCSongRecord>> recordsFromTracks(VARIANT& tracks);
    // Adds the records to the library in one batch (nothing without a database or records);
    // ids: the keys of the rows added.
    void storeMediaRecords(const std::vector<std::unique_ptr<PCSongRecord>>& songs,
                           const std::vector<std::unique_ptr<PCImageRecord>>& images,
                           std::vector<std::int32_t>& ids);
    // The tracks' records stored in the library (the VARIANT is cleared).
    HRESULT storeTracks(VARIANT& tracks, std::vector<std::int32_t>& ids);
    std::vector<char16_t> cdDrives();
    std::atomic<LONG> discCheck_{1};
    std::atomic<char16_t> currentDisc_{0};

    void commitCrawl();
    // Removes the local songs whose files the walk should have found and did not, and which are
    // gone from the disk. Fires (7, 7) when it removed any.
    HRESULT removeMissingLocalSongs(const std::vector<std::u16string>& found);
    HRESULT importSlideShowFiles(const std::vector<std::u16string>& paths);
    HRESULT importPlaylistFiles(const std::vector<std::u16string>& paths);
    void stopRunningCrawl();
    // Ends a running crawl, hands the walker the crawl's settings and starts the crawl worker:
    // PCWT_OK or the start's failure.
    DWORD startCrawl(BSTR crawlTarget, const std::u16string& formats, LONG freshupdate,
                     long sourceType, long mediaType);
    std::u16string connectedDrive();

    // ---- the portable session (portable.cpp) ----
    void onConnect(const std::u16string& drive);
    void onDisconnect();
    // A player the tracker found while it was being created announced itself before this object
    // subscribed: its connect is posted to this apartment, to run once the creation has returned.
    void postConnectOfAttachedPlayer();
    void connectAttachedPlayer();
    void destroyAttachWindow();
    static LRESULT attachWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void onDeviceProgress(LONG operation, const VARIANT& lParam);
    struct SessionRun;
    static void connectionReadRun(void* argument);
    static void portableCrawlRun(void* argument);
    // Deletes the player's songs, pictures, playlists and slideshows from the library; answers
    // the playlists' deletion.
    HRESULT forgetPlayerRows();
    void connectionRead(IPortableDeviceMgr6* manager);
    void portableCrawl(IPortableDeviceMgr6* manager, const std::u16string& target,
                       const std::u16string& formats);
    // The player's playlist names (getDevicePlaylists) handed to the playlist import: the
    // listing's HRESULT (a failed one imports nothing); `imported` receives the import's.
    HRESULT importDevicePlaylists(IPortableDeviceMgr6* manager, HRESULT& imported);
    // The player-playlist import: reads each ".plp" playlist of the list from the player.
    HRESULT importPlayerPlaylists(IPortableDeviceMgr6* manager,
                                  const std::vector<std::u16string>& names);
    // A departed player's manager is stopped, cleaned up and released on a thread of its own
    // (its copies are forced to the disk first: seconds on a slow player), with the session's
    // workers waited for there; the window thread goes on, and the departure's end comes back
    // to it posted. A connect meanwhile runs after that end.
    std::thread departure_;
    bool departing_ = false;
    // Signalled by the departure's thread as it ends: the exit waits for it with the other runs.
    std::shared_ptr<void> departureEnded_;
    // The exit is waiting for the runs to stop: no read starts, and a departure meanwhile is
    // left to the exit.
    std::atomic<bool> exiting_{false};
    // Waits until every run given has ended, however long that takes, while the calling thread
    // goes on answering its messages (a quit retrieved meanwhile is posted again at the end).
    static void waitAnswering(std::vector<HANDLE> runs);
    std::optional<std::u16string> connectAfterDeparture_;
    bool makeAttachWindow();
    void finishDeparture();
    // Whether a player file may be deleted: below the connected drive's root when the player
    // is a drive, and no "." or ".." step.
    bool isPlayerPath(std::u16string_view path);

    // ---- playlists (playlists.cpp) ----
    HRESULT addPlaylistRow(const std::u16string& name, LONG sourceType,
                           const std::u16string& location, LONG format,
                           const std::u16string& songIDs, LONG* playlistID);
    // Writes a player playlist's file from its entries (evenEmpty: also when it has none).
    HRESULT writePlayerPlaylist(LONG playlistID, bool evenEmpty);
    // 0: the entries of an M3U file appended; 3: the file cannot be opened.
    static int readPlaylistFile(const std::u16string& path, std::vector<std::u16string>& entries);
    // The SongIDs of the entries, songs not in the library added on the way.
    std::vector<std::int32_t> songsOf(const std::vector<std::u16string>& entries, LONG sourceType);

    // ---- the folder monitor (monitor.cpp) ----
    struct MonitorRun;
    static void monitorRun(void* argument);
    void startMonitor(const std::u16string& folder);
    // Ends the monitor worker (it watches its stop event) and closes its change handle.
    void stopMonitor();
    // One pass: songs below the folder whose files are gone are removed, the folder crawled.
    void crawlMonitoredFolder(const std::u16string& folder);
    std::u16string monitorExtensions();

    // ---- media items and slideshow rows (media.cpp) ----
    // "Image", "Audio" or empty: the kind of the tag server registered for the extension.
    std::u16string mediaKind(std::u16string_view path);
    HRESULT addSlideShowRow(const std::u16string& name, LONG sourceType, const std::u16string& path,
                            LONG* slideshowID);
    HRESULT addImageItem(const std::u16string& path, LONG sourceType, LONG* mediaID);

    // ---- slideshow documents and their editing (slideshow.cpp) ----
    // The document's place: source type 1 the path itself, 4 the player drive's root and the
    // path's file name (a drive player only); E_FAIL otherwise.
    HRESULT resolveSlideshowPath(std::u16string_view path, LONG sourceType,
                                 std::u16string& location);
    // 4 (on the player) or 1 (local).
    LONG classifyMediaPath(std::u16string_view path);
    HRESULT writeEmptySlideshow(const std::u16string& location);
    // A new, empty, open slideshow recordset as the parse recordset.
    HRESULT createSlideshowRecordset();
    // The slideshow being edited: built by the last parseXML, shared by its clones.
    com::ComPtr<_Recordset> slideshow_;

    // ---- items (items.cpp) ----
    // The deletion of one song or picture, shared by the single and list removals and the
    // deletion queue. readOnly: set when a local file was kept.
    HRESULT deleteSongItem(IPortableDeviceMgr6* manager, std::int32_t songID, LONG delCompl,
                           LONG updateDB, bool& readOnly);
    HRESULT deleteImageItem(IPortableDeviceMgr6* manager, std::int32_t imageID, LONG delCompl,
                            LONG updateDB, bool& readOnly);
    template <class DeleteRow>
    static HRESULT deleteRowAndLocalFile(const std::u16string& path, bool& readOnly,
                                         DeleteRow deleteRow);
    template <class DeleteRow>
    HRESULT deletePlayerFileThenRow(IPortableDeviceMgr6* manager, const std::u16string& path,
                                    LONG updateDB, DeleteRow deleteRow);
    using ItemDeletion = HRESULT (CPCContentMgr6::*)(IPortableDeviceMgr6*, std::int32_t, LONG, LONG,
                                                     bool&);
    // A player's song of a run (updateDB 0): the player's manager removes it at the run's end
    // (refreshDeviceDB 0), so its library row waits for that end.
    struct PlayerRunRow {
        std::u16string path;
        std::function<HRESULT()> deleteRow;
    };
    // What a run's end did to its player's songs, per song.
    struct PlayerRunOutcome {
        std::vector<std::u16string> gone, stay;
    };
    // The library rows of a run's player songs once `ended` is the end's answer: a song's row
    // goes only where the song went from the player.
    static PlayerRunOutcome settlePlayerRun(std::vector<PlayerRunRow>& rows, HRESULT ended);
    // The event text of a run's end: its failures in decimal, then, where the player failed
    // (the run's end, or a song it refused at once), the cause and each song of the run's end as
    // "gone" or "stays".
    static std::u16string runEndText(long failures, HRESULT cause, const PlayerRunOutcome& outcome);
    // The run this thread is going through, if any: its player's songs join it.
    static thread_local std::vector<PlayerRunRow>* playerRun_;
    // A single removal: the item, then the error report and the library's change event.
    HRESULT removeOneItem(LONG id, LONG delCompl, ItemDeletion deletion);
    // The string of a removal's failure `hr` (`fromPlayer`: the player's manager failed it).
    static UINT removalFailureText(HRESULT hr, bool fromPlayer);
    // A list removal: every id in the comma-separated list, one refresh of the player's database.
    HRESULT removeListedItems(VARIANT ids, LONG delCompl, ItemDeletion deletion);
    HRESULT writeBackSongMetadata(const std::vector<std::int32_t>& songIDs);
    // 1 when the file's attributes can be read and it is not read-only, else 0.
    static LONG fileEditable(const std::u16string& path);

    // ---- copied files (copies.cpp) ----
    struct QueuedCopy {
        std::u16string source, destination;
        LONG sourceType = 0, destinationType = 0;
    };
    // The kind of a file by its extension and the supported formats (read once).
    struct MediaKinds {
        MediaKinds();
        // "Audio", "Image" or empty.
        std::u16string of(std::u16string_view path) const;
        std::u16string audio, image;
    };

    // ---- deletion queue (deletion_queue.cpp) ----
    struct QueuedDeletion {
        LONG id = 0, complete = 0, mediaType = 0, source = 0;
    };
    static void deletionRun(void* argument);
    void runDeletions(IPortableDeviceMgr6* manager);
    HRESULT startDeletionRun();

    std::unique_ptr<PCWorkerThread> crawlWorker_;
    std::atomic<LONG> localCrawl_{0};
    std::atomic<bool> crawlCancelled_{false};
    std::atomic<bool> walkCut_{false};  // stopLocalCrawlThread: the commit purges nothing
    // The running crawl has told its clients it ended (its commit, or a stop member did).
    std::atomic<bool> crawlEndReported_{true};
    std::atomic<LONG> freshUpdate_{0};
    std::mutex stateMutex_;  // the connected drive text, read by workers
    std::atomic<LONG> needLocalDiskCrawl_{0};
    bool databaseCreated_ = false;
    std::u16string connectedDrive_;
    std::u16string lastCrawlPath_;
    std::u16string monitoredFolder_;
    LONG sessionId_ = -1;

    // The portable session: the device manager and its subscription live on the apartment
    // thread; each worker holds a reference of its own.
    std::unique_ptr<PCWorkerThread> connectionWorker_;
    std::unique_ptr<PCWorkerThread> portableWorker_;
    std::atomic<LONG> deviceRead_{0};
    // Set by a departure and by the exit: the session's reads stop at their next step.
    std::atomic<bool> stopReads_{false};
    HWND attachWindow_ = nullptr;  // carries the posted connect of an already attached player
    // Transfer bookkeeping, written by sendFileToDevice and by the device manager's events
    // (which may come from its copy worker).
    std::atomic<LONG> transferUpdateDB_{0};
    std::atomic<LONG> capturedRecord_{-1};
    // The device-database update flag of the removals.
    LONG deviceDBUpdate_ = 1;
    std::vector<QueuedCopy> copyQueue_;
    std::unique_ptr<PCWorkerThread> deletionWorker_;
    std::unique_ptr<PCWorkerThread> monitorWorker_;
    HANDLE monitorHandle_ = nullptr;
    // A crawl is started from the apartment and from the folder monitor.
    std::recursive_mutex crawlStartMutex_;
    std::mutex deletionMutex_;
    std::vector<QueuedDeletion> deletionQueue_;
};

}  // namespace talmo::catalog
