// Drawing pieces of skin pictures. Skin rectangles come from downloaded skins: a piece is only
// ever read inside its picture (the part outside is left undrawn) and sizes below 0 count as 0.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QWidget>

#include "win/base.h"

namespace skindraw {

// The width and height a rectangle of the skin stands for (right - left, bottom - top, at least 0).
inline int Width(const RECT& r) {
    return r.right > r.left ? r.right - r.left : 0;
}
inline int Height(const RECT& r) {
    return r.bottom > r.top ? r.bottom - r.top : 0;
}
inline QColor Colour(COLORREF c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// Copies the piece 1:1 with its top-left corner at (x, y).
void DrawPiece(QPainter& painter, const QImage& picture, const RECT& piece, int x, int y);
// Stretches the piece over `target`.
void StretchPiece(QPainter& painter, const QImage& picture, const RECT& piece, const QRect& target);
// Repeats the piece from x = `from` while its start is below `to`, at `y` (each copy 1:1, the
// last one cut at `to` when `clip`).
void TilePieceH(QPainter& painter, const QImage& picture, const RECT& piece, int from, int to,
                int y, bool clip);

}  // namespace skindraw
