/*
 * Runs a modal dialog for editing a fixed set of radio presets, a name and a frequency per
 * channel, and exchanges them with a connected player or a .dat file. The table's cells are the
 * working copy: loading fills them, counting and saving read them back. A click or Tab opens an
 * in-place editor; losing the focus ends it and sends its text through the dialog to
 * OnEndLabelEdit, which stores or refuses it. The region decides range, step and decimals, and
 * ApplyRegion carries it to the options and controls. OnInitDialog must run before the controls
 * are used.
 */
#include "tuner_preset_dlg.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app_services.h"
#include "option_info.h"
#include "registry_access.h"
#include "seams.h"
#include "shell_host.h"
#include "utils.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"
#include "window_utils.h"

namespace {

// Strings of the language bundle.
constexpr UINT kStrNoPlayer = 157;
constexpr UINT kStrColumns = 642;  // 642 to 644
constexpr UINT kStrSaved = 645;
constexpr UINT kStrLeftEmpty = 646;
constexpr UINT kStrPresetCount = 647;
constexpr UINT kStrOutOfRange = 648;
constexpr UINT kStrCannotOpen = 649;
constexpr UINT kStrRange = 650;
constexpr UINT kStrRegions = 651;  // 651 to 654
constexpr UINT kStrNotOnStep = 655;
constexpr UINT kStrCannotExport = 656;
constexpr UINT kStrCannotSave = 657;
constexpr UINT kStrNameTooLong = 658;
// The dialog's own texts: 20300 + the control's number less 1000, 20300 for the caption.
constexpr UINT kStrCaption = 20300;
constexpr UINT kStrRegionLabel = 20357;
constexpr UINT kStrClose = 20390;
constexpr UINT kStrSaveButton = 20391;
constexpr UINT kStrImportButton = 20392;
constexpr UINT kStrExportButton = 20393;

constexpr int kColumnWidths[3] = {70, 160, 110};
// The rows are fixed to this height, and both allRowsSize and fitToScreen multiply it by a row
// count. Rows of any other height would break the fit.
constexpr int kRowHeight = 16;
// The caption and edges a desktop adds around the dialog, taken while they are not known yet.
constexpr QMargins kAssumedFrame(4, 30, 4, 4);
constexpr int kEditorId = 38;
constexpr int kWheelTimerMs = 50;

// The list with every row at once: the header, 20 rows and the frame.
QSize allRowsSize(const QTableWidget& list) {
    // A frame is drawn on both sides, so its width counts twice. The columns add up to 70 + 160 +
    // 110 = 340 pixels.
    const int frame = 2 * list.frameWidth();
    return {kColumnWidths[0] + kColumnWidths[1] + kColumnWidths[2] + frame + 2,
            list.horizontalHeader()->sizeHint().height() + kTunerPresetCount * kRowHeight + frame};
}

QString qs(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

QString res(UINT id) {
    return qs(LoadResString(id));
}

bool validRegion(int region) {
    return region >= 0 && region <= 3;
}

// Texts from the bundle formatted with printf conversions; a missing string formats nothing.
std::u16string formatRes(UINT id, int a, int b) {
    // The string must outlive the call, since its buffer is passed as the format. The conversions
    // in the bundle have to match the arguments given here: two integers.
    const std::u16string fmt = LoadResString(id);
    return talmo::text::format(fmt.c_str(), a, b);
}
std::u16string formatRes(UINT id, const std::u16string& a) {
    // The argument goes in as a pointer to its characters, because a printf conversion cannot take
    // a string object. The bundle's text needs one string conversion.
    const std::u16string fmt = LoadResString(id);
    return talmo::text::format(fmt.c_str(), a.c_str());
}
std::u16string formatRes(UINT id, const std::u16string& a, const std::u16string& b) {
    const std::u16string fmt = LoadResString(id);
    return talmo::text::format(fmt.c_str(), a.c_str(), b.c_str());
}

// The number at the start of the text (blanks skipped), 0 when there is none.
double leadingNumber(const QString& text) {
    // Trailing text is ignored, so "98.5abc" gives 98.5. Text without a number and values such as
    // "inf" both give 0, which OnEndLabelEdit takes as no frequency to check.
    const QByteArray bytes = text.trimmed().toLatin1();
    const char* begin = bytes.constData();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    return end == begin || !std::isfinite(value) ? 0.0 : value;
}

// The whole-number part of the text: its digits before the full stop (an optional sign first).
long long wholePart(const QString& text) {
    // The sign is skipped and not applied: "-5" gives 5, "98.5" gives 98 and ".5" gives 0.
    // OnEndLabelEdit only asks whether the result is zero.
    const QString t = text.trimmed();
    long long whole = 0;
    int i = 0;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) ++i;
    for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i)
        whole = std::min<long long>(whole * 10 + (t[i].unicode() - u'0'), 1000000);
    return whole;
}

}  // namespace

// ---- Editors ------------------------------------------------------------------------------------

CTunerFreqEdit::CTunerFreqEdit(CTunerPresetList& list, int row, int column, const QString& text)
    : CXrNumericEdit(list.viewport()),
      m_nRow(row),
      m_nColumn(column),
      m_strInitText(text),
      m_list(list) {
    setObjectName(QString::number(kEditorId));
    setAttribute(Qt::WA_DeleteOnClose);
}

// Fills the editor before it gets the focus. The focus change is what ends an editor that is still
// open elsewhere in the list, so setFocus may run a whole end-of-edit before it returns.
void CTunerFreqEdit::Create(const QRect& rect, int decimalPlaces) {
    setGeometry(rect);
    setFrame(true);
    setFont(m_list.font());
    setMaxLength(255);
    // The full stop is the separator that wholePart and FrequencyDigits split at, and grouping
    // marks would cut the number short for them, so both are set here.
    SetDecimalSymbol(u'.');
    SetGroupingSize(0);
    if (decimalPlaces > 0) SetDecimalPlaces(decimalPlaces);
    SetWindowText(m_strInitText);
    QWidget::show();
    setFocus(Qt::OtherFocusReason);
    // Selects the whole text, so the first key typed replaces the old frequency.
    SetSel(0, -1);
}

// Enter and Escape do not finish the edit themselves. They move the focus to the list, and
// focusOutEvent does the rest, so every way of leaving the editor takes the same path. Escape has
// to set the flag before the focus moves, or the text would be stored.
void CTunerFreqEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_list.setFocus(Qt::OtherFocusReason);
            event->accept();
            return;
        case Qt::Key_Escape:
            m_bCancelled = 1;
            m_list.setFocus(Qt::OtherFocusReason);
            event->accept();
            return;
        default:
            CXrNumericEdit::keyPressEvent(event);
            // Keys the number does not take stay with the editor (the dialog would close on them).
            event->accept();
    }
}

void CTunerFreqEdit::focusOutEvent(QFocusEvent* event) {
    CXrNumericEdit::focusOutEvent(event);
    // Closing the editor or showing a message box from the list can bring another focus change.
    // The flag, set before the notification goes out, makes sure the end of an edit is reported
    // once.
    if (m_bEnded) return;
    m_bEnded = true;
    // An end without text means the edit was cancelled. An empty text is different: it clears the
    // cell.
    TunerEditEnd end{m_nRow, m_nColumn, std::nullopt};
    if (!m_bCancelled) end.text = GetWindowText();
    m_list.SendEndEdit(end);
    close();  // deletes the editor once its window is gone
}

CTunerNameEdit::CTunerNameEdit(CTunerPresetList& list, int row, int column, const QString& text)
    : QLineEdit(list.viewport()),
      m_nRow(row),
      m_nColumn(column),
      m_strInitText(text),
      m_list(list) {
    setObjectName(QString::number(kEditorId));
    setAttribute(Qt::WA_DeleteOnClose);
}

void CTunerNameEdit::Create(const QRect& rect) {
    setGeometry(rect);
    setFrame(true);
    setFont(m_list.font());
    setMaxLength(255);
    setText(m_strInitText);
    show();
    setFocus(Qt::OtherFocusReason);
    selectAll();
    // Lowered once the text is in place. The limit is twice what the list accepts, so a name that
    // is somewhat too long can still be typed and is then refused with a message instead of being
    // cut silently.
    setMaxLength(2 * kTunerNameUnits);
}

// Follows the frequency editor: the move of the focus ends the edit, and Escape marks it as
// cancelled first.
void CTunerNameEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_list.setFocus(Qt::OtherFocusReason);
            event->accept();
            return;
        case Qt::Key_Escape:
            m_bCancelled = 1;
            m_list.setFocus(Qt::OtherFocusReason);
            event->accept();
            return;
        default:
            QLineEdit::keyPressEvent(event);
    }
}

void CTunerNameEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (m_bEnded) return;
    m_bEnded = true;
    TunerEditEnd end{m_nRow, m_nColumn, std::nullopt};
    // The text goes out as typed; OnEndLabelEdit trims it and checks its length.
    if (!m_bCancelled) end.text = text();
    m_list.SendEndEdit(end);
    close();
}

// ---- List ---------------------------------------------------------------------------------------

CTunerPresetList::CTunerPresetList(CTunerPresetDlg& dlg, QWidget* parent)
    : QTableWidget(parent), m_dlg(dlg) {
    setObjectName("1056");
    setColumnCount(3);
    QStringList headings;
    for (UINT i = 0; i < 3; ++i)
        headings << res(kStrColumns + i);
    setHorizontalHeaderLabels(headings);
    for (int c = 0; c < 3; ++c) {
        horizontalHeaderItem(c)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setColumnWidth(c, kColumnWidths[c]);
    }
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setSortIndicatorShown(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    // Fixed sections keep the user from dragging a row to another height.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Qt's own cell editing stays off. Editors are opened by OnClick and by the Tab handling in
    // eventFilter, which place their own widgets over the cell.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setSortingEnabled(false);
    // Without this, Tab would step through the cells instead of leaving the table for the next
    // control.
    setTabKeyNavigation(false);

    connect(this, &QTableWidget::cellClicked, this, [this](int r, int c) { OnClick(r, c); });
    // Scrolling by the bars takes the focus, which ends an open edit.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { takeFocus(); });
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this, [this] { takeFocus(); });
    // Each wheel step restarts the timer, so the viewport is repainted once, 50 ms after the last
    // step. The handler stops the timer, which would otherwise keep firing.
    m_wheelTimer.setInterval(kWheelTimerMs);
    connect(&m_wheelTimer, &QTimer::timeout, this, [this] {
        m_wheelTimer.stop();
        viewport()->repaint();
    });
}

// Empties the table and builds it again with fresh items, CH01 onwards in column 0. Going through
// zero rows drops the old items, so no name or frequency of an earlier file survives.
void CTunerPresetList::ResetRows() {
    setRowCount(0);
    setRowCount(kTunerPresetCount);
    for (int r = 0; r < kTunerPresetCount; ++r) {
        setRowHeight(r, kRowHeight);
        for (int c = 0; c < 3; ++c) {
            auto* item =
                new QTableWidgetItem(c == 0 ? QString::asprintf("CH%02d", r + 1) : QString());
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            setItem(r, c, item);
        }
    }
}

QString CTunerPresetList::CellText(int row, int column) const {
    const QTableWidgetItem* it = item(row, column);
    return it ? it->text() : QString();
}

// Does nothing when the cell has no item, so ResetRows must have run before presets are loaded.
void CTunerPresetList::SetCellText(int row, int column, const QString& text) {
    if (QTableWidgetItem* it = item(row, column)) it->setText(text);
}

void CTunerPresetList::takeFocus() {
    setFocus(Qt::OtherFocusReason);
}

void CTunerPresetList::wheelEvent(QWheelEvent* event) {
    // Taking the focus ends an open edit before the rows move. The editor is placed at a fixed
    // spot in the viewport and belongs to the cell that was there when it opened.
    takeFocus();
    m_wheelTimer.start();
    QTableWidget::wheelEvent(event);
}

void CTunerPresetList::OnClick(int row, int column) {
    // Column 0 holds the channel label and cannot be edited.
    if (row < 0 || column < 1) return;
    if (currentRow() != row) return;  // only the focused row
    if (column == 1)
        EditName(row, column, CellText(row, 1));
    else if (column == 2)
        EditFrequency(row, column, CellText(row, 2));
}

// Works out where an editor goes, scrolling the row into view first. It returns false, and no
// editor opens, when the row or column does not exist, the row cannot be seen, or the column is 9
// pixels wide or less.
bool CTunerPresetList::EditorRect(int row, int column, QRect& rect) {
    if (row < 0 || row >= rowCount()) return false;
    scrollTo(model()->index(row, 0), QAbstractItemView::EnsureVisible);
    const QRect item = visualRect(model()->index(row, 0));
    if (!item.isValid() || !item.intersects(viewport()->rect())) return false;
    if (column < 0 || column >= columnCount() || columnWidth(column) <= 9) return false;
    // The item's left bound: column 0's left edge less the horizontal scroll.
    int x = columnViewportPosition(0);
    for (int c = 0; c < column; ++c)
        x += columnWidth(c);
    const QRect client = viewport()->rect();
    int left;
    // A column that starts outside the viewport is scrolled towards the left edge, and the editor
    // is placed 4 pixels from that edge.
    if (x < 0 || x > client.right()) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + x);
        left = 4;
    } else {
        left = x + 4;
    }
    // The editor stays inside the cell and the viewport. Unscrolled, column 2 starts at 70 + 160 =
    // 230, so left is 234 and right at most 234 + 110 - 3 = 341. This bound is exclusive while
    // QRect's corners are inclusive, hence the + 1 here and the - 1 below.
    const int right = std::min(left + columnWidth(column) - 3, client.right() + 1);
    rect = QRect(QPoint(left, item.top()), QPoint(right - 1, item.bottom()));
    return rect.width() > 0;
}

QWidget* CTunerPresetList::EditName(int row, int column, const QString& text) {
    QRect rect;
    if (!EditorRect(row, column, rect)) return nullptr;
    auto* editor = new CTunerNameEdit(*this, row, column, text);
    editor->installEventFilter(this);
    editor->Create(rect);  // takes the focus: an open editor ends first
    // The state is set after Create on purpose. Ending the previous editor runs OnEndLabelEdit,
    // which resets m_bEditing to 0 and would wipe a value set earlier.
    m_pEditor = editor;
    m_bEditing = 1;
    m_nEditRow = row;
    m_nEditColumn = column;
    return editor;
}

QWidget* CTunerPresetList::EditFrequency(int row, int column, const QString& text) {
    QRect rect;
    if (!EditorRect(row, column, rect)) return nullptr;
    auto* editor = new CTunerFreqEdit(*this, row, column, text);
    editor->installEventFilter(this);
    // The decimals follow the region at the moment of opening. As in EditName, the fields below
    // are set only after Create has ended an earlier edit.
    editor->Create(rect, CTunerPresetDlg::DecimalPlaces(m_dlg.m_nRegion));
    m_pEditor = editor;
    m_bEditing = 1;
    m_nEditRow = row;
    m_nEditColumn = column;
    return editor;
}

// Catches Tab before the editor sees it, because Qt would use the key to move the focus to another
// control. From a name it goes to the frequency of the same row, from a frequency to the name of
// the next row. On the last frequency Tab keeps its normal meaning and leaves the list.
bool CTunerPresetList::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && m_bEditing == 1 && watched == m_pEditor) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier) {
            const int row = m_nEditRow;
            if (m_nEditColumn == 1) {
                scrollTo(model()->index(row, 0), QAbstractItemView::EnsureVisible);
                // Opening the next editor takes the focus from the current one, which stores its
                // text on the way. No separate commit is needed here.
                EditFrequency(row, 2, CellText(row, 2));
                return true;
            }
            if (m_nEditColumn == 2 && row < kTunerPresetCount - 1) {
                scrollTo(model()->index(row + 1, 0), QAbstractItemView::EnsureVisible);
                EditName(row + 1, 1, CellText(row + 1, 1));
                return true;
            }
        }
    }
    return QTableWidget::eventFilter(watched, event);
}

void CTunerPresetList::SendEndEdit(const TunerEditEnd& end) {
    m_dlg.OnListNotify(end);
}

// Receives the end of each edit, cancelled ones included. A refused or cancelled text leaves the
// cell as it was, and the count is refreshed in either case.
void CTunerPresetList::OnEndLabelEdit(const TunerEditEnd& end) {
    m_bEditing = 0;
    if (end.text && end.row >= 0 && end.row < rowCount()) {
        if (end.column == 1) {
            const QString name = end.text->trimmed();
            // The length is counted in UTF-16 units, the measure the file's name field uses.
            if (name.size() <= kTunerNameUnits)
                SetCellText(end.row, 1, name);
            else
                AppMessageBox(kStrNameTooLong, MB_ICONINFORMATION);
        } else if (end.column == 2) {
            const int region = m_dlg.m_nRegion;
            const double value = leadingNumber(*end.text);
            bool refused = false;
            // Zero or no number skips the checks and clears the cell further down. That is how a
            // preset is removed.
            if (value != 0.0 && validRegion(region)) {
                // Rounded, not cut: 98.55 x 100 is 9854.99... in binary.
                const long long units = std::llround(value * 100.0);
                const long long low = std::llround(CTunerPresetDlg::LowestMHz(region) * 100.0);
                const long long high = std::llround(CTunerPresetDlg::HighestMHz(region) * 100.0);
                if (units < low || units > high) {
                    AppMessageBox(formatRes(kStrOutOfRange, CTunerPresetDlg::RangeText(region)),
                                  MB_ICONINFORMATION);
                    refused = true;
                } else if (region == 2 && units % 100 % 5 != 0) {
                    // Region 2 works in steps of 0.05 MHz: 98.55 gives 9855, and 55 divides by 5,
                    // while 98.53 leaves 3 and is refused. FrequencyAllowed applies the same rules
                    // to loaded files, so a change to one belongs in the other.
                    AppMessageBox(kStrNotOnStep, MB_ICONINFORMATION);
                    refused = true;
                }
            }
            if (!refused)
                SetCellText(end.row, 2, wholePart(*end.text) != 0 ? *end.text : QString());
        }
    }
    m_dlg.UpdatePresetCount();
}

// ---- Dialog -------------------------------------------------------------------------------------

CTunerPresetDlg::CTunerPresetDlg(IDeviceLink& link, OPTION_INFO& options, QWidget* parent)
    : QDialog(parent), m_link(link), m_options(options) {
    setObjectName("203");
}

CTunerPresetDlg::~CTunerPresetDlg() {
    // Closing ends an open edit while the dialog can still take its notification.
    hide();
    // The editor's close() only schedules its deletion, so the object may still exist here.
    // Deleting it now keeps it from outliving the list and dialog members it refers to.
    if (m_pList && m_pList->Editor()) delete m_pList->Editor();
}

double CTunerPresetDlg::LowestMHz(int region) {
    return region == 1 ? 76.0 : 87.5;
}

double CTunerPresetDlg::HighestMHz(int) {
    return 108.0;
}

// The 0 for an unknown region makes the frequency editor keep its own setting, since Create only
// passes on values above 0.
int CTunerPresetDlg::DecimalPlaces(int region) {
    if (region == 2) return 2;
    return validRegion(region) ? 1 : 0;
}

// Gives for example "76.0MHz ~ 108.0MHz" for region 1 and "87.50MHz ~ 108.00MHz" for region 2.
std::u16string CTunerPresetDlg::RangeText(int region) {
    return talmo::text::format(region == 2 ? u"%.2fMHz ~ %.2fMHz" : u"%.1fMHz ~ %.1fMHz",
                               LowestMHz(region), HighestMHz(region));
}

// Takes the frequency in hundredths of a MHz, so 98.5 MHz is 9850. Whole numbers keep the
// comparison with the limits and the step test exact.
bool CTunerPresetDlg::FrequencyAllowed(int region, long long hundredths) {
    const long long low = std::llround(LowestMHz(region) * 100.0);
    const long long high = std::llround(HighestMHz(region) * 100.0);
    if (hundredths < low || hundredths > high) return false;
    return region != 2 || hundredths % 100 % 5 == 0;
}

QString CTunerPresetDlg::CellFrequency(int region, int hundredths) {
    return QString::asprintf(region == 2 ? "%.2f" : "%.1f", hundredths / 100.0);
}

// Turns a cell's text into the file's five digits: three for whole MHz, right-aligned, then two
// for the hundredths. "98.5" becomes 09850 and "108.0" becomes 10800; an empty cell gives 00000,
// which ReadPresetFile takes as no frequency. The field has no terminating zero.
void CTunerPresetDlg::FrequencyDigits(const QString& text, char (&field)[5]) {
    std::memcpy(field, "00000", 5);
    const QString t = text.trimmed();
    if (t.isEmpty()) return;
    const int point = t.lastIndexOf(u'.');
    const QString whole = point < 0 ? t : t.left(point);
    const QString fraction = point < 0 ? QString() : t.mid(point + 1);
    // Only digits count; a whole part beyond three digits is the highest the field holds.
    QString digits;
    for (QChar c : whole)
        if (c.unicode() >= u'0' && c.unicode() <= u'9') digits += c;
    // Leading zeros go first, so that "0098" counts as two digits and is not taken for a number
    // too large for the field. One zero is left for a text of zeros.
    while (digits.size() > 1 && digits[0] == u'0')
        digits.remove(0, 1);
    if (digits.size() > 3) digits = QStringLiteral("999");
    for (int i = 0; i < digits.size(); ++i)
        field[3 - digits.size() + i] = static_cast<char>(digits[i].unicode());
    int placed = 0;
    for (QChar c : fraction) {
        // Further decimals are cut, not rounded: "98.559" is stored as 09855.
        if (placed == 2) break;
        if (c.unicode() < u'0' || c.unicode() > u'9') break;
        field[3 + placed++] = static_cast<char>(c.unicode());
    }
}

QPushButton* CTunerPresetDlg::Button(int id) const {
    switch (id) {
        case 1091:
            return m_pSave;
        case 1092:
            return m_pImport;
        case 1093:
            return m_pExport;
        case IDCANCEL:
            return m_pClose;
        default:
            return nullptr;
    }
}

void CTunerPresetDlg::setVisible(bool visible) {
    // The controls are made before the dialog shows: children made while it shows would count
    // in its layout only later, and it would be fitted to the screen without them.
    if (visible) OnInitDialog();
    QDialog::setVisible(visible);
}

// OnInitDialog returns at once when it has already run. The size is fitted before the base class
// handles the event, and needs the finished list and layout.
void CTunerPresetDlg::showEvent(QShowEvent* event) {
    OnInitDialog();
    fitToScreen();
    QDialog::showEvent(event);
}

void CTunerPresetDlg::fitToScreen() {
    const QRect screen = ScreenAreaOf(parentWidget() ? parentWidget() : this);
    if (screen.isEmpty() || !layout()) return;
    const QRect inner = geometry(), outer = frameGeometry();
    // The frame is the difference between the window with and without its decoration. All four
    // margins are zero as long as the desktop has not added one.
    QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                   outer.right() - inner.right(), outer.bottom() - inner.bottom());
    if (frame.isNull()) frame = kAssumedFrame;

    // Every row when they fit; else as many as the screen leaves room for, with a scroll bar.
    const QSize full = allRowsSize(*m_pList);
    m_pList->setFixedSize(full);
    // The layout has to take in the list's new size at once, or sizeHint() below would still
    // answer for the old one.
    layout()->activate();
    const int over = sizeHint().height() - (screen.height() - frame.top() - frame.bottom());
    if (over > 0) {
        // The list never shrinks below its header, its frame and one row. If even that does not
        // fit, the dialog stays taller than the screen.
        const int least = full.height() - (kTunerPresetCount - 1) * kRowHeight;
        m_pList->setFixedSize(full.width() + m_pList->verticalScrollBar()->sizeHint().width(),
                              std::max(least, full.height() - over));
        layout()->activate();
    }

    // The whole window, its frame too, on that screen.
    const QRect window(pos(), size().grownBy(frame));
    // RECT ends just past the last pixel, while QRect::right() is the last pixel itself, so the
    // far edges are computed from width and height.
    const RECT wanted{window.left(), window.top(), window.left() + window.width(),
                      window.top() + window.height()};
    const RECT fitted = FitRectToScreen(wanted, {screen});
    // move() sets the corner of the frame, the same point pos() gave above, so no margin has to be
    // added.
    move(static_cast<int>(fitted.left), static_cast<int>(fitted.top));
}

int CTunerPresetDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CTunerPresetDlg::OnInitDialog() {
    // Set before anything else, as DoModal, setVisible and showEvent all come through here. Only
    // the first call builds the controls.
    if (m_bInitialised) return;
    m_bInitialised = true;
    setWindowTitle(res(kStrCaption));

    m_pList = new CTunerPresetList(*this, this);
    m_pRegion = new QComboBox(this);
    m_pRegion->setObjectName("1057");
    for (UINT i = 0; i < 4; ++i)
        m_pRegion->addItem(res(kStrRegions + i));
    m_pCount = new QLabel(this);
    m_pCount->setObjectName("1001");
    m_pRange = new QLabel(this);
    m_pRange->setObjectName("1002");
    auto button = [this](int id, UINT text) {
        auto* b = new QPushButton(res(text), this);
        b->setObjectName(QString::number(id));
        // A QDialog otherwise lets Enter press one of its push buttons. With this off, Enter in
        // the list cannot start an import or a save.
        b->setAutoDefault(false);
        return b;
    };
    m_pSave = button(1091, kStrSaveButton);
    m_pImport = button(1092, kStrImportButton);
    m_pExport = button(1093, kStrExportButton);
    m_pClose = button(IDCANCEL, kStrClose);

    auto* side = new QVBoxLayout;
    auto* regionLabel = new QLabel(res(kStrRegionLabel), this);
    regionLabel->setBuddy(m_pRegion);
    side->addWidget(regionLabel);
    side->addWidget(m_pRegion);
    side->addWidget(m_pRange);
    side->addSpacing(8);
    side->addWidget(m_pCount);
    side->addStretch(1);
    side->addWidget(m_pImport);
    side->addWidget(m_pExport);
    side->addWidget(m_pSave);
    side->addSpacing(8);
    side->addWidget(m_pClose);
    auto* layout = new QHBoxLayout(this);
    // Ties the dialog's size to the layout's size hint, so fitToScreen resizes the window merely
    // by giving the list another fixed size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_pList, 0, Qt::AlignTop);
    layout->addLayout(side);

    // A region outside the four is not taken: the list then checks nothing.
    m_nRegion = validRegion(m_options.m_nTunerLocation) ? m_options.m_nTunerLocation : 0;
    // Also writes the region back to the options, so a stored value of 7 becomes 0 there too. The
    // table has no rows yet and the count is 0.
    ApplyRegion(m_nRegion);

    m_strPresetCount = qs(formatRes(kStrPresetCount, 0, kTunerPresetCount));
    // The rows must exist before the player's file is read, because SetCellText ignores cells
    // without an item.
    m_pList->ResetRows();
    m_pList->setFixedSize(allRowsSize(*m_pList));
    m_pList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    if (m_link.IsAnyConnected() == 1) {
        const std::u16string path = playerFile();
        if (PathFileExistsW(path.c_str())) ReadPresetFile(path);
    }

    // Connected only now because the first item added to a combo box becomes current by itself. An
    // earlier connection would have written region 0 to the options before they were read.
    connect(m_pRegion, &QComboBox::currentIndexChanged, this, [this] { OnSelChangeRegion(); });
    connect(m_pImport, &QPushButton::clicked, this, [this] { OnImport(); });
    connect(m_pExport, &QPushButton::clicked, this, [this] { OnExport(); });
    connect(m_pSave, &QPushButton::clicked, this, [this] { OnSaveToPlayer(); });
    connect(m_pClose, &QPushButton::clicked, this, [this] { reject(); });

    UpdatePresetCount();
    m_pList->setFocus(Qt::OtherFocusReason);
}

std::u16string CTunerPresetDlg::playerFile() const {
    return GetDeviceLetter() + u"System\\Tuner.dat";
}

void CTunerPresetDlg::updateControls() {
    if (!m_pRegion) return;
    {
        // The signals are blocked because setting the index would otherwise call
        // OnSelChangeRegion, which comes back here through ApplyRegion.
        const QSignalBlocker block(m_pRegion);
        m_pRegion->setCurrentIndex(validRegion(m_nRegion) ? m_nRegion : -1);
    }
    m_pCount->setText(m_strPresetCount);
    m_pRange->setText(m_strRange);
}

// Rebuilds the count and range texts for a region and stores it in the options at once, without
// waiting for a save or for the dialog to close. BuildPresetFile takes the region from there.
// Frequencies already in the list are not checked again.
void CTunerPresetDlg::ApplyRegion(int region) {
    m_strPresetCount = qs(formatRes(kStrPresetCount, CountPresets(), kTunerPresetCount));
    std::u16string low, high;
    if (validRegion(region)) {
        const char16_t* fmt = region == 2 ? u"%.2fMHz" : u"%.1fMHz";
        low = talmo::text::format(fmt, LowestMHz(region));
        high = talmo::text::format(fmt, HighestMHz(region));
    }
    m_strRange = qs(formatRes(kStrRange, low, high));
    m_options.m_nTunerLocation = region;
    updateControls();
}

int CTunerPresetDlg::CountPresets() const {
    if (!m_pList) return 0;
    int count = 0;
    for (int r = 0; r < std::min(kTunerPresetCount, m_pList->rowCount()); ++r)
        if (!m_pList->CellText(r, 2).isEmpty()) ++count;
    return count;
}

void CTunerPresetDlg::UpdatePresetCount() {
    m_strPresetCount = qs(formatRes(kStrPresetCount, CountPresets(), kTunerPresetCount));
    updateControls();
}

void CTunerPresetDlg::OnSelChangeRegion() {
    m_nRegion = m_pRegion->currentIndex();
    ApplyRegion(m_nRegion);
}

void CTunerPresetDlg::OnCancel() {
    if (m_pRegion && validRegion(m_pRegion->currentIndex())) m_nRegion = m_pRegion->currentIndex();
    if (validRegion(m_nRegion)) m_options.m_nTunerLocation = m_nRegion;
    // The base class is called by name, since a plain reject() would run the override below and
    // end up here again. Closing keeps the chosen region but saves no presets.
    QDialog::reject();
}

void CTunerPresetDlg::reject() {
    OnCancel();
}

void CTunerPresetDlg::OnListNotify(const TunerEditEnd& end) {
    if (m_pList) m_pList->OnEndLabelEdit(end);
}

// Writes the name as UTF-16 with the low byte first: "A", 0x0041, becomes 41 00. The rest of the
// field stays zero. A name that fills the field has no terminator, so the reader stops at the
// field's end as well.
void CTunerPresetDlg::GetPresetName(int row, BYTE (&field)[2 * kTunerNameUnits]) const {
    std::memset(field, 0, sizeof field);
    const QString name = m_pList->CellText(row, 1);
    for (int i = 0; i < std::min<int>(name.size(), kTunerNameUnits); ++i) {
        const char16_t unit = name[i].unicode();
        field[2 * i] = static_cast<BYTE>(unit & 0xFF);
        field[2 * i + 1] = static_cast<BYTE>(unit >> 8);
    }
}

void CTunerPresetDlg::GetPresetFreqDigits(int row, char (&field)[5]) const {
    FrequencyDigits(m_pList->CellText(row, 2), field);
}

// Builds the whole file in memory: a header with the region and the number of presets, then a
// record for each channel. Empty channels are written too, because ReadPresetFile finds a preset
// by its position.
std::string CTunerPresetDlg::BuildPresetFile() const {
    std::string bytes;
    bytes.reserve(kTunerFileSize);
    TUNER_FILE_HEADER header{1, 0, static_cast<BYTE>(m_options.m_nTunerLocation & 0xFF),
                             static_cast<BYTE>(CountPresets()), 1};
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (int r = 0; r < kTunerPresetCount; ++r) {
        TUNER_PRESET_RECORD record{};
        // The index counts from 0, so CH01 is stored as 0.
        record.bIndex = static_cast<BYTE>(r);
        GetPresetName(r, record.name);
        GetPresetFreqDigits(r, record.freq);
        bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
    }
    return bytes;
}

int CTunerPresetDlg::WritePresetFile(const std::u16string& path) {
    shellhost::WaitCursor wait;
    const std::string bytes = BuildPresetFile();
    // An existing file is replaced by a new one renamed over it once the write is complete.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // A write that did not complete leaves the old file as it was and counts as a failure.
    if (!ok || written != bytes.size()) {
        talmo::fs::discardNewContent(file);
        CloseHandle(file);
        return 0;
    }
    // A failed close counts as a failed write, so success is reported only when both worked.
    return CloseHandle(file) ? 1 : 0;
}

// Loads a preset file into the list and returns 0 only when it cannot be opened. Rows must have
// been reset by the caller, because a preset without a frequency leaves its frequency cell
// untouched. The region is applied first, since the range check and the number of decimals depend
// on it.
int CTunerPresetDlg::ReadPresetFile(const std::u16string& path) {
    shellhost::WaitCursor wait;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BYTE bytes[kTunerFileSize] = {};
    DWORD got = 0;
    // Bytes past the layout are never read; a short file leaves the rest at its defaults.
    while (got < sizeof bytes) {
        DWORD n = 0;
        // A read may return fewer bytes than asked for, so it is repeated until the buffer is
        // full, the file ends or an error occurs.
        if (!ReadFile(file, bytes + got, static_cast<DWORD>(sizeof bytes - got), &n, nullptr) ||
            n == 0)
            break;
        got += n;
    }
    CloseHandle(file);

    if (got >= sizeof(TUNER_FILE_HEADER)) {
        TUNER_FILE_HEADER header;
        std::memcpy(&header, bytes, sizeof header);
        // A region the player does not know keeps the current one.
        if (validRegion(header.bRegion)) {
            m_nRegion = header.bRegion;
            ApplyRegion(m_nRegion);
        }
    }
    // The presets opened empty, one line each: the user is told before a save drops them.
    std::u16string leftEmpty;
    for (int i = 0; i < kTunerPresetCount; ++i) {
        const std::size_t at = sizeof(TUNER_FILE_HEADER) + i * sizeof(TUNER_PRESET_RECORD);
        TUNER_PRESET_RECORD record{};
        // Zeros stand for no frequency, so a record beyond the end of a short file, or cut off
        // before its frequency, opens as an empty preset.
        std::memcpy(record.freq, "00000", 5);
        if (at < got)
            std::memcpy(&record, bytes + at, std::min<std::size_t>(sizeof record, got - at));
        QString name;
        for (int u = 0; u < kTunerNameUnits; ++u) {
            const char16_t unit =
                static_cast<char16_t>(record.name[2 * u] | (record.name[2 * u + 1] << 8));
            if (unit == 0) break;
            name += QChar(unit);
        }
        m_pList->SetCellText(i, 1, name);
        bool digits = true;
        int hundredths = 0;
        for (char c : record.freq) {
            if (c < '0' || c > '9') digits = false;
            // Reads the five digits as hundredths: 09855 gives 9855, or 98.55 MHz. If any
            // character is not a digit, the sum is meaningless and the flag keeps it from being
            // used.
            hundredths = hundredths * 10 + (c - '0');
        }
        // A preset the player holds outside the region's range is shown empty, as the same
        // frequency typed in would have been refused.
        if (digits && hundredths != 0 && validRegion(m_nRegion) &&
            !FrequencyAllowed(m_nRegion, hundredths)) {
            // The name set above is removed again, so the row is wholly empty. It appears in the
            // warning instead, for instance as "CH03 Name (80.00 MHz)".
            m_pList->SetCellText(i, 1, QString());
            QString line = QString::asprintf("CH%02d", i + 1);
            if (!name.isEmpty()) line += u' ' + name;
            line += QString::asprintf(" (%.2f MHz)", hundredths / 100.0);
            leftEmpty += (leftEmpty.empty() ? u"" : u"\n") + line.toStdU16String();
            continue;
        }
        if (digits && hundredths != 0)
            m_pList->SetCellText(i, 2, CellFrequency(m_nRegion, hundredths));
    }
    // Refreshes the region and range. The count text dates from before the cells were filled, so
    // callers follow up with UpdatePresetCount.
    updateControls();
    // Lines are collected only under a valid region, so adding m_nRegion stays within the four
    // region names.
    if (!leftEmpty.empty())
        AppMessageBox(formatRes(kStrLeftEmpty, LoadResString(kStrRegions + m_nRegion), leftEmpty),
                      MB_ICONWARNING);
    return 1;
}

// Returns the chosen path in Windows form, or nothing when the user cancels or the path cannot be
// converted.
std::optional<std::u16string> CTunerPresetDlg::chooseFile(bool save) {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("tuner file (*.dat)"));
    // Typed without an extension, the file is a preset file the import will list.
    dialog.setDefaultSuffix(QStringLiteral("dat"));
    // The folder the user last chose files in, else the home folder: never the installation.
    const std::u16string& last = m_options.m_strDirectory;
    dialog.setDirectory(!last.empty() && PathIsDirectoryW(last.c_str())
                            ? QString::fromStdU16String(talmo::fs::displayPath(last))
                            : QDir::homePath());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    auto chosen = talmo::fs::toWindows(dialog.selectedFiles().first().toStdString());
    if (chosen) {
        const std::u16string folder =
            talmo::fs::internalPath(dialog.directory().absolutePath().toStdU16String());
        // The folder is remembered only after a usable choice; a cancelled dialog leaves the old
        // one in place.
        if (!folder.empty()) m_options.m_strDirectory = folder;
    }
    return chosen;
}

void CTunerPresetDlg::OnImport() {
    const auto path = chooseFile(false);
    if (path) {
        // Clears the previous presets first, because ReadPresetFile does not empty the frequency
        // cells it has no value for.
        m_pList->ResetRows();
        if (ReadPresetFile(*path) == 0) AppMessageBox(kStrCannotOpen, MB_ICONSTOP);
    }
    UpdatePresetCount();
}

void CTunerPresetDlg::OnExport() {
    const auto path = chooseFile(true);
    if (!path) return;
    if (WritePresetFile(*path) == 0) AppMessageBox(kStrCannotExport, MB_ICONSTOP);
}

void CTunerPresetDlg::OnSaveToPlayer() {
    if (m_link.IsAnyConnected() == 0) {
        AppMessageBox(kStrNoPlayer, MB_ICONSTOP);
        return;
    }
    // An empty list is not written, so the presets on the player cannot be wiped by saving
    // nothing. No message is shown in this case.
    if (CountPresets() == 0) return;
    // The notice of success only follows a write that worked.
    if (WritePresetFile(playerFile()) == 0)
        AppMessageBox(kStrCannotSave, MB_ICONSTOP);
    else
        AppMessageBox(kStrSaved, MB_ICONINFORMATION);
}

// Returns once the dialog is closed. The chosen region and the last used folder stay behind in the
// options; edits that were neither saved nor exported are lost with the dialog.
void RunTunerPresetDialog(IDeviceLink& link, OPTION_INFO& options, QWidget* parent) {
    CTunerPresetDlg dialog(link, options, parent);
    dialog.DoModal();
}
