/*
 * Shows the texts of an identified audio CD on two tabbed pages that share the sheet's
 * m_nCurrentTrack. The opener fills the sheet's texts and service objects first; OnInitDialog then
 * builds the pages once, and the album page copies the texts as it is built. A track button or a
 * row chosen in the album list changes the current track and ends in OnTrackChanged, which refills
 * the track page, moves the list's selection and updates the buttons. Service calls report failure
 * as ComError, caught where a page is filled or a button handled, so the sheet stays open.
 */
#include "disc_info_sheet.h"

#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>

#include "common/edit_ex.h"
#include "common/resources.h"
#include "utils.h"

using talmo::com::Bstr;
using talmo::com::check;
using talmo::com::ComError;
using talmo::com::ComPtr;

namespace {

constexpr UINT kStringNone = 445;
// The pages' own texts in the bundles: the dialog's number x 100 + the control's number less
// 1000 (13020 is the label of control 1020 on the track page), + 0 for the tab's title.
constexpr UINT kTrackPageStrings = 13000;
// Same scheme as the track page: the list, control 1032, takes its label from string 13132.
constexpr UINT kAlbumPageStrings = 13100;
constexpr UINT kStringOk = 13090, kStringCancel = 13091, kStringApply = 13092;
// Two bits, 0x400 and 0x100, and both must be set before the disc can be sent.
constexpr LONG kSendFlags = 0x500;

// The standard sheet before the banner goes in: the tab control and one row of buttons.
constexpr int kButtonWidth = 75, kButtonHeight = 23;
constexpr int kTabWidth = 406, kTabHeight = 300;
constexpr int kMargin = 7, kButtonGap = 6;

struct ExtraButton {
    int id;
    UINT text;
};
// The order counts: Layout places the buttons by their index here, not by their number.
constexpr ExtraButton kExtraButtons[] = {{1104, 446}, {1106, 447}, {1107, 539}, {1109, 540}};

QString qs(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

QString label(UINT id) {
    return qs(LoadResString(id));
}

// A read-only edit of the page, named by its control number.
CEditEx* addField(QWidget* page, QFormLayout* form, int id, UINT base,
                  std::vector<std::pair<int, CEditEx*>>& fields) {
    auto* edit = new CEditEx(page);
    edit->setObjectName(QString::number(id));
    edit->setReadOnly(true);
    form->addRow(label(base + static_cast<UINT>(id - 1000)), edit);
    fields.emplace_back(id, edit);
    return edit;
}

// Null for a number the page does not have; setField accepts that null and does nothing.
CEditEx* findField(const std::vector<std::pair<int, CEditEx*>>& fields, int id) {
    for (const auto& [number, edit] : fields)
        if (number == id) return edit;
    return nullptr;
}

void setField(CEditEx* edit, const std::u16string& text) {
    // A QLineEdit shows its text as plain text: nothing the service sends is interpreted.
    if (edit) edit->setText(qs(text));
}

// Reads one string property through a pointer to its getter. A failed call leaves as ComError
// through check, so callers need a handler around it.
template <class T>
std::u16string text(T* object, HRESULT (T::*get)(BSTR*)) {
    Bstr value;
    check((object->*get)(value.put()));
    return value.str();
}

}  // namespace

// ---- Track page ---------------------------------------------------------------------------------

CDiscInfo_Track_Page::CDiscInfo_Track_Page(CDiscInfoSheet& sheet) : m_sheet(sheet) {
    setObjectName("130");
    auto* form = new QFormLayout(this);
    for (int id : {1020, 1021, 1022, 1023, 1024, 1025, 1026})
        addField(this, form, id, kTrackPageStrings, m_fields);
}

CEditEx* CDiscInfo_Track_Page::Field(int id) const {
    return findField(m_fields, id);
}

void CDiscInfo_Track_Page::FillFromDisc() {
    // Without the disc or its track list the page keeps the texts it has.
    if (!m_sheet.m_pDisc || !m_sheet.m_pTracks) return;
    const int current = m_sheet.m_nCurrentTrack;
    const int count = m_sheet.TrackCount();
    // Tracks count from 1 and the titles from 0, so track 3 reads m_arTrackTitles[2]. This title
    // is set before the service is asked and stays if the service fails.
    if (current >= 1 && current <= count)
        setField(Field(1020), m_sheet.m_arTrackTitles[current - 1]);
    setField(Field(1023), m_sheet.m_strAlbum);
    // Gives for example "3 of 12"; two ints and the words between them fit well within 64 bytes.
    char position[64];
    std::snprintf(position, sizeof position, "%d of %d", current, count);
    setField(Field(1024), QString::fromLatin1(position).toStdU16String());
    try {
        ComPtr<IIdentifyTrack> track;
        check(m_sheet.m_pDisc->GetTrack(current, track.put()));
        setField(Field(1020), text(track.get(), &IIdentifyTrack::get_Title));
        const std::u16string artist = text(track.get(), &IIdentifyTrack::get_Artist);
        // A track without its own artist shows the album's; the note below falls back to the
        // disc's text in the same way.
        setField(Field(1021), artist.empty() ? m_sheet.m_strArtist : artist);
        const std::u16string note = text(track.get(), &IIdentifyTrack::get_Disambiguation);
        setField(Field(1022), note.empty() ? m_sheet.m_strDiscText2 : note);
        setField(Field(1025), m_sheet.DiscGenre());
        setField(Field(1026), text(track.get(), &IIdentifyTrack::get_Credit));
    } catch (const ComError&) {
        // The fields read so far stay; the sheet stays open.
    }
}

// ---- Album page ---------------------------------------------------------------------------------

CDiscInfo_Album_Page::CDiscInfo_Album_Page(CDiscInfoSheet& sheet) : m_sheet(sheet) {
    setObjectName("131");
    auto* form = new QFormLayout(this);
    // The texts are read once, here, so the opener must have set them before OnInitDialog builds
    // this page.
    setField(addField(this, form, 1020, kAlbumPageStrings, m_fields), sheet.m_strAlbum);
    setField(addField(this, form, 1021, kAlbumPageStrings, m_fields), sheet.m_strArtist);
    setField(addField(this, form, 1029, kAlbumPageStrings, m_fields), sheet.m_strDiscText1);
    setField(addField(this, form, 1022, kAlbumPageStrings, m_fields), sheet.m_strDiscText2);
    setField(addField(this, form, 1025, kAlbumPageStrings, m_fields), sheet.m_strGenre);
    setField(addField(this, form, 1035, kAlbumPageStrings, m_fields), sheet.m_strDiscText3);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName("1032");
    m_pList->setColumnCount(1);
    m_pList->setHeaderHidden(true);
    // The column's width is set in eventFilter; a stretching last section would override it.
    m_pList->header()->setStretchLastSection(false);
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    form->addRow(label(kAlbumPageStrings + 32), m_pList);
    // The viewport is watched, not the list, because its width is the room the rows really have.
    m_pList->viewport()->installEventFilter(this);
    for (const std::u16string& title : sheet.m_arTrackTitles)
        (new QTreeWidgetItem(m_pList))->setText(0, qs(title));
    // Row 0 is track 1. Selections made by SelectCurrentTrack, an empty selection and the track
    // already current are ignored, so only a real choice by the user reaches the sheet.
    QObject::connect(m_pList, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_bSelecting) return;
        const QList<QTreeWidgetItem*> selected = m_pList->selectedItems();
        if (selected.isEmpty()) return;
        const int track = m_pList->indexOfTopLevelItem(selected.front()) + 1;
        if (track == m_sheet.m_nCurrentTrack) return;
        m_sheet.m_nCurrentTrack = track;
        m_sheet.OnTrackChanged();
    });
}

CEditEx* CDiscInfo_Album_Page::Field(int id) const {
    return findField(m_fields, id);
}

bool CDiscInfo_Album_Page::eventFilter(QObject* watched, QEvent* event) {
    // A viewport 200 wide gives a column of 180; below 20 the width is held at 0. The event is
    // passed on, so the list still handles its own resize.
    if (watched == m_pList->viewport() && event->type() == QEvent::Resize)
        m_pList->setColumnWidth(0, std::max(0, m_pList->viewport()->width() - 20));
    return QWidget::eventFilter(watched, event);
}

void CDiscInfo_Album_Page::SelectCurrentTrack() {
    // A track outside the list yields null, and the selection stays as it was.
    QTreeWidgetItem* item = m_pList->topLevelItem(m_sheet.m_nCurrentTrack - 1);
    if (!item) return;
    // Selecting a row emits itemSelectionChanged; the flag keeps the handler from treating it as
    // the user's choice.
    m_bSelecting = true;
    m_pList->setCurrentItem(item);
    item->setSelected(true);
    m_pList->scrollToItem(item);
    m_bSelecting = false;
}

void CDiscInfo_Album_Page::OnSetActive() {
    m_sheet.UpdateTrackButtons();
    SelectCurrentTrack();
}

// ---- Sheet --------------------------------------------------------------------------------------

CDiscInfoSheet::CDiscInfoSheet(const std::u16string& caption, HWND, int startPage, QWidget* parent)
    : QDialog(parent), m_nStartPage(startPage) {
    setWindowTitle(qs(caption));
    // The service knows windows by handle: a hidden window of the thread layer stands for the
    // sheet.
    m_hWnd =
        CreateWindowExW(0, u"Static", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // Creation: the etched line and the four extra buttons.
    m_pLine = new QFrame(this);
    m_pLine->setObjectName("65535");
    m_pLine->setFrameShape(QFrame::HLine);
    m_pLine->setFrameShadow(QFrame::Sunken);
    for (const ExtraButton& b : kExtraButtons) {
        auto* button = new QPushButton(label(b.text), this);
        button->setObjectName(QString::number(b.id));
        m_buttons.emplace_back(b.id, button);
    }
    // Sending stays off until OnServiceDialog gets both send flags back.
    Button(1109)->setEnabled(false);
    connect(Button(1104), &QPushButton::clicked, this, [this] { OnPrevTrack(); });
    connect(Button(1106), &QPushButton::clicked, this, [this] { OnNextTrack(); });
    connect(Button(1107), &QPushButton::clicked, this, [this] { OnServiceDialog(); });
    connect(Button(1109), &QPushButton::clicked, this, [this] { OnSend(); });
}

CDiscInfoSheet::~CDiscInfoSheet() {
    if (m_hWnd) DestroyWindow(m_hWnd);
}

// The four extra buttons exist from construction, but OK and Cancel are null until OnInitDialog
// has run. Other numbers give null.
QPushButton* CDiscInfoSheet::Button(int id) const {
    switch (id) {
        case 1:  // OK
            return m_pOk;
        case 2:  // Cancel
            return m_pCancel;
        default:
            for (const auto& [number, button] : m_buttons)
                if (number == id) return button;
            return nullptr;
    }
}

void CDiscInfoSheet::OnInitDialog() {
    // DoModal calls this and so does the show event that follows; a second pass would build the
    // pages again.
    if (m_bInitialised) return;
    m_bInitialised = true;

    // The standard sheet: pages in a tab control, OK, Cancel and (unless left out) Apply.
    m_pTabs = new QTabWidget(this);
    m_pTrackPage = new CDiscInfo_Track_Page(*this);
    m_pAlbumPage = new CDiscInfo_Album_Page(*this);
    m_pTabs->addTab(m_pTrackPage, label(kTrackPageStrings));
    m_pTabs->addTab(m_pAlbumPage, label(kAlbumPageStrings));
    m_pTabs->setGeometry(kMargin, kMargin, kTabWidth, kTabHeight);
    m_pOk = new QPushButton(label(kStringOk), this);
    m_pOk->setObjectName("1");
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(label(kStringCancel), this);
    m_pCancel->setObjectName("2");
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The sums give a width of 420 and a button row at y 314. The row is filled from the right:
    // without Apply, Cancel starts at x 338 and OK at 257.
    const int width = kMargin + kTabWidth + kMargin;
    const int rowY = kMargin + kTabHeight + kMargin;
    int right = width - kMargin;
    if (!m_bNoApplyButton) {
        m_pApply = new QPushButton(label(kStringApply), this);
        m_pApply->setObjectName("12321");
        m_pApply->setEnabled(false);
        m_pApply->setGeometry(right - kButtonWidth, rowY, kButtonWidth, kButtonHeight);
        right -= kButtonWidth + kButtonGap;
    }
    m_pCancel->setGeometry(right - kButtonWidth, rowY, kButtonWidth, kButtonHeight);
    right -= kButtonWidth + kButtonGap;
    m_pOk->setGeometry(right - kButtonWidth, rowY, kButtonWidth, kButtonHeight);
    resize(width, rowY + kButtonHeight + kMargin);

    // The icon, the buttons' fonts and the banner's layout.
    std::string bytes;
    if (talmo::resources::findRaw(u"#128", u"#14", bytes)) {
        QPixmap icon;
        if (icon.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                              static_cast<uint>(bytes.size())))
            setWindowIcon(QIcon(icon));
    }
    for (const auto& [id, button] : m_buttons)
        button->setFont(QFont(font()));
    // Runs once only, since Layout adds to the window's present height and a second call would add
    // the banner again.
    Layout();

    // Connected after the tabs are added, because adding the first one already emits
    // currentChanged.
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == 1)
            m_pAlbumPage->OnSetActive();
        else
            UpdateTrackButtons();
    });
    m_pTrackPage->FillFromDisc();
    SetActivePage(m_nStartPage);
    // Needed for start page 0: that tab is already current, so SetActivePage emits no signal and
    // the buttons would keep their initial state.
    UpdateTrackButtons();
}

void CDiscInfoSheet::Layout() {
    std::string bytes;
    if (talmo::resources::findRaw(u"#149", u"#2", bytes))
        m_banner = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    // A missing or unreadable banner counts as height 0, and the rest of the layout still holds.
    const int bannerHeight = m_banner.isNull() ? 0 : m_banner.height();
    // The window grows by the banner; the frame takes what the caption and border took.
    resize(width(), height() + bannerHeight + 5);
    // Cancel is hidden but still serves as the anchor: OK goes 5 to the left of its place and down
    // by the banner's height.
    m_pCancel->hide();
    const QRect cancel = m_pCancel->geometry();
    m_pOk->move(cancel.left() - 5, cancel.top() + bannerHeight);
    const QRect ok = m_pOk->geometry();
    const int w = ok.width();
    // One place for each entry of kExtraButtons. Without Apply, OK is 75 wide at x 333, and the
    // four buttons start at 5, 85, 173 and 253.
    const int place[] = {5, w + 10, ok.left() - 2 * w - 10, ok.left() - w - 5};
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i].second->setGeometry(place[i], ok.top(), w, ok.height());
    m_pLine->setGeometry(0, bannerHeight + 1, width(), 2);
    m_pTabs->move(5, bannerHeight + 5);
    m_pTabs->update();
}

int CDiscInfoSheet::DoModal() {
    OnInitDialog();
    return exec();
}

void CDiscInfoSheet::showEvent(QShowEvent* event) {
    OnInitDialog();
    QDialog::showEvent(event);
}

void CDiscInfoSheet::paintEvent(QPaintEvent*) {
    if (isMinimized()) return;
    QPainter painter(this);
    if (!m_banner.isNull()) painter.drawImage(0, 0, m_banner);
}

void CDiscInfoSheet::SetActivePage(int page) {
    // Before OnInitDialog there are no tabs and the call does nothing. A page number other than 1
    // selects the track page.
    if (!m_pTabs) return;
    m_pTabs->setCurrentIndex(page == 1 ? 1 : 0);
}

void CDiscInfoSheet::UpdateTrackButtons() {
    // Both buttons are off on the album page. On the track page the first track turns Previous off
    // and the last turns Next off; with no titles both are off.
    const bool onTrackPage = m_pTabs && m_pTabs->currentIndex() == 0;
    Button(1106)->setEnabled(onTrackPage && m_nCurrentTrack < TrackCount());
    Button(1104)->setEnabled(onTrackPage && m_nCurrentTrack >= 2);
}

void CDiscInfoSheet::OnPrevTrack() {
    if (m_nCurrentTrack > 1) --m_nCurrentTrack;
    OnTrackChanged();
}

void CDiscInfoSheet::OnNextTrack() {
    if (m_nCurrentTrack < TrackCount()) ++m_nCurrentTrack;
    OnTrackChanged();
}

// Also reached from the album list's own handler; SelectCurrentTrack's flag keeps that from
// looping back.
void CDiscInfoSheet::OnTrackChanged() {
    if (m_pTrackPage) m_pTrackPage->FillFromDisc();
    if (m_pAlbumPage) m_pAlbumPage->SelectCurrentTrack();
    UpdateTrackButtons();
}

// Looks the disc's genre id up in the service's genre list. It uses m_pDisc and m_pControl
// unchecked, so both must be set, and a failed call throws ComError to the caller.
std::u16string CDiscInfoSheet::DiscGenre() {
    const std::u16string id = text(m_pDisc.get(), &IIdentifyDisc::get_GenreId);
    if (id.empty()) return LoadResString(kStringNone);
    ComPtr<IIdentifyGenreList> genres;
    check(m_pControl->GetGenreList(0, genres.put()));
    Bstr name;
    check(genres->GetName(Bstr(id), name.put()));
    return name.str();
}

void CDiscInfoSheet::OnServiceDialog() {
    m_nServiceFlags = 2;
    if (!m_pDisc) return;
    QPushButton* button = Button(1107);
    // Off while the service's dialog runs, so a click cannot start a second one; it is enabled
    // again after success and after a ComError.
    button->setEnabled(false);
    try {
        check(m_pControl->SetOwnerWindow(m_hWnd, 0));
        // The flags go in by value and come back through the pointer. They are stored only after
        // success, so a failed call leaves m_nServiceFlags at 2.
        LONG flags = m_nServiceFlags;
        check(m_pControl->ShowDiscDialog(m_pDisc, m_nServiceFlags, &flags));
        m_nServiceFlags = flags;
        // A result of 0x502 enables sending, 0x102 does not.
        if ((flags & kSendFlags) == kSendFlags) {
            m_nSendFlags = flags;
            Button(1109)->setEnabled(true);
        }
    } catch (const ComError&) {
        // The sheet stays open.
    }
    button->setEnabled(true);
}

void CDiscInfoSheet::OnSend() {
    if ((m_nSendFlags & kSendFlags) != kSendFlags) return;
    // Switched off before the call and not restored on failure: another send needs a new run of
    // the service's dialog that returns both flags.
    Button(1109)->setEnabled(false);
    try {
        check(m_pControl->SubmitDisc(m_pDisc, 0));
    } catch (const ComError&) {
        // Ignored: the sheet stays open.
    }
}
