#include "tray_icon.h"

#include "win/ipc.h"

namespace shelf {

namespace {

constexpr UINT_PTR kRetryTimer = 1;
// How often a missing tray host is looked for again.
constexpr UINT kRetryMs = 1000;
// The tip field holds 64 characters with its terminator.
constexpr std::size_t kMaxTip = 63;

}  // namespace

CTrayIcon::CTrayIcon(ITrayHost& host) : host_(host) {}

CTrayIcon::~CTrayIcon() {
    wanted_ = false;
    if (shown_) host_.NotifyIcon(NIM_DELETE, record_);
    shown_ = false;
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

bool CTrayIcon::Create(UINT id, UINT callbackMessage, UINT icon, std::u16string_view tip) {
    const std::u16string className(kTrayClass);
    // Other copies of the program find the window by its title, through the class being served.
    talmo::ipc::exportWindowClass(className);
    WNDCLASSW wc{};
    wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &CTrayIcon::WindowProc;
    wc.lpszClassName = className.c_str();
    RegisterClassW(&wc);  // a second object in one process finds it registered
    const std::u16string title(kTrayTitle);
    // A top-level window with no parent: the drive table's device-change messages reach it.
    hwnd_ =
        CreateWindowExW(0, className.c_str(), title.c_str(), WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd_) return false;
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    record_.hWnd = hwnd_;
    record_.uID = id;
    record_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record_.uCallbackMessage = callbackMessage;
    record_.icon = icon;
    record_.tip = std::u16string(tip.substr(0, kMaxTip));
    return true;
}

bool CTrayIcon::ShowIcon() {
    wanted_ = true;
    if (shown_) return true;
    if (host_.NotifyIcon(NIM_ADD, record_)) {
        shown_ = true;
        KillTimer(hwnd_, kRetryTimer);
        return true;
    }
    SetTimer(hwnd_, kRetryTimer, kRetryMs, nullptr);
    return false;
}

bool CTrayIcon::HideIcon() {
    wanted_ = false;
    KillTimer(hwnd_, kRetryTimer);
    if (!shown_) return true;
    if (!host_.NotifyIcon(NIM_DELETE, record_)) return false;
    shown_ = false;
    return true;
}

PopupMenu CTrayIcon::TrayMenu() const {
    PopupMenu menu;
    for (const MenuItem& item : kTrayMenu)
        menu.items.push_back(
            {item.command, std::u16string(item.text),
             item.command != 0 && (!item.grayed || (handled_ && handled_(item.command)))});
    menu.defaultPosition = defaultPosition_;
    return menu;
}

LRESULT CTrayIcon::OnTrayNotification(WPARAM id, LPARAM event) {
    if (id != record_.uID) return 0;
    if (event == WM_RBUTTONUP) {
        // The command goes to the frame as a menu's command would, after the menu has closed.
        if (const UINT command = host_.TrackPopupMenu(TrayMenu()))
            PostMessageW(target_, WM_COMMAND, command, 0);
    } else if (event == WM_LBUTTONDBLCLK) {
        const PopupMenu menu = TrayMenu();
        const UINT command =
            defaultPosition_ < menu.items.size() ? menu.items[defaultPosition_].command : 0;
        PostMessageW(target_, WM_COMMAND, command, 0);
    }
    return 0;
}

LRESULT CTrayIcon::OnDeviceChange() {
    // Whatever came or went, the icon follows whether a player is there now.
    if (present_ && present_())
        ShowIcon();
    else
        HideIcon();
    return TRUE;
}

void CTrayIcon::OnRetryTimer() {
    if (!wanted_ || shown_) {
        KillTimer(hwnd_, kRetryTimer);
        return;
    }
    ShowIcon();
}

LRESULT CTrayIcon::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CTrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        if (message == self->record_.uCallbackMessage)
            return self->OnTrayNotification(wParam, lParam);
        if (message == WM_DEVICECHANGE) return self->OnDeviceChange();
        if (message == WM_TIMER && wParam == kRetryTimer) {
            self->OnRetryTimer();
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace shelf
