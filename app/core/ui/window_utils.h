// The window functions of the utilities: text measuring, screen fitting and opening web pages.
#pragma once

#include <QRect>
#include <functional>
#include <string>
#include <vector>

#include "win/base.h"

class QFileDialog;
class QFont;
class QObject;
class QRegion;
class QWidget;

// The size in pixels of the text drawn with the font on the window's screen (any screen when the
// window is null).
SIZE GetTextExtentSize(QWidget* window, const QFont& font, const std::u16string& text);

// The rectangle moved wholly onto the screen that holds most of it (a saved position from a
// larger or a removed screen would open partly off it); one that meets no screen is centred on
// the primary screen first (halves truncated towards zero). Its size is kept: one larger than
// the screen is placed at the screen's top-left corner.
RECT FitRectToScreen(const RECT& rect);
// The same against given screens' usable areas, the primary first.
RECT FitRectToScreen(const RECT& rect, const std::vector<QRect>& screens);
// The usable area (without panels) of every screen, the primary first.
std::vector<QRect> AvailableScreens();
// The usable area of the screen a window opens on: the one under the centre of the window (or
// of its top-level window), else the primary one.
QRect ScreenAreaOf(const QWidget* window);
// Makes a save dialog's default suffix follow the file type chosen in it: a name typed without an
// extension gets the chosen type's ("m3u Playlist file (*.m3u)" gives ".m3u").
void FollowChosenTypeSuffix(QFileDialog& dialog);
// The extension (without its dot) of a file type's first pattern; empty for "*" or none.
QString SuffixOfNameFilter(const QString& filter);
// Tests stand in screens of their own (none: the real ones again).
void SetScreensForTesting(std::vector<QRect> screens);

// Keeps a top-level window above the others or not. Changing a window flag hides the window: it is
// put back where it was, as it was, in its shape `region` (none when empty).
void SetWindowStayOnTop(QWidget& window, bool onTop, const QRegion& region);

// Opens an http or https address in the desktop's browser. Anything else (file:, javascript:, a
// text with blanks or control characters, an address without a host) is refused with FALSE;
// FALSE too when the desktop's opener cannot be started. The opener runs on its own: when it ends
// without having opened the address, `failed` runs on the window thread (unless `context`, when
// given, has gone by then).
BOOL OpenURLInBrowser(const std::u16string& url, std::function<void()> failed = {},
                      QObject* context = nullptr);
// How many openers started have not yet had their end handled.
int PendingAddressOpeners();
