// An off-screen copy of a rectangle of a paint target, through which skinned controls paint
// without flicker: drawing goes to a pixmap of the rectangle (in the target's coordinates), and
// the destructor copies the pixmap to the target at the same place. A printing target is drawn on
// directly.
//
//   QPainter target(this);
//   CMemDC dc(target, rect());          // filled with the target's background first
//   dc->fillRect(...);                  // drawn off-screen
//   // ~CMemDC copies the rectangle to the widget
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <memory>

class CMemDC {
  public:
    // The rectangle (usually the client rectangle), filled with the target's background brush.
    CMemDC(QPainter& target, const QRect& rect);
    // The plain variant: the target's clip box (the device's rectangle without clipping); the
    // pixmap is neither converted nor filled.
    explicit CMemDC(QPainter& target);
    ~CMemDC();
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    QPainter* operator->() { return m_painter; }
    QPainter& painter() { return *m_painter; }
    const QRect& rect() const { return m_rect; }
    // false when the target prints and is drawn on directly.
    bool offScreen() const { return m_bMemDC; }

  private:
    void begin(bool fill);

    QPainter& m_target;
    QRect m_rect;
    bool m_bMemDC = false;
    QPixmap m_bitmap;
    std::unique_ptr<QPainter> m_own;
    QPainter* m_painter = nullptr;
};
