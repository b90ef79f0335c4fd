/*
 * Runs two modal dialogs for an album lookup: one takes album, artist and title as search terms,
 * the other lists the discs it was given and lets the user pick one. ReadDisc flattens a disc and
 * its matched track into plain strings, which the list dialog uses both for its rows and for the
 * details of the selected row. That dialog needs m_pControl and either a single disc or a disc
 * collection before DoModal, which fills the list first and returns 0 without showing anything if
 * that fails. Rows keep the collection's order, so a row index identifies its disc.
 */
#include "ui/lookup_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "common/dialog_texts.h"
#include "common/resources.h"
#include "ui/dialog_util.h"

namespace talmo::songinfo {

namespace {

// The status decides, not the buffer: ReadDisc passes the same b to one call after another, so a
// failed call has to give an empty string whatever b holds. b comes by reference, so it is read
// only after the call in the first argument has run.
std::u16string bstrOf(HRESULT hr, com::Bstr& b) {
    return SUCCEEDED(hr) ? b.str() : std::u16string();
}

// The decimal id becomes the object name, which CMatchList_Dlg::field() searches for.
CEditEx* makeEdit(QWidget* parent, int id) {
    auto* e = new CEditEx(parent);
    e->setObjectName(QString::number(id));
    return e;
}

}  // namespace

// 0 means no matched track, and equally a null disc, a disc without the match interface or a
// failed call, so callers only test against 0.
LONG MatchedTrack(IIdentifyDisc* disc) {
    if (!disc) return 0;
    com::ComPtr<IIdentifyDiscMatch> match = com::ComPtr<IIdentifyDiscMatch>::from(disc);
    LONG n = 0;
    if (!match || FAILED(match->get_MatchedTrack(&n))) return 0;
    return n;
}

// Title and artist are required: if either call fails the result is false, and out may then hold a
// title without an artist. The other texts are optional and stay empty when their call fails.
bool ReadDisc(IIdentifyDisc* disc, DiscTexts& out) {
    out = DiscTexts();
    if (!disc) return false;
    com::Bstr b;
    if (FAILED(disc->get_Title(b.put()))) return false;
    out.discTitle = b.str();
    if (FAILED(disc->get_Artist(b.put()))) return false;
    out.discArtist = b.str();
    out.discYear = bstrOf(disc->get_Year(b.put()), b);
    out.discComment = bstrOf(disc->get_Disambiguation(b.put()), b);
    out.genreId = bstrOf(disc->get_GenreId(b.put()), b);
    out.typeId = bstrOf(disc->get_SecondCategoryId(b.put()), b);
    out.matched = MatchedTrack(disc);
    com::ComPtr<IIdentifyTrack> track;
    // matched can be non-zero while hasTrack stays false, when the track object can't be fetched.
    // The disc still counts as read.
    if (out.matched != 0 && SUCCEEDED(disc->GetTrack(out.matched, track.put())) && track) {
        out.hasTrack = true;
        out.trackTitle = bstrOf(track->get_Title(b.put()), b);
        out.trackArtist = bstrOf(track->get_Artist(b.put()), b);
        out.trackYear = bstrOf(track->get_Year(b.put()), b);
        out.trackComment = bstrOf(track->get_Disambiguation(b.put()), b);
    }
    return true;
}

// ---- CSearchInput_Dlg --------------------------------------------------------------------------

CSearchInput_Dlg::CSearchInput_Dlg(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::ApplicationModal);
    auto* grid = new QGridLayout(this);
    m_edit1003 = makeEdit(this, 1003);
    m_edit1021 = makeEdit(this, 1021);
    m_edit1020 = makeEdit(this, 1020);
    const UINT labels[] = {IDS_ALBUM, IDS_ARTIST, IDS_TITLE};
    CEditEx* edits[] = {m_edit1003, m_edit1021, m_edit1020};
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(qs(talmo::resources::loadString(labels[i])), this);
        label->setTextFormat(Qt::PlainText);
        grid->addWidget(label, i, 0);
        edits[i]->setMinimumWidth(240);
        grid->addWidget(edits[i], i, 1);
        connect(edits[i], &QLineEdit::textChanged, this, [this] { CheckOk(); });
    }
    m_ok = new QPushButton(this);
    m_ok->setObjectName(QStringLiteral("1"));
    m_ok->setDefault(true);
    auto* cancel = new QPushButton(this);
    cancel->setObjectName(QStringLiteral("2"));
    ApplyDialogTexts(*this, IDD_SEARCH_INPUT);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 3, 0, 1, 2);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
    // IDCANCEL is 2, not zero, so a caller has to compare the result with IDOK; a plain non-zero
    // test would take a cancel for a search.
    connect(cancel, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

CEditEx* CSearchInput_Dlg::field(int id) const {
    return id == 1003 ? m_edit1003 : id == 1021 ? m_edit1021 : id == 1020 ? m_edit1020 : nullptr;
}

// Copies the edits untrimmed, so a single space in one field is enough to enable OK.
void CSearchInput_Dlg::CheckOk() {
    m_strFirst = m_edit1003->text().toStdU16String();
    m_strSecond = m_edit1021->text().toStdU16String();
    m_strThird = m_edit1020->text().toStdU16String();
    m_ok->setEnabled(!m_strFirst.empty() || !m_strSecond.empty() || !m_strThird.empty());
}

int CSearchInput_Dlg::DoModal() {
    m_edit1003->setText(qs(m_strFirst));
    m_edit1021->setText(qs(m_strSecond));
    m_edit1020->setText(qs(m_strThird));
    CheckOk();
    m_edit1003->setFocus();
    return exec();
}

// Takes the texts once more and stays open while all three are empty.
void CSearchInput_Dlg::OnOK() {
    CheckOk();
    if (!m_ok->isEnabled()) return;
    done(IDOK);
}

// ---- CMatchList_Dlg ----------------------------------------------------------------------------

CMatchList_Dlg::CMatchList_Dlg(CFindMusic& app, QWidget* parent) : QDialog(parent), app_(app) {
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(true);
    auto* top = new QVBoxLayout(this);
    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("1013"));
    m_list->setRootIsDecorated(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Sorting must stay off: OnChoose and ShowDetails turn the row index straight into a disc
    // number.
    m_list->setSortingEnabled(false);
    m_list->setAllColumnsShowFocus(true);
    top->addWidget(m_list, 1);

    // Details: title, artist, album and genre widen with the dialog; year and track keep size.
    auto* grid = new QGridLayout;
    // This order is shared with labels below and with texts in ShowDetails; change all three
    // together.
    const int ids[6] = {1020, 1021, 1023, 1025, 1022, 1024};
    const UINT labels[6] = {IDS_TITLE, IDS_ARTIST, IDS_ALBUM, IDS_GENRE, IDS_YEAR, IDS_TRACK};
    for (int i = 0; i < 6; ++i) {
        m_fields[i] = makeEdit(this, ids[i]);
        m_fields[i]->setReadOnly(true);
        auto* label = new QLabel(qs(talmo::resources::loadString(labels[i])), this);
        label->setTextFormat(Qt::PlainText);
        // Two label and edit pairs to a row: genre, i = 3, gets row 1 with its label in column 2
        // and its edit in column 3; track, i = 5, gets row 2 and the same columns.
        const int row = i < 4 ? i / 2 : 2;
        const int col = i < 4 ? (i % 2) * 2 : (i - 4) * 2;
        grid->addWidget(label, row, col);
        grid->addWidget(m_fields[i], row, col + 1);
    }
    top->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    auto* search = new QPushButton(this);
    search->setObjectName(QStringLiteral("1002"));
    auto* choose = new QPushButton(this);
    choose->setObjectName(QStringLiteral("1014"));
    choose->setDefault(true);
    auto* cancel = new QPushButton(this);
    cancel->setObjectName(QStringLiteral("2"));
    ApplyDialogTexts(*this, IDD_MATCH_LIST);
    buttons->addWidget(search);
    buttons->addStretch();
    buttons->addWidget(choose);
    buttons->addWidget(cancel);
    top->addLayout(buttons);
    resize(520, 360);

    // -1 asks for a new search; 0 is cancel and positive results are chosen rows.
    connect(search, &QPushButton::clicked, this, [this] { done(-1); });
    connect(choose, &QPushButton::clicked, this, [this] { OnChoose(); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    // The zero timer lets the tree finish its double-click handling before the dialog closes.
    connect(m_list, &QTreeWidget::itemDoubleClicked, this,
            [this] { QTimer::singleShot(0, this, [this] { OnChoose(); }); });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { ShowDetails(); });
}

CMatchList_Dlg::~CMatchList_Dlg() = default;

CEditEx* CMatchList_Dlg::field(int id) const {
    for (CEditEx* f : m_fields)
        if (f->objectName() == QString::number(id)) return f;
    return nullptr;
}

void CMatchList_Dlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        done(0);
        return;
    }
    QDialog::keyPressEvent(event);
}

// The last column shows the category name looked up from typeId, not the genre that ShowDetails
// displays. A disc without a typeId gets the unknown label, but a failed name lookup fails the
// row.
bool CMatchList_Dlg::addRow(IIdentifyDisc* disc) {
    DiscTexts t;
    if (!ReadDisc(disc, t)) return false;
    std::u16string genre = app_.loadString(IDS_UNKNOWN_GENRE);
    if (!t.typeId.empty()) {
        com::ComPtr<IIdentifySecondList> types;
        com::Bstr name;
        if (FAILED(m_pControl->GetSecondList(0, types.put())) || !types ||
            FAILED(types->GetName(com::Bstr(t.typeId).get(), name.put())))
            return false;
        genre = name.str();
    }
    std::u16string artist = t.discArtist;
    // The track's own artist wins over the disc's, which matters on albums with several
    // performers.
    if (t.matched != 0 && t.hasTrack && !t.trackArtist.empty()) artist = t.trackArtist;
    auto* item = new QTreeWidgetItem(m_list);
    item->setText(0, qs(artist));
    item->setText(1, qs(t.discTitle));
    item->setText(2, qs(t.trackTitle));
    item->setText(3, qs(genre));
    return true;
}

bool CMatchList_Dlg::OnInitDialog() {
    if (!m_pControl) return false;
    if (QWidget* p = parentWidget()) move(p->geometry().center() - rect().center());
    m_list->setColumnCount(4);
    const UINT heads[4] = {IDS_ARTIST, IDS_ALBUM, IDS_TITLE, IDS_TYPE};
    const int widths[4] = {100, 120, 150, 75};
    QStringList labels;
    for (UINT h : heads)
        labels << qs(app_.loadString(h));
    m_list->setHeaderLabels(labels);
    for (int c = 0; c < 4; ++c)
        m_list->header()->resizeSection(c, widths[c]);
    if (m_bSingleDisc) {
        if (!m_pDisc) return false;
        if (!addRow(m_pDisc.get())) {
            m_pDisc = nullptr;
            return false;
        }
        return true;
    }
    if (!m_pDiscs) return false;
    LONG count = 0;
    if (FAILED(m_pDiscs->get_Count(&count))) return false;
    // Items count from 1, so item 1 becomes row 0. One unreadable disc fails the whole list.
    for (LONG i = 1; i <= count; ++i) {
        com::ComPtr<IIdentifyDisc> disc;
        if (FAILED(m_pDiscs->get_Item(i, disc.put())) || !disc || !addRow(disc.get())) return false;
    }
    return true;
}

int CMatchList_Dlg::DoModal() {
    if (!OnInitDialog()) return 0;
    return exec();
}

// Returns the one-based disc number: row 2 closes the dialog with 3.
void CMatchList_Dlg::OnChoose() {
    QTreeWidgetItem* item = m_list->currentItem();
    // A current item need not be selected; without a selection the dialog stays open.
    if (!item || !item->isSelected()) return;
    done(m_list->indexOfTopLevelItem(item) + 1);
}

void CMatchList_Dlg::ShowDetails() {
    QTreeWidgetItem* item = m_list->currentItem();
    const int r = item && item->isSelected() ? m_list->indexOfTopLevelItem(item) : -1;
    if (r < 0 || r == m_nCurRow) return;
    m_nCurRow = r;
    // Cleared before reading, so a failure below can't leave the previous row's values in these
    // strings.
    m_strTitle.clear();
    m_strArtist.clear();
    m_strAlbum.clear();
    m_strGenre.clear();
    m_strYear.clear();
    m_strTrack.clear();
    com::ComPtr<IIdentifyDisc> disc;
    if (m_bSingleDisc) {
        disc = m_pDisc;
    } else if (m_pDiscs) {
        m_pDiscs->get_Item(r + 1, disc.put());
    }
    DiscTexts t;
    if (!disc || !ReadDisc(disc.get(), t)) {
        // The service failed: a single disc shows nothing from now on.
        m_pDisc = nullptr;
        return;
    }
    m_strGenre = app_.loadString(IDS_UNKNOWN_GENRE);
    if (!t.genreId.empty()) {
        com::ComPtr<IIdentifyGenreList> genres;
        com::Bstr name;
        if (FAILED(m_pControl->GetGenreList(0, genres.put())) || !genres ||
            FAILED(genres->GetName(com::Bstr(t.genreId).get(), name.put()))) {
            m_pDisc = nullptr;
            return;
        }
        m_strGenre = name.str();
    }
    m_strTitle = t.trackTitle;
    m_strArtist = t.discArtist;
    // The number needs only the match, the year needs the track itself. With matched 7 and no
    // track object, track shows 7, the artist is the disc's, and title and year stay blank.
    if (t.matched != 0) {
        m_strTrack = Format(u"%d", {static_cast<int>(t.matched)});
        if (t.hasTrack) {
            if (!t.trackArtist.empty()) m_strArtist = t.trackArtist;
            m_strYear = t.trackYear.empty() ? t.discYear : t.trackYear;
        }
    }
    m_strAlbum = t.discTitle;
    const std::u16string* texts[6] = {&m_strTitle, &m_strArtist, &m_strAlbum,
                                      &m_strGenre, &m_strYear,   &m_strTrack};
    for (int i = 0; i < 6; ++i)
        m_fields[i]->setText(qs(*texts[i]));
}

}  // namespace talmo::songinfo
