// The player's database at the size of a full player (20 000 songs, 21 columns, 6 indexed),
// measured against what a user would pick instead, in the same run: ours and the reference
// alternate, and each figure is the median of the pairs.
//
//   bench_devicedb [PAIRS] [--cold] [--open-only]
//
// add     20 000 songs added and saved; reference: one SQLite table with the same columns and
//         the same 6 indexes (text keys without regard to case, COLLATE NOCASE, as the engine's),
//         WAL, one transaction, a prepared insert, synchronous=FULL (each commit on the disk, as
//         each header save of the engine is)
// add, saved every 200
//         the same songs with the header saved after every 200, as a sync saves them; reference:
//         a commit after every 200 rows
// open    opening the clean set with every open-time check; reference: reading the set's files
//         once (header, data and index files, warm page cache), in this process; the same read
//         by `cat` to /dev/null is printed beside it
// open, count, one look-up
//         the open with its checks, the used count and one look-up by path; reference: SQLite
//         opened, its rows counted and one row found through the file-name index
// open after a kill
//         the open of a set without its clean mark, as a kill leaves it: every check of the data
//         and the index files; reference: reading the set's files
// lookup  one look-up by path through the file-name index; reference: SQLite, the row of a path
//         through the index on the file name
// repair  opening a set left with 500 uncommitted songs, 50 deletion marks the header does not
//         count and stale index files (no reference: printed alone)
// --cold  also the open with the page cache dropped before each run (needs root)
// --open-only
//         only the open with a count and one look-up, 50 runs per pair (for a profiler)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirrorbook_impl.h"
#include "settings.h"
#include "table.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::devicedb::PCDeviceTable;
using talmo::devicedb::PCMirrorBookImpl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 20000;
fs::path gFolder;

std::u16string u16(const std::string& s) {
    return talmo::toUtf16(s);
}

struct Col {
    const char* tag;
    const char* type;
    int width;
    int indexed;
};
constexpr Col kCols[] = {
    {"FPTH", "C", 128, 0},     {"FNAM", "C", 128, 1},    {"TIT2", "C", 64, 1},
    {"TPE1", "C", 64, 1},      {"TALB", "C", 64, 1},     {"TCON", "C", 32, 1},
    {"TRCK", "N", 4, 1},       {"TYER", "N", 4, 0},      {"BITRATE", "N", 4, 0},
    {"SAMPLERATE", "N", 4, 0}, {"TOTALTIME", "N", 4, 0}, {"FILESIZE", "N", 4, 0},
    {"FRMT", "N", 4, 0},       {"XSRC", "N", 4, 0},      {"COMM", "C", 64, 0},
    {"TMCL", "C", 64, 0},      {"@DU1", "N", 4, 0},      {"@DU2", "C", 32, 0},
    {"@DU6", "N", 4, 0},       {"COID", "N", 4, 0},      {"PRID", "C", 32, 0}};

void setUp() {
    gFolder = fs::temp_directory_path() / "talmo-devicedb-bench";
    fs::remove_all(gFolder);
    fs::create_directories(gFolder / "System" / "DB");
    setenv("TALMO_REGISTRY", (gFolder / "registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("T=" + gFolder.string() + ":fixed").c_str(), 1);
    talmo::fs::refreshDrives();
    std::string reg =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\n\"company\"=\"Bench\"\n"
        "\"product\"=\"Hub\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\Dev0\\DB]\n"
        "\"MAX_DATABASE_RECORDS\"=dword:00005208\n\"MAX_CACHE_MEMORY\"=dword:7fffffff\n\n";
    int serial = 0;
    for (const auto& c : kCols) {
        char values[256];
        std::snprintf(values, sizeof values,
                      "\"SerNum\"=dword:%08x\n\"ColumnIndexed\"=dword:%08x\n"
                      "\"ColumnWidth\"=dword:%08x\n\"ColumnType\"=\"%s\"\n\n",
                      ++serial, c.indexed, c.width, c.type);
        reg += std::string(
                   "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\"
                   "Dev0\\DB\\Columns\\") +
               c.tag + "]\n" + values;
    }
    talmo::registry::reopenStore();
    if (talmo::registry::importText(u16(reg)) != ERROR_SUCCESS) {
        std::abort();
    }
}

// ---- The songs: varied paths, names and tags, the same for ours and the reference

struct Song {
    std::string folder, name, title, artist, album, genre, comment;
    int track, year, seconds, size;
};

std::vector<Song> makeSongs(int count) {
    static const char* genres[] = {"Rock", "Pop", "Jazz", "Classical", "Hip-Hop", "Folk"};
    std::vector<Song> songs;
    songs.reserve(static_cast<std::size_t>(count));
    std::uint32_t r = 12345;
    for (int i = 0; i < count; ++i) {
        r = r * 1103515245u + 12345u;
        const int artist = static_cast<int>(r >> 8) % 900;
        const int album = static_cast<int>(r >> 4) % 41;
        Song s;
        s.artist = "Artist " + std::to_string(artist) + (r & 1 ? " & The Band" : "");
        s.album = "Album " + std::to_string(album) + " of " + std::to_string(artist);
        s.folder = "Music\\" + s.artist + "\\" + s.album + "\\";
        s.title = std::string(r & 2 ? "A Song Called " : "song ") + std::to_string(i);
        s.name = std::to_string(i % 20 + 1) + " - " + s.title + (r & 4 ? ".mp3" : ".wma");
        s.genre = genres[(r >> 12) % 6];
        s.comment = r & 8 ? "Ripped at home" : "";
        s.track = i % 20 + 1;
        s.year = 1960 + static_cast<int>(r >> 16) % 60;
        s.seconds = 120 + static_cast<int>(r >> 10) % 400;
        s.size = 2000000 + static_cast<int>(r >> 3) % 9000000;
        songs.push_back(std::move(s));
    }
    return songs;
}

// The songs as the engine takes them (UTF-16), made before any timing as the reference's UTF-8
// ones are.
struct Song16 {
    std::u16string folder, name, title, artist, album, genre, comment;
    int track, year, seconds, size;
};

std::vector<Song16> inUtf16(const std::vector<Song>& songs) {
    std::vector<Song16> out;
    out.reserve(songs.size());
    for (const auto& s : songs) {
        out.push_back({u16(s.folder), u16(s.name), u16(s.title), u16(s.artist), u16(s.album),
                       u16(s.genre), u16(s.comment), s.track, s.year, s.seconds, s.size});
    }
    return out;
}

const std::u16string kPc = u"T:\\System\\DB";
const std::u16string kDevice = u"System\\DB";

bool addSong(PCMirrorBookImpl& book, const Song16& s) {
    if (!book.addRecord()) {
        return false;
    }
    auto* r = book.getCurrentRecord();
    r->setString(u"FPTH", s.folder);
    r->setString(u"FNAM", s.name);
    r->setString(u"TIT2", s.title);
    r->setString(u"TPE1", s.artist);
    r->setString(u"TALB", s.album);
    r->setString(u"TCON", s.genre);
    r->setInt(u"TRCK", s.track);
    r->setInt(u"TYER", s.year);
    r->setInt(u"BITRATE", 192000);
    r->setInt(u"SAMPLERATE", 44100);
    r->setInt(u"TOTALTIME", s.seconds);
    r->setInt(u"FILESIZE", s.size);
    r->setInt(u"FRMT", 0);
    r->setString(u"COMM", s.comment);
    r->setInt(u"@DU6", 0);
    return r->writeRecord(0);
}

// `every`: the header is saved after every so many songs (0: only at the end).
bool oursAdd(const std::vector<Song16>& songs, int every) {
    PCMirrorBookImpl book(u"");
    if (book.initDatabase(u"DB", kPc, kDevice, 0) != 1) {
        return false;
    }
    int added = 0;
    for (const auto& s : songs) {
        if (!addSong(book, s) || (every > 0 && ++added % every == 0 && !book.saveHeader())) {
            return false;
        }
    }
    return book.saveHeader() && book.saveIndexes();
}

// ---- The reference: SQLite

const fs::path& sqlitePath() {
    static const fs::path p = gFolder / "reference.sqlite";
    return p;
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// `every`: a commit after every so many rows (0: one transaction).
bool referenceAdd(const std::vector<Song>& songs, int every) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(sqlitePath().string() + suffix);
    }
    sqlite3* db = nullptr;
    check(sqlite3_open(sqlitePath().c_str(), &db), db);
    std::string create = "CREATE TABLE songs(";
    for (std::size_t i = 0; i < std::size(kCols); ++i) {
        create += std::string(i ? ", " : "") + "c" + std::to_string(i) +
                  (kCols[i].type[0] == 'C' ? " TEXT" : " INTEGER");
    }
    create += ");";
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                       nullptr),
          db);
    check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db);
    for (std::size_t i = 0; i < std::size(kCols); ++i) {
        if (kCols[i].indexed) {
            // Text keys compare without regard to case, as the engine's indexes do.
            const std::string index = "CREATE INDEX i" + std::to_string(i) + " ON songs(c" +
                                      std::to_string(i) +
                                      (kCols[i].type[0] == 'C' ? " COLLATE NOCASE" : "") + ");";
            check(sqlite3_exec(db, index.c_str(), nullptr, nullptr, nullptr), db);
        }
    }
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    std::string insert = "INSERT INTO songs VALUES(";
    for (std::size_t i = 0; i < std::size(kCols); ++i) {
        insert += i ? ",?" : "?";
    }
    insert += ")";
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db);
    int added = 0;
    for (const auto& s : songs) {
        auto text = [&](int col, const std::string& v) {
            sqlite3_bind_text(st, col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        };
        text(1, s.folder);
        text(2, s.name);
        text(3, s.title);
        text(4, s.artist);
        text(5, s.album);
        text(6, s.genre);
        sqlite3_bind_int(st, 7, s.track);
        sqlite3_bind_int(st, 8, s.year);
        sqlite3_bind_int(st, 9, 192000);
        sqlite3_bind_int(st, 10, 44100);
        sqlite3_bind_int(st, 11, s.seconds);
        sqlite3_bind_int(st, 12, s.size);
        sqlite3_bind_int(st, 13, 0);
        sqlite3_bind_int(st, 14, 0);
        text(15, s.comment);
        sqlite3_bind_null(st, 16);
        sqlite3_bind_int(st, 17, 0);
        sqlite3_bind_null(st, 18);
        sqlite3_bind_int(st, 19, 0);
        sqlite3_bind_int(st, 20, 0);
        sqlite3_bind_null(st, 21);
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
        if (every > 0 && ++added % every == 0) {
            check(sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr), db);
        }
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return true;
}

// ---- Open, its reference, look-ups

std::vector<fs::path> setFiles() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(gFolder / "System" / "DB")) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool oursOpen(bool checks) {
    if (checks) {
        PCMirrorBookImpl book(u"");
        return book.openDatabase(u"DB", kPc, kDevice, 0) && book.getUsedRecordCount() == kSongs;
    }
    PCDeviceTable table(u"");
    table.setOpenChecks(false);
    return table.open(u"DB", kPc, kDevice, 0) && table.getUsedRecordCount() == kSongs;
}

// Ours: the open with its checks (the set's clean mark taken away first when `unmarked`: the
// open a set left by a kill gets), the used count and, with `lookUp`, one look-up by path. The
// close after it is not timed.
double oursOpenTimed(bool unmarked, const std::u16string& lookUp) {
    if (unmarked && !talmo::devicedb::dropCleanMark(kPc + u"\\DB.hdr")) {
        std::abort();
    }
    auto book = std::make_unique<PCMirrorBookImpl>(u"");
    const auto start = Clock::now();
    bool ok = book->openDatabase(u"DB", kPc, kDevice, 0) && book->getUsedRecordCount() == kSongs;
    if (ok && !lookUp.empty()) {
        std::int32_t record = -1;
        ok = book->findRecordByPathIndexed(lookUp, &record) && record >= 0;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    book.reset();
    if (!ok) {
        std::fprintf(stderr, "a measured open failed\n");
        std::exit(1);
    }
    return took;
}

// The reference: SQLite opened, its rows counted and one row found through the file-name index.
double referenceOpenTimed(const Song& wanted) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    check(sqlite3_open(sqlitePath().c_str(), &db), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT count(*) FROM songs", -1, &st, nullptr), db);
    const bool counted = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == kSongs;
    sqlite3_finalize(st);
    check(sqlite3_prepare_v2(
              db, "SELECT rowid FROM songs WHERE c1 = ? COLLATE NOCASE AND c0 = ? COLLATE NOCASE",
              -1, &st, nullptr),
          db);
    sqlite3_bind_text(st, 1, wanted.name.data(), static_cast<int>(wanted.name.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 2, wanted.folder.data(), static_cast<int>(wanted.folder.size()),
                      SQLITE_STATIC);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!counted || !found) {
        std::fprintf(stderr, "the reference's open failed\n");
        std::exit(1);
    }
    return took;
}

bool readFiles() {
    static std::vector<char> buffer(1 << 20);
    for (const auto& f : setFiles()) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
        }
    }
    return true;
}

bool catFiles() {
    std::string cmd = "cat";
    for (const auto& f : setFiles()) {
        cmd += " '" + f.string() + "'";
    }
    return std::system((cmd + " > /dev/null").c_str()) == 0;
}

bool dropCaches() {
    std::system("sync");
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    return static_cast<bool>(drop.flush());
}

double oursLookups(const std::vector<Song>& songs, int count) {
    PCMirrorBookImpl book(u"");
    if (!book.openDatabase(u"DB", kPc, kDevice, 0)) {
        std::abort();
    }
    std::int32_t warm = -1;
    book.findRecordByPathIndexed(u16(songs[0].folder + songs[0].name), &warm);
    std::vector<std::u16string> paths;
    for (int i = 0; i < count; ++i) {
        const auto& s = songs[static_cast<std::size_t>(i * 7919) % songs.size()];
        paths.push_back(u16(s.folder + s.name));
    }
    const auto start = Clock::now();
    for (const auto& p : paths) {
        std::int32_t record = -1;
        if (!book.findRecordByPathIndexed(p, &record)) {
            std::abort();
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

double referenceLookups(const std::vector<Song>& songs, int count) {
    sqlite3* db = nullptr;
    check(sqlite3_open(sqlitePath().c_str(), &db), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(
              db, "SELECT rowid FROM songs WHERE c1 = ? COLLATE NOCASE AND c0 = ? COLLATE NOCASE",
              -1, &st, nullptr),
          db);
    std::vector<const Song*> wanted;
    for (int i = 0; i < count; ++i) {
        wanted.push_back(&songs[static_cast<std::size_t>(i * 7919) % songs.size()]);
    }
    const auto start = Clock::now();
    for (const auto* s : wanted) {
        sqlite3_bind_text(st, 1, s->name.data(), static_cast<int>(s->name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, s->folder.data(), static_cast<int>(s->folder.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW) {
            std::abort();
        }
        sqlite3_reset(st);
    }
    const double each = std::chrono::duration<double>(Clock::now() - start).count() / count;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return each;
}

// A copy of the clean set left as a killed sync leaves it: deletion marks the header does not
// count, songs appended after the last header write, index files that no longer match.
void damagedCopy(const std::vector<Song16>& songs) {
    const fs::path damaged = gFolder / "Damaged";
    fs::remove_all(damaged);
    fs::copy(gFolder / "System" / "DB", damaged);
    PCMirrorBookImpl book(u"");
    if (!book.openDatabase(u"DB", u"T:\\Damaged", u"Damaged", 0)) {
        std::abort();
    }
    for (int i = 0; i < 50; ++i) {
        if (!book.moveTo(i * 397) || !book.getCurrentRecord()->setDeleted(true, false)) {
            std::abort();
        }
    }
    for (int i = 0; i < 500; ++i) {
        if (!addSong(book, songs[static_cast<std::size_t>(i)])) {
            std::abort();
        }
    }
    // Written without their header, as a kill in the middle of a commit leaves them, and without
    // the record that would undo them.
    if (!static_cast<PCDeviceTable*>(book.getTable())->flushAppends()) {
        std::abort();
    }
    talmo::devicedb::dropCleanMark(u"T:\\Damaged\\DB.hdr");
}

bool oursRepair() {
    PCMirrorBookImpl book(u"");
    return book.openDatabase(u"DB", u"T:\\Damaged", u"Damaged", 0);
}

// ---- Pairs

double seconds(const std::function<bool()>& f) {
    const auto start = Clock::now();
    if (!f()) {
        std::fprintf(stderr, "a measured step failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figure {
    std::vector<double> ours, reference;
};

// Ours and the reference alternate, each pair in the other order than the last.
Figure pairs(int count, const std::function<double()>& ours,
             const std::function<double()>& reference) {
    Figure f;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            f.ours.push_back(ours());
            f.reference.push_back(reference());
        } else {
            f.reference.push_back(reference());
            f.ours.push_back(ours());
        }
    }
    return f;
}

// The medians of ours and of the reference, their ratio, and the ratio of each pair as
// median [min-max].
void print(const char* what, const char* unit, double scale, const Figure& f) {
    const double o = median(f.ours);
    const double r = median(f.reference);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.ours.size(); ++i) {
        ratios.push_back(f.ours[i] / f.reference[i]);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "%-34s ours %9.3f %s   reference %9.3f %s   ratio %5.2f   pairs %5.2f [%.2f-%.2f] "
        "(%zu pairs)\n",
        what, o * scale, unit, r * scale, unit, o / r, median(ratios), *low, *high, f.ours.size());
}

}  // namespace

int main(int argc, char** argv) {
    int count = 7;
    bool cold = false;
    bool openOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--cold") {
            cold = true;
        } else if (std::string(argv[i]) == "--open-only") {
            openOnly = true;
        } else {
            count = std::max(5, std::atoi(argv[i]));
        }
    }
    setUp();
    const auto songs = makeSongs(kSongs);
    const auto songs16 = inUtf16(songs);
    std::printf("device database: %d songs, 21 columns, 6 indexed\n", kSongs);
    if (openOnly) {
        // For a profiler: the set made once, then only the open with a count and one look-up.
        if (!oursAdd(songs16, 0)) {
            return 1;
        }
        const Song& wanted = songs[kSongs / 3];
        std::vector<double> runs;
        for (int i = 0; i < 50 * count; ++i) {
            runs.push_back(oursOpenTimed(false, u16(wanted.folder + wanted.name)));
        }
        std::printf("open, count, one look-up: %.3f ms (median of %zu)\n", median(runs) * 1e3,
                    runs.size());
        fs::remove_all(gFolder);
        return 0;
    }

    const auto add = pairs(
        count, [&] { return seconds([&] { return oursAdd(songs16, 0); }); },
        [&] { return seconds([&] { return referenceAdd(songs, 0); }); });
    print("add 20k songs", "s ", 1, add);
    const auto addSaved = pairs(
        count, [&] { return seconds([&] { return oursAdd(songs16, 200); }); },
        [&] { return seconds([&] { return referenceAdd(songs, 200); }); });
    print("add 20k songs, saved every 200", "s ", 1, addSaved);

    seconds([] { return oursOpen(true); });  // warm
    const auto open = pairs(
        count, [&] { return seconds([] { return oursOpen(true); }); },
        [&] { return seconds(readFiles); });
    print("open, with the checks", "ms", 1e3, open);
    const auto unchecked = pairs(
        count, [&] { return seconds([] { return oursOpen(false); }); },
        [&] { return seconds(readFiles); });
    print("open, without the checks", "ms", 1e3, unchecked);
    const auto cat = pairs(
        count, [&] { return seconds([] { return oursOpen(true); }); },
        [&] { return seconds(catFiles); });
    print("open, against cat > /dev/null", "ms", 1e3, cat);
    const Song& wanted = songs[kSongs / 3];
    const std::u16string wantedPath = u16(wanted.folder + wanted.name);
    const auto openLookUp = pairs(
        count, [&] { return oursOpenTimed(false, wantedPath); },
        [&] { return referenceOpenTimed(wanted); });
    print("open, count, one look-up", "ms", 1e3, openLookUp);
    const auto unmarked = pairs(
        count, [&] { return oursOpenTimed(true, {}); }, [&] { return seconds(readFiles); });
    print("open after a kill (every check)", "ms", 1e3, unmarked);
    oursOpenTimed(false, {});  // the set marked clean again for what follows

    const auto lookup = pairs(
        count, [&] { return oursLookups(songs, 20000); },
        [&] { return referenceLookups(songs, 20000); });
    print("look-up by path", "us", 1e6, lookup);

    std::vector<double> repair;
    for (int i = 0; i < count; ++i) {
        damagedCopy(songs16);
        repair.push_back(seconds(oursRepair));
    }
    std::printf("%-34s ours %9.3f ms   (median of %zu runs; no reference)\n",
                "open and repair a killed sync", median(repair) * 1e3, repair.size());

    if (cold) {
        const auto coldOpen = pairs(
            count,
            [&] {
                dropCaches();
                return seconds([] { return oursOpen(true); });
            },
            [&] {
                dropCaches();
                return seconds(readFiles);
            });
        print("open, cold page cache", "ms", 1e3, coldOpen);
    }
    fs::remove_all(gFolder);
    return 0;
}
