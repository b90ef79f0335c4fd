// The main program's seams to the device link, the playback engine and the two skinned windows.
// Each holds exactly the calls the frame and the application make on them; the subsystems
// implement them, and the program installs one factory that makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desk/desk_api.h"
#include "song_manager.h"
#include "win/base.h"
#include "win/comutil.h"

class CMusicDB;
class ILibraryWindow;
class IPlayerWindow;

// The device link's client (CDeviceClient): the application control and the library database.
class IDeviceLink {
  public:
    virtual ~IDeviceLink() = default;
    // Compacts the library, then creates the application control and its children.
    virtual HRESULT CreateControl() = 0;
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
    virtual void TransferCancel() = 0;
    virtual void StopCrawlsAndTransfer() = 0;
    virtual void AnnounceCDsOnce() = 0;
    // The player's free and total space in the application control's unit (0 without one).
    virtual DWORD GetDiskFreeSpace() = 0;
    virtual DWORD GetDiskTotalSpace() = 0;
    // ---- Automatic synchronisation and the lyrics plug-in.
    // The song model and the main program's own library database the link keeps.
    virtual ISongManager& GetSongManager() = 0;
    virtual CMusicDB& GetMusicDB() = 0;
    // The application control; empty when it was not created or does not offer the interface.
    virtual talmo::com::ComPtr<IPCAppCtrl6_CE001> GetAppCtrl() = 0;
    // The player's identity text ("System\Data\guid.dat"): non-zero when it was read.
    virtual int GetDeviceGUID(std::u16string& text) = 0;
    // Writes the identity text to the player; non-zero when written.
    virtual int SaveDeviceGUID(const std::u16string& text) = 0;
    // 1 when the player's music folder has room for copyKB more, less deleteKB; else 0 with the
    // shortfall in kilobytes.
    virtual int GetMusicFreeSpace(DWORD copyKB, DWORD deleteKB, DWORD& shortKB) = 0;
    // The identifier list of the songs of the playlists (database).
    virtual std::u16string GetPlaylistsSongIDs(const std::vector<std::uint32_t>& playlistIds) = 0;
    // Writes the player's playlists; non-zero when it wrote any.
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
    virtual void PlayIndex(int index) = 0;
    // The drive being ripped, -1 when no rip runs.
    virtual int GetRipDrive() = 0;
    virtual int GetVolume() = 0;
    virtual void SetVolume(int volume) = 0;
    // The engine's CD drive index of a letter, -1 for none.
    virtual int GetCDDriveIndex(char16_t letter) = 0;
    virtual void GetCDTrackList(int driveIndex, std::vector<int>& tracks,
                                std::vector<int>& lengths) = 0;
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
};

// The player window (CPlayerWnd).
class IPlayerWindow : public ISkinnedWindow {
  public:
    virtual void FinishStartup() = 0;
    virtual void LoadSkin(const std::u16string& name, BOOL miniMode) = 0;
    virtual void StopButtonStateTimer() = 0;
    virtual void StopDisplayTimer() = 0;
    // Appends a file and answers its playlist index.
    virtual int AddFileToPlaylist(const std::u16string& path) = 0;
    virtual void AddTrackToPlaylist(int driveIndex, int track, int length, BOOL play) = 0;
    virtual int GetPlaylistCount() = 0;
    // Invalidates m_rcStateArea without erasing.
    virtual void InvalidateStateArea() = 0;
    // Puts the scrolling title back at its start (a new skin has another title area).
    virtual void ResetTitleScroll() = 0;
    // Rebuilds the playlist's font and colours from the loaded skin.
    virtual void ApplyPlaylistFont() = 0;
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
    // ---- Automatic synchronisation and the lyrics plug-in.
    // 1: a synchronisation begins; 0: its transfer started.
    virtual void OnDeviceSyncDone(int flag) = 0;
    virtual void UpdatePlaylistSyncMarks() = 0;
    // Rebuilds the playlist nodes under the device node.
    virtual void RefreshDevicePlaylists() = 0;
    // Draws the rows that show the song anew.
    virtual void RedrawSongRows(CSongItem* song) = 0;
};

// Makes the seams' objects; the program installs one.
class IShellFactory {
  public:
    virtual ~IShellFactory() = default;
    virtual std::unique_ptr<IDeviceLink> CreateDeviceLink() = 0;
    virtual std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() = 0;
    virtual std::unique_ptr<IPlayerWindow> CreatePlayerWindow() = 0;
    virtual std::unique_ptr<ILibraryWindow> CreateLibraryWindow() = 0;
};

// The installed factory (not owned; null for none).
void InstallShellFactory(IShellFactory* factory);
IShellFactory* GetShellFactory();
