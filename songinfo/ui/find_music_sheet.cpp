/*
 * Runs the modal sheet that shows the results of a song lookup and writes the accepted tags to the
 * files. The sheet fills only the page it starts on: one page saves ticked matches as a batch
 * behind a progress window, the other takes one file at a time through candidates, a text search
 * and hand edits. Both work on the maps of the shared CFindMusic object, choose the tag writer by
 * media type, and update the song record before the host window is told. DoModal prepares the
 * sheet before it enters the event loop, and list rows carry keys or indexes back into those maps.
 */
#include "ui/find_music_sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "common/dialog_texts.h"
#include "common/resources.h"
#include "genre_combo.h"
#include "songinfo/mp3_tag.h"
#include "songinfo/mp3_tag_reader.h"
#include "songinfo/wma_tag.h"
#include "songlookup_util.h"
#include "ui/dialog_util.h"
#include "ui/lookup_dialogs.h"
#include "win/path.h"

namespace talmo::songinfo {

namespace {

// The page area of the sheet (the template size of both pages).
constexpr int kPageWidth = 600;
constexpr int kPageHeight = 360;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;

// Runs pending events while a long job holds the UI thread, so that the progress window repaints
// and a click on its Cancel can arrive. Handlers of other widgets can run inside this call as
// well, so OnSave has to disable the sheet before its loop.
void pump() {
    QCoreApplication::processEvents();
}

// The field lengths a save refuses, in the order they are tested.
constexpr int kLongestField = 254;

}  // namespace

// ---- the sheet ---------------------------------------------------------------------------------

CFindMusicSheet::CFindMusicSheet(CFindMusic& app, std::u16string caption, HWND, int startPage)
    : QDialog(QApplication::activeWindow()),
      m_nStartPage(startPage),
      app_(app),
      caption_(std::move(caption)) {
    setWindowModality(Qt::ApplicationModal);
    setWindowIcon(OwnIcon());
    m_stcLine = new QFrame(this);
    m_stcLine->setFrameStyle(QFrame::Box | QFrame::Sunken);
    m_stcNoMatchCount = new QLabel(this);
    m_stcNoMatchCount->setTextFormat(Qt::PlainText);
    m_stcNoMatchCount->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_btnFindTrack = new QPushButton(qs(app_.loadString(IDS_TRACK_SHEET_TITLE)), this);
    m_btnFindTrack->setObjectName(QStringLiteral("1058"));
    // In a QDialog a push button is auto-default unless told otherwise, and would take the default
    // role from OK while it has the focus.
    m_btnFindTrack->setAutoDefault(false);
    m_bmpBanner = LoadBundleBitmap(149);
    m_tabs = new QStackedWidget(this);
    m_pageMatch = new CFindMusic_Match_Dlg(app_, *this);
    m_pageNoMatch = new CFindMusic_NoMatch_Dlg(app_, *this);
    // The order of these two calls fixes the page numbers: index 0 is the match page and index 1
    // the no-match page, which is how OnInitDialog selects them from m_nStartPage.
    m_tabs->addWidget(m_pageMatch);
    m_tabs->addWidget(m_pageNoMatch);
    m_btnOk = new QPushButton(qs(app_.loadString(IDS_OK)), this);
    m_btnOk->setObjectName(QStringLiteral("1"));
    m_btnOk->setDefault(true);
    m_btnCancel = new QPushButton(qs(app_.loadString(IDS_CANCEL)), this);
    m_btnCancel->setObjectName(QStringLiteral("2"));
    connect(m_btnOk, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_btnFindTrack, &QPushButton::clicked, this, [this] { OnFindTrack(); });
    // The property sheet's own frame: the tab area, then OK and Cancel at the bottom right.
    m_tabs->setGeometry(7 + 4, 7 + 24, kPageWidth, kPageHeight);
    // With the constants above, buttonsTop is 7 + 360 + 28 + 7 = 402 and clientWidth 7 + 600 + 8 +
    // 7 = 622. Cancel then starts at x = 540 and OK at 459, and the client area is 622 by 432.
    // ArrangeControls starts from these values, so a change here moves its controls too.
    const int buttonsTop = 7 + kPageHeight + 28 + 7;
    const int clientWidth = 7 + kPageWidth + 8 + 7;
    m_btnCancel->setGeometry(clientWidth - 7 - kButtonWidth, buttonsTop, kButtonWidth,
                             kButtonHeight);
    m_btnOk->setGeometry(clientWidth - 7 - 2 * kButtonWidth - 6, buttonsTop, kButtonWidth,
                         kButtonHeight);
    setFixedSize(clientWidth, buttonsTop + kButtonHeight + 7);
    // Installed on the application, not on the sheet, so that keys are seen before the focused
    // child gets them. It comes last because eventFilter uses m_tabs, which must exist by then.
    qApp->installEventFilter(this);
}

CFindMusicSheet::~CFindMusicSheet() {
    // Undoes the constructor's installEventFilter before the sheet's children are destroyed.
    qApp->removeEventFilter(this);
}

bool CFindMusicSheet::OnInitDialog() {
    // A second run must do nothing: ArrangeControls enlarges the sheet from its current size, so
    // repeating it would make the sheet grow again and shift the buttons once more.
    if (initialised_) return true;
    initialised_ = true;
    ArrangeControls();
    // The start page picks the caption, and m_strText is appended after the fixed middle part.
    const std::u16string title =
        app_.loadString(m_nStartPage == 0 ? IDS_ALBUM_SHEET_TITLE : IDS_TRACK_SHEET_TITLE) +
        u" (UNICODE) - " + app_.m_strText;
    setWindowTitle(qs(title));
    m_tabs->setCurrentIndex(m_nStartPage == 0 ? 0 : 1);
    // A page is made when it is first shown: the other one never is.
    if (m_nStartPage == 0)
        m_pageMatch->OnInitDialog();
    else
        m_pageNoMatch->OnInitDialog();
    return true;
}

void CFindMusicSheet::ArrangeControls() {
    // Without a banner H is 0 and the layout simply moves up; every vertical position below is
    // counted from H.
    const int H = m_bmpBanner.isNull() ? 0 : m_bmpBanner.height();
    const QRect C = rect();
    // C was taken before the resize, so the later uses of C.width() still mean the old width. For
    // 622 by 432 the sheet becomes 624 by 439 + H.
    setFixedSize(C.width() + 2, C.height() + H + 7);
    // R is Cancel's place, 5 to the left and below the banner: (535, 402 + H), 75 by 23. Cancel
    // itself is hidden and disabled, and OK takes this place, 5 higher. The label and the Find
    // Track button are placed from R as well.
    const QRect R = m_btnCancel->geometry().translated(-5, H);
    m_btnCancel->setEnabled(false);
    m_btnCancel->hide();
    m_btnOk->setGeometry(R.left(), R.top() - 5, R.width(), R.height());
    const int count = static_cast<int>(app_.m_arrNoMatch.size());
    m_stcNoMatchCount->setText(qs(
        Format(app_.loadString(m_nStartPage == 0 ? IDS_NO_MATCH_COUNT_ALBUM : IDS_NO_MATCH_COUNT),
               {count})));
    // With R.left() = 535 the label is 535 - 150 - 25 = 360 wide. QRect::bottom() is top + height
    // - 1, so the + 1 gives the full height of 23 + 15 = 38.
    m_stcNoMatchCount->setGeometry(10, R.top() - 15, R.left() - 2 * R.width() - 25,
                                   R.bottom() + 1 - (R.top() - 15));
    // The button runs from 535 - 150 - 10 = 375 over 158 pixels to 533, which leaves a gap of 2
    // before OK.
    m_btnFindTrack->setGeometry(R.left() - 2 * R.width() - 10, R.top() - 5, 2 * R.width() + 8,
                                R.height());
    // A sheet that starts on the no-match page has nowhere further to go, so the button is both
    // hidden and disabled.
    if (m_nStartPage == 1) {
        m_btnFindTrack->hide();
        m_btnFindTrack->setEnabled(false);
    }
    m_stcLine->setGeometry(0, H + 1, C.width(), 2);
    // The hidden tab control sits at (5, H - 10); the pages fill its display area.
    m_tabs->move(5 + 4, H - 10 + 24);
}

// Returns the value given to done(): 1 from OnFindTrack, 2 from OnOK, IDCANCEL from the close box.
// OnInitDialog runs before exec(), so size, caption and page are settled before the sheet appears.
int CFindMusicSheet::DoModal() {
    TraceLine(u"CFindMusicSheet: start page " +
              Format(u"%d, matches %d, no match %d",
                     {m_nStartPage, static_cast<int>(app_.m_mapMatch.size()),
                      static_cast<int>(app_.m_arrNoMatch.size())}));
    OnInitDialog();
    return exec();
}

void CFindMusicSheet::paintEvent(QPaintEvent*) {
    if (m_bmpBanner.isNull()) return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), m_bmpBanner);
}

void CFindMusicSheet::closeEvent(QCloseEvent* event) {
    // The close box ends the sheet like its (hidden) Cancel.
    event->accept();
    // This way out asks nothing about unsaved matches, unlike OnOK.
    done(IDCANCEL);
}

// As the filter sits on the application, it is called for objects of other windows too, such as a
// message box; FilterSheetKeys lets their keys pass. While the match page is shown `comment` is
// null, and Enter is then swallowed everywhere in the sheet.
bool CFindMusicSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only the no-match page's comment field takes Enter.
    QLineEdit* comment = m_pageNoMatch && m_tabs->currentWidget() == m_pageNoMatch
                             ? m_pageNoMatch->edit(1042)
                             : nullptr;
    return FilterSheetKeys(this, watched, event, comment);
}

namespace {
// A match is unsaved while its bSaved is 0. Null entries are passed over, so an empty map or one
// with only null entries gives false.
bool anyUnsaved(const CFindMusic& app) {
    for (auto it = app.m_mapMatch.rbegin(); it != app.m_mapMatch.rend(); ++it)
        if (it->second && !it->second->bSaved) return true;
    return false;
}
}  // namespace

// Hands the unsaved matches over to the no-match list and ends the sheet with 1. Any answer other
// than IDYES leaves the sheet open and both collections unchanged.
void CFindMusicSheet::OnFindTrack() {
    if (m_nStartPage == 0 && anyUnsaved(app_) &&
        AppMessageBox(app_, app_.loadString(IDS_FIND_TRACK_ASK), MB_YESNO | MB_ICONINFORMATION,
                      nullptr) != IDYES)
        return;
    // The map is walked from the highest key down, so the paths are appended in that order: with
    // keys 1, 2 and 3 and only 2 saved, the path of 3 goes in first, then that of 1. The entries
    // stay in m_mapMatch, and no check for duplicates is made.
    for (auto it = app_.m_mapMatch.rbegin(); it != app_.m_mapMatch.rend(); ++it)
        if (it->second && !it->second->bSaved) app_.m_arrNoMatch.push_back(it->second->strPath);
    done(1);
}

// Only the match page has matches to lose, so only there is the question asked; any answer but
// IDYES keeps the sheet open.
void CFindMusicSheet::OnOK() {
    if (m_nStartPage == 0 && anyUnsaved(app_) &&
        AppMessageBox(app_, app_.loadString(IDS_OK_ASK), MB_YESNO | MB_ICONINFORMATION, nullptr) !=
            IDYES)
        return;
    done(2);
}

// ---- the match page ----------------------------------------------------------------------------

CFindMusic_Match_Dlg::CFindMusic_Match_Dlg(CFindMusic& app, CFindMusicSheet& sheet)
    : app_(app), sheet_(sheet) {
    m_listMatch = new CCheckListCtrl(this);
    m_listMatch->setObjectName(QStringLiteral("3002"));
    m_listMatch->setGeometry(7, 7, kPageWidth - 14, kPageHeight - 50);
    m_btnResult = new QPushButton(this);
    m_btnResult->setObjectName(QStringLiteral("3003"));
    m_btnResult->setFlat(true);
    m_btnResult->setGeometry(7, kPageHeight - 35, 360, kButtonHeight);
    m_btnSave = new QPushButton(this);
    m_btnSave->setObjectName(QStringLiteral("3004"));
    // The buttons were created without a text, and this call is given the page and its template
    // id, so it has to come after they exist and have their object names.
    ApplyDialogTexts(*this, IDD_MATCH_PAGE);
    m_btnSave->setAutoDefault(false);
    m_btnSave->setGeometry(kPageWidth - 7 - kButtonWidth, kPageHeight - 35, kButtonWidth,
                           kButtonHeight);
    connect(m_btnSave, &QPushButton::clicked, this, [this] { OnSave(); });
}

bool CFindMusic_Match_Dlg::OnInitDialog() {
    m_listMatch->SetImageList(OwnBitmap(3023));
    m_listMatch->m_bTipFromItem = 1;
    // The list hands back the row's item data, which is the match key stored below, not the row
    // number.
    m_listMatch->tipProvider = [this](DWORD_PTR key) { return GetItemTipText(key); };
    int W = m_listMatch->width();
    const int n = static_cast<int>(app_.m_mapMatch.size());
    const int rowHeight = std::max(16, m_listMatch->fontMetrics().height()) + 2;
    const int headerHeight = m_listMatch->header().sizeHint().height();
    // The list is 360 - 50 = 310 high. With a header of 24 and a font height of 16, rowHeight is
    // 18 and (310 - 24 - 4) / 18 gives 15 full rows. From 15 matches on, the width of a scroll bar
    // is taken off W, so that the columns still fit beside it.
    const int perPage = std::max(0, (m_listMatch->height() - headerHeight - 4) / rowHeight);
    if (perPage <= n) W -= m_listMatch->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    struct Column {
        UINT header;
        int width;
    };
    static const Column columns[] = {{IDS_CHECK_COLUMN, 40},
                                     {IDS_ALBUM, 190},
                                     {IDS_ARTIST, 90},
                                     {IDS_TITLE, 200},
                                     {IDS_FILE_NAME, 220}};
    int S = 0;
    int index = 0;
    for (const Column& c : columns) {
        int width = c.width;
        // The file name column takes what is left. W is 600 - 14 = 586 and the first four columns
        // use 40 + 190 + 90 + 200 = 520, so it gets 586 - 520 - 5 = 61; its own 220 is never used.
        // Another column is cut the same way if it would pass W.
        if (width + S > W || c.header == IDS_FILE_NAME) width = W - S - 5;
        m_listMatch->InsertColumn(index++, app_.loadString(c.header), width);
        S += c.width;
    }
    // The number of entries serves as the highest key, so each match gets a row only if the keys
    // run from 1 without gaps. Null entries get no row, so a row number can differ from key - 1.
    for (int key = 1; key <= n; ++key) {
        auto it = app_.m_mapMatch.find(key);
        if (it == app_.m_mapMatch.end() || !it->second) continue;
        const MATCH_INFO& m = *it->second;
        const int row = m_listMatch->InsertItem(u"", -1);
        m_listMatch->SetItemText(row, 1, m.strAlbum);
        m_listMatch->SetItemText(row, 2, m.strArtist);
        m_listMatch->SetItemText(row, 3, m.strTitle);
        m_listMatch->SetItemText(row, 4, m.strFileName);
        // The key ties the row to its match: MarkTickedItems and the tip text both find the
        // MATCH_INFO through it.
        m_listMatch->SetItemData(row, static_cast<DWORD_PTR>(key));
        m_listMatch->SetCheck(row, true);
    }
    m_btnResult->setText(
        qs(Format(app_.loadString(IDS_RESULT_COUNT),
                  {static_cast<int>(app_.m_arrFindList.size()), m_listMatch->GetItemCount()})));
    // With no rows there is nothing to tick, so Save is turned off for good.
    if (m_listMatch->GetItemCount() > 0)
        m_listMatch->SetCheckAll(1);
    else
        m_btnSave->setEnabled(false);
    return true;
}

// Copies the list's ticks into the matches, since writePass looks only at bTicked and not at the
// list. The returned count of ticked rows is also the range of the progress bar.
int CFindMusic_Match_Dlg::MarkTickedItems() {
    // Marks from an earlier save must go first, or a row that has been unticked since would be
    // written again.
    for (auto& [key, m] : app_.m_mapMatch)
        if (m) m->bTicked = 0;
    m_nTickedCount = 0;
    for (int row = 0; row < m_listMatch->GetItemCount(); ++row) {
        if (m_listMatch->GetItemState(row) != 2) continue;
        auto it = app_.m_mapMatch.find(static_cast<int>(m_listMatch->GetItemData(row)));
        if (it != app_.m_mapMatch.end() && it->second) {
            it->second->bTicked = 1;
            // Remembers the row, so that writePass can change its image after a write without
            // searching the list.
            it->second->nItem = row;
        }
        ++m_nTickedCount;
    }
    return m_nTickedCount;
}

// Builds one "name : value" line per field, with a line break between them and a blank after the
// last. Track 7 appears as "07". An unknown key or a null entry gives an empty text.
std::u16string CFindMusic_Match_Dlg::GetItemTipText(DWORD_PTR key) const {
    auto it = app_.m_mapMatch.find(static_cast<int>(key));
    if (it == app_.m_mapMatch.end() || !it->second) return {};
    const MATCH_INFO& m = *it->second;
    const std::pair<UINT, std::u16string> lines[] = {
        {IDS_TITLE, m.strTitle},       {IDS_ARTIST, m.strArtist},
        {IDS_ALBUM, m.strAlbum},       {IDS_GENRE, m.strGenre},
        {IDS_YEAR, m.strYear},         {IDS_TRACK, Format(u"%02d", {m.nTrackNo})},
        {IDS_FILE_NAME, m.strFileName}};
    std::u16string text;
    for (std::size_t i = 0; i < std::size(lines); ++i)
        text += app_.loadString(lines[i].first) + u" : " + lines[i].second +
                (i + 1 < std::size(lines) ? u"\n" : u" ");
    return text;
}

namespace {
// The song record after a confirmed write.
void updateSong(CSongItem& song, const std::u16string& title, const std::u16string& artist,
                const std::u16string& album, const std::u16string& genre,
                const std::u16string& comment, const std::u16string& year,
                const std::u16string& uniqueId, int track) {
    // An empty title never reaches the record: for "01. Intro.mp3" it becomes "01. Intro", as only
    // the part from the last '.' is dropped. The other fields are taken over even when empty.
    song.m_strTitle = title.empty() ? TitleFromFileName(song.m_strPath) : title;
    song.m_strArtist = artist;
    song.m_strAlbum = album;
    song.m_strGenre = genre;
    song.m_strComments = comment;
    // The record holds the year as a number: "2004-05-01" becomes 2004, and a text without leading
    // digits 0.
    song.m_nYear = LeadingNumber(year);
    SongUniqueFileId(song) = uniqueId;
    song.m_nTrackNumber = track;
}

void arrow() {
    SetBusyCursor(0);
}
}  // namespace

// Goes once through the ticked matches in key order and returns how many writes failed, which
// OnSave uses to offer another pass. Matches that are skipped, for example because the file is
// missing, do not count as failures. `retry` is 0 on the first pass and 1 on later ones.
int CFindMusic_Match_Dlg::writePass(CFindMusicProgressDlg& progress, int retry) {
    int failures = 0;
    int current = 1;
    const HWND owner = app_.m_hWndOwner;
    // Here the highest key ends the loop, not the number of entries, so gaps in the keys do no
    // harm.
    const int n = app_.m_mapMatch.empty() ? 0 : app_.m_mapMatch.rbegin()->first;
    for (int key = 1; key <= n; ++key) {
        auto it = app_.m_mapMatch.find(key);
        if (it == app_.m_mapMatch.end() || !it->second || !it->second->bTicked) {
            // The stop flag is tested for unticked entries too, so a long stretch of them cannot
            // delay a cancel.
            if (progress.m_bStop) break;
            continue;
        }
        if (progress.m_bStop) break;
        MATCH_INFO& m = *it->second;
        if (m.bSaved) {
            // On the first pass a match saved earlier still takes its place in the count, because
            // it is part of m_nTotal. On a retry it is passed over silently, and `current` counts
            // only matches still unsaved: if 1 and 3 were written and 2 failed, 2 is shown as
            // number 1.
            if (!retry) {
                progress.SetStatusText(
                    Format(app_.loadString(IDS_PROGRESS_COUNT), {current, progress.m_nTotal}));
                progress.setPosition(current);
                ++current;
                pump();
                app_.sleepMs(200);
            }
            continue;
        }
        // Without song records nothing can be written, so the pass ends with the failures counted
        // so far.
        if (app_.m_mapSongItem.empty()) break;
        progress.SetStatusText(
            Format(app_.loadString(IDS_PROGRESS_COUNT), {current, progress.m_nTotal}));
        pump();
        // The lambda handles one match. Each `return` in it gives up this match only; the progress
        // steps after the call still run, so the bar advances for skipped and failed matches as
        // well.
        [&] {
            // A match without a disc is neither written nor counted as a failure.
            if (!m.pDisc) return;
            if (!app_.fileExists(m.strPath)) {
                auto song = app_.m_mapSongItem.find(m.strPath);
                // The host is told only when the flag really changes from 1 to 0, so a file that
                // stays missing over several passes is announced once. The message box below
                // appears each time.
                if (owner && song != app_.m_mapSongItem.end() && song->second->m_bFileExists == 1) {
                    song->second->m_bFileExists = 0;
                    app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0,
                                     reinterpret_cast<LPARAM>(song->second));
                }
                AppMessageBox(app_, Format(app_.loadString(IDS_FILE_MISSING), {m.strFileName}),
                              MB_ICONINFORMATION, nullptr);
                return;
            }
            auto found = app_.m_mapSongItem.find(m.strPath);
            if (found == app_.m_mapSongItem.end()) return;
            CSongItem* song = found->second;
            // The file is there again although the record says it is missing: the flag is put
            // right and the host told before the write starts.
            if (song->m_bFileExists == 0 && owner) {
                song->m_bFileExists = 1;
                app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0,
                                 reinterpret_cast<LPARAM>(song));
            }
            // Starts as a failure, so that only a writer returning 0 marks the match as saved.
            int result = 1;
            switch (song->m_nMediaType) {
                case 0:
                case 1:
                case 2:
                    SetBusyCursor(9);
                    // An exception from the tag writer becomes an ordinary failure. Without the
                    // catch it would leave writePass and OnSave, and the sheet and the host's
                    // windows would stay disabled.
                    try {
                        CMp3Tag tag;
                        result = tag.Write(song->m_strPath, m.strTitle, m.strArtist, m.strAlbum,
                                           m.strGenre, m.strYear, m.strComment, m.pDisc.get(),
                                           m.nTrackNo, m.strUniqueFileID);
                    } catch (...) {
                        result = 1;
                    }
                    break;
                case 5:
                    SetBusyCursor(9);
                    // The host must be asked whether the song is playing before this type is
                    // written. With no host window the match is left unsaved, without counting as
                    // a failure.
                    if (!owner) {
                        arrow();
                        m.bSaved = 0;
                        return;
                    }
                    // The answer 1 rules out the write. It counts as a failure, so the user is
                    // offered a retry, for instance after stopping the playback.
                    if (app_.sendMessage(owner, UWM_SONGINFO_IS_PLAYING, 0,
                                         reinterpret_cast<LPARAM>(song)) == 1) {
                        arrow();
                        m.bSaved = 0;
                        AppMessageBox(app_, app_.loadString(IDS_CANNOT_WRITE), MB_ICONSTOP,
                                      nullptr);
                        ++failures;
                        return;
                    }
                    try {
                        CWmaTag tag;
                        result = tag.Write(song->m_strPath, m.strTitle, m.strArtist, m.strAlbum,
                                           m.strGenre, m.strYear, m.strComment, m.nTrackNo,
                                           m.strUniqueFileID);
                    } catch (...) {
                        result = 1;
                    }
                    break;
                default:
                    // Not written (and not marked as written); the host still hears of it.
                    if (owner)
                        app_.sendMessage(owner, UWM_SONGINFO_FILE_UPDATED, 0,
                                         reinterpret_cast<LPARAM>(song));
                    arrow();
                    return;
            }
            // The order matters: the record gets the new tags first, then the host receives a
            // pointer to it, so whatever the host reads from it is already current. bSaved keeps
            // the match out of later passes and out of the list that OnFindTrack hands over.
            if (result == 0) {
                updateSong(*song, m.strTitle, m.strArtist, m.strAlbum, m.strGenre, m.strComment,
                           m.strYear, m.strUniqueFileID, m.nTrackNo);
                m.bSaved = 1;
                m_listMatch->SetItemImage(m.nItem, 0);
                m_listMatch->SetItemData(m.nItem, static_cast<DWORD_PTR>(key));
                if (owner)
                    app_.sendMessage(owner, UWM_SONGINFO_FILE_UPDATED, 0,
                                     reinterpret_cast<LPARAM>(song));
                arrow();
            } else {
                arrow();
                // Stays unsaved, so the next pass picks it up again.
                m.bSaved = 0;
                ++failures;
            }
        }();
        progress.setPosition(current);
        pump();
        // Holds the full bar for a moment before the loop ends and OnSave hides the window.
        if (current >= progress.m_nTotal) app_.sleepMs(200);
        ++current;
        arrow();
    }
    return failures;
}

// Writes the ticked matches, repeating the pass for as long as something fails and the user
// agrees. The sheet and the host's windows are disabled for the whole run, because pump() delivers
// events in the middle of it.
void CFindMusic_Match_Dlg::OnSave() {
    if (MarkTickedItems() < 1) {
        AppMessageBox(app_, app_.loadString(IDS_NONE_TICKED), MB_ICONINFORMATION, nullptr);
        return;
    }
    sheet_.setEnabled(false);
    app_.sendMessage(app_.m_hWndOwner, UWM_HOST_ENABLE_WINDOWS, 0, 0);
    {
        CFindMusicProgressDlg progress(app_, &sheet_);
        // Its own window: the sheet is disabled while the run lasts, the dialog's Cancel is not.
        progress.setParent(nullptr, progress.windowFlags());
        progress.setWindowModality(Qt::NonModal);
        // Mode, total and range are set before show(), so the window never appears with values of
        // another kind. The total is the number of ticked rows, including those saved earlier.
        progress.m_nMode = 1;
        progress.m_nTotal = m_nTickedCount;
        progress.progress().SetRange32(0, m_nTickedCount);
        progress.SetStatusText(Format(app_.loadString(IDS_PROGRESS_COUNT), {0, progress.m_nTotal}));
        progress.adjustSize();
        progress.move(sheet_.geometry().center() - progress.rect().center());
        progress.show();
        int retry = 0;
        int failures = 0;
        // The first round goes straight to writePass. Later rounds first call Restart with the
        // previous number of failures and then count afresh; matches already written are skipped
        // because their bSaved is 1. No failure, or any answer but IDYES, ends the loop.
        for (;;) {
            if (retry) {
                progress.Restart(failures);
                failures = 0;
            }
            pump();
            failures = writePass(progress, retry);
            if (failures <= 0 ||
                AppMessageBox(app_, Format(app_.loadString(IDS_RETRY_ASK), {failures}),
                              MB_YESNO | MB_ICONINFORMATION, nullptr) != IDYES)
                break;
            retry = 1;
        }
        progress.hide();
    }
    // The progress window has been destroyed at the end of the block above, so the windows are
    // enabled again only when it is gone. Both calls undo the pair made before the block.
    app_.sendMessage(app_.m_hWndOwner, UWM_HOST_ENABLE_WINDOWS, 1, 0);
    sheet_.setEnabled(true);
    sheet_.setFocus();
    m_listMatch->viewport()->update();
}

// ---- the no-match page -------------------------------------------------------------------------

namespace {
// The order is title, artist, album, year, track, comment. The labels in the constructor and the
// strings in UpdateData are matched to it by index, so all three must change together. m_fileTags
// uses another order.
const int kFormIds[] = {1020, 1021, 1023, 1022, 1024, 1042};
}

CFindMusic_NoMatch_Dlg::CFindMusic_NoMatch_Dlg(CFindMusic& app, CFindMusicSheet& sheet)
    : app_(app), sheet_(sheet) {
    m_listFiles = new CCheckListCtrl(this);
    m_listFiles->setObjectName(QStringLiteral("3005"));
    m_listFiles->setGeometry(7, 7, 180, kPageHeight - 14);
    m_lblPath = new CPathLabel(this);
    m_lblPath->setObjectName(QStringLiteral("3001"));
    m_lblPath->setGeometry(195, 7, kPageWidth - 202, 32);
    m_listCandidates = new QTreeWidget(this);
    m_listCandidates->setObjectName(QStringLiteral("1002"));
    m_listCandidates->setRootIsDecorated(false);
    m_listCandidates->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listCandidates->setAllColumnsShowFocus(true);
    m_listCandidates->setGeometry(195, 44, kPageWidth - 202, 110);
    QGridLayout* grid = nullptr;
    auto* form = new QWidget(this);
    form->setGeometry(195, 160, kPageWidth - 202, 160);
    grid = new QGridLayout(form);
    grid->setContentsMargins(0, 0, 0, 0);
    const UINT labels[] = {IDS_TITLE, IDS_ARTIST, IDS_ALBUM, IDS_YEAR, IDS_TRACK, IDS_COMMENT};
    for (int i = 0; i < 6; ++i) {
        auto* e = new QLineEdit(form);
        e->setObjectName(QString::number(kFormIds[i]));
        auto* label = new QLabel(qs(app_.loadString(labels[i])), form);
        label->setTextFormat(Qt::PlainText);
        // Title, artist and album take rows 0 to 2, year and track share row 3 with track starting
        // at column 2, and the comment goes to row 4. The two fields sharing a row span one
        // column, the others three.
        const int row = i < 3 ? i : i == 5 ? 4 : 3;
        const int col = i == 4 ? 2 : 0;
        grid->addWidget(label, row, col);
        grid->addWidget(e, row, col + 1, 1, i == 3 || i == 4 ? 1 : 3);
        // textEdited fires for typing only, not for setText, so filling the form from code does
        // not turn Save on.
        connect(e, &QLineEdit::textEdited, this, [this] { OnFieldChange(); });
    }
    m_cmbGenre = new QComboBox(form);
    m_cmbGenre->setObjectName(QStringLiteral("1100"));
    m_cmbGenre->setEditable(true);
    m_cmbGenre->setInsertPolicy(QComboBox::NoInsert);
    auto* genreLabel = new QLabel(qs(app_.loadString(IDS_GENRE)), form);
    genreLabel->setTextFormat(Qt::PlainText);
    grid->addWidget(genreLabel, 5, 0);
    grid->addWidget(m_cmbGenre, 5, 1, 1, 3);
    connect(m_cmbGenre, &QComboBox::editTextChanged, this, [this] {
        // editTextChanged also fires when code sets the text, unlike the signal used for the line
        // edits, so loading_ has to hold it back while the form is being filled.
        if (!loading_) OnFieldChange();
    });
    auto* buttons = new QWidget(this);
    buttons->setGeometry(195, kPageHeight - 35, kPageWidth - 202, kButtonHeight + 4);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto* search = new QPushButton(buttons);
    search->setObjectName(QStringLiteral("3000"));
    auto* del = new QPushButton(buttons);
    del->setObjectName(QStringLiteral("1056"));
    m_btnSave = new QPushButton(buttons);
    m_btnSave->setObjectName(QStringLiteral("1091"));
    ApplyDialogTexts(*this, IDD_NO_MATCH_PAGE);
    for (QPushButton* b : {search, del, m_btnSave})
        b->setAutoDefault(false);
    row->addWidget(search);
    row->addStretch();
    row->addWidget(del);
    row->addWidget(m_btnSave);
    connect(search, &QPushButton::clicked, this, [this] { OnTextSearch(); });
    connect(del, &QPushButton::clicked, this, [this] { OnDeleteTag(); });
    connect(m_btnSave, &QPushButton::clicked, this, [this] { OnSaveAndNext(); });
    // Mouse presses are delivered to a list's viewport but keys to the list itself, so both
    // objects of both lists need the filter.
    m_listFiles->viewport()->installEventFilter(this);
    m_listFiles->installEventFilter(this);
    m_listCandidates->viewport()->installEventFilter(this);
    m_listCandidates->installEventFilter(this);
    connect(m_listCandidates, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        OnDblClkCandidateList(m_listCandidates->indexOfTopLevelItem(item));
    });
}

CFindMusic_NoMatch_Dlg::~CFindMusic_NoMatch_Dlg() {
    m_pDisc = nullptr;
    m_pTagReader = nullptr;
}

// Finds a field by its numeric object name. An id outside kFormIds gives null, which the callers
// in this class do not expect.
QLineEdit* CFindMusic_NoMatch_Dlg::edit(int id) const {
    return findChild<QLineEdit*>(QString::number(id));
}

// Only observes: it returns false in every case, so the lists still handle the event themselves.
// Keys arrive here before the list has moved its current row, which is why the key handlers work
// out the new row on their own.
bool CFindMusic_NoMatch_Dlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == m_listFiles->viewport()) {
            QTreeWidgetItem* item = m_listFiles->itemAt(mouse->position().toPoint());
            const int r = item ? m_listFiles->indexOfTopLevelItem(item) : -1;
            // Queued, so the handler runs after the list has dealt with the press and updated its
            // selection. The row is found now, while the mouse position is valid; a press on empty
            // space gives -1, which the handlers ignore.
            QMetaObject::invokeMethod(
                this, [this, r] { OnClickFileList(r); }, Qt::QueuedConnection);
        } else if (watched == m_listCandidates->viewport()) {
            QTreeWidgetItem* item = m_listCandidates->itemAt(mouse->position().toPoint());
            const int r = item ? m_listCandidates->indexOfTopLevelItem(item) : -1;
            QMetaObject::invokeMethod(
                this, [this, r] { OnClickCandidateList(r); }, Qt::QueuedConnection);
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == m_listFiles) OnKeyDownFileList(key->key());
        if (watched == m_listCandidates) OnKeyDownCandidateList(key->key());
    }
    return false;
}

// Covers the fields, the genre box, Delete and Search. Save is left out, because its state follows
// the changes made and is set by LoadFile, OnFieldChange and ShowCandidate.
void CFindMusic_NoMatch_Dlg::enableForm(bool on) {
    for (int id : kFormIds)
        edit(id)->setEnabled(on);
    m_cmbGenre->setEnabled(on);
    findChild<QPushButton*>(QStringLiteral("1056"))->setEnabled(on);
    findChild<QPushButton*>(QStringLiteral("3000"))->setEnabled(on);
}

// With `save` true the controls are copied into the members, with false the members into the
// controls. Code that changes a member must call it with false before anything calls it with true,
// or the old text on screen overwrites the change.
void CFindMusic_NoMatch_Dlg::UpdateData(bool save) {
    std::u16string* strings[] = {&m_strTitle, &m_strArtist, &m_strAlbum,
                                 &m_strYear,  &m_strTrack,  &m_strComment};
    if (save) {
        for (int i = 0; i < 6; ++i)
            *strings[i] = edit(kFormIds[i])->text().toStdU16String();
        m_strGenre = m_cmbGenre->currentText().toStdU16String();
        return;
    }
    // Keeps the genre box from reporting this as an edit, which would turn Save on.
    loading_ = true;
    for (int i = 0; i < 6; ++i)
        edit(kFormIds[i])->setText(qs(*strings[i]));
    m_cmbGenre->setEditText(qs(m_strGenre));
    loading_ = false;
}

bool CFindMusic_NoMatch_Dlg::OnInitDialog() {
    m_listFiles->SetImageList(OwnBitmap(3023));
    {
        ComboGenreList target(*m_cmbGenre);
        // Filling the box may change its edit text; the flag keeps that from counting as an edit,
        // and index -1 leaves no genre chosen.
        loading_ = true;
        CMp3TagReader::FillGenreList(target);
        m_cmbGenre->setCurrentIndex(-1);
        loading_ = false;
    }
    edit(1022)->clear();
    edit(1024)->clear();
    m_listCandidates->setColumnCount(3);
    m_listCandidates->setHeaderLabels({qs(app_.loadString(IDS_ARTIST)),
                                       qs(app_.loadString(IDS_ALBUM)),
                                       qs(app_.loadString(IDS_TITLE))});
    m_listCandidates->header()->resizeSection(0, 100);
    m_listCandidates->header()->resizeSection(1, 130);
    m_listCandidates->header()->resizeSection(2, 160);
    int width = m_listFiles->width() - 5;
    const int rowHeight = std::max(16, m_listFiles->fontMetrics().height()) + 2;
    // The list is 360 - 14 = 346 high, so rows of 18 give (346 - 24) / 18 = 17. From 17 paths on,
    // the column of 180 - 5 = 175 gives up the width of a scroll bar.
    const int perPage = std::max(0, (m_listFiles->height() - 24) / rowHeight);
    if (perPage <= static_cast<int>(app_.m_arrNoMatch.size()))
        width -= m_listFiles->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    m_listFiles->InsertColumn(0, app_.loadString(IDS_FILE_NAME), width);
    for (std::size_t i = 0; i < app_.m_arrNoMatch.size(); ++i) {
        const std::u16string& path = app_.m_arrNoMatch[i];
        if (path.empty()) continue;
        const int row = m_listFiles->InsertItem(PathFileName(path), -1);
        // Empty paths get no row, so row and index can part: for the paths "a", "" and "b", row 1
        // holds index 2. Always go through the item data to reach m_arrNoMatch.
        m_listFiles->SetItemData(row, i);
    }
    // No file is loaded yet; the form is opened by LoadFile once tags have been read.
    m_btnSave->setEnabled(false);
    enableForm(false);
    return true;
}

// Goes from the current row to the index in its item data, from there to the path and then to the
// song record. Null means that no valid row is current or that the path has no record; in the
// second case `path` is filled all the same. The song stays the property of the map's owner.
CSongItem* CFindMusic_NoMatch_Dlg::currentSong(std::u16string* path) const {
    if (m_nCurFile < 0 || m_nCurFile >= m_listFiles->GetItemCount()) return nullptr;
    const std::size_t index = m_listFiles->GetItemData(m_nCurFile);
    if (index >= app_.m_arrNoMatch.size()) return nullptr;
    const std::u16string& p = app_.m_arrNoMatch[index];
    if (path) *path = p;
    auto it = app_.m_mapSongItem.find(p);
    return it == app_.m_mapSongItem.end() ? nullptr : it->second;
}

// Reconciles the song's file-exists flag with the disk; false when the file is missing.
bool CFindMusic_NoMatch_Dlg::checkFile(CSongItem* song, const std::u16string& path) {
    // A message goes out only when the flag changes, so repeated checks of the same file stay
    // quiet. Without a host window the flag is left alone and only the return value counts; `song`
    // may be null.
    const HWND owner = app_.m_hWndOwner;
    if (!app_.fileExists(path)) {
        if (owner && song && song->m_bFileExists == 1) {
            song->m_bFileExists = 0;
            app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
        }
        return false;
    }
    if (owner && song && song->m_bFileExists == 0) {
        song->m_bFileExists = 1;
        app_.sendMessage(owner, UWM_SONGINFO_ITEM_CHANGED, 0, reinterpret_cast<LPARAM>(song));
    }
    return true;
}

// Makes `path` the file on show. Everything belonging to the previous file is emptied and the form
// is closed first, so each early return leaves an empty, disabled form. Then come the tags on disk
// and, last, the candidates the lookup found. Edits not yet saved are lost.
void CFindMusic_NoMatch_Dlg::LoadFile(const std::u16string& path) {
    SetBusyCursor(9);
    m_pDisc = nullptr;
    m_pTagReader = nullptr;
    for (std::u16string* s : {&m_strTitle, &m_strArtist, &m_strAlbum, &m_strTrack, &m_strYear,
                              &m_strComment, &m_strGenre, &m_strAlbumArtist, &m_strUniqueFileID})
        s->clear();
    for (std::u16string& s : m_fileTags)
        s.clear();
    m_fileUniqueId.clear();
    m_pFileResult = nullptr;
    m_listCandidates->clear();
    UpdateData(false);
    m_btnSave->setEnabled(false);
    enableForm(false);
    auto songIt = app_.m_mapSongItem.find(path);
    CSongItem* song = songIt == app_.m_mapSongItem.end() ? nullptr : songIt->second;
    if (!app_.fileExists(path)) {
        // Called for its side effect: it marks the record as missing and tells the host.
        checkFile(song, path);
        m_lblPath->m_strText = app_.loadString(IDS_MISSING_PREFIX) + talmo::fs::displayPath(path);
        m_lblPath->update();
        SetBusyCursor(0);
        return;
    }
    if (!song) {
        SetBusyCursor(0);
        return;
    }
    checkFile(song, path);
    bool read = false;
    // Types 0 to 2 are read by CMp3Tag and type 5 by CWmaTag. For another type, or when reading
    // fails, `read` stays false and the form remains closed.
    if (song->m_nMediaType >= 0 && song->m_nMediaType <= 2) {
        CMp3Tag tag;
        if (tag.Read(path)) {
            read = true;
            m_strTitle = tag.GetTitle();
            m_strArtist = tag.GetArtist();
            m_strAlbum = tag.GetAlbum();
            m_strGenre = tag.GetGenre();
            m_strYear = tag.GetYear();
            m_strTrack = tag.GetTrack();
            m_strComment = tag.GetComment();
            m_strUniqueFileID = tag.GetUniqueFileId();
        }
    } else if (song->m_nMediaType == 5) {
        CWmaTag tag;
        if (tag.Read(path)) {
            read = true;
            m_strTitle = tag.GetTitle();
            m_strArtist = tag.GetArtist();
            m_strAlbum = tag.GetAlbum();
            m_strGenre = tag.GetGenre();
            m_strYear = tag.GetYear();
            m_strTrack = tag.GetTrack();
            m_strComment = tag.GetComment();
            m_strUniqueFileID = tag.GetUniqueFileId();
        }
    }
    if (read) {
        // What every candidate starts from, and what a save without one keeps.
        const std::u16string tags[7] = {m_strTitle, m_strArtist, m_strAlbum,  m_strGenre,
                                        m_strYear,  m_strTrack,  m_strComment};
        // This order, with genre at 3 and track at 5, is the one ShowCandidate relies on when it
        // copies the tags back by index.
        std::copy(std::begin(tags), std::end(tags), m_fileTags);
        m_fileUniqueId = m_strUniqueFileID;
        m_lblPath->m_strText = talmo::fs::displayPath(path);
        UpdateData(false);
        m_lblPath->update();
        m_btnSave->setEnabled(false);
        enableForm(true);
    }
    // Candidates are listed even when the tags could not be read. m_pFileResult only points into
    // m_mapFileResult, which keeps ownership, so the entry must not be removed while the file is
    // shown.
    auto result = app_.m_mapFileResult.find(song->m_strPath);
    if (result != app_.m_mapFileResult.end() && result->second) {
        m_pFileResult = result->second.get();
        FillCandidateList();
    }
    SetBusyCursor(0);
}

// Moves the list's selection to m_nCurFile, for callers that changed the row in code. The file is
// not loaded again by this, since loading hangs on mouse and key events. With m_nCurFile at -1
// there is no item and nothing happens.
void CFindMusic_NoMatch_Dlg::SelectCurrentFile() {
    if (m_listFiles->GetItemCount() == 0) return;
    QTreeWidgetItem* item = m_listFiles->topLevelItem(m_nCurFile);
    if (!item) return;
    m_listFiles->setCurrentItem(item);
    item->setSelected(true);
    m_listFiles->scrollToItem(item);
    m_listFiles->viewport()->update();
    m_listFiles->setFocus();
}

void CFindMusic_NoMatch_Dlg::OnFieldChange() {
    if (!loading_) m_btnSave->setEnabled(true);
}

void CFindMusic_NoMatch_Dlg::OnClickFileList(int row) {
    // A press on the row already loaded is ignored, so it does not throw away edits in the form.
    if (row < 0 || row == m_nCurFile) return;
    m_nCurFile = row;
    m_nCurCandidate = -1;
    const std::size_t index = m_listFiles->GetItemData(row);
    if (index < app_.m_arrNoMatch.size()) LoadFile(app_.m_arrNoMatch[index]);
}

// Loads the row the key is about to move to. With 3 rows and the mark on 2, Down would need row 3
// and is ignored; on row 0 the same holds for Up. Other keys leave `row` at -1.
void CFindMusic_NoMatch_Dlg::OnKeyDownFileList(int key) {
    const int count = m_listFiles->GetItemCount();
    if (count == 0) return;
    const int mark = m_listFiles->GetSelectionMark();
    int row = -1;
    if (key == Qt::Key_Down && mark >= 0 && mark + 1 < count) row = mark + 1;
    if (key == Qt::Key_Up && mark > 0) row = mark - 1;
    if (row < 0) return;
    m_nCurFile = row;
    m_nCurCandidate = -1;
    const std::size_t index = m_listFiles->GetItemData(row);
    if (index < app_.m_arrNoMatch.size()) LoadFile(app_.m_arrNoMatch[index]);
}

void CFindMusic_NoMatch_Dlg::OnClickCandidateList(int row) {
    if (row < 0) return;
    m_nCurCandidate = row;
    ShowCandidate(m_pFileResult, row);
}

// Shows the candidate and writes it at once. SaveFile reads its values from the controls, which
// ShowCandidate has just filled.
void CFindMusic_NoMatch_Dlg::OnDblClkCandidateList(int row) {
    if (row < 0) return;
    m_nCurCandidate = row;
    ShowCandidate(m_pFileResult, row);
    SaveFile();
}

void CFindMusic_NoMatch_Dlg::OnKeyDownCandidateList(int key) {
    const int count = m_listCandidates->topLevelItemCount();
    if (count == 0) return;
    QTreeWidgetItem* current = m_listCandidates->currentItem();
    // Still the row before the key takes effect: with 4 candidates and the current one at 1, Down
    // shows row 2 and Up row 0.
    const int mark = current ? m_listCandidates->indexOfTopLevelItem(current) : -1;
    int row = -1;
    if (key == Qt::Key_Down && mark >= 0 && mark + 1 < count) row = mark + 1;
    if (key == Qt::Key_Up && mark > 0) row = mark - 1;
    if (row < 0) return;
    m_nCurCandidate = row;
    ShowCandidate(m_pFileResult, row);
}

namespace {
// The status alone is not enough: without pMatch the result is treated like one with a list.
bool isSingle(const FILE_RESULT& r) {
    return r.nStatus == kIdentifyOneMatch && r.pMatch;
}
}  // namespace

// Lists the candidates of m_pFileResult, either the single match or the whole match list. It is
// all or nothing: if one entry cannot be read the list is emptied, because ShowCandidate turns a
// row into a list position and a skipped entry would shift the rows after it.
void CFindMusic_NoMatch_Dlg::FillCandidateList() {
    if (!m_pFileResult) return;
    m_listCandidates->clear();
    auto addRow = [this](IIdentifyDisc* disc) {
        DiscTexts t;
        if (!ReadDisc(disc, t)) return false;
        auto* item = new QTreeWidgetItem(m_listCandidates);
        // The track's own artist comes first; the disc's artist stands in when there is no track
        // or its artist is empty.
        item->setText(0, qs(t.hasTrack && !t.trackArtist.empty() ? t.trackArtist : t.discArtist));
        item->setText(1, qs(t.discTitle));
        item->setText(2, qs(t.trackTitle));
        return true;
    };
    bool ok = true;
    if (isSingle(*m_pFileResult)) {
        ok = addRow(m_pFileResult->pMatch.get());
    } else if (m_pFileResult->nStatus != kIdentifyNoMatch && m_pFileResult->pMatchList) {
        // The match list counts from 1. With 3 entries `i` runs over 1, 2 and 3, and 4 ends the
        // loop; a count of 0 ends it at once and is not an error.
        for (LONG i = 1;; ++i) {
            LONG count = 0;
            if (FAILED(m_pFileResult->pMatchList->get_Count(&count))) {
                ok = false;
                break;
            }
            if (i > count) break;
            com::ComPtr<IIdentifyDisc> disc;
            if (FAILED(m_pFileResult->pMatchList->get_Item(i, disc.put())) || !disc ||
                !addRow(disc.get())) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) m_listCandidates->clear();
    UpdateData(false);
}

// Fills the form from one candidate and remembers its disc for the next save. Values the candidate
// lacks fall back by field: some keep the file's tag, others end up empty.
void CFindMusic_NoMatch_Dlg::ShowCandidate(FILE_RESULT* result, int row) {
    if (!result) return;
    com::ComPtr<IIdentifyDisc> D;
    if (isSingle(*result)) {
        // For a single match the row plays no part.
        D = result->pMatch;
    } else {
        if (result->nStatus == kIdentifyNoMatch || !result->pMatchList) return;
        // Rows count from 0 and the match list from 1, so row 0 asks for item 1. If that fails,
        // the disc of an earlier candidate is dropped and Save turned off, so it cannot be written
        // by mistake.
        if (FAILED(result->pMatchList->get_Item(row + 1, D.put())) || !D) {
            UpdateData(false);
            m_pDisc = nullptr;
            m_btnSave->setEnabled(false);
            return;
        }
    }
    // Each candidate starts from the song's own tags, never from the one shown before.
    m_strTitle = m_fileTags[0];
    m_strArtist = m_fileTags[1];
    m_strAlbum = m_fileTags[2];
    m_strGenre = m_fileTags[3];
    m_strYear = m_fileTags[4];
    m_strTrack = m_fileTags[5];
    m_strComment = m_fileTags[6];
    m_strUniqueFileID = m_fileUniqueId;
    m_strAlbumArtist.clear();
    com::Bstr b;
    if (SUCCEEDED(D->get_Title(b.put()))) m_strAlbum = b.str();
    if (SUCCEEDED(D->get_Artist(b.put()))) m_strAlbumArtist = b.str();
    // Track details come from here, and an early return keeps what was set up to that point.
    // Without a matched track (n == 0) only the album and the album artist come from the
    // candidate, while title, genre, year and the rest remain the file's.
    [&] {
        LONG tracks = 0;
        if (FAILED(D->get_TrackCount(&tracks))) return;
        const LONG n = MatchedTrack(D.get());
        if (n == 0) return;
        com::Bstr id;
        if (app_.m_pControl && SUCCEEDED(app_.m_pControl->GetUniqueFileID(D.get(), n, id.put())))
            m_strUniqueFileID = id.str();
        com::ComPtr<IIdentifyTrack> T;
        if (FAILED(D->GetTrack(n, T.put())) || !T) return;
        // An empty title is not accepted, so the file's own title survives. The artist differs:
        // when the track has none, the disc's artist replaces the file's, even if that is empty.
        if (SUCCEEDED(T->get_Title(b.put())) && !b.str().empty()) m_strTitle = b.str();
        if (SUCCEEDED(T->get_Artist(b.put())) && !b.str().empty())
            m_strArtist = b.str();
        else
            m_strArtist = m_strAlbumArtist;
        com::ComPtr<IIdentifyGenreList> genres;
        if (app_.m_pControl && SUCCEEDED(app_.m_pControl->GetGenreList(0, genres.put())) &&
            genres) {
            com::Bstr genreId;
            // The result is not tested, since an empty id already leads to the text for an unknown
            // genre, as does an id the list has no name for.
            D->get_GenreId(genreId.put());
            com::Bstr name;
            if (!genreId.str().empty() && SUCCEEDED(genres->GetName(genreId.get(), name.put())))
                m_strGenre = name.str();
            else
                m_strGenre = app_.loadString(IDS_UNKNOWN_GENRE);
        }
        // Without a genre list the genre keeps the file's own.
        m_strYear = SUCCEEDED(T->get_Year(b.put())) ? b.str() : std::u16string();
        // The track's year wins and the disc's fills in. If neither has one the field ends empty,
        // not with the year from the file. The comment follows the same pattern.
        if (m_strYear.empty() && SUCCEEDED(D->get_Year(b.put()))) m_strYear = b.str();
        m_strTrack = Format(u"%d", {static_cast<int>(n)});
        m_strComment = SUCCEEDED(T->get_Disambiguation(b.put())) ? b.str() : std::u16string();
        if (m_strComment.empty() && SUCCEEDED(D->get_Disambiguation(b.put())))
            m_strComment = b.str();
    }();
    UpdateData(false);
    // Set only when the form is complete, so m_pDisc and the fields on show belong to the same
    // candidate. SaveFile passes it to the MP3 writer.
    m_pDisc = D;
    m_btnSave->setEnabled(true);
}

// Creates the tag object that goes with the current song's media type and keeps it in
// m_pTagReader. If any step fails the member stays null, so callers must test it. With
// `withoutFileTags` true the file is not loaded into the object, which leaves it free for hints
// alone.
void CFindMusic_NoMatch_Dlg::CreateTagReader(bool withoutFileTags) {
    std::u16string path;
    CSongItem* song = currentSong(&path);
    m_pTagReader = nullptr;
    if (!song) return;
    CLSID clsid;
    if (song->m_nMediaType == 5)
        clsid = CLSID_WmaTagObject;
    else if (song->m_nMediaType >= 0 && song->m_nMediaType <= 2)
        clsid = CLSID_MusicTagObject;
    else
        return;
    com::ComPtr<IMusicTagObject> tag;
    if (FAILED(tag.createInstance(
            clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)) ||
        !tag)
        return;
    if (!withoutFileTags && FAILED(tag->Load(com::Bstr(song->m_strPath).get(), 1))) return;
    m_pTagReader = com::ComPtr<IUnknown>(static_cast<IUnknown*>(tag.get()));
}

// Looks the file up by the given terms and, on success, puts the new candidates into R and returns
// 1. On 0 the status and the candidates of R are unchanged, though nFault may be new. R must
// belong to the current row, because CreateTagReader takes its song from there.
int CFindMusic_NoMatch_Dlg::LookupByText(FILE_RESULT* R, const std::u16string& first,
                                         const std::u16string& artist,
                                         const std::u16string& title) {
    if (!app_.m_pManager || !R) return 0;
    m_pTagReader = nullptr;
    CreateTagReader(true);
    auto tag = m_pTagReader.as<IMusicTagObject>();
    if (tag) {
        // Empty terms are left out, so they are not sent as hints.
        if (!first.empty()) tag->put_FirstTermHint(com::Bstr(first).get());
        if (!artist.empty()) tag->put_ArtistHint(com::Bstr(artist).get());
        if (!title.empty()) tag->put_TitleHint(com::Bstr(title).get());
    }
    LONG status = kIdentifyNoMatch;
    const HRESULT hr = app_.m_pManager->LookupFile(nullptr, com::Bstr(R->strPath).get(),
                                                   m_pTagReader.get(), kLookupText, 0, &status);
    // Stored before the early return, because OnTextSearch tells an unreachable service from an
    // empty result by this value.
    R->nFault = LookupFaultOf(hr);
    if (FAILED(hr) || status == kIdentifyNoMatch) return 0;
    if (!app_.m_pControl) return 0;
    // Statuses 2 and 5 bring a list, the remaining ones a single match. R is changed only after
    // the fetch has succeeded, and the pointer of the other kind is cleared so that no old
    // candidates remain.
    if (status == 2 || status == 5) {
        com::ComPtr<IIdentifyDiscList> list;
        if (FAILED(app_.m_pControl->GetMatchList(list.put())) || !list) return 0;
        R->nStatus = status;
        R->pMatchList = list;
        R->pMatch = nullptr;
        return 1;
    }
    com::ComPtr<IIdentifyDisc> match;
    if (FAILED(app_.m_pControl->GetMatch(match.put()))) return 0;
    R->nStatus = status;
    R->pMatch = match;
    R->pMatchList = nullptr;
    return 1;
}

// Asks for search terms and repeats until something is found or the user gives up. The terms are
// kept in m_strLastTerms, so the next search starts from them.
void CFindMusic_NoMatch_Dlg::OnTextSearch() {
    CSearchInput_Dlg dialog;
    dialog.m_strFirst = m_strLastTerms[0];
    dialog.m_strSecond = m_strLastTerms[1];
    dialog.m_strThird = m_strLastTerms[2];
    for (;;) {
        if (dialog.DoModal() != IDOK) return;
        m_strLastTerms[0] = dialog.m_strFirst;
        m_strLastTerms[1] = dialog.m_strSecond;
        m_strLastTerms[2] = dialog.m_strThird;
        std::u16string path;
        // Taken anew in each round, as the record and the file behind it are checked again before
        // every lookup.
        CSongItem* song = currentSong(&path);
        if (!song) return;
        if (!checkFile(song, song->m_strPath)) return;
        pump();
        SetBusyCursor(9);
        const int found =
            LookupByText(m_pFileResult, dialog.m_strFirst, dialog.m_strSecond, dialog.m_strThird);
        SetBusyCursor(0);
        // When the service cannot be reached, other terms would not help, so the message ends the
        // search without the question whether to try again.
        if (!found && m_pFileResult && m_pFileResult->nFault == kLookupFaultUnreachable) {
            AppMessageBox(app_, LookupFaultText(app_.loadString, m_pFileResult->nFault),
                          MB_OK | MB_ICONWARNING, nullptr);
            return;
        }
        if (!found) {
            if (AppMessageBox(app_, app_.loadString(IDS_SEARCH_AGAIN),
                              MB_YESNO | MB_ICONINFORMATION, nullptr) == IDYES)
                continue;
            return;
        }
        m_pDisc = nullptr;
        m_strUniqueFileID.clear();
        m_strAlbumArtist.clear();
        // LookupByText changed the result in the map itself, so loading the same path again finds
        // the new candidates and lists them.
        LoadFile(path);
        return;
    }
}

// Writes the form to the current file, then brings the song record, the host and the list row up
// to date. It returns nothing; on failure the user has seen a message or the file was found
// missing, and the record keeps its old values.
void CFindMusic_NoMatch_Dlg::SaveFile() {
    UpdateData(true);
    if (m_listFiles->GetItemCount() == 0) return;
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
    for (const Limit& l : limits) {
        // 254 characters pass and 255 are refused. The first field that is too long stops the save
        // before anything is written and gets the focus. Track and comment are not measured.
        if (static_cast<int>(l.text->size()) > kLongestField) {
            AppMessageBox(app_, Format(app_.loadString(IDS_TOO_LONG), {app_.loadString(l.name)}),
                          MB_ICONSTOP, nullptr);
            l.control->setFocus();
            return;
        }
    }
    SetBusyCursor(9);
    // After a failed write Save stays off until a field is edited or a candidate is shown.
    m_btnSave->setEnabled(false);
    // Resets the cursor on each of the many returns below. Where a message box follows, the cursor
    // is reset by hand first, so the box does not open under the busy cursor.
    struct End {
        ~End() { SetBusyCursor(0); }
    } end;
    std::u16string path;
    CSongItem* song = currentSong(&path);
    if (!song) return;
    if (!checkFile(song, song->m_strPath)) return;
    const HWND owner = app_.m_hWndOwner;
    const auto normaliseGenre = [this] {
        // A genre known to the reader's table is replaced by the table's own name for it; with a
        // negative index the typed text is kept.
        const int index = CMp3TagReader::GenreIndex(m_strGenre);
        if (index >= 0) m_strGenre = CMp3TagReader::GenreName(index);
    };
    // "3/12" gives 3, and an empty field 0.
    const int track = LeadingNumber(m_strTrack);
    int result = 0;
    bool written = false;
    switch (song->m_nMediaType) {
        case 5:
            // As in writePass, this type needs a host that can say whether the song is playing.
            if (!owner) return;
            if (app_.sendMessage(owner, UWM_SONGINFO_IS_PLAYING, 0,
                                 reinterpret_cast<LPARAM>(song)) == 1) {
                SetBusyCursor(0);
                AppMessageBox(app_, app_.loadString(IDS_CANNOT_WRITE), MB_ICONSTOP, nullptr);
                return;
            }
            normaliseGenre();
            try {
                CWmaTag tag;
                result = tag.Write(song->m_strPath, m_strTitle, m_strArtist, m_strAlbum, m_strGenre,
                                   m_strYear, m_strComment, track, m_strUniqueFileID);
            } catch (...) {
                // Marks an exception. It differs from 0 and 1, so the general error message is
                // used, and that shows it as 0.
                result = 0x7FFFFFFF;
            }
            written = true;
            break;
        case 0:
        case 1:
        case 2:
            normaliseGenre();
            try {
                CMp3Tag tag;
                result =
                    tag.Write(song->m_strPath, m_strTitle, m_strArtist, m_strAlbum, m_strGenre,
                              m_strYear, m_strComment, m_pDisc.get(), track, m_strUniqueFileID);
            } catch (...) {
                result = 0x7FFFFFFF;
            }
            written = true;
            break;
        default:
            break;
    }
    if (written && result != 0) {
        SetBusyCursor(0);
        if (result == 1)
            AppMessageBox(app_, app_.loadString(IDS_CANNOT_WRITE), MB_ICONSTOP, nullptr);
        else
            AppMessageBox(
                app_, Format(app_.loadString(IDS_WRITE_ERROR), {result == 0x7FFFFFFF ? 0 : result}),
                MB_ICONSTOP, nullptr);
        return;
    }
    // The record changes only after a successful write and before the host is told, so the host
    // finds the new values in it.
    if (written)
        updateSong(*song, m_strTitle, m_strArtist, m_strAlbum, m_strGenre, m_strComment, m_strYear,
                   m_strUniqueFileID, track);
    if (!owner) return;
    app_.sendMessage(owner, UWM_SONGINFO_FILE_UPDATED, 0, reinterpret_cast<LPARAM>(song));
    // Only a real write marks the row as written.
    if (written) m_listFiles->SetItemImage(m_nCurFile, 0);
}

void CFindMusic_NoMatch_Dlg::OnSaveAndNext() {
    SaveFile();
    const int count = m_listFiles->GetItemCount();
    if (count == 0) return;
    // With 3 rows, row 1 moves on to 2, while row 2 stays and is loaded again, so the form then
    // shows what the file holds.
    if (m_nCurFile + 1 < count) ++m_nCurFile;
    const std::size_t index = m_listFiles->GetItemData(m_nCurFile);
    if (index < app_.m_arrNoMatch.size()) LoadFile(app_.m_arrNoMatch[index]);
    SelectCurrentFile();
}

// Deletes by saving an empty form: the fields are cleared, written through SaveFile, and the file
// is read back. The song record then gets its title from the file name.
void CFindMusic_NoMatch_Dlg::OnDeleteTag() {
    if (AppMessageBox(app_, app_.loadString(IDS_DELETE_TAG_ASK), MB_YESNO | MB_ICONQUESTION,
                      nullptr) != IDYES) {
        SelectCurrentFile();
        return;
    }
    SetBusyCursor(9);
    for (std::u16string* s : {&m_strTitle, &m_strArtist, &m_strAlbum, &m_strTrack, &m_strYear,
                              &m_strComment, &m_strGenre, &m_strAlbumArtist, &m_strUniqueFileID})
        s->clear();
    m_fileUniqueId.clear();
    m_pDisc = nullptr;
    m_pTagReader = nullptr;
    // Must come before SaveFile, which starts by reading the controls; without it the old texts
    // would be read back and written again.
    UpdateData(false);
    SaveFile();
    if (m_listFiles->GetItemCount() > 0) {
        const std::size_t index = m_listFiles->GetItemData(m_nCurFile);
        if (index < app_.m_arrNoMatch.size()) LoadFile(app_.m_arrNoMatch[index]);
        SelectCurrentFile();
    }
    SetBusyCursor(0);
}

}  // namespace talmo::songinfo
