// QsShelfApp: the device-stop tray program.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "message_sink.h"
#include "qt_message_pump.h"
#include "shelf_app.h"
#include "tray_host.h"

namespace {

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // One copy at a time: a second one ends before it opens anything.
    if (shelf::CQsShelfApp::AnotherCopyRuns()) return 0;
    if (!haveDisplay()) {
        std::fprintf(stderr,
                     "QsShelfApp: no display to show the tray icon on (DISPLAY is not set).\n");
        return 1;
    }
    QApplication qapp(argc, argv);
    // Only the frame's end ends the program (the About box and message boxes closing must not).
    qapp.setQuitOnLastWindowClosed(false);
    talmo::thread::QtMessagePump pump;
    shelf::QtTrayHost tray;
    shelf::QtMessageSink messages;
    int rc = 0;
    {
        shelf::CQsShelfApp app(tray, messages, stdout);
        rc = app.InitInstance() ? qapp.exec() : app.ExitCode();
    }
    // A stop the frame no longer waited for still talks to the daemon: the program ends without
    // tearing down what that thread uses (the daemon finishes the stop alone).
    if (shelf::CMainFrame::StopsOutstanding() > 0) {
        std::fflush(stdout);
        std::_Exit(rc);
    }
    return rc;
}
