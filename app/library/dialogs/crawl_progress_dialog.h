// The status dialogs of the device link's busy phases. CCrawlProgressDialog follows crawls,
// playlist work and queueing with a progress bar or a busy animation; CSimpleProgressDlg follows
// the removal queue. Both read the device link's progress records (WM_COPYDATA, data code 3024)
// at their hidden window and cannot be closed by the user.
#pragma once

#include <cstdint>

#include "progress_dialog_base.h"

class CBusyProgressCtrl;
class CSkinProgressCtrl;
class IDeviceLinkHost;
class QLabel;
struct DEVICE_PROGRESS_DATA;

class CCrawlProgressDialog : public CProgressDialogBase {
  public:
    CCrawlProgressDialog(IDeviceLinkHost& host, QWidget* parent = nullptr);
    ~CCrawlProgressDialog() override;

    CSkinProgressCtrl* Progress() const { return m_pProgress; }  // control 1000
    CBusyProgressCtrl* Busy() const { return m_pBusy; }          // control 1025
    QString Text1() const;                                       // control 1001
    QString Text2() const;                                       // control 1002

  protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnProgress(const DEVICE_PROGRESS_DATA& record);
    void showBars(bool progress);

    IDeviceLinkHost& m_host;
    CSkinProgressCtrl* m_pProgress = nullptr;
    CBusyProgressCtrl* m_pBusy = nullptr;
    QLabel* m_pText1 = nullptr;
    QLabel* m_pText2 = nullptr;
    // The kind of the report that named the file shown: a name belongs to its own operation.
    std::uint32_t m_nNamedKind = 0;
};

class CSimpleProgressDlg : public CProgressDialogBase {
  public:
    CSimpleProgressDlg(IDeviceLinkHost& host, QWidget* parent = nullptr);

    CSkinProgressCtrl* Progress() const { return m_pProgress; }

  protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  private:
    IDeviceLinkHost& m_host;
    CSkinProgressCtrl* m_pProgress = nullptr;
};
