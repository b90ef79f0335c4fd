// Appending songs: record bindings on a table recordset (AddNew per row, one transaction) against
// a plain SQLite loop with one prepared INSERT of the same 40 columns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "database_utils.h"
#include "library_fixture.h"
#include "win/com.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

// Scratch folder of the run. main sets it before the benchmarks start, since freshDatabase builds
// its paths from it.
std::string gDir;

// Deletes the old database and writes the new location to the registry, because openDatabase takes
// no path. Call it before openDatabase. The registry gets the Windows form of the path, the caller
// the native one.
std::string freshDatabase(const char* name) {
    std::string path = gDir + "/" + name;
    // The quote closes before the star so that the shell expands it: 'plain.mdb'* also takes
    // companions such as plain.mdb-wal. With -f, finding nothing to delete still counts as
    // success.
    std::string cmd = "rm -f '" + path + "'*";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::u16string key = u"Software\\Talmo\\Talmo Hub\\MusicDB";
    std::u16string win = talmo::com::windowsPath(path);
    // The size is in bytes and includes the terminating null, hence length plus one, times two.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"DatabasePath", REG_SZ, win.c_str(),
                    static_cast<DWORD>((win.size() + 1) * 2));
    return path;
}

// Only the path, size, track and duration vary with i. For i = 123 they are 123.mp3, 4000123
// bytes, track 3 and 223 seconds.
void fillSong(PCSongRecord& r, int i) {
    std::u16string path =
        u"C:\\Music\\Artist\\Album\\" + talmo::toUtf16(std::to_string(i)) + u".mp3";
    r.setSongID(0);
    r.setArtistID(1);
    r.setAlbumID(1);
    r.setGenreID(1);
    r.setTitleID(1);
    for (int n = kSongArtistOrder; n <= kSongTitleOrder; ++n)
        r.setLong(n, 0);
    r.setYear(2001);
    r.setComments(u"A comment");
    r.setFileVolume(u"C:");
    r.setFilePath(path.c_str());
    r.setFileSizeBytes(4000000 + i);
    r.setSourceTypeEnum(1);
    r.setFileMediaTypeEnum(1);
    r.setTrackNumber(i % 20);
    r.setBitRate(192000);
    r.setSamplingRate(44100);
    r.setDurationSeconds(200 + i % 100);
    r.setNumberOfChannels(2);
    r.setCodecType(u"mp3");
    r.setHostDeviceID(1);
}

// Adds the rows meant by the id 1 that fillSong writes for artist, album and title. The plain
// connection turns foreign keys on, so references to these tables must find their rows.
void prepareLookups(_Connection* c) {
    for (const char16_t* s :
         {u"INSERT INTO Artists (Artist) VALUES ('a')", u"INSERT INTO Albums (Album) VALUES ('b')",
          u"INSERT INTO Titles (Title) VALUES ('c')"}) {
        c->Execute(talmo::com::Bstr(s), nullptr, adExecuteNoRecords);
    }
}

void BM_BindingAddNew(benchmark::State& state) {
    freshDatabase("binding.mdb");
    PCDatabaseUtils db(nullptr);
    bool built = false;
    if (FAILED(db.openDatabase(&built))) std::abort();
    prepareLookups(db.connection());
    int i = 0;
    for (auto _ : state) {
        // Building the records is kept out of the timing. i runs on across iterations, so paths do
        // not repeat within a run.
        state.PauseTiming();
        const int n = static_cast<int>(state.range(0));
        std::vector<PCSongRecord> songs(static_cast<std::size_t>(n));
        for (auto& s : songs)
            fillSong(s, i++);
        state.ResumeTiming();
        db.beginTransaction();
        _RecordsetPtr rs = db.openTable(u"Songs");
        IADORecordBindingPtr b = rs.as<IADORecordBinding>();
        SongsRowBinding binding;
        b->BindToRecordset(&binding);
        for (auto& s : songs) {
            // Copies the whole row, column statuses included, into the buffer that was bound
            // above, from which AddNew takes its values.
            std::memcpy(&binding.row, s.getBuffer(), sizeof(SongsRow));
            if (FAILED(b->AddNew(&binding))) std::abort();
        }
        rs->Close();
        db.commitTransaction();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    db.closeDatabase();
}

void BM_PlainPreparedInsert(benchmark::State& state) {
    std::string path = freshDatabase("plain.mdb");
    {
        // Lets the library create the same schema, then closes it before the raw connection opens
        // the file.
        PCDatabaseUtils db(nullptr);
        bool built = false;
        if (FAILED(db.openDatabase(&built))) std::abort();
        prepareLookups(db.connection());
        db.closeDatabase();
    }
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    // foreign_keys and synchronous are settings of the connection, so they have to be made on this
    // one. In WAL mode, NORMAL does not sync the log at every commit.
    sqlite3_exec(h, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    // The 39 written columns, as the binding writes them.
    std::string cols, marks;
    // Column 0 is left out. k is zero only for the first stored column, so three of them give
    // "a,b,c" and "?,?,?".
    for (int n = 1, k = 0; n < kSongsTable.count; ++n) {
        if (!kSongsTable.columns[n].stored()) continue;
        cols += (k ? "," : "") + talmo::toUtf8(kSongsTable.columns[n].name);
        marks += k++ ? ",?" : "?";
    }
    std::string sql = "INSERT INTO Songs (" + cols + ") VALUES (" + marks + ")";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int n = static_cast<int>(state.range(0));
        std::vector<PCSongRecord> songs(static_cast<std::size_t>(n));
        for (auto& s : songs)
            fillSong(s, i++);
        state.ResumeTiming();
        sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (auto& s : songs) {
            const SongsRow* row = s.getBuffer();
            int p = 1;
            // Must skip the same columns as the loop that built the statement. Parameters count
            // from 1 without gaps: if column 3 is not stored, column 4 goes to parameter 3.
            for (int c = 1; c < kSongsTable.count; ++c) {
                const ColumnDef& d = kSongsTable.columns[c];
                if (!d.stored()) continue;
                if (row->status[c] != kStatusValue) {
                    sqlite3_bind_null(st, p++);
                } else if (d.dataType == kTypeLong) {
                    sqlite3_bind_int(st, p++, s.getLong(c));
                } else if (d.dataType == kTypeDate) {
                    sqlite3_bind_double(st, p++, rowops::getDate(row, kSongsTable, c));
                } else {
                    std::u16string t = s.getString(c);
                    // The length is in bytes, two per UTF-16 unit. SQLITE_TRANSIENT makes SQLite
                    // copy the text, which is needed because t is destroyed before sqlite3_step
                    // runs.
                    sqlite3_bind_text16(st, p++, t.data(), static_cast<int>(t.size() * 2),
                                        SQLITE_TRANSIENT);
                }
            }
            if (sqlite3_step(st) != SQLITE_DONE) std::abort();
            // A reset keeps the old bindings, but the loop binds each parameter again for the next
            // row, so no value carries over.
            sqlite3_reset(st);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 5000 is the number of rows per iteration, which the functions read as state.range(0).
BENCHMARK(BM_PlainPreparedInsert)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindingAddNew)->Arg(5000)->Unit(benchmark::kMillisecond);

// Written out by hand because the folder must exist and be in use before a benchmark runs. The
// array is writable since mkdtemp replaces the X characters in place. The exit code reports
// whether the folder could be removed.
int main(int argc, char** argv) {
    char tmpl[] = "/tmp/ado_bench_XXXXXX";
    gDir = ::mkdtemp(tmpl);
    benchlibrary::useFolder(gDir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + gDir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
