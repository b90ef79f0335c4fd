// The recognition result sheet and its pages, the match chooser, the search-text dialog and
// the picture controls, offscreen. Files are real (MP3, WMA, WAV) and written through the
// registered service module's tag objects; mutagen judges what was written.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include "sheet_test_support.h"
#include "ui/controls.h"
#include "ui/dialog_util.h"
#include "ui/find_music_sheet.h"
#include "ui/lookup_dialogs.h"
#include "ui/picture_view.h"

using namespace talmo;
using namespace talmo::songinfo;
using namespace sheettest;
using talmo::com::Bstr;

namespace {

// Narrow strings let a failed expectation print readable text.
std::string u8(const std::u16string& s) {
    return QString::fromStdU16String(s).toStdString();
}

// A match record for a file, recognised as track `track` of a 10-track album.
MATCH_INFO& addMatch(CFindMusic& app, const std::u16string& path, int track) {
    auto m = std::make_unique<MATCH_INFO>();
    auto r = release(u"Found Album", 10, track);
    m->bMatched = 1;
    m->nTrackNo = track;
    m->strAlbum = u"Found Album";
    m->strArtist = u"Band";
    m->strTitle = u"Song " + QString::number(track).toStdU16String();
    m->strPath = path;
    m->strFileName = PathFileName(path);
    m->strGenre = u"Rock";
    // The words after the digits are deliberate input: saving must take 1999 as the number.
    m->strYear = u"1999 reissue";
    m->strComment = u"remaster";
    m->strUniqueFileID = u"rec-" + QString::number(track).toStdU16String();
    m->pDisc = disc(r);
    // Keys start at 1 in the order of the calls, so on a fresh engine row 0 of the list belongs to
    // key 1.
    const int key = static_cast<int>(app.m_mapMatch.size()) + 1;
    // Taken before the move. The record stays at its heap address when the map takes over the
    // pointer, so the reference remains valid.
    MATCH_INFO& ref = *m;
    app.m_mapMatch.emplace(key, std::move(m));
    return ref;
}

void key(QWidget* w, int k) {
    // The press goes straight to the widget, whether or not it has the focus, and is handled
    // before sendEvent returns.
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

}  // namespace

// ---- the sheet ---------------------------------------------------------------------------------

TEST_F(SheetTest, TrackPageSheetHasNoFindButtonAndOkEndsAtOnce) {
    engine->m_arrNoMatch = {u"/x/a.mp3", u"/x/b.mp3"};
    engine->m_strText = u"1.0";
    // The last argument picks the starting page: 1 is the page of files without a match, 0 the
    // match page.
    CFindMusicSheet sheet(*engine, u"Cap", host, 1);
    // Queued before DoModal, which blocks until the sheet ends; the checks run inside its event
    // loop.
    soon([&] {
        // Texts from the string table appear in these tests as "s" and their number, followed by
        // the inserted values.
        EXPECT_EQ(sheet.windowTitle().toStdString(), "s677 (UNICODE) - 1.0");
        EXPECT_EQ(sheet.m_stcNoMatchCount->text().toStdString(), "s678 2");
        EXPECT_TRUE(sheet.m_btnFindTrack->isHidden());
        EXPECT_FALSE(sheet.m_btnFindTrack->isEnabled());
        EXPECT_TRUE(sheet.m_btnCancel->isHidden());
        // Escape never closes; Enter outside the comment field neither.
        key(sheet.m_pageNoMatch->m_listFiles, Qt::Key_Escape);
        key(sheet.m_btnOk, Qt::Key_Return);
        key(sheet.m_pageNoMatch->edit(1020), Qt::Key_Return);
        // Lets a close that was merely posted take effect, so the visibility check would notice
        // it.
        QApplication::processEvents();
        EXPECT_TRUE(sheet.isVisible());
        sheet.m_btnOk->click();
    });
    EXPECT_EQ(sheet.DoModal(), 2);
}

TEST_F(SheetTest, EnterActsInTheCommentFieldOnly) {
    engine->m_arrNoMatch = {u"/x/a.mp3"};
    CFindMusicSheet sheet(*engine, u"Cap", host, 1);
    soon([&] {
        QLineEdit* comment = sheet.m_pageNoMatch->edit(1042);
        // No file has been chosen, so the field is enabled by hand; a disabled field takes neither
        // focus nor keys.
        comment->setEnabled(true);
        comment->setFocus();
        QTest::keyClick(comment, Qt::Key_Return);
    });
    // A way out if Enter does nothing: after two seconds the sheet ends with 7 and the expectation
    // of 2 fails, instead of the test hanging.
    soon([&] { sheet.done(7); }, 2000);
    EXPECT_EQ(sheet.DoModal(), 2);
}

TEST_F(SheetTest, AlbumPageAsksForUnwrittenRecords) {
    addMatch(*engine, u"/x/1.mp3", 1);
    // Record 2 counts as written, which leaves 1 and 3 for the question.
    addMatch(*engine, u"/x/2.mp3", 2).bSaved = 1;
    addMatch(*engine, u"/x/3.mp3", 3);
    engine->m_arrNoMatch = {u"/x/other.mp3"};
    {
        // OK: the question, No keeps the sheet; then find-by-track, Yes.
        setenv("TALMO_MESSAGE_ANSWER", "no,yes", 1);
        CFindMusicSheet sheet(*engine, u"Cap", host, 0);
        soon([&] {
            // m_strText is not set here, so nothing follows the dash.
            EXPECT_EQ(sheet.windowTitle().toStdString(), "s676 (UNICODE) - ");
            EXPECT_EQ(sheet.m_stcNoMatchCount->text().toStdString(), "s668 1");
            EXPECT_TRUE(sheet.m_btnFindTrack->isVisible());
            sheet.m_btnOk->click();
            QApplication::processEvents();
            EXPECT_TRUE(sheet.isVisible());
            sheet.m_btnFindTrack->click();
        });
        // Going on to find by track ends the sheet with 1, where OK gives 2.
        EXPECT_EQ(sheet.DoModal(), 1);
    }
    // The unwritten records join the files without a match behind the one already there, the
    // highest key first: 3, then 1. The written record 2 stays out.
    EXPECT_EQ(engine->m_arrNoMatch,
              (std::vector<std::u16string>{u"/x/other.mp3", u"/x/3.mp3", u"/x/1.mp3"}));
    const std::string t = traceText();
    EXPECT_NE(t.find("AppMessageBox: s673"), std::string::npos);
    EXPECT_NE(t.find("AppMessageBox: s672"), std::string::npos);
}

TEST_F(SheetTest, ArrangedControlsFollowTheBanner) {
    // Without bitmap 149 the banner is 0 high; the find button ends 2 pixels left of OK.
    CFindMusicSheet sheet(*engine, u"Cap", host, 0);
    // Called directly, this builds and places the controls without a modal loop.
    sheet.OnInitDialog();
    const QRect ok = sheet.m_btnOk->geometry();
    const QRect find = sheet.m_btnFindTrack->geometry();
    // QRect::right() is the last pixel inside the rectangle, so 1 leads to the first pixel outside
    // it and 2 is the gap.
    EXPECT_EQ(find.right() + 1 + 2, ok.left());
    EXPECT_EQ(find.width(), 2 * ok.width() + 8);
    EXPECT_EQ(sheet.m_stcNoMatchCount->x(), 10);
    EXPECT_EQ(sheet.m_stcLine->geometry(), QRect(0, 1, sheet.width() - 2, 2));
}

// ---- the match page ----------------------------------------------------------------------------

TEST_F(SheetTest, MatchListTicksAndTheHeaderBox) {
    {
        CFindMusicSheet empty(*engine, u"Cap", host, 0);
        empty.OnInitDialog();
        EXPECT_FALSE(empty.m_pageMatch->m_btnSave->isEnabled());
        // With no rows the header box stays unticked, although no row contradicts a tick.
        EXPECT_EQ(empty.m_pageMatch->m_listMatch->header().m_bAllChecked, 0);
    }
    for (int i = 1; i <= 30; ++i)
        addMatch(*engine, u"/x/" + QString::number(i).toStdU16String() + u".mp3", i);
    // Forty files were looked up and thirty matched, the two numbers in the result text below.
    engine->m_arrFindList.resize(40);
    CFindMusicSheet sheet(*engine, u"Cap", host, 0);
    sheet.OnInitDialog();
    CCheckListCtrl& list = *sheet.m_pageMatch->m_listMatch;
    ASSERT_EQ(list.GetItemCount(), 30);
    EXPECT_EQ(sheet.m_pageMatch->m_btnResult->text().toStdString(), "s679 40 30");
    // State 2 is a ticked row and 1 an unticked one; new rows start ticked.
    for (int r = 0; r < 30; ++r)
        EXPECT_EQ(list.GetItemState(r), 2);
    EXPECT_EQ(list.header().m_bAllChecked, 1);
    EXPECT_EQ(list.GetItemText(4, 4), u"5.mp3");
    // The row carries the key of its record, not its own index: row 4 holds key 5.
    EXPECT_EQ(list.GetItemData(4), 5u);
    // Columns beside the scroll bar: the file name takes the rest less 5.
    const int W = list.width() - list.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    EXPECT_EQ(list.columnWidth(0), 40);
    EXPECT_EQ(list.columnWidth(3), 200);
    // The other columns take 520 together, and the scroll bar's width is left out of W even if no
    // bar is showing.
    EXPECT_EQ(list.columnWidth(4), W - 520 - 5);

    // The header unticks all; ticking back the last unticked row sets the box again.
    list.header().sectionClicked(0);
    for (int r = 0; r < 30; ++r)
        EXPECT_EQ(list.GetItemState(r), 1);
    EXPECT_EQ(list.header().m_bAllChecked, 0);
    list.header().sectionClicked(0);
    EXPECT_EQ(list.header().m_bAllChecked, 1);
    sheet.show();
    list.scrollToTop();
    // The rectangle is in viewport coordinates, so the list is shown and scrolled to the top
    // first.
    const QRect row0 = list.visualItemRect(list.topLevelItem(0));
    // A point 5 pixels from the left falls in column 0, 40 wide, where a click switches the tick.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(5, row0.center().y()));
    EXPECT_EQ(list.GetItemState(0), 1);
    EXPECT_EQ(list.header().m_bAllChecked, 0);
    // One of the thirty rows is now unticked. The call also notes tick and row in the records: key
    // 1 is unticked and key 2 sits in row 1.
    EXPECT_EQ(sheet.m_pageMatch->MarkTickedItems(), 29);
    EXPECT_EQ(engine->m_mapMatch.at(1)->bTicked, 0);
    EXPECT_EQ(engine->m_mapMatch.at(2)->nItem, 1);
    // The row was the last one missing, so the header box comes back by itself.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(5, row0.center().y()));
    EXPECT_EQ(list.header().m_bAllChecked, 1);

    // Tooltips: seven lines, the track with two digits; none over column 0.
    const std::u16string tip = sheet.m_pageMatch->GetItemTipText(3);
    EXPECT_EQ(tip,
              u"s114 : Song 3\ns116 : Band\ns117 : Found Album\ns118 : Rock\n"
              u"s142 : 1999 reissue\ns681 : 03\ns665 : 3.mp3 ");
    list.m_bTipFromItem = 1;
    // x = 10 lies in the tick column and x = 100 beyond it; over row 0 the text is that of key 1.
    EXPECT_TRUE(list.TipTextAt(QPoint(10, row0.center().y())).empty());
    EXPECT_EQ(list.TipTextAt(QPoint(100, row0.center().y())), sheet.m_pageMatch->GetItemTipText(1));
    EXPECT_TRUE(sheet.m_pageMatch->GetItemTipText(99).empty());
}

TEST_F(SheetTest, SaveWritesTickedFilesAndRetriesTheFailures) {
    // One file for each outcome: the MP3 is written at once, the WMA is held back while it plays,
    // and the WAV cannot be written.
    const std::string a = mp3("a.mp3"), b = wma("b.wma"), c = wav("c.wav");
    CSongItem* sa = song(a, 0);
    CSongItem* sb = song(b, 5);
    CSongItem* sc = song(c, 4);
    MATCH_INFO& ma = addMatch(*engine, sa->m_strPath, 3);
    MATCH_INFO& mb = addMatch(*engine, sb->m_strPath, 4);
    MATCH_INFO& mc = addMatch(*engine, sc->m_strPath, 5);
    mb.strTitle.clear();  // the record's title then comes from the file name
    bool wmaPlaying = true;
    // Stands in for the host's player and names the WMA as playing until the flag drops.
    playing = [&](LPARAM l) -> LRESULT {
        return reinterpret_cast<CSongItem*>(l) == sb && wmaPlaying ? 1 : 0;
    };
    // 562 (ok), then the retry question: Yes; the host has stopped playing by then.
    setenv("TALMO_MESSAGE_ANSWER", "ok,yes,ok", 1);
    CFindMusicSheet sheet(*engine, u"Cap", host, 0);
    sheet.OnInitDialog();
    // The old handler is copied into the lambda before the assignment replaces it, so the call
    // inside reaches the original and not itself.
    engine->sendMessage = [&, old = engine->sendMessage](HWND h, UINT m, WPARAM w,
                                                         LPARAM l) -> LRESULT {
        // The answer is fetched before the flag is cleared, so the first question still hears 1.
        const LRESULT r = old(h, m, w, l);
        // The first IS_PLAYING answers 1; afterwards the player is stopped.
        if (m == UWM_SONGINFO_IS_PLAYING) wmaPlaying = false;
        return r;
    };
    sheet.m_pageMatch->OnSave();

    EXPECT_EQ(ma.bSaved, 1);
    EXPECT_EQ(mb.bSaved, 1);
    EXPECT_EQ(mc.bSaved, 0);  // WAV: not written, not marked
    auto f = mp3Frames(a);
    EXPECT_EQ(f["TIT2"], "Song 3");
    EXPECT_EQ(f["TPE1"], "Band");
    EXPECT_EQ(f["TALB"], "Found Album");
    EXPECT_EQ(f["TRCK"], "03");
    EXPECT_EQ(f["UFID:http://musicbrainz.org"], "rec-3");
    auto w = wmaAttributes(b);
    // The file gets the empty title from the record; the name "b" appears in the song item alone.
    EXPECT_EQ(w["Title"], "");
    EXPECT_EQ(w["WM/AlbumTitle"], "Found Album");
    EXPECT_EQ(w["WM/Genre"], "Rock");
    EXPECT_EQ(w["GN/UniqueFileIdentifier"], "rec-4");
    EXPECT_EQ(sb->m_strTitle, u"b");
    EXPECT_EQ(sa->m_strTitle, u"Song 3");
    // The number is read from the front of "1999 reissue". The track is a plain 3 here but "03" in
    // the file.
    EXPECT_EQ(sa->m_nYear, 1999);
    EXPECT_EQ(sa->m_nTrackNumber, 3);
    EXPECT_EQ(SongUniqueFileId(*sa), u"rec-3");
    // FILE_UPDATED once per file, the WAV's included; IS_PLAYING twice (pass and retry).
    int updatedA = 0, updatedB = 0, updatedC = 0;
    // Each comparison adds 1 or 0, which counts the updates per song item.
    for (const Sent& s : sent) {
        if (s.message != UWM_SONGINFO_FILE_UPDATED) continue;
        updatedA += s.l == reinterpret_cast<LPARAM>(sa);
        updatedB += s.l == reinterpret_cast<LPARAM>(sb);
        updatedC += s.l == reinterpret_cast<LPARAM>(sc);
    }
    EXPECT_EQ(updatedA, 1);
    EXPECT_EQ(updatedB, 1);
    EXPECT_EQ(updatedC, 2);  // told in the pass and in the retry (it stays unwritten)
    EXPECT_EQ(count(UWM_SONGINFO_IS_PLAYING), 2);
    const std::string t = traceText();
    EXPECT_NE(t.find("AppMessageBox: s562"), std::string::npos);
    EXPECT_NE(t.find("AppMessageBox: s686 1"), std::string::npos);
    // Enable 0 before and 1 after; rows written carry image 0.
    EXPECT_EQ(sheet.m_pageMatch->m_listMatch->GetItemImage(0), 0);
    EXPECT_EQ(sheet.m_pageMatch->m_listMatch->GetItemImage(2), -1);
    // front() and back() need a non-empty list, so this stops the test first.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().message, UWM_HOST_ENABLE_WINDOWS);
    EXPECT_EQ(sent.back().message, UWM_HOST_ENABLE_WINDOWS);
    EXPECT_EQ(sent.back().w, 1u);
}

TEST_F(SheetTest, SavePausesForWrittenRowsAndReportsMissingFiles) {
    const std::string a = mp3("a.mp3");
    CSongItem* sa = song(a, 0);
    // The item exists for the host, but no such file is created in the folder.
    CSongItem* gone = song(folder + "/gone.mp3", 0);
    MATCH_INFO& ma = addMatch(*engine, sa->m_strPath, 1);
    ma.bSaved = 1;  // written before: reported with a pause, not written again
    addMatch(*engine, gone->m_strPath, 2);
    // The bytes are compared after the run to prove that the record marked as written was not
    // written again.
    const auto before = talmo::ziptest::readText(a);
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    CFindMusicSheet sheet(*engine, u"Cap", host, 0);
    sheet.OnInitDialog();
    sheet.show();
    // While the run lasts the sheet is disabled and the progress dialog's Cancel is not.
    int checked = 0;
    // Replaces the real waiting and doubles as a look into the middle of the run, which OnSave
    // otherwise does not offer.
    engine->sleepMs = [&](int ms) {
        pauses.push_back(ms);
        EXPECT_FALSE(sheet.isEnabled());
        // The run creates its own progress dialog, so it has to be found among the open windows.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<CFindMusicProgressDlg*>(w); d && d->isVisible()) {
                EXPECT_TRUE(d->cancelButton().isEnabled());
                ++checked;
            }
    };
    sheet.m_pageMatch->OnSave();
    // The dialog was visible in both pauses; without this count a missing dialog would go
    // unnoticed.
    EXPECT_EQ(checked, 2);
    EXPECT_TRUE(sheet.isEnabled());
    EXPECT_EQ(talmo::ziptest::readText(a), before);
    // One pause for the written row, one after the last row.
    EXPECT_EQ(pauses, (std::vector<int>{200, 200}));
    EXPECT_EQ(gone->m_bFileExists, 0u);
    // The host hears once about the file that has gone.
    EXPECT_EQ(count(UWM_SONGINFO_ITEM_CHANGED), 1);
    EXPECT_NE(traceText().find("AppMessageBox: s674 gone.mp3"), std::string::npos);

    // Nothing ticked: string 671 and nothing runs.
    sheet.m_pageMatch->m_listMatch->header().sectionClicked(0);
    // Drops the messages of the first run, so the list being empty speaks about the second one.
    sent.clear();
    sheet.m_pageMatch->OnSave();
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(traceText().find("AppMessageBox: s671"), std::string::npos);
}

// ---- the no-match page -------------------------------------------------------------------------

class NoMatchPage : public SheetTest {
  protected:
    // Fill m_arrNoMatch before calling this, because the rows are built here. The click on a row
    // is what loads the file.
    void open(int row = 0) {
        sheet = std::make_unique<CFindMusicSheet>(*engine, u"Cap", host, 1);
        sheet->OnInitDialog();
        page = sheet->m_pageNoMatch;
        page->OnClickFileList(row);
    }
    std::string text(int id) { return page->edit(id)->text().toStdString(); }
    std::unique_ptr<CFindMusicSheet> sheet;
    // Points into the sheet and is valid as long as the sheet lives.
    CFindMusic_NoMatch_Dlg* page = nullptr;
};

TEST_F(NoMatchPage, ChoosingAFileLoadsItsTagsAndCandidates) {
    const std::string a = mp3("a.mp3");
    CSongItem* sa = song(a, 0);
    // The empty path gets no row, yet the remaining file keeps index 1 as its row data, although
    // it stands in row 0.
    engine->m_arrNoMatch = {u"", sa->m_strPath};
    auto result = std::make_unique<FILE_RESULT>();
    result->strPath = sa->m_strPath;
    result->nStatus = kIdentifySeveralMatches;
    // tracks counts from 0, so tracks[1] is the matched track 2. Its own artist and year must win
    // over those of the release.
    auto full = release(u"Full", 10, 2);
    full->tracks[1].artist = u"Guest";
    full->tracks[1].year = u"2005";
    // Matched track 0 means the release is known but not the track; the last release has no genre.
    auto zero = release(u"Zero", 10, 0);
    auto noGenre = release(u"NoGenre", 10, 4, u"");
    result->pMatchList = discList({full, zero, noGenre});
    engine->m_mapFileResult[sa->m_strPath] = std::move(result);
    open();
    ASSERT_EQ(page->m_listFiles->GetItemCount(), 1);
    EXPECT_EQ(page->m_listFiles->GetItemData(0), 1u);  // its own index in the list
    EXPECT_EQ(text(1020), "Old Title");
    EXPECT_EQ(text(1021), "Old Artist");
    // "Rock" comes from the file's tag; names fetched through the genre list carry "G:", as in
    // "G:rock" below.
    EXPECT_EQ(page->m_cmbGenre->currentText().toStdString(), "Rock");
    // Loading a file does not enable Save; choosing a candidate does.
    EXPECT_FALSE(page->m_btnSave->isEnabled());
    ASSERT_EQ(page->m_listCandidates->topLevelItemCount(), 3);
    EXPECT_EQ(page->m_listCandidates->topLevelItem(0)->text(0).toStdString(), "Guest");
    EXPECT_EQ(page->m_listCandidates->topLevelItem(1)->text(0).toStdString(), "Band");

    // The fields are 1020 title, 1021 artist, 1022 year, 1023 album, 1024 track and 1042 comment.
    page->OnClickCandidateList(0);
    EXPECT_EQ(text(1020), "Song 2");
    EXPECT_EQ(text(1021), "Guest");
    EXPECT_EQ(text(1023), "Full");
    EXPECT_EQ(text(1022), "2005");
    EXPECT_EQ(text(1024), "2");
    EXPECT_EQ(text(1042), "remaster");
    EXPECT_EQ(page->m_cmbGenre->currentText().toStdString(), "G:rock");
    EXPECT_EQ(page->m_strUniqueFileID, u"rec-2");
    EXPECT_TRUE(page->m_btnSave->isEnabled());

    // Matched track 0: the file's own title, not the one before; the new disc is kept.
    page->OnClickCandidateList(1);
    EXPECT_EQ(text(1020), "Old Title");
    EXPECT_EQ(text(1023), "Zero");
    EXPECT_EQ(page->m_cmbGenre->currentText().toStdString(), "Rock");
    // Without a track there is no recording id either, so the file's own replaces "rec-2" from the
    // previous choice.
    EXPECT_EQ(page->m_strUniqueFileID, u"old-id");
    EXPECT_EQ(u8(page->m_strAlbumArtist), "Band");
    {
        // The page must hold the disc of the row just clicked, even though its track is unknown.
        Bstr title;
        ASSERT_TRUE(page->m_pDisc);
        page->m_pDisc->get_Title(title.put());
        EXPECT_EQ(title.str(), u"Zero");
    }
    EXPECT_TRUE(page->m_btnSave->isEnabled());

    // No genre id: string 445; without a genre list the file's own genre and the fill ends.
    page->OnClickCandidateList(2);
    EXPECT_EQ(page->m_cmbGenre->currentText().toStdString(), "s445");
    // Switches off the test's genre list, the case where a genre id cannot be turned into a name.
    control->genres = false;
    page->OnClickCandidateList(0);
    EXPECT_EQ(page->m_cmbGenre->currentText().toStdString(), "Rock");
    // Title, track and disc still follow the candidate; the missing list affects the genre field.
    EXPECT_EQ(text(1020), "Song 2");
    EXPECT_EQ(text(1024), "2");
    Bstr title;
    page->m_pDisc->get_Title(title.put());
    EXPECT_EQ(title.str(), u"Full");
    EXPECT_TRUE(page->m_btnSave->isEnabled());
}

TEST_F(NoMatchPage, SaveRightAfterLoadingKeepsTheUniqueId) {
    const std::string a = mp3("a.mp3");
    const std::string b = wma("b.wma");
    CSongItem* sa = song(a, 0);
    CSongItem* sb = song(b, 5);
    engine->m_arrNoMatch = {sa->m_strPath, sb->m_strPath};
    open(0);
    // Saved without choosing a candidate: the id read from the file must go back in, not an empty
    // one.
    page->SaveFile();
    EXPECT_EQ(mp3Frames(a)["UFID:http://musicbrainz.org"], "old-id");
    EXPECT_EQ(SongUniqueFileId(*sa), u"old-id");
    EXPECT_EQ(page->m_listFiles->GetItemImage(0), 0);
    // The WMA row must bring in its own id in place of the one from the MP3.
    page->OnClickFileList(1);
    EXPECT_EQ(page->m_strUniqueFileID, u"wma-old-id");
    page->edit(1020)->setText(QStringLiteral("New"));
    page->OnSaveAndNext();  // the last row: written and loaded again
    EXPECT_EQ(wmaAttributes(b)["GN/UniqueFileIdentifier"], "wma-old-id");
    EXPECT_EQ(wmaAttributes(b)["Title"], "New");
    // There is no row after the last, so the selection stays on row 1 and does not wrap to 0.
    EXPECT_EQ(page->m_nCurFile, 1);
    EXPECT_EQ(text(1020), "New");
}

TEST_F(NoMatchPage, DoubleClickSavesTheCandidate) {
    const std::string a = mp3("a.mp3");
    CSongItem* sa = song(a, 0);
    engine->m_arrNoMatch = {sa->m_strPath};
    auto result = std::make_unique<FILE_RESULT>();
    result->strPath = sa->m_strPath;
    // A single match comes in pMatch instead of pMatchList, and must still appear as one candidate
    // row.
    result->nStatus = kIdentifyOneMatch;
    result->pMatch = disc(release(u"Single", 10, 7));
    engine->m_mapFileResult[sa->m_strPath] = std::move(result);
    open();
    ASSERT_EQ(page->m_listCandidates->topLevelItemCount(), 1);
    // One call both fills the fields and writes the file; no Save follows.
    page->OnDblClkCandidateList(0);
    auto f = mp3Frames(a);
    EXPECT_EQ(f["TIT2"], "Song 7");
    EXPECT_EQ(f["TALB"], "Single");
    EXPECT_EQ(f["TRCK"], "07");
    EXPECT_EQ(f["UFID:http://musicbrainz.org"], "rec-7");
    EXPECT_EQ(sa->m_nTrackNumber, 7);
    // The host is told once, not once for filling and again for saving.
    EXPECT_EQ(count(UWM_SONGINFO_FILE_UPDATED), 1);
}

TEST_F(NoMatchPage, TooLongTitleIsRefusedAndTheFileStays) {
    const std::string a = mp3("a.mp3");
    CSongItem* sa = song(a, 0);
    engine->m_arrNoMatch = {sa->m_strPath};
    open();
    sheet->show();
    // The bytes as they were, to show that the refused save did not touch the file.
    const auto before = talmo::ziptest::readText(a);
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    // The limit lies between 254 and 255 characters: this one is refused, and 254 is written in
    // full below.
    page->edit(1020)->setText(QString(255, QLatin1Char('x')));
    page->SaveFile();
    EXPECT_EQ(talmo::ziptest::readText(a), before);
    // The message names the field at fault: s114 is the title label, as in the list's tooltips.
    EXPECT_NE(traceText().find("AppMessageBox: s611 s114"), std::string::npos);
    // Offscreen the window may not become active, so the focus is accepted in any of three places
    // where Qt records it.
    EXPECT_TRUE(page->edit(1020)->hasFocus() || QApplication::focusWidget() == page->edit(1020) ||
                page->edit(1020)->window()->focusWidget() == page->edit(1020));
    page->edit(1020)->setText(QString(254, QLatin1Char('x')));
    page->SaveFile();
    EXPECT_EQ(mp3Frames(a)["TIT2"], std::string(254, 'x'));
}

TEST_F(NoMatchPage, DeleteTagEmptiesTheTagsAndTitlesComeFromTheName) {
    // Two dots in the name show that the title loses just the last extension: "a.b.mp3" becomes
    // "a.b".
    const std::string a = mp3("a.b.mp3");
    // A file without an extension must give its whole name as title.
    std::filesystem::copy_file(a, folder + "/noext");
    CSongItem* sa = song(a, 0);
    CSongItem* sn = song(folder + "/noext", 0);
    engine->m_arrNoMatch = {sa->m_strPath, sn->m_strPath};
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    open(0);
    page->OnDeleteTag();
    auto f = mp3Frames(a);
    // count() tells a missing frame from an empty one; the [] operator would insert an empty text
    // and hide the difference.
    EXPECT_EQ(f.count("TIT2"), 0u);
    EXPECT_EQ(f.count("UFID:http://musicbrainz.org"), 0u);
    EXPECT_EQ(sa->m_strTitle, u"a.b");
    EXPECT_EQ(SongUniqueFileId(*sa), u"");
    page->OnClickFileList(1);
    page->OnDeleteTag();
    EXPECT_EQ(sn->m_strTitle, u"noext");
}

TEST_F(NoMatchPage, MissingFileIsShownAndTheHostTold) {
    CSongItem* gone = song(folder + "/gone.mp3", 0);
    engine->m_arrNoMatch = {gone->m_strPath};
    open();
    // Choosing the row is what discovers the loss; the flag in the host's item is cleared at that
    // point.
    EXPECT_EQ(gone->m_bFileExists, 0u);
    EXPECT_EQ(count(UWM_SONGINFO_ITEM_CHANGED), 1);
    // The file as the user knows it, not the internal drive form.
    EXPECT_EQ(page->m_lblPath->m_strText,
              u"s682 " + QString::fromStdString(folder + "/gone.mp3").toStdU16String());
    // Nothing was loaded, so there is nothing to edit.
    EXPECT_FALSE(page->edit(1020)->isEnabled());
}

TEST_F(NoMatchPage, TextSearch) {
    const std::string a = mp3("a.mp3");
    CSongItem* sa = song(a, 0);
    engine->m_arrNoMatch = {sa->m_strPath};
    // A result without status or candidates, which the search has to fill.
    auto result = std::make_unique<FILE_RESULT>();
    result->strPath = sa->m_strPath;
    engine->m_mapFileResult[sa->m_strPath] = std::move(result);
    open();
    // Nothing found: 680, Yes reopens the dialog with the same terms; then found.
    int round = 0;
    // The first search finds nothing. A later one puts two releases in the control before
    // reporting several matches.
    manager->answer = [&]() -> LONG {
        if (++round == 1) return kIdentifyNoMatch;
        control->list = discList({release(u"Hit", 10, 1), release(u"Other", 10, 2)});
        return kIdentifySeveralMatches;
    };
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    std::vector<std::string> seen;
    // A std::function, because the step queues itself again for the second dialog. It and the
    // captured variables must outlive OnTextSearch.
    std::function<void()> fill = [&] {
        // The page creates the dialog inside OnTextSearch, so it is reached as the active modal
        // window. Its controls bear their ids as object names.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("1"));
        auto* title = dialog->findChild<QLineEdit*>(QStringLiteral("1020"));
        seen.push_back(title->text().toStdString());
        // The first visit types the terms; the second finds "needle" already in the title and
        // simply presses OK.
        if (seen.size() == 1) {
            EXPECT_FALSE(ok->isEnabled());
            QTest::keyClick(title, Qt::Key_Space);  // a space counts as text
            EXPECT_TRUE(ok->isEnabled());
            title->setText(QStringLiteral("needle"));
            dialog->findChild<QLineEdit*>(QStringLiteral("1021"))->setText(QStringLiteral("me"));
            // Queued before the click, since the click ends this dialog and the next one blocks in
            // its own loop.
            soon(fill, 50);  // the dialog of the second round
        }
        ok->click();
    };
    soon(fill, 50);
    page->OnTextSearch();
    // The empty first value shows a dialog without preset terms, the second that the terms
    // survived.
    EXPECT_EQ(seen, (std::vector<std::string>{"", "needle"}));
    ASSERT_EQ(manager->log.size(), 2u);
    EXPECT_EQ(manager->log[0], u"mode 2 path " + sa->m_strPath + u" tag");
    EXPECT_NE(traceText().find("AppMessageBox: s680"), std::string::npos);
    ASSERT_EQ(page->m_listCandidates->topLevelItemCount(), 2);
    EXPECT_EQ(page->m_listCandidates->topLevelItem(0)->text(1).toStdString(), "Hit");
    // The outcome is stored in the result of this file, replacing the earlier state.
    EXPECT_EQ(engine->m_mapFileResult.at(sa->m_strPath)->nStatus, kIdentifySeveralMatches);
    EXPECT_EQ(text(1020), "Old Title");  // reloaded from the file
}

// ---- the chooser -------------------------------------------------------------------------------

class Chooser : public SheetTest {
  protected:
    std::unique_ptr<CMatchList_Dlg> make(std::vector<Record> records, bool single) {
        auto d = std::make_unique<CMatchList_Dlg>(*engine);
        d->m_pControl = engine->m_pControl;
        // A single match is handed over as one disc, several as a list; the chooser takes them
        // from different members.
        if (single) {
            d->m_bSingleDisc = 1;
            d->m_pDisc = disc(records.front());
        } else {
            d->m_pDiscs = discList(records);
        }
        return d;
    }
    static void select(CMatchList_Dlg& d, int row) {
        // Making the row current triggers the filling of the fields below the list, as a click
        // would.
        d.list().setCurrentItem(d.list().topLevelItem(row));
    }
    std::string field(CMatchList_Dlg& d, int id) { return d.field(id)->text().toStdString(); }
};

TEST_F(Chooser, RowsAndResults) {
    // Three cases: a track with its own artist and year, a release without genre and type, and one
    // whose track is unknown.
    auto one = release(u"One", 10, 2);
    one->tracks[1].artist = u"Guest";
    one->tracks[1].year = u"2001";
    auto none = release(u"None", 10, 3, u"");
    none->releaseType.clear();
    auto typed = release(u"Typed", 10, 0, u"");
    {
        auto d = make({one, none, typed}, false);
        soon([&] {
            auto& list = d->list();
            ASSERT_EQ(list.topLevelItemCount(), 3);
            EXPECT_EQ(list.topLevelItem(0)->text(0).toStdString(), "Guest");
            EXPECT_EQ(list.topLevelItem(0)->text(2).toStdString(), "Song 2");
            EXPECT_EQ(list.topLevelItem(0)->text(3).toStdString(), "T:Album");
            EXPECT_EQ(list.topLevelItem(1)->text(3).toStdString(), "s445");
            EXPECT_EQ(list.topLevelItem(2)->text(3).toStdString(), "T:Album");
            EXPECT_EQ(list.topLevelItem(2)->text(0).toStdString(), "Band");
            // No selection: choosing does nothing.
            d->findChild<QPushButton*>(QStringLiteral("1014"))->click();
            // The dialog stays open after button 1014, which otherwise confirms the selected row.
            EXPECT_TRUE(d->isVisible());
            select(*d, 0);
            EXPECT_EQ(field(*d, 1021), "Guest");
            EXPECT_EQ(field(*d, 1022), "2001");
            EXPECT_EQ(field(*d, 1024), "2");
            EXPECT_EQ(field(*d, 1025), "G:rock");
            select(*d, 1);
            EXPECT_EQ(field(*d, 1025), "s445");
            select(*d, 2);
            EXPECT_EQ(field(*d, 1025), "s445");
            EXPECT_EQ(field(*d, 1021), "Band");
            // Year and track belong to the matched track, so they are empty for track 0, while the
            // artist falls back to the release.
            EXPECT_EQ(field(*d, 1022), "");
            EXPECT_EQ(field(*d, 1024), "");
            // Enlarging keeps the buttons in their corners.
            auto* search = d->findChild<QPushButton*>(QStringLiteral("1002"));
            auto* cancel = d->findChild<QPushButton*>(QStringLiteral("2"));
            // Distances from the right and bottom edges, noted before the resize; the search
            // button is measured from the left.
            const int fromRight = d->width() - cancel->geometry().right();
            const int fromBottom = d->height() - cancel->geometry().bottom();
            const int left = search->x();
            const int listWidth = list.width();
            d->resize(d->width() + 200, d->height() + 100);
            QApplication::processEvents();
            EXPECT_EQ(d->width() - cancel->geometry().right(), fromRight);
            EXPECT_EQ(d->height() - cancel->geometry().bottom(), fromBottom);
            EXPECT_EQ(search->x(), left);
            EXPECT_GT(list.width(), listWidth);
            // Row 1 is chosen and DoModal returns 2: the result is the row plus one, which keeps 0
            // for nothing to show and -1 for a search request.
            select(*d, 1);
            d->findChild<QPushButton*>(QStringLiteral("1014"))->click();
        });
        EXPECT_EQ(d->DoModal(), 2);
    }
    {
        auto d = make({one}, true);
        soon([&] {
            select(*d, 0);
            d->findChild<QPushButton*>(QStringLiteral("1014"))->click();
        });
        EXPECT_EQ(d->DoModal(), 1);
    }
    {
        auto d = make({one}, true);
        soon([&] { d->findChild<QPushButton*>(QStringLiteral("1002"))->click(); });
        // The search button asks the caller to search by text instead of choosing.
        EXPECT_EQ(d->DoModal(), -1);
    }
    {
        auto d = make({one}, false);
        d->m_pDiscs = nullptr;
        EXPECT_EQ(d->DoModal(), 0);  // nothing to show
    }
}

// ---- the search-text dialog
// ----------------------------------------------------------------------

TEST_F(SheetTest, SearchDialogOkNeedsOneTerm) {
    CSearchInput_Dlg d;
    soon([&] {
        EXPECT_FALSE(d.okButton()->isEnabled());
        // Any one of the three terms is enough to enable OK, and clearing it disables OK again.
        for (int id : {1003, 1021, 1020}) {
            d.field(id)->setText(QStringLiteral("a"));
            EXPECT_TRUE(d.okButton()->isEnabled()) << id;
            d.field(id)->clear();
            EXPECT_FALSE(d.okButton()->isEnabled()) << id;
        }
        // A blank counts as a term and is returned untrimmed, as the last check shows.
        d.field(1021)->setText(QStringLiteral(" "));
        d.okButton()->click();
    });
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_EQ(d.m_strSecond, u" ");
}

// ---- pictures ----------------------------------------------------------------------------------

namespace {
QByteArray png(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    // One solid colour stays the same when scaled, so the drawn area can be found by comparing
    // pixels exactly.
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QRect painted(QWidget& w) {
    QImage shot = w.grab().toImage();
    // Starts as a null rectangle and grows with each red pixel to the box around them; without any
    // it stays null.
    QRect r;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixelColor(x, y) == QColor(Qt::red)) r |= QRect(x, y, 1, 1);
    return r;
}
}  // namespace

TEST(SongLookupPictures, FittedIntoTheBoxOfTheirSize) {
    // Widgets need the application object, and these tests have no fixture to create it.
    qtApp();
    CPictureCtrl ctrl;
    ctrl.resize(300, 300);
    ASSERT_EQ(ctrl.m_picture.LoadData(png(200, 100)), 1);
    // The drawing is centred in a box of the picture's own size, not the control's 300. A height
    // of 50 within 100 starts at 25; the last picture, 25 wide within 50, starts at 12 because the
    // half pixel is dropped.
    EXPECT_EQ(painted(ctrl), QRect(0, 25, 200, 50));
    ASSERT_EQ(ctrl.m_picture.LoadData(png(80, 80)), 1);
    EXPECT_EQ(painted(ctrl), QRect(0, 0, 80, 80));
    ASSERT_EQ(ctrl.m_picture.LoadData(png(50, 100)), 1);
    EXPECT_EQ(painted(ctrl), QRect(12, 0, 25, 100));
    // Data that is no picture: read (1), blank.
    EXPECT_EQ(ctrl.m_picture.LoadData(QByteArray("IMAGE? no, just text")), 1);
    EXPECT_TRUE(ctrl.m_picture.IsEmpty());
    EXPECT_TRUE(painted(ctrl).isNull());
    EXPECT_EQ(ctrl.m_picture.Load(u"Z:\\no\\such\\file.png"), 0);
}

TEST(SongLookupPictures, ViewerOpensAtThePicturesSizeAndAClickCloses) {
    qtApp();
    CPicture picture;
    picture.LoadData(png(200, 100));
    CPictureView_Dlg viewer;
    ASSERT_TRUE(viewer.SetPicture(&picture));
    // Queued first, because the viewer's modal loop blocks until the click ends it.
    soon([&] {
        EXPECT_EQ(viewer.size(), QSize(200, 100));
        const QRect work = QApplication::primaryScreen()->availableGeometry();
        // Halving drops the lowest bit, so centres of 640 and 641 count as equal.
        EXPECT_EQ(viewer.geometry().center().x() / 2, work.center().x() / 2);
        QTest::mouseClick(&viewer, Qt::LeftButton, {}, QPoint(150, 20));
    });
    EXPECT_EQ(viewer.DoModal(), 2);
    CPictureView_Dlg none;
    // Without a picture there is nothing to open, and SetPicture says so.
    EXPECT_FALSE(none.SetPicture(nullptr));
}

// ---- the path label ----------------------------------------------------------------------------

TEST(SongLookupPathLabel, LongLinesAreShortenedInTheMiddle) {
    qtApp();
    QFont font;
    // A size in pixels does not depend on the screen's resolution.
    font.setPixelSize(12);
    const QFontMetrics m(font);
    const QString path =
        QStringLiteral("Z:\\music\\a-very-long-folder-name-that-goes-on\\and-on\\final song.mp3");
    // The limit is measured from part of the path itself, so the test holds with whatever font is
    // installed.
    const int width = m.horizontalAdvance(QStringLiteral("Z:\\music\\a-very-long-folder"));
    const QStringList lines = CPathLabel::WrapLines(path, m, width);
    // The path breaks at its one space. The first part is still too wide and gets an ellipsis
    // (U+2026) inside, while its beginning stays readable.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Z:\\music")));
    EXPECT_TRUE(lines[0].contains(QChar(0x2026)));
    EXPECT_EQ(lines[1], QStringLiteral("song.mp3"));
    for (const QString& l : lines)
        EXPECT_LE(m.horizontalAdvance(l), width);
    // A text that fits comes back as one unchanged line.
    EXPECT_EQ(CPathLabel::WrapLines(QStringLiteral("short name"), m, 1000),
              QStringList{QStringLiteral("short name")});
}

TEST(SongLookupEdit, EnterEscapeAndDeleteStayInTheField) {
    qtApp();
    QDialog dialog;
    // The dialog is the parent and deletes the field.
    auto* edit = new songinfo::CEditEx(&dialog);
    edit->setText(QStringLiteral("abc"));
    int ended = 0;
    // A plain QDialog ends on Escape; counting finished shows whether a key got through to it.
    QObject::connect(&dialog, &QDialog::finished, [&] { ++ended; });
    dialog.show();
    edit->setFocus();
    // setText leaves the cursor at the end, where Delete would have nothing to remove.
    edit->setCursorPosition(0);
    QTest::keyClick(edit, Qt::Key_Escape);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Delete);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(dialog.isVisible());
    // Delete still works inside the field: it took the "a" behind the cursor.
    EXPECT_EQ(edit->text().toStdString(), "bc");
    EXPECT_EQ(edit->GetPlaceholder(), u"");
}
