// tHubSentry: the tray agent beside the main program.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "agent_app.h"
#include "agent_settings.h"
#include "qt_message_pump.h"
#include "win/module.h"
#include "win/tray.h"
#include "win/utf.h"

namespace {

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        // A variable set to an empty text counts as not set.
        if (v && *v) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before QApplication is built, because Qt ends the process itself when it finds no
    // platform to open.
    if (!haveDisplay()) {
        std::fprintf(stderr,
                     "tHubSentry: no display to show the tray icon on (DISPLAY is not set).\n");
        return 1;
    }
    talmo::tray::NameSessionBusWithoutAutolaunch();
    QApplication qapp(argc, argv);
    // Only the frame's end ends the agent (dialogs and boxes closing must not).
    qapp.setQuitOnLastWindowClosed(false);
    talmo::thread::QtMessagePump pump;
    agent::InstallAgentStrings();
    std::vector<std::u16string> arguments;
    char16_t self[1024] = {};
    GetModuleFileNameW(nullptr, self, 1024);
    arguments.emplace_back(self);
    for (int i = 1; i < argc; ++i)
        arguments.push_back(talmo::toUtf16(argv[i]));
    // Stays 1 whenever InitInstance returns FALSE, which includes a second agent that handed its
    // command line over.
    int rc = 1;
    {
        // The inner block destroys app and then tray while qapp and pump still exist; app keeps a
        // reference to tray, so tray must be declared first.
        talmo::tray::QtTrayHost tray;
        agent::CAgentApp app(tray);
        if (app.InitInstance(agent::QuoteCommandLine(arguments))) rc = qapp.exec();
        app.ExitInstance();
    }
    return rc;
}
