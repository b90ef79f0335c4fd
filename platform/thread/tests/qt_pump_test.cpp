// The Qt adapter: a Qt event loop drives hidden windows of its thread.
#include <gtest/gtest.h>

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "qt_message_pump.h"
#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

TEST(QtMessagePump, QtEventLoopHandlesPostsSendsTimersAndQuit) {
    int argc = 1;
    char name[] = "qt_pump_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtMessagePump pump;

    int posted = 0, timers = 0, qtTicks = 0;
    DWORD handlerThread = 0;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        switch (m) {
            case WM_APP:
                ++posted;
                return 0;
            case WM_APP + 1:
                handlerThread = GetCurrentThreadId();
                return 41 + static_cast<LRESULT>(wp);
            case WM_TIMER:
                if (++timers == 3) {
                    KillTimer(w, 1);
                    PostQuitMessage(12);
                }
                return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    QTimer qt;  // Qt's own work keeps running alongside
    QObject::connect(&qt, &QTimer::timeout, [&] { ++qtTicks; });
    qt.start(5);

    std::atomic<LRESULT> answer{0};
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            PostMessageW(w, WM_APP, 0, 0);
        answer = SendMessageW(w, WM_APP + 1, 1, 0);
        PostMessageW(w, WM_APP, 0, 0);
    });
    SetTimer(w, 1, 20, nullptr);
    int code = app.exec();
    worker.join();
    EXPECT_EQ(code, 12);
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(handlerThread, GetCurrentThreadId());
    EXPECT_EQ(timers, 3);
    EXPECT_GE(posted, 20);
    EXPECT_GT(qtTicks, 0);
    DestroyWindow(w);
}

// A handler that runs an event loop of its own (a message box asked from a posted message) must
// still get what was posted behind its message (the user's close of the program): the pass that
// called it only goes on once it returns.
TEST(QtMessagePump, WhatWaitsBehindAHandlersOwnLoopReachesThatLoop) {
    int argc = 1;
    char name[] = "qt_pump_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtMessagePump pump;

    bool behindInside = false, stuck = false;
    QEventLoop* inner = nullptr;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        switch (m) {
            case WM_APP: {
                QEventLoop loop;
                inner = &loop;
                // The loop is about to wait with the message behind still queued and nothing to
                // wake it (no timer of the thread, the queue's descriptor quiet): it would wait
                // for good.
                auto watch = QObject::connect(
                    QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                    [&] {
                        MSG behind{};
                        pollfd queue{messageQueueFd(), POLLIN, 0};
                        if (PeekMessageW(&behind, w, WM_APP + 1, WM_APP + 1, PM_NOREMOVE) &&
                            ::poll(&queue, 1, 0) == 0 && msUntilNextTimer() < 0) {
                            stuck = true;
                            loop.quit();
                        }
                    });
                loop.exec();
                QObject::disconnect(watch);
                inner = nullptr;
                PostQuitMessage(0);
                return 0;
            }
            case WM_APP + 1:
                behindInside = inner != nullptr;
                if (inner) inner->quit();
                return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    PostMessageW(w, WM_APP, 0, 0);
    PostMessageW(w, WM_APP + 1, 0, 0);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(stuck);
    EXPECT_TRUE(behindInside);
    DestroyWindow(w);
}
