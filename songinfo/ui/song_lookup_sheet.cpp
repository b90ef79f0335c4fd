/*
 * Runs the tabbed sheet that shows one song's tags, lets the user edit them and fills them from
 * the identification service. The sheet holds the current song and both pages read it from there,
 * so a song sent by the owner window is stored and the pages already filled are loaded again. The
 * edit page keeps its values in strings, which UpdateData moves to and from the controls. A
 * look-up leaves a disc in m_pDisc, FillFromDisc turns it into field text, and tags reach the file
 * only through OnSave, which then updates the song item and tells the owner.
 */
#include "ui/song_lookup_sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "common/dialog_texts.h"
#include "common/resources.h"
#include "common/time_size_format.h"
#include "genre_combo.h"
#include "songinfo/mp3_tag.h"
#include "songinfo/mp3_tag_reader.h"
#include "songinfo/trailer_tag_block.h"
#include "songinfo/wma_tag.h"
#include "songlookup_util.h"
#include "ui/dialog_util.h"
#include "ui/find_music_sheet.h"
#include "ui/lookup_dialogs.h"
#include "win/file.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/window.h"

namespace talmo::songinfo {

namespace {

// The page size feeds the constructor's arithmetic: 7 + 600 + 8 + 7 gives a client width of 622,
// and 7 + 380 + 28 + 7 puts the button row at 422.
constexpr int kPageWidth = 600;
constexpr int kPageHeight = 380;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
// Counted in UTF-16 units: OnSave accepts 254 and refuses 255.
constexpr int kLongestField = 254;
constexpr const char16_t* kWindowClass = u"TalmoSongLookupSheet";

// Strings of the general page.
constexpr UINT IDS_MINUTES = 25;
constexpr UINT IDS_SECONDS = 26;
constexpr UINT IDS_SAMPLE_RATE = 27;
constexpr UINT IDS_MONO = 28;
constexpr UINT IDS_STEREO = 29;
constexpr UINT IDS_BIT_RATE = 30;
constexpr UINT IDS_NO_CAPTION = 608;
constexpr UINT IDI_DEFAULT_PICTURE = 3007;

// The class itself does default handling only; the constructor puts CSongLookupSheet::WindowProc
// into its own window afterwards. Messages sent while CreateWindowExW is still running therefore
// never reach sheet code.
LRESULT CALLBACK classProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcW(h, m, w, l);
}

// On each use: the class goes when the library is freed, and a load after that registers anew.
// False while the name is another load's (a second copy of the library), whose class is not ours.
bool registerClass() {
    WNDCLASSW wc{};
    wc.lpszClassName = kWindowClass;
    wc.lpfnWndProc = &classProcedure;
    return talmo::thread::registerOwnClass(wc) != 0;
}

// The object name carries the control number, which is what the page's control(id) searches for.
// The plain text format keeps Qt from reading a tag value as rich text, so angle brackets show as
// they are.
QLabel* plainLabel(QWidget* parent, int id) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::number(id));
    l->setTextFormat(Qt::PlainText);
    return l;
}

std::u16string number(int n) {
    return Format(u"%d", {n});
}

}  // namespace

// Asks the registry first and the shell when the value is missing or empty; the shell call also
// creates the folder. Callers get a plain string and no error, so an empty result is the only sign
// that neither source delivered.
std::u16string InternetCacheFolder() {
    char16_t buf[MAX_PATH] = {};
    // RegGetValueW counts in bytes, so this is 520 for the 260 characters, not 260.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER,
                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                     u"cache", RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS &&
        buf[0])
        return buf;
    char16_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE, nullptr, 0, path);
    return path;
}

// ---- the sheet ---------------------------------------------------------------------------------

CSongLookupSheet::CSongLookupSheet(CFindMusic& app, std::u16string caption, HWND, int,
                                   CSongItem* song)
    : QDialog(QApplication::activeWindow()), m_strCaption(std::move(caption)), app_(app) {
    setWindowModality(Qt::ApplicationModal);
    setWindowIcon(OwnIcon());
    m_bmpBanner = LoadBundleBitmap(149);
    m_stcLine = new QFrame(this);
    m_stcLine->setFrameStyle(QFrame::Box | QFrame::Sunken);
    m_btnPrev = new QPushButton(qs(app_.loadString(IDS_PREVIOUS)), this);
    m_btnPrev->setObjectName(QStringLiteral("1051"));
    m_btnNext = new QPushButton(qs(app_.loadString(IDS_NEXT)), this);
    m_btnNext->setObjectName(QStringLiteral("1058"));
    // Otherwise a focused button of these two would take over from OK as the default button that
    // Enter presses.
    for (QPushButton* b : {m_btnPrev, m_btnNext})
        b->setAutoDefault(false);
    m_tabs = new QTabWidget(this);
    m_pageGeneral = new CMI_General_Dialog(*this);
    m_pageModify = new CMI_Modify_Dialog(*this);
    // A page's tab shows its template's caption.
    m_tabs->addTab(m_pageGeneral, LoadDialogTexts(IDD_GENERAL_PAGE)[0]);
    m_tabs->addTab(m_pageModify, LoadDialogTexts(IDD_MODIFY_PAGE)[0]);
    m_btnOk = new QPushButton(qs(app_.loadString(IDS_OK)), this);
    m_btnOk->setObjectName(QStringLiteral("1"));
    m_btnOk->setDefault(true);
    m_btnCancel = new QPushButton(qs(app_.loadString(IDS_CANCEL)), this);
    m_btnCancel->setObjectName(QStringLiteral("2"));
    // OK only pulls the fields into the edit page's strings and closes. Nothing is written to the
    // file here; that takes the page's Save button.
    connect(m_btnOk, &QPushButton::clicked, this, [this] {
        m_pageModify->UpdateData(true);
        done(IDOK);
    });
    connect(m_btnPrev, &QPushButton::clicked, this, [this] { OnPrev(); });
    connect(m_btnNext, &QPushButton::clicked, this, [this] { OnNext(); });
    // The page returns at once when it is already loaded, so switching back and forth between the
    // tabs keeps edits that are not saved yet.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // A page is filled when it is first shown.
        if (index == 1) m_pageModify->OnInitDialog();
    });
    m_tabs->setGeometry(7, 7, kPageWidth + 8, kPageHeight + 28);
    const int buttonsTop = 7 + kPageHeight + 28 + 7;
    const int clientWidth = 7 + kPageWidth + 8 + 7;
    // With the widths above, Cancel starts at 540 and OK at 459. OnInitDialog later hides Cancel
    // and moves OK into its place, so Cancel's rectangle still matters.
    m_btnCancel->setGeometry(clientWidth - 7 - kButtonWidth, buttonsTop, kButtonWidth,
                             kButtonHeight);
    m_btnOk->setGeometry(clientWidth - 7 - 2 * kButtonWidth - 6, buttonsTop, kButtonWidth,
                         kButtonHeight);
    setFixedSize(clientWidth, buttonsTop + kButtonHeight + 7);
    // A message-only window gives the owner a handle to which it can send UWM_SONGINFO_SHOW_ITEM.
    // If the class cannot be registered the handle stays null: the sheet still opens, but no other
    // song can be sent to it this way.
    m_hWnd = registerClass() ? CreateWindowExW(0, kWindowClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                               nullptr, nullptr, nullptr)
                             : nullptr;
    if (m_hWnd) {
        // Until the second call stores the pointer, WindowProc reads a null one and falls back to
        // default handling.
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // This has to follow the creation of the tabs and pages, because the filter sees the whole
    // application's events and eventFilter uses m_tabs and m_pageModify at once.
    qApp->installEventFilter(this);
    if (song) SetSongItem(song);
}

// The ways in from outside are cut first: the event filter, then the message window, whose user
// data points at this object. The pages are child widgets and still exist here, since the base
// class deletes them after this body, so the tag reader can be released through its page.
CSongLookupSheet::~CSongLookupSheet() {
    qApp->removeEventFilter(this);
    if (m_hWnd) DestroyWindow(m_hWnd);
    m_pageModify->ReleaseTagReader();
    // The pictures extracted for this sheet go with it.
    if (!m_strPictureFolder.empty()) fs::removeTree(m_strPictureFolder);
}

// Created on the first request and then shared by all songs shown in this sheet, so the destructor
// has a single tree to remove. A sheet that never shows a song of media type 5 or 6 creates no
// folder through Refresh.
const std::u16string& CSongLookupSheet::pictureFolder() {
    if (m_strPictureFolder.empty()) m_strPictureFolder = createTrailerFolder(InternetCacheFolder());
    return m_strPictureFolder;
}

// LPARAM carries the CSongItem pointer itself. The sheet keeps it as the current song without
// taking ownership, so the sender must keep the item alive for as long as the sheet shows it.
LRESULT CALLBACK CSongLookupSheet::WindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<CSongLookupSheet*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && m == UWM_SONGINFO_SHOW_ITEM) {
        self->OnShowItem(reinterpret_cast<CSongItem*>(l));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// Brings the item's file flag into line with the disk and tells the owner only about a change: 0
// with the file present becomes 1, 1 with the file gone becomes 0. The flag is set before the
// message goes out, so the owner finds the new value in the item. Without an owner the flag is
// left alone.
void CSongLookupSheet::reconcile(CSongItem* song) {
    const HWND owner = app_.m_hWndOwner;
    if (!song || !owner) return;
    const bool found = app_.fileExists(song->m_strPath);
    if (found && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    } else if (!found && song->m_bFileExists == 1) {
        song->m_bFileExists = 0;
        app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
}

// Meant for the time before the dialog opens: it stores the song but refreshes no page, as the
// pages read m_pCurItem when they are filled. OnShowItem is the variant for an open sheet.
void CSongLookupSheet::SetSongItem(CSongItem* song) {
    m_pCurItem = song;
    reconcile(song);
}

void CSongLookupSheet::OnShowItem(CSongItem* song) {
    m_pCurItem = song;
    if (!song) return;
    reconcile(song);
    // Each page is reloaded only if it was filled before. An edit page that was never opened has
    // m_bGenresFilled unset and loads the current song when its tab is first shown; an opened one
    // loses its unsaved edits to the new song's tags.
    if (initialised_) m_pageGeneral->Refresh();
    if (m_pageModify->m_bGenresFilled) m_pageModify->LoadTagInfo();
}

void CSongLookupSheet::RefreshGeneralPage() {
    m_pageGeneral->Refresh();
}

// Must take effect only once, since the layout below is computed from the sizes the constructor
// left: a second pass would add the banner's height again.
bool CSongLookupSheet::OnInitDialog() {
    if (initialised_) return true;
    initialised_ = true;
    // Layout: the banner on top, the line under it, the tabs below, navigation bottom left.
    const int H = m_bmpBanner.isNull() ? 0 : m_bmpBanner.height();
    const QRect C = rect();
    // With a banner 60 pixels high, the client area of 622 by 452 becomes 624 by 519.
    setFixedSize(C.width() + 2, C.height() + H + 7);
    // For the same banner, Cancel's rectangle moves from (540, 422) to (535, 482) and goes to OK.
    // The navigation buttons share that row, at 5 and at 75 + 10 = 85.
    const QRect R = m_btnCancel->geometry().translated(-5, H);
    m_btnCancel->hide();
    m_btnOk->setGeometry(R);
    m_btnPrev->setGeometry(5, R.top(), R.width(), R.height());
    m_btnNext->setGeometry(R.width() + 10, R.top(), R.width(), R.height());
    m_stcLine->setGeometry(0, H + 1, C.width(), 2);
    m_tabs->move(5, H + 5);
    if (app_.m_bMultiSelect == 0) {
        m_btnPrev->setEnabled(false);
        m_btnNext->setEnabled(false);
    }
    m_tabs->setCurrentIndex(0);
    // Called directly, because the tab handler set up in the constructor reacts only to the edit
    // page's index.
    m_pageGeneral->OnInitDialog();
    setWindowTitle(qs((m_strCaption.empty() ? app_.loadString(IDS_NO_CAPTION) : m_strCaption) +
                      u" (UNICODE) - " + app_.m_strText));
    return true;
}

int CSongLookupSheet::DoModal() {
    OnInitDialog();
    return exec();
}

// The sheet does not know the list of songs, so it asks the owner to step. WPARAM holds the
// sheet's message window, the handle through which UWM_SONGINFO_SHOW_ITEM can come back. OnNext
// works the same way.
void CSongLookupSheet::OnPrev() {
    if (app_.m_hWndOwner)
        app_.sendMessage(app_.m_hWndOwner, UWM_SONGINFO_PREV_ITEM, reinterpret_cast<WPARAM>(m_hWnd),
                         0);
}

void CSongLookupSheet::OnNext() {
    if (app_.m_hWndOwner)
        app_.sendMessage(app_.m_hWndOwner, UWM_SONGINFO_NEXT_ITEM, reinterpret_cast<WPARAM>(m_hWnd),
                         0);
}

void CSongLookupSheet::paintEvent(QPaintEvent*) {
    if (m_bmpBanner.isNull()) return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), m_bmpBanner);
}

// Ends the modal loop with IDCANCEL and, unlike OK, does not pull the fields into the edit page's
// strings.
void CSongLookupSheet::closeEvent(QCloseEvent* event) {
    event->accept();
    done(IDCANCEL);
}

bool CSongLookupSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only the edit page's comment field takes Enter.
    QLineEdit* comment =
        m_tabs->currentWidget() == m_pageModify ? m_pageModify->edit(1042) : nullptr;
    return FilterSheetKeys(this, watched, event, comment);
}

// ---- the general page --------------------------------------------------------------------------

namespace {
// The order is tied to the labels array in the constructor: title, artist, album, genre, year,
// track, comment. Entry i here is the field beside label i, so both must change together.
const int kGeneralEdits[] = {1020, 1021, 1023, 1025, 1022, 1024, 1090};
const int kGeneralTexts[] = {1079, 11001, 11002, 1072, 1073, 11005};
}  // namespace

CMI_General_Dialog::CMI_General_Dialog(CSongLookupSheet& sheet) : sheet_(sheet) {
    auto* grid = new QGridLayout(this);
    m_picture = new CPictureCtrl(1103, false, this);
    m_picture->setFixedSize(120, 120);
    m_picture->m_bClickable = 1;
    grid->addWidget(m_picture, 0, 0, 4, 1, Qt::AlignTop);
    m_btnPrevPicture = new QPushButton(this);
    m_btnPrevPicture->setObjectName(QStringLiteral("1051"));
    m_btnNextPicture = new QPushButton(this);
    m_btnNextPicture->setObjectName(QStringLiteral("1058"));
    auto* steps = new QHBoxLayout;
    steps->addWidget(m_btnPrevPicture);
    steps->addWidget(m_btnNextPicture);
    grid->addLayout(steps, 4, 0);
    const UINT labels[] = {IDS_TITLE, IDS_ARTIST, IDS_ALBUM,  IDS_GENRE,
                           IDS_YEAR,  IDS_TRACK,  IDS_COMMENT};
    for (int i = 0; i < 7; ++i) {
        auto* e = new CEditEx(this);
        e->setObjectName(QString::number(kGeneralEdits[i]));
        e->setReadOnly(true);
        auto* label = new QLabel(qs(sheet_.app().loadString(labels[i])), this);
        label->setTextFormat(Qt::PlainText);
        grid->addWidget(label, i, 1);
        grid->addWidget(e, i, 2);
    }
    // Fills two columns below the seven edit rows: index 0 lands in row 7, column 1, and index 5
    // in row 9, column 2. Row 10 is then free for the path.
    for (int i = 0; i < 6; ++i)
        grid->addWidget(plainLabel(this, kGeneralTexts[i]), 7 + i / 2, 1 + (i % 2), 1, 1);
    m_lblPath = new CPathLabel(this);
    m_lblPath->setObjectName(QStringLiteral("3001"));
    grid->addWidget(m_lblPath, 10, 0, 1, 3);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(11, 1);
    ApplyDialogTexts(*this, IDD_GENERAL_PAGE);
    connect(m_btnPrevPicture, &QPushButton::clicked, this, [this] { OnPrevPicture(); });
    connect(m_btnNextPicture, &QPushButton::clicked, this, [this] { OnNextPicture(); });
}

CMI_General_Dialog::~CMI_General_Dialog() = default;

// The search covers this page's children only, so a number that the edit page uses too, such as
// 1020, still finds the right widget. The result is null for a number the page does not have.
QWidget* CMI_General_Dialog::control(int id) const {
    return findChild<QWidget*>(QString::number(id));
}

// Gives an empty string for an unknown number and for a control that is neither an edit nor a
// label, such as the picture.
std::u16string CMI_General_Dialog::text(int id) const {
    QWidget* w = control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdU16String();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdU16String();
    return {};
}

bool CMI_General_Dialog::OnInitDialog() {
    Refresh();
    return true;
}

void CMI_General_Dialog::showDefaultPicture() {
    m_picture->m_picture.Clear();
    m_picture->m_picture.Load(IDI_DEFAULT_PICTURE);
    m_picture->update();
}

// Rebuilds the page from nothing: the strings, picture lists and buttons are reset first, and each
// media type then turns on only what it has. A case that breaks off early therefore leaves nothing
// of the previous song behind. The sheet calls this again after every successful save.
void CMI_General_Dialog::Refresh() {
    m_arrPictureRecords.clear();
    m_arrPictureFiles.clear();
    m_nCurPicture = 0;
    m_btnPrevPicture->setEnabled(false);
    m_btnNextPicture->setEnabled(false);
    // A disabled widget gets no mouse clicks in Qt, so the default picture cannot be clicked. The
    // cases below enable the control only for a picture that belongs to the song.
    m_picture->setEnabled(false);
    for (std::u16string* s : {&m_strAlbum, &m_strArtist, &m_strGenre, &m_strTitle, &m_strYear,
                              &m_strTrack, &m_strComment, &m_strBitRate, &m_strChannels,
                              &m_strDuration, &m_strSampleRate, &m_strSize, &m_strKind})
        s->clear();
    CSongItem* song = sheet_.m_pCurItem;
    if (!song) return;
    CFindMusic& app = sheet_.app();
    m_strPath = song->m_strPath;
    // A generic lambda, because the two tag classes are used through the same getter names and not
    // through a common base.
    const auto takeTags = [this](auto& tag) {
        m_strTitle = tag.GetTitle();
        m_strArtist = tag.GetArtist();
        m_strAlbum = tag.GetAlbum();
        m_strGenre = tag.GetGenre();
        m_strYear = tag.GetYear();
        m_strTrack = tag.GetTrack();
        m_strComment = tag.GetComment();
    };
    switch (song->m_nMediaType) {
        case 0:
        case 1:
        case 2: {
            CMp3Tag tag;
            if (tag.Read(m_strPath)) takeTags(tag);
            // The cover the file carries; the default picture when it has none or a damaged one.
            const std::string cover = CMp3Tag::ReadCover(m_strPath);
            // Cleared first, so that the IsEmpty test below speaks about this song's cover and not
            // about a picture left from the song before.
            m_picture->m_picture.Clear();
            // The explicit length matters: picture data contains zero bytes, at which a plain C
            // string would end.
            if (!cover.empty())
                m_picture->m_picture.LoadData(QByteArray(cover.data(), qsizetype(cover.size())));
            if (m_picture->m_picture.IsEmpty()) {
                showDefaultPicture();
                break;
            }
            m_picture->setEnabled(true);
            m_picture->update();
            if (!m_bTooltip) {
                m_bTooltip = true;
                m_picture->setToolTip(qs(app.loadString(IDS_PICTURE_TIP)));
            }
            break;
        }
        case 5:
        case 6: {
            CWmaTag tag;
            // The break leaves only the switch, so size, duration and the other technical values
            // are still filled in for a file whose tag cannot be read.
            if (!tag.Read(m_strPath)) {
                showDefaultPicture();
                break;
            }
            takeTags(tag);
            CTrailerTagBlock block(sheet_.pictureFolder());
            if (block.Open(m_strPath) && block.HasPictures()) {
                // The two lists run in step. A record that yields no file still gets an empty
                // string, so an index means the same picture in both; skipping it would shift all
                // later ones. The files must stay on disk after this call, as showPicture loads
                // them when the user steps.
                block.GetPictureRecords(m_arrPictureRecords);
                for (std::uint32_t position : m_arrPictureRecords)
                    m_arrPictureFiles.push_back(block.GetRecordFile(position).value_or(u""));
            }
            const bool several = m_arrPictureRecords.size() > 1;
            m_btnPrevPicture->setEnabled(several);
            m_btnNextPicture->setEnabled(several);
            if (!m_arrPictureFiles.empty() && !m_arrPictureFiles.front().empty()) {
                m_picture->setEnabled(true);
                m_picture->m_picture.Load(m_arrPictureFiles.front());
                m_picture->update();
                if (!m_bTooltip) {
                    m_bTooltip = true;
                    m_picture->setToolTip(qs(app.loadString(IDS_PICTURE_TIP)));
                }
            } else {
                showDefaultPicture();
            }
            break;
        }
        // This kind takes its texts from the song item instead of reading a tag. A year or track
        // of 0 counts as not known and leaves the field blank.
        case 8:
            m_strTitle = song->m_strTitle;
            m_strArtist = song->m_strArtist;
            m_strAlbum = song->m_strAlbum;
            m_strGenre = song->m_strGenre;
            m_strComment = song->m_strComments;
            if (song->m_nTrackNumber != 0) m_strTrack = number(song->m_nTrackNumber);
            if (song->m_nYear != 0) m_strYear = number(song->m_nYear);
            showDefaultPicture();
            break;
        default:
            showDefaultPicture();
            break;
    }
    // A kind outside the table names nothing.
    static const UINT kinds[15] = {423, 424, 425, 427, 428, 426, 430, 431,
                                   429, 432, 433, 434, 435, 437, 438};
    // The string numbers do not run in the order of the media types: type 5 gives 426 and type 8
    // gives 429. A new type needs an entry in the table as well as a higher bound here and in the
    // array's size.
    if (song->m_nMediaType >= 0 && song->m_nMediaType < 15)
        m_strKind = app.loadString(kinds[song->m_nMediaType]);
    // Whole kilobytes, rounded down: 5,000,000 bytes give 4882. Dividing before the cast lets
    // files of more than 4 GB still fit into a DWORD.
    m_strSize = FormatSizeKB(static_cast<DWORD>(GetFileSizeBytes(m_strPath) / 1024));
    const int seconds = static_cast<int>(song->m_nDurationSeconds);
    // 245 seconds give 4 and 5, each followed by its unit text; the seconds are not padded with a
    // zero.
    m_strDuration = Format(u"%d%s %d%s", {seconds / 60, app.loadString(IDS_MINUTES), seconds % 60,
                                          app.loadString(IDS_SECONDS)});
    // A rate of 0 counts as unknown and leaves the field blank. Both rates are divided by 1000 for
    // display, so a bit rate of 192000 shows as 192.
    if (song->m_nBitRate != 0)
        m_strBitRate = Format(app.loadString(IDS_BIT_RATE), {song->m_nBitRate / 1000});
    if (song->m_nSamplingRate != 0)
        m_strSampleRate = Format(app.loadString(IDS_SAMPLE_RATE), {song->m_nSamplingRate / 1000});
    m_strChannels = app.loadString(song->m_nChannels == 1 ? IDS_MONO : IDS_STEREO);
    m_lblPath->m_strText = talmo::fs::displayPath(m_strPath);
    const std::pair<int, std::u16string*> fields[] = {
        {1020, &m_strTitle},     {1021, &m_strArtist},  {1023, &m_strAlbum},
        {1025, &m_strGenre},     {1022, &m_strYear},    {1024, &m_strTrack},
        {1090, &m_strComment},   {1079, &m_strKind},    {11001, &m_strSize},
        {11002, &m_strDuration}, {1072, &m_strBitRate}, {1073, &m_strSampleRate},
        {11005, &m_strChannels}};
    // One table serves edits and labels alike: the cast that does not fit the widget gives null,
    // so each value is set at most once, and a number without a widget is passed over.
    for (const auto& [id, value] : fields) {
        QWidget* w = control(id);
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(qs(*value));
        if (auto* l = qobject_cast<QLabel*>(w)) l->setText(qs(*value));
    }
    // The path text was assigned to a plain member above, which does not repaint the label by
    // itself.
    m_lblPath->update();
}

// The index must be a valid position in m_arrPictureFiles; the two callers ensure that by wrapping
// around the number of records. Asking for the current picture does nothing, which also covers a
// song with a single picture, where (0 + 1) % 1 is 0 again.
void CMI_General_Dialog::showPicture(int index) {
    const int c = m_nCurPicture;
    if (index == c) return;
    const std::u16string& file = m_arrPictureFiles[static_cast<std::size_t>(index)];
    if (!file.empty() && sheet_.app().fileExists(file)) {
        m_picture->hide();
        m_picture->setEnabled(true);
        m_picture->m_picture.Load(file);
        m_picture->update();
        m_picture->show();
        m_nCurPicture = index;
    } else {
        showDefaultPicture();
        m_btnPrevPicture->setEnabled(false);
    }
}

void CMI_General_Dialog::OnPrevPicture() {
    const int n = static_cast<int>(m_arrPictureRecords.size());
    if (n == 0) return;
    // Wraps backwards: with three pictures, stepping back from 0 leads to 2. Testing for a
    // negative value is needed because % would keep the minus sign.
    const int i = m_nCurPicture - 1 < 0 ? n - 1 : m_nCurPicture - 1;
    showPicture(i);
}

void CMI_General_Dialog::OnNextPicture() {
    const int n = static_cast<int>(m_arrPictureRecords.size());
    if (n == 0) return;
    // Wraps forwards: with three pictures, (2 + 1) % 3 leads from the last one back to 0.
    showPicture((m_nCurPicture + 1) % n);
}

// ---- the edit page -----------------------------------------------------------------------------

namespace {
// Title, artist, album, year, track, comment: the constructor's labels and the strings in
// UpdateData rely on this same order. The genre is missing because it sits in a combo box and is
// handled separately everywhere.
const int kModifyEdits[] = {1020, 1021, 1023, 1022, 1024, 1042};
}  // namespace

CMI_Modify_Dialog::CMI_Modify_Dialog(CSongLookupSheet& sheet) : sheet_(sheet) {
    CFindMusic& app = sheet_.app();
    auto* grid = new QGridLayout(this);
    m_lblPath = new CPathLabel(this);
    m_lblPath->setObjectName(QStringLiteral("3001"));
    grid->addWidget(m_lblPath, 0, 0, 1, 4);
    const UINT labels[] = {IDS_TITLE, IDS_ARTIST, IDS_ALBUM, IDS_YEAR, IDS_TRACK, IDS_COMMENT};
    for (int i = 0; i < 6; ++i) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::number(kModifyEdits[i]));
        auto* label = new QLabel(qs(app.loadString(labels[i])), this);
        label->setTextFormat(Qt::PlainText);
        // Title, artist and album take rows 1 to 3. Year and track share row 4, with the track
        // starting at column 2, and the comment goes to row 6 so that row 5 is left for the genre.
        const int row = i < 3 ? 1 + i : i == 5 ? 6 : 4;
        const int col = i == 4 ? 2 : 0;
        grid->addWidget(label, row, col);
        grid->addWidget(e, row, col + 1, 1, i == 3 || i == 4 ? 1 : 3);
        // textEdited reports typing only and stays silent on setText, so loading a song does not
        // enable Save through these fields.
        connect(e, &QLineEdit::textEdited, this, [this] { OnFieldChange(); });
    }
    m_cmbGenre = new QComboBox(this);
    m_cmbGenre->setObjectName(QStringLiteral("1100"));
    m_cmbGenre->setEditable(true);
    m_cmbGenre->setInsertPolicy(QComboBox::NoInsert);
    auto* genre = new QLabel(qs(app.loadString(IDS_GENRE)), this);
    genre->setTextFormat(Qt::PlainText);
    grid->addWidget(genre, 5, 0);
    grid->addWidget(m_cmbGenre, 5, 1, 1, 3);
    // Unlike the line edits, the combo box also signals changes made by code. Without the loading_
    // test, filling the list or showing a loaded genre would enable Save.
    connect(m_cmbGenre, &QComboBox::editTextChanged, this, [this] {
        if (!loading_) OnFieldChange();
    });
    connect(m_cmbGenre, &QComboBox::currentIndexChanged, this, [this] {
        if (!loading_) OnFieldChange();
    });
    auto* buttons = new QHBoxLayout;
    m_btnAutoSearch = new QPushButton(this);
    m_btnAutoSearch->setObjectName(QStringLiteral("3000"));
    m_btnSearchText = new QPushButton(this);
    m_btnSearchText->setObjectName(QStringLiteral("1002"));
    m_btnDeleteTag = new QPushButton(this);
    m_btnDeleteTag->setObjectName(QStringLiteral("1056"));
    m_btnSave = new QPushButton(this);
    m_btnSave->setObjectName(QStringLiteral("1091"));
    ApplyDialogTexts(*this, IDD_MODIFY_PAGE);
    for (QPushButton* b : {m_btnAutoSearch, m_btnSearchText, m_btnDeleteTag, m_btnSave}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    // Position 2 puts the stretch between the two search buttons on the left and the delete and
    // save buttons on the right.
    buttons->insertStretch(2);
    grid->addLayout(buttons, 8, 0, 1, 4);
    grid->setRowStretch(7, 1);
    grid->setColumnStretch(1, 1);
    connect(m_btnSave, &QPushButton::clicked, this, [this] { OnSave(); });
    connect(m_btnDeleteTag, &QPushButton::clicked, this, [this] { OnDeleteTag(); });
    connect(m_btnAutoSearch, &QPushButton::clicked, this, [this] { OnAutoSearch(); });
    connect(m_btnSearchText, &QPushButton::clicked, this, [this] { OnSearchText(); });
}

CMI_Modify_Dialog::~CMI_Modify_Dialog() {
    m_pTagReader = nullptr;
    m_pDisc = nullptr;
}

QLineEdit* CMI_Modify_Dialog::edit(int id) const {
    return findChild<QLineEdit*>(QString::number(id));
}

// m_bGenresFilled is set by LoadTagInfo and doubles as the mark that the page has been loaded; the
// sheet's OnShowItem relies on the same meaning.
bool CMI_Modify_Dialog::OnInitDialog() {
    if (m_bGenresFilled) return true;
    LoadTagInfo();
    return true;
}

// With true the controls go into the strings, with false the strings go into the controls. Code
// that changes the strings must end with the false direction, and code that uses them after the
// user could type must begin with the true one, as OnSave does.
void CMI_Modify_Dialog::UpdateData(bool save) {
    std::u16string* strings[] = {&m_strTitle, &m_strArtist, &m_strAlbum,
                                 &m_strYear,  &m_strTrack,  &m_strComment};
    if (save) {
        for (int i = 0; i < 6; ++i)
            *strings[i] = edit(kModifyEdits[i])->text().toStdU16String();
        m_strGenre = m_cmbGenre->currentText().toStdU16String();
        return;
    }
    loading_ = true;
    for (int i = 0; i < 6; ++i)
        edit(kModifyEdits[i])->setText(qs(*strings[i]));
    m_cmbGenre->setEditText(qs(m_strGenre));
    loading_ = false;
}

// Save can only be turned off here: with on set it keeps the state it has, since enabling it is up
// to an actual change in a field or a found match.
void CMI_Modify_Dialog::enableAll(bool on) {
    for (int id : kModifyEdits)
        edit(id)->setEnabled(on);
    m_cmbGenre->setEnabled(on);
    m_btnSave->setEnabled(on && m_btnSave->isEnabled());
    if (!on) m_btnSave->setEnabled(false);
    m_btnDeleteTag->setEnabled(on);
    m_btnAutoSearch->setEnabled(on);
}

// Begins with everything editable and Save off, then lets the song's file state and media type
// take rights away. The tag goes into the strings first and reaches the controls in one step at
// the end.
void CMI_Modify_Dialog::LoadTagInfo() {
    // A disc matched for the former song must not stay, as OnSave hands m_pDisc to the tag writer.
    m_pDisc = nullptr;
    for (std::u16string* s : {&m_strTitle, &m_strAlbum, &m_strArtist, &m_strComment, &m_strYear,
                              &m_strGenre, &m_strTrack, &m_strUniqueFileID, &m_strAlbumArtist})
        s->clear();
    m_btnSave->setEnabled(false);
    for (int id : kModifyEdits)
        edit(id)->setEnabled(true);
    m_cmbGenre->setEnabled(true);
    m_btnDeleteTag->setEnabled(true);
    m_btnAutoSearch->setEnabled(true);
    // The list is filled once in the page's lifetime. loading_ covers it because the first entry
    // added to a combo box changes its current index and so fires the signal.
    if (!m_bGenresFilled) {
        m_bGenresFilled = true;
        ComboGenreList target(*m_cmbGenre);
        loading_ = true;
        CMp3TagReader::FillGenreList(target);
        loading_ = false;
    }
    CSongItem* song = sheet_.m_pCurItem;
    if (!song) return;
    CFindMusic& app = sheet_.app();
    const HWND owner = app.m_hWndOwner;
    // The strings were emptied above, so a song whose file is gone shows its path with blank,
    // locked fields. The owner hears of it only if the item still claimed that the file exists.
    if (!app.fileExists(song->m_strPath)) {
        if (owner && song->m_bFileExists == 1) {
            song->m_bFileExists = 0;
            app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
        }
        enableAll(false);
        m_lblPath->m_strText = talmo::fs::displayPath(song->m_strPath);
        UpdateData(false);
        m_lblPath->update();
        return;
    }
    if (owner && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
    m_lblPath->m_strText = talmo::fs::displayPath(song->m_strPath);
    // Fields stay open only for source type 1 and a file that is not read-only; failing either one
    // locks the page.
    const auto editRule = [&] {
        if (song->m_nSourceType != 1 || CMp3TagReader::IsReadOnly(song->m_strPath))
            enableAll(false);
    };
    const auto takeTags = [this](auto& tag) {
        m_strTitle = tag.GetTitle();
        m_strArtist = tag.GetArtist();
        m_strAlbum = tag.GetAlbum();
        m_strGenre = tag.GetGenre();
        m_strYear = tag.GetYear();
        m_strTrack = tag.GetTrack();
        m_strComment = tag.GetComment();
        // The file's own identifier: a save without a look-up writes it back unchanged.
        m_strUniqueFileID = tag.GetUniqueFileId();
    };
    switch (song->m_nMediaType) {
        case 0:
        case 1:
        case 2: {
            CMp3Tag tag;
            if (tag.Read(song->m_strPath)) takeTags(tag);
            editRule();
            break;
        }
        case 5: {
            m_btnDeleteTag->setEnabled(true);
            CWmaTag tag;
            if (tag.Read(song->m_strPath)) takeTags(tag);
            editRule();
            break;
        }
        // Tags are read as for type 5, but the page is locked whatever the source type or the
        // file's attributes are.
        case 6: {
            m_btnDeleteTag->setEnabled(false);
            CWmaTag tag;
            if (tag.Read(song->m_strPath)) takeTags(tag);
            enableAll(false);
            break;
        }
        case 8:
            m_strTitle = song->m_strTitle;
            m_strArtist = song->m_strArtist;
            m_strAlbum = song->m_strAlbum;
            m_strGenre = song->m_strGenre;
            if (song->m_nYear != 0) m_strYear = number(song->m_nYear);
            if (song->m_nTrackNumber != 0) m_strTrack = number(song->m_nTrackNumber);
            m_strComment = song->m_strComments;
            enableAll(false);
            break;
        case 4:
            enableAll(false);
            break;
        default:
            break;
    }
    // Remembers what was loaded, so that OnSave can tell a track or genre the user left alone from
    // one that was changed.
    m_strLoadedTrack = m_strTrack;
    m_strLoadedGenre = m_strGenre;
    UpdateData(false);
    m_lblPath->update();
}

void CMI_Modify_Dialog::OnFieldChange() {
    if (!loading_) m_btnSave->setEnabled(true);
}

// Works in a fixed order: take over the fields, check their lengths, check the file, write the
// tag, then update the song item and tell the owner. OnDeleteTag uses it too, so it must cope with
// fields that are all empty and must not depend on the Save button having been enabled.
void CMI_Modify_Dialog::OnSave() {
    UpdateData(true);
    CFindMusic& app = sheet_.app();
    struct Limit {
        const std::u16string* text;
        UINT name;
        QWidget* control;
    };
    const Limit limits[] = {{&m_strTitle, IDS_TITLE, edit(1020)},
                            {&m_strArtist, IDS_ARTIST, edit(1021)},
                            {&m_strAlbum, IDS_ALBUM, edit(1023)},
                            {&m_strGenre, IDS_GENRE, m_cmbGenre},
                            {&m_strYear, IDS_YEAR, edit(1022)}};
    // This check comes before Save is disabled, so after a refusal the user can shorten the marked
    // field and press Save again. Track and comment have no limit here.
    for (const Limit& l : limits) {
        if (static_cast<int>(l.text->size()) > kLongestField) {
            AppMessageBox(app, Format(app.loadString(IDS_TOO_LONG), {app.loadString(l.name)}),
                          MB_ICONSTOP, nullptr);
            l.control->setFocus();
            return;
        }
    }
    SetBusyCursor(9);
    // The destructor restores the cursor on every way out. The message boxes below reset it
    // earlier themselves, because the box would otherwise run under the busy cursor.
    struct End {
        ~End() { SetBusyCursor(0); }
    } end;
    m_btnSave->setEnabled(false);
    CSongItem* song = sheet_.m_pCurItem;
    if (!song) return;
    const HWND owner = app.m_hWndOwner;
    if (!app.fileExists(song->m_strPath)) {
        if (owner && song->m_bFileExists == 1) {
            song->m_bFileExists = 0;
            app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
        }
        return;
    }
    if (owner && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
    // A genre left as loaded is written back in exactly that form. A changed one that the genre
    // list knows takes the list's own spelling, and any other text stays as typed.
    const auto normaliseGenre = [this] {
        if (m_strGenre == m_strLoadedGenre) return;
        const int index = CMp3TagReader::GenreIndex(m_strGenre);
        if (index >= 0) m_strGenre = CMp3TagReader::GenreName(index);
    };
    // The track is passed on as a number, which cannot show whether its text was edited. trackKept
    // tells the writer that separately: it is true when the text still equals what LoadTagInfo
    // found.
    const int track = LeadingNumber(m_strTrack);
    const bool trackKept = m_strTrack == m_strLoadedTrack;
    int result = 0;
    bool written = false;
    const int kind = song->m_nMediaType;
    if (kind == 5) {
        // For this kind the owner has to be asked whether the song is playing, so nothing is saved
        // without one. The answer 1 ends the save before the file is touched.
        if (!owner) return;
        if (app.sendMessage(owner, UWM_SONGINFO_IS_PLAYING, 0, reinterpret_cast<LPARAM>(song)) ==
            1) {
            SetBusyCursor(0);
            AppMessageBox(app, app.loadString(IDS_CANNOT_WRITE), MB_ICONSTOP, nullptr);
            return;
        }
        normaliseGenre();
        try {
            CWmaTag tag;
            result = tag.Write(song->m_strPath, m_strTitle, m_strArtist, m_strAlbum, m_strGenre,
                               m_strYear, m_strComment, track, m_strUniqueFileID, trackKept);
        } catch (...) {
            // Marks an exception, as opposed to an error code returned by Write. The message below
            // shows it as 0 instead of this large number.
            result = 0x7FFFFFFF;
        }
        written = true;
    } else if (kind >= 0 && kind <= 2) {
        normaliseGenre();
        try {
            CMp3Tag tag;
            result = tag.Write(song->m_strPath, m_strTitle, m_strArtist, m_strAlbum, m_strGenre,
                               m_strYear, m_strComment, m_pDisc.get(), track, m_strUniqueFileID,
                               trackKept);
        } catch (...) {
            result = 0x7FFFFFFF;
        }
        written = true;
    }
    if (written) {
        // The result 0 means written, 1 has a message of its own, and any other value is put into
        // the general error text.
        if (result == 1) {
            SetBusyCursor(0);
            AppMessageBox(app, app.loadString(IDS_CANNOT_WRITE), MB_ICONSTOP, nullptr);
            return;
        }
        if (result != 0) {
            SetBusyCursor(0);
            AppMessageBox(
                app, Format(app.loadString(IDS_WRITE_ERROR), {result == 0x7FFFFFFF ? 0 : result}),
                MB_ICONSTOP, nullptr);
            return;
        }
        // Reached only after a successful write, so the song item never runs ahead of its file. An
        // empty title is replaced in the item by one made from the file name, while the tag keeps
        // the empty title it was given.
        song->m_strTitle = m_strTitle.empty() ? TitleFromFileName(song->m_strPath) : m_strTitle;
        song->m_strArtist = m_strArtist;
        song->m_strAlbum = m_strAlbum;
        song->m_strGenre = m_strGenre;
        song->m_strComments = m_strComment;
        song->m_nYear = LeadingNumber(m_strYear);
        SongUniqueFileId(*song) = m_strUniqueFileID;
        song->m_nTrackNumber = track;
        sheet_.RefreshGeneralPage();
        // Reading the tag back makes the written track and genre the new basis for the comparisons
        // above. It also releases the matched disc and leaves Save off until the next change.
        if (kind >= 0 && kind <= 2) LoadTagInfo();
        m_btnDeleteTag->setEnabled(true);
    }
    if (owner) app.sendMessage(owner, UWM_SONGINFO_FILE_UPDATED, 0, reinterpret_cast<LPARAM>(song));
}

// There is no separate delete operation: the fields are emptied and saved like an ordinary edit,
// with the same checks, messages and notice to the owner.
void CMI_Modify_Dialog::OnDeleteTag() {
    CFindMusic& app = sheet_.app();
    if (AppMessageBox(app, app.loadString(IDS_DELETE_TAG_ASK), MB_YESNO | MB_ICONQUESTION,
                      nullptr) != IDYES)
        return;
    SetBusyCursor(9);
    // Emptying the genre box fires its change signal, which would enable Save in the middle of
    // this.
    loading_ = true;
    for (int id : kModifyEdits)
        edit(id)->clear();
    m_cmbGenre->setEditText(QString());
    loading_ = false;
    // These values have no control on the page, so OnSave's UpdateData cannot empty them. A kept
    // identifier or disc would be handed to the writer along with the blank fields.
    m_strAlbumArtist.clear();
    m_strUniqueFileID.clear();
    m_pDisc = nullptr;
    OnSave();
    SetBusyCursor(0);
}

// ---- look-ups ----------------------------------------------------------------------------------

bool CMI_Modify_Dialog::checkSongFile(CSongItem* song) {
    // Keeps the item's flag and the owner up to date in the way the sheet's reconcile does, and in
    // addition answers whether the file is there. Both searches stop silently on false.
    CFindMusic& app = sheet_.app();
    const HWND owner = app.m_hWndOwner;
    if (!app.fileExists(song->m_strPath)) {
        if (owner && song->m_bFileExists == 1) {
            song->m_bFileExists = 0;
            app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
        }
        return false;
    }
    if (owner && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        app.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
    return true;
}

// Answers 1 with the reader in m_pTagReader, or 0. The early returns leave that member as it was,
// which is why the look-ups set it to null before calling.
int CMI_Modify_Dialog::CreateTagReader(int fromDialog) {
    CSongItem* song = sheet_.m_pCurItem;
    if (!song) return 0;
    CLSID clsid;
    if (song->m_nMediaType >= 0 && song->m_nMediaType <= 2)
        clsid = CLSID_MusicTagObject;
    else if (song->m_nMediaType == 5)
        clsid = CLSID_WmaTagObject;
    else
        return 0;
    com::ComPtr<IMusicTagObject> tag;
    if (FAILED(tag.createInstance(clsid)) || !tag) return 0;
    m_pTagReader = com::ComPtr<IUnknown>(static_cast<IUnknown*>(tag.get()));
    // With fromDialog set the file's tag is not loaded, so the search rests on the words the user
    // typed. If loading fails, the object is dropped instead of being used without its contents.
    if (!fromDialog && FAILED(tag->Load(com::Bstr(song->m_strPath).get(), 1))) {
        m_pTagReader = nullptr;
        return 0;
    }
    return 1;
}

// Answers -2 when there is no list, otherwise what the chooser says: the row + 1, -1 for its
// search button or 0 for cancel. The extra reference in held keeps the list alive while the modal
// dialog runs.
int CMI_Modify_Dialog::ShowMatchList(IIdentifyDiscList* list) {
    if (!list) return -2;
    com::ComPtr<IIdentifyDiscList> held(list);
    SetBusyCursor(9);
    CMatchList_Dlg dialog(sheet_.app(), this);
    // The sheet's own control goes before the application's; afterLookup and FillFromDisc choose
    // the same way, so list, disc and details come from one control.
    dialog.m_pControl = sheet_.m_pControl ? sheet_.m_pControl : sheet_.app().m_pControl;
    dialog.m_pDiscs = held;
    SetBusyCursor(0);
    // When runChooser is set it answers in place of the modal dialog and has to use the same
    // result values.
    return runChooser ? runChooser(dialog) : dialog.DoModal();
}

int CMI_Modify_Dialog::ShowSingleMatch(IIdentifyDisc* disc) {
    if (!disc) return -2;
    com::ComPtr<IIdentifyDisc> held(disc);
    SetBusyCursor(9);
    CMatchList_Dlg dialog(sheet_.app(), this);
    dialog.m_pControl = sheet_.m_pControl ? sheet_.m_pControl : sheet_.app().m_pControl;
    dialog.m_bSingleDisc = 1;
    dialog.m_pDisc = held;
    SetBusyCursor(0);
    return runChooser ? runChooser(dialog) : dialog.DoModal();
}

// What a look-up's status leads to: the chooser over one match or over the list.
int CMI_Modify_Dialog::afterLookup(LONG status, bool textLookup) {
    // Passes on the answers of the chooser, with -2 for a failure. m_pDisc is set only when the
    // result is 1 or more, which is what FillFromDisc depends on.
    ICDDBControl* control =
        sheet_.m_pControl ? sheet_.m_pControl.get() : sheet_.app().m_pControl.get();
    if (!control) return -2;
    // The two kinds of look-up read the status differently. A text look-up takes 2 and 5 as a list
    // and anything else as one match; a fingerprint look-up takes only kIdentifyOneMatch as one
    // match and everything else as a list.
    const bool single = textLookup ? !(status == 2 || status == 5) : status == kIdentifyOneMatch;
    if (!single) {
        com::ComPtr<IIdentifyDiscList> list;
        if (FAILED(control->GetMatchList(list.put())) || !list) return -2;
        const int r = ShowMatchList(list.get());
        if (r < 1) return r;
        com::ComPtr<IIdentifyDisc> item, disc;
        // The chooser's answer is already the row + 1 and goes to get_Item unchanged: the first
        // row, 0, asks for item 1.
        if (FAILED(list->get_Item(r, item.put())) || !item) return -2;
        // The list entry is exchanged for the disc that FillFromDisc will read. The result is then
        // 1 whichever row was chosen, because callers only test for 1 or more.
        if (FAILED(control->GetMatchDisc(item.get(), 0, disc.put())) || !disc) return -2;
        m_pDisc = disc;
        return 1;
    }
    com::ComPtr<IIdentifyDisc> match;
    if (FAILED(control->GetMatch(match.put()))) return -2;
    if (!match) return -2;
    const int r = ShowSingleMatch(match.get());
    if (r >= 1) m_pDisc = match;
    return r;
}

// Searches by words. OnSearchText passes the typed ones with fromDialog set; OnAutoSearch passes
// three empty strings and 0, so that the file's own tag is the query.
int CMI_Modify_Dialog::LookupText(const std::u16string& path, const std::u16string& t1,
                                  const std::u16string& t2, const std::u16string& t3,
                                  int fromDialog) {
    CFindMusic& app = sheet_.app();
    if (!app.m_pManager) return -2;
    m_pTagReader = nullptr;
    // The answer can be ignored: without a reader the loop below gives up as soon as there is a
    // word to set, and with no words the look-up still has the path.
    CreateTagReader(fromDialog);
    auto tag = m_pTagReader.as<IMusicTagObject>();
    const std::pair<HRESULT (IMusicTagObject::*)(BSTR), const std::u16string*> hints[] = {
        {&IMusicTagObject::put_FirstTermHint, &t1},
        {&IMusicTagObject::put_ArtistHint, &t2},
        {&IMusicTagObject::put_TitleHint, &t3}};
    for (const auto& [setter, term] : hints) {
        if (term->empty()) continue;
        if (!tag || FAILED((tag.get()->*setter)(com::Bstr(*term).get()))) return -2;
    }
    LONG status = kIdentifyNoMatch;
    const HRESULT hr = app.m_pManager->LookupFile(nullptr, com::Bstr(path).get(),
                                                  m_pTagReader.get(), kLookupText, 0, &status);
    // Keeps the highest fault value over all attempts of one search, so a later attempt cannot
    // hide it. The callers reset the member before they start.
    m_nFault = std::max(m_nFault, LookupFaultOf(hr));
    if (FAILED(hr) || status == kIdentifyNoMatch) return -2;
    return afterLookup(status, true);
}

// The fingerprint comes first; if it cannot be made, the answer is -2 before LookupFile is called
// and m_nFault stays as it was. With withText the path and the file's tag go along in the same
// request.
int CMI_Modify_Dialog::waveFormLookup(const std::u16string& path, bool withText) {
    CFindMusic& app = sheet_.app();
    if (!app.m_pManager) return -2;
    com::ComPtr<IFingerprintBuilder> builder;
    if (FAILED(app.m_pManager->CreateFingerprintBuilder(0, builder.put())) || !builder) return -2;
    com::ComPtr<IUnknown> print;
    if (FAILED(app.CallGetFingerprint(path.c_str(), builder.get(), print.put(), nullptr)))
        return -2;
    if (withText) {
        m_pTagReader = nullptr;
        CreateTagReader(0);
    }
    LONG status = kIdentifyNoMatch;
    const HRESULT hr =
        app.m_pManager->LookupFile(print.get(), withText ? com::Bstr(path).get() : nullptr,
                                   withText ? m_pTagReader.get() : nullptr,
                                   withText ? kLookupBoth : kLookupWaveForm, 0, &status);
    m_nFault = std::max(m_nFault, LookupFaultOf(hr));
    if (FAILED(hr) || status == kIdentifyNoMatch) return -2;
    return afterLookup(status, false);
}

int CMI_Modify_Dialog::LookupWaveForm(const std::u16string& path) {
    return waveFormLookup(path, false);
}

int CMI_Modify_Dialog::LookupWaveFormAndText(const std::u16string& path) {
    return waveFormLookup(path, true);
}

void CMI_Modify_Dialog::FillFromDisc() {
    CFindMusic& app = sheet_.app();
    ICDDBControl* control = sheet_.m_pControl ? sheet_.m_pControl.get() : app.m_pControl.get();
    IIdentifyDisc* D = m_pDisc.get();
    // The lambda lets any step give up with a return while the two lines after it still run. What
    // was read up to that point is shown and can be saved; the remaining strings keep their former
    // values.
    [&] {
        if (!D) return;
        com::Bstr b;
        if (SUCCEEDED(D->get_Title(b.put()))) m_strAlbum = b.str();
        if (SUCCEEDED(D->get_Artist(b.put()))) m_strAlbumArtist = b.str();
        LONG tracks = 0;
        if (FAILED(D->get_TrackCount(&tracks))) return;
        const LONG n = MatchedTrack(D);
        // Without a matched track only the album and the album artist are taken, as the remaining
        // values belong to a track.
        if (n == 0) return;
        com::Bstr id;
        // The identifier has no field on the page; it waits in the string until OnSave writes it
        // to the tag and the song item.
        if (control && SUCCEEDED(control->GetUniqueFileID(D, n, id.put())))
            m_strUniqueFileID = id.str();
        com::ComPtr<IIdentifyTrack> T;
        if (FAILED(D->GetTrack(n, T.put())) || !T) return;
        // An empty track title leaves the present one standing, whereas an empty track artist is
        // replaced by the artist of the disc.
        if (SUCCEEDED(T->get_Title(b.put())) && !b.str().empty()) m_strTitle = b.str();
        if (SUCCEEDED(T->get_Artist(b.put())) && !b.str().empty())
            m_strArtist = b.str();
        else
            m_strArtist = m_strAlbumArtist;
        com::ComPtr<IIdentifyGenreList> genres;
        if (!control || FAILED(control->GetGenreList(0, genres.put())) || !genres) return;
        com::Bstr genreId, name;
        // The disc carries only a genre number, whose name comes from the control's list. When
        // there is no number or the list does not know it, the text for an unknown genre is used.
        D->get_GenreId(genreId.put());
        if (!genreId.str().empty() && SUCCEEDED(genres->GetName(genreId.get(), name.put())))
            m_strGenre = name.str();
        else
            m_strGenre = app.loadString(IDS_UNKNOWN_GENRE);
        // The track's own year is preferred and the disc's year fills a gap. The comment below
        // follows the same rule.
        m_strYear = SUCCEEDED(T->get_Year(b.put())) ? b.str() : std::u16string();
        if (m_strYear.empty() && SUCCEEDED(D->get_Year(b.put()))) m_strYear = b.str();
        m_strTrack = number(static_cast<int>(n));
        m_strComment = SUCCEEDED(T->get_Disambiguation(b.put())) ? b.str() : std::u16string();
        if (m_strComment.empty() && SUCCEEDED(D->get_Disambiguation(b.put())))
            m_strComment = b.str();
    }();
    UpdateData(false);
    m_btnSave->setEnabled(true);
}

void CMI_Modify_Dialog::OnSearchText(bool) {
    // Created outside the loop so that the words typed last are still there when the dialog comes
    // up again.
    CSearchInput_Dlg dialog;
    for (;;) {
        const int answer = runSearch ? runSearch(dialog) : dialog.DoModal();
        if (answer != IDOK) return;
        CSongItem* song = sheet_.m_pCurItem;
        if (!song) return;
        if (!checkSongFile(song)) return;
        // Handles pending events, such as the repaint after the dialog has closed, before the
        // look-up holds up the thread.
        QCoreApplication::processEvents();
        // Drops what an earlier match left behind, since the disc and the identifier would go into
        // the file on a save. The fault value starts afresh because the look-ups can only raise
        // it.
        m_pDisc = nullptr;
        m_strUniqueFileID.clear();
        m_strAlbumArtist.clear();
        m_nFault = kLookupFaultNone;
        SetBusyCursor(9);
        const int r = LookupText(song->m_strPath, dialog.m_strFirst, dialog.m_strSecond,
                                 dialog.m_strThird, 1);
        SetBusyCursor(0);
        // The chooser's search button leads straight back to the word dialog, without the question
        // at the end of the loop.
        if (r == -1) continue;
        if (r == 0) {
            m_btnSave->setEnabled(false);
            return;
        }
        if (r >= 1) {
            FillFromDisc();
            return;
        }
        CFindMusic& app = sheet_.app();
        // If the service could not be reached, other words would not help, so the search ends with
        // a warning instead of an offer to try again.
        if (m_nFault == kLookupFaultUnreachable) {
            AppMessageBox(app, LookupFaultText(app.loadString, m_nFault), MB_OK | MB_ICONWARNING,
                          nullptr);
            return;
        }
        if (AppMessageBox(app, app.loadString(IDS_SEARCH_AGAIN), MB_YESNO | MB_ICONINFORMATION,
                          nullptr) != IDYES)
            return;
    }
}

void CMI_Modify_Dialog::OnAutoSearch() {
    CSongItem* song = sheet_.m_pCurItem;
    if (!song) return;
    if (!checkSongFile(song)) return;
    QCoreApplication::processEvents();
    m_pDisc = nullptr;
    m_strUniqueFileID.clear();
    m_strAlbumArtist.clear();
    m_nFault = kLookupFaultNone;
    // Goes from the fullest query to the plainest: fingerprint with the file's tag, fingerprint
    // alone, tag alone. Only -2 leads on to the next attempt; a choice, a cancel or the search
    // button ends the loop.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SetBusyCursor(9);
        int r = -2;
        if (attempt == 1)
            r = LookupWaveFormAndText(song->m_strPath);
        else if (attempt == 2)
            r = LookupWaveForm(song->m_strPath);
        else
            r = LookupText(song->m_strPath, u"", u"", u"", 0);
        SetBusyCursor(0);
        // The user asked for a search by words in the chooser, so the manual search takes over and
        // the remaining attempts are dropped.
        if (r == -1) {
            OnSearchText();
            return;
        }
        if (r == 0) {
            m_btnSave->setEnabled(false);
            return;
        }
        if (r >= 1) {
            FillFromDisc();
            return;
        }
    }
    // Reached only when all three attempts gave -2, so there is no match to save.
    m_btnSave->setEnabled(false);
    CFindMusic& app = sheet_.app();
    if (m_nFault == kLookupFaultUnreachable) {
        AppMessageBox(app, LookupFaultText(app.loadString, m_nFault), MB_OK | MB_ICONWARNING,
                      nullptr);
        return;
    }
    // Without a key only the texts were searched: say so before offering a search by text.
    std::u16string ask = app.loadString(IDS_SEARCH_AGAIN);
    // The explanation is put in front of the usual question, separated by a blank line, so the
    // user still answers a single box.
    if (m_nFault == kLookupFaultNoKey)
        ask = LookupFaultText(app.loadString, m_nFault) + u"\n\n" + ask;
    if (AppMessageBox(app, ask, MB_YESNO | MB_ICONINFORMATION, nullptr) == IDYES) OnSearchText();
}

}  // namespace talmo::songinfo
