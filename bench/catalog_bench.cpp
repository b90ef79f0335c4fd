// The library's hot paths: a crawl's bulk add of 10,000 songs into an empty library (against a
// plain SQLite loop that inserts the same rows with prepared statements, measured in the same
// run), re-adding the same paths (rewrites), and deleting the songs of one source type with
// their orphaned lookup rows.
//
// The songs carry realistic text: about 2,000 artists, 1,000 albums, a title of their own each
// and the 148 built-in genres.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database_utils.h"
#include "win/com.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string gDir;
constexpr int kSongs = 10000;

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
                                                     std::int32_t source, const std::string& tag) {
    std::vector<std::unique_ptr<PCSongRecord>> out;
    out.reserve(kSongs);
    for (int i = 0; i < kSongs; ++i) {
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

// Processor time of the calling thread (waits for the disk and for other processes left out).
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The same rows with SQLite alone: lookup texts kept in memory, one prepared INSERT per table,
// one transaction.
double plainLoop(const std::string& path, std::vector<std::unique_ptr<PCSongRecord>>& songs,
                 double& cpu) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    // The pragmas of the data-access layer's connections.
    sqlite3_exec(h, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    std::unordered_map<std::u16string, std::int32_t> genres;
    {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(h, "SELECT GenreID, Genre FROM Genres", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) {
            genres.emplace(static_cast<const char16_t*>(sqlite3_column_text16(q, 1)),
                           sqlite3_column_int(q, 0));
        }
        sqlite3_finalize(q);
    }
    std::string cols, marks;
    for (int n = 1, k = 0; n < kSongsTable.count; ++n) {
        if (!kSongsTable.columns[n].stored()) continue;
        cols += (k ? "," : "") + talmo::toUtf8(kSongsTable.columns[n].name);
        marks += k++ ? ",?" : "?";
    }
    std::string sql = "INSERT INTO Songs (" + cols + ") VALUES (" + marks + ")";
    sqlite3_stmt *song = nullptr, *artist = nullptr, *album = nullptr, *title = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &song, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Artists (Artist) VALUES (?)", -1, &artist, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Albums (Album) VALUES (?)", -1, &album, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO Titles (Title) VALUES (?)", -1, &title, nullptr);
    std::unordered_map<std::u16string, std::int32_t> artists, albums, titles;
    auto key = [&](std::unordered_map<std::u16string, std::int32_t>& m, sqlite3_stmt* ins,
                   const std::u16string& text) {
        auto it = m.find(text);
        if (it != m.end()) return it->second;
        sqlite3_bind_text16(ins, 1, text.data(), static_cast<int>(text.size() * 2),
                            SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
        auto k = static_cast<std::int32_t>(sqlite3_last_insert_rowid(h));
        m.emplace(text, k);
        return k;
    };
    auto start = Clock::now();
    double cpuStart = cpuNow();
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (auto& s : songs) {
        s->setArtistID(key(artists, artist, s->getArtist()));
        s->setAlbumID(key(albums, album, s->getAlbum()));
        s->setTitleID(key(titles, title, s->getTitle()));
        s->setGenreID(genres.at(s->getGenre()));
        s->setHostDeviceID(1);
        for (int n = kSongArtistOrder; n <= kSongTitleOrder; ++n)
            s->setLong(n, 0);
        const SongsRow* row = s->getBuffer();
        int p = 1;
        for (int c = 1; c < kSongsTable.count; ++c) {
            const ColumnDef& d = kSongsTable.columns[c];
            if (!d.stored()) continue;
            if (row->status[c] != kStatusValue) {
                sqlite3_bind_null(song, p++);
            } else if (d.dataType == kTypeLong) {
                sqlite3_bind_int(song, p++, s->getLong(c));
            } else if (d.dataType == kTypeDate) {
                sqlite3_bind_double(song, p++, rowops::getDate(row, kSongsTable, c));
            } else {
                std::u16string t = s->getString(c);
                sqlite3_bind_text16(song, p++, t.data(), static_cast<int>(t.size() * 2),
                                    SQLITE_TRANSIENT);
            }
        }
        if (sqlite3_step(song) != SQLITE_DONE) std::abort();
        sqlite3_reset(song);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    auto end = Clock::now();
    cpu = cpuNow() - cpuStart;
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

void BM_BulkAddVsPlainLoop(benchmark::State& state) {
    double ours = 0, plain = 0, oursCpu = 0, plainCpu = 0;
    for (auto _ : state) {
        std::string plainPath;
        auto genres = buildLibrary("plain.mdb", &plainPath);
        auto plainSongs = makeSongs(genres, 1, "");
        double pc = 0;
        double p = plainLoop(plainPath, plainSongs, pc);

        buildLibrary("bulk.mdb");
        PCDatabaseUtils db(nullptr);
        bool built = false;
        if (FAILED(db.openDatabase(&built))) std::abort();
        auto songs = makeSongs(genres, 1, "");
        auto list = pointers(songs);
        std::vector<std::int32_t> keys;
        auto start = Clock::now();
        double cpuStart = cpuNow();
        require(db.addSongRecords(list, keys) == S_OK && keys.size() == kSongs, "bulk add");
        double o = seconds(start, Clock::now());
        oursCpu += cpuNow() - cpuStart;
        plainCpu += pc;
        db.closeDatabase();
        state.SetIterationTime(o);
        ours += o;
        plain += p;
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["songs_per_s"] = kSongs * runs / ours;
    state.counters["plain_songs_per_s"] = kSongs * runs / plain;
    state.counters["ratio_to_plain"] = ours / plain;
    state.counters["cpu_songs_per_s"] = kSongs * runs / oursCpu;
    state.counters["plain_cpu_songs_per_s"] = kSongs * runs / plainCpu;
    state.counters["cpu_ratio_to_plain"] = oursCpu / plainCpu;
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

BENCHMARK(BM_BulkAddVsPlainLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkRewrite)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteSourceType)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/catalog_bench_XXXXXX";
    gDir = ::mkdtemp(tmpl);
    ::setenv("TALMO_REGISTRY", (gDir + "/registry.db").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", gDir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", gDir.c_str(), 1);
    talmo::registry::reopenStore();
    for (auto [name, value] :
         {std::pair{u"company", u"Talmo"}, std::pair{u"product", u"Talmo Hub"}}) {
        std::u16string v = value;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + gDir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
