/*
 * Cuts one picture strip into equally wide images and paints them by index. Both loaders end in
 * SetStrip, which keeps the strip whole; Draw copies a column range from it. A failed load leaves
 * the list empty.
 */
#include "skin_image_list.h"

#include <QPainter>

#include "window_region.h"

bool CSkinImageList::Load(const std::u16string& path, int imageWidth, QRgb mask) {
    std::optional<QImage> picture = LoadBitmapFile(path);
    if (!picture) {
        Clear();
        return false;
    }
    return SetStrip(*picture, imageWidth, mask);
}

bool CSkinImageList::LoadCount(const std::u16string& path, int count, QRgb mask) {
    std::optional<QImage> picture = LoadBitmapFile(path);
    if (!picture || count <= 0) {
        Clear();
        return false;
    }
    // A picture narrower than count gives width 0, which SetStrip refuses.
    return SetStrip(*picture, picture->width() / count, mask);
}

bool CSkinImageList::SetStrip(const QImage& strip, int imageWidth, QRgb mask) {
    Clear();
    if (strip.isNull() || imageWidth <= 0 || strip.width() < imageWidth) return false;
    // The mask colour becomes transparent once, so drawing is a plain copy.
    m_strip = strip.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < m_strip.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(m_strip.scanLine(y));
        // Alpha plays no part in the match: only the low 24 bits are compared.
        for (int x = 0; x < m_strip.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (mask & 0xFFFFFF)) line[x] = 0;
    }
    m_cx = imageWidth;
    // Rounds down: 100 pixels at width 16 give 6 images, and the last 4 columns are never drawn.
    m_nCount = m_strip.width() / imageWidth;
    return true;
}

void CSkinImageList::Clear() {
    m_strip = QImage();
    m_cx = m_nCount = 0;
}

void CSkinImageList::Draw(QPainter& painter, int index, const QPoint& at) const {
    // An empty list has count 0, so every index is turned away here.
    if (index < 0 || index >= m_nCount) return;
    painter.drawImage(at, m_strip, QRect(index * m_cx, 0, m_cx, m_strip.height()));
}
