/*
 * Gives each dialog a hidden message window and lets it end only after SetDone. WM_CLOSE, reject
 * and closeEvent all check the done flag: before it is set they only count a refusal, afterwards
 * they go through finish, which calls OnFinish once. Showing the dialog can also arm the delayed
 * start.
 */
#include "progress_dialog_base.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include "common/message_window.h"

namespace {
constexpr char16_t kWindowClass[] = u"TalmoProgressDialogWnd";
constexpr int kStartDelayMs = 50;
}  // namespace

CProgressDialogBase::CProgressDialogBase(QWidget* parent, Behaviour behaviour)
    : QDialog(parent), m_behaviour(behaviour) {
    if (m_behaviour.waitCursor) setCursor(Qt::WaitCursor);
    m_hWnd = talmo::common::CreateMessageWindow(kWindowClass, &CProgressDialogBase::WindowProc);
    // The window finds its dialog through this pointer; messages that arrive during creation,
    // before it is set, get default handling.
    if (m_hWnd) SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

CProgressDialogBase::~CProgressDialogBase() {
    if (m_hWnd) {
        // Cleared first, so that messages sent during DestroyWindow don't reach a dialog whose
        // derived part is already gone.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
}

LRESULT CALLBACK CProgressDialogBase::WindowProc(HWND hWnd, UINT msg, WPARAM wParam,
                                                 LPARAM lParam) {
    auto* self = reinterpret_cast<CProgressDialogBase*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self) return self->HandleMessage(msg, wParam, lParam);
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

LRESULT CProgressDialogBase::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) {
        if (IsDone())
            finish();
        else
            ++m_nRefusedCloses;
        return 0;
    }
    return DefWindowProcW(m_hWnd, msg, wParam, lParam);
}

void CProgressDialogBase::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape included: the dialog ends itself when the work does.
    ++m_nSwallowedKeys;
    event->accept();
}

void CProgressDialogBase::reject() {
    if (IsDone())
        finish();
    else
        ++m_nRefusedCloses;
}

void CProgressDialogBase::finish() {
    // Several close requests may arrive once the work is done; only the first runs OnFinish.
    if (m_bFinished) return;
    m_bFinished = true;
    OnFinish();
}

void CProgressDialogBase::closeEvent(QCloseEvent* event) {
    if (IsDone()) {
        // Qt's own close is declined because finish ends the dialog, with its result code.
        event->ignore();
        finish();
        return;
    }
    ++m_nRefusedCloses;
    event->ignore();
}

void CProgressDialogBase::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_behaviour.delayedStart && !m_bStarted) {
        m_bStarted = true;
        // With this as the timer's context, the call is dropped if the dialog is destroyed within
        // the delay.
        QTimer::singleShot(kStartDelayMs, this, [this] { OnDelayedStart(); });
    }
}

void CProgressDialogBase::mousePressEvent(QMouseEvent* event) {
    if (m_behaviour.dragAnywhere && event->button() == Qt::LeftButton)
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QDialog::mousePressEvent(event);
}

void CProgressDialogBase::mouseMoveEvent(QMouseEvent* event) {
    if (m_behaviour.dragAnywhere && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}
