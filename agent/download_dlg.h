// The download dialogs: a bar, a status line and a size line while a worker thread streams one
// file into the cache folder, then the release notes in the user's language. The file at the
// local path is replaced only by a complete download. Every piece of state belongs to the dialog
// object, so two dialogs (a download inside another's nested loop) never share it.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "win/base.h"

class QLabel;
class QPushButton;
class CSkinProgressCtrl;

namespace agent {

class CDownloadDlg : public QDialog {
  public:
    ~CDownloadDlg() override;

    // IDOK when the whole file arrived, IDCANCEL otherwise; then m_nStatus.
    int DoModal();
    void OnCancel();
    void reject() override { OnCancel(); }

    // 0 completed, 1 cancelled by the user, 2 the address was not opened, 3 failed.
    int m_nStatus = 0;
    // 1 when the release notes were fetched into the cache folder (kept when none were asked).
    int m_bHistoryReady = 0;
    // The digest of the completed file (lower-case hex).
    std::string m_strSha256;

    std::u16string LocalPath() const { return m_strLocalPath; }
    std::u16string StatusText() const;
    std::u16string SizesText() const { return m_strSizes; }
    CSkinProgressCtrl* Progress() const { return m_progress; }
    bool WorkerRunning() const { return m_hThread != nullptr; }

  protected:
    CDownloadDlg(int dialogId, UINT cancelQuestion, const char16_t* historyFile,
                 const std::u16string& url, const std::u16string& fileName,
                 const std::u16string& historyUrl, QWidget* parent);
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    static DWORD WINAPI WorkerMain(void* self);
    void Work();
    void PostRefresh();
    void OnRefresh();
    void OnDone();
    void SetStatus(const std::u16string& text);
    void JoinWorker();

    UINT m_nCancelQuestion;
    std::u16string m_strHistoryFile;
    std::u16string m_strUrl, m_strLocalPath, m_strHistoryUrl, m_strFileName;

    CSkinProgressCtrl* m_progress;
    QLabel* m_status;
    QLabel* m_sizes;
    QPushButton* m_cancel;
    std::u16string m_strSizes, m_strLastSizes;
    int m_nTimer = 0;
    bool m_bStarted = false;
    bool m_bFinished = false;
    bool m_bDoneDeferred = false;
    HANDLE m_hThread = nullptr;

    // Shared with the worker.
    std::atomic<int> m_nCancel{0};  // 0 none, 2 question on screen, 1 cancel
    std::atomic<int> m_bSuccess{0};
    std::atomic<std::uint64_t> m_nDone{0};
    std::atomic<std::int64_t> m_nTotal{0};  // -1: the reply gave no length
    std::atomic<int> m_bRefreshPosted{0};
    std::atomic<int> m_nWorkerStatus{0};
    mutable std::mutex m_lock;  // m_strStatus
    std::u16string m_strStatus;

  protected:
    void timerEvent(QTimerEvent* event) override;
};

// Dialog 132: firmware images and fonts; notes "history(firmware).txt".
class CFirmwareDownloadDlg : public CDownloadDlg {
  public:
    CFirmwareDownloadDlg(const std::u16string& url, const std::u16string& fileName,
                         const std::u16string& historyUrl, QWidget* parent = nullptr);
};

// Dialog 189: the program's installer; notes "history(plus).txt".
class CProgramDownloadDlg : public CDownloadDlg {
  public:
    CProgramDownloadDlg(const std::u16string& url, const std::u16string& fileName,
                        const std::u16string& historyUrl, QWidget* parent = nullptr);
};

}  // namespace agent
