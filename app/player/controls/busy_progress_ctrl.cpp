/*
 * Draws a row of blocks whose lit part follows one number, m_nPos. In busy mode the timer started
 * by Start calls Step, which turns or wraps the position at the ends and repaints; in progress
 * mode the position is set by message and measured against the lower and upper bounds. Message
 * changes the same public fields that painting reads. For each paint, BlockStates and PartWidth
 * derive the picture afresh from the position, while block sizes are kept and must be recalculated
 * when the block count, gap or widget size changes.
 */
#include "busy_progress_ctrl.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

#include "common/mem_dc.h"

namespace {

// Red goes in the lowest byte: rgb(160, 190, 220) gives 0x00DCBEA0. The function colour takes the
// bytes apart in the same order.
constexpr std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}

QColor colour(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

}  // namespace

CBusyProgressCtrl::CBusyProgressCtrl(int blocks, int position, QWidget* parent)
    : QWidget(parent),
      m_nBlocks(blocks),
      m_nPos(position),
      m_nTotalSubSteps(blocks * 5),
      m_crBlock(rgb(160, 190, 220)),
      m_crBlockBorder(rgb(50, 90, 135)),
      m_crLit(rgb(190, 220, 255)),
      m_crLitBorder(rgb(50, 90, 135)) {
    // Qt no longer clears the background before painting, so paintEvent has to fill it itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_crBk = buttonFace();
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Step(); });
}

CBusyProgressCtrl::~CBusyProgressCtrl() = default;

std::uint32_t CBusyProgressCtrl::buttonFace() const {
    const QColor c = palette().color(QPalette::Button);
    return rgb(c.red(), c.green(), c.blue());
}

// Each block, the last included, is followed by a gap: 109 pixels with 10 blocks and a gap of 1
// give (109 - 10) / 10 = 9.9 pixels a block. The fraction is kept so that the row fills the width.
void CBusyProgressCtrl::RecalcBlockSize() {
    if (m_rect.isEmpty()) m_rect = rect();
    // No block (n = 0) has no size: nothing is divided by it.
    m_dBlockWidth = m_nBlocks > 0
                        ? (m_rect.width() - m_nBlocks * m_nGap) / static_cast<double>(m_nBlocks)
                        : 0.0;
    m_dBlockHeight = m_rect.height();
}

void CBusyProgressCtrl::Start() {
    if (m_nMode != 1) return;
    Stop();
    m_bRunning = true;
    // The timer takes its interval here, so a step time set by message 4 during a run counts from
    // the next Start.
    m_timer.start(m_nStepTime);
}

void CBusyProgressCtrl::Stop() {
    m_timer.stop();
    m_bRunning = false;
}

void CBusyProgressCtrl::Step() {
    ++m_nSteps;
    if (m_nMode == 1) {
        // The number of positions in one run: sub-steps for the growing bar, whole blocks for the
        // single block.
        const int b = m_nStyle == 2 ? m_nTotalSubSteps : m_nBlocks;
        if (m_nMotion == 1) {
            // With 10 blocks, position 9 turns the direction and the addition below gives 8;
            // position 0 turns it back and gives 1.
            if (m_nPos >= b - 1) m_nInc = -1;
            if (m_nPos <= 0) m_nInc = 1;
        } else if (m_nMotion == 2) {
            // The wrap stops one short of the target because m_nInc is still added: 9 becomes -1,
            // then 0.
            if (m_nPos + 1 == b) m_nPos = -1;
        } else if (m_nMotion == 4) {
            // Going backward, 0 becomes 10 and then 9 with 10 blocks.
            if (m_nPos == 0) m_nPos = b;
        }
    }
    m_nPos += m_nInc;
    update();
}

void CBusyProgressCtrl::applyStyle(int style) {
    if (m_nMode != 1) return;
    m_nStyle = style;
    reset();
    if (style == 2) m_nTotalSubSteps = m_nSubSteps * m_nBlocks;
}

void CBusyProgressCtrl::reset() {
    if (m_nMode == 1 && m_nMotion == 4) {
        // One past the last block: a single block is not visible until the first Step brings it to
        // the last place, while a growing bar starts full.
        m_nPos = m_nStyle == 2 ? m_nTotalSubSteps : m_nBlocks;
        m_nInc = -1;
    } else {
        m_nPos = 0;
        m_nInc = 1;
    }
}

LRESULT CBusyProgressCtrl::Message(UINT msg, WPARAM wParam, LPARAM lParam) {
    const int w = static_cast<int>(wParam);
    const auto c = static_cast<std::uint32_t>(wParam);
    // The subtraction is unsigned, so a number below 0x0400 wraps to a huge value and ends in the
    // default case.
    switch (msg - 0x0400) {
        case 1:
            m_nBlocks = w;
            RecalcBlockSize();
            update();
            break;
        case 2:
            m_nPos = w;
            update();
            break;
        case 3:
            m_nGap = w;
            RecalcBlockSize();
            update();
            break;
        case 4:
            m_nStepTime = w;
            break;
        case 5:
            m_nLower = w;
            m_nUpper = static_cast<int>(lParam);
            break;
        case 6:
            // A timer left running would go on adding to the progress value.
            Stop();
            if (m_nMode == 1 || m_nMode == 2) m_nMode = w;
            // A backward animation may have left -1 here; message 9 then counts upward in progress
            // mode.
            if (m_nMode == 2) m_nInc = 1;
            break;
        case 7:
            Start();
            break;
        case 8:
            Stop();
            break;
        case 9:
            Step();
            break;
        case 10:
            m_nMotion = w;
            // Step sets the direction only for motion 1, so the two wrapping motions need theirs
            // set here.
            if (m_nMode == 1 && w == 2) m_nInc = 1;
            if (m_nMode == 1 && w == 4) m_nInc = -1;
            break;
        case 11:
            applyStyle(w);
            break;
        case 12:
            m_nSubSteps = w;
            // Applying the style again recomputes the total for the growing bar, 8 sub-steps in 10
            // blocks giving 80, and restarts the position.
            applyStyle(m_nStyle);
            break;
        case 13:
            m_crBk = c;
            update();
            break;
        case 14:
            m_crBlock = c;
            update();
            break;
        case 15:
            m_crBlockBorder = c;
            update();
            break;
        case 16:
            m_crLit = c;
            update();
            break;
        case 17:
            m_crLitBorder = c;
            update();
            break;
        case 18:
            RecalcBlockSize();
            break;
        case 19:
            reset();
            break;
        case 20:
            m_bUseSysBk = wParam != 0;
            if (m_bUseSysBk) m_crBk = buttonFace();
            update();
            break;
        default:
            break;
    }
    return 0;
}

double CBusyProgressCtrl::litBlocks() const {
    if (m_nMode == 2) {
        // The position counts from the lower bound, so any range fills from its start.
        const double span = static_cast<double>(m_nUpper) - m_nLower;
        // Bounds 0 to 100, position 25 and 10 blocks give 2.5 lit blocks; an empty or reversed
        // range gives 0.
        return span > 0 ? (m_nPos - m_nLower) / span * m_nBlocks : 0.0;
    }
    return m_nTotalSubSteps > 0 ? static_cast<double>(m_nPos) / m_nTotalSubSteps * m_nBlocks : 0.0;
}

std::vector<int> CBusyProgressCtrl::BlockStates() const {
    std::vector<int> states(static_cast<std::size_t>(std::max(m_nBlocks, 0)), 0);
    if (m_nMode == 1 && m_nStyle == 1) {
        // Wrapping motion can start the position outside the row, in which case no block is lit.
        if (m_nPos >= 0 && m_nPos < m_nBlocks) states[static_cast<std::size_t>(m_nPos)] = 1;
        return states;
    }
    const double f = litBlocks();
    // The index of the last fully lit block: 2.5 gives 1, so blocks 0 and 1 are lit and block 2 is
    // part-lit. A whole number leaves no part-lit block.
    const int g = static_cast<int>(f) - 1;
    for (int i = 0; i < m_nBlocks; ++i) {
        if (i <= g)
            states[static_cast<std::size_t>(i)] = 1;
        else if (i == g + 1 && PartWidth() > 0)
            states[static_cast<std::size_t>(i)] = 2;
    }
    return states;
}

int CBusyProgressCtrl::PartWidth() const {
    if (m_nMode == 1 && m_nStyle == 1) return 0;
    const double f = litBlocks();
    const int g = static_cast<int>(f) - 1;
    // The fraction of a block in pixels: 0.5 of 9.9 gives 4. A position below the range makes it
    // negative, hence the floor of 0.
    return std::max(0, static_cast<int>((f - 1 - g) * m_dBlockWidth));
}

void CBusyProgressCtrl::paintEvent(QPaintEvent*) {
    QPainter target(this);
    if (m_rect.isEmpty()) return;
    CMemDC dc(target, m_rect);
    QPainter& p = dc.painter();
    p.fillRect(m_rect, colour(m_crBk));
    const std::vector<int> states = BlockStates();
    const int part = PartWidth();
    for (int i = 0; i < m_nBlocks; ++i) {
        // Computed from the index each time, so rounding does not add up: a pitch of 10.9 gives 0,
        // 10, 21, 32.
        const int x = static_cast<int>(i * (m_nGap + m_dBlockWidth));
        const int right = static_cast<int>(x + m_dBlockWidth);
        const QRect block(QPoint(x, 0), QPoint(right - 1, static_cast<int>(m_dBlockHeight) - 1));
        const bool lit = states[static_cast<std::size_t>(i)] == 1;
        p.fillRect(block, colour(lit ? m_crLit : m_crBlock));
        p.setPen(colour(lit ? m_crLitBorder : m_crBlockBorder));
        // An outline drawn with a one-pixel pen reaches one pixel past the rectangle's width and
        // height, so it is shrunk to stay within the block.
        p.drawRect(block.adjusted(0, 0, -1, -1));
        if (states[static_cast<std::size_t>(i)] == 2) {
            const QRect inside = block.adjusted(1, 1, -1, -1);
            // The lit part starts inside the border and leaves at least one unlit column at its
            // right end, so it still differs from a full block.
            p.fillRect(QRect(inside.left(), inside.top(), std::min(part, inside.width() - 1),
                             inside.height()),
                       colour(m_crLit));
        }
    }
}

void CBusyProgressCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // RecalcBlockSize fetches the rectangle only when it is empty, so the new size must be stored
    // first.
    m_rect = rect();
    RecalcBlockSize();
}

void CBusyProgressCtrl::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // While the system background is on, a palette change also replaces a colour set by message
    // 13.
    if (event->type() == QEvent::PaletteChange && m_bUseSysBk) {
        m_crBk = buttonFace();
        update();
    }
}
