// The content sync's "only on the PC" comparison of 10,000 PC songs with 10,000 player songs
// (half the file names shared, in another case) against a reference: plain prepared sqlite3
// statements filling an unordered_set of folded names. Also the picture listing of 2,000
// pictures in 50 folders of the PC sync folder. Prints both figures and the ratio.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "content_sync.h"
#include "database_utils.h"
#include "portable.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 10000;
constexpr int kPictures = 2000;
constexpr int kFolders = 50;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
}

void setText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * 2));
}

// The player as the sync sees it: attached, no transfer running, its node and its root.
class Player : public talmo::desk::CPCAppPortable {
  public:
    HRESULT get_sessionIsAnyConnected(LONG* v) override {
        *v = 1;
        return S_OK;
    }
    HRESULT get_currentSongIndex(LONG* v) override {
        *v = -1;
        return S_OK;
    }
    HRESULT getDeviceNodeID(BSTR* out) override {
        *out = SysAllocString(u"Dev0");
        return S_OK;
    }
    HRESULT getVolumeDML(LONG, BSTR* out) override {
        *out = SysAllocString(u"E:\\");
        return S_OK;
    }
};

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error ? error : "sqlite3");
        std::exit(1);
    }
}

// The reference: the player's names into a set of folded names, then the PC's songs checked.
std::size_t reference(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::unordered_set<std::u16string> names;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT FilePath FROM Songs WHERE SourceTypeEnum = 4", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::u16string p =
            talmo::toUtf16(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        names.insert(talmo::foldCase(p.substr(p.rfind(u'\\') + 1)));
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "SELECT SongID, FileSizeBytes, FilePath FROM Songs WHERE SourceTypeEnum = 1",
                       -1, &st, nullptr);
    std::vector<int> only;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::u16string p =
            talmo::toUtf16(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        if (!names.count(talmo::foldCase(p.substr(p.rfind(u'\\') + 1))))
            only.push_back(sqlite3_column_int(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return only.size();
}

template <class F>
double medianMs(F run) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/talmo-bench-sync-XXXXXX";
    require(mkdtemp(tmpl) != nullptr, "temporary folder");
    const std::string dir = tmpl;
    fs::create_directories(dir + "/pc/Sync");
    fs::create_directories(dir + "/player/Photos");
    setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("D=" + dir + "/pc:fixed;E=" + dir + "/player:removable").c_str(), 1);
    talmo::registry::reopenStore();
    talmo::fs::refreshDrives();
    const std::u16string root = u"Software\\Talmo\\Talmo Hub";
    setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
    setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
    setText(root + u"\\MusicDB", u"DatabasePath", u"D:\\library.mdb");
    setText(root + u"\\Preferences\\ContentSync", u"PCContentSyncDefaultDir", u"D:\\Sync\\");
    setText(root + u"\\Preferences\\ContentSync", u"PortableContentSyncDefaultDir", u"Photos\\");
    for (const char16_t* name : {u"DigiCamFolder", u"MediaCardFolder", u"SystemFolder"})
        setText(root + u"\\PortableDevice\\Devices\\Dev0", name, u"DCIM\\");
    CoInitialize(nullptr);
    {
        PCDatabaseUtils catalogue(nullptr);
        bool built = false;
        require(SUCCEEDED(catalogue.openDatabase(&built)), "the catalogue's database");
    }
    const std::string dbPath = dir + "/pc/library.mdb";
    sqlite3* db = nullptr;
    require(sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK, "sqlite3");
    exec(db, "BEGIN");
    const std::string columns =
        "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
        "GenreOrder, TitleOrder, ContentSourceFlag, SourceTypeEnum, FileSizeBytes, FilePath) "
        "VALUES (0,0,0,0,0,0,0,0,1,";
    for (int i = 0; i < kSongs; ++i) {
        exec(db, columns + "1," + std::to_string(3000000 + i) + ",'D:\\Music\\A" +
                     std::to_string(i % 100) + "\\Song " + std::to_string(i) + ".mp3')");
        // Half the player's names are the PC's in another case.
        const std::string name = i < kSongs / 2 ? "SONG " + std::to_string(i) + ".MP3"
                                                : "other " + std::to_string(i) + ".mp3";
        exec(db, columns + "4," + std::to_string(3000000 + i) + ",'E:\\Music\\" + name + "')");
    }
    for (int i = 0; i < kPictures; ++i) {
        const std::string folder = "\\Sync\\F" + std::to_string(i % kFolders) + "\\";
        exec(db,
             "INSERT INTO Images (SourceTypeEnum, FileMediaTypeEnum, FilePath, FileVolume, "
             "FolderName, FileSizeBytes, RelatedAudio) VALUES (1,2,'D:" +
                 folder + "p" + std::to_string(i) + ".jpg','D:','" + folder + "'," +
                 std::to_string(100000 + i) + ",'')");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    for (int f = 0; f < kFolders; ++f)
        fs::create_directories(dir + "/pc/Sync/F" + std::to_string(f));

    talmo::com::ComPtr<talmo::com::Object<Player>> player;
    talmo::com::ComPtr<talmo::com::Object<talmo::desk::CPCContentSync>> sync;
    require(SUCCEEDED(talmo::com::createObject<Player>(player)), "the player");
    require(SUCCEEDED(talmo::com::createObject<talmo::desk::CPCContentSync>(sync)), "the sync");
    sync->setPortable(player.get());

    std::size_t listed = 0;
    const double ours = medianMs([&] {
        talmo::com::Variant stat;
        require(sync->getMediaOnlyInPCSyncDir(0, 0, &stat) == S_OK, "the comparison");
        LONG i = 0;
        talmo::com::Variant count;
        SafeArrayGetElement(stat.parray, &i, &count);
        listed = count.ulVal;
    });
    std::size_t referenceListed = 0;
    const double theirs = medianMs([&] { referenceListed = reference(dbPath); });
    require(listed == referenceListed, "both list the same songs");
    const double pictures = medianMs([&] {
        talmo::com::Variant stat;
        require(sync->getAllMediaInPCSyncDir(1, 1, &stat) == S_OK, "the picture listing");
    });
    std::printf(
        "songs only on the PC (%zu of %d): ours %.1f ms, reference %.1f ms, ratio %.2f "
        "(goal: under 200 ms and 2.00)\n",
        listed, kSongs, ours, theirs, ours / theirs);
    std::printf("picture listing (%d pictures in %d folders): %.1f ms\n", kPictures, kFolders,
                pictures);
    sync->FinalRelease();
    sync = nullptr;
    player = nullptr;
    CoUninitialize();
    fs::remove_all(dir);
    return 0;
}
