// A new user's first run: a fresh registry, the components and the installation data registered
// as ./run registers them (tools/register-components), and a folder described in TALMO_DRIVES
// with a model's identity. The player must be recognised without any node of the test's own, a
// song sent through the application control's transfer queue must land on it, and the player's
// database written there must pass the independent reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "fixtures.h"
#include "keeping_factory.h"
#include "player_fixture.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
using talmo::testkit::shellQuote;
namespace fsys = std::filesystem;

class FirstRun : public catalogtest::CatalogFolder {
  protected:
    FirstRun() : CatalogFolder("firstrun_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        runtime_ = dir_ + "/runtime";
        ::mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);
        player_ = dir_ + "/player";
        music_ = dir_ + "/music";
        // A formatted player has its folders; the program fills them.
        fsys::create_directories(player_ + "/Media/Music");
        fsys::create_directories(player_ + "/System/Data");
        fsys::create_directories(music_);
        drivesFile_ = dir_ + "/drives.txt";
        plug(false);
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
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
        desktest::pumpFor(0);
        if (initialised_) CoUninitialize();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        CatalogFolder::TearDown();
    }

    // tools/register-components on the build tree, into this test's registry.
    std::string registerComponents(int* status) {
        const std::string out =
            run(shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) + "/tools/register-components") +
                    " " + shellQuote(getenv("TALMO_BUILD_DIR")) + " 2>&1",
                status);
        talmo::registry::reopenStore();
        return out;
    }

    // The drive table: F: the music folder, E: the player (described by its identity) when in.
    void plug(bool player) {
        std::string drives = "F=" + music_ + ":fixed;";
        if (player) drives += "E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player;";
        std::ofstream(drivesFile_ + ".new") << drives;
        fsys::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        desktest::pumpFor(0);
    }
    static bool pumpUntil(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end)
            desktest::pumpFor(10);
        return done();
    }

    std::string runtime_, player_, music_, drivesFile_;
    bool initialised_ = false;
    ComPtr<desktest::KeepingFactory> factory_;
    DWORD cookie_ = 0;
    ComPtr<IPCAppCtrl6_CE001> control_;
    ComPtr<IPCPortable6_CE001> portable_;
    ComPtr<talmo::com::DispatchSink> events_, managerEvents_;
    // Set by event sinks, which may run on other threads until they are unadvised.
    std::atomic<bool> finished_{false}, crawled_{false};
};

TEST_F(FirstRun, APlayerFolderIsRecognisedAndASongSentToItLandsInItsDatabase) {
    int status = -1;
    std::string out = registerComponents(&status);
    ASSERT_EQ(status, 0) << out;
    // A second start registers nothing and says nothing.
    out = registerComponents(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");

    CoInitialize(nullptr);
    initialised_ = true;
    ASSERT_EQ(desktest::KeepingFactory::install(factory_, cookie_), S_OK);
    ASSERT_TRUE(desktest::createDeskControl(control_, portable_));
    ASSERT_NE(factory_->made, nullptr);
    events_ = talmo::com::DispatchSink::create(DIID__IPCPortableEvents6_CE001);
    events_->on(DISPID_onTransferFileProgress, [&](talmo::com::DispatchArgs& a) {
        if (a.toLong(1) == 9990) finished_ = true;
        return S_OK;
    });
    ASSERT_EQ(events_->advise(portable_.get()), S_OK);
    managerEvents_ = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    managerEvents_->on(DISPID_portableDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        crawled_ = true;
        return S_OK;
    });
    ASSERT_EQ(managerEvents_->advise(factory_->made.get()), S_OK);

    // A tagged song in the library.
    const std::string song = music_ + "/a.mp3";
    fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), song);
    ASSERT_EQ(run("mid3v2 -t 'First Song' -a Artist " + shellQuote(song) + " && echo ok"), "ok\n");
    LONG id = 0;
    ASSERT_EQ(factory_->made->addMusicItem(Variant(u"F:\\a.mp3"), 1, 1, &id), S_OK);
    ASSERT_NE(id, 0);

    // The player comes in: the tracker recognises it from the installed nodes alone.
    plug(true);
    ASSERT_TRUE(pumpUntil([&] {
        LONG attached = 0;
        portable_->get_sessionIsAnyConnected(&attached);
        return attached == 1 && crawled_;
    })) << "the player folder was not recognised";

    LONG exists = -1;
    ASSERT_EQ(
        portable_->transferAddFile(Variant(u"F:\\a.mp3"), 1, Variant(u"E:\\Media\\Music\\a.mp3"), 4,
                                   static_cast<LONG>(fsys::file_size(song)), 1, &exists),
        S_OK);
    ASSERT_EQ(portable_->transferStart(), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return finished_.load(); }));
    desktest::pumpFor(50);
    EXPECT_EQ(
        run("cmp " + shellQuote(song) + " " + shellQuote(player_ + "/Media/Music/a.mp3") + " 2>&1"),
        "");

    // The database the program wrote where the installed node says, read independently.
    const std::string reader =
        shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) + "/devicedb/tests/peer/playerdb.py");
    const std::string set = shellQuote(player_ + "/System/Data") + " DB 20000 24";
    std::string dump;
    EXPECT_TRUE(pumpUntil([&] {
        dump = run("/usr/bin/python3 " + reader + " dump " + set + " 2>&1");
        return dump.find("FNAM=\"a.mp3\"") != std::string::npos;
    })) << dump
        << run("ls -R " + shellQuote(player_));
    EXPECT_NE(dump.find("TIT2=\"First Song\""), std::string::npos) << dump;
    EXPECT_EQ(run("/usr/bin/python3 " + reader + " check " + set + " 2>&1", &status), "");
    EXPECT_EQ(status, 0);
}

}  // namespace
