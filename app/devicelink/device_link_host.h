// What the device link asks of the program around it: the status text, the main windows, message
// boxes, the file manager, the clean-up dialog and the user-interface thread. The program installs
// one host in the device client; without one each call does nothing (or answers its default).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/base.h"

// The message box styles and answers (as the program's message boxes take them).
#ifndef MB_OK
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_ICONSTOP 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
#endif

class CDeviceClient;
class IPlaybackEngine;

// The status dialog of a busy phase: it exists for the object's life, and deleting the object
// closes it and enables the main windows again.
class IStatusThread {
  public:
    virtual ~IStatusThread() = default;
    // The dialog's window, the target of the progress records (null when it could not be made).
    virtual HWND GetDialog() = 0;
};

// With a connection's bits (OnPortableConnection): the player's volume must be checked, so that
// nothing that would write on it (the tray agent's boot loader check and firmware check, a
// restore of its system files) is asked for; the tray agent refuses such a request itself too.
inline constexpr int kVolumeMustBeCheckedBit = 4;

class IDeviceLinkHost {
  public:
    virtual ~IDeviceLinkHost() = default;
    // The library window's status text.
    virtual void SetStatusText(const std::u16string&) {}
    // Disables (FALSE) or enables (TRUE) the player (bit 0) and library (bit 1) windows; calls
    // nest.
    virtual void EnableMainWindows(int, BOOL) {}
    // The owner of message boxes and dialogs.
    virtual HWND GetOwnerWnd() { return nullptr; }
    // A message box owned by the owner window: its answer (IDOK without a user interface).
    virtual int MessageBox(const std::u16string&, UINT) { return 1; }
    // Rebuilds the library window's player playlist nodes, and draws its transfer bar anew.
    virtual void RefreshDevicePlaylists() {}
    virtual void ShowTransferBar() {}
    // Opens a folder (a Windows-form path) in the desktop's file manager.
    virtual void OpenFolder(const std::u16string&) {}
    // Runs the device-operation progress dialog modally: mode 0 cleans up everything, mode 1
    // keeps only the playlists given. Answers when the dialog has closed.
    virtual void RunCleanupDialog(CDeviceClient&, int, const std::vector<std::uint32_t>&) {}
    // The status dialog for a busy phase: mode 0 the crawl progress dialog, 1 the simple one.
    virtual std::unique_ptr<IStatusThread> CreateStatusThread(int) { return nullptr; }
    // ---- The frame's part in the device events.
    // Whether the program is closing.
    virtual bool IsClosing() { return false; }
    // The tray agent's update check, unless already asked.
    virtual void ArmUpdateCheckTimer() {}
    // The player came (1, with bits of the system files it lacks, and kVolumeMustBeCheckedBit
    // when its volume must be checked) or went (0).
    virtual void OnPortableConnection(int, int) {}
    // Posts UWM_MAIN_START_SYNC to the frame.
    virtual void StartSync() {}
    // The library window shows its current view anew.
    virtual void RefreshCurrentView() {}
    // The program's playback engine (none: the inserted CDs are not announced). Not owned.
    virtual IPlaybackEngine* PlaybackEngine() { return nullptr; }
    // Runs `fn` on the user-interface thread and waits for it (at once when called there).
    virtual void RunOnUiThread(const std::function<void()>& fn) { fn(); }
};
