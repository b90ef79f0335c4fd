// The status dialog of one busy phase of the device link. There is no second GUI thread: the
// dialog is a modeless dialog on the GUI thread, ready at once, kept painting by the device link's
// long loops, which pump events. Its hidden window (m_hStatusDlg of the device client) reads the
// progress records. Deleting the host closes the dialog and enables the main windows again.
#pragma once

#include <memory>

#include "device_link_host.h"
#include "progress_dialog_base.h"

class CStatusThreadHost : public IStatusThread {
  public:
    // mode 0: the crawl progress dialog; 1: the simple one (removals).
    CStatusThreadHost(HWND parent, int mode, IDeviceLinkHost& host);
    ~CStatusThreadHost() override;

    // The dialog's window; 0 when the dialog could not be made.
    HWND GetDialogWnd() const { return m_hDialog; }
    HWND GetDialog() override { return m_hDialog; }
    CProgressDialogBase* Dialog() const { return m_pDialog.get(); }
    int Mode() const { return m_nMode; }

  private:
    IDeviceLinkHost& m_host;
    int m_nMode;
    std::unique_ptr<CProgressDialogBase> m_pDialog;
    HWND m_hDialog = nullptr;
    // Whether this phase disabled the main windows (once its dialog showed).
    bool m_bWindowsDisabled = false;
};
