// A module with a window class of its own procedure, registered once per load as the program's
// modules did: a function-local static that a new load starts afresh.
#include "win/window.h"

namespace {

constexpr char16_t kClass[] = u"TalmoFsTestModuleWindow";

// Answers WM_APP with its own address: the caller sees which load's code ran.
LRESULT CALLBACK procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_APP) return reinterpret_cast<LRESULT>(&procedure);
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) WNDPROC talmo_fs_testwnd_procedure() {
    return &procedure;
}

extern "C" __attribute__((visibility("default"))) HWND talmo_fs_testwnd_open() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &procedure;
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);
        return true;
    }();
    (void)registered;
    return CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}
