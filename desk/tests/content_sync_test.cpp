// The content sync object over a library made by the catalogue's own code and edited with
// sqlite3: the PC on D: (fixed), the player a folder mapped as E: (removable), the real content
// manager for song look-ups and the genre-link file, and a portable object that records what
// is queued. Listings are judged by a Python script over the same rows and df.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "content_sync.h"
#include "fixtures.h"
#include "player_fixture.h"
#include "portable.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::desk::CPCContentSync;
using talmo::testkit::run;
using talmo::testkit::shellQuote;
namespace fsys = std::filesystem;

const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub";

// The portable object with the calls the sync makes answered by the test and recorded.
class RecordingPortable : public talmo::desk::CPCAppPortable {
  public:
    LONG connected = 1;
    LONG songIndex = -1;
    HRESULT nodeResult = S_OK;
    std::u16string node = u"Dev0";
    HRESULT volumeResult = S_OK;
    std::u16string volume = u"E:\\";
    std::vector<std::string> calls;

    HRESULT get_sessionIsAnyConnected(LONG* pVal) override {
        *pVal = connected;
        return S_OK;
    }
    HRESULT get_currentSongIndex(LONG* pVal) override {
        *pVal = songIndex;
        return S_OK;
    }
    HRESULT getDeviceNodeID(BSTR* out) override {
        *out = SysAllocString(node.c_str());
        return nodeResult;
    }
    HRESULT getVolumeDML(LONG, BSTR* out) override {
        *out = SysAllocString(volumeResult == S_OK ? volume.c_str() : u"");
        return volumeResult;
    }
    HRESULT transferAddFile(VARIANT source, LONG sourceType, VARIANT destination,
                            LONG destinationType, LONG size, LONG overWrite,
                            LONG* exists) override {
        *exists = 0;
        calls.push_back(talmo::toUtf8(talmo::com::bstrText(source.bstrVal)) + " " +
                        std::to_string(sourceType) + " -> " +
                        talmo::toUtf8(talmo::com::bstrText(destination.bstrVal)) + " " +
                        std::to_string(destinationType) + " " + std::to_string(size) + " " +
                        std::to_string(overWrite));
        return S_OK;
    }
    HRESULT transferStart() override {
        calls.push_back("start");
        return S_OK;
    }
    HRESULT transferCancel() override {
        calls.push_back("cancel");
        return 7;
    }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

class ContentSync : public catalogtest::CatalogFolder {
  protected:
    ContentSync() : CatalogFolder("sync_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        pc_ = dir_ + "/pc";
        player_ = dir_ + "/player";
        // Each side on a file system of its own where that can be had, so that no other
        // process's writes move the free space between our figure and the judge's.
        for (const std::string& side : {pc_, player_}) {
            fsys::create_directories(side);
            if (geteuid() != 0) continue;
            int status = -1;
            run("mount -t tmpfs -o size=16m tmpfs " + shellQuote(side), &status);
            if (status == 0) mounts_.push_back(side);
        }
        for (const std::string& folder :
             {pc_ + "/Sync/Trip", pc_ + "/Sync/B/Deep", pc_ + "/Sync/A", pc_ + "/App",
              pc_ + "/Music", pc_ + "/Other", player_ + "/Photos", player_ + "/Music",
              player_ + "/System"})
            fsys::create_directories(folder);
        drivesFile_ = dir_ + "/drives.txt";
        plug(true);
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        // The user's music folder (where the default sync folder goes) is the case's own.
        std::ofstream(dir_ + "/config/user-dirs.dirs")
            << "XDG_MUSIC_DIR=\"" << dir_ << "/music\"\n";
        talmo::fs::refreshDrives();
        setText(kRoot + u"\\Preferences\\ContentSync", u"PCContentSyncDefaultDir", u"D:\\Sync");
        setText(kRoot + u"\\Preferences\\ContentSync", u"PortableContentSyncDefaultDir", u"Photos");
        const std::u16string node = kRoot + u"\\PortableDevice\\Devices\\Dev0";
        setText(node, u"DigiCamFolder", u"DCIM\\");
        setText(node, u"MediaCardFolder", u"Card\\");
        setText(node, u"SystemFolder", u"System\\");
        setText(node, u"MusicFolder", u"Music\\");
        setText(kRoot + u"\\Misc", u"AppDir", u"D:\\App\\");
        setText(kRoot + u"\\Misc", u"EQDeviceSettingsLnkFile", u"eq.dat");
        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"})
            callModule(module, "DllRegisterServer");
        ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCContentMgr6_CE001, manager_.putVoid()),
                  S_OK);
        ASSERT_EQ(talmo::com::createObject<RecordingPortable>(portable_), S_OK);
        ASSERT_EQ(talmo::com::createObject<CPCContentSync>(sync_), S_OK);
        sync_->setPortable(portable_.get());
        ASSERT_EQ(sync_->setPreferences(nullptr), S_OK);
        sync_->setContentManager(manager_.get());
    }
    void TearDown() override {
        if (sync_) sync_->FinalRelease();
        sync_ = nullptr;
        portable_ = nullptr;
        if (manager_) manager_->onExit();
        manager_ = nullptr;
        talmo::thread::pumpPendingMessages();
        CoUninitialize();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        for (const std::string& m : mounts_)
            run("umount " + shellQuote(m));
        CatalogFolder::TearDown();
    }
    // The drive table: D: the PC, E: the player when attached.
    void plug(bool player) {
        std::ofstream(drivesFile_ + ".new")
            << "D=" << pc_ << ":fixed;" << (player ? "E=" + player_ + ":removable;" : "");
        fsys::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
    }
    static void callModule(const char16_t* name, const char* function) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, function));
        ASSERT_NE(fn, nullptr);
        ASSERT_EQ(fn(), S_OK);
        FreeLibrary(module);
    }

    // A Songs row: its SongID.
    std::string song(int source, const std::string& path, const std::string& size, int flag = 1) {
        const std::string id =
            sql("INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
                "GenreOrder, TitleOrder, SourceTypeEnum, FilePath, FileSizeBytes, "
                "ContentSourceFlag) VALUES (0,0,0,0,0,0,0,0," +
                std::to_string(source) + ",'" + path + "'," + size + "," + std::to_string(flag) +
                "); SELECT last_insert_rowid();");
        return id.substr(0, id.size() - 1);
    }
    // A text as an SQL literal's inside ("Mum's" as "Mum''s").
    static std::string quoted(std::string text) {
        for (std::size_t at = text.find('\''); at != std::string::npos;
             at = text.find('\'', at + 2))
            text.insert(at, 1, '\'');
        return text;
    }
    // An Images row: its ImageID.
    std::string picture(int source, std::string path, const std::string& volume, std::string folder,
                        int size, const std::string& related = "") {
        path = quoted(path);
        folder = quoted(folder);
        const std::string id =
            sql("INSERT INTO Images (SourceTypeEnum, FileMediaTypeEnum, FilePath, FileVolume, "
                "FolderName, FileSizeBytes, RelatedAudio) VALUES (" +
                std::to_string(source) + ",2,'" + path + "','" + volume + "','" + folder + "'," +
                std::to_string(size) + ",'" + related + "'); SELECT last_insert_rowid();");
        return id.substr(0, id.size() - 1);
    }

    // The eight statistics elements as "TYPE value" lines.
    static std::string elements(const VARIANT& v) {
        if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray) return "not an array\n";
        std::ostringstream out;
        LONG low = -1, high = -1;
        SafeArrayGetLBound(v.parray, 1, &low);
        SafeArrayGetUBound(v.parray, 1, &high);
        if (low != 0 || high != 7)
            return "bounds " + std::to_string(low) + ".." + std::to_string(high) + "\n";
        for (LONG i = 0; i < 8; ++i) {
            Variant e;
            SafeArrayGetElement(v.parray, &i, &e);
            if (e.vt == VT_UI4)
                out << "UI4 " << e.ulVal << "\n";
            else if (e.vt == VT_BSTR)
                out << "BSTR " << talmo::toUtf8(talmo::com::bstrText(e.bstrVal)) << "\n";
            else
                out << "type " << e.vt << "\n";
        }
        return out.str();
    }
    // The statistics equal the judge's; on a shared disk the free-space figures (which other
    // processes move) within 64 MiB.
    void expectFigures(const VARIANT& stat, const std::string& want) {
        if (mounts_.size() == 2) {
            EXPECT_EQ(elements(stat), want);
            return;
        }
        std::istringstream got(elements(stat)), wanted(want);
        std::string a, b;
        for (int i = 0; std::getline(got, a) && std::getline(wanted, b); ++i) {
            if (i == 2 || i == 4 || i == 7)
                EXPECT_NEAR(std::stod(a.substr(4)), std::stod(b.substr(4)), 65536.0);
            else
                EXPECT_EQ(a, b) << "element " << i;
        }
    }
    std::string expected(const std::string& mode, const std::string& side, int kind,
                         const std::string& pcFolders, const std::string& playerFolders,
                         const std::string& playerSync = "E:\\Photos",
                         const std::string& playerDisk = "/Photos") {
        return run("/usr/bin/python3 " +
                   shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                              "/desk/tests/content_sync_expected.py") +
                   " " + shellQuote(dbFile_) + " " + mode + " " + side + " " +
                   std::to_string(kind) + " D: " + shellQuote(pcFolders) + " 'D:\\Sync' " +
                   shellQuote(pc_ + "/Sync") + " E: " + shellQuote(playerFolders) + " " +
                   shellQuote(playerSync) + " " + shellQuote(player_ + playerDisk) + " 2>&1");
    }

    std::string pc_, player_, drivesFile_;
    std::vector<std::string> mounts_;
    ComPtr<IPCContentMgr6_CE001> manager_;
    ComPtr<talmo::com::Object<RecordingPortable>> portable_;
    ComPtr<talmo::com::Object<CPCContentSync>> sync_;
};

TEST(ContentSyncTexts, FoldersSplitAndIdentifierListsParse) {
    struct Split {
        const char16_t* path;
        const char16_t* folder;
        const char16_t* volume;
    };
    const Split splits[] = {
        {u"C:\\My SyncDirectory\\Holiday\\", u"\\My SyncDirectory\\Holiday\\", u"C:"},
        {u"E:\\", u"", u"E:"},
        {u"D:\\Sync", u"\\Sync", u"D:"},
        {u"Photos", u"", u""},
        {u"\\Old\\Photos2\\", u"\\Old\\Photos2\\", u""},
    };
    for (const Split& s : splits) {
        std::u16string folder = u"x", volume = u"x";
        CPCContentSync::splitVolumeAndFolder(s.path, folder, volume);
        EXPECT_EQ(folder, s.folder) << talmo::toUtf8(s.path);
        EXPECT_EQ(volume, s.volume) << talmo::toUtf8(s.path);
    }
    // A path longer than 259 characters is cut first.
    std::u16string folder, volume;
    CPCContentSync::splitVolumeAndFolder(u"C:\\" + std::u16string(300, u'a'), folder, volume);
    EXPECT_EQ(folder.size(), 1u + 256u);

    struct Ids {
        const char16_t* text;
        bool good;
        std::vector<std::int32_t> ids;
    };
    const Ids lists[] = {
        {u"1", true, {1}},
        {u"12,7,3", true, {12, 7, 3}},
        {u"2147483647", true, {2147483647}},
        {u"", false, {}},
        {u"1,", false, {}},
        {u",1", false, {}},
        {u"1,,2", false, {}},
        {u"1) OR (1=1", false, {}},
        {u" 1", false, {}},
        {u"-1", false, {}},
        {u"2147483648", false, {}},
    };
    for (const Ids& l : lists) {
        std::vector<std::int32_t> ids{99};
        EXPECT_EQ(CPCContentSync::parseIdList(l.text, ids), l.good) << talmo::toUtf8(l.text);
        if (l.good) {
            EXPECT_EQ(ids, l.ids);
        }
    }
}

// The rows of the listings: songs of both sides (names matching across folders and case, one
// song related to two pictures, three songs whose sizes add up past 4 GiB), pictures in and out
// of the sync folders.
struct Rows {
    std::string x, y, rel, px, py, only, p1, p2, p3, p4, p5, q1, q2, q3, q4;
};

class ContentSyncRows : public ContentSync {
  protected:
    void SetUp() override {
        ContentSync::SetUp();
        if (HasFatalFailure()) return;
        r_.x = song(1, "D:\\Music\\A\\x.mp3", "3000");
        r_.y = song(1, "D:\\Music\\Y.mp3", "5000");
        r_.rel = song(1, "D:\\Sync\\Trip\\rel.mp3", "7000");
        for (const char* big :
             {"D:\\Music\\big1.mp3", "D:\\Music\\big2.mp3", "D:\\Music\\big3.mp3"})
            song(1, big, "2000000000");
        r_.px = song(4, "E:\\Music\\B\\x.mp3", "3100");
        r_.py = song(4, "E:\\Music\\y.mp3", "5100");
        r_.only = song(4, "E:\\Music\\only.mp3", "900", 0);
        r_.p1 = picture(1, "D:\\Sync\\Trip\\1.jpg", "D:", "\\Sync\\Trip\\", 100,
                        "D:\\Sync\\Trip\\rel.mp3");
        r_.p2 = picture(1, "D:\\Sync\\Trip\\2.jpg", "D:", "\\Sync\\Trip\\", 2200,
                        "D:\\Sync\\Trip\\rel.mp3");
        r_.p3 = picture(1, "D:\\Sync\\3.jpg", "D:", "\\Sync\\", 3300);
        r_.p4 = picture(1, "D:\\Other\\9.jpg", "D:", "\\Other\\", 4400);
        // A folder whose name holds a quote: its texts are bound, never spliced.
        fsys::create_directories(pc_ + "/Sync/Mum's");
        r_.p5 = picture(1, "D:\\Sync\\Mum's\\5.jpg", "D:", "\\Sync\\Mum's\\", 5500);
        r_.q1 = picture(4, "E:\\Photos\\Trip\\1.JPG", "E:", "\\Photos\\Trip\\", 110);
        r_.q2 = picture(4, "E:\\Old\\Photos2\\4.jpg", "E:", "\\Old\\Photos2\\", 1200);
        r_.q3 = picture(4, "E:\\DCIM\\5.jpg", "E:", "\\DCIM\\", 1300);
        r_.q4 = picture(4, "E:\\Photos\\6.jpg", "E:", "\\Photos\\", 1400);
    }
    Rows r_;
};

TEST_F(ContentSyncRows, EveryListingEqualsTheJudgesFigures) {
    using Method = HRESULT (CPCContentSync::*)(LONG, LONG, VARIANT*);
    struct Listing {
        const char* mode;
        const char* side;
        Method method;
    };
    const Listing listings[] = {
        {"all", "pc", &CPCContentSync::getAllMediaInPCSyncDir},
        {"all", "player", &CPCContentSync::getAllMediaInPortableSyncDir},
        {"only", "pc", &CPCContentSync::getMediaOnlyInPCSyncDir},
        {"only", "player", &CPCContentSync::getMediaOnlyInPortableSyncDir},
    };
    const std::string pcAll =
        "\\Sync\\|\\Sync\\A\\|\\Sync\\B\\|\\Sync\\B\\Deep\\|\\Sync\\Mum's\\|\\Sync\\Trip\\";
    for (const Listing& l : listings) {
        for (LONG kind : {0, 1}) {
            for (LONG sub : {0, 1}) {
                Variant stat;
                ASSERT_EQ(((*sync_).*l.method)(kind, sub, &stat), S_OK)
                    << l.mode << " " << l.side << " " << kind << " " << sub;
                const std::string want = expected(l.mode, l.side, kind, sub ? pcAll : "\\Sync\\",
                                                  sub ? "@\\Photos" : "\\DCIM\\|\\Card\\");
                SCOPED_TRACE(std::string(l.mode) + " " + l.side + " kind " + std::to_string(kind) +
                             " sub " + std::to_string(sub));
                expectFigures(stat, want);
            }
        }
    }
    // What the figures hold, spelt out for two of them.
    Variant stat;
    ASSERT_EQ(sync_->getMediaOnlyInPCSyncDir(1, 1, &stat), S_OK);
    const std::string lines = elements(stat);
    // x.mp3 and Y.mp3 are on the player (other folder, other case); the related song is listed
    // once for its two pictures; \Trip\1.jpg is on the player as \Trip\1.JPG.
    EXPECT_NE(lines.find("BSTR " + r_.p3 + "," + r_.p5 + "," + r_.p2 + "\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("BSTR " + r_.rel + "\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.substr(0, 6), "UI4 4\n");
    ASSERT_EQ(sync_->getAllMediaInPCSyncDir(0, 0, &stat), S_OK);
    // Six songs of more than 4 GiB together: the KB figure is not wrapped.
    EXPECT_EQ(elements(stat).substr(0, 18), "UI4 6\nUI4 5859389\n");
    ASSERT_EQ(sync_->getAllMediaInPortableSyncDir(2, 0, &stat), E_FAIL);
}

TEST_F(ContentSyncRows, FolderListsOfBothSides) {
    std::u16string volume;
    std::vector<std::u16string> folders;
    ASSERT_EQ(sync_->buildSyncFolderList(CPCContentSync::kPC, 1, volume, folders), S_OK);
    EXPECT_EQ(volume, u"D:");
    // Depth first, siblings in name order: what find lists when each level is sorted.
    std::string walked =
        run("cd " + shellQuote(pc_) +
            " && /usr/bin/python3 -c \"import os\nfor r, d, f in os.walk('Sync'):\n"
            " d.sort()\n print(chr(92) + r.replace('/', chr(92)) + chr(92))\"");
    std::string listed;
    for (const std::u16string& f : folders)
        listed += talmo::toUtf8(f) + "\n";
    EXPECT_EQ(listed, walked);
    EXPECT_EQ(run("cd " + shellQuote(pc_) + " && find Sync -type d | wc -l"),
              std::to_string(folders.size()) + "\n");
    EXPECT_EQ(sync_->pcSyncFolder(), u"D:\\Sync\\");

    folders.clear();
    ASSERT_EQ(sync_->buildSyncFolderList(CPCContentSync::kPlayer, 0, volume, folders), S_OK);
    EXPECT_EQ(volume, u"E:");
    EXPECT_EQ(folders, (std::vector<std::u16string>{u"\\DCIM\\", u"\\Card\\"}));
    folders.clear();
    ASSERT_EQ(sync_->buildSyncFolderList(CPCContentSync::kPlayer, 1, volume, folders), S_OK);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::u16string>{u"\\Old\\Photos2\\", u"\\Photos\\",
                                                    u"\\Photos\\Trip\\"}));
    // Without a device node (no player seen yet) there are no folders.
    portable_->nodeResult = E_FAIL;
    folders.clear();
    EXPECT_EQ(sync_->buildSyncFolderList(CPCContentSync::kPC, 1, volume, folders), E_FAIL);
    EXPECT_TRUE(folders.empty());
}

TEST_F(ContentSyncRows, EdgesOfTheListings) {
    auto untouched = [](const Variant& v) { return v.vt == VT_I4 && v.lVal == 42; };
    // No player: the player listing and both comparisons leave statInfo as it was.
    portable_->connected = 0;
    for (auto method :
         {&CPCContentSync::getAllMediaInPortableSyncDir, &CPCContentSync::getMediaOnlyInPCSyncDir,
          &CPCContentSync::getMediaOnlyInPortableSyncDir}) {
        Variant stat(LONG(42));
        EXPECT_EQ(((*sync_).*method)(0, 0, &stat), S_OK);
        EXPECT_TRUE(untouched(stat));
    }
    portable_->connected = 1;
    // Before the first connection no device node is known: pictures list nothing.
    portable_->nodeResult = E_FAIL;
    Variant stat;
    ASSERT_EQ(sync_->getAllMediaInPCSyncDir(1, 1, &stat), S_OK);
    std::string lines = elements(stat);
    EXPECT_EQ(lines.substr(0, 12), "UI4 0\nUI4 0\n");
    EXPECT_NE(lines.find("BSTR \nBSTR \n"), std::string::npos) << lines;
    portable_->nodeResult = S_OK;
    // The other side's free space is 0 when it cannot be read (a player volume that is gone).
    portable_->volume = u"Q:\\";
    ASSERT_EQ(sync_->getAllMediaInPCSyncDir(0, 0, &stat), S_OK);
    lines = elements(stat);
    EXPECT_EQ(lines.substr(lines.rfind("UI4")), "UI4 0\n");
    portable_->volume = u"E:\\";
    // A null size fails the listing; statInfo stays.
    sql("UPDATE Songs SET FileSizeBytes = NULL WHERE SongID = " + r_.y);
    Variant kept(LONG(42));
    EXPECT_EQ(sync_->getAllMediaInPCSyncDir(0, 0, &kept), E_FAIL);
    EXPECT_TRUE(untouched(kept));
    EXPECT_EQ(sync_->getMediaOnlyInPortableSyncDir(0, 0, &kept), E_FAIL);
    EXPECT_TRUE(untouched(kept));
    // The size of a song: 0 and S_OK for a missing row.
    std::uint64_t size = 1;
    EXPECT_EQ(sync_->getSongFileSize(999999, size), S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(sync_->getSongFileSize(std::stoi(r_.rel), size), S_OK);
    EXPECT_EQ(size, 7000u);
    // A database that cannot be opened fails the query; one that can again is used again.
    const std::u16string key = kRoot + u"\\MusicDB";
    setText(key, u"DatabasePath", u"D:\\missing\\none.mdb");
    auto fresh = [&] {
        ComPtr<talmo::com::Object<CPCContentSync>> s;
        EXPECT_EQ(talmo::com::createObject<CPCContentSync>(s), S_OK);
        s->setPortable(portable_.get());
        s->setContentManager(manager_.get());
        return s;
    };
    auto other = fresh();
    EXPECT_EQ(other->getSongFileSize(1, size), E_FAIL);
    setText(key, u"DatabasePath", talmo::com::windowsPath(dbFile_));
    EXPECT_EQ(other->getSongFileSize(std::stoi(r_.rel), size), S_OK);
    EXPECT_EQ(size, 7000u);
    other->FinalRelease();
}

// The listings read long results in blocks of rows: every row of every block counts, and a bad
// value in a late block still fails the call.
TEST_F(ContentSyncRows, LongListingsCountEveryRow) {
    // 2,500 more songs a side; the player holds the PC's even-numbered ones, in upper case.
    const std::string bulk =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
        "GenreOrder, TitleOrder, SourceTypeEnum, FilePath, FileSizeBytes, ContentSourceFlag) "
        "SELECT 0,0,0,0,0,0,0,0,";
    ASSERT_EQ(sql(bulk + "1, 'D:\\Music\\Bulk\\b' || i || '.mp3', 4096 + i, 1 FROM n"), "");
    ASSERT_EQ(sql(bulk + "4, 'E:\\Music\\' || CASE WHEN i % 2 = 0 THEN 'B' || i || '.MP3' "
                         "ELSE 'p' || i || '.mp3' END, 2048 + i, 1 FROM n"),
              "");
    using Method = HRESULT (CPCContentSync::*)(LONG, LONG, VARIANT*);
    const std::tuple<const char*, const char*, Method> listings[] = {
        {"all", "pc", &CPCContentSync::getAllMediaInPCSyncDir},
        {"all", "player", &CPCContentSync::getAllMediaInPortableSyncDir},
        {"only", "pc", &CPCContentSync::getMediaOnlyInPCSyncDir},
        {"only", "player", &CPCContentSync::getMediaOnlyInPortableSyncDir},
    };
    for (const auto& [mode, side, method] : listings) {
        SCOPED_TRACE(std::string(mode) + " " + side);
        Variant stat;
        ASSERT_EQ(((*sync_).*method)(0, 0, &stat), S_OK);
        expectFigures(stat, expected(mode, side, 0, "\\Sync\\", "\\DCIM\\|\\Card\\"));
    }
    // A null size in the last row read fails the listing; statInfo stays.
    sql("UPDATE Songs SET FileSizeBytes = NULL WHERE SongID = (SELECT MAX(SongID) FROM Songs "
        "WHERE SourceTypeEnum = 1)");
    Variant kept(LONG(42));
    EXPECT_EQ(sync_->getMediaOnlyInPCSyncDir(0, 0, &kept), E_FAIL);
    EXPECT_EQ(kept.vt, VT_I4);
    EXPECT_EQ(kept.lVal, 42);
}

TEST_F(ContentSyncRows, TheEqualiserSettingsFollowToThePlayer) {
    const std::string source = pc_ + "/App/eq.dat";
    const std::string copy = player_ + "/System/eq.dat";
    auto same = [&] {
        int code = -1;
        run("cmp -s " + shellQuote(source) + " " + shellQuote(copy), &code);
        return code == 0;
    };
    // With the content manager: the genre-link file is written, then copied.
    EXPECT_EQ(sync_->enableEQSync(1, Bstr(u"Anna")), S_OK);
    ASSERT_TRUE(fsys::exists(source));
    EXPECT_TRUE(same());
    // Without one the file there is copied as it is.
    fsys::remove(copy);
    std::ofstream(source) << "settings";
    sync_->setContentManager(nullptr);
    EXPECT_EQ(sync_->enableEQSync(1, Bstr(u"Anna")), S_OK);
    EXPECT_TRUE(same());
    // A genre-link file that cannot be written: nothing is copied.
    sync_->setContentManager(manager_.get());
    fsys::remove(copy);
    fsys::create_directories(source + ".new");
    EXPECT_EQ(sync_->enableEQSync(1, Bstr(u"Anna")), S_OK);
    EXPECT_FALSE(fsys::exists(copy));
    // Switched off: nothing.
    fsys::remove(source + ".new");
    EXPECT_EQ(sync_->enableEQSync(0, Bstr(u"Anna")), S_OK);
    EXPECT_FALSE(fsys::exists(copy));
    EXPECT_EQ(sync_->cancelAllSyncOperations(), 7);
    // Through Invoke too: cancelAllSyncOperations is DISPID 7.
    ComPtr<IDispatch> disp;
    ASSERT_EQ(sync_->QueryInterface(IID_IDispatch, disp.putVoid()), S_OK);
    EXPECT_EQ(talmo::com::callMethod(disp.get(), 7, nullptr), 7);
    EXPECT_EQ(portable_->take(), (std::vector<std::string>{"cancel", "cancel"}));
}

TEST_F(ContentSyncRows, SyncQueuesEachFileWithItsDestination) {
    const std::string trip =
        picture(1, "D:\\Sync\\Trip\\7.jpg", "D:", "\\Sync\\Trip\\", 700, "D:\\Sync\\Trip\\rel.mp3");
    const std::string mums = picture(1, "D:\\Sync\\Mum's\\8.jpg", "D:", "\\Sync\\Mum's\\", 800);
    fsys::create_directories(pc_ + "/Sync/Mum's");
    // To the player (rows in the library's order): P D:\Sync, Q "Photos", the root E:\.
    EXPECT_EQ(sync_->syncPortableFromPC(1, 0, Bstr(talmo::toUtf16(trip + "," + r_.p4 + "," + mums)),
                                        Bstr(talmo::toUtf16(r_.rel)), 1),
              S_OK);
    EXPECT_EQ(portable_->take(),
              (std::vector<std::string>{
                  "D:\\Other\\9.jpg 1 -> E:\\9.jpg 4 4400 1",
                  "D:\\Sync\\Trip\\7.jpg 1 -> E:\\Photos\\Trip\\7.jpg 4 700 1",
                  "D:\\Sync\\Mum's\\8.jpg 1 -> E:\\Photos\\Mum's\\8.jpg 4 800 1",
                  // Related songs go to the player's sync folder, not its music folder.
                  "D:\\Sync\\Trip\\rel.mp3 1 -> E:\\Photos\\rel.mp3 4 7000 1", "start"}));
    EXPECT_TRUE(fsys::is_directory(player_ + "/Photos/Trip"));
    EXPECT_TRUE(fsys::is_directory(player_ + "/Photos/Mum's"));
    // Songs alone go to the music folder.
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(r_.x)), 0), S_OK);
    EXPECT_EQ(
        portable_->take(),
        (std::vector<std::string>{"D:\\Music\\A\\x.mp3 1 -> E:\\Music\\x.mp3 4 3000 0", "start"}));

    // From the player (rows in the library's order): its folder below Q comes along below P.
    const std::string fresh = picture(4, "E:\\Photos\\New\\7.jpg", "E:", "\\Photos\\New\\", 70);
    EXPECT_EQ(
        sync_->syncPCFromPortable(1, 0, Bstr(talmo::toUtf16(r_.q1 + "," + fresh + "," + r_.q3)),
                                  Bstr(talmo::toUtf16(r_.py)), 1),
        S_OK);
    EXPECT_EQ(portable_->take(), (std::vector<std::string>{
                                     "E:\\Photos\\Trip\\1.JPG 4 -> D:\\Sync\\Trip\\1.JPG 1 110 1",
                                     "E:\\DCIM\\5.jpg 4 -> D:\\Sync\\5.jpg 1 1300 1",
                                     "E:\\Photos\\New\\7.jpg 4 -> D:\\Sync\\New\\7.jpg 1 70 1",
                                     "E:\\Music\\y.mp3 4 -> D:\\Sync\\y.mp3 1 5100 1", "start"}));
    EXPECT_TRUE(fsys::is_directory(pc_ + "/Sync/New"));
    // Songs whose content source is 0 are not copied, but the queue is still started.
    EXPECT_EQ(sync_->syncPCFromPortable(0, 0, nullptr, Bstr(talmo::toUtf16(r_.only)), 0), S_OK);
    EXPECT_EQ(portable_->take(), std::vector<std::string>{"start"});
    EXPECT_EQ(sync_->syncPCFromPortable(0, 0, nullptr, Bstr(talmo::toUtf16(r_.py)), 0), S_OK);
    EXPECT_EQ(portable_->take(), (std::vector<std::string>{
                                     "E:\\Music\\y.mp3 4 -> D:\\Sync\\y.mp3 1 5100 0", "start"}));
}

// The player's sync folder preference names a folder below the player's root ("Media\Music",
// as a user may set it) or, as a connection writes it, the whole folder with the root in front
// (this player's, or another's whose letter wrote the shared preference): every form places the
// same files and describes the same disk, a root never put in front of another.
TEST_F(ContentSyncRows, PlayerSyncFolderNamedWithOrWithoutItsRoot) {
    fsys::create_directories(player_ + "/Media/Music/Trip");
    const std::string trip =
        picture(1, "D:\\Sync\\Trip\\7.jpg", "D:", "\\Sync\\Trip\\", 700, "D:\\Sync\\Trip\\rel.mp3");
    // The same picture as the PC's \Trip\1.jpg: the comparisons leave it out on both sides.
    const std::string there =
        picture(4, "E:\\Media\\Music\\Trip\\1.jpg", "E:", "\\Media\\Music\\Trip\\", 800);
    picture(4, "E:\\Media\\Music\\9.jpg", "E:", "\\Media\\Music\\", 900);
    const std::string pcAll =
        "\\Sync\\|\\Sync\\A\\|\\Sync\\B\\|\\Sync\\B\\Deep\\|\\Sync\\Mum's\\|\\Sync\\Trip\\";
    using Method = HRESULT (CPCContentSync::*)(LONG, LONG, VARIANT*);
    const std::tuple<const char*, const char*, Method> listings[] = {
        {"all", "player", &CPCContentSync::getAllMediaInPortableSyncDir},
        {"only", "pc", &CPCContentSync::getMediaOnlyInPCSyncDir},
        {"only", "player", &CPCContentSync::getMediaOnlyInPortableSyncDir},
    };
    for (const char16_t* preference :
         {u"Media\\Music", u"E:\\Media\\Music", u"E:\\Media\\Music\\", u"e:\\Media\\Music",
          // as another player, plugged at F:, wrote the shared preference
          u"F:\\Media\\Music"}) {
        SCOPED_TRACE(talmo::toUtf8(preference));
        setText(kRoot + u"\\Preferences\\ContentSync", u"PortableContentSyncDefaultDir",
                preference);
        // To the player: the picture below the sync folder, its related song into it.
        EXPECT_EQ(sync_->syncPortableFromPC(1, 0, Bstr(talmo::toUtf16(trip)),
                                            Bstr(talmo::toUtf16(r_.rel)), 1),
                  S_OK);
        EXPECT_EQ(portable_->take(),
                  (std::vector<std::string>{
                      "D:\\Sync\\Trip\\7.jpg 1 -> E:\\Media\\Music\\Trip\\7.jpg 4 700 1",
                      "D:\\Sync\\Trip\\rel.mp3 1 -> E:\\Media\\Music\\rel.mp3 4 7000 1", "start"}));
        // From the player: its folder below the sync folder comes along below the PC's.
        EXPECT_EQ(sync_->syncPCFromPortable(1, 0, Bstr(talmo::toUtf16(there)),
                                            Bstr(talmo::toUtf16(r_.py)), 1),
                  S_OK);
        EXPECT_EQ(portable_->take(),
                  (std::vector<std::string>{
                      "E:\\Media\\Music\\Trip\\1.jpg 4 -> D:\\Sync\\Trip\\1.jpg 1 800 1",
                      "E:\\Music\\y.mp3 4 -> D:\\Sync\\y.mp3 1 5100 1", "start"}));
        // The listings: the player's folders holding the sync folder, keys from its end, and
        // the figures of its disk.
        for (const auto& [mode, side, method] : listings) {
            SCOPED_TRACE(std::string(mode) + " " + side);
            Variant stat;
            ASSERT_EQ(((*sync_).*method)(1, 1, &stat), S_OK);
            expectFigures(stat, expected(mode, side, 1, pcAll, "@\\Media\\Music",
                                         "E:\\Media\\Music", "/Media/Music"));
        }
    }
}

TEST_F(ContentSyncRows, SyncRefusesWhatItCannotPlaceOrRead) {
    const std::string before = sql(".dump");
    // A null song list: nothing, S_OK. No player: E_FAIL. A transfer running: nothing, S_OK.
    EXPECT_EQ(sync_->syncPortableFromPC(1, 0, Bstr(talmo::toUtf16(r_.p1)), nullptr, 1), S_OK);
    portable_->connected = 0;
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(r_.x)), 1), E_FAIL);
    EXPECT_EQ(sync_->syncPCFromPortable(0, 0, nullptr, Bstr(talmo::toUtf16(r_.px)), 1), E_FAIL);
    portable_->connected = 1;
    portable_->songIndex = 3;
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(r_.x)), 1), S_OK);
    portable_->songIndex = -1;
    EXPECT_EQ(portable_->take(), std::vector<std::string>{});
    // Identifier lists that are not lists of numbers answer E_FAIL before any query.
    for (const char16_t* bad : {u"1) OR (1=1", u"", u"1,", u"1;DELETE FROM Songs"}) {
        EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(bad), 1), E_FAIL);
        EXPECT_EQ(sync_->syncPCFromPortable(1, 0, Bstr(bad), Bstr(talmo::toUtf16(r_.py)), 1),
                  E_FAIL);
    }
    EXPECT_EQ(portable_->take(), std::vector<std::string>{});
    EXPECT_EQ(sql(".dump"), before);
    // A player path that climbs out of its sync folder is not queued below P; the others are,
    // the queue starts, and the call says one was left out.
    const std::string climbing =
        picture(4, "E:\\Photos\\..\\..\\..\\escape.jpg", "E:", "\\Photos\\..\\..\\..\\", 50);
    EXPECT_EQ(sync_->syncPCFromPortable(1, 0, Bstr(talmo::toUtf16(climbing + "," + r_.q4)),
                                        Bstr(talmo::toUtf16(r_.py)), 1),
              E_FAIL);
    EXPECT_EQ(portable_->take(), (std::vector<std::string>{
                                     "E:\\Photos\\6.jpg 4 -> D:\\Sync\\6.jpg 1 1400 1",
                                     "E:\\Music\\y.mp3 4 -> D:\\Sync\\y.mp3 1 5100 1", "start"}));
    EXPECT_FALSE(fsys::exists(dir_ + "/escape.jpg"));
    // No device node: no destination can be worked out; nothing is queued.
    portable_->nodeResult = E_FAIL;
    EXPECT_EQ(sync_->syncPCFromPortable(1, 0, Bstr(talmo::toUtf16(r_.q4)),
                                        Bstr(talmo::toUtf16(r_.py)), 1),
              E_FAIL);
    EXPECT_EQ(portable_->take(), std::vector<std::string>{});
    portable_->nodeResult = S_OK;
    // No volume root: nothing to copy to.
    portable_->volumeResult = E_FAIL;
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(r_.x)), 1), E_FAIL);
    portable_->volumeResult = S_OK;
    // A null size fails the call; what was queued before stays unstarted.
    sql("UPDATE Songs SET FileSizeBytes = NULL WHERE SongID = " + r_.y);
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(r_.x + "," + r_.y)), 1),
              E_FAIL);
    EXPECT_EQ(portable_->take(),
              std::vector<std::string>{"D:\\Music\\A\\x.mp3 1 -> E:\\Music\\x.mp3 4 3000 1"});
    // Many identifiers: beyond what one statement may bind.
    std::u16string many = talmo::toUtf16(r_.x);
    for (int i = 0; i < 1500; ++i) {
        many += u',';
        many += talmo::toUtf16(std::to_string(100000 + i));
    }
    EXPECT_EQ(sync_->syncPortableFromPC(0, 0, nullptr, Bstr(many), 1), S_OK);
    EXPECT_EQ(portable_->take().size(), 2u);
}

// The whole chain: the application control with its portable object, its content manager and
// transfer queue, the device tracker recognising the folder on E: as a player, the mass-storage
// device manager writing to it. Three library songs chosen by id end up on the player; so do a
// picture of the sync folder and its song, in the player's sync folder as a connection names it.
TEST_F(ContentSync, SongsSentThroughTheRealChainArriveOnThePlayer) {
    ASSERT_TRUE(desktest::importPlayerNodes());
    const std::u16string node = kRoot + u"\\PortableDevice\\Devices\\Dev1";
    setText(node, u"MusicFolder", u"Music\\");
    setText(node, u"DBFolder", u"System\\DB\\");
    setText(node, u"DBName", u"DB");
    setText(node, u"DigiCamFolder", u"DCIM\\");
    setText(node, u"MediaCardFolder", u"Card\\");
    setText(node, u"SystemFolder", u"System\\");
    setText(kRoot + u"\\Preferences\\ContentSync", u"PortableContentSyncDefaultDir",
            u"E:\\Media\\Music");
    desktest::answerAsTestPlayerOnE();
    const std::string runtime = dir_ + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char16_t* module : {u"QsDeskView", u"QsStorageLink", u"Id3Tagger"})
        callModule(module, "DllRegisterServer");
    for (const char16_t* module : {u"Id3Tagger", u"MirrorBook6"}) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        auto install =
            reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"));
        ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
        FreeLibrary(m);
    }
    DWORD capacity = 40;
    RegSetKeyValueW(HKEY_CURRENT_USER, (node + u"\\DB").c_str(), u"MAX_DATABASE_RECORDS", REG_DWORD,
                    &capacity, 4);
    // Three songs of the library, added by the catalogue's own code.
    std::string ids;
    for (int i = 1; i <= 3; ++i) {
        const std::string number = std::to_string(i);
        const std::string name = "s" + number + ".mp3";
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), pc_ + "/Music/" + name);
        LONG id = 0;
        ASSERT_EQ(manager_->addMusicItem(Variant(u"D:\\Music\\" + talmo::toUtf16(name)), 1, 1, &id),
                  S_OK);
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), pc_ + "/Sync/Trip/rel.mp3");
    LONG related = 0;
    ASSERT_EQ(manager_->addMusicItem(Variant(u"D:\\Sync\\Trip\\rel.mp3"), 1, 1, &related), S_OK);
    std::ofstream(pc_ + "/Sync/Trip/7.jpg") << "not really a picture";
    const std::string trip =
        picture(1, "D:\\Sync\\Trip\\7.jpg", "D:", "\\Sync\\Trip\\", 20, "D:\\Sync\\Trip\\rel.mp3");
    manager_->onExit();
    manager_ = nullptr;
    plug(false);

    ComPtr<IPCAppCtrl6_CE001> control;
    ComPtr<IPCPortable6_CE001> portable;
    ASSERT_TRUE(desktest::createDeskControl(control, portable));
    ComPtr<IDispatch> disp;
    ComPtr<IPCContentSync6_CE001> sync;
    ASSERT_EQ(control->get_ContentSync(disp.put()), S_OK);
    ASSERT_EQ(disp->QueryInterface(IID_IPCContentSync6_CE001, sync.putVoid()), S_OK);
    auto pumpUntil = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return done();
    };
    ASSERT_EQ(control->uiLoaded(), S_OK);
    plug(true);
    // Both the portable object and the content manager see the player arrive.
    ASSERT_TRUE(pumpUntil([&] {
        BSTR node = nullptr;
        const HRESULT hr = portable->getDeviceNodeID(&node);
        SysFreeString(node);
        return SUCCEEDED(hr);
    }));
    EXPECT_EQ(sync->syncPortableFromPC(0, 0, nullptr, Bstr(talmo::toUtf16(ids)), 1), S_OK);
    auto arrived = [&] {
        for (int i = 1; i <= 3; ++i) {
            const std::string name = "/Music/s" + std::to_string(i) + ".mp3";
            int code = -1;
            run("cmp -s " + shellQuote(pc_ + name) + " " + shellQuote(player_ + name), &code);
            if (code != 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(pumpUntil(arrived));
    EXPECT_TRUE(pumpUntil([&] {
        LONG index = 0;
        return SUCCEEDED(portable->get_currentSongIndex(&index)) && index == -1;
    }));
    EXPECT_EQ(sync->syncPortableFromPC(1, 0, Bstr(talmo::toUtf16(trip)),
                                       Bstr(talmo::toUtf16(std::to_string(related))), 1),
              S_OK);
    auto same = [&](const std::string& from, const std::string& to) {
        int code = -1;
        run("cmp -s " + shellQuote(pc_ + from) + " " + shellQuote(player_ + to), &code);
        return code == 0;
    };
    EXPECT_TRUE(pumpUntil([&] {
        return same("/Sync/Trip/7.jpg", "/Media/Music/Trip/7.jpg") &&
               same("/Sync/Trip/rel.mp3", "/Media/Music/rel.mp3");
    }));
    EXPECT_TRUE(pumpUntil([&] {
        LONG index = 0;
        return SUCCEEDED(portable->get_currentSongIndex(&index)) && index == -1;
    }));
    sync = nullptr;
    portable = nullptr;
    disp = nullptr;
    control = nullptr;
    talmo::thread::pumpPendingMessages();
}

}  // namespace
