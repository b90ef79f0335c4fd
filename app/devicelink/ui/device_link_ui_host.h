// The device link's host in a Qt program: message boxes through AppMessageBox, the player's folder
// in the desktop's file manager, the clean-up dialog and the GUI thread. The program derives from
// it for the status text and the main windows.
#pragma once

#include "device_link_host.h"

class CDeviceLinkUiHost : public IDeviceLinkHost {
  public:
    int MessageBox(const std::u16string& text, UINT style) override;
    void OpenFolder(const std::u16string& windowsPath) override;
    void RunCleanupDialog(CDeviceClient& client, int mode,
                          const std::vector<std::uint32_t>& playlistIds) override;
    void RunOnUiThread(const std::function<void()>& fn) override;
    std::unique_ptr<IStatusThread> CreateStatusThread(int mode) override;

    // The clean-up worker's pauses (tests shorten them).
    DWORD m_nStepPauseMs = 300;
    DWORD m_nRemoveWaitMs = 4500;
};
