/*
 * Provides the shell with tracing, message boxes, message pumping and a mouse watcher, built on Qt
 * and the program's own window-message layer. Texts and resource ids both end up in one
 * AppMessageBox, which traces the text and lets a scripted answer stand in for the dialog. Waiting
 * is built on the pump, which handles Qt's events first and then the posted messages, and reports
 * a quit to its caller. The mouse watcher is one shared object that turns Qt mouse moves into a
 * registered message for the frame.
 */
#include "app_services.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/message_script.h"
#include "common/resources.h"
#include "utils.h"
#include "win/utf.h"
#include "win/window.h"

void ShellTrace(std::string_view line) {
    talmo::TraceLine(line);
}

void ShellTrace(std::u16string_view line) {
    talmo::TraceLine(line);
}

int ScriptedMessageAnswer() {
    return talmo::ScriptedMessageAnswer();
}

int AppMessageBox(const std::u16string& text, UINT style, HWND) {
    ShellTrace(u"AppMessageBox: " + text);
    // Zero means no answer is scripted and the box is shown. The text has been traced by then, so
    // the log has it in both cases.
    if (int scripted = ScriptedMessageAnswer()) return scripted;
    return ShowMessageBox(text, LoadResString(104) + u" - " + GetAppVersionString(), style);
}

#ifndef MB_DEFBUTTON2
#define MB_DEFBUTTON2 0x00000100u
#endif

int ShowMessageBox(const std::u16string& text, const std::u16string& caption, UINT style) {
    // The style packs several choices into one number: the lowest four bits select the buttons,
    // the next four the icon, and higher bits are single flags.
    const UINT buttons = style & 0xF;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a QApplication no dialog can be shown, and a plain QCoreApplication fails this cast
    // too. Questions with Yes and No are then answered No, all others OK, including OK/Cancel.
    if (!app) return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : IDOK;
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(QString::fromStdU16String(caption));
    // A box of a program without a visible window must not hide behind other programs' windows.
    if (style & MB_SETFOREGROUND) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setText(QString::fromStdU16String(text));
    switch (style & 0xF0) {
        case MB_ICONSTOP:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (buttons) {
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case MB_YESNOCANCEL:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    // MB_DEFBUTTON2: the second button is the one Enter presses (No of a Yes/No question).
    if ((style & MB_DEFBUTTON2) && (buttons == MB_YESNO || buttons == MB_YESNOCANCEL))
        box.setDefaultButton(QMessageBox::No);
    else if ((style & MB_DEFBUTTON2) && buttons == MB_OKCANCEL)
        box.setDefaultButton(QMessageBox::Cancel);
    switch (box.exec()) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        default:
            return IDOK;
    }
}

int AppMessageBox(UINT id, UINT style, HWND owner) {
    return AppMessageBox(LoadResString(id), style, owner);
}

BOOL PumpWaitingMessages(UINT flags) {
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(flags & PM_QS_PAINT ? QEventLoop::ExcludeUserInputEvents
                                                            : QEventLoop::AllEvents);
    talmo::thread::PumpResult r = talmo::thread::pumpPendingMessages();
    if (r.quit) {
        // The quit goes on to the loop that runs the program.
        PostQuitMessage(r.exitCode);
        return FALSE;
    }
    return TRUE;
}

// Waits in slices of 10 milliseconds and pumps after each, so 25 gives two slices and a value
// below 10 returns at once. The time spent handling events is added on top. A quit message ends
// the wait early.
void WaitWithMessages(DWORD milliseconds) {
    for (DWORD i = 0; i < milliseconds / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!PumpWaitingMessages(PM_QS_PAINT)) break;
    }
}

UINT MouseMoveMessage() {
    // Registered on the first call and kept, so the sender and the receiver of the message get the
    // same id from here.
    static const UINT id =
        RegisterWindowMessageW(u"UWM_MOUSEMOVE_MSG-44E531B1_14D3_11d5_A025_006067718D04");
    return id;
}

namespace {

// Watches the mouse over the program's own windows and tells the frame.
class MouseHook : public QObject {
  public:
    explicit MouseHook(HWND frame) : frame_(frame) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the application, the filter sees the events of all its objects; the widget
        // test leaves out moves delivered to other kinds. Posting returns at once, so the frame's
        // handler does not run inside Qt's event delivery.
        if (event->type() == QEvent::MouseMove && watched->isWidgetType())
            PostMessageW(frame_, MouseMoveMessage(), 0, 0);
        // False lets the event go on to its widget; true would swallow the mouse move.
        return false;
    }

  private:
    HWND frame_;
};

MouseHook* g_hook = nullptr;

}  // namespace

BOOL InstallHook(BOOL install, HWND frame) {
    if (!install) {
        if (g_hook) {
            // The filter is removed before the object is deleted. Uninstalling with no hook
            // present also answers TRUE.
            if (QCoreApplication::instance())
                QCoreApplication::instance()->removeEventFilter(g_hook);
            delete g_hook;
            g_hook = nullptr;
        }
        return TRUE;
    }
    if (!QCoreApplication::instance() || !frame) return FALSE;
    // A second install keeps the existing hook and its first frame. To watch for another frame,
    // uninstall first.
    if (!g_hook) {
        g_hook = new MouseHook(frame);
        QCoreApplication::instance()->installEventFilter(g_hook);
    }
    return TRUE;
}
