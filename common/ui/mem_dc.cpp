/*
 * Buffers drawing in a pixmap and copies it to the target painter on destruction, which avoids
 * flicker. Without a buffer, m_painter is the target itself, so drawing code is the same either
 * way. The target must outlive this object.
 */
#include "common/mem_dc.h"

#include <QPaintDevice>

CMemDC::CMemDC(QPainter& target, const QRect& rect) : m_target(target), m_rect(rect) {
    begin(true);
}

// Covers the clip's bounds or the whole device, and starts transparent instead of filled.
CMemDC::CMemDC(QPainter& target) : m_target(target) {
    QPaintDevice* device = target.device();
    m_rect = target.hasClipping()
                 ? target.clipBoundingRect().toAlignedRect()
                 : QRect(0, 0, device ? device->width() : 0, device ? device->height() : 0);
    begin(false);
}

void CMemDC::begin(bool fill) {
    QPaintDevice* device = m_target.device();
    m_bMemDC = device && device->devType() != QInternal::Printer && !m_rect.isEmpty();
    if (!m_bMemDC) {
        m_painter = &m_target;
        return;
    }
    const qreal ratio = device->devicePixelRatioF();
    // Sized in device pixels: 100x50 at ratio 2 needs 200x100.
    m_bitmap = QPixmap(m_rect.size() * ratio);
    m_bitmap.setDevicePixelRatio(ratio);
    m_bitmap.fill(Qt::transparent);
    m_own = std::make_unique<QPainter>(&m_bitmap);
    m_own->setFont(m_target.font());
    m_own->setPen(m_target.pen());
    m_own->setBackground(m_target.background());
    // Drawing uses the target's coordinates.
    m_own->translate(-m_rect.topLeft());
    if (fill) m_own->fillRect(m_rect, m_target.background());
    m_painter = m_own.get();
}

CMemDC::~CMemDC() {
    if (!m_bMemDC) return;
    // Painting must end before the pixmap is drawn.
    m_own->end();
    m_own.reset();
    const QPainter::CompositionMode mode = m_target.compositionMode();
    // Source mode replaces target pixels, transparent ones included, instead of blending.
    m_target.setCompositionMode(QPainter::CompositionMode_Source);
    m_target.drawPixmap(m_rect.topLeft(), m_bitmap);
    m_target.setCompositionMode(mode);
}
