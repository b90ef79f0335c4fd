// The player window's command numbers, private messages and the program around it as the
// player's commands reach it (the hidden frame, the device link, the library window, the CD
// drives and the library database).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cd_identify.h"
#include "seams.h"
#include "win/comutil.h"
#include "win/window.h"

class CMusicDB;
class CAppState;
class ISongManager;

// Commands of the player window (menus 163, 150, 131 and accelerator table 167).
enum PlayerCommand : UINT {
    ID_PLAYER_EQ = 32771,
    ID_PLAYER_LIBRARY = 32772,
    ID_PLAYER_EJECT = 32778,
    ID_PLAYER_EXIT = 32779,
    ID_PLAYER_VISUALIZATION = 32780,
    ID_PLAYER_MINI = 32781,
    ID_PLAYER_PREV = 32782,
    ID_PLAYER_PLAY_PAUSE = 32783,
    ID_PLAYER_NEXT = 32784,
    ID_PLAYER_SHUFFLE = 32786,
    ID_PLAYER_REPEAT = 32787,
    ID_PLAYER_VOLUME_UP = 32788,
    ID_PLAYER_VOLUME_DOWN = 32789,
    ID_PLAYER_MUTE = 32790,
    ID_PLAYER_VERSION_CHECK = 32792,
    ID_PLAYER_STAY_ON_TOP = 32794,
    ID_PLAYER_PREFERENCES = 32795,
    ID_PLAYER_LIBRARY_32796 = 32796,
    ID_PLAYER_ADD_FILES = 32852,
    ID_PLAYER_ADD_FOLDER = 32853,
    ID_PLAYER_SAVE_DEFAULT = 32854,
    ID_PLAYER_SAVE_PLAYLIST = 32855,
    ID_PLAYER_REMOVE_SELECTED = 32856,
    ID_PLAYER_CLEAR_PLAYLIST = 32857,
    ID_PLAYER_IDENTIFY_SELECTION = 32859,
    ID_PLAYER_SEEK_FORWARD = 32871,
    ID_PLAYER_SEEK_BACK = 32872,
    ID_PLAYER_LIBRARY_FIRST = 32873,  // 32873..32877: the library window's own commands
    ID_PLAYER_LIBRARY_LAST = 32877,
    ID_PLAYER_DEFAULT_SKIN = 5000,
    ID_PLAYER_FIRST_SKIN = 5001,  // 5001..6001: skin n of the skin list
    ID_PLAYER_LAST_SKIN = 6001,
    ID_PLAYER_FIRST_PRESET = 30000,  // 30000..31000: the preset menus' files
    ID_PLAYER_LAST_PRESET = 31000,
    ID_PLAYLIST_IDENTIFY_ALBUM = 11006,
    ID_PLAYLIST_IDENTIFY_TRACKS = 11007,
    // The playlist control's own commands the player passes on.
    ID_PLAYLIST_IDENTIFY = 32837,
    ID_PLAYLIST_REMOVE = 32838,
    ID_PLAYLIST_ADD_FILES = 32841,
};

// Private messages of the player's message window.
#define UWM_PLAYER_QUERY_3001 (WM_USER + 3001)
#define UWM_PLAYER_SET_SHUFFLE (WM_USER + 5005)
#define UWM_PLAYER_SET_REPEAT (WM_USER + 5006)
// Sent by the equaliser window to itself: wParam the preset path (const std::u16string*),
// lParam the preset index.
#define UWM_EQ_SELECT_PRESET (WM_USER + 10002)

// Timer of the menu hop.
constexpr int IDT_PLAYER_HOVER = 2001;

// The menus of the bundle the player shows.
constexpr UINT IDR_PLAYER_CONTEXT = 163;
constexpr UINT IDR_PLAYLIST_BUTTONS = 150;
constexpr UINT IDR_PRESET_MENU = 131;

// The program around the player (the running program's objects by default; tests record).
class IPlayerPeers {
  public:
    virtual ~IPlayerPeers() = default;
    // ---- The hidden frame.
    // Posts WM_CLOSE to the frame (it closes the program in order).
    virtual void CloseProgram() = 0;
    // Minimises the frame: every window it owns goes with it.
    virtual void MinimizeFrame() = 0;
    virtual void ToggleStayOnTop() = 0;
    virtual void ShowPreferences() = 0;
    virtual void UpdateDeviceVersionInfo() = 0;
    virtual void ChangeSkin(const std::u16string& name) = 0;
    // False while the frame is disabled (a busy phase).
    virtual bool IsFrameEnabled() = 0;
    virtual HWND OwnerWnd() = 0;
    // A line in the library's status line (it clears itself after a while).
    virtual void ShowStatus(const std::u16string& text) = 0;
    // ---- The device link.
    virtual void EjectDevice() = 0;
    virtual int IsAnyConnected() = 0;
    virtual int IsTransferRunning() = 0;
    // ---- The library window (nothing without one).
    virtual void LibraryCommand(UINT id) = 0;
    virtual void RefreshIfCDShown(int drive) = 0;
    virtual void UpdateCDDriveNode(int drive, int album) = 0;
    virtual void RefreshCurrentView() = 0;
    virtual void RefreshCDTrackView(int drive) = 0;
    // ---- CD drives and their look-ups.
    virtual int GetCDDriveIndex(char16_t letter) = 0;
    virtual CCDDriveInfo* GetCDDrive(int drive) = 0;
    virtual int IsCDReady(char16_t letter) = 0;
    virtual void ChooseMatch(CCDDriveInfo* record) = 0;
    // The CD database control (a reference of the caller's), null without one.
    virtual talmo::com::ComPtr<IIdentifyControl> CddbControl() = 0;
    // ---- The song model and the library database (null without them).
    virtual ISongManager* Songs() = 0;
    virtual CMusicDB* MusicDB() = 0;
};

std::unique_ptr<IPlayerPeers> MakeProgramPlayerPeers(CAppState& app);

// An accelerator table of the bundle ("#9/#<id>"): lines "key<TAB>command number" to Qt's
// combined key and the command; lines starting with '#', unknown keys and bad numbers are left
// out.
std::vector<std::pair<int, UINT>> LoadPlayerKeys(UINT id);
