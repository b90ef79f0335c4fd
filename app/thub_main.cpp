// tHub: the main program.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_services.h"
#include "qt_message_pump.h"
#include "shell_host.h"
#include "thub_app.h"
#include "thub_factory.h"
#include "win/utf.h"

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
    if (!haveDisplay()) {
        std::fprintf(stderr, "tHub: no display to show the program on (DISPLAY is not set).\n");
        return 1;
    }
    // Shaped, freely placed frameless windows need X11: under Wayland the program runs on
    // XWayland unless the user chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication qapp(argc, argv);
    // The hidden frame decides when the program ends (the splash closing before the player
    // window shows must not end it).
    qapp.setQuitOnLastWindowClosed(false);
    talmo::thread::QtMessagePump pump;
    InstallProgramStrings();
    // With TALMO_TRACE_GAPS set, a 10 ms timer of the window thread traces every gap of more
    // than 30 ms between its ticks: how long the program held its windows (benchmarks read it).
    QTimer heartbeat;
    QElapsedTimer sinceTick;
    if (!qEnvironmentVariableIsEmpty("TALMO_TRACE_GAPS")) {
        sinceTick.start();
        QObject::connect(&heartbeat, &QTimer::timeout, [&sinceTick] {
            const qint64 gap = sinceTick.restart();
            if (gap > 30) ShellTrace("Window thread gap " + std::to_string(gap));
        });
        heartbeat.start(10);
    }
    int rc = 1;
    {
        CTHubApp app;
        THubShellFactory factory(app);
        InstallShellFactory(&factory);
        CTHubShellHost host(app);
        InstallShellHost(&host);
        const std::u16string commandLine = argc > 1 ? talmo::toUtf16(argv[1]) : std::u16string();
        if (app.InitInstance(commandLine))
            rc = qapp.exec();
        else
            rc = app.ExitCode();
        app.ExitInstance();
        InstallShellHost(nullptr);
        InstallShellFactory(nullptr);
    }
    return rc;
}
