// The drop mark of a row drag: a two-pixel line on the boundary above the target row (or under
// the last row) with a short tick at each end, drawn by inverting every other pixel (a 50 %
// checker) of what the list shows, so it stays visible on any skin colour.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>
#include <array>

namespace libraryedit {

// The three rectangles of a mark on the boundary at `y` of a row `width` pixels wide.
std::array<QRect, 3> DropMarkRects(int y, int width);

// True for the pixels the checker inverts (rows alternating 0xAAAA and 0x5555).
inline bool DropMarkPixel(int x, int y) {
    return ((x + y) & 1) == 0;
}

// The checker pattern (16 x 8 pixels): white where DropMarkPixel, transparent elsewhere.
QImage DropMarkPattern();

// Lies over the list's rows and draws the mark; hidden while there is none, and showing or
// moving it repaints what it covered, so nothing of an old mark is left.
class CDropMarkOverlay : public QWidget {
  public:
    explicit CDropMarkOverlay(QWidget* rowsArea);
    // The boundary in the rows area's coordinates and the row width; Clear removes the mark.
    void ShowAt(int y, int width);
    void Clear();
    bool HasMark() const { return m_bShown; }
    int MarkY() const { return m_nY; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QImage m_pattern;
    bool m_bShown = false;
    int m_nY = 0;
    int m_nWidth = 0;
};

}  // namespace libraryedit
