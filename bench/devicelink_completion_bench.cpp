// The end of a transfer (the files-copied content change) for 5,000 copied songs, half of whose
// player copies need their tags rewritten, against the plain thing a developer would write.
//
// The library of library_fixture.h with 5,000 local songs and 5,000 player songs; player song i
// is the copy of local song i (its transfer entry's destination is the copy's path) with the same
// artist, album, genre and track, and for odd i a title of its own. Measured in pairs, ours and
// the reference alternating which goes first; the database is put back between runs; the medians
// and their ratio are printed:
// - ours: CDeviceClient::onContentChanged (7, 19, the 5,000 player SongIDs) with the waits at 0,
//   through the fake application control; it ends by reloading the model, timed apart too;
// - reference: a C++ loop on prepared sqlite3 statements: per song the same song read (with its
//   tag texts), the tag update where the texts differ, then one availability update of the
//   library songs; the connection runs with the program's settings (WAL, synchronous NORMAL)
//   (target <= 2).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device_client.h"
#include "fake_desk_view.h"
#include "library_fixture.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using benchlibrary::require;

constexpr int kSongs = 5000;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
        std::abort();
    }
}

std::string text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

bool samePrefix(const std::string& a, const std::string& b, std::size_t n) {
    return a.substr(0, n) == b.substr(0, n);
}

// A library song as the reference keeps it in memory.
struct LocalSong {
    std::int64_t id, title, artist, album, genre, track;
    std::string titleText, artistText, albumText, genreText;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            rounds = std::max(5, std::atoi(argv[i] + 8));
    char tmpl[] = "/tmp/devlink_completion_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    benchlibrary::useFolder(dir, "T=" + dir + ":fixed;P=" + dir + "/fp:removable");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("building the library...\n");
    benchlibrary::build(dir, kSongs, kSongs);

    // Player song k+5000 copies local song k: the same tags, and for odd k a title of its own.
    sqlite3* db = nullptr;
    require(sqlite3_open((dir + "/library.mdb").c_str(), &db) == SQLITE_OK, "open");
    sqlite3_busy_timeout(db, 10000);
    // The settings the program's own connection runs with.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(db, "BEGIN");
    exec(db,
         "CREATE TEMP TABLE Pair AS SELECT l.SongID AS L, p.SongID AS P, "
         "(ROW_NUMBER() OVER (ORDER BY l.SongID) - 1) AS k FROM "
         "(SELECT SongID, ROW_NUMBER() OVER (ORDER BY SongID) AS n FROM Songs WHERE "
         "SourceTypeEnum = 1) l JOIN (SELECT SongID, ROW_NUMBER() OVER (ORDER BY SongID) AS n "
         "FROM Songs WHERE SourceTypeEnum = 4) p ON l.n = p.n");
    exec(db,
         "UPDATE Songs SET (ArtistID, AlbumID, GenreID, TrackNumber, Year) = (SELECT s.ArtistID, "
         "s.AlbumID, s.GenreID, s.TrackNumber, s.Year FROM Pair JOIN Songs s ON s.SongID = "
         "Pair.L WHERE Pair.P = Songs.SongID) WHERE SongID IN (SELECT P FROM Pair)");
    exec(db,
         "UPDATE Songs SET TitleID = (SELECT s.TitleID FROM Pair JOIN Songs s ON s.SongID = "
         "Pair.L WHERE Pair.P = Songs.SongID) WHERE SongID IN (SELECT P FROM Pair WHERE k % 2 = "
         "0)");
    exec(db,
         "CREATE TEMP TABLE Kept AS SELECT SongID, TitleID FROM Songs WHERE SongID IN "
         "(SELECT P FROM Pair)");
    exec(db, "COMMIT");
    const std::string restore =
        "BEGIN; UPDATE Songs SET TitleID = (SELECT TitleID FROM Kept WHERE Kept.SongID = "
        "Songs.SongID) WHERE SongID IN (SELECT SongID FROM Kept); UPDATE Songs SET "
        "AvailabilityFlag = 1 WHERE SourceTypeEnum = 1; COMMIT";
    exec(db, restore);

    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // local, player
    {
        sqlite3_stmt* s = nullptr;
        require(sqlite3_prepare_v2(db, "SELECT L, P FROM Pair ORDER BY k", -1, &s, nullptr) ==
                    SQLITE_OK,
                "pairs");
        while (sqlite3_step(s) == SQLITE_ROW)
            pairs.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
        sqlite3_finalize(s);
    }
    require(pairs.size() == kSongs, "5,000 pairs");
    std::u16string ids;
    std::vector<std::string> playerPaths;
    {
        sqlite3_stmt* s = nullptr;
        require(sqlite3_prepare_v2(db, "SELECT FilePath FROM Songs WHERE SongID = ?", -1, &s,
                                   nullptr) == SQLITE_OK,
                "paths");
        for (auto [local, player] : pairs) {
            ids += (ids.empty() ? u"" : u",") + talmo::toUtf16(std::to_string(player));
            sqlite3_bind_int64(s, 1, player);
            require(sqlite3_step(s) == SQLITE_ROW, "player path");
            playerPaths.push_back(text(s, 0));
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    }

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    devicelinktest::FakeDeskViewRegistration fake;
    devicelinktest::g_desk.connected = 1;
    devicelinktest::g_desk.root = u"P:\\";
    devicelinktest::g_desk.musicDBPath = u"T:\\library.mdb";
    OPTION_INFO options;
    CDeviceClient client(options);
    client.m_nCompletionWaitMs = 0;
    client.m_nRebuildWaitMs = 0;
    require(client.CreateControl() == S_OK, "control");
    require(client.OpenMusicDB() != 0, "database");
    client.NotifyUILoaded();
    // The song model lands from this thread's message queue.
    while (client.GetMusicDB().IsLoadPending()) {
        talmo::thread::pumpPendingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The transfer as the progress events leave it: every library song queued, its destination
    // the copy's path.
    auto queue = [&] {
        CSongManager& songs = client.Songs();
        songs.ReleaseAllTransferlistItems();
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const auto local = static_cast<std::uint32_t>(pairs[k].first);
            songs.AddTransferItem(local, 0);
            CSongItem* song = songs.GetSongItemByID(local);
            require(song != nullptr, "library song in the model");
            song->m_strReserved1 = talmo::toUtf16(playerPaths[k]);
        }
        client.m_nTransferKind = 2;
        client.m_bTransferring = 1;
    };

    sqlite3_stmt* read = nullptr;
    require(sqlite3_prepare_v2(
                db,
                "SELECT Titles.TitleID, Titles.Title, Artists.ArtistID, Artists.Artist, "
                "Albums.AlbumID, Albums.Album, Genres.GenreID, Genres.Genre, Songs.Year, "
                "Songs.Comments, Songs.TrackCredits, Songs.FilePath, Songs.FileSizeBytes, "
                "Songs.SourceTypeEnum, Songs.FileMediaTypeEnum, Songs.TrackNumber, Songs.BitRate, "
                "Songs.SamplingRate, Songs.NumberOfChannels, Songs.DRM, Songs.Duration, "
                "Songs.DurationSeconds, Songs.FileSize, Songs.CodecType, Songs.ContentSourceFlag, "
                "Songs.AvailabilityFlag, Songs.PlayCount, Songs.MyRating, Songs.LastPlayed FROM "
                "Songs JOIN Titles ON Titles.TitleID = Songs.TitleID JOIN Artists ON "
                "Artists.ArtistID = Songs.ArtistID JOIN Albums ON Albums.AlbumID = Songs.AlbumID "
                "JOIN Genres ON Genres.GenreID = Songs.GenreID JOIN SourceTypes ON "
                "SourceTypes.SourceTypeEnum = Songs.SourceTypeEnum WHERE Songs.SongID = ?",
                -1, &read, nullptr) == SQLITE_OK,
            "read");
    sqlite3_stmt* update = nullptr;
    require(sqlite3_prepare_v2(db,
                               "UPDATE Songs SET TitleID = ?, ArtistID = ?, AlbumID = ?, GenreID "
                               "= ?, TrackNumber = ? WHERE SongID = ?",
                               -1, &update, nullptr) == SQLITE_OK,
            "update");
    std::string doneList;
    for (auto [local, player] : pairs)
        doneList += (doneList.empty() ? "" : ",") + std::to_string(local);
    const std::string available =
        "UPDATE Songs SET AvailabilityFlag = 0 WHERE SongID IN (" + doneList + ")";
    // The reference's library songs in memory (a program keeps them the way the model does).
    std::vector<LocalSong> locals;
    for (auto [local, player] : pairs) {
        sqlite3_bind_int64(read, 1, local);
        require(sqlite3_step(read) == SQLITE_ROW, "local song");
        locals.push_back({local, sqlite3_column_int64(read, 0), sqlite3_column_int64(read, 2),
                          sqlite3_column_int64(read, 4), sqlite3_column_int64(read, 6),
                          sqlite3_column_int64(read, 15), text(read, 1), text(read, 3),
                          text(read, 5), text(read, 7)});
        sqlite3_reset(read);
    }
    auto reference = [&]() -> int {
        int rewritten = 0;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const LocalSong& l = locals[k];
            sqlite3_bind_int64(read, 1, pairs[k].second);
            if (sqlite3_step(read) != SQLITE_ROW) {
                sqlite3_reset(read);
                continue;
            }
            const bool same = samePrefix(l.titleText, text(read, 1), 38) &&
                              samePrefix(l.artistText, text(read, 3), 38) &&
                              samePrefix(l.albumText, text(read, 5), 38) &&
                              samePrefix(l.genreText, text(read, 7), 18);
            sqlite3_reset(read);
            if (same) continue;
            sqlite3_bind_int64(update, 1, l.title);
            sqlite3_bind_int64(update, 2, l.artist);
            sqlite3_bind_int64(update, 3, l.album);
            sqlite3_bind_int64(update, 4, l.genre);
            sqlite3_bind_int64(update, 5, l.track);
            sqlite3_bind_int64(update, 6, pairs[k].second);
            require(sqlite3_step(update) == SQLITE_DONE, "tag update");
            sqlite3_reset(update);
            ++rewritten;
        }
        // The library songs sent are marked in one statement, as the model's write does.
        exec(db, available);
        return rewritten;
    };
    auto rewrittenTitles = [&] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM Pair JOIN Songs l ON l.SongID = Pair.L JOIN "
                           "Songs p ON p.SongID = Pair.P WHERE l.TitleID = p.TitleID AND "
                           "l.AvailabilityFlag = 0",
                           -1, &s, nullptr);
        sqlite3_step(s);
        const auto n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    };

    std::vector<double> ours, theirs, reloads;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool oursNow = (i + k) % 2 == 0;
            exec(db, restore);
            if (oursNow) {
                client.GetMusicDB().LoadAll(0);
                queue();
                talmo::com::Bstr text(ids);
                const auto start = Clock::now();
                client.onContentChanged(7, 19, text.get());
                ours.push_back(ms(start, Clock::now()));
                require(client.m_bTransferring == 0, "the transfer closed");
                const auto reloadStart = Clock::now();
                client.GetMusicDB().LoadAll(0);
                reloads.push_back(ms(reloadStart, Clock::now()));
            } else {
                const auto start = Clock::now();
                require(reference() == kSongs / 2, "half rewritten by the reference");
                theirs.push_back(ms(start, Clock::now()));
            }
            require(rewrittenTitles() == kSongs, "every copy carries its song's title");
        }
    }
    sqlite3_finalize(read);
    sqlite3_finalize(update);
    sqlite3_close(db);
    // Where ours spends it: the program's own read of each copied song, alone.
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        for (auto [local, player] : pairs)
            require(
                client.GetMusicDB().GetSongInfoByID(static_cast<std::uint32_t>(player)) != nullptr,
                "song read");
        reads.push_back(ms(start, Clock::now()));
    }
    const double x = benchsupport::median(ours), y = benchsupport::median(theirs);
    std::printf("%-40s ours %9.2f ms  reference %9.2f ms  ratio %5.2f (target 2.0)\n",
                "transfer completion, 5,000 songs", x, y, x / y);
    std::printf("  a reload of the model alone (the completion ends with one): %9.2f ms\n",
                benchsupport::median(reloads));
    std::printf("  the 5,000 song reads alone (CMusicDB::GetSongInfoByID):     %9.2f ms\n",
                benchsupport::median(reads));
    client.DestroyControl();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
