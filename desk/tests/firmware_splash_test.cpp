// Firmware image update and restore, and the player's splash screen, on a folder player mapped
// as E: with the tracker, a scripted file picker, images written by the converter issue's Python
// script and bitmaps made by ImageMagick.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>
#include <QApplication>
#include <QPushButton>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_api.h"
#include "desk_ui.h"
#include "fake_content_manager.h"
#include "player_fixture.h"
#include "portable.h"
#include "splash_dialog.h"
#include "stub_manager.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
using talmo::testkit::shellQuote;
using namespace desktest;

// A picker that answers what the test queued, and a record of the message boxes.
struct ScriptedUi : talmo::desk::DeskUi {
    // Answers are taken in order, one for each dialog. A queued nullopt plays the user cancelling,
    // and an empty queue answers the same, so an unexpected dialog never blocks the test.
    std::deque<std::optional<std::u16string>> picks;
    std::vector<std::u16string> shown;
    int dialogs = 0;
    std::optional<std::u16string> pickOpenFile(const talmo::desk::FilePick&) override {
        if (picks.empty()) return std::nullopt;
        auto next = picks.front();
        picks.pop_front();
        return next;
    }
    void messageBox(const std::u16string& caption, const std::u16string& text) override {
        shown.push_back(caption + u": " + text);
    }
    // Counts the call and answers as if the dialog had been closed, so no window opens.
    int runSplashDialog() override {
        ++dialogs;
        return talmo::desk::IDC_CLOSE;
    }
};

// Binary mode keeps each byte for exact comparison. A file that can't be opened reads as an empty
// string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The registry takes the size in bytes with the closing NUL included: "fw.mi4" is 6 characters, so
// (6 + 1) * 2 = 14 bytes.
void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
}

// A fresh folder from `pattern` (mkdtemp) with the player's "e/System" and the application's
// "app", a registry of its own holding the player nodes, and the firmware image's settings.
::testing::AssertionResult makePlayerFolders(std::string pattern, std::string& dir) {
    // `pattern` is taken by value because mkdtemp writes the final name into it. `dir` is set only
    // once the folder exists, so a failure here leaves the caller's `dir` as it was.
    if (!mkdtemp(pattern.data())) return ::testing::AssertionFailure() << "no temporary folder";
    dir = pattern;
    std::filesystem::create_directories(dir + "/e/System");
    std::filesystem::create_directories(dir + "/app");
    // The variables are set before the store is reopened, and the import and the setText calls
    // come after it, so that the test's values land in its own registry.
    setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    talmo::registry::reopenStore();
    if (auto imported = desktest::importPlayerNodes(); !imported) return imported;
    // This path is relative to the player's drive. With E: mapped to "e", it names the file that
    // PlayerFiles::player() returns.
    setText(kDev1, u"FirmwareImagePath", u"System\\fw.mi4");
    // The folder ends in a backslash and the image name below has none, so the two together name
    // the file that PlayerFiles::pcCopy() returns.
    setText(kRoot + u"\\Misc", u"AppDir", talmo::com::windowsPath(dir + "/app") + u"\\");
    setText(kRoot + u"\\Misc", u"ImageFilePath", u"fw.mi4");
    return ::testing::AssertionSuccess();
}

// Each test starts with the modules registered but no player attached. A test then calls attach(),
// or only createControl() to see what happens without a player.
class PlayerFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(makePlayerFolders("/tmp/talmo-deskfw-XXXXXX", dir_));
        setText(kDev1, u"SplashFilePath", u"System\\splash.raw");

        // The drive list starts empty, so no E: exists yet. attach() later replaces this file's
        // content while TALMO_DRIVES keeps pointing to the same path.
        drivesFile_ = dir_ + "/drives.txt";
        std::ofstream(drivesFile_) << "";
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        desktest::answerAsTestPlayerOnE();
        CoInitialize(nullptr);
        // Both registrations are made after CoInitialize, and TearDown drops them before
        // CoUninitialize.
        stubs_ = std::make_unique<devtest::StubRegistration>();
        fake_ = std::make_unique<FakeRegistration>();
        ASSERT_TRUE(desktest::registerDeskModules());
        ui_ = std::make_shared<ScriptedUi>();
        talmo::desk::installDeskUi(ui_);
        // The module keeps its own services: the scripted ones go there too.
        module_ = LoadLibraryW(u"QsDeskView");
        ASSERT_NE(module_, nullptr);
        // The module's setter takes a plain pointer, so `ui_` has to outlive its use there.
        // TearDown passes null before the object goes away.
        setUi_ = reinterpret_cast<void (*)(talmo::desk::DeskUi*)>(
            GetProcAddress(module_, "QsDeskViewSetUi"));
        ASSERT_NE(setUi_, nullptr);
        setUi_(ui_.get());
    }
    // The order matters. Objects and registrations go before CoUninitialize, the module's UI
    // pointer is cleared while its code is still loaded, and pending notifications are drained and
    // pumped while COM is still up.
    void TearDown() override {
        talmo::desk::installDeskUi(nullptr);
        control_ = nullptr;
        if (setUi_) setUi_(nullptr);
        if (module_) FreeLibrary(module_);
        portable_ = nullptr;
        pumpFor(0);
        fake_.reset();
        stubs_.reset();
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        CoUninitialize();
        talmo::fs::setScsiTransport(nullptr);
        // With the variable gone, the refresh drops this test's drive mapping before its folder is
        // deleted.
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        // Set only when a test mounted a file system over the player's folder. It has to be
        // unmounted before the removal, which could not delete a mount point.
        if (!mount_.empty()) run("umount " + shellQuote(mount_) + " 2>/dev/null");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void setCrcCheck(DWORD on) {
        RegSetKeyValueW(HKEY_CURRENT_USER, (kRoot + u"\\Misc").c_str(), u"CRCFrmImgCheck",
                        REG_DWORD, &on, sizeof on);
    }
    // Attaches the player and creates the control, whose portable object then knows it.
    void attach() {
        // The new list is written beside the old one and renamed over it, so a reader sees either
        // the empty list or the complete one, never a half-written line.
        std::ofstream(drivesFile_ + ".new") << "E=" + dir_ + "/e:removable;";
        std::filesystem::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        createControl();
        control_->uiLoaded();
        // The node ID becomes available through messages, so the loop pumps them in short turns
        // for up to two seconds. If the player is never found, the comparison after the loop
        // fails.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        Bstr node;
        while (std::chrono::steady_clock::now() < end) {
            pumpFor(10);
            if (SUCCEEDED(portable_->getDeviceNodeID(node.put()))) break;
        }
        ASSERT_EQ(node.str(), u"Dev1");
    }
    void createControl() { ASSERT_TRUE(desktest::createDeskControl(control_, portable_)); }
    // An image by the converter issue's script: the version text at the version field.
    void image(const std::string& path, const std::string& version, const std::string& more = "") {
        int status = -1;
        const std::string out =
            run("/usr/bin/python3 " +
                    shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                               "/devices/tests/make_firmware.py") +
                    " " + shellQuote(path) + " --version " + version + " --offset 607 " + more,
                &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::u16string win(const std::string& path) { return talmo::com::windowsPath(path); }
    // This and pcCopy() must agree with the settings written by makePlayerFolders, or the tests
    // would compare files that the code never touches.
    std::string player() const { return dir_ + "/e/System/fw.mi4"; }
    std::string pcCopy() const { return dir_ + "/app/fw.mi4"; }

    std::string dir_, drivesFile_, mount_;
    std::unique_ptr<devtest::StubRegistration> stubs_;
    std::unique_ptr<FakeRegistration> fake_;
    std::shared_ptr<ScriptedUi> ui_;
    HMODULE module_ = nullptr;
    // Points into the loaded module, so it may be called only while `module_` is loaded.
    void (*setUi_)(talmo::desk::DeskUi*) = nullptr;
    ComPtr<IPCAppCtrl6_CE001> control_;
    ComPtr<IPCPortable6_CE001> portable_;
};

// The steps share one player and one PC copy, and the refused choices must leave both as they
// were. The later steps rely on that, so their order matters.
TEST_F(PlayerFiles, DownloadDialogChecksTheChoiceThenKeepsTheOldImage) {
    attach();
    image(player(), "1.10");
    // Another version and size than the player's image, so that a copy in either direction shows
    // up in the comparisons.
    image(pcCopy(), "1.00", "--size 3000");
    const std::string oldPlayer = slurp(player()), oldPc = slurp(pcCopy());

    // Cancel changes nothing.
    ui_->picks.push_back(std::nullopt);
    // Cancelling counts as success, not as an error.
    EXPECT_EQ(portable_->invokeFrmImageDownloadDlg(), S_OK);
    EXPECT_EQ(slurp(player()), oldPlayer);
    EXPECT_EQ(slurp(pcCopy()), oldPc);

    // With the check on, a corrupt choice changes neither file.
    setCrcCheck(1);
    // One changed byte makes the CRC wrong while the header stays readable, so it is the CRC check
    // that has to refuse this choice.
    image(dir_ + "/corrupt.mi4", "1.20", "--flip 2000");
    ui_->picks.push_back(win(dir_ + "/corrupt.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    EXPECT_EQ(slurp(player()), oldPlayer);
    EXPECT_EQ(slurp(pcCopy()), oldPc);

    // Nor does a stub whose checked area ends at its header, CRC 0, before a body of any kind.
    image(dir_ + "/stub.mi4", "1.20", "--end 32");
    ui_->picks.push_back(win(dir_ + "/stub.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    EXPECT_EQ(slurp(player()), oldPlayer);
    EXPECT_EQ(slurp(pcCopy()), oldPc);

    // With the check off, a truncated choice is still refused.
    setCrcCheck(0);
    image(dir_ + "/cut.mi4", "1.20", "--end 9000");
    ui_->picks.push_back(win(dir_ + "/cut.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    EXPECT_EQ(slurp(player()), oldPlayer);
    EXPECT_EQ(slurp(pcCopy()), oldPc);

    // Equal versions: the player's image stays, the PC copy is refreshed from it.
    image(dir_ + "/same.mi4", "1.10", "--size 5000");
    // The time is compared as well as the content, since writing the same bytes back would leave
    // the content equal.
    const auto before = std::filesystem::last_write_time(player());
    ui_->picks.push_back(win(dir_ + "/same.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    EXPECT_EQ(slurp(player()), oldPlayer);
    EXPECT_EQ(std::filesystem::last_write_time(player()), before);
    EXPECT_EQ(slurp(pcCopy()), oldPlayer);

    // Another version replaces the player's image; the PC copy holds the old one.
    setCrcCheck(1);
    image(dir_ + "/new.mi4", "1.20", "--size 6000");
    chmod(player().c_str(), 0444);  // the player's image may be read-only
    ui_->picks.push_back(win(dir_ + "/new.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    // cmp is silent for equal files, so the output is exactly "same" only when the chosen image
    // arrived whole.
    EXPECT_EQ(
        run("cmp " + shellQuote(dir_ + "/new.mi4") + " " + shellQuote(player()) + " && echo same"),
        "same\n");
    // `oldPlayer` is the 1.10 image read at the start, so the PC copy holds what was replaced and
    // not the 1.20 image just installed.
    EXPECT_EQ(slurp(pcCopy()), oldPlayer);
    // No file with the ".new" suffix may stay on the player after a finished replacement.
    EXPECT_FALSE(std::filesystem::exists(player() + ".new"));
}

TEST_F(PlayerFiles, ACorruptPlayerImageLeavesThePcCopy) {
    attach();
    // With both header marks left out, the player's image is unfit to keep. The update must still
    // go through, but without saving this image over the good PC copy.
    image(player(), "1.10", "--no-magic --no-header-version");
    image(pcCopy(), "1.00");
    const std::string oldPc = slurp(pcCopy());
    image(dir_ + "/new.mi4", "1.20");
    ui_->picks.push_back(win(dir_ + "/new.mi4"));
    portable_->invokeFrmImageDownloadDlg();
    EXPECT_EQ(slurp(pcCopy()), oldPc);
    EXPECT_EQ(slurp(player()), slurp(dir_ + "/new.mi4"));
}

TEST_F(PlayerFiles, RestoreWritesOnlyASoundPcCopy) {
    image(pcCopy(), "1.00");
    createControl();
    // Starts at a value that neither outcome gives, so the 1 below shows that the call wrote to
    // it.
    LONG err = 5;
    EXPECT_EQ(portable_->restoreFrmImage(&err), E_FAIL);  // no player
    EXPECT_EQ(err, 1);
    // Both references are dropped so that attach() starts with a new control and portable object,
    // which then see the player arrive.
    portable_ = nullptr;
    control_ = nullptr;

    attach();
    image(player(), "1.10");
    EXPECT_EQ(portable_->restoreFrmImage(&err), S_OK);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(slurp(player()), slurp(pcCopy()));

    image(pcCopy(), "1.30", "--end 9000");  // truncated
    // The successful restore above put version 1.00 on the player. Writing 1.10 again gives a
    // content that differs from the PC copy, so a wrongly accepted restore would show.
    image(player(), "1.10");
    const std::string kept = slurp(player());
    EXPECT_EQ(portable_->restoreFrmImage(&err), E_FAIL);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(slurp(player()), kept);

    image(pcCopy(), "1.30", "--end 32");  // a stub: its CRC covers nothing of its body
    EXPECT_EQ(portable_->restoreFrmImage(&err), E_FAIL);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(slurp(player()), kept);
}

TEST_F(PlayerFiles, RestoreOntoAReadOnlyPlayerFails) {
    image(pcCopy(), "1.00");
    const std::string system = dir_ + "/e/System";
    // Root is not held back by permission bits, so the folder becomes a read-only mount instead.
    // An ordinary user can't mount, but for them mode 0555 is enough to stop new files in the
    // folder.
    if (geteuid() == 0) {
        int status = -1;
        run("mount -t tmpfs -o size=64k tmpfs " + shellQuote(system), &status);
        if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
        // Recorded at once, so that TearDown unmounts it even if a later step fails.
        mount_ = system;
        // Written after the mount, which hides whatever the folder held before, and ahead of the
        // remount that makes it read-only.
        image(player(), "1.10");
        run("mount -o remount,ro " + shellQuote(system));
    } else {
        image(player(), "1.10");
        chmod(system.c_str(), 0555);
    }
    attach();
    const std::string kept = slurp(player());
    LONG err = 0;
    EXPECT_EQ(portable_->restoreFrmImage(&err), E_FAIL);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(slurp(player()), kept);
    // Gives write permission back so that TearDown can empty the folder. On the read-only mount
    // this call fails, which does no harm because TearDown unmounts it.
    chmod(system.c_str(), 0755);
}

TEST_F(PlayerFiles, VersionAndUpdateGoToTheContentManager) {
    createControl();
    EXPECT_EQ(portable_->firmwareUpdate(Bstr(u"C:\\fw.mi4"), 0, 1), S_OK);
    const auto asked = logged();
    // The last two arguments appear in the log in the opposite order to the call: 0, 1 is logged
    // as "1 0".
    EXPECT_EQ(asked.back(), "firmwareUpdate C:\\fw.mi4 1 0");
    // Without a content manager the version reads "0.0".
    ComPtr<talmo::com::Object<talmo::desk::CPCAppPortable>> alone;
    // Created directly rather than through createControl(), so no control has given it a content
    // manager.
    ASSERT_EQ(talmo::com::createObject<talmo::desk::CPCAppPortable>(alone), S_OK);
    Bstr version;
    EXPECT_EQ(alone->getFirmwareVersion(version.put()), S_OK);
    EXPECT_EQ(version.str(), u"0.0");
}

TEST_F(PlayerFiles, SplashScreenIsConvertedOntoThePlayer) {
    // Makes a 24-bit picture of 220 by 176, and a text file that has only the name of a bitmap.
    run("cd " + shellQuote(dir_) +
        " && /usr/bin/convert -size 220x176 gradient:white-black -type truecolor BMP3:pic.bmp"
        " && echo 'not a bitmap' > text.bmp");
    createControl();
    // No player: nothing is written.
    Variant info;
    control_->getBitmapInfo(Bstr(win(dir_ + "/pic.bmp")), &info);
    // Without a player the call succeeds and does nothing. With a player but no earlier
    // getBitmapInfo for the same picture, it fails, as checked further down.
    EXPECT_EQ(portable_->paramSendParameterFile(0, Bstr(win(dir_ + "/pic.bmp"))), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/e/System/splash.raw"));
    portable_ = nullptr;
    control_ = nullptr;

    attach();
    const std::u16string pic = win(dir_ + "/pic.bmp"), text = win(dir_ + "/text.bmp");
    // Without a matching getBitmapInfo nothing is written.
    EXPECT_EQ(portable_->paramSendParameterFile(0, Bstr(pic)), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/e/System/splash.raw"));
    EXPECT_EQ(control_->getBitmapInfo(Bstr(text), &info), S_OK);
    // The answer is the path, width, height and bit depth, each followed by a comma. A file that
    // is no bitmap still gives S_OK, with zeros for the three numbers.
    EXPECT_EQ(info.toString(), text + u",0,0,0,");
    EXPECT_EQ(control_->getBitmapInfo(Bstr(pic), &info), S_OK);
    EXPECT_EQ(info.toString(), pic + u",220,176,24,");
    EXPECT_EQ(portable_->paramSendParameterFile(0, Bstr(pic)), S_OK);
    // The Python script converts the same picture separately and cmp compares every byte, so the
    // expected result does not come from the code under test.
    EXPECT_EQ(run("cd " + shellQuote(dir_) + " && /usr/bin/python3 " +
                  shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                             "/desk/tests/screen_image_judge.py") +
                  " pic.bmp judged.raw && cmp judged.raw e/System/splash.raw && echo same"),
              "same\n");

    // The dialog, through the control, runs on the UI class.
    EXPECT_EQ(control_->invokePortableSplashScreenDlg(), S_OK);
    EXPECT_EQ(ui_->dialogs, 1);
}

TEST_F(PlayerFiles, SplashDialogButtons) {
    int argc = 1;
    char name[] = "desk_firmware_splash_tests";
    char* argv[] = {name, nullptr};
    // Qt needs the application object before any widget. It keeps references to `argc` and `argv`,
    // so both are locals that outlive it.
    QApplication app(argc, argv);
    talmo::desk::SplashScreenDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Update Portable Splash Screen"));
    // Clicks the button directly, without running the dialog's event loop. The dialog's result is
    // then the ID of the button.
    dialog.button(talmo::desk::IDC_UPDATE)->click();
    EXPECT_EQ(dialog.result(), talmo::desk::IDC_UPDATE);
    dialog.button(talmo::desk::IDC_CLOSE)->click();
    EXPECT_EQ(dialog.result(), talmo::desk::IDC_CLOSE);
    // Browse takes its path from the same scripted picker and reports it in a message box, so one
    // queued answer gives exactly one recorded message.
    ui_->picks.push_back(u"C:\\pics\\logo.bmp");
    dialog.button(talmo::desk::IDC_BROWSE)->click();
    EXPECT_EQ(ui_->shown, std::vector<std::u16string>{u"Test: C:\\pics\\logo.bmp"});
    // The locale is set before each dialog is built. Korean has its own button text, while French
    // gets the English "Close".
    SetThreadLocale(1042);
    talmo::desk::SplashScreenDialog korean;
    EXPECT_EQ(korean.button(talmo::desk::IDC_CLOSE)->text(), QString::fromUtf8("닫기"));
    SetThreadLocale(1036);
    talmo::desk::SplashScreenDialog french;
    EXPECT_EQ(french.button(talmo::desk::IDC_CLOSE)->text(), QStringLiteral("Close"));
    // The locale belongs to the thread, so it is set back for whatever runs after this on the same
    // thread.
    SetThreadLocale(1033);
}

}  // namespace

namespace {

// The download killed at random points: a forked child sets the player up and replaces its
// image; whenever it dies, the player's image is the old one or the new one, never a mix.
class KilledDownload : public ::testing::Test {
  protected:
    // The parent only prepares the folders, the registry, the drive list and two images. The
    // player is attached in each child, so a kill never leaves COM or tracker state behind in the
    // test process.
    void SetUp() override {
        ASSERT_TRUE(makePlayerFolders("/tmp/talmo-deskkill-XXXXXX", dir_));
        std::ofstream(dir_ + "/drives.txt") << "E=" + dir_ + "/e:removable;";
        setenv("TALMO_DRIVES", ("@" + dir_ + "/drives.txt").c_str(), 1);
        // Both images have 25165824 bytes (24 MiB), so neither differs from the other by size
        // alone, and writing one takes long enough for a kill to land in the middle.
        for (const auto& [name, version] : {std::pair{"old.mi4", "1.10"}, {"new.mi4", "1.20"}}) {
            int status = -1;
            run("/usr/bin/python3 " +
                    shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                               "/devices/tests/make_firmware.py") +
                    " " + shellQuote(dir_ + "/" + name) + " --version " + version +
                    " --offset 607 --size 25165824",
                &status);
            ASSERT_EQ(status, 0);
        }
    }
    void TearDown() override {
        unsetenv("TALMO_DRIVES");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The child: registers the tracker, finds the player and puts the new image on it.
    [[noreturn]] void download() {
        // Runs in the forked child and leaves only through _exit, so the child never returns into
        // GoogleTest or runs the parent's cleanup. Codes 2, 3 and 4 tell which step of the setup
        // failed.
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo& d,
                                       const talmo::fs::ScsiCommand& c,
                                       talmo::fs::ScsiAnswer& a) -> BOOL {
            // Drive E answers with its 24-character identity in bytes 8 to 31, other drives with
            // zeros. The answer is cut to the length asked for: a request for 36 bytes gets 36 of
            // the 56.
            std::vector<std::uint8_t> data(56, 0);
            if (d.letter == 'E') {
                const std::string id = "TALMO   Q5 Player       ";
                std::copy(id.begin(), id.end(), data.begin() + 8);
            }
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });
        CoInitialize(nullptr);
        devtest::StubRegistration stubs;
        HMODULE m = LoadLibraryW(u"PlugWatcher");
        if (!m) _exit(2);
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
        auto ui = std::make_shared<ScriptedUi>();
        ui->picks.push_back(talmo::com::windowsPath(dir_ + "/new.mi4"));
        talmo::desk::installDeskUi(ui);
        ComPtr<talmo::com::Object<talmo::desk::CPCAppPortable>> portable;
        if (FAILED(talmo::com::createObject<talmo::desk::CPCAppPortable>(portable))) _exit(3);
        // The player's node comes with the connect, replayed as for a user interface.
        portable->uiLoaded();
        Bstr node;
        // Up to 200 rounds of at most 10 ms each, about two seconds in all. Waiting messages are
        // dispatched first, and a new one ends the wait early.
        for (int i = 0; i < 200 && FAILED(portable->getDeviceNodeID(node.put())); ++i) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        // Without the node there is no player to update, so the child stops here rather than
        // report a success that changed nothing.
        if (node.str() != u"Dev1") _exit(4);
        portable->invokeFrmImageDownloadDlg();
        _exit(0);
    }
    // Runs the child; kills it after `us` microseconds (never when negative). Its exit code.
    int child(long long us) {
        // Each run starts from the old image, whatever the previous one left, so finding the new
        // image means that this child installed it.
        std::filesystem::copy_file(dir_ + "/old.mi4", dir_ + "/e/System/fw.mi4",
                                   std::filesystem::copy_options::overwrite_existing);
        const pid_t pid = fork();
        // download() never returns, so only the parent reaches the lines below.
        if (pid == 0) download();
        if (us >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            // If the child has already finished, it stays a zombie until waitpid, so its process
            // ID can't have passed to another process.
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A killed child has no exit code and gives -1. Only a normal exit passes on the code
        // given to _exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool same(const std::string& a) {
        return run("cmp -s " + shellQuote(dir_ + "/e/System/fw.mi4") + " " +
                   shellQuote(dir_ + "/" + a) + " && echo same") == "same\n";
    }
    std::string dir_;
};

TEST_F(KilledDownload, LeavesTheOldImageOrTheNewOne) {
    const auto start = std::chrono::steady_clock::now();
    // The first run is not killed. It proves that the download works here and gives the time from
    // which the kill delays are drawn.
    ASSERT_EQ(child(-1), 0);
    const long long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    ASSERT_TRUE(same("new.mi4"));
    // The fixed seed repeats the sequence of random numbers, but the delays still depend on the
    // measured time.
    std::srand(2468);
    int olds = 0, news = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Delays reach a fifth beyond the measured run: for 1000000 microseconds they fall between
        // 0 and 1199999, so some rounds may finish. The lower bound of 1 avoids a remainder by
        // zero.
        child(std::rand() % std::max<long long>(whole * 6 / 5, 1));
        const bool isOld = same("old.mi4"), isNew = same("new.mi4");
        // A partly written file matches neither image, so both flags would be false.
        EXPECT_TRUE(isOld || isNew);
        (isOld ? olds : news)++;
        // A killed round can leave other files beside the image. They are removed so that the next
        // child does not meet them.
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/e/System"))
            if (entry.path().filename() != "fw.mi4") std::filesystem::remove(entry.path());
    }
    // The counts are printed and not checked, because how the rounds divide depends on the
    // machine's speed.
    std::printf("old images %d, new images %d\n", olds, news);
}

}  // namespace
