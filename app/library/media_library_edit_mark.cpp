/*
 * Draws the drop mark on a widget laid over a list's rows. ShowAt stores the boundary and asks for
 * a repaint, paintEvent fills the rectangles from DropMarkRects with the checker, and Clear hides
 * the widget. An event filter on the parent keeps both the same size.
 */
#include "media_library_edit_mark.h"

#include <QEvent>
#include <QPainter>

namespace libraryedit {

// For y 40 and width 200 the line covers x 2 to 197 on pixel rows 39 and 40, and the ticks cover y
// 32 to 47. The parts must not overlap, since inverting a pixel twice restores it.
std::array<QRect, 3> DropMarkRects(int y, int width) {
    return {QRect(2, y - 1, std::max(0, width - 4), 2), QRect(0, y - 8, 2, 16),
            QRect(width - 2, y - 8, 2, 16)};
}

QImage DropMarkPattern() {
    QImage pattern(16, 8, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x)
            pattern.setPixel(x, y, DropMarkPixel(x, y) ? 0xffffffffu : 0u);
    return pattern;
}

CDropMarkOverlay::CDropMarkOverlay(QWidget* rowsArea)
    : QWidget(rowsArea), m_pattern(DropMarkPattern()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(rowsArea->rect());
    rowsArea->installEventFilter(this);
    hide();
}

void CDropMarkOverlay::ShowAt(int y, int width) {
    if (m_bShown && y == m_nY && width == m_nWidth) return;
    m_bShown = true;
    m_nY = y;
    m_nWidth = width;
    setGeometry(parentWidget()->rect());
    raise();
    show();
    update();
}

void CDropMarkOverlay::Clear() {
    if (!m_bShown) return;
    m_bShown = false;
    hide();
}

void CDropMarkOverlay::paintEvent(QPaintEvent*) {
    if (!m_bShown) return;
    QPainter painter(this);
    // White source pixels turn into their inverse; transparent ones leave the list as it is.
    painter.setCompositionMode(QPainter::CompositionMode_Difference);
    const QBrush brush(m_pattern);
    for (const QRect& rect : DropMarkRects(m_nY, m_nWidth)) {
        // A common origin keeps the checker in step across all three rectangles.
        painter.setBrushOrigin(0, 0);
        painter.fillRect(rect, brush);
    }
}

bool CDropMarkOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

}  // namespace libraryedit
