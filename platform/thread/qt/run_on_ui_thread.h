// Runs a call on the GUI thread (the thread of the QCoreApplication) and waits for it: the way a
// worker reaches widgets and the objects that belong to that thread. The call is queued to the
// application object, so the main event loop or any modal loop running meanwhile (a dialog's
// exec, a nested QEventLoop) runs it. Called on the GUI thread, or without an application, it
// runs at once. An exception the call throws is thrown again on the waiting thread.
// Header-only; link talmo_thread_qt.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <functional>

namespace talmo::thread {

inline void RunOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace talmo::thread
