// The library window's views on a model of 50,000 songs (offscreen):
// - selecting the library node until the list has painted once, against a QTableView over a bare
//   QAbstractTableModel of 50,000 prepared rows painted once;
// - RefreshCurrentView after one song was added, against the full fill of the same view;
// - MakeFileNamesUnique for 10,000 paths against 50,000 library names, against a
//   /usr/bin/python3 dictionary pass over the same names (timed inside Python).
// Pairs alternate their order; medians of --pairs=N (default 5).
#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItem>
#include <QTableView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media_library_wnd.h"
#include "song_model.h"
#include "app_state.h"

namespace {

// Songs have the ids 1 to kSongs; the refresh runs continue from kSongs + 1.
constexpr int kSongs = 50000;

// Makes the tree and the list itself and opens up the two nodes the runs switch between. The list
// is 700 x 600, the size the reference table is given, so both paint an area of the same size.
class BenchWnd : public CMediaLibraryWnd {
  public:
    BenchWnd(CAppState& app, CSongManager* songs) : CMediaLibraryWnd(app), m_songs(songs) {
        resize(900, 600);
        m_pTree = new CSkinTreeCtrl(app, *this, this);
        m_pTree->setGeometry(0, 0, 200, 600);
        m_pList = new CSkinListCtrl(app, *this, this);
        m_rcListPane = QRect(200, 0, 700, 600);
        m_pList->setGeometry(m_rcListPane);
    }
    CSongManager* GetSongModel() override { return m_songs; }
    HTREEITEM LibraryNode() const { return m_hLibraryNode; }
    HTREEITEM RatingsNode() const { return m_hRatingsNode; }
    CSongManager* m_songs;
};

// Everything follows from the id, so each run sees the same library. Id 2005 gives "Artist 5",
// "Album 5", a rating of 1, 265 seconds and, being divisible by 5, a last-played time of 0. The
// file name and path must keep the form written to the names file below, or Python would work on
// other names than the window.
std::unique_ptr<CSongItem> makeSong(int id) {
    auto s = std::make_unique<CSongItem>();
    s->m_nSongID = id;
    s->m_nSourceType = 1;
    s->m_nMediaType = id % 3 == 0 ? 5 : 0;
    const std::u16string n = QString::number(id).toStdU16String();
    s->m_strTitle = u"Title " + n;
    s->m_strArtist = u"Artist " + QString::number(id % 2000).toStdU16String();
    s->m_strAlbum = u"Album " + QString::number(id % 1000).toStdU16String();
    s->m_strGenre = u"Pop";
    s->m_strFileName = u"song " + n + u".mp3";
    s->m_strPath = u"C:\\music\\" + s->m_strFileName;
    s->m_nDurationSeconds = 180 + id % 120;
    s->m_nFileSizeBytes = 4000000 + id;
    s->m_nRating = id % 6;
    s->m_nPlayCount = id % 7;
    s->m_nLastPlayed = id % 5 ? 1700000000 + id : 0;
    return s;
}

// The least a table needs: texts alone, with an empty answer for the other roles. Cells are read
// without a range check, so each row must have the ten texts that columnCount promises.
class BareModel : public QAbstractTableModel {
  public:
    explicit BareModel(std::vector<std::vector<QString>> rows) : m_rows(std::move(rows)) {}
    int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(m_rows.size()); }
    int columnCount(const QModelIndex& = {}) const override { return 10; }
    QVariant data(const QModelIndex& i, int role) const override {
        if (role != Qt::DisplayRole) return {};
        return m_rows[static_cast<std::size_t>(i.row())][static_cast<std::size_t>(i.column())];
    }

  private:
    std::vector<std::vector<QString>> m_rows;
};

// Reads the timer without stopping it, in nanoseconds so that fractions of a millisecond are kept.
double ms(QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void report(const char* what, std::vector<double>& ours, std::vector<double>& ref) {
    const double o = benchsupport::median(ours), r = benchsupport::median(ref);
    std::printf("%-48s ours %9.2f ms  reference %9.2f ms  ratio %.3f\n", what, o, r, o / r);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is made, which is when Qt chooses its platform; it replaces a value
    // from the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int pairs = 5;
    // At least one pair is run, also when the value is not a number, since a median needs a
    // sample.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
    QApplication qt(argc, argv);
    CAppState app;
    CSongManager songs;
    for (int id = 1; id <= kSongs; ++id)
        songs.AddOrUpdateSong(makeSong(id));
    BenchWnd wnd(app, &songs);
    wnd.show();
    // Needed before the first run, which goes through the library and ratings nodes.
    wnd.BuildLibraryNodes();
    QApplication::processEvents();

    // The reference's rows, prepared once.
    std::vector<std::vector<QString>> rows;
    rows.reserve(kSongs);
    for (int id = 1; id <= kSongs; ++id) {
        CSongItem* s = songs.GetSongItemByID(static_cast<std::uint32_t>(id));
        rows.push_back({QString(), QString(), QString::fromStdU16String(s->m_strTitle), "3:00",
                        QString::fromStdU16String(s->m_strArtist),
                        QString::fromStdU16String(s->m_strAlbum), "Pop", "", "", ""});
    }

    auto selectLibrary = [&] {
        // Away and back, so that each run fills the view anew.
        wnd.Tree()->setCurrentIndex(wnd.RatingsNode()->index());
        // Finishes what the move to the ratings node left pending, so that the clock covers the
        // way back alone.
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        wnd.Tree()->setCurrentIndex(wnd.LibraryNode()->index());
        // repaint() paints before it returns, where update() would only queue the painting and
        // leave it out of the time.
        wnd.List()->viewport()->repaint();
        return ms(t);
    };
    // The time covers copying the prepared rows into the model, making the view, showing it and
    // painting it. It is read before the model and the view are destroyed, so their cleanup is not
    // counted.
    auto bareTable = [&] {
        QElapsedTimer t;
        t.start();
        QTableView view;
        BareModel model(rows);
        view.setModel(&model);
        view.resize(700, 600);
        view.show();
        view.viewport()->repaint();
        return ms(t);
    };
    std::vector<double> ours, ref;
    // One run of each without a record, so that costs of first use do not fall on the first pair.
    selectLibrary();
    bareTable();
    for (int p = 0; p < pairs; ++p) {
        if (p % 2) {
            ref.push_back(bareTable());
            ours.push_back(selectLibrary());
        } else {
            ours.push_back(selectLibrary());
            ref.push_back(bareTable());
        }
    }
    report("select library node until painted (50,000)", ours, ref);

    // Refresh after one new song against the full fill.
    ours.clear();
    ref.clear();
    // Never reused, so each refresh meets an id the library does not have yet; five pairs use
    // 50,001 to 50,005.
    int next = kSongs + 1;
    auto refresh = [&] {
        // Adding the song comes before the clock; the refresh alone is timed.
        songs.AddOrUpdateSong(makeSong(next++));
        QElapsedTimer t;
        t.start();
        wnd.RefreshCurrentView();
        return ms(t);
    };
    // Fills the view from scratch, step by step: columns, rows, then the song-to-row map and the
    // info text, which come last so that they follow the new rows.
    auto fullFill = [&] {
        QElapsedTimer t;
        t.start();
        wnd.SetupColumns(1);
        wnd.FillBySource(1, 0);
        wnd.RebuildSongRowMap();
        wnd.UpdateInfoText();
        return ms(t);
    };
    for (int p = 0; p < pairs; ++p) {
        if (p % 2) {
            ref.push_back(fullFill());
            ours.push_back(refresh());
        } else {
            ours.push_back(refresh());
            ref.push_back(fullFill());
        }
    }
    report("RefreshCurrentView after one new song", ours, ref);

    // Unique names: 10,000 paths (none clashing) against the 50,000 library names.
    ours.clear();
    ref.clear();
    std::vector<std::u16string> paths;
    for (int i = 0; i < 10000; ++i)
        paths.push_back(u"C:\\incoming\\New Song " + QString::number(i).toStdU16String() + u".mp3");
    const std::string namesFile = "/tmp/library_views_bench_names.txt";
    {
        // One "name, tab, path" line per library song, a "--" line, then the new paths; the script
        // splits the file at that line. The enclosing block closes the file before Python opens
        // it.
        std::ofstream f(namesFile);
        for (int id = 1; id <= kSongs; ++id)
            f << "song " << id << ".mp3\tC:\\music\\song " << id << ".mp3\n";
        f << "--\n";
        for (auto& p : paths)
            f << QString::fromStdU16String(p).toStdString() << "\n";
    }
    // Reading and splitting the file come before the script's clock, building the dictionary after
    // it. Names are compared in lower case: C:\incoming\New Song 3.mp3 is looked up as "new song
    // 3.mp3" and, when not found, added, so that later paths are checked against it too. The time
    // in milliseconds is the only output.
    const std::string script =
        "import sys,time\n"
        "lines=open(sys.argv[1],encoding='utf-8').read().split('\\n')\n"
        "i=lines.index('--')\n"
        "lib=[l.split('\\t') for l in lines[:i]]\n"
        "paths=[l for l in lines[i+1:] if l]\n"
        "t=time.perf_counter()\n"
        "names={n.lower():p for n,p in lib}\n"
        "for p in paths:\n"
        "    n=p[p.rfind('\\\\')+1:].lower()\n"
        "    q=names.get(n)\n"
        "    if q is None: names[n]=p\n"
        "    elif q.lower()!=p.lower(): pass\n"
        "print((time.perf_counter()-t)*1000)\n";
    const std::string scriptFile = "/tmp/library_views_bench.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before the first run.
    std::ofstream(scriptFile) << script;
    // Answers the time the script measured, not that of the process, so the interpreter's start is
    // left out. If the pipe cannot be opened or no number comes back, the answer is 0.
    auto python = [&] {
        FILE* pipe = popen(("/usr/bin/python3 " + scriptFile + " " + namesFile).c_str(), "r");
        double v = 0;
        if (pipe) {
            if (std::fscanf(pipe, "%lf", &v) != 1) v = 0;
            pclose(pipe);
        }
        return v;
    };
    auto unique = [&] {
        // A fresh copy for each run, made before the clock starts, since the call gets a pointer
        // through which it can change the names.
        std::vector<std::u16string> copy = paths;
        QElapsedTimer t;
        t.start();
        wnd.MakeFileNamesUnique(&copy);
        return ms(t);
    };
    for (int p = 0; p < pairs; ++p) {
        if (p % 2) {
            ref.push_back(python());
            ours.push_back(unique());
        } else {
            ours.push_back(unique());
            ref.push_back(python());
        }
    }
    report("MakeFileNamesUnique 10,000 vs 50,000 names", ours, ref);
    // The ratios are only printed: they do not affect the exit status.
    return 0;
}
