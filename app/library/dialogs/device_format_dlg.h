// The player format dialog: formats the connected player's volume (FAT32, quick, label "Q5") on
// a format thread, checks its folders and database, then restores its system files, its identity
// file and its database on a finishing thread. It ends with IDOK when all of that worked and with
// IDCANCEL otherwise; the user cannot close it before.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "progress_dialog_base.h"

class CDeviceClient;
class CDiskFormatter;
class CSkinProgressCtrl;
class QLabel;

// Posted by the format thread after a format that worked.
constexpr UINT UWM_FORMAT_PROGRESS = WM_USER + 3500;

class CDeviceFormatDlg : public CProgressDialogBase {
  public:
    CDeviceFormatDlg(CDeviceClient& client, QWidget* parent = nullptr);
    ~CDeviceFormatDlg() override;

    void StartFormatThread();
    void StartFinishThread();

    // 1 when the format and the restoration worked.
    int m_nResult = 0;
    int m_bFormatFailed = 0;
    // The new volume's label; null formats without one (a folder stands for the volume).
    const char16_t* m_pszLabel = u"Q5";
    // Called with the formatter once its layer is loaded (tests put a stand-in format there).
    std::function<void(CDiskFormatter&)> m_prepareFormatter;

    // The positions the bar took, in order, and the text of control 1001.
    const std::vector<int>& ProgressSeen() const { return m_progressSeen; }
    QString StatusText() const;

  protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnDelayedStart() override { StartFormatThread(); }
    void OnFinish() override;

  private:
    void FormatThreadProc();
    void FormatFinishThreadProc();
    void OnFormatProgress();
    // Runs on the GUI thread and waits (the controls, the control's objects and the model).
    void ui(const std::function<void()>& fn);
    void setProgress(int position);
    void setText(UINT id);

    CDeviceClient& m_client;
    CSkinProgressCtrl* m_pProgress = nullptr;
    QLabel* m_pText = nullptr;
    std::thread m_formatThread, m_finishThread;
    bool m_bFormatStarted = false, m_bFinishStarted = false;
    std::vector<int> m_progressSeen;
};
