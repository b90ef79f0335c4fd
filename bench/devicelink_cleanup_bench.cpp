// The player clean-up of everything, on a folder-player that holds nothing to delete, against
// the plain thing a user would write.
//
// The library of library_fixture.h with 50,000 local songs and 20,000 player songs; 20,000 of the
// local songs are spread over 1,000 artists, and the folder-player holds a copy of each in its
// artist's folder (20,000 files in 1,000 folders), which the player songs point at. Measured in
// pairs, ours and the reference alternating which goes first; the medians and their ratio are
// printed:
// - ours: the clean-up worker's run (CPlayerCleanup, pauses 0) with the model loaded, through the
//   fake application control; it ends by reloading the model after the control's fixed wait of
//   4.5 s, which is timed apart: the clean-up proper is the run without that closing reload;
// - reference: /usr/bin/python3 listing the music folder with os.walk, reading the library's file
//   names with sqlite3 and taking the set difference (target <= 2).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device_client.h"
#include "fake_desk_view.h"
#include "library_fixture.h"
#include "player_cleanup.h"
#include "utils.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using benchlibrary::require;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Reads the first field of /proc/loadavg, the one-minute average. A file that can't be opened or
// parsed gives 0, so a printed 0.0 can also mean that no figure was available.
double loadAverage() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// Runs one or more statements whose rows are not needed. A failure prints the SQL and SQLite's
// message and aborts, so later steps can rely on each statement having taken effect.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Five rounds is also the floor: --pairs=3 or a value that is not a number still gives 5, and
    // --pairs=9 gives 9.
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            rounds = std::max(5, std::atoi(argv[i] + 8));
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/devlink_cleanup_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // P: is the fp folder below the library's own folder, so a file written to dir/fp/Media/Music
    // is the one the library names as P:\Media\Music.
    benchlibrary::useFolder(dir, "T=" + dir + ":fixed;P=" + dir + "/fp:removable");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("building the library and the folder-player...\n");
    benchlibrary::build(dir, 50000, 20000);

    // 20,000 local songs over 1,000 artists, and the player's copies in their folders.
    sqlite3* db = nullptr;
    require(sqlite3_open((dir + "/library.mdb").c_str(), &db) == SQLITE_OK, "open");
    // One transaction covers all the edits up to the COMMIT; without it each of the thousands of
    // single-row updates below would be committed on its own.
    exec(db, "BEGIN");
    // Numbers the first 1,000 artists 0 to 999 in k, so that a remainder can select one even where
    // the ArtistID values have gaps.
    exec(db,
         "CREATE TEMP TABLE Pick AS SELECT ArtistID, ROW_NUMBER() OVER (ORDER BY ArtistID) - 1 "
         "AS k FROM Artists ORDER BY ArtistID LIMIT 1000");
    // Takes the 20,000 local songs with the lowest ids and deals them out by remainder: song 1007
    // gets the artist with k = 7, song 2000 the one with k = 0.
    exec(db,
         "CREATE TEMP TABLE Chosen AS SELECT SongID, (SELECT ArtistID FROM Pick WHERE k = "
         "s.SongID % 1000) AS A FROM Songs s WHERE SourceTypeEnum = 1 ORDER BY SongID "
         "LIMIT 20000");
    exec(db,
         "UPDATE Songs SET ArtistID = (SELECT A FROM Chosen WHERE Chosen.SongID = "
         "Songs.SongID) WHERE SongID IN (SELECT SongID FROM Chosen)");
    sqlite3_stmt* chosen = nullptr;
    require(sqlite3_prepare_v2(db,
                               "SELECT s.FilePath, a.Artist FROM Songs s JOIN Artists a ON "
                               "a.ArtistID = s.ArtistID WHERE s.SongID IN (SELECT SongID FROM "
                               "Chosen) ORDER BY s.SongID",
                               -1, &chosen, nullptr) == SQLITE_OK,
            "chosen");
    std::vector<std::string> playerPaths;
    const std::string music = dir + "/fp/Media/Music";
    while (sqlite3_step(chosen) == SQLITE_ROW) {
        // The column text belongs to the statement and is valid only until the next step, hence
        // the copy into a string.
        const std::string path = reinterpret_cast<const char*>(sqlite3_column_text(chosen, 0));
        // The converted artist name serves both as the folder on disk and in the path stored for
        // the player song, so the two agree.
        const std::string artist = talmo::toUtf8(MakeDeviceFileName(
            talmo::toUtf16(reinterpret_cast<const char*>(sqlite3_column_text(chosen, 1)))));
        // Keeps what follows the last backslash: T:\a\7.mp3 gives 7.mp3. Without a backslash, npos
        // + 1 wraps to 0 and the whole path is kept.
        const std::string name = path.substr(path.find_last_of('\\') + 1);
        fs::create_directories(music + "/" + artist);
        std::ofstream(music + "/" + artist + "/" + name) << "x";
        playerPaths.push_back("P:\\Media\\Music\\" + artist + "\\" + name);
    }
    sqlite3_finalize(chosen);
    // Gives the i-th player song, in id order, the i-th path. The update changes neither SongID
    // nor SourceTypeEnum, so the offsets keep pointing at the same songs throughout the loop.
    sqlite3_stmt* update = nullptr;
    require(sqlite3_prepare_v2(db,
                               "UPDATE Songs SET FilePath = ? WHERE SongID = (SELECT SongID FROM "
                               "Songs WHERE SourceTypeEnum = 4 ORDER BY SongID LIMIT 1 OFFSET ?)",
                               -1, &update, nullptr) == SQLITE_OK,
            "update");
    for (std::size_t i = 0; i < playerPaths.size(); ++i) {
        sqlite3_bind_text(update, 1, playerPaths[i].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(i));
        require(sqlite3_step(update) == SQLITE_DONE, "player path");
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    // Committed and closed before the client opens the same database, so that it loads the edited
    // artists and paths.
    exec(db, "COMMIT");
    sqlite3_close(db);
    std::printf("  %zu player files\n", playerPaths.size());

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Declared before the client, so it is destroyed after it.
    devicelinktest::FakeDeskViewRegistration fake;
    devicelinktest::g_desk.connected = 1;
    devicelinktest::g_desk.root = u"P:\\";
    devicelinktest::g_desk.musicDBPath = u"T:\\library.mdb";
    OPTION_INFO options;
    CDeviceClient client(options);
    require(client.CreateControl() == S_OK, "control");
    require(client.OpenMusicDB() != 0, "database");
    client.NotifyUILoaded();
    // The song model lands from this thread's message queue.
    while (client.GetMusicDB().IsLoadPending()) {
        talmo::thread::pumpPendingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counted once the load has landed, and compared after the last round to show that the model
    // lost no song.
    const std::size_t before = client.Songs().GetSongMap().size();

    // Both sides are reduced to lower-case bare file names, so 7.MP3 on disk matches T:\a\7.mp3 in
    // the library. chr(92) is the backslash, written so to avoid escaping it through two
    // languages. The script prints how many names on disk have no local song.
    const std::string script =
        "import os,sqlite3,sys\n"
        "names=set()\n"
        "for root,dirs,files in os.walk(sys.argv[1]):\n"
        "    names.update(f.lower() for f in files)\n"
        "c=sqlite3.connect(sys.argv[2])\n"
        "lib=set(p.rsplit(chr(92),1)[-1].lower() for (p,) in c.execute("
        "'SELECT FilePath FROM Songs WHERE SourceTypeEnum=1'))\n"
        "print(len(names-lib))\n";
    std::ofstream(dir + "/reference.py") << script;
    // The arguments are unquoted, which works because the temporary folder's name has no spaces.
    // Each run overwrites reference.out, and its time includes starting the shell and the
    // interpreter.
    const std::string reference = "/usr/bin/python3 " + dir + "/reference.py " + music + " " + dir +
                                  "/library.mdb > " + dir + "/reference.out";

    std::vector<double> ours, theirs, reloads, proper, pairRatios;
    const double loadBefore = loadAverage();
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            // Even rounds run ours first, odd rounds the reference.
            const bool oursNow = (i + k) % 2 == 0;
            const auto start = Clock::now();
            if (oursNow) {
                CPlayerCleanup cleanup(client, 0, {});
                cleanup.m_nStepPauseMs = 0;
                cleanup.m_nRemoveWaitMs = 0;
                Clock::time_point reloadStart;
                // Step 4 marks the start of the closing reload and splits the run in two. With
                // step 4 at 300 ms and the end at 4,900 ms, ours is 4,900, proper 300 and reloads
                // 4,600. If the step numbers change, this must follow, or reloadStart stays at the
                // clock's epoch.
                cleanup.Run([&](int step) {
                    if (step == 4) reloadStart = Clock::now();
                });
                const auto end = Clock::now();
                ours.push_back(ms(start, end));
                reloads.push_back(ms(reloadStart, end));
                proper.push_back(ms(start, reloadStart));
            } else {
                require(std::system(reference.c_str()) == 0, "reference");
                theirs.push_back(ms(start, Clock::now()));
            }
        }
        // Whichever side went first, each round has added one entry to both vectors, so the last
        // entries belong to the same pair.
        pairRatios.push_back(proper.back() / theirs.back());
    }
    const double loadAfter = loadAverage();
    // Holds the last round's output; a missing or empty file leaves strays empty and fails the
    // check as well.
    std::ifstream out(dir + "/reference.out");
    std::string strays;
    std::getline(out, strays);
    require(strays == "0", "the reference finds nothing to delete");
    require(client.Songs().GetSongMap().size() == before, "nothing removed");
    require(
        devicelinktest::g_desk.calls.end() ==
            std::find_if(devicelinktest::g_desk.calls.begin(), devicelinktest::g_desk.calls.end(),
                         [](const std::string& c) { return c.rfind("removeMusicItems", 0) == 0; }),
        "no removal asked");
    // This ratio still contains the fixed wait; the one to hold against the target is computed
    // from proper below.
    const double x = benchsupport::median(ours), y = benchsupport::median(theirs);
    std::printf("%-40s ours %9.2f ms  reference %9.2f ms  ratio %5.2f\n",
                "clean-up, nothing to delete", x, y, x / y);
    std::printf("  of which the closing reload of the model: %9.2f ms (the fixed wait 4500 ms)\n",
                benchsupport::median(reloads));
    const double p = benchsupport::median(proper);
    std::printf("%-40s ours %9.2f ms  reference %9.2f ms  ratio %5.2f (target 2.0)\n",
                "clean-up proper, without the reload", p, y, p / y);
    // The median of the pair ratios can differ from the ratio of medians: 100, 200, 300 ms against
    // 100, 400, 150 ms gives 1.00 here but 1.33 above. A wide range or a raised load average
    // suggests a disturbed run.
    std::printf(
        "  per pair %.2f [%.2f-%.2f], %d pairs, load average %.1f -> %.1f\n",
        benchsupport::median(pairRatios), *std::min_element(pairRatios.begin(), pairRatios.end()),
        *std::max_element(pairRatios.begin(), pairRatios.end()), rounds, loadBefore, loadAfter);
    client.DestroyControl();
    // With an error code, a folder that can't be removed does not throw, and the finished
    // measurement still exits with 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
