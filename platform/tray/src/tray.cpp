#include "win/tray.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>

namespace talmo::tray {

QIcon recordIcon(const NotifyIconRecord& record) {
    if (!record.iconImage.empty()) {
        QPixmap picture;
        if (picture.loadFromData(reinterpret_cast<const uchar*>(record.iconImage.data()),
                                 static_cast<uint>(record.iconImage.size())))
            return QIcon(picture);
    }
    return QApplication::style()->standardIcon(record.icon == IDI_INFORMATION
                                                   ? QStyle::SP_MessageBoxInformation
                                                   : QStyle::SP_ComputerIcon);
}

QtTrayHost::QtTrayHost() = default;

QtTrayHost::~QtTrayHost() {
    if (icon_) icon_->hide();
}

bool QtTrayHost::NotifyIcon(DWORD message, const NotifyIconRecord& record) {
    if (message == NIM_DELETE) {
        if (!icon_) return false;
        icon_->hide();
        icon_.reset();
        return true;
    }
    if (message != NIM_ADD || icon_) return false;
    // A desktop without a tray host: showing an icon would only print a warning.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    const QIcon image = recordIcon(record);
    icon_ = std::make_unique<QSystemTrayIcon>(image);
    if (record.uFlags & NIF_TIP) icon_->setToolTip(QString::fromStdU16String(record.tip));
    if (record.uFlags & NIF_MESSAGE) {
        const HWND hwnd = record.hWnd;
        const UINT callback = record.uCallbackMessage;
        const UINT id = record.uID;
        // The clicks reach the hidden window as the tray's callback message, as they always have.
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                         [hwnd, callback, id](QSystemTrayIcon::ActivationReason reason) {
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
        if (i == menu.defaultPosition) popup.setDefaultAction(action);
    }
    const QAction* chosen = popup.exec(QCursor::pos());
    return chosen ? chosen->data().toUInt() : 0;
}

}  // namespace talmo::tray
