// Lets a Qt event loop pump the message queue of its thread, so that hidden windows created on
// the GUI thread (COM objects' callback windows, the hidden frame) get their posted and sent
// messages and their timers inside a Qt program. Header-only; link talmo_thread_qt.
//
//   QApplication app(argc, argv);
//   talmo::thread::QtMessagePump pump;   // on the GUI thread, before the windows are created
//   return app.exec();                   // PostQuitMessage(n) ends it with exit code n
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include "win/window.h"

namespace talmo::thread {

class QtMessagePump : public QObject {
  public:
    explicit QtMessagePump(QObject* parent = nullptr)
        : QObject(parent), notifier_(messageQueueFd(), QSocketNotifier::Read, this) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] { pump(); });
    }

    // Handles what is waiting now; WM_QUIT ends the application's event loop.
    void pump() {
        PumpResult r = pumpPendingMessages();
        if (r.quit) QCoreApplication::exit(r.exitCode);
    }

  private:
    QSocketNotifier notifier_;
};

}  // namespace talmo::thread
