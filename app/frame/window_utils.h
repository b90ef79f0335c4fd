// The window functions of the utilities: text measuring, screen fitting and opening web pages.
#pragma once

#include <QRect>
#include <string>

#include "win/base.h"

class QFont;
class QRegion;
class QWidget;

// The size in pixels of the text drawn with the font on the window's screen (any screen when the
// window is null).
SIZE GetTextExtentSize(QWidget* window, const QFont& font, const std::u16string& text);

// The rectangle unchanged when it meets the virtual screen; otherwise one of the same size
// centred on the primary screen (halves truncated towards zero).
RECT FitRectToScreen(const RECT& rect);
// The same against given geometries.
RECT FitRectToScreen(const RECT& rect, const QRect& virtualScreen, const QRect& primaryScreen);

// Keeps a top-level window above the others or not. Changing a window flag hides the window: it is
// put back where it was, as it was, in its shape `region` (none when empty).
void SetWindowStayOnTop(QWidget& window, bool onTop, const QRegion& region);

// Opens an http or https address in the desktop's browser. Anything else (file:, javascript:, a
// text with blanks or control characters, an address without a host) is refused with FALSE;
// FALSE too when the desktop cannot open it.
BOOL OpenURLInBrowser(const std::u16string& url);
