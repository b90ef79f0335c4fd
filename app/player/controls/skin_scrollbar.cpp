/*
 * Draws a skinned scroll bar and turns mouse input on it into scroll requests to an owner control.
 * The owner holds the real position and limit; the bar keeps just a thumb position and a
 * pixels-per-unit ratio, both recomputed from the owner after each request it sends through
 * scroll(). Skin rectangles give the part sizes, which the thumb arithmetic, the painting and the
 * hit tests share, so they must agree on where each part lies. An owner must be set before the bar
 * can scroll anything. Two free functions place a pair of bars around their owner and apply scroll
 * codes to a Qt scroll bar.
 */
#include "skin_scrollbar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "common/mem_dc.h"
#include "skin_draw.h"
#include "app_state.h"

using skindraw::Height;
using skindraw::Width;

namespace skinbar {

// The thumb's free travel divided by the limit. With L 200, C, N and F 16 each and K 30, 122
// pixels remain, so a limit of 61 gives 2 pixels per unit.
double Ratio(const SkinBarSizes& s, int limit) {
    if (limit == 0) return 0;
    return double(s.L - s.C - s.N - s.F - s.K) / limit;
}

// Maps an owner position to pixels, starting after the near arrow: with N 16 and a ratio of 2,
// position 10 gives 36. The cast drops the fraction.
int ThumbFromOwner(const SkinBarSizes& s, int pos, int limit, int last) {
    if (limit == 0) return last;
    return s.N + static_cast<int>(pos * Ratio(s, limit));
}

int Clamp(const SkinBarSizes& s, bool vertical, int position) {
    if (vertical) {
        if (position + s.K >= s.L - s.C - s.F) position = s.L - s.C - s.F - s.K;
    } else {
        // The far arrow sits at L - N (both arrows are taken as the same size).
        if (position + s.K >= s.L - s.F) position = s.L - s.N - s.K;
    }
    // The lower bound is applied last, so on a bar too short for its parts the thumb stays at N
    // instead of going negative.
    return position < s.N ? s.N : position;
}

// Painting computes the same offsets itself, so a change here must be made in paintEvent too, or
// clicks miss the drawn arrow.
int FarArrowStart(const SkinBarSizes& s, bool vertical) {
    return vertical ? s.L - s.C - s.N : s.L - s.N;
}

}  // namespace skinbar

CSkinScrollBar::CSkinScrollBar(CAppState& app, bool vertical, int ownerKind, QWidget* parent)
    : QWidget(parent), m_app(app), m_bVertical(vertical), m_nOwnerKind(ownerKind) {
    // Qt then leaves the background unerased, so paintEvent has to cover the whole bar.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves must arrive with no button down too, for the cursor change over the thumb.
    setMouseTracking(true);
    m_nThumbPos = GetSizes().N;
    SetTimers(std::make_unique<CQtControlTimers>());
}

CSkinScrollBar::~CSkinScrollBar() = default;

// Takes ownership and binds the handler to this bar. The pointer must not be null, as it is used
// at once.
void CSkinScrollBar::SetTimers(std::unique_ptr<CControlTimers> timers) {
    m_timers = std::move(timers);
    m_timers->SetHandler([this](int id) { OnTimer(id); });
}

// C stays 0 for a horizontal bar, which lets Ratio use one formula for both directions.
SkinBarSizes CSkinScrollBar::GetSizes() const {
    const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    SkinBarSizes s;
    if (m_bVertical) {
        s.L = height();
        s.N = Height(r.top);
        s.F = Height(r.bottom);
        s.K = Height(r.tick_vert);
        s.C = Height(r.corner_bottom);
    } else {
        s.L = width();
        s.N = Width(r.left);
        s.F = Width(r.right);
        s.K = Width(r.tick_horz);
    }
    return s;
}

bool CSkinScrollBar::HasThumb() const {
    return m_pOwner && m_pOwner->GetScrollLimit(bar()) != 0;
}

void CSkinScrollBar::UpdateFromOwner() {
    if (!m_pOwner) return;
    const SkinBarSizes s = GetSizes();
    const int limit = m_pOwner->GetScrollLimit(bar());
    m_dRatio = skinbar::Ratio(s, limit);
    m_nThumbPos = skinbar::ThumbFromOwner(s, m_pOwner->GetScrollPos(bar()), limit, m_nThumbPos);
    m_nThumbPos = skinbar::Clamp(s, m_bVertical, m_nThumbPos);
    update();
}

void CSkinScrollBar::paintEvent(QPaintEvent*) {
    const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = m_app.m_bmpScrollbar;
    const SkinBarSizes s = GetSizes();
    QPainter screen(this);
    CMemDC buffer(screen, rect());
    QPainter& p = buffer.painter();
    // Every piece starts at 0 across the bar; `at` places a piece along it.
    auto at = [&](const RECT& piece, int a) {
        if (m_bVertical)
            skindraw::DrawPiece(p, pic, piece, 0, a);
        else
            skindraw::DrawPiece(p, pic, piece, a, 0);
    };
    if (m_bVertical) {
        at(r.top, 0);
        // The stretched track goes first, because the shadows, far arrow, corner and thumb are
        // painted over it.
        skindraw::StretchPiece(p, pic, r.tile_vert, QRect(0, s.N, Width(r.tile_vert), s.L - s.N));
        at(r.top_shadow, s.N);
        at(r.bottom, s.L - s.C - s.N);
        at(r.bottom_shadow, s.L - s.C - Height(r.bottom_shadow));
        at(r.corner_bottom, s.L - s.C);
        if (HasThumb()) at(r.tick_vert, m_nThumbPos);
    } else {
        at(r.left, 0);
        skindraw::StretchPiece(p, pic, r.tile_horz, QRect(s.N, 0, s.L - s.N, Height(r.tile_horz)));
        at(r.left_shadow, s.N);
        at(r.right_shadow, s.L - s.N - Width(r.right_shadow));
        at(r.right, s.L - s.N);
        if (HasThumb()) at(r.tick_horz, m_nThumbPos);
    }
}

bool CSkinScrollBar::inThumb(int a, const SkinBarSizes& s) const {
    return a >= m_nThumbPos && a < m_nThumbPos + s.K;
}

bool CSkinScrollBar::inFar(int a, const SkinBarSizes& s) const {
    const int start = skinbar::FarArrowStart(s, m_bVertical);
    return a >= start && a < start + s.F;
}

bool CSkinScrollBar::inNear(int a, const SkinBarSizes& s) const {
    return a >= 0 && a < s.N;
}

// The thumb is re-read after the request, so it shows where the owner really went, even if it did
// not move.
void CSkinScrollBar::scroll(int code) {
    if (!m_pOwner) return;
    m_pOwner->SendScroll(bar(), code, 0);
    UpdateFromOwner();
}

void CSkinScrollBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // With the mouse grabbed, a drag or a held arrow still gets its moves and release outside the
    // bar. Qt can grab only for a visible widget.
    if (isVisible()) grabMouse();
    const SkinBarSizes s = GetSizes();
    const int a = along(event->position().toPoint());
    if (inThumb(a, s)) {
        m_bThumbDrag = true;
        m_app.SetAppCursor(4);
    } else if (inFar(a, s)) {
        m_bFarPressed = true;
        // Nothing scrolls on the press itself: a short click scrolls one line on release, a longer
        // hold starts the repeat.
        m_timers->Start(2, 250);
    } else if (inNear(a, s)) {
        m_bNearPressed = true;
        m_timers->Start(2, 250);
    }
    QWidget::mousePressEvent(event);
}

void CSkinScrollBar::OnTimer(int id) {
    if (id == 2) {
        if (m_bFarPressed || m_bNearPressed) {
            // Timer 2 is just the initial delay, so it stops itself before the 50 ms repeat takes
            // over.
            m_timers->Kill(2);
            m_timers->Start(1, 50);
        }
    } else if (id == 1) {
        if (m_bFarPressed) scroll(SB_LINEDOWN);
        if (m_bNearPressed) scroll(SB_LINEUP);
    }
}

void CSkinScrollBar::mouseMoveEvent(QMouseEvent* event) {
    const SkinBarSizes s = GetSizes();
    const int a = along(event->position().toPoint());
    if (m_bThumbDrag && m_pOwner) {
        // Centres the thumb on the pointer along the bar.
        int position = a - static_cast<int>(s.K * 0.5);
        if (position < s.N) position = s.N;
        m_nThumbPos = position;
        const int limit = m_pOwner->GetScrollLimit(bar());
        if (limit != 0) m_dRatio = skinbar::Ratio(s, limit);
        const int current = m_pOwner->GetScrollPos(bar());
        // Converts the thumb offset back to owner units, as a difference from the current
        // position. With N 16, ratio 2, thumb at 56 and owner at 15, the target is 20 and delta is
        // 5. A ratio of 0 gives no movement and avoids the division.
        const int delta =
            m_dRatio != 0 ? static_cast<int>((position - s.N) / m_dRatio) - current : 0;
        // Lists scroll by a distance, rows times row height vertically (5 rows of 18 pixels make
        // 90) and plain units horizontally; other owners get the absolute target.
        if (m_nOwnerKind == SKIN_BAR_OWNER_LIST) {
            if (m_bVertical)
                m_pOwner->ScrollBy(0, delta * m_pOwner->GetRowHeight());
            else
                m_pOwner->ScrollBy(delta, 0);
        } else {
            m_pOwner->SendScroll(bar(), SB_THUMBTRACK, current + delta);
        }
        m_pOwner->RedrawOwner();
        m_nThumbPos = skinbar::Clamp(s, m_bVertical, m_nThumbPos);
        update();
    } else if (inThumb(a, s)) {
        m_app.SetAppCursor(4);
    }
    QWidget::mouseMoveEvent(event);
}

void CSkinScrollBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    m_app.SetAppCursor(0);
    // Settles a dragged thumb on the owner's actual position before the hit tests below use it.
    UpdateFromOwner();
    m_timers->Kill(1);
    // A release before the first repeat leaves timer 2 armed; it would do nothing, but stop it.
    m_timers->Kill(2);
    releaseMouse();
    const SkinBarSizes s = GetSizes();
    const int a = along(event->position().toPoint());
    bool acted = false;
    if (inNear(a, s) && m_bNearPressed) {
        scroll(SB_LINEUP);
        acted = true;
    } else if (inFar(a, s) && m_bFarPressed) {
        scroll(SB_LINEDOWN);
        acted = true;
    }
    // A release on the track pages towards the pointer's side of the thumb; the end of a thumb
    // drag must not page as well.
    if (!acted && !inThumb(a, s) && !m_bThumbDrag)
        scroll(a > m_nThumbPos ? SB_PAGEDOWN : SB_PAGEUP);
    // Cleared last, since the tests above depend on what was pressed.
    m_bNearPressed = m_bFarPressed = m_bThumbDrag = false;
    QWidget::mouseReleaseEvent(event);
}

void CSkinScrollBar::enterEvent(QEnterEvent* event) {
    m_app.SetAppCursor(0);
    QWidget::enterEvent(event);
}

// Without a frame, an owner at (10, 20) sized 300 by 200 and bars 16 thick give a vertical bar at
// (310, 20), 16 by 216, and a horizontal one at (10, 220), 300 by 16. An owner of zero width drops
// the corner extension; one of zero height collapses the horizontal bar.
void PlaceSkinScrollBars(const QRect& owner, const SkinParentFrame& frame, int verticalWidth,
                         int horizontalHeight, QRect& vertical, QRect& horizontal) {
    int dx = frame.frameWidth, dy = (frame.caption ? frame.captionHeight : 0) + frame.frameHeight;
    if (frame.sizingBorder) {
        ++dx;
        ++dy;
    }
    const int L = owner.x() + dx, T = owner.y() + dy;
    const int R = L + owner.width(), B = T + owner.height();
    vertical = QRect(R, T, verticalWidth, R - L == 0 ? B - T : B - T + horizontalHeight);
    horizontal = QRect(L, B, R - L, B - T == 0 ? 0 : horizontalHeight);
}

// Line and page steps use the Qt bar's own step sizes, and Qt keeps the value within its range.
// Unknown codes do nothing.
void ApplyScrollCode(QScrollBar* sb, int code, int position) {
    switch (code) {
        case SB_LINEUP:
            sb->triggerAction(QAbstractSlider::SliderSingleStepSub);
            break;
        case SB_LINEDOWN:
            sb->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            break;
        case SB_PAGEUP:
            sb->triggerAction(QAbstractSlider::SliderPageStepSub);
            break;
        case SB_PAGEDOWN:
            sb->triggerAction(QAbstractSlider::SliderPageStepAdd);
            break;
        case SB_THUMBTRACK:
            sb->setValue(position);
            break;
        default:
            break;
    }
}
