/*
 * Shows the playlist as a skinned three-column table and carries out its commands. The songs, the
 * selection and the playing index are kept in CPlaylistRows; a Qt model announces them to the view
 * and a delegate paints them. The view has its own selection, so work on the selected rows first
 * copies it to the rows, and Refresh copies it back after the model's reset. Menu choices and
 * accelerator keys meet in OnCommand, while a separate message window takes the calls of the
 * music-information library. Engine, library window and database are looked up at the time of use
 * and may be absent.
 */
#include "playlist_ctrl.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCollator>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <sstream>

#include "app_services.h"
#include "app_state.h"
#include "cddb_client.h"
#include "common/menu_resource.h"
#include "common/menu_widget.h"
#include "common/message_window.h"
#include "common/resources.h"
#include "input_text_dlg.h"
#include "library_messages.h"
#include "mp3_tag_reader.h"
#include "music_db.h"
#include "player_dialogs.h"
#include "shell_host.h"
#include "skin_header.h"
#include "song_lookup_module.h"
#include "song_manager.h"
#include "song_model.h"
#include "utils.h"
#include "win/module.h"
#include "win/path.h"
#include "win/window.h"

namespace {

// A COLORREF keeps red in its lowest byte, the reverse of Qt's packed colours, so the parts are
// taken out one by one: 0x000000FF is red here but would be blue if read as a QRgb.
QColor colourOf(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// Answers the rows' questions from the running application. The engine is looked up on each call
// because it may not exist yet; without it the answers are FALSE, 0 or false, and the commands do
// nothing to playback.
class ProgramHost final : public IPlaylistHost {
  public:
    explicit ProgramHost(CAppState& app) : m_app(app) {}
    BOOL GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO& info) override {
        CAudioEngine* e = engine();
        return e && e->GetFileTypeTimeTag(path, &info) ? TRUE : FALSE;
    }
    // 0 stands for an unknown drive or a missing engine; UpdateCDTrackRows gives up on it.
    char16_t GetCDDriveLetter(int drive) override {
        CCDDriveInfo* d = m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(drive) : nullptr;
        return d ? d->m_chLetter : 0;
    }
    BOOL GetCDTrackInfo(int drive, int track, SONG_FILE_INFO& info) override {
        CAudioEngine* e = engine();
        return e && e->GetCDTrackInfo(drive, track, &info) ? TRUE : FALSE;
    }
    // Looks the letter up with find rather than the map's index operator, so that asking about an
    // unknown drive does not add an entry for it. -1 means not known.
    int DriveSourceType(char16_t letter) override {
        auto it = m_app.m_mapDriveSourceType.find(letter);
        return it == m_app.m_mapDriveSourceType.end() ? -1 : it->second;
    }
    BOOL PathExists(const std::u16string& path) override { return PathFileExistsW(path.c_str()); }
    void PlayIndex(int row) override {
        if (m_app.m_audioEngine) m_app.m_audioEngine->PlayIndex(row);
    }
    void StopPlayback() override {
        if (CAudioEngine* e = engine()) e->Stop(1);
        if (IPlayerWindow* player = m_app.GetPlayerWnd()) player->InvalidateStateArea();
    }
    // States 1 and 2 count as playing. Every other state, and a missing engine, does not, so
    // IsPlayingFile also answers FALSE then.
    bool IsPlaying() override {
        CAudioEngine* e = engine();
        const int active = e ? e->ChannelIsActive() : 0;
        return active == 1 || active == 2;
    }

  private:
    // The application holds the engine by another type, and the cast gives null both for no engine
    // and for one of a different class. Callers must test the result.
    CAudioEngine* engine() { return dynamic_cast<CAudioEngine*>(m_app.m_audioEngine.get()); }
    CAppState& m_app;
};

// The three columns of the rows: the mark, the title and the time.
class RowsModel final : public QAbstractTableModel {
  public:
    explicit RowsModel(CPlaylistRows& rows) : m_rows(rows), m_count(rows.GetItemCount()) {}
    // The count the views were last told of: rows appended since are announced by Appended.
    int rowCount(const QModelIndex& parent) const override {
        // A valid parent is a cell, and cells of a table have no children, so Qt must be told 0
        // for it.
        return parent.isValid() ? 0 : m_count;
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }
    // A row without a song and any role but the display text give an empty value. Column 0 has no
    // text either, since RowDelegate draws its mark as a picture.
    QVariant data(const QModelIndex& index, int role) const override {
        const CSongItem* song = m_rows.SongOfRow(index.row());
        if (!song || role != Qt::DisplayRole) return {};
        if (index.column() == 1) return QString::fromStdU16String(song->m_strTitle);
        if (index.column() == 2) return QString::fromStdU16String(CPlaylistRows::TimeText(*song));
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
        // Indexed by the logical column, not the place on the screen, so a heading stays with its
        // column when the user moves it.
        static const UINT ids[] = {112, 114, 115};
        return section >= 0 && section < 3 ? QString::fromStdU16String(LoadResString(ids[section]))
                                           : QVariant();
    }
    // The count changes between begin and end, as Qt requires. A reset makes the view forget its
    // selection, which is why Refresh puts it back afterwards.
    void reset() {
        beginResetModel();
        m_count = m_rows.GetItemCount();
        endResetModel();
    }
    // Rows were added at the end and nothing else changed.
    void Appended() {
        // Announces just the new tail: with 3 rows known and 5 present, rows 3 to 4 are inserted.
        // If the count has not grown, something other than appending may have happened and the
        // whole model is reset.
        const int count = m_rows.GetItemCount();
        if (count <= m_count) return reset();
        beginInsertRows(QModelIndex(), m_count, count - 1);
        m_count = count;
        endInsertRows();
    }

  private:
    CPlaylistRows& m_rows;
    int m_count;
};

// Cells in the skin's list colours with the row marks of column 0.
class RowDelegate final : public QStyledItemDelegate {
  public:
    RowDelegate(CAppState& app, CPlaylistRows& rows, QObject* parent)
        : QStyledItemDelegate(parent), m_app(app), m_rows(rows) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto& e = m_app.m_skinElements.LIST_ELEMENT;
        const int row = index.row();
        const CSongItem* song = m_rows.SongOfRow(row);
        // The selection colour wins over the alternation. Unselected rows take bk_color when even
        // and bk_color2 when odd; paintEvent continues the same pattern below the last row, so the
        // two must agree.
        const bool selected = option.state & QStyle::State_Selected;
        p->fillRect(option.rect,
                    colourOf(selected ? e.bk_sel_color : (row % 2 ? e.bk_color2 : e.bk_color)));
        if (!song) return;
        if (index.column() == 0) {
            // The first matching case decides: a missing file shows picture 16 even while it is
            // the playing row, the playing row shows 0 even if its content flag is 1, and -1 draws
            // nothing.
            int mark = -1;
            if (song->m_bFileExists == 0)
                mark = 16;
            else if (row == m_rows.GetPlayingIndex())
                mark = 0;
            else if (song->m_nContentSourceFlag == 1)
                mark = 1;
            const CSkinImageList& marks = m_app.m_imgMain;
            // Centres the picture in the cell: one 16 pixels wide in a 20 pixel column starts 2
            // pixels from the left edge. A skin without these pictures leaves the cell with its
            // background alone.
            if (mark >= 0 && !marks.IsEmpty())
                marks.Draw(
                    *p, mark,
                    QPoint(
                        option.rect.left() + (option.rect.width() - marks.GetImageWidth()) / 2,
                        option.rect.top() + (option.rect.height() - marks.GetImageHeight()) / 2));
            return;
        }
        // The playing colour comes before the selected one, so a playing row keeps its text colour
        // when selected and shows the selection by its background.
        COLORREF text = e.text_color;
        if (row == m_rows.GetPlayingIndex())
            text = e.text_play_color;
        else if (selected)
            text = e.text_sel_color;
        p->setPen(colourOf(text));
        p->setFont(option.font);
        // The time is set to the right and the title to the left, both kept 2 pixels off the
        // cell's edges. The single-line flag keeps a line break inside a title from pushing text
        // out of the row.
        const int align = (index.column() == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
        p->drawText(option.rect.adjusted(2, 0, -2, 0), align | Qt::TextSingleLine,
                    index.data().toString());
    }

  private:
    CAppState& m_app;
    CPlaylistRows& m_rows;
};

}  // namespace

namespace {
constexpr char16_t kMessageWindowClass[] = u"TalmoPlaylistWnd";
}  // namespace

std::unique_ptr<IPlaylistHost> MakeProgramPlaylistHost(CAppState& app) {
    return std::make_unique<ProgramHost>(app);
}

// The parts are built on one another: the rows need the host, the model needs the rows, and the
// delegate needs both application and rows. A null host is replaced by the one for the running
// program; tests can pass their own.
CPlaylistCtrl::CPlaylistCtrl(CAppState& app, QWidget* parent, std::unique_ptr<IPlaylistHost> host)
    : QTableView(parent),
      m_app(app),
      m_host(host ? std::move(host) : MakeProgramPlaylistHost(app)) {
    setObjectName(QStringLiteral("35000"));
    m_header = new CSkinHeaderCtrl(app, this);
    setHorizontalHeader(m_header);
    m_rows = std::make_unique<CPlaylistRows>(*m_host, m_app.m_option.m_nSongIndex);
    m_model = std::make_unique<RowsModel>(*m_rows);
    setModel(m_model.get());
    setItemDelegate(new RowDelegate(m_app, *m_rows, this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    verticalHeader()->hide();
    setFrameShape(QFrame::NoFrame);
    horizontalHeader()->setSectionsMovable(true);
    // Qt's own bars are hidden but still in use: they hold the range and position that
    // GetScrollPos and GetScrollLimit report and that SendScroll changes.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Sideways the scroll value counts pixels. ScrollBy relies on this and adds dx unchanged,
    // while it turns dy into rows.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    LoadAccelerators();
    // A change in the header can alter the total column width, and with it the horizontal range,
    // so the skinned bars have to be read anew.
    connect(m_header, &CSkinHeaderCtrl::headerChanged, this,
            [this] { UpdateScrollBarsAndRedraw(); });
    connect(m_header, &QHeaderView::sectionClicked, this, [this](int column) {
        // The header keeps the clicked column's sort mark: 1 ascending, 2 descending.
        SortByColumn(column, m_header->GetSortState(column));
    });
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { PlayRow(index.row()); });

    // These lookups are replaceable functions that ask at each use instead of storing a pointer,
    // because the engine, the device client and the library window may be missing. Their users
    // must accept null.
    m_getCddbClient = [this]() -> CCddbClient* {
        auto* engine = dynamic_cast<CAudioEngine*>(m_app.m_audioEngine.get());
        return engine ? engine->m_pCddbClient.get() : nullptr;
    };
    m_getMusicDB = [this]() -> CMusicDB* {
        return m_app.m_deviceClient ? &m_app.m_deviceClient->GetMusicDB() : nullptr;
    };
    m_getLibrary = [this] { return m_app.GetMediaLibraryWnd(); };
    // Cancelling returns false and leaves the name as it was; callers stop on false without
    // creating anything.
    m_askPlaylistName = [this](std::u16string& name) {
        const std::u16string caption = LoadResString(145), prompt = LoadResString(146);
        CInputTextDlg dialog(caption.c_str(), prompt.c_str(), u"", parentWidget());
        if (dialog.DoModal() != IDOK) return false;
        name = dialog.m_strText;
        return true;
    };
    // The window the music-information library sends its messages to.
    m_hWnd = talmo::common::CreateMessageWindow(kMessageWindowClass, &CPlaylistCtrl::WindowProc);
    // WindowProc finds the control through this pointer. Messages sent while the window was being
    // created came before it was set and went to the default handling.
    if (m_hWnd) SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The window goes first, with its pointer cleared beforehand: DestroyWindow sends messages at
// once, and they must not reach an object that is being taken down.
CPlaylistCtrl::~CPlaylistCtrl() {
    if (m_hWnd) {
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
    // The skinned bars are children of the widget given to CreateScrollBars, not of the list, so
    // destroying the list would not remove them.
    delete m_vScrollBar;
    delete m_hScrollBar;
    // The model is a member and is gone before the base class destructor runs, so the view has to
    // let go of it here.
    setModel(nullptr);
}

// Makes the bars once; a second call does nothing. They are placed by the list's geometry, which
// is in its parent's coordinates, so the parent given here must be the list's own parent.
void CPlaylistCtrl::CreateScrollBars(QWidget* parent) {
    if (m_vScrollBar) return;
    m_vScrollBar = new CSkinVScrollBar(m_app, SKIN_BAR_OWNER_LIST, parent);
    m_hScrollBar = new CSkinHScrollBar(m_app, SKIN_BAR_OWNER_LIST, parent);
    m_vScrollBar->SetOwner(this);
    m_hScrollBar->SetOwner(this);
    PositionScrollBars();
}

// Puts the bars outside the list, right and below. A 200 by 100 list at (10, 20) with 16 pixel
// tiles gets a vertical bar at (210, 20) of 16 by 116, which also fills the corner, and a
// horizontal one at (10, 120) of 200 by 16. An empty side hides its bar.
void CPlaylistCtrl::PositionScrollBars() {
    if (!m_vScrollBar || !m_hScrollBar) return;
    const auto& bars = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const int vw = bars.tile_vert.right - bars.tile_vert.left;
    const int hh = bars.tile_horz.bottom - bars.tile_horz.top;
    const QRect r = geometry();
    // Computed from the width and height because QRect::right() and bottom() lie one pixel short
    // of the outer edge.
    const int right = r.left() + r.width(), bottom = r.top() + r.height();
    m_vScrollBar->setGeometry(r.width() > 0 ? QRect(right, r.top(), vw, r.height() + hh) : QRect());
    m_hScrollBar->setGeometry(r.height() > 0 ? QRect(r.left(), bottom, r.width(), hh) : QRect());
    // isHidden tells whether the list itself was hidden. isVisible would also be false while the
    // surrounding window is not yet shown, and the bars would then be hidden for good.
    m_vScrollBar->setVisible(!isHidden() && r.width() > 0);
    m_hScrollBar->setVisible(!isHidden() && r.height() > 0);
    UpdateScrollBarsAndRedraw();
}

// Clears the pending mark because the bars are brought up to date right here; the next paint need
// not do it again.
void CPlaylistCtrl::UpdateScrollBarsAndRedraw() {
    m_bBarsPending = false;
    if (m_vScrollBar) m_vScrollBar->UpdateFromOwner();
    if (m_hScrollBar) m_hScrollBar->UpdateFromOwner();
    viewport()->update();
}

int CPlaylistCtrl::GetScrollPos(int bar) {
    // Qt puts off the layout after rows change, and until it runs the bar still has the old range.
    // Forcing it first gives the skinned bars current numbers; GetScrollLimit does the same.
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->value();
}

int CPlaylistCtrl::GetScrollLimit(int bar) {
    executeDelayedItemsLayout();
    return (bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar())->maximum();
}

void CPlaylistCtrl::SendScroll(int bar, int code, int position) {
    ApplyScrollCode(bar == SB_VERT ? verticalScrollBar() : horizontalScrollBar(), code, position);
}

// dx is in pixels, while dy is turned into whole rows: with 20 pixel rows, 50 moves 2 rows down,
// -50 moves 2 up, and 15 moves nothing. The Qt bars hold the result within their range.
void CPlaylistCtrl::ScrollBy(int dx, int dy) {
    if (dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
    const int h = GetRowHeight();
    if (dy && h > 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + dy / h);
}

// An empty list has no row to measure, so the default height that Initialize took from the skin
// stands in.
int CPlaylistCtrl::GetRowHeight() {
    return m_model->rowCount() > 0 ? rowHeight(0) : verticalHeader()->defaultSectionSize();
}

// Sets up columns, row height and rows, in that order, so the rows arrive in a finished layout.
// The folder is kept for SaveDefaultList, and the initialised flag lets SaveColumnLayout write.
BOOL CPlaylistCtrl::Initialize(const std::u16string& folder) {
    m_strFolder = folder;
    m_bInitialized = true;
    const int defaults[] = {20, 115, 40};
    QHeaderView* header = horizontalHeader();
    m_header->ResetColumns();
    m_header->AddNoSortColumn(0);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    // At least one pixel, also when the skin gives no height for the header; the row height below
    // is guarded the same way.
    header->setFixedHeight(std::max(1, m_header->TileHeight()));
    std::vector<int> order{0, 1, 2}, widths{20, 115, 40};
    // Both lists are indexed by screen position. With order {0, 2, 1} and widths {20, 40, 115},
    // column 2 moves to position 1 and gets 40, then column 1 is already at position 2 and gets
    // 115. Going left to right never disturbs a column already placed. Numbers outside 0 to 2 are
    // skipped.
    if (LoadPlaylistColumnLayout(3, order, widths)) {
        for (int pos = 0; pos < 3; ++pos) {
            const int column = order[static_cast<std::size_t>(pos)];
            if (column < 0 || column > 2) continue;
            header->moveSection(header->visualIndex(column), pos);
            setColumnWidth(column, widths[static_cast<std::size_t>(pos)]);
        }
    } else {
        for (int c = 0; c < 3; ++c)
            setColumnWidth(c, defaults[c]);
    }
    verticalHeader()->setDefaultSectionSize(std::max(1, m_app.m_skinElements.LIST_ELEMENT.height));
    m_rows->LoadDefaultList(folder + u"\\default.xml");
    Refresh();
    return TRUE;
}

// Without a folder, as before Initialize, nothing is written, so a list that was never loaded
// cannot replace the stored one.
void CPlaylistCtrl::SaveDefaultList() {
    if (!m_strFolder.empty()) m_rows->SaveDefaultList(m_strFolder + u"\\default.xml");
}

// Writes order and widths by screen position, the form Initialize reads back. Before Initialize
// the header still has Qt's defaults, and saving those would overwrite the user's layout.
void CPlaylistCtrl::SaveColumnLayout() {
    if (!m_bInitialized) return;
    QHeaderView* header = horizontalHeader();
    std::vector<int> order, widths;
    for (int pos = 0; pos < header->count(); ++pos) {
        const int column = header->logicalIndex(pos);
        order.push_back(column);
        widths.push_back(columnWidth(column));
    }
    SavePlaylistColumnLayout(order, widths);
}

// Tells the view that anything may have changed. The reset drops the view's selection, which is
// then rebuilt from the rows; a method that works on the selection must therefore call
// syncSelectionToRows before it changes the rows.
void CPlaylistCtrl::Refresh() {
    static_cast<RowsModel*>(m_model.get())->reset();
    syncSelectionFromRows();
    UpdateScrollBarsAndRedraw();
}

// The view is the source here and replaces whatever selection the rows had. The set puts the
// numbers in ascending order, whatever order the user clicked them in.
void CPlaylistCtrl::syncSelectionToRows() {
    std::set<int> rows;
    if (selectionModel())
        for (const QModelIndex& i : selectionModel()->selectedRows())
            rows.insert(i.row());
    m_rows->Select(rows);
}

// Selecting one cell with the Rows flag extends to the whole row, which selectedRows needs to
// report it later.
void CPlaylistCtrl::syncSelectionFromRows() {
    if (!selectionModel()) return;
    selectionModel()->clearSelection();
    for (int r : m_rows->Selected())
        selectionModel()->select(m_model->index(r, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// More than a query: it first overwrites the rows' selection with the view's, so the count matches
// what the user sees.
int CPlaylistCtrl::GetSelectedCount() {
    syncSelectionToRows();
    return static_cast<int>(m_rows->Selected().size());
}

int CPlaylistCtrl::AddFile(const std::u16string& path) {
    const int row = m_rows->AddFile(path);
    // Appending keeps the view's rows and selection: only the new rows are announced.
    static_cast<RowsModel*>(m_model.get())->Appended();
    // The bars follow at the next paint: many files added in a row lay the list out once.
    m_bBarsPending = true;
    viewport()->update();
    return row;
}

int CPlaylistCtrl::InsertCDTrack(int drive, int track) {
    const int row = m_rows->InsertCDTrack(drive, track);
    Refresh();
    return row;
}

void CPlaylistCtrl::RemoveSelected() {
    syncSelectionToRows();
    m_rows->RemoveSelected();
    Refresh();
}

void CPlaylistCtrl::RemoveAll() {
    m_rows->RemoveAll();
    Refresh();
}

void CPlaylistCtrl::SortByColumn(int column, int direction) {
    // Read before the sort, because the reset in Refresh may lose the sideways position; it is set
    // again afterwards.
    const int scroll = horizontalScrollBar() ? horizontalScrollBar()->value() : 0;
    // Titles in the order of the user's language, not by code.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    m_rows->compareTitles = [&collator](const std::u16string& a, const std::u16string& b) {
        return collator.compare(QString::fromStdU16String(a), QString::fromStdU16String(b));
    };
    m_rows->SortByColumn(column, direction);
    // The comparison refers to the local collator, so it must not stay behind after this method
    // returns.
    m_rows->compareTitles = nullptr;
    Refresh();
    if (horizontalScrollBar()) horizontalScrollBar()->setValue(scroll);
    // Sorting may have carried the playing song far away, so its row is brought back into view.
    const int playing = m_rows->GetPlayingIndex();
    if (playing >= 0) scrollTo(m_model->index(playing, 1));
}

// The target may equal the number of rows: mouseMoveEvent gives that for a point below the last
// row, meaning the end of the list.
void CPlaylistCtrl::MoveSelectedRows(int target) {
    syncSelectionToRows();
    m_rows->MoveSelectedRows(target);
    Refresh();
}

void CPlaylistCtrl::PlayRow(int row) {
    m_rows->PlayRow(row);
    viewport()->update();
}

// -1 stands for no playing row. A number outside the list moves nothing into view, but the repaint
// still removes the old row's mark.
void CPlaylistCtrl::SetPlayingIndex(int row) {
    m_rows->SetPlayingIndex(row);
    if (row >= 0 && row < m_rows->GetItemCount()) scrollTo(m_model->index(row, 1));
    viewport()->update();
}

void CPlaylistCtrl::paintEvent(QPaintEvent* event) {
    // Does the bar update that AddFile put off. UpdateScrollBarsAndRedraw is not used, because it
    // would ask for another paint from within this one.
    if (m_bBarsPending) {
        m_bBarsPending = false;
        if (m_vScrollBar) m_vScrollBar->UpdateFromOwner();
        if (m_hScrollBar) m_hScrollBar->UpdateFromOwner();
    }
    {
        // The rows' alternation goes on below the last row (and from the top of an empty list).
        QPainter p(viewport());
        const auto& e = m_app.m_skinElements.LIST_ELEMENT;
        // Must not be 0, since it is the step of the loop below, which would otherwise never end.
        const int h = std::max(1, GetRowHeight());
        const int count = m_model->rowCount();
        int y = 0, i = 0;
        // Starts under the last row and carries on its count, so the colours keep alternating.
        // Three rows of 20 pixels in a 100 pixel view start at y 60 with i 3: bk_color2 there,
        // bk_color at 80.
        if (count > 0) {
            y = rowViewportPosition(count - 1) + rowHeight(count - 1);
            i = count;
        }
        for (; y < viewport()->height(); y += h, ++i)
            p.fillRect(0, y, viewport()->width(), h, colourOf(i % 2 ? e.bk_color2 : e.bk_color));
    }
    // Comes after the filler's painter has ended with its block: the table opens its own on the
    // same viewport, and Qt allows one active painter at a time.
    QTableView::paintEvent(event);
    if (m_bDragging && m_nDropIndex >= 0) {
        // The drop mark: a checkered band with a tick at each end, inverting what lies below.
        QPainter p(viewport());
        const int count = m_model->rowCount();
        // The mark lies on the upper edge of the target row, or under the last row when the target
        // is the end of the list.
        const int y = m_nDropIndex < count ? rowViewportPosition(m_nDropIndex)
                                           : rowViewportPosition(count - 1) + rowHeight(count - 1);
        const int w = viewport()->width();
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        const QBrush checker(Qt::white, Qt::Dense4Pattern);
        // In a view 200 pixels wide the band runs from 2 to 197 and the ticks stand at 0 and 198.
        // The parts do not overlap, as inverting a pixel twice would make it vanish again.
        p.fillRect(QRect(2, y, std::max(0, w - 4), 2), checker);
        p.fillRect(QRect(0, y - 8, 2, 16), checker);
        p.fillRect(QRect(w - 2, y - 8, 2, 16), checker);
    }
}

void CPlaylistCtrl::mousePressEvent(QMouseEvent* event) {
    m_ptPress = event->position().toPoint();
    const QModelIndex index = indexAt(m_ptPress);
    m_nPressRow = index.isValid() ? index.row() : -1;
    // Just a plain left press on an already selected row is held back. With Ctrl or Shift, or on
    // another row, the table gets the press and changes the selection as usual.
    m_bPressOnSelection = event->button() == Qt::LeftButton && index.isValid() &&
                          event->modifiers() == Qt::NoModifier && selectionModel() &&
                          selectionModel()->isRowSelected(index.row(), QModelIndex());
    // A press on the selection may start a drag of all of it: it is kept until the release.
    if (m_bPressOnSelection) return;
    QTableView::mousePressEvent(event);
}

void CPlaylistCtrl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // Small jitters stay a click. The distance is the sum of both directions, so 6 right and 5
    // down counts as 11 against the system's drag distance.
    if (!m_bDragging && m_bPressOnSelection && (event->buttons() & Qt::LeftButton) &&
        (at - m_ptPress).manhattanLength() >= QApplication::startDragDistance()) {
        m_bDragging = true;
        m_nDropIndex = -1;
        m_app.SetAppCursor(GetSelectedCount() < 2 ? 5 : 6);
    }
    if (!m_bDragging) {
        // While a held-back press may still become a drag, the table must not see the moves, or it
        // would start changing the selection itself.
        if (!m_bPressOnSelection) QTableView::mouseMoveEvent(event);
        return;
    }
    const QRect client = viewport()->rect();
    if (client.contains(at)) {
        const QModelIndex index = indexAt(at);
        const int count = m_model->rowCount();
        // The former target stays when the point hits neither a row nor the space below them, such
        // as right of the last column. With three rows of 20 pixels, y 30 gives row 1 and y 70
        // gives 3, the end.
        int drop = m_nDropIndex;
        if (index.isValid())
            drop = index.row();
        else if (count > 0 && at.y() >= 1 &&
                 at.y() >= rowViewportPosition(count - 1) + rowHeight(count - 1))
            drop = count;
        if (drop != m_nDropIndex) {
            m_nDropIndex = drop;
            m_app.SetAppCursor(GetSelectedCount() < 2 ? 5 : 6);
            viewport()->update();
        }
        m_pDropNode = nullptr;
        return;
    }
    // Outside the list: the library window takes the rows on its library or playlist nodes.
    CNodeRecord* node = LibraryDropNode(event->globalPosition().toPoint());
    m_pDropNode = node;
    // The same two node types that DropOnLibrary accepts. Over anything else the cursor changes to
    // 7 and the mark in the list is removed.
    if (node && (node->m_nType == 1 || node->m_nType == 2)) {
        m_app.SetAppCursor(GetSelectedCount() < 2 ? 5 : 6);
        if (ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr)
            library->ShowDropNode(node);
    } else {
        m_app.SetAppCursor(7);
        if (m_nDropIndex != -1) {
            m_nDropIndex = -1;
            viewport()->update();
        }
    }
    // Scrolls one line for each mouse move above or below the list. There is no timer, so a
    // pointer held still does not scroll on.
    if (at.y() < 0) {
        SendScroll(SB_VERT, SB_LINEUP, 0);
        UpdateScrollBarsAndRedraw();
    } else if (at.y() >= client.height()) {
        SendScroll(SB_VERT, SB_LINEDOWN, 0);
        UpdateScrollBarsAndRedraw();
    }
}

// Ends one of three things: a drag, a held-back click, or an ordinary press that the table
// handles. The dragging flag is cleared before the drop is carried out, so a repaint during it no
// longer draws the mark.
void CPlaylistCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (m_bDragging) {
        m_bDragging = false;
        // Inside the list the rows are moved, provided a target was found. Outside, the node is
        // looked up again at the release point rather than taken from the last move.
        const bool inside = viewport()->rect().contains(event->position().toPoint());
        if (inside && m_nDropIndex >= 0)
            MoveSelectedRows(m_nDropIndex);
        else if (!inside)
            DropOnLibrary(LibraryDropNode(event->globalPosition().toPoint()));
        m_nDropIndex = -1;
        m_pDropNode = nullptr;
        m_bPressOnSelection = false;
        m_app.SetAppCursor(0);
        viewport()->update();
        return;
    }
    if (m_bPressOnSelection) {
        // A plain click on the selection selects that row alone.
        m_bPressOnSelection = false;
        if (m_nPressRow >= 0 && selectionModel()) {
            // The table never saw this press, so the selection it would have made is made here,
            // and the release is kept from it too.
            selectionModel()->clearSelection();
            selectionModel()->select(m_model->index(m_nPressRow, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

// One line for each column with text, as heading, colon and value. It starts at column 1 because
// column 0 holds just the mark. A row outside the list gives an empty text.
std::u16string CPlaylistCtrl::ToolTipText(int row) const {
    if (row < 0 || row >= m_model->rowCount()) return {};
    std::u16string text;
    for (int column = 1; column < m_model->columnCount(); ++column) {
        if (!text.empty()) text += u"\n";
        const QString heading =
            m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().left(256);
        text += (heading + QStringLiteral(" : ") +
                 m_model->data(m_model->index(row, column), Qt::DisplayRole).toString())
                    .toStdU16String();
    }
    return text;
}

// Builds the tooltip here instead of through the model. The cell's rectangle goes along so that Qt
// removes the tip when the pointer leaves the cell; where there is no row, a tip still showing is
// hidden.
bool CPlaylistCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (!index.isValid()) {
            QToolTip::hideText();
            return true;
        }
        QToolTip::showText(help->globalPos(), QString::fromStdU16String(ToolTipText(index.row())),
                           viewport(), visualRect(index));
        return true;
    }
    return QTableView::viewportEvent(event);
}

namespace {

// Commands of the control (menu 140 and the list's accelerators).
constexpr UINT kCmdPlay = 32825, kCmdNewPlaylist = 32828, kCmdSaveAs = 32830, kCmdSaveAs2 = 32855,
               kCmdSheet = 32836, kCmdIdentifyAlbum = 32837, kCmdIdentifyAlbum2 = 11006,
               kCmdIdentifyTracks = 11007, kCmdRemove = 32838, kCmdAddFiles = 32841,
               kCmdAddFolder = 32842, kCmdSelectAll = 32870;
// A command in this range is 40000 plus an index into the library's playlist nodes, so 40003 means
// index 3.
constexpr UINT kCmdFirstPlaylist = 40000, kCmdLastPlaylist = 50000;
// In the same way 36002 stands for the plug-in entry with identifier 2; RunLyricCommand subtracts
// the start again.
constexpr UINT kCmdFirstPlugin = 36000, kCmdLastPlugin = 36100;
constexpr UINT kContextMenu = 140;

using talmo::resources::MenuEntry;

using talmo::resources::findCommand;

// findCommand reports the list that holds the entry as well as its place in it. A command the menu
// does not have is passed over.
void greyCommand(std::vector<MenuEntry>& items, UINT command) {
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (findCommand(items, command, list, position)) (*list)[position].grayed = true;
}

MenuEntry textItem(UINT command, const std::u16string& text, bool grayed) {
    MenuEntry e;
    e.command = command;
    e.text = text;
    e.grayed = grayed;
    return e;
}

}  // namespace

// Works on a copy of the resource's entries: playlists and plug-in entries are put in first, then
// what cannot be used is greyed, and at the end the Qt menu is filled. Returns null if the
// resource or its first submenu is missing. The caller owns the menu.
std::unique_ptr<QMenu> CPlaylistCtrl::BuildContextMenu(const std::vector<std::u16string>& playlists,
                                                       const std::map<UINT, PLUGIN_INFO>& plugins,
                                                       const std::vector<bool>& present) {
    talmo::resources::Menu resource;
    if (!talmo::resources::loadMenu(kContextMenu, resource)) return nullptr;
    const MenuEntry* sub = resource.subMenu(0);
    if (!sub) return nullptr;
    std::vector<MenuEntry> items = sub->items;
    const bool selected = GetSelectedCount() > 0;

    // The library's playlists go before the placeholder 40000, which then leaves: it would
    // otherwise carry the first playlist's command under another text.
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (findCommand(items, kCmdFirstPlaylist, list, position)) {
        // The command keeps the node's index even when an entry is left out: names A, B, C with B
        // absent give A 40000 and C 40002. A name beyond the end of the presence list counts as
        // present.
        std::vector<MenuEntry> names;
        for (std::size_t i = 0; i < playlists.size(); ++i)
            if (i >= present.size() || present[i])
                names.push_back(
                    textItem(kCmdFirstPlaylist + static_cast<UINT>(i), playlists[i], !selected));
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(position));
        list->insert(list->begin() + static_cast<std::ptrdiff_t>(position), names.begin(),
                     names.end());
    }
    // The resource's placeholder for the plug-in's entries leaves before they come, so that an
    // entry with identifier 0 (command 36000) stays.
    if (findCommand(items, kCmdFirstPlugin, list, position))
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(position));
    // Appending may move the entries in memory, so the list pointer and position found above must
    // not be used from here on; greyCommand searches afresh.
    if (!plugins.empty()) {
        MenuEntry separator;
        separator.separator = true;
        items.push_back(separator);
        for (const auto& [command, entry] : plugins)
            items.push_back(textItem(command, entry.m_strMenu, !selected));
    }
    // Saving writes every row, so it needs rows, not a selection.
    if (m_model->rowCount() == 0) greyCommand(items, kCmdSaveAs);
    if (!selected) {
        for (UINT c : {kCmdPlay, kCmdNewPlaylist, kCmdSheet, kCmdRemove})
            greyCommand(items, c);
        // These entries are reached by their place in the top level rather than by a command. They
        // are greyed only if a submenu really stands there, so a change to the menu resource has
        // to be matched here.
        for (std::size_t p : {std::size_t{2}, std::size_t{8}})
            if (p < items.size() && items[p].popup) items[p].grayed = true;
    }

    auto menu = std::make_unique<QMenu>(this);
    talmo::resources::FillMenu(*menu, items);
    for (QAction* a : menu->actions())
        if (a->data().toUInt() == kCmdPlay) menu->setDefaultAction(a);
    return menu;
}

std::unique_ptr<QMenu> CPlaylistCtrl::PrepareContextMenu() {
    // The library's local playlists by node index; a node without a record gets no item, and
    // the indexes of the others stay as the library numbers them.
    std::vector<std::u16string> playlists;
    std::vector<bool> present;
    if (ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr) {
        // Has the library gather its nodes before they are read. SendSelectionToPlaylist later
        // uses the same node list without gathering again, so the indexes in the menu must match
        // it.
        library->CollectPlaylistNodes(1);
        for (CNodeRecord* node : library->GetPlaylistNodes()) {
            playlists.push_back(node ? node->m_strName : std::u16string());
            present.push_back(node != nullptr);
        }
    }
    std::map<UINT, PLUGIN_INFO> plugins;
    if (IMainFrame* frame = m_app.m_pMainWnd) {
        frame->LoadPlugins();
        plugins = frame->Plugins();
    }
    return BuildContextMenu(playlists, plugins, present);
}

void CPlaylistCtrl::contextMenuEvent(QContextMenuEvent* event) {
    std::unique_ptr<QMenu> menu = PrepareContextMenu();
    if (!menu) return;
    // exec returns null when the menu is dismissed. The menu lives until the command has finished,
    // so the chosen action can still be read.
    if (QAction* chosen = menu->exec(event->globalPos())) OnCommand(chosen->data().toUInt());
}

// The songs of the selected rows in list order; rows without a song are left out. The pointers are
// to the rows' own records, not copies, so they must not be kept across a change of the list.
std::vector<CSongItem*> CPlaylistCtrl::SelectedSongs() {
    syncSelectionToRows();
    std::vector<CSongItem*> songs;
    for (int r : m_rows->Selected())
        if (CSongItem* song = m_rows->SongOfRow(r)) songs.push_back(song);
    return songs;
}

// Of several selected rows the uppermost one is played.
void CPlaylistCtrl::PlaySelected() {
    syncSelectionToRows();
    if (!m_rows->Selected().empty()) PlayRow(*m_rows->Selected().begin());
}

void CPlaylistCtrl::SelectAll() {
    selectAll();
    // NoUpdate moves the keyboard position to the first row without touching the selection just
    // made, so the arrow keys go on from the top.
    if (m_model->rowCount() > 0 && selectionModel())
        selectionModel()->setCurrentIndex(m_model->index(0, 1), QItemSelectionModel::NoUpdate);
    syncSelectionToRows();
}

void CPlaylistCtrl::RunLyricCommand(UINT id) {
    IMainFrame* frame = m_app.m_pMainWnd;
    if (!frame) return;
    auto it = frame->Plugins().find(id);
    if (it == frame->Plugins().end()) return;
    const std::vector<CSongItem*> songs = SelectedSongs();
    if (songs.empty()) return;
    // Copied from the map so that the running plug-in does not depend on the entry staying there.
    const PLUGIN_INFO entry = it->second;
    frame->RunLyricPlugin(entry, static_cast<int>(id - kCmdFirstPlugin), m_hWnd, songs);
}

// The single entry for commands from the context menu, the list's accelerators and the player
// window. The fixed numbers lie outside both ranges tested at the end, and an unknown number does
// nothing.
void CPlaylistCtrl::OnCommand(UINT id) {
    switch (id) {
        case kCmdPlay:
            PlaySelected();
            return;
        case kCmdRemove:
            RemoveSelected();
            return;
        case kCmdSelectAll:
            SelectAll();
            return;
        case kCmdAddFiles:
            OnAddFiles();
            return;
        case kCmdAddFolder:
            OnAddFolder();
            return;
        case kCmdSaveAs:
        case kCmdSaveAs2:
            SavePlaylistAs();
            return;
        case kCmdNewPlaylist:
            NewPlaylistFromSelection();
            return;
        case kCmdSheet:
            ShowMusicSheet();
            return;
        case kCmdIdentifyAlbum:
        case kCmdIdentifyAlbum2:
            IdentifyAlbum();
            return;
        case kCmdIdentifyTracks:
            IdentifyTracks();
            return;
        default:
            break;
    }
    if (id >= kCmdFirstPlugin && id <= kCmdLastPlugin) RunLyricCommand(id);
    if (id >= kCmdFirstPlaylist && id <= kCmdLastPlaylist) SendSelectionToPlaylist(id);
}

std::vector<std::u16string> CPlaylistCtrl::SelectedPaths() {
    std::vector<std::u16string> paths;
    for (CSongItem* song : SelectedSongs())
        paths.push_back(song->m_strPath);
    return paths;
}

void CPlaylistCtrl::NewPlaylistFromSelection() {
    ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr;
    if (!library || !m_askPlaylistName) return;
    // A blank name makes no playlist: the name is asked for again, before anything is added.
    std::u16string name;
    do {
        if (!m_askPlaylistName(name)) return;
    } while (QString::fromStdU16String(name).trimmed().isEmpty());
    int id = 0;
    // Both a refusal and an identifier still at 0 mean there is no playlist to add to, so the
    // songs are sent only after both tests.
    if (!library->CreatePlaylist(name, &id, 1, TRUE) || id == 0) return;
    library->AddMusicFilesToPlaylist(SelectedPaths(), id);
    library->RedrawSongList();
}

void CPlaylistCtrl::SendSelectionToPlaylist(UINT id) {
    ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr;
    if (!library || id < kCmdFirstPlaylist) return;
    const std::vector<CNodeRecord*> nodes = library->GetPlaylistNodes();
    const std::size_t index = id - kCmdFirstPlaylist;
    // The range has room for 10001 commands and the library usually holds fewer playlists, so the
    // index is checked, as is a node without a record.
    if (index >= nodes.size() || !nodes[index]) return;
    library->AddMusicFilesToPlaylist(SelectedPaths(), nodes[index]->m_nID);
    library->RedrawSongList();
}

namespace {

// The folder part of a Windows-form path, with its trailing backslash.
std::u16string folderOf(const std::u16string& path) {
    // "C:\Music\a.mp3" gives "C:\Music\", and a path without a backslash gives an empty text.
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

QString nativeFolder(const std::u16string& folder) {
    return folder.empty() ? QString() : QString::fromStdU16String(talmo::fs::displayPath(folder));
}

}  // namespace

// Adds one path at a time with a paint pass after each, so the list fills visibly. AddFile leaves
// the scroll bars to the next paint, which keeps long runs cheap. The wait cursor lasts until the
// method returns.
void CPlaylistCtrl::AddFiles(const std::vector<std::u16string>& paths) {
    shellhost::WaitCursor wait;
    for (const std::u16string& path : paths) {
        AddFile(path);
        shellhost::PaintPass();
    }
}

void CPlaylistCtrl::OnAddFiles() {
    const QStringList chosen = PlayerOpenFileNames(
        parentWidget(), QString(), nativeFolder(m_app.m_option.m_strDirectory),
        QStringLiteral("Supported files (*.mp3 *.wma *.wav *.cda *.m3u *.m3u8 *.pls);;"
                       "mp3 file (*.mp3);;wma file (*.wma);;wav file (*.wav);;cd file (*.cda);;"
                       "Playlist files (*.m3u *.m3u8 *.pls);;All files (*)"));
    std::vector<std::u16string> paths;
    for (const QString& file : chosen) {
        // A name the Windows form cannot carry is left out rather than mangled.
        std::u16string path = talmo::fs::internalPath(file.toStdU16String());
        if (!path.empty()) paths.push_back(std::move(path));
    }
    if (paths.empty()) return;
    // The chosen folder, not the process's current one, is remembered.
    m_app.m_option.m_strDirectory = folderOf(paths.front());
    AddFiles(paths);
}

// Taken by value because the backslash may be appended: "C:\Music" becomes "C:\Music\", the same
// form folderOf gives, so the remembered folder looks alike whichever command set it.
void CPlaylistCtrl::AddFolder(std::u16string folder) {
    if (folder.empty()) return;
    if (folder.back() != u'\\') folder += u'\\';  // a drive root keeps its one backslash
    m_app.m_option.m_strDirectory = folder;
    std::vector<std::u16string> files;
    CollectMediaFiles(folder, files);
    AddFiles(files);
}

void CPlaylistCtrl::OnAddFolder() {
    const QString chosen =
        PlayerExistingDirectory(parentWidget(), QString::fromStdU16String(LoadResString(406)),
                                nativeFolder(m_app.m_option.m_strDirectory));
    if (chosen.isEmpty()) return;
    // A folder that has no Windows form comes back empty, and AddFolder ignores an empty one.
    AddFolder(talmo::fs::internalPath(chosen.toStdU16String()));
}

// The folder is remembered before the file is written, so it also stays after a save that failed.
BOOL CPlaylistCtrl::SavePlaylistTo(const std::u16string& path) {
    m_app.m_option.m_strDirectory = folderOf(path);
    return m_rows->SavePlaylistAs(path);
}

void CPlaylistCtrl::SavePlaylistAs() {
    const QString chosen = PlayerSaveFileName(this, nativeFolder(m_app.m_option.m_strDirectory),
                                              QStringLiteral("xml file (*.xml);;m3u Playlist file "
                                                             "(*.m3u);;pls Playlist file (*.pls)"));
    if (chosen.isEmpty()) return;
    const std::u16string path = talmo::fs::internalPath(chosen.toStdU16String());
    if (!path.empty()) SavePlaylistTo(path);
}

void CPlaylistCtrl::LoadAccelerators() {
    m_accelList = talmo::resources::LoadAcceleratorTable(166);
    m_accelPlayer = talmo::resources::LoadAcceleratorTable(167);
}

// The list's own table comes first, so a key found in both runs the list's command. A player key
// without a handler set is not taken, and FALSE lets the caller pass the key on.
BOOL CPlaylistCtrl::TranslateKey(int keyCombination) {
    for (const auto& [key, command] : m_accelList)
        if (key == keyCombination) {
            OnCommand(command);
            return TRUE;
        }
    for (const auto& [key, command] : m_accelPlayer)
        if (key == keyCombination && m_playerCommand) {
            m_playerCommand(command);
            return TRUE;
        }
    return FALSE;
}

// Arrows with Ctrl are left to the accelerator tables. Plain ones, and those with Shift, which
// extend the selection, belong to the table view.
bool CPlaylistCtrl::MovesInList(int keyCombination) {
    const QKeyCombination combination = QKeyCombination::fromCombined(keyCombination);
    switch (combination.key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
            return !(combination.keyboardModifiers() & Qt::ControlModifier);
        default:
            return false;
    }
}

void CPlaylistCtrl::keyPressEvent(QKeyEvent* event) {
    // The arrows go to the list before any table.
    if (MovesInList(event->keyCombination().toCombined())) {
        QTableView::keyPressEvent(event);
        return;
    }
    if (TranslateKey(event->keyCombination().toCombined())) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// Gives the rows of one disc the data of the library's songs. It needs both the drive's letter and
// the song manager, and rebuilds the view only if a row was updated.
void CPlaylistCtrl::UpdateCDTrackRows(int drive) {
    const char16_t letter = m_host->GetCDDriveLetter(drive);
    ISongManager* model = m_app.m_deviceClient ? m_app.m_deviceClient->GetSongManager() : nullptr;
    if (letter == 0 || !model) return;
    // The model's audio-CD songs of that disc, in the model's (identifier) order.
    std::vector<const CSongItem*> disc;
    for (const auto& [id, song] : model->GetSongMap())
        if (song && song->m_nSourceType == 3 && !song->m_strPath.empty() &&
            song->m_strPath[0] == letter)
            disc.push_back(song.get());
    if (m_rows->UpdateCDTrackRows(letter, disc) > 0) Refresh();
}

// ---- The music-information library ------------------------------------------------------------

namespace {

bool isOneOf(int value, std::initializer_list<int> values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// The pointer is null before the constructor has set it and after the destructor has cleared it;
// such messages get the default handling.
LRESULT CALLBACK CPlaylistCtrl::WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CPlaylistCtrl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self) return self->HandleMessage(message, wParam, lParam);
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

// lParam is taken as a song record up front but used only by the messages that carry one; for the
// others it is just a number. The step messages carry the sheet's window in wParam.
LRESULT CPlaylistCtrl::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    auto* record = reinterpret_cast<CSongItem*>(lParam);
    switch (message) {
        case UWM_SONGINFO_FILE_UPDATED:
            if (record) RefreshRowsOfFile(record);
            return 0;
        case UWM_SONGINFO_NEXT_ITEM:
            OnSongInfoStep(reinterpret_cast<HWND>(wParam), 1);
            return 0;
        case UWM_SONGINFO_PREV_ITEM:
            OnSongInfoStep(reinterpret_cast<HWND>(wParam), -1);
            return 0;
        case UWM_SONGINFO_IS_PLAYING:
            return IsPlayingFile(record);
        case UWM_SONGINFO_ITEM_CHANGED:
            // Compares the record's address, so it repaints rows holding this very object, whereas
            // UWM_SONGINFO_FILE_UPDATED goes by path and also reaches other rows of the same file.
            for (int row = 0; row < m_rows->GetItemCount(); ++row)
                if (record && m_rows->SongOfRow(row) == record)
                    m_model->dataChanged(m_model->index(row, 0), m_model->index(row, 2));
            viewport()->update();
            return 0;
        case UWM_HOST_ENABLE_WINDOWS:
            if (IMainFrame* frame = m_app.m_pMainWnd)
                frame->EnableMainWindows(3, wParam ? TRUE : FALSE);
            return 0;
        default:
            return m_hWnd ? DefWindowProcW(m_hWnd, message, wParam, lParam) : 0;
    }
}

BOOL CPlaylistCtrl::IsPlayingFile(const CSongItem* record) {
    if (!record || !m_host->IsPlaying()) return FALSE;
    const CSongItem* playing = m_rows->GetPlayingSongItem();
    // Exactly the same path: another spelling is another file to the library.
    return playing && playing->m_strPath == record->m_strPath ? TRUE : FALSE;
}

// Moves an open sheet to the next or previous row and goes round at the ends: among 5 rows,
// forward from 4 gives 0 and back from 0 gives 4. With no sheet row or a single song nothing
// happens.
void CPlaylistCtrl::OnSongInfoStep(HWND sheet, int step) {
    const int count = m_rows->GetItemCount();
    if (m_nSheetRow < 0 || count <= 1) return;
    int row = step > 0 ? (m_nSheetRow + 1) % count : m_nSheetRow - 1;
    if (row < 0) row = count - 1;
    CSongItem* song = m_rows->SongOfRow(row);
    if (!song) return;
    // Stored only once a song was found, so a step that fails leaves the sheet's place as it was.
    m_nSheetRow = row;
    SendMessageW(sheet, UWM_SONGINFO_SHOW_ITEM, reinterpret_cast<WPARAM>(m_hWnd),
                 reinterpret_cast<LPARAM>(song));
}

// Opens the sheet for the uppermost selected row, if its media type is among those listed. A
// module without the opening function ends the command silently.
void CPlaylistCtrl::ShowMusicSheet() {
    syncSelectionToRows();
    if (m_rows->Selected().empty()) return;
    const int row = *m_rows->Selected().begin();
    CSongItem* song = m_rows->SongOfRow(row);
    if (!song || !isOneOf(song->m_nMediaType, {0, 1, 2, 4, 5, 6, 8})) return;
    SongLookupModule module(m_strSongLookupPath);
    auto open = module.Bind<MusicSheetOpenFn>("tHub_MusicSheet_Open");
    if (!open) return;
    // Set before the sheet opens, since its next and previous messages count from this row.
    m_nSheetRow = row;
    CCddbClient* cddb = m_getCddbClient ? m_getCddbClient() : nullptr;
    talmo::com::ComPtr<IIdentifyControl> control;
    if (cddb) {
        // The service's own dialogs belong to the list while the sheet shows; the sheet itself
        // needs the control only as an argument, so a refusal does not stop it.
        if (cddb->m_pControl) cddb->m_pControl->SetOwnerWindow(m_hWnd, 0);
        control = cddb->GetControl();
    }
    // The last argument to the sheet tells whether there is more than one row, the same condition
    // under which OnSongInfoStep moves.
    const std::u16string caption = LoadResString(608), version = GetAppVersionString();
    open(m_hWnd, control.get(), caption.c_str(), version.c_str(), row, song,
         m_rows->GetItemCount() > 1 ? 1 : 0);
}

void CPlaylistCtrl::IdentifyAlbum() {
    Identify("tHub_FindAlbumID_Open");
}

void CPlaylistCtrl::IdentifyTracks() {
    Identify("tHub_FindMusicID_Open");
}

// Shared by album and track search, which differ only in the opening function. The module keeps a
// list: it is cleared, filled with the usable songs, opened and cleared again. All three functions
// must be found before the list is touched.
void CPlaylistCtrl::Identify(const char* opener) {
    SongLookupModule module(m_strSongLookupPath);
    auto clear = module.Bind<FindClearFn>("tHub_FindMusicID_Clear");
    auto add = module.Bind<FindAddItemFn>("tHub_FindMusicID_AddItem");
    auto open = module.Bind<FindOpenFn>(opener);
    if (!clear || !add || !open) return;
    clear();
    const std::vector<CSongItem*> songs = SelectedSongs();
    if (songs.empty()) {
        AppMessageBox(584, MB_ICONINFORMATION, m_hWnd);
        return;
    }
    int listed = 0;
    bool refusedLocal = false, notLocal = false;
    for (CSongItem* song : songs) {
        // Sorts the songs into three: not of source type 1, local and usable, and local but of
        // another media type or read-only. The two flags choose the message later.
        if (song->m_nSourceType != 1) {
            notLocal = true;
        } else if (isOneOf(song->m_nMediaType, {0, 1, 2, 5}) &&
                   !CMp3TagReader::IsFileReadOnly(song->m_strPath)) {
            // The module answers with a number that counts as success when above 0; a refusal must
            // not wipe out an earlier success.
            const int n = add(m_hWnd, song);
            if (n > 0) listed = n;
        } else {
            refusedLocal = true;
        }
    }
    // Some songs can be searched, so the user is told what was left out and the search still
    // opens. If both kinds were left out, the message for local files is shown.
    if (listed > 0) {
        if (refusedLocal)
            AppMessageBox(585, MB_ICONINFORMATION, m_hWnd);
        else if (notLocal)
            AppMessageBox(609, MB_ICONINFORMATION, m_hWnd);
        CCddbClient* cddb = m_getCddbClient ? m_getCddbClient() : nullptr;
        talmo::com::ComPtr<IIdentifyControl> control;
        if (cddb) control = cddb->GetControl();
        const std::u16string caption = LoadResString(594), version = GetAppVersionString();
        open(m_hWnd, control.get(), caption.c_str(), version.c_str());
        // The reference to the control is given up before the module's list is cleared.
        control.reset();
        clear();
        return;
    }
    // Nothing could be listed, so one message gives the reason: 585 for local files left out, else
    // 609 for songs not local, else 584, as when the module took none.
    AppMessageBox(refusedLocal ? 585 : notLocal ? 609 : 584, MB_ICONINFORMATION, m_hWnd);
}

// Carries edited tags from the record to the database and to the rows of the same path, then
// repaints those rows here and in the library window. A file may stand in the list several times,
// so all matching rows are gathered first.
void CPlaylistCtrl::RefreshRowsOfFile(CSongItem* record) {
    if (!record) return;
    std::vector<int> rows;
    for (int row = 0; row < m_rows->GetItemCount(); ++row) {
        const CSongItem* song = m_rows->SongOfRow(row);
        if (song && song->m_strPath == record->m_strPath) rows.push_back(row);
    }
    CMusicDB* db = m_getMusicDB ? m_getMusicDB() : nullptr;
    ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr;
    for (int row : rows) {
        CSongItem* song = m_rows->SongOfRow(row);
        if (!song) continue;
        if (db) {
            // An identifier of 0 means the database gave none; the field then keeps its old value.
            auto keep = [](std::int32_t& field, std::uint32_t id) {
                if (id != 0) field = static_cast<std::int32_t>(id);
            };
            // These calls must come before UpdateSongTags, which is handed the identifiers they
            // put into the record.
            keep(record->m_nTitleID, db->AddTitle(0, record->m_strTitle));
            keep(record->m_nArtistID, db->AddArtist(0, record->m_strArtist));
            keep(record->m_nAlbumID, db->AddAlbum(0, record->m_strAlbum));
            keep(record->m_nGenreID, db->AddGenre(0, record->m_strGenre));
            auto id = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
            // The row's song takes over the tags only after the database reports 1. When the row
            // holds the record itself there is nothing to copy.
            if (db->UpdateSongTags(id(record->m_nSongID), id(record->m_nTitleID),
                                   record->m_strTitle, id(record->m_nArtistID), record->m_strArtist,
                                   id(record->m_nAlbumID), record->m_strAlbum,
                                   id(record->m_nGenreID), record->m_strGenre,
                                   record->m_nTrackNumber, record->m_nYear) == 1 &&
                song != record) {
                song->m_nTitleID = record->m_nTitleID;
                song->m_strTitle = record->m_strTitle;
                song->m_nArtistID = record->m_nArtistID;
                song->m_strArtist = record->m_strArtist;
                song->m_nAlbumID = record->m_nAlbumID;
                song->m_strAlbum = record->m_strAlbum;
                song->m_nGenreID = record->m_nGenreID;
                song->m_strGenre = record->m_strGenre;
                song->m_nYear = record->m_nYear;
                song->m_nTrackNumber = record->m_nTrackNumber;
            }
        }
        m_model->dataChanged(m_model->index(row, 0), m_model->index(row, 2));
        if (library) library->RedrawSongRows(song);
    }
    viewport()->update();
}

// ---- Dragging rows onto the library window -----------------------------------------------------

CNodeRecord* CPlaylistCtrl::LibraryDropNode(const QPoint& global) {
    // widgetAt gives the topmost widget of this program at the point, so a place where another of
    // its windows covers the library does not count as a target. The cast finds the widget behind
    // the interface and gives null for a null library.
    ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr;
    auto* window = dynamic_cast<QWidget*>(library);
    QWidget* under = QApplication::widgetAt(global);
    if (!library || !window || !under || (under != window && !window->isAncestorOf(under)))
        return nullptr;
    return library->GetDropNode(global.x(), global.y());
}

// Type 1 adds the selected files to the library, type 2 adds them to that node's playlist. A null
// node, as for a release outside the library window, is ignored.
void CPlaylistCtrl::DropOnLibrary(CNodeRecord* node) {
    ILibraryWindow* library = m_getLibrary ? m_getLibrary() : nullptr;
    if (!library || !node) return;
    if (node->m_nType == 1)
        library->AddMusicFiles(SelectedPaths());
    else if (node->m_nType == 2)
        library->AddMusicFilesToPlaylist(SelectedPaths(), node->m_nID);
    library->RedrawSongList();
}
