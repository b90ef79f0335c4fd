// The library's song list with 50,000 rows in view 1. Ours: CSkinListCtrl sorting through a
// header click (the model's rows re-inserted by the library window) and painting one page
// (40 rows, 10 columns). Reference: QTableView over QStandardItemModel with a
// QSortFilterProxyModel holding the same texts, sorting the same column and painting the same
// page. Goals: each sort <= 0.5x the reference's, the page <= 1.0x. Median of 5 alternating
// pairs. Run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPixmap>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "bench_support.h"
#include "skin_list.h"
#include "song_model.h"
#include "app_state.h"

namespace {

constexpr int kRows = 50000, kColumns = 10, kPageRows = 40, kColumnWidth = 60;

// The list's owner, reduced to what sorting needs: the song model and the way back from a key to
// its row texts. The drag, play, menu and drop callbacks do nothing.
class BenchLibrary : public ISkinListOwner {
  public:
    int GetViewNumber() override { return 1; }
    int GetViewDrive() override { return -1; }
    CSongManager* GetSongModel() override { return &songs; }
    void OnListBeginDrag(int) override {}
    void OnListDragMove(int, int) override {}
    void OnListDragEnd(int, int) override {}
    void PlayListItem(int) override {}
    void ToggleCDTrackCheck(int, int) override {}
    int CheckAllCDTracks(int) override { return 0; }
    // Takes the texts prepared in main, so re-inserting a row does not format them again. The key
    // must already be in texts; an unknown one would add an empty entry and insert a row without
    // texts.
    void InsertSongRow(CSongItem*, int position, std::int32_t key) override {
        list->InsertRow(position, key, texts[key]);
    }
    void RebuildSongRowMap() override {}
    void ShowColumnMenu(int, int, int) override {}
    void OnListCommand(int) override {}
    void OnListDropFiles(const QStringList&) override {}

    CSongManager songs;
    // Not owned; main sets it right after constructing the list, before a row can be inserted
    // through this class.
    CSkinListCtrl* list = nullptr;
    std::unordered_map<std::int32_t, std::vector<QString>> texts;
};

// Makes a two-word text and advances the caller's seed, so every run gets the same data. The low
// bits of such a generator repeat quickly, hence the shift by 8. Seed 7 becomes 1025555898, and
// (that >> 8) % 12 = 9 picks "Road". There are just 144 different texts, so sorting 50,000 rows
// meets many equal keys in mixed case.
std::u16string word(std::uint32_t& seed) {
    static const char16_t* parts[] = {u"love", u"Night", u"blue",  u"RIVER", u"dance", u"Moon",
                                      u"rain", u"Fire",  u"heart", u"Road",  u"star",  u"Home"};
    seed = seed * 1664525u + 1013904223u;
    std::u16string w = parts[(seed >> 8) % 12];
    seed = seed * 1664525u + 1013904223u;
    w += u" ";
    w += parts[(seed >> 8) % 12];
    return w;
}

template <class F>
double ms(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sends a left press and release at x straight to the widget. sendEvent returns after the handlers
// have run, so a timer around this call includes their work; repaints they merely schedule are not
// included.
void click(QWidget* header, int x) {
    const QPointF at(x, 5);
    // sendEvent does not take ownership, so the events can live on the stack.
    QMouseEvent press(QEvent::MouseButtonPress, at, header->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, header->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, {});
    QApplication::sendEvent(header, &press);
    QApplication::sendEvent(header, &release);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before any widget or pixmap. The order of the objects below matters too,
    // because they are destroyed in reverse: the list goes before the library and app state it was
    // given.
    QApplication qt(argc, argv);
    CAppState app;
    auto& le = app.m_skinElements.LIST_ELEMENT;
    // Row height in pixels; the page height of kPageRows * 16 and the reference's section size
    // below have to change with it.
    le.height = 16;
    le.bk_color = 0xF0F0F0;
    le.bk_color2 = 0xE0E0E0;
    app.m_skinElements.SCROLLBAR_CTRL_RECT.header_tile = RECT{0, 0, 4, 20};
    // Covers the 4 by 20 header tile set above.
    app.m_bmpScrollbar = QImage(16, 20, QImage::Format_RGB32);
    app.m_bmpScrollbar.fill(Qt::gray);

    // Parent of both lists. It is declared before them so that they are destroyed first and detach
    // themselves; otherwise the window would try to delete objects on the stack.
    QWidget window;
    window.resize(kColumns * kColumnWidth + 20, 20 + kPageRows * 16 + 20);
    BenchLibrary library;
    CSkinListCtrl list(app, library, &window);
    library.list = &list;
    list.setGeometry(0, 0, kColumns * kColumnWidth, 20 + kPageRows * 16);

    // Created with all its columns, so the header sections already exist when the loop below names
    // and resizes them.
    QStandardItemModel refModel(0, kColumns);
    QSortFilterProxyModel proxy;
    // The texts mix cases; a case-sensitive sort would put "RIVER" before "blue".
    proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
    proxy.setSourceModel(&refModel);
    QTableView ref(&window);
    ref.setModel(&proxy);
    ref.verticalHeader()->hide();
    ref.verticalHeader()->setDefaultSectionSize(16);
    ref.setGeometry(0, 0, kColumns * kColumnWidth, 20 + kPageRows * 16);

    for (int c = 0; c < kColumns; ++c) {
        list.InsertColumn(c, QStringLiteral("Column %1").arg(c), HDF_LEFT, kColumnWidth);
        refModel.setHeaderData(c, Qt::Horizontal, QStringLiteral("Column %1").arg(c));
        ref.horizontalHeader()->resizeSection(c, kColumnWidth);
    }
    list.CreateScrollBars();

    std::uint32_t seed = 7;
    QList<QList<QStandardItem*>> refRows;
    list.Model().BeginBulk();
    for (int i = 0; i < kRows; ++i) {
        auto song = std::make_unique<CSongItem>();
        song->m_nSongID = i + 1;
        song->m_strTitle = word(seed);
        song->m_strArtist = word(seed);
        song->m_strAlbum = word(seed);
        song->m_strGenre = word(seed);
        seed = seed * 1664525u + 1013904223u;
        // Gives 60 to 659 seconds.
        song->m_nDurationSeconds = 60 + (seed >> 8) % 600;
        // The unique_ptr is empty after the move below, so the texts are built through this
        // reference, which relies on the manager keeping the same object.
        CSongItem& held = *song;
        library.songs.AddOrUpdateSong(std::move(song));
        const auto key = library.songs.AddListEntry(library.songs.NewListEntry(i + 1, 0));
        // The position in this vector is the column number: 2 is the title and 3 the play time, as
        // the sort cases below expect. It needs kColumns entries.
        std::vector<QString> texts = {QString(),
                                      QStringLiteral("MP3"),
                                      QString::fromStdU16String(held.m_strTitle),
                                      QString::number(held.m_nDurationSeconds),
                                      QString::fromStdU16String(held.m_strArtist),
                                      QString::fromStdU16String(held.m_strAlbum),
                                      QString::fromStdU16String(held.m_strGenre),
                                      QStringLiteral("0"),
                                      QStringLiteral("0"),
                                      QStringLiteral("0")};
        // Stored under the same key as the row, which is how InsertSongRow finds the texts again
        // during a sort.
        library.texts[key] = texts;
        list.InsertRow(-1, key, texts);
        QList<QStandardItem*> row;
        for (const QString& t : texts)
            row << new QStandardItem(t);
        refRows << row;
    }
    list.Model().EndBulk();
    // appendRow passes ownership of the items to the model; until then refRows holds bare
    // pointers.
    for (auto& row : refRows)
        refModel.appendRow(row);
    // Gets the first layout and paint done before anything is timed and before header positions
    // are read.
    window.show();
    QApplication::processEvents();

    CSkinHeaderCtrl* header = list.GetHeaderCtrl();
    struct Case {
        const char* name;
        int column;
    } sorts[] = {{"sort by title", 2}, {"sort by play time", 3}};
    int failures = 0;
    for (const auto& s : sorts) {
        std::vector<double> ours, theirs;
        // A point 5 pixels inside the section: 125 for column 2 when each section is 60 wide.
        const int x = header->sectionViewportPosition(s.column) + 5;
        // Taking turns spreads any slow drift of the machine over both sides.
        for (int round = 0; round < 5; ++round) {
            ours.push_back(ms([&] { click(header->viewport(), x); }));
            theirs.push_back(ms([&] {
                // The direction changes each round because the proxy returns at once when asked
                // for the column and order it already has.
                proxy.sort(s.column, round % 2 ? Qt::DescendingOrder : Qt::AscendingOrder);
            }));
        }
        const double o = benchsupport::median(ours), t = benchsupport::median(theirs);
        std::printf("%-20s ours %8.2f ms  reference %8.2f ms  ratio %.3f (goal <= 0.5)\n", s.name,
                    o, t, o / t);
        // 20 ms against 50 ms is 0.4 and passes; 30 ms is 0.6 and counts as a failure.
        if (o / t > 0.5) ++failures;
    }
    std::vector<double> ours, theirs;
    // Both widgets have the same size, so one pixmap serves both, and it is allocated outside the
    // timing. render draws a widget even where the other one covers it.
    QPixmap target(list.size());
    for (int round = 0; round < 5; ++round) {
        ours.push_back(ms([&] { list.render(&target); }));
        theirs.push_back(ms([&] { ref.render(&target); }));
    }
    const double o = benchsupport::median(ours), t = benchsupport::median(theirs);
    std::printf("%-20s ours %8.2f ms  reference %8.2f ms  ratio %.3f (goal <= 1.0)\n",
                "paint one page", o, t, o / t);
    if (o / t > 1.0) ++failures;
    // One missed goal is enough for a nonzero exit status, so a script can check the result.
    return failures ? 1 : 0;
}
