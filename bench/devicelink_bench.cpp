// The song model's comparison passes against the plain thing a user would write.
//
// The 50,000-song library of library_fixture.h (45,000 local songs, 5,000 of the player, each a
// copy of a library song by name) loaded once with LoadAll, and a folder-player of 10,000 files in
// 500 artist folders (the names of local songs 40,000-44,999 and of the 5,000 player songs).
// Measured in pairs, ours and the reference alternating which goes first; the medians and their
// ratio are printed:
// - BuildSyncLists with no candidate text, against one prepared SQLite statement joining local to
//   player songs on a lower-case file-name column (added once to the benchmark's own copy of the
//   database) plus a std::filesystem walk of the music folder into a hash set (target <= 1.0);
// - MatchLocalAndDeviceSongs, against one std::unordered_multimap of the player songs by file
//   name probed for every local song, on the same records (target <= 1.5);
// - transPortableFromPC of 5,000 library songs (files on the test drive) against the fake
//   application control, which accepts every file, with its per-song pump and kind 11 record,
//   against a bare loop of the same 5,000 transferAddFile calls, each with one stat
//   (target <= 1.5).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "bench_support.h"
#include "device_client.h"
#include "fake_desk_view.h"
#include "library_fixture.h"
#include "music_db.h"
#include "song_model.h"
#include "stub_link.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kLocal = 45000, kPlayer = 5000, kPlayerFiles = 10000, kFolders = 500;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

template <class Ours, class Theirs>
void pairs(const char* what, int count, double limit, Ours ours, Theirs theirs) {
    std::vector<double> a, b;
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool oursNow = (i + k) % 2 == 0;
            const auto start = Clock::now();
            oursNow ? ours() : theirs();
            (oursNow ? a : b).push_back(ms(start, Clock::now()));
        }
    }
    const double x = benchsupport::median(a), y = benchsupport::median(b);
    std::printf("%-40s ours %9.2f ms  reference %9.2f ms  ratio %5.2f (target %.1f)\n", what, x, y,
                x / y, limit);
}

// A status dialog that takes the progress records (a hidden window of this thread).
struct BenchStatus : IStatusThread {
    HWND dialog = nullptr;
    BenchStatus() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            return m == WM_COPYDATA ? TRUE : DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = u"DeviceLinkBenchStatus";
        RegisterClassW(&wc);
        dialog = CreateWindowW(u"DeviceLinkBenchStatus", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    }
    ~BenchStatus() override { DestroyWindow(dialog); }
    HWND GetDialog() override { return dialog; }
};

// The reference's own copy of the library, with a lower-case file-name column and its index.
sqlite3* referenceCopy(const std::string& dir) {
    fs::copy_file(dir + "/library.mdb", dir + "/reference.mdb",
                  fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    require(sqlite3_open((dir + "/reference.mdb").c_str(), &db) == SQLITE_OK, "open copy");
    const char* setUp =
        "ALTER TABLE Songs ADD COLUMN FileNameLower TEXT;"
        "UPDATE Songs SET FileNameLower = lower(replace(FilePath, rtrim(FilePath, replace("
        "FilePath, '\\', '')), ''));"
        "CREATE INDEX SongsFileNameLower ON Songs (FileNameLower, SourceTypeEnum);";
    require(sqlite3_exec(db, setUp, nullptr, nullptr, nullptr) == SQLITE_OK, "file-name column");
    return db;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool sendOnly = false;  // --send-only: the transfer alone, small enough for a profiler run
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            rounds = std::max(5, std::atoi(argv[i] + 8));
        if (std::string(argv[i]) == "--send-only") sendOnly = true;
    }
    char tmpl[] = "/tmp/devlink_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    benchlibrary::useFolder(dir, "T=" + dir + ":fixed;P=" + dir + "/fp:removable");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!sendOnly) {
        std::printf("building the 50,000-song library and the folder-player...\n");
        benchlibrary::build(dir, kLocal, kPlayer);
        const std::string music = dir + "/fp/Media/Music";
        for (int k = 0; k < kPlayerFiles; ++k) {
            const std::string folder = music + "/Artist " + std::to_string(k % kFolders);
            fs::create_directories(folder);
            std::ofstream(folder + "/" + std::to_string(kLocal + kPlayer - kPlayerFiles + k) +
                          ".mp3")
                << "x";
        }

        devicelinktest::StubLink link;
        link.root = u"P:\\";
        OPTION_INFO options;
        CSongManager songs;
        songs.SetDeviceLink(&link);
        songs.SetOptions(&options);
        CMusicDB db(songs);
        require(db.Open(u"T:\\library.mdb") == 1, "open");
        db.LoadAll(0);
        require(songs.GetSongMap().size() == kLocal + kPlayer, "songs loaded");
        songs.SetMusicDB(&db);
        // The player holds copies of library songs: the j-th player song takes the name of local
        // song 9j, so that every player song has a partner.
        int j = 0;
        for (auto& [id, s] : songs.GetSongMap())
            if (s->m_nSourceType == 4)
                s->m_strFileName = talmo::toUtf16(std::to_string(9 * j++) + ".mp3");
        songs.MatchLocalAndDeviceSongs();

        sqlite3* ref = referenceCopy(dir);
        sqlite3_stmt* join = nullptr;
        require(sqlite3_prepare_v2(ref,
                                   "SELECT l.SongID, p.SongID FROM Songs l LEFT JOIN Songs p ON "
                                   "p.FileNameLower = l.FileNameLower AND p.SourceTypeEnum = 4 "
                                   "WHERE l.SourceTypeEnum = 1 ORDER BY l.SongID",
                                   -1, &join, nullptr) == SQLITE_OK,
                "prepare join");

        std::size_t oursScheduled = 0, referencePairs = 0;
        pairs(
            "BuildSyncLists, all songs", rounds, 1.0,
            [&] {
                std::u16string result;
                DWORD copyKB = 0, replacedKB = 0, counter = 0;
                songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
                oursScheduled = counter;
            },
            [&] {
                std::unordered_set<std::string> names;
                for (const auto& e : fs::recursive_directory_iterator(music)) {
                    std::string name = e.path().filename().string();
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    names.insert(std::move(name));
                }
                sqlite3_reset(join);
                std::size_t rows = 0, matched = 0;
                while (sqlite3_step(join) == SQLITE_ROW) {
                    ++rows;
                    if (sqlite3_column_type(join, 1) != SQLITE_NULL) ++matched;
                }
                referencePairs = rows + names.size() + matched;
            });
        std::printf("  (%zu new songs planned; reference read %zu rows and names)\n", oursScheduled,
                    referencePairs);
        {
            // Where our time goes: the same plan without the player's folder (no walk).
            link.root.clear();
            std::u16string result;
            DWORD copyKB = 0, replacedKB = 0, counter = 0;
            const auto start = Clock::now();
            songs.BuildSyncLists(result, nullptr, copyKB, replacedKB, counter);
            std::printf("  (of which the plan without the folder walk: %.2f ms)\n",
                        ms(start, Clock::now()));
            link.root = u"P:\\";
        }

        // Both sides match the same records; each run starts from the other's result.
        std::size_t referenceMatched = 0;
        pairs(
            "MatchLocalAndDeviceSongs", rounds, 1.5, [&] { songs.MatchLocalAndDeviceSongs(); },
            [&] {
                std::unordered_multimap<std::u16string, CSongItem*> player;
                for (auto& [id, s] : songs.GetSongMap())
                    if (s->m_nSourceType == 4) player.emplace(s->m_strFileName, s.get());
                referenceMatched = 0;
                for (auto& [id, s] : songs.GetSongMap()) {
                    if (s->m_nSourceType != 1) continue;
                    auto it = player.find(s->m_strFileName);
                    if (it == player.end()) continue;
                    s->m_nMatchedSongID = it->second->m_nSongID;
                    it->second->m_nMatchedSongID = s->m_nSongID;
                    ++referenceMatched;
                }
            });
        std::printf("  (%zu library songs with a partner)\n", referenceMatched);
        sqlite3_finalize(join);
        sqlite3_close(ref);
    }

    {
        // 5,000 library songs whose files exist, sent through the device client.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        devicelinktest::FakeDeskViewRegistration fake;
        struct BenchHost : IDeviceLinkHost {
            std::unique_ptr<IStatusThread> CreateStatusThread(int) override {
                return std::make_unique<BenchStatus>();
            }
        } benchHost;
        OPTION_INFO sendOptions;
        CDeviceClient client(sendOptions);
        client.SetHost(&benchHost);
        require(client.CreateControl() == S_OK, "control");
        fs::create_directories(dir + "/send");
        std::vector<std::string> natives;
        std::u16string ids;
        for (int i = 1; i <= 5000; ++i) {
            const std::string name = "send/" + std::to_string(i) + ".mp3";
            std::ofstream(dir + "/" + name) << std::string(100, 'x');
            natives.push_back(dir + "/" + name);
            auto s = std::make_unique<CSongItem>();
            s->m_nSongID = i;
            s->m_nSourceType = 1;
            s->m_strPath = talmo::toUtf16("T:\\send\\" + std::to_string(i) + ".mp3");
            s->m_strFileName = talmo::toUtf16(std::to_string(i) + ".mp3");
            s->m_strArtist = talmo::toUtf16("Artist " + std::to_string(i % 50));
            client.Songs().AddOrUpdateSong(std::move(s));
            ids += (i > 1 ? u"," : u"") + talmo::toUtf16(std::to_string(i));
        }
        auto portable = client.GetPortable();
        pairs(
            "transPortableFromPC, 5,000 songs", rounds, 1.5,
            [&] {
                devicelinktest::g_desk.calls.clear();
                devicelinktest::g_desk.threads.clear();
                require(client.transPortableFromPC(ids, 1, 4, 1, 2) == S_OK, "send");
                client.m_bTransferring = 0;
            },
            [&] {
                devicelinktest::g_desk.calls.clear();
                devicelinktest::g_desk.threads.clear();
                for (int i = 0; i < 5000; ++i) {
                    struct stat st {};
                    ::stat(natives[static_cast<std::size_t>(i)].c_str(), &st);
                    LONG exists = 0;
                    const std::string n = std::to_string(i + 1) + ".mp3";
                    portable->transferAddFile(
                        talmo::com::Variant(talmo::toUtf16("T:\\send\\" + n)), 1,
                        talmo::com::Variant(talmo::toUtf16("E:\\Media\\Music\\Artist\\" + n)), 4,
                        static_cast<LONG>(st.st_size), 1, &exists);
                }
            });
        portable.reset();
        client.DestroyControl();
    }
    fs::remove_all(dir);
    return 0;
}
