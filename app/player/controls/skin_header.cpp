/*
 * Paints a list's column header from skin pieces and keeps its own state for sorting, focus,
 * drop-down arrows and tips, indexed by logical column. A left press changes the sort state and
 * the focused column, which paintEvent then draws, or queues a signal for the drop-down or the
 * check box; the release reports with headerChanged. syncColumnCount has to run before the sort
 * states are indexed directly, as the model may have changed its columns. Tip rectangles are
 * worked out ahead by UpdateColumnTips and only looked up when a tip is due.
 */
#include "skin_header.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "common/mem_dc.h"
#include "skin_draw.h"
#include "app_state.h"

using skindraw::Height;
using skindraw::Width;

// An empty result means no tip: the text fits with 6 pixels on both sides and ends inside the
// client area, or the column is at most 24 wide. In a column at 0, 100 wide, text of 80 needs
// none, while 120 gives a tip area from 8, 84 wide. At 250 in a client width of 300, the text of
// 80 would end at 336, so it gets a tip although it fits its column.
QRect ColumnTipRect(const QRect& item, int textWidth, int format, int clientWidth) {
    const int left = item.x(), right = item.x() + item.width(), width = item.width();
    int textLeft;
    if (format == HDF_RIGHT)
        textLeft = right - 6 - textWidth;
    else if (format == HDF_CENTER)
        textLeft = right - textWidth / 2 - width / 2;
    else
        textLeft = left + 6;
    if (width - 12 >= textWidth) {
        if (textLeft + textWidth <= clientWidth) return {};
        if (width <= 24) return {};
        if (textLeft >= 0) return QRect(left + 8, item.y(), width - 8, item.height());
        return QRect(left, item.y(), width - 8, item.height());
    }
    if (width <= 24) return {};
    return QRect(left + 8, item.y(), width - 16, item.height());
}

CSkinHeaderCtrl::CSkinHeaderCtrl(CAppState& app, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), m_app(app) {
    setSectionsClickable(true);
    setSectionsMovable(false);
    setHighlightSections(false);
    setSortIndicatorShown(false);
    setStretchLastSection(false);
    setMinimumSectionSize(0);
    setDefaultAlignment(Qt::AlignCenter);
    // Qt no longer clears the background, so paintEvent has to cover it; the tile run across the
    // whole width is there for that.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
}

int CSkinHeaderCtrl::TileHeight() const {
    return Height(m_app.m_skinElements.SCROLLBAR_CTRL_RECT.header_tile);
}

QSize CSkinHeaderCtrl::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    if (TileHeight() > 0) size.setHeight(TileHeight());
    return size;
}

void CSkinHeaderCtrl::ResetColumns() {
    m_sortStates.assign(std::max(0, count()), 0);
    m_nFocusColumn = -1;
    m_rcFocus = QRect();
    m_noSort.clear();
    m_dropDown.clear();
    m_nCheckAll = 0;
    viewport()->update();
}

void CSkinHeaderCtrl::syncColumnCount() {
    // A changed column count makes the old indexes meaningless, so the sort states restart at 0
    // and the no-sort and drop-down marks are dropped; they have to be set again for the new
    // columns.
    if (static_cast<int>(m_sortStates.size()) != count()) {
        m_sortStates.assign(std::max(0, count()), 0);
        m_noSort.clear();
        m_dropDown.clear();
    }
}

int CSkinHeaderCtrl::GetSortState(int column) const {
    // -1 stands for a column outside the list, 0 for one not sorted yet; 1 and 2 select the up and
    // the down arrow.
    if (column < 0 || column >= static_cast<int>(m_sortStates.size())) return -1;
    return m_sortStates[column];
}

void CSkinHeaderCtrl::SetCheckAll(int state) {
    m_nCheckAll = state ? 1 : 0;
    viewport()->update();
}

QString CSkinHeaderCtrl::columnText(int column) const {
    if (!model()) return {};
    return model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().left(255);
}

int CSkinHeaderCtrl::columnFormat(int column) const {
    if (!model()) return HDF_LEFT;
    return model()->headerData(column, Qt::Horizontal, Qt::UserRole).toInt();
}

QRect CSkinHeaderCtrl::itemRect(int column) const {
    return QRect(sectionViewportPosition(column), 0, sectionSize(column), height());
}

int CSkinHeaderCtrl::AddColumnTip(int column, const QString&, int) {
    if (column < 0) return 0;
    if (static_cast<int>(m_tipRects.size()) <= column) m_tipRects.resize(column + 1);
    // The unnamed arguments have no effect: text and format are read from the model, for all
    // columns at once.
    UpdateColumnTips();
    return 1;
}

void CSkinHeaderCtrl::UpdateColumnTips() {
    // The rectangles are a snapshot, so a change of column text or width needs another call. The
    // font has to be the one paintEvent uses, or the measured widths would not match the drawn
    // text.
    const int clientWidth = parentWidget() ? parentWidget()->width() : width();
    const QFontMetrics metrics(m_app.m_fonts[2]);
    m_tipRects.assign(std::max(0, count()), QRect());
    for (int c = 0; c < count(); ++c) {
        const QRect seen = itemRect(c);
        const QRect tip = ColumnTipRect(seen, metrics.horizontalAdvance(columnText(c)),
                                        columnFormat(c), clientWidth);
        // Kept in content coordinates, so it follows the column when the list scrolls.
        m_tipRects[c] = tip.isEmpty() ? QRect() : tip.translated(offset(), 0);
    }
}

QRect CSkinHeaderCtrl::GetColumnTipRect(int column) const {
    if (column < 0 || column >= static_cast<int>(m_tipRects.size())) return {};
    return m_tipRects[column];
}

bool CSkinHeaderCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The stored rectangles are in content coordinates, so the scroll offset is added for the
        // search and taken off again for the area handed to QToolTip.
        const QPoint content = help->pos() + QPoint(offset(), 0);
        for (int c = 0; c < static_cast<int>(m_tipRects.size()); ++c) {
            if (m_tipRects[c].contains(content)) {
                // Plain text: a column name from a skin or a tag is never markup.
                QToolTip::showText(help->globalPos(), columnText(c).toHtmlEscaped(), viewport(),
                                   m_tipRects[c].translated(-offset(), 0));
                return true;
            }
        }
        // Returning true here as well keeps QHeaderView from showing a tip of its own.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QHeaderView::viewportEvent(event);
}

void CSkinHeaderCtrl::moveEvent(QMoveEvent* event) {
    QHeaderView::moveEvent(event);
    UpdateColumnTips();
}

void CSkinHeaderCtrl::resizeEvent(QResizeEvent* event) {
    QHeaderView::resizeEvent(event);
    const int tile = TileHeight();
    // This resize brings another resize event, which stops here once the height equals the tile's.
    if (tile > 0 && height() != tile) resize(width(), tile);
}

void CSkinHeaderCtrl::paintEvent(QPaintEvent* event) {
    const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = m_app.m_bmpScrollbar;
    QPainter screen(viewport());
    CMemDC buffer(screen, event->rect());
    QPainter& p = buffer.painter();
    syncColumnCount();
    const int w = viewport()->width();
    skindraw::TilePieceH(p, pic, r.header_tile, 0, w, 0, false);
    p.setFont(m_app.m_fonts[2]);
    p.setPen(skindraw::Colour(m_app.m_skinElements.HEADER_ELEMENT.library_color));
    for (int c = 0; c < count(); ++c) {
        if (isSectionHidden(c)) continue;
        const QRect R = itemRect(c);
        const int right = R.x() + R.width();
        // The text area starts with 2 pixels off both sides and loses the arrow and the edge piece
        // beside it: a column of 100 leaves 96, and with an arrow of 10 and an edge of 4, 82.
        QRect T(R.x() + 2, R.y(), R.width() - 4, Height(r.header_tile));
        if (c == m_nFocusColumn) {
            // Only whole tiles are drawn, so none runs into the next column: a width of 100 with
            // tiles of 30 gets three, and the last 10 pixels are left to the right edge piece. A
            // tile width of 0 would loop forever.
            const int tile = Width(r.header_focus_tile);
            if (tile > 0)
                for (int x = R.x(); x <= right - tile; x += tile)
                    skindraw::DrawPiece(p, pic, r.header_focus_tile, x, R.y());
            skindraw::DrawPiece(p, pic, r.header_focus_left, R.x(), R.y());
            skindraw::DrawPiece(p, pic, r.header_focus_right, right - Width(r.header_focus_right),
                                R.y());
            if (IsDropDownColumn(c)) {
                const int aw = Width(r.header_drop_focus_arrow);
                skindraw::DrawPiece(p, pic, r.header_drop_focus_arrow,
                                    right - aw - Width(r.header_right), R.y());
                T.setRight(T.right() - aw - Width(r.header_right));
            } else {
                // Only the focused column shows its sort arrow; the others keep their state
                // without one.
                const int state = GetSortState(c);
                if (state == 1 || state == 2) {
                    const RECT& arrow = state == 1 ? r.header_up_arrow : r.header_down_arrow;
                    const int aw = Width(arrow);
                    skindraw::DrawPiece(p, pic, arrow, right - aw - Width(r.header_focus_right),
                                        R.y());
                    T.setRight(T.right() - aw - Width(r.header_focus_right));
                }
            }
        } else {
            skindraw::DrawPiece(p, pic, r.header_left, R.x(), R.y());
            skindraw::DrawPiece(p, pic, r.header_right, right - Width(r.header_right), R.y());
            if (IsDropDownColumn(c)) {
                const int aw = Width(r.header_drop_arrow);
                skindraw::DrawPiece(p, pic, r.header_drop_arrow, right - aw - Width(r.header_right),
                                    R.y());
                T.setRight(T.right() - aw - Width(r.header_right));
            }
        }
        if (c == 0 && m_bParentCheckBoxes)
            m_app.m_imgMain.Draw(p, m_nCheckAll ? 20 : 19, QPoint(R.x() + 2, R.y()));
        const QString text = columnText(c);
        if (!text.isEmpty() && T.width() > 0) {
            const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, T.width());
            p.drawText(T, Qt::AlignCenter | Qt::TextSingleLine, shown);
        }
    }
}

void CSkinHeaderCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        syncColumnCount();
        const QPoint pos = event->position().toPoint();
        const int c = logicalIndexAt(pos);
        if (c >= 0 && c < count()) {
            const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
            const QRect R = itemRect(c);
            const int right = R.x() + R.width();
            bool handled = false;
            // With the column's right edge at 200, an arrow of 16 and an edge piece of 4, presses
            // from 184 to 195 open the menu; elsewhere the column sorts as usual.
            if (IsDropDownColumn(c) && pos.x() >= right - Width(r.header_drop_arrow) &&
                pos.x() < right - Width(r.header_right)) {
                // Queued, so that receivers run after this press has been fully handled, including
                // the base class call below.
                QMetaObject::invokeMethod(
                    this, [this, c] { emit menuClicked(c); }, Qt::QueuedConnection);
                handled = true;
            }
            if (!handled && !IsNoSortColumn(c)) {
                int& state = m_sortStates[c];
                // 0 and 2 turn to 1, and 1 turns to 2. Other columns keep their state, so a column
                // left at 1 goes to 2 when pressed again later.
                state = state == 1 ? 2 : 1;
                // The old rectangle is saved before it is overwritten, as both columns need
                // repainting.
                const QRect old = m_rcFocus;
                m_nFocusColumn = c;
                m_rcFocus = R;
                viewport()->update(old);
                viewport()->update(R);
            } else if (!handled && c == 0 && m_bParentCheckBoxes) {
                QMetaObject::invokeMethod(
                    this, [this] { emit checkClicked(); }, Qt::QueuedConnection);
            }
        }
    }
    QHeaderView::mousePressEvent(event);
}

void CSkinHeaderCtrl::mouseReleaseEvent(QMouseEvent* event) {
    // Sent for any left release, whether or not the press changed a sort state, and before the
    // base class handles it.
    if (event->button() == Qt::LeftButton) emit headerChanged();
    QHeaderView::mouseReleaseEvent(event);
}
