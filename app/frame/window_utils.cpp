/*
 * Helpers for the windows that measure text, bring stray rectangles back on screen, change the
 * stay-on-top state and open web addresses. They keep no state between calls; the one-argument
 * FitRectToScreen only supplies the current screen geometry to the other, which does the
 * arithmetic.
 */
#include "window_utils.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QUrl>
#include <QWidget>

// The height is that of one line of the font, whatever the text, so an empty text has width 0 but
// still a height.
SIZE GetTextExtentSize(QWidget* window, const QFont& font, const std::u16string& text) {
    const QString s = QString::fromStdU16String(text);
    const QFontMetrics metrics = window ? QFontMetrics(font, window) : QFontMetrics(font);
    return SIZE{metrics.horizontalAdvance(s), metrics.height()};
}

RECT FitRectToScreen(const RECT& rect, const QRect& virtualScreen, const QRect& primaryScreen) {
    const LONG vLeft = virtualScreen.x(), vTop = virtualScreen.y();
    // Edges are exclusive: on a screen from 0 to 1920, a rectangle starting at 1920 does not meet
    // it. An empty rectangle never does.
    const LONG vRight = vLeft + virtualScreen.width(), vBottom = vTop + virtualScreen.height();
    const bool meets = rect.left < rect.right && rect.top < rect.bottom && rect.left < vRight &&
                       rect.right > vLeft && rect.top < vBottom && rect.bottom > vTop;
    if (meets) return rect;
    const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    // A 400 by 300 window on a 1920 by 1080 primary screen at 0,0 lands at left 760, top 390.
    const LONG left = primaryScreen.x() + (primaryScreen.width() - width) / 2;
    const LONG top = primaryScreen.y() + (primaryScreen.height() - height) / 2;
    return RECT{left, top, left + width, top + height};
}

RECT FitRectToScreen(const RECT& rect) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return rect;
    return FitRectToScreen(rect, screen->virtualGeometry(), screen->geometry());
}

void SetWindowStayOnTop(QWidget& window, bool onTop, const QRegion& region) {
    // Both are read before the flag changes, because that change hides the window.
    const QRect geometry = window.geometry();
    const bool visible = window.isVisible();
    window.setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    window.setGeometry(geometry);
    if (!region.isEmpty()) window.setMask(region);
    if (visible) window.show();
}

BOOL OpenURLInBrowser(const std::u16string& url) {
    const QString text = QString::fromStdU16String(url);
    if (text.isEmpty()) return FALSE;
    // Checked on the raw text, before QUrl parses it.
    for (QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control) return FALSE;
    const QUrl address(text, QUrl::StrictMode);
    if (!address.isValid() || address.host().isEmpty()) return FALSE;
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return FALSE;
    return QDesktopServices::openUrl(address) ? TRUE : FALSE;
}
