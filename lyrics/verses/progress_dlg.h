// The automatic-lyric and delete-lyric progress dialogs: one design, two kinds of work. The work
// runs on a worker thread started 50 ms after the dialog shows; the one button cancels while it
// runs and closes the dialog afterwards. The dialog never ends before its worker.
#pragma once

#include <QDialog>
#include <atomic>

#include "win/base.h"

class QLabel;
class QPushButton;
class CSkinProgressCtrl;

class CLyricProgressDlg : public QDialog {
  public:
    enum class Kind { AutoLyric, DeleteLyric };
    CLyricProgressDlg(Kind kind, QWidget* parent);
    ~CLyricProgressDlg() override;

    // Button 2 (also a close request or Escape): while busy it asks for a cancel, which the
    // worker puts to the user before its next song; when done it ends the dialog.
    void OnCancel();
    void reject() override { OnCancel(); }

    bool IsBusy() const { return m_bBusy.load(); }
    int Successes() const { return m_nShownSuccess; }
    int Failures() const { return m_nShownFailure; }
    CSkinProgressCtrl* Progress() const { return m_pProgress; }

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The worker's reports to the dialog.
    struct WorkerEvent;
    void Post(WorkerEvent* event);
    static DWORD WINAPI WorkerMain(void* self);
    void StartWorker();
    void Work();
    void Finish();
    void ShowCounts(int success, int failure);

    Kind m_kind;
    QLabel* m_pFile;
    CSkinProgressCtrl* m_pProgress;
    QLabel* m_pSuccess;
    QLabel* m_pFailure = nullptr;
    QPushButton* m_pButton;
    HANDLE m_hThread = nullptr;
    // Shared by the dialog and its worker.
    std::atomic<int> m_bCancelRequested{0};
    std::atomic<int> m_bBusy{1};
    std::atomic<int> m_bStop{0};
    // The worker's counts (its own), and the ones shown (the dialog's).
    int m_nSuccess = 0;
    int m_nFailure = 0;
    int m_nShownSuccess = 0;
    int m_nShownFailure = 0;
    bool m_bStarted = false;
};
