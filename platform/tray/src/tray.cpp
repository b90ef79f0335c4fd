/*
 * Shows one icon in the desktop's tray, turns clicks on it into posted window messages, and runs a
 * pop-up menu at the cursor. An add builds the Qt icon from the record and a delete destroys it;
 * whether that object exists is the host's only state, and it decides which of the two calls is
 * accepted. The menu works without an icon. The session bus is chosen through the environment
 * alone, so that step has to come before anything connects to the bus.
 */
#include "win/tray.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <string>

namespace talmo::tray {

QIcon recordIcon(const NotifyIconRecord& record) {
    if (!record.iconImage.empty()) {
        QPixmap picture;
        // Qt works out the picture format from the bytes themselves; when it can't read them,
        // control falls through to the system icon.
        if (picture.loadFromData(reinterpret_cast<const uchar*>(record.iconImage.data()),
                                 static_cast<uint>(record.iconImage.size())))
            return QIcon(picture);
    }
    // Every id other than IDI_INFORMATION, 0 included, gets the computer icon.
    return QApplication::style()->standardIcon(record.icon == IDI_INFORMATION
                                                   ? QStyle::SP_MessageBoxInformation
                                                   : QStyle::SP_ComputerIcon);
}

void NameSessionBusWithoutAutolaunch() {
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as unset.
    if (named && *named) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        // No per-user folder, so no per-user bus: an address of no known kind fails at once.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        return;
    }
    // An address value keeps letters, digits and -_/.\* as they are; other bytes are %XX.
    std::string address = "unix:path=";
    for (const char* p = runtime; *p; ++p) {
        // Unsigned, so that a byte of 0x80 or more can't give a negative index into the hex digits
        // below.
        const auto c = static_cast<unsigned char>(*p);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            address += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            address += '%';
            // High half first: a comma is 0x2c, so 2 and 12 pick '2' and 'c', giving %2c.
            address += hex[c >> 4];
            address += hex[c & 15];
        }
    }
    address += "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

QtTrayHost::QtTrayHost() = default;

QtTrayHost::~QtTrayHost() {
    if (icon_) icon_->hide();
}

bool QtTrayHost::NotifyIcon(DWORD message, const NotifyIconRecord& record) {
    if (message == NIM_DELETE) {
        // The record isn't consulted: a delete removes whichever icon is held.
        if (!icon_) return false;
        icon_->hide();
        icon_.reset();
        return true;
    }
    // A second add is refused until the first icon is deleted.
    if (message != NIM_ADD || icon_) return false;
    // A desktop without a tray host: showing an icon would only print a warning.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    const QIcon image = recordIcon(record);
    icon_ = std::make_unique<QSystemTrayIcon>(image);
    if (record.uFlags & NIF_TIP) icon_->setToolTip(QString::fromStdU16String(record.tip));
    if (record.uFlags & NIF_MESSAGE) {
        // Copied out because the lambda runs on later clicks, when the caller's record may be
        // gone.
        const HWND hwnd = record.hWnd;
        const UINT callback = record.uCallbackMessage;
        const UINT id = record.uID;
        // The clicks reach the hidden window as the tray's callback message, as they always have.
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                         [hwnd, callback, id](QSystemTrayIcon::ActivationReason reason) {
                             // Other activations, such as a single click, post nothing.
                             if (reason == QSystemTrayIcon::Context)
                                 PostMessageW(hwnd, callback, id, WM_RBUTTONUP);
                             else if (reason == QSystemTrayIcon::DoubleClick)
                                 PostMessageW(hwnd, callback, id, WM_LBUTTONDBLCLK);
                         });
    }
    icon_->show();
    return true;
}

UINT QtTrayHost::TrackPopupMenu(const PopupMenu& menu) {
    QMenu popup;
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
        const PopupMenu::Item& item = menu.items[i];
        if (item.command == 0) {
            popup.addSeparator();
            continue;
        }
        QAction* action = popup.addAction(QString::fromStdU16String(item.text));
        action->setData(item.command);
        action->setEnabled(item.enabled);
        // The position counts separators too, so a default that falls on one leaves the menu
        // without a default item.
        if (i == menu.defaultPosition) popup.setDefaultAction(action);
    }
    // Blocks in an event loop of its own until the menu closes, and gives null when it is
    // dismissed. The action belongs to the pop-up, so its command is read before this returns.
    const QAction* chosen = popup.exec(QCursor::pos());
    return chosen ? chosen->data().toUInt() : 0;
}

}  // namespace talmo::tray
