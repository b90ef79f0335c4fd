// The main program's link to the application control: it creates the control and its four
// children, listens to the content and portable events through two dispatch sinks, owns the
// program's own library database connection and song model, and runs the commands the windows
// give the player (transfers, crawls, removals, free space).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desk/desk_api.h"
#include "device_link_host.h"
#include "music_db.h"
#include "option_info.h"
#include "seams.h"
#include "song_model.h"
#include "volume_soundness.h"
#include "win/comutil.h"

// The progress record sent to the status dialog with WM_COPYDATA (dwData 3024).
#pragma pack(push, 1)
struct DEVICE_PROGRESS_DATA {
    std::uint32_t m_nKind;
    std::uint32_t m_nReserved1;
    std::uint32_t m_nPhase;
    char16_t m_szText1[520];
    char16_t m_szText2[520];
    std::uint32_t m_nValue;
    std::uint32_t m_nReserved2[3];
    std::uint32_t m_nHint;
    std::uint32_t m_nSubHint;
    std::uint32_t m_nReserved3;
};
#pragma pack(pop)
static_assert(sizeof(DEVICE_PROGRESS_DATA) == 2120);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nPhase) == 8);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_szText1) == 12);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_szText2) == 1052);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nValue) == 2092);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nReserved2) == 2096);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nHint) == 2108);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nSubHint) == 2112);
static_assert(offsetof(DEVICE_PROGRESS_DATA, m_nReserved3) == 2116);
inline constexpr ULONG_PTR COPYDATA_DEVICE_PROGRESS = 3024;

// The handlers of the content events (DISPIDs 1 to 6, in this order).
class IContentUtilsEventHandler {
  public:
    virtual std::int32_t onLocalCrawlStatus(LONG phase, BSTR currentCrawlPath, LONG percentage) = 0;
    virtual std::int32_t onLocalCrawlDone() = 0;
    virtual std::int32_t onPortableCrawlStatus(LONG phase, BSTR currentCrawlPath,
                                               LONG percentage) = 0;
    virtual std::int32_t onPortableCrawlDone() = 0;
    virtual std::int32_t onContentChanged(LONG hint, LONG subhint, BSTR eventData) = 0;
    virtual std::int32_t interProcessSongIDs(LONG hint, LONG subhint, BSTR songids) = 0;

  protected:
    ~IContentUtilsEventHandler() = default;
};

// The handlers of the portable events (DISPIDs 1 to 9); each does nothing by default.
class IPortableEventHandler {
  public:
    virtual std::int32_t onConnect(LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onDisconnect(LONG, LONG) { return 0; }
    virtual std::int32_t onTransferFileProgress(LONG, LONG, BSTR, BSTR, LONG, LONG, LONG, LONG) {
        return 0;
    }
    virtual std::int32_t onTransChange_PlayRecord(LONG, LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onTransChange_RepeatState(LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onTransChange_MuteState(LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onTransChange_VolumeLevel(LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onTransChange_TrackTime(LONG, LONG, LONG, LONG) { return 0; }
    virtual std::int32_t onTransChange_PlaylistIndex(LONG, LONG, LONG) { return 0; }

  protected:
    ~IPortableEventHandler() = default;
};

class CEventSink;
namespace devicelink {
class CTemporariesSweep;

// One pass of the window thread's waiting messages inside the link's own work. The program's
// close may run in it and end the program's loop with a quit: that quit is left waiting for the
// loop, never taken here.
void PumpWaitingMessages();
}  // namespace devicelink

// The file operations that move the player's playlist files (Windows-form paths; TRUE when done).
class IPlaylistFileOps {
  public:
    virtual ~IPlaylistFileOps() = default;
    virtual BOOL Move(const std::u16string& from, const std::u16string& to);
    virtual BOOL CreateFolder(const std::u16string& path);
    virtual BOOL RemoveFolder(const std::u16string& path);
    virtual BOOL Delete(const std::u16string& path);
};

class CDeviceClient : public IContentUtilsEventHandler,
                      public IPortableEventHandler,
                      public IDeviceLink {
  public:
    // The settings are the application's (read for the player's limits and tag widths).
    explicit CDeviceClient(OPTION_INFO& options);
    virtual ~CDeviceClient();
    CDeviceClient(const CDeviceClient&) = delete;
    CDeviceClient& operator=(const CDeviceClient&) = delete;

    // ---- Control and database
    HRESULT CreateControl() override;
    std::u16string ControlFailure() override { return m_strControlFailure; }
    void DestroyControl() override;
    BOOL OpenMusicDB() override;
    void CloseMusicDB() override;
    void NotifyUILoaded() override;
    void AnnounceCDsOnce() override;
    void SetWindowsMade(bool made) override;
    void StopCrawlsAndTransfer() override;
    int IsAnyConnected() override;
    int WasConnected() { return m_bConnected; }
    // The window's messages go to its message window.
    void SetLibraryWnd(ILibraryWindow* window) override {
        m_pLibraryWnd = window;
        m_hLibraryWnd = window ? window->GetSafeHwnd() : nullptr;
    }
    IUnknown* GetControlObject() override { return m_pAppCtrl.get(); }
    ISongManager* GetSongManager() override { return &m_songs; }
    CSongManager& Songs() { return m_songs; }
    CMusicDB& GetMusicDB() override { return m_db; }
    int IsTransferRunning() override { return m_bTransferring; }
    bool PlayerTakesNoWrites() override;
    std::u16string GetDeviceRoot() override;
    // The host's playback engine announces the inserted audio CDs to the control.
    void AnnounceInsertedCDs();
    talmo::com::ComPtr<IPCContentUtils6_CE001> GetContentUtils();
    talmo::com::ComPtr<IPCPortable6_CE001> GetPortable();
    // Where the client's trace lines go (the program's trace file); none by default.
    std::function<void(std::u16string_view)> trace;
    // Runs on the worker that removes the stale temporaries, before its walk, with the walk's
    // stop flag (tests hold the walk with it, as a long walk that still hears a stop); none by
    // default.
    std::function<void(const std::atomic<bool>& stop)> beforeTemporariesWalk;
    // Waits for the removal of the stale temporaries a connect started, and traces what it
    // removed (a send asks it to stop and waits for it first: the walk never meets a send's own
    // temporary).
    void WaitForTemporariesSweep();

    // ---- Id texts
    static std::u16string JoinSongIDs(const std::vector<std::uint32_t>& ids);
    static std::u16string JoinListEntrySongIDs(const SongEntryList& list);
    std::u16string GetPlaylistsSongIDs(const std::vector<std::uint32_t>& playlistIds) override;
    static std::u16string SortUniqueSongIDs(const std::u16string& ids);
    static std::u16string UnionSongIDLists(const std::u16string& a, const std::u16string& b);

    // ---- Status
    int ShowBusyStatus(int show, int choice);
    void HideBusyStatus();
    void SetStatusDlgWnd(HWND dialog) { m_hStatusDlg = dialog; }
    void SendProgressToStatusDlg(const DEVICE_PROGRESS_DATA* record);

    // ---- Transfers and space
    HRESULT transPortableFromPC(const std::u16string& ids, int sourceType, int destinationType,
                                int overwrite, int kind) override;
    int TransferQueuedSongs();
    void TransferCancel() override { Cancel(); }
    int Cancel();
    int GetMusicFreeSpace(DWORD sendKB, DWORD playerKB, DWORD& shortKB) override;
    void TellNoRoomForSongs(const std::u16string& ids, DWORD copyKB, DWORD deleteKB,
                            DWORD shortKB) override;
    // What a send is refused with when the player's disk has no room for its songs.
    static constexpr HRESULT kNoRoomOnPlayer = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    // What a send is refused with when the player's free space could not be read (a code with
    // the customer bit: neither the system nor the control answers it).
    static constexpr HRESULT kFreeSpaceUnread = static_cast<HRESULT>(0xE0F70001u);
    DWORD GetDiskFreeSpace() override;
    DWORD GetDiskTotalSpace() override;

    // ---- Crawls and removals
    // Crawls the target; with a PlaylistID, every file that crawl adds goes into that playlist
    // when it ends. 0 when the control refused it (then nothing is remembered for it).
    int CrawlLocalDrive(const std::u16string& target, std::uint32_t playlistID = 0);
    int CrawlPortable(int unused);
    int CrawlDataCD(char16_t letter);
    int StartPortableCrawlTimer(UINT delay, UINT kind);
    int KillPortableCrawlTimer();
    int IsPortableCrawlTimerSet() { return m_nCrawlTimer != 0; }
    HRESULT RemoveMusicItems(const std::u16string& ids, LONG deleteFlag);
    HRESULT removeMusicItemsEx(const std::u16string& ids, LONG deleteFlag);
    static std::u16string GetCDVolumeLabel(char16_t letter);

    // ---- Player playlists
    int SyncDevicePlaylists(int show) override;
    int SendPlaylistToDevice(std::uint32_t playlistID, const std::u16string& name);
    void SetPendingPlaylist(int flag, const std::vector<std::uint32_t>& playlistIds);
    void RebuildDevicePlaylists(int wait);
    // Puts the player's playlist files in the library's playlist order (the rest by name after
    // them). 1 when done; 0 leaves `playlistorder` at 1 and every playlist file in
    // "Media\Playlist" or "Media\Playlist.tmp" (the next run merges the second back).
    int ReorderPlaylistFiles();

    // ---- Player files
    int GetDeviceGUID(std::u16string& text) override;
    int SaveDeviceGUID(const std::u16string& text) override;
    void VerifyDeviceDB();
    // Whether the player's volume must be checked before it takes a write: the one answer the
    // windows ask, from the player's volume soundness (its database's files read whole at the
    // connection's first question, a second name beside them, the driver's read-only turn, or
    // the damage the storage link reported). False for a player the control alone reaches.
    bool VolumeMustBeChecked();
    // Tells a command refused because the player's volume must be checked (each time).
    void TellVolumeCheckRefusal();
    // What the user is told of a volume that must be checked: the damage an unplug left, or the
    // read-only turn its driver took after an error.
    std::u16string VolumeCheckText();
    static constexpr UINT kVolumeDamagedText = 797, kVolumeTurnedReadOnlyText = 841;
    static constexpr UINT kSpaceFreedText = 909, kSpaceFreedUnnamedText = 910;
    int RecoverMBX();
    int CopySupportFiles();
    int CopySystemFiles();
    // The same on the player's root as read before: callable off the window thread (a message
    // box goes to the window thread through the host).
    int CopySupportFiles(const std::u16string& root);
    int CopySystemFiles(const std::u16string& root);
    int GetFirmwareVersion(std::u16string& firmware, std::u16string& language, std::u16string& mode,
                           std::u16string& productId) override;
    void EjectDevice() override;
    // 1 when the root ("E:\\") is a removable drive answering a player's identity.
    static int IsPlayerDrive(const std::u16string& root);
    void ShowDeviceProperties();
    void RunCleanupAll() override;
    void RunCleanupPlaylists(const std::vector<std::uint32_t>& playlistIds) override;

    // ---- The program around the link (none installed: every call does nothing). Not owned.
    void SetHost(IDeviceLinkHost* host) { m_pHost = host; }
    IDeviceLinkHost& Host();
    // The file operations the playlist reordering makes (tests record and fail them). Not owned.
    void SetPlaylistFileOps(IPlaylistFileOps* ops) { m_pFileOps = ops; }
    // The pause after a connect before the player's firmware text can be read: the connection's
    // later steps wait for it on a timer; a read within it waits for what is left.
    DWORD m_nFirmwareReadDelayMs = 1000;
    // The wait before the rebuilt playlists are sent (the player settles after a transfer).
    DWORD m_nRebuildWaitMs = 4500;

    // ---- Event handlers (on the user-interface thread; each answers 0).
    std::int32_t onLocalCrawlStatus(LONG phase, BSTR path, LONG percentage) override;
    std::int32_t onLocalCrawlDone() override;
    std::int32_t onPortableCrawlStatus(LONG phase, BSTR path, LONG percentage) override;
    std::int32_t onPortableCrawlDone() override;
    std::int32_t onContentChanged(LONG hint, LONG subhint, BSTR eventData) override;
    std::int32_t interProcessSongIDs(LONG hint, LONG subhint, BSTR songids) override;
    std::int32_t onConnect(LONG sessionID, LONG error, LONG version) override;
    std::int32_t onDisconnect(LONG sessionID, LONG error) override;
    std::int32_t onTransferFileProgress(LONG error, LONG command, BSTR source, BSTR destination,
                                        LONG currentData, LONG currentSize, LONG totalData,
                                        LONG totalSize) override;
    // The failure reason of a transfer error code (0 for none).
    static std::uint8_t TransferFailReason(std::uint32_t error);
    // What the player's side answers while the player's volume must be checked (the HRESULT of
    // a corrupt disk): nothing is written to it.
    static constexpr HRESULT kVolumeNeedsCheck = static_cast<HRESULT>(0x80070571u);
    // The library window's message window (the library's messages go there; 0 for none).
    HWND m_hLibraryWnd = nullptr;
    // The pauses of the events (tests shorten them).
    DWORD m_nCompletionWaitMs = 4500;
    DWORD m_nDisconnectWaitMs = 500;
    DWORD m_nRetryWaitMs = 100;

    // The player's free-space reserve in KB for a record limit.
    static DWORD FreeSpaceReserveKB(std::int32_t maxRecords);
    // The folder on the player for an artist (one path component under Media\Music).
    static std::u16string DestinationOf(const std::u16string& root, const CSongItem& song);

    // The state the windows read (the names say what they hold).
    std::u16string m_strDeviceRoot;
    int m_bPreparingTransfer = 0;
    int m_nTransferKind = 0;
    int m_bBusy = 0;
    int m_bStatusShown = 0;
    int m_bCDsAnnounced = 0;
    int m_bTransferring = 0;
    int m_bCancelRequested = 0;
    std::u16string m_strLastProgressFile;
    int m_nLastProgressPercent = 0;
    // The source of the copy begun last: the next copy begins only once it ended.
    std::u16string m_strCopyBegun;
    // A song stood under that copy's destination when it began: until the copy ends, the name
    // shows the old song, not the copy.
    bool m_bCopyOverASong = false;
    void copyEnded();
    // Whether the copy of `entry` to `destination` may replace the player song `partner`: one
    // inside the music folder of a drive, neither the copy itself nor the song's destination.
    bool replaceable(const CSongItem& partner, const CSongListEntry& entry,
                     const std::u16string& destination) const;
    // A copy ended well: its partner is handed to the removal of replaced songs.
    void handPartnerOver(CSongListEntry& entry);
    // The songs handed over leave the player, each record before its file.
    void removeReplacedSongs();
    std::uint64_t m_nQueuedBytes = 0;
    HWND m_hStatusDlg = nullptr;
    ILibraryWindow* m_pLibraryWnd = nullptr;
    UINT_PTR m_nCrawlTimer = 0;
    int m_bConnected = 0;
    // How many times a player has left: what a departure cut short tells nothing to the next
    // connection.
    std::uint64_t m_nDepartures = 0;
    // The player's own connect has been handled (its nodes are in the library window); a
    // crawl-done that comes before it waits for it.
    int m_bConnectHandled = 0;
    int m_bCrawlDoneWaiting = 0;
    int m_bRemovePending = 0;
    int m_bDeviceDBChanged = 0;
    int m_bAddCrawledToPlaylist = 0;
    std::uint32_t m_nCrawlPlaylistID = 0;
    std::set<std::u16string> m_setCrawledPaths;
    // The playlist crawl's folder (only files below it are its own), the local crawls started
    // whose end has not been reported yet, and how many of those ends belong to crawls started
    // before the playlist crawl.
    std::u16string m_strCrawlTarget;
    int m_nLocalCrawlsRunning = 0;
    int m_nCrawlEndsBefore = 0;
    // The player is being read: the library's store of its rows is part of that read.
    bool m_bReadingPlayer = false;
    int m_bOldDeviceDB = 0;
    // A listing of the player's folders asked of the content manager: its end comes first, then
    // its result (the reverse order of a connection's read of the player's database). That result
    // is the listing's own, and a failed one means the listing's database was not saved, which
    // another listing would not change: it is told, never answered by another listing.
    enum class PlayerListing { none, asked, ended };
    PlayerListing m_playerListing = PlayerListing::none;
    // The player went while it was being read: the read's result, when it comes before another
    // connection, is that departure's (a failure told as the player gone).
    bool m_bReadCutByDeparture = false;
    int m_bRebuildPlaylists = 0;
    std::vector<std::uint32_t> m_arRebuildPlaylists;
    // A send to the player was started and has not ended yet, and when the last one ended: a
    // departure during a send, or just after one whose copies failed with it, is told to the
    // user.
    bool m_bSendRunOpen = false;
    std::chrono::steady_clock::time_point m_tSendRunEnded{};
    // A departure ended a send: the rows of its copies that the library still stores are that
    // send's, and open no status over the message that tells it, until the next send or crawl.
    bool m_bSendEndedByDeparture = false;
    // The player's need of a volume check was told unprompted since it connected (its
    // connection, a listing); a refused command is told each time.
    bool m_bVolumeCheckTold = false;
    // The songs of the last send that reached the player but not its song list (its database
    // was full): told at the send's end, and the status line keeps saying so.
    long long m_nUnlistedSongs = 0;
    // The songs of the last send that were not copied because the player's song list had no
    // room to record them: told once, at the send's end.
    long long m_nSongsNotSentForRoom = 0;
    // How many the last send's end told were not sent for room: the status line keeps saying so
    // until the next send.
    long long m_nSongsNotSentForRoomTold = 0;
    // The songs of the send under way that were not sent, by failure reason (those the song
    // list had no room for aside: they are told on their own), and how many the last send's end
    // told: told once at the send's end, and the status line keeps saying so.
    std::map<std::uint8_t, long long> m_notSent;
    // The player paths of the older copies of replaced songs whose removal failed in the send
    // under way: both copies stay on the player until the user deletes one.
    std::vector<std::u16string> m_replacedStayed;
    // Why the application control could not be created, as its creation said (empty: unsaid).
    std::u16string m_strControlFailure;
    long long m_nSongsNotSentTold = 0;
    // How long after a send's end its failed copies are still put down to a departure.
    std::chrono::milliseconds m_unplugWindow{30000};

  protected:
    // The sinks as created (null before CreateControl or after DestroyControl).
    CEventSink* ContentSink() { return m_pContentUtilsSink.get(); }
    CEventSink* PortableSink() { return m_pPortableSink.get(); }
    HWND HiddenWindow() { return m_hWnd; }

  private:
    friend class CEventSink;
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void releaseInterfaces();
    void note(std::u16string_view line);
    void unadvise(std::unique_ptr<CEventSink>& sink, IDispatch* child);
    // Reads the player root into m_strDeviceRoot.
    HRESULT readDeviceRoot();
    void sendProgress(std::uint32_t kind, std::uint32_t phase, const std::u16string& text,
                      std::uint32_t value, std::uint32_t hint, std::uint32_t subhint);

    int sendPlaylist(std::uint32_t playlistID, const std::u16string& name,
                     const SongEntryList& songs, std::uint32_t oldPlayerID, bool partners);
    void setStatus(UINT id, const std::u16string& arg);
    IPlaylistFileOps& fileOps();
    void onTransferCompletion(const std::u16string& ids);
    // The connection's steps after the player's pause: its values, its files, the windows.
    void finishConnect();
    // The departure's steps after it settled: the windows and the model lose the player.
    void finishDisconnect();
    // The hidden window's timers that end the player's pause after a connect and after it left.
    static constexpr UINT_PTR kConnectTimerID = 2, kDisconnectTimerID = 3;
    int m_bDisconnectPending = 0;
    void markFailed(std::uint32_t key, CSongListEntry& entry, std::uint32_t error,
                    std::uint64_t totalData, std::uint64_t totalSize, const std::u16string& source);
    void transferStatus(const CSongListEntry& entry, std::uint64_t totalData,
                        std::uint64_t totalSize, const std::u16string& source);
    void sendLibrary(UINT msg, WPARAM wParam, LPARAM lParam);
    // The send's end; `failed`: its queue ended with a failure.
    void closeSendRun(bool failed);
    // The text `many` (or `one` for a single song) with the count of unlisted songs.
    std::u16string unlistedText(UINT many, UINT one) const;
    std::u16string notSentForRoomText(long long songs, UINT many, UINT one) const;
    // The status line and the message saying how many songs the song list refused.
    void tellUnlisted();
    // The status line and the message saying how many songs were not sent for want of room in
    // the song list.
    void tellNotSentForRoom();
    // Tells the user that a listing of the player could not save its song list on the player.
    void tellListingNotSaved();
    // Tells, once a connection, that the player's volume must be checked and repaired; `soon`:
    // from the message loop (tellSoon), so that the caller goes on before it is answered.
    void tellVolumeNeedsCheck(bool soon = false);
    // The storage link found the player's volume must be checked: kept until the player goes.
    void noteVolumeMustBeChecked();
    // Shows songs a send did not copy as failed on the Transfers list (each one listed if it
    // was not yet), with the reason, and notes each in the trace; `countForEnd`: the send's end
    // tells them (otherwise a message of their own does). Answers how many it listed so.
    long long markRefused(const std::vector<std::uint32_t>& songIDs, HRESULT refusal,
                          bool countForEnd = false);
    // Notes in the trace a song the player did not take; `countForEnd`: counted for the send's
    // end.
    void noteNotSent(const std::u16string& source, std::uint32_t error, bool countForEnd);
    // Tells once, at a send's end, how many of its songs were not sent and why; the status line
    // keeps saying so.
    void tellNotSent();
    // Tells the older copies of replaced songs that stayed on the player beside their new ones
    // (their removal failed), once, at the send's end or, where the send's rows follow it, then.
    void tellReplacedStayed();
    // Starts the removal of the temporaries that copies cut short left in the folders the
    // transfers write to (a drive player only) on a worker; each one is noted in the trace when
    // the worker's end reaches the window thread. A removal still running is stopped first.
    void removeStaleTemporaries();
    // Asks a running removal to stop (the player went); it is waited for by the next one.
    void stopTemporariesSweep();
    // Traces the temporaries the worker removed and not traced yet.
    void noteSweptTemporaries();
    static constexpr UINT kTemporariesSwept = 0x8031;  // WM_APP + 0x31
    // A message box of the link's, or held until the windows are made (SetWindowsMade).
    void tell(const std::u16string& text, UINT style);
    // The same box shown from the message loop: the caller goes on at once, whatever box is
    // being read.
    void tellSoon(const std::u16string& text, UINT style);
    // Tells the messages held while the windows were made, in their order.
    void tellHeld();
    static constexpr UINT kTellHeld = 0x8032;  // WM_APP + 0x32
    bool m_bWindowsMade = true;
    std::vector<std::pair<std::u16string, UINT>> m_heldMessages;

    // What is known of the player's volume since it connected (kept across a connection's
    // events, whichever of the listing and the connection comes first; forgotten when it goes).
    talmo::devices::VolumeSoundness m_volume;
    OPTION_INFO& m_option;
    IDeviceLinkHost* m_pHost = nullptr;
    IPlaylistFileOps* m_pFileOps = nullptr;
    CSongManager m_songs;
    CMusicDB m_db{m_songs};
    std::unique_ptr<IStatusThread> m_pStatusThread;
    talmo::com::ComPtr<IPCAppCtrl6_CE001> m_pAppCtrl;
    talmo::com::ComPtr<IDispatch> m_pContentUtils, m_pPortable, m_pPreferences, m_pContentSync;
    std::unique_ptr<CEventSink> m_pContentUtilsSink, m_pPortableSink;
    std::unique_ptr<devicelink::CTemporariesSweep> m_pTemporariesSweep;
    HWND m_hWnd = nullptr;
    // When the player last connected (its firmware text is read a pause after it).
    std::chrono::steady_clock::time_point m_connectedAt;
    DWORD m_owner = 0;
    bool m_bComInitialized = false;
};
