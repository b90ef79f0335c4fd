// The agent's notification-area icon: its record, the tray menu (submenu 0 of the bundle's menu
// 200) with its default item, and the clicks that come back as the callback message.
#pragma once

#include <string>

#include "win/tray.h"

namespace agent {

class CSystemTray {
  public:
    explicit CSystemTray(talmo::tray::ITrayHost& host);
    // Removes the icon and destroys the hidden window.
    ~CSystemTray();
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // `owner` receives the callback message and the menu's commands (null: the tray's own hidden
    // window). Without `showNow` the icon waits for ShowIcon.
    BOOL Create(HWND owner, UINT callbackMessage, const std::u16string& tip,
                const std::string& iconImage, UINT id, BOOL showNow);
    // Adds the hidden icon. Without a tray host it is added once one appears (tried every second).
    BOOL ShowIcon();
    void RemoveIcon();
    BOOL SetMenuDefaultItem(UINT item, BOOL byPosition);
    LRESULT OnTrayNotification(WPARAM id, LPARAM event);

    bool IsShown() const { return shown_; }
    // Submenu 0 of the tray menu as it is shown, with its default item; empty without the menu.
    talmo::tray::PopupMenu TrayMenu() const;
    const talmo::tray::NotifyIconRecord& Record() const { return record_; }

  private:
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND Target() const;

    talmo::tray::ITrayHost& host_;
    talmo::tray::NotifyIconRecord record_;
    HWND hwnd_ = nullptr;
    HWND owner_ = nullptr;
    int enabled_ = 0;
    int hidden_ = 0;
    bool shown_ = false;
    UINT defaultItem_ = 0;
    int defaultByPos_ = 1;
};

}  // namespace agent
