// Hidden windows of the thread layer that carry an object's messages (posted from other threads or
// sent by other components): a window class with the object's procedure, the object kept in the
// window's user data.
#pragma once

#include "win/window.h"

namespace talmo::common {

// A message-only window of class `className`, registering the class with `procedure` first (a
// second registration of the name fails without harm and keeps the first procedure).
// `createParam` reaches the procedure at WM_NCCREATE (see WindowOwner). Null on failure.
HWND CreateMessageWindow(const char16_t* className, WNDPROC procedure, void* createParam = nullptr);

// The object a window serves, for its procedure: the window's creation parameter, kept in its user
// data from WM_NCCREATE on. Null before that, and once the owner clears the user data.
template <class T>
T* WindowOwner(HWND hwnd, UINT msg, LPARAM lParam) {
    auto* self = reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        self = static_cast<T*>(cs->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    return self;
}

}  // namespace talmo::common
