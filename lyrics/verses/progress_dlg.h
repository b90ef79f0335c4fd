// The automatic-lyric and delete-lyric progress dialogs: one design, two kinds of work. The work
// runs on a worker thread started 50 ms after the dialog shows; the one button cancels while it
// runs and closes the dialog afterwards. The dialog never ends before its worker.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "win/base.h"

class QLabel;
class QPushButton;
class QTimer;
class CSkinProgressCtrl;
namespace talmo::thread {
class QtMessagePump;
}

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
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The worker reaches the dialog through a message window of the dialog's thread: reports
    // are posted, the cancel question is sent (the worker waits for the answer).
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // The worker's latest file name and counts reach the controls through one pending update
    // at a time: a fast worker is never held up by the controls, which show the latest state.
    void Report(const std::u16string* fileName, int success, int failure);
    void ShowLatest();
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
    HWND m_hWnd = nullptr;
    // Serves the message window's queue in this dialog's event loop (also where the host has no
    // pump of its own).
    std::unique_ptr<talmo::thread::QtMessagePump> m_pPump;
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
    // The latest report, shared by the worker and the dialog under the lock.
    std::mutex m_reportLock;
    std::u16string m_strLatestFile;
    int m_nLatestSuccess = 0;
    int m_nLatestFailure = 0;
    bool m_bUpdatePosted = false;
    // When the controls last showed a report (the dialog's own).
    QElapsedTimer m_lastShown;
    // The dialog's own timer for a report held back (a timer of the dialog, so that nothing of
    // it outlives the dialog and the plug-in's code).
    QTimer* m_pShowTimer;
};
