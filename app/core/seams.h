// The main program's seams to the device link, the playback engine and the two skinned windows.
// Each holds exactly the calls the frame and the application make on them; the subsystems
// implement them, and the program installs one factory that makes them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/comutil.h"

class CMusicDB;
struct CNodeRecord;
// The player window's playlist control; defined by the player window's subsystem.
class CPlaylistCtrl;
class ILibraryWindow;
class IPlayerWindow;
class CCddbClient;
class ISongManager;
struct CSongItem;
struct IPCAppCtrl6_CE001;
struct IUnknown;

// The playback engine's record of one CD drive and its CD database match.
struct CCDDriveInfo {
    int m_nDrive = 0;         // the engine's drive index
    char16_t m_chLetter = 0;  // upper case
    std::u16string m_strDescription;
    int m_bDiscReady = 0;              // 1 while a disc is inserted
    int m_nDiscKind = 1;               // 1 no audio disc, 2 audio disc
    int m_bDataCDCrawled = 0;          // 1 once the library crawled the data disc of the drive
    std::set<int> m_setCheckedTracks;  // 0-based rows checked for ripping
    // The disc the CD database matched and the list of possible discs (null without a look-up).
    talmo::com::ComPtr<IUnknown> m_pDisc, m_pDiscs;
    std::vector<int> m_arTracks;                  // the disc's track numbers
    std::vector<std::u16string> m_arTrackTitles;  // and their names from the look-up
    std::u16string m_strDiscText3, m_strDiscText2, m_strDiscText1;
    std::u16string m_strCategory2, m_strGenre, m_strArtist, m_strAlbum;
    std::u16string m_bstrToc;  // the disc's table of contents as handed to the CD database
    int m_nLookupState = 0;
    int m_bLookupFailed = 0;  // 1 while the disc's last look-up got no answer from the service
};

// The device link's client (CDeviceClient): the application control and the library database.
class IDeviceLink {
  public:
    virtual ~IDeviceLink() = default;
    // Compacts the library, then creates the application control and its children.
    virtual HRESULT CreateControl() = 0;
    // Why CreateControl failed, as the system told it (a module that could not be loaded and
    // why); empty when it said nothing.
    virtual std::u16string ControlFailure() { return {}; }
    // Closes the database, cancels a running transfer and releases the control.
    virtual void DestroyControl() = 0;
    // Opens the main program's own database on the control's MusicDBFullPath (and widens it).
    virtual BOOL OpenMusicDB() = 0;
    virtual void CloseMusicDB() = 0;
    virtual void NotifyUILoaded() = 0;
    virtual void SetLibraryWnd(ILibraryWindow* window) = 0;
    virtual int IsAnyConnected() = 0;
    // 1 while a transfer to the player runs.
    virtual int IsTransferRunning() = 0;
    // The attached player takes no writes now (its volume must be checked, or it is
    // write-protected): nothing can be sent to it nor changed on it.
    virtual bool PlayerTakesNoWrites() { return false; }
    // Ejects the attached player.
    virtual void EjectDevice() {}
    // The attached player's root, such as "E:\", and "" without one.
    virtual std::u16string GetDeviceRoot() = 0;
    virtual void TransferCancel() = 0;
    virtual void StopCrawlsAndTransfer() = 0;
    virtual void AnnounceCDsOnce() = 0;
    // The program's windows are being made (false) or made (true). Meanwhile the messages the
    // link would show are held: a box over the splash would hold the start-up until answered.
    // Once the windows are made, the held ones are told from the message loop.
    virtual void SetWindowsMade(bool) {}
    // The player's free and total space in the application control's unit (0 without one).
    virtual DWORD GetDiskFreeSpace() = 0;
    virtual DWORD GetDiskTotalSpace() = 0;
    // The application control object as created (not add-ref'd), null before CreateControl.
    virtual IUnknown* GetControlObject() = 0;
    // The control's IPCAppCtrl6_CE001: empty without a control or when it does not offer the
    // interface; any other failure of the query is thrown as a COM error.
    talmo::com::ComPtr<IPCAppCtrl6_CE001> GetAppCtrl();
    // The song model (null for none).
    virtual ISongManager* GetSongManager() = 0;
    // Reads the player's firmware version, language, mode text ("mt" for MTP) and product
    // identification; 1 when read, 0 when the firmware version cannot be read.
    virtual int GetFirmwareVersion(std::u16string& firmware, std::u16string& language,
                                   std::u16string& mode, std::u16string& productId) = 0;
    // ---- Automatic synchronisation and the lyrics plug-in.
    // The main program's own library database the link keeps.
    virtual CMusicDB& GetMusicDB() = 0;
    // The player's identity text ("System\Data\guid.dat"): non-zero when it was read.
    virtual int GetDeviceGUID(std::u16string& text) = 0;
    // Writes the identity text to the player; non-zero when written.
    virtual int SaveDeviceGUID(const std::u16string& text) = 0;
    // 1 when the player's music folder has room for copyKB more, less deleteKB; else 0 with the
    // shortfall in kilobytes.
    virtual int GetMusicFreeSpace(DWORD copyKB, DWORD deleteKB, DWORD& shortKB) = 0;
    // A send refused because the player's disk has no room for its songs (an identifier list):
    // each listed on the Transfers list as not sent with that reason, and the user told how many
    // were not sent, why and what the sizes were (the status line keeps the count). copyKB,
    // deleteKB and shortKB as GetMusicFreeSpace took and answered them.
    virtual void TellNoRoomForSongs(const std::u16string&, DWORD /*copyKB*/, DWORD /*deleteKB*/,
                                    DWORD /*shortKB*/) {}
    // The identifier list of the songs of the playlists (database).
    virtual std::u16string GetPlaylistsSongIDs(const std::vector<std::uint32_t>& playlistIds) = 0;
    // Writes the player's playlists: how many it wrote, or -1 when the player takes none (the user
    // was told why).
    virtual int SyncDevicePlaylists(int showStatus) = 0;
    // The device-operation progress dialog (modal) in clean-up-all or playlist mode.
    virtual void RunCleanupAll() = 0;
    virtual void RunCleanupPlaylists(const std::vector<std::uint32_t>& playlistIds) = 0;
    // Queues the songs' files on the control's transfer queue and starts the transfer.
    virtual HRESULT transPortableFromPC(const std::u16string& idList, int sourceType,
                                        int destinationType, int overwrite, int kind) = 0;
};

// The playback engine (CAudioEngine).
class IPlaybackEngine {
  public:
    virtual ~IPlaybackEngine() = default;
    virtual BOOL Init(IPlayerWindow* playerWindow) = 0;
    // The engine library's error code after a failed Init.
    virtual int GetErrorCode() = 0;
    virtual void Release() = 0;
    // The row played, -1 when it cannot be played, -2 for a track of the drive being ripped.
    virtual int PlayIndex(int index) = 0;
    // The drive being ripped, -1 when no rip runs.
    virtual int GetRipDrive() = 0;
    virtual int GetVolume() = 0;
    virtual void SetVolume(int volume) = 0;
    // The engine's CD drive index of a letter, -1 for none.
    virtual int GetCDDriveIndex(char16_t letter) = 0;
    virtual void GetCDTrackList(int driveIndex, std::vector<int>& tracks,
                                std::vector<int>& lengths) = 0;
    // The record of a drive index, null for none (owned by the engine).
    virtual CCDDriveInfo* GetCDDrive(int driveIndex) = 0;
    // TRUE when the drive of the letter holds a disc with audio tracks.
    virtual BOOL IsAudioCDPresent(char16_t letter) = 0;
    // Starts the CD database look-up of the disc in the drive.
    virtual void StartCDDBSearch(const std::u16string& letter) = 0;
    // The CD database client (owned by the engine), null without one.
    virtual CCddbClient* GetCddbClient() { return nullptr; }
    // 1 while the drive of the letter holds a disc that is ready.
    virtual int IsCDReady(char16_t /*letter*/) { return 0; }
    // Tells the application control of every drive that holds a disc now (a player's arrival
    // or the start kept the library from hearing of them).
    virtual void AnnounceInsertedCDs() = 0;
};

// What both skinned windows offer the frame.
class ISkinnedWindow {
  public:
    virtual ~ISkinnedWindow() = default;
    // Creates the window, owned by the frame; FALSE when it cannot be created.
    virtual BOOL Create(HWND owner) = 0;
    virtual void Destroy() = 0;
    virtual void Show(bool show) = 0;
    virtual bool IsVisible() = 0;
    virtual void Enable(bool enable) = 0;
    virtual bool IsEnabled() = 0;
    // Invalidates (with erasing) and updates.
    virtual void Repaint() = 0;
    virtual void GetWindowRect(RECT& rect) = 0;
    // Raises the window above the others.
    virtual void Raise() = 0;
    // Keeps the window above other programs' windows (or not), without moving or sizing it.
    virtual void SetStayOnTop(bool onTop) = 0;
    // The window's own key tables, tried before the frame's: TRUE when one named the key (Qt's
    // combined key and modifiers) and its command ran.
    virtual BOOL TranslateKey(int /*keyCombination*/) { return FALSE; }
    // True while the window (or one of its children) has the keyboard.
    virtual bool IsActive() { return false; }
};

// The player window (CPlayerWnd).
class IPlayerWindow : public ISkinnedWindow {
  public:
    virtual void FinishStartup() = 0;
    // Loads the named skin (unpacked in the skins folder) for the layouts; FALSE keeps the skin
    // shown before.
    virtual BOOL LoadSkin(const std::u16string& name, BOOL miniMode) = 0;
    // Why the last LoadSkin failed, as a sentence for the user; empty after a success.
    virtual std::u16string SkinLoadError() { return {}; }
    virtual void StopButtonStateTimer() = 0;
    virtual void StopDisplayTimer() = 0;
    // Appends a file and answers its playlist index.
    virtual int AddFileToPlaylist(const std::u16string& path) = 0;
    virtual void AddTrackToPlaylist(int driveIndex, int track, int length, BOOL play) = 0;
    virtual int GetPlaylistCount() = 0;
    // The playlist control the window hosts (null before it exists or without one).
    virtual CPlaylistCtrl* GetPlaylistCtrl() = 0;
    // Invalidates m_rcStateArea without erasing.
    virtual void InvalidateStateArea() = 0;
    // Puts the scrolling title back at its start (a new skin has another title area).
    virtual void ResetTitleScroll() = 0;
    // Rebuilds the playlist's font and colours from the loaded skin.
    virtual void ApplyPlaylistFont() = 0;
    // Shows (1) or hides (0) the library window the way the player's own button does.
    virtual void ShowMediaLibrary(int show) = 0;
    // Whether the player follows the mouse for its hover effects, and the mouse's screen position.
    virtual bool IsHoverTracking() = 0;
    virtual void OnHookMouseMove(int x, int y) = 0;
    // The window that receives the engine's posted messages (null: none yet).
    virtual HWND GetSafeHwnd() { return nullptr; }
    // The engine's elapsed seconds, taken unless the user drags the position slider.
    virtual void ShowElapsed(std::int64_t) {}
    // The frame's "open" key: the playlist's add-files command (nothing while the windows are
    // disabled).
    virtual void OnOpenCommand() {}
};

// The media library window (CMediaLibraryWnd).
class ILibraryWindow : public ISkinnedWindow {
  public:
    virtual void InitViews() = 0;
    virtual void RefreshCurrentView() = 0;
    virtual void LoadSkin(const std::u16string& name) = 0;
    virtual void StopMMTimer() = 0;
    virtual void StopRipping() = 0;
    // Rebuilds the window's fonts and colours from the loaded skin.
    virtual void ApplyFontsAndColors() = 0;
    // Draws the status text (CTHubApp::GetStatusText) anew.
    virtual void RedrawStatusText() = 0;
    // Draws the transfer bar, which shows the information text, anew.
    virtual void RedrawTransferBar() = 0;
    // The handler of the private messages sent to the window (UWM_CD_TRACKS_CHANGED, ...).
    virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
    // The CD drive nodes.
    virtual void UpdateCDDriveNode(int driveIndex, int album) = 0;
    virtual void RefreshIfCDShown(int driveIndex) = 0;
    // Reloads the track view of the drive's disc.
    virtual void RefreshCDTrackView(int /*driveIndex*/) {}
    // The player's nodes, caption and transfer bar.
    virtual void UpdateDeviceCaption(int connected) = 0;
    virtual void InsertDeviceNodes() = 0;
    virtual void SelectDeviceNode() = 0;
    virtual void RemoveDeviceNodes() = 0;
    virtual void HideTransferBar() = 0;
    virtual void RefreshDevicePlaylists() = 0;
    // Hover effects of the buttons and of the tools, and the mouse's screen position.
    virtual bool IsTrackingHoverButtons() = 0;
    virtual bool IsTrackingHoverTools() = 0;
    virtual void TrackHoverButtons(int x, int y) = 0;
    virtual void TrackHoverTools(int x, int y) = 0;
    // ---- Automatic synchronisation and the lyrics plug-in.
    // 1: a synchronisation begins; 0: its transfer started.
    virtual void OnDeviceSyncDone(int flag) = 0;
    virtual void UpdatePlaylistSyncMarks() = 0;
    // Draws the rows that show the song anew.
    virtual void RedrawSongRows(CSongItem* song) = 0;
    // The window that receives the device link's messages (null: none).
    virtual HWND GetSafeHwnd() { return nullptr; }
    // ---- The player's playlist control (a window without them answers nothing).
    // Refills the list of playlist nodes under the library node (1) or the player's (4).
    virtual void CollectPlaylistNodes(int /*sourceType*/) {}
    // The nodes collected last, in tree order; an entry may be null (no node record).
    virtual std::vector<CNodeRecord*> GetPlaylistNodes() { return {}; }
    // Creates a playlist of that name and source type (1 library, 4 player), or with
    // allowExisting takes the one of that name; its id goes to *playlistID (0 first).
    virtual BOOL CreatePlaylist(const std::u16string& /*name*/, int* playlistID, int /*sourceType*/,
                                BOOL /*allowExisting*/) {
        if (playlistID) *playlistID = 0;
        return FALSE;
    }
    // Ends a run of adding files: the file being added is waited for and the rest dropped. True
    // when one was running (its caller has not returned yet).
    virtual bool CancelAddingFiles() { return false; }
    // Adds the files to the library, or to the library and the local playlist.
    virtual void AddMusicFiles(const std::vector<std::u16string>& /*paths*/) {}
    virtual void AddMusicFilesToPlaylist(const std::vector<std::u16string>& /*paths*/,
                                         int /*playlistID*/) {}
    // Updates the song list's bars and draws it anew.
    virtual void RedrawSongList() {}
    // Rows dragged from the playlist over the screen point (x, y): over the sources tree the
    // node of the tree item under the point, over the window itself or its song list the node
    // of the tree's drop highlight; null elsewhere or without an item.
    virtual CNodeRecord* GetDropNode(int /*x*/, int /*y*/) { return nullptr; }
    // Shows the node's tree item as the drop target: highlighted, scrolled into view, expanded.
    virtual void ShowDropNode(CNodeRecord* /*node*/) {}
};

// One menu entry of the lyrics plug-in.
struct PLUGIN_INFO {
    int m_nID = 0;
    std::u16string m_strPath, m_strMenu, m_strDescription;
};

// The hidden frame that owns both windows (CMainFrame): what the windows and the device link
// ask of it. The frame stands above them, so they reach it only through this.
class IMainFrame {
  public:
    virtual ~IMainFrame() = default;
    virtual HWND GetSafeHwnd() const = 0;
    // The handle handed to the agent as the owner of its dialogs (the frame's).
    virtual HWND GetOwnerWnd() = 0;
    virtual IPlayerWindow* PlayerWindow() = 0;
    virtual ILibraryWindow* LibraryWindow() = 0;
    virtual void EnableMainWindows(int flags, BOOL enable) = 0;
    // Arms (or re-arms) one of the frame's timers.
    virtual void ArmTimer(UINT_PTR id, UINT milliseconds) = 0;
    // `loadedFolder` (when given) receives the folder actually expanded: the "Default" skin's
    // when the package asked for is missing. A refused package is told in a message, or put in
    // `failure` when that is given.
    virtual BOOL LoadSkinPackage(const std::u16string& package, const std::u16string& folder,
                                 const std::u16string& selectName,
                                 std::u16string* loadedFolder = nullptr,
                                 std::u16string* failure = nullptr) = 0;
    virtual void DeleteSkinFolder(const std::u16string& folder) = 0;
    // Switches both windows to another skin (the windows' skin menus).
    virtual void ChangeSkin(const std::u16string& name) = 0;
    virtual void RequestAgentUpdateCheck() = 0;
    // Flips "stay on top" for the player and the library window together.
    virtual void ToggleStayOnTop() = 0;
    // Reads the player's version values into the registry and asks the agent for a firmware check.
    virtual void UpdateDeviceVersionInfo() = 0;
    // The preferences sheet opened at `startPage`.
    virtual void ShowPreferences(UINT startPage) = 0;
    virtual void ShowCreditDialog() = 0;
    // 1 when a transfer was started.
    virtual int SyncWithDevice() = 0;
    // The windows' synchronise command: 1 when the progress dialog ran, 0 without a player.
    virtual int StartSync() = 0;
    // Rebuilds Plugins() (36000 + entry identifier to the entry).
    virtual void LoadPlugins() = 0;
    virtual std::map<UINT, PLUGIN_INFO>& Plugins() = 0;
    // Runs command 1, 2 or 3 of the entry's plug-in for the songs (the owner's dialogs).
    virtual void RunLyricPlugin(const PLUGIN_INFO& entry, int command, HWND ownerWindow,
                                const std::vector<CSongItem*>& songs) = 0;
};

// The values the general page of the preferences sheet edits.
struct PREF_GENERAL_VALUES {
    int autoexecute = 0, autodevice = 0, staytop = 0, autopreset = 0, autoupdate = 0,
        autofirmware = 0;
};
// The values the CD page edits.
struct PREF_CDOPTION_VALUES {
    int autocdplay = 0;
    std::u16string encodingpath;
    int enablecddb = 0, autoeject = 0, addlibrary = 0, encodebitrate = 0, encodeformat = 0;
};

// The preferences sheet (CPreferenceSheet) with its pages CPref_General, CPref_CDOption and
// CPref_FileType; the file-type page reads the current associations itself.
class IPreferenceSheet {
  public:
    virtual ~IPreferenceSheet() = default;
    virtual PREF_GENERAL_VALUES& General() = 0;
    virtual PREF_CDOPTION_VALUES& CDOption() = 0;
    // Runs the sheet modally: IDOK or IDCANCEL.
    virtual INT_PTR DoModal() = 0;
    // After OK: the extension indexes (0-5) the file-type page has chosen and not chosen (a row
    // left partly ticked is not chosen).
    virtual void GetFileTypes(std::vector<int>& chosen, std::vector<int>& notChosen) = 0;
    // After OK: the extension indexes whose tick the user changed from the one the page showed
    // when it opened (Select All and Clear All change the rows they tick or clear).
    virtual void GetChangedFileTypes(std::vector<int>& changed) = 0;
};

// The credits dialog (CCreditDlg).
class ICreditDialog {
  public:
    virtual ~ICreditDialog() = default;
    virtual INT_PTR DoModal() = 0;
};

// Makes the seams' objects; the program installs one.
class IShellFactory {
  public:
    virtual ~IShellFactory() = default;
    virtual std::unique_ptr<IDeviceLink> CreateDeviceLink() = 0;
    virtual std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() = 0;
    virtual std::unique_ptr<IPlayerWindow> CreatePlayerWindow() = 0;
    virtual std::unique_ptr<ILibraryWindow> CreateLibraryWindow() = 0;
    // The sheet with its caption, owner and start page (no Apply button).
    virtual std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                                    HWND owner, UINT startPage) = 0;
    virtual std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) = 0;
};

// The installed factory (not owned; null for none).
void InstallShellFactory(IShellFactory* factory);
IShellFactory* GetShellFactory();
