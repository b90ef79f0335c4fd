// The portable object on the real chain: the application control with the real content manager,
// which drives the real mass-storage manager on a folder mapped as the removable drive E: (canned
// drive identity, the player nodes of the tracker's fixture). Files are judged by cmp, library
// rows by sqlite3 and the player's database by the device database's independent reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
#include "desk/desk_api.h"
#include "fixtures.h"
#include "keeping_factory.h"
#include "player_fixture.h"
#include "talmo/testkit/command.h"
#include "talmo/testkit/gate.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
using talmo::testkit::shellQuote;
namespace fsys = std::filesystem;
using desktest::pumpFor;

constexpr int kCapacity = 40;
constexpr int kColumns = 24;  // the default player model of the engine's installation

class RealChain : public catalogtest::CatalogFolder {
  protected:
    RealChain() : CatalogFolder("deskchain_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        // The engine's lock lives in the runtime folder: one of this process's own.
        runtime_ = dir_ + "/runtime";
        ::mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);
        player_ = dir_ + "/player";
        music_ = dir_ + "/music";
        fsys::create_directories(player_ + "/Music");
        fsys::create_directories(player_ + "/System");
        fsys::create_directories(music_);
        drivesFile_ = dir_ + "/drives.txt";
        plug(false);
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        desktest::answerAsTestPlayerOnE();

        // The player's node is Dev0: the device database engine's installation describes the
        // columns of that node's database.
        const std::u16string devices =
            u"HKEY_CURRENT_USER\\" + desktest::kRoot + u"\\PortableDevice\\Devices";
        ASSERT_EQ(talmo::registry::importText(
                      u"Windows Registry Editor Version 5.00\r\n\r\n[" + devices +
                      u"]\r\n\"MaxDeviceCount\"=dword:00000001\r\n\r\n[" + devices +
                      u"\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n\"DeviceType\"=dword:00000001\r\n"
                      u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
                      u"\"MusicFolder\"=\"Music\\\\\"\r\n"
                      u"\"FirmwareImagePath\"=\"System\\\\fw.mi4\"\r\n"
                      u"\"FirmwareOffset\"=dword:00000028\r\n\r\n"
                      u"[HKEY_CURRENT_USER\\" +
                      desktest::kRoot + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n"),
                  ERROR_SUCCESS);

        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher",
                                       u"QsStorageLink", u"Id3Tagger", u"QsDeskView"})
            call(module, "DllRegisterServer");
        install(u"Id3Tagger");
        install(u"MirrorBook6");
        DWORD capacity = kCapacity;
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        (desktest::kRoot + u"\\PortableDevice\\Devices\\Dev0\\DB").c_str(),
                        u"MAX_DATABASE_RECORDS", REG_DWORD, &capacity, 4);

        ASSERT_EQ(desktest::KeepingFactory::install(factory_, cookie_), S_OK);
    }
    void TearDown() override {
        if (events_) events_->unadvise();
        if (managerEvents_) managerEvents_->unadvise();
        events_ = nullptr;
        managerEvents_ = nullptr;
        portable_ = nullptr;
        control_ = nullptr;
        if (factory_) factory_->made = nullptr;
        if (cookie_) CoRevokeClassObject(cookie_);
        factory_ = nullptr;
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        CoUninitialize();
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        CatalogFolder::TearDown();
    }

    static void call(const char16_t* module, const char* function) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, function))(), S_OK);
        FreeLibrary(m);
    }
    static void install(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                      TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(m);
    }
    // The drive table: F: the music folder, E: the player when attached (with `playerKeys`
    // added to its entry).
    void plug(bool player, const std::string& playerKeys = {}) {
        std::string drives = "F=" + music_ + ":fixed;";
        if (player) drives += "E=" + player_ + ":removable" + playerKeys + ";";
        std::ofstream(drivesFile_ + ".new") << drives;
        fsys::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        pumpFor(0);
    }
    // Pumps until `done` holds (60 s at most: a loaded machine may be slow).
    static bool pumpUntil(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        return done();
    }

    // The control with the real content manager; the test listens to both.
    void createControl() {
        ASSERT_TRUE(desktest::createDeskControl(control_, portable_));
        ASSERT_NE(factory_->made, nullptr);

        managerEvents_ = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
        managerEvents_->on(DISPID_portableDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            record("done");
            return S_OK;
        });
        managerEvents_->on(DISPID_contentChanged, [this](talmo::com::DispatchArgs& a) {
            const std::string entry = std::to_string(a.toLong(0)) + "," +
                                      std::to_string(a.toLong(1)) + "," +
                                      talmo::toUtf8(a.toString(2));
            record(entry);
            if (onChanged) onChanged(entry);
            return S_OK;
        });
        managerEvents_->on(DISPID_cmOperationProgressStatus, [this](talmo::com::DispatchArgs& a) {
            if (onProgress) onProgress(a.toLong(0));
            return S_OK;
        });
        ASSERT_EQ(managerEvents_->advise(factory_->made.get()), S_OK);

        events_ = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
        events_->on(DISPID_onTransferFileProgress, [this](talmo::com::DispatchArgs& a) {
            reports_.push_back({static_cast<ULONG>(a.value(0).toDouble()), a.toLong(1)});
            return S_OK;
        });
        ASSERT_EQ(events_->advise(portable_.get()), S_OK);
    }
    void record(std::string entry) {
        std::lock_guard lock(logMutex_);
        log_.push_back(std::move(entry));
    }
    std::vector<std::string> managerLog() {
        std::lock_guard lock(logMutex_);
        return log_;
    }
    bool logged(const std::string& entry) {
        const auto log = managerLog();
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
    // Plugs the player and waits until both the content manager and the portable object have it.
    void attach(const std::string& playerKeys = {}) {
        plug(true, playerKeys);
        ASSERT_TRUE(pumpUntil([&] {
            LONG attached = 0;
            portable_->get_sessionIsAnyConnected(&attached);
            return attached == 1 && logged("done");
        }));
    }

    // A tagged MP3 of the music folder (F:), padded to `bytes`, added to the library.
    void addSong(const std::string& name, const std::string& title, std::size_t bytes) {
        const std::string file = music_ + "/" + name;
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), file,
                        fsys::copy_options::overwrite_existing);
        ASSERT_EQ(run("mid3v2 -t " + shellQuote(title) + " -a Artist " + shellQuote(file) +
                      " && echo ok"),
                  "ok\n");
        const auto size = fsys::file_size(file);
        if (size < bytes) {
            std::vector<char> block(bytes - size);
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
            std::ofstream(file, std::ios::binary | std::ios::app)
                .write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        LONG id = 0;
        ASSERT_EQ(factory_->made->addMusicItem(Variant(u"F:\\" + talmo::toUtf16(name)), 1, 1, &id),
                  S_OK);
        ASSERT_NE(id, 0);
    }

    // Live rows of the player's database by the independent reader: "FNAM|TIT2" per row.
    std::multiset<std::string> playerRows() {
        const std::string cmd = "/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                                "/devices/tests/peer_rows.py' '" + player_ + "/System/DB' DB " +
                                std::to_string(kCapacity) + " " + std::to_string(kColumns) +
                                " FNAM TIT2 2>&1";
        std::istringstream lines(run(cmd));
        std::multiset<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("header", 0) == 0) continue;
            std::istringstream fields(line);
            int number = 0, deleted = 0;
            fields >> number >> deleted;
            std::string rest;
            std::getline(fields, rest);
            if (deleted) continue;
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            std::replace(rest.begin(), rest.end(), '\t', '|');
            rows.insert(rest);
        }
        return rows;
    }

    struct Report {
        ULONG status;
        LONG command;
    };
    bool finished() const { return !reports_.empty() && reports_.back().command == 9990; }

    std::string runtime_, player_, music_, drivesFile_;
    ComPtr<desktest::KeepingFactory> factory_;
    DWORD cookie_ = 0;
    ComPtr<IPCAppCtrl6_CE001> control_;
    ComPtr<IPCPortable6_CE001> portable_;
    ComPtr<talmo::com::DispatchSink> events_, managerEvents_;
    // Called on the thread the content manager tells its changes and its copies' progress on.
    std::function<void(const std::string&)> onChanged;
    std::function<void(LONG)> onProgress;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::vector<Report> reports_;
};

TEST_F(RealChain, QueuedFilesReachThePlayerItsDatabaseAndTheLibrary) {
    createControl();
    const std::vector<std::string> names = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& name : names)
        addSong(name, "Sent " + name.substr(0, 1), 3 * 1024 * 1024 + 333);
    attach();
    for (const std::string& name : names) {
        LONG exists = -1;
        EXPECT_EQ(portable_->transferAddFile(
                      Variant(u"F:\\" + talmo::toUtf16(name)), 1,
                      Variant(u"E:\\Music\\" + talmo::toUtf16(name)), 4,
                      static_cast<LONG>(fsys::file_size(music_ + "/" + name)), 1, &exists),
                  S_OK);
        EXPECT_EQ(exists, 0);
    }
    EXPECT_EQ(portable_->transferStart(), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    pumpFor(50);

    for (const std::string& name : names)
        EXPECT_EQ(run("cmp " + shellQuote(music_ + "/" + name) + " " +
                      shellQuote(player_ + "/Music/" + name) + " 2>&1"),
                  "")
            << name;
    // Begin and progress reports only, never a report at a successful end; 9990 comes last.
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().command, 9990);
    EXPECT_EQ(reports_.back().status, 0u);
    int begins = 0, progress = 0;
    for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
        EXPECT_EQ(reports_[i].status, 0u) << i;
        EXPECT_TRUE(reports_[i].command == 20 || reports_[i].command == 21) << reports_[i].command;
        begins += reports_[i].command == 20;
        progress += reports_[i].command == 21;
    }
    EXPECT_EQ(begins, 3);
    EXPECT_GE(progress, 1);
    LONG index = 5;
    portable_->get_currentSongIndex(&index);
    EXPECT_EQ(index, -1);

    // contentFileCopied of each file made its player row in the library; contentFilesCopied
    // told them once, as one batch, and wrote the player's database.
    EXPECT_EQ(sql("SELECT FileVolume, TransferSessionFlag, ContentSourceFlag FROM Songs WHERE "
                  "SourceTypeEnum = 4"),
              "E:|2|4\nE:|2|4\nE:|2|4\n");
    const std::string ids =
        sql("SELECT group_concat(SongID, ',') FROM (SELECT SongID FROM Songs WHERE "
            "SourceTypeEnum = 4 ORDER BY SongID)");
    const auto log = managerLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& e) { return e.rfind("7,19,", 0) == 0; }),
              1);
    EXPECT_TRUE(logged("7,19," + ids.substr(0, ids.size() - 1))) << ids;
    EXPECT_EQ(playerRows(),
              (std::multiset<std::string>{"a.mp3|Sent a", "b.mp3|Sent b", "c.mp3|Sent c"}));
}

TEST_F(RealChain, AnEntryForAPlayerThatLeftEndsWithTheFailureInsteadOfWaiting) {
    createControl();
    addSong("a.mp3", "Left", 100000);
    attach();
    LONG exists = -1;
    ASSERT_EQ(portable_->transferAddFile(Variant(u"F:\\a.mp3"), 1, Variant(u"E:\\Music\\a.mp3"), 4,
                                         100000, 1, &exists),
              S_OK);
    // The content manager lets the player go before the queue starts: nothing can be sent.
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return logged("4,14,"); }));
    portable_->transferStart();
    ASSERT_TRUE(pumpUntil([&] { return !reports_.empty(); }));
    pumpFor(50);
    EXPECT_EQ(reports_.back().status, static_cast<ULONG>(E_FAIL));
    EXPECT_FALSE(fsys::exists(player_ + "/Music/a.mp3"));
}

TEST_F(RealChain, CancelDuringA64MiBCopy) {
    createControl();
    addSong("big.mp3", "Big", 64u << 20);
    addSong("next.mp3", "Next", 100000);
    attach();
    for (const char16_t* name : {u"big.mp3", u"next.mp3"}) {
        LONG exists = -1;
        ASSERT_EQ(portable_->transferAddFile(Variant(u"F:\\" + std::u16string(name)), 1,
                                             Variant(u"E:\\Music\\" + std::u16string(name)), 4,
                                             1024, 1, &exists),
                  S_OK);
    }
    EXPECT_EQ(portable_->transferStart(), S_OK);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(reports_.begin(), reports_.end(),
                           [](const Report& r) { return r.command == 21; });
    }));
    EXPECT_EQ(portable_->transferCancel(), S_OK);
    LONG index = 5, queued = 5;
    portable_->get_currentSongIndex(&index);
    portable_->transferFilesInQueue(&queued);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(queued, 0);
    // The copy's own end report follows, then the one queue-finished report.
    ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    pumpFor(300);
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](const Report& r) { return r.command == 9990; }),
              1);
    EXPECT_EQ(reports_.back().command, 9990);
    EXPECT_FALSE(fsys::exists(player_ + "/Music/next.mp3"));
    // A cancelled copy leaves no partial file; one that ended first is whole.
    if (fsys::exists(player_ + "/Music/big.mp3")) {
        EXPECT_EQ(run("cmp " + shellQuote(music_ + "/big.mp3") + " " +
                      shellQuote(player_ + "/Music/big.mp3") + " 2>&1"),
                  "");
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4 AND FilePath LIKE "
                  "'%next.mp3'"),
              "0\n");
}

// Counts a 10 ms timer's ticks of this thread while a gate holds a worker; opens it after five.
struct TicksWhileHeld {
    static inline talmo::testkit::Gate* gates[2] = {};
    static inline int ticks[2] = {};
    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
        for (int i = 0; i < 2; ++i)
            if (gates[i] && gates[i]->held() && ++ticks[i] == 5) gates[i]->open();
    }
};

// The thread that owns the control answers its 10 ms timer through a queue: held at a gate
// while it copies, the copy lets the timer fire, and so does the writing of the run's rows (the
// player's database forced to its disk) held at the change it tells.
TEST_F(RealChain, TheOwningThreadsTimerKeepsTickingThroughAQueue) {
    createControl();
    constexpr int kFiles = 8;
    for (int i = 0; i < kFiles; ++i)
        addSong("q" + std::to_string(i) + ".mp3", "Queued " + std::to_string(i), 40000);
    attach();
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string name = talmo::toUtf16("q" + std::to_string(i) + ".mp3");
        LONG exists = -1;
        ASSERT_EQ(portable_->transferAddFile(Variant(u"F:\\" + name), 1,
                                             Variant(u"E:\\Music\\" + name), 4, 40000, 1, &exists),
                  S_OK);
    }
    talmo::testkit::Gate copying, writing;
    onProgress = [&](LONG operation) {
        if (operation == kOperationTransferToDevice) copying.pass();
    };
    onChanged = [&](const std::string& entry) {
        if (entry.rfind("7,19,", 0) == 0) writing.pass();
    };
    TicksWhileHeld::gates[0] = &copying;
    TicksWhileHeld::gates[1] = &writing;
    TicksWhileHeld::ticks[0] = TicksWhileHeld::ticks[1] = 0;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, &TicksWhileHeld::tick);
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(portable_->transferStart(), S_OK);
    const bool done = pumpUntil([&] { return finished(); });
    KillTimer(nullptr, timer);
    TicksWhileHeld::gates[0] = TicksWhileHeld::gates[1] = nullptr;
    onProgress = nullptr;
    onChanged = nullptr;
    EXPECT_FALSE(copying.timedOut()) << "the owning thread stood still during a copy";
    EXPECT_FALSE(writing.timedOut()) << "the owning thread stood still while the rows were written";
    EXPECT_EQ(TicksWhileHeld::ticks[0], 5);
    EXPECT_EQ(TicksWhileHeld::ticks[1], 5);
    ASSERT_TRUE(done);
    EXPECT_EQ(reports_.back().status, 0u);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "q" + std::to_string(i) + ".mp3";
        EXPECT_EQ(run("cmp " + shellQuote(music_ + "/" + name) + " " +
                      shellQuote(player_ + "/Music/" + name) + " 2>&1"),
                  "")
            << name;
    }
}

// A queue the player cannot hold is refused before any file goes out, with the player's "not
// enough space" text and one queue-finished report carrying the cause. The player is a real
// 1 MiB volume where mounting is allowed, and a drive whose free space is capped at 1 MiB.
class RealChainFull : public RealChain, public ::testing::WithParamInterface<bool> {};

TEST_P(RealChainFull, AQueueThePlayerCannotHoldIsRefusedBeforeAnyCopy) {
    const bool realVolume = GetParam();
    std::string playerKeys;
    if (realVolume) {
        int status = -1;
        run("mount -t tmpfs -o size=1m tmpfs " + shellQuote(player_) + " 2>/dev/null", &status);
        if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
    } else {
        playerKeys = ":free=1048576";
    }
    fsys::create_directories(player_ + "/Music");
    fsys::create_directories(player_ + "/System");
    createControl();
    for (int i = 0; i < 25; ++i) {
        const std::string number = std::to_string(i);
        addSong("s" + number + ".mp3", "S", 100000);
    }
    attach(playerKeys);
    for (int i = 0; i < 25; ++i) {
        LONG exists = -1;
        const std::u16string name = talmo::toUtf16("s" + std::to_string(i) + ".mp3");
        ASSERT_EQ(portable_->transferAddFile(Variant(u"F:\\" + name), 1,
                                             Variant(u"E:\\Music\\" + name), 4, 100000, 1, &exists),
                  S_OK);
    }
    EXPECT_EQ(portable_->transferStart(), static_cast<HRESULT>(0x80070070u));
    Bstr description;
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    info->GetDescription(description.put());
    EXPECT_NE(description.str().find(u"not enough space"), std::u16string::npos)
        << talmo::toUtf8(description.str());
    ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    pumpFor(100);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_.back().status, 0x80070070u);
    Variant text;
    EXPECT_EQ(portable_->getErrorString(0x80070070u, &text), S_OK);
    EXPECT_NE(std::u16string(talmo::com::bstrText(text.bstrVal)).find(u"not enough space"),
              std::u16string::npos);
    LONG queued = 0;
    portable_->transferFilesInQueue(&queued);
    EXPECT_EQ(queued, 25);  // kept for the user to thin out
    EXPECT_TRUE(fsys::is_empty(player_ + "/Music"));
    portable_ = nullptr;
    control_ = nullptr;
    plug(false);
    pumpFor(50);
    if (realVolume) run("umount " + shellQuote(player_));
}

INSTANTIATE_TEST_SUITE_P(Players, RealChainFull, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "SmallVolume" : "CappedFreeSpace";
                         });

// The player's database that cannot be written is the run's failure, not a success; the
// database that was there stays as it was.
TEST_F(RealChain, APlayerDatabaseLeftUnwrittenFailsTheRun) {
    createControl();
    addSong("a.mp3", "First", 50000);
    addSong("b.mp3", "Second", 50000);
    attach();
    auto send = [&](const char16_t* name) {
        LONG exists = -1;
        reports_.clear();
        ASSERT_EQ(portable_->transferAddFile(Variant(u"F:\\" + std::u16string(name)), 1,
                                             Variant(u"E:\\Music\\" + std::u16string(name)), 4,
                                             50000, 1, &exists),
                  S_OK);
        ASSERT_EQ(portable_->transferStart(), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return finished(); }));
        pumpFor(50);
    };
    send(u"a.mp3");
    EXPECT_EQ(reports_.back().status, 0u);
    ASSERT_EQ(playerRows(), (std::multiset<std::string>{"a.mp3|First"}));
    // The database's folder is set aside and a file takes its name: the next run can neither
    // open nor write the database there.
    const std::string db = player_ + "/System/DB", kept = dir_ + "/db-kept";
    fsys::copy(db, kept, fsys::copy_options::recursive);
    fsys::rename(db, dir_ + "/db-aside");
    std::ofstream(db) << "not a folder";
    send(u"b.mp3");
    EXPECT_NE(reports_.back().status, 0u);
    fsys::remove(db);
    fsys::rename(dir_ + "/db-aside", db);
    EXPECT_EQ(run("diff -r " + shellQuote(kept) + " " + shellQuote(db) + " 2>&1"), "");
    EXPECT_EQ(playerRows(), (std::multiset<std::string>{"a.mp3|First"}));
}

TEST_F(RealChain, FirmwareVersionIsReadFromThePlayersImage) {
    int status = -1;
    const std::string out =
        run("/usr/bin/python3 " +
                shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                           "/devices/tests/make_firmware.py") +
                " " + shellQuote(player_ + "/System/fw.mi4") + " --version V2.07 --offset 40",
            &status);
    ASSERT_EQ(status, 0) << out;
    createControl();
    // No player: the content manager has nothing to ask.
    Bstr version;
    EXPECT_EQ(portable_->getFirmwareVersion(version.put()), E_FAIL);
    EXPECT_EQ(version.str(), u"0.0");
    attach();
    EXPECT_EQ(portable_->getFirmwareVersion(version.put()), S_OK);
    EXPECT_EQ(version.str(), u"V2.07");
}

}  // namespace
