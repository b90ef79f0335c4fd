// What the device link's progress dialogs share: the wait cursor, dragging by any point, every
// key swallowed, a start 50 ms after the dialog is shown, and closing only once the work is done.
// Each dialog owns a hidden message window of the thread layer on the GUI thread, so that workers
// and other components reach it by handle with the window messages they know; the dialog's
// HandleMessage gets them there.
#pragma once

#include <QDialog>
#include <QPoint>
#include <atomic>

#include "win/window.h"

class CProgressDialogBase : public QDialog {
  public:
    struct Behaviour {
        bool waitCursor = true;
        bool dragAnywhere = true;
        bool delayedStart = false;
    };
    CProgressDialogBase(QWidget* parent, Behaviour behaviour);
    ~CProgressDialogBase() override;

    // The hidden window that stands for the dialog.
    HWND GetSafeHwnd() const { return m_hWnd; }
    // Set once the work is over: from then on WM_CLOSE (and the window's close) ends the dialog.
    bool IsDone() const { return m_bDone.load(); }
    void SetDone() { m_bDone = true; }
    // How many key presses and close requests were refused while the work ran.
    int RefusedCloses() const { return m_nRefusedCloses; }
    int SwallowedKeys() const { return m_nSwallowedKeys; }

  protected:
    // A message that reached the hidden window; the default closes on WM_CLOSE once done.
    virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // Called 50 ms after the dialog is first shown (dialogs with the delayed start).
    virtual void OnDelayedStart() {}
    // WM_CLOSE when done: the dialog's last steps before it ends with IDOK (default).
    virtual void OnFinish() { done(QDialog::Accepted); }

    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  public:
    // Escape: ignored until the work is done.
    void reject() override;

  private:
    void finish();
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

    Behaviour m_behaviour;
    HWND m_hWnd = nullptr;
    std::atomic<bool> m_bDone{false};
    bool m_bStarted = false;
    bool m_bFinished = false;
    QPoint m_dragOffset;
    int m_nRefusedCloses = 0;
    int m_nSwallowedKeys = 0;
};
