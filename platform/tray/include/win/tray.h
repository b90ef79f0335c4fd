// The notification area as a program sees it: an icon added and deleted with its record, and a
// pop-up menu tracked at the cursor. A program talks to one host; QtTrayHost is the desktop's tray
// through QSystemTrayIcon, and tests put a host of their own in its place to watch the icon and
// the menu.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "win/window.h"

class QSystemTrayIcon;

namespace talmo::tray {

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

// The system's information icon.
constexpr UINT IDI_INFORMATION = 32516;

// The icon record: clicks on the icon come back to `hWnd` as `uCallbackMessage` with `uID` in
// wParam and the mouse message in lParam (WM_RBUTTONUP for the context click, WM_LBUTTONDBLCLK
// for a double click).
struct NotifyIconRecord {
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    UINT icon = 0;          // a system icon (IDI_*), when no image is given
    std::string iconImage;  // the bytes of an icon or picture file (a bundle's icon)
    std::u16string tip;
};

// A pop-up as it is shown: each item enabled or not, and the default one by position (shown bold).
struct PopupMenu {
    struct Item {
        UINT command = 0;  // 0: a separator
        std::u16string text;
        bool enabled = false;
    };
    std::vector<Item> items;
    UINT defaultPosition = 0;
};

class ITrayHost {
  public:
    virtual ~ITrayHost() = default;
    // NIM_ADD or NIM_DELETE; false when the tray refused (no tray host, no such icon).
    virtual bool NotifyIcon(DWORD message, const NotifyIconRecord& record) = 0;
    // Shows the pop-up at the cursor until the user picks an item or dismisses it; the command
    // picked, 0 for none.
    virtual UINT TrackPopupMenu(const PopupMenu& menu) = 0;
};

// The desktop's tray. Without a tray host an add fails and changes nothing, so that the caller
// can try again when one appears.
class QtTrayHost final : public QObject, public ITrayHost {
  public:
    QtTrayHost();
    ~QtTrayHost() override;
    bool NotifyIcon(DWORD message, const NotifyIconRecord& record) override;
    UINT TrackPopupMenu(const PopupMenu& menu) override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

// The icon a record shows: its image when that can be read, else the system icon.
QIcon recordIcon(const NotifyIconRecord& record);

// Called before the application object: without a session bus named in the environment, the bus
// library's look for a tray host would start a bus daemon of its own on the display (from a
// helper it forks off a running thread), on which no tray host can be; the per-user bus address is
// named instead, so that no bus means no bus at once.
void NameSessionBusWithoutAutolaunch();

}  // namespace talmo::tray
