/*
 * Registers a class and creates a message-only window of it; the registration result is ignored,
 * so an already registered class is reused.
 */
#include "common/message_window.h"

namespace talmo::common {

HWND CreateMessageWindow(const char16_t* className, WNDPROC procedure, void* createParam) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           createParam);
}

}  // namespace talmo::common
