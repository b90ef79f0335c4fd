/*
 * Helpers around Qt windows: measuring text, placing windows on a screen, file dialog suffixes,
 * staying on top, and handing web addresses to an opener. Placement rests on one list of screen
 * areas, the primary first, which tests can replace; the first entry is the fallback when a window
 * lies on no screen. Opening an address checks it, starts the opener and returns at once; a
 * notifier on the window thread's loop later learns the result, and a shared counter tracks the
 * openers still awaited.
 */
#include "window_utils.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QSocketNotifier>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "win/address_opener.h"

// The height is that of a line in this font whatever the text, so an empty text gives width 0 and
// a normal height.
SIZE GetTextExtentSize(QWidget* window, const QFont& font, const std::u16string& text) {
    const QString s = QString::fromStdU16String(text);
    const QFontMetrics metrics = window ? QFontMetrics(font, window) : QFontMetrics(font);
    return SIZE{metrics.horizontalAdvance(s), metrics.height()};
}

// Keeps the size and changes only the position. With no screens the rectangle comes back
// untouched.
RECT FitRectToScreen(const RECT& rect, const std::vector<QRect>& screens) {
    if (screens.empty()) return rect;
    const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    // The screen that holds most of the window is the one it opens on.
    const QRect* home = nullptr;
    long long most = 0;
    // An empty or inverted rectangle overlaps nothing, so it skips the search and takes the
    // fallback below.
    if (width > 0 && height > 0) {
        const QRect r(static_cast<int>(rect.left), static_cast<int>(rect.top),
                      static_cast<int>(width), static_cast<int>(height));
        for (const QRect& s : screens) {
            const QRect common = r.intersected(s);
            const long long area = static_cast<long long>(common.width()) * common.height();
            // Strictly greater, so on equal areas the earlier screen stays chosen. Touching an
            // edge gives an empty overlap and does not count.
            if (!common.isEmpty() && area > most) {
                most = area;
                home = &s;
            }
        }
    }
    LONG left = rect.left, top = rect.top;
    if (!home) {
        home = &screens.front();
        left = home->x() + (home->width() - width) / 2;
        top = home->y() + (home->height() - height) / 2;
    }
    // Wholly on that screen; a window larger than the screen keeps its top-left corner (its
    // caption and menus) on it.
    const LONG sLeft = home->x(), sTop = home->y();
    // The upper limit is applied first and the screen's own edge last, so the edge wins when the
    // window is too large. For a width of 2001 on a 1920 screen at 0, min gives at most -81 and
    // max brings it back to 0.
    left = std::max(sLeft, std::min(left, sLeft + home->width() - width));
    top = std::max(sTop, std::min(top, sTop + home->height() - height));
    return RECT{left, top, left + width, top + height};
}

namespace {
std::vector<QRect>& screensForTesting() {
    static std::vector<QRect> screens;
    return screens;
}
}  // namespace

// An empty list brings the real screens back.
void SetScreensForTesting(std::vector<QRect> screens) {
    screensForTesting() = std::move(screens);
}

// Callers use the first entry as their fallback, so the primary goes in front and is skipped in
// the loop to avoid listing it twice.
std::vector<QRect> AvailableScreens() {
    if (!screensForTesting().empty()) return screensForTesting();
    std::vector<QRect> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) out.push_back(primary->availableGeometry());
    for (const QScreen* s : QGuiApplication::screens())
        if (s != primary) out.push_back(s->availableGeometry());
    return out;
}

RECT FitRectToScreen(const RECT& rect) {
    return FitRectToScreen(rect, AvailableScreens());
}

QRect ScreenAreaOf(const QWidget* window) {
    const std::vector<QRect> screens = AvailableScreens();
    if (screens.empty()) return {};
    if (window) {
        // Measured on the top-level window, so a child control gets the screen of its dialog.
        const QPoint centre = window->window()->frameGeometry().center();
        for (const QRect& s : screens)
            if (s.contains(centre)) return s;
    }
    return screens.front();
}

// Only the first pattern counts: "Images (*.bmp *.png)" gives "bmp". "*.*" and "*.tar.gz" give
// nothing, since '*' and '.' are neither letters nor digits.
QString SuffixOfNameFilter(const QString& filter) {
    // "Name (*.a *.b)" or just "*.a *.b".
    QString list = filter;
    const qsizetype open = filter.lastIndexOf(u'('), close = filter.lastIndexOf(u')');
    if (open >= 0 && close > open) list = filter.mid(open + 1, close - open - 1);
    const QStringList patterns = list.split(u' ', Qt::SkipEmptyParts);
    if (patterns.isEmpty()) return {};
    const QString& first = patterns.front();
    if (!first.startsWith(QLatin1String("*.")) || first.size() < 3) return {};
    const QString suffix = first.mid(2);
    for (QChar c : suffix)
        if (!c.isLetterOrNumber()) return {};
    return suffix;
}

void FollowChosenTypeSuffix(QFileDialog& dialog) {
    // filterSelected reports only later choices, so the type selected at the start is handled
    // here.
    dialog.setDefaultSuffix(SuffixOfNameFilter(dialog.selectedNameFilter()));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        dialog.setDefaultSuffix(SuffixOfNameFilter(f));
    });
}

void SetWindowStayOnTop(QWidget& window, bool onTop, const QRegion& region) {
    // Changing a window flag makes Qt hide the window and may recreate it, so position and
    // visibility are read before and restored after.
    const QRect geometry = window.geometry();
    const bool visible = window.isVisible();
    window.setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    window.setGeometry(geometry);
    if (!region.isEmpty()) window.setMask(region);
    if (visible) window.show();
}

namespace {
int g_pendingOpeners = 0;  // touched on the window thread only
}  // namespace

int PendingAddressOpeners() {
    return g_pendingOpeners;
}

// TRUE means the opener was started, not that the page opened. A later failure calls `failed` at
// most once, and not at all if `context` is destroyed first.
BOOL OpenURLInBrowser(const std::u16string& url, std::function<void()> failed, QObject* context) {
    const QString text = QString::fromStdU16String(url);
    if (text.isEmpty()) return FALSE;
    for (QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control) return FALSE;
    const QUrl address(text, QUrl::StrictMode);
    if (!address.isValid() || address.host().isEmpty()) return FALSE;
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return FALSE;
    std::shared_ptr<talmo::fs::AddressOpening> opening =
        talmo::fs::AddressOpening::start(address.toString(QUrl::FullyEncoded).toStdString());
    if (!opening) return FALSE;
    // Without a window thread's loop the opener is left to end on its own.
    if (!QCoreApplication::instance()) return TRUE;
    // The opener's exit may take seconds: it is awaited by the window thread's loop, not held.
    auto* watch = new QSocketNotifier(opening->endHandle(), QSocketNotifier::Read,
                                      context ? context : QCoreApplication::instance());
    ++g_pendingOpeners;
    // Shared by both handlers below, because the notifier is also destroyed after a normal end;
    // without the flag the count would drop twice.
    auto handled = std::make_shared<bool>(false);
    QObject::connect(watch, &QObject::destroyed, [handled] {
        if (!*handled) --g_pendingOpeners;  // its window went first
    });
    // Capturing `opening` keeps it alive for as long as the notifier watches its handle.
    QObject::connect(watch, &QSocketNotifier::activated, watch,
                     [watch, opening, handled, failed = std::move(failed)] {
                         bool opened = false;
                         if (*handled || !opening->ended(opened)) return;
                         *handled = true;
                         --g_pendingOpeners;
                         // deleteLater waits for the loop, and a handle that stays readable would
                         // fire again until then.
                         watch->setEnabled(false);
                         watch->deleteLater();
                         // Called last, so the callback already sees this opener gone from the
                         // count.
                         if (!opened && failed) failed();
                     });
    return TRUE;
}
