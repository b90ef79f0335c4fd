// The portable object (PCAppPortable6_CE001): the main program's view of the player. It follows
// a device tracker of its own, reports connects and disconnects as events and to script
// callbacks, and answers where the player's volume and folders are.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content_events.h"
#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "plug_watcher.h"
#include "script_callbacks.h"
#include "win/file.h"
#include "win/window.h"

namespace talmo::desk {

inline constexpr UINT UWM_PORTABLE_TRANSFER_STATUS = WM_APP + 5026;
inline constexpr UINT UWM_PORTABLE_CONNECT = WM_APP + 5027;
inline constexpr UINT UWM_PORTABLE_DISCONNECT = WM_APP + 5028;
inline constexpr UINT UWM_PORTABLE_TRANSFER_PROGRESS = WM_APP + 5029;
inline constexpr UINT UWM_PORTABLE_TRANSFER_NEXT = WM_APP + 5030;
inline constexpr UINT UWM_PORTABLE_FIRST_CONNECTION = WM_APP + 5037;
// Copy reports taken on a copying thread are waiting for the owning thread.
inline constexpr UINT UWM_PORTABLE_COPY_REPORTS = WM_APP + 5040;
// The rows of a finished run are written (lParam: the result).
inline constexpr UINT UWM_PORTABLE_RUN_WRITTEN = WM_APP + 5041;
// The callback window's timer that hands a copy over again after the player answered busy (it
// was being listed); its WM_TIMER reaches the control as UWM_PORTABLE_SEND_RETRY.
inline constexpr UINT UWM_PORTABLE_SEND_RETRY = WM_APP + 5042;
inline constexpr UINT_PTR kPortableSendRetryTimer = 5042;

// Command codes of the transfer reports.
inline constexpr LONG kTransferBegin = 20;
inline constexpr LONG kTransferProgress = 21;
inline constexpr LONG kTransferQueueDone = 9990;
// Statuses the queue produces itself.
inline constexpr ULONG kTransferSourceEmpty = 0xCFF9001Fu;
inline constexpr ULONG kTransferSourceMissing = 0xCFF90020u;

// One queued file.
struct TransferEntry {
    std::u16string source;
    LONG sourceType = 0;
    std::u16string destination;
    LONG destinationType = 0;
    // The source's size when it was queued (to the player only): the room check before a start
    // sums these instead of asking the file system about every queued file at once.
    std::uint64_t sourceBytes = 0;
};

class CPCAppPortable : public com::ObjectRoot<CPCAppPortable>,
                       public com::CoClass<CPCAppPortable, CLSID_PCAppPortable6_CE001>,
                       public com::SupportErrorInfoImpl<IPCPortable6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCPortable6_CE001>,
                       public IContentMgrEventCallback {
  public:
    using Interfaces = com::Interfaces<IPCPortable6_CE001, com::As<IDispatch, IPCPortable6_CE001>,
                                       ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"QsDeskView.PCAppPortable6_CE001.1";

    HRESULT FinalConstruct();
    void FinalRelease();

    // ---- Called by the control only ----
    void setContentManager(IPCContentMgr6_CE001* manager);
    void setPreferences(IPCPreferences6_CE001* preferences);
    void setCallbackWindow(HWND window);
    // The connect replay of the control's uiLoaded: once, for a player attached before.
    HRESULT uiLoaded();
    // The attached player's volume root ("E:\"); false while none is attached.
    bool volumeRoot(std::u16string& root);
    // The messages of its range that the callback window passes on (WM_APP+5025 to +5047).
    void handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // ---- IPCPortable6_CE001 ----
    HRESULT transPlay(BSTR bstrFilePath) override;
    HRESULT transStop() override;
    HRESULT transPlayPrevious() override;
    HRESULT transPlayNext() override;
    HRESULT transTogglePause() override;
    HRESULT transToggleMute() override;
    HRESULT transToggleRecord(BSTR path) override;
    HRESULT transToggleFastForward() override;
    HRESULT transToggleRewind() override;
    HRESULT onAdviseConnect(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onUnadviseConnect(LONG cookie) override;
    HRESULT onAdviseDisconnect(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onUnadviseDisconnect(LONG cookie) override;
    HRESULT transferAddFile(VARIANT varSourceFilePath, LONG lSourceType,
                            VARIANT varDestinationFilePath, LONG lDestinationType, LONG lSourceSize,
                            LONG overWrite, LONG* fileExists) override;
    HRESULT transferCancel() override;
    HRESULT unadviseOnContentTransferProgress(LONG cookie) override;
    HRESULT adviseOnContentTransferProgress(VARIANT callbackFn, LONG* cookie) override;
    HRESULT transferStart() override;
    HRESULT transferGetDiskFreeSpace(VARIANT varFilePath, LONG lLocationType,
                                     LONG* pulSize) override;
    HRESULT transferGetDiskTotalSpace(VARIANT varFilePath, LONG lLocationType,
                                      LONG* pulSize) override;
    HRESULT sessionGetSessionID(LONG* pulSessionID) override;
    HRESULT get_sessionIsAnyConnected(LONG* pVal) override;
    HRESULT transChangeVolumeLevel(LONG lVolumePercentage) override;
    HRESULT transferFilesInQueue(LONG* nFiles) override;
    HRESULT getErrorString(ULONG lPCERR, VARIANT* pvarString) override;
    HRESULT onAdviseOnTransChange_MuteState(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onAdviseOnTransChange_PlayRecord(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onAdviseOnTransChange_PlaylistIndex(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onAdviseOnTransChange_RepeatState(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onAdviseOnTransChange_TrackTime(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onAdviseOnTransChange_VolumeLevel(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onUnadviseOnTransChange_MuteState(LONG lCookie) override;
    HRESULT onUnadviseOnTransChange_PlayRecord(LONG lCookie) override;
    HRESULT onUnadviseOnTransChange_PlaylistIndex(LONG lCookie) override;
    HRESULT onUnadviseOnTransChange_RepeatState(LONG lCookie) override;
    HRESULT onUnadviseOnTransChange_TrackTime(LONG lCookie) override;
    HRESULT onUnadviseOnTransChange_VolumeLevel(LONG lCookie) override;
    HRESULT get_versionID(LONG* pVal) override;
    HRESULT playlistGetSize(LONG* plSize) override;
    HRESULT playlistClearAllSongs() override;
    HRESULT playlistClearSingleSong(LONG lSongIndex) override;
    HRESULT playlistLoadPlayList(BSTR bstrDML) override;
    HRESULT playlistInsertSingleSong(LONG lIndex, BSTR bstrDML) override;
    HRESULT playlistGetDML(LONG lIndex, BSTR* pbstrDML) override;
    HRESULT playlistGetIndex(BSTR bstrDML, LONG* plIndex) override;
    HRESULT prefsGetRecordingTypes(VARIANT* pvarSourceType) override;
    HRESULT prefsGetRecordingFormats(VARIANT* pvarFormatTypes) override;
    HRESULT prefsGetRecordingBitRates(LONG lSourceType, LONG lFormatType,
                                      VARIANT* pvarBitRates) override;
    HRESULT getCommMgrState(ULONG mode, ULONG* state) override;
    HRESULT prefsSetActiveRecording(ULONG ulSourceType, ULONG ulSourceNumber, ULONG ulFormatType,
                                    ULONG ulChannels, ULONG ulBitRate,
                                    BSTR bstrDestinationDML) override;
    HRESULT firmwareUpdate(BSTR strFile, LONG bUserPickFile, LONG bAsync) override;
    HRESULT SetRecordingSourceFile(BSTR bstrDML) override;
    HRESULT get_currentSong(VARIANT* pVal) override;
    HRESULT put_currentSong(VARIANT value) override;
    HRESULT get_currentSongIndex(LONG* pVal) override;
    HRESULT put_currentSongIndex(LONG value) override;
    HRESULT get_totalNoOfSongs(LONG* pVal) override;
    HRESULT put_totalNoOfSongs(LONG value) override;
    HRESULT onAdviseOnRecordDone(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onUnAdviseOnRecordDone(LONG cookie) override;
    HRESULT onAdviseOnRecordStatus(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onUnAdviseOnRecordStatus(LONG cookie) override;
    HRESULT stopRecord() override;
    HRESULT onAdviseOnDlgProgWndClose(VARIANT varCallbackFn, LONG* plCookie) override;
    HRESULT onUnAdviseOnDlgProgWndClose(LONG cookie) override;
    HRESULT getPortableID(BSTR* pVal) override;
    HRESULT get_recordingType(LONG* pVal) override;
    HRESULT put_recordingType(LONG value) override;
    HRESULT getFirmwareVersion(BSTR* pVal) override;
    HRESULT prefsGetActiveRecording(VARIANT* recPrefs) override;
    HRESULT get_firstPortableConnectionMade(VARIANT_BOOL* pVal) override;
    HRESULT put_firstPortableConnectionMade(VARIANT_BOOL value) override;
    HRESULT getFileSize(BSTR bstrDML, LONG* plFileSize) override;
    HRESULT verifyDirectory(BSTR bstrDML, LONG* plExists) override;
    HRESULT get_hasBootBlock(LONG* pVal) override;
    HRESULT transGetVolumeLevel(LONG* plVolumeLevel) override;
    HRESULT getVolumeCount(LONG* plVolumeCount) override;
    HRESULT getVolumeDML(LONG lVolumeIndex, BSTR* bstrDML) override;
    HRESULT paramReceiveParameterFile(ULONG ulParameter, BSTR bstrParameterFile) override;
    HRESULT paramSendParameterFile(ULONG ulParameter, BSTR bstrParameterFile) override;
    HRESULT paramDeleteParameter(ULONG ulParameter) override;
    HRESULT get_musicFolder(BSTR* pVal) override;
    HRESULT get_alternateFolder(BSTR* pVal) override;
    HRESULT onAdviseRecoveryDone(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onAdviseFMImageNotFound(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onAdviseRegionalFileNotFound(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onAdvisePBDatabaseFileNotFound(VARIANT callbackFn, LONG* cookie) override;
    HRESULT onUnadviseRecoveryDone(LONG cookie) override;
    HRESULT onUnadviseFMImageNotFound(LONG cookie) override;
    HRESULT onUnadviseRegionalFileNotFound(LONG cookie) override;
    HRESULT onUnadvisePBDatabaseFileNotFound(LONG cookie) override;
    HRESULT RecoverMBX(BSTR bstrDrvLetter) override;
    HRESULT invokeFrmImageDownloadDlg() override;
    HRESULT get_portableReady(LONG* ready) override;
    HRESULT restoreFrmImage(LONG* err) override;
    HRESULT get_photoFolder(BSTR* pVal) override;
    HRESULT get_playlistFolder(BSTR* pVal) override;
    HRESULT transferClear() override;
    HRESULT sourceNotFoundCount(LONG* plSourceFileNotFound) override;
    HRESULT getMissingFiles(VARIANT* pMissingFiles) override;
    HRESULT getDeviceNodeID(BSTR* deviceNodeID) override;
    HRESULT refreshMBX(LONG opCode) override;

    // ---- IContentMgrEventCallback: the transfer queue's report comes later ----
    void localDiskCrawlStatus(LONG, BSTR, LONG) override {}
    void localDiskCrawlDone() override {}
    void portableDiskCrawlStatus(LONG, BSTR, LONG) override {}
    void portableDiskCrawlDone() override {}
    void contentChanged(LONG, LONG, BSTR) override {}
    void interProcessSongIDs(LONG, LONG, BSTR) override {}
    void operationProgressStatus(LONG wParam, LONGLONG lParam) override;
    void mtpCommandStatus(LONG) override {}
    void portableDeleteStatus(BSTR, LONG) override {}
    void transferFileDone() override {}

    com::ConnectionPoint events{*this, DIID__IPCPortableEvents6_CE001};

  private:
    void connected();
    void disconnected();
    void releaseTracker();
    HRESULT folder(const char16_t* value, BSTR* out);
    // Joins a volume root ("E:\") and a folder value without doubling the backslash.
    static std::u16string underRoot(const std::u16string& root, std::u16string folder);
    HRESULT diskSpace(VARIANT path, LONG location, LONG* size, bool free);
    bool post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    IDispatch* self() { return static_cast<IPCPortable6_CE001*>(this); }

    // ---- Transfer queue (transfer_queue.cpp) ----
    // A copy report as read from the copying thread's record.
    struct CopyReport {
        UINT kind, done, size, status;
    };
    HRESULT processNextTransfer();
    // Ends the run with its one queue-finished report, carrying `status` (0 only when every
    // entry went through).
    void finishRun(ULONG status, bool tellContentManager);
    void runWritten(HRESULT written);
    void reportRunEnd(ULONG status);
    void stopRunWriter();
    // Whether the player can take the queued files and its database's growth; otherwise the
    // shortfall in kilobytes.
    bool playerHasRoom(LONGLONG& shortfallKb);
    void endTransferNow(ULONG status);
    void fireTransferProgress(LONG command, ULONG status);
    void endOfTransfer(LONG command, ULONG status);
    void sendAhead();
    // The player answered busy to the hand-over of the current entry: it goes back to the front
    // of the queue and the callback window's timer hands it over again. False when no timer
    // could be set (not on the window's thread).
    bool retrySendLater();
    void stopSendRetry();
    void retrySend();
    void takeCopyReport(const CopyReport& report);  // any thread
    void drainCopyReports();
    void applyCopyReport(const CopyReport& report);
    void startPcCopy(const std::u16string& source, const std::u16string& destination);
    void stopPcCopy();
    static DWORD pcCopyProgress(LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER,
                                LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID data);

    std::deque<TransferEntry> queue_;
    std::optional<TransferEntry> current_;
    std::u16string currentSource_, currentDestination_;
    bool running_ = false;
    // Set by transferCancel while copies are out: their end reports lead to the finished report.
    int cancelledCopiesOut_ = 0;
    // The next entry, handed to the device manager while the current file is being forced to
    // the disk (its copy overlaps that flush); it becomes the current entry at that file's end.
    std::optional<TransferEntry> ahead_;
    bool stopAfterAhead_ = false;  // a fatal status came while an entry was out ahead
    bool sendWaiting_ = false;     // the front entry waits for the player's listing to end
    int fullReports_ = 0;          // progress reports at 100 % of the current file
    bool forcingManager_ = false;  // the device manager reports 100 % before and after a flush
    // From transferStart until its queue-finished report, with the first failure of the run.
    bool runOpen_ = false;
    ULONG runFailure_ = 0;
    // The rows of the ended run being written on their own thread, and the status it ends with.
    bool runWriting_ = false;
    ULONG runEndStatus_ = 0;
    std::atomic<HRESULT> runWrittenResult_{S_OK};
    std::thread runWriter_;
    LONGLONG shortfallKb_ = 0;  // of the last start refused for want of room
    LONG currentIndex_ = -1;
    LONG queuedCount_ = 0;
    LONG totalQueuedKb_ = 0;
    LONG transferredKb_ = 0;
    LONG completedBaseKb_ = 0;
    LONG fileDoneKb_ = 0;
    LONG fileSizeKb_ = 0;
    ULONG lastStatus_ = 0;
    LONG lastCommand_ = 0;
    LONG sourceNotFound_ = 0;
    std::vector<std::u16string> missingFiles_;
    std::mutex reportsMutex_;
    std::deque<CopyReport> reports_;
    std::thread copier_;
    std::atomic<bool> cancelPcCopy_{false};

    std::atomic<HWND> window_{nullptr};
    com::ComPtr<IPCPlugWatcher6_CE001> tracker_;
    com::ComPtr<com::DispatchSink> trackerSink_;
    DWORD trackerCookie_ = 0;
    com::ComPtr<IPCContentMgr6_CE001> manager_;
    std::unique_ptr<ContentMgrEventSink> managerSink_;
    com::ComPtr<IPCPreferences6_CE001> preferences_;
    std::u16string nodeId_;
    LONG sessionId_ = -1;
    LONG versionId_ = -1;
    bool firstConnection_ = false;
    bool connectReplayed_ = false;
    std::u16string currentSong_;
    LONG recordingType_ = -1;

  public:
    // The last bitmap the control's getBitmapInfo read, for the splash screen.
    LONG bitmapWidth = 0, bitmapHeight = 0;

  private:
    ScriptCallbackList connect_, disconnect_, transferProgress_, muteState_, playRecord_,
        playlistIndex_, repeatState_, trackTime_, volumeLevel_, recordDone_, recordStatus_,
        progressClosed_, recoveryDone_, imageNotFound_, regionalNotFound_, databaseNotFound_;
};

}  // namespace talmo::desk
