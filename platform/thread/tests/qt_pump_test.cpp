// The Qt adapter: a Qt event loop drives hidden windows of its thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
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
