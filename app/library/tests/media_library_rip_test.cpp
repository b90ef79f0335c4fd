// The library window's CD rip run over a make_disc.py image as drive E: the real DiscGrabber rips
// checked tracks (files judged by ffprobe and mutagen), and a recording stand-in of the control
// plays what the real one cannot do on cue (a stop in the middle of a track, a failing track).
// Messages are judged by the trace and answered through TALMO_MESSAGE_ANSWER.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "cdrip/drive.h"
#include "common/resource_module.h"
#include "controls_support.h"
#include "disc_grabber.h"
#include "fake_disc_grabber.h"
#include "media_library_wnd.h"
#include "skin_header.h"
#include "song_model.h"
#include "support.h"
#include "utils.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using libtest::FakeDiscGrabber;
using shelltest::u;

// The engine's questions that a rip never asks.
struct QuietEngineHost : IEngineHost {
    OPTION_INFO options;
    OPTION_INFO& Options() override { return options; }
    IEnginePlaylist* Playlist() override { return nullptr; }
    int MessageBox(UINT, UINT) override { return IDOK; }
    int MessageText(const std::u16string&, UINT) override { return IDOK; }
    std::u16string String(UINT id) override { return LoadResString(id); }
    void SetWaitCursor(bool) override {}
    void PostToPlayer(UINT, WPARAM, LPARAM) override {}
    void ShowPosition(std::int64_t) override {}
    void RefreshPlayer() override {}
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t) override { return 3; }
    CMusicDB* MusicDB() override { return nullptr; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 0; }
    std::u16string TagValue(const char16_t*, const std::u16string&) override { return {}; }
    HRESULT CDArrived(char16_t) override { return S_OK; }
    HRESULT CDRemoved(char16_t) override { return S_OK; }
    void RemoveDriveSongs(char16_t) override {}
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        error = 3;
        return nullptr;
    }
};

// The window with its song model and the rows of one view, as the views put them there.
class RipWnd : public CMediaLibraryWnd {
  public:
    using CMediaLibraryWnd::CMediaLibraryWnd;
    CSongManager* GetSongModel() override { return &songs; }
    void Show(int view, int id) {
        m_nViewType = view;
        m_nViewID = id;
    }
    void SetList(CSkinListCtrl* list) { m_pList = list; }
    // A tree with the engine's CD drives, so that a drive's node can be the one shown.
    HTREEITEM DriveNode(CAppState& app, int drive) {
        if (!m_pTree) {
            m_pTree = new CSkinTreeCtrl(app, *this, this);
            AddCDDriveNodes();
        }
        return m_hCDDriveNodes[static_cast<std::size_t>(drive)];
    }
    // The node shown and the list's view with it: a drive's node shows that drive's tracks.
    void ShowNode(HTREEITEM node) {
        m_hShownNode = node;
        for (std::size_t d = 0; d < m_hCDDriveNodes.size(); ++d)
            if (node && m_hCDDriveNodes[d] == node) return Show(12, static_cast<int>(d));
        Show(1, 0);
    }
    const std::set<std::u16string>& Ripped() const { return m_setRippedFiles; }

    CSongManager songs;
};

constexpr const char16_t* kAlbum = u"Blue Train";

class RipHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        // A box no case expects must not wait for a user.
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        // Four short tracks of a tone each.
        const auto made =
            shelltest::run("/usr/bin/python3 " +
                           shelltest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                            "/platform/cdrip/tests/make_disc.py") +
                           " " + shelltest::quote(dir.path("disc.cue")) + " 150 150 150 150");
        ASSERT_EQ(made.status, 0) << made.out;
        shelltest::useDrives("E=" + dir.path("disc.cue") + ":cdrom;F=" + dir.path() + ":fixed");
        std::filesystem::create_directories(dir.path("rips"));
        app.m_option.m_strEncodingPath = u"F:\\rips";
        app.m_option.m_nEncodeBitrate = 3;
        app.m_option.m_bAddLibrary = 1;
        app.m_option.m_bAutoEject = 0;

        auto engine = std::make_unique<CAudioEngine>(host);
        engine->EnumerateCDDrives();
        ASSERT_NE(engine->GetCDDrive(0), nullptr);
        engine->GetCDDrive(0)->m_nDiscKind = 2;
        app.m_audioEngine = std::move(engine);

        wnd = std::make_unique<RipWnd>(app);
        wnd->resize(700, 300);
        list = new CSkinListCtrl(app, *wnd, wnd.get());
        wnd->SetList(list);
        const char* names[] = {"", "", "Title", "Time", "Artist", "Album", "State"};
        for (int c = 0; c < 7; ++c)
            ASSERT_EQ(list->InsertColumn(c, names[c], HDF_LEFT, 80), c);
        list->SetCheckBoxes(true);
        for (int track = 1; track <= 4; ++track)
            AddTrackRow(track, kAlbum);
        wnd->Show(12, 0);
        wnd->ripAddToLibrary = [this](std::vector<std::u16string>& paths) {
            added.push_back(paths);
        };
    }
    void TearDown() override {
        wnd->RipControl().Destroy();
        wnd.reset();
        app.m_audioEngine.reset();
        if (owner) DestroyWindow(owner);
        strings.Free();
        unsetenv("TALMO_MESSAGE_ANSWER");
        unsetenv("TALMO_TRACE");
    }

    void AddTrackRow(int track, const std::u16string& album) {
        auto song = std::make_unique<CSongItem>();
        song->m_nSongID = 100 + track;
        song->m_strPath = u"E:\\Track0" + u(std::to_string(track)) + u".cda";
        song->m_strTitle = u"Song " + u(std::to_string(track));
        song->m_strArtist = u"Quartet";
        song->m_strAlbum = album;
        song->m_strGenre = u"Jazz";
        song->m_nYear = 1957;
        song->m_strComments = u"take " + u(std::to_string(track));
        song->m_strReserved3 = u"tag" + u(std::to_string(track));
        song->m_nTrackNumber = track;
        song->m_nSourceType = 3;
        song->m_nMediaType = 8;
        const std::uint32_t id = static_cast<std::uint32_t>(song->m_nSongID);
        wnd->songs.AddOrUpdateSong(std::move(song));
        const std::int32_t key = wnd->songs.AddListEntry(wnd->songs.NewListEntry(id, 0));
        const CSongItem* s = wnd->songs.GetSongItemByID(id);
        list->InsertRow(-1, key,
                        {QString(), QString(), QString::fromStdU16String(s->m_strTitle), "0:02",
                         QString::fromStdU16String(s->m_strArtist),
                         QString::fromStdU16String(s->m_strAlbum), QString()});
    }
    // Makes the control (the stand-in while `fake` lives, else the real one).
    void CreateControl() {
        RipWnd* w = wnd.get();
        ASSERT_TRUE(wnd->RipControl().Create(
            CLSID_CDRiping, [w](int d, int t, int p) { w->OnCDRipProgress(d, t, p); },
            [w](int d, int t, int s) { w->OnCDRipEnded(d, t, s); }));
        owner =
            CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        wnd->RipControl().SethWndOwner(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)));
    }
    CAudioEngine& engine() { return *dynamic_cast<CAudioEngine*>(app.m_audioEngine.get()); }
    CCDDriveInfo& drive() { return *engine().GetCDDrive(0); }
    void Check(std::initializer_list<int> rows) {
        for (int row : rows)
            ASSERT_EQ(wnd->ToggleCDTrackCheck(row), TRUE);
    }
    std::string Text(int row, int column = 6) {
        const SkinListRow* r = list->Model().Row(row);
        return r && column < static_cast<int>(r->texts.size()) ? r->texts[column].toStdString()
                                                               : std::string();
    }
    int State(int row) { return list->Model().Row(row)->state; }
    static std::string S(UINT id) { return talmo::toUtf8(LoadResString(id)); }
    // Pumps the program's queues until `done` or the time runs out.
    bool Pump(const std::function<bool()>& done, int ms = 60000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            PumpWaitingMessages(0);
            if (done && done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done ? done() : true;
    }
    // The message boxes shown so far, by their texts.
    std::vector<std::string> Boxes() {
        std::ifstream in(dir.path("trace.txt"));
        std::vector<std::string> boxes;
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find("AppMessageBox: "); at != std::string::npos)
                boxes.push_back(line.substr(at + 15));
        return boxes;
    }
    static std::string Box(UINT id) {
        std::string text = S(id);
        // The trace holds the text as shown: the bundle's "\n" escapes are line breaks there.
        return text.substr(0, text.find('\n'));
    }
    // The first line of the box that names a folder taking no files, for the folder's path.
    static std::string FolderBox(const std::string& folder, UINT why) {
        std::string box = Box(896);
        box.replace(box.find("%s"), 2, folder);
        box.replace(box.find("%s"), 2, S(why));
        return box;
    }
    bool Shown(UINT id) {
        for (const std::string& b : Boxes())
            if (b.rfind(Box(id), 0) == 0) return true;
        return false;
    }

    shelltest::TempDir dir;
    shelltest::OwnRegistry registry{dir};
    CResourceModule strings;
    CAppState app;
    QuietEngineHost host;
    std::unique_ptr<RipWnd> wnd;
    CSkinListCtrl* list = nullptr;
    HWND owner = nullptr;
    std::vector<std::vector<std::u16string>> added;
};

// The door command opens the shown drive's door through the engine; without a drive shown or
// without the engine it does nothing.
TEST_F(RipHost, TheDoorCommandOpensTheShownDrivesDoor) {
    HTREEITEM node = wnd->DriveNode(app, 0);
    ASSERT_NE(node, nullptr);
    struct Case {
        const char* what;
        HTREEITEM shown;
        bool engine;
        int opened;
    };
    for (const Case& c : {Case{"no node shown", nullptr, true, 0}, Case{"the drive", node, true, 1},
                          Case{"no engine", node, false, 0}}) {
        SCOPED_TRACE(c.what);
        if (!c.engine) app.m_audioEngine.reset();
        wnd->ShowNode(c.shown);
        const int doors = talmo::cdrip::doorRequests(u'E');
        wnd->HandleMessage(WM_COMMAND, 32824, 0);
        EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors + c.opened);
    }
}

// ---- The recording stand-in.

class FakeRip : public RipHost {
  protected:
    void SetUp() override {
        RipHost::SetUp();
        if (HasFatalFailure()) return;
        CreateControl();
        ASSERT_NE(FakeDiscGrabber::Last(), nullptr);
        fake = FakeDiscGrabber::Last();
        fake->calls.clear();
    }
    // The calls since the last look, then forgotten.
    std::vector<std::string> Calls() {
        std::vector<std::string> c;
        c.swap(fake->calls);
        return c;
    }
    libtest::FakeDiscGrabberRegistration registration;
    FakeDiscGrabber* fake = nullptr;
};

TEST_F(FakeRip, RefusalsBeforeARunStarts) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UINT message;
    };
    const Case cases[] = {
        {"a rip runs already", [this] { engine().SetRipDrive(0, 1); }, 505},
        {"a data disc", [this] { drive().m_nDiscKind = 1; }, 506},
        {"no track checked", [] {}, 572},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::filesystem::remove(dir.path("trace.txt"));
        wnd->StartRipping();
        EXPECT_EQ(Boxes(), std::vector<std::string>{Box(c.message)});
        EXPECT_EQ(Calls(), std::vector<std::string>{}) << "nothing reaches the control";
        engine().SetRipDrive(-1, 0);
        drive().m_nDiscKind = 2;
        EXPECT_EQ(engine().GetRipDrive(), -1);
        EXPECT_EQ(wnd->RipRunDrive(), -1);
    }
    // A drive that is neither (no disc read yet) ends silently, as does another view.
    std::filesystem::remove(dir.path("trace.txt"));
    Check({0});
    drive().m_nDiscKind = 0;
    wnd->StartRipping();
    drive().m_nDiscKind = 2;
    wnd->Show(1, 0);
    wnd->StartRipping();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(FakeRip, ThePlayingSongOnTheDiscIsStoppedOnlyWhenTheUserSaysYes) {
    int stops = 0;
    wnd->ripPlayingPath = [] { return std::u16string(u"e:\\Track02.cda"); };
    wnd->ripStopPlayback = [&stops] { ++stops; };
    Check({1});
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    wnd->StartRipping();
    EXPECT_TRUE(Shown(603));
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(Calls().empty()) << "No ends the command";
    EXPECT_EQ(engine().GetRipDrive(), -1);

    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    wnd->StartRipping();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(engine().GetRipDrive(), 0);

    // A song of another drive plays on.
    fake->End(0);
    Pump([this] { return wnd->RipRunDrive() == -1; }, 5000);
    std::filesystem::remove(dir.path("trace.txt"));
    wnd->ripPlayingPath = [] { return std::u16string(u"C:\\Music\\a.mp3"); };
    Check({2});
    wnd->StartRipping();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(stops, 1);
}

TEST_F(FakeRip, EachTrackGetsItsFolderRateAndTextsInAscendingOrder) {
    const struct {
        int option;
        const char* rate;
    } rates[] = {{3, "128"}, {-1, "128"}, {7, "128"}, {6, "320"}, {0, "48"}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.option);
        app.m_option.m_nEncodeBitrate = r.option;
        Check({3, 0, 1});
        wnd->StartRipping();
        EXPECT_EQ(engine().GetRipDrive(), 0);
        EXPECT_FALSE(list->IsActive()) << "the list is inactive while its drive rips";
        EXPECT_EQ(Text(0), S(408));
        EXPECT_EQ(Text(2), "") << "an unchecked row shows no state";
        std::vector<std::string> want;
        for (int track : {1, 2, 4}) {
            const std::string n = std::to_string(track);
            want.push_back("SetSavePath F:\\rips\\Blue Train");
            want.push_back(std::string("SetBitrate ") + r.rate);
            want.push_back("StartCDRip 0 " + n + " Song " + n +
                           "|Blue Train|Quartet|Jazz|1957|take " + n + "|tag" + n);
        }
        std::vector<std::string> got = Calls();
        for (int track : {2, 4}) {
            (void)track;
            fake->End(0);
            EXPECT_EQ(engine().GetRipDrive(), -1) << "between two tracks";
            ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
            const std::vector<std::string> next = Calls();
            got.insert(got.end(), next.begin(), next.end());
        }
        fake->End(0);
        ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
        EXPECT_EQ(got, want);
        EXPECT_TRUE(list->IsActive());
        for (int row : {0, 1, 3}) {
            EXPECT_EQ(Text(row), S(409)) << row;
            EXPECT_EQ(State(row), 1) << "a ripped track loses its check";
        }
        EXPECT_TRUE(drive().m_setCheckedTracks.empty());
        for (int track : {1, 2, 4}) {
            CCDTrackItem* item = wnd->songs.GetCDTrackItem(track);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->m_nState, 2);
            EXPECT_EQ(item->m_nPercent, 100);
        }
        EXPECT_EQ(wnd->songs.GetCDTrackItem(3), nullptr);
    }
}

TEST_F(FakeRip, TheRunEndsByAddingTheFilesOnceAndEjectingTheDisc) {
    app.m_option.m_bAutoEject = 1;
    const int doors = talmo::cdrip::doorRequests(u'E');
    // Answered out of track order, so that set order shows.
    fake->answer = [](int track) {
        return u"F:\\rips\\Blue Train\\" + u(std::string(1, static_cast<char>('d' - track))) +
               u".wma";
    };
    Check({0, 1, 2});
    wnd->StartRipping();
    for (int i = 0; i < 2; ++i) {
        fake->End(0);
        ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
        EXPECT_TRUE(added.empty()) << "nothing enters the library before the run ends";
        EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors);
    }
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], (std::vector<std::u16string>{u"F:\\rips\\Blue Train\\a.wma",
                                                     u"F:\\rips\\Blue Train\\b.wma",
                                                     u"F:\\rips\\Blue Train\\c.wma"}));
    EXPECT_TRUE(wnd->Ripped().empty());
    EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors + 1);

    // Without the options nothing is added or ejected.
    app.m_option.m_bAutoEject = 0;
    app.m_option.m_bAddLibrary = 0;
    Check({3});
    wnd->StartRipping();
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    EXPECT_EQ(added.size(), 1u);
    EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors + 1);
}

TEST_F(FakeRip, AFailedTrackIsMarkedAndTheRunGoesOn) {
    Check({0, 1, 2});
    wnd->StartRipping();
    Calls();
    fake->End(1);
    EXPECT_EQ(Text(0), S(410));
    EXPECT_EQ(State(0), 2) << "a failed track keeps its check";
    EXPECT_EQ(drive().m_setCheckedTracks.count(0), 1u);
    ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    EXPECT_EQ(Calls().back().rfind("StartCDRip 0 2 ", 0), 0u);
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size(), 2u) << "only the ripped files enter the library";
    EXPECT_EQ(wnd->songs.GetCDTrackItem(1)->m_nState, 3);
}

TEST_F(FakeRip, ATrackTheControlDoesNotStartCountsAsFailed) {
    fake->answer = [](int track) {
        return track == 2 ? std::u16string() : u"F:\\rips\\t" + u(std::to_string(track)) + u".wma";
    };
    Check({1, 2});
    wnd->StartRipping();
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls.back().rfind("StartCDRip 0 3 ", 0), 0u) << "track 3 starts after 2 failed";
    EXPECT_EQ(Text(1), S(410));
    EXPECT_EQ(engine().GetRipDrive(), 0);
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    EXPECT_EQ(added.size(), 1u);

    // When no track starts at all, no run begins.
    fake->answer = [](int) { return std::u16string(); };
    Check({0});
    wnd->StartRipping();
    EXPECT_EQ(engine().GetRipDrive(), -1);
    EXPECT_EQ(wnd->RipRunDrive(), -1);
    EXPECT_TRUE(list->IsActive());
    EXPECT_EQ(Text(0), S(410));
}

// The album's folder stops taking files while a track rips (a file now stands in its place): the
// run ends at that track, starts no other, names the folder as the user's path and why, and every
// track not ripped shows Failed and stays checked.
TEST_F(FakeRip, AFolderThatStopsTakingFilesEndsTheRunAtTheTrackThatFailed) {
    Check({0, 1, 2});
    wnd->StartRipping();
    ASSERT_EQ(engine().GetRipDrive(), 0);
    Calls();
    std::filesystem::remove_all(dir.path("rips/Blue Train"));
    dir.write("rips/Blue Train", "in the way");
    fake->End(1);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    EXPECT_TRUE(Calls().empty()) << "no further track was started";
    EXPECT_EQ(Boxes(), std::vector<std::string>{FolderBox(dir.path("rips/Blue Train"), 898)});
    for (int row : {0, 1, 2}) {
        EXPECT_EQ(Text(row), S(410)) << row;
        EXPECT_EQ(State(row), 2) << row;
        EXPECT_EQ(wnd->songs.GetCDTrackItem(row + 1)->m_nState, 3) << row;
    }
    EXPECT_TRUE(list->IsActive());
    EXPECT_TRUE(added.empty());
}

TEST_F(FakeRip, AFailureWhileAnotherViewIsShownLeavesThatViewsRows) {
    Check({0, 1});
    wnd->StartRipping();
    // The user goes to the library: the list now holds that view's rows.
    wnd->Show(1, 0);
    std::vector<std::vector<QString>> before;
    for (int row = 0; row < list->GetItemCount(); ++row) {
        list->SetItemText(row, 6, "Genre " + QString::number(row));
        list->SetRowState(row, 1);
        before.push_back(list->Model().Row(row)->texts);
    }
    fake->End(1);
    for (int row = 0; row < list->GetItemCount(); ++row) {
        EXPECT_EQ(list->Model().Row(row)->texts, before[row]) << row;
        EXPECT_EQ(State(row), 1) << row;
    }
    ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    for (int row = 0; row < list->GetItemCount(); ++row)
        EXPECT_EQ(list->Model().Row(row)->texts, before[row]) << row;
    // What the CD view shows again comes from the queue: failed, then done.
    EXPECT_EQ(wnd->songs.GetCDTrackItem(1)->m_nState, 3);
    EXPECT_EQ(wnd->songs.GetCDTrackItem(2)->m_nState, 2);
    EXPECT_TRUE(drive().m_setCheckedTracks.count(0)) << "the failed track stays checked";
    EXPECT_FALSE(drive().m_setCheckedTracks.count(1));
}

TEST_F(FakeRip, StopEndsTheRun) {
    app.m_option.m_bAutoEject = 1;
    const int doors = talmo::cdrip::doorRequests(u'E');
    Check({0, 1, 2});
    wnd->StartRipping();
    fake->End(0);
    ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    Calls();
    ASSERT_EQ(wnd->StopRippingRun(), TRUE);
    EXPECT_EQ(Calls(), std::vector<std::string>{"StopCDRipping"});
    EXPECT_EQ(Text(1), S(444));
    EXPECT_TRUE(list->IsActive());
    Pump(nullptr, 300);
    EXPECT_TRUE(Calls().empty()) << "the stopped track is not started again, nor the next";
    EXPECT_EQ(engine().GetRipDrive(), -1);
    EXPECT_EQ(wnd->RipRunDrive(), -1);
    EXPECT_EQ(wnd->songs.GetCDTrackItem(2)->m_nState, 4);
    // The end of the run still takes what was ripped before the stop.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size(), 1u);
    EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors + 1);

    // A new run starts from the checked rows again, the stopped track among them.
    wnd->StartRipping();
    EXPECT_EQ(Calls().back().rfind("StartCDRip 0 2 ", 0), 0u);
}

TEST_F(FakeRip, StopBetweenTwoTracksEndsTheRunToo) {
    Check({0, 1});
    wnd->StartRipping();
    fake->End(0);  // the hand-over to track 2 is still queued
    ASSERT_EQ(wnd->StopRippingRun(), TRUE);
    Calls();
    Pump(nullptr, 300);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(engine().GetRipDrive(), -1);
    EXPECT_EQ(wnd->RipRunDrive(), -1);

    // Without a control there is nothing to stop.
    wnd->RipControl().Destroy();
    EXPECT_EQ(wnd->StopRippingRun(), FALSE);
}

// A disc whose look-up the service did not answer says so in its track view, beside the tracks'
// summary; once a look-up is answered, the summary stands alone again.
TEST_F(FakeRip, TheTrackViewSaysWhenTheDiscsLookUpGotNoAnswer) {
    const std::u16string failed = LoadResString(784);
    ASSERT_FALSE(failed.empty());
    wnd->UpdateInfoText();
    const std::u16string summary = app.GetInfoText();
    EXPECT_EQ(summary.find(failed), std::u16string::npos);
    drive().m_bLookupFailed = 1;
    wnd->UpdateInfoText();
    EXPECT_EQ(app.GetInfoText().rfind(summary, 0), 0u);
    EXPECT_NE(app.GetInfoText().find(failed), std::u16string::npos);
    drive().m_bLookupFailed = 0;
    wnd->UpdateInfoText();
    EXPECT_EQ(app.GetInfoText(), summary);
}

// The header's check-all box follows the rows: ticked while every track is, cleared once one is
// not (a click on a row, or a track ripped and so unticked by the run).
TEST_F(FakeRip, TheHeadersCheckBoxFollowsTheRows) {
    CSkinHeaderCtrl* header = list->GetHeaderCtrl();
    ASSERT_NE(header, nullptr);
    emit header->checkClicked();  // the user ticks every track in the header
    ASSERT_TRUE(Pump([this] { return drive().m_setCheckedTracks.size() == 4; }, 5000));
    EXPECT_EQ(header->GetCheckAll(), 1);
    Check({2});
    EXPECT_EQ(header->GetCheckAll(), 0);
    Check({2});
    EXPECT_EQ(header->GetCheckAll(), 1);

    wnd->StartRipping();
    for (int i = 0; i < 4; ++i) {
        fake->End(0);
        if (i < 3) ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    }
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(State(row), 1) << row;
    EXPECT_EQ(header->GetCheckAll(), 0);
    // A click on the header then ticks every track again.
    emit header->checkClicked();
    ASSERT_TRUE(Pump([this] { return drive().m_setCheckedTracks.size() == 4; }, 5000));
    EXPECT_EQ(header->GetCheckAll(), 1);
}

TEST_F(FakeRip, CheckClicksKeepTheSetAndTheRowsInStepAndWaitForTheRun) {
    EXPECT_EQ(wnd->CheckAllCDTracks(1), 1);
    EXPECT_EQ(drive().m_setCheckedTracks, (std::set<int>{0, 1, 2, 3}));
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(State(row), 2);
    EXPECT_EQ(wnd->ToggleCDTrackCheck(2), TRUE);
    EXPECT_EQ(drive().m_setCheckedTracks, (std::set<int>{0, 1, 3}));
    EXPECT_EQ(State(2), 1);

    // During a run every click is refused and changes nothing.
    wnd->StartRipping();
    EXPECT_EQ(wnd->ToggleCDTrackCheck(3), FALSE);
    EXPECT_EQ(wnd->CheckAllCDTracks(0), 0);
    EXPECT_EQ(drive().m_setCheckedTracks, (std::set<int>{0, 1, 3}));
    EXPECT_EQ(State(3), 2);
    fake->End(0);
    // Between two tracks the engine has no ripping drive, but the run goes on.
    EXPECT_EQ(engine().GetRipDrive(), -1);
    EXPECT_EQ(wnd->ToggleCDTrackCheck(3), FALSE);
    EXPECT_EQ(wnd->CheckAllCDTracks(1), 0);
    ASSERT_TRUE(Pump([this] { return engine().GetRipDrive() == 0; }, 5000));
    ASSERT_EQ(wnd->StopRippingRun(), TRUE);
    Pump([this] { return wnd->RipRunDrive() == -1; }, 5000);

    // After the run: a click takes the row's track out of the queue and clears its state.
    ASSERT_NE(wnd->songs.GetCDTrackItem(2), nullptr);
    EXPECT_EQ(Text(1), S(444));
    EXPECT_EQ(wnd->ToggleCDTrackCheck(1), TRUE);
    EXPECT_EQ(wnd->songs.GetCDTrackItem(2), nullptr);
    EXPECT_EQ(Text(1), "");
    EXPECT_EQ(wnd->CheckAllCDTracks(0), 1);
    EXPECT_TRUE(drive().m_setCheckedTracks.empty());
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(State(row), 1);
        EXPECT_EQ(Text(row), "");
    }
    EXPECT_EQ(wnd->songs.FindNextCDTrackToRip(), -1);

    // Outside a CD view (or without its drive's record) check-all is refused; a row click is
    // taken but changes nothing.
    wnd->Show(1, 0);
    EXPECT_EQ(wnd->CheckAllCDTracks(1), 0);
    EXPECT_EQ(wnd->ToggleCDTrackCheck(0), TRUE);
    EXPECT_TRUE(drive().m_setCheckedTracks.empty());
    wnd->Show(12, 7);
    EXPECT_EQ(wnd->CheckAllCDTracks(1), 0);
}

TEST_F(FakeRip, AlbumsFromTheDiscStayOneFolderUnderTheEncodingFolder) {
    const struct {
        const char16_t* album;
        const char* folder;
    } cases[] = {
        {u"..", "F:\\rips\\Unknown Album"},   {u"a\\b", "F:\\rips\\ab"},
        {u"....", "F:\\rips\\Unknown Album"}, {u"..\\..\\home", "F:\\rips\\....home"},
        {u"", "F:\\rips\\Unknown Album"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        CSongItem* song = wnd->songs.GetSongItemByID(101);
        song->m_strAlbum = c.album;
        Check({0});
        wnd->StartRipping();
        const std::vector<std::string> calls = Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], std::string("SetSavePath ") + c.folder);
        fake->End(0);
        ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 5000));
    }
    EXPECT_EQ(S(413), "Unknown Album");
}

// ---- The real control.

class RealRip : public RipHost {
  protected:
    void SetUp() override {
        RipHost::SetUp();
        if (HasFatalFailure()) return;
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        std::filesystem::create_directories(dir.path("cache"));
        const std::u16string cache = shelltest::win(dir.path("cache"));
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        u"cache", REG_SZ, cache.c_str(),
                        static_cast<DWORD>((cache.size() + 1) * 2));
        CoInitialize(nullptr);
        HMODULE module = LoadLibraryW(u"DiscGrabber");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        CreateControl();
    }
    void TearDown() override {
        RipHost::TearDown();
        CoUninitialize();
    }
    std::string Probe(const std::string& file, const std::string& what) {
        const auto r = shelltest::run("ffprobe -v error -select_streams a:0 -show_entries " + what +
                                      " -of default=nw=1:nk=1 " + shelltest::quote(file));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
};

TEST_F(RealRip, ThreeCheckedTracksBecomeTaggedFilesInTheAlbumFolder) {
    // No selection stored (-1) rips at 128 kbit/s, as index 3 does.
    app.m_option.m_nEncodeBitrate = -1;
    app.m_option.m_bAutoEject = 1;
    const int doors = talmo::cdrip::doorRequests(u'E');
    // Track 2's artist and year are not known.
    CSongItem* second = wnd->songs.GetSongItemByID(102);
    ASSERT_NE(second, nullptr);
    second->m_strArtist.clear();
    second->m_nYear = 0;
    Check({0, 1, 3});
    std::vector<int> started;
    wnd->StartRipping();
    ASSERT_EQ(engine().GetRipDrive(), 0) << "the first track started";
    ASSERT_TRUE(Pump(
        [&] {
            const int track = wnd->songs.GetCurrentRipTrack();
            if (started.empty() || started.back() != track) started.push_back(track);
            return wnd->RipRunDrive() == -1;
        },
        180000));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 4})) << "ascending track order";
    EXPECT_TRUE(list->IsActive());
    EXPECT_EQ(engine().GetRipDrive(), -1);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(added[0].size(), 3u);
    EXPECT_EQ(talmo::cdrip::doorRequests(u'E'), doors + 1);
    for (int track : {1, 2, 4}) {
        SCOPED_TRACE(track);
        const int row = track - 1;
        EXPECT_EQ(Text(row), S(409));
        EXPECT_EQ(State(row), 1);
        const CCDTrackItem* item = wnd->songs.GetCDTrackItem(track);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->m_nState, 2);
        const std::u16string& path = item->m_strOutputPath;
        EXPECT_EQ(path.substr(0, path.find_last_of(u'\\')), u"F:\\rips\\Blue Train");
        EXPECT_NE(std::find(added[0].begin(), added[0].end(), path), added[0].end());
        const std::optional<std::string> file = talmo::fs::toNative(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(Probe(*file, "stream=codec_name"), "wmav2");
        const long rate = std::atol(Probe(*file, "stream=bit_rate").c_str());
        EXPECT_NEAR(rate, 128000, 8000);
        const auto tags = shelltest::run(
            "/usr/bin/python3 -c \"import sys, mutagen; f = mutagen.File(sys.argv[1]); "
            "print(f['Title'][0], '|', f['WM/AlbumTitle'][0], '|', f.get('Author', [''])[0], '|', "
            "'WM/Year' in f)\" " +
            shelltest::quote(*file));
        // Track 2's artist and year are unknown: the file has no artist and no year.
        EXPECT_EQ(tags.out, "Song " + std::to_string(track) + " | Blue Train | " +
                                (track == 2 ? "" : "Quartet") + " | " +
                                (track == 2 ? "False" : "True") + "\n");
    }
    EXPECT_EQ(State(2), 1) << "the unchecked track stays unchecked";
    EXPECT_EQ(wnd->songs.GetCDTrackItem(3), nullptr);
}

// An encoding folder that takes no files (a file stands where a folder of its path should be):
// the rip stops before the first track instead of reading and encoding every track for nothing,
// one box names the album's folder as the user's path and why, the tracks show Failed and stay
// checked, and no file is made.
TEST_F(RealRip, AFolderThatTakesNoFilesStopsTheRipAndSaysWhichAndWhy) {
    dir.write("blocker", "a file, not a folder");
    app.m_option.m_strEncodingPath = u"F:\\blocker\\rips";
    Check({0, 2});
    wnd->StartRipping();
    ASSERT_TRUE(
        Pump([this] { return wnd->RipRunDrive() == -1 && engine().GetRipDrive() == -1; }, 120000));
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{FolderBox(dir.path("blocker/rips/Blue Train"), 898)});
    for (int row : {0, 2}) {
        EXPECT_EQ(Text(row), S(410)) << row;
        EXPECT_EQ(State(row), 2) << row;
    }
    EXPECT_EQ(Text(1), "");
    EXPECT_TRUE(list->IsActive());
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(app.GetStatusText().find(u"Ripping track"), std::u16string::npos) << "no track began";
}

TEST_F(RealRip, TheWindowsOwnControlReportsThroughTheWindow) {
    // The window made as the program makes it: its own list and its own control, owned by its
    // message window.
    wnd->RipControl().Destroy();
    wnd.reset();
    wnd = std::make_unique<RipWnd>(app);
    ASSERT_EQ(wnd->Create(nullptr), TRUE);
    ASSERT_TRUE(wnd->RipControl().GetSafeHwnd());
    list = wnd->List();
    ASSERT_NE(list, nullptr);
    for (int c = 0; c < 7; ++c)
        ASSERT_EQ(list->InsertColumn(c, QString::number(c), HDF_LEFT, 80), c);
    list->SetCheckBoxes(true);
    for (int track = 1; track <= 4; ++track)
        AddTrackRow(track, u"Moanin'");
    wnd->Show(12, 0);
    wnd->ripAddToLibrary = [this](std::vector<std::u16string>& paths) { added.push_back(paths); };
    Check({2});
    wnd->StartRipping();
    ASSERT_EQ(engine().GetRipDrive(), 0);
    ASSERT_TRUE(Pump([this] { return wnd->RipRunDrive() == -1; }, 120000));
    EXPECT_EQ(Text(2), S(409));
    EXPECT_EQ(State(2), 1);
    // The quote is one the player's file system does not take.
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(added[0].size(), 1u);
    EXPECT_EQ(added[0][0].substr(0, added[0][0].find_last_of(u'\\')), u"F:\\rips\\Moanin");
    const std::optional<std::string> file = talmo::fs::toNative(added[0][0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(Probe(*file, "stream=codec_name"), "wmav2");
    // The last progress report of the track is in the status text.
    EXPECT_NE(app.GetStatusText().find(u"Song 3"), std::u16string::npos)
        << talmo::toUtf8(app.GetStatusText());
}

}  // namespace
