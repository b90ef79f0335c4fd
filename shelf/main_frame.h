// The main frame: a window never shown that owns the tray icon object, receives the tray menu's
// commands and stops the player.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "message_sink.h"
#include "player_interface.h"
#include "tray_icon.h"

namespace shelf {

class CQsShelfApp;

class CMainFrame {
  public:
    CMainFrame(CQsShelfApp& app, ITrayHost& tray, IMessageSink& messages, std::FILE* out);
    ~CMainFrame();
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creates the window, which creates the tray icon object; false when either failed.
    bool Create();
    HWND GetSafeHwnd() const { return hwnd_; }
    CTrayIcon* TrayIcon() const { return tray_.get(); }

    // Whether the frame handles a command itself.
    static bool HandlesCommand(UINT command) { return command == ID_STOP; }
    // Whether a stop asked of the volume layer has not answered yet.
    bool StopRunning() const { return stopThread_ != nullptr; }
    // The stop threads of this process still running, those of frames already gone too: a stop
    // the frame no longer waits for ends on its own.
    static int StopsOutstanding();
    // How long the frame's end waits for a stop under way (the daemon may be waiting for the
    // user's consent).
    static constexpr DWORD kExitWaitMs = 2000;

  private:
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    bool OnCreate();
    void OnCommand(UINT command);
    void OnStop();
    // The stop's answer from its thread: the player, or why not, is told.
    void OnStopDone(bool stopped);
    // Waits for the stop thread up to `ms`; one still running then is left to end alone.
    void JoinStop(DWORD ms);
    void OnClose();
    void OnDestroy();
    // Whether a player is present that has not been stopped since it arrived.
    bool PlayerPresent();

    CQsShelfApp& app_;
    ITrayHost& trayHost_;
    IMessageSink& messages_;
    std::FILE* out_;
    HWND hwnd_ = nullptr;
    std::unique_ptr<CTrayIcon> tray_;
    // The player last stopped: it stays without an icon until it has gone and come back, even
    // while its drive is still listed.
    std::optional<PlayerDrive> stopped_;
    // The stop under way: its player and the thread that waits for the volume layer, which may
    // wait long for the daemon and the user's consent while the icon and menu stay alive.
    PlayerDrive stopping_;
    HANDLE stopThread_ = nullptr;
};

}  // namespace shelf
