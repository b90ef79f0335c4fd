/*
 * Draws and drives the widgets of the song dialogs: an edit field, a list with check boxes and its
 * header, and a picture with the control showing it. Images come from OwnBitmap or the language
 * bundle, and CutStrip turns strips into the cells that the header and the rows paint. A row's
 * check state, image number and owner's number live in the item's column 0, while the all-checked
 * flag lives in the header. Code that changes single rows has to call UpdateCheckAll afterwards,
 * and the image list has to be set before rows are inserted.
 */
#include "ui/controls.h"

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QFile>
#include <QHelpEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QToolTip>

#include "common/resources.h"
#include "ui/picture_view.h"
#include "win/path.h"

namespace talmo::songinfo {

namespace {
QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}
// The bundle is searched by name, so a numeric id becomes "#" and its decimal digits: 162 gives
// "#162".
std::u16string idName(UINT id) {
    return u"#" + QString::number(id).toStdU16String();
}
// Both roles are stored on column 0 only; reading them from another column finds nothing.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
}  // namespace

// ---- CEditEx -----------------------------------------------------------------------------------

CEditEx::CEditEx(QWidget* parent) : ::CEditEx(parent) {}

// Delete goes straight to QLineEdit, past the shared edit, and is accepted afterwards because the
// line edit may leave the event ignored, which would pass it on to the parent widget.
void CEditEx::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // The field takes them and nothing else sees them.
            event->accept();
            return;
        case Qt::Key_Delete:
            QLineEdit::keyPressEvent(event);
            event->accept();
            return;
        default:
            ::CEditEx::keyPressEvent(event);
    }
}

// Calls QLineEdit directly, so the shared edit's own focus handling is skipped; focusOutEvent does
// the same, and the two have to stay a pair.
void CEditEx::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
}

void CEditEx::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
}

// ---- own pictures ------------------------------------------------------------------------------

QImage OwnBitmap(UINT id) {
    // The key colour has to equal the 0xFF00FF that CutStrip looks for.
    const QColor key(255, 0, 255);
    if (id == 3016) {
        // Five 16 x 16 cells: unchecked, checked, and three spare boxes.
        QImage strip(80, 16, QImage::Format_RGB32);
        strip.fill(key);
        QPainter p(&strip);
        for (int i = 0; i < 5; ++i) {
            const QRect box(i * 16 + 2, 2, 12, 12);
            p.fillRect(box, i >= 3 ? QColor(212, 208, 200) : Qt::white);
            p.setPen(QColor(128, 128, 128));
            // With a one-pixel pen drawRect covers one pixel more than the rectangle's width and
            // height, so it is reduced to keep the border on the 12 x 12 fill. For cell 1 both
            // span x 18 to 29.
            p.drawRect(box.adjusted(0, 0, -1, -1));
            if (i == 1 || i == 4) {
                p.setPen(QPen(Qt::black, 2));
                p.drawLine(box.left() + 2, box.top() + 6, box.left() + 5, box.top() + 9);
                p.drawLine(box.left() + 5, box.top() + 9, box.left() + 10, box.top() + 3);
            }
        }
        return strip;
    }
    if (id == 3023) {
        // Cell 0: the "written" mark, a green tick on a disc; cell 1: a note.
        QImage strip(32, 16, QImage::Format_RGB32);
        strip.fill(key);
        QPainter p(&strip);
        // Antialiasing would blend edge pixels with the magenta behind them. CutStrip clears exact
        // matches only, so the blends would stay as a pink fringe.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setBrush(QColor(32, 160, 64));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(1, 1, 14, 14));
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(4, 8, 7, 11);
        p.drawLine(7, 11, 12, 4);
        p.setPen(QPen(QColor(40, 40, 120), 2));
        p.drawLine(27, 3, 27, 12);
        p.setBrush(QColor(40, 40, 120));
        p.drawEllipse(QRect(21, 10, 6, 5));
        return strip;
    }
    if (id == 128) {
        // This image has an alpha channel and does not pass through CutStrip, so it needs no key
        // colour and its edges can be smoothed.
        QImage icon(32, 32, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(30, 90, 170));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(1, 1, 30, 30));
        p.setBrush(Qt::white);
        p.drawEllipse(QRect(9, 18, 8, 7));
        p.setPen(QPen(Qt::white, 2.5));
        p.drawLine(QPointF(16, 21), QPointF(16, 7));
        p.drawLine(QPointF(16, 7), QPointF(23, 10));
        return icon;
    }
    // An unknown id gives a null image, from which CutStrip makes an empty list.
    return {};
}

QIcon OwnIcon() {
    return QIcon(QPixmap::fromImage(OwnBitmap(128)));
}

std::vector<QPixmap> CutStrip(const QImage& strip, int cell) {
    std::vector<QPixmap> out;
    if (strip.isNull() || cell < 1) return out;
    // Only whole cells are cut: a strip 40 wide with cells of 16 gives those at 0 and 16, and the
    // last 8 columns are dropped. The 80-pixel check strip gives five.
    for (int x = 0; x + cell <= strip.width(); x += cell) {
        QImage part = strip.copy(x, 0, cell, std::min(cell, strip.height()))
                          .convertToFormat(QImage::Format_ARGB32);
        // The mask leaves alpha out of the comparison, and writing 0 makes the pixel fully
        // transparent. The conversion to ARGB32 has to come first, since the strip's own format
        // may have no alpha to clear.
        for (int y = 0; y < part.height(); ++y)
            for (int i = 0; i < part.width(); ++i)
                if ((part.pixel(i, y) & 0xFFFFFF) == 0xFF00FF) part.setPixel(i, y, 0);
        out.push_back(QPixmap::fromImage(part));
    }
    return out;
}

// The caller's cursor is changed only on success. The hot spot is the image's top left corner.
bool LoadBundleCursor(UINT id, QCursor& cursor) {
    std::string bytes;
    if (!talmo::resources::findRaw(idName(id), u"#12", bytes)) return false;
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size())))
        return false;
    cursor = QCursor(QPixmap::fromImage(image), 0, 0);
    return true;
}

QImage LoadBundleBitmap(UINT id) {
    std::string bytes;
    if (!talmo::resources::findRaw(idName(id), u"#2", bytes)) return {};
    QImage image;
    // The result is not checked because a failed load leaves the image null, the same answer as
    // for a missing bitmap.
    image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                       static_cast<int>(bytes.size()));
    return image;
}

// ---- CCheckHeaderCtrl --------------------------------------------------------------------------

CCheckHeaderCtrl::CCheckHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // Without clickable sections the header does not emit sectionClicked, which the list relies on
    // to check or clear all rows.
    setSectionsClickable(true);
    setHighlightSections(false);
    setStretchLastSection(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void CCheckHeaderCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click on a divider would size the column to its contents: refused.
    event->accept();
}

void CCheckHeaderCtrl::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    const QPalette pal = palette();
    const QColor face = pal.color(QPalette::Button);
    const QColor light = pal.color(QPalette::Light);
    const QColor shadow = pal.color(QPalette::Dark);
    p.fillRect(event->rect(), face);
    p.setPen(pal.color(QPalette::ButtonText));
    p.setFont(font());
    // Cut once, at the first paint, because a QPixmap can only be made when the application object
    // exists.
    static const std::vector<QPixmap> boxes = CutStrip(OwnBitmap(3016));
    const int n = count();
    int total = 0;
    for (int logical = 0; logical < n; ++logical) {
        if (isSectionHidden(logical)) continue;
        const int x = sectionViewportPosition(logical);
        const int w = sectionSize(logical);
        // Collects the right edge of the visible columns, so the frame below ends with the last
        // one and the rest of the header stays plain.
        total = std::max(total, x + w);
        QRect cell(x, 0, w, height());
        if (logical == 0 && boxes.size() >= 2)
            p.drawPixmap(cell.left() + 3, (height() - 16) / 2, boxes[m_bAllChecked ? 1 : 0]);
        if (cell.intersects(event->rect())) {
            QRect room = cell.adjusted(6, 0, -6, 0);
            // The text of column 0 starts behind the box: 3 pixels of margin, 16 of box and 6 of
            // gap. In a column 100 wide at x 0 it gets x 25 to 93.
            if (logical == 0) room.setLeft(cell.left() + 3 + 16 + 6);
            const QString text = model()->headerData(logical, orientation()).toString();
            // Only the horizontal part of the model's alignment is used. A column without one
            // yields 0, which the drawing below turns into left.
            const Qt::Alignment align =
                Qt::Alignment(
                    model()->headerData(logical, orientation(), Qt::TextAlignmentRole).toInt()) &
                Qt::AlignHorizontal_Mask;
            if (room.width() > 0) {
                const QString shown = fontMetrics().elidedText(text, Qt::ElideRight, room.width());
                p.setPen(pal.color(QPalette::ButtonText));
                p.drawText(room,
                           (align ? align : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine,
                           shown);
            }
        }
        // A dark and a light pixel side by side make the groove between two columns. The last
        // column has none, as the frame closes it.
        if (logical + 1 < n) {
            p.setPen(shadow);
            p.drawLine(cell.right() - 1, 2, cell.right() - 1, height() - 3);
            p.setPen(light);
            p.drawLine(cell.right(), 2, cell.right(), height() - 3);
        }
    }
    if (total > 0) {
        const QRect frame(0, 0, total, height());
        p.setPen(light);
        p.drawLine(frame.topLeft(), frame.topRight());
        p.drawLine(frame.topLeft(), frame.bottomLeft());
        // The dark edges are drawn after the light ones, so they own the two corner pixels where
        // both meet.
        p.setPen(shadow);
        p.drawLine(frame.bottomLeft(), frame.bottomRight());
        p.drawLine(frame.topRight(), frame.bottomRight());
    }
}

// ---- CCheckListCtrl ----------------------------------------------------------------------------

CCheckListCtrl::CCheckListCtrl(QWidget* parent) : QTreeWidget(parent) {
    m_header = new CCheckHeaderCtrl(this);
    setHeader(m_header);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    // Callers address rows by index, and sorting would move rows under the indexes they hold.
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    // A tree widget starts with one column; dropping it lets the first InsertColumn create column
    // 0.
    setColumnCount(0);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(m_header, &QHeaderView::sectionClicked, this, [this](int s) { onHeaderClicked(s); });
    setMouseTracking(true);
}

// Rows take their icon from these cells when SetItemImage runs, so rows inserted earlier do not
// pick up a new strip.
void CCheckListCtrl::SetImageList(const QImage& strip) {
    m_images = CutStrip(strip);
    setIconSize(QSize(16, 16));
}

int CCheckListCtrl::InsertColumn(int column, const std::u16string& heading, int width) {
    const int n = columnCount();
    // A position past the end appends: column 9 in a list of three becomes 3.
    if (column > n) column = n;
    setColumnCount(n + 1);
    QTreeWidgetItem* h = headerItem();
    // Runs from the right so that no heading is overwritten before it is copied. Inserting at 1
    // among three columns moves heading 2 to 3, then 1 to 2, and frees 1.
    for (int c = n; c > column; --c)
        h->setText(c, h->text(c - 1));
    h->setText(column, qs(heading));
    h->setTextAlignment(column, Qt::AlignLeft | Qt::AlignVCenter);
    m_header->resizeSection(column, width);
    // Column 0 keeps its width.
    m_header->setSectionResizeMode(0, QHeaderView::Fixed);
    return column;
}

int CCheckListCtrl::InsertItem(const std::u16string& text, int image) {
    // Constructing the item with the tree as parent appends it and makes the tree its owner. It
    // has no check box until SetCheck gives it a state.
    auto* item = new QTreeWidgetItem(this);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setText(0, qs(text));
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(0));
    const int row = indexOfTopLevelItem(item);
    SetItemImage(row, image);
    return row;
}

void CCheckListCtrl::SetItemText(int row, int column, const std::u16string& text) {
    if (QTreeWidgetItem* item = topLevelItem(row)) item->setText(column, qs(text));
}

std::u16string CCheckListCtrl::GetItemText(int row, int column) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column).toStdU16String() : std::u16string();
}

void CCheckListCtrl::SetItemData(int row, DWORD_PTR data) {
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
}

DWORD_PTR CCheckListCtrl::GetItemData(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? static_cast<DWORD_PTR>(item->data(0, kDataRole).toULongLong()) : 0;
}

void CCheckListCtrl::SetItemImage(int row, int image) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item) return;
    // The number is kept even when no cell matches it: with two cells, image 5 shows no icon and
    // GetItemImage still answers 5.
    item->setData(0, kImageRole, image);
    if (image >= 0 && image < static_cast<int>(m_images.size()))
        item->setIcon(0, QIcon(m_images[static_cast<std::size_t>(image)]));
    else
        item->setIcon(0, QIcon());
}

int CCheckListCtrl::GetItemImage(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kImageRole).toInt() : -1;
}

// A row that was never given a check state also answers 0, so GetCheck takes it for unchecked.
int CCheckListCtrl::GetItemState(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item) return 0;
    const QVariant v = item->data(0, Qt::CheckStateRole);
    if (!v.isValid()) return 0;
    return v.toInt() == Qt::Checked ? 2 : 1;
}

// The first call gives the row its box, as a valid check state is what makes one appear. The
// header's flag is left alone, so the caller updates it when done.
void CCheckListCtrl::SetCheck(int row, bool checked) {
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    }
}

void CCheckListCtrl::SetCheckAll(int on) {
    m_header->m_bAllChecked = on;
    m_header->viewport()->update();
}

// Stops at the first row that is not checked. A row without a box counts as unchecked and keeps
// the flag at 0.
void CCheckListCtrl::UpdateCheckAll() {
    int all = GetItemCount() > 0 ? 1 : 0;
    for (int r = 0; r < GetItemCount() && all; ++r)
        if (!GetCheck(r)) all = 0;
    SetCheckAll(all);
}

int CCheckListCtrl::GetSelectionMark() const {
    QTreeWidgetItem* item = currentItem();
    // The current item can outlive its selection, so being current is not enough to count as
    // marked.
    if (!item || !item->isSelected()) return -1;
    return indexOfTopLevelItem(item);
}

void CCheckListCtrl::onHeaderClicked(int section) {
    if (section != 0 || GetItemCount() == 0) return;
    // The header's flag decides, not the rows. With two of three rows checked the flag is 0, so a
    // click checks all three and the next one clears them.
    const int on = m_header->m_bAllChecked ? 0 : 1;
    for (int r = 0; r < GetItemCount(); ++r)
        SetCheck(r, on != 0);
    SetCheckAll(on);
}

void CCheckListCtrl::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    // The test for a valid check state sends rows without a box to the base class, which selects
    // them as usual.
    if (event->button() == Qt::LeftButton && item && columnAt(pos.x()) == 0 &&
        item->data(0, Qt::CheckStateRole).isValid()) {
        // Column 0 (box, image, label) flips the row; the selection stays.
        const int row = indexOfTopLevelItem(item);
        SetCheck(row, !GetCheck(row));
        // Has to follow SetCheck, because it reads the new state back from the rows.
        UpdateCheckAll();
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

void CCheckListCtrl::keyPressEvent(QKeyEvent* event) {
    // Space must not reach the base class: its delegate toggles a checkable item on the same key,
    // which would undo the flip made here.
    if (event->key() == Qt::Key_Space) {
        const int row = GetSelectionMark();
        if (row >= 0 && topLevelItem(row)->data(0, Qt::CheckStateRole).isValid())
            SetCheck(row, !GetCheck(row));
        UpdateCheckAll();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

std::u16string CCheckListCtrl::TipTextAt(const QPoint& pos) const {
    if (GetItemCount() == 0 || !viewport()->rect().contains(pos)) return {};
    QTreeWidgetItem* item = itemAt(pos);
    if (!item) return {};
    const QRect row = visualItemRect(item);
    // The row's left edge is negative once the list is scrolled sideways, so the distance from it
    // is compared, not the bare x. With column 0 at 120 pixels and a scroll of 50, tips start at x
    // 70.
    if (pos.x() - row.left() < columnWidth(0)) return {};
    // Both the flag and the callback are needed; the callback gets the row's item data, not its
    // index.
    if (!m_bTipFromItem || !tipProvider) return {};
    return tipProvider(GetItemData(indexOfTopLevelItem(item)));
}

// Tooltip events end here even without a text, so the base class cannot show a tip of its own.
bool CCheckListCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const std::u16string text = TipTextAt(help->pos());
        if (text.empty()) {
            QToolTip::hideText();
        } else {
            // Outside text: shown as plain text, at most 500 pixels wide.
            QString html = qs(text).toHtmlEscaped();
            // Line breaks are put in after the escaping; the other way round the tags would be
            // escaped and shown as text. The two-argument arg() below fills both places in one
            // pass, so a "%1" inside the text stays as it is.
            html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
            const int natural = fontMetrics().horizontalAdvance(qs(text)) + 8;
            const QString width = natural > 500 ? QStringLiteral(" width=\"500\"") : QString();
            QToolTip::showText(
                help->globalPos(),
                QStringLiteral("<table%1><tr><td>%2</td></tr></table>").arg(width, html),
                viewport(), visualItemRect(itemAt(help->pos())));
        }
        return true;
    }
    return QTreeWidget::viewportEvent(event);
}

// ---- CPicture ----------------------------------------------------------------------------------

int CPicture::Load(UINT resourceId) {
    std::string bytes;
    if (!talmo::resources::findRaw(idName(resourceId), u"IMAGE", bytes)) return 0;
    return LoadData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

int CPicture::Load(const std::u16string& path) {
    const auto native = talmo::fs::toNative(path);
    QFile file(native ? QString::fromStdString(*native) : qs(path));
    // Returns before the old picture is cleared, so a file that cannot be opened leaves it in
    // place.
    if (!file.open(QIODevice::ReadOnly)) return 0;
    m_image = QImage();
    // The limit is in megabytes and holds for every QImageReader of the process. A 5000 x 5000
    // picture at 4 bytes per pixel needs about 95 and is refused, which leaves the image null.
    QImageReader::setAllocationLimit(64);
    QImageReader reader(&file);
    // The format is taken from the bytes, so a wrong file extension does not matter.
    reader.setDecideFormatFromContent(true);
    m_image = reader.read();
    return 1;
}

int CPicture::LoadData(const QByteArray& data) {
    m_image = QImage();
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return 0;
    QImageReader::setAllocationLimit(64);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    m_image = reader.read();
    return 1;
}

QSize CPicture::GetSize() const {
    return m_image.isNull() ? QSize(0, 0) : m_image.size();
}

int CPicture::Render(QPainter& painter, int left, int top, int right, int bottom) const {
    if (left == 0 && top == 0 && right == 0 && bottom == 0) {
        right = GetSize().width();
        bottom = GetSize().height();
    }
    // Right and bottom are exclusive: 0, 0, 100, 50 covers 100 x 50 pixels. An empty picture draws
    // nothing, and the answer is still 1.
    if (!m_image.isNull()) painter.drawImage(QRect(left, top, right - left, bottom - top), m_image);
    return 1;
}

QRect CPicture::FittedRect(int left, int top, int right, int bottom) const {
    if (left == 0 && top == 0 && right == 0 && bottom == 0) {
        right = GetSize().width();
        bottom = GetSize().height();
    }
    QRect r(left, top, right - left, bottom - top);
    const long long w = GetSize().width();
    const long long h = GetSize().height();
    if (w > 0 && h > 0) {
        if (h < w) {
            const int cut = static_cast<int>((w - h) * r.height() / w);
            // The second half is what the first leaves over, so an odd cut loses no pixel: 25
            // takes 12 at the top and 13 at the bottom.
            r.adjust(0, cut / 2, 0, -(cut - cut / 2));
        } else if (w < h) {
            const int cut = static_cast<int>((h - w) * r.width() / h);
            r.adjust(cut / 2, 0, -(cut - cut / 2), 0);
        }
    }
    return r;
}

int CPicture::RenderFitted(QPainter& painter, int left, int top, int right, int bottom) const {
    if (!m_image.isNull()) painter.drawImage(FittedRect(left, top, right, bottom), m_image);
    return 1;
}

// ---- CPictureCtrl ------------------------------------------------------------------------------

CPictureCtrl::CPictureCtrl(UINT id, bool loadOwnResource, QWidget* parent)
    : QWidget(parent), m_nId(id) {
    setObjectName(QString::number(id));
    // Id 0 stands for no picture of its own. A failed load is not reported; the control just stays
    // empty.
    if (loadOwnResource && id >= 1 && m_picture.IsEmpty()) {
        update();
        m_picture.Load(id);
    }
}

QRect CPictureCtrl::PictureBox() const {
    if (m_picture.IsEmpty()) return {};
    // Not scaled: a picture of 300 x 200 in a control of 250 x 250 gives a box of 250 x 200.
    return QRect(QPoint(0, 0), m_picture.GetSize()).intersected(rect());
}

void CPictureCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect box = PictureBox();
    // The background around the picture's box only.
    QRegion around(rect());
    if (!box.isEmpty()) around -= QRegion(box);
    for (const QRect& r : around)
        p.fillRect(r, palette().color(QPalette::Window));
    // QRect's right() and bottom() name the last pixel inside, while RenderFitted takes exclusive
    // edges, hence the + 1: a box 100 wide has right() 99 and passes 100.
    if (!box.isEmpty())
        m_picture.RenderFitted(p, box.left(), box.top(), box.right() + 1, box.bottom() + 1);
}

void CPictureCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (m_bClickable) {
        CPictureView_Dlg viewer;
        // The viewer is given the address of this control's picture, which therefore has to stay
        // alive until DoModal returns.
        if (viewer.SetPicture(&m_picture)) viewer.DoModal();
    }
    event->accept();
}

// The choice is made at each entry, so a change of m_bClickable while the pointer is inside shows
// only when it comes in again. If the cursor cannot be loaded, the control falls back to its
// parent's.
void CPictureCtrl::enterEvent(QEnterEvent* event) {
    QCursor cursor;
    if (m_bClickable && LoadBundleCursor(162, cursor))
        setCursor(cursor);
    else
        unsetCursor();
    QWidget::enterEvent(event);
}

}  // namespace talmo::songinfo
