/*
 * Shows a tree of library nodes whose rows are painted from the skin. Each item carries only its
 * node key and two image numbers; drawRow looks the node's record up through the owner at each
 * paint. Qt's own scroll bars are hidden but still hold the scroll range and position, and the
 * skinned bars read and move them through the scroll methods. Node drags do without Qt's drag
 * object: startDrag grabs the mouse, and moves and the release go to the owner. PositionScrollBars
 * does nothing until CreateScrollBars has made the bars.
 */
#include "skin_tree.h"

#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QUrl>

#include "common/mem_dc.h"
#include "skin_draw.h"
#include "song_model.h"
#include "app_state.h"

using skindraw::Colour;
using skindraw::Height;
using skindraw::Width;

namespace {

// Rows as tall as the skin's tree element says (the font alone would decide otherwise).
class SkinRowDelegate : public QStyledItemDelegate {
  public:
    SkinRowDelegate(CAppState& app, QObject* parent) : QStyledItemDelegate(parent), m_app(app) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // A skin height of 0 or less leaves the height the style worked out from the font.
        if (const int height = m_app.m_skinElements.TREE_ELEMENT.height; height > 0)
            size.setHeight(height);
        return size;
    }

  private:
    CAppState& m_app;
};

}  // namespace

CSkinTreeCtrl::CSkinTreeCtrl(CAppState& app, ISkinTreeOwner& owner, QWidget* parent)
    : QTreeView(parent), m_app(app), m_owner(owner) {
    setModel(&m_model);
    setItemDelegate(new SkinRowDelegate(app, this));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    // The view measures one row and uses its height for the rest, so the delegate must not give
    // rows different heights.
    setUniformRowHeights(true);
    setFrameShape(QFrame::NoFrame);
    // Hidden, not gone: GetScrollPos, GetScrollLimit, SendScroll and ScrollBy still work on these
    // native bars.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical position counts rows, not pixels; ScrollBy divides by the row height because of
    // this.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // Moves arrive with no button down too, so mouseMoveEvent can set the cursor while the pointer
    // only hovers.
    setMouseTracking(true);
    setIndentation(19);
    // Qt no longer clears the viewport before a paint, so paintEvent has to fill the whole exposed
    // area itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    SetTimers(std::make_unique<CQtControlTimers>());
}

CSkinTreeCtrl::~CSkinTreeCtrl() = default;

// The handler captures this tree, which owns the timers. A running timer is not carried over to
// the new object; showEvent is what starts it.
void CSkinTreeCtrl::SetTimers(std::unique_ptr<CControlTimers> timers) {
    m_timers = std::move(timers);
    m_timers->SetHandler([this](int id) { OnTimer(id); });
}

QModelIndex CSkinTreeCtrl::InsertItem(const QString& text, int image, int selectedImage,
                                      int nodeKey, const QModelIndex& parent) {
    // The model owns the item once appendRow has taken it. The index is asked for only after that,
    // since an item outside a model has no valid index.
    auto* item = new QStandardItem(text);
    item->setData(nodeKey, TREE_ROLE_NODE);
    item->setData(image, TREE_ROLE_IMAGE);
    item->setData(selectedImage, TREE_ROLE_SELECTED_IMAGE);
    item->setEditable(false);
    QStandardItem* under =
        parent.isValid() ? m_model.itemFromIndex(parent) : m_model.invisibleRootItem();
    under->appendRow(item);
    return item->index();
}

// The bars become children of the tree's parent, so they can lie beside the tree, not over its
// rows. Without a parent nothing is made and the result is 0; m_bBarsCreated is set even then,
// which is why PositionScrollBars tests the pointers as well.
int CSkinTreeCtrl::CreateScrollBars() {
    m_bBarsCreated = true;
    QWidget* parent = parentWidget();
    if (!parent) return 0;
    m_vbar = std::make_unique<CSkinVScrollBar>(m_app, SKIN_BAR_OWNER_TREE, parent);
    m_hbar = std::make_unique<CSkinHScrollBar>(m_app, SKIN_BAR_OWNER_TREE, parent);
    m_vbar->SetOwner(this);
    m_hbar->SetOwner(this);
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly.
    if (isVisible()) {
        m_vbar->show();
        m_hbar->show();
    }
    PositionScrollBars();
    return 1;
}

void CSkinTreeCtrl::PositionScrollBars() {
    if (!m_bBarsCreated || !m_vbar || !m_hbar) return;
    const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    QRect vertical, horizontal;
    // geometry() is in the parent's coordinates, which the bars share as siblings of the tree. The
    // tile sizes of the skin give the vertical bar's width and the horizontal bar's height.
    PlaceSkinScrollBars(geometry(), m_parentFrame, Width(r.tile_vert), Height(r.tile_horz),
                        vertical, horizontal);
    m_vbar->setGeometry(vertical);
    m_hbar->setGeometry(horizontal);
    m_vbar->UpdateFromOwner();
    m_hbar->UpdateFromOwner();
}

void CSkinTreeCtrl::UpdateScrollBarsAndRedraw() {
    if (m_vbar) m_vbar->UpdateFromOwner();
    if (m_hbar) m_hbar->UpdateFromOwner();
    viewport()->repaint();
}

void CSkinTreeCtrl::OnTimer(int id) {
    if (id != TREE_REPAINT_TIMER) return;
    // The timer is started afresh after the repaint, so a slow paint cannot pile up ticks. It
    // restarts even with m_bTimedRepaint off, so switching the flag on takes effect at the next
    // tick.
    m_timers->Kill(TREE_REPAINT_TIMER);
    if (m_bTimedRepaint) viewport()->repaint();
    m_timers->Start(TREE_REPAINT_TIMER, 1000);
}

void CSkinTreeCtrl::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    m_timers->Start(TREE_REPAINT_TIMER, 1000);
}

// A hidden tree needs no repaints; showEvent starts the timer again.
void CSkinTreeCtrl::hideEvent(QHideEvent* event) {
    m_timers->Kill(TREE_REPAINT_TIMER);
    QTreeView::hideEvent(event);
}

// ---- Scrolling for the bars

int CSkinTreeCtrl::GetScrollPos(int bar) {
    // The view puts off its layout after inserts and expansions. Without this call the native bar
    // could still report the range from before the change.
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->value();
}

int CSkinTreeCtrl::GetScrollLimit(int bar) {
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->maximum();
}

void CSkinTreeCtrl::SendScroll(int bar, int code, int position) {
    QScrollBar* sb = bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar();
    ApplyScrollCode(sb, code, position);
}

// Both distances are in pixels, but the vertical one becomes whole rows, cut towards zero: with
// rows of 20, a dy of 50 moves 2 rows and a dy of 15 moves none. The native bar clamps the result
// to its range.
void CSkinTreeCtrl::ScrollBy(int dx, int dy) {
    if (dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
    const int h = GetRowHeight();
    if (dy && h > 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + dy / h);
}

// The first root row stands for all of them, as heights are uniform. An empty tree falls back on
// the skin's height, which may be 0, so ScrollBy checks before dividing.
int CSkinTreeCtrl::GetRowHeight() {
    const QModelIndex first = m_model.index(0, 0);
    return first.isValid() ? rowHeight(first) : m_app.m_skinElements.TREE_ELEMENT.height;
}

void CSkinTreeCtrl::RedrawOwner() {
    viewport()->repaint();
}

// ---- Painting

void CSkinTreeCtrl::paintEvent(QPaintEvent* event) {
    QWidget* vp = viewport();
    QPainter screen(vp);
    // Declared after the screen painter, so it is destroyed first, while that painter is still
    // open.
    CMemDC buffer(screen, event->rect());
    QPainter& p = buffer.painter();
    p.fillRect(event->rect(), Colour(m_app.m_skinElements.TREE_ELEMENT.bk_color));
    // Calls drawRow for the rows that touch the exposed region. The fill above also covers the
    // space below the last row.
    drawTree(&p, event->region());
}

// Paints background, image, text and expand mark in place of Qt's own row drawing. Without a song
// model or a record for the node's key, the row is left to QTreeView.
void CSkinTreeCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    CSongManager* songs = m_owner.GetSongModel();
    CNodeRecord* record =
        songs ? songs->GetNodeRecord(index.data(TREE_ROLE_NODE).toInt()) : nullptr;
    // The whole row across the client area.
    const QRect R(0, option.rect.y(), viewport()->width(), option.rect.height());
    if (!record || R.isEmpty()) return QTreeView::drawRow(painter, option, index);
    const auto& te = m_app.m_skinElements.TREE_ELEMENT;
    const auto& ml = m_app.m_skinMediaLibrary.ML_SKIN_RECT;
    const int type = record->m_nType;
    const bool selected = selectionModel() && selectionModel()->isSelected(index);
    const bool local = (type >= 1 && type <= 6) || type == 10 || type == 11 || type == 13;
    const bool device = type >= 7 && type <= 9;
    QPainter& p = *painter;
    if (selected) {
        const RECT& bar = device ? ml.devicetreebar : type == 12 ? ml.cdtreebar : ml.localtreebar;
        // A type in none of the groups, such as 14, would pick the local bar above, so it is sent
        // to the plain background here.
        if (local || device || type == 12)
            skindraw::StretchPiece(p, m_app.m_bmpMediaLibrary, bar, R);
        else
            p.fillRect(R, Colour(te.bk_color));
    } else {
        p.fillRect(R, Colour(te.bk_color));
    }
    int depth = 0;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        ++depth;
    // R starts at the viewport's edge, so scrolling and indentation are applied by hand. At depth
    // 2, unscrolled, the image starts at 0 + 19 * 2 + 3 = 41 and the text at 61.
    const int x = R.left() - horizontalScrollBar()->value() + indentation() * depth + 3;
    const CSkinImageList& images = m_app.m_imgMain;
    const int image = index.data(selected ? TREE_ROLE_SELECTED_IMAGE : TREE_ROLE_IMAGE).toInt();
    images.Draw(p, image, QPoint(x, R.y() + (R.height() - images.GetImageHeight()) / 2));
    // The last 20 pixels stay free for the expand mark. In a viewport 200 wide with x at 41 the
    // text gets 200 - 20 - 61 = 119 pixels; a width of 0 or less draws no text.
    const QRect text(x + 20, R.y(), R.right() + 1 - 20 - (x + 20), R.height());
    // These nodes show a rating picture, chosen by the record's id, instead of text. It starts at
    // x, where the node's image was just drawn.
    if (type == 6) {
        const CSkinImageList& rating = m_app.m_imgRating;
        rating.Draw(p, record->m_nID,
                    QPoint(text.left() - 20, R.y() + (R.height() - rating.GetImageHeight()) / 2));
    } else if (text.width() > 0) {
        COLORREF colour = te.text_color;
        if (selected)
            colour = device       ? te.tree_device_color
                     : type == 12 ? te.tree_cd_color
                                  : te.tree_local_color;
        else if ((type == 8 || type == 9 || type == 10) && m_app.m_option.m_nSyncMode == 0)
            colour = te.text_dis_color;
        p.setFont(m_app.m_fonts[5]);
        p.setPen(Colour(colour));
        p.drawText(
            text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            p.fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    }
    if (m_model.hasChildren(index))
        images.Draw(p, isExpanded(index) ? 18 : 17,
                    QPoint(R.width() - 20, R.y() + (R.height() - images.GetImageHeight()) / 2));
}

// ---- Mouse and drops

void CSkinTreeCtrl::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (index.isValid() &&
        (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)) {
        // Runs currentChanged when the row is a new one, so the owner hears of the selection
        // before the node opens or closes.
        setCurrentIndex(index);
        if (event->button() == Qt::LeftButton && m_model.hasChildren(index)) {
            const int width = viewport()->width();
            // The strip that toggles is 25 pixels wide, a little more than the 20 kept for the
            // mark: x from 175 to 199 in a viewport of 200.
            if (pos.x() >= width - 25 && pos.x() < width) {
                setExpanded(index, !isExpanded(index));
                UpdateScrollBarsAndRedraw();
            }
        }
    }
    QTreeView::mousePressEvent(event);
}

void CSkinTreeCtrl::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeView::currentChanged(current, previous);
    if (!current.isValid() || m_owner.IsRowDragging()) return;
    // The current item can change before the selection follows. Selecting it here lets the owner
    // find the reported item already selected.
    if (selectionModel() && !selectionModel()->isSelected(current))
        selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
    m_owner.OnTreeSelChanged(current);
}

// No QDrag is made and the base method is not called. The grab keeps moves coming when the pointer
// leaves the viewport, until mouseReleaseEvent ends it.
void CSkinTreeCtrl::startDrag(Qt::DropActions) {
    const QModelIndex index = currentIndex();
    if (!index.isValid()) return;
    m_bDragging = true;
    if (viewport()->isVisible()) viewport()->grabMouse();
    m_owner.OnTreeBeginDrag(index);
}

void CSkinTreeCtrl::mouseMoveEvent(QMouseEvent* event) {
    if (m_bDragging) {
        const QPoint pos = viewport()->mapTo(this, event->position().toPoint());
        m_owner.OnTreeDragMove(pos.x(), pos.y());
        // Each move above or below the tree scrolls one line; a pointer held still there scrolls
        // nothing. Returning early keeps the base class from treating the move as a selection.
        if (pos.y() < 0) {
            SendScroll(SB_VERT, SB_LINEUP, 0);
            if (m_vbar) m_vbar->UpdateFromOwner();
        } else if (pos.y() > height()) {
            SendScroll(SB_VERT, SB_LINEDOWN, 0);
            if (m_vbar) m_vbar->UpdateFromOwner();
        }
        return;
    }
    m_app.SetAppCursor(0);
    QTreeView::mouseMoveEvent(event);
}

void CSkinTreeCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (m_bDragging && event->button() == Qt::LeftButton) {
        // Flag and grab are cleared first, so IsNodeDragging already answers false when the owner
        // handles the end of the drag.
        m_bDragging = false;
        viewport()->releaseMouse();
        const QPoint pos = viewport()->mapTo(this, event->position().toPoint());
        m_owner.OnTreeDragEnd(pos.x(), pos.y());
    }
    QTreeView::mouseReleaseEvent(event);
}

void CSkinTreeCtrl::wheelEvent(QWheelEvent* event) {
    UpdateScrollBarsAndRedraw();
    QTreeView::wheelEvent(event);
    // And once more, so the thumb shows where the wheel took the tree.
    UpdateScrollBarsAndRedraw();
}

void CSkinTreeCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

// The base class is left out, so the row under the pointer has no say in whether files may be
// dropped.
void CSkinTreeCtrl::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CSkinTreeCtrl::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Links that are not local files are skipped: a file dropped together with a web link passes
    // on just the file. With no file left the drop is refused.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) return event->ignore();
    event->acceptProposedAction();
    m_owner.OnTreeDropFiles(paths);
}
