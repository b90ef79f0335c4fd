#include "system_tray.h"

#include "common/menu_resource.h"

namespace agent {

namespace {

using namespace talmo::tray;

constexpr const char16_t* kTrayClass = u"TalmoAgentTray";
constexpr UINT_PTR kRetryTimer = 1;
// How often a missing tray host is looked for again.
constexpr UINT kRetryMs = 1000;
// The tip field holds 128 characters with its terminator.
constexpr std::size_t kMaxTip = 127;

}  // namespace

CSystemTray::CSystemTray(ITrayHost& host) : host_(host) {}

CSystemTray::~CSystemTray() {
    RemoveIcon();
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

BOOL CSystemTray::Create(HWND owner, UINT callbackMessage, const std::u16string& tip,
                         const std::string& iconImage, UINT id, BOOL showNow) {
    enabled_ = 1;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CSystemTray::WindowProc;
    wc.lpszClassName = kTrayClass;
    RegisterClassW(&wc);  // a second tray in one process finds it registered
    // A message-only window: it owns nothing visible and hears no device changes.
    hwnd_ = CreateWindowExW(0, kTrayClass, u"", WS_POPUP, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                            nullptr, nullptr);
    if (!hwnd_) {
        enabled_ = 0;
        return FALSE;
    }
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    owner_ = owner;
    record_.hWnd = owner ? owner : hwnd_;
    record_.uID = id;
    record_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record_.uCallbackMessage = callbackMessage;
    record_.iconImage = iconImage;
    record_.tip = tip.substr(0, kMaxTip);
    if (showNow) {
        shown_ = host_.NotifyIcon(NIM_ADD, record_);
        return shown_ ? TRUE : FALSE;
    }
    host_.NotifyIcon(NIM_DELETE, record_);
    hidden_ = 1;
    return enabled_;
}

BOOL CSystemTray::ShowIcon() {
    if (!enabled_ || !hidden_) return FALSE;
    record_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    if (!host_.NotifyIcon(NIM_ADD, record_)) {
        // No tray host yet (common on Linux desktops): the agent runs on, and the icon comes
        // once a host appears.
        SetTimer(hwnd_, kRetryTimer, kRetryMs, nullptr);
        return FALSE;
    }
    KillTimer(hwnd_, kRetryTimer);
    hidden_ = 0;
    shown_ = true;
    return TRUE;
}

void CSystemTray::RemoveIcon() {
    if (!enabled_) return;
    if (hwnd_) KillTimer(hwnd_, kRetryTimer);
    record_.uFlags = 0;
    if (shown_) host_.NotifyIcon(NIM_DELETE, record_);
    shown_ = false;
    enabled_ = 0;
}

BOOL CSystemTray::SetMenuDefaultItem(UINT item, BOOL byPosition) {
    if (defaultItem_ == item && defaultByPos_ == (byPosition ? 1 : 0)) return TRUE;
    defaultItem_ = item;
    defaultByPos_ = byPosition ? 1 : 0;
    talmo::resources::Menu menu;
    return talmo::resources::loadMenu(record_.uID, menu) && menu.subMenu(0) ? TRUE : FALSE;
}

PopupMenu CSystemTray::TrayMenu() const {
    PopupMenu popup;
    talmo::resources::Menu menu;
    if (!talmo::resources::loadMenu(record_.uID, menu) || !menu.subMenu(0)) return popup;
    const auto& items = menu.subMenu(0)->items;
    popup.defaultPosition = static_cast<UINT>(items.size());  // none
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& entry = items[i];
        // A nested submenu shows as an inactive entry: the tray menu has none.
        popup.items.push_back({entry.separator ? 0u : entry.command, entry.text,
                               !entry.separator && !entry.popup && !entry.grayed});
        if (defaultByPos_ ? i == defaultItem_ : (!entry.separator && entry.command == defaultItem_))
            popup.defaultPosition = static_cast<UINT>(i);
    }
    return popup;
}

HWND CSystemTray::Target() const {
    return owner_ ? owner_ : hwnd_;
}

LRESULT CSystemTray::OnTrayNotification(WPARAM id, LPARAM event) {
    if (id != record_.uID) return 0;
    if (event == WM_RBUTTONUP) {
        const PopupMenu menu = TrayMenu();
        if (menu.items.empty()) return 0;
        // The main window is never shown, so there is nothing to bring forward first.
        // The chosen command reaches the main window once the menu has closed.
        if (const UINT command = host_.TrackPopupMenu(menu))
            PostMessageW(Target(), WM_COMMAND, command, 0);
        PostMessageW(Target(), WM_NULL, 0, 0);
    } else if (event == WM_LBUTTONDBLCLK) {
        UINT command = defaultItem_;
        if (defaultByPos_) {
            const PopupMenu menu = TrayMenu();
            command = defaultItem_ < menu.items.size() ? menu.items[defaultItem_].command : 0;
        }
        if (command) SendMessageW(Target(), WM_COMMAND, command, 0);
    }
    return 1;
}

LRESULT CSystemTray::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CSystemTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        if (message == WM_TIMER && wParam == kRetryTimer) {
            self->ShowIcon();
            return 0;
        }
        if (message == self->record_.uCallbackMessage)
            return self->OnTrayNotification(wParam, lParam);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace agent
