// The main program's library database object against the plain thing a user would write: a C++
// loop over prepared sqlite3 statements on the same file, filling the same CSongItem fields.
//
// The library: 50,000 songs added by the catalogue's bulk add (about 5,000 artists, 4,000
// albums, a title per song, the 148 built-in genres; 45,000 local songs and 5,000 of the
// player), each song an empty file on a test drive. Measured in pairs, ours and the peer
// alternating which goes first; the medians and their ratio are printed:
// - LoadAll(0) into the song model the program keeps (CSongManager; one stat per file) against the
// six lookups and the songs of types 1-4;
// - a reload of a model holding the library: the window thread's share of LoadAllAsync (the
//   landing of rows read and queued off it) against LoadAll(0) on it;
// - SearchByArtist, mode 1 with "an" and mode 0 with one artist, against the same bound
//   statement building the same entries;
// - SetRating of 10,000 songs and SetPlaylistItemOrder of a 10,000-item playlist against a
//   prepared UPDATE loop in one transaction;
// - GetExternalSongIDSize (target: under 5 ms) and CompactDatabase (no target).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "database_utils.h"
#include "library_fixture.h"
#include "music_db.h"
#include "song_model.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string gDir;
std::string gOnly;       // --only=TEXT: only the measurements whose name holds TEXT
bool gOursOnly = false;  // --ours-only: no peer (for profiling)
double gTimed = -1;      // set by a side that times only a part of its run
constexpr int kLocal = 45000, kPlayer = 5000;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The song model the program keeps, filled by both sides.
using PlainSongs = CSongManager;

// The library, built once by the catalogue; answers the 10,000-item playlist's id.
std::int32_t buildLibrary() {
    return benchlibrary::build(gDir, kLocal, kPlayer);
}

// ---- The peer
// -------------------------------------------------------------------------------------

struct Peer {
    sqlite3* db = nullptr;
    explicit Peer(const std::string& path) {
        require(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
                "peer open");
        sqlite3_busy_timeout(db, 5000);
    }
    ~Peer() { sqlite3_close_v2(db); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        require(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
        return s;
    }
    static std::u16string text(sqlite3_stmt* s, int i) {
        const void* p = sqlite3_column_text16(s, i);
        if (!p) return {};
        return std::u16string(static_cast<const char16_t*>(p),
                              static_cast<std::size_t>(sqlite3_column_bytes16(s, i)) / 2);
    }
    static std::u16string trim(const std::u16string& s) {
        const std::size_t b = s.find_first_not_of(u' ');
        if (b == std::u16string::npos) return {};
        return s.substr(b, s.find_last_not_of(u' ') - b + 1);
    }
    template <class Add>
    void lookup(const char* sql, Add add, bool trimmed) {
        sqlite3_stmt* s = prepare(sql);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::u16string t = text(s, 1);
            add(static_cast<std::uint32_t>(sqlite3_column_int(s, 0)), trimmed ? trim(t) : t);
        }
        sqlite3_finalize(s);
    }
    void loadAll(PlainSongs& m) {
        m.ClearTitleCache();
        lookup(
            "SELECT TitleID, Title FROM Titles",
            [&](std::uint32_t id, const std::u16string& t) { m.AddTitle(id, t, 0); }, true);
        m.ClearArtistCache();
        lookup(
            "SELECT ArtistID, Artist FROM Artists",
            [&](std::uint32_t id, const std::u16string& t) { m.AddArtist(id, t); }, true);
        m.ClearAlbumCache();
        lookup(
            "SELECT AlbumID, Album FROM Albums",
            [&](std::uint32_t id, const std::u16string& t) { m.AddAlbum(id, t); }, true);
        m.ClearGenreCache();
        lookup(
            "SELECT GenreID, Genre, GenreEnum, EqualizerSettingID FROM Genres",
            [&](std::uint32_t id, const std::u16string& t) { m.AddGenre(id, t); }, true);
        m.ClearFileMediaTypeCache();
        lookup(
            "SELECT FileMediaTypeEnum, FileMediaType FROM FileMediaTypes",
            [&](std::uint32_t id, const std::u16string& t) { m.AddFileMediaType(id, t); }, false);
        m.ClearSourceTypeCache();
        lookup(
            "SELECT SourceTypeEnum, SourceType FROM SourceTypes",
            [&](std::uint32_t id, const std::u16string& t) { m.AddSourceType(id, t); }, false);
        sqlite3_stmt* s = prepare(
            "SELECT SongID, ArtistID, AlbumID, GenreID, TitleID, Year, Comments, TrackCredits, "
            "FilePath, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, TrackNumber, BitRate, "
            "SamplingRate, NumberOfChannels, DRM, Duration, DurationSeconds, FileSize, CodecType, "
            "ContentSourceFlag, AvailabilityFlag, PlayCount, MyRating, LastPlayed FROM Songs "
            "WHERE (SourceTypeEnum = ? OR SourceTypeEnum = ?)");
        for (int type : {1, 2, 3, 4}) {
            sqlite3_reset(s);
            sqlite3_bind_int(s, 1, type);
            sqlite3_bind_int(s, 2, type == 1 ? 6 : type);
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto id = static_cast<std::uint32_t>(sqlite3_column_int(s, 0));
                auto& slot = m.GetSongMap()[id];
                if (!slot) slot = std::make_unique<CSongItem>();
                CSongItem& g = *slot;
                g.m_nSongID = static_cast<std::int32_t>(id);
                g.m_nArtistID = sqlite3_column_int(s, 1);
                g.m_strArtist = m.GetArtist(g.m_nArtistID);
                g.m_nAlbumID = sqlite3_column_int(s, 2);
                g.m_strAlbum = m.GetAlbum(g.m_nAlbumID);
                g.m_nGenreID = sqlite3_column_int(s, 3);
                g.m_strGenre = m.GetGenre(g.m_nGenreID);
                g.m_nTitleID = sqlite3_column_int(s, 4);
                g.m_strTitle = m.GetTitle(g.m_nTitleID);
                if (type == 1) {
                    if (!g.m_strArtist.empty()) m.GetArtistNameSet().insert(g.m_strArtist);
                    if (!g.m_strAlbum.empty()) m.GetAlbumNameSet().insert(g.m_strAlbum);
                    if (!g.m_strGenre.empty()) m.GetGenreNameSet().insert(g.m_strGenre);
                }
                g.m_nYear = sqlite3_column_int(s, 5);
                g.m_strComments = text(s, 6);
                g.m_strTrackCredits = text(s, 7);
                g.m_strPath = text(s, 8);
                std::string native = gDir + "/" + talmo::toUtf8(g.m_strPath.substr(3));
                for (char& c : native)
                    if (c == '\\') c = '/';
                struct stat st {};
                g.m_bFileExists = ::stat(native.c_str(), &st) == 0 ? 1 : 0;
                g.m_strFileName = g.m_strPath.substr(g.m_strPath.rfind(u'\\') + 1);
                const std::int32_t size = sqlite3_column_int(s, 9);
                g.m_nFileSizeBytes = size < 0 ? 0 : static_cast<std::uint32_t>(size);
                g.m_nSourceType = sqlite3_column_int(s, 10) == 6 ? 1 : sqlite3_column_int(s, 10);
                g.m_strSourceType = m.GetSourceType(g.m_nSourceType);
                g.m_nFileMediaType = sqlite3_column_int(s, 11);
                g.m_strFileMediaType = m.GetFileMediaType(g.m_nFileMediaType);
                g.m_nTrackNumber = sqlite3_column_int(s, 12);
                g.m_nBitRate = sqlite3_column_int(s, 13);
                g.m_nSamplingRate = sqlite3_column_int(s, 14);
                g.m_nChannels = sqlite3_column_int(s, 15);
                g.m_strDRM = text(s, 16);
                g.m_strDuration = text(s, 17);
                g.m_nDurationSeconds = static_cast<std::uint32_t>(sqlite3_column_int(s, 18));
                g.m_strFileSize = text(s, 19);
                g.m_strCodecType = text(s, 20);
                if (g.m_strCodecType == u"mp3") g.m_nMediaType = 0;
                g.m_nContentSourceFlag = sqlite3_column_int(s, 21);
                g.m_nAvailabilityFlag = sqlite3_column_int(s, 22);
                g.m_nPlayCount = sqlite3_column_int(s, 23);
                g.m_nRating = sqlite3_column_int(s, 24);
                g.m_nLastPlayed = sqlite3_column_int(s, 25);
            }
        }
        sqlite3_finalize(s);
    }
    std::size_t search(PlainSongs& m, const std::u16string& text, int mode) {
        SongEntryList list;
        sqlite3_stmt* s =
            prepare(mode == 1 ? "SELECT DISTINCT Songs.SongID FROM Songs INNER JOIN Artists ON "
                                "Artists.ArtistID = Songs.ArtistID WHERE SourceTypeEnum < ? AND "
                                "Artists.Artist LIKE ?"
                              : "SELECT DISTINCT Songs.SongID FROM Songs INNER JOIN Artists ON "
                                "Artists.ArtistID = Songs.ArtistID WHERE SourceTypeEnum < ? AND "
                                "Artists.Artist = ? COLLATE NOCASE");
        const std::u16string pattern = mode == 1 ? u"%" + text + u"%" : text;
        sqlite3_bind_int(s, 1, 2);
        sqlite3_bind_text16(s, 2, pattern.data(), static_cast<int>(pattern.size() * 2),
                            SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            auto e = std::make_unique<CSongListEntry>();
            e->m_pSong = m.GetSongItemByID(static_cast<std::uint32_t>(sqlite3_column_int(s, 0)));
            list.push_back(std::move(e));
        }
        sqlite3_finalize(s);
        return list.size();
    }
    void updates(const char* sql, const std::vector<std::pair<int, int>>& values) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = prepare(sql);
        for (auto [a, b] : values) {
            sqlite3_bind_int(s, 1, a);
            sqlite3_bind_int(s, 2, b);
            require(sqlite3_step(s) == SQLITE_DONE, sql);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    }
};

template <class Ours, class Theirs>
void pairs(const char* what, int count, double limit, Ours ours, Theirs theirs) {
    if (std::string(what).find(gOnly) == std::string::npos) return;
    std::vector<double> a, b;
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool oursNow = (i + k) % 2 == 0;
            if (gOursOnly && !oursNow) continue;
            gTimed = -1;
            const auto start = Clock::now();
            oursNow ? ours(i) : theirs(i);
            (oursNow ? a : b).push_back(gTimed >= 0 ? gTimed : ms(start, Clock::now()));
        }
    }
    if (b.empty()) b.push_back(1);
    const double x = benchsupport::median(a), y = benchsupport::median(b);
    const auto [aMin, aMax] = std::minmax_element(a.begin(), a.end());
    const auto [bMin, bMax] = std::minmax_element(b.begin(), b.end());
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "%-44s ours %9.2f ms [%.2f-%.2f]  peer %9.2f ms [%.2f-%.2f]  ratio %5.2f "
        "(limit %.1f)  load %.1f\n",
        what, x, *aMin, *aMax, y, *bMin, *bMax, x / y, limit, load[0]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // --dir=PATH keeps the library in PATH and reuses it on the next run (for profiling).
    std::string keep;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--dir=", 0) == 0) keep = argv[i] + 6;
    char tmpl[] = "/tmp/musicdb_bench_XXXXXX";
    if (!keep.empty()) fs::create_directories(keep);
    gDir = keep.empty() ? std::string(::mkdtemp(tmpl)) : keep;
    benchlibrary::useFolder(gDir, "T=" + gDir + ":fixed");
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            rounds = std::max(3, std::atoi(argv[i] + 8));
        else if (std::string(argv[i]).rfind("--only=", 0) == 0)
            gOnly = argv[i] + 7;
        else if (std::string(argv[i]) == "--ours-only")
            gOursOnly = true;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int32_t listID = 0;
    if (keep.empty() || !fs::exists(gDir + "/library.mdb")) {
        std::printf("building the 50,000-song library...\n");
        listID = buildLibrary();
        if (!keep.empty()) std::ofstream(gDir + "/list.id") << listID;
    } else {
        std::ifstream(gDir + "/list.id") >> listID;
    }
    const std::string file = gDir + "/library.mdb";
    {
        PlainSongs model;
        CMusicDB db(model);
        require(db.Open(u"T:\\library.mdb") == 1, "open");
        Peer peer(file);

        pairs(
            "LoadAll(0)", rounds, 1.5,
            [&](int) {
                PlainSongs m;
                CMusicDB fresh(m);
                require(fresh.Open(u"T:\\library.mdb") == 1, "open");
                fresh.LoadAll(0);
                require(m.GetSongMap().size() == kLocal + kPlayer, "songs loaded");
            },
            [&](int) {
                PlainSongs m;
                peer.loadAll(m);
                require(m.GetSongMap().size() == kLocal + kPlayer, "peer songs loaded");
            });

        // A reload of a model that holds the library, as at a transfer's end: the window
        // thread's share of a load off it (the rows read and queued first; only their landing
        // is timed) against LoadAll(0), which holds the window thread for the whole read.
        {
            PlainSongs held;
            CMusicDB heldDb(held);
            require(heldDb.Open(u"T:\\library.mdb") == 1, "open");
            heldDb.LoadAll(0);
            pairs(
                "reload: landing vs LoadAll(0) (window thread)", rounds, 0.2,
                [&](int) {
                    bool landed = false;
                    heldDb.LoadAllAsync(0, [&] { landed = true; });
                    MSG m;
                    while (!PeekMessageW(&m, nullptr, WM_USER + 1, WM_USER + 1, PM_NOREMOVE))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const auto start = Clock::now();
                    while (!landed && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                        DispatchMessageW(&m);
                    gTimed = ms(start, Clock::now());
                    require(landed, "the reload landed");
                },
                [&](int) { heldDb.LoadAll(0); });
            require(held.GetSongMap().size() == kLocal + kPlayer, "songs reloaded");
        }

        PlainSongs peerModel;
        // The search measurements run (no --only, or one that names them): both sides load
        // their songs first; the peer's only when it is measured.
        if (std::string("SearchByArtist").find(gOnly) != std::string::npos ||
            gOnly.find("Search") != std::string::npos) {
            db.LoadAll(0);
            if (!gOursOnly) peer.loadAll(peerModel);
        }
        std::size_t found = 0;
        pairs(
            "SearchByArtist mode 1 \"an\"", rounds, 1.5,
            [&](int) {
                SongEntryList list;
                db.SearchByArtist(u"an", list, 1);
                found = list.size();
            },
            [&](int) { require(peer.search(peerModel, u"an", 1) == found || !found, "same"); });
        std::printf("  (%zu songs found)\n", found);
        pairs(
            "SearchByArtist mode 0 one artist", rounds, 1.5,
            [&](int) {
                SongEntryList list;
                db.SearchByArtist(u"Santana Artist 1", list, 0);
                found = list.size();
            },
            [&](int) { peer.search(peerModel, u"Santana Artist 1", 0); });
        std::printf("  (%zu songs found)\n", found);

        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 1; i <= 10000; ++i)
            ids.push_back(i * 4);
        // Every run, ours or the peer's, stores another rating than the run before it: SQLite
        // writes no page whose rows an update leaves as they were, so a run repeating the last
        // value would measure no writing at all.
        int ratingRuns = 0;
        pairs(
            "SetRating of 10,000 songs", rounds, 2.0,
            [&](int) { require(db.SetRating(ids, ratingRuns++ % 5) == 1, "rating"); },
            [&](int) {
                const int rating = ratingRuns++ % 5 + 1;
                std::vector<std::pair<int, int>> v;
                for (std::uint32_t id : ids)
                    v.emplace_back(rating, static_cast<int>(id));
                peer.updates("UPDATE Songs SET MyRating = ? WHERE SongID = ?", v);
            });

        SongEntryList entries;
        require(db.GetPlaylistSongs(static_cast<std::uint32_t>(listID), entries, 0) == 1 &&
                    entries.size() == 10000,
                "the playlist");
        pairs(
            "SetPlaylistItemOrder of 10,000 items", rounds, 2.0,
            [&](int) {
                std::reverse(entries.begin(), entries.end());
                require(db.SetPlaylistItemOrder(entries) == 1, "order");
            },
            [&](int) {
                std::reverse(entries.begin(), entries.end());
                std::vector<std::pair<int, int>> v;
                int n = 0;
                for (const auto& e : entries)
                    v.emplace_back(n++, e->m_nValue);
                peer.updates("UPDATE PlaylistItems SET SongOrder = ? WHERE PlaylistItemID = ?", v);
            });

        std::vector<double> widths;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            require(db.GetExternalSongIDSize() == 0, "width");
            widths.push_back(ms(start, Clock::now()));
        }
        std::printf("%-44s ours %9.3f ms (limit 5 ms)\n", "GetExternalSongIDSize",
                    benchsupport::median(widths));
        db.Close();
    }
    if (!keep.empty()) return 0;
    {
        PlainSongs model;
        CMusicDB db(model);
        sqlite3* d = nullptr;
        sqlite3_open(file.c_str(), &d);
        sqlite3_exec(d, "DELETE FROM Songs WHERE SongID % 3 = 0", nullptr, nullptr, nullptr);
        sqlite3_close(d);
        const auto before = fs::file_size(file);
        const auto start = Clock::now();
        require(db.CompactDatabase() == 1, "compaction");
        std::printf("%-44s ours %9.2f ms (%ju -> %ju bytes)\n", "CompactDatabase",
                    ms(start, Clock::now()), static_cast<std::uintmax_t>(before),
                    static_cast<std::uintmax_t>(fs::file_size(file)));
    }
    return std::system(("rm -rf '" + gDir + "'").c_str()) == 0 ? 0 : 1;
}
