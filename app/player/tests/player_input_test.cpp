// The player window's input on the fixture skin: its command table, presses, sliders, resizing,
// the wheel, keys, drops, menus and private messages, against a recording engine and program.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "catalogue_library.h"
#include "common/resource_module.h"
#include "common/resources.h"
#include "controls_support.h"
#include "equalizer_wnd.h"
#include "fake_songs.h"
#include "music_db.h"
#include "player_dialogs.h"
#include "player_fixture.h"
#include "player_wnd.h"
#include "playlist_file.h"
#include "save_dialog_driver.h"
#include "support.h"
#include "utils.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

using ctltest::FakeTimers;
using Log = std::vector<std::string>;

// Stands in for the program's engine behind the player window. Reads are answered from public
// fields that a test sets beforehand, and commands are written to the shared log as "engine."
// lines. SetPosition moves the position without a log line, while Seek logs and leaves the
// position alone, so a test can tell a thumb being dragged from a real seek.
class RecordingEngine : public IPlayerDisplay {
  public:
    explicit RecordingEngine(Log& log) : log_(log) {}
    // With a length of 200 seconds, a position near either end shows whether a seek is clamped.
    long long length = 200;
    int position = 0, active = 0, volume = 50, playIndexResult = 0;
    int scroll[3] = {0, 0, 0};
    std::u16string Title() override { return u"Song"; }
    std::u16string Artist() override { return u"Artist"; }
    std::u16string Info() override { return {}; }
    long long LengthSeconds() override { return length; }
    long long Elapsed() override { return position; }
    int Position() override { return position; }
    void SetPosition(int s) override { position = s; }
    int LevelLeft() override { return 0; }
    int LevelRight() override { return 0; }
    int ChannelIsActive() override { return active; }
    int Volume() override { return volume; }
    // Hands out a reference, so the caller can write the scroll offset as well as read it. The
    // index must be 0, 1 or 2.
    int& ScrollPos(int line) override { return scroll[line]; }
    // The comma operator logs first and then returns 1 as the result.
    int Play() override { return note("Play"), 1; }
    int Pause(int fade) override { return note("Pause " + std::to_string(fade)), 1; }
    int Stop(int fade) override { return note("Stop " + std::to_string(fade)), 1; }
    void PlayNext() override { note("PlayNext"); }
    void PlayPrev() override { note("PlayPrev"); }
    void Seek(unsigned s) override { note("Seek " + std::to_string(s)); }
    // Stores the volume as well as logging it, so the next relative change starts from the new
    // value, as it would with a real engine.
    void SetVolume(int v) override {
        volume = v;
        note("SetVolume " + std::to_string(v));
    }
    void SetEQBand(int band) override { bandCalls.push_back(band); }
    // Band changes are kept apart from the log. A test that compares the whole log is therefore
    // not disturbed by them, and the equaliser tests can count them by band.
    std::vector<int> bandCalls;
    // Returns whatever the test has put in playIndexResult; -1 plays the part of a row that cannot
    // be played.
    int PlayIndex(int row) override {
        note("PlayIndex " + std::to_string(row));
        return playIndexResult;
    }

  private:
    void note(const std::string& s) { log_.push_back("engine." + s); }
    Log& log_;
};

// Stands in for the rest of the program around the player: frame, library, devices and CD drives.
// It writes to the same log as the engine with the prefix "peers.", so a test sees the order of
// calls across both. The public fields set its answers.
class RecordingPeers : public IPlayerPeers {
  public:
    explicit RecordingPeers(Log& log) : log_(log) {}
    bool frameEnabled = true;
    int connected = 1, transfer = 0;
    // The records are borrowed, not owned: the test that enters one has to keep it alive as long
    // as the player may ask for it.
    std::map<int, CCDDriveInfo*> drives;
    std::function<void(CCDDriveInfo*)> onChooseMatch;
    int cdReady = 1;
    ISongManager* songs = nullptr;
    CMusicDB* db = nullptr;
    void CloseProgram() override { note("CloseProgram"); }
    void MinimizeFrame() override { note("MinimizeFrame"); }
    void ToggleStayOnTop() override { note("ToggleStayOnTop"); }
    void ShowPreferences() override { note("ShowPreferences"); }
    void UpdateDeviceVersionInfo() override { note("UpdateDeviceVersionInfo"); }
    void ShowStatus(const std::u16string& text) override {
        note("ShowStatus " + talmo::toUtf8(text));
    }
    void ChangeSkin(const std::u16string& name) override {
        note("ChangeSkin " + talmo::toUtf8(name));
    }
    bool IsFrameEnabled() override { return frameEnabled; }
    HWND OwnerWnd() override { return nullptr; }
    void EjectDevice() override { note("EjectDevice"); }
    int IsAnyConnected() override { return connected; }
    int IsTransferRunning() override { return transfer; }
    void LibraryCommand(UINT id) override { note("LibraryCommand " + std::to_string(id)); }
    void RefreshIfCDShown(int d) override { note("RefreshIfCDShown " + std::to_string(d)); }
    void UpdateCDDriveNode(int d, int a) override {
        note("UpdateCDDriveNode " + std::to_string(d) + " " + std::to_string(a));
    }
    void RefreshCurrentView() override { note("RefreshCurrentView"); }
    void RefreshCDTrackView(int d) override { note("RefreshCDTrackView " + std::to_string(d)); }
    // Just the letter D is a known drive here, with index 1, so the fixture's record goes under
    // drives[1]. Other letters give -1, for which GetCDDrive finds no record unless a test enters
    // one.
    int GetCDDriveIndex(char16_t letter) override { return letter == u'D' ? 1 : -1; }
    CCDDriveInfo* GetCDDrive(int d) override {
        auto it = drives.find(d);
        return it == drives.end() ? nullptr : it->second;
    }
    int IsCDReady(char16_t) override { return cdReady; }
    void ChooseMatch(CCDDriveInfo* r) override {
        note("ChooseMatch");
        if (onChooseMatch) onChooseMatch(r);
    }
    talmo::com::ComPtr<IIdentifyControl> CddbControl() override { return nullptr; }
    ISongManager* Songs() override { return songs; }
    CMusicDB* MusicDB() override { return db; }

  private:
    void note(const std::string& s) { log_.push_back("peers." + s); }
    Log& log_;
};

std::string bundlePath(const char* lang) {
    return std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHub" + lang + ".lang";
}

// Flattens a menu and its submenus into one map from command id to action, leaving separators out.
// If an id occurs twice the later action wins. The actions belong to the menu, so the pointers are
// good just as long as the menu lives.
void collect(QMenu& menu, std::map<UINT, QAction*>& commands) {
    for (QAction* a : menu.actions()) {
        if (QMenu* sub = a->menu())
            collect(*sub, commands);
        else if (!a->isSeparator())
            commands[a->data().toUInt()] = a;
    }
}

// The common ground of the window's tests: a shown player in the normal layout, with the recording
// engine, the recording peers and hand-driven timers behind it. The player owns those three; the
// raw pointers beside it are for setting answers and reading results, and they end with the
// player.
class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skin comes first because it fills the app's rectangles from which the player takes
        // its layout.
        ctltest::LoadFixtureSkin(app);
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(bundlePath("Eng"))));
        auto e = std::make_unique<RecordingEngine>(log);
        // The raw pointer is taken before ownership moves into the player; afterwards the
        // unique_ptr here is empty. The timers and the peers are handled the same way.
        engine = e.get();
        auto t = std::make_unique<FakeTimers>();
        timers = t.get();
        player = playertest::MakePlayer(app, std::move(e), std::move(t), TRUE);
        ASSERT_TRUE(player->Create(nullptr));
        auto p = std::make_unique<RecordingPeers>(log);
        peers = p.get();
        player->peers = std::move(p);
        player->SetSkinsFolder(u"E:");
        // These hooks replace unpacking and deleting a skin's folder with nothing, so loading the
        // skin named "skin" uses the fixture's files as they lie on E: and does not remove them.
        player->unpackSkin = [](const std::u16string&, const std::u16string&) { return TRUE; };
        player->deleteSkinFolder = [](const std::u16string&) {};
        player->libraryWidget = [] { return nullptr; };
        player->show();
        load(PlayerLayout::Normal);
        // Creating the player, showing it and loading the skin may have logged calls of their own.
        // Cleared here, so that a test's log begins with the test's own actions.
        log.clear();
    }
    void TearDown() override {
        // The dialog hooks are reached through a function and outlive a test. They often hold
        // lambdas that refer to a test's local variables, so they are emptied before the next test
        // can run one.
        PlayerDialogs() = {};
        // The player is still null if SetUp stopped at the language bundle, hence the test before
        // closing its window.
        if (player) player->Destroy();
        player.reset();
    }
    void load(PlayerLayout layout) { playertest::LoadLayout(app, *player, layout); }
    // Zones belong to the layout that is loaded, so the point must be asked for again after load()
    // and not kept from before it.
    QPoint centre(int zone) { return player->Zones()[zone].center(); }
    void click(int zone) {
        QTest::mouseClick(player.get(), Qt::LeftButton, Qt::NoModifier, centre(zone));
    }
    // A point of the window inside no zone.
    QPoint background() {
        // Tries every second pixel, row by row, and keeps clear of the zones by one more pixel on
        // each side, so the point found does not touch a button's edge.
        for (int y = 0; y < player->height(); y += 2)
            for (int x = 0; x < player->width(); x += 2) {
                bool free = true;
                for (const QRect& r : player->Zones())
                    if (r.width() > 0 && r.adjusted(-1, -1, 1, 1).contains(x, y)) free = false;
                if (free) return {x, y};
            }
        // Records the failure without stopping the test, which then goes on with the point (0, 0).
        ADD_FAILURE() << "no free point";
        return {};
    }
    // Builds the wheel event by hand and sends it straight to the player, with the pointer over
    // the title. A delta of 120 is one notch of an ordinary wheel, and its sign gives the
    // direction.
    void wheel(int delta, Qt::KeyboardModifiers mods) {
        QWheelEvent event(QPointF(centre(ZONE_TITLE)),
                          QPointF(player->mapToGlobal(centre(ZONE_TITLE))), QPoint(),
                          QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(player.get(), &event);
    }
    bool logged(const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    // Members are destroyed in reverse order, so the player declared last goes before the app, the
    // bundle and the log that it or its parts refer to.
    CAppState app;
    CResourceModule bundle;
    Log log;
    RecordingEngine* engine = nullptr;
    RecordingPeers* peers = nullptr;
    FakeTimers* timers = nullptr;
    std::unique_ptr<CPlayerWnd> player;
};

// ---- The command table -----------------------------------------------------------------------

TEST_F(InputTest, EveryCommandReachesItsAction) {
    struct Row {
        UINT id;
        const char* line;
    };
    // Commands that lead to exactly one call outside the window. The library commands are passed
    // on with their own number.
    const Row rows[] = {
        {32782, "engine.PlayPrev"},
        {32784, "engine.PlayNext"},
        {32788, "engine.SetVolume 55"},
        {32789, "engine.SetVolume 45"},
        {32794, "peers.ToggleStayOnTop"},
        {32795, "peers.ShowPreferences"},
        {32792, "peers.UpdateDeviceVersionInfo"},
        {32778, "peers.EjectDevice"},
        {32779, "peers.CloseProgram"},
        {32873, "peers.LibraryCommand 32873"},
        {32874, "peers.LibraryCommand 32874"},
        {32875, "peers.LibraryCommand 32875"},
        {32876, "peers.LibraryCommand 32876"},
        {32877, "peers.LibraryCommand 32877"},
        {32796, "peers.LibraryCommand 32796"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        log.clear();
        // Set back for every row, so that a volume step of 5 gives 55 or 45 whichever rows ran
        // before.
        engine->volume = 50;
        player->OnCommand(r.id);
        // The whole log is compared, so a command that also caused a second call would fail here.
        EXPECT_EQ(log, Log{r.line});
    }
    // Toggles of the options.
    const OPTION_INFO& o = app.m_option;
    // The starting values are taken from the options rather than assumed, and each toggle is held
    // against its own start.
    const int repeat = o.m_nRepeat, random = o.m_bRandom, eq = o.m_bEQShow;
    player->OnCommand(32787);
    player->OnCommand(32786);
    player->OnCommand(32771);
    EXPECT_EQ(o.m_nRepeat, (repeat + 1) % 2);
    EXPECT_EQ(o.m_bRandom, (random + 1) % 2);
    EXPECT_EQ(o.m_bEQShow, eq ? 0 : 1);
    // A second call brings the equaliser back to its starting state before the next toggle is
    // tried.
    player->OnCommand(32771);
    const int viz = o.m_nVisualizationShow;
    player->OnCommand(32780);
    EXPECT_EQ(o.m_nVisualizationShow, viz ? 0 : 1);
    // Play and pause, with the pause blink.
    log.clear();
    // One command does both jobs, chosen by the engine's state: at 1 it pauses and starts the
    // blink timer, at 3 it plays and stops the timer.
    engine->active = 1;
    player->OnCommand(32783);
    EXPECT_TRUE(timers->IsRunning(TIMER_BLINK_HIDE));
    engine->active = 3;
    player->OnCommand(32783);
    EXPECT_FALSE(timers->IsRunning(TIMER_BLINK_HIDE));
    EXPECT_EQ(log, (Log{"engine.Pause 1", "engine.Play"}));
    // Seeks by ten seconds from the displayed position, never before 0 nor past the length.
    log.clear();
    // Three seeks of ten seconds: 5 - 10 would be -5 and gives 0, 195 + 10 would be 205 and gives
    // the length 200, and 50 + 10 gives 60 with no clamp.
    engine->position = 5;
    player->OnCommand(32872);
    engine->position = 195;
    player->OnCommand(32871);
    engine->position = 50;
    player->OnCommand(32871);
    EXPECT_EQ(log, (Log{"engine.Seek 0", "engine.Seek 200", "engine.Seek 60"}));
    // The playlist's own commands.
    std::vector<UINT> toList;
    // Two of the commands are handed to the list at once under other numbers, 32856 as 32838 and
    // 32859 as 32837. The third waits in the event queue and reaches the list after
    // processEvents().
    player->playlistCommand = [&](UINT id) { toList.push_back(id); };
    player->OnCommand(32856);
    player->OnCommand(32859);
    player->OnCommand(11006);
    EXPECT_EQ(toList, (std::vector<UINT>{32838, 32837})) << "11006 is posted";
    QApplication::processEvents();
    EXPECT_EQ(toList, (std::vector<UINT>{32838, 32837, 11006}));
}

TEST_F(InputTest, SkinCommandsAndExitFollowTheSkinListAndTheEnabledWindows) {
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    // S: is added to the drives already set, because the fixture's own drives must stay reachable.
    // The old string is put back at the end of the test.
    shelltest::useDrives(drives + ";S=" + dir.path() + ":fixed");
    for (const char* f : {"Blue.skin", "default.skin", "Red.skin", "notes.txt"})
        dir.write(f, "x");
    // Makes a folder whose name ends like a skin's. It must stay out of the list, as must
    // notes.txt, and default.skin too, since the Default skin has the menu entry 5000 to itself.
    dir.write("Folder.skin/inside", "x");
    player->SetSkinsFolder(u"S:");
    // Written in lower case although the file is Red.skin: the tick in the menu has to find the
    // skin without regard to case.
    app.m_option.m_strSkinName = u"red";
    std::unique_ptr<QMenu> menu = player->BuildContextMenu();
    ASSERT_TRUE(menu);
    std::set<std::u16string> skins(player->SkinList().begin(), player->SkinList().end());
    EXPECT_EQ(skins, (std::set<std::u16string>{u"Blue", u"Red"}));
    std::map<UINT, QAction*> commands;
    collect(*menu, commands);
    // The order in which the folder is listed is not fixed, so the place of Red is looked up. The
    // other skin is then at 1 - red, and its command is 5001 plus that place.
    const std::size_t red = player->SkinList()[0] == u"Red" ? 0 : 1;
    EXPECT_TRUE(commands.at(5001 + red)->isChecked());
    EXPECT_FALSE(commands.at(5001 + (1 - red))->isChecked());
    EXPECT_FALSE(commands.at(5000)->isChecked());
    // Two skins take the commands 5001 and 5002, so 5003 must not exist.
    EXPECT_EQ(commands.count(5003), 0u);

    log.clear();
    // Of these four commands two have an effect: 5003 is past the end of the list, and the second
    // 5000 asks for the default skin while it is already in use, which is noticed although the
    // option spells it in capitals.
    player->OnCommand(5001 + static_cast<UINT>(1 - red));
    player->OnCommand(5003);  // no such entry
    player->OnCommand(5000);
    app.m_option.m_strSkinName = u"DEFAULT";
    player->OnCommand(5000);  // already the default skin
    const std::string other = talmo::toUtf8(player->SkinList()[1 - red]);
    EXPECT_EQ(log, (Log{"peers.ChangeSkin " + other, "peers.ChangeSkin Default"}));

    // Exit and the close zone only while the windows are enabled.
    log.clear();
    // While the option says that the windows are disabled, neither the command nor a click on the
    // close zone may reach the program.
    app.m_option.m_bWindowsEnabled = 0;
    player->OnCommand(32779);
    click(ZONE_CLOSE);
    EXPECT_TRUE(log.empty());
    app.m_option.m_bWindowsEnabled = 1;
    click(ZONE_CLOSE);
    EXPECT_EQ(log, Log{"peers.CloseProgram"});
    shelltest::useDrives(drives);
}

TEST_F(InputTest, ContextMenuListsAtMostAThousandSkinsAndGreysByPlayerAndWindows) {
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";S=" + dir.path() + ":fixed");
    // Three files more than the menu takes. The first thousand get the commands 5001 to 6000, so
    // 6001 must be missing.
    for (int i = 0; i < 1003; ++i) {
        const std::string number = std::to_string(i);
        dir.write("s" + number + ".skin", "");
    }
    player->SetSkinsFolder(u"S:");
    for (const char* lang : {"Eng", "Kor"}) {
        SCOPED_TRACE(lang);
        // Declared inside the loop, so one language's bundle is gone before the next one is
        // loaded.
        CResourceModule module;
        ASSERT_TRUE(module.Load(*talmo::fs::toWindows(bundlePath(lang))));
        struct Case {
            int connected, transfer, enabled, stayTop;
            bool playerItems, exitItem;
        };
        // The device items need a connected device and no running transfer: (1, 0) allows them,
        // (0, 0) and (1, 1) do not. The exit item follows the windows-enabled option alone.
        for (const Case& c : {Case{1, 0, 1, 1, true, true}, Case{0, 0, 1, 0, false, true},
                              Case{1, 1, 0, 0, false, false}}) {
            peers->connected = c.connected;
            peers->transfer = c.transfer;
            app.m_option.m_bWindowsEnabled = c.enabled;
            app.m_option.m_bStayTop = c.stayTop;
            app.m_option.m_strSkinName = u"Default";
            std::unique_ptr<QMenu> menu = player->BuildContextMenu();
            ASSERT_TRUE(menu);
            std::map<UINT, QAction*> commands;
            collect(*menu, commands);
            EXPECT_EQ(player->SkinList().size(), 1000u);
            EXPECT_TRUE(commands.count(6000));
            EXPECT_FALSE(commands.count(6001));
            EXPECT_TRUE(commands.at(5000)->isChecked());
            EXPECT_EQ(commands.at(32794)->isChecked(), c.stayTop == 1);
            EXPECT_EQ(commands.at(32792)->isEnabled(), c.playerItems);
            EXPECT_EQ(commands.at(32778)->isEnabled(), c.playerItems);
            EXPECT_EQ(commands.at(32779)->isEnabled(), c.exitItem);
            // For the remaining commands it is enough that the menu holds them; whether they are
            // enabled or ticked is not looked at here.
            for (UINT id : {32783u, 32782u, 32784u, 32786u, 32787u, 32790u, 32771u, 32772u, 32780u,
                            32781u, 32795u})
                EXPECT_TRUE(commands.count(id)) << id;
        }
    }
    shelltest::useDrives(drives);
}

// ---- Keys ------------------------------------------------------------------------------------

TEST_F(InputTest, CtrlOOpensTheAddFilesDialogThroughTheListTableAndTheFramesOpen) {
    load(PlayerLayout::Extended);
    int asked = 0;
    // Takes the place of the file dialog, counts how often it is asked for and answers with two
    // files, so the row count shows whether each request went through.
    PlayerDialogs().openFiles = [&](const QString&, const QString& filter) {
        ++asked;
        EXPECT_TRUE(filter.contains("*.cda"));
        return QStringList{QStringLiteral("/tmp/a.mp3"), QStringLiteral("/tmp/b.wma")};
    };
    CPlaylistCtrl* list = player->PlaylistControl();
    // The list's key table is loaded by hand and the list given the focus, as the key press has to
    // travel through that table.
    list->LoadAccelerators();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(list->GetItemCount(), 2);
    // The frame's "open" reaches the same command.
    player->OnOpenCommand();
    EXPECT_EQ(asked, 2);
    // The same two files again give two more rows: the list does not drop repeated paths.
    EXPECT_EQ(list->GetItemCount(), 4);
    // Not while the windows are disabled.
    app.m_option.m_bWindowsEnabled = 0;
    // Two separate locks are tried in turn, first the option and then the disabled widget with the
    // option set back. Each alone must keep the dialog from opening, so the count stays at 2.
    player->OnOpenCommand();
    app.m_option.m_bWindowsEnabled = 1;
    player->setEnabled(false);
    player->OnOpenCommand();
    player->setEnabled(true);
    EXPECT_EQ(asked, 2);
}

TEST_F(InputTest, KeysTryTheListTablesWithTheListFocusedElseThePlayersTable) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    list->LoadAccelerators();
    for (const char16_t* f : {u"C:\\a.mp3", u"C:\\b.mp3"})
        player->AddFileToPlaylist(f);
    player->setFocus();
    log.clear();
    // With the focus on the player its own table decides. From position 0 the right arrow seeks to
    // 10, and with Ctrl it means the next song.
    EXPECT_TRUE(player->TranslateKey(Qt::Key_Space));
    EXPECT_TRUE(player->TranslateKey(Qt::Key_Right));
    EXPECT_TRUE(
        player->TranslateKey(QKeyCombination(Qt::ControlModifier, Qt::Key_Right).toCombined()));
    EXPECT_FALSE(player->TranslateKey(Qt::Key_Delete)) << "the list's key, not the player's";
    EXPECT_EQ(log, (Log{"engine.Play", "engine.Seek 10", "engine.PlayNext"}));
    // With the list focused: its arrows, its own table, then the player's; Ctrl with an arrow
    // is still the player's Next.
    list->setFocus();
    ASSERT_EQ(player->focusWidget(), list);
    log.clear();
    // False tells the caller that the key was not used up. With the list focused a plain arrow is
    // thus left for the list to move its selection.
    EXPECT_FALSE(player->TranslateKey(Qt::Key_Right));
    EXPECT_TRUE(
        player->TranslateKey(QKeyCombination(Qt::ControlModifier, Qt::Key_Right).toCombined()));
    // Delete works on the selection, so a row is selected first; of the two rows one is left.
    list->selectRow(0);
    EXPECT_TRUE(player->TranslateKey(Qt::Key_Delete));
    EXPECT_EQ(list->GetItemCount(), 1);
    // Space is not in the list's table and falls through to the player's, which starts playing.
    EXPECT_TRUE(player->TranslateKey(Qt::Key_Space));
    EXPECT_EQ(log, (Log{"engine.PlayNext", "engine.Play"}));
}

// ---- Mouse -----------------------------------------------------------------------------------

TEST_F(InputTest, AButtonActsOnReleaseEvenOutsideIt) {
    QTest::mousePress(player.get(), Qt::LeftButton, Qt::NoModifier, centre(ZONE_NEXT));
    // The press merely marks the button. The log stays empty until the release, and that release
    // counts for the pressed button even though it comes over the background.
    EXPECT_EQ(player->PressedZone(), ZONE_NEXT);
    EXPECT_TRUE(log.empty());
    QTest::mouseRelease(player.get(), Qt::LeftButton, Qt::NoModifier, background());
    EXPECT_EQ(log, Log{"engine.PlayNext"});
    EXPECT_EQ(player->PressedZone(), -1);
}

TEST_F(InputTest, PassiveZonesAndTheBackgroundDragTheWindowButtonsDoNot) {
    struct Case {
        int zone;
        bool drags;
    };
    // Zones that just show something drag the window, as does the background, written as -1. Zones
    // with an action of their own do not, and the left visual is one of those.
    for (const Case& c :
         {Case{ZONE_LOGO, true}, Case{ZONE_VISUAL_RIGHT, true}, Case{ZONE_TITLE, true},
          Case{ZONE_ARTIST, true}, Case{ZONE_TYPE, true}, Case{-1, true}, Case{ZONE_PLAY, false},
          Case{ZONE_VISUAL_LEFT, false}, Case{ZONE_MUTE, false}}) {
        SCOPED_TRACE(c.zone);
        const QPoint at = c.zone < 0 ? background() : centre(c.zone);
        QTest::mousePress(player.get(), Qt::LeftButton, Qt::NoModifier, at);
        // PressedZone() gives 33 during a window drag, whichever zone was pressed. The snapper
        // must agree with it, and the release ends both.
        EXPECT_EQ(player->PressedZone() == 33, c.drags);
        EXPECT_EQ(player->Snapper().IsDragging(), c.drags);
        QTest::mouseRelease(player.get(), Qt::LeftButton, Qt::NoModifier, at);
        EXPECT_EQ(player->PressedZone(), -1);
    }
}

TEST_F(InputTest, VolumeDragsContinuouslyPositionSeeksOnlyAtRelease) {
    const QRect v = player->Zones()[ZONE_VOLUME];
    const bool across = v.width() > v.height();
    // Turns a percentage into a point for either direction of the slider. A horizontal one grows
    // to the right; a vertical one grows upwards, so 20 percent lies 80 percent of the way down.
    auto volumeAt = [&](int percent) {
        return across ? QPoint(v.left() + v.width() * percent / 100, v.center().y())
                      : QPoint(v.center().x(), v.top() + v.height() * (100 - percent) / 100);
    };
    QTest::mousePress(player.get(), Qt::LeftButton, Qt::NoModifier, volumeAt(20));
    QTest::mouseMove(player.get(), volumeAt(60));
    // Read between the move and the release, which shows that the volume already follows the drag.
    // The tolerance of 3 allows for the rounding of pixels to percent.
    const int during = engine->volume;
    QTest::mouseRelease(player.get(), Qt::LeftButton, Qt::NoModifier, volumeAt(80));
    EXPECT_NEAR(during, 60, 3);
    EXPECT_NEAR(engine->volume, 80, 3);
    EXPECT_GE(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& s) { return s.rfind("engine.SetVolume", 0) == 0; }),
        3);

    log.clear();
    const QRect p = player->Zones()[ZONE_POSITION];
    ASSERT_GT(p.width(), p.height());
    // The volume slider acts at the press, the move and the release, hence at least three calls
    // above. The position slider shares the gesture but must log nothing until the release.
    const QPoint from(p.left() + p.width() / 4, p.center().y());
    const QPoint to(p.left() + p.width() / 2, p.center().y());
    QTest::mousePress(player.get(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(player.get(), to);
    EXPECT_TRUE(log.empty()) << "no seek while dragging";
    // The expected second is the pointer's share of the zone's width times the length. Half way
    // along a zone 100 pixels wide that is 200 * 50 / 100 = 100.
    EXPECT_EQ(engine->position, 200 * (to.x() - p.left()) / p.width()) << "the thumb follows";
    QTest::mouseRelease(player.get(), Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(log, Log{"engine.Seek " + std::to_string(200 * (to.x() - p.left()) / p.width())});
}

TEST_F(InputTest, TheWheelChangesTheVolumeAndWithCtrlSeeks) {
    // One notch changes the volume by 5: 50 becomes 55, and two notches down give 45. Shift does
    // not alter this, while Alt makes the wheel do nothing.
    wheel(120, Qt::NoModifier);
    EXPECT_EQ(engine->volume, 55);
    wheel(-120, Qt::ShiftModifier);
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(engine->volume, 45);
    wheel(-120, Qt::AltModifier);  // another key does nothing
    EXPECT_EQ(engine->volume, 45);
    log.clear();
    // With Ctrl one notch seeks ten seconds under the same limits as the keys: from 5 down to 0
    // and from 195 up to 200. The position is read back as well, so the displayed place has to
    // move along with the seek.
    engine->position = 5;
    wheel(-120, Qt::ControlModifier);
    EXPECT_EQ(engine->position, 0);
    engine->position = 195;
    wheel(120, Qt::ControlModifier);
    EXPECT_EQ(engine->position, 200);
    EXPECT_EQ(log, (Log{"engine.Seek 0", "engine.Seek 200"}));
    // Ctrl together with Shift is neither of the two gestures, so no third seek is logged.
    wheel(120, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(InputTest, ResizingClampsBetweenTheLayoutAndTheWorkAreaNormalDoesNotResize) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect work = screen->availableGeometry();
    const SKIN_MAIN_INFO& s = app.m_skinMain;
    struct Case {
        PlayerLayout layout;
        QPoint travel;
        int width, height;  // -1: unchanged
    };
    // The smallest sizes are those the skin gives for the layout: the mini layout has a least
    // width and the extended one a least height.
    const int miniW = s.MAIN_BODY.rect_mini.right - s.MAIN_BODY.rect_mini.left;
    const int exH = s.MAIN_BODY.rect_mainex.bottom - s.MAIN_BODY.rect_mainex.top;
    // Each layout grows in one direction. The mini one moves with the pointer between its own
    // width and the work area's, so 30 pixels of travel give 30 more. The extended one does the
    // same in height. A travel of 5000 runs into the limits.
    for (const Case& c : {Case{PlayerLayout::Mini, {-5000, 0}, miniW, -1},
                          Case{PlayerLayout::Mini, {5000, 0}, work.width(), -1},
                          Case{PlayerLayout::Mini, {30, 0}, miniW + 30, -1},
                          Case{PlayerLayout::Extended, {0, -5000}, -1, exH},
                          Case{PlayerLayout::Extended, {0, 5000}, -1, work.height()},
                          Case{PlayerLayout::Normal, {300, 300}, -1, -1}}) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        // Each case starts from the layout's own size.
        app.m_option.m_rcMini = app.m_option.m_rcMainEx = {0, 0, 0, 0};
        load(c.layout);
        const QRect size = player->Zones()[ZONE_SIZE];
        // A layout without a size zone has nothing to drag, and the case ends here.
        if (size.width() <= 0) continue;
        // Placed at the work area's top left corner, so the whole width or height of the work area
        // is available for growing.
        player->move(work.topLeft());
        const QSize before = player->size();
        // Sent with their screen points: the pointer may leave the window while resizing.
        auto send = [&](QEvent::Type type, QPoint local) {
            // The screen point is worked out from the zone's centre plus the distance moved, so it
            // stays right for local points far outside the window, such as those 5000 pixels away.
            const QPoint global = player->mapToGlobal(size.center()) + (local - size.center());
            // A mouse event names the button that changed and the buttons still held. A move has
            // no changed button but the left one held; a release has the left one changed and none
            // held.
            QMouseEvent event(type, QPointF(local), QPointF(global),
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                              type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                              Qt::NoModifier);
            QApplication::sendEvent(player.get(), &event);
        };
        send(QEvent::MouseButtonPress, size.center());
        EXPECT_EQ(player->IsResizing(), 1);
        send(QEvent::MouseMove, size.center() + c.travel);
        // A case's -1 stands for a side that must keep the size it had before the press.
        EXPECT_EQ(player->width(), c.width < 0 ? before.width() : c.width);
        EXPECT_EQ(player->height(), c.height < 0 ? before.height() : c.height);
        send(QEvent::MouseButtonRelease, size.center() + c.travel);
        EXPECT_EQ(player->IsResizing(), 0);
        EXPECT_EQ(player->PressedZone(), -1);
    }
}

TEST_F(InputTest, HoverOverASliderAwayFromItsThumbKeepsTheOtherZonesHighlight) {
    QTest::mouseMove(player.get(), centre(ZONE_PLAY));
    EXPECT_EQ(player->HoverZone(), ZONE_PLAY);
    player->repaint();  // the thumbs are placed by painting
    const QRect v = player->Zones()[ZONE_VOLUME];
    QPoint away;
    bool found = false;
    // Searches the volume zone for a point where the thumb is not under the pointer. The thumb's
    // place depends on the skin and the volume, so it is found by trying and not computed.
    for (int x = v.left(); x <= v.right() && !found; ++x)
        for (int y = v.top(); y <= v.bottom() && !found; ++y) {
            // Painting places the thumbs, so the window is painted before each move; otherwise the
            // hit test would use an old place.
            player->repaint();
            QTest::mouseMove(player.get(), QPoint(x, y));
            // The point counts when the slider itself is not highlighted and the play button still
            // is, although the pointer has left that button. This is the behaviour under test.
            if (player->VolumeState() == 0 && player->HoverZone() == ZONE_PLAY) {
                away = {x, y};
                found = true;
            }
        }
    ASSERT_TRUE(found) << "a point of the volume zone off its thumb";
    EXPECT_EQ(player->HoverZone(), ZONE_PLAY);
    // A move onto a plain button changes the highlight.
    QTest::mouseMove(player.get(), centre(ZONE_NEXT));
    EXPECT_EQ(player->HoverZone(), ZONE_NEXT);
}

TEST_F(InputTest, MuteRemembersTheVolumeOfThisRunOnly) {
    // Starting muted: nothing remembered yet, the first unmute gives 0.
    app.m_option.m_bMute = 1;
    // The engine's 40 is not taken as the remembered volume: nothing was muted during this run, so
    // unmuting gives 0.
    engine->volume = 40;
    player->OnCommand(32790);
    EXPECT_EQ(app.m_option.m_bMute, 0);
    EXPECT_EQ(engine->volume, 0);
    // Mute and unmute bring the volume back.
    engine->volume = 30;
    // This time the mute happens in the run itself, so 30 is remembered and comes back with the
    // second command.
    player->OnCommand(32790);
    EXPECT_EQ(app.m_option.m_bMute, 1);
    EXPECT_EQ(engine->volume, 0);
    player->OnCommand(32790);
    EXPECT_EQ(engine->volume, 30);
    // Any volume other than 0 clears mute: command, wheel, slider.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        player->OnCommand(32790);
        ASSERT_EQ(app.m_option.m_bMute, 1);
        if (way == 0) player->OnCommand(32788);
        if (way == 1) wheel(120, Qt::NoModifier);
        if (way == 2) click(ZONE_VOLUME);
        EXPECT_EQ(app.m_option.m_bMute, 0);
        EXPECT_NE(engine->volume, 0);
        // Muting and unmuting once more ends the pass with mute off, so the next pass starts from
        // a known state.
        player->OnCommand(32790);
        player->OnCommand(32790);
    }
}

TEST_F(InputTest, ZoneTooltipsFollowThePlayStateRemainAndLayout) {
    struct Row {
        int zone;
        UINT id;
    };
    // Zones whose text depends on nothing else: each has one string of the bundle. The zones whose
    // text changes with the state are checked one by one after the loop.
    for (const Row& r :
         {Row{ZONE_PL, 465}, Row{ZONE_MINI, 466}, Row{ZONE_HIDE, 467}, Row{ZONE_CLOSE, 468},
          Row{ZONE_EQ, 469}, Row{ZONE_VIZ, 470}, Row{ZONE_ML, 471}, Row{ZONE_SIZE, 472},
          Row{ZONE_PREV, 475}, Row{ZONE_NEXT, 476}, Row{ZONE_REPEAT, 477}, Row{ZONE_RANDOM, 478},
          Row{ZONE_ADD, 479}, Row{ZONE_SAVE, 480}, Row{ZONE_CLEAR, 481}, Row{ZONE_MUSICID, 483},
          Row{ZONE_VOLUME, 484}, Row{ZONE_MUTE, 485}})
        EXPECT_EQ(player->ZoneToolTip(r.zone), LoadResString(r.id)) << r.zone;
    // The play and pause texts are asked for with the engine in a state that fits the button: 0
    // for play, 2 for pause.
    engine->active = 0;
    EXPECT_EQ(player->ZoneToolTip(ZONE_PLAY), LoadResString(473));
    engine->active = 2;
    EXPECT_EQ(player->ZoneToolTip(ZONE_PAUSE), LoadResString(474));
    app.m_option.m_bRemain = 1;
    EXPECT_EQ(player->ZoneToolTip(ZONE_REMAIN), LoadResString(486));
    app.m_option.m_bRemain = 0;
    EXPECT_EQ(player->ZoneToolTip(ZONE_REMAIN), LoadResString(487));
    EXPECT_TRUE(player->ZoneToolTip(ZONE_PRESET).empty()) << "only in the mini layout";
    // The zone names are turned into int so that they can share one list with -1, the value for no
    // zone at all.
    for (int z : {int{ZONE_LOGO}, int{ZONE_TITLE}, int{ZONE_TIME}, -1})
        EXPECT_TRUE(player->ZoneToolTip(z).empty()) << z;
    // The preset zone had no text in the normal layout; the same zone gets one as soon as the mini
    // layout is loaded.
    load(PlayerLayout::Mini);
    EXPECT_EQ(player->ZoneToolTip(ZONE_PRESET), LoadResString(488));
}

// ---- Playlist button menus -------------------------------------------------------------------

TEST_F(InputTest, PlaylistButtonMenusGreyByRowsAndSelectionAndHopToTheNeighbour) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    // Builds the button's menu afresh on each call, since the greying is settled while the menu is
    // built. False covers both a greyed entry and a missing one.
    auto enabled = [&](int zone, UINT id) {
        std::unique_ptr<QMenu> menu = player->BuildPlaylistButtonMenu(zone);
        EXPECT_TRUE(menu);
        std::map<UINT, QAction*> commands;
        if (menu) collect(*menu, commands);
        return commands.count(id) && commands[id]->isEnabled();
    };
    EXPECT_TRUE(enabled(ZONE_ADD, 32852));
    // With an empty list adding is possible, but saving and clearing are greyed.
    EXPECT_FALSE(enabled(ZONE_SAVE, 32855));
    EXPECT_FALSE(enabled(ZONE_CLEAR, 32857));
    player->AddFileToPlaylist(u"C:\\a.mp3");
    // With the selection cleared, a row by itself enables saving and clearing the whole list.
    // Removing the selected rows and looking songs up stay greyed until selectRow(0) below.
    list->clearSelection();
    EXPECT_TRUE(enabled(ZONE_SAVE, 32854));
    EXPECT_TRUE(enabled(ZONE_CLEAR, 32857));
    EXPECT_FALSE(enabled(ZONE_CLEAR, 32856));
    EXPECT_FALSE(enabled(ZONE_MUSICID, 11006));
    list->selectRow(0);
    EXPECT_TRUE(enabled(ZONE_CLEAR, 32856));
    EXPECT_TRUE(enabled(ZONE_MUSICID, 11007));

    // Hopping: with the add menu open, the pointer over the save button closes it and opens
    // the save menu 1 ms later.
    std::vector<int> opened;
    // Takes the place of showing the menu, which would otherwise wait for the user. The first call
    // plays a pointer moving over the save button, the second does nothing, and 0 means that no
    // item was chosen.
    player->trackMenu = [&](QMenu&, QPoint) -> UINT {
        opened.push_back(player->MenuZone());
        EXPECT_TRUE(player->IsHoverTracking());
        if (opened.size() == 1) {
            const QPoint over = player->mapToGlobal(centre(ZONE_SAVE));
            // The hook works with screen coordinates, so the zone's centre is converted first.
            // After the call the hover tracking is off, which marks the add menu as closing.
            player->OnHookMouseMove(over.x(), over.y());
            EXPECT_FALSE(player->IsHoverTracking());
        }
        return 0;
    };
    click(ZONE_ADD);
    // The second menu is not opened from inside the first: a timer is left running, and one
    // millisecond later it opens the save menu and stops.
    EXPECT_EQ(opened, std::vector<int>{ZONE_ADD});
    ASSERT_TRUE(timers->IsRunning(IDT_PLAYER_HOVER));
    timers->Advance(1);
    EXPECT_EQ(opened, (std::vector<int>{ZONE_ADD, ZONE_SAVE}));
    EXPECT_FALSE(timers->IsRunning(IDT_PLAYER_HOVER));
    // A move over the same button, or with no menu open, does nothing.
    player->OnHookMouseMove(0, 0);
    EXPECT_FALSE(timers->IsRunning(IDT_PLAYER_HOVER));
    // A chosen item runs.
    player->trackMenu = [](QMenu&, QPoint) -> UINT { return 32857; };
    // The hook's return value is treated as the chosen command, here the one that clears the whole
    // list, so no row is left.
    click(ZONE_CLEAR);
    EXPECT_EQ(list->GetItemCount(), 0);
}

// ---- Preset menu, drops, saving --------------------------------------------------------------

TEST_F(InputTest, PresetMenuListsReadableFilesAndCountsUnreadableOnes) {
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed");
    player->SetPresetsFolder(u"Q:\\Presets");
    // A null menu stands for nothing to offer. A missing folder and a folder without preset files
    // give the same answer.
    EXPECT_EQ(player->BuildPresetMenu(), nullptr) << "no Presets folder";
    dir.write("Presets/readme.txt", "x");
    EXPECT_EQ(player->BuildPresetMenu(), nullptr) << "no preset file";
    dir.write("Presets/a.eqp", "[PRESET_NAME]\r\nname = Alpha\r\n");
    dir.write("Presets/b.eqp", "");
    dir.write("Presets/c.eqp", "[PRESET_NAME]\r\nname = Gamma\r\n");
    // Takes the read permission away so that opening the file fails. A user with id 0 can read it
    // all the same, which is why the expected count of entries further down depends on geteuid().
    ASSERT_EQ(shelltest::run("chmod 000 " + shelltest::quote(dir.path("Presets/b.eqp"))).status, 0);
    std::unique_ptr<QMenu> menu = player->BuildPresetMenu();
    ASSERT_TRUE(menu);
    const auto& map = player->PresetMenuMap();
    // The unreadable file still takes a number in the map although it gets no menu entry. Three
    // files use the numbers 0 to 2, so the command 30003 must not exist.
    ASSERT_EQ(map.size(), 3u);
    std::map<UINT, QAction*> commands;
    collect(*menu, commands);
    EXPECT_EQ(commands.count(30000 + 3), 0u);
    std::map<std::u16string, UINT> byName;
    for (auto& [id, action] : commands)
        byName[action->text().toStdU16String()] = id;
    const bool readable = ::geteuid() != 0;
    EXPECT_EQ(commands.size(), readable ? 2u : 3u);
    // The order of the files is not fixed, so each command is checked through the map: number n
    // belongs to command 30000 + n, with gaps where a file could not be read.
    for (const auto& [count, path] : map) {
        if (path.ends_with(u"a.eqp")) {
            EXPECT_EQ(byName[u"Alpha"], 30000u + count);
        }
        if (path.ends_with(u"c.eqp")) {
            EXPECT_EQ(byName[u"Gamma"], 30000u + count);
        }
    }
    // Choosing an item loads its file; the map is emptied.
    std::u16string loaded;
    player->loadPreset = [&](const std::u16string& p) { loaded = p; };
    const UINT gamma = byName[u"Gamma"];
    // Copied before the command runs, because choosing an item empties the map that holds the
    // path.
    const std::u16string gammaPath = map.at(static_cast<int>(gamma - 30000));
    player->OnCommand(gamma);
    EXPECT_EQ(loaded, gammaPath);
    EXPECT_TRUE(player->PresetMenuMap().empty());
    shelltest::run("chmod 644 " + shelltest::quote(dir.path("Presets/b.eqp")));
    shelltest::useDrives(drives);
}

// Preset names are shown as written: an '&' in a name is no access-key mark, and choosing the
// entry loads that preset's file.
TEST_F(InputTest, PresetNamesWithAmpersandsShowAsWritten) {
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed");
    player->SetPresetsFolder(u"Q:\\Presets");
    // An ampersand in the middle, two in a row, and one at the very end, where no letter follows
    // it.
    const std::map<std::string, std::u16string> presets = {
        {"rnb.eqp", u"R&B"}, {"rock.eqp", u"Rock && Roll"}, {"end.eqp", u"Drum&"}};
    for (const auto& [file, name] : presets)
        dir.write("Presets/" + file, "[PRESET_NAME]\r\nname = " + shelltest::n(name) + "\r\n");
    std::unique_ptr<QMenu> menu = player->BuildPresetMenu();
    ASSERT_TRUE(menu);
    std::map<UINT, QAction*> commands;
    collect(*menu, commands);
    std::map<std::u16string, UINT> shown;
    for (auto& [id, action] : commands) {
        // What the menu draws, and the key it would answer to.
        shown[action->iconText().toStdU16String()] = id;
        // In a Qt menu a single '&' marks the next letter as the access key, so a text "R&B" would
        // answer to Alt+B. Written as "R&&B" it has no such key and is drawn with one ampersand.
        EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty())
            << action->text().toStdString();
    }
    for (const auto& [file, name] : presets) {
        SCOPED_TRACE(file);
        ASSERT_EQ(shown.count(name), 1u);
        std::u16string loaded;
        player->loadPreset = [&](const std::u16string& p) { loaded = p; };
        const UINT id = shown[name];
        // The path is looked up before the command, which empties the map, and its ending shows
        // that the entry belongs to this preset's file.
        const std::u16string path = player->PresetMenuMap().at(static_cast<int>(id - 30000));
        EXPECT_TRUE(path.ends_with(shelltest::u(file)));
        player->OnCommand(id);
        EXPECT_EQ(loaded, path);
        // Building the menu again refills the map that the command emptied. The ids in shown come
        // from the first menu, so this relies on the files getting the same numbers each time.
        menu = player->BuildPresetMenu();
    }
    shelltest::useDrives(drives);
}

TEST_F(InputTest, DropsTakeFoldersRecursivelyAndSupportedFilesUnlessTheFrameIsBusy) {
    load(PlayerLayout::Extended);
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";T=" + dir.path() + ":fixed");
    dir.write("music/a.mp3", "");
    dir.write("music/deep/b.wav", "");
    dir.write("music/deep/c.txt", "");
    dir.write("x.pls", "[playlist]\nNumberOfEntries=0\n");
    dir.write("y.doc", "");
    // Sends the drag's arrival and then the drop, in the order a real drag has. The data names a
    // folder, a file of no supported type and a playlist, as local paths of the test machine.
    auto drop = [&] {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.path("music"))),
                      QUrl::fromLocalFile(QString::fromStdString(dir.path("y.doc"))),
                      QUrl::fromLocalFile(QString::fromStdString(dir.path("x.pls")))});
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(player.get(), &enter);
        QApplication::sendEvent(player.get(), &event);
    };
    // While the frame is disabled the same drop must leave the list empty, which shows that the
    // rows further down come from the second drop.
    peers->frameEnabled = false;
    drop();
    EXPECT_EQ(player->GetPlaylistCount(), 0);
    peers->frameEnabled = true;
    drop();
    // Collected in a set because the order in which folders are walked is not part of the test.
    // The text file in the deep folder and y.doc are left out, and x.pls adds nothing as it has no
    // entries.
    std::set<std::u16string> paths;
    CPlaylistCtrl* list = player->PlaylistControl();
    for (int r = 0; r < list->GetItemCount(); ++r)
        paths.insert(list->FindSongItem(r)->m_strPath);
    EXPECT_EQ(paths, (std::set<std::u16string>{u"T:\\music\\a.mp3", u"T:\\music\\deep\\b.wav"}))
        << "an empty playlist file adds no row";
    shelltest::useDrives(drives);
}

TEST_F(InputTest, SavingThePlaylistPicksTheWriterByTheEnding) {
    load(PlayerLayout::Extended);
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";T=" + dir.path() + ":fixed");
    for (const char16_t* f : {u"C:\\a.mp3", u"C:\\b.mp3"})
        player->AddFileToPlaylist(f);
    // The capital M3U checks that the ending is compared without regard to case; .txt belongs to
    // no writer.
    for (const char* name : {"list.M3U", "list.pls", "list.xml", "list.txt"}) {
        SCOPED_TRACE(name);
        // The dialog hook answers with a path of the test machine, while the file is read back
        // through the mapped drive T:, so the path has to survive the conversion to a drive path.
        PlayerDialogs().saveFile = [&](const QString&, const QString& filter) {
            EXPECT_TRUE(filter.contains("*.pls"));
            return QString::fromStdString(dir.path(name));
        };
        player->OnCommand(32855);
        SongList read;
        const std::u16string path = u"T:\\" + shelltest::u(name);
        // An existence check comes first, because for list.txt no file is expected and reading it
        // would fail.
        const std::string text = std::filesystem::exists(dir.path(name)) ? dir.read(name) : "";
        if (std::string(name) == "list.txt") {
            EXPECT_TRUE(text.empty()) << "another ending writes nothing";
            continue;
        }
        if (std::string(name) == "list.xml")
            CPlaylistFile().ReadXML(path, read);
        else if (std::string(name) == "list.M3U")
            CPlaylistFile().ReadM3U(path, read);
        else
            CPlaylistFile().ReadPLS(path, read);
        // Fatal, because the next line reads the second song. Both rows have to come back from
        // each format.
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[1]->m_strPath, u"C:\\b.mp3");
    }
    shelltest::useDrives(drives);
}

// In the save dialog the chosen file type gives a name typed without an extension its extension.
TEST_F(InputTest, SavingThePlaylistTakesTheChosenTypesExtension) {
    load(PlayerLayout::Extended);
    shelltest::TempDir dir;
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    shelltest::useDrives(drives + ";T=" + dir.path() + ":fixed");
    for (const char16_t* f : {u"C:\\a.mp3", u"C:\\b.mp3"})
        player->AddFileToPlaylist(f);
    // An empty hook makes the command open the real dialog, which is then answered from outside.
    PlayerDialogs().saveFile = nullptr;  // the real dialog
    // The type is the place of the entry in the dialog's filter list. The type 0, XML, is tried
    // last, so it is chosen after others and not just left as the dialog's starting state.
    const struct {
        int type;
        const char* written;
    } cases[] = {{1, "mine.m3u"}, {2, "mine.pls"}, {0, "mine.xml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Shared with the code that answers the dialog, which sets it once a dialog has come up.
        // If it stays false, no dialog was shown.
        auto seen = std::make_shared<bool>(false);
        // The answer is arranged before the command, since the command does not return until the
        // dialog is closed. The name is given without an extension, so the written file shows
        // which one was added.
        shelltest::AnswerNextSaveDialog(c.type, QString::fromStdString(dir.path("mine")), seen);
        player->OnCommand(32855);
        ASSERT_TRUE(*seen);
        ASSERT_TRUE(std::filesystem::exists(dir.path(c.written)));
        SongList read;
        const std::u16string path = u"T:\\" + shelltest::u(c.written);
        if (c.type == 0)
            CPlaylistFile().ReadXML(path, read);
        else if (c.type == 1)
            CPlaylistFile().ReadM3U(path, read);
        else
            CPlaylistFile().ReadPLS(path, read);
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[1]->m_strPath, u"C:\\b.mp3");
        // Removed after reading, so that a file found in a later pass was written in that pass.
        std::filesystem::remove(dir.path(c.written));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("mine.xml")));
    shelltest::useDrives(drives);
}

// ---- Messages --------------------------------------------------------------------------------

TEST_F(InputTest, PrivateMessagesArriveOnThePlayersMessageWindow) {
    // The messages are sent to the window handle and not to HandleMessage(), which checks that the
    // handle really leads to the player.
    HWND window = player->GetSafeHwnd();
    ASSERT_TRUE(window);
    EXPECT_EQ(SendMessageW(window, WM_USER + 3001, 0, 0), 0);
    // The parameter is the new value itself and not a request to toggle, so 1 turns random on
    // whatever it was before.
    SendMessageW(window, WM_USER + 5005, 1, 0);
    EXPECT_EQ(app.m_option.m_bRandom, 1);
    SendMessageW(window, WM_USER + 5006, 0, 0);
    EXPECT_EQ(app.m_option.m_nRepeat, 0);
    int genre = -1;
    player->genrePreset = [&](int c) { genre = c; };
    SendMessageW(window, WM_USER + 10007, 4, 0);
    EXPECT_EQ(genre, 4);
    log.clear();
    SendMessageW(window, WM_USER + 5003, 0, 0);
    SendMessageW(window, WM_USER + 5004, 0, 0);
    // A row of -1 means to stop; the engine receives a stop with fade 1 and no attempt to play a
    // row.
    SendMessageW(window, WM_USER + 5000, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(log, (Log{"engine.PlayNext", "engine.PlayPrev", "engine.Stop 1"}));
    // A row that cannot be played skips to the next.
    log.clear();
    // The engine refuses the row, and the player answers by going on to the next song.
    engine->playIndexResult = -1;
    SendMessageW(window, WM_USER + 5000, 3, 0);
    // Pumped several times, so that a step which was queued and not called directly has been
    // carried out before the log is compared.
    for (int i = 0; i < 5; ++i)
        PumpWaitingMessages(0);
    EXPECT_EQ(log, (Log{"engine.PlayIndex 3", "engine.PlayNext"}));
}

// ---- A song whose file is gone ---------------------------------------------------------------

// The program's engine behind the player window: the song's end and the steps reach the window's
// message window, the refusals are told in the program's message boxes, and the sound goes to a
// null output that plays in real time.
class WindowEngineHost : public IEngineHost {
  public:
    // Keeps references to the app and the player. The fixture therefore makes the host after the
    // player and lets it go after the engine that calls it.
    WindowEngineHost(CAppState& app, CPlayerWnd& player) : app_(app), player_(player) {}
    OPTION_INFO& Options() override { return app_.m_option; }
    IEnginePlaylist* Playlist() override { return player_.GetPlaylistCtrl(); }
    int MessageBox(UINT id, UINT style) override { return AppMessageBox(id, style); }
    int MessageText(const std::u16string& text, UINT style) override {
        return AppMessageBox(text, style);
    }
    std::u16string String(UINT id) override { return LoadResString(id); }
    void SetWaitCursor(bool) override {}
    // Posts and does not wait, so the engine goes on at once and the player handles the message
    // when the queue is pumped.
    void PostToPlayer(UINT msg, WPARAM wParam, LPARAM lParam) override {
        PostMessageW(player_.GetSafeHwnd(), msg, wParam, lParam);
    }
    void ShowPosition(std::int64_t) override {}
    void RefreshPlayer() override { player_.InvalidateStateArea(); }
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t) override { return -1; }
    CMusicDB* MusicDB() override { return nullptr; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 0; }
    std::u16string TagValue(const char16_t* list, const std::u16string& key) override {
        return CAppState::GetTagValue(list, key);
    }
    HRESULT CDArrived(char16_t) override { return S_OK; }
    HRESULT CDRemoved(char16_t) override { return S_OK; }
    void RemoveDriveSongs(char16_t) override {}
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        error = 0;
        return talmo::audio::openNullOutput({true, ""});
    }

  private:
    CAppState& app_;
    CPlayerWnd& player_;
};

// Joins the real player window to the real audio engine, for tests of what happens at a song's
// end. The host passes calls from the engine to the window, and the files lie in a temporary
// folder mapped to Q:. The timers of the window are fakes that no test here advances; the engine
// plays in real time.
class GoneSongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(bundlePath("Eng"))));
        // With this variable set, message boxes are answered without being shown. These tests have
        // to see a real box on the screen.
        unsetenv("TALMO_MESSAGE_ANSWER");
        drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
        shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed");
        player = playertest::MakePlayer(app, MakeEngineDisplay(app), std::make_unique<FakeTimers>(),
                                        TRUE);
        ASSERT_TRUE(player->Create(nullptr));
        host = std::make_unique<WindowEngineHost>(app, *player);
        engine = new CAudioEngine(*host);
        // The app takes over the engine; the raw pointer is kept for the tests and is good until
        // the app's pointer is reset in TearDown.
        app.m_audioEngine.reset(engine);
        ASSERT_TRUE(engine->Init(nullptr));
    }
    void TearDown() override {
        // The engine goes before the playlist it plays.
        if (app.m_audioEngine) app.m_audioEngine->Release();
        app.m_audioEngine.reset();
        if (player) player->Destroy();
        player.reset();
        host.reset();
        shelltest::useDrives(drives);
    }
    // Makes a real MP3 file with a tone of the given length, in mono at a low bit rate, so that
    // even the long one stays small. The assertion leaves just this helper and not the test that
    // called it.
    void tone(const std::string& name, int seconds) {
        ASSERT_EQ(shelltest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" +
                                 std::to_string(seconds) + " -ac 1 -c:a libmp3lame -b:a 32k " +
                                 shelltest::quote(dir.path(name)))
                      .status,
                  0);
    }

    shelltest::TempDir dir;
    std::string drives;
    CAppState app;
    CResourceModule bundle;
    std::unique_ptr<CPlayerWnd> player;
    std::unique_ptr<WindowEngineHost> host;
    CAudioEngine* engine = nullptr;
};

// A song's end that comes to a file gone from the list (in its middle, or at its wrap) passes it
// at once: the song after it already plays while the box that names the gone file waits for its
// answer.
TEST_F(GoneSongTest, TheNextSongPlaysWhileTheBoxOfAGoneOneWaits) {
    // One second brings the song's end quickly. The 300 seconds are longer than the wait below, so
    // the long song cannot end by itself before the check.
    tone("short.mp3", 1);
    tone("long.mp3", 300);
    // Random off makes the next row predictable, and repeat is needed for the second case, where
    // the list goes from its last row back to the first.
    app.m_option.m_bRandom = 0;
    app.m_option.m_nRepeat = 0;  // around the list
    // In the first case row 0 ends, row 1 is gone and row 2 must play. In the second row 2 ends,
    // the list wraps to row 0, which is gone, and row 1 must play.
    const struct {
        const char* what;
        std::vector<std::string> rows;
        int first, next, gone;
    } cases[] = {
        {"a middle entry", {"short.mp3", "gone1.mp3", "long.mp3"}, 0, 2, 1},
        {"the list's wrap", {"gone2.mp3", "long.mp3", "short.mp3"}, 2, 1, 0},
    };
    CPlaylistCtrl* list = player->GetPlaylistCtrl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine is stopped before the list is emptied, so it does not hold a row that is
        // being removed.
        engine->Stop(0);
        list->RemoveAll();
        for (const std::string& row : c.rows)
            list->AddFile(u"Q:\\" + talmo::toUtf16(row));
        ASSERT_EQ(list->GetItemCount(), 3);
        // What the box's reader could hear: looked at once the box shows, before it is answered.
        struct Seen {
            bool box = false;
            int playing = -1, active = 0;
            std::u16string text;
        } seen;
        // The message box runs its own event loop and the test's code waits under it. A timer
        // still fires there, so it can look at the box and close it.
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Waits for a box that is really visible and takes the first one only, so a later box
            // cannot overwrite what was seen.
            if (seen.box || !box || !box->isVisible()) return;
            // The row and the engine's state are noted before the box is closed; afterwards they
            // would no longer show what plays while the box waits.
            seen = {true, list->GetPlayingIndex(), engine->ChannelIsActive(),
                    box->text().toStdU16String()};
            box->done(QMessageBox::Ok);
        });
        look.start(5);
        // A successful start returns the row itself, so another value means that the first song
        // did not begin.
        ASSERT_EQ(engine->PlayIndex(c.first), c.first);
        // A limit on the wait, so that a box which does not appear becomes a failed test and not
        // an endless one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!seen.box && std::chrono::steady_clock::now() < until)
            PumpWaitingMessages(0);
        look.stop();
        ASSERT_TRUE(seen.box) << "no box named the gone file";
        // The box names the file by its path on the test machine and not by its Q: path, so that
        // is what is searched for.
        EXPECT_NE(seen.text.find(talmo::toUtf16(dir.path(c.rows[c.gone]))), std::u16string::npos)
            << talmo::toUtf8(seen.text);
        EXPECT_EQ(seen.playing, c.next) << "the row playing under the box";
        EXPECT_EQ(seen.active, 1) << "the song after the gone one did not play under the box";
    }
    engine->Stop(0);
}

// ---- The equaliser ---------------------------------------------------------------------------

class EqTest : public InputTest {
  protected:
    void SetUp() override {
        // The base set-up makes the player first, and the equaliser window is opened from it
        // afterwards.
        InputTest::SetUp();
        drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
        shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed");
        player->SetPresetsFolder(u"Q:\\Presets");
        // Message boxes leave their text in this file, which traced() reads. The prepared answer
        // keeps a box from waiting for a user.
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        load(PlayerLayout::Normal);
        // The option is set to 0 before the toggle, so the toggle opens the window whatever the
        // default is.
        app.m_option.m_bEQShow = 0;
        player->ToggleEQWindow();
        eq = player->EqualizerWnd();
        ASSERT_TRUE(eq);
        ASSERT_TRUE(eq->isVisible());
    }
    // The variables would reach the tests after this one and are removed first. The player with
    // its equaliser window is closed last by the base class.
    void TearDown() override {
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        shelltest::useDrives(drives);
        InputTest::TearDown();
    }
    // Without a message there is no trace file yet, and the empty string stands for that.
    std::string traced() const {
        return std::filesystem::exists(dir.path("trace.txt")) ? dir.read("trace.txt") : "";
    }
    // Writes a preset in the program's own format. The values are given as ready lines such as
    // "eq1 = 2" with their line ends, so a test can leave bands out.
    void preset(const std::string& file, const std::string& name, const std::string& cls, int type,
                const std::string& values) {
        dir.write("Presets/" + file, "[PRESET_NAME]\r\nname = " + name + "\r\nclass = " + cls +
                                         "\r\ntype = " + std::to_string(type) +
                                         "\r\n[PRESET_VALUE]\r\n" + values);
    }
    // A point of band zone `zone` whose value is `v`.
    QPoint pointFor(int zone, int v) {
        const QRect r = eq->Zone(zone);
        // A height of 48 maps offset 24 to 24 * 24 / 48 = 12. The largest offset is one less than
        // the height, so the result stays below 24: this helper reaches the values 0 to 23, and 24
        // ends in the failure below.
        for (int dy = 0; dy < r.height(); ++dy)
            if (dy * 24 / r.height() == v) return {r.center().x(), r.top() + dy};
        ADD_FAILURE() << "no point for " << v;
        return r.center();
    }
    // A copy, so a test can keep the bands as they were and compare them after a later change.
    std::array<int, 10> bands() const {
        std::array<int, 10> b{};
        std::copy(std::begin(app.m_option.m_nEQ), std::end(app.m_option.m_nEQ), b.begin());
        return b;
    }
    std::array<int, 10> custom() const {
        std::array<int, 10> b{};
        std::copy(std::begin(app.m_option.m_nCustomEQ), std::end(app.m_option.m_nCustomEQ),
                  b.begin());
        return b;
    }

    shelltest::TempDir dir;
    std::string drives;
    CEqualizerWnd* eq = nullptr;
};

TEST_F(EqTest, ASavedPresetIsTheFileOfTheFormatAndReadsBack) {
    // The values hold both ends, 0 and 24, and the centre 12, and nearly all differ, so bands
    // written in the wrong order would be noticed.
    const int values[10] = {3, 12, 24, 0, 5, 6, 7, 8, 9, 10};
    std::copy(std::begin(values), std::end(values), app.m_option.m_nEQ);
    eq->SavePresetAs(u"Mine");
    // The backslashes are doubled because printf in the shell turns \r\n into the line ends. The
    // expected file is thus made without the program's own writer.
    std::string lines =
        "[PRESET_NAME]\\r\\nname = Mine\\r\\nclass = Custom\\r\\ntype = 0\\r\\n"
        "[PRESET_VALUE]\\r\\n";
    for (int i = 0; i < 10; ++i)
        lines += "eq" + std::to_string(i + 1) + " = " + std::to_string(values[i]) + "\\r\\n";
    ASSERT_EQ(
        shelltest::run("printf '" + lines + "' > " + shelltest::quote(dir.path("made.eqp"))).status,
        0);
    // Compared byte by byte, so spacing, line ends and the order of the lines all count.
    EXPECT_TRUE(shelltest::same(dir.path("Presets/Mine.eqp"), dir.path("made.eqp")))
        << dir.read("Presets/Mine.eqp");
    EqPreset back;
    ASSERT_TRUE(ReadEqPreset(u"Q:\\Presets\\Mine.eqp", back));
    EXPECT_EQ(back.name, u"Mine");
    EXPECT_EQ(back.presetClass, u"Custom");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(back.values[i], values[i]);
    EXPECT_EQ(app.m_option.m_strPreset, u"Mine");
    EXPECT_EQ(app.m_option.m_nPresetIndex, 0);
    // The list is refreshed by saving and the new preset becomes the current one, at the end of
    // the map.
    EXPECT_EQ(eq->CurrentPresetIndex(), static_cast<int>(eq->PresetMap().size()) - 1);
    // A name is one file name in the folder, never a path; "." and ".." are refused.
    eq->SavePresetAs(u"..");
    eq->SavePresetAs(u"../../escape");
    // Neither name may leave a file outside the folder. The count of 2 shows that the first was
    // refused and that the second became an ordinary file name beside Mine.eqp.
    EXPECT_FALSE(std::filesystem::exists(dir.path("escape.eqp")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("Presets/...eqp")));
    EXPECT_EQ(ListEqPresetFiles(u"Q:\\Presets").size(), 2u);
}

TEST_F(EqTest, SlidersSnapToTheCentreAndOneDragSweepsTheBands) {
    // The values next to the centre, 11 and 13, become 12, and 12 stays. 3 is far enough away to
    // be kept. Zone 5 is the first band, so zone minus 5 gives the band.
    for (int v : {11, 13, 12, 3}) {
        SCOPED_TRACE(v);
        const QPoint at = pointFor(5, v);
        QTest::mousePress(eq, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(eq, Qt::LeftButton, Qt::NoModifier, at);
        EXPECT_EQ(app.m_option.m_nEQ[0], v == 11 || v == 13 ? 12 : v);
    }
    const QPoint start = pointFor(5, 20);
    // One press followed by moves over the next three bands, with no release in between. The
    // targets are 20 - 6 = 14, 20 - 7 = 13 and 20 - 8 = 12, and 13 snaps to 12.
    QTest::mousePress(eq, Qt::LeftButton, Qt::NoModifier, start);
    for (int zone : {6, 7, 8}) {
        const QPoint at = pointFor(zone, 20 - zone);
        QTest::mouseMove(eq, at);
    }
    QTest::mouseRelease(eq, Qt::LeftButton, Qt::NoModifier, pointFor(8, 12));
    EXPECT_EQ(app.m_option.m_nEQ[0], 20);
    EXPECT_EQ(app.m_option.m_nEQ[1], 14);
    EXPECT_EQ(app.m_option.m_nEQ[2], 12) << "13 snaps";
    EXPECT_EQ(app.m_option.m_nEQ[3], 12);
    // The pointer did not reach the fifth band, which still has the value it started with.
    EXPECT_EQ(app.m_option.m_nEQ[4], 12) << "not passed over";
    EXPECT_EQ(engine->bandCalls.empty(), false);
}

TEST_F(EqTest, AManualChangeMarksCustomAndCustomRestoresIt) {
    // Just two bands are named in the file, so the test can see what loading does to the other
    // eight.
    preset("rock.eqp", "Rock Hits", "Rock", 1, "eq1 = 2\r\neq2 = 22\r\n");
    eq->RefreshPresetList();
    const QPoint at = pointFor(9, 4);
    QTest::mouseClick(eq, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(app.m_option.m_strPreset, u"Custom");
    EXPECT_EQ(app.m_option.m_nPresetIndex, 0);
    // Kept for the comparison further down: the hand-made values must be stored as the custom set
    // and survive the loading of another preset.
    const std::array<int, 10> mine = bands();
    EXPECT_EQ(custom(), mine);
    EXPECT_EQ(mine[4], 4);
    // Another preset glides in; a band it does not name keeps its value.
    eq->LoadPreset(u"Q:\\Presets\\rock.eqp", 1);
    // A glide moves one step every 50 ms and the longest possible way is 24 steps, from one end to
    // the other. One more tick makes sure that the last step is done.
    timers->Advance(24 * 50 + 50);
    EXPECT_EQ(app.m_option.m_strPreset, u"Rock Hits");
    EXPECT_EQ(app.m_option.m_nPresetIndex, 8);
    EXPECT_EQ(app.m_option.m_nEQ[0], 2);
    EXPECT_EQ(app.m_option.m_nEQ[1], 22);
    EXPECT_EQ(app.m_option.m_nEQ[4], 4);
    EXPECT_EQ(custom(), mine) << "loading a preset keeps the custom values";
    // The word Custom stands where a path would be and brings back the stored set, not a file.
    eq->LoadPreset(u"Custom", 0);
    timers->Advance(24 * 50 + 50);
    EXPECT_EQ(bands(), mine);
    // Reset: every band and custom value 12.
    eq->Reset();
    // Reset glides too, so the bands are compared after the longest glide. The custom set is
    // levelled as well, which means the earlier hand-made values are gone.
    timers->Advance(24 * 50 + 50);
    EXPECT_EQ(bands(), (std::array<int, 10>{12, 12, 12, 12, 12, 12, 12, 12, 12, 12}));
    EXPECT_EQ(custom(), bands());
    EXPECT_EQ(app.m_option.m_strPreset, u"Custom");
}

TEST_F(EqTest, GlidesMoveOneStepEvery50MsAndTheEngineFollows) {
    preset("a.eqp", "Low", "Custom", 0, "eq1 = 9\r\neq2 = 14\r\n");
    // Opening the window may already have told the engine about bands, and the counts below must
    // cover this glide alone.
    engine->bandCalls.clear();
    eq->LoadPreset(u"Q:\\Presets\\a.eqp", 0);
    EXPECT_EQ(app.m_option.m_nEQ[0], 12) << "nothing moves before the first tick";
    std::vector<int> seen;
    // Four ticks for a way of three steps: 12 goes to 11, 10 and 9, and the fourth tick must leave
    // it at 9.
    for (int step = 0; step < 4; ++step) {
        timers->Advance(50);
        seen.push_back(app.m_option.m_nEQ[0]);
    }
    EXPECT_EQ(seen, (std::vector<int>{11, 10, 9, 9}));
    EXPECT_EQ(app.m_option.m_nEQ[1], 14);
    // When a band arrives, its timer ends and its target goes back to 0, so no tick is left
    // running for it.
    EXPECT_FALSE(timers->IsRunning(IDT_EQ_BAND_FIRST));
    EXPECT_EQ(eq->GlideTarget(0), 0);
    // The engine heard each step of bands 1 and 2 and nothing of the others.
    EXPECT_EQ(std::count(engine->bandCalls.begin(), engine->bandCalls.end(), 0), 3);
    // The first band takes three steps from 12 to 9 and the second takes two from 12 to 14. Five
    // calls in total mean that no resting band was sent again.
    EXPECT_EQ(std::count(engine->bandCalls.begin(), engine->bandCalls.end(), 1), 2);
    EXPECT_EQ(engine->bandCalls.size(), 5u);
}

TEST_F(EqTest, GenreClassesTakeTheirFirstTypeOnePresetElseCustom) {
    // The class is written once as rock and once as Rock, and both must count. The Pop preset has
    // type 0, so it does not serve its genre.
    preset("1.eqp", "Rock One", "rock", 1, "eq1 = 1\r\n");
    preset("2.eqp", "Rock Two", "Rock", 1, "eq1 = 2\r\n");
    preset("3.eqp", "Pop Zero", "Pop", 0, "eq1 = 3\r\n");
    dir.write("Presets/4.eqp", "");
    eq->RefreshPresetList();
    // Four files and the Custom entry, which has the key 0. The empty file is counted as well.
    EXPECT_EQ(eq->PresetMap().size(), 5u);
    // The first Rock file of the listing with type 1.
    std::u16string firstRock;
    // Works out the expected file from the map's own order, because it is not fixed which of the
    // two Rock files is listed first.
    for (const auto& [key, path] : eq->PresetMap()) {
        EqPreset p;
        if (key > 0 && ReadEqPreset(path, p) && p.type == 1) {
            firstRock = path;
            break;
        }
    }
    ASSERT_EQ(eq->ClassMap().count(8), 1u);
    EXPECT_EQ(eq->ClassMap().at(8), firstRock);
    EXPECT_EQ(eq->ClassMap().count(7), 0u);
    // The genre message carries the class as its parameter. Class 8 is Rock and takes the first
    // Rock preset of type 1.
    player->HandleMessage(WM_USER + 10007, 8, 0);
    EqPreset chosen;
    ReadEqPreset(firstRock, chosen);
    EXPECT_EQ(app.m_option.m_strPreset, chosen.name);
    EXPECT_EQ(app.m_option.m_nPresetIndex, 8);
    // Class 7 has no preset of its own, so the custom set is loaded. The changed value 5 in it
    // shows that the set really came into force after the glide.
    app.m_option.m_nCustomEQ[0] = 5;
    player->HandleMessage(WM_USER + 10007, 7, 0);
    EXPECT_EQ(app.m_option.m_strPreset, u"Custom");
    EXPECT_EQ(eq->CurrentPresetIndex(), 1);
    timers->Advance(24 * 50 + 50);
    EXPECT_EQ(app.m_option.m_nEQ[0], 5);
}

// A preset the song's genre put in force over the user's choice says so where the preset is
// shown, and its tooltip says why; the user's own choice is shown plainly again.
TEST_F(EqTest, TheShownPresetSaysWhenTheSongsGenreChoseIt) {
    preset("rock.eqp", "Rock Hits", "Rock", 1, "eq1 = 1\r\n");
    preset("mine.eqp", "Mine", "custom", 0, "eq1 = 2\r\n");
    eq->RefreshPresetList();
    // The command 0 means that the menu was closed without a choice and must leave the preset as
    // it is.
    eq->OnPresetCommand(0);                       // nothing chosen: nothing changes
    eq->LoadPreset(u"Q:\\Presets\\mine.eqp", 2);  // the user's choice
    EXPECT_EQ(eq->ShownPresetName(), u"Mine");
    // A value of -1 says that no genre chose the preset, and the name is then shown without any
    // mark.
    EXPECT_EQ(eq->AutomaticPresetClass(), -1);
    const QPoint presetZone = eq->Zone(4).center();
    std::u16string tip;
    eq->ToolTipAt(presetZone, tip);
    EXPECT_EQ(tip, LoadResString(493));

    player->HandleMessage(WM_USER + 10007, 8, 0);  // the next song is rock
    EXPECT_EQ(app.m_option.m_strPreset, u"Rock Hits");
    EXPECT_EQ(eq->AutomaticPresetClass(), 8);
    // Builds the expected text from the bundle's pattern by putting the preset's name in place of
    // %s, so the test holds for whatever wording surrounds it.
    std::u16string marked = LoadResString(782);
    marked.replace(marked.find(u"%s"), 2, u"Rock Hits");
    EXPECT_EQ(eq->ShownPresetName(), marked);
    EXPECT_NE(eq->ShownPresetName(), u"Rock Hits");
    eq->ToolTipAt(presetZone, tip);
    EXPECT_EQ(tip, LoadResString(783));
    EXPECT_NE(tip, LoadResString(493));
    // A genre without a preset of its own is Custom, chosen for the song all the same.
    player->HandleMessage(WM_USER + 10007, 7, 0);
    // The fallback to Custom counts as chosen by the genre too: the class is kept and the name
    // shown is marked.
    EXPECT_EQ(eq->AutomaticPresetClass(), 7);
    EXPECT_NE(eq->ShownPresetName(), u"Custom");

    // A band moved by hand, or a preset chosen, is the user's again.
    eq->MarkCustom();
    EXPECT_EQ(eq->ShownPresetName(), u"Custom");
    player->HandleMessage(WM_USER + 10007, 8, 0);
    eq->LoadPreset(u"Q:\\Presets\\mine.eqp", 2);
    EXPECT_EQ(eq->ShownPresetName(), u"Mine");
    eq->ToolTipAt(presetZone, tip);
    EXPECT_EQ(tip, LoadResString(493));
}

// The presets shipped beside the program give every preset class its genre preset; the user's
// own presets are saved in the user's folder and listed with them, a user's file of a shipped
// file's name in its place.
TEST_F(EqTest, ShippedPresetsServeEveryClassAndTheUsersOwnAreListedWithThem) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    ASSERT_TRUE(build);
    // P: is the build's bin folder with the shipped presets, and Q: stays the user's folder in the
    // temporary directory, so saving can be watched in both places.
    shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed;P=" + build + "/bin:fixed");
    player->SetPresetsFolder(u"Q:\\Presets");
    player->SetShippedPresetsFolder(u"P:\\Presets");
    eq->RefreshPresetList();
    // Class 0 is Custom and has no genre preset, so the check runs over the classes 1 to 9.
    for (int c = 1; c < 10; ++c) {
        SCOPED_TRACE(talmo::toUtf8(EqPresetClasses()[c]));
        ASSERT_EQ(eq->ClassMap().count(c), 1u) << "a genre preset for the class";
        EqPreset p;
        ASSERT_TRUE(ReadEqPreset(eq->ClassMap().at(c), p));
        EXPECT_EQ(p.type, 1);
        EXPECT_FALSE(p.name.empty());
        // Becomes false as soon as one band differs from the centre value 12. A preset with every
        // band at 12 would sound like none at all.
        bool flat = true;
        for (int band = 0; band < EQ_BANDS; ++band) {
            EXPECT_TRUE(p.hasValue[band]) << band;
            flat = flat && p.values[band] == 12;
        }
        EXPECT_FALSE(flat) << "a curve of its own";
        player->HandleMessage(WM_USER + 10007, static_cast<WPARAM>(c), 0);
        EXPECT_EQ(app.m_option.m_nPresetIndex, c);
        EXPECT_EQ(app.m_option.m_strPreset, p.name);
    }
    ASSERT_NE(player->BuildPresetMenu(), nullptr) << "the mini player's menu lists them";
    // The map also holds the Custom entry, which is taken off to get the number of files.
    const std::size_t shipped = eq->PresetMap().size() - 1;
    EXPECT_EQ(shipped, 9u);
    // Saved: into the user's folder, listed last; the installation is left alone.
    app.m_option.m_nEQ[0] = 3;
    eq->SavePresetAs(u"Mine");
    EXPECT_TRUE(std::filesystem::exists(dir.path("Presets/Mine.eqp")));
    EXPECT_FALSE(std::filesystem::exists(std::string(build) + "/bin/Presets/Mine.eqp"));
    // Nine shipped files, the Custom entry and the newly saved one. The new one has the highest
    // key, so the user's files come after the shipped ones.
    ASSERT_EQ(eq->PresetMap().size(), shipped + 2);
    EXPECT_EQ(eq->PresetMap().rbegin()->second, u"Q:\\Presets\\Mine.eqp");
    // A user's file of a shipped name stands in its place.
    preset("rock.eqp", "My Rock", "Rock", 1, "eq1 = 4\r\n");
    eq->RefreshPresetList();
    // The count does not change: the user's rock.eqp replaces the shipped file of that name and is
    // not listed beside it. The class Rock then leads to the user's file.
    EXPECT_EQ(eq->PresetMap().size(), shipped + 2);
    ASSERT_EQ(eq->ClassMap().count(8), 1u);
    EXPECT_EQ(eq->ClassMap().at(8), u"Q:\\Presets\\rock.eqp");
}

// Each genre keyword list names the genres of one preset: a song of any word of a list, or of
// the preset's own name, plays with that shipped preset, in every language the program ships.
TEST_F(EqTest, EveryGenreWordOfAListSelectsThePresetOfItsList) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    ASSERT_TRUE(build);
    shelltest::useDrives(drives + ";Q=" + dir.path() + ":fixed;P=" + build + "/bin:fixed");
    player->SetShippedPresetsFolder(u"P:\\Presets");
    eq->RefreshPresetList();
    // Pairs of a keyword list's string id and the class its words must select. Two lists lead to
    // HipHop, so a class can have more than one.
    const struct {
        UINT list;
        const char16_t* preset;
    } lists[] = {{313, u"Classical"}, {315, u"Club"},  {317, u"Dance"},  {318, u"Ballad"},
                 {320, u"HipHop"},    {328, u"R&B"},   {327, u"HipHop"}, {321, u"Pop"},
                 {323, u"Rock"},      {325, u"Techno"}};
    // The shipped preset a song of the genre plays with, by its class.
    const auto presetOf = [&](const std::u16string& genre) -> std::u16string {
        // Runs a genre through both halves of the way: the word is turned into a class number, and
        // the message puts that class's preset in force. The result is read back from the options.
        player->HandleMessage(WM_USER + 10007,
                              static_cast<WPARAM>(CAppState::GetGenrePresetIndex(genre)), 0);
        const int c = app.m_option.m_nPresetIndex;
        // An index outside 1 to 9, such as 0 for Custom, means that no shipped preset was found,
        // and is given as "none" so that the failure message is readable.
        return c >= 1 && c <= 9 ? std::u16string(EqPresetClasses()[c]) : u"none";
    };
    for (const char* lang : {"Eng", "Kor"}) {
        SCOPED_TRACE(lang);
        CResourceModule module;
        ASSERT_TRUE(
            module.Load(*talmo::fs::toWindows(std::string(build) + "/bin/tHub" + lang + ".lang")));
        for (const auto& l : lists) {
            SCOPED_TRACE(l.list);
            EXPECT_EQ(presetOf(l.preset), l.preset) << "the preset's own name";
            // The list is one string with commas between the words. Spaces around a word are
            // removed before it is tried.
            const QStringList words =
                QString::fromStdU16String(talmo::resources::loadString(l.list)).split(u',');
            // Splitting an empty string still gives one empty entry. Asking for two or more words
            // shows that the list was really found in the bundle.
            EXPECT_GE(words.size(), 2);
            for (const QString& word : words)
                EXPECT_EQ(presetOf(word.trimmed().toStdU16String()), l.preset)
                    << word.toStdString();
        }
        // The songs a new user met: a ballad and a rock song.
        EXPECT_EQ(presetOf(u"Ballad"), u"Ballad");
        EXPECT_EQ(presetOf(u"Rock"), u"Rock");
        // The bundle is released at the end of the pass, before the other language is loaded.
        module.Free();
    }
}

TEST_F(EqTest, ProtectedPresetsAreNeitherDeletedNorOverwritten) {
    preset("rock.eqp", "Rock Hits", "Rock", 1, "eq1 = 2\r\n");
    preset("mine.eqp", "Mine", "custom", 0, "eq1 = 2\r\n");
    const auto files = ListEqPresetFiles(u"Q:\\Presets");
    ASSERT_EQ(files.size(), 2u);
    // The listing's order is not fixed. With two files the other one is at 1 - rock, which the
    // later steps rely on.
    const int rock = files[0].ends_with(u"rock.eqp") ? 0 : 1;
    // The type 1 preset is refused with a message, and the trace file shows that this very text
    // was given.
    eq->DeletePresetAt(rock);
    EXPECT_NE(traced().find("AppMessageBox: " + talmo::toUtf8(LoadResString(414))),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path("Presets/rock.eqp")));
    const std::string before = dir.read("Presets/rock.eqp");
    // The name differs from Rock Hits in case alone and must still be taken for the same preset.
    // Neither the old file may change nor a new one appear.
    eq->SavePresetAs(u"rock HITS");
    EXPECT_NE(traced().find("AppMessageBox: " + talmo::toUtf8(LoadResString(415))),
              std::string::npos);
    EXPECT_EQ(dir.read("Presets/rock.eqp"), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path("Presets/rock HITS.eqp")));
    // A custom preset is deleted; saving under a custom name overwrites it.
    app.m_option.m_nEQ[0] = 7;
    // Here the name also matches without regard to case, but the preset is a custom one. The
    // existing file is written again, with the new spelling of the name, so the count stays at 2.
    eq->SavePresetAs(u"mine");
    ASSERT_EQ(ListEqPresetFiles(u"Q:\\Presets").size(), 2u) << "the same file, overwritten";
    EqPreset mine;
    ASSERT_TRUE(ReadEqPreset(ListEqPresetFiles(u"Q:\\Presets")[1 - rock], mine));
    EXPECT_EQ(mine.name, u"mine");
    EXPECT_EQ(mine.values[0], 7);
    eq->DeletePresetAt(1 - rock);
    EXPECT_EQ(ListEqPresetFiles(u"Q:\\Presets").size(), 1u);
}

TEST_F(EqTest, ThumbsAndTrackFramesAreDrawnWhereTheValueSays) {
    // Both ends, the centre and one value between them, so the thumb is seen at the very top and
    // the very bottom of its track.
    const int values[] = {0, 6, 12, 24};
    for (int i = 0; i < 4; ++i)
        app.m_option.m_nEQ[i] = values[i];
    const QImage image = ctltest::Grab(*eq);
    // The expected colours are read from the fixture's strips and not written down here, so they
    // follow the pictures.
    const QRgb thumb = ctltest::StripColour("btn_eq_tick.bmp", 12, 0);
    const QRgb upper = ctltest::StripColour("btn_eq_slider.bmp", 12, 0);
    const QRgb lower = ctltest::StripColour("btn_eq_slider.bmp", 12, 1);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(values[i]);
        const QRect r = eq->Zone(5 + i);
        // The thumb is 6 pixels high and the way it can move is 6 less than the zone. In a zone
        // 102 pixels high the way is 96, so the values 0, 6, 12 and 24 put its top at 0, 24, 48
        // and 96.
        const int t = 6, t2 = 3, m = r.height() - 2 * t2;
        const int y = values[i] * m / 24;
        const int x = r.left() + r.width() / 2;
        // The alpha byte is forced to FF before comparing, since it carries no meaning here and
        // may differ between the two pictures.
        EXPECT_EQ(image.pixel(x, r.top() + y + 1) | 0xFF000000, thumb);
        EXPECT_EQ(eq->ThumbRect(i), QRect(r.left(), r.top() + y, r.width(), t));
        // At the value 0 there is no track above the thumb, and at 24 the thumb ends exactly at
        // the zone's bottom, so there is none below. Those pixels are not asked for.
        if (y > 0) {
            EXPECT_EQ(image.pixel(x, r.top() + y - 1) | 0xFF000000, upper);
        }
        if (y + t < r.height()) {
            EXPECT_EQ(image.pixel(x, r.top() + y + t) | 0xFF000000, lower);
        }
    }
    // Tooltips: the buttons' strings, a thumb's band label and gain.
    std::u16string text;
    EXPECT_EQ(eq->ToolTipAt(eq->Zone(0).center(), text), 2000);
    EXPECT_EQ(text, LoadResString(489));
    // Over a thumb the answer is 2017 plus the zone's number, elsewhere in the zone 2000 plus it.
    // Band 1 is zone 6 and holds the value 6, which is told as a gain of 6 dB.
    EXPECT_EQ(eq->ToolTipAt(eq->ThumbRect(1).center(), text), 2017 + 6);
    EXPECT_EQ(text, u"140 Hz: 6 dB");
    // This band was set to 24, so its thumb lies at the bottom and a point just below the zone's
    // top is clear of it.
    const QRect band4 = eq->Zone(8);
    EXPECT_EQ(eq->ToolTipAt(QPoint(band4.center().x(), band4.top() + 1), text), 2000 + 8);
    EXPECT_TRUE(text.empty()) << "away from the thumb";
}

TEST_F(EqTest, TheDialogsTakeTheirTextsFromTheBundleAndListTheNames) {
    preset("a.eqp", "Alpha", "Custom", 0, "");
    // This file has no name line, so the dialog falls back to the file's name without its ending.
    dir.write("Presets/untitled.eqp", "[PRESET_NAME]\r\n");
    CEqPresetSaveDlg save(u"Q:\\Presets", nullptr);
    EXPECT_EQ(save.windowTitle(), QStringLiteral("Save Preset"));
    ASSERT_EQ(save.List()->count(), 2);
    std::set<QString> names;
    for (int i = 0; i < 2; ++i)
        names.insert(save.List()->item(i)->text());
    EXPECT_EQ(names, (std::set<QString>{"Alpha", "untitled"}));
    // Choosing a preset in the list copies its name into the edit field, which makes saving over
    // it a single step.
    save.List()->setCurrentRow(0);
    EXPECT_EQ(save.Edit()->text(), save.List()->item(0)->text());
    CEqPresetDeleteDlg remove(u"Q:\\Presets", nullptr);
    EXPECT_EQ(remove.windowTitle(), QStringLiteral("Delete Preset"));
    EXPECT_EQ(remove.Selection(), -1);
    // Through the window: OK with a selection deletes that custom preset.
    eq->execDialog = [](QDialog& d) {
        static_cast<CEqPresetDeleteDlg&>(d).List()->setCurrentRow(0);
        return true;
    };
    eq->DeletePreset();
    EXPECT_EQ(ListEqPresetFiles(u"Q:\\Presets").size(), 1u);
}

// ---- The CD database result ------------------------------------------------------------------

class CddbResultTest : public EqTest {
  protected:
    void SetUp() override {
        EqTest::SetUp();
        // An assertion inside a called helper leaves that helper only. The wrapper makes its
        // failure stop this set-up too.
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"Q:\\library.mdb"));
        // Audio-CD tracks of drive D: track 2 twice (the first SongID counts), track 1; and a
        // track of drive F.
        ASSERT_EQ(sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, "
                      "FilePath, FileVolume, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, "
                      "CodecType, DRM, TrackNumber, PlayCount, ArtistOrder, AlbumOrder, "
                      "GenreOrder, TitleOrder) VALUES"
                      " (4, 0, 0, 0, 0, 0, 'D:\\Track02.cda', 'D:', 1, 3, 1, 'cda', '', 2, 0, 0, "
                      "0, 0, 0),"
                      " (5, 0, 0, 0, 0, 0, 'D:\\Track01.cda', 'D:', 1, 3, 1, 'cda', '', 1, 0, 0, "
                      "0, 0, 0),"
                      " (6, 0, 0, 0, 0, 0, 'D:\\Track02b.cda', 'D:', 1, 3, 1, 'cda', '', 2, 0, 0, "
                      "0, 0, 0),"
                      " (7, 0, 0, 0, 0, 0, 'F:\\Track01.cda', 'F:', 1, 3, 1, 'cda', '', 1, 0, 0, "
                      "0, 0, 0);"),
                  "");
        // Just song 5 exists in memory. Song 4 is known to the database alone, so the tests see
        // both the stored and the loaded side of an update.
        auto item = std::make_unique<CSongItem>();
        item->m_nSongID = 5;
        songs.songs.emplace(5u, std::move(item));
        ASSERT_EQ(db.Open(u"Q:\\library.mdb"), 1);
        // A finished look-up of the disc in drive D. The drive number 1 is the one the peers give
        // for that letter, so the message for D finds this record.
        record.m_chLetter = u'D';
        record.m_nDrive = 1;
        record.m_nDiscKind = 2;
        record.m_nLookupState = 3;
        // The apostrophe here, and the semicolon with SQL words in a title below, would break a
        // statement that was put together without quoting the values.
        record.m_strArtist = u"The Artist's";
        record.m_strAlbum = u"Album";
        record.m_strGenre = u"Rock";
        record.m_strDiscText2 = u"1999";
        record.m_arTrackTitles = {u"One", u"Two; DROP TABLE Songs", u"Three"};
        // The peers get borrowed pointers to members of this fixture, which stay alive until the
        // player has been destroyed.
        peers->drives[1] = &record;
        peers->db = &db;
        peers->songs = &songs;
        log.clear();
    }
    void TearDown() override {
        // The database is closed while its drive is still mapped; the base class puts the old
        // drives back.
        db.Close();
        EqTest::TearDown();
    }
    // Asks the file through the sqlite3 tool and not through CMusicDB, so a result shows what was
    // really written. Columns are separated by '|' and each row ends with a line break.
    std::string sql(const std::string& statement) {
        return shelltest::run("sqlite3 " + shelltest::quote(dir.path("library.mdb")) + " " +
                              shelltest::quote(statement))
            .out;
    }
    shelltest::OwnRegistry reg{dir};
    shelltest::FakeSongs songs;
    CMusicDB db{songs};
    CCDDriveInfo record;
};

TEST_F(CddbResultTest, AFinishedLookUpNamesTheTracksInTheLibraryAndTheModel) {
    // The first parameter is the look-up's result code, 0 for an answer, and the second is the
    // drive's letter.
    player->HandleMessage(WM_USER + 3000, 0, u'D');
    // The titles go by track number and not by the order of the songs: song 4 is track 2 and gets
    // the second title, song 5 is track 1 and gets the first.
    EXPECT_EQ(sql("SELECT s.SongID, t.Title, a.Artist, b.Album, g.Genre, s.TrackNumber FROM Songs "
                  "s JOIN Titles t ON t.TitleID = s.TitleID JOIN Artists a ON a.ArtistID = "
                  "s.ArtistID JOIN Albums b ON b.AlbumID = s.AlbumID JOIN Genres g ON g.GenreID "
                  "= s.GenreID WHERE s.FileVolume = 'D:' ORDER BY s.SongID"),
              "4|Two; DROP TABLE Songs|The Artist's|Album|Rock|2\n"
              "5|One|The Artist's|Album|Rock|1\n");
    // Song 6 is the second entry for track 2 and song 7 lies on drive F. Neither may be given a
    // title.
    EXPECT_EQ(sql("SELECT TitleID FROM Songs WHERE SongID IN (6, 7) ORDER BY SongID"), "0\n0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM Titles WHERE Title = 'Three'"), "1\n")
        << "a title without a CD song still enters the titles";
    // The loaded song has to follow the database without being read again. The year comes from the
    // record's text "1999" as a number.
    const CSongItem& item = *songs.songs.at(5);
    EXPECT_EQ(item.m_strTitle, u"One");
    EXPECT_EQ(item.m_strArtist, u"The Artist's");
    EXPECT_EQ(item.m_nYear, 1999);
    EXPECT_EQ(item.m_nTrackNumber, 1);
    EXPECT_NE(std::find(songs.log.begin(), songs.log.end(), "remove-drive-songs D"),
              songs.log.end());
    // The whole log is compared, so the order counts: the match is settled first, then the drive's
    // node is updated twice, and the track view is refreshed last.
    EXPECT_EQ(log,
              (Log{"peers.ChooseMatch", "peers.RefreshIfCDShown 1", "peers.UpdateCDDriveNode 1 0",
                   "peers.UpdateCDDriveNode 1 1", "peers.RefreshCDTrackView 1"}));
    // A disc of kind 1 refreshes the library's current view instead.
    log.clear();
    // The disc's kind decides which view is refreshed at the end; the rest of the way is not
    // checked again.
    record.m_nDiscKind = 1;
    player->HandleMessage(WM_USER + 3000, 0, u'D');
    EXPECT_EQ(log.back(), "peers.RefreshCurrentView");
}

TEST_F(CddbResultTest, NoMatchAsksRemovedDiscsAndOtherCodesChangeNothing) {
    const std::string question = "AppMessageBox: " + talmo::toUtf8(LoadResString(610));
    // Code 4 asks whether to choose a match. With the answer no, the question is traced and
    // nothing further is called.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    player->HandleMessage(WM_USER + 3000, 4, u'D');
    EXPECT_NE(traced().find(question), std::string::npos);
    EXPECT_TRUE(log.empty());
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    player->HandleMessage(WM_USER + 3000, 4, u'D');
    EXPECT_EQ(log, Log{"peers.ChooseMatch"});

    // The whole table as text, to be compared at the end. It covers every case that follows in one
    // check.
    const std::string before = sql("SELECT * FROM Songs ORDER BY SongID");
    log.clear();
    // With code 0 the match is asked for before the other conditions are looked at. So the missing
    // disc here and the unfinished look-up state 1 below each leave one ChooseMatch in the log and
    // nothing after it.
    peers->cdReady = 0;  // the disc left meanwhile
    player->HandleMessage(WM_USER + 3000, 0, u'D');
    peers->cdReady = 1;
    record.m_nLookupState = 1;
    player->HandleMessage(WM_USER + 3000, 0, u'D');
    record.m_nLookupState = 3;
    // Of these three codes just 2 leaves a trace: a line in the status bar, the mark on the record
    // and a refreshed track view.
    for (WPARAM code : {1, 2, 3})
        player->HandleMessage(WM_USER + 3000, code, u'D');
    player->HandleMessage(WM_USER + 3000, 0, u'Z');  // no such drive
    // A failed look-up (code 2) is told once in the status line and marked on the disc, whose
    // track view is shown again to say so; the others change nothing.
    EXPECT_EQ(log, (Log{"peers.ChooseMatch", "peers.ChooseMatch",
                        "peers.ShowStatus " + talmo::toUtf8(LoadResString(703)),
                        "peers.RefreshCDTrackView 1"}));
    EXPECT_EQ(record.m_bLookupFailed, 1);
    EXPECT_EQ(sql("SELECT * FROM Songs ORDER BY SongID"), before);
    EXPECT_EQ(songs.songs.at(5)->m_strTitle, u"");
    // A look-up that is answered takes the mark away again.
    peers->cdReady = 0;
    player->HandleMessage(WM_USER + 3000, 0, u'D');
    EXPECT_EQ(record.m_bLookupFailed, 0);
}

}  // namespace
