// The CD information sheet over discs of the identification service (a scripted server on
// 127.0.0.1): the pages' fields, the track buttons and the album list, the service's disc dialog
// buttons, the banner layout, and that it writes nothing.
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <chrono>
#include <thread>

#include "cddb_fixture.h"
#include "common/edit_ex.h"
#include "disc_info_sheet.h"
#include "utils.h"

using namespace cddbtest;

namespace {

// Fixture that opens the sheet the way the program does, but by hand: it looks a disc up at the
// scripted service, copies the release's texts into the sheet and then initialises it. The proxy
// in front of the real control records the calls, so tests can check what the sheet asked of the
// service.
class Sheet : public ServiceFixture {
  protected:
    // A sheet on `track` of the disc the service answers with `r`, as the client fills it.
    std::unique_ptr<CDiscInfoSheet> open(const ReleaseSpec& r, int track) {
        // The drive's disc gets as many tracks as the release, so that the two agree in the
        // lookup.
        makeDrives(static_cast<int>(r.tracks.size()));
        answer({r});
        proxy = new ProxyControl(makeReal());
        control.attach(proxy);
        LONG result = 0;
        // The lookup has to come before GetMatch, which hands out its result. These are EXPECT
        // checks because ASSERT returns without a value, which a function returning a pointer does
        // not allow.
        EXPECT_EQ(control->LookupToc(Bstr(tocText), 0, &result), S_OK);
        ComPtr<IDispatch> match;
        EXPECT_EQ(control->GetMatch(match.put()), S_OK);
        ComPtr<IIdentifyDisc> disc;
        EXPECT_EQ(match.queryInterface(disc), S_OK);
        auto sheet = std::make_unique<CDiscInfoSheet>(LoadResString(612), nullptr, 0);
        sheet->m_bNoApplyButton = true;
        sheet->m_nCurrentTrack = track;
        sheet->m_strAlbum = talmo::toUtf16(r.title);
        sheet->m_strArtist = talmo::toUtf16(r.artist);
        // The three disc texts are, in order, label, year and note. The second also serves as the
        // fallback for a track that has no text of its own.
        sheet->m_strDiscText1 = talmo::toUtf16(r.label);
        sheet->m_strDiscText2 = talmo::toUtf16(r.year);
        sheet->m_strGenre = talmo::toUtf16(r.genre);
        sheet->m_strDiscText3 = talmo::toUtf16(r.note);
        for (const TrackSpec& t : r.tracks)
            sheet->m_arTrackTitles.push_back(talmo::toUtf16(t.title));
        disc->get_Tracks(sheet->m_pTracks.put());
        disc->get_Labels(sheet->m_pLabels.put());
        sheet->m_pControl = control;
        sheet->m_pDisc = disc;
        // Called last, as it fills the pages and sets the buttons from the values given above; a
        // text set later would not be picked up by it.
        sheet->OnInitDialog();
        return sheet;
    }
    static std::u16string field(CEditEx* edit) {
        // A missing control gives "(none)", so the comparison fails with a readable text instead
        // of the test crashing on a null pointer.
        return edit ? edit->text().toStdU16String() : u"(none)";
    }
    // Gives the zero-based row, so track 3 is row 2, or -1 when nothing is selected.
    static int selectedRow(CDiscInfoSheet& s) {
        const QList<QTreeWidgetItem*> rows = s.AlbumPage()->List()->selectedItems();
        return rows.isEmpty() ? -1 : s.AlbumPage()->List()->indexOfTopLevelItem(rows[0]);
    }
    static void click(CDiscInfoSheet& s, int id, int times = 1) {
        // Qt ignores click() on a disabled button, so this does no more than a user could.
        for (int i = 0; i < times; ++i)
            s.Button(id)->click();
    }

    ProxyControl* proxy = nullptr;
    ComPtr<IIdentifyControl> control;
};

TEST_F(Sheet, OpenedOnATrackItShowsThatTrackAndSelectsItsRow) {
    ReleaseSpec r = release("rel-1", "Twelve", 12);
    // Index 2 is track 3, the one the sheet is opened on. With its note empty, field 1022 must
    // fall back to the disc's year, 1999.
    r.tracks[2].note = "";
    auto sheet = open(r, 3);
    CDiscInfo_Track_Page& track = *sheet->TrackPage();
    EXPECT_EQ(field(track.Field(1020)), u"Song 3");
    EXPECT_EQ(field(track.Field(1021)), u"Alpha");
    EXPECT_EQ(field(track.Field(1022)), u"1999") << "an empty track text: the second disc text";
    EXPECT_EQ(field(track.Field(1023)), u"Twelve");
    EXPECT_EQ(field(track.Field(1024)), u"3 of 12");
    EXPECT_EQ(field(track.Field(1025)), u"rock");
    EXPECT_EQ(field(track.Field(1026)), u"Alpha");
    for (int id = 1020; id <= 1026; ++id)
        EXPECT_TRUE(track.Field(id)->isReadOnly()) << id;
    EXPECT_TRUE(sheet->Button(1104)->isEnabled());
    EXPECT_TRUE(sheet->Button(1106)->isEnabled());

    sheet->SetActivePage(1);
    // Opening on track 3 has already selected row 2 although the album page was not shown before.
    EXPECT_EQ(selectedRow(*sheet), 2);
    EXPECT_FALSE(sheet->Button(1104)->isEnabled()) << "no track buttons on the album page";
    EXPECT_FALSE(sheet->Button(1106)->isEnabled());
    CDiscInfo_Album_Page& album = *sheet->AlbumPage();
    const struct {
        int id;
        const char16_t* text;
    } fields[] = {{1020, u"Twelve"}, {1021, u"Alpha"}, {1029, u"Label One"},
                  {1022, u"1999"},   {1025, u"rock"},  {1035, u"first press"}};
    for (const auto& f : fields) {
        EXPECT_EQ(field(album.Field(f.id)), f.text) << f.id;
        EXPECT_TRUE(album.Field(f.id)->isReadOnly()) << f.id;
    }
    ASSERT_EQ(album.List()->topLevelItemCount(), 12);
    EXPECT_EQ(album.List()->topLevelItem(11)->text(0).toStdU16String(), u"Song 12");

    // Row 7 makes track 7 current.
    album.List()->topLevelItem(6)->setSelected(true);
    album.List()->setCurrentItem(album.List()->topLevelItem(6));
    EXPECT_EQ(sheet->m_nCurrentTrack, 7);
    EXPECT_EQ(field(track.Field(1020)), u"Song 7");
    EXPECT_EQ(field(track.Field(1024)), u"7 of 12");
    // Track 7 kept its own note, so it is shown here instead of the year.
    EXPECT_EQ(field(track.Field(1022)), u"take 7");
}

TEST_F(Sheet, TrackButtonsStopAtTheFirstAndTheLastTrack) {
    auto one = open(release("rel-1", "Single", 1), 1);
    EXPECT_FALSE(one->Button(1104)->isEnabled());
    EXPECT_FALSE(one->Button(1106)->isEnabled());
    // The handlers are called directly because the disabled buttons would swallow a click; they
    // have to hold the limits by themselves.
    one->OnPrevTrack();
    one->OnNextTrack();
    EXPECT_EQ(one->m_nCurrentTrack, 1);

    auto sheet = open(release("rel-1", "Twelve", 12), 3);
    click(*sheet, 1104);
    EXPECT_EQ(sheet->m_nCurrentTrack, 2);
    // From track 2 the first call reaches track 1, and the other two must leave it there.
    sheet->OnPrevTrack();
    sheet->OnPrevTrack();
    sheet->OnPrevTrack();
    EXPECT_EQ(sheet->m_nCurrentTrack, 1);
    EXPECT_FALSE(sheet->Button(1104)->isEnabled());
    EXPECT_TRUE(sheet->Button(1106)->isEnabled());
    // Eleven steps lead from track 1 to track 12; the remaining four must have no effect.
    for (int i = 0; i < 15; ++i)
        sheet->OnNextTrack();
    EXPECT_EQ(sheet->m_nCurrentTrack, 12);
    EXPECT_FALSE(sheet->Button(1106)->isEnabled());
    EXPECT_TRUE(sheet->Button(1104)->isEnabled());
    EXPECT_EQ(field(sheet->TrackPage()->Field(1024)), u"12 of 12");
    EXPECT_EQ(field(sheet->TrackPage()->Field(1020)), u"Song 12");
    EXPECT_EQ(selectedRow(*sheet), 11) << "the album list follows";
}

TEST_F(Sheet, AnEmptyTrackArtistShowsTheDiscArtist) {
    ReleaseSpec r = release("rel-1", "Credits", 3);
    r.artist = "Disc Artist";
    r.tracks[1] = {"Untitled", "", ""};
    // The title is given with entities in the service's answer. It has to appear with real angle
    // brackets, decoded once and not taken as formatting by the field.
    r.tracks[2] = {"&lt;i&gt;Markup&lt;/i&gt;", "Guest", ""};
    auto sheet = open(r, 2);
    EXPECT_EQ(field(sheet->TrackPage()->Field(1021)), u"Disc Artist");
    EXPECT_EQ(field(sheet->TrackPage()->Field(1022)), u"1999");
    sheet->OnNextTrack();
    EXPECT_EQ(field(sheet->TrackPage()->Field(1020)), u"<i>Markup</i>") << "shown as it stands";
    EXPECT_EQ(field(sheet->TrackPage()->Field(1021)), u"Guest");

    // A disc without a genre shows string 445.
    r.genre.clear();
    auto none = open(r, 1);
    EXPECT_EQ(field(none->TrackPage()->Field(1025)), LoadResString(445));
}

TEST_F(Sheet, TheServicesDiscDialogAnsweringNoFlagsLeavesSendDisabled) {
    auto sheet = open(release("rel-1", "Twelve", 12), 1);
    EXPECT_FALSE(sheet->Button(1109)->isEnabled()) << "disabled at creation";
    // Opening the sheet has already made calls for the lookup; they are dropped so that only those
    // of the click are compared.
    proxy->clearCalls();
    click(*sheet, 1107);
    EXPECT_EQ(sheet->m_nServiceFlags, 0);
    EXPECT_EQ(sheet->m_nSendFlags, 0);
    EXPECT_FALSE(sheet->Button(1109)->isEnabled());
    EXPECT_TRUE(sheet->Button(1107)->isEnabled());
    // The order matters: the sheet's window is handed over as owner before the dialog is run, so
    // the dialog can belong to it.
    EXPECT_EQ(proxy->calls(),
              (std::vector<std::string>{
                  "owner " + std::to_string(reinterpret_cast<std::uintptr_t>(sheet->GetSafeHwnd())),
                  "dialog 2"}));
    EXPECT_NE(sheet->GetSafeHwnd(), nullptr);
    // Called directly, as button 1109 is disabled. The count staying at 2 shows that the handler
    // checks the flags itself.
    sheet->OnSend();
    EXPECT_EQ(proxy->calls().size(), 2u) << "nothing is sent without both flags";

    // A failing service dialog leaves the sheet open with the button enabled again.
    proxy->failing = {26};
    click(*sheet, 1107);
    EXPECT_TRUE(sheet->Button(1107)->isEnabled());
    EXPECT_FALSE(sheet->Button(1109)->isEnabled());
}

TEST_F(Sheet, TheBannerSitsAboveTheTabsAndTheButtonsShareOKsRow) {
    auto sheet = open(release("rel-1", "Twelve", 12), 1);
    ASSERT_FALSE(sheet->Banner().isNull()) << "bitmap 149 of the bundle";
    const int banner = sheet->Banner().height();
    EXPECT_EQ(banner, 48);
    QPushButton* ok = sheet->Button(1);
    QPushButton* cancel = sheet->Button(2);
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_EQ(sheet->findChild<QPushButton*>("12321"), nullptr) << "no Apply button";
    // Cancel is hidden but keeps its place, and OK is laid out from it: 5 pixels to the left, and
    // lower by the banner's height of 48.
    EXPECT_EQ(ok->x(), cancel->x() - 5);
    EXPECT_EQ(ok->y(), cancel->y() + banner);
    const int w = ok->width();
    const struct {
        int id;
        int x;
    } places[] = {{1104, 5}, {1106, w + 10}, {1107, ok->x() - 2 * w - 10}, {1109, ok->x() - w - 5}};
    for (const auto& p : places) {
        const QRect g = sheet->Button(p.id)->geometry();
        EXPECT_EQ(g, QRect(p.x, ok->y(), w, ok->height())) << p.id;
        EXPECT_EQ(sheet->Button(p.id)->text().toStdU16String(), LoadResString(p.id == 1104   ? 446
                                                                              : p.id == 1106 ? 447
                                                                              : p.id == 1107 ? 539
                                                                                             : 540))
            << p.id;
    }
    // With a banner of 48 the line covers rows 49 and 50, and the tabs begin at 53.
    EXPECT_EQ(sheet->EtchedLine()->geometry(), QRect(0, banner + 1, sheet->width(), 2));
    EXPECT_EQ(sheet->Tabs()->pos(), QPoint(5, banner + 5));
    EXPECT_LE(sheet->Tabs()->geometry().bottom(), ok->y()) << "the tabs end above the buttons";
    EXPECT_LE(ok->geometry().bottom(), sheet->height());
    EXPECT_GT(ok->x(), sheet->Button(1109)->geometry().right());

    sheet->show();
    sheet->SetActivePage(1);
    QTreeWidget* list = sheet->AlbumPage()->List();
    // The list lays its rows and scroll bar out in later events, which a busy machine may hold
    // back a while: they are waited for.
    for (int i = 0; i < 20; ++i) {
        // These rounds always run, giving a scroll bar time to appear and narrow the viewport
        // before the width is first compared.
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends as soon as the column is 20 pixels narrower than the viewport, or after 20 seconds; the
    // check below then decides.
    while (list->columnWidth(0) != list->viewport()->width() - 20 &&
           std::chrono::steady_clock::now() < until) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(list->columnWidth(0), list->viewport()->width() - 20);
    sheet->close();
}

// Without the disc the track page stays empty and the service's dialog is not run.
TEST_F(Sheet, WithoutADiscOnlyTheRecordsTextsShow) {
    makeDrives(2);
    proxy = new ProxyControl(makeReal());
    control.attach(proxy);
    // m_pDisc is left unset, while the control is given, so whatever is missing from the pages is
    // due to the disc alone.
    CDiscInfoSheet sheet(u"caption", nullptr, 0);
    sheet.m_strAlbum = u"Album";
    sheet.m_arTrackTitles = {u"One", u"Two"};
    sheet.m_pControl = control;
    sheet.OnInitDialog();
    EXPECT_EQ(field(sheet.TrackPage()->Field(1020)), u"");
    EXPECT_EQ(field(sheet.TrackPage()->Field(1024)), u"");
    // The album page is filled from the sheet's own texts and titles, so it needs no disc.
    EXPECT_EQ(field(sheet.AlbumPage()->Field(1020)), u"Album");
    EXPECT_EQ(sheet.AlbumPage()->List()->topLevelItemCount(), 2);
    click(sheet, 1107);
    // The flags end at 2 without any call to the service, unlike the 0 left when its dialog ran
    // and answered no flags.
    EXPECT_EQ(sheet.m_nServiceFlags, 2);
    EXPECT_TRUE(proxy->calls().empty());
    EXPECT_TRUE(sheet.Button(1107)->isEnabled());
}

TEST_F(Sheet, TheSheetWritesNothing) {
    const std::string db = folder + "/library.db";
    talmo::testkit::run("/usr/bin/sqlite3 " + talmo::testkit::shellQuote(db) +
                        " \"CREATE TABLE Songs(SongID INTEGER PRIMARY KEY, Title TEXT, TrackNo "
                        "INTEGER); INSERT INTO Songs VALUES(1,'Track01',1),(2,'Track02',2);\"");
    // The database is made and set as the program's before the sheet opens, so a write by the
    // sheet would go into this file.
    setSetting(u"DatabasePath", *talmo::fs::toWindows(db));
    const std::string dump = "/usr/bin/sqlite3 " + talmo::testkit::shellQuote(db) + " .dump";
    const std::string before = talmo::testkit::run(dump);
    // Guards the comparison at the end: if sqlite3 failed, two empty dumps would be equal and
    // prove nothing.
    ASSERT_NE(before.find("Track02"), std::string::npos);

    auto sheet = open(release("rel-1", "Twelve", 12), 3);
    sheet->show();
    sheet->OnNextTrack();
    sheet->OnPrevTrack();
    sheet->SetActivePage(1);
    // Row 8 makes track 9 current, so moving by the list is covered as well as moving by the
    // buttons.
    sheet->AlbumPage()->List()->setCurrentItem(sheet->AlbumPage()->List()->topLevelItem(8));
    sheet->SetActivePage(0);
    click(*sheet, 1107);
    sheet->OnSend();
    sheet->Button(1)->click();
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // The dump holds the schema and the rows as text, so an added table shows up just as a changed
    // song does.
    EXPECT_EQ(talmo::testkit::run(dump), before);
}

}  // namespace
