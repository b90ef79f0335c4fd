/*
 * Shows rows of songs in a skinned table and lets the user sort, check, drag and drop them. The
 * model keeps texts, a key and a state for a row; painting, sorting and tips go from the key
 * through the owner's song model to the song itself. The owner's view number decides how a column
 * is drawn, sorted and described. Qt's own scroll bars stay hidden but still hold the position,
 * which the skin's bars read and change. Those bars exist only after CreateScrollBars, so the code
 * that uses them tests their pointers. A sort empties and refills the model through the owner
 * inside one bulk reset.
 */
#include "skin_list.h"

#include <QApplication>
#include <QCollator>
#include <QDragEnterEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <algorithm>

#include "app_services.h"
#include "app_state.h"
#include "common/mem_dc.h"
#include "common/resources.h"
#include "skin_draw.h"
#include "song_model.h"

using skindraw::Colour;
using skindraw::Height;
using skindraw::Width;

// ---- The model

int CSkinListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CSkinListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

// A row may hold fewer texts than there are columns. The missing ones read as empty strings, so
// the other methods needn't pad each row.
QVariant CSkinListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const SkinListRow& row = m_rows[index.row()];
    if (index.column() >= static_cast<int>(row.texts.size())) return QString();
    return row.texts[index.column()];
}

QVariant CSkinListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 ||
        section >= static_cast<int>(m_columns.size()))
        return {};
    if (role == Qt::DisplayRole) return m_columns[section].text;
    // The UserRole value is the column's HDF_ format, from which DrawCell takes the alignment of
    // the cell's text.
    if (role == Qt::UserRole) return m_columns[section].format;
    return {};
}

Qt::ItemFlags CSkinListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

// A position outside the present columns means the end, and the position really used is returned.
int CSkinListModel::InsertColumn(int column, const QString& text, int format) {
    if (column < 0 || column > static_cast<int>(m_columns.size())) column = int(m_columns.size());
    beginInsertColumns({}, column, column);
    m_columns.insert(m_columns.begin() + column, Column{text, format});
    // Only rows whose texts reach the new column need shifting. With two texts, an insert at 1
    // moves the second to 2, while an insert at 3 leaves the row alone, since data() gives an
    // empty string past its end.
    for (auto& row : m_rows)
        if (column <= static_cast<int>(row.texts.size()))
            row.texts.insert(row.texts.begin() + column, QString());
    endInsertColumns();
    return column;
}

// The rows stay, with their keys and states. Only their texts go, because they belonged to the
// columns removed.
void CSkinListModel::RemoveAllColumns() {
    beginResetModel();
    m_columns.clear();
    for (auto& row : m_rows)
        row.texts.clear();
    endResetModel();
}

// A position below 0 or past the end appends: -1 in a list of 10 rows gives row 10. The caller
// needs the returned number, not the one it passed, to reach the new row.
int CSkinListModel::InsertRow(int position, std::int32_t key) {
    const int count = static_cast<int>(m_rows.size());
    if (position < 0 || position > count) position = count;
    // During a bulk change BeginBulk has already opened a model reset, and an insert notice must
    // not be sent inside it.
    if (!m_bBulk) beginInsertRows({}, position, position);
    SkinListRow row;
    row.key = key;
    m_rows.insert(m_rows.begin() + position, std::move(row));
    if (!m_bBulk) endInsertRows();
    return position;
}

void CSkinListModel::RemoveAllRows() {
    // The reset opened by BeginBulk covers this removal too, so a second one isn't started here.
    if (m_bBulk) {
        m_rows.clear();
        return;
    }
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

// The pointer leads into the row storage itself, so don't keep it past an insert or removal of
// rows. Out of range gives null, which the callers use as their range check.
SkinListRow* CSkinListModel::Row(int row) {
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[row] : nullptr;
}

const SkinListRow* CSkinListModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[row] : nullptr;
}

void CSkinListModel::SetText(int row, int column, const QString& text) {
    SkinListRow* r = Row(row);
    if (!r || column < 0 || column >= static_cast<int>(m_columns.size())) return;
    // Grows a short row just far enough: with one text and column 3, it gets four, the two in
    // between empty.
    if (static_cast<int>(r->texts.size()) <= column) r->texts.resize(column + 1);
    r->texts[column] = text;
    if (!m_bBulk) emit dataChanged(index(row, column), index(row, column));
}

// Opens a model reset that stays open until EndBulk, so the two calls must come in pairs and can't
// be nested: the state is a single flag. Attached views drop their selection and current row with
// the reset.
void CSkinListModel::BeginBulk() {
    beginResetModel();
    m_bBulk = true;
}

void CSkinListModel::EndBulk() {
    m_bBulk = false;
    endResetModel();
}

// ---- File kinds

unsigned FileKindStringId(int kind) {
    // The ids don't run in step with the kinds, so 423 + kind won't do: kind 3 gives 427 and kind
    // 5 gives 426. A kind outside 0 to 14 gives 0.
    static const unsigned ids[15] = {423, 424, 425, 427, 428, 426, 430, 431,
                                     429, 432, 433, 434, 435, 437, 438};
    return kind >= 0 && kind < 15 ? ids[kind] : 0;
}

// ---- The list

CSkinListCtrl::CSkinListCtrl(CAppState& app, ISkinListOwner& owner, QWidget* parent)
    : QTableView(parent), m_app(app), m_owner(owner), m_model(new CSkinListModel(this)) {
    m_header = new CSkinHeaderCtrl(app, this);
    setHorizontalHeader(m_header);
    setModel(m_model);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The minimum goes down to one pixel so that it can't hold rows taller than a skin with a low
    // list element asks for.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(std::max(1, app.m_skinElements.LIST_ELEMENT.height));
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The vertical position therefore counts rows while the horizontal one counts pixels. ScrollBy
    // depends on this difference.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // Hidden, not gone: these bars still carry the position and range that GetScrollPos,
    // GetScrollLimit and SendScroll work with.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // Lets move events arrive with no button held, so that mouseMoveEvent can reset the
    // application's cursor.
    setMouseTracking(true);
    setItemDelegate(new CSkinListDelegate(this));
    // Qt skips clearing the background, so paintEvent has to cover the whole clip itself, as its
    // first fill does.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    connect(m_header, &CSkinHeaderCtrl::headerChanged, this,
            [this] { UpdateScrollBarsAndRedraw(); });
    connect(m_header, &CSkinHeaderCtrl::menuClicked, this,
            [this](int column) { onHeaderMenuClicked(column); });
    connect(m_header, &CSkinHeaderCtrl::checkClicked, this, [this] { onHeaderCheckClicked(); });
    connect(m_header, &QHeaderView::sectionClicked, this,
            [this](int column) { OnHeaderItemClick(column); });
    // Also runs when the code resizes a column, as InsertColumn and FitColumnToText do, so the tip
    // rectangles follow without a call from there.
    connect(m_header, &QHeaderView::sectionResized, this, [this] { m_header->UpdateColumnTips(); });
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (m_bActive && index.isValid() && m_owner.GetViewNumber() == 12 && index.column() == 0)
            m_owner.ToggleCDTrackCheck(index.row(), 0);
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) m_owner.PlayListItem(index.row());
    });
}

CSkinListCtrl::~CSkinListCtrl() = default;

// The bars become children of the list's parent, not of the list, so they can lie beside it. The
// list must therefore have a parent by now; without one this returns 0 and makes no bars.
int CSkinListCtrl::CreateScrollBars() {
    m_bBarsCreated = true;
    QWidget* parent = parentWidget();
    if (!parent) return 0;
    m_vbar = std::make_unique<CSkinVScrollBar>(m_app, SKIN_BAR_OWNER_LIST, parent);
    m_hbar = std::make_unique<CSkinHScrollBar>(m_app, SKIN_BAR_OWNER_LIST, parent);
    m_vbar->SetOwner(this);
    m_hbar->SetOwner(this);
    // Widgets added to a parent that is already on screen stay hidden until shown. If the list
    // isn't visible yet, ShowWithScrollBars can show the bars later.
    if (isVisible()) {
        m_vbar->show();
        m_hbar->show();
    }
    PositionScrollBars();
    setHeaderHeight();
    // The header's first paint once the list has settled.
    QTimer::singleShot(1, m_header, [header = m_header] { header->viewport()->update(); });
    verticalHeader()->setDefaultSectionSize(std::max(1, m_app.m_skinElements.LIST_ELEMENT.height));
    return 1;
}

// geometry() is in the parent's coordinates, which are also those of the bars, so no mapping is
// needed. The bars read the list's position again after the move, as their length may have
// changed.
void CSkinListCtrl::PositionScrollBars() {
    if (!m_bBarsCreated || !m_vbar || !m_hbar) return;
    const auto& r = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    QRect vertical, horizontal;
    PlaceSkinScrollBars(geometry(), m_parentFrame, Width(r.tile_vert), Height(r.tile_horz),
                        vertical, horizontal);
    m_vbar->setGeometry(vertical);
    m_hbar->setGeometry(horizontal);
    m_vbar->UpdateFromOwner();
    m_hbar->UpdateFromOwner();
}

void CSkinListCtrl::UpdateScrollBarsAndRedraw() {
    if (m_vbar) m_vbar->UpdateFromOwner();
    if (m_hbar) m_hbar->UpdateFromOwner();
    viewport()->update();
}

// A tile height of 0 leaves the header as it is. The resize and show events call this again, so a
// height that becomes known later is still taken up.
void CSkinListCtrl::setHeaderHeight() {
    const int tile = m_header->TileHeight();
    if (tile > 0) m_header->setFixedHeight(tile);
}

void CSkinListCtrl::applyColumnModes() {
    // The first two columns (marks and file type) keep their width.
    for (int c = 0; c < m_header->count(); ++c)
        m_header->setSectionResizeMode(c, c < 2 ? QHeaderView::Fixed : QHeaderView::Interactive);
}

// The model comes first, because its insert creates the header section that is then resized. The
// resize modes are set for all columns, since an insert in front of others shifts their numbers.
int CSkinListCtrl::InsertColumn(int column, const QString& text, int format, int width, int) {
    const int index = m_model->InsertColumn(column, text, format);
    if (index < 0) return -1;
    m_header->resizeSection(index, std::max(0, width));
    applyColumnModes();
    if (!m_header->AddColumnTip(index, text, format)) return -1;
    return index;
}

void CSkinListCtrl::SetCheckBoxes(bool on) {
    m_bCheckBoxes = on;
    m_header->SetParentCheckBoxes(on);
    m_header->viewport()->update();
    viewport()->update();
}

// Also clears the sets of no-sort and drop-down columns, so AddNoSortColumn and AddDropDownColumn
// have to be called after this, not before.
void CSkinListCtrl::RefreshHeaderOrder() {
    m_header->ResetColumns();
}
void CSkinListCtrl::AddNoSortColumn(int column) {
    m_header->AddNoSortColumn(column);
}
void CSkinListCtrl::AddDropDownColumn(int column) {
    m_header->AddDropDownColumn(column);
}

// An inactive list draws its texts in the disabled colour and ignores clicks on the check boxes of
// view 12. Selecting, sorting and double clicks still work.
void CSkinListCtrl::SetActive(int active) {
    m_bActive = active != 0;
    viewport()->update();
}

void CSkinListCtrl::EnableHeaderSort(int enable) {
    m_bHeaderSort = enable != 0;
    viewport()->update();
}

void CSkinListCtrl::ShowWithScrollBars() {
    show();
    if (m_vbar) m_vbar->show();
    if (m_hbar) m_hbar->show();
}

void CSkinListCtrl::HideWithScrollBars() {
    hide();
    if (m_vbar) m_vbar->hide();
    if (m_hbar) m_hbar->hide();
}

// Returns the row number plus one, so row 5 gives 6, and -1 where there is no row. GetRowTipText
// wants the plain number, hence the subtraction in viewportEvent.
int CSkinListCtrl::OnToolHitTest(const QPoint& point) const {
    const int count = m_model->rowCount();
    if (!viewport()->rect().contains(point) || count == 0) return -1;
    const int top = std::max(0, rowAt(0));
    const int h = std::max(1, rowHeight(top));
    // Counts whole rows only; the loop's inclusive end adds the one cut off at the bottom. A
    // 200-pixel viewport with 18-pixel rows has a page of 11, so from row 30 the rows 30 to 41 are
    // tried.
    const int page = viewport()->height() / h;
    for (int r = top; r <= std::min(count - 1, top + page); ++r) {
        const int y = rowViewportPosition(r);
        if (point.y() >= y && point.y() < y + rowHeight(r)) return r + 1;
    }
    return -1;
}

int CSkinListCtrl::InsertRow(int position, std::int32_t key, const std::vector<QString>& texts) {
    const int row = m_model->InsertRow(position, key);
    SkinListRow* r = m_model->Row(row);
    // The texts go straight into the row without a dataChanged. That works because the insert has
    // just been announced and painting waits for the event loop. The resize drops texts beyond the
    // last column and fills missing ones with empty strings.
    r->texts = texts;
    r->texts.resize(m_model->columnCount());
    return row;
}

void CSkinListCtrl::SetItemText(int row, int column, const QString& text) {
    m_model->SetText(row, column, text);
}

void CSkinListCtrl::FitColumnToText(int column, const QString& text, int giver) {
    if (column < 0 || column >= m_header->count()) return;
    // The cells' font, their 4-pixel insets on both sides and a pixel of room for the rounding.
    const QFontMetrics metrics(m_app.m_fonts[4]);
    // A text 120 pixels wide needs 129: 4 on either side and 1 for the rounding. The column only
    // ever grows here.
    const int needed = metrics.horizontalAdvance(text) + 9;
    if (m_header->sectionSize(column) < needed) m_header->resizeSection(column, needed);
    // Widened past the list's edge, the text would be cut there all the same: the giving column
    // narrows (keeping a few characters of its own) so that the widened one ends inside the list.
    if (giver < 0 || giver >= m_header->count() || giver == column) return;
    // Must be measured after the widening above, as it is the total width of the columns against
    // the visible width.
    const int over = m_header->length() - viewport()->width();
    if (over <= 0) return;
    const int least = metrics.averageCharWidth() * 8 + 9;
    const int width = m_header->sectionSize(giver);
    // With columns of 640 in a viewport of 600, 40 pixels are over. If the least width is 57, a
    // giver of 150 shrinks to 110, but one of 70 gives only 13 and part of the excess remains. A
    // giver already below the least width gives a negative number and is left alone.
    const int give = std::min(over, width - least);
    if (give > 0) m_header->resizeSection(giver, width - give);
}

// The state isn't part of the model's data(), so no dataChanged is sent and the viewport is
// redrawn instead. DrawCell shows it as the check box of view 12, where 1 is checked.
void CSkinListCtrl::SetRowState(int row, int state) {
    if (SkinListRow* r = m_model->Row(row)) {
        r->state = state;
        viewport()->update();
    }
}

// A row that doesn't exist gives 0, which looks the same as a key of 0.
std::int32_t CSkinListCtrl::GetItemData(int row) const {
    const SkinListRow* r = m_model->Row(row);
    return r ? r->key : 0;
}

int CSkinListCtrl::GetItemCount() const {
    return m_model->rowCount();
}
void CSkinListCtrl::DeleteAllItems() {
    m_model->RemoveAllRows();
}

// The row's key means different things: in view 10 it identifies a transfer item, elsewhere a list
// entry. The lookup is made anew each time, so rows hold no song pointers. The result is null when
// the row, the song model or the entry is missing, and callers have to test it.
CSongListEntry* CSkinListCtrl::rowEntry(int row) {
    const SkinListRow* r = m_model->Row(row);
    CSongManager* songs = m_owner.GetSongModel();
    if (!r || !songs) return nullptr;
    if (m_owner.GetViewNumber() == 10)
        return songs->GetTransferItem(static_cast<std::uint32_t>(r->key));
    return songs->GetListEntry(r->key);
}

CSongItem* CSkinListCtrl::rowSong(int row) {
    CSongListEntry* entry = rowEntry(row);
    return entry ? entry->m_pSong : nullptr;
}

// ---- Scrolling for the bars

int CSkinListCtrl::GetScrollPos(int bar) {
    // Rows added since the last layout count at once.
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->value();
}

int CSkinListCtrl::GetScrollLimit(int bar) {
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->maximum();
}

void CSkinListCtrl::SendScroll(int bar, int code, int position) {
    QScrollBar* sb = bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar();
    ApplyScrollCode(sb, code, position);
}

// Both distances are pixels, but the vertical bar counts rows, so dy is divided and its remainder
// lost: with 18-pixel rows, 45 moves two rows and 10 none.
void CSkinListCtrl::ScrollBy(int dx, int dy) {
    if (dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
    if (dy) {
        const int h = GetRowHeight();
        if (h > 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + dy / h);
    }
}

int CSkinListCtrl::GetRowHeight() {
    return m_model->rowCount() > 0 ? rowHeight(0) : verticalHeader()->defaultSectionSize();
}

void CSkinListCtrl::RedrawOwner() {
    viewport()->update();
}

// ---- Painting

void CSkinListCtrl::paintEvent(QPaintEvent* event) {
    // Setting the label asks for one trace line. The first paint after that writes it with the row
    // count and clears it, so later paints stay silent.
    if (m_pszPaintTrace) {
        ShellTrace(std::string(m_pszPaintTrace) + " " + std::to_string(m_model->rowCount()));
        m_pszPaintTrace = nullptr;
    }
    const auto& le = m_app.m_skinElements.LIST_ELEMENT;
    QWidget* vp = viewport();
    const QRect clip = event->rect();
    QPainter screen(vp);
    CMemDC buffer(screen, clip);
    QPainter& p = buffer.painter();
    // The header lies outside the viewport; only its height still counts for an empty list.
    m_nMinHeaderHeight = std::max(m_nMinHeaderHeight, m_header->height());
    const QColor band0 = Colour(le.bk_color), band1 = Colour(le.bk_color2);
    p.fillRect(clip, band0);
    const int count = m_model->rowCount();
    const int top = count > 0 ? std::max(0, rowAt(0)) : 0;
    const int h = count > 0 ? rowHeight(top) : le.height + 1;
    if (h <= 0) return;
    const int page = vp->height() / h;
    // An empty list has no row to measure from. Its bands start at 0, or lower if the header was
    // once higher: after 24 and now 20, they start at 4.
    const int y0 = count > 0 ? rowViewportPosition(top) : m_nMinHeaderHeight - m_header->height();
    // Bands go on below the last row, so a short list is striped to the bottom. The colour follows
    // the row number, not the place on screen, so it moves with its row on scrolling and matches
    // the band DrawCell uses.
    for (int r = top; r <= top + page + 4; ++r)
        p.fillRect(QRect(clip.left(), y0 + (r - top) * h, clip.width(), h), r % 2 ? band1 : band0);
    if (count == 0) return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QAbstractItemDelegate* delegate = itemDelegate();
    const int last = std::min(count - 1, top + page + 1);
    for (int r = top; r <= last; ++r) {
        // Selection is asked for by row and handed to each cell as a flag, which the delegate
        // passes on to DrawCell.
        const bool selected = selectionModel() && selectionModel()->isRowSelected(r, {});
        for (int c = 0; c < m_model->columnCount(); ++c) {
            if (isColumnHidden(c)) continue;
            const QModelIndex index = m_model->index(r, c);
            const QRect cell = visualRect(index);
            if (!cell.intersects(clip)) continue;
            QStyleOptionViewItem cellOption = option;
            cellOption.rect = cell;
            if (selected) cellOption.state |= QStyle::State_Selected;
            // Matters only for cells left to Qt's own delegate; DrawCell looks at m_bActive
            // itself.
            if (!m_bActive) cellOption.state &= ~QStyle::State_Enabled;
            delegate->paint(&p, cellOption, index);
        }
    }
}

// Returns false, having drawn nothing, for view 11, for views outside 1 to 12 and for rows without
// a song; the delegate then paints the cell in Qt's standard way. True means the cell is finished,
// even where only the band shows.
bool CSkinListCtrl::DrawCell(QPainter& p, int row, int column, const QRect& cell, bool selected) {
    const int view = m_owner.GetViewNumber();
    if (view == 11 || view < 1 || view > 12) return false;
    const SkinListRow* data = m_model->Row(row);
    CSongListEntry* entry = rowEntry(row);
    CSongItem* song = entry ? entry->m_pSong : nullptr;
    if (!data || !song) return false;
    const auto& le = m_app.m_skinElements.LIST_ELEMENT;
    const QColor band = Colour(row % 2 ? le.bk_color2 : le.bk_color);
    // A selected cell keeps its lowest pixel line in the band colour, so neighbouring selected
    // rows stay apart: of 18 pixels, 17 get the selection colour.
    auto fill = [&] {
        if (selected) {
            p.fillRect(QRect(cell.x(), cell.y(), cell.width(), cell.height() - 1),
                       Colour(le.bk_sel_color));
            p.fillRect(QRect(cell.x(), cell.bottom(), cell.width(), 1), band);
        } else {
            p.fillRect(cell, band);
        }
    };
    auto columnImage = [&](const CSkinImageList& images, int index) {
        // Column-0 images sit 20 pixels left of the item's icon, which starts at the cell.
        const int iconLeft = cell.x();
        // A cell starting at 50 puts the image at 30. Any cell starting left of 22 puts it at 2,
        // counted from the viewport's edge.
        const int x = iconLeft < 22 ? 2 : iconLeft - 20;
        images.Draw(p, index, QPoint(x, cell.y() + (cell.height() - images.GetImageHeight()) / 2));
    };
    auto text = [&] {
        fill();
        const QString shown =
            column < static_cast<int>(data->texts.size()) ? data->texts[column] : QString();
        if (shown.isEmpty()) return;
        QColor colour = Colour(m_bActive ? le.text_color : le.text_dis_color);
        // Comes after the active test on purpose: a selected row uses the selection's text colour
        // in an inactive list as well.
        if (selected) colour = Colour(le.text_sel_color);
        const QRect inner = cell.adjusted(4, 0, -4, 0);
        if (inner.width() <= 0) return;
        const int format = m_model->headerData(column, Qt::Horizontal, Qt::UserRole).toInt();
        const Qt::Alignment align = format == HDF_RIGHT    ? Qt::AlignRight
                                    : format == HDF_CENTER ? Qt::AlignHCenter
                                                           : Qt::AlignLeft;
        p.setFont(m_app.m_fonts[4]);
        p.setPen(colour);
        p.drawText(inner, int(align | Qt::AlignVCenter) | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(shown, Qt::ElideRight, inner.width()));
    };
    auto typeCell = [&] {
        fill();
        const CSkinImageList& images = m_app.m_imgFileType;
        images.Draw(p, song->m_nMediaType,
                    QPoint(cell.x() + (cell.width() - images.GetImageWidth()) / 2,
                           cell.y() + (cell.height() - images.GetImageHeight()) / 2));
    };
    // Doesn't call fill(), so the band painted by paintEvent stays behind the bar even in a
    // selected row. For 45 percent in a cell 100 wide, the inset is 98 and the bar 44. From 1 to
    // 99 the percentage is written over it; otherwise the cell's own text is.
    auto progress = [&](int percent) {
        const QRect inset = cell.adjusted(1, 1, -1, -1);
        const int filled = percent * inset.width() / 100;
        if (filled > 0)
            skindraw::StretchPiece(p, m_app.m_bmpMediaLibrary,
                                   m_app.m_skinMediaLibrary.ML_SKIN_RECT.progress,
                                   QRect(inset.x(), inset.y(), filled, inset.height()));
        QString shown =
            percent >= 1 && percent <= 99
                ? QString::asprintf("%d%%", percent)
                : (column < static_cast<int>(data->texts.size()) ? data->texts[column] : QString());
        if (!shown.isEmpty()) {
            const QRect textRect = inset.translated(0, 1);
            p.setFont(m_app.m_fonts[4]);
            p.setPen(Colour(le.text_progress_color));
            p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine,
                       p.fontMetrics().elidedText(shown, Qt::ElideRight, textRect.width()));
        }
        p.setPen(Colour(le.bound_progress_color));
        p.setBrush(Qt::NoBrush);
        // An outline one pixel wide is drawn one pixel beyond the rectangle's width and height, so
        // both are reduced to keep it within the inset.
        p.drawRect(inset.adjusted(0, 0, -1, -1));
    };

    if (view <= 9) {
        if (column == 0) {
            fill();
            // A missing file takes precedence over the source mark. A file that exists and has
            // another source flag leaves the cell blank.
            if (!song->m_bFileExists)
                columnImage(m_app.m_imgMain, 16);
            else if (song->m_nContentSourceFlag == 1)
                columnImage(m_app.m_imgMain, 1);
        } else if (column == 1) {
            typeCell();
        } else if (column == 7) {
            const CSkinImageList& images = m_app.m_imgRating;
            // Images count from 0, so a rating of 1 draws image 0. The cell isn't filled first and
            // keeps the band when its row is selected.
            images.Draw(p, song->m_nRating - 1,
                        QPoint(cell.x(), cell.y() + (cell.height() - images.GetImageHeight()) / 2));
        } else {
            text();
        }
    } else if (view == 10) {
        if (column == 1)
            typeCell();
        else if (column == 5)
            progress(entry->m_nPercent);
        else
            text();
    } else {  // 12, the audio CD
        // With check boxes switched off, column 0 falls through to the last branch and shows its
        // text.
        if (column == 0 && m_bCheckBoxes) {
            fill();
            columnImage(m_app.m_imgMain, data->state == 1 ? 19 : 20);
        } else if (column == 1) {
            typeCell();
        } else if (column == 6) {
            CSongManager* songs = m_owner.GetSongModel();
            CCDTrackItem* rip = songs ? songs->GetCDTrackItem(song->m_nCDTrack) : nullptr;
            if (!rip)
                text();
            else if (rip->m_nDrive == m_owner.GetViewDrive())
                progress(rip->m_nPercent);
            // a track queued from another drive: nothing over the band
        } else {
            text();
        }
    }
    return true;
}

void CSkinListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    if (!m_list->DrawCell(*painter, index.row(), index.column(), option.rect, selected))
        QStyledItemDelegate::paint(painter, option, index);
}

// ---- Sorting

namespace {

struct SortKey {
    std::int64_t number = 0;
    std::u16string text;
};

// Which field of the song sorts a column in a view: 'n' number, 't' text, 0 none.
char SortKind(int view, int column) {
    const bool library = (view >= 1 && view <= 5) || (view >= 7 && view <= 9);
    if (!library && view != 12) return 0;
    switch (column) {
        case 1:
        case 3:
            return 'n';
        case 2:
        case 4:
        case 5:
            return 't';
        case 6:
            return library ? 't' : 0;
        case 7:
        case 8:
        case 9:
            return library ? 'n' : 0;
        default:
            return 0;
    }
}

// Must agree with SortKind: a 't' column has to fill the text and an 'n' column the number. A
// column that filled the wrong one would compare as equal throughout and keep its old order.
SortKey KeyOf(const CSongItem& song, int column) {
    SortKey key;
    // Texts keep their case: the sort's collator ignores it.
    auto lower = [](const std::u16string& text) { return text; };
    switch (column) {
        case 1:
            key.number = song.m_nMediaType;
            break;
        case 2:
            key.text = lower(song.m_strTitle);
            break;
        case 3:
            // Read as a signed 32-bit number, so a value with all 32 bits set counts as -1 and
            // comes before 0 in ascending order.
            key.number = static_cast<std::int32_t>(song.m_nDurationSeconds);
            break;
        case 4:
            key.text = lower(song.m_strArtist);
            break;
        case 5:
            key.text = lower(song.m_strAlbum);
            break;
        case 6:
            key.text = lower(song.m_strGenre);
            break;
        case 7:
            key.number = song.m_nRating;
            break;
        case 8:
            key.number = song.m_nPlayCount;
            break;
        case 9:
            key.number = song.m_nLastPlayed;
            break;
        default:
            break;
    }
    return key;
}

}  // namespace

// The direction comes from the header, which keeps the sort states. A column with no state, or one
// that doesn't exist (-1), sorts nothing.
void CSkinListCtrl::OnHeaderItemClick(int column) {
    if (!m_bHeaderSort) return;
    const int state = m_header->GetSortState(column);
    if (state != 1 && state != 2) return;
    sortRows(column, state);
}

// Collects the songs with their keys, sorts that copy and lets the owner insert the rows again.
// The wait cursor and the stopped updates set here must both be undone at the end, so an early
// return belongs before them.
void CSkinListCtrl::sortRows(int column, int state) {
    const int view = m_owner.GetViewNumber();
    const char kind = SortKind(view, column);
    if (!kind) return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_nSavedScroll = horizontalScrollBar()->value();
    setUpdatesEnabled(false);
    struct Item {
        SortKey key;
        std::int32_t entryKey;
        CSongItem* song;
        QString text;
    };
    std::vector<Item> items;
    items.reserve(m_model->rowCount());
    // A row whose song isn't found is left out and so doesn't come back after the sort. Only song
    // and key are carried over; texts and state are for InsertSongRow to set again.
    for (int r = 0; r < m_model->rowCount(); ++r)
        if (CSongItem* song = rowSong(r)) {
            SortKey key = KeyOf(*song, column);
            QString text = QString::fromStdU16String(key.text);
            items.push_back({std::move(key), GetItemData(r), song, std::move(text)});
        }
    const bool text = kind == 't';
    const bool descending = state == 2;
    // Titles, artists and the other texts in the order of the user's language, not by code.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (text) {
            // The order of the operands is swapped for descending rather than the result reversed.
            // Equal texts thus keep their earlier order both ways: sorting by title and then by
            // artist leaves each artist's titles sorted.
            const int order = collator.compare(a.text, b.text);
            return descending ? order > 0 : order < 0;
        }
        return descending ? b.key.number < a.key.number : a.key.number < b.key.number;
    });
    // The rows go and come back in the new order in one model reset.
    m_model->BeginBulk();
    // Clears only the rows. The songs in items belong to the song model, and the keys were copied,
    // so both can still be used below.
    m_model->RemoveAllRows();
    m_model->Reserve(items.size());
    // The -1 is the position InsertRow takes as the end, so adding the items one after another
    // yields the sorted order.
    for (const Item& item : items)
        m_owner.InsertSongRow(item.song, -1, item.entryKey);
    m_model->EndBulk();
    setUpdatesEnabled(true);
    horizontalScrollBar()->setValue(m_nSavedScroll);
    UpdateScrollBarsAndRedraw();
    QGuiApplication::restoreOverrideCursor();
    // Rows have new numbers now, so the owner's row map is rebuilt, and only once the model's
    // reset is complete.
    m_owner.RebuildSongRowMap();
}

// ---- Tooltips

QString CSkinListCtrl::GetRowTipText(int row) {
    const SkinListRow* data = m_model->Row(row);
    if (!data) return {};
    const int view = m_owner.GetViewNumber();
    const bool allColumns = view == 6 || view == 11;
    QStringList lines;
    for (int c = 0; c < m_model->columnCount(); ++c) {
        const QString header = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const QString cellText =
            c < static_cast<int>(data->texts.size()) ? data->texts[c] : QString();
        if (allColumns) {
            lines << header + QStringLiteral(" : ") + cellText;
            continue;
        }
        if (c == 0) continue;
        if ((view == 10 && c == 5) || (view == 12 && c == 6)) continue;
        // DrawCell shows this column as an image, so the tip gives the kind's name instead of the
        // cell's text. The newline added here and the one from join leave an empty line below it.
        if (c == 1) {
            CSongItem* song = rowSong(row);
            if (!song) continue;
            const QString kindName = QString::fromStdU16String(
                talmo::resources::loadString(FileKindStringId(song->m_nMediaType)));
            lines << header + QStringLiteral(" : ") + kindName + QLatin1Char('\n');
            continue;
        }
        lines << header + QStringLiteral(" : ") + cellText;
    }
    return lines.join(QLatin1Char('\n'));
}

bool CSkinListCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int tool = OnToolHitTest(help->pos());
        if (tool <= 0) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        m_bTipShown = true;
        // At most 500 pixels wide: each line is cut to that width. Plain text, never markup.
        const QFontMetrics metrics(QToolTip::font());
        QStringList lines = GetRowTipText(tool - 1).split(QLatin1Char('\n'));
        // Cutting comes before escaping: the other way round, the cut could fall inside an entity
        // such as &amp; and the escapes would count towards the width.
        for (QString& line : lines)
            line = metrics.elidedText(line, Qt::ElideRight, 500).toHtmlEscaped();
        const QString html = QStringLiteral("<p style='white-space:pre'>") +
                             lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
        QToolTip::showText(help->globalPos(), html, viewport(),
                           visualRect(m_model->index(tool - 1, 0)));
        return true;
    }
    return QTableView::viewportEvent(event);
}

// ---- Mouse, keyboard and commands

void CSkinListCtrl::wheelEvent(QWheelEvent* event) {
    UpdateScrollBarsAndRedraw();
    QTableView::wheelEvent(event);
    // And once more, so the thumb shows where the wheel took the list.
    UpdateScrollBarsAndRedraw();
}

// Replaces Qt's own drag. The grab keeps mouse moves coming to mouseMoveEvent outside the list,
// until mouseReleaseEvent frees the mouse and clears the flag.
void CSkinListCtrl::startDrag(Qt::DropActions) {
    const QModelIndex index = currentIndex();
    if (!index.isValid()) return;
    m_bDragging = true;
    if (viewport()->isVisible()) viewport()->grabMouse();
    m_owner.OnListBeginDrag(index.row());
}

void CSkinListCtrl::mousePressEvent(QMouseEvent* event) {
    // A plain press selects its row first, so a drag can start from any row, not only from one
    // already selected.
    if (event->button() == Qt::LeftButton && event->modifiers() == Qt::NoModifier) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid() && selectionModel() &&
            !selectionModel()->isRowSelected(index.row(), {}))
            selectionModel()->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    QTableView::mousePressEvent(event);
}

void CSkinListCtrl::mouseMoveEvent(QMouseEvent* event) {
    if (m_bDragging) {
        // In the list's own coordinates: the header is part of it.
        const QPoint pos = viewport()->mapTo(this, event->position().toPoint());
        m_owner.OnListDragMove(pos.x(), pos.y());
        // Above or below the list, each mouse move scrolls one row, so the scrolling pauses when
        // the mouse rests.
        if (pos.y() < 0) {
            SendScroll(SB_VERT, SB_LINEUP, 0);
            if (m_vbar) m_vbar->UpdateFromOwner();
        } else if (pos.y() > height()) {
            SendScroll(SB_VERT, SB_LINEDOWN, 0);
            if (m_vbar) m_vbar->UpdateFromOwner();
        }
        // The base class must not see these moves, or it would go on with its own selecting and
        // dragging.
        return;
    }
    m_app.SetAppCursor(0);
    QTableView::mouseMoveEvent(event);
}

void CSkinListCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (m_bDragging && event->button() == Qt::LeftButton) {
        // The flag and the mouse grab go before the owner is told, so whatever it opens in
        // response can receive the mouse.
        m_bDragging = false;
        viewport()->releaseMouse();
        const QPoint pos = viewport()->mapTo(this, event->position().toPoint());
        m_owner.OnListDragEnd(pos.x(), pos.y());
    }
    QTableView::mouseReleaseEvent(event);
}

// Any URL is accepted here, but dropEvent takes only local files and ignores a drop that has none.
void CSkinListCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CSkinListCtrl::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CSkinListCtrl::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) return event->ignore();
    event->acceptProposedAction();
    m_owner.OnListDropFiles(paths);
}

void CSkinListCtrl::OnCommand(int id) {
    switch (id) {
        case ID_LIST_SELECT_ALL:
            selectAll();
            // Makes the last row current without touching the selection just made; an ordinary
            // change of the current row would reduce it to that row.
            if (m_model->rowCount() > 0)
                selectionModel()->setCurrentIndex(m_model->index(m_model->rowCount() - 1, 0),
                                                  QItemSelectionModel::NoUpdate);
            break;
        case ID_LIST_COMMAND_32825:
        case ID_LIST_COMMAND_32836:
        case ID_LIST_COMMAND_32837:
        case ID_LIST_COMMAND_32838:
        case ID_LIST_COMMAND_32830:
            m_owner.OnListCommand(id);
            break;
        default:
            break;
    }
}

void CSkinListCtrl::onHeaderMenuClicked(int column) {
    // Section positions ignore scrolling, so the offset is taken off: a column at 300 in a list
    // scrolled by 120 opens its menu at 180, at the header's lower edge.
    const QPoint local(m_header->sectionPosition(column) - horizontalScrollBar()->value(),
                       m_header->height());
    const QPoint screen = m_header->mapToGlobal(local);
    m_owner.ShowColumnMenu(column, screen.x(), screen.y());
}

// The header's box changes only if the owner reports 1, so it doesn't claim a state the tracks
// haven't taken. Any state other than 0 counts as checked and asks for 0.
void CSkinListCtrl::onHeaderCheckClicked() {
    const int want = m_header->GetCheckAll() ? 0 : 1;
    if (m_owner.CheckAllCDTracks(want) == 1) m_header->SetCheckAll(want);
}

void CSkinListCtrl::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    setHeaderHeight();
}

void CSkinListCtrl::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    setHeaderHeight();
}
