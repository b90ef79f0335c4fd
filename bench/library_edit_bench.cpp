// The library window's list editing, in alternating pairs (ours first, then the reference first),
// medians of --pairs=N (at least 5):
// - MoveSelectedRows of 1,000 selected rows (every tenth) in a 10,000-row playlist view, dropped
//   above row 5,000. Reference: the same moves with takeRow/insertRow on a QStandardItemModel of
//   the same texts behind a QTableView. Targets: ratio <= 1.0 and ours <= 50 ms.
// - SavePlaylistItemOrder of the moved 10,000 rows. Reference: CMusicDB::SetPlaylistItemOrder
//   called directly with the same order. Target: ratio <= 1.2.
// The library (10,000 songs and their playlist) is built by the catalogue in a temporary folder.
// Run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_support.h"
#include "library_fixture.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "song_model.h"
#include "stub_link.h"
#include "app_state.h"
#include "win/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
// Rows 0, 10, ... 9,990 are selected: 1,000 in all, and 500 of them lie above kTarget, which is
// itself a selected row. kRows must stay a multiple of kEvery, because the reference's loop starts
// at kRows - kEvery and has to meet the same rows as selectEveryTenth.
constexpr int kRows = 10000, kColumns = 10, kEvery = 10, kTarget = 5000;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The program's database behind the window (the rest of the link answers "none").
class BenchLink : public devicelinktest::StubLink {
  public:
    explicit BenchLink(CMusicDB& db) : m_db(db) {}
    CMusicDB& GetMusicDB() override { return m_db; }

  private:
    // Borrowed, not owned: main declares the database before the application state that holds this
    // link, so the database is destroyed after it.
    CMusicDB& m_db;
};

// The window with its list made here, showing the playlist's rows.
class BenchWindow : public CMediaLibraryWnd {
  public:
    BenchWindow(CAppState& app, CSongManager& songs) : CMediaLibraryWnd(app), m_songs(songs) {
        resize(800, 600);
        if (!m_pTree) m_pTree = new CSkinTreeCtrl(app, *this, this);
        if (!m_pList) m_pList = new CSkinListCtrl(app, *this, this);
        m_pTree->setGeometry(0, 0, 150, 600);
        m_pList->setGeometry(160, 0, 640, 600);
        // As many columns as the reference model has, so that both sides move rows of ten texts.
        for (int c = 0; c < kColumns; ++c)
            m_pList->InsertColumn(c, QStringLiteral("Column %1").arg(c), HDF_LEFT, 60);
    }
    CSongManager* GetSongModel() override { return &m_songs; }
    // Makes the playlist the shown node by hand: a record of type 2 with the playlist's id goes to
    // the song manager, and the key it answers ties the tree item to that record. The rows are not
    // given here; main puts them into the list afterwards.
    void ShowPlaylist(std::int32_t playlistID) {
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = 2;
        record->m_nID = playlistID;
        const int key = m_songs.AddNodeRecord(std::move(record));
        m_bListDragging = 1;
        m_hShownNode = m_pTree->Model().itemFromIndex(m_pTree->InsertItem("List", 6, 6, key));
        m_bListDragging = 0;
        m_nViewType = 2;
    }

  private:
    CSongManager& m_songs;
};

// Gathers the rows into one selection and applies it with a single select call, so the selection
// model handles one change and not 1,000. ClearAndSelect drops what an earlier run left selected.
// Both lists go through here, so both start a move from the same rows.
void selectEveryTenth(QTableView& view) {
    QItemSelection selection;
    for (int r = 0; r < kRows; r += kEvery)
        selection.select(view.model()->index(r, 0),
                         view.model()->index(r, view.model()->columnCount() - 1));
    view.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    // A value under 5, or one that is not a number (atoi gives 0), is raised to 5.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            pairs = std::max(5, std::atoi(argv[i] + 8));
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/library_edit_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // Must come before the library is built and opened: both name it as T:\library.mdb, and this
    // call is what maps T: to the new folder.
    benchlibrary::useFolder(dir, "T=" + dir + ":fixed");
    // Line buffering lets the progress line below appear before the long build even when the
    // output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("building the 10,000-song library...\n");
    // With 10,000 local songs and none of the player, the playlist, which takes at most 10,000,
    // holds the whole library. The builder closes the catalogue before it returns, so the database
    // below opens a finished file.
    const std::int32_t listID = benchlibrary::build(dir, kRows, 0);

    QApplication qt(argc, argv);
    CSongManager songs;
    CMusicDB db(songs);
    benchlibrary::require(db.Open(u"T:\\library.mdb") == 1, "open");
    db.LoadAll(0);
    CAppState app;
    // The same 16 as the section height given to the reference table below.
    app.m_skinElements.LIST_ELEMENT.height = 16;
    app.m_deviceClient = std::make_unique<BenchLink>(db);
    app.m_option.m_nSyncMode = 1;

    BenchWindow window(app, songs);
    window.ShowPlaylist(listID);
    SongEntryList entries;
    benchlibrary::require(
        db.GetPlaylistSongs(static_cast<std::uint32_t>(listID), entries, 0) == 1 &&
            entries.size() == kRows,
        "the playlist");
    // Each row's texts, as the list shows them and the reference holds them.
    std::vector<SkinListRow> original;
    CSkinListCtrl& list = *window.List();
    list.Model().BeginBulk();
    for (const auto& e : entries) {
        SkinListRow row;
        // Each row gets a list entry of its own in the song manager, found again by this key when
        // the order is read back. A playlist entry without a song is entered with song id 0.
        row.key = songs.AddListEntry(songs.NewListEntry(
            static_cast<std::uint32_t>(e->m_pSong ? e->m_pSong->m_nSongID : 0), e->m_nValue));
        for (int c = 0; c < kColumns; ++c)
            row.texts.push_back(c == 2 && e->m_pSong
                                    ? QString::fromStdU16String(e->m_pSong->m_strTitle)
                                    : QStringLiteral("text %1").arg(c));
        // The model gets its copy before the row is moved into `original`, the source from which
        // both lists are refilled for each pair.
        const int at = list.Model().InsertRow(-1, row.key);
        *list.Model().Row(at) = row;
        original.push_back(std::move(row));
    }
    list.Model().EndBulk();

    QStandardItemModel refModel(0, kColumns);
    QTableView ref;
    ref.setModel(&refModel);
    ref.verticalHeader()->hide();
    ref.verticalHeader()->setDefaultSectionSize(16);
    ref.resize(640, 600);
    // Makes new items each time, as the model owns and deletes those of the rows it removes. Runs
    // before the clock starts, so the cost of refilling is not in the reference's time.
    auto fillReference = [&] {
        refModel.removeRows(0, refModel.rowCount());
        for (const SkinListRow& row : original) {
            QList<QStandardItem*> items;
            for (const QString& t : row.texts)
                items << new QStandardItem(t);
            refModel.appendRow(items);
        }
        selectEveryTenth(ref);
    };
    // Puts back the starting order under the same keys, so the song manager's list entries made
    // above serve all the pairs.
    auto resetOurs = [&] {
        list.Model().BeginBulk();
        list.Model().RemoveAllRows();
        for (const SkinListRow& row : original) {
            const int at = list.Model().InsertRow(-1, row.key);
            *list.Model().Row(at) = row;
        }
        list.Model().EndBulk();
        selectEveryTenth(list);
    };
    window.show();
    ref.show();
    QApplication::processEvents();

    std::vector<double> ours, theirs, save, direct;
    for (int i = 0; i < pairs; ++i) {
        // With i = 0 ours runs first (0 + 0 is even) and then the reference; with i = 1 the
        // reference runs first. A drift in the machine's speed thus does not fall on one side
        // alone.
        for (int k = 0; k < 2; ++k) {
            if ((i + k) % 2 == 0) {
                resetOurs();
                // Handles the events left by the refill now, so that they are not counted in the
                // move.
                QApplication::processEvents();
                const auto start = Clock::now();
                window.MoveSelectedRows(kTarget);
                ours.push_back(ms(start, Clock::now()));
            } else {
                fillReference();
                QApplication::processEvents();
                const auto start = Clock::now();
                QList<QList<QStandardItem*>> taken;
                int above = 0;
                // Goes from the bottom up, because taking a row shifts those below it but not the
                // ones still to be taken; prepending restores their top-down order.
                for (int r = kRows - kEvery; r >= 0; r -= kEvery) {
                    taken.prepend(refModel.takeRow(r));
                    if (r < kTarget) ++above;
                }
                // The 500 rows taken from above the target have pulled it up: 5,000 - 500 = 4,500
                // is the place just below the unselected rows that stood above it. Without this
                // the block would land 500 rows too low.
                int at = kTarget - above;
                for (auto& row : taken)
                    refModel.insertRow(at++, row);
                theirs.push_back(ms(start, Clock::now()));
            }
        }
        // The order as the move left it, saved by the window and directly.
        SongEntryList order;
        for (int r = 0; r < list.GetItemCount(); ++r) {
            const CSongListEntry* e = songs.GetListEntry(list.GetItemData(r));
            auto copy = std::make_unique<CSongListEntry>();
            copy->m_nValue = e->m_nValue;
            copy->m_pSong = e->m_pSong;
            order.push_back(std::move(copy));
        }
        // The two ways of saving alternate like the moves do. The extra move before the window's
        // save stays outside the clock.
        for (int k = 0; k < 2; ++k) {
            if ((i + k) % 2 == 0) {
                window.MoveSelectedRows(kTarget);  // marks the order changed
                const auto start = Clock::now();
                window.SavePlaylistItemOrder();
                save.push_back(ms(start, Clock::now()));
            } else {
                const auto start = Clock::now();
                db.SetPlaylistItemOrder(order);
                direct.push_back(ms(start, Clock::now()));
            }
        }
    }
    // The one-minute load average once the pairs are done; it stays 0 if the system cannot tell.
    double load[1] = {0};
    getloadavg(load, 1);
    const double o = benchsupport::median(ours), t = benchsupport::median(theirs);
    const double s = benchsupport::median(save), d = benchsupport::median(direct);
    std::printf(
        "MoveSelectedRows 1,000 of 10,000   ours %8.2f ms  reference %8.2f ms  ratio %.3f "
        "(goal <= 1.0, ours <= 50 ms)  load %.1f\n",
        o, t, o / t, load[0]);
    std::printf(
        "SavePlaylistItemOrder of 10,000    ours %8.2f ms  reference %8.2f ms  ratio %.3f "
        "(goal <= 1.2)\n",
        s, d, s / d);
    std::filesystem::remove_all(dir);
    // The exit status lets a script judge the run: 48 ms against a reference of 40 ms is within
    // the 50 ms limit, but its ratio of 1.2 misses the 1.0 goal, so the answer is 1.
    return (o / t <= 1.0 && o <= 50 && s / d <= 1.2) ? 0 : 1;
}
