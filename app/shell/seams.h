// The main program's seams to the device link, the playback engine and the two skinned windows.
// Each holds exactly the calls the frame and the application make on them; the subsystems
// implement them, and the program installs one factory that makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/base.h"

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
