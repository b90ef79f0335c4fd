// Helpers shared by the thread layer's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "win/thread.h"
#include "win/window.h"

namespace talmo::thread::test {

using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Closes a handle at scope end.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    HANDLE release() { return std::exchange(h, nullptr); }
};

inline Handle autoEvent(bool set = false) {
    return Handle(CreateEventW(nullptr, FALSE, set, nullptr));
}
inline Handle manualEvent(bool set = false) {
    return Handle(CreateEventW(nullptr, TRUE, set, nullptr));
}

inline std::uint64_t msNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Waits (polling) until `cond` holds or `ms` pass. The default is only reached when the
// condition never comes: generous, so that a machine busy with other work does not end it first.
template <class F>
bool eventually(F cond, int ms = 20000) {
    auto end = msNow() + static_cast<std::uint64_t>(ms);
    while (!cond()) {
        if (msNow() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A window whose messages go to a std::function (kept in GWLP_USERDATA).
inline LRESULT CALLBACK handlerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* handler = reinterpret_cast<Handler*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (handler && *handler) return (*handler)(h, m, w, l);
    return DefWindowProcW(h, m, w, l);
}

inline const char16_t* testClass() {
    static const bool once = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = handlerProc;
        wc.lpszClassName = u"TalmoTestWindow";
        RegisterClassW(&wc);
        return true;
    }();
    (void)once;
    return u"TalmoTestWindow";
}

// `handler` must outlive the window.
inline HWND makeWindow(Handler* handler, const char16_t* title = u"", HWND parent = HWND_MESSAGE) {
    return CreateWindowExW(0, testClass(), title, 0, 0, 0, 0, 0, parent, nullptr, nullptr, handler);
}

// A thread owning one window and pumping its queue with GetMessageW until WM_QUIT.
class WindowThread {
  public:
    explicit WindowThread(Handler handler) : handler_(std::move(handler)) {
        std::promise<void> ready;
        auto f = ready.get_future();
        thread_ = std::thread([this, &ready] {
            tid = GetCurrentThreadId();
            hwnd = makeWindow(&handler_);
            ready.set_value();
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0)
                DispatchMessageW(&m);
            if (IsWindow(hwnd)) DestroyWindow(hwnd);
        });
        f.wait();
    }
    ~WindowThread() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            PostThreadMessageW(tid, WM_QUIT, 0, 0);
            thread_.join();
        }
    }

    HWND hwnd = nullptr;
    DWORD tid = 0;

  private:
    Handler handler_;
    std::thread thread_;
};

}  // namespace talmo::thread::test
