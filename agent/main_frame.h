// The agent's hidden frame: the window of class "TalmoAgentWnd" that the main program and a second
// agent find, its message table, and the tray icon it owns.
#pragma once

#include <memory>

#include "system_tray.h"
#include "win/dbt.h"

namespace agent {

class CMainFrame {
  public:
    explicit CMainFrame(talmo::tray::ITrayHost& tray);
    ~CMainFrame();
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creates the hidden frame and the tray icon (shown when a tray host is there).
    BOOL CreateAgentWindow();
    // Shows the running main program, or starts `ProgramPath`.
    void OpenMainProgram();

    HWND GetSafeHwnd() const { return hwnd_; }
    CSystemTray* Tray() const { return tray_.get(); }
    bool CreditsOpen() const { return m_bCreditsOpen != 0; }

    int m_bProgramUpdateBusy = 0;
    int m_bFirmwareUpdateBusy = 0;
    int m_bCreditsOpen = 0;

  private:
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(UINT command);
    LRESULT OnDeviceChange(WPARAM event, LPARAM data);
    void OnCredits();
    void OnEjectPlayer();

    talmo::tray::ITrayHost& trayHost_;
    std::unique_ptr<CSystemTray> tray_;
    HWND hwnd_ = nullptr;
};

}  // namespace agent
