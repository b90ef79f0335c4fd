// The window manager's close on an X display, for tests of a close that comes while a box is up:
// the test runs itself again under xvfb-run and there sends its window what a window manager
// sends when the window's close button is pressed. Needs xcb (TALMO_WITH_XCB).
#pragma once

#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace xclose {

// Whether the application runs on an X display (the child) rather than off-screen (the parent).
inline bool OnXDisplay() {
    return QGuiApplication::platformName() == "xcb";
}

// The parent: this program's test `name` on an X display of its own; it must pass there.
inline void RunOnXDisplay(const std::string& name) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run missing";
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string command =
        "unset QT_QPA_PLATFORM; QT_QPA_PLATFORM=xcb"
        " ASAN_OPTIONS=\"$ASAN_OPTIONS:intercept_strndup=0:detect_leaks=0\""
        " timeout 120 xvfb-run -a '" +
        self + "' --gtest_filter=" + name + " 2>&1";
    std::string out;
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child))
        out.append(buffer, n);
    EXPECT_EQ(pclose(child), 0) << out;
    EXPECT_NE(out.find("[       OK ]"), std::string::npos) << out;
}

// Sends a window the window manager's close (WM_PROTOCOLS with WM_DELETE_WINDOW) and after it a
// mark of the test's own: the server keeps their order, so once the mark has come in, the program
// has handled the close. `onMark` runs then.
class WindowManager : public QAbstractNativeEventFilter {
  public:
    WindowManager()
        : c_(qApp->nativeInterface<QNativeInterface::QX11Application>()->connection()),
          protocols_(atom("WM_PROTOCOLS")),
          deleteWindow_(atom("WM_DELETE_WINDOW")),
          mark_(atom("TALMO_TEST_MARK")) {
        qApp->installNativeEventFilter(this);
    }
    ~WindowManager() override { qApp->removeNativeEventFilter(this); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    void Close(QWidget& window) {
        send(window, protocols_, deleteWindow_);
        send(window, mark_, 0);
    }
    bool markSeen = false;
    std::function<void()> onMark;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        if (static_cast<const xcb_client_message_event_t*>(message)->type != mark_) return false;
        markSeen = true;
        if (onMark) onMark();
        return true;
    }

  private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }
    void send(QWidget& window, xcb_atom_t type, xcb_atom_t what) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(window.winId());
        event.type = type;
        event.data.data32[0] = what;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }
    xcb_connection_t* c_;
    xcb_atom_t protocols_, deleteWindow_, mark_;
};

}  // namespace xclose
