/*
 * Cuts a skin piece down to the part its picture holds and draws that part where it would have
 * stood in the full piece, so a piece that reaches outside leaves a gap instead of moving.
 */
#include "skin_draw.h"

namespace skindraw {
namespace {

// The part of `piece` inside the picture, and how far its corner moved.
QRect Inside(const QImage& picture, const RECT& piece, QPoint& shift) {
    const QRect wanted(piece.left, piece.top, Width(piece), Height(piece));
    const QRect inside = wanted.intersected(picture.rect());
    // A piece starting at x = -3 is read from 0, and the shift of 3 keeps its pixels in place.
    shift = inside.topLeft() - wanted.topLeft();
    return inside;
}

}  // namespace

void DrawPiece(QPainter& painter, const QImage& picture, const RECT& piece, int x, int y) {
    QPoint shift;
    const QRect source = Inside(picture, piece, shift);
    if (source.isEmpty()) return;
    painter.drawImage(QPoint(x, y) + shift, picture, source);
}

void StretchPiece(QPainter& painter, const QImage& picture, const RECT& piece,
                  const QRect& target) {
    QPoint shift;
    const QRect source = Inside(picture, piece, shift);
    // A source that is not empty implies a piece wider and higher than 0, which the divisions
    // below need.
    if (source.isEmpty() || target.isEmpty()) return;
    // The part of the target the readable part of the piece maps to.
    const double sx = double(target.width()) / Width(piece);
    const double sy = double(target.height()) / Height(piece);
    const QRectF to(target.left() + shift.x() * sx, target.top() + shift.y() * sy,
                    source.width() * sx, source.height() * sy);
    painter.drawImage(to, picture, source);
}

void TilePieceH(QPainter& painter, const QImage& picture, const RECT& piece, int from, int to,
                int y, bool clip) {
    const int w = Width(piece);
    // A width of 0 would keep the loop from advancing.
    if (w <= 0) return;
    painter.save();
    if (clip) painter.setClipRect(QRect(from, y, to - from, Height(piece)), Qt::IntersectClip);
    for (int x = from; x < to; x += w)
        DrawPiece(painter, picture, piece, x, y);
    painter.restore();
}

}  // namespace skindraw
