// The application object and the hidden frame in process: start-up and shut-down, skin
// switching, the application's services, devices and discs, the player's connection and the
// preferences.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app_services.h"
#include "common/resource_module.h"
#include "common/resources.h"
#include "device_link_host.h"
#include "fake_app_ctrl.h"
#include "fake_songs.h"
#include "frame_fixture.h"
#include "id_texts.h"
#include "main_frame.h"
#include "qt_message_pump.h"
#include "registry_access.h"
#include "splash.h"
#include "support.h"
#include "thub_app.h"
#include "ui_support.h"
#include "utils.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"

using namespace frametest;

namespace {
TEST_F(Frame, StartUpAndShutDownCallTheSeamsInOrder) {
    ASSERT_TRUE(start());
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
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + talmo::toUtf8(skin_)));
    EXPECT_EQ(app_->m_option.m_ptMainPos.x, 10);

    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    const Log shutDown = {"link.StopCrawlsAndTransfer",
                          "player.StopButtonStateTimer",
                          "player.StopDisplayTimer",
                          "player.Destroy",
                          "player.deleted",
                          "library.StopMMTimer",
                          "library.Destroy",
                          "library.deleted",
                          "engine.Release",
                          "songs.ReleaseNodeRecords",
                          "songs.ReleaseAll",
                          "link.CloseMusicDB",
                          "link.DestroyControl"};
    EXPECT_EQ(from("link.StopCrawlsAndTransfer"), shutDown);
    auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"main_pos\""), std::u16string::npos);
}

TEST_F(Frame, AControlThatCannotStartShows601WithItsError) {
    script_.createControl = static_cast<HRESULT>(0x80040154);
    EXPECT_FALSE(start());
    EXPECT_EQ(app_->ExitCode(), 1);
    std::u16string expected = LoadResString(601);
    EXPECT_NE(traced().find("0x80040154"), std::string::npos) << traced();
    // The box names the fix a user can make: registering the components.
    EXPECT_NE(traced().find("tools/register-components"), std::string::npos) << traced();
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "link.OpenMusicDB"), log_.end());
}

// A control that could not be started because the system found its module (or one it loads)
// outside this installation: the box says so, with the module, rather than that the components
// are not registered.
TEST_F(Frame, AControlFromAnotherInstallationIsToldWithItsModule) {
    const std::u16string cause =
        u"module outside the installation /opt/talmo: /home/u/old/lib/libQsDeskView.so";
    script_.createControl = E_ACCESSDENIED;
    script_.controlFailure = cause;
    EXPECT_FALSE(start());
    const std::string trace = traced();
    const auto box = trace.find("AppMessageBox: ");
    ASSERT_NE(box, std::string::npos) << trace;
    const std::string told = trace.substr(box, trace.find('\n', box) - box);
    EXPECT_NE(told.find("0x80070005"), std::string::npos) << told;
    EXPECT_NE(told.find(talmo::toUtf8(cause)), std::string::npos) << told;
    EXPECT_NE(trace.find("another installation"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Register the components of Talmo Hub for your user"), std::string::npos)
        << trace;
    // The registration command is named with this installation's folder (the build's here), as
    // the user types it.
    EXPECT_NE(trace.find("tools/register-components " +
                         std::string(std::getenv("TALMO_BUILD_DIR")) + " "),
              std::string::npos)
        << trace;
}

// A start that ended before its windows were placed (its control could not be started, its
// windows could not be made) leaves the first placement to the next start: that one still places
// both windows as a first start does, and the one after it does not.
TEST_F(Frame, AStartThatFailedLeavesTheFirstPlacementToTheNextStart) {
    struct Failure {
        const char* what;
        std::function<void(frametest::Script&)> make;
    } failures[] = {
        {"control", [](frametest::Script& s) { s.createControl = E_ACCESSDENIED; }},
        {"player window", [](frametest::Script& s) { s.playerCreate = FALSE; }},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"reset\"=\"TRUE\"\r\n");
        script_ = frametest::Script{};
        failure.make(script_);
        EXPECT_FALSE(start());
        app_.reset();
        script_ = frametest::Script{};
        ASSERT_TRUE(start());
        EXPECT_EQ(script_.resetAtSkinLoad, std::vector<BOOL>{TRUE});
        app_.reset();
        script_.resetAtSkinLoad.clear();
        ASSERT_TRUE(start());
        EXPECT_EQ(script_.resetAtSkinLoad, std::vector<BOOL>{FALSE});
        app_.reset();
    }
}

// An engine that cannot start its sound output is told in its own words once the start-up is
// over; the program starts without sound.
TEST_F(Frame, EngineErrorsMapToTheirMessagesAndStartUpGoesOn) {
    // The program's Qt loop delivers posted messages, the splash's event passes included.
    talmo::thread::QtMessagePump qtPump;
    const std::pair<int, UINT> table[] = {{1, 592}, {3, 591}, {14, 590}, {23, 589}, {7, 593}};
    for (auto [code, id] : table) {
        SCOPED_TRACE(code);
        fs::remove(dir_.path("trace.txt"));
        script_.engineInit = FALSE;
        script_.engineError = code;
        ASSERT_TRUE(start());
        auto text = talmo::toUtf8(LoadResString(id));
        ASSERT_FALSE(text.empty());
        // Told once the start-up is over: the box does not hold it (nor the player's reading).
        EXPECT_EQ(traced().find("AppMessageBox: " + text), std::string::npos) << traced();
        pump();
        const std::string trace = traced();
        const auto box = trace.find("AppMessageBox: " + text);
        EXPECT_NE(box, std::string::npos) << trace;
        EXPECT_LT(trace.find("Create 12 done"), box) << "the windows are made first\n" << trace;
        app_.reset();
    }
}

TEST_F(Frame, WindowsThatCannotBeCreatedEndTheStart) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        log_.clear();
        script_.playerCreate = which != 0;
        script_.libraryCreate = which == 0;
        EXPECT_FALSE(start());
        const std::string failed = which == 0 ? "player" : "library";
        EXPECT_NE(std::find(log_.begin(), log_.end(), failed + ".deleted"), log_.end());
        EXPECT_EQ(std::find(log_.begin(), log_.end(), "engine.Init"), log_.end());
        EXPECT_NE(traced().find("CloseSplash"), std::string::npos);
        app_.reset();
    }
}

TEST_F(Frame, AMissingSkinFallsBackToDefault) {
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"skin_name\"=\"NoSuchSkin\"\r\n");
    ASSERT_TRUE(start());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin Default"), log_.end());
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
}

// The skin of the settings, refused by the player at start: both windows get the Default skin
// and the user learns which skin was refused and why.
TEST_F(Frame, ARefusedSkinAtStartFallsBackToDefaultAndSaysWhy) {
    script_.refusedSkins = {talmo::toUtf8(skin_)};
    ASSERT_TRUE(start());
    const auto at = [&](const std::string& entry) {
        return std::find(log_.begin(), log_.end(), entry) - log_.begin();
    };
    const auto size = static_cast<std::ptrdiff_t>(log_.size());
    EXPECT_LT(at("player.LoadSkin " + talmo::toUtf8(skin_)), size);
    EXPECT_EQ(at("library.LoadSkin " + talmo::toUtf8(skin_)), size)
        << "the library never draws a refused skin";
    EXPECT_LT(at("player.LoadSkin Default"), at("library.LoadSkin Default"));
    EXPECT_LT(at("library.LoadSkin Default"), at("player.FinishStartup"));
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
    const std::string message = talmo::toUtf8(talmo::text::format(
        LoadResString(741).c_str(), skin_.c_str(), script_.refusalReason.c_str()));
    EXPECT_NE(message.find("The skin is hostile."), std::string::npos) << message;
    EXPECT_NE(traced().find("AppMessageBox: " + message), std::string::npos) << traced();
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + talmo::toUtf8(skin_)));
}

// A current skin whose package the skin object refuses: the start goes on with the Default
// skin, and the message names the skin and what was wrong with its package.
TEST_F(Frame, ARefusedPackageAtStartFallsBackToDefaultAndSaysWhy) {
    const std::string package = skinsNative_ + "/" + talmo::toUtf8(skin_) + ".skin";
    fs::remove(package);
    const std::string cmd =
        "python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('skin.ini', '[MAIN]\\nname=Bad\\n')\n"
        "    z.writestr('../escaped.bmp', b'BM')\n\" '" +
        package + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(start());
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "player.LoadSkin " + talmo::toUtf8(skin_)),
              log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "library.LoadSkin Default"), log_.end());
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
    const std::string text = traced();
    // The message up to the reason, which is the skin object's description of the package.
    const std::u16string full =
        talmo::text::format(LoadResString(741).c_str(), skin_.c_str(), u"\u0001");
    const std::string head = talmo::toUtf8(full.substr(0, full.find(u'\u0001')));
    const std::size_t box = text.find("AppMessageBox: " + head);
    ASSERT_NE(box, std::string::npos) << text;
    EXPECT_NE(text.find("escaped.bmp", box), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(skinsNative_ + "/escaped.bmp"));
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + talmo::toUtf8(skin_)));
}

// The refusal told at start as a translation may word it: fewer or more places than the
// English text, or places of other kinds. Only its %s are filled, in order, and nothing is read
// that was not given.
TEST_F(Frame, TheRefusedSkinMessageFillsOnlyTheTranslationsPlaces) {
    ASSERT_TRUE(start());
    struct Case {
        const char16_t* text;
        const char* shown;
    };
    const Case cases[] = {
        {u"Skin %s refused.", "Skin Weird refused."},
        {u"Skin %s refused: %s (%s).", "Skin Weird refused: too wide (%s)."},
        {u"%s %s %s %s %n %p %ls", "Weird too wide %s %s %n %p %ls"},
        {u"100%% %s", "100% Weird"},
        {u"No places.", "No places."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        auto bundle = std::make_shared<talmo::resources::Bundle>();
        bundle->strings = {{741, c.text}};
        talmo::resources::install(bundle);
        app_->m_option.m_strSkinName = u"Weird";
        fs::remove(dir_.path("trace.txt"));
        EXPECT_TRUE(frame().FallBackToDefaultSkin(u"too wide"));
        EXPECT_NE(traced().find(std::string("AppMessageBox: ") + c.shown + "\n"), std::string::npos)
            << traced();
        EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
    }
}

TEST_F(Frame, NestedDisablingAndTheAgentsCloseWhileDisabled) {
    ASSERT_TRUE(start());
    auto* player = static_cast<FakePlayer*>(frame().m_pPlayerWnd.get());
    auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
    frame().EnableMainWindows(3, FALSE);
    frame().EnableMainWindows(3, FALSE);
    EXPECT_FALSE(player->enabled);
    EXPECT_FALSE(library->enabled);
    EXPECT_EQ(app_->m_option.m_bWindowsEnabled, 0);
    EXPECT_FALSE(frame().AcceptsFiles());
    EXPECT_FALSE(frame().CloseItemEnabled());

    // The agent's close is ignored while a modal operation runs.
    EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CLOSE, 0, 0), 1);
    pump();
    ASSERT_TRUE(IsWindow(frame().GetSafeHwnd()));
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "link.StopCrawlsAndTransfer"), log_.end());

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
    frame().EnableMainWindows(3, TRUE);
    EXPECT_EQ(frame().DisableCount(), 0) << "never below zero";

    EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CLOSE, 0, 0), 0);
    pump();
    EXPECT_NE(std::find(log_.begin(), log_.end(), "link.DestroyControl"), log_.end());
}

TEST_F(Frame, TheTransferAndRipQuestions) {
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
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        ASSERT_TRUE(start());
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
        EXPECT_NE(t.find(talmo::toUtf8(LoadResString(549)).substr(0, 20)), std::string::npos);
        EXPECT_EQ(t.find(talmo::toUtf8(LoadResString(600)).substr(0, 15)) != std::string::npos,
                  std::string(c.answers) != "no");
        script_ = Script{};
        app_.reset();
    }
}

}  // namespace

namespace {

// Skin switching from the windows' skin menus.
class SkinSwitch : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        // Packages lie in the program's Skins folder; they are unpacked in the user's cache.
        unpackNative_ = *talmo::fs::toNative(GetSkinUnpackFolder());
        script_.skinsDir = unpackNative_;
        ASSERT_TRUE(start());
        log_.clear();
        script_.unpackedAtLoad.clear();
    }
    void TearDown() override {
        for (const std::string& p : cleanUp_)
            fs::remove_all(p);
        Frame::TearDown();
    }
    // A skin package written by Python's zipfile (an independent ZIP writer), with a subfolder
    // so the clean-up must remove a whole tree.
    std::string makePackage(const std::string& path) {
        cleanUp_.push_back(path);
        const std::string cmd =
            "python3 -c \"import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('skin.ini', '[MAIN]\\nname=Py\\n')\n"
            "    z.writestr('images/main.bmp', b'BM' + bytes(60))\n\" '" +
            path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path;
    }
    std::vector<std::string> cleanUp_;
    std::string unpackNative_;
};

TEST_F(SkinSwitch, AZipfileSkinIsAppliedToBothWindowsAndItsFolderRemoved) {
    const std::string name = "PySkin" + std::to_string(getpid());
    makePackage(skinsNative_ + "/" + name + ".skin");
    cleanUp_.push_back(unpackNative_ + "/" + name);
    frame().ChangeSkin(talmo::toUtf16(name));
    const Log expected = {"player.ResetTitleScroll", "player.LoadSkin " + name,
                          "library.LoadSkin " + name, "player.ApplyPlaylistFont",
                          "library.ApplyFontsAndColors"};
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(script_.unpackedAtLoad, std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(unpackNative_ + "/" + name));
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + name)) << "nothing unpacked in the installation";
    EXPECT_EQ(app_->m_option.m_strSkinName, talmo::toUtf16(name));
    EXPECT_EQ(app_->m_option.m_ptMainPos.x, 10);
    EXPECT_EQ(app_->m_option.m_rcMain.bottom, 220);
}

TEST_F(SkinSwitch, ASkinThePlayerRefusesIsShownNowhereAndSaysWhy) {
    const std::string name = "Refused" + std::to_string(getpid());
    makePackage(skinsNative_ + "/" + name + ".skin");
    script_.refusedSkins = {name};
    const std::u16string before = app_->m_option.m_strSkinName;
    frame().ChangeSkin(talmo::toUtf16(name));
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin " + name), log_.end());
    EXPECT_EQ(std::find(log_.begin(), log_.end(), "library.LoadSkin " + name), log_.end());
    EXPECT_EQ(app_->m_option.m_strSkinName, before);
    const std::string message = talmo::toUtf8(LoadResString(509) + u"\n\n" + script_.refusalReason +
                                              u"\n" + LoadResString(745));
    EXPECT_NE(traced().find("AppMessageBox: " + message), std::string::npos) << traced();
    EXPECT_FALSE(fs::exists(skinsNative_ + "/" + name));
}

TEST_F(SkinSwitch, AMissingPackageFallsBackToDefaultWhichIsStored) {
    frame().ChangeSkin(u"NoSuchSkin");
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.LoadSkin Default"), log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "library.LoadSkin Default"), log_.end());
    EXPECT_FALSE(fs::exists(unpackNative_ + "/Default")) << "the unpacked folder is deleted again";
    EXPECT_EQ(app_->m_option.m_strSkinName, u"Default");
    EXPECT_FALSE(fs::exists(skinsNative_ + "/NoSuchSkin"));
    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"skin_name\"=\"Default\""), std::u16string::npos)
        << talmo::toUtf8(saved);
}

TEST_F(SkinSwitch, NamesReachingOutsideTheSkinsFolderAreRefused) {
    // A package and a folder one level up, where "..\x" would point.
    const std::string x = "SkinEscape" + std::to_string(getpid());
    const std::string up = fs::path(skinsNative_).parent_path().string();
    makePackage(up + "/" + x + ".skin");
    fs::create_directories(up + "/" + x);
    cleanUp_.push_back(up + "/" + x);
    std::ofstream(up + "/" + x + "/keep.txt") << "keep";
    const std::u16string before = app_->m_option.m_strSkinName;
    for (const std::u16string& bad :
         {u"..\\" + talmo::toUtf16(x), u"../" + talmo::toUtf16(x), std::u16string(u".."),
          std::u16string(u"."), std::u16string(u""), std::u16string(u"a\\b"),
          std::u16string(u"C:x")}) {
        frame().ChangeSkin(bad);
        EXPECT_TRUE(log_.empty()) << talmo::toUtf8(bad);
        EXPECT_EQ(app_->m_option.m_strSkinName, before) << talmo::toUtf8(bad);
    }
    EXPECT_TRUE(fs::exists(up + "/" + x + "/keep.txt"));
    EXPECT_TRUE(fs::exists(skinsNative_ + "/Default.skin"));
}

// A package the skin object refuses (here for an entry that would leave its folder) is told,
// and closed again: the next skin is the next package's, not the refused one unpacked anew.
TEST_F(SkinSwitch, ARefusedPackageIsClosedSoTheNextSkinLoads) {
    const std::string bad = "EscapingSkin" + std::to_string(getpid());
    const std::string badPackage = skinsNative_ + "/" + bad + ".skin";
    cleanUp_.insert(cleanUp_.end(), {badPackage, unpackNative_ + "/" + bad});
    const std::string cmd =
        "python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('skin.ini', '[MAIN]\\nname=Bad\\n')\n"
        "    z.writestr('../escaped.bmp', b'BM')\n\" '" +
        badPackage + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::u16string before = app_->m_option.m_strSkinName;
    frame().ChangeSkin(talmo::toUtf16(bad));
    EXPECT_NE(traced().find("escaped.bmp"), std::string::npos) << traced();
    EXPECT_EQ(app_->m_option.m_strSkinName, before);
    EXPECT_FALSE(fs::exists(skinsNative_ + "/escaped.bmp"));
    EXPECT_FALSE(fs::exists(unpackNative_ + "/escaped.bmp"));

    const std::string good = "NextSkin" + std::to_string(getpid());
    makePackage(skinsNative_ + "/" + good + ".skin");
    cleanUp_.push_back(unpackNative_ + "/" + good);
    frame().ChangeSkin(talmo::toUtf16(good));
    EXPECT_EQ(script_.unpackedAtLoad, std::vector<std::string>{good});
    EXPECT_EQ(app_->m_option.m_strSkinName, talmo::toUtf16(good));
}

// Packages the skin object refuses, before or in the middle of unpacking: the user is told why,
// the skin stays, and nothing of the package is left in the cache, not even an older folder of
// the same name.
TEST_F(SkinSwitch, ARefusedPackageLeavesNothingInTheCache) {
    const std::string peer =
        std::string(std::getenv("TALMO_SOURCE_DIR")) + "/platform/zip/tests/zip_peer.py";
    struct Case {
        const char* name;
        std::string make;  // the shell command that writes the package ("%p" its path)
        bool staleFolder;
        const char* said;
    };
    const Case cases[] = {
        {"an entry leaving its folder",
         "python3 -c \"import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('skin.ini', '[MAIN]\\nname=Bad\\n')\n"
         "    z.writestr('../escaped.bmp', b'BM')\n\" %p",
         false, "escaped.bmp"},
        {"a zip bomb", "python3 " + peer + " bomb %p 80000000", false, "would unpack"},
        {"a lying header", "python3 " + peer + " liar %p 1000 20000000", false, "main.bmp"},
        {"a zip bomb over an older folder", "python3 " + peer + " bomb %p 80000000", true,
         "would unpack"},
    };
    const std::u16string before = app_->m_option.m_strSkinName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name =
            "Hostile" + std::to_string(&c - cases) + "_" + std::to_string(getpid());
        const std::string package = skinsNative_ + "/" + name + ".skin";
        const std::string cache = unpackNative_ + "/" + name;
        cleanUp_.insert(cleanUp_.end(), {package, cache});
        std::string make = c.make;
        make.replace(make.find("%p"), 2, "'" + package + "'");
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        if (c.staleFolder) {
            fs::create_directories(cache + "/images");
            std::ofstream(cache + "/images/old.bmp") << "BM";
        }
        fs::remove(dir_.path("trace.txt"));
        log_.clear();
        frame().ChangeSkin(talmo::toUtf16(name));
        const std::string text = traced();
        const std::size_t box = text.find("AppMessageBox: " + talmo::toUtf8(LoadResString(509)));
        ASSERT_NE(box, std::string::npos) << text;
        EXPECT_NE(text.find(c.said, box), std::string::npos) << text;
        EXPECT_EQ(std::find(log_.begin(), log_.end(), "player.LoadSkin " + name), log_.end());
        EXPECT_EQ(app_->m_option.m_strSkinName, before);
        EXPECT_FALSE(fs::exists(cache)) << "left in the cache";
        EXPECT_FALSE(fs::exists(skinsNative_ + "/escaped.bmp"));
        EXPECT_FALSE(fs::exists(unpackNative_ + "/escaped.bmp"));
    }
}

TEST_F(Frame, ARefusedSkinNameAtStartUpUsesDefault) {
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
        log_.clear();
        // The frame's timers run on this test's clock.
        frame().m_timerHook = [this](UINT_PTR id, UINT ms) { due_[id] = now_ + ms; };
    }
    // Moves the clock on, firing the timers that fall due.
    void advance(std::int64_t ms) {
        now_ += ms;
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second > now_) {
                ++it;
                continue;
            }
            const UINT_PTR id = it->first;
            it = due_.erase(it);
            frame().OnTimer(id);
        }
    }
    std::int64_t now_ = 0;
    std::map<UINT_PTR, std::int64_t> due_;
};

TEST_F(Services, GenresFallIntoTheirPresetClasses) {
    const struct {
        const char16_t* genre;
        int presetClass;
    } cases[] = {
        {u"Hard Rock", 8},         // split at the blank: "hard" is in no earlier list, "rock" is
        {u"R&B", 6},               // no separator: tested whole
        {u"Pop-Rock", 7},          // split at the hyphen: the pop list comes before the rock list
        {u"ynthpo", 0},            // a piece of the keyword "synthpop" names no genre
        {u"Contemporary R&B", 6},  // "r&b" of list 328 before "adult contemporary" of list 321
        {u"Dancehall", 5},         // holds "dance" but is tested whole: only list 327 has it
        {u"Grime", 5},             // only list 327
        {u"(Metal) / Punk", 8},    // brackets become blanks; "punk" matches
        {u"HIP HOP", 5},
        {u"K-Pop", 7},        // the lone "k" is in no list before the pop list
        {u"Rock & Roll", 8},  // the lone "&" names no genre: not the "&" of "r&b"
        {u"Drum & Bass", 9},
        {u"&", 0},
        {u"", 0},
        {u"Polka", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTHubApp::GetGenrePresetIndex(c.genre), c.presetClass) << talmo::toUtf8(c.genre);
}

TEST_F(Services, GetTagValueTakesTheFirstEntryLeavingSomething) {
    static const char16_t list[] = u"TITLE=Song\0ARTIST=\0ARTIST=  Joe\0ARTIST=Ann\0";
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"ARTIST="), u"Joe");
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"TITLE="), u"Song");
    EXPECT_EQ(CTHubApp::GetTagValue(list, u"ALBUM="), u"");
    EXPECT_EQ(CTHubApp::GetTagValue(nullptr, u"ARTIST="), u"");
    static const char16_t twice[] = u"K=aK=b\0";
    EXPECT_EQ(CTHubApp::GetTagValue(twice, u"K="), u"ab");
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
    EXPECT_FALSE(app_->SetAppCursor(10));
    EXPECT_EQ(app_->m_nCursorKind, 10);
    // A bundle without the cursor: FALSE and the current cursor stays.
    ASSERT_TRUE(app_->SetAppCursor(8));
    InstallProgramStrings();
    EXPECT_FALSE(app_->SetAppCursor(4));
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::IBeamCursor);
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

TEST_F(Services, TheStatusTextClearsFiveSecondsAfterItWasLastSet) {
    app_->SetStatusText(u"Copying");
    EXPECT_EQ(log_, Log{"library.RedrawStatusText"});
    advance(3000);
    app_->SetStatusText(u"Copying");  // the same text: no repaint, but the clock starts again
    EXPECT_EQ(log_.size(), 1u);
    advance(4999);
    EXPECT_EQ(app_->GetStatusText(), u"Copying");
    advance(1);
    EXPECT_EQ(app_->GetStatusText(), u"");
    EXPECT_EQ(log_, (Log{"library.RedrawStatusText", "library.RedrawStatusText"}));
    app_->SetStatusText(104u);
    EXPECT_EQ(app_->GetStatusText(), u"Talmo Hub");
    EXPECT_EQ(due_.at(TIMER_CLEAR_STATUS), now_ + 5000);
}

TEST_F(Services, InfoTextAndDeviceSpace) {
    app_->SetInfoText(u"3 songs left");
    app_->SetInfoText(u"3 songs left");
    EXPECT_EQ(log_, Log{"library.RedrawTransferBar"});
    EXPECT_EQ(app_->GetInfoText(), u"3 songs left");
    script_.freeSpace = 300;
    script_.totalSpace = 1000;
    app_->UpdateDeviceSpace();
    EXPECT_EQ(app_->m_lDeviceFreeSpace, 300u);
    EXPECT_EQ(app_->m_lDeviceTotalSpace, 1000u);
    EXPECT_EQ(app_->m_lDeviceUsedSpace, 700u);
    EXPECT_EQ(app_->GetPlayerWnd(), frame().m_pPlayerWnd.get());
    EXPECT_EQ(app_->GetMediaLibraryWnd(), frame().m_pMediaLibraryWnd.get());
}

TEST_F(Services, EnableMainWndEnablesTheHiddenFrameItself) {
    const HWND hwnd = frame().GetSafeHwnd();
    ASSERT_TRUE(IsWindowEnabled(hwnd));
    app_->EnableMainWnd(FALSE);
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    app_->EnableMainWnd(FALSE);
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    app_->EnableMainWnd(TRUE);
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    // Only the frame: the skinned windows' own enabling is left alone.
    EXPECT_EQ(log_, Log{});
    // Before there is a frame: nothing to enable, and nothing breaks.
    CTHubApp early;
    early.EnableMainWnd(FALSE);
    EXPECT_EQ(early.GetPlaylistCtrl(), nullptr);
}

TEST_F(Services, GetPlaylistCtrlIsThePlayerWindowsControl) {
    auto& player = static_cast<frametest::FakePlayer&>(*frame().m_pPlayerWnd);
    EXPECT_EQ(app_->GetPlaylistCtrl(), nullptr) << "the player has no control yet";
    int stand_in = 0;  // any address: the control is only handed on
    player.playlist = reinterpret_cast<CPlaylistCtrl*>(&stand_in);
    EXPECT_EQ(app_->GetPlaylistCtrl(), player.playlist);
    player.playlist = nullptr;
}

// What an agent window in this process receives.
std::vector<std::pair<UINT, LPARAM>> g_agentGot;
LRESULT CALLBACK testAgentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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
    pump();
    g_agentGot.clear();
    frame().RequestAgentUpdateCheck();
    pump();
    EXPECT_EQ(g_agentGot, (std::vector<std::pair<UINT, LPARAM>>{{0x0400 + 4000, 0x10001}}));
    DestroyWindow(agent);
}

// The user's update check (command 32797) with no agent running: the agent AgentPath names is
// started and the request reaches it once its window answers; with none to start, the user is
// told so.
TEST_F(Services, TheUsersUpdateCheckStartsTheAgentFirst) {
    // The start-up's automatic check is not what this judges.
    KillTimer(frame().GetSafeHwnd(), TIMER_AGENT_PROGRAM_UPDATE);
    const std::string log = dir_.path("agent.txt");
    shelltest::EnvOverride agentLog("TALMO_FAKE_AGENT_LOG", log);
    const auto agentPath = [&](const std::string& native) {
        std::u16string escaped;
        for (char16_t c : shelltest::win(native)) {
            if (c == u'\\') escaped += u'\\';
            escaped += c;
        }
        reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"AgentPath\"=\"" +
                    escaped + u"\"\r\n");
    };
    const std::string noAgent = "AppMessageBox: " + talmo::toUtf8(LoadResString(204));
    ASSERT_NE(noAgent, "AppMessageBox: ");

    agentPath(dir_.path("no-such-agent"));
    frame().RequestAgentUpdateCheck();
    EXPECT_NE(traced().find(noAgent), std::string::npos) << traced();
    EXPECT_FALSE(fs::exists(log));

    const char* build = std::getenv("TALMO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    agentPath(std::string(build) + "/bin/fake_agent");
    const std::string before = traced();
    frame().RequestAgentUpdateCheck();
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // "<ms> <message> <owner> <lParam>": asked by the user.
    const std::string asked =
        " 5024 " + std::to_string(reinterpret_cast<std::uintptr_t>(frame().GetOwnerWnd())) +
        " 65537\n";
    while (got.find(asked) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(log);
        got.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t ready = got.find(" ready ");
    if (ready != std::string::npos) kill(std::atoi(got.c_str() + ready + 7), SIGKILL);
    ASSERT_NE(ready, std::string::npos) << "the agent was started";
    EXPECT_NE(got.find(asked), std::string::npos) << got << traced();
    EXPECT_EQ(got.find(" ready ", ready + 1), std::string::npos) << "one agent was started";
    EXPECT_EQ(traced().substr(before.size()).find("AppMessageBox"), std::string::npos);
}

TEST_F(Services, StayOnTopFlipsTheOptionForBothWindows) {
    app_->m_option.m_bStayTop = 0;
    frame().ToggleStayOnTop();
    EXPECT_EQ(app_->m_option.m_bStayTop, 1);
    frame().ToggleStayOnTop();
    EXPECT_EQ(app_->m_option.m_bStayTop, 0);
    EXPECT_EQ(log_, (Log{"player.StayOnTop 1", "library.StayOnTop 1", "player.StayOnTop 0",
                         "library.StayOnTop 0"}));
}

// A close that comes while files are being added (their box's loop runs below the call that
// started them) stops that run first and closes once it has returned: no window goes under it.
TEST_F(Frame, ACloseWhileFilesAreAddedStopsThemAndClosesAfterwards) {
    ASSERT_TRUE(start());
    auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
    library->addingRuns = 1;
    log_.clear();
    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    EXPECT_EQ(log_, Log{"library.CancelAddingFiles"});
    EXPECT_NE(frame().m_pMediaLibraryWnd, nullptr);
    pump();
    EXPECT_EQ(from("link.StopCrawlsAndTransfer").size(), 13u);
    EXPECT_EQ(frame().m_pMediaLibraryWnd, nullptr);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "library.CancelAddingFiles"), 1);
}

TEST_F(Frame, TheLibrarysCloseRequest) {
    ASSERT_TRUE(start());
    auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
    struct Case {
        WPARAM w;
        LPARAM l;
        LRESULT result;
        bool hidden;
    } cases[] = {{1, 3, 0, false}, {2, 1, 0, false}, {2, 3, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "," + std::to_string(c.l));
        app_->m_option.m_bMediaLibraryShow = 1;
        library->visible = true;
        EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_CHILD_CLOSE, c.w, c.l), c.result);
        EXPECT_EQ(library->visible, !c.hidden);
        EXPECT_EQ(app_->m_option.m_bMediaLibraryShow, c.hidden ? 0 : 1);
    }
}

TEST_F(Frame, TheSplashShowsBitmap135AndIgnoresCloseUntilAllowed) {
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
    moves = 0;
    WNDCLASSW wc{};
    wc.lpszClassName = u"HookProbe";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == MouseMoveMessage()) ++moves;
        return DefWindowProcW(h, m, w, l);
    };
    RegisterClassW(&wc);
    HWND probe = CreateWindowExW(0, u"HookProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(InstallHook(FALSE, nullptr));
    ASSERT_TRUE(InstallHook(TRUE, probe));
    QWidget widget;
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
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

namespace {

// Devices and discs: drives plugged and unplugged by rewriting the drive list, the engine's CD
// drive "D", and an application control that records what it is told.
class Devices : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        list_ = dir_.path("drives.txt");
        fs::create_directories(dir_.path("usb"));
        writeDrives("D=" + dir_.path("disc.cue") + ":cdrom\n");
        shelltest::useDrives("@" + list_);
        script_.cdDrives = u"D";
        ASSERT_EQ(talmo::com::createObject<shelltest::FakeAppCtrl>(script_.ctrl), S_OK);
        ASSERT_TRUE(start());
        log_.clear();
    }
    void TearDown() override {
        Frame::TearDown();
        shelltest::useDrives("");
    }
    void writeDrives(const std::string& text) {
        std::ofstream(list_ + ".new") << text;
        fs::rename(list_ + ".new", list_);
    }
    // A disc image of `tracks` tracks of the given mode in drive D.
    void insertDisc(int tracks, const char* mode = "AUDIO") {
        const std::string bin = dir_.path("disc.bin");
        std::ofstream(bin, std::ios::binary) << std::string(2352 * 75 * tracks, '\0');
        std::ofstream cue(dir_.path("disc.cue.new"));
        cue << "FILE \"disc.bin\" BINARY\n";
        for (int t = 1; t <= tracks; ++t) {
            char line[64];
            std::snprintf(line, sizeof line, "  TRACK %02d %s\n    INDEX 01 %02d:00:00\n", t, mode,
                          t - 1);
            cue << line;
        }
        cue.close();
        fs::rename(dir_.path("disc.cue.new"), dir_.path("disc.cue"));
        talmo::fs::refreshDrives();
    }
    void ejectDisc() {
        fs::remove(dir_.path("disc.cue"));
        talmo::fs::refreshDrives();
    }
    bool logged(const std::string& entry) const {
        return std::find(log_.begin(), log_.end(), entry) != log_.end();
    }
    // Runs the program's queues (and the test's 10 ms timer) until `done` or `limitMs`.
    bool pumpUntil(const std::function<bool()>& done, int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            talmo::thread::pumpPendingMessages();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (done()) return true;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
        }
        return done();
    }
    void pumpFor(int ms) {
        pumpUntil([] { return false; }, ms);
    }

    std::string list_;
};

TEST_F(Devices, PluggingAFolderDriveOnlyRebuildsTheMap) {
    fs::create_directories(dir_.path("fixed"));
    fs::create_directories(dir_.path("net"));
    writeDrives("D=" + dir_.path("disc.cue") + ":cdrom\nE=" + dir_.path("usb") + ":removable\nF=" +
                dir_.path("fixed") + ":fixed\nG=" + dir_.path("net") + ":remote\n");
    talmo::fs::refreshDrives();
    const std::map<char16_t, int> expected = {
        {u'c', 1}, {u'd', 3}, {u'e', 4}, {u'f', 1}, {u'g', 1}};
    ASSERT_TRUE(pumpUntil([&] { return app_->m_mapDriveSourceType == expected; }, 10000))
        << ::testing::PrintToString(app_->m_mapDriveSourceType);
    pumpFor(1200);  // a drive's arrival is no disc: nothing follows later either
    EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
    EXPECT_TRUE(script_.ctrl->calls.empty());

    writeDrives("D=" + dir_.path("disc.cue") + ":cdrom\n");
    talmo::fs::refreshDrives();
    ASSERT_TRUE(pumpUntil([&] { return app_->m_mapDriveSourceType.size() == 2; }, 10000));
    EXPECT_EQ(app_->m_mapDriveSourceType.at(u'd'), 3);
    EXPECT_EQ(app_->m_mapDriveSourceType.count(u'e'), 0u);
}

// A 10 ms timer of the user-interface thread, which counts its ticks: the window thread answers.
struct TickProbe {
    static inline int ticks = 0;
    TickProbe() {
        WNDCLASSW wc{};
        wc.lpszClassName = u"TickProbe";
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_TIMER) ++ticks;
            return DefWindowProcW(h, m, w, l);
        };
        RegisterClassW(&wc);
        ticks = 0;
        hwnd = CreateWindowExW(0, u"TickProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
        SetTimer(hwnd, 1, 10, nullptr);
    }
    ~TickProbe() {
        KillTimer(hwnd, 1);
        DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

TEST_F(Devices, AnAudioDiscIsTakenUpASecondAfterItArrivedWithoutStoppingTheUserInterface) {
    struct Case {
        int cddb;
        HRESULT control;
    } cases[] = {{1, S_OK}, {0, S_OK}, {1, E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cddb) + " " + std::to_string(c.control));
        app_->m_option.m_bEnableCDDB = c.cddb;
        script_.ctrl->cdResult = c.control;
        script_.ctrl->calls.clear();
        log_.clear();
        app_->m_mapDriveSourceType.clear();
        auto* player = static_cast<FakePlayer*>(frame().m_pPlayerWnd.get());
        player->count = 2;  // two rows already: the disc's tracks follow them
        TickProbe probe;
        // The disc's second is the frame's timer, held here: a handling that waited on the window
        // thread, or came at once, never arms it.
        auto requests = std::make_shared<std::vector<UINT>>();
        const std::vector<UINT>& held = *requests;
        HWND window = frame().GetSafeHwnd();
        frame().m_timerHook = [requests, window](UINT_PTR id, UINT ms) {
            if (id == TIMER_MEDIA_EVENT)
                requests->push_back(ms);
            else
                SetTimer(window, id, ms, nullptr);
        };
        const auto inserted = std::chrono::steady_clock::now();
        insertDisc(3);
        ASSERT_TRUE(pumpUntil(
            [&] { return !held.empty() || !log_.empty() || !script_.ctrl->calls.empty(); }, 30000));
        ASSERT_EQ(held.size(), 1u)
            << "handled without its timer: " << ::testing::PrintToString(log_);
        EXPECT_LE(held.front(), 1000u);
        // While it is held the window thread answers, and nothing of the disc is handled.
        const int ticks = TickProbe::ticks;
        ASSERT_TRUE(pumpUntil([&] { return TickProbe::ticks >= ticks + 5; }, 30000))
            << "the user interface waited";
        EXPECT_TRUE(log_.empty()) << "handled before its second: "
                                  << ::testing::PrintToString(log_);
        EXPECT_TRUE(script_.ctrl->calls.empty());
        frame().m_timerHook = nullptr;
        SetTimer(frame().GetSafeHwnd(), TIMER_MEDIA_EVENT, held.front(), nullptr);
        ASSERT_TRUE(pumpUntil([&] { return !app_->m_mapDriveSourceType.empty(); }, 30000));
        EXPECT_GE(std::chrono::steady_clock::now() - inserted, std::chrono::milliseconds(1000));
        EXPECT_EQ(app_->m_mapDriveSourceType.at(u'd'), 3);
        const CCDDriveInfo& drive = script_.driveRecords[0];
        EXPECT_EQ(drive.m_bDiscReady, 1);
        EXPECT_EQ(drive.m_nDiscKind, 2);
        EXPECT_EQ(script_.ctrl->calls, std::vector<std::string>{"cdArrived D"});
        if (c.control == S_OK) {
            Log expected;
            if (c.cddb == 1) expected.push_back("engine.StartCDDBSearch D");
            expected.push_back("library.HandleMessage " + std::to_string(0x0400 + 2009) + " 0 " +
                               std::to_string('D'));
            for (int t = 1; t <= 3; ++t)
                expected.push_back("player.AddTrackToPlaylist 0 " + std::to_string(t) + " " +
                                   std::to_string(60 * t));
            EXPECT_EQ(log_, expected);
            // The first new track plays half a second later.
            ASSERT_TRUE(pumpUntil([&] { return logged("engine.PlayIndex 2"); }, 5000));
        } else {
            // A control that refuses the disc: nothing is looked up, announced or added.
            pumpFor(700);
            EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
            EXPECT_NE(traced().find("cdArrived failed 0x80004005"), std::string::npos);
        }

        // Taking the disc out clears the record a second later and drops the disc's songs.
        log_.clear();
        script_.ctrl->calls.clear();
        script_.songs->log.clear();
        script_.driveRecords[0].m_arTracks = {1, 2, 3};
        script_.driveRecords[0].m_arTrackTitles = {u"a", u"b", u"c"};
        ejectDisc();
        ASSERT_TRUE(pumpUntil([&] { return logged("library.RefreshIfCDShown 0"); }, 10000));
        EXPECT_EQ(log_, (Log{"library.UpdateCDDriveNode 0 0", "library.RefreshIfCDShown 0"}));
        EXPECT_EQ(script_.ctrl->calls, std::vector<std::string>{"cdRemoved D"});
        EXPECT_EQ(script_.songs->log,
                  (std::vector<std::string>{"release-cd-tracks", "remove-drive-songs D"}));
        EXPECT_EQ(drive.m_bDiscReady, 0);
        EXPECT_EQ(drive.m_nDiscKind, 0);
        EXPECT_TRUE(drive.m_arTracks.empty());
        EXPECT_TRUE(drive.m_arTrackTitles.empty());
    }
}

TEST_F(Devices, ADataDiscOnlyMarksTheDrive) {
    insertDisc(1, "MODE1/2352");
    ASSERT_TRUE(pumpUntil([&] { return script_.driveRecords[0].m_bDiscReady == 1; }, 10000));
    pumpFor(800);
    EXPECT_EQ(script_.driveRecords[0].m_nDiscKind, 1);
    EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
    EXPECT_TRUE(script_.ctrl->calls.empty());
    EXPECT_EQ(app_->m_mapDriveSourceType.at(u'd'), 3);
}

TEST_F(Devices, DiscEventsAreHandledInTheOrderTheyCame) {
    // In, out and in again within the delay: three handlings, in order, each after its second.
    insertDisc(2);
    pumpFor(50);
    ejectDisc();
    pumpFor(50);
    insertDisc(2);
    ASSERT_TRUE(pumpUntil([&] { return script_.ctrl->calls.size() == 3; }, 10000));
    EXPECT_EQ(script_.ctrl->calls,
              (std::vector<std::string>{"cdArrived D", "cdRemoved D", "cdArrived D"}));
    EXPECT_EQ(script_.driveRecords[0].m_nDiscKind, 2);
}

TEST_F(Devices, ADiscInADriveTheEngineDoesNotKnowIsIgnored) {
    script_.cdDrives = u"";
    app_->m_mapDriveSourceType = {{u'x', 9}};
    insertDisc(3);
    pumpFor(1600);
    EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
    EXPECT_TRUE(script_.ctrl->calls.empty());
    EXPECT_EQ(app_->m_mapDriveSourceType, (std::map<char16_t, int>{{u'x', 9}}))
        << "not even the map is rebuilt";
}

TEST_F(Devices, GetAppCtrlAnswersTheControlOrNothing) {
    EXPECT_EQ(app_->m_deviceClient->GetAppCtrl().get(),
              static_cast<IPCAppCtrl6_CE001*>(script_.ctrl.get()));
    script_.ctrl.reset();
    EXPECT_FALSE(app_->m_deviceClient->GetAppCtrl());
    // Without a control an audio disc is refused like a failing control.
    insertDisc(1);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return !app_->m_mapDriveSourceType.empty() && script_.driveRecords[0].m_bDiscReady == 1;
        },
        10000));
    pumpFor(100);
    EXPECT_FALSE(logged("player.AddTrackToPlaylist 0 1 60"));
    EXPECT_NE(traced().find("cdArrived failed"), std::string::npos);
}

TEST_F(Devices, TheHookSendsTheMouseToTheWindowsThatTrackIt) {
    const QPoint at = QCursor::pos();
    const std::string xy = std::to_string(at.x()) + "," + std::to_string(at.y());
    struct Case {
        bool player, buttons, tools;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, false}};
    for (const auto& c : cases) {
        log_.clear();
        script_.playerHover = c.player;
        script_.buttonsHover = c.buttons;
        script_.toolsHover = c.tools;
        EXPECT_EQ(SendMessageW(frame().GetSafeHwnd(), MouseMoveMessage(), 0, 0), 0);
        Log expected;
        if (c.player) expected.push_back("player.OnHookMouseMove " + xy);
        if (c.buttons) expected.push_back("library.TrackHoverButtons " + xy);
        if (c.tools) expected.push_back("library.TrackHoverTools " + xy);
        EXPECT_EQ(log_, expected);
    }
}

// The player's connection, with an agent window in this process.
class Connection : public Devices {
  protected:
    void SetUp() override {
        Devices::SetUp();
        WNDCLASSW wc{};
        wc.lpfnWndProc = testAgentProc;
        wc.lpszClassName = u"TalmoAgentWnd";
        RegisterClassW(&wc);
        agent_ = CreateWindowExW(0, u"TalmoAgentWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(agent_, nullptr);
        // The start-up's program update check is not what these judge.
        KillTimer(frame().GetSafeHwnd(), TIMER_AGENT_PROGRAM_UPDATE);
        pumpFor(20);
        g_agentGot.clear();
        // Timers are armed for real, and noted.
        frame().m_timerHook = [this](UINT_PTR id, UINT ms) {
            armed_.push_back(id);
            SetTimer(frame().GetSafeHwnd(), id, ms, nullptr);
        };
    }
    void TearDown() override {
        DestroyWindow(agent_);
        Devices::TearDown();
    }
    HWND agent_ = nullptr;
    std::vector<UINT_PTR> armed_;
};

using Requests = std::vector<std::pair<UINT, LPARAM>>;
constexpr UINT kFirmware = 0x0400 + 4002, kBootLoader = 0x0400 + 4004, kRestore = 0x0400 + 4005;

TEST_F(Connection, AConnectedPlayerIsShownAndTheAgentAsked) {
    struct Case {
        int needs, autofirmware;
        bool armed;
        Requests first;
    } cases[] = {
        {1, 1, false, {{kRestore, 1}, {kBootLoader, 0}}},
        {0, 1, true, {{kBootLoader, 0}}},
        {0, 0, false, {{kBootLoader, 0}}},
        {2, 1, true, {{kRestore, 2}, {kBootLoader, 0}}},
        // A player whose volume must be checked: the agent is asked nothing that would write.
        {kVolumeMustBeCheckedBit, 1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.needs) + " " + std::to_string(c.autofirmware));
        log_.clear();
        armed_.clear();
        g_agentGot.clear();
        app_->m_option.m_bAutoFWUpdate = c.autofirmware;
        auto* library = static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get());
        library->visible = false;
        app_->m_strStatusText.clear();
        const auto connected = std::chrono::steady_clock::now();
        frame().OnPortableConnection(1, c.needs);
        EXPECT_EQ(app_->GetStatusText(), LoadResString(463));
        EXPECT_EQ(log_, (Log{"library.RedrawStatusText", "player.ShowMediaLibrary 1",
                             "library.UpdateDeviceCaption 1", "library.InsertDeviceNodes",
                             "library.SelectDeviceNode"}));
        EXPECT_EQ(std::count(armed_.begin(), armed_.end(), TIMER_AGENT_FIRMWARE_UPDATE),
                  c.armed ? 1 : 0);
        pumpFor(50);
        EXPECT_EQ(g_agentGot, c.first);
        if (c.armed) {
            // The firmware check about a second later.
            ASSERT_TRUE(pumpUntil([&] { return g_agentGot.size() > c.first.size(); }, 5000));
            EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(900));
            EXPECT_EQ(g_agentGot.back(), (std::pair<UINT, LPARAM>{kFirmware, 0}));
        } else {
            pumpFor(1300);
            EXPECT_EQ(g_agentGot, c.first);
        }
    }
    // A visible library window is not shown again.
    log_.clear();
    static_cast<FakeLibrary*>(frame().m_pMediaLibraryWnd.get())->visible = true;
    frame().OnPortableConnection(1, 1);
    EXPECT_FALSE(logged("player.ShowMediaLibrary 1"));
}

TEST_F(Connection, ADisconnectShows464AndRemovesThePlayersNodes) {
    app_->m_mapDriveSourceType.clear();
    frame().OnPortableConnection(0, 0);
    EXPECT_EQ(app_->GetStatusText(), LoadResString(464));
    EXPECT_EQ(log_, (Log{"library.UpdateDeviceCaption 0", "library.RemoveDeviceNodes",
                         "library.HideTransferBar", "library.RedrawStatusText"}));
    EXPECT_EQ(app_->m_mapDriveSourceType.at(u'd'), 3) << "the map is rebuilt";
    pumpFor(50);
    EXPECT_TRUE(g_agentGot.empty());
    EXPECT_EQ(std::count(armed_.begin(), armed_.end(), TIMER_AGENT_FIRMWARE_UPDATE), 0);
}

TEST_F(Connection, VersionValuesGoToTheRegistryAndTheAgentChecksTheFirmware) {
    struct Case {
        const char16_t* mode;
        const char16_t* stored;
    } cases[] = {{u"mt", u"MTP"}, {u"", u"UMS"}, {u"MT", u"UMS"}, {u"ms", u"UMS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.mode));
        g_agentGot.clear();
        script_.versionRead = 1;
        script_.firmware = u"1.05";
        script_.language = u"KOR";
        script_.mode = c.mode;
        script_.productId = u"  Q5 20XB ";
        frame().UpdateDeviceVersionInfo();
        const std::u16string saved =
            reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
        EXPECT_NE(saved.find(u"\"FirmwareVersion\"=\"1.05\""), std::u16string::npos)
            << talmo::toUtf8(saved);
        EXPECT_NE(saved.find(u"\"devicemode\"=\"" + std::u16string(c.stored) + u"\""),
                  std::u16string::npos)
            << talmo::toUtf8(saved);
        EXPECT_NE(saved.find(u"\"devicelanguage\"=\"KOR\""), std::u16string::npos);
        EXPECT_NE(saved.find(u"\"productID\"=\"Q5 20XB\""), std::u16string::npos);
        EXPECT_EQ(app_->m_option.m_strProductID, u"Q5 20XB");
        EXPECT_EQ(app_->m_option.m_nMaxDBRecords,
                  static_cast<int>(GetDeviceMaxRecords(u"Q5 20XB")));
        pumpFor(50);
        EXPECT_EQ(g_agentGot, (Requests{{kFirmware, 0x10000}}));
    }
}

// A player that was read but reports no firmware version (a player without its firmware image)
// is told so; no check is asked for, which could only say that no version is known yet.
TEST_F(Connection, APlayerWithoutAFirmwareVersionIsToldSo) {
    script_.versionRead = 1;
    script_.firmware = u"";
    script_.language = u"KOR";
    script_.mode = u"ms";
    script_.productId = u"Q5 Player";
    const std::string before = traced();
    frame().UpdateDeviceVersionInfo();
    const std::string shown = traced().substr(before.size());
    const std::string text = talmo::toUtf8(LoadResString(781));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(shown.find("AppMessageBox: " + text), std::string::npos) << shown;
    EXPECT_EQ(shown.find("AppMessageBox: " + talmo::toUtf8(LoadResString(203))), std::string::npos);
    const std::u16string saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"devicelanguage\"=\"KOR\""), std::u16string::npos);
    pumpFor(50);
    EXPECT_TRUE(g_agentGot.empty());
}

TEST_F(Connection, UnreadableVersionValuesLeaveTheRegistryAlone) {
    const std::u16string before = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    frame().UpdateDeviceVersionInfo();
    EXPECT_EQ(reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub"), before);
    pumpFor(50);
    EXPECT_EQ(g_agentGot, (Requests{{kFirmware, 0x10000}}));
    EXPECT_TRUE(logged("link.GetFirmwareVersion"));
}

TEST_F(Connection, RefreshDevicePlaylistsAndTheCredits) {
    frame().RefreshDevicePlaylists();
    frame().ShowCreditDialog();
    EXPECT_EQ(log_, (Log{"library.RefreshDevicePlaylists", "factory.CreateCreditDialog owned",
                         "credits.DoModal"}));
}

}  // namespace

namespace {

// The preferences sheet with a fake sheet; the desktop's autostart folder is the test's own.
class Preferences : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        ASSERT_TRUE(start());
        log_.clear();
    }
    std::u16string classes(const std::u16string& key) const {
        return talmo::registry::exportText(HKEY_CLASSES_ROOT, key);
    }
    static bool holds(const std::u16string& text, const std::u16string& part) {
        return text.find(part) != std::u16string::npos;
    }
    // A .reg text value: backslashes and quotes escaped.
    static std::u16string regText(const std::u16string& s) {
        std::u16string out;
        for (char16_t c : s) {
            if (c == u'\\' || c == u'"') out += u'\\';
            out += c;
        }
        return out;
    }
    shelltest::EnvOverride config_{"XDG_CONFIG_HOME", dir_.path("config")};
    shelltest::EnvOverride data_{"XDG_DATA_HOME", dir_.path("data")};
    // The desktop's default of a type as its own tool answers it.
    static std::string desktopDefault(const std::string& type) {
        std::string out = shelltest::run("xdg-mime query default " + type + " 2>/dev/null").out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void installEntry() {
        dir_.write("data/applications/talmo-hub.desktop",
                   "[Desktop Entry]\nType=Application\nName=Talmo Hub\nExec=true\n");
    }
};

TEST_F(Preferences, OkCopiesTheThirteenValuesBack) {
    OPTION_INFO& o = app_->m_option;
    o.m_bAutoDevice = 0;
    o.m_strEncodingPath = u"E:\\Rips";
    o.m_nEncodeBitrate = 3;
    PREF_GENERAL_VALUES seenGeneral;
    PREF_CDOPTION_VALUES seenCD;
    script_.sheetAnswer = IDOK;
    script_.sheetEdits = [&](PREF_GENERAL_VALUES& g, PREF_CDOPTION_VALUES& cd) {
        seenGeneral = g;
        seenCD = cd;
        g = {1, 1, 1, 0, 0, 0};
        cd.autocdplay = 0;
        cd.encodingpath = u"F:\\Music";
        cd.enablecddb = 0;
        cd.autoeject = 0;
        cd.addlibrary = 0;
        cd.encodebitrate = 5;
        cd.encodeformat = 1;
    };
    frame().ShowPreferences(2);
    EXPECT_EQ(log_.front(),
              "factory.CreatePreferenceSheet " + talmo::toUtf8(LoadResString(510)) + " 2 owned");
    // What the pages were given.
    EXPECT_EQ(seenGeneral.autoexecute, 0);
    EXPECT_EQ(seenGeneral.autodevice, 0);
    EXPECT_EQ(seenGeneral.autoupdate, o.m_bAutoUpdate == 1 ? 0 : 1) << "(edited since)";
    EXPECT_EQ(seenCD.encodingpath, u"E:\\Rips");
    EXPECT_EQ(seenCD.encodebitrate, 3);
    // What came back.
    const int general[] = {o.m_bAutoExecute, o.m_bAutoDevice, o.m_bStayTop,
                           o.m_bAutoPreset,  o.m_bAutoUpdate, o.m_bAutoFWUpdate};
    EXPECT_EQ(std::vector<int>(std::begin(general), std::end(general)),
              (std::vector<int>{1, 1, 1, 0, 0, 0}));
    const int cd[] = {o.m_bAutoCDPlay, o.m_bEnableCDDB,    o.m_bAutoEject,
                      o.m_bAddLibrary, o.m_nEncodeBitrate, o.m_nEncodeFormat};
    EXPECT_EQ(std::vector<int>(std::begin(cd), std::end(cd)), (std::vector<int>{0, 0, 0, 0, 5, 1}));
    EXPECT_EQ(o.m_strEncodingPath, u"F:\\Music");
    EXPECT_TRUE(IsAutoStartSet());
    EXPECT_TRUE(fs::exists(dir_.path("config/autostart/talmohub.desktop")));
    // Stay-on-top reaches the windows the hidden frame owns.
    EXPECT_NE(std::find(log_.begin(), log_.end(), "player.StayOnTop 1"), log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "library.StayOnTop 1"), log_.end());
}

TEST_F(Preferences, ChosenFileTypesAreAssociatedAndTheOthersGetTheirHandlersBack) {
    // .mp3 belongs to another program, whose earlier claim was saved when we took it over.
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Classes\\.mp3]\r\n@=\"talmohub.File\"\r\n"
        u"\"talmohub.bak\"=\"Other.mp3\"\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Classes\\.m3u]\r\n@=\"Other.m3u\"\r\n");
    script_.sheetAnswer = IDOK;
    script_.sheetEdits = [](PREF_GENERAL_VALUES&, PREF_CDOPTION_VALUES& cd) { cd.autocdplay = 1; };
    script_.chosenTypes = {1, 4};
    script_.notChosenTypes = {0, 2, 3, 5};
    const std::u16string wavBefore = classes(u".wav");
    frame().ShowPreferences(0);
    EXPECT_EQ(app_->m_option.m_nExtension, 0x12);

    const std::u16string program = GetQuotedProgramPath();
    EXPECT_TRUE(holds(program, u"tHub\"")) << talmo::toUtf8(program);
    for (const char16_t* ext : {u".wma", u".m3u"})
        EXPECT_TRUE(holds(classes(ext), u"@=\"talmohub.File\"")) << talmo::toUtf8(classes(ext));
    // The handler .m3u had is kept to be restored.
    EXPECT_TRUE(holds(classes(u".m3u"), u"\"talmohub.bak\"=\"Other.m3u\""));
    const std::u16string type = classes(u"talmohub.File");
    EXPECT_TRUE(holds(type, u"@=\"Talmo Hub Media File\"")) << talmo::toUtf8(type);
    EXPECT_TRUE(holds(type, u"@=\"" + regText(program + u" \"%1\"") + u"\""))
        << talmo::toUtf8(type);
    // The others: the saved handler is back; without one nothing changes.
    EXPECT_TRUE(holds(classes(u".mp3"), u"@=\"Other.mp3\"")) << talmo::toUtf8(classes(u".mp3"));
    EXPECT_FALSE(holds(classes(u".mp3"), u"talmohub.bak"));
    EXPECT_EQ(classes(u".wav"), wavBefore);
    // The audio-CD play command.
    const std::u16string cdCommand =
        reg_.exportKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\AudioCD\\shell\\play\\command");
    EXPECT_TRUE(holds(cdCommand, u"@=\"" + regText(program + u" \"%1\"") + u"\""))
        << talmo::toUtf8(cdCommand);
}

// OK neither waits for the desktop's tool nor runs it (the tool misreads a list whose lines end
// in CRLF): a run of it would be held until the sheet's OK is done and seen afterwards; the
// choice reaches the desktop all the same.
TEST_F(Preferences, OkNeitherWaitsForNorRunsTheDesktopsTool) {
    const std::string real = shelltest::run("command -v xdg-mime").out;
    if (real.empty()) GTEST_SKIP() << "xdg-utils missing";
    installEntry();
    const std::string gate = dir_.path("gate"), runs = dir_.path("runs.log");
    dir_.write("fakebin/xdg-mime",
               "#!/bin/sh\necho start >> " + runs + "\ni=0\nwhile [ ! -e " + gate +
                   " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\necho end >> " + runs +
                   "\nexec " + real.substr(0, real.size() - 1) + " \"$@\"\n");
    ASSERT_EQ(shelltest::run("chmod +x " + shelltest::quote(dir_.path("fakebin/xdg-mime"))).status,
              0);
    const char* path = std::getenv("PATH");
    shelltest::EnvOverride fakePath("PATH",
                                    dir_.path("fakebin") + ":" + std::string(path ? path : ""));
    script_.sheetAnswer = IDOK;
    script_.chosenTypes = {0, 4};
    script_.notChosenTypes = {1, 2, 3, 5};
    frame().ShowPreferences(0);
    const std::string ranDuringOk = dir_.read("runs.log");
    dir_.write("gate", "");
    ASSERT_TRUE(frame().WaitForDesktopFileTypes(std::chrono::seconds(60)));
    EXPECT_EQ(ranDuringOk.find("end"), std::string::npos) << "OK waited for the desktop's tool";
    EXPECT_EQ(dir_.read("runs.log"), "") << "the desktop's tool was run";
    for (const char* type : {"audio/mpeg", "audio/x-mpegurl", "audio/mpegurl"})
        EXPECT_EQ(desktopDefault(type), "talmo-hub.desktop") << type;
    EXPECT_NE(traced().find("Desktop file types given"), std::string::npos);
}

// Without the program's desktop entry no chosen type is given to it: the user is told what to
// do, and the desktop's defaults stay as they were.
TEST_F(Preferences, WithoutTheDesktopEntryTheUserIsToldAndNoDefaultIsWritten) {
    script_.sheetAnswer = IDOK;
    script_.chosenTypes = {0, 2};
    script_.notChosenTypes = {1, 3, 4, 5};
    frame().ShowPreferences(0);
    ASSERT_TRUE(frame().WaitForDesktopFileTypes(std::chrono::seconds(60)));
    // It names the installation (the folder of bin/, here the build's) for the set-up's command,
    // which lies in the folder the program was built from.
    const std::string installation = std::getenv("TALMO_BUILD_DIR");
    const std::u16string text =
        devicelink::FillPlaces(LoadResString(517), {talmo::toUtf16(installation)});
    ASSERT_NE(text, LoadResString(517));
    EXPECT_NE(traced().find("AppMessageBox: " + talmo::toUtf8(text)), std::string::npos)
        << traced();
    EXPECT_NE(text.find(u"./run"), std::u16string::npos);
    EXPECT_NE(text.find(u"tools/install-desktop-entry " + talmo::toUtf16(installation) + u" "),
              std::u16string::npos);
    EXPECT_TRUE(std::filesystem::exists(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                        "/tools/install-desktop-entry"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path("config/mimeapps.list")));
    // The choice is still kept for the program's own associations.
    EXPECT_EQ(app_->m_option.m_nExtension, 0x5);
}

TEST_F(Preferences, CancelChangesNothing) {
    const OPTION_INFO before = app_->m_option;
    const std::u16string registryBefore =
        reg_.exportKey(HKEY_CURRENT_USER, u"Software") + reg_.exportKey(HKEY_LOCAL_MACHINE, u"");
    script_.sheetAnswer = IDCANCEL;
    script_.sheetEdits = [](PREF_GENERAL_VALUES& g, PREF_CDOPTION_VALUES& cd) {
        g = {1, 0, 1, 0, 0, 0};
        cd.encodingpath = u"X:\\";
    };
    script_.chosenTypes = {0, 1, 2, 3, 4, 5};
    frame().ShowPreferences(1);
    EXPECT_EQ(log_, (Log{"factory.CreatePreferenceSheet " + talmo::toUtf8(LoadResString(510)) +
                             " 1 owned",
                         "sheet.DoModal"}));
    EXPECT_EQ(app_->m_option.m_strEncodingPath, before.m_strEncodingPath);
    EXPECT_EQ(app_->m_option.m_bAutoExecute, before.m_bAutoExecute);
    EXPECT_EQ(app_->m_option.m_bStayTop, before.m_bStayTop);
    EXPECT_EQ(app_->m_option.m_nExtension, before.m_nExtension);
    EXPECT_EQ(
        reg_.exportKey(HKEY_CURRENT_USER, u"Software") + reg_.exportKey(HKEY_LOCAL_MACHINE, u""),
        registryBefore);
    EXPECT_FALSE(fs::exists(dir_.path("config/autostart/talmohub.desktop")));
}

}  // namespace

namespace {

// Keys of accelerator table 128 pressed in any window of the program.
TEST_F(Frame, TheAcceleratorTableGivesTheFramesCommands) {
    ASSERT_TRUE(start());
    log_.clear();
    QWidget window;  // stands for the player window
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        const bool taken = QCoreApplication::sendEvent(&window, &event) && event.isAccepted();
        for (int i = 0; i < 5; ++i)
            talmo::thread::pumpPendingMessages();
        return taken;
    };
    const std::string sheet =
        "factory.CreatePreferenceSheet " + talmo::toUtf8(LoadResString(510)) + " 0 owned";
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(log_, (Log{sheet, "sheet.DoModal"}));
    log_.clear();
    press(Qt::Key_F1, Qt::NoModifier);
    EXPECT_EQ(log_, (Log{"factory.CreateCreditDialog owned", "credits.DoModal"}));
    // "open" is the player's add-files command; other keys are the windows' own.
    log_.clear();
    press(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(log_, Log{"player.OnOpenCommand"});
    log_.clear();
    press(Qt::Key_P, Qt::NoModifier);
    press(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
    EXPECT_EQ(traced().find("Accelerator left out: Ctrl+O\topen"), std::string::npos);
    // The active window's own tables come before the frame's: its Ctrl+P is its own.
    auto* player = dynamic_cast<FakePlayer*>(app_->GetPlayerWnd());
    ASSERT_TRUE(player);
    player->keys[QKeyCombination(Qt::ControlModifier, Qt::Key_P).toCombined()] = 32795;
    player->active = true;
    log_.clear();
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(log_, Log{"player.TranslateKey 32795"});
    player->active = false;
    log_.clear();
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(log_, (Log{sheet, "sheet.DoModal"})) << "an inactive window is not asked";
    player->keys.clear();
    // After the frame is gone keys reach nobody.
    app_.reset();
    log_.clear();
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(log_.empty());
}

}  // namespace
