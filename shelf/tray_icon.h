// The tray icon object: a hidden window that receives the tray's callback messages and the drive
// table's device-change messages, the icon record, and whether the icon is in the tray now.
#pragma once

#include <functional>

#include "tray_host.h"

namespace shelf {

class CTrayIcon {
  public:
    explicit CTrayIcon(ITrayHost& host);
    // Removes the icon and destroys the hidden window.
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    // Creates the hidden window and fills the record; the icon is left out of the tray. False when
    // the window could not be made.
    bool Create(UINT id, UINT callbackMessage, UINT icon, std::u16string_view tip);

    // The window the menu's commands go to.
    void SetTargetWnd(HWND target) { target_ = target; }
    void SetMenuDefaultItem(UINT position) { defaultPosition_ = position; }
    // Whether the target handles a command (an item the resource marks inactive is enabled then).
    void SetCommandHandled(std::function<bool(UINT)> handled) { handled_ = std::move(handled); }
    // Asked on every device-change message: whether the player's interface is present.
    void SetPresenceCheck(std::function<bool()> present) { present_ = std::move(present); }

    // Adds the icon unless it is shown. Without a tray host the add is tried again until one
    // appears, for as long as the icon is wanted.
    bool ShowIcon();
    // Deletes the icon when it is shown.
    bool HideIcon();
    bool IsShown() const { return shown_; }

    HWND GetSafeHwnd() const { return hwnd_; }
    // The pop-up as it would be shown now.
    PopupMenu TrayMenu() const;

  private:
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnTrayNotification(WPARAM id, LPARAM event);
    LRESULT OnDeviceChange();
    void OnRetryTimer();

    ITrayHost& host_;
    HWND hwnd_ = nullptr;
    HWND target_ = nullptr;
    NotifyIconRecord record_;
    UINT defaultPosition_ = 0;
    bool shown_ = false;
    bool wanted_ = false;  // shown, or to be shown once a tray host appears
    std::function<bool(UINT)> handled_;
    std::function<bool()> present_;
};

}  // namespace shelf
