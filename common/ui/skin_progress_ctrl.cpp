/*
 * Draws a horizontal or vertical progress bar with an optional centred label, driven by direct
 * calls or by Windows-style progress messages. Message unpacks wParam and lParam and ends in the
 * same setters that direct callers use, so both routes share one state. DeltaPos and StepIt go
 * through SetPos, which compares the new fill width in pixels with m_nLastWidth and repaints on a
 * difference. resizeEvent resets that remembered width. paintEvent derives everything it draws
 * from the stored range, position, colours and text, so the setters never draw themselves.
 */
#include "common/skin_progress_ctrl.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>

#include "common/mem_dc.h"

namespace {

// The red channel sits in the lowest byte: 0x00FF8000 gives red 0, green 128 and blue 255.
QColor fromColorRef(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

}  // namespace

CSkinProgressCtrl::CSkinProgressCtrl(QWidget* parent, bool vertical)
    : QWidget(parent), m_bVertical(vertical) {
    // Everything is painted, nothing erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double CSkinProgressCtrl::fraction() const {
    // An empty or inverted range counts as no progress and avoids a division by zero. The result
    // is not clamped: position 150 in the range 0 to 100 gives 1.5.
    if (m_nLower >= m_nUpper) return 0.0;
    // Both differences are taken in double, because an int subtraction could overflow for a range
    // spanning most of the 32-bit values.
    return (static_cast<double>(m_nPos) - m_nLower) /
           (static_cast<double>(m_nUpper) - static_cast<double>(m_nLower));
}

int CSkinProgressCtrl::FillWidth() const {
    return static_cast<int>(fraction() * width());
}

QColor CSkinProgressCtrl::resolve(std::uint32_t color, int role) const {
    // The palette is asked at paint time, so a bar left at kDefaultColor follows later palette
    // changes.
    if (color == kDefaultColor) return palette().color(static_cast<QPalette::ColorRole>(role));
    return fromColorRef(color);
}

int CSkinProgressCtrl::SetRange(std::uint16_t lower, std::uint16_t upper) {
    m_nLower = lower;
    m_nUpper = upper;
    // The new upper bound is returned, not the previous range.
    return m_nUpper;
}

int CSkinProgressCtrl::SetRange32(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
    return m_nUpper;
}

int CSkinProgressCtrl::GetRange(BOOL low, PBRANGE* range) const {
    if (range) {
        range->iLow = m_nLower;
        range->iHigh = m_nUpper;
    }
    return low ? m_nLower : m_nUpper;
}

// Stores the position as given, without clamping, and returns the one it replaces. With the range
// 0 to 1000 on 200 pixels, moving from 10 to 14 keeps the fill at 2 pixels and paints nothing,
// while 15 makes it 3 and repaints.
int CSkinProgressCtrl::SetPos(int position) {
    const int previous = m_nPos;
    m_nPos = position;
    // Only a change of at least one pixel costs a paint.
    const int fill = FillWidth();
    if (fill != m_nLastWidth) {
        m_nLastWidth = fill;
        // repaint() paints before it returns, so progress shows even while the caller keeps the
        // event loop busy.
        repaint();
    }
    return previous;
}

int CSkinProgressCtrl::DeltaPos(int delta) {
    return SetPos(m_nPos + delta);
}

int CSkinProgressCtrl::SetStep(int step) {
    const int previous = m_nStep;
    m_nStep = step;
    return previous;
}

int CSkinProgressCtrl::StepIt() {
    return SetPos(m_nPos + m_nStep);
}

std::uint32_t CSkinProgressCtrl::SetBarColor(std::uint32_t color) {
    // update() merely schedules a paint, so the new colour is already stored when paintEvent runs.
    update();
    return std::exchange(m_crBar, color);
}

std::uint32_t CSkinProgressCtrl::SetBkColor(std::uint32_t color) {
    update();
    return std::exchange(m_crBk, color);
}

std::uint32_t CSkinProgressCtrl::SetTextColor(std::uint32_t color) {
    update();
    return std::exchange(m_crText, color);
}

void CSkinProgressCtrl::ShowText(BOOL show) {
    // Compared as truth values: going from 1 to 2 is no change and needs no paint.
    if ((show != 0) != (m_bShowText != 0)) update();
    m_bShowText = show;
}

// Null and empty text both leave m_strText empty, which makes paintEvent show the percentage
// instead.
void CSkinProgressCtrl::SetWindowText(const char16_t* text) {
    const std::u16string value = text ? std::u16string(text) : std::u16string();
    if (!text && m_strText.empty()) return;
    if (text && value == m_strText) return;
    m_strText = value;
    update();
}

// Copies at most count units and writes no terminator, so the caller must go by the returned
// length. A negative count is taken as 0, and a null buffer just yields the length, still limited
// by count.
int CSkinProgressCtrl::GetWindowText(char16_t* buffer, int count) const {
    const int n = std::min<int>(std::max(count, 0), static_cast<int>(m_strText.size()));
    if (buffer) std::copy_n(m_strText.data(), n, buffer);
    return n;
}

LRESULT CSkinProgressCtrl::Message(UINT msg, WPARAM wParam, LPARAM lParam) {
    const auto color = static_cast<std::uint32_t>(lParam);
    switch (msg) {
        case WM_SETTEXT:
            SetWindowText(reinterpret_cast<const char16_t*>(lParam));
            return TRUE;
        case WM_GETTEXT:
            return GetWindowText(reinterpret_cast<char16_t*>(lParam), static_cast<int>(wParam));
        case PBM_SETRANGE:
            // The low word is the lower bound and the high word the upper: 0x00640000 sets 0 to
            // 100.
            return SetRange(static_cast<std::uint16_t>(lParam & 0xFFFF),
                            static_cast<std::uint16_t>((lParam >> 16) & 0xFFFF));
        case PBM_SETPOS:
            return SetPos(static_cast<int>(wParam));
        case PBM_DELTAPOS:
            return DeltaPos(static_cast<int>(wParam));
        case PBM_SETSTEP:
            return SetStep(static_cast<int>(wParam));
        case PBM_STEPIT:
            return StepIt();
        case PBM_SETRANGE32:
            return SetRange32(static_cast<int>(wParam), static_cast<int>(lParam));
        case PBM_GETRANGE:
            return GetRange(wParam != 0, reinterpret_cast<PBRANGE*>(lParam));
        case PBM_GETPOS:
            return GetPos();
        case PBM_SETBARCOLOR:
            return SetBarColor(color);
        case PBM_SETBKCOLOR:
            return SetBkColor(color);
        case SPM_SETTEXTCOLOR:
            return SetTextColor(color);
        case SPM_SHOWTEXT:
            ShowText(static_cast<BOOL>(wParam));
            return 0;
        default:
            return 0;
    }
}

void CSkinProgressCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A position inside the range never gives a negative fill, so -1 makes the next SetPos
    // repaint.
    m_nLastWidth = -1;
}

void CSkinProgressCtrl::paintEvent(QPaintEvent*) {
    ++m_nPaints;
    QPainter target(this);
    if (m_nLower >= m_nUpper) return;  // an empty or inverted range draws nothing
    const double f = fraction();
    const QColor bar = resolve(m_crBar, QPalette::Highlight);
    const QColor bk = resolve(m_crBk, QPalette::Base);
    target.setClipRect(rect());
    CMemDC dc(target);
    QPainter& p = dc.painter();
    const QRect r = rect();
    QRect filled, empty;
    if (m_bVertical) {
        // The bar grows upwards. With rows 0 to 99 and f = 0.25, y is 75: rows 75 to 99 are filled
        // and 0 to 74 are empty.
        const int y = r.bottom() + 1 - static_cast<int>(r.height() * f);
        filled = QRect(QPoint(r.left(), y), QPoint(r.right(), r.bottom()));
        empty = QRect(QPoint(r.left(), r.top()), QPoint(r.right(), y - 1));
    } else {
        // x is the first empty column. QRect corners are inclusive, hence x - 1: 200 columns at
        // 0.25 fill 0 to 49 and leave 50 to 199.
        const int x = r.left() + static_cast<int>(r.width() * f);
        filled = QRect(QPoint(r.left(), r.top()), QPoint(x - 1, r.bottom()));
        empty = QRect(QPoint(x, r.top()), QPoint(r.right(), r.bottom()));
    }
    p.fillRect(filled.intersected(r), bar);
    p.fillRect(empty.intersected(r), bk);
    if (!m_bShowText || m_bVertical) return;
    const QString label =
        m_strText.empty()
            ? QStringLiteral("%1%").arg(static_cast<int>(f * 100))
            : QString::fromUtf16(m_strText.data(), static_cast<qsizetype>(m_strText.size()));
    QFont font = this->font();
    font.setStyleStrategy(QFont::NoAntialias);  // two exact colours, not blends of them
    p.setFont(font);
    // By default the label takes the opposite part's colour, so it contrasts with whatever lies
    // beneath it.
    const QColor overFilled = m_crText == kDefaultColor ? bk : fromColorRef(m_crText);
    const QColor overEmpty = m_crText == kDefaultColor ? bar : fromColorRef(m_crText);
    // The whole label is drawn in the same place for both parts, clipped to one at a time, so a
    // letter crossing the edge changes colour exactly there.
    for (const auto& [clip, color] : {std::pair{filled, overFilled}, std::pair{empty, overEmpty}}) {
        if (clip.isEmpty()) continue;
        p.save();
        p.setClipRect(clip.intersected(r));
        p.setPen(color);
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, label);
        p.restore();
    }
}
