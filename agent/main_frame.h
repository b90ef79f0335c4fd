// The agent's hidden frame: the window of class "TalmoAgentWnd" that the main program and a second
// agent find, its message table, and the tray icon it owns.
#pragma once

#include <deque>
#include <memory>
#include <string>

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

    // The program update check; `report` also tells an up-to-date version and a failed fetch.
    void OnCheckProgramUpdate(HWND owner, BOOL report);

    // The device-file flows: firmware check, restoring the player's system files, boot loader.
    // They run one at a time, in the order asked; a request of a kind already running or waiting
    // is dropped.
    enum class DeviceFlow { none, firmware, restore, bootloader };
    struct DeviceJob {
        DeviceFlow kind = DeviceFlow::none;
        HWND owner = nullptr;
        BOOL report = FALSE;
        LPARAM needs = 0;
    };
    void QueueDeviceJob(const DeviceJob& job);
    void OnCheckFirmwareUpdate(HWND owner, BOOL report);
    BOOL OnRestoreDeviceFiles(LPARAM needs);
    BOOL OnCheckBootloaderUpdate();
    BOOL RestoreFirmwareFromSupport(unsigned major, unsigned minor, const std::u16string& folder,
                                    const std::u16string& mode, LONG size,
                                    const std::u16string& playerImage);
    BOOL IsMatchingFirmwareImage(const std::u16string& path, unsigned major, unsigned minor,
                                 const std::u16string& folder, const std::u16string& mode,
                                 LONG size);
    DeviceFlow RunningDeviceFlow() const { return m_runningFlow; }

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
    void InstallProgram(HWND owner, const std::u16string& url, const std::u16string& target,
                        const std::string& digest, const std::string& received, int historyReady);

    std::deque<DeviceJob> m_deviceJobs;
    DeviceFlow m_runningFlow = DeviceFlow::none;

    talmo::tray::ITrayHost& trayHost_;
    std::unique_ptr<CSystemTray> tray_;
    HWND hwnd_ = nullptr;
};

}  // namespace agent
