/*
 * Repaints at once when the pointer enters or leaves, setting the hover flag first so that the
 * paint code already sees the new state.
 */
#include "hover_button.h"

#include <QEnterEvent>

CHoverButton::CHoverButton(QWidget* parent) : QPushButton(parent) {
    setCursor(Qt::PointingHandCursor);
}

void CHoverButton::enterEvent(QEnterEvent* event) {
    if (!m_bHover) {
        m_bHover = true;
        repaint();
    }
    QPushButton::enterEvent(event);
}

void CHoverButton::leaveEvent(QEvent* event) {
    if (m_bHover) {
        m_bHover = false;
        repaint();
    }
    QPushButton::leaveEvent(event);
}
