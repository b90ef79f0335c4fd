/*
 * Lets the user search lyrics by title and artist, preview a result, write it to the current
 * song's file or delete the lyric there. OnSearch sends the texts of the edits and FillResults
 * turns the answer into table rows; a click on a row fetches its lyric, and OnMark stores the row
 * last clicked. UpdateData moves values between the controls and the members, and LoadCurrentSong
 * starts afresh for each song of g_songs. An application-wide event filter handles the keys and
 * clicks, so it must be installed and removed together with the dialog.
 */
#include "search_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "common/edit_ex.h"
#include "common/registry_section.h"
#include "lyric_text_view.h"
#include "verses.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

// The player families of the installed player table: a player belongs to a family when its name
// holds the family's code, and its model is the text after the name's last "-".
const char16_t* const kFamilies[] = {u"Q5"};

constexpr char16_t kSettingsKey[] = u"Software\\Talmo\\Talmo Hub";
constexpr char16_t kFamilyValue[] = u"lyricdevice";
constexpr char16_t kModelValue[] = u"lyricmodel";
constexpr int kArtistBuffer = 260;

constexpr COLORREF rgb(int r, int g, int b) {
    // Red goes into the low byte, the order the views' SetTextColor and SetBkColor expect:
    // rgb(255, 0, 0) is 0x0000FF.
    return static_cast<COLORREF>(r | (g << 8) | (b << 16));
}

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

std::u16string u16(const QString& s) {
    return s.toStdU16String();
}

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string trimmed(const std::u16string& s) {
    std::size_t b = 0, e = s.size();
    // A text of blanks alone moves b up to e, so the second loop does not run and the result is
    // empty. For "  ab " b stops at 2 and e at 4, which leaves "ab".
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The wait cursor for one scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// A request over the plug-in's buffers: the artist and the title each in 260 characters, the
// answer in outText.
struct SearchRequest {
    // The request holds pointers into this object's own vectors. It must therefore outlive the
    // library call, and it must not be copied: the copy's request would still point at the first
    // object's buffers.
    SearchRequest(const std::u16string& artist, const std::u16string& title)
        : artistBuffer(kArtistBuffer), titleBuffer(kArtistBuffer), out(kLyricTextSize) {
        // At most 259 characters are copied. The vectors start out zeroed, so the last element
        // stays as the terminator and longer texts are cut.
        std::copy_n(artist.begin(), std::min<std::size_t>(artist.size(), kArtistBuffer - 1),
                    artistBuffer.begin());
        std::copy_n(title.begin(), std::min<std::size_t>(title.size(), kArtistBuffer - 1),
                    titleBuffer.begin());
        request.outText = out.data();
        request.outSize = kLyricTextSize;
        request.isWide = 1;
        request.artistText = artistBuffer.data();
        request.titleText = titleBuffer.data();
        request.reserved = 0;
    }
    // The answer, bounded by the buffer whatever the library left in it.
    std::u16string Text() const {
        // The search stops before the last element, so a buffer without any zero still gives a
        // text of at most kLyricTextSize - 1 characters.
        const auto end = std::find(out.begin(), out.end() - 1, u'\0');
        return std::u16string(out.begin(), end);
    }
    std::vector<char16_t> artistBuffer;
    std::vector<char16_t> titleBuffer;
    std::vector<char16_t> out;
    LyricRequest request;
};

// The decimal number at the text's start, as the C runtime reads it; 0 without digits.
int leadingNumber(const std::u16string& text) {
    std::string narrow;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        narrow += static_cast<char>(text[i++]);
    // Twelve characters, sign included, always fit in a long long, so atoll cannot overflow. The
    // result is then clamped: "99999999999" gives 0x7FFFFFFF and "-5" gives -1.
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && narrow.size() < 12)
        narrow += static_cast<char>(text[i++]);
    const long long n = std::atoll(narrow.c_str());
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : n < 0 ? -1 : static_cast<int>(n);
}

// The lyric view shows lines; the library ends them with CR LF.
QString viewText(const std::u16string& text) {
    QString s = qs(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return s;
}

// Stores the control's number as its object name, so that a control can be found by that number,
// and returns the widget with its own type for use in an assignment.
template <typename T>
T* named(T* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}

}  // namespace

CLyricSearchDlg::CLyricSearchDlg(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(QString::fromUtf8("가사 찾기..."));
    setFont(PluginFont());

    // Creation: the saved family and model (a missing value reads as 0).
    CRegistrySection settings;
    if (settings.SetSubKey(kSettingsKey, TRUE)) {
        m_nFamily = static_cast<int>(settings.ReadDWORD(kFamilyValue, 0));
        m_nModel = static_cast<int>(settings.ReadDWORD(kModelValue, 0));
    }

    auto edit = [this](int id, bool readOnly) {
        auto* e = named(new CEditEx(this), id);
        e->setReadOnly(readOnly);
        return e;
    };
    m_pFileName = edit(1043, true);
    m_pTitle = edit(1066, false);
    m_pArtist = edit(1067, false);
    m_pPlayTime = edit(1052, true);
    m_pFamily = named(new QComboBox(this), 1108);
    m_pModel = named(new QComboBox(this), 1109);
    m_pSearch = named(new QPushButton(QString::fromUtf8("가사 찾기(&R)"), this), 1107);
    m_pResults = named(new QTableWidget(this), 1110);
    m_pLyric = named(new CLyricTextView(this), 1032);
    m_pMark = named(new QPushButton(QString::fromUtf8("가사 마킹(&M)"), this), 1114);
    m_pDelete = named(new QPushButton(QString::fromUtf8("가사 지우기(&D)"), this), 1056);
    m_pPrevious = named(new QPushButton(QString::fromUtf8("이전곡(&B)"), this), 1057);
    m_pNext = named(new QPushButton(QString::fromUtf8("다음곡(&N)"), this), 1058);
    m_pClose = named(new QPushButton(QString::fromUtf8("닫기(&C)"), this), 2);
    // Enter is the dialog's own search (below), never a button's default.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    // Marking needs a result row; OnResultClick enables the button.
    m_pMark->setEnabled(false);

    auto* tags = new QGroupBox(QString::fromUtf8("태그 정보"), this);
    auto* tagGrid = new QGridLayout(tags);
    const std::pair<const char*, CEditEx*> rows[] = {{"파일명 : ", m_pFileName},
                                                     {"제 목 : ", m_pTitle},
                                                     {"아티스트 : ", m_pArtist},
                                                     {"기 타 : ", m_pPlayTime}};
    int r = 0;
    for (const auto& [label, field] : rows) {
        tagGrid->addWidget(new QLabel(QString::fromUtf8(label), tags), r, 0);
        tagGrid->addWidget(field, r++, 1);
    }
    auto* device = new QGroupBox(QString::fromUtf8("휴대용 장치 정보"), this);
    auto* deviceRow = new QHBoxLayout(device);
    deviceRow->addWidget(m_pFamily, 1);
    deviceRow->addWidget(m_pModel, 2);

    auto* left = new QVBoxLayout;
    left->addWidget(tags);
    left->addWidget(device);
    auto* searchRow = new QHBoxLayout;
    searchRow->addStretch();
    searchRow->addWidget(m_pSearch);
    left->addLayout(searchRow);
    left->addWidget(m_pResults, 1);

    auto* right = new QVBoxLayout;
    right->addWidget(m_pLyric, 1);
    auto* lyricButtons = new QHBoxLayout;
    lyricButtons->addWidget(m_pMark);
    lyricButtons->addWidget(m_pDelete);
    right->addLayout(lyricButtons);

    auto* top = new QHBoxLayout;
    top->addLayout(left, 1);
    top->addLayout(right, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_pPrevious);
    bottom->addWidget(m_pNext);
    bottom->addStretch();
    bottom->addWidget(m_pClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);
    resize(680, 440);

    // activated fires only for a choice made by the user. The setCurrentIndex calls in UpdateData
    // and FillModels therefore do not come back here and change the player.
    connect(m_pFamily, &QComboBox::activated, this, [this] { OnFamilyChange(); });
    connect(m_pModel, &QComboBox::activated, this, [this] { OnModelChange(); });
    connect(m_pSearch, &QPushButton::clicked, this, [this] { OnSearch(); });
    connect(m_pDelete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_pMark, &QPushButton::clicked, this, [this] { OnMark(); });
    connect(m_pPrevious, &QPushButton::clicked, this, [this] { OnPrevious(); });
    connect(m_pNext, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(m_pClose, &QPushButton::clicked, this, [this] { reject(); });
    // Keys, right-button presses and clicks on the result list anywhere in the dialog pass the
    // dialog's filter first (one filter: a second on the list would see each click twice).
    qApp->installEventFilter(this);

    // This comes last because it fills and reads the controls created above.
    OnInitDialog();
}

CLyricSearchDlg::~CLyricSearchDlg() {
    // The application would otherwise go on passing events to a dialog being destroyed.
    qApp->removeEventFilter(this);
    if (m_bInitialized) {
        // The child controls still exist here, as they are deleted later by the base class, so the
        // current choices can be read. An empty model list gives -1, which is written as
        // 0xFFFFFFFF, reads back as -1 and is turned into 0 by OnInitDialog.
        UpdateData(true);
        CRegistrySection settings;
        if (settings.SetSubKey(kSettingsKey, TRUE)) {
            settings.WriteDWORD(kFamilyValue, static_cast<DWORD>(m_nFamily));
            settings.WriteDWORD(kModelValue, static_cast<DWORD>(m_nModel));
        }
    }
    m_imageList.clear();
}

void CLyricSearchDlg::reject() {
    // Makes exec() return kIdCancel instead of Qt's own rejected code. The close button and the
    // title bar's close both arrive here.
    done(kIdCancel);
}

void CLyricSearchDlg::OnInitDialog() {
    const COLORREF text = rgb(60, 60, 60);
    for (CEditEx* e : {m_pFileName, m_pTitle, m_pArtist, m_pPlayTime})
        e->SetTextColor(text);
    m_pLyric->SetTextColor(text);
    m_pTitle->SetBkColor(rgb(255, 255, 255));
    m_pArtist->SetBkColor(rgb(255, 255, 255));
    m_pLyric->SetBkColor(rgb(255, 255, 255));
    m_pFileName->SetBkColor(rgb(230, 230, 230));
    m_pPlayTime->SetBkColor(rgb(230, 230, 230));
    m_pLyric->SetCopyAllowed(FALSE);

    m_pResults->setColumnCount(3);
    m_pResults->setHorizontalHeaderLabels(
        {qs(LoadPluginString(102)), qs(LoadPluginString(103)), qs(LoadPluginString(104))});
    const int widths[] = {40, 80, 200};
    for (int c = 0; c < 3; ++c) {
        m_pResults->setColumnWidth(c, widths[c]);
        // The alignment as a plain integer: a typed alignment variant would leave its type
        // record, made in this module, in the toolkit's type registry after the module is
        // unloaded.
        m_pResults->horizontalHeaderItem(c)->setData(
            Qt::TextAlignmentRole, static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter));
    }
    m_pResults->verticalHeader()->hide();
    m_pResults->setShowGrid(true);
    m_pResults->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pResults->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pResults->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pResults->setIconSize(QSize(14, 9));
    // The row marks: 14 x 9 cells of bitmap 155, magenta transparent.
    QPixmap marks = LoadPluginBitmap(155);
    if (!marks.isNull()) {
        marks.setMask(marks.createMaskFromColor(QColor(255, 0, 255)));
        // Only whole cells are cut: a bitmap 42 pixels wide gives three, one of 30 gives two and
        // its last 2 pixels are dropped. Without the bitmap the list stays empty and rows get no
        // icon.
        for (int x = 0; x + 14 <= marks.width(); x += 14)
            m_imageList.push_back(marks.copy(x, 0, 14, 9));
    }

    // The position in m_arrPlayerNames is the plug-in's player index, which SelectPlayer passes to
    // SetPlayer. The list must therefore not be sorted or filtered.
    const int players = g_pluginManager.GetPlayerCount();
    for (int i = 0; i < players; ++i)
        m_arrPlayerNames.push_back(talmo::toUtf16(g_pluginManager.GetPlayerName(i)));

    for (const char16_t* family : kFamilies)
        m_pFamily->addItem(qs(family));
    // The saved number may come from a different list or have been edited, so it is checked before
    // it is used as an index. FillModels works from m_nFamilyInUse, which has to be set before the
    // call.
    if (m_nFamily < 0 || m_nFamily >= m_pFamily->count()) m_nFamily = 0;
    m_pFamily->setCurrentIndex(m_nFamily);
    m_nFamilyInUse = m_nFamily;
    FillModels();
    // A saved model the list no longer has selects its first entry.
    if (m_nModel < 0 || m_nModel >= m_pModel->count()) m_nModel = 0;
    m_pModel->setCurrentIndex(m_pModel->count() ? m_nModel : -1);

    // With fewer than two songs there is nowhere to move to.
    const bool several = g_songs.Count() >= 2;
    m_pPrevious->setEnabled(several);
    m_pNext->setEnabled(several);

    m_pTitle->setFocus();
    LoadCurrentSong();
    // Set only after everything is loaded; the destructor saves the choices only when this is
    // true.
    m_bInitialized = true;
}

// With save true the controls are read into the members, otherwise the members are written to the
// controls. Writing without having read first discards what the user has typed.
void CLyricSearchDlg::UpdateData(bool save) {
    if (save) {
        m_strTitle = u16(m_pTitle->text());
        m_strArtist = u16(m_pArtist->text());
        m_strPlayTime = u16(m_pPlayTime->text());
        m_strFileName = u16(m_pFileName->text());
        m_strLyric = u16(m_pLyric->toPlainText());
        m_nFamily = m_pFamily->currentIndex();
        m_nModel = m_pModel->currentIndex();
    } else {
        m_pTitle->setText(qs(m_strTitle));
        m_pArtist->setText(qs(m_strArtist));
        m_pPlayTime->setText(qs(m_strPlayTime));
        m_pFileName->setText(qs(m_strFileName));
        // The view is left alone when it already shows this text, since setPlainText would reset
        // its scroll position and selection. Both sides are compared with LF line ends, because
        // toPlainText returns those.
        if (m_pLyric->toPlainText() != viewText(m_strLyric))
            m_pLyric->setPlainText(viewText(m_strLyric));
        m_pFamily->setCurrentIndex(m_nFamily);
        m_pModel->setCurrentIndex(m_nModel);
    }
}

void CLyricSearchDlg::LoadCurrentSong() {
    if (const SongInfo* song = g_songs.Current()) {
        m_strTitle.clear();
        m_strArtist.clear();
        m_strPlayTime.clear();
        m_strFileName = FileNameOf(song->path);
        m_strTitle = song->title;
        m_strArtist = song->artist;
        // A length of 0 leaves the field empty. 200 seconds are shown as [3 : 20] after the label.
        if (song->seconds != 0)
            m_strPlayTime = u16(QStringLiteral("%1 [%2 : %3]")
                                    .arg(qs(LoadPluginString(475)))
                                    .arg(song->seconds / 60)
                                    .arg(song->seconds % 60));
    }
    // The rows belong to the search made for the song before, and must not be marked into this
    // one.
    ClearResults();
    RefreshDeleteButton();
    UpdateData(false);
}

void CLyricSearchDlg::RefreshDeleteButton() {
    // The button is enabled only for the answer 100, the same test that OnDelete repeats before
    // deleting. Without a current song the button keeps its state.
    if (const SongInfo* song = g_songs.Current())
        m_pDelete->setEnabled(g_pluginManager.IsLyrics(song->path) == 100);
}

void CLyricSearchDlg::FillModels() {
    m_pModel->clear();
    // An index outside the family table leaves the model list empty.
    if (m_nFamilyInUse < 0 || m_nFamilyInUse >= static_cast<int>(std::size(kFamilies))) return;
    const std::u16string family = kFamilies[m_nFamilyInUse];
    for (const std::u16string& name : m_arrPlayerNames) {
        if (name.find(family) == std::u16string::npos) continue;
        // The last "-" counts: "Q5-A-10" is listed as "10". A name without one is listed whole.
        const auto dash = name.rfind(u'-');
        m_pModel->addItem(qs(dash == std::u16string::npos ? name : name.substr(dash + 1)));
    }
}

void CLyricSearchDlg::SelectPlayer() {
    // Puts the full name together again from the two lists, for example "Q5" and "T10" into
    // "Q5-T10", and looks for exactly that. If no name matches, the player in use stays as it is.
    const std::u16string wanted =
        u16(m_pFamily->currentText()) + u"-" + u16(m_pModel->currentText());
    const auto it = std::find(m_arrPlayerNames.begin(), m_arrPlayerNames.end(), wanted);
    if (it != m_arrPlayerNames.end())
        g_pluginManager.SetPlayer(static_cast<int>(it - m_arrPlayerNames.begin()));
}

void CLyricSearchDlg::OnFamilyChange() {
    // Reads the whole dialog first; m_nModel then still holds an index into the old model list and
    // is replaced below, once the new list is filled.
    UpdateData(true);
    m_nFamilyInUse = m_pFamily->currentIndex();
    FillModels();
    m_pModel->setCurrentIndex(m_pModel->count() ? 0 : -1);
    m_nModel = m_pModel->currentIndex();
    SelectPlayer();
}

void CLyricSearchDlg::OnModelChange() {
    // The member follows the list, so that reloading a song shows the model in use.
    m_nModel = m_pModel->currentIndex();
    SelectPlayer();
}

void CLyricSearchDlg::ClearResults() {
    m_pResults->setRowCount(0);
    m_pMark->setEnabled(false);
    // Without this OnMark could take the row number of an earlier search for one of the new rows.
    m_nClickedRow = -1;
}

void CLyricSearchDlg::OnSearch() {
    UpdateData(true);
    if (m_strArtist.empty() && m_strTitle.empty()) {
        ShowPluginMessage(469, kMbIconInformation, nullptr);
        m_pTitle->setFocus();
        return;
    }
    // The emptiness test above comes first: blanks alone are sent as empty texts.
    m_strArtist = trimmed(m_strArtist);
    m_strTitle = trimmed(m_strTitle);
    WaitCursor wait;
    SearchRequest search(m_strArtist, m_strTitle);
    // Any answer but 0 is a failure. The old rows are dropped then, so that they do not pass for
    // the result of this search.
    if (const int rc = g_pluginManager.SearchLyrics(&search.request); rc != 0) {
        // No answer from the service is not "nothing found"; no service at all is neither.
        ClearResults();
        ShowPluginMessage(rc == kLDBServiceNotSet ? 490 : 489, kMbIconStop, nullptr);
        return;
    }
    FillResults(search.Text());
    // FillResults may have left the table empty, and rows alone are not enough: one must be
    // selected as well.
    m_pMark->setEnabled(m_pResults->rowCount() > 0 && !m_pResults->selectedItems().isEmpty());
}

void CLyricSearchDlg::FillResults(const std::u16string& text) {
    ClearResults();
    const std::u16string sep = u"@#";
    // The answer is a count followed by artist and title pairs, all separated by "@#".
    // "2@#A@#B@#C@#D" gives the count 2 and the rows A/B and C/D.
    const auto first = text.find(sep);
    // The count is outside input: a negative or missing one is 0, and the rows present bound it.
    int count = first == std::u16string::npos ? 0 : leadingNumber(text.substr(0, first));
    if (count < 0) count = 0;
    if (count == 0) {
        ShowPluginMessage(470, kMbIconInformation, nullptr);
        return;
    }
    std::u16string rest = text.substr(first + sep.size());
    for (int row = 0; row < count; ++row) {
        const auto artistEnd = rest.find(sep);
        // Fewer pairs than the count promises end the loop here. With a count of 5 and two pairs,
        // the third pass finds an empty rest and stops after two rows.
        if (artistEnd == std::u16string::npos) break;
        const std::u16string artist = rest.substr(0, artistEnd);
        rest.erase(0, artistEnd + sep.size());
        const auto titleEnd = rest.find(sep);
        // The last title may have no separator after it. titleEnd is then npos, substr takes
        // everything that is left, and the rest becomes empty.
        const std::u16string title = rest.substr(0, titleEnd);
        rest = titleEnd == std::u16string::npos ? std::u16string() : rest.substr(titleEnd + 2);
        m_pResults->insertRow(row);
        auto* number = new QTableWidgetItem(QString::number(row + 1));
        if (!m_imageList.empty()) number->setIcon(QIcon(m_imageList.front()));
        m_pResults->setItem(row, 0, number);
        // The service's texts are shown as they are, never as markup.
        m_pResults->setItem(row, 1, new QTableWidgetItem(qs(artist)));
        m_pResults->setItem(row, 2, new QTableWidgetItem(qs(title)));
    }
}

void CLyricSearchDlg::OnResultClick(int row) {
    m_nClickedRow = row;
    // The call was queued by the event filter, so the table may have changed since the click. A
    // click beside the rows arrives as -1 and clears the choice in the same way.
    if (row < 0 || row >= m_pResults->rowCount()) {
        m_nClickedRow = -1;
        m_pMark->setEnabled(false);
        return;
    }
    m_pMark->setEnabled(true);
    WaitCursor wait;
    const std::u16string artist = u16(m_pResults->item(row, 1)->text());
    const std::u16string title = u16(m_pResults->item(row, 2)->text());
    // A lyric is only asked for with both texts present; otherwise the view keeps what it shows.
    if (artist.empty() || title.empty()) return;
    SearchRequest view(artist, title);
    // On failure the function returns before m_strLyric is touched, so the lyric shown earlier
    // stays.
    if (const int rc = g_pluginManager.SearchLyricsView(&view.request); rc != 0) {
        ShowPluginMessage(rc == kLDBServiceNotSet ? 490 : 471, kMbIconStop, nullptr);
        return;
    }
    m_strLyric = view.Text();
    m_pLyric->setPlainText(viewText(m_strLyric));
}

void CLyricSearchDlg::OnMark() {
    const SongInfo* song = g_songs.Current();
    // The row is checked again because the table may have been refilled or emptied since the
    // click.
    if (!song || m_nClickedRow < 0 || m_nClickedRow >= m_pResults->rowCount()) return;
    if (!PathFileExistsW(song->path.c_str())) {
        ShowPluginMessage(476, kMbIconStop, nullptr);
        return;
    }
    WaitCursor wait;
    // The texts come from the clicked row, not from the edits, which the user may have changed
    // since the search.
    SearchRequest mark(u16(m_pResults->item(m_nClickedRow, 1)->text()),
                       u16(m_pResults->item(m_nClickedRow, 2)->text()));
    // Only a pointer into the song is stored, so the song must stay in place until MarkLyrics
    // returns.
    mark.request.filePath = song->path.c_str();
    // A 0 from MarkLyrics is not enough: the file itself is asked again and must answer 100 before
    // success is reported.
    if (g_pluginManager.MarkLyrics(&mark.request) != 0 ||
        g_pluginManager.IsLyrics(song->path) != 100) {
        // A failed mark leaves the view as it was.
        ShowPluginMessage(472, kMbIconStop, nullptr);
        return;
    }
    m_strLyric = mark.Text();
    m_pLyric->setPlainText(viewText(m_strLyric));
    RefreshDeleteButton();
    ShowPluginMessage(474, kMbIconInformation, nullptr);
}

void CLyricSearchDlg::OnDelete() {
    const SongInfo* song = g_songs.Current();
    // The file is asked again here because it can have changed since the button was enabled.
    if (!song || g_pluginManager.IsLyrics(song->path) != 100) return;
    // The order of the two tests matters: DeleteLyrics runs only after Yes, and the error appears
    // only when it then returns something other than 1. Answering No falls through to the refresh
    // without a message.
    if (ShowPluginMessage(473, kMbYesNo | kMbIconQuestion, nullptr) == kIdYes &&
        g_pluginManager.DeleteLyrics(song->path) != 1)
        ShowPluginMessage(477, kMbIconStop, nullptr);
    RefreshDeleteButton();
}

void CLyricSearchDlg::OnPrevious() {
    // Moves the position in g_songs itself, the same one OnMark and OnDelete read through
    // Current().
    g_songs.Previous();
    if (!g_songs.Current()) return;
    LoadCurrentSong();
    m_pTitle->setFocus();
    // With the title selected, typing replaces it at once.
    m_pTitle->selectAll();
}

void CLyricSearchDlg::OnNext() {
    g_songs.Next();
    if (!g_songs.Current()) return;
    LoadCurrentSong();
    m_pTitle->setFocus();
    m_pTitle->selectAll();
}

// Sees the events of every object in the application, so each branch first makes sure that the
// event concerns this dialog. Returning true swallows an event; false lets it go on to its target.
bool CLyricSearchDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pResults->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QModelIndex hit = m_pResults->indexAt(mouse->position().toPoint());
            // After the view's own handling, so that the row is selected first.
            const int row = hit.isValid() ? hit.row() : -1;
            // The call is tied to this dialog, so a click still waiting when the dialog is
            // destroyed is dropped with it.
            QMetaObject::invokeMethod(
                this, [this, row] { OnResultClick(row); }, Qt::QueuedConnection);
        }
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // Message boxes and the drop-down lists of the combo boxes are windows of their own. They are
    // left alone, so Enter and Escape keep their usual meaning there.
    if (!widget || widget->window() != this) return false;
    // Keys reach the edit itself while mouse events reach its viewport, so both are tested.
    const bool inLyric = widget == m_pLyric || widget == m_pLyric->viewport();
    switch (event->type()) {
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) return true;  // Escape never closes
            // Enter searches from whichever control has the focus, buttons included, and is
            // swallowed so that the control does not act on it too.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                OnSearch();
                return true;
            }
            // In the lyric view all other keys are swallowed, those for copying and scrolling
            // among them; elsewhere they pass.
            return inLyric;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Only the right button is blocked; the left one still works in the lyric view.
            return inLyric && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton;
        case QEvent::ContextMenu:
            // Keeps the view's standard menu, with its copy command, from opening, also when it is
            // asked for from the keyboard.
            return inLyric;
        default:
            return false;
    }
}
