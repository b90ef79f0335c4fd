// The library's hot paths. The bulk add of a crawl's songs into an empty library runs against the
// plain thing a user would write instead: one transaction, a prepared INSERT per table bound to
// UTF-8 texts with static binding, the lookup texts kept in a hash map, over the same schema and
// the same rows. Each size (10,000 and 100,000 songs) runs as pairs, ours and the plain loop
// alternating which goes first, each in a child process of its own so that its peak memory is
// its own; the medians of the pairs are printed with their ratio. Then the rewrite of the same
// paths and the deletion of one source type (Google Benchmark).
//
// The songs carry realistic text: about 2,000 artists, 1,000 albums, a title of their own each
// and the 148 built-in genres.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database_utils.h"
#include "library_fixture.h"
#include "win/com.h"
#include "win/registry.h"
#include "win/utf.h"

#include "bench_support.h"

namespace {

// The one-minute load average, as the figures are read beside it.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

using Clock = std::chrono::steady_clock;

std::string gDir;
constexpr int kSongs = 10000;  // the rewrite and deletion benchmarks

std::string freshDatabase(const char* name) {
    std::string path = gDir + "/" + name;
    std::string cmd = "rm -f '" + path + "'*";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::u16string key = u"Software\\Talmo\\Talmo Hub\\MusicDB";
    std::u16string win = talmo::com::windowsPath(path);
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"DatabasePath", REG_SZ, win.c_str(),
                    static_cast<DWORD>((win.size() + 1) * 2));
    return path;
}

std::u16string u16(const std::string& s) {
    return talmo::toUtf16(s);
}

// The 148 genre names as the library stores them.
std::vector<std::u16string> genreNames(PCDatabaseUtils& db) {
    std::vector<std::int32_t> ids;
    db.getAllGenreIDs(ids);
    std::vector<std::u16string> names;
    for (std::int32_t id : ids) {
        std::u16string g;
        db.getGenreFromGenreID(id, g);
        names.push_back(g);
    }
    return names;
}

// Songs of one source type; `tag` keeps the texts of two sets apart.
std::vector<std::unique_ptr<PCSongRecord>> makeSongs(const std::vector<std::u16string>& genres,
                                                     std::int32_t source, const std::string& tag,
                                                     int count = kSongs, int first = 0) {
    std::vector<std::unique_ptr<PCSongRecord>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        auto r = std::make_unique<PCSongRecord>();
        int artist = (i * 7919) % 2000, album = i % 1000;
        std::string a = tag + "The Artist Number " + std::to_string(artist);
        std::string b = tag + "Greatest Album Vol. " + std::to_string(album);
        std::string t = tag + "A Song Called " + std::to_string(i) + " (Remastered)";
        std::string p =
            "C:\\Music\\" + a + "\\" + b + "\\" + std::to_string(i % 20 + 1) + " " + t + ".mp3";
        r->setArtist(u16(a).c_str());
        r->setAlbum(u16(b).c_str());
        r->setTitle(u16(t).c_str());
        r->setGenre(genres[static_cast<std::size_t>(i) % genres.size()].c_str());
        r->setFilePath(u16(p).c_str());
        r->setFileVolume(u"C:");
        r->setYear(1960 + i % 60);
        r->setComments(u"Ripped from CD");
        r->setTrackNumber(i % 20 + 1);
        r->setFileSizeBytes(3000000 + i * 17);
        r->setSourceTypeEnum(source);
        r->setFileMediaTypeEnum(1);
        r->setBitRate(192000);
        r->setSamplingRate(44100);
        r->setSampleSize(16);
        r->setDurationSeconds(150 + i % 200);
        r->setNumberOfChannels(2);
        r->setCodecType(u"mp3");
        r->setLastUpdated(45000.5);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<PCSongRecord*> pointers(std::vector<std::unique_ptr<PCSongRecord>>& v) {
    std::vector<PCSongRecord*> p;
    for (auto& r : v)
        p.push_back(r.get());
    return p;
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// What this process used so far: processor seconds and minor page faults.
std::pair<double, long> processUse() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {s(u.ru_utime) + s(u.ru_stime), u.ru_minflt};
}

// The processor time of the timed part of a run (this process's, from its start to its end).
double gProcessorAtStart = 0, gProcessorSpent = 0;
void processorStart() {
    gProcessorAtStart = processUse().first;
}
void processorEnd() {
    gProcessorSpent = processUse().first - gProcessorAtStart;
}

// One song as the plain loop holds it: UTF-8 texts, numbers, the columns in insert order.
struct PlainSong {
    std::string artist, album, title, genre;
    std::vector<std::string> texts;  // per stored column: the text, or empty when not a text
    std::vector<int> kinds;          // 0 null, 1 long, 2 date, 3 text
    std::vector<std::int64_t> longs;
    std::vector<double> dates;
};

std::vector<PlainSong> plainRows(std::vector<std::unique_ptr<PCSongRecord>>& songs) {
    std::vector<PlainSong> out;
    out.reserve(songs.size());
    for (auto& s : songs) {
        PlainSong p;
        p.artist = talmo::toUtf8(s->getArtist());
        p.album = talmo::toUtf8(s->getAlbum());
        p.title = talmo::toUtf8(s->getTitle());
        p.genre = talmo::toUtf8(s->getGenre());
        const SongsRow* row = s->getBuffer();
        for (int c = 1; c < kSongsTable.count; ++c) {
            const ColumnDef& d = kSongsTable.columns[c];
            if (!d.stored()) continue;
            int kind = row->status[c] != kStatusValue ? 0
                       : d.dataType == kTypeLong      ? 1
                       : d.dataType == kTypeDate      ? 2
                                                      : 3;
            p.kinds.push_back(kind);
            p.longs.push_back(kind == 1 ? s->getLong(c) : 0);
            p.dates.push_back(kind == 2 ? rowops::getDate(row, kSongsTable, c) : 0.0);
            p.texts.push_back(kind == 3 ? talmo::toUtf8(s->getString(c)) : std::string());
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The same rows with SQLite alone: lookup texts kept in memory, one prepared INSERT per table,
// UTF-8 texts bound statically, one transaction.
double plainLoop(const std::string& path, std::vector<PlainSong>& songs) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    // The pragmas of the data-access layer's connections.
    sqlite3_exec(h, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    std::unordered_map<std::string, std::int64_t> genres;
    {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(h, "SELECT GenreID, Genre FROM Genres", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) {
            genres.emplace(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                           sqlite3_column_int64(q, 0));
        }
        sqlite3_finalize(q);
    }
    // Columns in insert order; the key columns the loop fills itself.
    std::string cols, marks;
    std::vector<int> column;
    for (int n = 1, k = 0; n < kSongsTable.count; ++n) {
        if (!kSongsTable.columns[n].stored()) continue;
        cols += (k ? "," : "") + talmo::toUtf8(kSongsTable.columns[n].name);
        marks += k++ ? ",?" : "?";
        column.push_back(n);
    }
    std::string sql = "INSERT INTO Songs (" + cols + ") VALUES (" + marks + ")";
    sqlite3_stmt *song = nullptr, *artist = nullptr, *album = nullptr, *title = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &song, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Artists (Artist) VALUES (?)", -1, &artist, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Albums (Album) VALUES (?)", -1, &album, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Titles (Title) VALUES (?)", -1, &title, nullptr);
    std::unordered_map<std::string, std::int64_t> artists, albums, titles;
    auto key = [&](std::unordered_map<std::string, std::int64_t>& m, sqlite3_stmt* ins,
                   const std::string& text) {
        auto it = m.find(text);
        if (it != m.end()) return it->second;
        sqlite3_bind_text(ins, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
        std::int64_t k = sqlite3_last_insert_rowid(h);
        m.emplace(text, k);
        return k;
    };
    processorStart();
    auto start = Clock::now();
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (PlainSong& s : songs) {
        const std::int64_t ids[] = {key(artists, artist, s.artist), key(albums, album, s.album),
                                    key(titles, title, s.title), genres.at(s.genre)};
        for (std::size_t i = 0; i < column.size(); ++i) {
            const int c = column[i], p = static_cast<int>(i) + 1;
            if (c == kSongArtistID || c == kSongAlbumID || c == kSongTitleID || c == kSongGenreID) {
                const int which = c == kSongArtistID  ? 0
                                  : c == kSongAlbumID ? 1
                                  : c == kSongTitleID ? 2
                                                      : 3;
                sqlite3_bind_int64(song, p, ids[which]);
            } else if (c == kSongHostDeviceID) {
                sqlite3_bind_int(song, p, 1);
            } else if (c >= kSongArtistOrder && c <= kSongTitleOrder) {
                sqlite3_bind_int(song, p, 0);
            } else if (s.kinds[i] == 0) {
                sqlite3_bind_null(song, p);
            } else if (s.kinds[i] == 1) {
                sqlite3_bind_int64(song, p, s.longs[i]);
            } else if (s.kinds[i] == 2) {
                sqlite3_bind_double(song, p, s.dates[i]);
            } else {
                sqlite3_bind_text(song, p, s.texts[i].data(), static_cast<int>(s.texts[i].size()),
                                  SQLITE_STATIC);
            }
        }
        if (sqlite3_step(song) != SQLITE_DONE) std::abort();
        sqlite3_reset(song);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    auto end = Clock::now();
    processorEnd();
    for (sqlite3_stmt* s : {song, artist, album, title})
        sqlite3_finalize(s);
    sqlite3_close(h);
    return seconds(start, end);
}

// A new library with its lookup rows; the genre names read from it.
std::vector<std::u16string> buildLibrary(const char* name, std::string* path = nullptr) {
    std::string p = freshDatabase(name);
    if (path) *path = p;
    PCDatabaseUtils db(nullptr);
    bool built = false;
    if (FAILED(db.openDatabase(&built))) std::abort();
    auto g = genreNames(db);
    db.closeDatabase();
    return g;
}

// Resident memory of this process now (bytes).
long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Starts the peak-memory mark anew (the kernel's high-water mark of this process) and answers
// what is resident now.
long markMemory() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return residentBytes();
}

// The high-water mark of resident memory since the last markMemory (bytes).
long peakSinceMark() {
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb * 1024;
}

// One run in a child process: its time (seconds), the child's peak resident memory and what it
// held before the timed part began (bytes): the difference is what the add itself took.
struct Run {
    double seconds = 0;
    long peakBytes = 0;    // of the whole child
    long beforeBytes = 0;  // resident when the timed part began
    long addPeak = 0;      // the high-water mark during the timed part
    double processor = 0;  // processor seconds of the timed part
    long addBytes() const { return addPeak - beforeBytes; }
};

template <class F>
Run inChild(F&& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        long before = 0;
        double t = body(before);
        long peak = peakSinceMark();
        if (::write(fds[1], &t, sizeof t) != sizeof t) ::_exit(1);
        if (::write(fds[1], &before, sizeof before) != sizeof before) ::_exit(1);
        if (::write(fds[1], &peak, sizeof peak) != sizeof peak) ::_exit(1);
        if (::write(fds[1], &gProcessorSpent, sizeof gProcessorSpent) != sizeof gProcessorSpent)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    Run r;
    if (::read(fds[0], &r.seconds, sizeof r.seconds) != sizeof r.seconds ||
        ::read(fds[0], &r.beforeBytes, sizeof r.beforeBytes) != sizeof r.beforeBytes ||
        ::read(fds[0], &r.addPeak, sizeof r.addPeak) != sizeof r.addPeak ||
        ::read(fds[0], &r.processor, sizeof r.processor) != sizeof r.processor)
        std::abort();
    ::close(fds[0]);
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    r.peakBytes = use.ru_maxrss * 1024L;
    return r;
}

// One add of `count` songs in this process, ours or the plain loop's (seconds); the processor
// time and the page faults of the add are printed.
double oneAdd(bool plain, int count) {
    std::pair<double, long> before;
    double t = 0;
    if (plain) {
        std::string path;
        auto genres = buildLibrary("plain.mdb", &path);
        auto songs = makeSongs(genres, 1, "", count);
        auto rows = plainRows(songs);
        before = processUse();
        t = plainLoop(path, rows);
    } else {
        auto genres = buildLibrary("bulk.mdb");
        PCDatabaseUtils db(nullptr);
        bool built = false;
        if (FAILED(db.openDatabase(&built))) std::abort();
        auto songs = makeSongs(genres, 1, "", count);
        auto list = pointers(songs);
        std::vector<std::int32_t> keys;
        before = processUse();
        auto start = Clock::now();
        require(db.addSongRecords(list, keys) == S_OK, "bulk add");
        t = seconds(start, Clock::now());
        db.closeDatabase();
    }
    const auto after = processUse();
    std::printf("processor %.3f s, %ld page faults\n", after.first - before.first,
                after.second - before.second);
    return t;
}

// Ours against the plain loop at `count` songs, `pairs` times, alternating the order.
void bulkAddPairs(int count, int pairs) {
    std::vector<double> ours, plain, oursProcessor, plainProcessor;
    std::vector<long> oursPeak, plainPeak, oursAdd, plainAdd;
    auto runOurs = [&] {
        return inChild([&](long& before) {
            auto genres = buildLibrary("bulk.mdb");
            PCDatabaseUtils db(nullptr);
            bool built = false;
            if (FAILED(db.openDatabase(&built))) std::abort();
            auto songs = makeSongs(genres, 1, "", count);
            auto list = pointers(songs);
            std::vector<std::int32_t> keys;
            before = markMemory();
            processorStart();
            auto start = Clock::now();
            require(db.addSongRecords(list, keys) == S_OK &&
                        keys.size() == static_cast<std::size_t>(count),
                    "bulk add");
            double t = seconds(start, Clock::now());
            processorEnd();
            db.closeDatabase();
            return t;
        });
    };
    auto runPlain = [&] {
        return inChild([&](long& before) {
            std::string path;
            auto genres = buildLibrary("plain.mdb", &path);
            // Made in slices: the loop's own rows are all it holds.
            std::vector<PlainSong> rows;
            for (int done = 0; done < count; done += 1000) {
                auto songs = makeSongs(genres, 1, "", std::min(1000, count - done), done);
                for (auto& r : plainRows(songs))
                    rows.push_back(std::move(r));
            }
            before = markMemory();
            return plainLoop(path, rows);
        });
    };
    for (int i = 0; i < pairs; ++i) {
        Run o, p;
        if (i % 2 == 0) {
            o = runOurs();
            p = runPlain();
        } else {
            p = runPlain();
            o = runOurs();
        }
        ours.push_back(o.seconds);
        plain.push_back(p.seconds);
        oursPeak.push_back(o.peakBytes);
        plainPeak.push_back(p.peakBytes);
        oursAdd.push_back(o.addBytes());
        plainAdd.push_back(p.addBytes());
        oursProcessor.push_back(o.processor);
        plainProcessor.push_back(p.processor);
    }
    const double o = benchsupport::median(ours), p = benchsupport::median(plain);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / plain[i]);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "bulk add %6d songs: ours %8.0f songs/s (%.3f s)  plain loop %8.0f songs/s "
        "(%.3f s)  ratio %.2f, per pair %.2f [%.2f-%.2f]   [median of %d pairs; load %s]\n",
        count, count / o, o, count / p, p, o / p, benchsupport::median(ratios), *lo, *hi, pairs,
        loadAverage().c_str());
    // Processor time moves far less with the machine's load than the time on the clock.
    std::vector<double> processorRatios;
    for (std::size_t i = 0; i < oursProcessor.size(); ++i)
        processorRatios.push_back(oursProcessor[i] / plainProcessor[i]);
    auto [plo, phi] = std::minmax_element(processorRatios.begin(), processorRatios.end());
    const double op = benchsupport::median(oursProcessor),
                 pp = benchsupport::median(plainProcessor);
    std::printf(
        "   processor time of the add: ours %.3f s  plain loop %.3f s  ratio %.2f, per pair "
        "%.2f [%.2f-%.2f]\n",
        op, pp, op / pp, benchsupport::median(processorRatios), *plo, *phi);
    const double oa = std::max(0.0, benchsupport::median(oursAdd) / 1048576.0),
                 pa = std::max(0.0, benchsupport::median(plainAdd) / 1048576.0);
    if (pa >= 1)
        std::printf(
            "   memory the add takes (peak minus resident before it): ours %.0f MB  plain "
            "loop %.0f MB  ratio %.2f\n",
            oa, pa, oa / pa);
    else
        std::printf(
            "   memory the add takes (peak minus resident before it): ours %.0f MB  plain "
            "loop under 1 MB\n",
            oa);
    const double om = benchsupport::median(oursPeak) / 1048576.0,
                 pm = benchsupport::median(plainPeak) / 1048576.0;
    std::printf(
        "   peak of the whole run, input included: ours %.0f MB (its input: %d song "
        "records)  plain loop %.0f MB\n",
        om, count, pm);
    std::fflush(stdout);
}

void BM_BulkRewrite(benchmark::State& state) {
    auto genres = buildLibrary("rewrite.mdb");
    PCDatabaseUtils db(nullptr);
    bool built = false;
    if (FAILED(db.openDatabase(&built))) std::abort();
    auto songs = makeSongs(genres, 1, "");
    auto list = pointers(songs);
    std::vector<std::int32_t> keys;
    if (db.addSongRecords(list, keys) != S_OK) std::abort();
    for (auto _ : state) {
        auto start = Clock::now();
        require(db.addSongRecords(list, keys) == S_OK && keys.size() == kSongs, "bulk add");
        state.SetIterationTime(seconds(start, Clock::now()));
    }
    state.SetItemsProcessed(state.iterations() * kSongs);
    db.closeDatabase();
}

void BM_DeleteSourceType(benchmark::State& state) {
    for (auto _ : state) {
        auto genres = buildLibrary("delete.mdb");
        PCDatabaseUtils db(nullptr);
        bool built = false;
        if (FAILED(db.openDatabase(&built))) std::abort();
        auto local = makeSongs(genres, 1, "");
        auto portable = makeSongs(genres, 4, "P ");
        for (auto& r : portable) {
            std::u16string p = u"E:" + r->getFilePath().substr(2);
            r->setFilePath(p.c_str());
        }
        std::vector<std::int32_t> keys;
        auto l = pointers(local);
        auto p = pointers(portable);
        require(db.addSongRecords(l, keys) == S_OK, "adding the local songs");
        require(db.addSongRecords(p, keys) == S_OK, "adding the player's songs");
        // Some of the player's songs are in a playlist of the player.
        PCPlaylistRecord list;
        list.setPlaylistName(u"On the player");
        list.setPlaylistSourceTypeEnum(4);
        list.setSongIDs(std::vector<std::int32_t>(keys.begin(), keys.begin() + 200));
        std::int32_t listID = 0;
        require(db.addPlaylist(&list, &listID, true) == S_OK, "adding a playlist");
        auto start = Clock::now();
        require(db.deleteSongsWhere(PCCondition::songsOfSource(4)) == S_OK, "deleting");
        state.SetIterationTime(seconds(start, Clock::now()));
        require(db.getLongQueryVal(u"SELECT COUNT(*) FROM Songs") == kSongs, "songs left");
        require(db.getLongQueryVal(u"SELECT COUNT(*) FROM Artists") == 2000, "artists left");
        require(db.getLongQueryVal(u"SELECT COUNT(*) FROM Titles") == kSongs, "titles left");
        require(db.getLongQueryVal(u"SELECT COUNT(*) FROM PlaylistItems") == 0, "items left");
        db.closeDatabase();
    }
    state.SetItemsProcessed(state.iterations() * kSongs);
}

}  // namespace

BENCHMARK(BM_BulkRewrite)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteSourceType)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/catalog_bench_XXXXXX";
    gDir = ::mkdtemp(tmpl);
    benchlibrary::useFolder(gDir);
    // --pairs=N (at least 5) sets the number of pairs; --only-bulk skips the other benchmarks.
    // --one=ours|plain runs one add of 10,000 songs (--songs=N for another count) in this
    // process and nothing else, for a profiler (callgrind: --toggle-collect=*addSongRecords* or
    // *plainLoop*).
    int pairs = 5;
    bool onlyBulk = false;
    std::string one;
    int songs = 10000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--pairs=", 0) == 0) pairs = std::max(5, std::atoi(a.c_str() + 8));
        if (a == "--only-bulk") onlyBulk = true;
        if (a.rfind("--one=", 0) == 0) one = a.substr(6);
        if (a.rfind("--songs=", 0) == 0) songs = std::max(1, std::atoi(a.c_str() + 8));
    }
    if (!one.empty()) {
        const double t = oneAdd(one == "plain", songs);
        std::printf("%s: %d songs in %.3f s, %.0f songs/s\n", one.c_str(), songs, t, songs / t);
        return std::system(("rm -rf '" + gDir + "'").c_str()) == 0 ? 0 : 1;
    }
    for (int count : {10000, 100000})
        bulkAddPairs(count, pairs);
    if (onlyBulk) return std::system(("rm -rf '" + gDir + "'").c_str()) == 0 ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + gDir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
