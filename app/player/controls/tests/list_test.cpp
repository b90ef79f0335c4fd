/*
 * Exercises the skinned song list: its painting, sorting, tooltips, header requests, scroll bars,
 * commands and row drags. A fake library stands in as the list's owner, holding the songs and
 * recording the list's callbacks as short texts. The fixture builds a ten-column list over it, and
 * each song it adds is stored in the library first and then shown as a row that carries the key of
 * its list entry. Tests send mouse events to the list or header, or call the list directly, then
 * compare recorded calls, row order or grabbed pixels. The view number set on the fake library
 * selects which drawing, sorting and tooltip rules apply.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "controls_support.h"
#include "skin_list.h"
#include "song_model.h"
#include "support.h"

using namespace ctltest;

namespace {

// Answers the list's questions from plain fields that a test sets, and appends callbacks to
// `calls` so that their order and number can be compared. `list` must be set before InsertSongRow
// is used, because that method writes through it.
class FakeLibrary : public ISkinListOwner {
  public:
    int GetViewNumber() override { return view; }
    int GetViewDrive() override { return drive; }
    CSongManager* GetSongModel() override { return &songs; }
    void OnListBeginDrag(int row) override { calls.push_back("begin " + std::to_string(row)); }
    // A negative y is recorded with its own text, so a test can tell a drag above the list from
    // one over it.
    void OnListDragMove(int, int y) override { calls.push_back(y < 0 ? "move above" : "move"); }
    void OnListDragEnd(int, int) override { calls.push_back("end"); }
    void PlayListItem(int row) override { calls.push_back("play " + std::to_string(row)); }
    void ToggleCDTrackCheck(int row, int) override {
        calls.push_back("toggle " + std::to_string(row));
    }
    // The answer comes from `checkAnswer`, which lets a test play a library that refuses (0) or
    // accepts (1) the request.
    int CheckAllCDTracks(int check) override {
        calls.push_back("check all " + std::to_string(check));
        return checkAnswer;
    }
    // The cells come from the same Texts as in addSong, so a row put back under its key looks like
    // the one first added.
    void InsertSongRow(CSongItem* song, int position, std::int32_t key) override {
        list->InsertRow(position, key, Texts(*song));
    }
    void RebuildSongRowMap() override { calls.push_back("rebuild"); }
    void ShowColumnMenu(int column, int, int) override {
        calls.push_back("menu " + std::to_string(column));
    }
    void OnListCommand(int id) override { calls.push_back("command " + std::to_string(id)); }
    void OnListDropFiles(const QStringList& paths) override {
        calls.push_back("drop " + paths.join(',').toStdString());
    }

    // One text per column, in the order in which the fixture inserts the columns. Column 0 stays
    // empty because it shows images. A new or moved column must be changed in both places, since
    // tests address cells by number.
    static std::vector<QString> Texts(const CSongItem& s) {
        return {QString(),
                QString::number(s.m_nMediaType),
                QString::fromStdU16String(s.m_strTitle),
                QString::number(s.m_nDurationSeconds),
                QString::fromStdU16String(s.m_strArtist),
                QString::fromStdU16String(s.m_strAlbum),
                QString::fromStdU16String(s.m_strGenre),
                QString::number(s.m_nRating),
                QString::number(s.m_nPlayCount),
                QString::number(s.m_nLastPlayed)};
    }

    int view = 1, drive = 0, checkAnswer = 1;
    CSongManager songs;
    CSkinListCtrl* list = nullptr;
    std::vector<std::string> calls;
};

// Gives each test an active list with an empty library. The members are built in the order they
// are declared, so the application object exists before the window does.
class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LoadFixtureSkin(app);
        window.resize(800, 320);
        list = new CSkinListCtrl(app, owner, &window);
        // Closes the loop between the two: the list got its owner in the constructor, and the
        // owner can now insert rows into the list.
        owner.list = list;
        list->setGeometry(0, 0, 700, 280);
        const char* names[] = {"",      "Type",  "Title",  "Time",  "Artist",
                               "Album", "Genre", "Rating", "Plays", "Last"};
        // The widths add up to 620, less than the list's 700, so the whole of each column is
        // visible and can be clicked or sampled without scrolling sideways.
        const int widths[] = {30, 30, 80, 40, 60, 200, 50, 50, 40, 40};
        for (int c = 0; c < 10; ++c)
            ASSERT_EQ(list->InsertColumn(c, names[c], c == 3 ? HDF_RIGHT : HDF_LEFT, widths[c]), c);
        ASSERT_EQ(list->CreateScrollBars(), 1);
        window.show();
        // Lets the show and layout events run before a test reads any geometry.
        QApplication::processEvents();
    }
    // A song with a list entry and its row; returns the row.
    int addSong(std::uint32_t id, const std::u16string& title,
                std::function<void(CSongItem&)> edit = {}) {
        auto song = std::make_unique<CSongItem>();
        song->m_nSongID = static_cast<std::int32_t>(id);
        song->m_strTitle = title;
        song->m_nMediaType = 0;
        // `edit` may be left out, and calling an empty std::function would throw. It runs before
        // the song is handed over, so the library and the row's texts both see the changed fields.
        if (edit) edit(*song);
        owner.songs.AddOrUpdateSong(std::move(song));
        // The song was moved into the library above, so the local pointer is empty and the stored
        // song has to be looked up by its ID.
        CSongItem* held = owner.songs.GetSongItemByID(id);
        // The row is tied to the song through this list entry's key, not through the song ID.
        // Position -1 in the next call appends the row.
        const std::int32_t key = owner.songs.AddListEntry(owner.songs.NewListEntry(id, 0));
        return list->InsertRow(-1, key, FakeLibrary::Texts(*held));
    }
    // A cell's rectangle in the list's own coordinates, which are those of a grabbed picture.
    // visualRect counts from the viewport, which lies below the header, so its position is added;
    // tests that click in the viewport subtract it again.
    QRect cell(int row, int column) {
        QRect r = list->visualRect(list->Model().index(row, column));
        return r.translated(list->viewport()->pos());
    }
    // Forces the alpha byte to opaque, so a pixel equals a skin colour when red, green and blue
    // agree.
    QRgb at(const QImage& shot, QPoint p) { return shot.pixel(p) | 0xFF000000; }
    std::vector<QString> titles() {
        std::vector<QString> out;
        for (int r = 0; r < list->GetItemCount(); ++r)
            out.push_back(list->Model().Row(r)->texts[2]);
        return out;
    }
    const SKIN_ELEMENT_INFO& skin() { return app.m_skinElements; }

    QApplication& qt = qtApp();  // before any widget
    CAppState app;
    QWidget window;
    FakeLibrary owner;
    CSkinListCtrl* list = nullptr;
};

// The titles are empty so that the middle of a title cell shows the background alone. Even rows
// have bk_color and odd rows bk_color2.
TEST_F(ListTest, BandsAndSelection) {
    addSong(1, u"");
    addSong(2, u"");
    list->selectionModel()->select(list->Model().index(2, 0),
                                   QItemSelectionModel::Rows | QItemSelectionModel::Select);
    addSong(3, u"");
    list->selectRow(2);
    QApplication::processEvents();
    const QImage shot = Grab(*list);
    const auto& le = skin().LIST_ELEMENT;
    EXPECT_EQ(at(shot, cell(0, 2).center()), Rgb(le.bk_color));
    EXPECT_EQ(at(shot, cell(1, 2).center()), Rgb(le.bk_color2));
    EXPECT_EQ(at(shot, cell(2, 2).center()), Rgb(le.bk_sel_color));
    EXPECT_EQ(at(shot, QPoint(cell(2, 2).center().x(), cell(2, 2).bottom())), Rgb(le.bk_color))
        << "the selected row's bottom line keeps its band";
    // One line higher the selection colour is back, so the uncovered strip is exactly one pixel
    // high.
    EXPECT_EQ(at(shot, QPoint(cell(2, 2).center().x(), cell(2, 2).bottom() - 1)),
              Rgb(le.bk_sel_color));
    // Bands continue below the last row.
    const QRect below = cell(2, 2).translated(0, 16);
    // Rows are 16 pixels apart, so these two points lie where rows 3 and 4 would be, and the
    // colours go on alternating.
    EXPECT_EQ(at(shot, below.center()), Rgb(le.bk_color2));
    EXPECT_EQ(at(shot, below.translated(0, 16).center()), Rgb(le.bk_color));
}

TEST_F(ListTest, EmptyListBandsStartRightUnderTheHeader) {
    const QImage shot = Grab(*list);
    const int header = list->GetHeaderCtrl()->height();
    EXPECT_EQ(header, 20);
    const auto& le = skin().LIST_ELEMENT;
    // Rows that do not exist are height + 1 high.
    EXPECT_EQ(at(shot, QPoint(100, header)), Rgb(le.bk_color));
    // With 17 lines to a band, the first covers offsets 0 to 16, the second 17 to 33, and the
    // third starts at 34. Both sides of each border are sampled, so a band of 16 would fail here.
    EXPECT_EQ(at(shot, QPoint(100, header + 16)), Rgb(le.bk_color));
    EXPECT_EQ(at(shot, QPoint(100, header + 17)), Rgb(le.bk_color2));
    EXPECT_EQ(at(shot, QPoint(100, header + 33)), Rgb(le.bk_color2));
    EXPECT_EQ(at(shot, QPoint(100, header + 34)), Rgb(le.bk_color));
}

// Each row differs in the fields that choose its images. A missing file gives mark 16, the content
// flag mark 1, and a song with neither shows no mark, only its band.
TEST_F(ListTest, ColumnZeroRatingAndTypeImages) {
    addSong(1, u"missing", [](CSongItem& s) {
        s.m_bFileExists = 0;
        s.m_nRating = 3;
        s.m_nMediaType = 5;
    });
    addSong(2, u"lyrics", [](CSongItem& s) {
        s.m_nContentSourceFlag = 1;
        s.m_nRating = 0;
    });
    addSong(3, u"plain", [](CSongItem& s) { s.m_nRating = 5; });
    const QImage shot = Grab(*list);
    // The mark is 16 pixels square and starts 2 pixels from the left, so this is its centre.
    auto mark = [&](int row) { return at(shot, QPoint(2 + 8, cell(row, 0).top() + 8)); };
    EXPECT_EQ(mark(0), StripColour("main_imagelist.bmp", 16, 16));
    EXPECT_EQ(mark(1), StripColour("main_imagelist.bmp", 16, 1));
    EXPECT_EQ(mark(2), Rgb(skin().LIST_ELEMENT.bk_color));
    auto rating = [&](int row) {
        return at(shot, QPoint(cell(row, 7).left() + 20, cell(row, 7).center().y()));
    };
    // Rating n uses image n - 1, so 3 shows image 2 and 5 shows image 4.
    EXPECT_EQ(rating(0), StripColour("rating.bmp", 40, 2));
    EXPECT_EQ(rating(1), Rgb(skin().LIST_ELEMENT.bk_color2)) << "rating 0: no image";
    EXPECT_EQ(rating(2), StripColour("rating.bmp", 40, 4));
    // The type image's index is the media type itself, with 0 being a real image and not a blank.
    EXPECT_EQ(at(shot, cell(0, 1).center()), StripColour("filetype_imagelist.bmp", 12, 5));
    EXPECT_EQ(at(shot, cell(1, 1).center()), StripColour("filetype_imagelist.bmp", 12, 0));
}

TEST_F(ListTest, CheckImagesOnAnAudioCd) {
    owner.view = 12;
    list->SetCheckBoxes(true);
    addSong(1, u"one");
    addSong(2, u"two");
    // State 1 is drawn as the unchecked image 19 and state 2 as the checked image 20, the same
    // pair the header uses for its check-all image.
    list->SetRowState(0, 1);
    list->SetRowState(1, 2);
    const QImage shot = Grab(*list);
    EXPECT_EQ(at(shot, QPoint(10, cell(0, 0).top() + 8)),
              StripColour("main_imagelist.bmp", 16, 19));
    EXPECT_EQ(at(shot, QPoint(10, cell(1, 0).top() + 8)),
              StripColour("main_imagelist.bmp", 16, 20));
}

// In view 10, column 5 shows a transfer's progress as a framed bar with text over it. The cases
// cover both ends, where the percentage is not written, and a finished transfer whose cell has its
// own text, which is drawn.
TEST_F(ListTest, ProgressGaugeTextAndFrame) {
    owner.view = 10;
    const QRgb gauge =
        PieceColour(app.m_bmpMediaLibrary, app.m_skinMediaLibrary.ML_SKIN_RECT.progress);
    const QRgb frame = Rgb(skin().LIST_ELEMENT.bound_progress_color);
    const QRgb text = Rgb(skin().LIST_ELEMENT.text_progress_color);
    struct Case {
        int percent;
        const char* own;
        bool textShown;
    } cases[] = {{0, "", false}, {1, "", true},    {40, "", true},
                 {99, "", true}, {100, "", false}, {100, "Done", true}};
    for (const auto& c : cases) {
        // Each case starts from no rows and no transfers, so song 7 has one transfer item, the one
        // whose percentage is set below.
        list->DeleteAllItems();
        owner.songs.ReleaseAllTransferlistItems();
        auto song = std::make_unique<CSongItem>();
        song->m_nSongID = 7;
        owner.songs.AddOrUpdateSong(std::move(song));
        // This row carries the key that AddTransferItem returned, where the rows made by addSong
        // carry a list entry's key.
        const auto key = static_cast<std::int32_t>(owner.songs.AddTransferItem(7, 0));
        owner.songs.GetTransferItem(7)->m_nPercent = static_cast<std::uint8_t>(c.percent);
        const int row = list->InsertRow(-1, key, {"", "", "t", "", "", c.own});
        const QImage shot = Grab(*list);
        const QRect inset = cell(row, 5).adjusted(1, 1, -1, -1);
        // Integer division rounds down: in an inset 198 pixels wide, 40 percent is 7920 / 100 = 79
        // pixels and 1 percent is a single pixel.
        const int width = c.percent * inset.width() / 100;
        const int y = inset.top() + 1;
        int last = inset.left();
        // Scans just under the frame's top line and leaves out both side lines. The last match is
        // kept, so pixels of another colour in between do not shorten the measured bar.
        for (int x = inset.left() + 1; x < inset.right(); ++x)
            if (at(shot, QPoint(x, y)) == gauge) last = x;
        // A bar of 0 or 1 pixels can disappear under the frame's left line, so for those widths
        // the test only demands that nothing longer is drawn.
        if (width > 1) {
            EXPECT_NEAR(last - inset.left() + 1, width, 1) << c.percent;
        } else {
            EXPECT_LE(last - inset.left(), 1) << c.percent;
        }
        EXPECT_EQ(at(shot, QPoint(inset.right(), inset.center().y())), frame) << c.percent;
        EXPECT_EQ(at(shot, QPoint(inset.center().x(), inset.top())), frame) << c.percent;
        // The rectangle shrinks by one more pixel on each side to keep the frame out of the count.
        EXPECT_EQ(CountColour(shot, inset.adjusted(1, 1, -1, -1), text) > 0, c.textShown)
            << c.percent << c.own;
    }
}

// Wide letters leave plenty of pixels in the pure text colour. The last step shows that selection
// outranks the inactive state: a selected row in an inactive list uses text_sel_color, not
// text_dis_color.
TEST_F(ListTest, InactiveListDrawsDisabledText) {
    addSong(1, u"MMMM");
    const auto& le = skin().LIST_ELEMENT;
    QImage shot = Grab(*list);
    EXPECT_GT(CountColour(shot, cell(0, 2), Rgb(le.text_color)), 0);
    list->SetActive(0);
    shot = Grab(*list);
    EXPECT_EQ(CountColour(shot, cell(0, 2), Rgb(le.text_color)), 0);
    EXPECT_GT(CountColour(shot, cell(0, 2), Rgb(le.text_dis_color)), 0);
    list->selectRow(0);
    shot = Grab(*list);
    EXPECT_GT(CountColour(shot, cell(0, 2), Rgb(le.text_sel_color)), 0);
}

// The view shows drive 1. Track 1 is being ripped from that drive, track 2 has an entry for drive
// 0, and track 3 has none, which gives the three outcomes for column 6: gauge, bare band, and the
// cell's own text.
TEST_F(ListTest, RipEntryOfAnotherDriveDrawsNothing) {
    owner.view = 12;
    owner.drive = 1;
    addSong(1, u"one", [](CSongItem& s) { s.m_nCDTrack = 1; });
    addSong(2, u"two", [](CSongItem& s) { s.m_nCDTrack = 2; });
    addSong(3, u"three", [](CSongItem& s) { s.m_nCDTrack = 3; });
    // All three rows get text, so an empty cell in row 1 means the text was held back and not that
    // there was none.
    for (int r = 0; r < 3; ++r)
        list->SetItemText(r, 6, "WWWW");
    for (auto [track, drive] : {std::pair{1, 1}, std::pair{2, 0}}) {
        auto item = std::make_unique<CCDTrackItem>();
        item->m_nDrive = drive;
        item->m_nTrack = track;
        item->m_nPercent = 50;
        owner.songs.AddCDTrackItem(track, std::move(item));
    }
    const QImage shot = Grab(*list);
    const auto& le = skin().LIST_ELEMENT;
    const QRgb gauge =
        PieceColour(app.m_bmpMediaLibrary, app.m_skinMediaLibrary.ML_SKIN_RECT.progress);
    EXPECT_GT(CountColour(shot, cell(0, 6), gauge), 0) << "this drive's rip";
    // The count must equal the cell's whole area, which rules out a single pixel of text, gauge or
    // frame.
    EXPECT_EQ(CountColour(shot, cell(1, 6), Rgb(le.bk_color2)),
              cell(1, 6).width() * cell(1, 6).height())
        << "another drive's rip: the band only";
    EXPECT_GT(CountColour(shot, cell(2, 6), Rgb(le.text_color)), 0) << "no rip: the text";
}

TEST_F(ListTest, SortKeysByViewAndColumn) {
    // Every field of song i sorts it to place 3 - i, so a column that sorts reverses the rows.
    for (int i = 0; i < 3; ++i) {
        // Gives the titles "c", "b" and "a". The numeric fields fall in the same way, for example
        // media types 8, 7 and 6.
        const char16_t letter[2] = {static_cast<char16_t>(u'c' - i), 0};
        addSong(10 + i, letter, [&](CSongItem& s) {
            s.m_nMediaType = 8 - i;
            s.m_nDurationSeconds = 300 - i;
            s.m_strArtist = s.m_strAlbum = s.m_strGenre = s.m_strTitle;
            s.m_nRating = 5 - i;
            s.m_nPlayCount = 9 - i;
            s.m_nLastPlayed = 1000 - i;
        });
    }
    const std::vector<QString> before{"c", "b", "a"}, reversed{"a", "b", "c"};
    // Views 1, 5 and 7 sort on the columns tried here, except column 0. View 12 sorts on columns 1
    // and 5 but not on 6, 7 or 9, and views 6, 10 and 11 do not sort on the title.
    struct Case {
        int view, column;
        bool sorts;
    } cases[] = {
        {1, 1, true},   {1, 2, true},   {1, 3, true},  {1, 4, true},   {1, 5, true},
        {1, 6, true},   {1, 7, true},   {1, 8, true},  {1, 9, true},   {1, 0, false},
        {5, 2, true},   {7, 9, true},   {12, 1, true}, {12, 5, true},  {12, 6, false},
        {12, 7, false}, {12, 9, false}, {6, 2, false}, {10, 2, false}, {11, 2, false},
    };
    // The keys are read before the first case empties the list. Deleting the rows leaves the
    // library's list entries in place, so each case can rebuild the rows from these keys in the
    // starting order.
    std::vector<std::int32_t> keys;
    for (int r = 0; r < 3; ++r)
        keys.push_back(list->GetItemData(r));
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    for (const auto& c : cases) {
        list->DeleteAllItems();
        for (std::int32_t key : keys)
            owner.InsertSongRow(owner.songs.GetListEntry(key)->m_pSong, -1, key);
        ASSERT_EQ(titles(), before);
        owner.view = c.view;
        // Comes after the view is set and before the direct click call, which expects to find the
        // column unsorted.
        list->RefreshHeaderOrder();
        owner.calls.clear();
        list->OnHeaderItemClick(c.column);  // state 0: nothing
        EXPECT_EQ(titles(), before);
        // Five pixels inside the column keeps the click off the divider, where it could start a
        // resize instead of a sort.
        const QPoint at(header->sectionViewportPosition(c.column) + 5, 10);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(titles(), c.sorts ? reversed : before)
            << "view " << c.view << " column " << c.column;
        // A sort moves rows, so the owner must be told once to rebuild its map of them. A click
        // that does not sort must not ask for it.
        EXPECT_EQ(std::count(owner.calls.begin(), owner.calls.end(), "rebuild"), c.sorts ? 1 : 0);
        if (c.sorts) {
            // The second click sorts in descending order, which for these songs is the order they
            // were added in.
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
            EXPECT_EQ(titles(), before) << "descending, view " << c.view << " column " << c.column;
        }
    }
}

// The artists "1" to "3" tell apart three titles that differ only in case. Equal titles keep their
// order when descending too, so the result is beta, Alpha1, alpha2, ALPHA3; merely reversing the
// ascending rows would put ALPHA3 right after beta.
TEST_F(ListTest, SortIgnoresCaseIsStableBothWaysAndDropsRowsWithoutSongs) {
    addSong(1, u"beta");
    addSong(2, u"Alpha", [](CSongItem& s) { s.m_strArtist = u"1"; });
    addSong(3, u"alpha", [](CSongItem& s) { s.m_strArtist = u"2"; });
    addSong(4, u"ALPHA", [](CSongItem& s) { s.m_strArtist = u"3"; });
    // No list entry in the library has this key, so the row has no song to be sorted by and is
    // gone after the first sort.
    list->InsertRow(-1, 9999, {"", "", "orphan"});
    list->GetHeaderCtrl()->ResetColumns();
    auto artists = [&] {
        std::vector<QString> out;
        for (int r = 0; r < list->GetItemCount(); ++r)
            out.push_back(list->Model().Row(r)->texts[2] + list->Model().Row(r)->texts[4]);
        return out;
    };
    list->GetHeaderCtrl()->AddNoSortColumn(0);
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    const QPoint title(header->sectionViewportPosition(2) + 5, 10);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    EXPECT_EQ(artists(), (std::vector<QString>{"Alpha1", "alpha2", "ALPHA3", "beta"}));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    EXPECT_EQ(artists(), (std::vector<QString>{"beta", "Alpha1", "alpha2", "ALPHA3"}));

    // With sorting switched off, the third click would otherwise bring back the ascending order;
    // the rows staying put shows that the flag is respected.
    list->EnableHeaderSort(0);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    EXPECT_EQ(artists(), (std::vector<QString>{"beta", "Alpha1", "alpha2", "ALPHA3"}))
        << "a cleared sort flag does not sort";
}

// Titles and artists in the order of the user's language: accented letters among their base
// letters, not after "z" as their codes would put them.
TEST_F(ListTest, TextsSortInTheUsersLanguage) {
    // The default locale belongs to the whole process, so the old one is kept and put back at the
    // end. The checks in between are EXPECTs, which carry on after a failure, so the restoring
    // line is still reached.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::u16string names[] = {u"Zebra", u"\u00c9clair", u"apple", u"\u00e4pfel", u"Eagle"};
    for (int i = 0; i < 5; ++i)
        addSong(20 + i, names[i], [&](CSongItem& s) { s.m_strArtist = names[i]; });
    owner.view = 1;
    list->RefreshHeaderOrder();
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    const std::vector<QString> expected{"\u00e4pfel", "apple", "Eagle", "\u00c9clair", "Zebra"};
    // Title and artist hold the same names, so one expected order serves both columns. The second
    // column starts from the first one's descending rows and must still begin with ascending.
    for (int column : {2, 4}) {
        SCOPED_TRACE(column);
        const QPoint at(header->sectionViewportPosition(column) + 5, 10);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(titles(), expected);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(titles(), std::vector<QString>(expected.rbegin(), expected.rend()));
    }
    QLocale::setDefault(before);
}

TEST_F(ListTest, RowTooltipsPerView) {
    // Supplies the kind names that the tooltip looks up by string ID. Media type 5 maps to 426, so
    // the tip says "WMA file".
    shelltest::Strings strings({{423, u"MP3 file"}, {426, u"WMA file"}, {429, u"CD track"}});
    addSong(1, u"Song", [](CSongItem& s) { s.m_nMediaType = 5; });
    list->SetItemText(0, 0, "mark");
    list->SetItemText(0, 5, "Album");
    list->SetItemText(0, 6, "Genre");
    list->InsertRow(-1, 9999, {"", "x", "Orphan"});
    auto lines = [](const QString& text) { return text.split('\n'); };
    owner.view = 1;
    QStringList l = lines(list->GetRowTipText(0));
    EXPECT_EQ(l.value(0), "Type : WMA file");
    EXPECT_EQ(l.value(1), "") << "the kind's line ends in its own line feed";
    EXPECT_EQ(l.value(2), "Title : Song");
    EXPECT_TRUE(l.contains("Album : Album"));
    EXPECT_FALSE(l.contains(" : mark"));
    // Two lines for the kind and its blank line, then one for each of columns 2 to 9. Column 0 is
    // skipped, and the kind line replaces column 1's number.
    EXPECT_EQ(l.size(), 2 + 8);
    // Each of these views leaves out the column in which it draws progress: column 5 for transfers
    // in view 10, column 6 for ripping in view 12.
    owner.view = 10;
    EXPECT_FALSE(list->GetRowTipText(0).contains("Album : Album")) << "column 5 is left out";
    owner.view = 12;
    l = lines(list->GetRowTipText(0));
    EXPECT_FALSE(l.contains("Genre : Genre")) << "column 6 is left out";
    EXPECT_TRUE(l.contains("Album : Album"));
    // This view has no kind line. All ten columns are listed as they stand, so column 0 appears
    // with its empty name and the type as its raw number.
    owner.view = 6;
    l = lines(list->GetRowTipText(0));
    EXPECT_EQ(l.value(0), " : mark");
    EXPECT_EQ(l.value(1), "Type : 5");
    EXPECT_EQ(l.size(), 10);
    owner.view = 1;
    l = lines(list->GetRowTipText(1));
    EXPECT_EQ(l.value(0), "Title : Orphan") << "no song: no kind line";

    // The answer is the row number plus one, or -1 where there is no row. With rows of 16 pixels,
    // y 20 falls in row 1 and gives 2, and y 3 falls in row 0 and gives 1.
    EXPECT_EQ(list->OnToolHitTest(QPoint(10, 20)), 2);
    EXPECT_EQ(list->OnToolHitTest(QPoint(10, 3)), 1);
    EXPECT_EQ(list->OnToolHitTest(QPoint(10, 100)), -1);
}

// The position in the table is the kind. The IDs do not simply count up, since kind 5 has 426 and
// kind 8 has 429, so they cannot be computed from the kind.
TEST_F(ListTest, KindStringsCoverEveryKind) {
    const unsigned expected[] = {423, 424, 425, 427, 428, 426, 430, 431,
                                 429, 432, 433, 434, 435, 437, 438};
    for (int kind = 0; kind < 15; ++kind)
        EXPECT_EQ(FileKindStringId(kind), expected[kind]) << kind;
    // One past the last kind and a negative kind both give 0, meaning no string.
    EXPECT_EQ(FileKindStringId(15), 0u);
    EXPECT_EQ(FileKindStringId(-1), 0u);
}

TEST_F(ListTest, HeaderCheckAndMenuRequestsReachTheLibrary) {
    owner.view = 12;
    list->SetCheckBoxes(true);
    list->AddNoSortColumn(0);
    list->AddDropDownColumn(4);
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    // The header asks for the opposite of its current state, here 1 because it is unchecked. It
    // takes on the new state only when the library accepts, which is why the second click asks for
    // 1 again.
    owner.checkAnswer = 0;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    // The header posts its request, so the library hears of it only once the event loop has run.
    QApplication::processEvents();
    EXPECT_EQ(owner.calls, std::vector<std::string>{"check all 1"});
    EXPECT_EQ(header->GetCheckAll(), 0) << "refused: the image stays";
    owner.checkAnswer = 1;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QApplication::processEvents();
    EXPECT_EQ(header->GetCheckAll(), 1);
    owner.calls.clear();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QApplication::processEvents();
    EXPECT_EQ(owner.calls, std::vector<std::string>{"check all 0"});
    EXPECT_EQ(header->GetCheckAll(), 0);

    owner.calls.clear();
    const int right = header->sectionViewportPosition(4) + header->sectionSize(4);
    // Six pixels from the column's right edge is inside the drop-down arrow, so the click asks for
    // the menu and does not sort.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(right - 6, 10));
    QApplication::processEvents();
    EXPECT_EQ(owner.calls, std::vector<std::string>{"menu 4"});
}

// Column 2 serves as the control: the same drag must change its width, which proves that the
// gesture really resizes and that columns 0 and 1 refuse it.
TEST_F(ListTest, FirstTwoColumnsRefuseResizing) {
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    for (int c : {0, 1, 2}) {
        const int before = header->sectionSize(c);
        const int divider = header->sectionViewportPosition(c) + before - 1;
        QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(divider, 10));
        // The event names the left button as held down, which makes this move a drag and not a
        // hover.
        QMouseEvent move(QEvent::MouseMove, QPointF(divider + 25, 10),
                         header->viewport()->mapToGlobal(QPointF(divider + 25, 10)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(header->viewport(), &move);
        QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(divider + 25, 10));
        if (c < 2)
            EXPECT_EQ(header->sectionSize(c), before) << "drag, column " << c;
        else
            EXPECT_NE(header->sectionSize(c), before) << "drag, column " << c;
        // The width is read again because the drag has changed column 2, and the double click must
        // land on the divider's present place.
        const int now = header->sectionSize(c);
        QTest::mouseDClick(header->viewport(), Qt::LeftButton, {},
                           QPoint(header->sectionViewportPosition(c) + now - 1, 10));
        if (c < 2) {
            EXPECT_EQ(header->sectionSize(c), before) << "double click, column " << c;
        }
    }
}

TEST_F(ListTest, ScrollBarsBesideTheListAndFollowingIt) {
    // Forty rows of 16 pixels need 640, more than the 280-pixel list can show, so there is
    // something to scroll.
    for (int i = 0; i < 40; ++i)
        addSong(100 + i, u"row");
    list->UpdateScrollBarsAndRedraw();
    // The bars lie outside the list, along its right and bottom edges. The vertical one is 280 +
    // 12 high and so fills the corner too, while the horizontal one ends at the list's width.
    EXPECT_EQ(list->GetVScrollBar()->geometry(), QRect(700, 0, 12, 292));
    EXPECT_EQ(list->GetHScrollBar()->geometry(), QRect(0, 280, 700, 12));
    EXPECT_EQ(list->GetVScrollBar()->GetThumbPos(), 12);
    // The vertical bar pages the list, the wheel moves it and the thumb follows.
    QTest::mouseClick(list->GetVScrollBar(), Qt::LeftButton, {}, QPoint(6, 250));
    // The click at y 250 lies below the thumb, so the bar pages the list down, and the thumb moves
    // on from 12, its place at the top.
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    EXPECT_GT(list->GetVScrollBar()->GetThumbPos(), 12);
    list->verticalScrollBar()->setValue(0);

    // The wheel: the bars read the list before it scrolls (and once more after).
    struct Recorder : ISkinScrollOwner {
        // Stands between the vertical bar and the list: it passes on the list's position and
        // limit, notes each position the bar reads, and ignores requests to scroll.
        CSkinListCtrl* list;
        std::vector<int> seen;
        int GetScrollPos(int bar) override {
            seen.push_back(list->GetScrollPos(bar));
            return seen.back();
        }
        int GetScrollLimit(int bar) override { return list->GetScrollLimit(bar); }
        void SendScroll(int, int, int) override {}
        void ScrollBy(int, int) override {}
        int GetRowHeight() override { return 16; }
        void RedrawOwner() override {}
    } recorder;
    // Set before the bar gets its new owner, because the recorder reads through this pointer
    // whenever it is asked for a position.
    recorder.list = list;
    list->GetVScrollBar()->SetOwner(&recorder);
    QWheelEvent wheel(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list->viewport(), &wheel);
    // Asserted, as the next lines index both entries. The first reading is the position before the
    // scroll, still 0, and the second the position after it.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0], 0);
    EXPECT_GT(recorder.seen[1], 0);
    // The recorder is a local object, so the bar must go back to the list before the recorder is
    // destroyed at the end of the test.
    list->GetVScrollBar()->SetOwner(list);
}

TEST_F(ListTest, CommandsClicksAndDrags) {
    for (int i = 0; i < 5; ++i)
        addSong(1 + i, u"row");
    list->OnCommand(ID_LIST_SELECT_ALL);
    EXPECT_EQ(list->selectionModel()->selectedRows().size(), 5);
    for (int id : {32836, 32837, 32838, 32825})
        list->OnCommand(id);
    // The list carries out select-all itself, so that command is missing here, while these four
    // are passed to the library in the order given.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"command 32836", "command 32837",
                                                     "command 32838", "command 32825"}));
    owner.calls.clear();
    // An ID the list does not know is dropped, not forwarded.
    list->OnCommand(12345);
    EXPECT_TRUE(owner.calls.empty());

    // Mouse events take viewport coordinates, so the header offset that cell() added is removed.
    const QPoint third = cell(2, 3).center() - list->viewport()->pos();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, third);
    // The single click before the double click reports nothing, and the double click plays the row
    // once.
    EXPECT_EQ(owner.calls, std::vector<std::string>{"play 2"});

    owner.calls.clear();
    // On the audio CD view a click in column 0 toggles the track's check. A click in column 3 does
    // not, and neither does one in column 0 once the list is inactive, so only row 1 is reported.
    owner.view = 12;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      cell(1, 0).center() - list->viewport()->pos());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      cell(1, 3).center() - list->viewport()->pos());
    list->SetActive(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      cell(3, 0).center() - list->viewport()->pos());
    EXPECT_EQ(owner.calls, std::vector<std::string>{"toggle 1"});
}

}  // namespace

namespace {

TEST_F(ListTest, RowDragReportsBeginMoveAndEndAndScrollsAtTheEdges) {
    for (int i = 0; i < 40; ++i)
        addSong(200 + i, u"row");
    // Makes sure that scrolling to 5 on the next line is not cut short, since the test later
    // counts one line back from there.
    ASSERT_GT(list->GetScrollLimit(SB_VERT), 5);
    list->verticalScrollBar()->setValue(5);
    const QPoint start = cell(7, 3).center() - list->viewport()->pos();
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
    auto move = [&](QPoint at) {
        QMouseEvent e(QEvent::MouseMove, QPointF(at), list->viewport()->mapToGlobal(QPointF(at)),
                      Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &e);
    };
    move(start +
         QPoint(0, 2));  // the view arms its drag, the next move past the distance starts it
    move(start + QPoint(0, 30));
    // Nothing after this means much without a running drag, so the test stops here if it has not
    // begun.
    ASSERT_TRUE(list->IsRowDragging());
    EXPECT_EQ(owner.calls, std::vector<std::string>{"begin 7"});
    // Above the list (over the header and beyond): one line up per move.
    move(QPoint(start.x(), -list->viewport()->y() - 5));
    EXPECT_EQ(list->verticalScrollBar()->value(), 4);
    EXPECT_EQ(owner.calls.back(), "move above");
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, start);
    EXPECT_FALSE(list->IsRowDragging());
    EXPECT_EQ(owner.calls.back(), "end");
}

}  // namespace
