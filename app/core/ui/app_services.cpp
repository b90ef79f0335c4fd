/*
 * Ties the program's message boxes, trace, message pumping and mouse tracking to Qt and the talmo
 * layer. A box asked for by id becomes one with a text, which is traced, then answered by script
 * or shown. WaitWithMessages alternates short sleeps with PumpWaitingMessages. InstallHook keeps
 * one event filter in g_hook, which posts the registered mouse message to the frame.
 */
#include "app_services.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/message_box.h"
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
    // 0 means that no answer is scripted, so the box is really shown.
    if (int scripted = ScriptedMessageAnswer()) return scripted;
    return ShowMessageBox(text, LoadResString(104) + u" - " + GetAppVersionString(), style);
}

int ShowMessageBox(const std::u16string& text, const std::u16string& caption, UINT style) {
    return talmo::ShowMessageBox(text, caption, style);
}

int AppMessageBox(UINT id, UINT style, HWND owner) {
    return AppMessageBox(LoadResString(id), style, owner);
}

BOOL PumpWaitingMessages(UINT flags) {
    // Without a Qt application only the thread layer's messages are handled.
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

void WaitWithMessages(DWORD milliseconds) {
    // Whole rounds only: 25 ms gives two, and less than 10 returns at once without pumping. Time
    // spent handling messages adds to the wait.
    for (DWORD i = 0; i < milliseconds / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A quit ends the wait early; the pump has already posted it again for the main loop.
        if (!PumpWaitingMessages(PM_QS_PAINT)) break;
    }
}

UINT MouseMoveMessage() {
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
        if (event->type() == QEvent::MouseMove && watched->isWidgetType())
            PostMessageW(frame_, MouseMoveMessage(), 0, 0);
        // FALSE lets the event go on to its widget; the filter only watches.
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
            // The filter is taken off before it is deleted. At shutdown the application may
            // already be gone, and then only the object is left to free.
            if (QCoreApplication::instance())
                QCoreApplication::instance()->removeEventFilter(g_hook);
            delete g_hook;
            g_hook = nullptr;
        }
        return TRUE;
    }
    if (!QCoreApplication::instance() || !frame) return FALSE;
    // One filter at most, since a second would post every move twice.
    if (!g_hook) {
        g_hook = new MouseHook(frame);
        QCoreApplication::instance()->installEventFilter(g_hook);
    }
    return TRUE;
}
