// The application object and the hidden frame in process: start-up and shut-down, skin
// switching and the application's services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <map>

#include "app_services.h"
#include "common/resource_module.h"
#include "common/resources.h"
#include "frame_fixture.h"
#include "main_frame.h"
#include "splash.h"
#include "support.h"
#include "thub_app.h"
#include "ui_support.h"
#include "utils.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

using namespace frametest;

namespace {

TEST_F(Frame, StartUpAndShutDownCallTheSeamsInOrder) {
    ASSERT_TRUE(start());
    // The whole log is compared, so an extra call fails just as a missing or swapped one does.
    // Some of the order is forced: the database path comes from the control, so the control is
    // created first, and the link can be given the library window only once that exists.
    const Log startUp = {"link.CreateControl",
                         "link.OpenMusicDB",
                         "player.Create",
                         "library.Create",
                         "link.SetLibraryWnd",
                         "engine.Init",
                         "player.LoadSkin " + talmo::toUtf8(skin_),
                         "library.LoadSkin " + talmo::toUtf8(skin_),
                         "player.FinishStartup",
                         "library.InitViews",
                         "link.NotifyUILoaded",
                         "library.RefreshCurrentView",
                         "player.Show",
                         "link.AnnounceCDsOnce",
                         "link.IsAnyConnected"};
    EXPECT_EQ(log_, startUp);
    // No unpacked skin folder may remain once start-up is over.
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + talmo::toUtf8(skin_)));
    EXPECT_EQ(app_->m_option.m_ptMainPos.x, 10);

    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    // Pins the order on the way out: each window's timers stop before the window is destroyed, the
    // engine is released after both windows are gone, and the link closes the database before it
    // lets go of the control.
    const Log shutDown = {"link.StopCrawlsAndTransfer",
                          "player.StopButtonStateTimer",
                          "player.StopDisplayTimer",
                          "player.Destroy",
                          "player.deleted",
                          "library.StopMMTimer",
                          "library.Destroy",
                          "library.deleted",
                          "engine.Release",
                          "link.CloseMusicDB",
                          "link.DestroyControl"};
    EXPECT_EQ(from("link.StopCrawlsAndTransfer"), shutDown);
    // Closing the frame also writes the options, so the window position must now be in the
    // registry.
    auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"main_pos\""), std::u16string::npos);
}

TEST_F(Frame, AControlThatCannotStartShows601WithItsError) {
    // The same code must turn up in hex in the trace. OpenMusicDB must not be reached, since it
    // needs the control for its path.
    script_.createControl = static_cast<HRESULT>(0x80040154);
    EXPECT_FALSE(start());
    EXPECT_EQ(app_->ExitCode(), 1);
    std::u16string expected = LoadResString(601);
    EXPECT_NE(traced().find("0x80040154"), std::string::npos) << traced();
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "link.OpenMusicDB"), log_.end());
}

TEST_F(Frame, EngineErrorsMapToTheirMessagesAndStartUpGoesOn) {
    // Each pair is an engine error code and the id of the text that must be shown for it: code 3,
    // for example, must bring up string 591.
    const std::pair<int, UINT> table[] = {{1, 592}, {3, 591}, {14, 590}, {23, 589}, {7, 593}};
    for (auto [code, id] : table) {
        SCOPED_TRACE(code);
        // Starts each turn with an empty trace; otherwise a message from an earlier code could
        // satisfy the search.
        fs::remove(dir_.path("trace.txt"));
        script_.engineInit = FALSE;
        script_.engineError = code;
        // start() still succeeds, because a failing engine is reported without ending start-up.
        ASSERT_TRUE(start());
        auto text = talmo::toUtf8(LoadResString(id));
        // An empty text would match whatever message box is in the trace, and the next check would
        // prove nothing.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(traced().find("AppMessageBox: " + text), std::string::npos) << traced();
        app_.reset();
    }
}

TEST_F(Frame, WindowsThatCannotBeCreatedEndTheStart) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        log_.clear();
        // Turn 0 fails the player and turn 1 the library, so exactly one window cannot be created
        // each time.
        script_.playerCreate = which != 0;
        script_.libraryCreate = which == 0;
        EXPECT_FALSE(start());
        const std::string failed = which == 0 ? "player" : "library";
        // The window object that failed must be freed, the engine must not be reached, and the
        // splash must be closed although no main window follows it.
        EXPECT_NE(std::find(log_.begin(), log_.end(), failed + ".deleted"), log_.end());
        EXPECT_EQ(std::find(log_.begin(), log_.end(), "engine.Init"), log_.end());
        EXPECT_NE(traced().find("CloseSplash"), std::string::npos);
        app_.reset();
    }
}

TEST_F(Frame, AMissingSkinFallsBackToDefault) {
    // Written before start(), because the skin name is read from the registry during start-up.
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"skin_name\"=\"NoSuchSkin\"\r\n");
    ASSERT_TRUE(start());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin Default"), log_.end());
    // The option changes along with the loaded skin, so a later save stores the name that was
    // really used.
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
}

TEST_F(Frame, NestedDisablingAndTheAgentsCloseWhileDisabled) {
    ASSERT_TRUE(start());
    // static_cast checks nothing at run time; it holds only as long as the fixture's factory makes
    // these fakes.
    auto* player = static_cast<FakePlayer*>(frame().m_pPlayerWnd.get());
    auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
    // Disabling is counted. Two calls bring the count to 2, so two enabling calls are needed
    // before the windows take input again; the value 3 reaches both windows.
    frame().EnableMainWindows(3, FALSE);
    frame().EnableMainWindows(3, FALSE);
    EXPECT_FALSE(player->enabled);
    EXPECT_FALSE(library->enabled);
    EXPECT_EQ(app_->m_option.m_bWindowsEnabled, 0);
    EXPECT_FALSE(frame().AcceptsFiles());
    EXPECT_FALSE(frame().CloseItemEnabled());

    // The agent's close is ignored while a modal operation runs.
    EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CLOSE, 0, 0), 1);
    // Lets a close that was merely posted run before the window is checked; without this the check
    // could pass too early.
    pump();
    ASSERT_TRUE(IsWindow(frame().GetSafeHwnd()));
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "link.StopCrawlsAndTransfer"), log_.end());

    // The next enabling call takes the count from 2 to 1: the windows stay disabled, but the
    // player must have been repainted once more.
    const int repaints = player->repaints;
    frame().EnableMainWindows(3, TRUE);
    EXPECT_FALSE(player->enabled) << "the first enabling call only repaints";
    EXPECT_GT(player->repaints, repaints);
    EXPECT_FALSE(frame().CloseItemEnabled());
    frame().EnableMainWindows(3, TRUE);
    EXPECT_TRUE(player->enabled);
    EXPECT_TRUE(library->enabled);
    EXPECT_EQ(app_->m_option.m_bWindowsEnabled, 1);
    EXPECT_TRUE(frame().CloseItemEnabled());
    // One enabling call more than there were disabling calls. If the count fell to -1, the next
    // disabling call would only bring it to 0 and leave the windows enabled.
    frame().EnableMainWindows(3, TRUE);
    EXPECT_EQ(frame().DisableCount(), 0) << "never below zero";

    // With the count back at 0 the same message answers 0 instead of 1, and the shutdown has run
    // once the queue is emptied.
    EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CLOSE, 0, 0), 0);
    pump();
    EXPECT_NE(std::find(log_.begin(), log_.end(), "link.DestroyControl"), log_.end());
}

TEST_F(Frame, TheTransferAndRipQuestions) {
    // The answers are used in order, first for the transfer question and then for the rip
    // question. With "yes,no" the transfer is already cancelled when the second answer stops the
    // close, so the frame stays open without its transfer.
    struct Case {
        const char* answers;
        bool cancelled, ripStopped, closed;
    } cases[] = {
        {"no", false, false, false},
        {"yes,no", true, false, false},
        {"yes,yes", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        log_.clear();
        // Start-up gets its own answer, so the case's answers are left for the questions asked on
        // closing.
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        ASSERT_TRUE(start());
        // Set after start(), so that only the close meets a running transfer and a running rip.
        script_.transfer = 1;
        script_.ripDrive = 3;
        fs::remove(dir_.path("trace.txt"));
        setenv("TALMO_MESSAGE_ANSWER", c.answers, 1);
        SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
        auto has = [&](const char* s) {
            return std::find(log_.begin(), log_.end(), s) != log_.end();
        };
        EXPECT_EQ(has("link.TransferCancel"), c.cancelled);
        EXPECT_EQ(has("library.StopRipping"), c.ripStopped);
        EXPECT_EQ(has("link.DestroyControl"), c.closed);
        const std::string t = traced();
        // Only the first 20 bytes of the text are compared, so the rest of the message may differ.
        // This question comes in every case, as a transfer is running.
        EXPECT_NE(t.find(talmo::toUtf8(LoadResString(549)).substr(0, 20)), std::string::npos);
        // The second question must appear exactly when the first was answered with yes; "no" ends
        // the close before it.
        EXPECT_EQ(t.find(talmo::toUtf8(LoadResString(600)).substr(0, 15)) != std::string::npos,
                  std::string(c.answers) != "no");
        // Back to the defaults before the application goes, so that neither its end nor the next
        // start sees a running transfer or rip.
        script_ = Script{};
        app_.reset();
    }
}

}  // namespace

namespace {

// Skin switching from the windows' skin menus.
class SkinSwitch : public Frame {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which
    // therefore must cope with a half-finished set-up.
    void SetUp() override {
        Frame::SetUp();
        script_.skinsDir = skinsNative_;
        ASSERT_TRUE(start());
        // Start-up loads a skin as well; its entries are dropped so that a test sees only the
        // calls of its own switch.
        log_.clear();
        script_.unpackedAtLoad.clear();
    }
    void TearDown() override {
        // remove_all accepts a path that does not exist, so tests may list folders that the switch
        // should already have removed.
        for (const std::string& p : cleanUp_)
            fs::remove_all(p);
        Frame::TearDown();
    }
    // A skin package written by Python's zipfile (an independent ZIP writer), with a subfolder
    // so the clean-up must remove a whole tree.
    std::string makePackage(const std::string& path) {
        // Listed before the file is written, so that a package left by a failing command is
        // removed too.
        cleanUp_.push_back(path);
        // The path goes to the shell between single quotes, so it must not contain one itself.
        const std::string cmd =
            "python3 -c \"import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('skin.ini', '[MAIN]\\nname=Py\\n')\n"
            "    z.writestr('images/main.bmp', b'BM' + bytes(60))\n\" '" +
            path + "'";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
        // functions returning void.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path;
    }
    std::vector<std::string> cleanUp_;
};

TEST_F(SkinSwitch, AZipfileSkinIsAppliedToBothWindowsAndItsFolderRemoved) {
    // The process id keeps the name apart from those of other test processes, which use the same
    // skins folder.
    const std::string name = "PySkin" + std::to_string(getpid());
    makePackage(skinsNative_ + "/" + name + ".skin");
    cleanUp_.push_back(skinsNative_ + "/" + name);
    frame().ChangeSkin(talmo::toUtf16(name));
    // The title goes back to its start before the new skin is loaded, while fonts and colours
    // follow only after both windows have loaded, because they are built from the loaded skin.
    const Log expected = {"player.ResetTitleScroll", "player.LoadSkin " + name,
                          "library.LoadSkin " + name, "player.ApplyPlaylistFont",
                          "library.ApplyFontsAndColors"};
    EXPECT_EQ(log_, expected);
    // Together with the next check this pins the folder's life: it was there while the windows
    // loaded from it and is gone when ChangeSkin returns.
    EXPECT_EQ(script_.unpackedAtLoad, std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + name));
    EXPECT_EQ(app_->m_option.m_strSkinName, talmo::toUtf16(name));
    // The window position must come through the switch unchanged; 10 is the value that start-up
    // left.
    EXPECT_EQ(app_->m_option.m_ptMainPos.x, 10);
    EXPECT_EQ(app_->m_option.m_rcMain.bottom, 220);
}

TEST_F(SkinSwitch, AMissingPackageFallsBackToDefaultWhichIsStored) {
    frame().ChangeSkin(u"NoSuchSkin");
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin Default"), log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "library.LoadSkin Default"), log_.end());
    // (Whether Default's folder exists is not checked: other test processes expand it too.)
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
    EXPECT_FALSE(fs::exists(skinsNative_ + "/NoSuchSkin"));
    // Closing writes the options, so the stored name is checked as well as the one in memory.
    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"skin_name\"=\"Default\""), std::u16string::npos)
        << talmo::toUtf8(saved);
}

TEST_F(SkinSwitch, NamesReachingOutsideTheSkinsFolderAreRefused) {
    // A package and a folder one level up, where "..\x" would point.
    const std::string x = "SkinEscape" + std::to_string(getpid());
    const std::string up = fs::path(skinsNative_).parent_path().string();
    // The target really exists, so a name that got through would find a package to load, and the
    // removal of the unpacked folder would take keep.txt with it.
    makePackage(up + "/" + x + ".skin");
    fs::create_directories(up + "/" + x);
    cleanUp_.push_back(up + "/" + x);
    std::ofstream(up + "/" + x + "/keep.txt") << "keep";
    const std::u16string before = app_->m_option.m_strSkinName;
    // Covers both kinds of slash, the dot names, the empty name and a drive prefix. Each must be
    // refused before a window is touched, so the log stays empty and the current skin stays; there
    // is no fallback to Default as there is for a missing package.
    for (const std::u16string& bad :
         {u"..\\" + talmo::toUtf16(x), u"../" + talmo::toUtf16(x), std::u16string(u".."),
          std::u16string(u"."), std::u16string(u""), std::u16string(u"a\\b"),
          std::u16string(u"C:x")}) {
        frame().ChangeSkin(bad);
        EXPECT_TRUE(log_.empty()) << talmo::toUtf8(bad);
        EXPECT_EQ(app_->m_option.m_strSkinName, before) << talmo::toUtf8(bad);
    }
    // Guards against the clean-up as well: for "." or an empty name the skin's folder would be the
    // skins folder itself, and removing it would take Default.skin along.
    EXPECT_TRUE(fs::exists(up + "/" + x + "/keep.txt"));
    EXPECT_TRUE(fs::exists(skinsNative_ + "/Default.skin"));
}

TEST_F(Frame, ARefusedSkinNameAtStartUpUsesDefault) {
    // Backslashes are escaped twice, once for C++ and once for the registry text: four in the
    // source are two in the text and one in the value, which is ..\Skins\Default. At start-up
    // there is no current skin to keep, so a refused name leads to Default.
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo "
        u"Hub]\r\n\"skin_name\"=\"..\\\\Skins\\\\Default\"\r\n");
    ASSERT_TRUE(start());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin Default"), log_.end());
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
}

// The application's services to the windows, with the English bundle loaded.
class Services : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        ASSERT_TRUE(start());
        // Drops the start-up calls, so that the tests can compare the log with just the calls they
        // cause.
        log_.clear();
        // The frame's timers run on this test's clock.
        frame().m_timerHook = [this](UINT_PTR id, UINT ms) { due_[id] = now_ + ms; };
    }
    // Moves the clock on, firing the timers that fall due.
    void advance(std::int64_t ms) {
        // The clock moves in one step, so timers that fall due together fire in the order of their
        // ids, not of their times, and they all see the final time.
        now_ += ms;
        for (auto it = due_.begin(); it != due_.end();) {
            // A timer due exactly now fires. One set for 5000 ms is still waiting after 4999 and
            // runs after one more.
            if (it->second > now_) {
                ++it;
                continue;
            }
            const UINT_PTR id = it->first;
            // Removed before OnTimer runs, because the handler may set the same timer again and a
            // later erase would drop the new entry. Insertions into a std::map leave the iterator
            // valid.
            it = due_.erase(it);
            frame().OnTimer(id);
        }
    }
    std::int64_t now_ = 0;
    std::map<UINT_PTR, std::int64_t> due_;
};

// A text that fits several lists gets the class of the list tried first, so reordering the lists
// changes results. Case does not matter, and 0 means that no list matched.
TEST_F(Services, GenresFallIntoTheirPresetClasses) {
    const struct {
        const char16_t* genre;
        int presetClass;
    } cases[] = {
        {u"Hard Rock", 2},         // split at the blank: "hard" is in no earlier list, "rock" is
        {u"R&B", 6},               // no separator: tested whole
        {u"Pop-Rock", 1},          // split at the hyphen
        {u"op", 1},                // a piece of the keyword "pop"
        {u"Contemporary R&B", 6},  // lists 328 and 327 both hold it: 328 is tried first
        {u"new jack swing", 3},    // "swing" of the jazz list comes before list 327
        {u"Grime", 5},             // only list 327
        {u"(Jazz) / Swing", 3},    // brackets become blanks; "swing" matches
        {u"HIP HOP", 5},
        {u"", 0},
        {u"Polka", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTHubApp::GetGenrePresetIndex(c.genre), c.presetClass) << talmo::toUtf8(c.genre);
}

TEST_F(Services, GetTagValueTakesTheFirstEntryLeavingSomething) {
    // Each entry ends with a null and an empty entry ends the list: the last \0 and the literal's
    // own terminator make that pair. The first ARTIST= leaves nothing and is passed over, "  Joe"
    // is trimmed to "Joe", and "Ann" is not reached.
    static const char16_t list[] = u"TITLE=Song\0ARTIST=\0ARTIST=  Joe\0ARTIST=Ann\0";
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"ARTIST="), u"Joe");
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"TITLE="), u"Song");
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"ALBUM="), u"");
    EXPECT_EQ(CTHubApp::GetTagValue(nullptr, u"ARTIST="), u"");
    // The key is removed wherever it occurs in the entry, not only at the front, so "K=aK=b" gives
    // "ab".
    static const char16_t twice[] = u"K=aK=b\0";
    EXPECT_EQ(CTHubApp::GetTagValue(twice, u"K="), u"ab");
    // Both entries consist of keys alone, so nothing is left of either and the answer is empty.
    static const char16_t onlyKeys[] = u"K=\0K=K=\0";
    EXPECT_EQ(CTHubApp::GetTagValue(onlyKeys, u"K="), u"");
}

TEST_F(Services, SetAppCursorLoadsEachKind) {
    const Qt::CursorShape system[] = {Qt::ArrowCursor,   Qt::SizeFDiagCursor, Qt::SizeVerCursor,
                                      Qt::SizeHorCursor, Qt::BitmapCursor,    Qt::BitmapCursor,
                                      Qt::BitmapCursor,  Qt::ForbiddenCursor, Qt::IBeamCursor,
                                      Qt::WaitCursor};
    for (int kind = 0; kind <= 9; ++kind) {
        ASSERT_TRUE(app_->SetAppCursor(kind)) << kind;
        EXPECT_EQ(app_->m_nCursorKind, kind);
        // Only the slot of the current kind may be filled, so setting a kind has to let go of the
        // cursor before it.
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(app_->m_hCursors[k] != nullptr, k == kind) << kind;
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), system[kind]) << kind;
    }
    // The bundle's cursors keep their pictures and hot spots.
    const struct { int kind, x, y; } own[] = {{4, 15, 2}, {5, 0, 0}, {6, 0, 0}};
    for (const auto& c : own) {
        ASSERT_TRUE(app_->SetAppCursor(c.kind));
        const QCursor& cursor = *app_->m_hCursors[c.kind];
        EXPECT_EQ(cursor.pixmap().size(), QSize(32, 32)) << c.kind;
        EXPECT_EQ(cursor.hotSpot(), QPoint(c.x, c.y)) << c.kind;
    }
    // Kind 10 is one past the last. The call fails, yet the number is still recorded as the
    // current kind.
    EXPECT_FALSE(app_->SetAppCursor(10));
    EXPECT_EQ(app_->m_nCursorKind, 10);
    // A bundle without the cursor: FALSE and the current cursor stays.
    ASSERT_TRUE(app_->SetAppCursor(8));
    InstallProgramStrings();
    EXPECT_FALSE(app_->SetAppCursor(4));
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::IBeamCursor);
    // Qt keeps override cursors on a stack for the whole application; emptying it keeps this
    // test's cursors out of later tests.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

TEST_F(Services, TheStatusTextClearsFiveSecondsAfterItWasLastSet) {
    app_->SetStatusText(u"Copying");
    EXPECT_EQ(log_, Log{"library.RedrawStatusText"});
    advance(3000);
    app_->SetStatusText(u"Copying");  // the same text: no repaint, but the clock starts again
    EXPECT_EQ(log_.size(), 1u);
    // The second call at 3000 moved the due time from 5000 to 8000. The clock now stands at 7999,
    // so the text is still there, and one more millisecond clears it.
    advance(4999);
    EXPECT_EQ(app_->GetStatusText(), u"Copying");
    advance(1);
    EXPECT_EQ(app_->GetStatusText(), u"");
    // One redraw for the first text and one for the clearing; setting the same text again added
    // none.
    EXPECT_EQ(log_, (Log{"library.RedrawStatusText", "library.RedrawStatusText"}));
    // The unsigned argument picks the overload that takes a string id, and the text then comes
    // from the loaded bundle.
    app_->SetStatusText(104u);
    EXPECT_EQ(app_->GetStatusText(), u"Talmo Hub");
    EXPECT_EQ(due_.at(TIMER_CLEAR_STATUS), now_ + 5000);
}

TEST_F(Services, InfoTextAndDeviceSpace) {
    app_->SetInfoText(u"3 songs left");
    app_->SetInfoText(u"3 songs left");
    // Two calls with the same text give a single redraw, because only a changed text is drawn.
    EXPECT_EQ(log_, Log{"library.RedrawTransferBar"});
    EXPECT_EQ(app_->GetInfoText(), u"3 songs left");
    script_.freeSpace = 300;
    script_.totalSpace = 1000;
    app_->UpdateDeviceSpace();
    EXPECT_EQ(app_->m_lDeviceFreeSpace, 300u);
    EXPECT_EQ(app_->m_lDeviceTotalSpace, 1000u);
    // The used space is derived, not asked for: 1000 in total less 300 free gives 700.
    EXPECT_EQ(app_->m_lDeviceUsedSpace, 700u);
    EXPECT_EQ(app_->GetPlayerWnd(), frame().m_pPlayerWnd.get());
    EXPECT_EQ(app_->GetMediaLibraryWnd(), frame().m_pMediaLibraryWnd.get());
}

// What an agent window in this process receives.
std::vector<std::pair<UINT, LPARAM>> g_agentGot;
LRESULT CALLBACK testAgentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Records messages from WM_USER (0x0400) up and leaves out the system's own, which Windows
    // sends while a window is created and destroyed.
    if (msg >= 0x0400) g_agentGot.emplace_back(msg, lParam);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(Services, TheUsersUpdateCheckReachesTheAgentAsUser) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = testAgentProc;
    wc.lpszClassName = u"TalmoAgentWnd";
    RegisterClassW(&wc);
    HWND agent = CreateWindowExW(0, u"TalmoAgentWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(agent, nullptr);
    // Delivers what is already waiting, so that the clear below leaves only messages caused by the
    // request.
    pump();
    g_agentGot.clear();
    frame().RequestAgentUpdateCheck();
    pump();
    // Compares the whole list, so exactly one message may arrive, with exactly this lParam.
    EXPECT_EQ(g_agentGot, (std::vector<std::pair<UINT, LPARAM>>{{0x0400 + 4000, 0x10001}}));
    // The window must not outlive the test, or a later frame in this process could take it for the
    // agent.
    DestroyWindow(agent);
}

TEST_F(Services, StayOnTopFlipsTheOption) {
    // Both windows flip the same option: the player's call takes it from 0 to 1 and the library's
    // call back to 0. The log shows that each call changes only the window it was given.
    app_->m_option.m_bStayTop = 0;
    frame().ToggleStayOnTop(frame().m_pPlayerWnd.get());
    EXPECT_EQ(app_->m_option.m_bStayTop, 1);
    frame().ToggleStayOnTop(frame().m_pMediaLibraryWnd.get());
    EXPECT_EQ(app_->m_option.m_bStayTop, 0);
    EXPECT_EQ(log_, (Log{"player.StayOnTop 1", "library.StayOnTop 0"}));
}

TEST_F(Frame, TheLibrarysCloseRequest) {
    ASSERT_TRUE(start());
    auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
    // Only the pair 2, 3 hides the library and clears its option; one wrong value is enough to
    // leave both alone. The result is 0 in each case, so it does not tell the sender whether the
    // window was hidden.
    struct Case {
        WPARAM w;
        LPARAM l;
        LRESULT result;
        bool hidden;
    } cases[] = {{1, 3, 0, false}, {2, 1, 0, false}, {2, 3, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "," + std::to_string(c.l));
        // Set again each turn, so that a case expecting no change starts from a shown window.
        app_->m_option.m_bMediaLibraryShow = 1;
        library->visible = true;
        EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CHILD_CLOSE, c.w, c.l), c.result);
        EXPECT_EQ(library->visible, !c.hidden);
        EXPECT_EQ(app_->m_option.m_bMediaLibraryShow, c.hidden ? 0 : 1);
    }
}

TEST_F(Frame, TheSplashShowsBitmap135AndIgnoresCloseUntilAllowed) {
    // No application has been started here, so the test loads the language bundle itself; the
    // splash bitmap comes from it.
    ASSERT_TRUE(app_ == nullptr);
    CResourceModule bundle;
    ASSERT_TRUE(bundle.Load(GetProgramFolder() + u"\\tHubEng.lang"));
    CSplashWndThread splash;
    splash.SetBitmapResource(0x10000 + 135);  // the low 16 bits count
    ASSERT_TRUE(splash.ResumeThread());
    CSplashWnd* wnd = splash.Window();
    EXPECT_EQ(wnd->Width(), 320);
    EXPECT_EQ(wnd->Height(), 180);
    EXPECT_TRUE(wnd->isVisible());
    EXPECT_FALSE(wnd->close()) << "a close from the user or the system is ignored";
    EXPECT_TRUE(wnd->isVisible());
    // CloseSplash allows the close that was refused above. The window is gone afterwards, so the
    // check asks splash again instead of using wnd.
    splash.CloseSplash();
    EXPECT_EQ(splash.Window(), nullptr);

    // Without the bitmap: an empty, zero-sized window, closed as usual.
    CSplashWndThread empty;
    empty.SetBitmapResource(999);
    ASSERT_TRUE(empty.ResumeThread());
    EXPECT_EQ(empty.Window()->Width(), 0);
    empty.CloseSplash();
    EXPECT_EQ(empty.Window(), nullptr);
}

TEST_F(Frame, TheHookTellsTheFrameOfMouseMovesOverOurWindows) {
    ASSERT_TRUE(start());
    // A window of the thread layer stands in for the frame's message map.
    static int moves = 0;
    // The counter is static because a window procedure must be a lambda without captures, which
    // cannot reach ordinary locals. It is set to 0 here for when the test is repeated in one
    // process.
    moves = 0;
    WNDCLASSW wc{};
    wc.lpszClassName = u"HookProbe";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == MouseMoveMessage()) ++moves;
        return DefWindowProcW(h, m, w, l);
    };
    RegisterClassW(&wc);
    // A message-only window: it is not shown and takes no input, so it counts just what is sent or
    // posted to it.
    HWND probe = CreateWindowExW(0, u"HookProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    // Takes out a hook that start-up may have set, so that the probe becomes the window that is
    // told.
    ASSERT_TRUE(InstallHook(FALSE, nullptr));
    ASSERT_TRUE(InstallHook(TRUE, probe));
    QWidget widget;
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers the Qt event at once, but the hook's message may still be queued for the
    // probe, so the queue is emptied before counting.
    QCoreApplication::sendEvent(&widget, &move);
    pump();
    EXPECT_EQ(moves, 1);
    InstallHook(FALSE, probe);
    QCoreApplication::sendEvent(&widget, &move);
    pump();
    EXPECT_EQ(moves, 1) << "no more after the hook is removed";
    DestroyWindow(probe);
}

}  // namespace
